/*
 * Reads, saves and reports the trading parameters a user can set, and the risk limits in force.
 * Saves and resets go through update_rule_file, which rewrites the override file under a lock,
 * while applying a training result replaces the effective-parameter file inside the market
 * transaction. _override_params_view turns the sparse stored map into a full set for display,
 * filling gaps from the limits in force and from a table of risk profiles. The runtime payload
 * joins the governor's limits with the source of each value and the identity of the running
 * process. Confidence appears both as a percentage and as a fraction, so conversions between the
 * two recur throughout.
 */
#include "dashboard/strategies/runtime_params.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "risk/rule_engine.hpp"

namespace pelmora::dashboard {

namespace {

// Defaults that go with one risk level. `min_confidence` is a percentage here, not a fraction.
struct RiskProfile {
  std::string_view level;
  double max_position_size;
  long long max_open_positions;
  long long sl_pips;
  long long tp_pips;
  double min_confidence;
};
// The order matters: profile_of falls back to index 1, which has to stay "balanced" to agree with
// _normalize_risk_level.
constexpr RiskProfile kRiskProfiles[] = {
    {"conservative", 0.05, 1, 20, 40, 80.0},
    {"balanced", 0.1, 2, 40, 80, 70.0},
    {"aggressive", 0.2, 3, 60, 120, 60.0},
};

// Compares exactly, so callers pass a normalized level; " Aggressive " given directly would land
// on the fallback row.
const RiskProfile& profile_of(std::string_view level) {
  for (const auto& p : kRiskProfiles)
    if (p.level == level) return p;
  return kRiskProfiles[1];
}

Json rp_failure(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

// A stored value as a number: absent for null, texts that are not numbers,
// lists and maps.
std::optional<double> rp_number_of(const Json* v) {
  if (!v) return std::nullopt;
  auto n = base::json_to_number(*v, true);
  // Infinities and NaN count as absent, so the clamps and roundings that follow work on finite
  // numbers.
  if (n && !std::isfinite(*n)) return std::nullopt;
  return n;
}

// The stored value when it is set and not zero or empty, as a number.
std::optional<double> set_number(const Json& stored, std::string_view key) {
  const Json* v = base::json_find(stored, key);
  if (!v || !base::json_truthy(*v)) return std::nullopt;
  auto n = rp_number_of(v);
  // Catches what the truthiness test lets through, such as the text "0", which is non-empty yet
  // means zero. Callers then use their default, so zero cannot be told apart from unset through
  // this function.
  if (n && *n == 0.0) return std::nullopt;
  return n;
}

// Cuts toward zero: 2.9 becomes 2 and -2.9 becomes -2. The clamp comes first because casting a
// double outside the range of long long is undefined. NaN would pass through the clamp, so the
// input must be finite.
long long rp_whole(double x) { return static_cast<long long>(std::trunc(std::clamp(x, -9.0e15, 9.0e15))); }

std::string with_final_line_break(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

// The value as the training note shows it: whole numbers without a fraction.
std::string note_number(const Json& v) {
  // 120.0 is shown as "120" and 12.5 as "12.5"; a value that is no number is shown as its plain
  // text. The size test keeps the cast within range.
  auto n = rp_number_of(&v);
  if (!n) return base::json_text(v);
  if (*n == std::floor(*n) && std::fabs(*n) < 9.0e15) return std::to_string(static_cast<long long>(*n));
  return base::shortest_repr(*n);
}

// Gives a number for formatting, with 0 for anything unusable. stat_value below instead keeps the
// stored value and its type, and replaces just a missing or null one.
double stat_number(const Json& stats, std::string_view key) { return rp_number_of(base::json_find(stats, key)).value_or(0.0); }

Json stat_value(const Json& stats, std::string_view key) {
  const Json* v = base::json_find(stats, key);
  return v && !v->is_null() ? *v : Json(0);
}

}  // namespace

// Names the fields a save must carry and their types. Ranges are not part of the model;
// save_params brings values into range itself.
std::vector<BodyField> risk_params_model() {
  return {required_field("risk_level", FieldType::text),
          required_field("max_position_size", FieldType::number),
          required_field("max_open_positions", FieldType::integer),
          required_field("sl_pips", FieldType::integer),
          required_field("tp_pips", FieldType::integer),
          required_field("human_in_the_loop", FieldType::boolean),
          required_field("min_confidence", FieldType::number),
          required_field("account_total_loss_stop_pct", FieldType::number)};
}

// Trims and ignores case, so " Aggressive " gives "aggressive". Unknown or blank text gives
// "balanced", which means the result always matches a row of the profile table.
std::string _normalize_risk_level(std::string_view level) {
  const std::string l = base::to_lower(base::trim(level));
  for (const auto& p : kRiskProfiles)
    if (p.level == l) return l;
  return "balanced";
}

Json _risk_profile_for_level(std::string_view level) {
  const RiskProfile& p = profile_of(_normalize_risk_level(level));
  Json out = Json::object();
  out["max_position_size"] = p.max_position_size;
  out["max_open_positions"] = p.max_open_positions;
  out["sl_pips"] = p.sl_pips;
  out["tp_pips"] = p.tp_pips;
  out["min_confidence"] = p.min_confidence;
  return out;
}

std::string _risk_level_from_max_position_size(const Json& lots) {
  const double v = rp_number_of(&lots).value_or(0.0);
  // The cut-offs sit slightly inside the table's sizes so that rounding noise does not change the
  // level: 0.05 is conservative, 0.1 balanced and 0.2 aggressive. A value that is no number counts
  // as 0 and is therefore conservative.
  if (v <= 0.051) return "conservative";
  if (v >= 0.195) return "aggressive";
  return "balanced";
}

// ---- rule files ----

fs::path _strategy_rules_file() {
  // The copy in the config directory wins over the shipped one. When neither exists the config
  // path is returned, so the result may name a file that is not there.
  const fs::path storage = core::get_config_dir() / "strategy_rules_v3.json";
  std::error_code ec;
  if (fs::exists(storage, ec)) return storage;
  const fs::path shipped = core::code_root() / "config" / "strategy_rules_v3.json";
  if (fs::exists(shipped, ec)) return shipped;
  return storage;
}

std::pair<fs::path, Json> _load_strategy_rules_for_update() {
  const fs::path path = _strategy_rules_file();
  Json rules = Json::object();
  // A missing or unreadable file yields an empty map, not an error. The two sections added below
  // let callers index them without a check for presence; a section that already exists is left as
  // it is, whatever its type.
  if (auto read = base::read_bounded_json(path); read.value && read.value->is_object()) rules = std::move(*read.value);
  if (!rules.contains("position_sizing")) rules["position_sizing"] = Json::object();
  if (!rules.contains("risk_governor")) rules["risk_governor"] = Json::object();
  return {path, std::move(rules)};
}

// Where changed rules belong. It can differ from the path that _load_strategy_rules_for_update
// returns, since that one may be the shipped copy.
fs::path strategy_rules_write_file() { return core::get_config_dir() / "strategy_rules_v3.json"; }

// Runs read, change and write as one step under the file's lock and returns the map as written. If
// `change` throws, the new content is not written. A failed write throws, so a normal return means
// the file was replaced.
Json update_rule_file(const fs::path& path, const std::function<void(Json&)>& change,
                      const std::optional<fs::path>& seed) {
  std::error_code ec;
  // Made before the lock is taken, so a first save into a new config directory has a place for its
  // files. An error here is not reported by itself; it shows up when a later step fails.
  fs::create_directories(path.parent_path(), ec);
  // A save runs for a route: another process holding the rule file past a
  // few seconds is answered as a busy lock (503), never waited out.
  base::FileLock lock(base::companion_lock_path(path), base::LockOptions{.timeout = 5.0});
  // Stays empty when there is neither a readable file nor a readable seed.
  Json stored = Json::object();
  if (fs::exists(path, ec)) {
    auto read = base::read_bounded_json(path);
    if (read.value && read.value->is_object()) {
      stored = std::move(*read.value);
    } else {
      // A damaged rule file is kept beside the new one for the user to
      // inspect; the rewrite starts from an empty map.
      if (!base::move_aside_corrupt(path))
        base::log_warning_once("[params] damaged rule file could not be moved aside: " + path.string());
      else
        base::log_warning("[params] damaged rule file moved aside: " + path.string());
    }
  } else if (seed && *seed != path) {
    if (auto read = base::read_bounded_json(*seed); read.value && read.value->is_object()) stored = std::move(*read.value);
  }
  // Applied to what was read under the lock, so keys written by others since the caller last
  // looked are kept unless `change` touches them.
  change(stored);
  if (!base::atomic_write_text(path, with_final_line_break(base::dump_pretty(stored, 2, false))))
    throw std::runtime_error("写入配置失败: " + path.string());
  // A cycle running in this process looks at the rule files again.
  core::note_param_files_changed();
  return stored;
}

// ---- the override view ----

Json _override_params_view(const Json& stored_in, const risk::RiskLimitsInForce& in_force) {
  const Json stored = stored_in.is_object() ? stored_in : Json::object();
  const double lots = set_number(stored, "max_position_size").value_or(in_force.max_position_size);
  std::string level = base::trim(base::json_text(base::json_at(stored, "risk_level")));
  if (level.empty()) level = _risk_level_from_max_position_size(Json(lots));
  level = _normalize_risk_level(level);
  const RiskProfile& profile = profile_of(level);

  std::optional<double> positions = set_number(stored, "max_open_positions");
  // Both names are in use for the same limit, and save_params writes both. `max_open_positions` is
  // preferred here, then `max_positions`, then the limit in force.
  if (!positions) positions = set_number(stored, "max_positions");
  const long long open_positions = positions ? rp_whole(*positions) : in_force.max_open_positions;
  const long long sl = set_number(stored, "sl_pips") ? rp_whole(*set_number(stored, "sl_pips")) : profile.sl_pips;
  const long long tp = set_number(stored, "tp_pips") ? rp_whole(*set_number(stored, "tp_pips")) : profile.tp_pips;
  const Json* hitl = base::json_find(stored, "human_in_the_loop");

  std::optional<double> confidence = set_number(stored, "min_confidence");
  if (!confidence) confidence = set_number(stored, "min_confidence_threshold");
  double pct = confidence.value_or(in_force.min_confidence);
  // Accepts either scale: 0.7 becomes 70, and 70 stays 70. Exactly 1 is read as a fraction and
  // becomes 100. The limit in force is held as a fraction, so it needs this step as well.
  if (pct <= 1.0) pct *= 100.0;
  const double loss_stop = set_number(stored, "account_total_loss_stop_pct").value_or(30.0);

  Json view = Json::object();
  view["risk_level"] = level;
  view["max_position_size"] = lots;
  // A stored fraction such as 0.4 counts as set yet cuts down to 0; the profile's value then takes
  // its place, here and for the two distances below.
  view["max_open_positions"] = std::max(1LL, open_positions == 0 ? profile.max_open_positions : open_positions);
  view["sl_pips"] = std::max(1LL, sl == 0 ? profile.sl_pips : sl);
  view["tp_pips"] = std::max(1LL, tp == 0 ? profile.tp_pips : tp);
  view["human_in_the_loop"] = hitl && !hitl->is_null() ? *hitl : Json(false);
  view["min_confidence"] = base::round_half_even(pct, 1);
  view["account_total_loss_stop_pct"] = loss_stop;
  // Stored keys outside the four named here are copied as they stand, so a stored `sl_pips`
  // replaces the figure computed above, and unrelated sections such as `global_limits` show up in
  // the view. The four are left out because the view holds them in normalized form, with the
  // threshold expressed through `min_confidence`.
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    const std::string& k = it.key();
    if (k == "risk_level" || k == "min_confidence" || k == "max_position_size" || k == "min_confidence_threshold")
      continue;
    view[k] = it.value();
  }
  view["risk_level"] = level;
  return view;
}

// Does not throw for a payload it cannot interpret: it logs once and returns an empty map, so
// callers can iterate over the result directly.
Json _extract_param_map(const Json& payload) {
  if (!payload.is_object()) return Json::object();
  try {
    return core::extract_param_map(payload);
  } catch (const std::exception& e) {
    // A payload the flow cannot read offers no parameters.
    base::log_warning_once(std::string("[params] parameter map not derived: ") + e.what());
    return Json::object();
  }
}

double _normalize_pct_value(const Json& value) {
  // The sign is dropped and fractions are scaled: 0.05 gives 5, -12 gives 12, 1 gives 100 and 1.5
  // stays 1.5. A value that is no number gives 0.
  double v = std::fabs(rp_number_of(&value).value_or(0.0));
  if (v > 0.0 && v <= 1.0) v *= 100.0;
  return base::round_half_even(v, 4);
}

// ---- the routes ----

Json get_params() {
  // The override file and the limits are read anew on each call, so the answer reflects the files
  // at the time of the request.
  return Json{{"success", true},
              {"params", _override_params_view(core::load_override_config(), risk::risk_limits_in_force())}};
}

// Brings each field into range, then merges the set into the override file. The level is stored as
// a label: choosing "conservative" does not alter the distances or the size sent with it. Failures
// come back as `success` false with the exception's text.
Json save_params(const Json& body) {
  try {
    const std::string level = _normalize_risk_level(base::json_text(base::json_at(body, "risk_level")));
    auto num = [&](std::string_view key) { return rp_number_of(base::json_find(body, key)).value_or(0.0); };
    auto at_least_one = [&](std::string_view key) {
      const long long v = rp_whole(num(key));
      // 2.9 is saved as 2; 0, a missing value and -3 are all saved as 1.
      return std::max(1LL, v == 0 ? 1LL : v);
    };
    double lots = num("max_position_size");
    // Zero or an unreadable size means the default 0.1, while other small or negative sizes rise
    // to the 0.01 minimum. The result has two decimals, so 0.126 is saved as 0.13.
    lots = base::round_half_even(std::max(0.01, lots == 0.0 ? 0.1 : lots), 2);
    const long long positions = at_least_one("max_open_positions");
    double confidence = num("min_confidence");
    // Taken as a percentage: 0 means the default 70 and 150 is cut to 100. Unlike the view, this
    // does not scale fractions, so 0.7 is saved as 0.7 percent.
    confidence = base::round_half_even(std::clamp(confidence == 0.0 ? 70.0 : confidence, 0.0, 100.0), 1);
    // Zero is kept here, with no default put in its place; negative values become 0.
    const double loss_stop = base::round_half_even(std::clamp(num("account_total_loss_stop_pct"), 0.0, 100.0), 2);
    Json update = Json::object();
    update["risk_level"] = level;
    update["max_position_size"] = lots;
    update["max_open_positions"] = positions;
    // The same limit under its second name, so that code reading either key sees one value.
    update["max_positions"] = positions;
    update["sl_pips"] = at_least_one("sl_pips");
    update["tp_pips"] = at_least_one("tp_pips");
    update["human_in_the_loop"] = base::json_truthy(base::json_at(body, "human_in_the_loop"));
    update["min_confidence"] = confidence;
    // The same confidence as a fraction, 70 giving 0.7. The two keys are written together because
    // a stale threshold would disagree with the percentage.
    update["min_confidence_threshold"] = base::round_half_even(confidence / 100.0, 4);
    update["account_total_loss_stop_pct"] = loss_stop;
    update_rule_file(core::override_config_path(), [&](Json& stored) {
      // Overwrites just the keys in `update`, so other content of the override file, such as
      // `global_limits`, survives a save.
      for (auto it = update.begin(); it != update.end(); ++it) stored[it.key()] = it.value();
    });
    return Json{{"success", true},
                {"message", "参数已成功保存"},
                {"params", _override_params_view(core::load_override_config(), risk::risk_limits_in_force())}};
  } catch (const std::exception& e) {
    return rp_failure(e.what());
  }
}

Json reset_params() {
  try {
    // Clears the whole override map, including risk sections that save_params leaves alone. The
    // file itself stays, holding an empty object.
    update_rule_file(core::override_config_path(), [](Json& stored) { stored = Json::object(); });
    return Json{{"success", true}, {"message", "已成功清除 override 配置,回归 baseline/effective 模式"}};
  } catch (const std::exception& e) {
    return rp_failure(e.what());
  }
}

// Makes the last offline training result the effective parameter set. Everything that does not
// depend on the existing file is prepared before the transaction and the file update begin, which
// keeps the locked part short.
Json apply_best_params() {
  try {
    const fs::path best_file = core::get_data_dir() / "offline" / "best_params.json";
    std::error_code ec;
    if (!fs::exists(best_file, ec)) return rp_failure("离线训练结果不存在,请先运行训练");
    auto read = base::read_bounded_json(best_file);
    if (!read.value || !read.value->is_object()) return rp_failure("离线训练结果无法读取: " + best_file.string());
    const Json best = base::json_map_at(*read.value, "best_params");
    const Json stats = base::json_map_at(*read.value, "stats");
    // UTC to the second; the microseconds are a fixed zero, so two runs within one second carry
    // the same stamp.
    const std::string stamp = base::fmt_utc(base::now(), "%Y-%m-%dT%H:%M:%S") + ".000000+00:00";

    Json suggestions = Json::array();
    char rate[64];
    // The win rate is printed as given and followed by a percent sign, so the training file has to
    // hold it as a percentage: 120 trades and 55.5 read as 120笔,胜率55.5%.
    std::snprintf(rate, sizeof rate, "%.1f", stat_number(stats, "win_rate"));
    const std::string note =
        "来源:离线训练(" + note_number(stat_value(stats, "total_trades")) + "笔,胜率" + rate + "%)";
    // Each parameter is recorded as a suggestion that has already been applied, which is why the
    // applied and the suggested value are equal.
    for (auto it = best.begin(); it != best.end(); ++it) {
      Json s = Json::object();
      s["id"] = "TRAINING_BEST";
      s["param"] = it.key();
      s["applied_value"] = it.value();
      s["suggested_value"] = it.value();
      s["applied"] = true;
      s["auto_apply"] = true;
      s["note"] = note;
      suggestions.push_back(std::move(s));
    }
    // The flag is set on a copy, so `review_pending` appears under `offline_params` and not among
    // the trading parameters in `best`.
    Json offline = best;
    offline["review_pending"] = false;

    // Effective params are shared with the strategy store's scheduler sync:
    // the same transaction keeps a deploy's scheduler from being lost. The
    // file is read and replaced under its own lock, which every other writer
    // (training, the parameter flow, the insight sync) takes too, so the
    // scheduler record kept here is the one on disk at the write.
    StrategyMarketTransaction txn;
    const fs::path target = core::effective_config_path();
    // The file that readers resolve to may not be the one written. When they are the same, the
    // content handed over under the lock is used; otherwise the scheduler and strategy keys are
    // taken from the file the readers see.
    const bool reads_target = _effective_params_file() == target;
    const bool written = core::update_effective_file(target, [&](Json& on_disk) {
      const Json existing = reads_target ? on_disk : _load_effective_params_payload();
      // Built from an empty object, so nothing of the old file survives unless it is copied
      // explicitly below. A new key that must outlast a training result has to be added to that
      // copying.
      Json payload = Json::object();
      payload["timestamp"] = stamp;
      payload["source"] = "training_best";
      payload["approved_count"] = best.size();
      payload["params"] = best;
      payload["suggestions"] = suggestions;
      payload["offline_params"] = offline;
      payload["quality_context"] = Json{{"source", "training_best"},
                                        {"total_trades", stat_value(stats, "total_trades")},
                                        {"win_rate", stat_value(stats, "win_rate")},
                                        {"total_pnl", stat_value(stats, "total_pnl")},
                                        {"avg_trade_pnl", stat_value(stats, "avg_trade_pnl")}};
      payload["current"] = Json{{"params", best},      {"stats", stats},     {"method", "training_best"},
                                {"applied_at", stamp}, {"auto_apply", true}, {"applied", true},
                                {"source", "training_best"}};
      payload["history"] = Json::array();
      // A scheduler record is carried over unchanged. With none present an empty one is written;
      // one that is not an object is dropped together with its key.
      if (const Json* scheduler = base::json_find(existing, "runtime_scheduler")) {
        if (scheduler->is_object()) payload["runtime_scheduler"] = *scheduler;
      } else {
        payload["runtime_scheduler"] = Json::object();
      }
      // These record which strategy is running, which applying parameters does not change. Blank
      // values are left out instead of being written as empty text.
      for (const char* key : {"strategy_type", "strategy_switched_at"}) {
        const std::string v = base::json_text(base::json_at(existing, key));
        if (!v.empty()) payload[key] = v;
      }
      on_disk = std::move(payload);
    });
    // The throw is caught below, so a failed write reaches the caller as an ordinary failure
    // answer.
    if (!written) throw std::runtime_error("写入失败: " + target.string());
    Json out = Json::object();
    out["success"] = true;
    out["message"] = "已应用训练最优参数(" + std::to_string(best.size()) + "项)";
    out["params"] = best;
    out["stats"] = Json{{"total_trades", stat_value(stats, "total_trades")},
                        {"win_rate", stat_value(stats, "win_rate")},
                        {"total_pnl", stat_value(stats, "total_pnl")}};
    return out;
  } catch (const std::exception& e) {
    return rp_failure(e.what());
  }
}

// Takes the limits as an argument so that a caller that has already read them gets a level based
// on that same reading. The overload without arguments reads them itself.
std::string risk_level_in_force(const risk::RiskLimitsInForce& in_force) {
  return base::json_text(base::json_at(_override_params_view(core::load_override_config(), in_force), "risk_level"));
}

std::string risk_level_in_force() { return risk_level_in_force(risk::risk_limits_in_force()); }

Json risk_governor_limits_view() {
  // Baseline handed to the snapshot call, with confidence in both scales and the position limit
  // under both names.
  const Json tracked = Json{{"risk_level", "balanced"},        {"max_position_size", 0.1},
                            {"max_open_positions", 1},          {"max_positions", 1},
                            {"sl_pips", 40},                    {"tp_pips", 80},
                            {"human_in_the_loop", false},       {"min_confidence", 70.0},
                            {"min_confidence_threshold", 0.7},  {"account_total_loss_stop_pct", 30.0}};
  const Json snap = core::get_effective_params_snapshot(tracked);
  // Zero, null and unreadable entries all yield the fallback, so a stored `sl_pips` of 0 is
  // reported as 40.
  auto value_or = [&](std::string_view key, double fallback) {
    const Json& v = base::json_at(snap, key);
    auto n = base::json_truthy(v) ? rp_number_of(&v) : std::nullopt;
    return n && *n != 0.0 ? *n : fallback;
  };
  // The limits an order is held to, read as the daemon reads them.
  const risk::RiskLimitsInForce in_force = risk::risk_limits_in_force();

  Json governor = Json::object();
  governor["riskLevel"] = risk_level_in_force(in_force);
  governor["maxPositionSize"] = base::round_half_even(in_force.max_position_size, 4);
  governor["maxOpenPositions"] = in_force.max_open_positions;
  // The limit in force is a fraction: 0.7 is reported as 70.0 here and as 0.7 in the threshold
  // below.
  governor["minConfidencePct"] = base::round_half_even(in_force.min_confidence * 100.0, 1);
  governor["minConfidenceThreshold"] = base::round_half_even(in_force.min_confidence, 4);
  // The distances, the approval flag and the account stop come from the parameter snapshot,
  // whereas size, open positions and confidence come from the limits in force.
  governor["slPips"] = rp_whole(value_or("sl_pips", 40));
  governor["tpPips"] = rp_whole(value_or("tp_pips", 80));
  governor["humanInTheLoop"] = base::json_truthy(base::json_at(snap, "human_in_the_loop"));
  governor["accountTotalLossStopPct"] = base::round_half_even(value_or("account_total_loss_stop_pct", 30.0), 2);
  // The per-trade risk limit the rule engine clamps to (the lower of the
  // risk rules' `global_limits` and their clamp rule's threshold).
  governor["maxRiskPerTradePct"] = in_force.max_risk_per_trade_pct;
  return governor;
}

// Assembles the diagnostic answer: the governor's limits, where each of them came from, which
// process and directories are involved, and the files behind it all. The files are looked up again
// on each call.
Json _build_effective_runtime_params_payload() {
  const Json tracked = Json{{"max_position_size", 0.1},       {"max_open_positions", 1},
                            {"min_confidence_threshold", 0.7}, {"risk_level", "balanced"},
                            {"sl_pips", 40},                   {"tp_pips", 80},
                            {"human_in_the_loop", false},      {"account_total_loss_stop_pct", 30.0}};
  const Json snap = core::get_effective_params_snapshot(tracked);
  Json governor = risk_governor_limits_view();
  const Json override_rules = core::load_override_config();

  const fs::path override_file = core::override_config_path();
  const fs::path effective_file = core::effective_config_path();
  const fs::path rules_file = _strategy_rules_file();
  // Translates a source name into the file behind it. A source that matches none of the three
  // gives an empty path, which includes the "unknown" set below.
  auto source_path = [&](const std::string& source) -> std::string {
    if (source == core::kSourceOverride) return override_file.string();
    if (source == core::kSourceEffective) return effective_file.string();
    if (source == core::kSourceBaseline) return rules_file.string();
    return {};  // the schema is compiled in: no file to name
  };
  // Pairs each governor field with the parameter whose source is looked up. `minConfidencePct`
  // follows `min_confidence_threshold`, since the snapshot here tracks confidence as a fraction.
  const std::pair<const char*, const char*> fields[] = {
      {"riskLevel", "risk_level"},         {"maxPositionSize", "max_position_size"},
      {"maxOpenPositions", "max_open_positions"}, {"minConfidencePct", "min_confidence_threshold"},
      {"slPips", "sl_pips"},               {"tpPips", "tp_pips"},
      {"humanInTheLoop", "human_in_the_loop"}, {"accountTotalLossStopPct", "account_total_loss_stop_pct"}};
  Json sources = Json::object();
  for (const auto& [field, param] : fields) {
    std::string source = base::json_text(base::json_at(base::json_at(snap, "sources"), param));
    if (source.empty()) source = "unknown";
    sources[field] = Json{{"param", param}, {"source", source}, {"sourcePath", source_path(source)}};
  }
  // The file sets the limit in force when it names the global limit or a
  // clamp rule's threshold holds the limit below the default.
  const bool limit_set = base::json_find(base::json_at(override_rules, "global_limits"), "max_risk_per_trade_pct") ||
                         risk::per_trade_risk_limit(override_rules) != risk::kDefaultMaxRiskPerTradePct;
  // Handled apart from the loop because this limit comes from the risk rules and has no entry in
  // the field table.
  sources["maxRiskPerTradePct"] =
      Json{{"param", "global_limits.max_risk_per_trade_pct"},
           {"source", limit_set ? std::string(core::kSourceOverride) : std::string("rule_engine_default")},
           {"sourcePath", limit_set ? override_file.string() : std::string()}};

  Json roots = Json::array();
  Json storage_roots = Json::array();
  // The two arrays are filled in step, so an index refers to the same runtime in both. A root
  // without a managed storage root contributes its normalized log root, which keeps the lengths
  // equal.
  for (const fs::path& root : _active_trader_runtime_roots()) {
    roots.push_back(root.string());
    const auto managed = _managed_storage_root_for_runtime_root(root);
    storage_roots.push_back((managed ? *managed : _normalize_runtime_log_root(root)).string());
  }
  const std::string storage = core::get_storage_root().string();
  const long long pid = static_cast<long long>(::getpid());
  // getpid does not fail on POSIX systems, so in practice readiness depends on the storage root
  // being known.
  const bool ready = pid > 0 && !storage.empty();

  Json identity = Json::object();
  identity["backendPid"] = pid;
  identity["backendFile"] = core::executable_path().string();
  identity["appDir"] = core::get_app_dir().string();
  identity["storageRoot"] = storage;
  identity["configDir"] = core::get_config_dir().string();
  identity["dataDir"] = core::get_data_dir().string();
  identity["logsDir"] = core::get_logs_dir().string();
  identity["activeTraderRuntimeRoots"] = std::move(roots);
  identity["activeTraderStorageRoots"] = std::move(storage_roots);
  identity["installedRuntime"] = core::is_installed_build();

  Json payload = Json::object();
  payload["success"] = true;
  payload["status"] = Json{{"ready", ready},
                           {"severity", ready ? "ok" : "error"},
                           {"reason", ready ? "" : "RUNTIME_IDENTITY_UNAVAILABLE"}};
  payload["governor"] = std::move(governor);
  payload["fieldSources"] = std::move(sources);
  payload["runtimeIdentity"] = std::move(identity);
  payload["sourceFiles"] = Json{{"overrideConfigFile", override_file.string()},
                                {"baselineConfigFile", rules_file.string()},
                                {"effectiveRuntimeFile", effective_file.string()},
                                {"schemaDefaultsFile", ""}};
  ProjectionSources projection = _runtime_projection_source_paths();
  std::error_code ec;
  // The override file is listed even when it does not exist, with no path attached, so it still
  // appears among the projection's sources.
  projection.emplace_back("override_config",
                          fs::exists(override_file, ec) ? std::optional<fs::path>(override_file) : std::nullopt);
  return _attach_projection_metadata(payload, "runtime_effective_params", projection);
}

void mount_runtime_params_routes(Router& router) {
  router.get("/api/params", [](const HttpRequest&) { return HttpResponse::json(get_params()); }, {},
             RouteRun::blocking);
  // The handler dereferences the body without a check, so it relies on post_model to call it with
  // one that fits the model. The two other POST routes take no body.
  router.post_model("/api/params", [](const HttpRequest& r) { return HttpResponse::json(save_params(*r.json)); },
                    risk_params_model());
  router.post("/api/params/reset", [](const HttpRequest&) { return HttpResponse::json(reset_params()); },
              BodyShape::none, RouteRun::blocking);
  router.post("/api/params/apply_best", [](const HttpRequest&) { return HttpResponse::json(apply_best_params()); },
              BodyShape::none, RouteRun::blocking);
  router.get("/api/runtime/effective-params",
             [](const HttpRequest&) { return HttpResponse::json(_build_effective_runtime_params_payload()); }, {},
             RouteRun::blocking);
}

}  // namespace pelmora::dashboard
