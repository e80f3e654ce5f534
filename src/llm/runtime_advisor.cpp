/*
 * Polls a trading system's files, turns them into metrics, tests those against fixed limits and
 * consults a language model over HTTP, whose proposals may end up in two JSON settings files.
 * `tick()` drives it: it may refresh the endpoint, then runs monitoring, scheduling and repair in
 * that order, each behind its own catch, and saves the counters last. Repair is fed by the
 * critical anomalies that monitoring found in the same tick. The cycles share `endpoint_`, which
 * decides the wire format of each call, and `state_`, whose error count can hold repairs back.
 * Model output reaches a file only after local checks on a freshly read copy.
 */
#include "llm/runtime_advisor.hpp"

#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/blackboard.hpp"
#include "core/param_schema.hpp"
#include "core/trading_types.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::llm {

namespace fs = std::filesystem;

namespace {

// Sent as the key when CCSWITCH_URL is set and CCSWITCH_KEY is blank, so the authorization header
// still carries a value.
constexpr const char* kCcswitchPlaceholderKey = "ccswitch-local";
constexpr const char* kCcswitchDefaultModel = "claude-sonnet-4-6";
constexpr const char* kAnthropicDefaultModel = "claude-sonnet-4-20250514";
constexpr const char* kDeepseekDefaultAddress = "https://api.deepseek.com";
// Limit in seconds for one model call. A tick can make three calls one after another (monitoring,
// scheduling, repair), so a caller has to expect it to block for several minutes.
constexpr double kModelTimeoutS = 120.0;
constexpr double kRedetectS = 300.0;
constexpr double kMonitorEveryS = 300.0;
constexpr double kScheduleEveryS = 900.0;
constexpr double kMaxWeightStep = 0.3;
constexpr std::size_t kLedgerLines = 50;
// Every history record carries this same result. Whether a repair took effect is told by `applied`
// inside its `detail`.
constexpr const char* kAuditResult = "success";

// The monitoring reply is kept as plain text and not parsed. The other two prompts are tied to the
// code: scheduling reads `weight_changes`, repair reads `rollback`, `fix_type` and `changes`, so
// renaming a key in a prompt means renaming it there too.
const char* kMonitorPrompt =
    "你是 Pelmora 交易系统的实时监测专家。根据系统指标找出异常模式，并给出初步的根因定位。\n"
    "请以 JSON 回复：{\"anomalies\": [...], \"severity\": \"NORMAL|WARNING|CRITICAL\", \"summary\": \"...\"}";
const char* kSchedulerPrompt =
    "你是 Pelmora 的策略调度专家。根据市场状态和近期表现，判断是否需要调整策略权重和参数。\n"
    "请以 JSON 回复：{\"weight_changes\": {...}, \"param_changes\": {...}, \"reason\": \"...\"}";
const char* kRepairPrompt =
    "你是 Pelmora 的自动修复专家。针对检测到的严重异常，生成可执行的修复方案。\n"
    "方案必须：1)只修改JSON配置文件 2)有回滚路径 3)不影响正在运行的交易。\n"
    "请以 JSON 回复：{\"fix_type\": \"config|weight|threshold\", \"changes\": {...}, \"rollback\": {...}, "
    "\"validation\": \"...\"}";

// A role other than "scheduler" or "repair" gets the monitoring prompt, without an error.
std::string system_prompt_of(const std::string& role) {
  if (role == "scheduler") return kSchedulerPrompt;
  if (role == "repair") return kRepairPrompt;
  return kMonitorPrompt;
}

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The first entry of `models` may be a plain string or a map with an `id`. A missing or empty
// list, or an entry of another kind, gives the fallback.
std::string first_model(const Json& provider, const std::string& fallback) {
  const Json* models = base::json_find(provider, "models");
  if (!models || !models->is_array() || models->empty()) return fallback;
  const Json& m = models->front();
  if (m.is_string()) return m.get<std::string>();
  if (m.is_object()) return base::json_text_or(m, "id", fallback);
  return fallback;
}

fs::path ledger_path() { return core::get_logs_dir() / "trading_ledger.ndjson"; }
fs::path history_path() { return core::get_logs_dir() / "advisor_history.ndjson"; }
fs::path state_path() { return core::get_logs_dir() / "advisor_state.json"; }
fs::path market_state_path() { return core::get_config_dir() / "strategy_market_state.json"; }
fs::path market_state_lock() { return core::get_config_dir() / "strategy_market_state.lock"; }
fs::path risk_rules_path() { return core::get_config_dir() / "risk_governor_rules.json"; }
// The market analyser keeps its direction results in the fixed logs folder.
fs::path direction_calibration_file() { return core::frozen_path::logs_dir() / "direction_calibration.json"; }

// These keys are also the list of what the constructor restores from disk: a counter that is not
// named here is dropped at the next start.
Json zero_state() {
  return Json{{"total_ticks", 0}, {"anomalies_detected", 0}, {"repairs_done", 0}, {"last_anomaly_ts", 0},
              {"consecutive_errors", 0}};
}

// The range check comes before the cast because converting a NaN, an infinity or a double too
// large for the integer type is undefined in C++. Such a value, for instance from a damaged state
// file, counts as 0.
long long state_count(const Json& state, const char* key) {
  const double v = base::json_num(state, key);
  return std::isfinite(v) && std::fabs(v) < 1e15 ? static_cast<long long>(v) : 0;
}

// The span from the first "{" to the last "}" parsed as a map; absent without one.
std::optional<Json> json_span(const std::string& text, bool& found) {
  // Models often wrap their JSON in prose, so the outermost braces are cut out. In `ok {"a":1}.`
  // the braces stand at 3 and 9, and the 7 characters between and including them are parsed.
  // `found` lets the caller tell a reply without braces from one whose braces hold no valid map;
  // both return nothing.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  found = open != std::string::npos && close != std::string::npos && close > open;
  if (!found) return std::nullopt;
  auto parsed = base::parse_bounded_json(text.substr(open, close - open + 1));
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  return parsed.value;
}

// The number test has to come first: `get<double>()` throws on a string, a list or a map.
bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

}  // namespace

