/*
 * Turns an analysis report into parameter suggestions and writes them to the two places where the
 * approval flow looks. Thresholds come from the baseline rules, read_inputs gathers the shared
 * figures, and each of the eight rules returns a list with at most one entry. advise joins the
 * lists, sorts them by priority and keeps the first entry for each parameter, so both the
 * priorities and the order of the rule calls decide which one survives. Missing figures fall back
 * to defaults, so the rules can run even when a dimension is absent. Nothing here changes the
 * effective parameters.
 */
#include "evolution/params_advisor.hpp"

#include <algorithm>
#include <array>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

namespace {

// The nested read: walks maps along a dotted path; the default when a step
// is not a map or the value is absent or null.
Json adv_get(const Json& root, std::string_view path, const Json& fallback) {
  // The pointer steps through the tree without copying; only the final value is copied out. For
  // "indicators.adx" the first pass looks up "indicators", the second "adx", and the missing
  // second dot ends the walk.
  const Json* cur = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!cur->is_object()) return fallback;
    auto it = cur->find(key);
    if (it == cur->end() || it->is_null()) return fallback;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *cur;
}

double adv_num(const Json& root, std::string_view path, double fallback) {
  const Json v = adv_get(root, path, Json(fallback));
  // A value that is present but does not convert to a number also gives the fallback, so a
  // malformed rule leaves the default threshold in place.
  return base::json_to_number(v).value_or(fallback);
}

// `auto_apply` is fixed to false, so each suggestion waits for a decision. `m2` is set by the
// ranging case of P01 and by P07.
Json entry(const char* id, const char* param, const char* category, const Json& current, const Json& suggested,
           const std::string& reason, const Json& evidence, const char* priority, bool m2 = false) {
  return Json{{"id", id},
              {"param", param},
              {"category", category},
              {"current_value", current},
              {"suggested_value", suggested},
              {"reason", reason},
              {"trigger_evidence", evidence},
              {"priority", priority},
              {"auto_apply", false},
              {"m2_review_required", m2}};
}

std::string s(const Json& v) { return base::py_str(v); }
// Keeps derived values such as halved lots or scaled targets at two decimals, so binary fractions
// do not leak into the suggestions.
double r2(double x) { return base::round_half_even(x, 2); }

// Keeps each figure twice: the JSON value as reported, for the reason text and the evidence, and a
// number for the comparisons. The three pointers refer to the caller's maps, which must outlive
// this struct; advise holds them as locals for the whole run of the rules.
struct Inputs {
  Json adx, rsi, close, upper, lower;
  Json adx_or_zero;  // the ADX as P08 shows it
  double adx_n = 25, rsi_n = 50, close_n = 0, upper_n = 0, lower_n = 0;
  std::string regime;
  Json losses;  // performance, else position risk
  double losses_n = 0;
  bool trending = false;
  const Json* performance;
  const Json* position;
  const Json* sessions;
};

Inputs read_inputs(const Json& results, const AdviserThresholds& t, const Json& technical, const Json& performance,
                   const Json& position, const Json& sessions) {
  (void)results;
  Inputs in;
  // The default 25 is just outside P01's test for a ranging market (below 25), so a missing ADX
  // does not raise the confidence threshold by itself.
  in.adx = adv_get(technical, "indicators.adx", Json(25));
  in.adx_or_zero = adv_get(technical, "indicators.adx", Json(0));
  in.rsi = adv_get(technical, "indicators.rsi14", Json(50));
  in.close = adv_get(technical, "indicators.close", Json(0));
  in.upper = adv_get(technical, "indicators.bb_upper", Json(0));
  in.lower = adv_get(technical, "indicators.bb_lower", Json(0));
  // The same defaults apply again for a value that is present but not numeric. The comparisons
  // then use the default, while the text and evidence still show the reported value.
  in.adx_n = base::json_to_number(in.adx).value_or(25);
  in.rsi_n = base::json_to_number(in.rsi).value_or(50);
  in.close_n = base::json_to_number(in.close).value_or(0);
  in.upper_n = base::json_to_number(in.upper).value_or(0);
  in.lower_n = base::json_to_number(in.lower).value_or(0);
  in.regime = market::normalize_regime_label(adv_get(technical, "indicators.regime", Json("WEAK_TREND")));
  in.losses = adv_get(performance, "data.consecutive_losses", Json(0));
  // A count of 0 from performance is treated like a missing one, so losses seen only by the
  // position dimension still count. A non-zero performance count wins even when position reports
  // more.
  if (!base::json_truthy(in.losses)) in.losses = adv_get(position, "data.consecutive_losses", Json(0));
  in.losses_n = base::json_to_number(in.losses).value_or(0);
  // Either sign is enough: a trend label with a low ADX counts as trending, and so does any other
  // label once the ADX reaches the threshold. This flag picks the opposite halves of P03 and P04.
  in.trending = market::is_trend_regime(in.regime) || in.adx_n >= t.trend_adx_threshold;
  in.performance = &performance;
  in.position = &position;
  in.sessions = &sessions;
  return in;
}

