// The offline backtest: indicator definitions against plain loops, the rule
// signal's edges, a hand-made table with known trades and P&L, the score
// and the trading ledger's correction factor.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "base/file_io.hpp"
#include "core/data_layer.hpp"
#include "evolution/offline_backtest.hpp"
#include "evolution/training_fixture.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

using std::optional;
// Marks an absent indicator value in the rows built by hand.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- plain reference loops of the indicator definitions ----

std::vector<optional<double>> ref_wilder(const std::vector<optional<double>>& x) {
  // The average starts at the first present value and then takes 13/14 of itself plus 1/14 of the
  // new one: 14 followed by 28 gives 13 + 2 = 15. Rows before the first value stay empty, and a
  // later gap repeats the last average.
  std::vector<optional<double>> out(x.size());
  optional<double> avg;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i]) avg = avg ? *avg * (13.0 / 14.0) + *x[i] / 14.0 : *x[i];
    out[i] = avg;
  }
  return out;
}

// Expected series, one entry per bar; an empty optional stands where the tested code must give
// NaN.
struct Reference {
  std::vector<optional<double>> ema9, ema21, rsi, atr, adx, upper, lower;
};

// Computes each indicator straight from its definition, without using the code under test. The
// table must hold at least one bar, since the first close is read unconditionally.
Reference reference(const BarTable& b) {
  const std::size_t n = b.size();
  Reference r;
  for (int span : {9, 21}) {
    auto& out = span == 9 ? r.ema9 : r.ema21;
    // Span 9 gives a weight of 2 / 10 = 0.2. The average is seeded with the first close, so row 0
    // equals that close and is not updated.
    double a = 2.0 / (span + 1), e = b.close[0];
    for (std::size_t i = 0; i < n; ++i) {
      if (i) e = a * b.close[i] + (1 - a) * e;
      out.push_back(e);
    }
  }
  // These start out empty. Row 0 has no previous bar, so only its true range is set, as high minus
  // low; the gains, losses and directional moves begin at row 1.
  std::vector<optional<double>> gain(n), loss(n), tr(n), pdm(n), mdm(n);
  for (std::size_t i = 0; i < n; ++i) {
    tr[i] = b.high[i] - b.low[i];
    if (!i) continue;
    const double d = b.close[i] - b.close[i - 1];
    gain[i] = d > 0 ? d : 0.0;
    loss[i] = d < 0 ? -d : 0.0;
    // The previous close is included so that a gap between two bars counts: a bar from 103 to 104
    // after a close of 100 has a range of 4, not 1.
    tr[i] = std::max({b.high[i] - b.low[i], std::fabs(b.high[i] - b.close[i - 1]), std::fabs(b.low[i] - b.close[i - 1])});
    // The up and down moves are taken independently, so a bar that widens on both sides
    // contributes to both.
    pdm[i] = std::max(b.high[i] - b.high[i - 1], 0.0);
    mdm[i] = std::max(b.low[i - 1] - b.low[i], 0.0);
  }
  auto g = ref_wilder(gain), l = ref_wilder(loss), sp = ref_wilder(pdm), sm = ref_wilder(mdm);
  r.atr = ref_wilder(tr);
  std::vector<optional<double>> dx(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Average gain 3 and average loss 1 give 100 - 100 / 4 = 75. Without a previous bar, or with
    // an average loss of zero, the value is a neutral 50, which also avoids the division by zero.
    r.rsi.push_back(g[i] && l[i] && *l[i] != 0 ? 100 - 100 / (1 + *g[i] / *l[i]) : 50.0);
    // The true range is set on every row, so its average can be dereferenced; the test for zero
    // guards the two divisions below.
    if (!sp[i] || !*r.atr[i]) continue;
    const double p = 100 * *sp[i] / *r.atr[i], m = 100 * *sm[i] / *r.atr[i];
    // When there is no downward movement the row gets no value, and the smoothing below carries
    // the last ADX forward.
    if (m != 0) dx[i] = 100 * std::fabs(p - m) / (p + m);
  }
  r.adx = ref_wilder(dx);
  for (std::size_t i = 0; i < n; ++i) {
    // The bands need 20 closes, so row 19 is the first that has them.
    if (i < 19) {
      r.upper.push_back(std::nullopt);
      r.lower.push_back(std::nullopt);
      continue;
    }
    double mean = 0, ss = 0;
    for (std::size_t k = i - 19; k <= i; ++k) mean += b.close[k] / 20;
    for (std::size_t k = i - 19; k <= i; ++k) ss += (b.close[k] - mean) * (b.close[k] - mean);
    // The squared deviations are divided by 19, not 20: this is the sample deviation of the
    // window.
    r.upper.push_back(mean + 2 * std::sqrt(ss / 19));
    r.lower.push_back(mean - 2 * std::sqrt(ss / 19));
  }
  return r;
}