AdvisorEndpoint detect_advisor_endpoint() {
  // A set CCSWITCH_URL wins outright, and the provider settings are not even read. The version
  // part "/v1" is added here, whereas the providers below get only the last path part and so need
  // any version inside their own `baseUrl`.
  if (auto url = base::get_env_nonblank("CCSWITCH_URL")) {
    return {without_trailing_slash(base::trim(*url)) + "/v1/chat/completions",
            base::get_env_nonblank("CCSWITCH_KEY").value_or(kCcswitchPlaceholderKey),
            base::get_env_nonblank("CCSWITCH_MODEL").value_or(kCcswitchDefaultModel), "openai"};
  }
  try {
    const Json providers = load_llm_providers();
    // A provider needs both a key and an address to be chosen. One that lacks either is passed
    // over, so a half-filled entry does not block the next candidate.
    auto usable = [&](const Json& p) {
      return p.is_object() && !get_api_key(p).empty() && !base::json_text(base::json_at(p, "baseUrl")).empty();
    };
    auto base_url = [](const Json& p) { return without_trailing_slash(base::json_text(base::json_at(p, "baseUrl"))); };
    if (const Json* a = base::json_find(providers, "anthropic"); a && usable(*a))
      return {base_url(*a) + "/messages", get_api_key(*a), first_model(*a, kAnthropicDefaultModel), "anthropic"};
    if (const Json* d = base::json_find(providers, "deepseek"); d && usable(*d))
      return {base_url(*d) + "/chat/completions", get_api_key(*d), first_model(*d, "deepseek-chat"), "openai"};
    if (providers.is_object())
      for (const auto& [name, p] : providers.items()) {
        // The two named providers had their turn above and would have been returned if usable. For
        // the rest, the `api` setting picks the wire format, with the chat-completions form as the
        // default.
        if (name == "anthropic" || name == "deepseek" || !usable(p)) continue;
        const bool messages = base::json_str(p, "api") == "anthropic-messages";
        return {base_url(p) + (messages ? "/messages" : "/chat/completions"), get_api_key(p), first_model(p, ""),
                messages ? "anthropic" : "openai"};
      }
  } catch (const std::exception& e) {
    // Unreadable provider settings fall through to the DeepSeek endpoint.
    base::log_warning_once(std::string("[advisor] providers unreadable: ") + e.what());
  }
  // The last resort gives an endpoint even when DEEPSEEK_API_KEY is unset. The key is then empty,
  // and detection itself reports nothing.
  return {without_trailing_slash(core::service_base_url("deepseek_base_url", kDeepseekDefaultAddress)) +
              "/v1/chat/completions",
          base::get_env("DEEPSEEK_API_KEY").value_or(""), "deepseek-chat", "openai"};
}

ClaudeAdvisor::ClaudeAdvisor() : endpoint_(detect_advisor_endpoint()), endpoint_at_(base::now_epoch()) {
  state_ = zero_state();
  // Loops over the known keys rather than the file's, so foreign entries are ignored and a damaged
  // value becomes 0. A missing or unreadable file leaves the zeros.
  if (auto read = base::read_bounded_json(state_path()); read.value && read.value->is_object())
    for (auto& [k, v] : state_.items()) v = state_count(*read.value, k.c_str());
}

// A failed write is logged and not thrown: the counters stay in memory and the next tick tries
// again.
void ClaudeAdvisor::save_state() const {
  if (!base::atomic_write_json(state_path(), state_, 2))
    base::log_warning_once("[advisor] cannot write " + state_path().string());
}

// Reads the old value through `state_count`, so an unusable entry restarts from 0 instead of
// making the addition fail.
void ClaudeAdvisor::count(const char* key, long long by) { state_[key] = state_count(state_, key) + by; }

