/*
 * Moves a tenant between promotion stages, reports how far it is from the next one, and pulls it
 * back when a trigger fires. Mode and kill switch live in the tenant's runtime state, while gates
 * and triggers are read from the release gates file on each evaluation. Gate statistics come from
 * the caller or are summed from the paper trading ledger. check_rollout_safety ties the rollback
 * side together: it evaluates the triggers and hands the first that fires to
 * trigger_auto_rollback. The snapshot provider is the only state held in the process, and it must
 * be set before a rollback can restore anything.
 */
#include "evolution/rollout_manager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/decision_ledger.hpp"
#include "core/tenant_manager.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

namespace {

// Guards the pointer only. Users copy it under the lock and call through the copy, so slow
// snapshot work does not hold the lock and a replaced provider lives until its last call ends.
std::mutex g_snapshots_mu;
std::shared_ptr<ConfigSnapshots> g_snapshots;

bool rollout_in_order(const std::string& mode) {
  return std::any_of(std::begin(kPromotionOrder), std::end(kPromotionOrder), [&](const char* m) { return mode == m; });
}

fs::path audit_ledger(const fs::path& root) { return root / "logs" / "chat_tuning_audit.ndjson"; }

// A file that cannot be read as a map gives an empty one, which means no gates and no triggers.
Json release_gates(const fs::path& root) {
  auto parsed = base::read_json(root / "ops" / "release_gates.json");
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// A statistic as a number: absent or null is 0, true/false count as 1/0, a
// text or another type is the caller's fault.
double metric_value(const Json& stats, const std::string& name) {
  const Json* v = base::json_find(stats, name);
  if (!v || v->is_null()) return 0.0;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  throw RolloutInputError("metric " + name + " is not a number");
}

// Unlike a metric, a limit has no default: null is refused here instead of being read as 0.
double threshold_value(const Json& v, const std::string& what) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  throw RolloutInputError(what + " is not a number");
}

bool rollout_compare(double value, const std::string& op, double threshold) {
  if (op == ">") return value > threshold;
  if (op == ">=") return value >= threshold;
  if (op == "<") return value < threshold;
  if (op == "<=") return value <= threshold;
  if (op == "==") return value == threshold;
  // An operator outside these five compares as false, so a trigger using it does not fire.
  return false;
}

// Callers have already acted when they get here, so a failed write is logged and not thrown;
// otherwise a change that took effect would look like a failure.
void append_audit(const fs::path& root, const char* category, const Json& payload) {
  try {
    core::append_ledger_event(audit_ledger(root), category, payload);
  } catch (const std::exception& e) {
    // The decision stands without its audit line; said once.
    base::log_warning_once(std::string("[rollout] audit ledger not written: ") + e.what());
  }
}

Json paper_ledger_lines(const fs::path& root) {
  // The first path that exists is used even if it holds no lines; the two ledgers are not merged.
  for (const fs::path& p : {root / "logs" / "paper_trading_ledger.ndjson",
                            root / "data" / "bridge" / "paper_trading_ledger.ndjson"}) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
      Json out = Json::array();
      for (auto& line : base::read_ndjson(p)) out.push_back(std::move(line));
      return out;
    }
  }
  return Json::array();
}

}  // namespace

// Passing null removes the provider: new snapshots then come back with a null tag, and a rollback
// falls through to the kill switch.
void set_config_snapshots(std::shared_ptr<ConfigSnapshots> snapshots) {
  std::lock_guard lk(g_snapshots_mu);
  g_snapshots = std::move(snapshots);
}

Json create_config_snapshot(const fs::path& root, const std::string& tenant_id, const std::string& reason) {
  std::shared_ptr<ConfigSnapshots> snapshots;
  {
    std::lock_guard lk(g_snapshots_mu);
    snapshots = g_snapshots;
  }
  if (!snapshots) return Json{{"tenant_id", tenant_id}, {"tag", nullptr}, {"files", Json::array()}};
  return snapshots->create(root, tenant_id, reason);
}

