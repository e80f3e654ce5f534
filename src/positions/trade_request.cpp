#include "positions/trade_request.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "bridge/intent.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"
#include "core/lot_size.hpp"
#include "core/effective_params.hpp"
#include "core/tenant_manager.hpp"
#include "core/trading_types.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/closure_stats.hpp"
#include "positions/direction_readers.hpp"
#include "positions/field_readers.hpp"
#include "positions/ownership_guards.hpp"
#include "positions/pending_close.hpp"
#include "positions/position_attribution.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trade_feedback.hpp"
#include "positions/trader_adapters.hpp"
#include "positions/trader_log.hpp"
#include "positions/trader_state.hpp"
#include "risk/capital_allocator.hpp"
#include "risk/signal_arbitrator.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::positions {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kBlockedRequestOrigins = {
    "review_approved",       "legacy_signal_poll",      "soft_limit_trigger",
    "legacy_macro_escape",   "legacy_position_monitor", "legacy_post_fill_repair"};
constexpr std::array<Action, 7> kGuardedRequestActions = {Action::open,        Action::close,     Action::reduce,
                                                          Action::close_all,   Action::modify_sl, Action::modify_tp,
                                                          Action::close_ticket};
constexpr std::array<Action, 7> kAcceptedRequestActions = {
    Action::open,      Action::close,        Action::reduce,       Action::modify_sl,
    Action::modify_tp, Action::close_ticket, Action::close_partial};
constexpr std::array<std::string_view, 2> kPipelineOpenOrigins = {"pipeline_dispatch", "pipeline_pending_promotion"};
constexpr double kDefaultLotStep = 0.01;

template <std::size_t N>
bool request_word_in(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// An action word (already upper-cased) of the set; a word outside the
// vocabulary is of no set.
template <std::size_t N>
bool request_action_in(const std::array<Action, N>& actions, std::string_view word) {
  const std::optional<Action> action = action_from_text(word);
  return action && std::find(actions.begin(), actions.end(), *action) != actions.end();
}

// Local wall-clock time with a literal "Z", the form the advisor's request
// files and the link ledger have always carried.
std::string request_local_stamp() { return base::fmt_local(base::now(), "%Y-%m-%dT%H:%M:%SZ"); }

double request_param_number(std::string_view name, double fallback) {
  const Json value = core::get_effective_param(name, Json(fallback));
  const auto number = core::param_to_number(value);
  if (!number || !std::isfinite(*number)) return fallback;
  return *number;
}

}  // namespace

bool _block_legacy_trade_request(std::string_view action, std::string_view request_origin,
                                 const std::string& decision_id, std::string_view side) {
  const std::string action_upper = base::to_upper(base::trim(action));
  std::string origin = base::to_lower(base::trim(request_origin));
  if (origin.empty()) origin = std::string(kDefaultRequestOrigin);
  if (!request_action_in(kGuardedRequestActions, action_upper) || !request_word_in(kBlockedRequestOrigins, origin))
    return false;
  core::daemon_log("[PIPELINE_OWNER] blocked legacy trade request origin=" + origin + " action=" + action_upper);
  if (!decision_id.empty()) {
    try {
      _transition_decision_state(
          decision_id, std::string(to_text(OrderStatus::rejected)),
          "PIPELINE_SINGLE_TRACK_BLOCK:" + origin + ":" + action_upper,
          Json{{"request_origin", origin}, {"request_action", action_upper}, {"request_side", base::to_upper(side)}});
    } catch (const std::exception& e) {
      // The request stays refused; the failed bookkeeping is only reported.
      core::daemon_log(std::string("[PIPELINE_OWNER] transition reject failed: ") + e.what());
    }
  }
  return true;
}

std::string _build_trade_request_intent_id(const Json& request, std::string_view existing_intent_id) {
  const std::string given = base::trim(existing_intent_id);
  if (!given.empty()) return given;
  Json signal = Json::object();
  signal["signal_id"] = base::json_text(request.value("signal_id", Json("")));
  signal["action"] = base::json_text_or(request, "action", to_text(Action::hold));
  signal["side"] = base::json_text_or(request, "side", to_text(Side::none));
  signal["entry_price"] = base::json_to_number(request.value("entry_price", Json(0.0)), false).value_or(0.0);
  return bridge::generate_intent_id(signal, base::now_epoch_ms());
}

double round_request_volume(double volume) {
  if (!std::isfinite(volume) || volume <= 0) return volume == 0 ? 0.0 : base::round_half_even(volume, 2);
  double step = request_param_number("lot_step", kDefaultLotStep);
  if (!(step > 0)) step = kDefaultLotStep;
  const double min_lot = request_param_number("min_lot", step);
  // The step count is read to 9 decimals before it is rounded, so a volume
  // that lies on a half step in decimal (0.015 lots) counts as that half.
  const double steps = base::round_half_even(base::round_half_even(volume / step, 9), 0);
  double v = base::round_half_even(steps * step, 2);
  v = std::max(min_lot, v);
  return base::round_half_even(v, 2);
}

std::string next_generated_signal_id() {
  static std::mutex mutex;
  static std::string last_base;
  static int repeat = 0;
  // The second of the local time and this process: two processes (the
  // daemon and the dashboard's panic worker, or a daemon and its restart)
  // never make the same id, so their requests and reports never share a name.
  const std::string stem =
      "sig_" + base::fmt_local(base::now(), "%Y%m%d_%H%M%S") + "_" + std::to_string(static_cast<long long>(::getpid()));
  std::lock_guard<std::mutex> lock(mutex);
  if (stem != last_base) {
    last_base = stem;
    repeat = 0;
  }
  // Another writer (the dashboard's panic worker, a restarted daemon) may
  // have used the name already: a request waiting in `to_ea` keeps its file.
  std::error_code ec;
  const fs::path to_ea = _bridge_to_ea_dir();
  for (;;) {
    ++repeat;
    std::string id = repeat == 1 ? stem : stem + "_" + std::to_string(repeat);
    if (!fs::exists(to_ea / (id + ".request.json"), ec)) return id;
  }
}