void ClaudeAdvisor::audit(const std::string& action, const Json& detail) const {
  const base::SysTime now = base::now();
  base::append_ndjson(history_path(), Json{{"ts", base::now_epoch()},
                                           {"action", action},
                                           {"detail", detail},
                                           {"result", kAuditResult},
                                           {"iso", base::fmt_local(now, "%Y-%m-%dT%H:%M:%S") + "+08:00"}});
}

// `endpoint_.format` is consulted twice, for the request and for where the text sits in the reply.
// Both branches have to change together when a format is added.
std::string ClaudeAdvisor::call_model(const std::string& prompt, const std::string& role, int max_tokens) const {
  const std::string system = system_prompt_of(role);
  base::HttpRequest req;
  req.method = "POST";
  req.url = endpoint_.url;
  req.timeout_s = kModelTimeoutS;
  // A redirect could carry the key to another host, so it is not followed; it comes back as a
  // non-success status and ends in the exception below.
  req.follow_redirects = false;
  // 8 shifted left by 20 bits is 8,388,608 bytes, the most that is accepted of a reply.
  req.max_body_bytes = std::size_t{8} << 20;
  req.destination = base::DestinationPolicy::keyed_service();  // the key goes only where a key may go
  const bool anthropic = endpoint_.format == "anthropic";
  Json body;
  // In this format the system prompt is a field of its own beside `messages`; in the other it
  // travels as the first message with the role "system".
  if (anthropic) {
    req.headers = {{"x-api-key", endpoint_.key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
    body = Json{{"model", endpoint_.model},
                {"max_tokens", max_tokens},
                {"system", system},
                {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})}};
  } else {
    req.headers = {{"Authorization", "Bearer " + endpoint_.key}, {"Content-Type", "application/json"}};
    body = Json{{"model", endpoint_.model},
                {"max_tokens", max_tokens},
                {"messages", Json::array({Json{{"role", "system"}, {"content", system}},
                                          Json{{"role", "user"}, {"content", prompt}}})}};
  }
  req.body = base::dump_line(body);
  const base::HttpResponse resp = base::http_request(req);
  // This text ends up in tick results, console output and the monitoring record, so the key is
  // scrubbed from it before it is thrown.
  if (!resp.transport_ok) throw std::runtime_error(scrub_key(resp.error, endpoint_.key));
  // Only the status is reported; the server's own error body is left out of the message.
  if (!resp.ok()) throw std::runtime_error("HTTP " + std::to_string(resp.status));
  auto parsed = base::parse_bounded_json(resp.body);
  if (!parsed.value) throw std::runtime_error("the model's answer is not JSON");
  const Json& answer = *parsed.value;
  const Json* text = nullptr;
  if (anthropic) {
    const Json* content = base::json_find(answer, "content");
    // Only the first content block is looked at. A reply whose first block has no `text` fails
    // below even if a later block has one.
    if (content && content->is_array() && !content->empty()) text = base::json_find(content->front(), "text");
  } else {
    const Json* choices = base::json_find(answer, "choices");
    if (choices && choices->is_array() && !choices->empty())
      text = base::json_find(base::json_at(choices->front(), "message"), "content");
  }
  if (!text || !text->is_string()) throw std::runtime_error("the model's answer holds no text");
  return text->get<std::string>();
}