Json rule_p01(const Inputs& in, const AdviserThresholds& t) {
  // The loss streak is tested before the ADX and the longer streak first: 4 losses take
  // `confidence_loss4` even in a ranging market, 3 take `confidence_loss3`, and only below 3 does
  // an ADX under 25 matter.
  double chosen = t.base_confidence;
  std::string reason;
  bool m2 = false;
  if (in.losses_n >= 4) {
    chosen = t.confidence_loss4;
    reason = "连亏" + s(in.losses) + "次，风险极大";
  } else if (in.losses_n >= 3) {
    chosen = t.confidence_loss3;
    reason = "连亏" + s(in.losses) + "次，提高门槛";
  } else if (in.adx_n < 25) {
    chosen = t.ranging_confidence;
    reason = "ADX=" + s(in.adx) + "，震荡市场假信号多";
    m2 = true;
  }
  // Covers both the case where no branch applied and the one where the configured value equals the
  // base, since neither would change anything.
  if (chosen == t.base_confidence) return Json::array();
  return Json::array({entry("P01", "min_confidence_threshold", "confidence", t.base_confidence, chosen, reason,
                            Json{{"adx", in.adx}, {"consecutive_losses", in.losses}}, "HIGH", m2)});
}

Json rule_p02(const Inputs& in, const AdviserThresholds& t) {
  // The defaults pull in different directions: an absent trade count reads as 0 and selects the
  // simulation stage, while an absent win rate reads as 100 and does not trigger the cut for low
  // win rates.
  const Json total = adv_get(*in.performance, "data.total_trades", Json(0));
  const Json win_rate = adv_get(*in.performance, "data.win_rate", Json(100));
  double chosen = t.max_lots;
  std::string reason;
  if (base::json_to_number(total).value_or(0) == 0) {
    chosen = t.sim_stage_max;
    reason = "模拟盘阶段（0真实交易）";
  } else if (base::json_to_number(win_rate).value_or(100) < 40) {
    chosen = t.loss_rate_max_lots;
    reason = "胜率" + s(win_rate) + "%低于40%，大幅降仓";
  } else if (in.losses_n >= 3) {
    // With `max_lots` 0.1 and a streak of 3 this gives 0.05. It is reached only with trades on
    // record and a win rate of at least 40.
    chosen = r2(t.max_lots * 0.5);
    reason = "连亏" + s(in.losses) + "次，减半仓";
  }
  // The rule can only lower the size: a configured stage limit equal to or above `max_lots` yields
  // no suggestion.
  if (!(chosen < t.max_lots)) return Json::array();
  return Json::array({entry("P02", "max_position_size", "risk", t.max_lots, chosen, reason,
                            Json{{"total_trades", total}, {"win_rate", win_rate}, {"consecutive_losses", in.losses}},
                            "HIGH")});
}