std::string get_promotion_mode(const fs::path& root, const std::string& tenant_id) {
  const Json state = core::load_runtime_state(root, tenant_id);
  const std::string mode = base::json_text_or(state, "promotion_mode");
  // A tenant without a stored mode is at the first stage, where check_rollout_safety evaluates no
  // triggers.
  return mode.empty() ? "shadow" : mode;
}

// Sets any listed stage directly, forward or back. The gates are not consulted here; a caller that
// wants them checked must call evaluate_promotion_gates first.
Json set_promotion_mode(const fs::path& root, const std::string& tenant_id, const std::string& mode) {
  if (!rollout_in_order(mode))
    throw std::invalid_argument("Invalid promotion mode: " + mode +
                                ". Valid: ['shadow', 'paper', 'canary_10pct', 'full']");
  const std::string now = base::fmt_iso_utc(base::now());
  std::string previous = "shadow";
  // The old mode is read inside the update, from the same state that is being changed, so the
  // audit record does not rest on an earlier read.
  const auto update = core::update_runtime_state(root, tenant_id, [&](Json& state, bool) {
    const std::string stored = base::json_text_or(state, "promotion_mode");
    if (!stored.empty()) previous = stored;
    state["promotion_mode"] = mode;
    state["promotion_updated_at"] = now;
    return true;
  });
  // Thrown before the audit line is written, so the ledger records only mode changes that were
  // saved.
  if (!update.saved) throw std::runtime_error("runtime state of tenant " + tenant_id + " could not be written");
  const Json audit{{"promotion_mode", mode},
                   {"previous_mode", previous},
                   {"triggered_by", "manual"},
                   {"promotion_updated_at", now}};
  append_audit(root, "promotion_change", Json{{"tenant_id", tenant_id}, {"mode_change", audit}});
  return audit;
}

// Reports gates and changes nothing. An empty list means there was nothing to check, not that
// gates were passed.
Json evaluate_promotion_gates(const fs::path& root, const std::string& tenant_id, const std::optional<Json>& stats_in) {
  Json out = Json::array();
  const std::string mode = get_promotion_mode(root, tenant_id);
  const auto* it = std::find_if(std::begin(kPromotionOrder), std::end(kPromotionOrder),
                                [&](const char* m) { return mode == m; });
  // The end test must come first, since stepping past the end iterator is undefined. An unknown
  // mode and the last stage both have no next stage.
  if (it == std::end(kPromotionOrder) || std::next(it) == std::end(kPromotionOrder)) return out;
  const std::string next = *std::next(it);
  const Json gates = base::json_map_at(release_gates(root), "promotion_gates");
  // The step's key is built from the two mode names, such as shadow_to_paper, so renaming a mode
  // also means renaming its keys in the gates file.
  const Json* step = base::json_find(gates, mode + "_to_" + next);
  if (!step || !step->is_object() || step->empty()) return out;
  const Json stats = stats_in && stats_in->is_object() ? *stats_in : load_paper_trading_stats(root, tenant_id);
  for (auto g = step->begin(); g != step->end(); ++g) {
    const double required = threshold_value(g.value(), "gate " + g.key());
    const double current = metric_value(stats, g.key());
    // The name's prefix sets the direction: max_drawdown_pct with a limit of 10 is ready at 8, and
    // names without max_ are minimums. A missing statistic reads as 0, so it fails a positive
    // minimum but passes a positive maximum.
    const bool at_most = g.key().starts_with("max_");
    out.push_back(Json{{"gate", g.key()},
                       {"required", g.value()},
                       {"current", current},
                       {"ready", at_most ? current <= required : current >= required},
                       {"next_mode", next},
                       {"operator", at_most ? "<=" : ">="}});
  }
  return out;
}