// Each source is optional, and one that is missing does not stop the others. In `sources`, true
// means read, false means present but unreadable, and an absent entry means there was nothing to
// report. `trading` exists only when at least one ledger row could be parsed.
Json ClaudeAdvisor::collect_metrics() const {
  Json metrics{{"timestamp", base::now_epoch()}, {"sources", Json::object()}};
  // Trading: the closes among the last 50 ledger lines.
  std::error_code ec;
  if (fs::exists(ledger_path(), ec)) {
    auto text = base::read_text(ledger_path());
    if (!text) {
      metrics["sources"]["ledger"] = false;
    } else {
      std::vector<std::string> lines;
      for (auto& l : base::split(*text, '\n'))
        if (!base::trim(l).empty()) lines.push_back(l);
      // The cut is made before rows are parsed or filtered: of 120 non-blank lines the first 70
      // go. Broken lines and other actions among the last 50 therefore lower the number of closes
      // instead of pulling in older ones.
      if (lines.size() > kLedgerLines) lines.erase(lines.begin(), lines.end() - kLedgerLines);
      std::vector<Json> rows;
      for (const auto& l : lines)
        if (auto j = base::parse_json(base::trim(l)); j && j->is_object()) rows.push_back(std::move(*j));
      if (!rows.empty()) {
        metrics["sources"]["ledger"] = true;
        long long closes = 0, wins = 0;
        double total = 0;
        const Json* last = nullptr;
        for (const Json& r : rows) {
          if (base::json_str(r, "action") != core::to_text(core::Action::close)) continue;
          ++closes;
          auto pnl = base::json_to_number(base::json_at(r, "pnl"), false);
          // A close with a missing or non-finite `pnl` counts as 0: it adds to the number of
          // closes but not to the wins, and cannot turn the total into NaN.
          const double p = pnl && std::isfinite(*pnl) ? *pnl : 0.0;
          total += p;
          if (p > 0) ++wins;
          last = &r;
        }
        double last_ts = 0;
        if (last)
          if (auto at = base::parse_iso(base::json_text(base::json_at(*last, "ts")))) last_ts = base::to_epoch(*at);
        metrics["trading"] = Json{{"recent_trades", closes},
                                  {"win_rate", base::round_half_even(static_cast<double>(wins) / std::max(1LL, closes), 3)},
                                  {"total_pnl", base::round_half_even(total, 2)},
                                  {"last_trade_ts", last_ts}};
      }
    }
  }
  // The Commander's view on the runtime blackboard.
  Json ns = Json::object();
  // Without a blackboard, or without the namespace, `ns` stays an empty map, and the macro part
  // still appears with the direction "UNKNOWN" and a confidence of 0.
  if (auto board = core::runtime_blackboard()) {
    const auto read = board->read_file_namespace("Macro_Commander");
    if (read.file == core::Blackboard::FileState::readable) metrics["sources"]["blackboard"] = true;
    if (read.file == core::Blackboard::FileState::unreadable) metrics["sources"]["blackboard"] = false;
    if (read.ns && read.ns->is_object()) ns = *read.ns;
  }
  metrics["macro"] = Json{{"direction", base::json_text_or(ns, "bias", "UNKNOWN")},
                          {"confidence", base::json_at(ns, "confidence").is_null() ? Json(0) : ns["confidence"]},
                          {"degraded", base::json_bool(ns, "degraded")},
                          {"trigger_reason", base::json_text(base::json_at(ns, "trigger_reason"))}};
  Json calibration = Json::object();
  // An unreadable calibration file is treated like an absent one and leaves no mark in `sources`.
  if (auto read = base::read_bounded_json(direction_calibration_file()); read.value && read.value->is_object())
    calibration = *read.value;
  metrics["direction_quality"] =
      Json{{"consecutive_failures", static_cast<long long>(base::json_num(calibration, "consecutive_failures"))},
           {"total_failures_since_calibrate",
            static_cast<long long>(base::json_num(calibration, "total_failures_since_calibrate"))}};
  return metrics;
}

// Works on the given metrics alone, without files or members, so it gives the same answer for the
// same input. The rules are independent, and several can fire at once.
Json ClaudeAdvisor::detect_anomalies(const Json& metrics) {
  Json out = Json::array();
  const Json trading = base::json_map_at(metrics, "trading");
  const double trades = base::json_num(trading, "recent_trades");
  const double win_rate = base::json_num(trading, "win_rate");
  // Five closes are required so that a few early losses do not raise it. 2 wins in 6 give 0.333
  // and fire with the hint "33%"; 1 win in 4 is worse but too small a sample.
  if (trades >= 5 && win_rate < 0.35)
    out.push_back(Json{{"type", "LOW_WIN_RATE"},
                       {"severity", "WARNING"},
                       {"value", win_rate},
                       {"hint", "Recent win rate " + base::format_fixed(win_rate * 100, 0) +
                                    "% — possible strategy-regime mismatch"}});
  if (base::json_bool(base::json_map_at(metrics, "macro"), "degraded"))
    out.push_back(Json{{"type", "MACRO_DEGRADED"},
                       {"severity", "WARNING"},
                       {"hint", "Macro Commander in degraded state — LLM direction may be unreliable"}});
  const double failures = base::json_num(base::json_map_at(metrics, "direction_quality"), "consecutive_failures");
  // This is the one rule that yields CRITICAL, and so the one that can lead to a repair. Changing
  // its severity switches automatic repair off.
  if (failures >= 3)
    out.push_back(Json{{"type", "DIRECTION_FAILURE_STREAK"},
                       {"severity", "CRITICAL"},
                       {"value", static_cast<long long>(failures)},
                       {"hint", std::to_string(static_cast<long long>(failures)) +
                                    " consecutive direction failures — consider reducing position size"}});
  const double last = base::json_num(trading, "last_trade_ts");
  const double idle = base::json_num(metrics, "timestamp") - last;
  // Times are in epoch seconds, so 7200 is two hours. Requiring a close keeps a ledger without
  // any, whose `last_trade_ts` is 0, from looking idle since 1970. The hint drops the fraction:
  // 9000 s reads "2h".
  if (trades >= 1 && idle > 7200)
    out.push_back(Json{{"type", "TRADING_PAUSED"},
                       {"severity", "WARNING"},
                       {"hint", "No trades in " + std::to_string(static_cast<long long>(idle / 3600)) +
                                    "h — check MT5 connection"}});
  return out;
}

