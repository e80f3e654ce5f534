/*
 * Turns offline training statistics and the closed trades of the ledger into proposals for
 * changing strategy parameters, each held back by sample-size, step-size and cooldown guards. A
 * full run loads the inputs, lets generate_evolution_report test its rules, notes a pending entry
 * in the applied history, writes the report and then asks a language model for an opinion that is
 * saved as text. Nothing here edits the strategy rules themselves: proposals wait for a person's
 * approval. The analyze-only run repeats just the model step, so it needs the report file of an
 * earlier full run. The only shared state is the replaceable model call, guarded by a mutex.
 */
#include "evolution/strategy_evolution.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"
#include "evolution/evolution_evidence.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

namespace {

// Guards g_evo_call, which set_evolution_model_call may replace while an analysis is being
// prepared on another thread.
std::mutex g_evo_call_mu;
// While this is empty, call_approval_analysis goes through llm::call_agent_llm instead.
EvolutionModelCall g_evo_call;

fs::path evo_report_path() { return core::get_logs_dir() / "evolution_report_latest.json"; }
fs::path evo_text_path() { return core::get_logs_dir() / "evolution_llm_report_latest.txt"; }
fs::path evo_applied_path() { return core::get_logs_dir() / "evolution_applied.json"; }

std::string evo_stamp() { return base::fmt_local(base::now(), "%Y-%m-%dT%H:%M:%S") + "+08:00"; }
std::string f1(double x) { return base::format_fixed(x, 1); }
std::string f2(double x) { return base::format_fixed(x, 2); }
std::string f0(double x) { return base::format_fixed(x, 0); }
std::string signed1(double x) { return (x >= 0 ? "+" : "") + base::format_fixed(x, 1); }
double r2e(double x) { return base::round_half_even(x, 2); }

// Walks nested maps key by key, for instance by_regime, TRENDING, pnl. A missing or null step, a
// step into something that is not a map, or a last value that does not convert to a number gives
// the fallback, so callers cannot tell a missing figure from a real one equal to the fallback.
double num_at(const Json& m, std::initializer_list<const char*> path, double fallback = 0.0) {
  const Json* cur = &m;
  for (const char* k : path) {
    if (!cur->is_object()) return fallback;
    auto it = cur->find(k);
    if (it == cur->end() || it->is_null()) return fallback;
    cur = &*it;
  }
  return base::json_to_number(*cur).value_or(fallback);
}

// Writes a whole file atomically; a failure ends the run.
void evo_write(const fs::path& path, const std::string& text) {
  // The error code is not looked at: if the folder could not be made, the write below fails and
  // throws.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (!base::atomic_write_text(path, text)) throw std::runtime_error("could not write " + path.string());
}

// Common shape of every proposal. auto_apply starts false and m2_review true, so a rule that sets
// nothing further leaves its proposal waiting for review. Rules add their own underscore keys
// (_wf_pass, _wf_reason, _paper_mode, _live_apply) afterwards.
Json evo_suggestion(const char* id, const char* priority, const char* action, const std::string& param, const Json& current,
                const Json& suggested, const std::string& reason) {
  return Json{{"id", id},
              {"priority", priority},
              {"action", action},
              {"param", param},
              {"current_value", current},
              {"suggested_value", suggested},
              {"reason", reason},
              {"auto_apply", false},
              {"m2_review", true},
              {"source", "offline"}};
}

// Win rate in percent over the half-open range [from, to). A trade with a pnl of exactly 0 is no
// win but still counts in the denominator. An empty range gives 0, because evo_pct divides by at
// least 1. The caller must keep `to` within the vector and not below `from`.
double win_pct(const std::vector<double>& pnls, std::size_t from, std::size_t to) {
  std::size_t wins = 0;
  for (std::size_t i = from; i < to; ++i)
    if (pnls[i] > 0) ++wins;
  return evo_pct(static_cast<double>(wins), static_cast<double>(to - from));
}

}  // namespace

// Starts from the defaults of OverfitGuards and overrides field by field, so a partial
// overfit_guards section is fine: a key that is absent or does not convert to a number leaves its
// default standing. Values are taken as they are, without a range check.
OverfitGuards overfit_guards(const Json& rules) {
  OverfitGuards g;
  const Json* o = base::json_find(rules, "overfit_guards");
  if (!o || !o->is_object()) return g;
  auto take = [&](const char* key, double& field) {
    if (const Json* v = base::json_find(*o, key); v)
      if (auto n = base::json_to_number(*v, false)) field = *n;
  };
  take("min_trades_to_disable_direction", g.min_trades_to_disable_direction);
  take("min_days_to_disable_direction", g.min_days_to_disable_direction);
  take("min_trades_to_change_confidence", g.min_trades_to_change_confidence);
  take("min_days_to_change_confidence", g.min_days_to_change_confidence);
  take("min_trades_to_change_sl", g.min_trades_to_change_sl);
  take("min_improvement_pct", g.min_improvement_pct);
  take("max_confidence_change", g.max_confidence_change);
  take("max_lots_change", g.max_lots_change);
  take("max_sl_atr_change", g.max_sl_atr_change);
  take("max_tp_atr_change", g.max_tp_atr_change);
  take("max_params_per_change", g.max_params_per_change);
  take("cooldown_days", g.cooldown_days);
  take("paper_mode_days", g.paper_mode_days);
  take("paper_pass_winrate", g.paper_pass_winrate);
  return g;
}

