#pragma once
// A trading brain on a temporary application folder, installed as the
// process's learning store for the test, with the clock held still, and a
// few builders of stored rows.

#include <cstdio>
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

// Writes closed trades of a chosen regime, session, side and outcome into a
// store, each with its own open time (a minute apart, newest last).
class TradeSeeder {
 public:
  explicit TradeSeeder(TradingBrain& brain) : brain_(brain) {}
  // `count` trades of which the first `wins` won (pnl +win_pnl, else
  // -loss_pnl); `extra` entry columns ride along.
  void add(int count, int wins, const std::string& regime, const std::string& session, const Json& extra = Json::object(),
           const std::string& side = "BUY", double win_pnl = 10.0, double loss_pnl = 10.0) {
    for (int i = 0; i < count; ++i) {
      const int minute = next_++;
      char opened[32];
      std::snprintf(opened, sizeof opened, "2026-01-%02dT%02d:%02d:00", 1 + minute / 1440, minute / 60 % 24, minute % 60);
      Json entry = trade_entry(extra.value("strategy_id", std::string("ema_macd")), side, regime, session, opened);
      for (const auto& [k, v] : extra.items()) entry[k] = v;
      entry["ticket"] = 1000 + minute;
      const double pnl = i < wins ? win_pnl : -loss_pnl;
      brain_.record_trade(entry, trade_outcome(pnl, opened));
    }
  }
  int written() const { return next_; }

 private:
  TradingBrain& brain_;
  int next_ = 0;
};

}  // namespace pelmora::learning::testing