Json evaluate_rollback_triggers(const fs::path& root, const Json& execution_stats, const Json& runtime_state) {
  Json out = Json::array();
  const Json file = release_gates(root);
  const Json* triggers = base::json_find(file, "rollback_triggers");
  if (!triggers || !triggers->is_array() || triggers->empty()) return out;
  Json metrics = execution_stats.is_object() ? execution_stats : Json::object();
  // Runtime state is laid over the execution statistics, so its value wins when both have the same
  // name.
  if (runtime_state.is_object())
    for (auto it = runtime_state.begin(); it != runtime_state.end(); ++it) metrics[it.key()] = it.value();
  for (const auto& t : *triggers) {
    // One malformed trigger throws and ends the whole evaluation, so triggers that had already
    // fired are not returned either.
    for (const char* key : {"id", "metric", "operator", "threshold"})
      if (!t.is_object() || !t.contains(key)) throw RolloutInputError(std::string("rollback trigger without ") + key);
    const std::string metric = base::json_text(t["metric"]);
    const std::string op = base::json_text(t["operator"]);
    const double threshold = threshold_value(t["threshold"], "threshold of " + base::json_text(t["id"]));
    const double value = metric_value(metrics, metric);
    // The comparison uses the full value and only the report is rounded: 0.05004 fires on > 0.05
    // but is shown as 0.05.
    if (!rollout_compare(value, op, threshold)) continue;
    out.push_back(Json{{"id", t["id"]},
                       {"metric", metric},
                       {"operator", op},
                       {"threshold", threshold},
                       {"current_value", base::round_half_even(value, 4)},
                       {"triggered_at", base::fmt_iso_utc(base::now())},
                       {"trigger_type", "rollback"}});
  }
  return out;
}

// Tries the last known good snapshot first and stops the tenant only if that fails or no tag is
// stored. Failures of either step are returned in the result, not thrown.
Json trigger_auto_rollback(const fs::path& root, const std::string& tenant_id, const Json& trigger) {
  const std::string trigger_id = base::json_text_or(trigger, "id");
  const Json state = core::load_runtime_state(root, tenant_id);
  const std::string tag = base::json_text_or(state, "last_known_good_tag");
  Json result{{"rollback_id", "auto_" + trigger_id + "_" + std::to_string(base::now_epoch_s())},
              {"trigger", trigger},
              {"previous_tag", tag.empty() ? Json(nullptr) : Json(tag)},
              {"timestamp", base::fmt_iso_utc(base::now())},
              {"success", false},
              {"error", ""}};
  std::string snapshot_error;
  if (!tag.empty()) {
    std::shared_ptr<ConfigSnapshots> snapshots;
    {
      std::lock_guard lk(g_snapshots_mu);
      snapshots = g_snapshots;
    }
    try {
      // Thrown inside the try so that a missing provider takes the same path as a failed restore.
      if (!snapshots) throw std::runtime_error("no configuration snapshots in this build");
      result["snapshot"] = snapshots->restore(root, tenant_id, tag);
      // Set only after restore returns; an exception leaves it false, and that leads to the kill
      // switch below.
      result["success"] = true;
    } catch (const std::exception& e) {
      snapshot_error = std::string("snapshot ") + tag + " not restored: " + e.what();
    }
  }
  if (!result["success"].get<bool>()) {
    // No snapshot to go back to: the tenant stops instead.
    std::string reason = "rollback_triggered:" + trigger_id + "_no_snapshot";
    try {
      const auto update = core::update_runtime_state(root, tenant_id, [&](Json& s, bool) {
        s["kill_switch"] = true;
        s["kill_switch_reason"] = reason;
        return true;
      });
      if (!update.saved) throw std::runtime_error("runtime state could not be written");
      // Stopping the tenant counts as success too. kill_switch_activated tells it apart from a
      // restore, and error then says why the snapshot failed, or is empty when there was no tag.
      result["success"] = true;
      result["kill_switch_activated"] = true;
      result["error"] = snapshot_error;
    } catch (const std::exception& e) {
      // Both steps failed, so the two messages are joined to keep the first cause visible.
      result["error"] = snapshot_error.empty() ? std::string(e.what()) : snapshot_error + "; " + e.what();
    }
  }
  append_audit(root, "auto_rollback",
               Json{{"tenant_id", tenant_id},
                    {"rollback_id", result["rollback_id"]},
                    {"trigger", trigger},
                    {"previous_tag", result["previous_tag"]},
                    {"success", result["success"]},
                    {"error", result["error"]}});
  return result;
}