// An unreadable file or one that is not a map reads as an empty map; the guards then keep their
// defaults, and the report falls back to a confidence floor of 0.68 and 0.05 lots.
Json evolution_rules() {
  auto parsed = base::read_json(core::get_app_dir() / "config" / "strategy_rules_v3.json");
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// Accepts both layouts of the statistics: figures at the top level, or wrapped in a `stats` map.
// For the wrapped form the inner map is returned, and last_updated is carried in from the outer
// level only when the inner map has none of its own.
Json normalize_offline_stats(const Json& payload) {
  if (!payload.is_object()) return Json::object();
  if (const Json* s = base::json_find(payload, "stats"); s && s->is_object()) {
    Json out = *s;
    if (!out.contains("last_updated") && payload.contains("last_updated")) out["last_updated"] = payload["last_updated"];
    return out;
  }
  return payload;
}

// The first file that yields a non-empty map wins; the two are not merged. An empty result means
// neither was usable, which strategy_evolution_main treats as an error.
Json load_offline_stats() {
  for (const char* name : {"offline_stats.json", "best_params.json"}) {
    auto parsed = base::read_json(core::get_data_dir() / "offline" / name);
    if (!parsed) continue;
    Json flat = normalize_offline_stats(*parsed);
    if (!flat.empty()) return flat;
  }
  return Json::object();
}

// The history may be a bare array, as apply_suggestions writes it, or a map holding the array
// under `applied`. Any other content reads as no history, so no cooldown is in force.
Json load_applied_records() {
  auto parsed = base::read_json(evo_applied_path());
  if (!parsed) return Json::array();
  if (parsed->is_object()) {
    const Json* a = base::json_find(*parsed, "applied");
    return a && a->is_array() ? *a : Json::array();
  }
  return parsed->is_array() ? *parsed : Json::array();
}

// Returns the pnl of closed trades in file order. That order matters: the walk-forward split and
// the "last 20" and "last 30" windows treat the end of the vector as the most recent trades.
std::vector<double> load_ledger_pnls(bool keep_before_damaged) {
  std::vector<double> out;
  const auto text = base::read_text(core::get_logs_dir() / "trading_ledger.ndjson");
  if (!text) return out;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + pos, end - pos);
    // For a last line without a newline this moves one past the size, which ends the loop.
    pos = end + 1;
    if (base::trim(line).empty()) continue;
    auto row = base::parse_json(line);
    // One unparsable line decides the whole result: either the trades before it are kept, or
    // nothing is returned, so that statistics are not drawn from a ledger cut at an arbitrary
    // point. Later lines are not read in either case.
    if (!row) return keep_before_damaged ? out : std::vector<double>{};
    if (!evidence_row_closed(*row)) continue;  // an entry row is no trade
    const Json* v = base::json_find(*row, "pnl");
    // A closed trade without a usable pnl is kept as 0.0 rather than dropped, so it still adds to
    // the trade count while being neither a win nor a loss.
    out.push_back(v && !v->is_null() ? base::json_to_number(*v, false).value_or(0.0) : 0.0);
  }
  return out;
}

// n as a percentage of d, rounded to two decimals: 13 of 20 gives 65. The divisor is raised to at
// least 1, so 0 of 0 gives 0 instead of NaN.
double evo_pct(double n, double d) { return r2e(n / std::max(d, 1.0) * 100.0); }

