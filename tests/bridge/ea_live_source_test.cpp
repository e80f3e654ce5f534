/*
 * Runs EABridgeLiveSource against JSON files written into a temporary terminal folder, with the
 * clock held fixed so that delays, signal ids and expiry stamps can be compared exactly. Most
 * tests build a file with root_file and flat_bars, store it with write, and read the record back
 * through snap, which makes a new source. The tests on kept sources poll one object across
 * rewrites and expect what a fresh one would give. Together they pin which file and view are
 * chosen, the quote, delay and spread figures, and the trade plan drawn from the bars.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bridge/ea_live_source.hpp"
#include "bridge/price_digits.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "support/fake_terminal.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

using testing::write_file;

// Epoch seconds for 2027-01-15 08:00:00 UTC. By default the last bar and the tick carry this time
// while the held clock stands one second later, so an ordinary file reads as 1000 ms late.
constexpr long long kNow = 1'800'000'000;

// Times are counted back from the last bar in steps of 300 s, so three closes give kNow - 600,
// kNow - 300 and kNow. High and low equal the close, so a true range can come only from a jump
// between closes. Bars without a given spread get 20.
Json flat_bars(const std::vector<double>& closes, std::vector<double> spreads = {}) {
  Json bars = Json::array();
  for (std::size_t i = 0; i < closes.size(); ++i) {
    double c = closes[i];
    bars.push_back(Json{{"time", kNow - static_cast<long long>(closes.size() - 1 - i) * 300},
                        {"open", c},
                        {"high", c},
                        {"low", c},
                        {"close", c},
                        {"tick_volume", 10},
                        {"spread", i < spreads.size() ? spreads[i] : 20.0}});
  }
  return bars;
}

// Gives 45 closes from 2000 to 2044 and then `flat` more at 2044. The length of the flat tail
// decides which indicator votes survive: 15 makes 60 bars with a rise still in the averages, 20
// lets the shorter averages settle on the price.
std::vector<double> rise_then_flat(int flat) {
  std::vector<double> c;
  for (int i = 0; i < 45; ++i) c.push_back(2000 + i);
  for (int i = 0; i < flat; ++i) c.push_back(2044);
  return c;
}

// SetUp must run before any source is made, because it writes the config file that leads the
// source from the app directory to the bridge folder.
class LiveSourceTest : public ::testing::Test {
 protected:
  // The environment variable is cleared so that a value set on the machine cannot steer the search
  // for files. The precision cache is reset here and again in TearDown, so nothing cached passes
  // from one test to the next.
  void SetUp() override {
    app.env().unset("EA_BRIDGE_FILES_DIR");
    files = app.home() / "Common/Files";
    bridge = files / "pelmora/bridge";
    fs::create_directories(bridge);
    write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
    reset_precision_cache();
  }
  void TearDown() override { reset_precision_cache(); }
  // The age is in seconds and is taken from the held clock, not the machine's. It sets the
  // modification time the source compares; a negative age puts the file ahead of now, so -5 makes
  // it newer than one written with age 0.
  void write(const fs::path& p, const Json& j, double age = 0) {
    write_file(p, j.dump());
    base::set_file_mtime(p, base::now() - std::chrono::milliseconds(static_cast<long long>(age * 1000)));
  }
  // The root spread of 30 differs on purpose from the 20 in the bars, so a test can tell which of
  // the two a figure came from. The tick time is in milliseconds, the bar times in seconds.
  Json root_file(const Json& bars, double bid = 2044.0, double ask = 2044.3) {
    return Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}, {"bid", bid},     {"ask", ask},
                {"spread", 30},       {"time_msc", kNow * 1000}, {"bars", bars}};
  }
  // Makes a new source for each call, so the result depends on the files alone and can serve as
  // the reference for a source that has been kept.
  std::optional<Json> snap() {
    EABridgeLiveSource src("XAUUSD", "M5", app.app_dir());
    return src.snapshot();
  }

  testing::AppDirFixture app;
  // One second past the last bar. Expected delays, the number in the signal id and the expiry
  // stamp all follow from this value.
  testing::ClockGuard clock{base::from_epoch(static_cast<double>(kNow) + 1)};
  fs::path files, bridge;
};

// Both files get the same modification time, so the order of the candidate list settles the
// choice: the later entry wins with bid 2.0. Once the first file is stamped 5 s newer, time
// outranks order and its bid 1.0 is read.
TEST_F(LiveSourceTest, EqualTimesPreferTheLaterCandidate) {
  write(bridge / "terminal_status.json", root_file(flat_bars(rise_then_flat(15)), 1.0, 1.1));
  write(bridge / "market_snapshot.json", root_file(flat_bars(rise_then_flat(15)), 2.0, 2.1));
  auto candidates = candidate_snapshot_paths(app.app_dir());
  ASSERT_GE(candidates.size(), 7u);
  EXPECT_EQ(candidates[0], bridge / "terminal_status.json");
  EXPECT_EQ(candidates.back(), app.app_dir() / "data/bridge/market_snapshot.json");
  auto s = snap();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["market"]["bid"], 2.0);
  write(bridge / "terminal_status.json", root_file(flat_bars(rise_then_flat(15)), 1.0, 1.1), -5);
  EXPECT_EQ((*snap())["market"]["bid"], 1.0);
}

// One source kept from poll to poll looks again under a project root that
// changed, and back.
TEST_F(LiveSourceTest, AKeptSourceFollowsItsProjectRootFromPollToPoll) {
  // Aged 60 s so that the file under the other root, written with age 0, is the newer one wherever
  // both are candidates.
  write(bridge / "terminal_status.json", root_file(flat_bars(rise_then_flat(15)), 1.0, 1.1), 60);
  const fs::path other_root = app.home() / "other_app";
  fs::create_directories(other_root / "data/bridge");
  write(other_root / "data/bridge/market_snapshot.json", root_file(flat_bars(rise_then_flat(15)), 3.0, 3.1));
  EABridgeLiveSource src("XAUUSD", "M5", app.app_dir());
  const struct {
    fs::path root;
    // The other root is polled twice in a row to cover a poll with no change, and the last entry
    // returns to the first root, where the bid must be 1.0 again although a newer file was read in
    // between.
    double bid;
  } polls[] = {{app.app_dir(), 1.0}, {other_root, 3.0}, {other_root, 3.0}, {app.app_dir(), 1.0}};
  for (const auto& poll : polls) {
    SCOPED_TRACE(poll.root.string());
    src.project_root = poll.root;
    const std::optional<Json> s = src.snapshot();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["market"]["bid"], poll.bid);
  }
}

// The letter-suffixed instrument comes first and has more bars (45 against 12), so neither order
// nor length may win it the choice. The name has to match once case, surrounding blanks and a
// trailing mark such as "." or "#" are set aside; "XAUUSD.a" still fails.
TEST_F(LiveSourceTest, InstrumentViewTakesADottedKeyButNotALetterSuffix) {
  Json file = root_file(flat_bars(rise_then_flat(15)));
  file["instruments"] = Json{{"XAUUSDm", {{"bid", 5.0}, {"ask", 5.1}, {"bars", flat_bars(rise_then_flat(0))}}},
                             {"XAUUSD.", {{"bid", 2044.0}, {"ask", 2044.2}, {"spread", 20}, {"time_msc", kNow * 1000},
                                          {"bars", flat_bars(std::vector<double>(12, 2044.0))}}}};
  write(bridge / "terminal_status.json", file);
  auto s = snap();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["symbol"], "XAUUSD.");
  EXPECT_EQ((*s)["market"]["quote_origin"], "instrument:XAUUSD.");
  EXPECT_EQ((*s)["bars"].size(), 12u);
  EXPECT_EQ((*s)["tick"], (Json{{"bid", 2044.0}, {"ask", 2044.2}, {"time_msc", kNow * 1000}, {"spread_points", 20}}));
  EXPECT_FALSE(live_symbol_matches_preferred("XAUUSDm", "XAUUSD"));
  EXPECT_FALSE(live_symbol_matches_preferred("XAUUSD.a", "XAUUSD"));
  EXPECT_TRUE(live_symbol_matches_preferred(" xauusd# ", "XAUUSD"));
}

// The two views have different minimum lengths. Nine instrument bars are too few, and the root
// then needs 40: with 39 there is no snapshot, with 40 the root is used. Without a symbol the root
// is refused even with 500 bars, since nothing ties it to the wanted instrument.
TEST_F(LiveSourceTest, NineInstrumentBarsFallBackToTheRootView) {
  Json file = root_file(flat_bars(std::vector<double>(39, 2044.0)));
  file["instruments"] = Json{{"XAUUSD", {{"bid", 1.0}, {"ask", 1.1}, {"bars", flat_bars(std::vector<double>(9, 1.0))}}}};
  write(bridge / "terminal_status.json", file);
  EXPECT_FALSE(snap());
  file["bars"] = flat_bars(std::vector<double>(40, 2044.0));
  write(bridge / "terminal_status.json", file);
  auto s = snap();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["market"]["quote_origin"], "root");
  file.erase("symbol");
  file["bars"] = flat_bars(std::vector<double>(500, 2044.0));
  write(bridge / "terminal_status.json", file);
  EXPECT_FALSE(snap());
}

// Covers no file at all, JSON cut off in the middle, a zero bid, and one close out of 60 that is
// not a number. That single bad bar rejects the whole snapshot; it is not skipped.
TEST_F(LiveSourceTest, UnusableFilesGiveNothing) {
  EXPECT_FALSE(snap());
  write_file(bridge / "terminal_status.json", "{\"symbol\": \"XAU");
  EXPECT_FALSE(snap());
  Json zero_bid = root_file(flat_bars(rise_then_flat(15)), 0.0, 2044.3);
  write(bridge / "terminal_status.json", zero_bid);
  EXPECT_FALSE(snap());
  Json bad_close = root_file(flat_bars(rise_then_flat(15)));
  bad_close["bars"][3]["close"] = "n/a";
  write(bridge / "terminal_status.json", bad_close);
  EXPECT_FALSE(snap());
}

TEST_F(LiveSourceTest, DelayFromTheTickElseFromBarOrFileTime) {
  Json file = root_file(flat_bars(rise_then_flat(15)));
  // The clock is at kNow + 1 s and the tick half a second before kNow, which makes 1500 ms.
  file["time_msc"] = kNow * 1000 - 500;
  write(bridge / "terminal_status.json", file);
  EXPECT_EQ((*snap())["market"]["market_data_delay_ms"], 1500.0);

  file["time_msc"] = (kNow + 1 - 200) * 1000;  // 200 s old: stale
  write(bridge / "terminal_status.json", file, 30);
  EXPECT_EQ((*snap())["market"]["market_data_delay_ms"], 1000.0);  // the last bar (now - 1 s) is newer than the file

  file["time_msc"] = 0;
  // Bar times this far in the past leave the file's modification time as the newest stamp, so its
  // age of 42 s becomes the delay.
  for (auto& b : file["bars"]) b["time"] = 12345;
  write(bridge / "terminal_status.json", file, 42);
  EXPECT_NEAR((*snap())["market"]["market_data_delay_ms"].get<double>(), 42000.0, 1.0);
}

TEST_F(LiveSourceTest, ATickOrBarStampedAheadOfOurClockReadsAsThatLate) {
  // Now is kNow + 1 s; the file itself was just written.
  struct Case {
    const char* name;
    // Milliseconds, with zero standing for no tick, which hands the delay over to the bar time. A
    // tick at kNow + 601 s is 600 s ahead of the clock, and that lead is reported as a positive
    // delay, so a wrong clock does not pass for fresh data.
    long long tick_ms;
    // Counted from kNow while the clock is at kNow + 1, so a shift of 600 puts the last bar 599 s
    // ahead, and a shift of 3 puts it 2 s ahead, which is tolerated as zero.
    long long bar_shift_s;
    double delay_ms;
  } cases[] = {
      {"tick 3 s ahead: within the tolerance", (kNow + 4) * 1000, 0, 0.0},
      {"tick 10 minutes ahead", (kNow + 601) * 1000, 0, 600'000.0},
      {"no tick, last bar 10 minutes ahead", 0, 600, 599'000.0},
      {"no tick, last bar 3 s ahead", 0, 3, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json file = root_file(flat_bars(rise_then_flat(15)));
    file["time_msc"] = c.tick_ms;
    for (auto& b : file["bars"]) b["time"] = b["time"].get<long long>() + c.bar_shift_s;
    write(bridge / "terminal_status.json", file);
    EXPECT_EQ((*snap())["market"]["market_data_delay_ms"], c.delay_ms);
  }
}

TEST_F(LiveSourceTest, SpreadPercentileRoundsHalvesToEven) {
  // The input is out of order, so the function has to sort: the values become 1 to 6, 0.9 * 5 is
  // 4.5, and the half goes to the even index 4, which holds 5. Rounding halves up would give 6.
  EXPECT_EQ(percentile_90({6, 1, 5, 2, 4, 3}), 5.0);  // index round(4.5) = 4
  EXPECT_EQ(percentile_90({}), 0.0);
  EXPECT_EQ(percentile_90({7}), 7.0);
  EXPECT_EQ(percentile_90({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 10.0);  // index 9
}

// After 15 flat bars the middle band still takes in lower closes, so price and averages both vote
// to buy against the one MACD vote to sell.
TEST_F(LiveSourceTest, TwoBuyVotesOpenWithTheAtrFloor) {
  write(bridge / "terminal_status.json", root_file(flat_bars(rise_then_flat(15))));
  auto s = snap();
  ASSERT_TRUE(s);
  const Json& plan = (*s)["ai_trade_plan"];
  EXPECT_EQ(plan["action"], "OPEN");
  EXPECT_EQ(plan["side"], "BUY");
  EXPECT_EQ(plan["confidence"], 0.8);
  EXPECT_EQ(plan["regime"], "TREND");
  EXPECT_EQ(plan["evidence"], Json::array({"ema9_gt_ema21", "price_gt_bb_mid", "macd_lt_signal"}));
  // The last 14 bars and the close before them are all 2044, so the range is zero. The stop still
  // sits 1.0 below the entry, which is the ask, and the target 3.0 above it; without the floor all
  // three prices would be equal.
  EXPECT_EQ(plan["indicators"]["atr14"], 0.0);
  EXPECT_EQ(plan["entry_price"], 2044.3);
  EXPECT_EQ(plan["sl_price"], 2043.3);
  EXPECT_EQ(plan["tp_price"], 2047.3);
  EXPECT_EQ(plan["signal_id"], "ea_live_XAUUSD_1800000001");
  EXPECT_EQ(plan["valid_until"], "2027-01-15T08:00:01.000000+00:00");
}

// Five more flat bars bring the middle band level with the price, which removes that buy vote. One
// vote each way is a tie, so the plan holds and carries no entry price.
TEST_F(LiveSourceTest, OneVoteEachWayHolds) {
  write(bridge / "terminal_status.json", root_file(flat_bars(rise_then_flat(20))));
  const Json plan = (*snap())["ai_trade_plan"];
  EXPECT_EQ(plan["action"], "HOLD");
  EXPECT_EQ(plan["side"], "NONE");
  EXPECT_EQ(plan["confidence"], 0.45);
  EXPECT_EQ(plan["regime"], "UNCERTAIN");
  EXPECT_EQ(plan["evidence"], Json::array({"ema9_gt_ema21", "macd_lt_signal"}));
  EXPECT_FALSE(plan.contains("entry_price"));
  // No vote at all (a series whose averages stay exact).
  write(bridge / "terminal_status.json", root_file(flat_bars(std::vector<double>(60, 0.0))));
  // The quote is still 2044 while the closes are all zero. That no price vote appears shows the
  // band is compared with the bar close and not with the bid.
  EXPECT_EQ((*snap())["ai_trade_plan"]["evidence"], Json::array({"indicator_signal_weak"}));
}

TEST_F(LiveSourceTest, RecordShapePositionsAndEquity) {
  Json file = root_file(flat_bars(rise_then_flat(15)));
  // An account that is a plain number has no equity to offer, so the figure comes from the fake
  // terminal. Further down, an account object with its own equity takes precedence over the
  // terminal's 4321.
  file["account"] = 5001;
  file["positions"] = Json::array();
  // Holds two entries while "positions" is empty, so a count of 2 proves which list is used. Later
  // it becomes a text: the record then gives an empty list and takes the count from "count".
  file["positions_all"] = Json::array({{{"ticket", 1}}, {{"ticket", 2}}});
  write(bridge / "terminal_status.json", file);
  platform::FakeTerminalGuard g;
  g->account = platform::AccountInfo{};
  g->account->equity = 4321.0;
  auto s = snap();
  ASSERT_TRUE(s);
  std::vector<std::string> keys;
  for (auto it = s->begin(); it != s->end(); ++it) keys.push_back(it.key());
  // The keys are compared as a sequence, so a change in the order of the record's members fails
  // here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "timeframe", "tick", "bars", "positions_all", "positions_count",
                                            "market", "account", "agent", "runtime_feedback", "ai_trade_plan"}));
  EXPECT_EQ((*s)["positions_count"], 2);
  EXPECT_EQ((*s)["account"]["current_open_positions"], 2);
  EXPECT_EQ((*s)["account"]["equity"], 4321.0);
  EXPECT_EQ((*s)["market"]["spread_points"], 30.0);
  EXPECT_EQ((*s)["market"]["spread_p90_30m"], 20.0);
  file["account"] = Json{{"equity", 900.5}};
  file["positions_all"] = "x";
  file["count"] = 3;
  write(bridge / "terminal_status.json", file);
  s = snap();
  EXPECT_EQ((*s)["account"]["equity"], 900.5);
  EXPECT_EQ((*s)["positions_count"], 3);
  EXPECT_EQ((*s)["positions_all"], Json::array());
}

// The members of the file the record never reads leave it as it is, whatever
// they hold (texts that are no numbers, lists named like bar lists, bytes
// that are no UTF-8), and the tick and the positions the record takes read
// the same on a second poll of the same bytes.
TEST_F(LiveSourceTest, MembersTheRecordDoesNotReadLeaveItAsItIs) {
  Json base = root_file(flat_bars(rise_then_flat(15)));
  // The ask of 2044.4 differs from the root's 2044.3, which shows that the tick object is
  // preferred when the file has one.
  base["tick"] = Json{{"bid", 2044.0}, {"ask", 2044.4}, {"time_msc", kNow * 1000}, {"spread_points", 40}};
  base["account"] = Json{{"equity", 1234.5}, {"balance", 1200}};
  base["positions"] = Json::array({{{"ticket", 7}, {"symbol", "XAUUSD"}}});
  base["positions_all"] = base["positions"];
  std::string base_text = base.dump();
  // The text without its closing brace, so that extra members can be added as raw bytes. Going
  // through Json would not allow a repeated key or broken UTF-8.
  const std::string head = base_text.substr(0, base_text.size() - 1);
  struct Case {
    const char* name;
    std::string extra;  // members put before the closing brace
  };
  // In the broken UTF-8 case the literal is split before the "b", because "b" is a hex digit and
  // would otherwise be taken into the \xfe escape.
  const std::vector<Case> cases = {
      {"quotes and stamps", R"(,"quotes":{"XAUUSD":{"bid":1,"ask":2}},"updated":"2027.01.15 08:00","_ts":1.5)"},
      {"totals that are no numbers", R"(,"equity":"abc","balance":null,"marketSymbol":[1,2])"},
      {"a bar list under another member", R"(,"history":{"bars":[{"time":"x","close":"y"}]})"},
      {"bytes that are no UTF-8", "," "\"note\":\"a\xff\xfe" "b\""},
      {"a repeated member read again", R"(,"symbol":"XAUUSD","timeframe":"M5")"},
  };
  write_file(bridge / "terminal_status.json", head + "}");
  EABridgeLiveSource kept("XAUUSD", "M5", app.app_dir());
  const std::optional<Json> want = kept.snapshot();
  ASSERT_TRUE(want);
  EXPECT_EQ((*want)["tick"]["ask"], 2044.4);
  EXPECT_EQ((*want)["positions_all"], base["positions"]);
  EXPECT_EQ((*want)["account"]["equity"], 1234.5);
  // The same bytes again: the kept view, its tick and positions intact.
  EXPECT_EQ(kept.snapshot(), want);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(bridge / "terminal_status.json", head + c.extra + "}");
    EABridgeLiveSource fresh("XAUUSD", "M5", app.app_dir());
    // The fresh source shows that the extra members do not matter to a first read. The kept source
    // is then polled twice, once for the new bytes and once for the same bytes again.
    EXPECT_EQ(fresh.snapshot(), want);
    EXPECT_EQ(kept.snapshot(), want);
    EXPECT_EQ(kept.snapshot(), want);
  }
}

// One source reads a file once per change of its content: a rewrite in place
// that keeps the size and the modification time, a replacement through the
// atomic writer and a change of symbol are each seen at the next poll, and
// an unchanged file gives the record a fresh source gives.
TEST_F(LiveSourceTest, OneSourceSeesEveryRewriteAtOnce) {
  const fs::path path = bridge / "terminal_status.json";
  // A single stamp given to both of the first two versions. As 2044.0 and 2045.0 print at the same
  // length, size and time agree and only the bytes differ, so a check on size and time alone would
  // return the old bid.
  const auto real_now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto file_with = [&](double bid, double silver_bid) {
    Json file = root_file(flat_bars(rise_then_flat(15)), bid, bid + 0.5);
    file["instruments"] = Json{{"XAGUSD", Json{{"bid", silver_bid}, {"ask", silver_bid + 0.5}, {"spread", 5},
                                                 {"time_msc", kNow * 1000}, {"bars", flat_bars(rise_then_flat(15))}}}};
    return file.dump();
  };
  EABridgeLiveSource src("XAUUSD", "M5", app.app_dir());

  write_file(path, file_with(2044.0, 25.0));
  ASSERT_TRUE(base::set_file_mtime(path, real_now));
  ASSERT_TRUE(src.snapshot());
  EXPECT_EQ((*src.snapshot())["market"]["bid"], 2044.0);

  // The same size and modification time, other bytes: read again.
  write_file(path, file_with(2045.0, 25.0));
  ASSERT_TRUE(base::set_file_mtime(path, real_now));
  EXPECT_EQ((*src.snapshot())["market"]["bid"], 2045.0);

  // Replaced through the atomic writer and settled: a new file.
  ASSERT_TRUE(base::atomic_write_text(path, file_with(2046.0, 25.0)));
  ASSERT_TRUE(base::set_file_mtime(path, real_now - std::chrono::seconds(5)));
  auto first = src.snapshot();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["market"]["bid"], 2046.0);
  // Unchanged: the record a fresh source reads.
  EXPECT_EQ(*src.snapshot(), *snap());

  // Another symbol on the same content.
  src.symbol = "XAGUSD";
  // The file is not rewritten here. Whatever the source keeps must therefore depend on the symbol
  // as well as on the content, or gold's record would come back.
  auto silver = src.snapshot();
  ASSERT_TRUE(silver);
  EXPECT_EQ((*silver)["symbol"], "XAGUSD");
  EXPECT_EQ((*silver)["market"]["bid"], 25.0);

  // Content that gives no snapshot stays none until it changes.
  src.symbol = "XAUUSD";
  ASSERT_TRUE(base::atomic_write_text(path, Json{{"symbol", "XAUUSD"}, {"bars", Json::array()}}.dump()));
  // Asked twice because an empty result may be kept like any other; the valid file written next
  // must still be noticed.
  EXPECT_FALSE(src.snapshot());
  EXPECT_FALSE(src.snapshot());
  ASSERT_TRUE(base::atomic_write_text(path, file_with(2047.0, 25.0)));
  EXPECT_EQ((*src.snapshot())["market"]["bid"], 2047.0);
}

// Bars handed out shared stay the bars that were read while they are held,
// whatever the source reads next: a later read never fills the held
// document's storage again.
TEST_F(LiveSourceTest, SharedBarsStayAsReadWhileHeld) {
  const fs::path path = bridge / "terminal_status.json";
  EABridgeLiveSource src("XAUUSD", "M5", app.app_dir());
  const Json first_bars = flat_bars(rise_then_flat(15));
  ASSERT_TRUE(base::atomic_write_text(path, root_file(first_bars).dump()));
  auto held = src.snapshot_sharing_bars();
  ASSERT_TRUE(held);
  // In the shared form the record holds null where the bars belong, and the bars travel beside it.
  // The key stays in place, so filling it in gives the same member order and the dumps can be
  // compared as text.
  EXPECT_TRUE(held->record["bars"].is_null());
  EXPECT_EQ(*held->bars, base::raw_bars_of(first_bars));
  // The whole record is the shared one with its bars in their place.
  Json whole = held->record;
  whole["bars"] = first_bars;
  EXPECT_EQ(src.snapshot()->dump(), whole.dump());

  // The same layout again, other numbers: parsed where the older document
  // stood, were it not held.
  for (double shift : {1.0, 2.0}) {
    std::vector<double> closes = rise_then_flat(15);
    for (double& c : closes) c += shift;
    const Json next_bars = flat_bars(closes);
    ASSERT_TRUE(base::atomic_write_text(path, root_file(next_bars).dump()));
    ASSERT_TRUE(base::set_file_mtime(path, base::now() - std::chrono::seconds(static_cast<int>(5 * shift))));
    auto next = src.snapshot_sharing_bars();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next->bars, base::raw_bars_of(next_bars));
    EXPECT_EQ(*held->bars, base::raw_bars_of(first_bars));
  }
}

// The MACD line and its signal, the true range and the spread percentile
// against their definitions over whole series: each MACD point the
// averages of every close up to it, the signal the average of the last 30
// points (fewer on short series), the mean of the last 14 true ranges, the
// 90th percentile of the last 120 spreads.
TEST_F(LiveSourceTest, IndicatorsFollowTheirDefinitionsOnEveryLength) {
  // The lengths sit on both sides of the window edges: 10 is the shortest instrument list
  // accepted, 15 gives exactly 14 true ranges, 30 to 32 surround the signal window and 119 to 121
  // the spread window.
  for (std::size_t n : {10u, 11u, 14u, 15u, 16u, 29u, 30u, 31u, 32u, 45u, 119u, 120u, 121u, 500u}) {
    SCOPED_TRACE(n);
    std::vector<double> closes, highs, lows, spreads;
    Json bars = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(i);
      closes.push_back(2000.0 + 7.0 * std::sin(0.7 * x) + 0.13 * x);
      highs.push_back(closes.back() + 1.0 + std::fabs(std::cos(1.3 * x)));
      lows.push_back(closes.back() - 0.5 - std::fabs(std::sin(0.9 * x)));
      spreads.push_back(static_cast<double>((i * 37) % 50));
      bars.push_back(Json{{"time", kNow - static_cast<long long>(n - 1 - i) * 300},
                          {"open", closes.back()},
                          {"high", highs.back()},
                          {"low", lows.back()},
                          {"close", closes.back()},
                          {"tick_volume", 10},
                          {"spread", spreads.back()}});
    }
    // The root gets 40 plain bars, enough to be usable. Its values differ from the instrument's,
    // so a wrong fall back to the root would show in the figures.
    Json file = root_file(flat_bars(std::vector<double>(40, 2044.0)));
    file["instruments"] = Json{{"XAUUSD", Json{{"bid", closes.back()}, {"ask", closes.back() + 0.3},
                                               {"time_msc", kNow * 1000}, {"bars", bars}}}};
    write(bridge / "terminal_status.json", file);
    std::vector<double> line;
    // The start is never below 1, so the first close alone gives no point. Ten bars give 9 points,
    // just enough for the signal; 30 bars give 29, and from 31 on there are 30.
    for (std::size_t i = std::max<std::size_t>(1, n >= 30 ? n - 30 : 0); i < n; ++i)
      line.push_back(ema_window(closes, 0, i + 1, 12) - ema_window(closes, 0, i + 1, 26));
    const double macd = line.back();
    const double signal = line.size() >= 9 ? ema_window(line, 0, line.size(), 9) : macd;
    auto s = snap();
    ASSERT_TRUE(s);
    const Json& indicators = (*s)["ai_trade_plan"]["indicators"];
    EXPECT_EQ(indicators["macd"].get<double>(), base::round_half_even(macd, 6));
    EXPECT_EQ(indicators["macd_signal"].get<double>(), base::round_half_even(signal, 6));
    EXPECT_EQ(indicators["atr14"].get<double>(), base::round_half_even(true_range_mean14(highs, lows, closes), 6));
    // Below 120 bars the whole list is taken, since stepping back 120 from the end would leave the
    // vector.
    const std::vector<double> last_spreads(spreads.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(120, n)),
                                           spreads.end());
    EXPECT_EQ((*s)["market"]["spread_p90_30m"].get<double>(), percentile_90(last_spreads));
  }
}

// One source following the advisor's rewrites (the same layout with new
// numbers, fewer or more bars, a key more, keys in another order, the
// instrument gone and back) gives, at each, the record a fresh source gives.
TEST_F(LiveSourceTest, OneSourceFollowsRewritesOfEveryShape) {
  const fs::path path = bridge / "terminal_status.json";
  // Raising start by one moves the series along by one bar, as a live window would. Values stay
  // from 2040 up to, but not including, 2045.
  auto closes_from = [](int start, std::size_t count) {
    std::vector<double> c;
    for (std::size_t i = 0; i < count; ++i) c.push_back(2040.0 + std::fmod(0.37 * (start + static_cast<double>(i)), 5.0));
    return c;
  };
  // start goes into quotes, spread, ticket and profit, so a value left over from an earlier file
  // cannot match the next one.
  auto advisor_file = [&](int start, std::size_t count, bool instrument) {
    Json bars = flat_bars(closes_from(start, count));
    Json file = root_file(bars, 2043.0 + start, 2043.4 + start);
    file["positions"] = Json::array({{{"ticket", start}, {"symbol", "XAUUSD"}, {"profit", 1.5 * start}}});
    if (instrument)
      file["instruments"] = Json{{"XAUUSD", Json{{"bid", 2044.0 + start}, {"ask", 2044.2 + start}, {"spread", 20 + start},
                                                 {"time_msc", kNow * 1000}, {"bars", bars}}}};
    return file;
  };
  Json with_volume = advisor_file(3, 60, true);
  for (auto& b : with_volume["instruments"]["XAUUSD"]["bars"]) b["real_volume"] = 7;
  Json reordered = Json::object();
  Json later = advisor_file(4, 60, true);
  // Walks the members backwards to reverse their order at the top level. This works because Json
  // keeps members in the order they were added.
  for (auto it = later.end(); it != later.begin();) {
    --it;
    reordered[it.key()] = it.value();
  }
  const std::vector<Json> files = {advisor_file(0, 60, true),  advisor_file(1, 60, true), advisor_file(2, 45, true),
                                   with_volume,                 reordered,                 advisor_file(5, 500, false),
                                   advisor_file(6, 60, true)};
  EABridgeLiveSource src("XAUUSD", "M5", app.app_dir());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(base::atomic_write_text(path, files[i].dump()));
    auto followed = src.snapshot();
    auto fresh = snap();
    ASSERT_TRUE(followed && fresh);
    // Compared as text, so member order and number formatting have to agree as well as the values.
    EXPECT_EQ(followed->dump(), fresh->dump());
  }
}

// The bridge folder already exists from SetUp, yet the first connect fails under a root this test
// never creates. An empty object in the snapshot file is enough for success, so connect looks for
// the file and does not judge its content; it leaves the path found in snapshot_path.
TEST_F(LiveSourceTest, ConnectLooksForTheFileOrItsFolder) {
  EABridgeLiveSource src("XAUUSD", "M5", app.app_dir() / "nowhere");
  EXPECT_FALSE(src.connect());
  write(bridge / "market_snapshot.json", Json::object());
  EXPECT_TRUE(src.connect());
  EXPECT_EQ(src.snapshot_path, bridge / "market_snapshot.json");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