// A trend and a range read the same RSI in opposite ways. In a trend a high RSI blocks shorts and
// a low one blocks longs, to stay with the move; in a range a high RSI blocks longs and a low one
// blocks shorts, expecting a return to the mean.
Json rule_p03(const Inputs& in, const AdviserThresholds& t) {
  // The evidence gets this two-way label beside the reported regime, because the ADX alone can
  // make a market count as trending.
  const char* market = in.trending ? "WEAK_TREND" : "RANGING";
  auto ev = [&](double threshold) {
    return Json{{"rsi14", in.rsi}, {"adx", in.adx}, {"regime", in.regime}, {"market", market}, {"threshold", threshold}};
  };
  if (in.trending) {
    // Here `rsi_long_block_trending` is the level above which shorts are blocked, whereas its
    // ranging counterpart below blocks longs. No entry is made when the configured short filter is
    // something other than "ALLOW".
    if (in.rsi_n > t.rsi_long_block_trending && t.trend_mode_short_filter == "ALLOW")
      return Json::array({entry("P03_SHORT_TREND", "trend_mode_short_filter", "direction", "ALLOW", "BLOCK",
                                "趋势市场 RSI=" + s(in.rsi) + ">" + s(Json(t.rsi_long_block_trending)) +
                                    " 强势，阻止做空（不要逆势）",
                                ev(t.rsi_long_block_trending), "HIGH")});
    if (in.rsi_n < t.rsi_short_block_trending)
      return Json::array({entry("P03_LONG_TREND", "trend_mode_long_filter", "direction", "ALLOW", "BLOCK",
                                "趋势市场 RSI=" + s(in.rsi) + "<" + s(Json(t.rsi_short_block_trending)) +
                                    " 弱势，阻止做多（不要逆势）",
                                ev(t.rsi_short_block_trending), "HIGH")});
    return Json::array();
  }
  // The comparison is strict: with a level of 70, an RSI of 70 gives nothing and 70.5 blocks
  // longs.
  if (in.rsi_n > t.rsi_long_block_ranging)
    return Json::array({entry("P03_LONG_RANGE", "trend_mode_long_filter", "direction", "ALLOW", "BLOCK",
                              "震荡市场 RSI=" + s(in.rsi) + ">" + s(Json(t.rsi_long_block_ranging)) +
                                  " 价格偏高，阻止做多（均值回归）",
                              ev(t.rsi_long_block_ranging), "HIGH")});
  if (in.rsi_n < t.rsi_short_block_ranging)
    return Json::array({entry("P03_SHORT_RANGE", "trend_mode_short_filter", "direction", "ALLOW", "BLOCK",
                              "震荡市场 RSI=" + s(in.rsi) + "<" + s(Json(t.rsi_short_block_ranging)) +
                                  " 价格偏低，阻止做空（均值回归）",
                              ev(t.rsi_short_block_ranging), "HIGH")});
  return Json::array();
}

Json rule_p04(const Inputs& in, const AdviserThresholds& t) {
  // 0 is what read_inputs supplies for a missing price or band. Without this return a missing
  // close would lie below the lower band and produce a block from no data.
  if (in.close_n == 0 || in.upper_n == 0 || in.lower_n == 0) return Json::array();
  const char* market = in.trending ? "WEAK_TREND" : "RANGING";
  const Json ev{{"close", in.close}, {"bb_upper", in.upper}, {"bb_lower", in.lower},
                {"adx", in.adx},     {"regime", in.regime},  {"market", market}};
  const std::string upper = base::format_fixed(in.upper_n, 3), lower = base::format_fixed(in.lower_n, 3);
  // Touching a band is enough, unlike the strict RSI tests in P03. Each flag switches off its own
  // band for trending and ranging markets alike.
  const bool at_upper = in.close_n >= in.upper_n && t.bb_upper_block;
  const bool at_lower = in.close_n <= in.lower_n && t.bb_lower_block;
  if (in.trending) {
    if (at_upper)
      return Json::array({entry("P04_SHORT_TREND", "trend_mode_short_filter", "direction", "ALLOW", "BLOCK",
                                "趋势市场 价格" + s(in.close) + "≥布林上轨" + upper + "，趋势延续，阻止做空", ev, "HIGH")});
    if (at_lower)
      return Json::array({entry("P04_LONG_TREND", "trend_mode_long_filter", "direction", "ALLOW", "BLOCK",
                                "趋势市场 价格" + s(in.close) + "≤布林下轨" + lower + "，趋势延续，阻止做多", ev, "HIGH")});
    return Json::array();
  }
  // In a range the upper band blocks longs and the lower one shorts, the reverse of the trend case
  // above. The upper band is tested first in both.
  if (at_upper)
    return Json::array({entry("P04_LONG_RANGE", "trend_mode_long_filter", "direction", "ALLOW", "BLOCK",
                              "震荡市场 价格" + s(in.close) + "≥布林上轨" + upper + "，价格极值，阻止做多（均值回归）", ev,
                              "HIGH")});
  if (at_lower)
    return Json::array({entry("P04_SHORT_RANGE", "trend_mode_short_filter", "direction", "ALLOW", "BLOCK",
                              "震荡市场 价格" + s(in.close) + "≤布林下轨" + lower + "，价格极值，阻止做空（均值回归）", ev,
                              "HIGH")});
  return Json::array();
}