// Compares the win rate of the newest 30% of trades with the given baseline. The trades must be in
// time order, oldest first. With too few trades it fails with a reason and without the train_wr
// and improvement keys, so callers should rely only on pass, reason and validated_wr.
Json walkforward_validate(const std::vector<double>& trades, double baseline_wr, const OverfitGuards& g) {
  const std::size_t n = trades.size();
  if (n < 20)
    return Json{{"pass", false}, {"reason", "样本不足(" + std::to_string(n) + "笔<20)"}, {"validated_wr", 0}};
  // The product is cut down to a whole number, so the validation part takes the remainder. 100
  // trades split into 70 and 30; 30 trades split into 21 and 9, which the next check rejects, so
  // in practice 31 trades (21 and 10) are the least that can pass.
  const std::size_t split = static_cast<std::size_t>(static_cast<double>(n) * 0.7);
  const std::size_t m = n - split;
  if (m < 10)
    return Json{{"pass", false}, {"reason", "验证期样本不足(" + std::to_string(m) + "笔<10)"}, {"validated_wr", 0}};
  // Example: 28 wins in the first 70 trades (40%) and 18 in the last 30 (60%) give an overall
  // baseline of 46%, so the improvement is 14 points. train_wr is only reported; the verdict rests
  // on the baseline passed in, which the report takes from the whole ledger.
  const double v = win_pct(trades, split, n);
  const double train = win_pct(trades, 0, split);
  const double improvement = v - baseline_wr;
  const bool pass = improvement >= g.min_improvement_pct;
  return Json{{"pass", pass},
              {"reason", "验证期胜率 " + f1(v) + "% vs 基准 " + f1(baseline_wr) + "% (改善 " + signed1(improvement) +
                             "%, 需>=" + f1(g.min_improvement_pct) + "%)"},
              {"validated_wr", v},
              {"train_wr", train},
              {"improvement", r2e(improvement)}};
}

// The kind of change is found by searching the action name, and the first matching word decides:
// DISABLE before CONFIDENCE before SL or TP. An action with none of these words passes. A count
// exactly at its minimum is enough.
std::pair<bool, std::string> check_min_requirements(const std::string& action, double trades, double days,
                                                    const OverfitGuards& g) {
  if (action.find("DISABLE") != std::string::npos) {
    if (trades < g.min_trades_to_disable_direction)
      return {false, "交易数不足(" + f0(trades) + "<" + f0(g.min_trades_to_disable_direction) + ")"};
    if (days < g.min_days_to_disable_direction)
      return {false, "天数不足(" + f0(days) + "<" + f0(g.min_days_to_disable_direction) + ")"};
  } else if (action.find("CONFIDENCE") != std::string::npos) {
    if (trades < g.min_trades_to_change_confidence)
      return {false, "交易数不足(" + f0(trades) + "<" + f0(g.min_trades_to_change_confidence) + ")"};
  } else if (action.find("SL") != std::string::npos || action.find("TP") != std::string::npos) {
    if (trades < g.min_trades_to_change_sl)
      return {false, "交易数不足(" + f0(trades) + "<" + f0(g.min_trades_to_change_sl) + ")"};
  }
  return {true, "ok"};
}

std::pair<bool, std::string> check_conservative_change(const std::string& action, const Json& current,
                                                       const Json& proposed, const OverfitGuards& g) {
  // Switches such as "ALLOW" to "BLOCK" or false to true have no step size, so they pass.
  if (!current.is_number() || !proposed.is_number()) return {true, "ok"};
  const double step = std::fabs(proposed.get<double>() - current.get<double>());
  // A negative limit stands for "no limit known": an action whose name holds neither CONFIDENCE
  // nor LOTS passes with a step of any size.
  double limit = -1;
  if (action.find("CONFIDENCE") != std::string::npos) limit = g.max_confidence_change;
  else if (action.find("LOTS") != std::string::npos) limit = g.max_lots_change;
  // A step of exactly the limit passes (0.70 -> 0.75 is not 0.05 in binary).
  if (limit >= 0 && step > limit + 1e-9) return {false, "变化过大(" + f2(step) + ">" + f2(limit) + ")"};
  return {true, "ok"};
}

// True when the parameter may be changed again. Parameters are matched by exact name against the
// `changes` lists of the history. A refusal also prints a line with the days left.
bool check_cooldown(const std::string& param, const Json& applied_records, const OverfitGuards& g, std::ostream& out) {
  if (!applied_records.is_array()) return true;
  // Entries are appended, so walking backwards meets the latest change first and the days printed
  // belong to that one.
  for (auto rec = applied_records.rbegin(); rec != applied_records.rend(); ++rec) {
    const Json* changes = base::json_find(*rec, "changes");
    if (!changes || !changes->is_array()) continue;
    for (const auto& c : *changes) {
      if (base::json_str(c, "param") != param) continue;
      std::string at = base::json_str(c, "applied_at");
      // The time is read as local time; a zone suffix is ignored.
      if (at.size() > 19) at = at.substr(0, 19);
      auto t = base::parse_iso(at, /*naive_is_local=*/true);
      // A change whose time cannot be parsed is passed over and does not block the parameter.
      if (!t) continue;
      // Only full days count. With a cooldown of 7 days, a change made 6.9 days ago counts as 6
      // and still blocks with 1 day left; it stops blocking once 7 full days have gone by.
      const double days = std::floor(std::chrono::duration<double>(base::now() - *t).count() / 86400.0);
      if (days < g.cooldown_days) {
        out << "  [cooldown] " << param << " 冷却中，" << f0(g.cooldown_days - days) << "天后可调整\n";
        return false;
      }
    }
  }
  return true;
}

