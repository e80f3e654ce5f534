#pragma once
// What the engine asks of the learning store (the trading brain on
// `data/learning/trading_brain.db`).
//
// The store itself lives in a higher area; it installs itself here at
// start-up. Until then an unavailable store answers: it records nothing and
// answers every call as a store that could not be reached, which every
// caller is written to absorb. Calls never throw past this interface's
// shorthands.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace pelmora::core {

// One `regime_transitions` row as the classifier leaves it: the labels, the
// confidence (rounded to 2 decimals when stored) and the engine time of the
// classification.
struct RegimeTransitionRow {
  std::string from_regime;
  std::string to_regime;
  double confidence = 0.0;
  base::SysTime at{};
};

// How a decision threshold drifts: by a fixed step within default +- 0.1
// (the win-rate thresholds), or by a factor within half to twice its default.
enum class ThresholdDrift { additive, multiplicative };
struct ThresholdDefinition {
  std::string_view name;
  double starting_value;
  ThresholdDrift drift;
};
// The self-calibrating decision thresholds the engine reads, with their
// starting values and drift modes (33 names, the one table of them).
std::span<const ThresholdDefinition> decision_thresholds();

class LearningStore {
 public:
  virtual ~LearningStore() = default;
  // Inserts one row (from, to, the UTC time as %Y-%m-%dT%H:%M:%S, the
  // confidence rounded to 2 decimals) into `regime_transitions`; the row id,
  // or absent on any error.
  virtual std::optional<long long> record_regime_transition(std::string_view from_regime, std::string_view to_regime,
                                                            double confidence = 0.0) = 0;
  // Inserts the rows in their order, each stamped with its own time; a store
  // that keeps them writes them in one transaction (all or none). This one
  // records each through record_regime_transition.
  virtual void record_regime_transitions(std::span<const RegimeTransitionRow> rows) {
    for (const auto& row : rows) (void)record_regime_transition(row.from_regime, row.to_regime, row.confidence);
  }
  // A priority factor from 0.5 to 1.5 from the profit and loss of the
  // strategy's last 20 trades in the regime (all regimes when the label is
  // empty or UNKNOWN, or when the regime has none); 1.0 without trades or on
  // any error. A store that keeps no trades answers 1.0.
  virtual double get_strategy_performance_multiplier(std::string_view /*strategy_id*/,
                                                     std::string_view /*regime*/ = "") {
    return 1.0;
  }
  // Inserts one closed trade into `trade_events`: for each column the entry
  // features win and the outcome fills in. Returns the row id: an existing
  // row's when the same trade was recorded before (a positive ticket with the
  // same side is one position, recorded once whatever else differs; else
  // matched by decision id with close time, signal id with close time, or
  // strategy id with open time, close time and side); the existing row keeps
  // its figures (`correct_trade_outcome` changes them). Absent when the row
  // has no positive ticket and no decision id, signal id or open time, and on
  // any failure. A store that keeps no trades records nothing.
  virtual std::optional<long long> record_trade(const Json& entry_features, const Json& outcome) {
    (void)entry_features;
    (void)outcome;
    return std::nullopt;
  }
  // The account's figure for the recorded trade of a ticket (every row of
  // that positive ticket): its profit, whether it won, and its profit in
  // ATRs at `exit_price`. False when no row was changed or on any failure.
  virtual bool correct_trade_outcome(long long ticket, double exit_price, double pnl) {
    (void)ticket;
    (void)exit_price;
    (void)pnl;
    return false;
  }
  // The loss lessons marked as applied, lowest win rate first: maps with
  // `lesson_type`, `conditions` (a JSON text of a list of {feature, op,
  // value}), `action`, `win_rate`, ... An empty list when the store is
  // unavailable or the query fails. A store that keeps no lessons has none.
  virtual Json get_active_avoidance_rules() { return Json::array(); }
  // {n, wins, losses, win_rate (share of trades with is_win 1, 4 decimals),
  // avg_pnl, avg_pnl_atr} over the trade events matching every condition
  // (column -> value, compared as bound values; a null value or a name that
  // is not a column of trade_events is ignored); all zeros when none match
  // or the query fails. A store that keeps no trades answers zeros.
  virtual Json query_win_rate(const Json& conditions) {
    (void)conditions;
    return empty_win_rate();
  }
  // The all-zero answer of query_win_rate.
  static Json empty_win_rate() {
    return Json{{"n", 0}, {"wins", 0}, {"losses", 0}, {"win_rate", 0.0}, {"avg_pnl", 0.0}, {"avg_pnl_atr", 0.0}};
  }
  // The current value of a self-calibrating decision threshold (kept in
  // `data/learning/meta_decision_thresholds.json` by the real store): its
  // starting value until calibration drifts it. A store that keeps no
  // thresholds answers the starting values, absent for a name outside the
  // table; the real store registers such a name at 1.0.
  virtual std::optional<double> get_threshold(std::string_view name) { return threshold_starting_value(name); }

