#pragma once
// A trading brain on a temporary application folder, installed as the
// process's learning store for the test, with the clock held still, and a
// few builders of stored rows.

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "core/app_paths.hpp"
#include "core/learning_store.hpp"
#include "learning/brain_rows.hpp"
#include "learning/trading_brain.hpp"
#include "positions/state_db.hpp"
#include "support/test_support.hpp"

namespace pelmora::learning::testing {

class BrainFixture {
 public:
  BrainFixture()
      : brain_(std::make_shared<TradingBrain>()), guard_(brain_) {}
  TradingBrain& brain() { return *brain_; }
  const std::shared_ptr<TradingBrain>& shared() const { return brain_; }
  std::filesystem::path learning_dir() const { return core::get_data_dir() / "learning"; }
  base::ManualClock& clock() { return clock_.clock(); }
  // One value of the first row a statement answers.
  Json scalar(const std::string& sql) {
    auto stmt = brain_->connection().prepare(sql);
    if (!stmt.step()) return Json();
    return row_json(stmt).begin().value();
  }
  Json rows(const std::string& sql) {
    auto stmt = brain_->connection().prepare(sql);
    return rows_json(stmt);
  }

 private:
  pelmora::testing::AppDirFixture app_;
  pelmora::testing::ClockGuard clock_;
  std::shared_ptr<TradingBrain> brain_;
  core::LearningStoreGuard guard_;
};

// A closed trade's two maps as the position book passes them.
inline Json trade_entry(const std::string& strategy, const std::string& side, const std::string& regime,
                        const std::string& session, const std::string& opened_at, const std::string& agent = "") {
  return Json{{"strategy_id", strategy}, {"side", side},   {"regime", regime},
              {"session", session},      {"opened_at", opened_at}, {"agent_direction", agent}};
}
inline Json trade_outcome(double pnl, const std::string& closed_at) {
  return Json{{"closed_at", closed_at}, {"pnl", pnl}, {"is_win", pnl > 0 ? 1 : 0}, {"pnl_atr", pnl / 10.0}};
}

}  // namespace pelmora::learning::testing