// Runs the rules EV001 to EV007 one after another and returns the report without writing any file;
// `out` receives only cooldown notices. Two sources are mixed on purpose of the conditions: win
// rate, side and regime results come from the offline statistics, while trade counts and recent
// windows come from the ledger.
Json generate_evolution_report(const Json& offline, const std::vector<double>& ledger, const Json& rules,
                               const Json& applied, std::ostream& out) {
  const OverfitGuards g = overfit_guards(rules);
  const double trades = static_cast<double>(ledger.size());
  const double wr = num_at(offline, {"win_rate"});
  // With an empty ledger the offline win rate stands in, so the report still carries a baseline.
  const double baseline = ledger.empty() ? wr : win_pct(ledger, 0, ledger.size());
  const std::string buy_key(core::to_text(core::Side::buy)), sell_key(core::to_text(core::Side::sell));
  const Json by_side = base::json_map_at(offline, "by_side");
  const double buy = num_at(base::json_map_at(by_side, buy_key), {"pnl"});
  const double sell = num_at(base::json_map_at(by_side, sell_key), {"pnl"});
  const double trend = num_at(offline, {"by_regime", "TRENDING", "pnl"});
  const double range = num_at(offline, {"by_regime", "RANGING", "pnl"});
  const double c = num_at(rules, {"risk_governor", "min_confidence"}, 0.68);
  const double lots = num_at(rules, {"position_sizing", "max_lots"}, 0.05);
  // In each rule below the cooldown check comes last, because it prints: a notice then appears
  // only for a proposal whose other conditions were all met.
  Json list = Json::array();

  // EV001: one side loses heavily while the other wins.
  if (buy < -5000 && sell > 5000 && trades >= g.min_trades_to_disable_direction &&
      check_min_requirements("DISABLE_BUY", trades, 30, g).first &&
      check_cooldown("entry_direction_filter.trend_mode_long_filter", applied, g, out)) {
    // A failed walk-forward check does not remove the proposal. It is added to the reason and kept
    // in _wf_pass and _wf_reason, so the reviewer and the model see it.
    const Json wf = walkforward_validate(ledger, baseline, g);
    std::string reason = "BUY亏损$" + f0(buy) + "，SELL盈利$" + f0(sell) + "，方向严重偏科";
    if (!wf["pass"].get<bool>()) reason += " | WF验证未通过: " + wf["reason"].get<std::string>();
    Json s = evo_suggestion("EV001", "HIGH", "DISABLE_BUY", "entry_direction_filter.trend_mode_long_filter", "ALLOW",
                        "BLOCK", reason);
    s["_wf_pass"] = wf["pass"];
    s["_wf_reason"] = wf["reason"];
    list.push_back(s);
  }
  // EV002: the trend mode loses while the range mode wins.
  if (trend < -2000 && range > 0 && trades >= 80 && check_min_requirements("DISABLE_TREND_MODE", trades, 45, g).first &&
      check_cooldown("entry_direction_filter.disable_trend_mode", applied, g, out)) {
    const Json wf = walkforward_validate(ledger, baseline, g);
    std::string reason = "趋势策略亏损$" + f0(trend) + "，震荡盈利$" + f0(range);
    if (!wf["pass"].get<bool>()) reason += " | WF验证未通过: " + wf["reason"].get<std::string>();
    Json s = evo_suggestion("EV002", "HIGH", "DISABLE_TREND_MODE", "entry_direction_filter.disable_trend_mode", false, true,
                        reason);
    s["_wf_pass"] = wf["pass"];
    s["_wf_reason"] = wf["reason"];
    list.push_back(s);
  }
  // EV003 / EV004: the confidence floor one step up or down.
  if (wr < 40) {
    // Capped at 0.85: from 0.68 with a largest change of 0.05 the proposal is 0.73, from 0.82 it
    // is 0.85. Win rates from 40 to 55 inclusive match neither this rule nor EV004.
    const double proposed = r2e(std::min(c + g.max_confidence_change, 0.85));
    if (trades >= g.min_trades_to_change_confidence &&
        check_conservative_change("RAISE_CONFIDENCE", c, proposed, g).first &&
        check_cooldown("risk_governor.min_confidence", applied, g, out))
      list.push_back(evo_suggestion("EV003", "HIGH", "RAISE_CONFIDENCE", "risk_governor.min_confidence", c, proposed,
                                "胜率" + f1(wr) + "%<40%，提高门槛减少假信号"));
  } else if (wr > 55) {
    // The floor of 0.6 limits the decrease: from 0.62 with a largest change of 0.05 the result is
    // 0.6, not 0.57.
    const double proposed = r2e(std::max(c - g.max_confidence_change, 0.6));
    if (trades >= g.min_trades_to_change_confidence &&
        check_conservative_change("LOWER_CONFIDENCE", c, proposed, g).first &&
        check_cooldown("risk_governor.min_confidence", applied, g, out)) {
      Json s = evo_suggestion("EV004", "MEDIUM", "LOWER_CONFIDENCE", "risk_governor.min_confidence", c, proposed,
                          "胜率" + f1(wr) + "%>55%，可降低门槛捕捉更多机会");
      s["_paper_mode"] = false;
      s["_live_apply"] = false;
      list.push_back(s);
    }
  }
  // EV005: one regime far behind the other (offline counts).
  {
    const double tt = num_at(offline, {"by_regime", "TRENDING", "trades"});
    const double rt = num_at(offline, {"by_regime", "RANGING", "trades"});
    const double twr = num_at(offline, {"by_regime", "TRENDING", "win_rate"});
    const double rwr = num_at(offline, {"by_regime", "RANGING", "win_rate"});
    // Both regimes need at least 20 trades, and the gap must exceed 15 percentage points. Trending
    // at 55% against ranging at 35% is a gap of 20, so ranging is the worse one and the proposal
    // is to weight its parameters at 0.7 instead of 1.0.
    if (tt >= 20 && rt >= 20 && std::fabs(twr - rwr) > 15) {
      const bool ranging_worse = rwr < twr;
      const std::string worse = ranging_worse ? "ranging" : "trending";
      const std::string param = "regime_param_boost_" + worse;
      if (check_cooldown(param, applied, g, out)) {
        const std::string W = base::to_upper(worse), B = ranging_worse ? "TRENDING" : "RANGING";
        list.push_back(evo_suggestion("EV005", "MEDIUM", "REGIME_SWITCH_PARAMS", param, 1.0, 0.7,
                                  W + "胜率" + f1(ranging_worse ? rwr : twr) + "%远低于" + B + "胜率" +
                                      f1(ranging_worse ? twr : rwr) + "%，建议" + W + "参数降权30%"));
      }
    }
  }
  // EV006: many losses among the last 20.
  if (trades >= 30) {
    long long losses = 0;
    // The guard of 30 trades above keeps size() - 20 from wrapping around in unsigned arithmetic.
    // Trades that ended at exactly 0 are not losses here.
    for (std::size_t i = ledger.size() - 20; i < ledger.size(); ++i)
      if (ledger[i] < 0) ++losses;
    if (losses >= 8 && check_cooldown("position_sizing.max_lots_ev006", applied, g, out)) {
      // Cuts the lots by 30%, for example 0.10 to 0.07, and never proposes less than 0.01, since
      // rounding to two decimals could otherwise give 0.
      const double proposed = std::max(0.01, r2e(lots * 0.7));
      Json s = evo_suggestion("EV006", "HIGH", "ADJUST_ALLOCATION", "position_sizing.max_lots", lots, proposed,
                          "近20笔中" + std::to_string(losses) + "笔亏损，自动缩减仓位" + base::py_str(Json(lots)) + "→" +
                              base::py_str(Json(proposed)));
      s["_paper_mode"] = true;
      list.push_back(s);
    }
  }
  // EV007: the recent win rate drifts from the overall one.
  if (trades >= 40) {
    // At least 40 trades are required so that the window of 30 fits and the overall rate covers
    // more than the window itself.
    const double recent = win_pct(ledger, ledger.size() - 30, ledger.size());
    const double delta = recent - baseline;
    if (std::fabs(delta) > 10) {
      // The step grows with the drift: a drift of 16 points asks for 0.08, but
      // max_confidence_change caps it. Because the drift exceeds 10 here, the uncapped step is
      // always above 0.05.
      const double step = std::min(g.max_confidence_change, std::fabs(delta) / 200.0);
      const bool raise = delta < -10;
      // The clamp to 0.6..0.85 can move the value further than the step did. From a floor of 0.50
      // it lands on 0.60, a change of 0.10, and the conservative check below then refuses it if
      // that is over the limit.
      const double proposed = std::clamp(r2e(raise ? c + step : c - step), 0.6, 0.85);
      if (check_conservative_change("GRADUAL_CONFIDENCE", c, proposed, g).first &&
          check_cooldown("risk_governor.min_confidence_ev007", applied, g, out)) {
        Json s = evo_suggestion("EV007", "LOW", "GRADUAL_CONFIDENCE", "risk_governor.min_confidence", c, proposed,
                            "近30笔胜率" + f1(recent) + "% vs 全部" + f1(baseline) + "% (Δ" + signed1(delta) + "%)，" +
                                (raise ? "提高门槛" : "降低门槛"));
        s["_paper_mode"] = true;
        list.push_back(s);
      }
    }
  }
  // The cap on automatic application (every rule proposes for review).
  long long automatic = 0;
  for (auto& s : list)
    if (base::json_bool(s, "auto_apply") && ++automatic > static_cast<long long>(g.max_params_per_change)) {
      s["auto_apply"] = false;
      s["m2_review"] = true;
      s["reason"] = s["reason"].get<std::string>() + " | 超过同时调整上限，延后处理";
    }

  Json summary{{"total", list.size()}, {"high", 0}, {"medium", 0}, {"low", 0},
               {"auto_apply", 0},      {"paper_mode", 0}, {"direct_live", 0}};
  for (const auto& s : list) {
    const std::string p = base::to_lower(base::json_str(s, "priority"));
    // The priority in lower case doubles as the counter's key; one without a counter is left out
    // of the three tallies but remains in the total.
    if (summary.contains(p)) summary[p] = summary[p].get<long long>() + 1;
    if (base::json_bool(s, "auto_apply")) summary["auto_apply"] = summary["auto_apply"].get<long long>() + 1;
    if (base::json_bool(s, "_paper_mode")) summary["paper_mode"] = summary["paper_mode"].get<long long>() + 1;
    if (base::json_bool(s, "_live_apply")) summary["direct_live"] = summary["direct_live"].get<long long>() + 1;
  }
  // Passes the offline figure on in its stored form and puts 0 in place of a missing or null one.
  auto as_read = [&](const char* key) {
    const Json* v = base::json_find(offline, key);
    return v && !v->is_null() ? *v : Json(0);
  };
  const std::string stamp = evo_stamp();
  return Json{{"timestamp", stamp},
              {"baseline_win_rate", r2e(baseline)},
              {"offline_stats",
               {{"win_rate", as_read("win_rate")},
                {"rr_ratio", as_read("rr_ratio")},
                {"total_pnl", as_read("total_pnl")},
                {"buy_pnl", buy},
                {"sell_pnl", sell},
                {"trend_pnl", trend},
                {"range_pnl", range},
                {"real_trades", ledger.size()}}},
              {"suggestions", list},
              {"guard_summary", summary},
              {"_applied_record", {{"timestamp", stamp}, {"changes", Json::array()}, {"paper_mode", Json::array()}}}};
}

