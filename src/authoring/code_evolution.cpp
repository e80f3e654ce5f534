/*
 * Tests strategy plug-ins in a sandbox, has a language model rewrite those that fail, and derives
 * parameter suggestions from offline statistics, ending in one report file. A plug-in whose first
 * run misses the gates goes to the rewrite loop with its source and metrics; the loop replaces the
 * plug-in's file on disk, and the new file is loaded and run again. The loaded code must be
 * dropped between the rewrite and the re-test.
 */
#include "authoring/code_evolution.hpp"

#include <sstream>

#include "authoring/code_generator.hpp"
#include "authoring/strategy_reflector.hpp"
#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "evolution/strategy_evolution.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"
#include "strategy/dynamic_registry.hpp"
#include "strategy/plugin_files.hpp"
#include "strategy/plugin_host_client.hpp"
#include "strategy/sandbox.hpp"

namespace pelmora::authoring {

namespace fs = std::filesystem;

namespace {

// rewrite_loop reads these keys back, so both must change together. It insists on
// improved_signal_body, has fallbacks for root_cause, improvements and confidence, and takes the
// failure mode from the classifier instead.
constexpr const char* kReflectionSystemPrompt =
    "你是Pelmora系统的策略反思专家，负责分析沙盒回测失败原因并输出改进方案。只返回一个 JSON 对象，不要解释。"
    "必须包含 root_cause, failure_mode, improvements（数组）, improved_signal_body（Python代码字符串）, confidence。";

base::JsonLimits reply_limits() {
  base::JsonLimits l;
  l.max_bytes = std::size_t{4} << 20;
  return l;
}

Json load_price_cache() {
  base::JsonLimits l;
  l.max_bytes = std::size_t{256} << 20;
  l.max_values = 40'000'000;
  const base::BoundedJson doc = base::read_bounded_json(core::get_data_dir() / "offline" / "price_cache.json", l);
  // Without a usable array the bars are empty, and the lack of prices then shows in the bar count
  // check of examine.
  return doc.value && doc.value->is_array() ? *doc.value : Json::array();
}

// A missing metric stays missing instead of turning into null or zero. The contains test is needed
// because a const Json must not be indexed by an absent key.
Json pick(const Json& report, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* k : keys)
    if (report.contains(k)) out[k] = report[k];
  return out;
}

Json result_metrics(const Json& report) {
  return pick(report, {"total_trades", "wins", "losses", "total_pnl", "win_rate", "max_drawdown_pct", "sharpe_ratio",
                       "profit_factor", "score"});
}

Json reflection_metrics(const Json& report) {
  return pick(report, {"total_trades", "win_rate", "profit_factor", "max_drawdown_pct", "guards_tripped", "wins",
                       "losses", "total_pnl", "sharpe_ratio", "score"});
}

Json run_sandbox(strategy::StrategyPluginPtr plugin, const Json& bars, double budget_s) {
  // Declared first so that it covers both building and running the sandbox. Each call opens a new
  // scope with the full budget_s, so a re-test does not get the remainder of the first run.
  strategy::PluginBudgetScope budget(budget_s);
  strategy::StrategySandbox box(std::move(plugin), bars);
  return box.run();
}

// rounds counts attempts begun, failed ones included. regenerated stays true even if a later round
// fails, since the file has changed by then.
struct RewriteOutcome {
  bool regenerated = false;
  long long rounds = 0;
  Json log = Json::array();
};

// Asks the developer model for a new signal body, at most `max` times; each
// body is audited before it is written.
RewriteOutcome rewrite_loop(const strategy::DynamicStrategySpec& spec, const Json& first_report, int max) {
  RewriteOutcome out;
  // Metrics and failure mode come from the first sandbox run and stay the same for all rounds, as
  // nothing is run between them.
  const Json metrics = reflection_metrics(first_report);
  const Json normalized = normalize_evaluation("sandbox", Json::object(), metrics);
  const std::string mode = classify_failure_mode(normalized);
  const std::string& id = spec.strategy_id;
  const fs::path path = core::get_app_dir() / "strategies" / (id + ".py");
  std::string source;
  // The id becomes a file name. A refused id leaves source empty, so the exit below also comes
  // before any write to path.
  if (id_forms_paths(id)) {
    const strategy::PluginFileRead read = strategy::read_plugin_file(path, strategy::kPluginModuleMaxBytes);
    if (read.text) source = *read.text;
  }
  if (source.empty()) {
    out.log.push_back(Json{{"error", "no source code found"}});
    return out;
  }
  const StrategyCodeGenerator auditor;
  for (int iteration = 1; iteration <= max; ++iteration) {
    Json entry = Json::object();
    entry["iteration"] = iteration;
    entry["failure_mode"] = mode;
    entry["metrics_snapshot"] = metrics;
    ++out.rounds;
    // Closes the round's log entry but does not leave the loop. The caller adds break, or continue
    // for a body that failed the audit, the one failure that is tried again.
    auto fail = [&](const Json& why) {
      entry["error"] = why;
      out.log.push_back(entry);
    };
    llm::AgentCallOptions o;
    o.temperature = 0.3;
    o.max_tokens = 3500;
    o.timeout_s = 120;
    o.response_format = Json{{"type", "json_object"}};
    llm::LLMCallResult reply;
    try {
      reply = llm::call_agent_llm(llm::ROLE_STRATEGY_DEVELOPER, kReflectionSystemPrompt,
                                  build_reflect_sandbox_prompt(id, source, normalized, metrics), o);
    } catch (const std::exception& e) {
      fail(std::string("LLM call failed: ") + e.what());
      break;
    }
    if (reply.degraded) {
      fail("LLM degraded");
      break;
    }
    const std::optional<Json> obj = reflection_reply_object(reply.content);
    if (!obj) {
      fail("invalid JSON response");
      break;
    }
    const Json* body_v = base::json_find(*obj, "improved_signal_body");
    const std::string body = body_v && body_v->is_string() ? body_v->get<std::string>() : "";
    // Counted in characters, not bytes: 49 are refused, 50 go on. A missing or non-string body
    // counts as empty.
    if (base::utf8_length(body) < 50) {
      fail("improved_signal_body too short");
      break;
    }
    const std::string candidate = render_reflected_source(id, spec.name, body);
    const std::vector<std::string> errors = auditor.validate(candidate, id);
    if (!errors.empty()) {
      // Refused code is never written; the model gets another try with the
      // source as it stands.
      fail(Json(errors));
      continue;
    }
    if (!base::atomic_write_text(path, candidate)) {
      fail("write failed: cannot replace " + path.string());
      break;
    }
    // The next round starts from the accepted code. With max 3 the file may be replaced three
    // times, and the last version is the one re-tested.
    source = candidate;
    out.regenerated = true;
    entry["regenerated"] = true;
    entry["root_cause"] = obj->value("root_cause", Json(""));
    entry["improvements"] = obj->value("improvements", Json::array());
    entry["confidence"] = obj->value("confidence", Json(0.5));
    out.log.push_back(entry);
  }
  return out;
}

// Judges one plug-in. If it cannot be created or there are too few bars, the entry carries an
// error and the pass goes on; an exception from the first sandbox run leaves this method and ends
// plugin_pass.
Json examine(strategy::DynamicStrategyRegistry& reg, const strategy::DynamicStrategySpec& spec, const Json& bars,
             const CodeEvolutionOptions& options) {
  const std::string& id = spec.strategy_id;
  strategy::StrategyPluginPtr plugin;
  try {
    plugin = reg.instantiate(id);
  } catch (const std::exception& e) {
    // A host that cannot start or a module that does not load: the plug-in
    // is left as it is.
    return Json{{"strategy_id", id}, {"error", std::string("instantiate: ") + e.what()}};
  }
  const strategy::SandboxParams params;
  if (static_cast<long long>(bars.size()) < params.min_bars)
    return Json{{"strategy_id", id}, {"error", "insufficient bars (" + std::to_string(bars.size()) + ")"}};
  Json report = run_sandbox(plugin, bars, options.sandbox_budget_s);  // a failure ends the pass
  bool passes = sandbox_gates_pass(report);
  long long rounds = 0;
  Json log = Json::array();
  if (!passes) {
    const RewriteOutcome rewrite = rewrite_loop(spec, report, options.max_iterations);
    if (rewrite.regenerated) {
      try {
        // The file has been rewritten, so the registry's entry and the loaded module are dropped
        // before instantiate; otherwise the re-test could score the old code.
        reg.invalidate(id);
        strategy::forget_plugin_module(spec.entrypoint);
        const Json again = run_sandbox(reg.instantiate(id), bars, options.sandbox_budget_s);
        // A re-test that still fails is kept just for a better score: 55 after 42 becomes the
        // reported metrics while passes stays false.
        if (sandbox_gates_pass(again)) {
          report = again;
          passes = true;
        } else if (base::json_num(again, "score") > base::json_num(report, "score")) {
          report = again;
        }
        rounds = rewrite.rounds;
        log = rewrite.log;
      } catch (const std::exception& e) {
        // The re-test failed: the first result stands.
        base::log_warning(std::string("[code_evolution] re-test of ") + base::printable_for_log(id) +
                          " failed: " + base::printable_for_log(e.what()));
      }
    }
  }
  Json out = Json::object();
  out["strategy_id"] = id;
  out["name"] = spec.name;
  out["version"] = spec.version;
  out["passes"] = passes;
  out["metrics"] = result_metrics(report);
  out["recommendation"] = passes ? "PROMOTE_TO_PAPER" : "KEEP_IN_SANDBOX";
  out["reflection_rounds"] = rounds;
  out["reflection_log"] = log;
  return out;
}

Json plugin_pass(const CodeEvolutionOptions& options) {
  // Filled in before the work starts so that a failure still leaves a full record: earlier results
  // stay in promotions and the error is added beside them.
  Json dynamic = Json::object();
  dynamic["scanned"] = 0;
  dynamic["sandboxed"] = 0;
  dynamic["promotions"] = Json::array();
  try {
    strategy::DynamicStrategyRegistry& reg =
        options.registry ? *options.registry : strategy::get_dynamic_strategy_registry();
    dynamic["scanned"] = reg.rescan();
    const Json bars = load_price_cache();
    long long sandboxed = 0;
    for (const std::string& id : reg.list_ids()) {
      // A copy, so name, version and entrypoint stay valid after examine invalidates this id in
      // the registry.
      const strategy::DynamicStrategySpec spec = reg.get_spec(id);
      if (spec.trust_level != "sandbox") continue;  // only unreviewed code is rewritten, and it stays there
      ++sandboxed;
      dynamic["sandboxed"] = sandboxed;
      dynamic["promotions"].push_back(examine(reg, spec, bars, options));
    }
  } catch (const std::exception& e) {
    dynamic["error"] = e.what();
  }
  return dynamic;
}

// Catches nothing, so a failure here ends the cycle before its report is written. The text output
// goes into a stream that is discarded.
Json parameter_pass() {
  base::JsonLimits l;
  l.max_bytes = std::size_t{16} << 20;
  const base::BoundedJson best = base::read_bounded_json(core::get_data_dir() / "offline" / "best_params.json", l);
  const Json offline =
      evolution::normalize_offline_stats(best.value && best.value->is_object() ? *best.value : Json::object());
  std::ostringstream sink;
  Json report =
      evolution::generate_evolution_report(offline, evolution::load_ledger_pnls(true), evolution::evolution_rules(),
                                           evolution::load_applied_records(), sink);
  evolution::apply_suggestions(report, sink);
  const Json suggestions = report.value("suggestions", Json::array());
  return Json{{"suggestions_count", suggestions.size()}, {"suggestions", suggestions}};
}

}  // namespace