TEST(OfflineIndicators, MatchPlainLoopsOfTheirDefinitions) {
  const BarTable bars = fixture::walk_bars(1500);
  const IndicatorTable t = compute_indicators(bars, 9, 21);
  const Reference r = reference(bars);
  // The members are references into t and r, so both must outlive the table.
  const struct {
    const char* name;
    const std::vector<double>& got;
    const std::vector<optional<double>>& want;
  } series[] = {{"ema_short", t.ema_short, r.ema9}, {"ema_long", t.ema_long, r.ema21}, {"rsi14", t.rsi14, r.rsi},
                {"atr14", t.atr14, r.atr},         {"adx", t.adx, r.adx},           {"bb_upper", t.bb_upper, r.upper},
                {"bb_lower", t.bb_lower, r.lower}};
  for (const auto& s : series) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(s.got.size(), bars.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
      if (!s.want[i]) {
        EXPECT_TRUE(std::isnan(s.got[i])) << i;
        continue;
      }
      // The tolerance is relative, with a floor of 1e-9 for values below 1, because the two
      // computations may round differently.
      ASSERT_NEAR(s.got[i], *s.want[i], 1e-9 * std::max(1.0, std::fabs(*s.want[i]))) << i;
    }
  }
  // Only the Bollinger window leaves rows undefined on this walk.
  const IndicatorTable kept = drop_undefined(t);
  // The first 19 rows go, so the first label kept must be that of bar 19 of the source table.
  EXPECT_EQ(kept.size(), bars.size() - 19);
  EXPECT_EQ(kept.label(0), bars.labels[19]);
}

TEST(OfflineIndicators, ShortTablesKeepNoRowAndScoreUnscored) {
  // 19 bars are one short of the band window and 20 give a single row. A lone row cannot complete
  // a trade, so the score is the -9999 marker and raw_score is left out.
  for (std::size_t n : {0u, 1u, 19u, 20u}) {
    SCOPED_TRACE(n);
    const BarTable bars = fixture::walk_bars(n);
    const IndicatorTable t = defined_indicators(bars, 9, 21);
    EXPECT_EQ(t.size(), n >= 20 ? n - 19 : 0u);
    const BacktestStats s = backtest_strategy(t, RuleParams{}, "/nonexistent/ledger.ndjson");
    EXPECT_EQ(s.total_trades, 0);
    EXPECT_EQ(s.to_json()["score"], Json(-9999));
    EXPECT_FALSE(s.to_json().contains("raw_score"));
  }
}

// ---- signals ----

IndicatorRow row(double adx, double rsi, double close, double ema_s, double ema_l, double upper = 0, double lower = 0,
                 double atr = 2.0) {
  // Fills the fields that decide a signal. The bands default to 0, which suits trend rows, where
  // they are not looked at. The ATR of 2 puts the default stop 2 and the default target 6 away
  // from the entry.
  IndicatorRow r;
  r.adx = adx;
  r.rsi14 = rsi;
  r.close = close;
  r.ema_short = ema_s;
  r.ema_long = ema_l;
  r.bb_upper = upper;
  r.bb_lower = lower;
  r.atr14 = atr;
  return r;
}