Json ClaudeAdvisor::monitor_cycle() {
  const Json metrics = collect_metrics();
  const Json anomalies = detect_anomalies(metrics);
  std::string analysis;
  // The model is asked only when a rule has fired, so a quiet cycle costs no call and has an empty
  // analysis.
  if (!anomalies.empty()) {
    try {
      analysis = call_model("系统监测数据:\n" + base::dump_pretty(metrics, 2) + "\n检测到异常:\n" +
                                base::dump_pretty(anomalies, 2) + "\n请给出根因初步定位和行动建议。",
                            "monitor", 1000);
    } catch (const std::exception& e) {
      // A failed call becomes the analysis text, so the anomalies still reach the blackboard and
      // the caller. It does not raise `consecutive_errors`.
      analysis = std::string("LLM analysis failed: ") + e.what();
    }
  }
  Json summary = metrics;
  summary.erase("sources");
  Json result{{"ts", base::now_epoch()},
              {"metrics_summary", summary},
              {"anomalies", anomalies},
              {"llm_analysis", base::utf8_truncate(analysis, 500)}};
  if (auto board = core::runtime_blackboard())
    if (!board->update("Claude_Advisor", "last_monitor", result))
      base::log_warning_once("[advisor] the monitoring result could not be written to the blackboard");
  Json source_names = Json::array();
  // Only names are recorded, so a source marked false is listed as well.
  for (const auto& [k, v] : metrics["sources"].items()) source_names.push_back(k);
  audit("monitor", Json{{"anomaly_count", anomalies.size()}, {"metrics_keys", source_names}});
  // Adds the number of anomalies, not of cycles: one that persists is counted again at each
  // monitoring.
  count("anomalies_detected", static_cast<long long>(anomalies.size()));
  if (!anomalies.empty()) state_["last_anomaly_ts"] = base::now_epoch();
  return result;
}

Json ClaudeAdvisor::schedule_cycle() {
  auto read_state = [] {
    auto read = base::read_bounded_json(market_state_path());
    return read.value && read.value->is_object() ? *read.value : Json::object();
  };
  // This copy serves the prompt only. The model call can take minutes, so writing it back would
  // undo whatever others changed in the meantime.
  const Json before = read_state();
  const Json policy = base::json_map_at(before, "decision_policy");
  const Json trading = base::json_map_at(collect_metrics(), "trading");
  const Json config{{"router", base::json_at(policy, "router")},
                    {"entry_policy", base::json_text_or(base::json_map_at(policy, "execution"), "entry_policy", "unknown")}};
  const std::string prompt = "当前策略配置:\n" + base::dump_pretty(config, 2) + "\n\n最近交易表现: win_rate=" +
                             base::format_fixed(base::json_num(trading, "win_rate") * 100.0, 2) +
                             "%, total_pnl=" + base::json_text(base::json_at(trading, "total_pnl")) +
                             "\n\n请判断是否需要调整策略权重。如果需要，给出具体的 weight_changes。";
  // Stays empty when the call fails, the reply holds no valid map or `weight_changes` is not a
  // map. The lock is then not taken and the file is left untouched.
  Json changes = Json::object();
  try {
    bool found = false;
    if (auto reply = json_span(call_model(prompt, "scheduler", 800), found))
      if (const Json* w = base::json_find(*reply, "weight_changes"); w && w->is_object()) changes = *w;
  } catch (const std::exception& e) {
    // A failed call proposes nothing.
    base::log_warning_once(std::string("[advisor] scheduling call failed: ") + e.what());
  }
  if (!changes.empty()) {
    // The model was asked without the lock; the change itself is made on a
    // fresh read under the lock the dashboard takes for its own changes.
    // At most 30 s: then the cycle fails (`schedule_error`) and changes nothing.
    base::FileLock lock(market_state_lock(), {.blocking = false, .timeout = 30.0});
    Json state = read_state();
    // Stands in when the policy or its router is missing, so that `router` can be bound either
    // way; being empty, it makes the loop skip each regime.
    Json no_router = Json::object();
    Json* policy_now = state.contains("decision_policy") && state["decision_policy"].is_object() ? &state["decision_policy"] : nullptr;
    Json& router = policy_now && policy_now->contains("router") && (*policy_now)["router"].is_object()
                       ? (*policy_now)["router"]
                       : no_router;
    for (const auto& [regime, proposal] : changes.items()) {
      // A regime has to exist already, so the model can adjust the router but not add entries to
      // it.
      if (!router.contains(regime) || !proposal.is_object() || !router[regime].is_object()) continue;
      Json& current = router[regime]["rank_weights"];
      // A proposal without `rank_weights` falls back to the current list and so changes nothing.
      const Json proposed = proposal.contains("rank_weights") ? proposal["rank_weights"] : current;
      if (!proposed.is_array()) continue;
      bool ok = std::all_of(proposed.begin(), proposed.end(),
                            [](const Json& w) { return finite_number(w) && w.get<double>() >= 0; });
      if (current.is_array())
        for (std::size_t i = 0; ok && i < proposed.size() && i < current.size(); ++i) {
          const double old = finite_number(current[i]) ? current[i].get<double>() : 0.0;
          // The small margin absorbs rounding. Going from 0.5 to 0.8 computes as
          // 0.30000000000000004, which is above 0.3 but has to pass; 0.81 does not. One weight
          // that moves too far refuses the whole list of its regime, while other regimes are
          // judged on their own.
          if (std::fabs(proposed[i].get<double>() - old) > kMaxWeightStep + 1e-12) ok = false;
        }
      if (ok) current = proposed;
    }
    // The state is written back whole; a missing state file is not created.
    std::error_code ec;
    if (fs::exists(market_state_path(), ec) && !base::atomic_write_json(market_state_path(), state, 2))
      throw std::runtime_error("cannot write " + market_state_path().string());
    // Records the proposal as the model sent it, whichever regimes passed the checks; the returned
    // `weight_changes` are the same unfiltered map.
    audit("schedule_weight_change", Json{{"changes", changes}});
  }
  return Json{{"weight_changes", changes}, {"perf_snapshot", trading}};
}