  // The starting value of a threshold of `decision_thresholds()`; absent for
  // any other name.
  static std::optional<double> threshold_starting_value(std::string_view name);

  // Appends one outcome (applied, correct) to a decision threshold's history
  // and lets the threshold drift. A store that keeps no thresholds ignores it.
  virtual void record_outcome(std::string_view name, bool applied, bool correct) {
    (void)name;
    (void)applied;
    (void)correct;
  }
  // The trade's features from a feedback record, the closing trader state and
  // the agent decision contract: {entry_features, outcome}. A store that
  // cannot extract answers an empty map.
  virtual Json extract_trade_features(const Json& feedback, const Json& state_before_close, const Json& agent_contract) {
    (void)feedback;
    (void)state_before_close;
    (void)agent_contract;
    return Json::object();
  }
  // Validates the pending agent judgments of the trade's agent direction
  // against a closed trade ({side, pnl, agent_direction, price_drift_pct,
  // aligned_win_rate, counter_win_rate}); true when at least one was marked.
  // Nothing without a store.
  virtual bool auto_validate_latest_judgment(const Json& trade) {
    (void)trade;
    return false;
  }
  // Writes the trade's knowledge note. Nothing without a store.
  virtual void write_trade_note(const Json& entry_features, const Json& outcome) {
    (void)entry_features;
    (void)outcome;
  }

  // ---- learning cycles, lessons, the learning page, calibration ----

  // Runs the learning rings once in the caller's thread: {ring2_triggered,
  // ring3_triggered, ring2_result, ring3_result, trade_count}. A store that
  // keeps no trades runs nothing.
  virtual Json run_learning_cycles() {
    return Json{{"ring2_triggered", false}, {"ring3_triggered", false}, {"ring2_result", Json::object()},
                {"ring3_result", Json::object()}, {"trade_count", 0}};
  }
  // Asks for a ring run on the store's learning worker and returns at once:
  // one run at a time, and a request during a run leaves one more run to
  // follow. Nothing without a store.
  virtual void request_learning_cycles() {}
  // The learning page's payload. Without a store: not available.
  virtual Json build_learning_dashboard() {
    return Json{{"available", false}, {"error", "learning store not available"}};
  }
  // Enforces a pending loss lesson / returns it to pending; false when the
  // update fails or there is no store.
  virtual bool apply_lesson(std::string_view lesson_type) {
    (void)lesson_type;
    return false;
  }
  virtual bool dismiss_lesson(std::string_view lesson_type) {
    (void)lesson_type;
    return false;
  }
  // A model's raw direction confidence replaced by the accuracy validated
  // judgments of similar confidence achieved: {calibrated, bin_n,
  // bin_accuracy, used_fallback[, fallback_reason]}. Without a store the
  // raw value (0 or absent as 0.5) limited to [0, 1], with the reason
  // "insufficient_data".
  virtual Json calibrate_llm_confidence(std::optional<double> raw_confidence);
  // The leaderboard's factors present in a signal's context as a report
  // {top_matches, bottom_matches, adjustment, top_factor_names,
  // bottom_factor_names}; {error: "no factor data"} without a store.
  virtual Json get_factor_adjustment_report(const Json& signal_context) {
    (void)signal_context;
    return Json{{"error", "no factor data"}};
  }
  // {win_rate, n, avg_pnl, net_pnl, avg_win, avg_loss, profit_factor,
  // reliable} of the decided trades of a regime, session and agent direction
  // (the conditions form below with those three).
  virtual Json query_composite_win_rate(std::string_view regime, std::string_view session, std::string_view direction,
                                        int min_samples) {
    return query_composite_win_rate(Json{{"regime", std::string(regime)}, {"session", std::string(session)}, {"agent_direction", std::string(direction)}},
                                    min_samples);
  }
  // The same over named conditions (regime, session, side, agent_direction,
  // agent_aligned, strategy_id, risk_level, macro_authority, exit_reason;
  // null, empty, UNKNOWN and NONE values and other names are skipped).
  // Without trades: win_rate 0.5, n 0, reliable false.
  virtual Json query_composite_win_rate(const Json& conditions, int min_samples) {
    (void)conditions;
    (void)min_samples;
    return empty_composite_win_rate();
  }
  static Json empty_composite_win_rate() {
    return Json{{"win_rate", 0.5}, {"n", 0},          {"avg_pnl", 0.0},       {"net_pnl", 0.0},
                {"avg_win", 0.0},  {"avg_loss", 0.0}, {"profit_factor", 0.0}, {"reliable", false}};
  }

