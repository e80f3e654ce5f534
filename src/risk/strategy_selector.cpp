/*
 * Ranks a route's candidate rows and decides whether the first may win. Eligible rows are scored
 * once and sorted into a working list that points back to the caller's JSON. The ranking function
 * copies that order out, while both selection functions run their gates on it through one shared
 * routine. The result is built in one place for passes and failures alike, so a failed gate still
 * shows the leader and the full ranking.
 */
#include "risk/strategy_selector.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "indicators/bar.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::risk {

namespace {

// The reference points into the row or to a shared null value, so the row must stay alive while it
// is used.
const Json& sel_entry(const Json& row, std::string_view key) {
  static const Json absent;
  if (!row.is_object()) return absent;
  const auto it = row.find(key);
  return it == row.end() ? absent : *it;
}

// Absent, empty and unreadable count as 0.
double sel_number(const Json& v) {
  if (v.is_null()) return 0.0;
  try {
    const double x = indicators::to_number(v);
    // Dropping NaN here also protects the sort, whose comparison needs values that can be ordered.
    return std::isfinite(x) ? x : 0.0;
  } catch (const std::exception&) {
    // Documented: an unreadable number counts as 0 and the row is still ranked.
    base::log_warning_once("[strategy_selector] unreadable number counted as 0");
    return 0.0;
  }
}

std::string sel_text(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : base::py_str(v);
}

// A row with its sort keys worked out beforehand, so that the sort does not parse JSON or
// recompute the score at each comparison. The pointer is not owning: the candidate array must
// outlive the list and must not change meanwhile.
struct SelRow {
  const Json* row;
  double score;
  double health;
  double signal;
  std::string strategy_id;
};

std::vector<SelRow> sel_ranked(const Json& rows, std::string_view route_family) {
  std::vector<SelRow> out;
  if (!rows.is_array()) return out;
  for (const auto& r : rows) {
    // An absent eligible key reads as null and so leaves the row out; a row has to be marked to
    // take part.
    if (!r.is_object() || !base::json_truthy(sel_entry(r, "eligible"))) continue;
    out.push_back({&r, candidate_selection_score(r, route_family), sel_number(sel_entry(r, "health_score")),
                   sel_number(sel_entry(r, "signal_score")), sel_text(sel_entry(r, "strategy_id"))});
  }
  std::stable_sort(out.begin(), out.end(), [](const SelRow& a, const SelRow& b) {
    // The greater-than on the tied keys sorts all four in descending order, the id included: with
    // equal numbers, id \"b\" comes before \"a\".
    return std::tie(a.score, a.health, a.signal, a.strategy_id) > std::tie(b.score, b.health, b.signal, b.strategy_id);
  });
  return out;
}

Json sel_result(bool passed, std::string_view reason, const std::vector<SelRow>& ranked) {
  Json r = Json::object();
  r["passed"] = passed;
  r["reason"] = std::string(reason);
  // The empty case sets the same keys as the path below, so readers need not test for their
  // presence.
  if (ranked.empty()) {
    r["winner_strategy_id"] = "";
    r["winner_instance_id"] = "";
    r["winner_score"] = 0.0;
    r["runner_up_score"] = 0.0;
    r["selection_margin"] = 0.0;
    r["ranked_candidates"] = Json::array();
    return r;
  }
  const double winner = ranked[0].score;
  // A lone candidate has a runner-up of 0, so its reported margin equals its own score when that
  // is positive.
  const double runner_up = ranked.size() > 1 ? ranked[1].score : 0.0;
  r["winner_strategy_id"] = ranked[0].strategy_id;
  r["winner_instance_id"] = sel_text(sel_entry(*ranked[0].row, "instance_id"));
  r["winner_score"] = base::round_half_even(winner, 4);
  r["runner_up_score"] = base::round_half_even(runner_up, 4);
  r["selection_margin"] = base::round_half_even(std::max(0.0, winner - runner_up), 4);
  Json list = Json::array();
  // Copies the original rows without adding the computed score, so the result does not depend on
  // the caller's array afterwards.
  for (const auto& s : ranked) list.push_back(*s.row);
  r["ranked_candidates"] = std::move(list);
  return r;
}

// Runs the gates in order, score before margin, and the first one that fails gives the reason. The
// pool flag selects both the conditions and the set of reason texts.
Json sel_select(const Json& rows, std::string_view route_family, double min_entry_score, double min_margin,
                bool pool) {
  const std::vector<SelRow> ranked = sel_ranked(rows, route_family);
  if (ranked.empty()) return sel_result(false, "NO_ELIGIBLE_CANDIDATE", ranked);
  const double winner = ranked[0].score;
  const double runner_up = ranked.size() > 1 ? ranked[1].score : 0.0;
  // Rounding comes before the comparison because 0.76 - 0.68 in doubles falls just below 0.08 and
  // would miss a minimum margin of 0.08.
  const double margin = base::round_half_even(std::max(0.0, winner - runner_up), 4);
  const bool several = ranked.size() >= 2;
  if (pool) {
    // Outside an uncertain route, or with a single candidate, neither pool gate applies and the
    // leader passes whatever its score.
    const bool gated = base::to_lower(base::trim(route_family)) == "uncertain" && several;
    if (gated && winner < min_entry_score) return sel_result(false, "CANDIDATE_POOL_SCORE_TOO_LOW", ranked);
    if (gated && margin < min_margin) return sel_result(false, "CANDIDATE_POOL_NO_DECISIVE_WINNER", ranked);
    return sel_result(true, "CANDIDATE_POOL_DYNAMIC", ranked);
  }
  if (winner < min_entry_score) return sel_result(false, "WINNER_SCORE_TOO_LOW", ranked);
  // A lone candidate skips the margin gate, having nobody to beat, but it has already had to reach
  // the minimum score.
  if (several && margin < min_margin) return sel_result(false, "NO_DECISIVE_WINNER", ranked);
  return sel_result(true, "SINGLE_BEST_IN_FAMILY", ranked);
}

}  // namespace