// Adds one PENDING_REVIEW entry to the history and returns the proposals. The entry does not hold
// the proposals themselves; they are in the report. Its `changes` list is empty, so check_cooldown
// finds nothing in it: proposing a change starts no cooldown.
Json apply_suggestions(const Json& report, std::ostream& out) {
  Json records = Json::array();
  if (auto parsed = base::read_json(evo_applied_path()); parsed && parsed->is_array()) records = *parsed;
  records.push_back(Json{{"timestamp", evo_stamp()},
                         {"changes", Json::array()},
                         {"paper_mode", Json::array()},
                         {"status", "PENDING_REVIEW"},
                         {"note", "所有建议已保存，等待人工审批后生效"}});
  // Keeps the newest 20 entries; the oldest stand at the front, so a 21st entry pushes out the
  // first.
  if (records.size() > 20) records.erase(records.begin(), records.end() - 20);
  evo_write(evo_applied_path(), base::dump_pretty(records, 2, /*ascii=*/true));
  // The report is const and its operator[] cannot insert a missing key, so presence is tested
  // first.
  const Json list = base::json_find(report, "suggestions") ? report["suggestions"] : Json::array();
  out << "  [review] 建议已保存，共 " << list.size() << " 条待审批\n";
  return list;
}

// Marks a proposal for paper testing or for live use and returns the changed copy. The four
// DISABLE actions go to paper, since they switch off a whole direction or mode; any other action
// is flagged live. Only flags are set and, for paper, a record written; no strategy parameter is
// changed here.
Json apply_with_paper_mode(Json s, const OverfitGuards& g, std::ostream& out) {
  const std::string action = base::json_str(s, "action");
  if (action == "DISABLE_BUY" || action == "DISABLE_SELL" || action == "DISABLE_RANGE_MODE" ||
      action == "DISABLE_TREND_MODE") {
    const Json record{{"mode", "PAPER"},
                      {"param", base::json_at(s, "param")},
                      {"suggested_value", base::json_at(s, "suggested_value")},
                      {"reason", base::json_at(s, "reason")},
                      {"applied_at", evo_stamp()},
                      {"paper_days", g.paper_mode_days},
                      {"paper_pass_winrate", g.paper_pass_winrate},
                      {"status", "PAPER_TESTING"}};
    // The file holds a single record, so a further paper proposal replaces the one before it.
    evo_write(core::get_logs_dir() / "paper_mode.json", base::dump_pretty(record, 2, true));
    out << "  [paper] 进入 Paper Mode: " << action << " " << base::json_str(s, "param") << "="
        << base::py_str(base::json_at(s, "suggested_value")) << "\n";
    s["_paper_mode"] = true;
    s["_live_apply"] = false;
  } else {
    s["_paper_mode"] = false;
    s["_live_apply"] = true;
  }
  return s;
}