TEST(OfflineSignal, RegimeConditionsAndTheirEdges) {
  using core::Side;
  struct Case {
    const char* name;
    IndicatorRow r;
    // An ADX of 25 already means trend and 24.9 means range. Trend limits are strict: a buy needs
    // an RSI above 40 and below 70, and a sell fails at 60. Range limits are inclusive, at 30 on
    // the lower band and 70 on the upper.
    Side want;
  } cases[] = {
      {"trend buy", row(30, 50, 101, 100, 99), Side::buy},
      {"trend buy at RSI 70 is none", row(30, 70, 101, 100, 99), Side::none},
      {"trend buy at RSI 40 is none", row(30, 40, 101, 100, 99), Side::none},
      {"trend buy needs close above the short EMA", row(30, 50, 99.9, 100, 99), Side::none},
      {"trend sell", row(25, 59.9, 99, 100, 101), Side::sell},
      {"trend sell at RSI 60 is none", row(25, 60, 99, 100, 101), Side::none},
      {"range buy at the lower band", row(24.9, 30, 95, 100, 100, 110, 95), Side::buy},
      {"range buy needs a positive band", row(24.9, 30, -1, 100, 100, 110, 0), Side::none},
      {"range sell at RSI 70 on the upper band", row(10, 70, 110, 100, 100, 110, 90), Side::sell},
      {"range conditions do not fire in a trend", row(25, 70, 110, 100, 100, 110, 90), Side::none},
      {"trend conditions do not fire in a range", row(24, 50, 101, 100, 99), Side::none},
      {"absent ADX reads 0: a range", row(kNaN, 75, 111, 100, 100, 110, 90), Side::sell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RuleSignal s = detect_signal(c.r, RuleParams{});
    EXPECT_EQ(s.side, c.want);
    // The action must agree with the side: hold exactly when there is none.
    EXPECT_EQ(s.action, c.want == Side::none ? core::Action::hold : core::Action::open);
  }
}

TEST(OfflineSignal, LevelsFromTheAtrRoundedToThreeDecimals) {
  RuleParams p;
  p.sl_atr = 1.5;
  p.tp_atr = 2.5;
  // The distances are 1.5 and 2.5 times 1.1111, about 1.667 and 2.778. Taken from the unrounded
  // entry they give 1998.4568 and 2002.9012, and each level is rounded to three decimals at the
  // end.
  RuleSignal buy = detect_signal(row(30, 50, 2000.12345, 2000, 1999, 0, 0, 1.1111), p);
  EXPECT_EQ(buy.to_json(), Json::parse(R"({"action": "OPEN", "side": "BUY", "regime": "WEAK_TREND", "entry": 2000.123,
                                           "sl": 1998.457, "tp": 2002.901, "confidence": 0.7})"));
  // Without an ATR the distances use 3.0.
  RuleSignal sell = detect_signal(row(10, 80, 120, 100, 100, 110, 90, kNaN), RuleParams{});
  // For a sell the stop lies above the entry and the target below: 120 + 1 * 3 and 120 - 3 * 3.
  EXPECT_DOUBLE_EQ(sell.sl, 123.0);
  EXPECT_DOUBLE_EQ(sell.tp, 111.0);
  EXPECT_DOUBLE_EQ(sell.confidence, 0.65);
  EXPECT_EQ(detect_signal(row(30, 70, 101, 100, 99), RuleParams{}).to_json(), Json::parse(R"({"action": "HOLD"})"));
}

// ---- the bar loop on hand-made rows ----

// A table of indicator rows built by hand: each row's bar range and the
// indicator values that decide its signal.
struct HandTable {
  BarTable bars;
  IndicatorTable t;
  // Appends the bar and its indicator row together, so that row i of the table always refers to
  // bar i. The open is set to the close, and the label is "bar" plus the index.
  void add(double high, double low, IndicatorRow r) {
    bars.push("bar" + std::to_string(bars.size()), r.close, high, low, r.close);
    t.row.push_back(static_cast<std::uint32_t>(t.row.size()));
    t.ema_short.push_back(r.ema_short);
    t.ema_long.push_back(r.ema_long);
    t.rsi14.push_back(r.rsi14);
    t.atr14.push_back(r.atr14);
    t.adx.push_back(r.adx);
    t.bb_upper.push_back(r.bb_upper);
    t.bb_lower.push_back(r.bb_lower);
  }
  // The table over this object's bars (set on every use: the object may have moved).
  const IndicatorTable& table() {
    t.source = &bars;
    return t;
  }
};

// The short EMA is below the long one, which rules out a buy, while the close is above the short
// EMA, which rules out a sell.
const IndicatorRow kQuiet = row(30, 50, 100, 99, 100);        // a trend row with no signal
const IndicatorRow kTrendBuy = row(30, 50, 100, 99.5, 99);    // entry 100, stop 98, target 106
const IndicatorRow kTrendSell = row(30, 45, 100, 100.5, 101); // entry 100, stop 102, target 94
// Range buy: entry 95, stop 93, target 101. The close lies below the lower band of 96.
const IndicatorRow kRangeBuy = row(20, 25, 95, 100, 100, 110, 96);
// Range sell: entry 105, stop 107, target 99. The close lies above the upper band of 104.
const IndicatorRow kRangeSell = row(10, 75, 105, 100, 100, 104, 90);

// Pins the timing of the bar loop. A trade is first tested two bars after its entry, and the
// closing bar recorded is the one before the bar whose range hit the level. The loop goes on from
// that recorded bar, which can therefore open the next trade.
TEST(OfflineBacktest, HandMadeBarsGiveKnownTradesAndPnl) {
  HandTable h;
  h.add(100.5, 99.5, kTrendBuy);   // 0: buy opens at 100 (stop 98, target 106)
  h.add(100.5, 90.0, kQuiet);      // 1: below the stop, but the bar after the entry is never tested
  h.add(101.0, 99.0, kTrendSell);  // 2: tested at step 1, no exit; a sell opens here after the next exit
  h.add(106.5, 99.0, kQuiet);      // 3: the buy's target: booked at step 2 (close_bar "bar2")
  h.add(103.0, 95.0, kRangeBuy);   // 4: the sell's stop (102): a loss at step 3; bar 4 opens a range buy at 95
  h.add(100.0, 94.0, kQuiet);      // 5: not tested
  h.add(102.0, 92.0, kQuiet);      // 6: spans the stop (93) and the target (101): a loss at step 5
  h.add(100.0, 99.0, kRangeSell);  // 7: second-to-last: a sell opens and is never tested
  h.add(200.0, 0.0, kQuiet);       // 8
  const BacktestStats s = backtest_strategy(h.table(), RuleParams{}, "/nonexistent/ledger.ndjson");
  const Json got = s.to_json();
  // The P&L is ten times the price move: 6 up gives 60 and 2 against gives -20, so the total is 60
  // - 20 - 20 = 20. The trade still open at the end is not counted, and three trades are too few
  // for a score.
  EXPECT_EQ(got, Json::parse(R"({
    "total_trades": 3, "wins": 1, "losses": 2, "total_pnl": 20.0, "win_rate": 33.33,
    "by_regime": {"WEAK_TREND": {"wins": 1, "losses": 1, "pnl": 40.0}, "RANGING": {"wins": 0, "losses": 1, "pnl": -20.0}},
    "by_side": {"BUY": {"wins": 1, "losses": 1, "pnl": 40.0}, "SELL": {"wins": 0, "losses": 1, "pnl": -20.0}},
    "score": -9999,
    "trades_list": [
      {"side": "BUY", "regime": "WEAK_TREND", "entry": 100.0, "sl": 98.0, "tp": 106.0, "timestamp": "bar0",
       "outcome": "WIN", "pnl": 60.0, "close_bar": "bar2"},
      {"side": "SELL", "regime": "WEAK_TREND", "entry": 100.0, "sl": 102.0, "tp": 94.0, "timestamp": "bar2",
       "outcome": "LOSS", "pnl": -20.0, "close_bar": "bar3"},
      {"side": "BUY", "regime": "RANGING", "entry": 95.0, "sl": 93.0, "tp": 101.0, "timestamp": "bar4",
       "outcome": "LOSS", "pnl": -20.0, "close_bar": "bar5"}]})"))
      << got.dump(2);
}

// A table of trend buys, one per four rows, each closing at its target
// (P&L +60) or its stop (P&L -20).
HandTable trades_of(const std::vector<bool>& wins) {
  HandTable h;
  for (bool win : wins) {
    h.add(100.5, 99.5, kTrendBuy);
    h.add(100.5, 99.5, kQuiet);
    // The third row is the first one tested. Its high of 106 or its low of 98 only touches the
    // level, which is enough to close the trade; the other level stays out of reach.
    h.add(win ? 106.0 : 100.0, win ? 99.0 : 98.0, kQuiet);
    h.add(100.5, 99.5, kQuiet);
  }
  return h;
}

TEST(OfflineBacktest, ScoreNeedsTenTradesAndWeighsPnlByWinRate) {
  testing::TempDir dir;
  const fs::path ledger = dir / "ledger.ndjson";
  struct Case {
    const char* name;
    int wins, losses;
    // The score is the total P&L times the win rate times ln(1 + trades). Ten wins give 600 * 1 *
    // ln 11 = 1438.74. Two wins and ten losses give -80 * 0.1667 * ln 13 = -34.21, where the win
    // rate is rounded to 16.67 before it is used.
    Json score;
  } cases[] = {
      {"nine trades", 9, 0, Json(-9999)},
      {"ten wins", 10, 0, Json(base::round_half_even(600 * 1.0 * std::log(11.0), 2))},
      {"ten losses: win rate 0", 0, 10, Json(-0.0)},
      {"losing total with some wins", 2, 10, Json(base::round_half_even((120.0 - 200.0) * (16.67 / 100) * std::log(13.0), 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> wins(static_cast<std::size_t>(c.wins), true);
    wins.insert(wins.end(), static_cast<std::size_t>(c.losses), false);
    HandTable h = trades_of(wins);
    // The ledger file is not written until after this loop, so these scores carry no correction.
    const Json s = backtest_strategy(h.table(), RuleParams{}, ledger).to_json(false);
    EXPECT_EQ(s["total_trades"], c.wins + c.losses);
    EXPECT_EQ(s["score"], c.score) << s.dump();
    EXPECT_DOUBLE_EQ(s["score"].get<double>(), c.score.get<double>());
    EXPECT_EQ(s.contains("raw_score"), c.wins + c.losses >= 10);
  }
  // The ledger's factor scales the score.
  base::write_text(ledger, R"({"pnl": -20}
{"pnl": -20}
{"pnl": -20}
)");
  HandTable h = trades_of(std::vector<bool>(10, true));
  const BacktestStats s = backtest_strategy(h.table(), RuleParams{}, ledger);
  // Three losses averaging -20 give 1 - 20 / 100 = 0.8. The raw score leaves the factor out; the
  // score includes it, at 1150.99.
  EXPECT_DOUBLE_EQ(s.ledger_factor, 0.8);
  EXPECT_DOUBLE_EQ(s.raw_score, 1438.74);
  EXPECT_DOUBLE_EQ(s.score, base::round_half_even(600 * std::log(11.0) * 0.8, 2));
}

TEST(OfflineBacktest, LedgerFactorByStrategyGroup) {
  testing::TempDir dir;
  const fs::path ledger = dir / "ledger.ndjson";
  auto lines = [](std::initializer_list<const char*> rows) {
    std::string t;
    for (const char* r : rows) t += std::string(r) + "\n";
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    // The factor is 1 plus the mean P&L over 100, held between 0.5 and 1.5, and stays 1.0 for a
    // group of fewer than three trades. A mean of 80 would give 1.8 and is cut to 1.5. In the
    // absent P&L case 30, 0 and 0 average 10, hence 1.1; counting the "x" row as a fourth zero
    // would give 1.075.
    double want;
  } cases[] = {
      {"two lines", lines({R"({"pnl": -90})", R"({"pnl": -90})"}), 1.0},
      {"mean +80 is capped", lines({R"({"pnl": 80})", R"({"pnl": 100})", R"({"pnl": 60})"}), 1.5},
      {"mean -70 is floored", lines({R"({"pnl": -70})", R"({"pnl": -70})", R"({"pnl": -70})"}), 0.5},
      {"mean -20", lines({R"({"pnl": -20, "strategy_id": ""})", R"({"pnl": "-20"})", R"({"pnl": -20})"}), 0.8},
      {"entry rows are not trades",
       lines({R"({"action": "OPEN", "pnl": 0})", R"({"action": "OPEN", "pnl": 0})", R"({"action": "OPEN", "pnl": 0})",
              R"({"action": "CLOSE", "pnl": -20})", R"({"action": "CLOSE", "pnl": -20})",
              R"({"action": "CLOSE", "pnl": -20})"}),
       0.8},
      {"absent P&L counts 0, bad lines are skipped",
       lines({R"({"pnl": 30})", R"({"pnl": ""})", R"({})", "not json", "", R"([1, 2])", R"({"pnl": "x"})"}), 1.1},
      {"other strategies stay apart",
       lines({R"({"pnl": -90, "strategy_id": "x"})", R"({"pnl": -90, "strategy_id": "x"})",
              R"({"pnl": -90, "strategy_id": "x"})", R"({"pnl": 10})"}),
       1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::write_text(ledger, c.text));
    EXPECT_DOUBLE_EQ(ledger_correction_factor(load_ledger_correction_factors(ledger)), c.want);
  }
  // The ledger still holds the last case, where strategy "x" has three rows averaging -90: 0.1,
  // raised to the floor of 0.5.
  EXPECT_DOUBLE_EQ(ledger_correction_factor(load_ledger_correction_factors(ledger), "x"), 0.5);
  EXPECT_TRUE(load_ledger_correction_factors(dir / "missing.ndjson").empty());
}

TEST(OfflineBacktest, ParametersReadFourKeysAndRefuseNonNumbers) {
  // A whole number written as 12.0 and a number in a string are both accepted, and null keeps the
  // default. Text that is no number throws instead of falling back.
  const RuleParams p = RuleParams::from_json(Json::parse(R"({"ema_short": 12.0, "ema_long": "26", "sl_atr": 1.5,
                                                             "adx_threshold": 30, "tp_atr": null})"));
  EXPECT_EQ(p.ema_short, 12);
  EXPECT_EQ(p.ema_long, 26);
  EXPECT_DOUBLE_EQ(p.sl_atr, 1.5);
  EXPECT_DOUBLE_EQ(p.tp_atr, 3.0);
  EXPECT_THROW(RuleParams::from_json(Json::parse(R"({"sl_atr": "wide"})")), std::invalid_argument);
  // A span of zero is refused too, by the indicator code itself.
  EXPECT_THROW(compute_indicators(fixture::walk_bars(30), 0, 21), std::invalid_argument);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