void _append_decision_link(const std::string& signal_id, const std::string& decision_id, const std::string& action,
                           const std::string& stable_id, long long ticket, const std::string& source,
                           const std::string& request_origin, bool legacy_fallback, const std::string& intent_id) {
  if (signal_id.empty() || decision_id.empty()) return;
  try {
    const Json line = {{"ts", request_local_stamp()},     {"signal_id", signal_id},
                       {"decision_id", decision_id},      {"action", action},
                       {"stable_id", stable_id},          {"ticket", ticket},
                       {"source", source},                {"request_origin", request_origin},
                       {"legacy_fallback", legacy_fallback}, {"intent_id", intent_id}};
    const fs::path path = core::get_logs_dir() / "decision_signal_links.ndjson";
    if (!base::append_text(path, base::dump_line(line) + "\n"))
      throw std::runtime_error("cannot append to " + path.string());
  } catch (const std::exception& e) {
    // A missing link never undoes a written request: the failure is only
    // recorded in the daemon log.
    core::daemon_log(std::string("append decision link failed: ") + e.what());
  }
}

RrRepair _repair_sl_tp_for_rr(std::string_view side, double entry, double sl, double tp, double atr, double min_rr) {
  RrRepair out{sl, tp, false, 0.0};
  const std::optional<Side> s = side_from_text(base::trim(side));
  if (!std::isfinite(entry) || !std::isfinite(sl) || !std::isfinite(tp) || entry <= 0 || !(s && is_entry_side(*s)))
    return out;
  const double floor_rr = std::max(1.0, std::isfinite(min_rr) ? min_rr : 1.0);
  const double atr_value = std::isfinite(atr) ? std::max(0.0, atr) : 0.0;
  const double min_stop = std::max(0.6, 0.35 * atr_value);
  double new_sl = sl;
  double new_tp = tp;
  double distance = 0.0;
  if (s == Side::buy) {
    distance = (sl > 0 && sl < entry) ? entry - sl : std::fabs(entry - sl);
  } else {
    distance = sl > entry ? sl - entry : std::fabs(sl - entry);
  }
  if (distance == 0.0) distance = std::max(min_stop, 0.9 * atr_value);
  if (distance < min_stop) distance = min_stop;
  if (s == Side::buy) {
    new_sl = entry - distance;
    const double bound = entry + distance * floor_rr;
    new_tp = tp > entry ? std::max(tp, bound) : bound;
  } else {
    new_sl = entry + distance;
    const double bound = entry - distance * floor_rr;
    new_tp = (tp > 0 && tp < entry) ? std::min(tp, bound) : bound;
  }
  out.changed = std::fabs(new_sl - sl) > 1e-6 || std::fabs(new_tp - tp) > 1e-6;
  out.rr = std::fabs(new_tp - entry) / std::max(std::fabs(new_sl - entry), 1e-6);
  out.sl = base::round_half_even(new_sl, 3);
  out.tp = base::round_half_even(new_tp, 3);
  return out;
}

bool _write_json_atomic(const fs::path& path, const Json& payload) {
  const std::string text = base::dump_pretty(payload, 2, false);  // an unencodable value throws here
  std::string error;
  if (base::atomic_write_text_backoff(path, text, base::BackoffWrite{}, &error)) return true;
  core::daemon_log("[WRITE_JSON_ATOMIC] failed after retries: " + path.string() + " err=" + error);
  return false;
}