Json rule_p05(const Inputs& in, const AdviserThresholds& t) {
  Json spread = adv_get(*in.position, "data.spread", Json(0));
  // A spread the advisor did not report ("?") counts as 0.
  const double sp = spread.is_number() ? spread.get<double>() : 0.0;
  if (!spread.is_number()) spread = 0;
  // Tested before the wider stop, so a spread past both limits yields the kill switch alone. With
  // `spread_kill` at 80, a spread of 90 gives P05_KILL, 60 gives P05_SL and 50 gives nothing.
  if (sp > t.spread_kill)
    return Json::array({entry("P05_KILL", "kill_switch", "risk", false, true,
                              "点差" + s(spread) + " > " + s(Json(t.spread_kill)) + "，极端市场，全局阻止开仓",
                              Json{{"spread", spread}, {"threshold", t.spread_kill}}, "CRITICAL")});
  if (sp > 50)
    return Json::array({entry("P05_SL", "sl_atr_multiplier", "exit", t.sl_normal, t.sl_wide_spread,
                              "点差" + s(spread) + " > 50，扩大止损防扫损", Json{{"spread", spread}, {"threshold", 50}},
                              "HIGH")});
  return Json::array();
}

Json rule_p06(const Inputs& in, const AdviserThresholds& t) {
  // Reads the position dimension directly, not the merged count in `in.losses`. A streak reported
  // only by performance therefore moves P01 and P02 but does not reach the kill switch here.
  const Json losses = adv_get(*in.position, "data.consecutive_losses", Json(0));
  const double n = base::json_to_number(losses).value_or(0);
  if (n >= t.max_consecutive_losses)
    return Json::array({entry("P06_KILL", "kill_switch", "risk", false, true,
                              "连亏" + s(losses) + "次 ≥ " + s(Json(t.max_consecutive_losses)) + "，触发Kill Switch",
                              Json{{"consecutive_losses", losses}, {"threshold", t.max_consecutive_losses}}, "CRITICAL")});
  // With limits of 3 for halving and 5 for the kill switch, 4 losses halve the size and 5 return
  // above with the kill switch only. Both limits are inclusive.
  if (n >= t.consecutive_loss_halve)
    return Json::array({entry("P06_HALF", "max_position_size", "risk", t.max_lots, r2(t.max_lots * 0.5),
                              "连亏" + s(losses) + "次 ≥ " + s(Json(t.consecutive_loss_halve)) + "，减半仓",
                              Json{{"consecutive_losses", losses}, {"threshold", t.consecutive_loss_halve}}, "HIGH")});
  return Json::array();
}