// Absent data fails: no drawdown counts as 100, and a missing guards_tripped does not mean that
// none tripped. With no guard tripped, 12 trades, a win rate of 41.7, a profit factor of 1.0 and a
// drawdown of 50.0 pass, while 9 trades fail whatever the rest.
bool sandbox_gates_pass(const Json& r) {
  const Json* guards = base::json_find(r, "guards_tripped");
  const Json* dd = base::json_find(r, "max_drawdown_pct");
  const double drawdown = dd && !dd->is_null() ? base::json_to_number(*dd).value_or(100.0) : 100.0;
  return base::json_num(r, "total_trades") >= 10 && base::json_num(r, "win_rate") >= 40.0 &&
         base::json_num(r, "profit_factor") >= 1.0 && drawdown <= 50.0 && guards && !base::json_truthy(*guards);
}

// Tries the whole reply, then a fence marked json, then the first pair of plain fences. Once a
// json mark is found its content decides, and the plain fences are not tried even if it does not
// parse.
std::optional<Json> reflection_reply_object(const std::string& content) {
  auto object_of = [](std::string_view text) -> std::optional<Json> {
    const base::BoundedJson j = base::parse_bounded_json(base::trim(text), reply_limits());
    if (j.value && j.value->is_object()) return j.value;
    return std::nullopt;
  };
  if (auto j = object_of(content)) return j;
  const std::string fence = "```";
  std::size_t marked = content.find("```json");
  if (marked != std::string::npos) {
    // Skips the seven characters of the mark: found at 3, its content starts at 10, and a closing
    // fence at 17 gives 7 characters. Without a closing fence the rest of the reply is taken.
    const std::size_t start = marked + 7;
    const std::size_t end = content.find(fence, start);
    return object_of(
        std::string_view(content).substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  const std::size_t first = content.find(fence);
  if (first == std::string::npos) return std::nullopt;
  // A plain fence needs its closing one. With fences at 1 and 6 the text starts at 4 and is 6 - 1
  // - 3 = 2 characters long.
  const std::size_t second = content.find(fence, first + 3);
  if (second == std::string::npos) return std::nullopt;
  return object_of(std::string_view(content).substr(first + 3, second - first - 3));
}

// Tenant, source and verdict are recorded in the report but steer neither pass. If the report
// cannot be written the call throws, and plug-in files already rewritten stay as they are.
Json run_code_evolution_cycle(const std::string& tenant_id, const std::string& source, const Json& evolution_verdict,
                              const CodeEvolutionOptions& options) {
  Json report = Json::object();
  report["cycle_ts"] = base::fmt_iso_utc(base::now());
  report["phase"] = 1;
  report["tenant_id"] = tenant_id;
  report["source"] = source;
  report["evolution_verdict"] = evolution_verdict.is_object() ? evolution_verdict : Json::object();
  report["dynamic"] = plugin_pass(options);
  report["parameter"] = parameter_pass();
  const fs::path path = core::get_logs_dir() / "code_evolution_report_latest.json";
  if (!base::atomic_write_json(path, report)) throw std::runtime_error("cannot write " + path.string());
  return report;
}

}  // namespace pelmora::authoring
