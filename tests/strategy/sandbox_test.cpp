/*
 * Replays hand-made price bars through the strategy sandbox and checks the fills, statistics,
 * guards and score it reports. A scripted plug-in answers by bar index and records which bars it
 * was asked about, so the tests can check the order of events as well as the results. An intent
 * given on one bar is filled at the open of the next, stops and targets are tested from that entry
 * bar on, and a position still open at the end closes at the last close. With default lots, one
 * point of price is worth 10 in profit or loss.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "strategy/sandbox.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::strategy;

// A plug-in that answers from a script of intents keyed by bar index.
class ScriptedPlugin : public StrategyPlugin {
 public:
  // When left empty, the plug-in answers with a default intent, which suits tests that expect not
  // to be asked at all.
  std::function<StrategyIntent(const MarketSnapshot&)> answer;
  std::vector<long long> asked;
  std::vector<size_t> seen_bars;
  int manifest_calls = 0, init_calls = 0;
  std::optional<StrategyInitContext> ctx;

  StrategyManifest manifest() override {
    ++manifest_calls;
    StrategyManifest m;
    m.strategy_id = "fixture";
    m.version = "2.0.0";
    return m;
  }
  void initialize(const StrategyInitContext& c) override {
    ++init_calls;
    ctx = c;
  }
  StrategyIntent on_market_snapshot(const MarketSnapshot& s) override {
    // at() throws if the sandbox leaves out bar_index, so a missing indicator cannot be mistaken
    // for bar 0.
    asked.push_back(s.indicators.at("bar_index").get<long long>());
    seen_bars.push_back(s.bars.size());
    return answer ? answer(s) : StrategyIntent{};
  }
  StrategyRiskOpinion on_risk_check(const StrategyIntent&, const PortfolioStateView&) override {
    ADD_FAILURE() << "the sandbox never asks for a risk opinion";
    return {};
  }
  void shutdown() override { ADD_FAILURE() << "the sandbox never shuts a plug-in down"; }
};

Json bar(long long t, double o, double h, double l, double c) {
  return {{"time", t}, {"open", o}, {"high", h}, {"low", l}, {"close", c}};
}

StrategyIntent intent(const std::string& action, const std::string& side, Json entry = Json::object(),
                      Json exit = Json::object()) {
  StrategyIntent i;
  i.strategy_id = "fixture";
  i.action = action;
  i.side = side;
  i.entry_plan = std::move(entry);
  i.exit_plan = std::move(exit);
  return i;
}

TEST(SandboxDrawdown, CountsFallsFromEveryRunningPeak) {
  struct Case {
    std::vector<double> curve;
    double dd;
  };
  // The peak is the highest value so far, not the final one: 10000 to 5000 counts as 50% although
  // 12000 follows. With two falls the larger wins, 10% against 1000 / 12000 = 8.33%. A peak of
  // zero yields 0 instead of a division by zero.
  for (const auto& c : {Case{{}, 0.0}, Case{{10000.0}, 0.0}, Case{{10000, 5000, 12000}, 50.0},
                        Case{{10000, 9000, 12000, 11000}, 10.0}, Case{{10000, 12000, 6000, 13000}, 50.0},
                        Case{{0, -5, -10}, 0.0}, Case{{100, 110, 121}, 0.0}})
    EXPECT_DOUBLE_EQ(equity_max_drawdown_pct(c.curve), c.dd) << ::testing::PrintToString(c.curve);
}

TEST(SandboxSharpe, EdgeCases) {
  EXPECT_EQ(equity_sharpe_ratio({10000}, "M5"), 0.0);
  EXPECT_EQ(equity_sharpe_ratio({10000, 10000, 10000}, "M5"), 0.0);  // mean 0
  // A return is relative to the previous equity, so a step starting from zero has none.
  EXPECT_EQ(equity_sharpe_ratio({0, 100}, "M5"), 0.0);               // no usable return
  EXPECT_EQ(bars_per_day("H4"), 6);
  // W1 gets the same count as five-minute bars, 24 * 60 / 5 = 288, rather than a fraction of a
  // day.
  EXPECT_EQ(bars_per_day("W1"), 288);
}

TEST(Sandbox, HandComputedReport) {
  auto p = std::make_shared<ScriptedPlugin>();
  p->answer = [](const MarketSnapshot& s) {
    switch (s.indicators.at("bar_index").get<long long>()) {
      // The target is given as text and must be read as 110. In the sell at bar 4 the entry plan's
      // zero stop counts as not set, so 112 is taken from the exit plan, along with the target.
      case 2: return intent("OPEN", "BUY", {{"sl", 95}, {"tp", "110"}});
      case 4: return intent("SELL", "SELL", {{"sl", 0}}, {{"sl", 112}, {"tp", 100}});
      case 6: return intent("BUY", "BUY");
      default: return intent("HOLD", "");
    }
  };
  Json bars = Json::array({bar(1000, 100, 100, 100, 100), bar(2000, 100, 100, 100, 100), bar(3000, 100, 100, 100, 100),
                           bar(4000, 101, 105, 99, 104),  // buy enters at 101, no exit
                           bar(5000, 104, 111, 103, 109),  // take-profit 110: +90; sell signal
                           bar(6000, 108, 113, 107, 112),  // sell enters 108, stop 112: -40
                           bar(7000, 112, 112, 112, 112),  // buy without levels
                           bar(8000, 112, 114, 110, 111)});  // closes at the last close: -10
  SandboxParams params;
  params.warmup_bars = 2;
  params.min_trades = 3;
  StrategySandbox sb(p, bars, params);
  // The constructor reads the manifest once and run() reads it a second time, so a plug-in must
  // tolerate repeated calls.
  EXPECT_EQ(p->manifest_calls, 1);
  Json r = sb.run();
  EXPECT_EQ(p->manifest_calls, 2);
  EXPECT_EQ(p->init_calls, 1);
  ASSERT_TRUE(p->ctx);
  EXPECT_EQ(p->ctx->strategy_id, "fixture");
  EXPECT_EQ(p->ctx->strategy_version, "2.0.0");
  EXPECT_EQ(p->ctx->config_revision, "sandbox");
  EXPECT_EQ(p->ctx->mode, "sandbox");
  EXPECT_EQ(p->ctx->timeframe, "M5");
  // Bar 3 is skipped because the buy is still open there. Bar 4 closes it and is asked about on
  // the same bar, and bar 7 is the last, with no next bar to fill on.
  EXPECT_EQ(p->asked, (std::vector<long long>{2, 4, 5, 6}));
  // At index i the plug-in sees i + 1 bars, so it never sees a price beyond the current one.
  EXPECT_EQ(p->seen_bars, (std::vector<size_t>{3, 5, 6, 7}));

  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total_trades", "wins", "losses", "total_pnl", "win_rate",
                                            "max_drawdown_pct", "sharpe_ratio", "avg_win", "avg_loss",
                                            "profit_factor", "score", "guards_tripped", "guard_events",
                                            "equity_curve", "trades"}));
  EXPECT_EQ(r["total_trades"], 3);
  EXPECT_EQ(r["wins"], 1);
  EXPECT_EQ(r["losses"], 2);
  EXPECT_DOUBLE_EQ(r["total_pnl"].get<double>(), 40.0);
  EXPECT_DOUBLE_EQ(r["win_rate"].get<double>(), 33.33);
  // The peak is 10090 and the low after it 10040: 50 / 10090 = 0.4955%, rounded to 0.5.
  EXPECT_DOUBLE_EQ(r["max_drawdown_pct"].get<double>(), 0.5);
  // The per-trade returns 0.009, -0.003964 and -0.000995 have a mean of 0.001347 and a population
  // deviation of 0.005546. Their ratio times the square root of 252 * 288 gives 65.43.
  EXPECT_DOUBLE_EQ(r["sharpe_ratio"].get<double>(), 65.43);
  EXPECT_DOUBLE_EQ(r["avg_win"].get<double>(), 90.0);
  EXPECT_DOUBLE_EQ(r["avg_loss"].get<double>(), -25.0);
  EXPECT_DOUBLE_EQ(r["profit_factor"].get<double>(), 1.8);
  // The value equals profit times win rate times ln(trades + 1): 40 * 0.3333 * ln 4 = 18.48.
  // min_trades was lowered to 3 above so that three trades are enough to be scored.
  EXPECT_DOUBLE_EQ(r["score"].get<double>(), 18.48);
  EXPECT_EQ(r["guards_tripped"], false);
  EXPECT_EQ(r["equity_curve"], Json::parse("[10000.0, 10090.0, 10050.0, 10040.0]"));
  EXPECT_EQ(r["trades"], Json::parse(R"([
    {"side":"BUY","entry":101.0,"exit":110.0,"sl":95.0,"tp":110.0,"pnl":90.0,"outcome":"WIN","entry_bar":3,"exit_bar":4},
    {"side":"SELL","entry":108.0,"exit":112.0,"sl":112.0,"tp":100.0,"pnl":-40.0,"outcome":"LOSS","entry_bar":5,"exit_bar":5},
    {"side":"BUY","entry":112.0,"exit":111.0,"sl":null,"tp":null,"pnl":-10.0,"outcome":"LOSS","entry_bar":7,"exit_bar":7}])"));
}

TEST(Sandbox, TooFewBarsVisitsNothing) {
  auto p = std::make_shared<ScriptedPlugin>();
  Json bars = Json::array();
  // With the default warm-up, 51 bars leave none to ask about, and every statistic must stay at
  // zero without dividing by the trade count.
  for (int i = 0; i < 51; ++i) bars.push_back(bar(i, 1, 1, 1, 1));
  Json r = StrategySandbox(p, bars).run();
  EXPECT_TRUE(p->asked.empty());
  EXPECT_EQ(r["total_trades"], 0);
  EXPECT_EQ(r["equity_curve"], Json::parse("[10000.0]"));
  EXPECT_EQ(r["max_drawdown_pct"], 0.0);
  EXPECT_EQ(r["sharpe_ratio"], 0.0);
  EXPECT_EQ(r["score"], 0.0);
  EXPECT_EQ(r["guards_tripped"], false);
}

TEST(Sandbox, LossStreakGuardStopsTheRun) {
  auto p = std::make_shared<ScriptedPlugin>();
  // Each buy fills at 100 and hits its stop on its own entry bar; the
  // plug-in is asked again on that bar and opens the next one.
  p->answer = [](const MarketSnapshot&) { return intent("OPEN", "BUY", {{"sl", 99}, {"tp", 200}}); };
  Json bars = Json::array();
  for (int i = 0; i < 20; ++i) bars.push_back(bar(i, 100, 100, 98, 100));
  SandboxParams params;
  params.warmup_bars = 1;
  Json r = StrategySandbox(p, bars, params).run();
  EXPECT_EQ(r["total_trades"], 5);
  EXPECT_EQ(r["guards_tripped"], true);
  // Entries fall on bars 2 to 6 and lose 10 each, so the fifth loss in a row comes on bar 6 at a
  // drawdown of 50 / 10000 = 0.5%. The guard acts before the plug-in is asked on that bar, which
  // is why 6 is missing from the list below.
  EXPECT_EQ(r["guard_events"], Json::parse(
      R"([{"bar":6,"reason":"loss guard tripped","consecutive_losses":5,"drawdown_pct":0.5}])"));
  EXPECT_EQ(p->asked, (std::vector<long long>{1, 2, 3, 4, 5}));
}

TEST(Sandbox, DrawdownGuardStopsTheRun) {
  // A win, then a loss of more than a quarter of the running peak.
  auto p = std::make_shared<ScriptedPlugin>();
  p->answer = [](const MarketSnapshot& s) {
    auto i = s.indicators.at("bar_index").get<long long>();
    if (i == 1) return intent("OPEN", "BUY", {{"sl", 1}, {"tp", 200}});
    if (i == 2) return intent("OPEN", "BUY", {{"sl", 1}, {"tp", 10000}});
    return intent("HOLD", "");
  };
  Json bars = Json::array({bar(0, 100, 100, 100, 100), bar(1, 100, 100, 100, 100), bar(2, 100, 250, 100, 100),
                           bar(3, 400, 400, 0, 5), bar(4, 5, 5, 5, 5), bar(5, 5, 5, 5, 5)});
  SandboxParams params;
  params.warmup_bars = 1;
  // A full lot makes a point worth 100, ten times the default, so that two trades can move the
  // equity far enough.
  params.lots = 1.0;
  Json r = StrategySandbox(p, bars, params).run();
  // +10000 (100 -> 200), then -39900 (400 -> 1): the fall from 20000 to -19900.
  EXPECT_EQ(r["total_trades"], 2);
  EXPECT_EQ(r["guards_tripped"], true);
  // The fall is measured against the peak: 39900 / 20000 = 199.5%. It can exceed 100 because
  // equity may go below zero.
  EXPECT_DOUBLE_EQ(r["max_drawdown_pct"].get<double>(), 199.5);
}

TEST(Sandbox, UnknownSideIsASellAndPluginErrorsReachTheCaller) {
  auto p = std::make_shared<ScriptedPlugin>();
  p->answer = [](const MarketSnapshot& s) {
    if (s.indicators.at("bar_index").get<long long>() == 1) return intent("OPEN", "SHORT", {{"tp", 90}});
    return intent("HOLD", "");
  };
  Json bars = Json::array({bar(0, 100, 100, 100, 100), bar(1, 100, 100, 100, 100), bar(2, 100, 100, 80, 95),
                           bar(3, 95, 95, 95, 95)});
  SandboxParams params;
  params.warmup_bars = 1;
  Json r = StrategySandbox(p, bars, params).run();
  ASSERT_EQ(r["trades"].size(), 1u);
  // The win is what proves the direction: selling at 100 with the target at 90 earns 100, whereas
  // a buy closed at 90 would lose.
  EXPECT_EQ(r["trades"][0]["outcome"], "WIN");
  EXPECT_DOUBLE_EQ(r["trades"][0]["pnl"].get<double>(), 100.0);

  p->answer = [](const MarketSnapshot&) -> StrategyIntent { throw std::runtime_error("boom"); };
  EXPECT_THROW(StrategySandbox(p, bars, params).run(), std::runtime_error);
}

TEST(Sandbox, ScoreNeedsTheMinimumTradeCount) {
  // Every bar after the warm-up opens a buy at 100 with stop 97.5 and target
  // 110 that closes on its own entry bar: +100 on a "W" bar, -25 on an "L"
  // bar. No loss streak reaches five.
  const std::string outcomes = "WWLWLWLWLW";
  struct Case {
    long long trades;
    double total_pnl, win_rate, score;
  };
  // Nine trades are five wins and four losses: 500 - 100 = 400, and 5 / 9 = 55.56%, yet the score
  // is 0 for want of trades. The tenth is a win, giving 500, 60% and 500 * 0.6 * ln 11 = 719.37.
  for (const auto& c : {Case{9, 400.0, 55.56, 0.0}, Case{10, 500.0, 60.0, 719.37}}) {
    SCOPED_TRACE(c.trades);
    auto p = std::make_shared<ScriptedPlugin>();
    p->answer = [&](const MarketSnapshot& s) {
      // Signals on bars 1 to c.trades fill on bars 2 to c.trades + 1, so this cut-off sets the
      // exact number of trades.
      if (s.indicators.at("bar_index").get<long long>() > c.trades) return intent("HOLD", "");
      return intent("OPEN", "BUY", {{"sl", 97.5}, {"tp", 110}});
    };
    Json bars = Json::array({bar(0, 100, 100, 100, 100), bar(1, 100, 100, 100, 100)});
    for (char o : outcomes) {
      const auto t = static_cast<long long>(bars.size());
      // The high or low only just touches the level, which must be enough to close the trade.
      bars.push_back(o == 'W' ? bar(t, 100, 110, 100, 100) : bar(t, 100, 100, 97.5, 100));
    }
    bars.push_back(bar(12, 100, 100, 100, 100));
    SandboxParams params;
    params.warmup_bars = 1;
    Json r = StrategySandbox(p, bars, params).run();
    EXPECT_EQ(r["total_trades"], c.trades);
    EXPECT_EQ(r["guards_tripped"], false);
    EXPECT_DOUBLE_EQ(r["total_pnl"].get<double>(), c.total_pnl);
    EXPECT_DOUBLE_EQ(r["win_rate"].get<double>(), c.win_rate);
    EXPECT_DOUBLE_EQ(r["score"].get<double>(), c.score);
  }
}

TEST(Sandbox, FlatTradeClosedAtTheLastBarIsALoss) {
  auto p = std::make_shared<ScriptedPlugin>();
  p->answer = [](const MarketSnapshot& s) {
    if (s.indicators.at("bar_index").get<long long>() == 1) return intent("OPEN", "BUY");
    return intent("HOLD", "");
  };
  Json bars = Json::array({bar(0, 100, 100, 100, 100), bar(1, 100, 100, 100, 100), bar(2, 100, 104, 96, 101),
                           bar(3, 101, 101, 99, 100)});
  SandboxParams params;
  params.warmup_bars = 1;
  Json r = StrategySandbox(p, bars, params).run();
  // Without levels the swing from 96 to 104 on the entry bar closes nothing, and the trade ends at
  // the last close of 100. Only a profit above zero counts as a win, so the zero result is a loss,
  // and with no losing amount to divide by the profit factor is reported as 0.
  EXPECT_EQ(r["trades"], Json::parse(R"([
    {"side":"BUY","entry":100.0,"exit":100.0,"sl":null,"tp":null,"pnl":0.0,"outcome":"LOSS","entry_bar":2,"exit_bar":3}])"));
  EXPECT_EQ(r["wins"], 0);
  EXPECT_EQ(r["losses"], 1);
  EXPECT_EQ(r["avg_loss"], 0.0);
  EXPECT_EQ(r["profit_factor"], 0.0);
  EXPECT_EQ(r["equity_curve"], Json::parse("[10000.0, 10000.0]"));
}
}  // namespace PELMORA_UNITY_ID