  // The factor scores ordered by importance, highest first: maps with
  // `feature`, `importance_score`, `trend` (stable, improving, warning,
  // critical) and `change_pct` against the last saved snapshot. Empty
  // without a store.
  virtual Json factor_summary() { return Json::array(); }
  // The Commander's lesson block: the active lessons of a context (regime,
  // session, side) with the low-experience opportunities, as prompt text;
  // empty without a store or without lessons and opportunities.
  virtual std::string lesson_prompt_block(std::string_view regime, std::string_view session, std::string_view side) {
    (void)regime;
    (void)session;
    (void)side;
    return "";
  }

  // ---- judgments and regime changes ----

  // Inserts one Commander judgment (the judgment feature keys, plus
  // judged_at, valid_until, expired, disempowered, perspective and
  // voting_round_id); judged_at defaults to now. The row id, absent on error.
  virtual std::optional<long long> record_judgment(const Json& judgment) {
    (void)judgment;
    return std::nullopt;
  }
  // One perspective vote of a Commander round: the judgment with its
  // perspective (first 20 characters) and the round's id.
  virtual std::optional<long long> record_judgment_vote(const Json& judgment, std::string_view perspective,
                                                        std::string_view voting_round_id) {
    (void)judgment;
    (void)perspective;
    (void)voting_round_id;
    return std::nullopt;
  }
  // Marks the pending judgments made at `judged_at` correct or wrong and
  // credits their perspectives; false only on a database error.
  virtual bool validate_judgment(std::string_view judged_at, bool direction_correct, double price_drift_pct = 0.0,
                                 std::optional<double> aligned_win_rate = std::nullopt,
                                 std::optional<double> counter_win_rate = std::nullopt) {
    (void)judged_at;
    (void)direction_correct;
    (void)price_drift_pct;
    (void)aligned_win_rate;
    (void)counter_win_rate;
    return false;
  }
  // Times out the judgments pending for more than `max_age_hours`; how many.
  virtual int validate_stale_judgments(double max_age_hours = 8.0) {
    (void)max_age_hours;
    return 0;
  }
  // Credits one validated judgment to a perspective in a regime ("" = all).
  virtual bool update_perspective_stats(std::string_view perspective, std::string_view regime, bool correct) {
    (void)perspective;
    (void)regime;
    (void)correct;
    return false;
  }
  // Fills the returns (and after 8 hours the verdict) of the regime change
  // made at `trigger_time`; true when a row was updated.
  virtual bool validate_regime_transition(std::string_view trigger_time, double current_price,
                                          double reference_price = 0.0) {
    (void)trigger_time;
    (void)current_price;
    (void)reference_price;
    return false;
  }

  // ---- queries (defaults: the answers of an empty or unreachable store) ----

  virtual Json query_recent_trades(int n = 20) {
    (void)n;
    return Json::array();
  }
  virtual Json query_recent_closed_trades(int n = 100) {
    (void)n;
    return Json::array();
  }
  virtual Json query_by_regime_session() { return Json::array(); }
  // {n, win_rate} of the trades with low <= feature < high.
  virtual Json query_win_rate_by_bucket(std::string_view feature, double low, double high) {
    (void)feature;
    (void)low;
    (void)high;
    return Json{{"n", 0}, {"win_rate", 0.0}};
  }
  virtual Json query_judgment_accuracy(std::string_view direction = "") {
    (void)direction;
    return Json{{"n", 0}, {"accuracy", 0.0}, {"avg_confidence", 0.0}};
  }
  virtual Json query_recent_judgment_cases(std::string_view regime = "", int limit = 5) {
    (void)regime;
    (void)limit;
    return Json::array();
  }
  virtual Json query_regime_transition_stats() { return Json::array(); }
  // Row counts of trade_events, agent_judgments and regime_transitions; -1
  // for a table that cannot be counted.
  virtual Json table_sizes() { return Json{{"trade_events", -1}, {"agent_judgments", -1}, {"regime_transitions", -1}}; }
  virtual Json get_strategy_win_rate(std::string_view strategy_id, std::string_view regime = "", int limit = 20) {
    (void)strategy_id;
    (void)regime;
    (void)limit;
    return Json{{"win_rate", 0.5}, {"profit_factor", 1.0}, {"trade_count", 0}, {"is_cold", false},
                {"pnl_list", Json::array()}};
  }
  // {n, win_rate (null below 3 trades), trades, reliable (n >= 5)}.
  virtual Json get_strategy_regime_stats(std::string_view strategy_id, std::string_view regime, int limit = 20) {
    (void)strategy_id;
    (void)regime;
    (void)limit;
    return Json{{"n", 0}, {"win_rate", nullptr}, {"trades", 0}, {"reliable", false}};
  }
  virtual Json get_regime_llm_trust(std::string_view regime) {
    (void)regime;
    return Json{{"regime_accuracy", 0.5}, {"regime_count", 0}, {"llm_accuracy", 0.5}, {"llm_count", 0},
                {"trust_regime", false},  {"trust_llm", false},  {"sufficient_data", false}};
  }
  // Perspective -> weight (technical, macro and feedback at least, 1.0 each).
  virtual Json get_perspective_weights(std::string_view regime = "", int min_samples = 5) {
    (void)regime;
    (void)min_samples;
    return Json{{"technical", 1.0}, {"macro", 1.0}, {"feedback", 1.0}};
  }
  // The judgment keys of a Commander result over its market map. Empty
  // without a store.
  virtual Json extract_judgment_features(const Json& judgment, const Json& market) {
    (void)judgment;
    (void)market;
    return Json::object();
  }
};