Json rule_p07(const Inputs& in, const AdviserThresholds& t) {
  // Matched by exact text. A missing session reads as "ASIA", which like any name other than the
  // two below leaves the take-profit unchanged.
  const std::string session = base::json_text(adv_get(*in.sessions, "data.current_session", Json("ASIA")));
  if (session == "LONDON")
    return Json::array({entry("P07_TP", "tp_atr_multiplier", "exit", t.tp_base, t.tp_london,
                              "伦敦时段，趋势动能强，扩大止盈", Json{{"session", session}}, "MEDIUM", true)});
  if (session == "NEW_YORK")
    return Json::array({entry("P07_TP_NY", "tp_atr_multiplier", "exit", t.tp_base, t.tp_new_york,
                              "纽约时段，波动最大，扩大止盈目标", Json{{"session", session}}, "MEDIUM", true)});
  return Json::array();
}

Json rule_p08(const Inputs& in, const AdviserThresholds& t) {
  if (!market::is_defensive_regime(in.regime)) return Json::array();
  // The ADX shown here defaults to 0, not to the rules' 25.
  const double adx = base::json_to_number(in.adx_or_zero).value_or(0.0);
  // Raises the same parameter as P01 but at MEDIUM, so advise keeps P01's HIGH entry when both
  // fire. With a base of 0.6 the suggestion is 0.65.
  return Json::array({entry("P08", "min_confidence_threshold", "confidence", t.base_confidence,
                            r2(t.base_confidence + 0.05),
                            "格局" + in.regime + "偏防御，ADX=" + base::format_fixed(adx, 1) + "，提高门槛防假信号",
                            Json{{"regime", in.regime}, {"adx", adx}}, "MEDIUM")});
}

// A lower rank sorts earlier. A priority outside the list ranks 4 and goes last instead of
// failing.
int priority_rank(const std::string& p) {
  static const std::array<const char*, 4> order = {"CRITICAL", "HIGH", "MEDIUM", "LOW"};
  for (std::size_t i = 0; i < order.size(); ++i)
    if (p == order[i]) return static_cast<int>(i);
  return static_cast<int>(order.size());
}

}  // namespace

AdviserThresholds adviser_thresholds(const Json& rules_in) {
  const Json rules = rules_in.is_object() ? rules_in : Json::object();
  // Starts from the struct's own defaults and passes each one as the fallback for its rule, so a
  // rules file needs to name only what it changes. Rules that are not a map leave the numeric
  // defaults as they are.
  AdviserThresholds t;
  t.base_confidence = adv_num(rules, "risk_governor.min_confidence", t.base_confidence);
  t.ranging_confidence = adv_num(rules, "risk_governor.min_confidence_ranging", t.ranging_confidence);
  t.confidence_loss3 = adv_num(rules, "risk_governor.min_confidence_loss3", t.confidence_loss3);
  t.confidence_loss4 = adv_num(rules, "risk_governor.min_confidence_loss4", t.confidence_loss4);
  t.max_lots = adv_num(rules, "position_sizing.max_lots", t.max_lots);
  t.sim_stage_max = adv_num(rules, "position_sizing.sim_stage_max", t.sim_stage_max);
  t.loss_rate_max_lots = adv_num(rules, "position_sizing.loss_rate_max_lots", t.loss_rate_max_lots);
  t.consecutive_loss_halve = adv_num(rules, "position_sizing.consecutive_loss_halve", t.consecutive_loss_halve);
  t.max_consecutive_losses = adv_num(rules, "risk_governor.max_consecutive_losses", t.max_consecutive_losses);
  t.spread_kill = adv_num(rules, "risk_governor.spread_kill", t.spread_kill);
  t.sl_normal = adv_num(rules, "risk_governor.sl_atr_multiplier_normal", t.sl_normal);
  t.sl_wide_spread = adv_num(rules, "risk_governor.sl_atr_multiplier_wide_spread", t.sl_wide_spread);
  t.tp_base = adv_num(rules, "exit_strategy.tp_dynamic.trend.tp1_atr", t.tp_base);
  // Both session targets are derived, not read from the rules, and so must follow the line that
  // reads `tp_base`. A base of 2.5 gives 3.0 for London and 5.0 for New York.
  t.tp_london = r2(t.tp_base * 1.2);
  t.tp_new_york = r2(t.tp_base * 2.0);
  t.bb_upper_block = base::json_truthy(adv_get(rules, "entry_direction_filter.bb_upper_block", Json(true)));
  t.bb_lower_block = base::json_truthy(adv_get(rules, "entry_direction_filter.bb_lower_block", Json(true)));
  t.rsi_long_block_trending = adv_num(rules, "entry_direction_filter.rsi_long_block_trending", t.rsi_long_block_trending);
  t.rsi_short_block_trending = adv_num(rules, "entry_direction_filter.rsi_short_block_trending", t.rsi_short_block_trending);
  t.rsi_long_block_ranging = adv_num(rules, "entry_direction_filter.rsi_long_block_ranging", t.rsi_long_block_ranging);
  t.rsi_short_block_ranging = adv_num(rules, "entry_direction_filter.rsi_short_block_ranging", t.rsi_short_block_ranging);
  t.trend_adx_threshold = adv_num(rules, "entry_direction_filter.trend_adx_threshold", t.trend_adx_threshold);
  t.trend_mode_short_filter =
      base::json_text(adv_get(rules, "entry_direction_filter.trend_mode_short_filter", Json(t.trend_mode_short_filter)));
  return t;
}