// Replaces the model call used by call_approval_analysis; an empty function restores the built-in
// route. An analysis already under way keeps the copy it took.
void set_evolution_model_call(EvolutionModelCall call) {
  std::lock_guard lk(g_evo_call_mu);
  g_evo_call = std::move(call);
}

// Builds the request from the report alone, so the same text arises from a fresh report and from
// one read back from its file. The underscore keys inside the proposals must therefore survive
// saving: _wf_reason is read here.
std::string evolution_user_prompt(const Json& report) {
  const Json stats = base::json_map_at(report, "offline_stats");
  auto n = [&](const char* k) { return base::json_num(stats, k); };
  std::string p = "你是一位专业的外汇/黄金量化交易策略师，负责分析策略参数调整建议的风险和合理性。\n\n";
  p += "## 当前策略表现（离线训练30天）\n";
  p += "- 胜率: " + f1(n("win_rate")) + "%\n- 盈亏比: " + f2(n("rr_ratio")) + "\n- 总盈亏: $" + f2(n("total_pnl")) +
       "\n- BUY 盈亏: $" + f2(n("buy_pnl")) + "\n- SELL 盈亏: $" + f2(n("sell_pnl")) + "\n- 趋势策略盈亏: $" +
       f2(n("trend_pnl")) + "\n- 震荡策略盈亏: $" + f2(n("range_pnl")) + "\n- 基准胜率: " +
       f1(base::json_num(report, "baseline_win_rate")) + "%\n- 实盘交易笔数: " +
       std::to_string(base::json_int(stats, "real_trades")) + "\n\n";
  const Json list = base::json_find(report, "suggestions") && report["suggestions"].is_array() ? report["suggestions"]
                                                                                               : Json::array();
  p += "## 策略建议（共 " + std::to_string(list.size()) + " 条）\n";
  if (list.empty()) p += "（暂无待审批建议，仅有离线训练数据）\n";
  // "N/A" appears only when the key is absent; a stored value, even false, is printed in its text
  // form.
  auto value = [](const Json& s, const char* k) {
    const Json* v = base::json_find(s, k);
    return v ? base::py_str(*v) : std::string("N/A");
  };
  for (const auto& s : list) {
    p += "### " + base::json_str(s, "id") + " [" + base::json_str(s, "priority") + "]\n";
    p += "- 操作: " + base::json_str(s, "action") + "\n- 参数: " + base::json_str(s, "param") + "\n- 当前值: " +
         value(s, "current_value") + " → 建议值: " + value(s, "suggested_value") + "\n- 原因: " +
         base::json_str(s, "reason") + "\n- Walk-Forward验证: " + base::json_str(s, "_wf_reason", "未验证") + "\n";
  }
  p += "\n## 分析要求\n"
       "1. 合理性：每条建议是否有充分的数据支持？\n"
       "2. 风险：调整后可能带来哪些新的风险？\n"
       "3. 过拟合风险：样本量和验证结果是否足以支持调整？\n"
       "4. 替代方案：是否有更稳妥的做法？\n"
       "5. 审批建议：APPROVE / CONDITIONAL / REJECT\n\n"
       "```\n## LLM 分析报告\n### 总体评估\n...\n### 建议逐条分析（若无建议则为策略健康度分析）\n...\n"
       "### 最终审批意见\n| ID | 审批结果 | 条件/理由 |\n|---|---|---|\n### 风险提示\n...\n```\n";
  return p;
}

