#pragma once
// The trading brain: the learning store on SQLite (`trading_brain.db` in the
// `learning` folder of the data folder), shared by every process of the
// engine. It keeps every closed trade with its entry context
// (`trade_events`), the Commander's judgments and their later verdicts
// (`agent_judgments`), regime changes (`regime_transitions`) and
// per-perspective judgment accuracy (`prompt_perspective_stats`); it answers
// the trading path's questions about them, keeps the self-calibrating
// decision thresholds and extracts trade and judgment features.
//
// Connections: one per thread, opened on first use with write-ahead logging,
// synchronous NORMAL, foreign keys off and a busy time-out of 10 s; every
// write commits at once. Values are always bound, never written into SQL;
// column names a caller passes are checked against the table's columns.
//
// Failures: no operation throws. A write that fails answers absent or
// false, a query its documented empty answer. A database that cannot be
// opened or initialised (not a database, no space, a read-only folder)
// makes the store answer as the unavailable one, logged once per process.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/named_thread.hpp"
#include "core/learning_store.hpp"
#include "learning/decision_thresholds.hpp"

namespace pelmora::positions {
class StateDb;
}

namespace pelmora::learning {

// A trading brain whose first opening failed (a full disk) is opened again
// after this many seconds.
inline constexpr double kBrainReopenSeconds = 10.0;

// The data columns of `trade_events` (all but id and created_at), in table
// order.
const std::vector<std::string_view>& trade_event_columns();
// True for one of those columns.
bool is_trade_event_column(std::string_view name);

// <data>/learning/trading_brain.db
std::filesystem::path default_brain_path();

class TradingBrain final : public core::LearningStore {
 public:
  // On `db_path`, else on the default path (resolved at first use). The
  // thresholds file lies beside the database.
  explicit TradingBrain(std::optional<std::filesystem::path> db_path = std::nullopt);
  ~TradingBrain() override;
  TradingBrain(const TradingBrain&) = delete;
  TradingBrain& operator=(const TradingBrain&) = delete;

  std::filesystem::path db_path();
  // False once the database could not be opened or initialised.
  bool available();
  // The calling thread's connection, for sibling modules' own statements;
  // throws when the store is unavailable.
  positions::StateDb& connection();
  // Closes the calling thread's connection; the next use opens a new one.
  void close();
  DecisionThresholds& thresholds();

  // ---- writes ----
  std::optional<long long> record_trade(const Json& entry_features, const Json& outcome) override;
  bool correct_trade_outcome(long long ticket, double exit_price, double pnl) override;
  std::optional<long long> record_judgment(const Json& judgment) override;
  std::optional<long long> record_judgment_vote(const Json& judgment, std::string_view perspective,
                                                std::string_view voting_round_id) override;
  bool validate_judgment(std::string_view judged_at, bool direction_correct, double price_drift_pct = 0.0,
                         std::optional<double> aligned_win_rate = std::nullopt,
                         std::optional<double> counter_win_rate = std::nullopt) override;
  // Marks only the pending judgments it reads (by id), not every row that
  // shares their time.
  bool auto_validate_latest_judgment(const Json& trade) override;
  int validate_stale_judgments(double max_age_hours = 8.0) override;
  bool update_perspective_stats(std::string_view perspective, std::string_view regime, bool correct) override;
  std::optional<long long> record_regime_transition(std::string_view from_regime, std::string_view to_regime,
                                                    double confidence = 0.0) override;
  // The rows in one write transaction through one prepared statement; on any
  // error none is kept.
  void record_regime_transitions(std::span<const core::RegimeTransitionRow> rows) override;
  bool validate_regime_transition(std::string_view trigger_time, double current_price,
                                  double reference_price = 0.0) override;