// Returns nothing on success and the reason on refusal. All changes are made on a copy in memory,
// and the writes come after the loop, so one bad key leaves the rules file as it was.
std::optional<std::string> ClaudeAdvisor::apply_threshold_plan(const Json& changes) const {
  const fs::path path = risk_rules_path();
  std::optional<std::string> old_text;
  std::error_code ec;
  Json rules = Json::object();
  if (fs::exists(path, ec)) {
    // The exact text is kept for the backup, so its layout survives. A file that exists but cannot
    // be read or parsed stops the plan; treating it as empty would replace the real rules with
    // just the new keys.
    old_text = base::read_text(path);
    if (!old_text) return "cannot read " + path.string();
    auto parsed = base::parse_bounded_json(*old_text);
    if (!parsed.value || !parsed.value->is_object()) return "the risk rules are not a JSON map";
    rules = *parsed.value;
  }
  // Keys are looked up in this unchanged copy, so an entry that one change creates cannot make a
  // later key of the same plan count as known.
  const Json original = rules;
  for (const auto& [key, value] : changes.items()) {
    if (!(finite_number(value) || value.is_boolean())) return "value of " + key + " is not a number or a truth value";
    const auto parts = base::split(key, '.');
    if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); }))
      return "malformed key " + key;
    // The key must already stand in the rules (as a number or truth value) or
    // be a tunable parameter.
    const Json* at = &original;
    // Follows the dotted key part by part: "a.b" looks up "a", then "b" inside it. Once a part is
    // missing or its parent is no map, `at` turns null and stays null.
    for (const auto& p : parts) at = at && at->is_object() ? base::json_find(*at, p) : nullptr;
    const bool present = at && (at->is_number() || at->is_boolean());
    if (!present && !core::get_param_def(key)) return "key " + key + " is not a known threshold";
    Json* node = &rules;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Json& next = (*node)[parts[i]];
      // A key known only from the parameter schema may have no place in the file yet. Indexing
      // creates a null there, which becomes a map so the path can go on.
      if (next.is_null()) next = Json::object();
      if (!next.is_object()) return "path part " + parts[i] + " of " + key + " is not a map";
      node = &next;
    }
    Json& leaf = (*node)[parts.back()];
    // A schema key could name a whole section of the file; overwriting that with one number would
    // lose everything below it.
    if (leaf.is_object() || leaf.is_array()) return "key " + key + " names a map or a list";
    leaf = value;
  }
  // The backup is written first, so a failure here leaves the live rules untouched. A new rules
  // file has nothing to back up, and each later success overwrites the previous `.bak`.
  if (old_text && !base::atomic_write_text(fs::path(path.string() + ".bak"), *old_text))
    return "cannot keep the old rules as .bak";
  if (!base::atomic_write_json(path, rules, 2)) return "cannot write " + path.string();
  return std::nullopt;
}

Json ClaudeAdvisor::repair_cycle(const Json& anomaly) {
  if (base::json_str(anomaly, "severity") != "CRITICAL") return Json{{"action", "skip"}, {"reason", "not_critical"}};
  // From the third error on, the model is no longer asked and the caller is told to escalate. The
  // count also includes failed monitoring cycles from `tick()`, and an applied repair sets it back
  // to 0.
  if (state_count(state_, "consecutive_errors") >= 3)
    return Json{{"action", "escalate"}, {"reason", "too_many_consecutive_errors"}};
  Json plan;
  try {
    const std::string reply = call_model("检测到严重异常:\n" + base::dump_pretty(anomaly, 2) +
                                             "\n请生成修复方案。只能修改JSON配置文件，必须有回滚路径。",
                                         "repair", 1000);
    bool found = false;
    auto parsed = json_span(reply, found);
    // A reply without braces is a plain skip, while braces around something unparsable throw into
    // the catch below and raise the error count.
    if (!found) return Json{{"action", "skip"}, {"reason", "no_json_in_response"}};
    if (!parsed) throw std::runtime_error("the repair plan is not a JSON map");
    plan = *parsed;
  } catch (const std::exception& e) {
    count("consecutive_errors");
    return Json{{"action", "error"}, {"reason", e.what()}};
  }
  // `rollback` only has to be truthy. It is stored in the history with the plan and is not carried
  // out here.
  if (!base::json_truthy(base::json_at(plan, "rollback"))) return Json{{"action", "reject"}, {"reason", "no_rollback_path"}};
  const std::string fix_type = base::json_text(base::json_at(plan, "fix_type"));
  bool applied = false;
  // The other fix types the prompt offers, "config" and "weight", are audited but change no file,
  // and end as "rejected" below.
  if (fix_type == "threshold" && base::json_at(plan, "changes").is_object()) {
    if (auto why = apply_threshold_plan(plan["changes"]))
      base::log_warning_once("[advisor] repair plan not applied: " + *why);
    else
      applied = true;
  }
  audit("repair", Json{{"anomaly", base::json_at(anomaly, "type")}, {"fix_type", fix_type}, {"applied", applied}, {"plan", plan}});
  if (applied) {
    count("repairs_done");
    state_["consecutive_errors"] = 0;
    return Json{{"action", "applied"}, {"plan", plan}};
  }
  // "rejected" means the plan was complete but not applied, and is audited; "reject" above means
  // it had no rollback, and is not. Callers comparing the action need the exact word.
  return Json{{"action", "rejected"}, {"plan", plan}};
}