// The stand-in while no store is installed: records nothing, and every
// strategy's performance multiplier is the neutral 1.0.
class UnavailableLearningStore final : public LearningStore {
 public:
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  std::optional<long long> record_trade(const Json&, const Json&) override { return std::nullopt; }
};

// The installed store (never null: the unavailable one until a store is
// installed).
LearningStore& get_brain();
// Installs a store (nullptr restores the unavailable one); returns the
// previous one.
std::shared_ptr<LearningStore> set_learning_store(std::shared_ptr<LearningStore> store);

// Installs a store for its own lifetime and puts the previous one back, so a
// failed test cannot leave its store behind.
class LearningStoreGuard {
 public:
  explicit LearningStoreGuard(std::shared_ptr<LearningStore> store) : prev_(set_learning_store(std::move(store))) {}
  ~LearningStoreGuard() { set_learning_store(prev_); }
  LearningStoreGuard(const LearningStoreGuard&) = delete;
  LearningStoreGuard& operator=(const LearningStoreGuard&) = delete;

 private:
  std::shared_ptr<LearningStore> prev_;
};

// get_brain().record_regime_transition, with any exception read as "no row".
// While a RegimeTransitionBatch is open on the calling thread the row joins
// the batch instead (stamped now) and the answer is absent: its id is known
// only once the batch is written.
std::optional<long long> record_regime_transition(std::string_view from_regime, std::string_view to_regime,
                                                  double confidence = 0.0);

// Gathers the regime rows the calling thread records while it lives and
// writes them at its end through get_brain().record_regime_transitions, in
// the order and with the times they were recorded: a reading that classifies
// several windows at once pays for one write. A batch opened inside another
// joins the outer one. A failed write records nothing and is logged once; it
// never throws.
class RegimeTransitionBatch {
 public:
  RegimeTransitionBatch();
  ~RegimeTransitionBatch();
  RegimeTransitionBatch(const RegimeTransitionBatch&) = delete;
  RegimeTransitionBatch& operator=(const RegimeTransitionBatch&) = delete;
};
// get_brain().record_trade, the same way.
std::optional<long long> record_trade(const Json& entry_features, const Json& outcome);
// get_brain().correct_trade_outcome, with any exception read as false.
bool correct_trade_outcome(long long ticket, double exit_price, double pnl);

// get_brain().get_strategy_performance_multiplier, with any exception or a
// value that is not a finite number read as 1.0.
double get_strategy_performance_multiplier(std::string_view strategy_id, std::string_view regime = "");

// get_brain().get_active_avoidance_rules, with any exception or an answer
// that is not a list read as an empty list.
Json get_active_avoidance_rules();
// get_brain().query_win_rate, with any exception or an answer that is not a
// map read as all zeros.
Json query_win_rate(const Json& conditions);
// get_brain().get_threshold: the store's value of a threshold, or its
// starting value when the store throws or answers something that is not a
// finite number; absent for a name the engine does not know.
std::optional<double> get_threshold(std::string_view name);
// get_brain().record_outcome, with any exception ignored (logged once).
void record_outcome(std::string_view name, bool applied, bool correct);

// Threshold feedback of one closed trade (`side`, `pnl`, `meta_override`):
// an override naming VETO, PENALTY or BOOST (any case) records one applied
// outcome of veto_win_rate, penalty_win_rate or boost_win_rate; any other
// records all three as not applied. The outcome is correct when pnl > 0.
void record_trade_feedback_for_thresholds(const Json& outcome);

// The Wilson score interval bound of k successes in n trials at z: the lower
// bound (at least 0), or the upper one (at most 1); 0.0 when n <= 0.
double _wilson_bound(double k, double n, double z, bool upper = false);

}  // namespace pelmora::core