  // ---- queries ----
  Json query_win_rate(const Json& conditions) override;
  Json query_recent_trades(int n = 20) override;
  Json query_recent_closed_trades(int n = 100) override;
  Json query_by_regime_session() override;
  Json query_win_rate_by_bucket(std::string_view feature, double low, double high) override;
  Json query_judgment_accuracy(std::string_view direction = "") override;
  Json query_recent_judgment_cases(std::string_view regime = "", int limit = 5) override;
  Json query_regime_transition_stats() override;
  Json table_sizes() override;
  Json get_strategy_win_rate(std::string_view strategy_id, std::string_view regime = "", int limit = 20) override;
  double get_strategy_performance_multiplier(std::string_view strategy_id, std::string_view regime = "") override;
  Json get_strategy_regime_stats(std::string_view strategy_id, std::string_view regime, int limit = 20) override;
  Json get_regime_llm_trust(std::string_view regime) override;
  using core::LearningStore::query_composite_win_rate;
  Json query_composite_win_rate(const Json& conditions, int min_samples) override;
  Json get_perspective_weights(std::string_view regime = "", int min_samples = 5) override;
  Json get_active_avoidance_rules() override;

  // ---- thresholds and features ----
  std::optional<double> get_threshold(std::string_view name) override;
  void record_outcome(std::string_view name, bool applied, bool correct) override;
  Json extract_trade_features(const Json& feedback, const Json& state_before_close, const Json& agent_contract) override;
  Json extract_judgment_features(const Json& judgment, const Json& market) override;

  // ---- knowledge notes, learning cycles, lessons, the learning page ----
  void write_trade_note(const Json& entry_features, const Json& outcome) override;
  Json run_learning_cycles() override;
  // The run happens on this store's learning worker (the named thread
  // "learning-rings"); errors are logged at warning level. After the rings
  // the worker runs one lesson reflection when closed trades lie past the
  // reflection cursor (its model calls stay off the trading path).
  void request_learning_cycles() override;
  // Waits up to `seconds` until no ring run is under way or asked for; true
  // when the worker is idle.
  bool wait_learning_idle(double seconds);
  Json build_learning_dashboard() override;
  bool apply_lesson(std::string_view lesson_type) override;
  bool dismiss_lesson(std::string_view lesson_type) override;
  Json calibrate_llm_confidence(std::optional<double> raw_confidence) override;
  Json get_factor_adjustment_report(const Json& signal_context) override;
  // Scored again only when a trade was recorded since the last summary
  // (keyed on the newest trade id); the trends are read afresh each time.
  Json factor_summary() override;
  std::string lesson_prompt_block(std::string_view regime, std::string_view session, std::string_view side) override;

 private:
  // The calling thread's connection; nullptr when the store is unavailable.
  positions::StateDb* connection_or_null();
  void initialise(positions::StateDb& db);
  // Marks the pending judgments of `ids` and credits their perspectives;
  // how many were marked, absent on a database error.
  std::optional<int> validate_judgment_rows(const std::vector<long long>& ids, bool direction_correct,
                                            double price_drift_pct, std::optional<double> aligned_win_rate,
                                            std::optional<double> counter_win_rate);

  const std::uint64_t id_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::mutex mu_;
  std::optional<std::filesystem::path> path_;
  // The first opening that makes the tables; one that failed (a full disk)
  // is tried again kBrainReopenSeconds later, so the store serves again
  // once the disk has room, without a restart.
  std::mutex open_mu_;
  bool initialised_ = false;
  std::optional<double> reopen_at_;  // monotonic seconds
  std::atomic<bool> available_{true};
  std::unique_ptr<DecisionThresholds> thresholds_;
  // The learning worker: one thread for the store's life, started at the
  // first request; a run asked for, a run under way, and the end of the
  // store.
  std::mutex rings_mu_;
  std::condition_variable rings_cv_;
  bool rings_pending_ = false;
  bool rings_running_ = false;
  bool rings_closing_ = false;
  std::shared_ptr<base::NamedThread> rings_worker_;
  // The factor scores of the Commander's summary, kept until the newest
  // trade id changes (scoring reads every trade).
  std::mutex factor_mu_;
  long long factor_key_ = -1;
  Json factor_scores_;
};

}  // namespace pelmora::learning