// A fixed list of the rules that are evaluated; it goes into the report whether or not a rule
// produced an entry.
Json adviser_rule_names() {
  return Json::array({"P01_confidence_threshold", "P02_max_lots", "P03_rsi_direction_filter", "P04_bbands_filter",
                      "P05_spread_sl_adjustment", "P06_consecutive_loss", "P07_session_tp_adjustment",
                      "P08_regime_confidence"});
}

Json advise(const Json& results_in, const AdviserThresholds& t) {
  const Json results = results_in.is_object() ? results_in : Json::object();
  const Json technical = base::json_map_at(results, "technical");
  const Json sessions = base::json_map_at(results, "sessions");
  const Json performance = base::json_map_at(results, "performance");
  const Json position = base::json_map_at(results, "position_risk");
  const Inputs in = read_inputs(results, t, technical, performance, position, sessions);
  std::vector<Json> all;
  // This call order is the tie-break within a priority, as the sort below is stable. P05_KILL
  // precedes P06_KILL, P06_HALF precedes P02 for `max_position_size`, and P03 precedes P04 for the
  // direction filters.
  for (const Json& list : {rule_p05(in, t), rule_p06(in, t), rule_p03(in, t), rule_p04(in, t), rule_p01(in, t),
                           rule_p02(in, t), rule_p07(in, t), rule_p08(in, t)})
    for (const auto& e : list) all.push_back(e);
  std::stable_sort(all.begin(), all.end(), [](const Json& a, const Json& b) {
    return priority_rank(base::json_str(a, "priority")) < priority_rank(base::json_str(b, "priority"));
  });
  Json out = Json::array();
  std::vector<std::string> seen;
  // Keeps one entry per parameter, the most urgent one. If P01 (HIGH) and P08 (MEDIUM) both
  // suggest `min_confidence_threshold`, P01 was sorted ahead and P08 is dropped here, so the
  // report does not give two values for one parameter.
  for (auto& e : all) {
    const std::string param = base::json_str(e, "param");
    if (std::find(seen.begin(), seen.end(), param) != seen.end()) continue;
    seen.push_back(param);
    out.push_back(std::move(e));
  }
  return out;
}

fs::path analysis_report_path() { return core::get_logs_dir() / "parallel_analysis_latest.json"; }

