/*
 * Decides from the number of stored trades whether ring 2 or ring 3 is due, runs what is due and
 * then stores the new marks. A pass loads the marks, compares each with the trade count and hands
 * the ring 2 stages one result object, which they fill in turn; the drift list found by the shadow
 * audit goes on to the drift rules. Ring 3 is judged apart from ring 2 and fits its exponents from
 * recent trades. The marks are written once, at the end, after both rings have had their turn.
 */
#include "learning/learning_rings.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "learning/brain_rows.hpp"
#include "learning/factor_scoring.hpp"
#include "learning/hypothesis_registry.hpp"
#include "learning/knowledge_notes.hpp"
#include "learning/loss_lessons.hpp"
#include "learning/pattern_mining.hpp"
#include "learning/trading_brain.hpp"

namespace pelmora::learning {

namespace fs = std::filesystem;

namespace {

// The first name is the key in the coefficient file, the second the key read from a trade row.
// They differ for direction, timing and session, so they cannot be swapped.
constexpr std::pair<std::string_view, std::string_view> kTacticalDimensions[] = {
    {"direction", "direction_score"}, {"timing", "timing_score"}, {"regime_fit", "regime_fit"},
    {"anti_fade", "anti_fade"},       {"session", "session_mult"}};

double rings_number(const Json& obj, std::string_view key, double fallback = 0.0) {
  const Json* v = base::json_find_set(obj, key);
  return v ? base::json_to_number(*v).value_or(fallback) : fallback;
}

// Local time in ISO 8601 with microseconds.
std::string rings_local_micro() {
  const base::SysTime t = base::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  // The remainder is negative for a time before the epoch, and adding a million brings it back
  // into range. The zeros put in front matter: 4200 microseconds must read ".004200", since
  // ".4200" would be another time.
  std::string frac = std::to_string(us < 0 ? us + 1000000 : us);
  frac.insert(0, 6 - frac.size(), '0');
  return base::fmt_local_iso(t) + "." + frac;
}

// Fills the shared result object and cuts both lists to their first five entries, while
// patterns_found keeps the full count. On a failure, keys set before it stay beside the error
// text.
Json ring2_patterns(TradingBrain& brain, Json& r) {
  try {
    const Json patterns = mine_win_patterns(brain, 5, 0.5);
    const Json importance = compute_feature_importance(brain);
    r["patterns_found"] = patterns.size();
    Json top = Json::array();
    for (std::size_t i = 0; i < patterns.size() && i < 5; ++i) top.push_back(patterns[i]);
    r["top_patterns"] = top;
    Json features = Json::array();
    for (std::size_t i = 0; i < importance.size() && i < 5; ++i)
      features.push_back(Json{{"feature", importance[i]["feature"]}, {"score", importance[i]["importance_score"]}});
    r["top_features"] = features;
  } catch (const std::exception& e) {
    r["error"] = e.what();
  }
  return r;
}

void ring2_lessons(TradingBrain& brain, Json& r) {
  try {
    const Json lessons = learn_lessons(brain, 5, 0.35);
    r["lessons_found"] = lessons.size();
    Json listed = Json::array();
    Json auto_applied = Json::array();
    for (const Json& l : lessons) {
      // The applied value is the one learn_lessons returned, taken before the step below; lessons
      // applied in this pass are named in auto_applied.
      listed.push_back(Json{{"type", l["lesson_type"]}, {"win_rate", l["win_rate"]}, {"applied", l["applied"]}});
      // Both limits must hold before a lesson is applied without the user. A win rate of 0.20 over
      // 6 losses qualifies; 0.25 exactly, or 0.20 over 4 losses, is only listed.
      if (rings_number(l, "win_rate") < 0.25 && rings_number(l, "loss_count") >= 5) {
        const std::string type = l["lesson_type"].get<std::string>();
        if (apply_lesson(brain, type)) auto_applied.push_back(type);
      }
    }
    r["lessons"] = listed;
    r["auto_applied"] = auto_applied;
  } catch (const std::exception& e) {
    r["lesson_error"] = e.what();
  }
}

void ring2_factors(TradingBrain& brain, Json& r) {
  try {
    Json factors = score_all_factors(brain);
    r["factors_scored"] = factors.size();
    // With no factors, both keys still appear, as "none" and 0.0, and the first element is not
    // touched.
    r["top_factor"] = factors.empty() ? Json("none") : factors[0]["feature"];
    r["top_score"] = factors.empty() ? Json(0.0) : factors[0]["importance_score"];
    // Must come before the count below, which reads oos_status from the factors; the leaderboard
    // and the decay check then receive the same array.
    compute_oos_validation(brain, factors);
    long long overfit = 0;
    for (const Json& f : factors) overfit += base::json_text_or(f, "oos_status") == "overfit";
    r["factors_overfit"] = overfit;
    generate_factor_leaderboard_md(factors);
    const Json decay = detect_decay(factors);
    r["factors_decaying"] = decay["decaying"].size();
    r["factors_improving"] = decay["improving"].size();
  } catch (const std::exception& e) {
    r["factor_error"] = e.what();
  }
}

// Returns the drifts as well as summarising them, because the drift rules work on the full list.
// When the audit throws, the list stays empty and no rule follows from it.
Json ring2_shadow(TradingBrain& brain, Json& r) {
  Json drifts = Json::array();
  try {
    drifts = audit_strategy_drift(brain);
    r["shadow_drifts"] = drifts.size();
    if (!drifts.empty())
      r["shadow_top_drift"] = Json{{"strategy", "ALL"}, {"regime", drifts[0]["regime"]},
                                   {"wr_drift", drifts[0]["wr_drift_pct"]}};
  } catch (const std::exception& e) {
    r["shadow_error"] = e.what();
  }
  return drifts;
}

void ring2_hypotheses(TradingBrain& brain, Json& r) {
  try {
    const Json results = validate_all(brain, brain.available());
    r["hypotheses_validated"] = results.size();
    long long passed = 0;
    for (const Json& h : results) passed += base::json_text_or(h, "status") == "validated";
    r["hypotheses_passed"] = passed;
  } catch (const std::exception& e) {
    r["hypothesis_error"] = e.what();
  }
}

// Fits an exponent per dimension by comparing the average profit of the trades with the highest
// scores against that of the trades with the lowest. The file is written only when at least one
// dimension could be fitted.
Json ring3_coefficients(TradingBrain& brain) {
  Json result = Json::object();
  try {
    const Json trades = brain.query_recent_trades(500);
    Json coefficients = Json::object();
    Json exps = Json::object();
    if (trades.is_array() && trades.size() >= 50) {
      for (const auto& [dimension, key] : kTacticalDimensions) {
        std::vector<std::pair<double, double>> pairs;
        for (const Json& t : trades) {
          double value = rings_number(t, key, 50.0);
          // A score of zero is treated like a missing one and takes the middle value 50. Negative
          // scores are then left out of the sample.
          if (value == 0.0) value = 50.0;
          if (value > 0) pairs.emplace_back(value, rings_number(t, "pnl", 0.0));
        }
        // Besides asking for a minimum sample, this keeps k at 6 or more, so the divisions by k
        // below never divide by zero.
        if (pairs.size() < 20) continue;
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Whole division: 50 pairs give k = 16, so 16 trades fall in each outer group and the 18
        // in the middle count only towards the baseline.
        const std::size_t k = pairs.size() / 3;
        double top = 0, bottom = 0, all = 0;
        for (std::size_t i = 0; i < k; ++i) bottom += pairs[i].second;
        for (std::size_t i = pairs.size() - k; i < pairs.size(); ++i) top += pairs[i].second;
        for (const auto& p : pairs) all += p.second;
        top /= static_cast<double>(k);
        bottom /= static_cast<double>(k);
        const double baseline = all / static_cast<double>(pairs.size());
        // Above 1 when high scores earned more than low ones, below 1 when they earned less.
        // Averages of 12 at the top and 4 at the bottom with a baseline of 8 give 1 + 8 / 8 * 0.15
        // = 1.15; swapping the two gives 0.85. The floor of 0.01 prevents a division by zero when
        // the average profit is nil.
        const double exp = base::round_half_even(1.0 + (top - bottom) / std::max(0.01, std::abs(baseline)) * 0.15, 3);
        coefficients[std::string(dimension)] = Json{{"exp", exp},
                                                    {"top_third_avg_pnl", base::round_half_even(top, 2)},
                                                    {"bottom_third_avg_pnl", base::round_half_even(bottom, 2)},
                                                    {"n", pairs.size()}};
        exps[std::string(dimension)] = exp;
      }
    }
    if (!coefficients.empty()) {
      const Json file{{"generated_at", rings_local_micro()}, {"coefficients", coefficients}};
      // The throw lands in the catch below, so coefficients_computed is set only once the file has
      // been written.
      if (!base::atomic_write_text(dimension_coefficients_path(), base::dump_pretty(file, 2)))
        throw std::runtime_error("cannot write " + dimension_coefficients_path().string());
      result["coefficients_computed"] = true;
      result["coefficients"] = exps;
    } else {
      result["note"] = "insufficient data for dimension coefficients";
    }
  } catch (const std::exception& e) {
    // Replaces the whole result, so nothing from a half-finished fit is reported.
    result = Json{{"error", e.what()}, {"note", "insufficient data for dimension coefficients"}};
  }
  result["triggered"] = true;
  return result;
}

}  // namespace

fs::path ring_state_path() { return core::get_data_dir() / "learning" / "brain_scheduler_state.json"; }
fs::path dimension_coefficients_path() { return core::get_data_dir() / "learning" / "dimension_coefficients.json"; }

Json load_ring_state() {
  Json state{{"last_ring2_trade_count", 0}, {"last_ring3_trade_count", 0}, {"ring2_last_run_ts", ""},
             {"ring3_last_run_ts", ""}};
  const base::BoundedJson read = base::read_bounded_json(ring_state_path());
  if (!read.value) return state;
  const Json& doc = *read.value;
  const Json* r2 = base::json_find(doc, "last_ring2_trade_count");
  const Json* r3 = base::json_find(doc, "last_ring3_trade_count");
  if (!doc.is_object() || !r2 || !r3 || !r2->is_number() || !r3->is_number())
    throw std::runtime_error("ring state is not an object holding both counters: " + ring_state_path().string());
  // Read through double, so a counter stored as 40.0 is accepted too; a fraction would be cut off.
  state["last_ring2_trade_count"] = static_cast<long long>(r2->get<double>());
  state["last_ring3_trade_count"] = static_cast<long long>(r3->get<double>());
  state["ring2_last_run_ts"] = base::json_text_or(doc, "ring2_last_run_ts");
  state["ring3_last_run_ts"] = base::json_text_or(doc, "ring3_last_run_ts");
  return state;
}

void apply_drift_rules(TradingBrain& brain, const Json& drifts, Json& r) {
  Json created = Json::array();
  Json favourable = Json::array();
  for (const Json& d : drifts) {
    // A missing count or drift reads as 0 and is passed over. A drift of exactly 30.0 does not
    // qualify, while n = 10 with 30.1 does.
    if (rings_number(d, "n") < 10 || !(rings_number(d, "wr_drift_pct") > 30.0)) continue;
    // The limit above looks at size alone; the direction is settled here, so that a pair winning
    // more than usual never turns into a rule.
    if (!is_adverse_drift(d)) {
      favourable.push_back(base::json_text_or(d, "regime") + "/" + base::json_text_or(d, "session"));
      continue;
    }
    const std::string type = insert_execution_drift_rule(brain, d);
    // An empty type means there is no rule to report, so it is kept out of the list.
    if (!type.empty()) created.push_back(type);
  }
  r["drift_rules_created"] = created;
  if (!favourable.empty()) r["favourable_drifts"] = favourable;
}

Json run_learning_cycles(TradingBrain& brain) {
  Json result{{"ring2_triggered", false}, {"ring3_triggered", false}, {"ring2_result", Json::object()},
              {"ring3_result", Json::object()}, {"trade_count", 0}};
  // Loaded before anything else, so a state file that parses but lacks its counters throws before
  // any stage has changed the store.
  Json state = load_ring_state();
  if (!brain.available()) return result;
  const Json sizes = brain.table_sizes();
  const long long count = static_cast<long long>(rings_number(sizes, "trade_events", -1));
  // The -1 stands for a count that was not reported. Leaving here keeps the marks as they are,
  // where treating it as 0 would pass for an empty table.
  if (count < 0) return result;
  result["trade_count"] = count;
  // With a mark of 40, nothing runs at 59 trades and ring 2 runs at 60. A jump to 75 still causes
  // one run, and the next is due at 95, since the mark takes the current count and not a multiple
  // of 20.
  if (count - state["last_ring2_trade_count"].get<long long>() >= kRing2Every) {
    Json r = Json::object();
    ring2_patterns(brain, r);
    ring2_lessons(brain, r);
    ring2_factors(brain, r);
    const Json drifts = ring2_shadow(brain, r);
    apply_drift_rules(brain, drifts, r);
    ring2_hypotheses(brain, r);
    result["ring2_triggered"] = true;
    result["ring2_result"] = r;
    // The mark moves even if a stage left an error text, so that stage gets its next chance after
    // another 20 trades, not on the next call.
    state["last_ring2_trade_count"] = count;
    state["ring2_last_run_ts"] = brain_stamp_now();
    // Comes after the stages so that the index counts the notes present once they have finished.
    rebuild_index();
  }
  // Both rings can run in one pass: at 100 trades with marks of 80 and 0, ring 2 goes first and
  // ring 3 follows.
  if (count - state["last_ring3_trade_count"].get<long long>() >= kRing3Every) {
    result["ring3_triggered"] = true;
    result["ring3_result"] = ring3_coefficients(brain);
    state["last_ring3_trade_count"] = count;
    state["ring3_last_run_ts"] = brain_stamp_now();
  }
  // The marks are replaced whole by rename; a file that already holds them
  // is left as it is (most closes run no ring).
  const std::string text = base::dump_pretty(state, 2);
  if (base::read_text(ring_state_path()) != text) {
    std::error_code ec;
    fs::create_directories(ring_state_path().parent_path(), ec);
    base::publish_view_text(ring_state_path(), text);
  }
  return result;
}

}  // namespace pelmora::learning
