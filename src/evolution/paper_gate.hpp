#pragma once
// The paper trading gate: simulated trades per strategy, one session record
// per strategy, and the step from trust level "paper" to "live_reduced" once
// no blocker is left.
//
// Files in the storage root's `logs`:
//   paper_trading_gate.json       strategy id -> session, replaced whole
//                                 (atomically) after every change, ASCII
//   paper_trading_ledger.ndjson   one paper trade per line, appended under
//                                 the journal lock, never trimmed
// An unbounded profit factor never reaches a file as a bare infinity; the
// session file holds only finite numbers.
//
// One gate object per process, not for concurrent use.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::evolution {

struct PaperGateConfig {
  long long min_trades = 15;
  double min_win_rate = 40.0;
  double min_profit_factor = 1.2;
  double max_drawdown_pct = 30.0;
  long long min_days_in_paper = 2;  // recorded; no check applies it
  double contract_size = 100.0;
  double lots = 0.05;
  double min_pnl = 0.0;  // applied only when above 0
};

// A strategy id without a session.
class PaperSessionMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PaperTradingGate {
 public:
  explicit PaperTradingGate(PaperGateConfig config = {});

  Json start_paper(const std::string& strategy_id);
  Json stop_paper(const std::string& strategy_id);
  Json feed_signal_result(const std::string& strategy_id, const std::string& action, const std::string& side,
                          double entry, double exit_price, double pnl, long long entry_bar = 0,
                          long long exit_bar = 0, double confidence = 0.0);
  // std::invalid_argument "Cannot promote <id>: <blockers>" when blocked.
  Json promote_to_live_reduced(const std::string& strategy_id);

  std::optional<Json> status(const std::string& strategy_id) const;
  std::vector<std::string> list_active() const;
  std::vector<std::string> list_promotable() const;
  void reset(const std::string& strategy_id);

  // The session's profit factor: +infinity when it has trades and no loss.
  static double profit_factor(const Json& session);
  // Blocker texts in their order.
  std::vector<std::string> blockers(const Json& session) const;

 private:
  void recheck(Json& session) const;
  void save() const;
  Json& session_or_throw(const std::string& strategy_id);

  PaperGateConfig config_;
  Json sessions_ = Json::object();
};

}  // namespace pelmora::evolution