// Returns nothing when the report is missing, unreadable or has no results. A usable report for
// which no rule fires still gives a full record with an empty suggestion list and a total of 0.
std::optional<Json> generate_suggestions(const fs::path& report_path, const AdviserThresholds& t) {
  auto report = base::read_json(report_path);
  if (!report || !report->is_object()) return std::nullopt;
  const Json* results = base::json_find(*report, "results");
  if (!results || !results->is_object() || results->empty()) return std::nullopt;
  const Json suggestions = advise(*results, t);
  Json summary{{"total", suggestions.size()}, {"critical", 0}, {"high", 0},   {"medium", 0},
               {"low", 0},                    {"auto_apply", 0}, {"m2_review_required", 0}};
  for (const auto& e : suggestions) {
    std::string p = base::to_lower(base::json_str(e, "priority"));
    // The counters are named after the lower-cased priorities, so "HIGH" adds to `high`. A
    // priority without a counter still shows in `total`, which is the size of the list.
    if (summary.contains(p)) summary[p] = summary[p].get<long long>() + 1;
    if (base::json_bool(e, "auto_apply")) summary["auto_apply"] = summary["auto_apply"].get<long long>() + 1;
    if (base::json_bool(e, "m2_review_required"))
      summary["m2_review_required"] = summary["m2_review_required"].get<long long>() + 1;
  }
  return Json{{"timestamp", base::fmt_local(base::now(), "%Y-%m-%dT%H:%M:%S") + "+08:00"},
              {"source", "params_advisor"},
              {"based_on", report_path.string()},
              {"suggestions", suggestions},
              {"summary", summary},
              {"rules_applied", adviser_rule_names()}};
}

int params_advisor_main(std::ostream& out) {
  out << "[params_advisor] 生成参数建议...\n";
  // The rules compare against the baseline configuration, and its values appear as `current_value`
  // in the entries that change a threshold.
  const AdviserThresholds t = adviser_thresholds(core::load_baseline_config());
  const auto report = generate_suggestions(analysis_report_path(), t);
  if (!report) {
    out << "[params_advisor] 错误: 无法读取 analysis 文件\n";
    return 1;
  }
  const fs::path logs_copy = core::get_logs_dir() / "params_suggestion.json";
  const fs::path config_copy = core::get_config_dir() / "params_suggestion.json";
  // Serialised once so that both copies hold the same content. The approval flow relies on this:
  // it removes the second copy of a decided suggestion only when the contents are equal.
  const std::string text = base::dump_pretty(*report, 2);
  for (const fs::path& p : {logs_copy, config_copy}) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    // The logs copy is written first. If the config copy then fails, the exit code is 1 and the
    // new logs copy stays in place.
    if (!base::atomic_write_text(p, text)) {
      out << "[params_advisor] 错误: 无法写入 " << p.string() << "\n";
      return 1;
    }
  }
  // Indexing a const value needs the key to exist; generate_suggestions sets each counter printed
  // below, even at zero.
  const Json& sum = (*report)["summary"];
  out << "[params_advisor] 完成: 共" << s(sum["total"]) << "条建议 (CRITICAL=" << s(sum["critical"])
      << " HIGH=" << s(sum["high"]) << " MEDIUM=" << s(sum["medium"]) << " LOW=" << s(sum["low"]) << ")\n";
  out << "[params_advisor] 自动应用: " << s(sum["auto_apply"]) << "条 | 需M2审批: " << s(sum["m2_review_required"])
      << "条\n";
  out << "[params_advisor] 输出: " << logs_copy.string() << "\n";
  out << "[params_advisor] 同步配置: " << config_copy.string() << "\n";
  for (const auto& e : (*report)["suggestions"]) {
    // The automatic mark goes before the approval mark; an entry with neither is only reported.
    const char* tag = base::json_bool(e, "auto_apply")          ? "[OK]自动"
                      : base::json_bool(e, "m2_review_required") ? "[WARN]\xEF\xB8\x8FM2审批"
                                                                 : "[LIST]报告";
    // The reason is shortened for the console line only; both written files keep it in full.
    out << "  [" << tag << "] " << base::json_str(e, "id") << " " << base::json_str(e, "param") << ": "
        << s(e["current_value"]) << " → " << s(e["suggested_value"]) << " | "
        << base::utf8_truncate(base::json_str(e, "reason"), 50) << "\n";
  }
  return 0;
}

}  // namespace pelmora::evolution