// Not a read-only check: when a trigger fires, this call itself restores the snapshot or sets the
// kill switch.
Json check_rollout_safety(const fs::path& root, const std::string& tenant_id, const Json& execution_stats,
                          const Json& runtime_state) {
  const std::string mode = get_promotion_mode(root, tenant_id);
  if (mode == "shadow") return Json{{"safe", true}, {"promotion_mode", mode}};
  const Json fired = evaluate_rollback_triggers(root, execution_stats, runtime_state);
  if (fired.empty()) return Json{{"safe", true}, {"promotion_mode", mode}};
  // Only the first fired trigger is acted on, so the order in the gates file is the priority.
  const Json& first = fired[0];
  return Json{{"safe", false},
              {"reason", "ROLLBACK_TRIGGER:" + base::json_text(first["id"])},
              {"trigger", first},
              {"rollback", trigger_auto_rollback(root, tenant_id, first)},
              {"action", "AUTO_ROLLBACK"}};
}

// JSON has no infinity, so 999.0 stands for a profit factor without losses.
double profit_factor_for_file(double pf) { return std::isinf(pf) ? 999.0 : pf; }

// Rebuilds maps and lists recursively, so nested values are covered as well: [infinity, 2] becomes
// [999.0, 2], and NaN becomes null.
Json finite_for_file(const Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return nullptr;
    if (std::isinf(d)) return d > 0 ? 999.0 : -999.0;
    return value;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = finite_for_file(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(finite_for_file(v));
    return out;
  }
  return value;
}

Json PaperStats::to_json() const {
  return Json{{"total_trades", total_trades},
              {"win_rate", win_rate},
              {"profit_factor", profit_factor_for_file(profit_factor)},
              {"total_pnl", total_pnl},
              {"max_drawdown_pct", max_drawdown_pct}};
}

PaperStats paper_trading_stats(const fs::path& root) {
  PaperStats s;
  const Json lines = paper_ledger_lines(root);
  // Leaving early also keeps the win rate below from dividing by zero trades.
  if (lines.empty()) return s;
  long long wins = 0;
  double gross_profit = 0.0, gross_loss = 0.0, equity = 0.0, peak = 0.0, max_dd = 0.0, total = 0.0;
  for (const auto& line : lines) {
    const Json* v = base::json_find(line, "pnl");
    // A line without a usable pnl still counts as a trade of 0, which lowers the win rate: one win
    // and one such line give 50.0.
    const double pnl = v ? base::json_to_number(*v, false).value_or(0.0) : 0.0;
    ++s.total_trades;
    if (pnl > 0) {
      ++wins;
      gross_profit += pnl;
    } else if (pnl < 0) {
      gross_loss += -pnl;
    }
    total += pnl;
    equity += pnl;
    peak = std::max(peak, equity);
    // Equity starts at 0, so drawdown is a share of peak profit and is measured only after equity
    // has been positive. Gains of 100 then a loss of 30 give 30; a loss of 150 instead gives 150,
    // above 100 percent.
    if (peak > 0) max_dd = std::max(max_dd, (peak - equity) / peak * 100.0);
  }
  s.win_rate = base::round_half_even(static_cast<double>(wins) / static_cast<double>(s.total_trades) * 100.0, 1);
  // Profits of 90 against losses of 40 give 2.25. Without losses the result is infinity, even if
  // no trade won, and to_json writes it as 999.0.
  s.profit_factor = gross_loss > 0 ? base::round_half_even(gross_profit / gross_loss, 2)
                                   : std::numeric_limits<double>::infinity();
  s.total_pnl = base::round_half_even(total, 2);
  s.max_drawdown_pct = base::round_half_even(max_dd, 2);
  return s;
}

Json load_paper_trading_stats(const fs::path& root, const std::string&) { return paper_trading_stats(root).to_json(); }

}  // namespace pelmora::evolution