Json ClaudeAdvisor::tick() {
  ++ticks_;
  state_["total_ticks"] = ticks_;
  const double now = base::now_epoch();
  Json out{{"tick", ticks_}};
  // Detection is repeated once 300 s have passed, so changed provider settings or keys are picked
  // up without a restart.
  if (now - endpoint_at_ >= kRedetectS) {
    endpoint_ = detect_advisor_endpoint();
    endpoint_at_ = now;
  }
  Json critical = Json::array();
  if (last_monitor_ == 0 || now - last_monitor_ >= kMonitorEveryS) {
    // The time is noted before the work, so a failing cycle waits the full interval instead of
    // running again at each tick. The 0 in the condition makes the first tick monitor at once;
    // scheduling below follows the same pattern.
    last_monitor_ = now;
    try {
      out["monitor"] = monitor_cycle();
      // `critical` is filled only here, so a repair can start only in a tick whose monitoring ran
      // and succeeded.
      for (const Json& a : out["monitor"]["anomalies"])
        if (base::json_str(a, "severity") == "CRITICAL") critical.push_back(a);
    } catch (const std::exception& e) {
      out["monitor_error"] = e.what();
      // Unlike this one, a failure in scheduling or an exception out of repair is only reported in
      // the result and not counted.
      count("consecutive_errors");
    }
  }
  if (last_schedule_ == 0 || now - last_schedule_ >= kScheduleEveryS) {
    last_schedule_ = now;
    try {
      out["schedule"] = schedule_cycle();
    } catch (const std::exception& e) {
      out["schedule_error"] = e.what();
    }
  }
  if (!critical.empty()) {
    try {
      // Just the first critical anomaly is handled per tick; the console's repair command goes
      // through all of them.
      out["repair"] = repair_cycle(critical.front());
    } catch (const std::exception& e) {
      out["repair_error"] = e.what();
    }
  }
  // Comes last and outside the catches, so that counts raised by failed steps are saved as well.
  save_state();
  return out;
}