// Asks the model and returns a map that always has a string under `analysis`: the reply, or a
// bracketed failure note. Callers read that string without testing it, so a new return path must
// keep the key. Standard exceptions from the call are turned into such a note, and a failed model
// call does not end the run.
Json call_approval_analysis(const Json& report, std::ostream& out) {
  const std::string system = "你是一位专业的外汇/黄金量化交易策略师，负责深度分析策略参数调整建议。";
  EvolutionModelCall call;
  {
    // The function is copied under the lock and called after its release, so a slow model call
    // does not hold up set_evolution_model_call, and the call may itself replace the function
    // without a deadlock.
    std::lock_guard lk(g_evo_call_mu);
    call = g_evo_call;
  }
  try {
    EvolutionModelReply reply;
    if (call) {
      reply = call(system, evolution_user_prompt(report));
    } else {
      llm::AgentCallOptions options;
      options.temperature = 0.1;
      options.max_tokens = 1500;
      options.timeout_s = 60;
      const auto r = llm::call_agent_llm(llm::ROLE_M2_BRAIN, system, evolution_user_prompt(report), options);
      reply = EvolutionModelReply{r.content, r.model, r.degraded, r.degraded_reason};
    }
    // A degraded reply's content is dropped; only the reason is passed on.
    if (reply.degraded)
      return Json{{"model", reply.model},
                  {"analysis", "[LLM 调用失败: " + (reply.degraded_reason.empty() ? "unknown" : reply.degraded_reason) + "]"},
                  {"timestamp", evo_stamp()}};
    return Json{{"model", reply.model}, {"analysis", reply.content}, {"timestamp", evo_stamp()}, {"prompt_tokens", 0}};
  } catch (const std::exception& e) {
    out << "  [llm] 警告: " << e.what() << "\n";
    return Json{{"model", ""}, {"analysis", std::string("[LLM API 调用失败: ") + e.what() + "]"}, {"timestamp", evo_stamp()}};
  }
}