// With a final score of 0.6, a fit of 0.8 and a priority of 3 the result is 0.6 + 0.2 + 0.06 =
// 0.86. The parts are not clamped, so the score may exceed 1.
double candidate_selection_score(const Json& row, std::string_view route_family) {
  const std::string strategy_id = sel_text(sel_entry(row, "strategy_id"));
  // Presence of the key decides, not its value: a null route_fit_score counts as 0 and does not
  // fall back to the registry. The check must also come first because indexing a const JSON object
  // needs an existing key.
  const double fit = (row.is_object() && row.contains("route_fit_score"))
                         ? sel_number(row["route_fit_score"])
                         : strategy::strategy_route_family_alignment(strategy_id, route_family);
  double priority = 0.0;
  if (row.is_object() && row.contains("route_priority")) {
    const double p = sel_number(row["route_priority"]);
    // The fraction is cut towards zero, so 2.9 counts as 2 and -2.9 as -2. Magnitudes of 9.0e18
    // and more, close to the 64-bit integer limit, count as no priority.
    priority = std::fabs(p) < 9.0e18 ? std::trunc(p) : 0.0;
  } else {
    priority = strategy::strategy_type_priority_for_route(strategy_id, route_family);
  }
  return base::round_half_even(sel_number(sel_entry(row, "final_score")) + 0.25 * fit + 0.02 * priority, 4);
}

Json rank_candidate_strategies(const Json& candidate_rows, std::string_view route_family) {
  Json out = Json::array();
  for (const auto& s : sel_ranked(candidate_rows, route_family)) out.push_back(*s.row);
  return out;
}

Json select_single_best_strategy(const Json& candidate_rows, std::string_view route_family, double min_entry_score,
                                 double min_margin) {
  // Strict mode: the score gate applies on every route and to a lone candidate too.
  return sel_select(candidate_rows, route_family, min_entry_score, min_margin, false);
}

Json select_candidate_pool_strategy(const Json& candidate_rows, std::string_view route_family, double min_entry_score,
                                    double min_margin) {
  return sel_select(candidate_rows, route_family, min_entry_score, min_margin, true);
}

}  // namespace pelmora::risk