// Commands run one after another on this object. Counters changed here stay in memory, as the
// state file is not written from the console.
int ClaudeAdvisor::run_console(std::istream& in, std::ostream& out) {
  constexpr std::size_t kBoxWidth = 52;
  // Terminal columns of a line: wide (CJK) characters take two.
  auto columns = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      // The lead byte tells the length of a UTF-8 character, and its following bytes are skipped.
      // Lengths of 3 and 4 count as two columns: "a智" is 4 bytes but 3 columns, so padding by byte
      // count would shift the right border.
      const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      n += len >= 3 ? 2 : 1;
      i += len;
    }
    return n;
  };
  std::string rule;
  for (std::size_t i = 0; i < kBoxWidth; ++i) rule += "═";
  out << "╔" << rule << "╗\n";
  for (const std::string& l : {std::string("  Pelmora Claude Advisor CLI"), std::string("  智能大脑独立对话模式"),
                               "  模型: " + base::utf8_truncate(endpoint_.model, 30),
                               std::string("  命令: status / monitor / schedule / repair"),
                               std::string("        ask <问题> / help / quit")})
    out << "║" << l << std::string(kBoxWidth > columns(l) ? kBoxWidth - columns(l) : 0, ' ') << "║\n";
  out << "╚" << rule << "╝\n";
  std::string line;
  while (true) {
    out << "\nAdvisor> " << std::flush;
    // End of input leaves the loop like "quit", so piped input ends without spinning on the
    // prompt.
    if (!std::getline(in, line)) {
      out << "\n退出\n";
      break;
    }
    const std::string cmd = base::trim(line);
    if (cmd.empty()) continue;
    if (cmd == "quit" || cmd == "exit") break;
    if (cmd == "status" || cmd == "s") {
      out << "  运行次数: " << state_count(state_, "total_ticks") << "\n"
          << "  异常检出: " << state_count(state_, "anomalies_detected") << "\n"
          << "  修复执行: " << state_count(state_, "repairs_done") << "\n"
          << "  连续错误: " << state_count(state_, "consecutive_errors") << "\n"
          << "  LLM端点:  " << endpoint_.model << "\n";
    } else if (cmd == "monitor" || cmd == "m") {
      out << "  正在采集全维度指标...\n";
      // Collects and checks directly instead of calling `monitor_cycle()`, so a manual look leaves
      // no blackboard entry, history record or count. The model is asked here even when nothing is
      // wrong.
      const Json metrics = collect_metrics();
      const Json anomalies = detect_anomalies(metrics);
      Json sources = Json::array();
      for (const auto& [k, v] : metrics["sources"].items()) sources.push_back(k);
      out << "  数据源: " << base::py_repr(sources) << "\n"
          << "  交易统计: " << base::dump_line(base::json_map_at(metrics, "trading")) << "\n"
          << "  方向状态: " << base::dump_line(base::json_map_at(metrics, "macro")) << "\n";
      if (anomalies.empty()) {
        out << "  无异常\n";
      } else {
        out << "  异常 (" << anomalies.size() << "):\n";
        for (const Json& a : anomalies)
          out << "    [" << base::json_str(a, "severity") << "] " << base::json_str(a, "type") << ": "
              << base::json_str(a, "hint") << "\n";
      }
      out << "  正在调用 LLM 深度分析...\n";
      try {
        const std::string reply = call_model("系统指标:\n" + base::dump_pretty(metrics, 2) + "\n异常:\n" +
                                                 base::dump_pretty(anomalies, 2) + "\n请分析。",
                                             "monitor", 1200);
        out << "  --- LLM 分析 ---\n" << reply << "\n  ---\n";
      } catch (const std::exception& e) {
        out << "  LLM调用失败: " << e.what() << "\n";
      }
    } else if (cmd == "schedule" || cmd == "sc") {
      out << "  正在分析策略权重...\n";
      try {
        // This is the real cycle and not a preview: accepted weights are written to the market
        // state file.
        const Json r = schedule_cycle();
        if (r["weight_changes"].empty())
          out << "  无需调整\n";
        else
          out << "  已调整权重: " << base::dump_line(r["weight_changes"]) << "\n";
      } catch (const std::exception& e) {
        out << "  调度失败: " << e.what() << "\n";
      }
    } else if (cmd == "repair" || cmd == "r") {
      out << "  正在扫描严重异常...\n";
      Json critical = Json::array();
      // Measures afresh rather than using the last monitoring result, so the repairs rest on the
      // current files.
      for (const Json& a : detect_anomalies(collect_metrics()))
        if (base::json_str(a, "severity") == "CRITICAL") critical.push_back(a);
      if (critical.empty()) out << "  无严重异常，无需修复\n";
      for (const Json& a : critical) {
        out << "  修复: " << base::json_str(a, "type") << "...\n";
        out << "  结果: " << base::json_str(repair_cycle(a), "action") << "\n";
      }
    } else if (cmd.rfind("ask ", 0) == 0 || cmd == "ask") {
      // "ask" is 3 characters long, so `substr(3)` is valid for the bare command too and gives an
      // empty question, which is still sent.
      const std::string question = base::trim(cmd.substr(3));
      out << "  正在向 LLM 查询: " << question << "\n";
      try {
        out << call_model("用户问题: " + question + "\n当前系统状态:\n" + base::dump_pretty(collect_metrics(), 2),
                          "monitor", 1500)
            << "\n";
      } catch (const std::exception& e) {
        out << "  查询失败: " << e.what() << "\n";
      }
    } else if (cmd == "help" || cmd == "h") {
      out << "  status (s)     查看顾问运行状态\n"
          << "  monitor (m)    采集指标、检测异常并请 LLM 分析\n"
          << "  schedule (sc)  分析并调整策略权重\n"
          << "  repair (r)     扫描严重异常并尝试修复\n"
          << "  ask <问题>     向 LLM 提问\n"
          << "  help (h)       显示本帮助\n"
          << "  quit / exit    退出\n";
    } else {
      out << "  未知命令: " << cmd << " (输入 help 查看可用命令)\n";
    }
  }
  return 0;
}

ClaudeAdvisor& get_advisor() {
  // If the constructor throws, `call_once` leaves the flag unset and the next caller tries again.
  // It guards creation only; `tick()` changes members without a lock, so calls on the shared
  // object have to come one at a time.
  static std::once_flag once;
  static std::unique_ptr<ClaudeAdvisor> advisor;
  std::call_once(once, [] { advisor = std::make_unique<ClaudeAdvisor>(); });
  return *advisor;
}

Json advisor_tick() { return get_advisor().tick(); }

int advisor_console_main() {
  // A separate object, not the one from `get_advisor()`: it starts with the counters in the state
  // file and does not see later changes in a running engine's memory.
  ClaudeAdvisor advisor;
  return advisor.run_console(std::cin, std::cout);
}

}  // namespace pelmora::llm