namespace {

// ---- open checks ----

// The last logged open refusal: its fingerprint and when it was logged. It
// only thins out repeated log lines; a verdict never depends on it.
struct OpenRefusalMemory {
  std::mutex mutex;
  std::string fingerprint;
  double logged_at = 0.0;
};
OpenRefusalMemory& open_refusal_memory() {
  static OpenRefusalMemory memory;
  return memory;
}

std::string request_num_text(double v) { return base::py_str(Json(v)); }
std::string request_fixed(double v, int decimals) { return base::format_fixed(v, decimals); }

struct OpenCandidate {
  std::string side;  // as passed
  double entry = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  double vol = 0.0;
  std::string sig_id;
  std::string decision_id;
  Json state;        // the trader state
  Json attribution;  // the caller's attribution map, or null
};

void log_open_refusal(const OpenCandidate& c, const std::string& message, std::string_view level, double throttle_s) {
  const std::string fp = c.side + "_" + request_num_text(c.entry) + "_" + request_num_text(c.sl) + "_" +
                         request_num_text(c.tp);
  auto& memory = open_refusal_memory();
  const double now_s = base::now_epoch();
  std::lock_guard<std::mutex> lock(memory.mutex);
  if (fp == memory.fingerprint && now_s - memory.logged_at <= throttle_s) return;
  _log(message, level);
  core::daemon_log(message);
  memory.fingerprint = fp;
  memory.logged_at = now_s;
}

std::string upper_text_of(const Json& obj, std::string_view key) { return base::to_upper(base::trim(field_text(obj, key))); }

std::string open_regime_for_gate(const OpenCandidate& c) {
  if (!c.attribution.is_object()) return "UNKNOWN";
  std::string regime = field_text(c.attribution, "regime");
  if (regime.empty()) regime = field_text(c.state, "position_regime");
  return regime.empty() ? "UNKNOWN" : regime;
}

// Algorithm steps 1 to 7 of the open path; true when the open is refused.
bool open_checks_refuse(OpenCandidate& c) {
  // Position cap.
  const Json* all = field_ptr(c.state, "positions_all");
  long long current = all && all->is_array() ? static_cast<long long>(all->size()) : 0;
  if (current == 0 && field_ptr(c.state, "position_open") && base::json_truthy(c.state["position_open"])) current = 1;
  const double max_positions_default = [] {
    const auto v = core::param_to_number(core::get_effective_param("max_positions", Json(4)));
    return v && *v > 0 ? *v : 4.0;
  }();
  auto max_open = core::param_to_number(core::get_effective_param("max_open_positions", Json(max_positions_default)));
  double cap_value = max_open && *max_open > 0 ? *max_open : 4.0;
  const long long cap = static_cast<long long>(std::min(5.0, cap_value));
  if (current >= cap) {
    core::daemon_log("[AUDIT] max positions reached (current=" + std::to_string(current) +
                     " max=" + std::to_string(cap) + "), blocking OPEN " + c.side);
    return true;
  }
  try {
    const RrRepair repaired = _repair_sl_tp_for_rr(c.side, c.entry, c.sl, c.tp, 0.0, 1.5);
    if (repaired.changed) {
      c.sl = repaired.sl;
      c.tp = repaired.tp;
      core::daemon_log("[OPEN_REPAIR] side=" + c.side + " entry=" + request_fixed(c.entry, 2) +
                       " repaired SL/TP -> SL=" + request_fixed(c.sl, 2) + " TP=" + request_fixed(c.tp, 2) +
                       " RR=" + request_fixed(repaired.rr, 2));
    }
    if (c.sl <= 0 || c.tp <= 0) {
      log_open_refusal(c,
                       "[AUDIT [FAIL]] 致命拦截：尝试写入 SL=" + request_num_text(c.sl) + " 或 TP=" +
                           request_num_text(c.tp) + " 的裸奔订单，已强制阻断！",
                       "ERROR", 300.0);
      return true;
    }
    const std::string prices =
        "(entry=" + request_num_text(c.entry) + ", sl=" + request_num_text(c.sl) + ", tp=" + request_num_text(c.tp) + ")";
    if (Side::buy == c.side && (c.sl >= c.entry || c.tp <= c.entry)) {
      log_open_refusal(c, "[AUDIT [FAIL]] 致命拦截：BUY 单倒挂 " + prices + "，已强制阻断！", "ERROR", 300.0);
      return true;
    }
    if (Side::sell == c.side && (c.sl <= c.entry || c.tp >= c.entry)) {
      log_open_refusal(c, "[AUDIT [FAIL]] 致命拦截：SELL 单倒挂 " + prices + "，已强制阻断！", "ERROR", 300.0);
      return true;
    }
    const bool has_attr = c.attribution.is_object();
    const std::string strategy_id = has_attr ? field_text(c.attribution, "strategy_id") : std::string();
    const std::string regime = open_regime_for_gate(c);
    const long long cooldown = _cooldown_remaining_sec(c.state, std::nullopt, strategy_id, regime);
    const std::string vol2 = request_fixed(c.vol, 2);
    if (cooldown > 0) {
      log_open_refusal(c,
                       "[AUDIT [BLOCK]] 冷却拦截：OPEN " + c.side + " 被阻断，remaining=" + std::to_string(cooldown) +
                           "s (entry=" + request_num_text(c.entry) + ", vol=" + vol2 + ")",
                       "WARN", 30.0);
      return true;
    }
    const auto [reentry_remaining, reentry_reason] = _same_side_reentry_veto(c.state, c.side, strategy_id);
    if (reentry_remaining > 0) {
      log_open_refusal(c,
                       "[AUDIT [BLOCK]] 同向瞬时重开拦截：OPEN " + c.side + " 被阻断，remaining=" +
                           std::to_string(reentry_remaining) + "s reason=" + reentry_reason +
                           " (entry=" + request_num_text(c.entry) + ", vol=" + vol2 + ")",
                       "WARN", 30.0);
      return true;
    }
    const std::string current_dir = base::to_upper(base::trim(get_agent_direction().first));
    const std::string registered_dir = has_attr ? upper_text_of(c.attribution, "agent_direction") : std::string();
    const std::string effective_dir =
        (current_dir == "LONG" || current_dir == "SHORT") ? current_dir : registered_dir;
    if (_is_direction_conflict(effective_dir, c.side)) {
      const auto na = [](const std::string& t) { return t.empty() ? std::string("N/A") : t; };
      log_open_refusal(c,
                       "[AUDIT [BLOCK]] 方向终审拦截：OPEN " + c.side + " 被阻断，agent=" + na(effective_dir) +
                           " (current=" + na(current_dir) + ", registered=" + na(registered_dir) +
                           ", regime=" + regime + ")",
                       "ERROR", 30.0);
      _transition_decision_state(c.decision_id, std::string(to_text(OrderStatus::rejected)),
                                 std::string("DIRECTION_CONFLICT_HARD_BLOCK"),
                                 Json{{"agent_dir", effective_dir},
                                      {"signal_side", c.side},
                                      {"registered_agent_dir", registered_dir},
                                      {"current_agent_dir", current_dir},
                                      {"regime", regime}});
      return true;
    }
  } catch (const std::exception& e) {
    // An audit that cannot run does not block the request: the open goes on.
    core::daemon_log(std::string("write_trade_request audit failed: ") + e.what());
  }
  return false;
}

// Allocation: the arbitrator's regime gate (logged only) and the capital
// allocator's share, which may lower the volume.
void apply_open_allocation(OpenCandidate& c) {
  if (!c.attribution.is_object()) return;
  const std::string strategy_id = field_text(c.attribution, "strategy_id");
  if (strategy_id.empty()) return;
  try {
    std::string regime = field_text(c.attribution, "regime");
    if (regime.empty()) regime = field_text(c.state, "position_regime");
    if (regime.empty()) regime = "UNKNOWN";
    std::string timeframe = field_text(c.attribution, "timeframe");
    if (timeframe.empty()) timeframe = std::string(to_text(Timeframe::m5));
    risk::ArbitrationOptions options;
    const auto max_positions = core::param_to_number(core::get_effective_param("max_positions", Json(1)));
    options.max_positions = static_cast<int>(max_positions.value_or(1.0));
    const Json signals = Json::array(
        {Json{{"strategy_id", strategy_id}, {"side", c.side}, {"confidence", 0.7}, {"timeframe", timeframe}}});
    const auto arbitration = risk::arbitrate(signals, regime, options);
    if (arbitration.accepted.empty())
      core::daemon_log("[ARBITRATOR] signal from " + strategy_id + " rejected by regime gate (" + regime + ")");
    std::string style = field_text(c.attribution, "strategy_style");
    if (style.empty()) style = "trend";
    const Json strategies =
        Json::array({Json{{"strategy_id", strategy_id}, {"strategy_type", style}, {"base_weight", 0.02}}});
    const Json profile = {{"trend", 0.55}, {"mean_reversion", 0.3}, {"sentinel", 0.15}};
    const Json allocation = risk::allocate(strategies, profile);
    double share = 0.01;
    if (const Json* allocations = field_ptr(allocation, "allocations"))
      if (auto v = field_number(*allocations, strategy_id)) share = *v;
    if (share > 0 && share < c.vol) c.vol = share;
  } catch (const std::exception& e) {
    // The allocation only ever lowers the volume; without it the request
    // keeps its own.
    base::log_warning_once(std::string("open allocation skipped: ") + e.what());
  }
}

std::string canonical_or_unknown(const std::string& id) {
  return id.empty() ? std::string("unknown") : strategy::canonical_strategy_id(std::string_view(id));
}

struct OpenFingerprint {
  std::string side;  // upper-cased
  std::string strategy;  // canonical
  double entry = 0, sl = 0, tp = 0, vol = 0;
};

bool same_open_fingerprint(const Json& payload, const OpenFingerprint& fp) {
  if (!payload.is_object() || action_field(payload, "action") != Action::open) return false;
  if (upper_text_of(payload, "side") != fp.side) return false;
  std::string strategy = field_text(payload, "strategy_id");
  if (strategy.empty())
    if (const Json* attr = field_ptr(payload, "attribution"); attr && attr->is_object())
      strategy = field_text(*attr, "strategy_id");
  if (canonical_or_unknown(strategy) != fp.strategy) return false;
  return std::fabs(field_number_or(payload, "entry_price") - fp.entry) <= 0.35 &&
         std::fabs(field_number_or(payload, "sl_price") - fp.sl) <= 0.35 &&
         std::fabs(field_number_or(payload, "tp_price") - fp.tp) <= 0.35 &&
         std::fabs(field_number_or(payload, "volume") - fp.vol) <= 1e-6;
}

// Files of a folder whose name ends in `suffix` (or holds `.report` and ends
// in `.json` for the archive), newest first, at most `limit`, none older than
// `max_age_s`.
std::vector<fs::path> recent_bridge_files(const fs::path& folder, bool reports, std::size_t limit, double max_age_s) {
  std::vector<std::pair<double, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool match = reports ? (name.find(".report") != std::string::npos && name.size() > 5 &&
                                  name.compare(name.size() - 5, 5, ".json") == 0)
                               : (name.size() > 13 && name.compare(name.size() - 13, 13, ".request.json") == 0);
    if (!match) continue;
    if (auto mtime = base::file_mtime_epoch(it->path())) found.emplace_back(*mtime, it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  const double now_s = base::now_epoch();
  for (const auto& [mtime, path] : found) {
    if (out.size() >= limit) break;
    if (now_s - mtime > max_age_s) continue;
    out.push_back(path);
  }
  return out;
}

constexpr std::uintmax_t kDuplicateGuardFileMaxBytes = 1024 * 1024;

std::optional<Json> read_small_json(const fs::path& path) {
  const auto text = base::read_text_capped(path, kDuplicateGuardFileMaxBytes);
  if (!text) return std::nullopt;
  auto parsed = base::parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// The duplicate guard; true when the open is refused.
bool open_is_duplicate(const OpenCandidate& c) {
  try {
    OpenFingerprint fp;
    fp.side = base::to_upper(c.side);
    fp.strategy = canonical_or_unknown(c.attribution.is_object() ? field_text(c.attribution, "strategy_id") : "");
    fp.entry = c.entry;
    fp.sl = c.sl;
    fp.tp = c.tp;
    fp.vol = c.vol;
    if (const Json* all = field_ptr(c.state, "positions_all"); all && all->is_array()) {
      for (const Json& p : *all) {
        if (!p.is_object() || upper_text_of(p, "side") != fp.side) continue;
        if (canonical_or_unknown(field_text(p, "strategy_id")) == fp.strategy) {
          core::daemon_log("Skip duplicate OPEN: same strategy same side already open strategy=" + fp.strategy +
                           " side=" + c.side);
          return true;
        }
        const double p_entry = field_number_or(p, "entry");
        const double p_vol = field_number_or(p, "volume");
        if (std::fabs(p_entry - c.entry) <= 0.35 && std::fabs(p_vol - c.vol) <= 1e-6) {
          core::daemon_log("Skip duplicate OPEN: existing MT5 position side=" + c.side +
                           " entry=" + request_num_text(p_entry) + " vol=" + request_num_text(p_vol));
          return true;
        }
      }
    }
    for (const fs::path& file : recent_bridge_files(_bridge_to_ea_dir(), false, 20, 180.0)) {
      const auto payload = read_small_json(file);
      if (payload && same_open_fingerprint(*payload, fp)) {
        core::daemon_log("Skip duplicate OPEN: pending request " + file.filename().string());
        return true;
      }
    }
    for (const fs::path& file : recent_bridge_files(archive_dir(), true, 50, 180.0)) {
      const auto report = read_small_json(file);
      if (!report) continue;
      Json probe = Json::object();
      probe["action"] = field_text(*report, "action");
      probe["side"] = field_text(*report, "side");
      if (const Json* attr = field_ptr(*report, "attribution"); attr && attr->is_object())
        probe["strategy_id"] = field_text(*attr, "strategy_id");
      probe["entry_price"] = c.entry;
      probe["sl_price"] = field_number_or(*report, "sl_price");
      probe["tp_price"] = field_number_or(*report, "tp_price");
      probe["volume"] = field_number_or(*report, "volume");
      if (same_open_fingerprint(probe, fp)) {
        core::daemon_log("Skip duplicate OPEN: recent report " + file.filename().string());
        return true;
      }
    }
  } catch (const std::exception& e) {
    // The guard only ever refuses; a guard that cannot run lets the open on.
    core::daemon_log(std::string("duplicate OPEN guard failed: ") + e.what());
  }
  return false;
}

bool attribution_given(const Json& attribution) { return attribution.is_object() && !attribution.empty(); }

}  // namespace

void reset_open_refusal_memory() {
  auto& memory = open_refusal_memory();
  std::lock_guard<std::mutex> lock(memory.mutex);
  memory.fingerprint.clear();
  memory.logged_at = 0.0;
}

namespace {

// What one request writer works on: the request's words read once.
struct RequestWords {
  std::string sig_id;
  std::string decision_id;
  std::string action_upper;      // as the request names it, upper-cased
  std::optional<Action> action;  // absent for a word outside the vocabulary
  std::string origin;
};

// The signal id names the file the advisor reads: an id that is no plain
// file name is replaced, never used as a path.
RequestWords read_request_words(const TradeRequest& request) {
  RequestWords w;
  w.sig_id = request.sig_id ? *request.sig_id : next_generated_signal_id();
  if (!base::is_safe_name(w.sig_id)) {
    const std::string replacement = next_generated_signal_id();
    core::daemon_log("[REQUEST_ID] unsafe signal id replaced: " + base::py_str(Json(w.sig_id)) + " -> " + replacement,
                     "WARN");
    w.sig_id = replacement;
  }
  w.decision_id = request.decision_id ? *request.decision_id : w.sig_id;
  w.action_upper = base::to_upper(request.action);
  w.action = action_from_text(w.action_upper);
  w.origin = request.request_origin.empty() ? std::string(kDefaultRequestOrigin) : request.request_origin;
  return w;
}

// A legacy origin of a guarded action, an OPEN from outside the pipeline and
// an action the advisor does not take are refused (each says so in the log).
bool request_refused(const TradeRequest& request, const RequestWords& w) {
  if (_block_legacy_trade_request(w.action_upper, w.origin, request.keep_decision_state ? std::string() : w.decision_id,
                                  request.side))
    return true;
  const std::string origin_key = base::to_lower(base::trim(w.origin));
  if (w.action == Action::open && !request_word_in(kPipelineOpenOrigins, origin_key)) {
    core::daemon_log("[PIPELINE_OWNER] blocked non-pipeline OPEN request origin=" + w.origin + " sig=" + w.sig_id);
    return true;
  }
  if (!request_action_in(kAcceptedRequestActions, w.action_upper)) {
    core::daemon_log("[AUDIT] write_trade_request skipped: unsupported action=" + w.action_upper + " sig=" + w.sig_id);
    return true;
  }
  return false;
}

// An OPEN passes the entry checks, takes its allocation and is refused as a
// duplicate of a request already waiting; its levels and volume may change.
bool open_request_refused(const TradeRequest& request, const RequestWords& w, double& sl, double& tp, double& vol) {
  OpenCandidate candidate;
  candidate.side = request.side;
  candidate.entry = request.entry;
  candidate.sl = sl;
  candidate.tp = tp;
  candidate.vol = vol;
  candidate.sig_id = w.sig_id;
  candidate.decision_id = w.decision_id;
  candidate.state = load_state();
  candidate.attribution = attribution_given(request.attribution) ? request.attribution : Json();
  if (open_checks_refuse(candidate)) return true;
  apply_open_allocation(candidate);
  if (open_is_duplicate(candidate)) return true;
  sl = candidate.sl;
  tp = candidate.tp;
  vol = candidate.vol;
  return false;
}

// The request file's map, in the advisor's key order.
Json trade_request_record(const TradeRequest& request, const RequestWords& w, double sl, double tp, double vol) {
  Json record = Json::object();
  record["signal_id"] = w.sig_id;
  record["decision_id"] = w.decision_id;
  record["action"] = w.action_upper;
  record["side"] = request.side;
  record["symbol"] = _detect_active_symbol();
  record["volume"] = round_request_volume(vol);
  record["entry_price"] = request.entry;
  record["sl_price"] = sl;
  record["tp_price"] = tp;
  record["reason"] = "auto";
  record["confidence"] = 0.8;
  record["timestamp"] = request_local_stamp();
  if (request.stable_id && !request.stable_id->empty()) record["stable_id"] = *request.stable_id;
  if (request.ticket != 0) record["ticket"] = request.ticket;
  record["request_origin"] = w.origin;
  record["legacy_fallback"] = request.legacy_fallback;
  record["intent_id"] = _build_trade_request_intent_id(record, request.intent_id);
  return record;
}

// The attribution the request carries (given, or for a close the position's
// own), and for an OPEN or a close the position state and the lifecycle
// that follow from it.
void attach_request_attribution(const TradeRequest& request, const RequestWords& w, Json& record) {
  const bool is_open = w.action == Action::open;
  const bool is_close = w.action == Action::close || w.action == Action::reduce;
  Json state = (is_open || is_close || attribution_given(request.attribution)) ? load_state() : Json::object();
  Json attribution;
  if (attribution_given(request.attribution)) {
    attribution = request.attribution;
  } else if (is_close) {
    attribution = _build_trade_attribution(Json::object(), state);
  }
  if (attribution_given(attribution)) {
    const Json fallback =
        state.is_object() && state.contains("position_attribution") ? state["position_attribution"] : Json::object();
    attribution = normalize_position_attribution(attribution, w.action_upper, fallback);
    if (attribution_given(attribution)) record["attribution"] = attribution;
  }
  if (!record.contains("attribution") || !(is_open || is_close)) return;
  const std::string lifecycle_action(to_text(is_open ? Action::open : Action::close));
  const Json fields = position_state_fields_from_attribution(attribution, lifecycle_action);
  if (fields.is_object())
    for (const auto& [key, value] : fields.items()) state[key] = value;
  if (is_open) {
    save_state(state);
    sync_open_request(attribution, std::nullopt, "bridge_write_trade_request");
    return;
  }
  try {
    save_state(state);
    long long ticket = request.ticket != 0 ? request.ticket : field_whole(state, "position_ticket");
    sync_close_request(attribution, ticket, std::nullopt, "bridge_write_trade_request");
  } catch (const std::exception& e) {
    // A close goes out even when the records that follow it cannot be
    // written (a full disk): a position never stays open for want of room
    // for its bookkeeping; the close's booking records it.
    core::daemon_log("[CLOSE] " + w.action_upper + " " + w.sig_id + " goes out without its position records: " +
                     e.what());
  }
}

}  // namespace

std::optional<std::string> write_trade_request(const TradeRequest& request) {
  const RequestWords w = read_request_words(request);
  if (request_refused(request, w)) return std::nullopt;
  double sl = request.sl;
  double tp = request.tp;
  double vol = request.vol;
  if (w.action == Action::open && open_request_refused(request, w, sl, tp, vol)) return std::nullopt;
  if (w.action == Action::open) {
    // An opening size is rounded down to the lot step, never up; one below
    // the minimum lot is not written.
    const core::LotSize size = core::round_lots_down(vol);
    if (size.below_min) {
      core::daemon_log("[VOLUME] OPEN " + request.side + " not written: " +
                       std::string(to_text(RejectReason::volume_below_min_lot)) +
                       core::volume_below_min_lot_detail("request", vol, size.min_lot));
      return std::nullopt;
    }
    vol = size.lots;
  }
  // One live close per position: a close while another is pending waits
  // for that one's report.
  long long claimed = 0;
  if (closes_position(w.action) || reduces_position(w.action)) {
    const long long ticket = request.ticket > 0 ? request.ticket : field_whole(load_state(), "position_ticket");
    const std::optional<PendingClose> held =
        closes_position(w.action) ? claim_close(ticket, w.sig_id, w.origin) : pending_close(ticket);
    if (held) {
      core::daemon_log("[CLOSE_PENDING] " + w.action_upper + " for ticket " + std::to_string(ticket) + " (" + w.origin +
                       ") not written: close " + held->signal_id + " (" + held->origin + ") awaits its report");
      return std::nullopt;
    }
    if (closes_position(w.action)) claimed = ticket;
  }

  try {
    Json record = trade_request_record(request, w, sl, tp, vol);
    const std::string intent_id = record["intent_id"].get<std::string>();
    const fs::path to_ea = _bridge_to_ea_dir();
    fs::create_directories(to_ea);
    attach_request_attribution(request, w, record);

    const fs::path target = to_ea / (w.sig_id + ".request.json");
    // A request the advisor will never see is a failure: the signal id is
    // handed back only once the file was renamed into place. The file itself
    // may already be gone again: the advisor takes a request as soon as it
    // lands.
    if (!_write_json_atomic(target, record))
      throw std::runtime_error("request file not written: " + target.string());
    _append_decision_link(w.sig_id, w.decision_id, request.action, request.stable_id.value_or(""), request.ticket,
                          "write_trade_request", w.origin, request.legacy_fallback, intent_id);
    core::daemon_log("Request: " + w.action_upper + " " + request.side + " @" + base::py_str(Json(request.entry)));
    return w.sig_id;
  } catch (const std::exception& e) {
    // The caller learns of the failure from the missing signal id.
    core::daemon_log(std::string("Write req failed: ") + e.what());
    if (claimed > 0) release_close(claimed);
    return std::nullopt;
  }
}

bool _queue_post_fill_sl_tp_repair(const PostFillRepair& fill) {
  const std::string side = base::to_upper(base::trim(fill.side));
  const std::optional<Side> entry_side = side_from_text(side);
  if (fill.ticket <= 0 || !std::isfinite(fill.fill_price) || fill.fill_price <= 0 ||
      !(entry_side && is_entry_side(*entry_side)))
    return false;
  const RrRepair repaired = _repair_sl_tp_for_rr(side, fill.fill_price, fill.sl, fill.tp, 0.0, 1.0);
  if (!repaired.changed) return false;
  bool queued = false;
  const auto ask_for = [&](Action modify) {
    const std::string action(to_text(modify));
    TradeRequest r;
    r.action = action;
    r.side = side;
    r.entry = fill.fill_price;
    r.sl = repaired.sl;
    r.tp = repaired.tp;
    r.vol = fill.volume;
    r.sig_id = "postfill_" + std::to_string(fill.ticket) + "_" + action;
    r.ticket = fill.ticket;
    r.decision_id = !fill.decision_id.empty() ? fill.decision_id
                    : !fill.signal_id.empty() ? fill.signal_id
                                              : *r.sig_id;
    r.attribution = fill.attribution;
    r.request_origin = "legacy_post_fill_repair";
    // The fill already confirmed the decision: a refused repair leaves it so.
    r.keep_decision_state = true;
    if (write_trade_request(r)) queued = true;
  };
  if (std::fabs(repaired.sl - fill.sl) > 1e-6) ask_for(Action::modify_sl);
  if (std::fabs(repaired.tp - fill.tp) > 1e-6) ask_for(Action::modify_tp);
  return queued;
}

Json& _soft_limits() {
  static Json table = Json::object();
  return table;
}

std::optional<Json> _remove_soft_limit(const std::string& decision_id, std::string_view to_state,
                                       std::string_view reason, const Json& metadata) {
  Json& table = _soft_limits();
  if (!table.is_object() || !table.contains(decision_id)) return std::nullopt;
  Json entry = table[decision_id];
  table.erase(decision_id);
  Json meta = Json::object();
  meta["side"] = entry.is_object() ? entry.value("side", Json()) : Json();
  meta["limit_price"] = entry.is_object() ? entry.value("limit_price", Json()) : Json();
  meta["volume"] = entry.is_object() ? entry.value("volume", Json()) : Json();
  meta["entry_style"] = entry.is_object() ? entry.value("entry_style", Json("LIMIT")) : Json("LIMIT");
  if (metadata.is_object())
    for (const auto& [k, v] : metadata.items()) meta[k] = v;
  _close_decision_state(decision_id, to_state, std::string(reason), meta);
  return entry;
}

namespace {
// The message's tail when the panic could not see its positions go.
std::string still_open_text(const FlatCheck& flat) {
  if (flat.flat) return {};
  std::string tickets;
  for (long long t : flat.open) tickets += (tickets.empty() ? "" : ",") + std::to_string(t);
  return ", still_open=" + (flat.readable ? tickets : std::string("UNKNOWN")) + " (" + flat.why + ")";
}
}  // namespace

namespace {

// Every soft limit is vetoed; the count of those removed.
int panic_clear_soft_limits() {
  int cleared = 0;
  std::vector<std::string> soft_ids;
  for (const auto& [id, entry] : _soft_limits().items()) soft_ids.push_back(id);
  for (const auto& id : soft_ids)
    if (_remove_soft_limit(id, "VETOED", "KILL_SWITCH_PANIC")) ++cleared;
  return cleared;
}

// The OPEN requests still waiting for the advisor are removed; the count.
int panic_purge_open_requests() {
  int removed_open_requests = 0;
  try {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(_bridge_to_ea_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() > 13 && name.compare(name.size() - 13, 13, ".request.json") == 0) files.push_back(it->path());
    }
    for (const fs::path& file : files) {
      const auto payload = read_small_json(file);
      if (!payload) continue;  // unreadable requests are left to their reader
      if (action_field(*payload, "action") != Action::open) continue;
      std::error_code rm;
      if (fs::remove(file, rm)) ++removed_open_requests;
    }
  } catch (const std::exception& e) {
    core::daemon_log(std::string("[PANIC] purge pending OPEN requests failed: ") + e.what());
  }
  return removed_open_requests;
}

// The kill switch the entry guard reads: only its own key changes. A
// runtime state another process holds locked past kPanicKillSwitchWaitSeconds
// leaves the switch unset (the answer says FAILED) and the panic goes on to
// close the position.
constexpr double kPanicKillSwitchWaitSeconds = 1.0;
bool panic_set_kill_switch() {
  bool kill_switch = false;
  try {
    const base::LockWaitBound bounded(kPanicKillSwitchWaitSeconds);
    const auto update = core::update_runtime_state(core::get_app_dir(), "default", [](Json& runtime, bool) {
      runtime["kill_switch"] = true;
      return true;
    });
    kill_switch = update.saved;
    if (!update.saved) core::daemon_log("[PANIC] kill switch not saved to the tenant runtime state", "ERROR");
  } catch (const std::exception& e) {
    core::daemon_log(std::string("[PANIC] kill switch not saved to the tenant runtime state: ") + e.what(), "ERROR");
  }
  return kill_switch;
}

// The position a panic closes: the terminal's view first, the stored state next.
struct PanicTarget {
  Json detected = Json::array();  // the positions listed
  long long ticket = 0;
  std::string side;
  double vol = 0.01;
};

PanicTarget panic_target(const Json& view, const Json& state) {
  PanicTarget t;
  Json& detected = t.detected;
  if (const Json* all = field_ptr(view, "positions_all"); all && all->is_array() && !all->empty()) {
    detected = *all;
  } else if (const Json* saved = field_ptr(state, "positions_all"); saved && saved->is_array()) {
    detected = *saved;
  }
  std::string first_side(to_text(Side::buy));
  double first_vol = 0.01;
  if (!detected.empty() && detected[0].is_object()) {
    const std::string s = upper_text_of(detected[0], "side");
    if (!s.empty()) first_side = s;
    const auto v = field_number(detected[0], "volume");
    if (v && *v > 0) first_vol = *v;
  }
  const auto first_nonblank = [&](std::string_view key) -> const Json* {
    if (const Json* v = field_ptr(view, key); !is_blank(v)) return v;
    if (const Json* v = field_ptr(state, key); !is_blank(v)) return v;
    return nullptr;
  };
  const Json* ticket_v = first_nonblank("position_ticket");
  t.ticket = ticket_v ? whole_number(*ticket_v) : 0;
  const Json* side_v = first_nonblank("position_side");
  t.side = side_v ? base::to_upper(value_text(*side_v)) : first_side;
  if (t.side.empty()) t.side = to_text(Side::buy);
  const Json* vol_v = first_nonblank("position_vol");
  t.vol = vol_v ? read_number(*vol_v).value_or(first_vol) : first_vol;
  if (!(t.vol > 0)) t.vol = first_vol;
  return t;
}

// A whole close, and a close by ticket when the ticket is known; the
// actions whose requests were written. A close of the position already
// waiting for its report (another road's, claimed before the panic looked
// or while it wrote its own) is the panic's close too: it counts as
// requested, and no second request races it. The whole close names the
// position's ticket when it is known, so a request published after a wait
// (for the claims file, say) closes that position only, never one opened
// meanwhile.
std::vector<std::string> panic_write_closes(const Json& state, const PanicTarget& t) {
  const long long ticket = t.ticket;
  const std::string& active_side = t.side;
  const double active_vol = t.vol;
  const Json& detected = t.detected;
  std::vector<std::string> requested;
  const std::string epoch = std::to_string(base::now_epoch_s());
  const std::string state_decision = field_text(state, "position_decision_id");
  TradeRequest close;
  close.action = to_text(Action::close);
  close.side = active_side;
  close.vol = active_vol;
  close.sig_id = "panic_close_all_" + epoch;
  close.decision_id = state_decision.empty() ? *close.sig_id : state_decision;
  close.request_origin = "manual_panic";
  if (ticket > 0) close.ticket = ticket;
  const auto pending_counts = [&] {
    const auto held = pending_close(ticket);
    if (!held) return false;
    _log("[PANIC] close " + held->signal_id + " (" + held->origin + ") of ticket " + std::to_string(ticket) +
             " is pending; no second request",
         "ERROR");
    requested.push_back(close.action);
    return true;
  };
  if (pending_counts()) return requested;
  const bool whole_written = write_trade_request(close).has_value();
  // Not written because another road claimed the position meanwhile.
  if (!whole_written && pending_counts()) return requested;
  if (whole_written) {
    requested.push_back(close.action);
    _log("[PANIC] Panic close issued: action=CLOSE positions=" +
             std::to_string(std::max<std::size_t>(1, detected.size())) + " side=" + active_side +
             " vol=" + request_num_text(active_vol),
         "ERROR");
  }
  // The close by ticket stands in for a whole close that could not be
  // written; after one that was, it would be a second close of the same
  // position.
  if (ticket > 0 && !whole_written) {
    TradeRequest by_ticket = close;
    by_ticket.action = to_text(Action::close_ticket);
    by_ticket.ticket = ticket;
    by_ticket.sig_id = "panic_close_ticket_" + std::to_string(ticket) + "_" + epoch;
    by_ticket.decision_id = state_decision.empty() ? *by_ticket.sig_id : state_decision;
    if (write_trade_request(by_ticket)) requested.push_back(by_ticket.action);
  }
  return requested;
}

}  // namespace

Json trigger_panic_close_and_block(std::string_view /*reason*/, std::string_view /*source*/) {
  Json state = load_state();
  const int cleared_soft_limits = panic_clear_soft_limits();
  const int removed_open_requests = panic_purge_open_requests();

  // Only the key this action changes: the rest of the trader state belongs
  // to the daemon, which may be booking a close of this very position.
  state["soft_limits"] = _soft_limits();
  save_state_fields(Json{{"soft_limits", state["soft_limits"]}});

  const bool kill_switch = panic_set_kill_switch();

  const Json view = get_mt5_position_state();
  if (!view.contains("error")) _update_account_state(view.value("balance", Json()), view.value("equity", Json()));

  const PanicTarget target = panic_target(view, state);
  const Json& detected = target.detected;
  const long long ticket = target.ticket;
  const bool live = (view.contains("position_open") && base::json_truthy(view["position_open"])) ||
                    (state.contains("position_open") && base::json_truthy(state["position_open"])) ||
                    !detected.empty();
  const std::vector<std::string> requested = live ? panic_write_closes(state, target) : std::vector<std::string>{};
  const bool close_requested = !requested.empty();
  // Asked is not closed: the panic succeeds only once the terminal's own list
  // is empty.
  FlatCheck flat;
  if (live && close_requested) {
    flat = wait_until_flat(get_mt5_position_state, kPanicConfirmSeconds);
  } else if (live) {
    flat.readable = listed_tickets(view).has_value();
    flat.open = listed_tickets(view).value_or(std::vector<long long>{ticket});
    flat.why = "no close request written";
  } else {
    flat.flat = true;
  }
  std::string actions_text;
  for (const auto& a : requested) actions_text += (actions_text.empty() ? "" : ",") + a;
  if (actions_text.empty()) actions_text = "NONE";
  const std::string message = std::string("紧急阻断已生效: kill_switch=") + (kill_switch ? "ON" : "FAILED") +
                              ", soft_limits_cleared=" + std::to_string(cleared_soft_limits) +
                              ", pending_open_requests_cleared=" + std::to_string(removed_open_requests) +
                              ", close_requested=" + (close_requested ? "True" : "False") +
                              ", requested_actions=" + actions_text +
                              ", detected_positions=" + std::to_string(detected.size()) + still_open_text(flat);
  core::daemon_log("[PANIC] " + message, flat.flat && kill_switch ? "DAEMON" : "ERROR");
  Json result = Json::object();
  result["success"] = kill_switch && flat.flat;
  result["message"] = message;
  result["kill_switch"] = kill_switch;
  result["soft_limits_cleared"] = cleared_soft_limits;
  result["pending_open_requests_cleared"] = removed_open_requests;
  result["close_requested"] = close_requested;
  result["requested_actions"] = requested;
  result["detected_positions"] = static_cast<long long>(detected.size());
  result["position_ticket"] = ticket;
  result["positions_closed"] = flat.flat;
  result["still_open"] = flat.flat ? Json::array() : Json(flat.open);
  return result;
}

std::string _resolve_decision_id(const std::optional<std::string>& signal_id, long long ticket) {
  constexpr std::size_t kLinkLookupLines = 500;
  const fs::path path = core::get_logs_dir() / "decision_signal_links.ndjson";
  const auto text = base::read_text(path);
  if (!text) return {};
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::size_t first = lines.size() > kLinkLookupLines ? lines.size() - kLinkLookupLines : 0;
  for (std::size_t i = lines.size(); i-- > first;) {
    const std::string line = base::trim(lines[i]);
    if (line.empty()) continue;
    const auto record = base::parse_json(line);
    if (!record || !record->is_object()) {
      // A damaged line must not hide the older links behind it.
      base::log_warning_once("resolve decision link: skipped a damaged line of " + path.string());
      continue;
    }
    const Json* sig = field_ptr(*record, "signal_id");
    const bool by_signal = signal_id && !signal_id->empty() && sig && !sig->is_null() && value_text(*sig) == *signal_id;
    const bool by_ticket = ticket != 0 && field_whole(*record, "ticket") == ticket;
    if (by_signal || by_ticket) {
      const Json* d = field_ptr(*record, "decision_id");
      return d && !d->is_null() ? base::trim(value_text(*d)) : std::string();
    }
  }
  return {};
}

}  // namespace pelmora::positions