// The full run. It returns 1 before writing anything when there are no offline statistics, and 0
// otherwise, even if the model call failed. A file that cannot be written throws out of this
// function.
int strategy_evolution_main(std::ostream& out) {
  out << "[strategy_evolution] 启动防过拟合策略进化...\n";
  const Json offline = load_offline_stats();
  if (offline.empty()) {
    out << "[evolution] 错误: 无法读取 offline_stats.json / best_params.json\n";
    return 1;
  }
  const auto ledger = load_ledger_pnls();
  // The history is read before apply_suggestions appends to it, so the cooldowns are judged on
  // earlier runs only.
  Json report = generate_evolution_report(offline, ledger, evolution_rules(), load_applied_records(), out);
  apply_suggestions(report, out);
  Json file = Json::object();
  for (auto it = report.begin(); it != report.end(); ++it)
    if (!it.key().starts_with("_")) file[it.key()] = it.value();
  evo_write(evo_report_path(), base::dump_pretty(file, 2));

  const Json& st = report["offline_stats"];
  const Json& sum = report["guard_summary"];
  out << "=== Strategy Evolution Report (Anti-Overfitting) ===\n";
  out << "Baseline WR: " << f1(base::json_num(report, "baseline_win_rate")) << "%\n";
  out << "Offline: WR=" << f1(base::json_num(st, "win_rate")) << "% RR=" << f2(base::json_num(st, "rr_ratio"))
      << " PnL=$" << f2(base::json_num(st, "total_pnl")) << "\n";
  out << "Real trades: " << ledger.size() << " | Suggestions: " << sum["total"] << " (H:" << sum["high"]
      << " M:" << sum["medium"] << " L:" << sum["low"] << ")\n";

  out << "[llm] 调用 DeepSeek R1 进行深度分析...\n";
  // The report is already saved at this point, so a slow or failed model call costs only the
  // analysis text.
  const Json analysis = call_approval_analysis(report, out);
  const std::string text = analysis["analysis"].get<std::string>();
  evo_write(evo_text_path(), text);
  const std::string rule(60, '=');
  out << "[llm] 分析完成，已保存到 " << evo_text_path().string() << "\n" << rule << "\nDeepSeek R1 分析报告:\n" << rule << "\n";
  // The console shows at most 1200 characters, measured by the UTF-8 helpers because a plain byte
  // cut could split a Chinese character; the file holds the full text.
  out << base::utf8_truncate(text, 1200) << "\n";
  if (base::utf8_length(text) > 1200) out << "... [完整报告已保存到 " << evo_text_path().string() << "]\n";
  if (!report["suggestions"].empty()) {
    out << rule << "\n待人工审批的建议:\n" << rule << "\n";
    for (const auto& s : report["suggestions"]) {
      out << "  [REVIEW] " << base::json_str(s, "id") << " " << base::json_str(s, "action") << ": "
          << base::utf8_truncate(base::json_str(s, "reason"), 70);
      // Only EV001 and EV002 carry a walk-forward reason.
      if (s.contains("_wf_reason")) out << " | WF:" << base::json_str(s, "_wf_reason");
      out << "\n";
    }
  } else {
    out << "无待审批建议（实盘交易笔数未达阈值，或参数处于冷却期）。\n";
  }
  out << "所有建议已保存，待人工审批。\n进化报告: " << evo_report_path().string() << "\nLLM分析报告: "
      << evo_text_path().string() << "\n";
  return 0;
}

// Sends the saved report to the model again and replaces the analysis text; the report and the
// history stay untouched. Returns 1 when no usable report file exists, so a full run must have
// come first.
int run_analyze_only(std::ostream& out) {
  out << "[strategy_evolution] 仅执行 LLM 深度分析...\n";
  auto parsed = base::read_json(evo_report_path());
  if (!parsed || !parsed->is_object() || parsed->empty()) {
    out << "未找到基础演化报告数据。\n";
    return 1;
  }
  const Json analysis = call_approval_analysis(*parsed, out);
  evo_write(evo_text_path(), analysis["analysis"].get<std::string>());
  out << "LLM 分析报告:\n" << analysis["analysis"].get<std::string>() << "\n";
  return 0;
}

// Only --analyze-only is looked for, at any position; other arguments are ignored and lead to the
// full run. The result is the chosen run's return code.
int strategy_evolution_tool_main(const std::vector<std::string>& args) {
  const bool analyze_only = std::find(args.begin(), args.end(), "--analyze-only") != args.end();
  return analyze_only ? run_analyze_only(std::cout) : strategy_evolution_main(std::cout);
}

}  // namespace pelmora::evolution
