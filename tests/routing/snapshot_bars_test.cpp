/*
 * Checks the path price bars take into a market snapshot and what is then worked out from the
 * snapshot. Raw bars are normalized into a time-ordered list, optionally with a memo that reuses
 * earlier work and takes back lists its callers have finished with. The ensure, settle and
 * keep-tail functions choose bars from the snapshot itself, its market block or an installed bar
 * reader. Further tests cover stop and target prices for a trade plan and the filling of missing
 * indicators. The bar reader and the precision cache outlive a single call, so tests install and
 * clear them in a fixed order.
 */
#include "routing/snapshot_bars.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/clock.hpp"
#include "bridge/price_digits.hpp"
#include "support/fake_terminal.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

// Serves fixed bars (or nothing) to the backfill for one test, counting calls.
class BarReaderStub {
 public:
  // The installed reader captures `this` to record its calls, so the stub must stay where it was
  // built for as long as the reader is in place. The bars are copied into the reader; the default
  // empty list means it has none to offer.
  explicit BarReaderStub(Json bars = Json::array()) {
    set_snapshot_bar_reader([this, bars](int count, const std::string& tf, const std::string& sym) {
      ++calls;
      last = {count, tf, sym};
      return bars;
    });
  }
  // Removes the reader along with the object it points to. It clears whatever reader is installed
  // at that moment, so two stubs must not overlap.
  ~BarReaderStub() { set_snapshot_bar_reader(nullptr); }
  int calls = 0;
  // Arguments of the latest call: bar count, timeframe and symbol, as the reader received them.
  std::tuple<int, std::string, std::string> last;
};

// Bars run oldest first, 300 seconds apart, and end at `newest`: three bars with newest 1000 have
// times 400, 700 and 1000. The remainders vary the prices from bar to bar, so a shifted or swapped
// bar shows up in comparisons.
Json make_bars(int n, long long newest, double close = 2000.0) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i)
    out.push_back(Json{{"time", newest - 300LL * (n - 1 - i)},
                       {"open", close},
                       {"high", close + 1 + (i % 5)},
                       {"low", close - 1 - (i % 3)},
                       {"close", close + (i % 7) - 3},
                       {"tick_volume", 10}});
  return out;
}

std::vector<long long> times(const Json& bars) {
  std::vector<long long> out;
  for (const auto& b : bars) out.push_back(b["time"].get<long long>());
  return out;
}

TEST(NormalizePipelineBars, TimeRepairOrderAndDrops) {
  Json ohlc = {{"open", 1}, {"high", 2}, {"low", 0.5}, {"close", 1.5}};
  auto with_time = [&](Json t) {
    Json b = ohlc;
    b["time"] = t;
    return b;
  };
  // A bar without a time is put 60 seconds after the time carried to it, starting from 0, which
  // gives 60, 120 and 180.
  EXPECT_EQ(times(_normalize_pipeline_bars(Json::array({with_time(0), with_time(0), with_time(0)}))),
            (std::vector<long long>{60, 120, 180}));
  // Times are repaired in the order the bars arrive and sorted afterwards: the untimed bar follows
  // 1000 and becomes 1060, and only then does 990 move to the front.
  EXPECT_EQ(times(_normalize_pipeline_bars(Json::array({with_time(1000), with_time(0), with_time(990)}))),
            (std::vector<long long>{990, 1000, 1060}));

  Json zero_close = with_time(5);
  zero_close["close"] = 0;
  Json zero_open = with_time(6);
  zero_open["open"] = 0;
  Json bad = with_time(7);
  bad["high"] = "abc";
  Json text_time = with_time("1234.9");
  text_time["volume"] = 3;
  // Five entries go in and two come out. A zero close, a high that is no number and an entry that
  // is not a map are dropped, while a zero open is kept. The text time "1234.9" is cut to 1234.
  Json out = _normalize_pipeline_bars(Json::array({zero_close, zero_open, bad, 5, text_time}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["time"], 6);
  EXPECT_EQ(out[1]["time"], 1234);
  EXPECT_DOUBLE_EQ(out[1]["tick_volume"].get<double>(), 3.0);
  // Input that is not a list gives an empty list rather than an error.
  EXPECT_EQ(_normalize_pipeline_bars(Json::object()), Json::array());
}

// The volume is the first volume field a bar has (tick, plain, real), in
// whatever order its keys stand; one that is null or no number counts 0.
TEST(NormalizePipelineBars, VolumeFromTheFirstVolumeFieldPresent) {
  struct Case {
    const char* what;
    Json fields;
    // Text that reads as a number counts, so "8" gives 8.0. A null tick volume still counts as
    // present, so the plain volume 8 behind it is not used.
    double want;
  } cases[] = {
      {"tick first", Json{{"real_volume", 9}, {"volume", 8}, {"tick_volume", 7}}, 7.0},
      {"plain before real", Json{{"real_volume", 9}, {"volume", "8"}}, 8.0},
      {"real alone", Json{{"real_volume", 9}}, 9.0},
      {"null tick hides the rest", Json{{"tick_volume", nullptr}, {"volume", 8}}, 0.0},
      {"none", Json::object(), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json bar = c.fields;
    const Json prices = {{"close", 1.5}, {"time", 60}, {"low", 0.5}, {"open", 1}, {"high", 2}};
    for (auto it = prices.begin(); it != prices.end(); ++it) bar[it.key()] = it.value();
    const Json out = _normalize_pipeline_bars(Json::array({bar}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["tick_volume"].get<double>(), c.want);
    EXPECT_EQ(out[0]["time"], 60);
  }
}

// A memo kept across calls never changes what a call gives: each list of a
// sequence (the list moving on, its newest bar changing, an older bar or
// the time carried into later bars changing, values differing only in sign
// or kind) gives with the memo what it gives without, byte for byte.
TEST(NormalizePipelineBars, MemoGivesWhatAFreshCallGives) {
  const Json base = make_bars(30, 1'700'000'000);
  auto changed = [&](auto edit) {
    Json bars = base;
    edit(bars);
    return bars;
  };
  Json moved_on = base;
  // One bar leaves at the front and one joins 300 seconds after the last, so the length stays 30
  // while each remaining bar moves down one index.
  moved_on.erase(moved_on.begin());
  moved_on.push_back(Json{{"time", 1'700'000'300}, {"open", 2001}, {"high", 2003}, {"low", 1999}, {"close", 2002},
                          {"tick_volume", 4}});
  // Bars 10 to 13 have no time of their own, so theirs are worked out from the bars before them.
  const Json untimed = changed([](Json& b) {
    for (int i = 10; i < 14; ++i) b[i]["time"] = 0;
  });
  // Bar 9 moves by 7 seconds while the fields of bars 10 to 13 stay the same. A memo that looked
  // at each bar's own fields alone would return their old times.
  const Json untimed_other_clock = changed([](Json& b) {
    b[9]["time"] = b[9]["time"].get<long long>() + 7;
    for (int i = 10; i < 14; ++i) b[i]["time"] = 0;
  });
  // Times close together: the time carried into the untimed bars hangs on
  // the first bar, which the moved-on list no longer has.
  const Json crowded = changed([](Json& b) {
    b[0]["time"] = 100;
    b[1]["time"] = 110;
    b[2]["time"] = 0;
    b[3]["time"] = 0;
  });
  Json crowded_on = crowded;
  crowded_on.erase(crowded_on.begin());
  struct Case {
    const char* what;
    // These lists go through one memo in turn. Many sequences end on the list they began with, so
    // that results remembered from the changed list in between would show.
    std::vector<Json> sequence;
    // The limit passed to both forms. 20 and 25 lie below the 30 bars of the base list and 1000
    // far above it.
    std::size_t newest;
  } cases[] = {
      {"carried time, list moves on", {crowded, crowded_on, crowded}, 30},
      {"same list again", {base, base, base}, 20},
      {"list moves on", {base, moved_on, moved_on}, 25},
      {"newest bar changes", {base, changed([](Json& b) { b[29]["close"] = 2000.25; }), base}, 30},
      {"older bar changes", {base, changed([](Json& b) { b[5]["high"] = 2100.5; }), base}, 1000},
      {"sign of zero", {base, changed([](Json& b) { b[12]["tick_volume"] = -0.0; }),
                        changed([](Json& b) { b[12]["tick_volume"] = 0.0; })}, 30},
      {"number as text", {base, changed([](Json& b) { b[3]["open"] = "2000"; }), base}, 30},
      {"carried time", {untimed, untimed_other_clock, untimed}, 30},
      {"unusable and out of order",
       {base, changed([](Json& b) {
          // Two of the 30 bars drop out, so raw and normalized indexes drift apart: raw bar 8 ends
          // up at index 6. The swap adds bars that also have to be sorted back.
          b[4] = 5;
          b[7]["close"] = 0;
          std::swap(b[10], b[20]);
        }),
        base},
       30},
      {"fewer, then none, then more", {base, make_bars(5, 1'700'000'000), Json::array(), base}, 30},
  };
  // What the holder of each list does with it before the next call: keeps
  // it (nothing handed back), hands it back as it is, or hands it back after
  // changing its maps in place (a value, a value's kind, a member's order, a
  // member added, a bar dropped) or putting something else there.
  struct HandBack {
    // Each edit stands for a holder that altered the list before returning it. The memo may reuse
    // such maps only where they still match what it would have made.
    const char* what;
    std::function<void(Json&)> edit;  // none: kept by its holder
  } hand_backs[] = {
      {"kept", nullptr},
      {"as it is", [](Json&) {}},
      {"a close changed",
       [](Json& b) {
         // The size checks in these edits are needed because one sequence contains an empty list.
         if (!b.empty()) b.back()["close"] = b.back()["close"].get<double>() + 0.5;
       }},
      {"a time as a fraction",
       [](Json& b) {
         // The value stays equal and only its kind changes, from whole number to fraction. A plain
         // equality check would miss that, but the written text would differ.
         if (b.size() > 2) b[2]["time"] = b[2]["time"].get<double>();
       }},
      {"a volume as a whole number",
       [](Json& b) {
         if (b.size() > 1) b[1]["tick_volume"] = 10;
       }},
      {"a member added", [](Json& b) {
         for (auto& bar : b) bar["spread"] = 20;
       }},
      {"members reordered",
       [](Json& b) {
         if (!b.empty()) {
           // Erasing and adding again moves close to the end of the map: same members and values,
           // other order.
           const Json close = b[0]["close"];
           b[0].erase("close");
           b[0]["close"] = close;
         }
       }},
      {"the oldest dropped", [](Json& b) {
         if (!b.empty()) b.erase(b.begin());
       }},
      {"a bar's maps swapped", [](Json& b) {
         // Both maps are still in normalized form but stand at each other's index, so a map's form
         // alone does not show that it belongs there.
         if (b.size() > 3) std::swap(b[0], b[3]);
       }},
      {"not a list", [](Json& b) { b = Json::object({{"bars", b}}); }},
  };
  // Ten ways of handing back times ten sequences gives 100 runs.
  for (const auto& h : hand_backs)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(h.what);
      // A new memo for each run, so that nothing learned in one pairing can hide a fault in the
      // next.
      NormalizedBarsMemo memo;
      for (std::size_t step = 0; step < c.sequence.size(); ++step) {
        SCOPED_TRACE(step);
        // The raw bars last for one step while the memo lives through the whole sequence, so the
        // memo must not depend on an earlier step's raw bars still existing.
        const base::RawBars raw = base::raw_bars_of(c.sequence[step]);
        // The form without a memo is the reference for this step.
        const Json fresh = _normalize_pipeline_bars(raw, c.newest);
        Json kept = _normalize_pipeline_bars(raw, c.newest, memo);
        EXPECT_EQ(base::dump_line(kept), base::dump_line(fresh));
        EXPECT_TRUE(base::json_written_alike(kept, fresh));
        // The records stay within the limit however long the sequence is, and the items follow the
        // current raw list, down to none after the empty one.
        EXPECT_LE(memo.records.size(), c.newest);
        EXPECT_EQ(memo.items.size(), raw.size());
        if (h.edit) {
          h.edit(kept);
          // The list is moved in, so from here it belongs to the memo's hand-back and the next
          // step may take its maps.
          memo.hand_back->put(std::move(kept));
        }
      }
    }
}

// Maps handed back unchanged are the next call's own (taken, not made
// anew); the changed bar is seen.
TEST(NormalizePipelineBars, MapsHandedBackUnchangedAreTakenAgain) {
  const Json bars = make_bars(10, 1'700'000'000);
  Json next = bars;
  next[9]["close"] = 1234.5;
  NormalizedBarsMemo memo;
  Json first = _normalize_pipeline_bars(base::raw_bars_of(bars), 160, memo);
  std::vector<const void*> stored;
  // Records where each bar's map lives. Moving a JSON value passes on its map without relocating
  // it, so these addresses stay comparable after the list is handed back.
  for (const Json& bar : first) stored.push_back(&bar.get_ref<const Json::object_t&>());
  memo.hand_back->put(std::move(first));
  const Json second = _normalize_pipeline_bars(base::raw_bars_of(next), 160, memo);
  EXPECT_EQ(base::dump_line(second), base::dump_line(_normalize_pipeline_bars(next)));
  // Equal values would not prove reuse, so the addresses are compared. Only bar 9 was changed,
  // hence bars 0 to 8 must be the very same maps.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(&second[i].get_ref<const Json::object_t&>(), stored[i]) << i;
  EXPECT_EQ(second[9]["close"], 1234.5);
}

// A snapshot hands its bars back to their source when it ends or is
// assigned over; a copy hands back nothing and keeps its bars whole, and
// one moved from hands back nothing either.
TEST(NormalizePipelineBars, SnapshotHandsItsBarsBackOnce) {
  const Json bars = make_bars(5, 1'700'000'000);
  // Returning the local snapshot may move it. That must not trigger a hand-back, or the bars would
  // arrive before the caller's snapshot ends.
  auto made = [&](const std::shared_ptr<BarsHandBack>& to) {
    MarketSnapshot snap;
    snap.doc = Json{{"symbol", "XAUUSD"}, {"bars", bars}, {"bid", 1.0}};
    snap.bars_hand_back = to;
    return snap;
  };
  {
    auto to = std::make_shared<BarsHandBack>();
    { const MarketSnapshot snap = made(to); }
    EXPECT_EQ(to->take(), bars);
    // Taking empties the hand-back, so a second take gives null.
    EXPECT_TRUE(to->take().is_null());
  }
  {
    auto to = std::make_shared<BarsHandBack>();
    MarketSnapshot held;
    {
      const MarketSnapshot snap = made(to);
      const MarketSnapshot copy = snap;  // NOLINT(performance-unnecessary-copy-initialization)
      // Assigning from a copy passes on the bars but not the duty to return them. When the block
      // ends, both the copy and the original are destroyed, and only the original's bars may
      // arrive.
      held = copy;
      EXPECT_EQ(copy.doc["bars"], bars);
    }
    EXPECT_EQ(to->take(), bars);  // the original's, once
    EXPECT_EQ(held.doc["bars"], bars);
    MarketSnapshot moved_to = made(to);
    MarketSnapshot moved = std::move(moved_to);
    // The duty went along with the move and its new holder is still alive, so nothing has come
    // back yet.
    EXPECT_TRUE(to->take().is_null());
    moved = held;  // assigned over: its own go back
    EXPECT_EQ(to->take(), bars);
    EXPECT_EQ(moved.doc["bars"], bars);
  }
}

// Tests place their bars relative to now(), so a list is made fresh or stale by the offset given
// to its newest bar.
class EnsureBarsTest : public ::testing::Test {
 protected:
  testing::AppDirFixture app_;
  testing::ClockGuard clock_;
  long long now() const { return base::now_epoch_s(); }
};

// The limit of 160 cuts only the returned list: the snapshot keeps its 300 bars, and both end on
// the same newest bar.
TEST_F(EnsureBarsTest, OwnBarsKeptWholeAndTailReturned) {
  BarReaderStub reader;
  Json snap = {{"bars", make_bars(300, now())}};
  Json tail = _ensure_snapshot_bars(snap, "XAUUSD", 50, 160);
  EXPECT_EQ(snap["bars"].size(), 300u);
  ASSERT_EQ(tail.size(), 160u);
  EXPECT_EQ(tail.back(), snap["bars"].back());
  EXPECT_EQ(reader.calls, 0);
}

// The cycle's later readers of one snapshot get exactly what the first one
// got, and leave the snapshot as it stood: normalized bars normalize to
// themselves, whatever the raw bars looked like.
TEST_F(EnsureBarsTest, LaterReadersOfOneSnapshotGetWhatTheFirstGot) {
  BarReaderStub reader;
  Json messy = make_bars(120, now());
  std::swap(messy[3], messy[90]);       // out of order
  messy[5]["time"] = 0;                 // repaired
  messy[7]["open"] = "2001.5";          // text
  messy[8]["close"] = 0;                // dropped
  messy[9].erase("tick_volume");        // volume defaults
  messy[10]["volume"] = 4;
  messy[11]["time"] = messy[12]["time"];  // two bars at one time
  const std::vector<Json> raws = {make_bars(300, now()), messy};
  for (const Json& raw : raws) {
    Json snap = {{"bars", raw}};
    const Json first = _ensure_snapshot_bars(snap, "XAUUSD", 50, 160);
    const Json after_first = snap;
    // Normalizing the stored bars again must change nothing, not even a number's kind. Later
    // readers rely on this.
    EXPECT_TRUE(base::json_written_alike(_normalize_pipeline_bars(after_first["bars"]), after_first["bars"]));
    for (int reader_no = 0; reader_no < 2; ++reader_no) {
      EXPECT_TRUE(base::json_written_alike(_ensure_snapshot_bars(snap, "XAUUSD", 50, 160), first));
      EXPECT_TRUE(base::json_written_alike(snap, after_first));
    }
    // One value no longer in the normalized form is normalized again.
    snap["bars"][0]["open"] = 2000;
    // The whole number 2000 equals the 2000.0 it replaced, so a check by value would leave it.
    // Both the result and the stored bar must be a fraction again.
    EXPECT_TRUE(base::json_written_alike(_ensure_snapshot_bars(snap, "XAUUSD", 50, 160), first));
    EXPECT_TRUE(base::json_written_alike(snap, after_first));
  }
  EXPECT_EQ(reader.calls, 0);
}

// The in-place forms leave the snapshot's `bars` as the full chosen list
// (settle) or as exactly the list the copying form returns (keep the tail),
// whichever source the bars came from.
TEST_F(EnsureBarsTest, InPlaceFormsMatchTheCopyingForm) {
  BarReaderStub reader(make_bars(200, now()));
  Json messy = make_bars(120, now());
  std::swap(messy[3], messy[90]);
  messy[7]["open"] = "2001.5";
  struct Case {
    const char* what;
    Json snap;
  } cases[] = {
      {"own bars, normal", Json{{"bars", make_bars(300, now())}}},
      {"own bars, messy", Json{{"bars", messy}}},
      {"own bars, fewer than kept", Json{{"bars", make_bars(80, now())}}},
      {"market block", Json{{"bars", Json::array()}, {"market", {{"bars", make_bars(60, now())}}}}},
      {"bar reader", Json{{"symbol", "XAUUSD"}}},
      {"short and stale", Json{{"bars", make_bars(40, now() - 7200)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each form rewrites the snapshot it is given, so each starts from its own copy of the case.
    Json copied = c.snap;
    const Json tail = _ensure_snapshot_bars(copied, "XAUUSD", 50, 160);
    Json settled = c.snap;
    _settle_snapshot_bars(settled, "XAUUSD", 50, 160);
    // Settling differs from the copying form only in returning no tail; the snapshot must end up
    // the same, other keys included.
    EXPECT_TRUE(base::json_written_alike(settled, copied));
    Json kept = c.snap;
    _keep_snapshot_bars_tail(kept, "XAUUSD", 50, 160);
    EXPECT_TRUE(base::json_written_alike(kept["bars"], tail));
    // With the tail put in place of the full list, the two snapshots can be compared whole. For
    // 300 own bars the kept list has 160 entries; for 80 it has all of them.
    copied["bars"] = tail;
    EXPECT_TRUE(base::json_written_alike(kept, copied));
  }
}

TEST_F(EnsureBarsTest, MarketBlockThenBarReader) {
  {
    // This stub lives in an inner block so that its destructor clears the reader before the next
    // stub installs its own.
    BarReaderStub reader;
    Json snap = {{"bars", Json::array()}, {"market", {{"bars", make_bars(60, now())}}}};
    EXPECT_EQ(_ensure_snapshot_bars(snap).size(), 60u);
    EXPECT_EQ(snap["_bars_source"], "snapshot_market");
    EXPECT_EQ(reader.calls, 0);
  }
  BarReaderStub reader(make_bars(200, now()));
  // The snapshot's own symbol, trimmed and in upper case, wins over the "GOLD" argument, and the
  // timeframe m15 is asked for as M15.
  Json snap = {{"symbol", " xauusd "}, {"market", {{"timeframe", "m15"}}}};
  EXPECT_EQ(_ensure_snapshot_bars(snap, "GOLD", 50, 160).size(), 160u);
  EXPECT_EQ(snap["_bars_source"], "bridge_strategy");
  // The reader was asked for 160 bars but gave 200. The snapshot keeps them all and only the
  // returned list is cut.
  EXPECT_EQ(snap["bars"].size(), 200u);
  EXPECT_EQ(reader.last, std::make_tuple(160, std::string("M15"), std::string("XAUUSD")));
}

// Forty bars count as short here. They are kept when the newest is 60 seconds old, but at 7200
// seconds, with a reader that has nothing, the snapshot's list is emptied as well.
TEST_F(EnsureBarsTest, ShortOwnBarsKeptOnlyWhileFresh) {
  BarReaderStub reader;
  Json fresh = {{"bars", make_bars(40, now() - 60)}};
  EXPECT_EQ(_ensure_snapshot_bars(fresh).size(), 40u);
  EXPECT_EQ(fresh["bars"].size(), 40u);
  Json stale = {{"bars", make_bars(40, now() - 7200)}};
  EXPECT_EQ(_ensure_snapshot_bars(stale), Json::array());
  EXPECT_EQ(stale["bars"], Json::array());
  Json not_a_map = Json::array();
  EXPECT_EQ(_ensure_snapshot_bars(not_a_map), Json::array());
}

// The reader's exception must not reach the caller, and the stale own bars are not used in its
// place.
TEST_F(EnsureBarsTest, FailingReaderCountsAsNoBars) {
  set_snapshot_bar_reader([](int, const std::string&, const std::string&) -> Json {
    throw std::runtime_error("advisor timed out");
  });
  Json snap = {{"bars", make_bars(10, now() - 7200)}};
  EXPECT_EQ(_ensure_snapshot_bars(snap), Json::array());
  // No stub is in use here, so the throwing reader has to be removed by hand before other tests
  // run.
  set_snapshot_bar_reader(nullptr);
}

class PanelSltpTest : public ::testing::Test {
 protected:
  // The cache is reset before and after each test, so a precision learned from one test's terminal
  // cannot set the pip size in another.
  void SetUp() override { bridge::reset_precision_cache(); }
  void TearDown() override { bridge::reset_precision_cache(); }
  void rules(const std::string& text) { testing::write_file(app_.app_dir() / "config/risk_governor_rules.json", text); }
  testing::AppDirFixture app_;
};

TEST_F(PanelSltpTest, BuyAndSellFromPipDistances) {
  rules(R"({"sl_pips": 50, "tp_pips": 100})");
  struct Case {
    const char* side;
    Json entry;
    // The distances show a pip of 0.1: 50 pips below 2000 is 1995 and 100 above is 2010. The sell
    // has entry 0, so it starts from the bid of 2001, giving 2006 and 1991.
    double sl, tp;
  } cases[] = {{"BUY", 2000.0, 1995.0, 2010.0}, {"SELL", 0, 2006.0, 1991.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    Json plan = {{"action", "open"}, {"side", c.side}, {"entry_price", c.entry}, {"risk_flags", "x"}};
    Json snap = {{"market", {{"ask", 2000.5}, {"bid", 2001.0}}}, {"ai_trade_plan", plan}};
    Json req = {{"ai_trade_plan", plan}};
    _apply_panel_sltp_to_ai_plan(snap, req);
    EXPECT_DOUBLE_EQ(req["ai_trade_plan"]["sl_price"].get<double>(), c.sl);
    EXPECT_DOUBLE_EQ(req["ai_trade_plan"]["tp_price"].get<double>(), c.tp);
    // The text "x" was not a list, so it is replaced by a list holding just the new flag.
    EXPECT_EQ(req["ai_trade_plan"]["risk_flags"], Json::array({"PANEL_SLTP_ENFORCED"}));
    EXPECT_EQ(snap["ai_trade_plan"], req["ai_trade_plan"]);  // the base plan is one plan
    // The quote used for a zero entry is not written back into the plan.
    EXPECT_EQ(req["ai_trade_plan"]["entry_price"], c.entry);
    // A second pass must not add the flag again.
    _apply_panel_sltp_to_ai_plan(snap, req);
    EXPECT_EQ(req["ai_trade_plan"]["risk_flags"].size(), 1u);
  }
}

TEST_F(PanelSltpTest, PipStepFollowsTheTerminalsPrecision) {
  rules(R"({"sl_pips": 50, "tp_pips": 100})");
  struct Case {
    int digits;
    // Four and five digits share a pip of 0.0001, so 50 pips are 0.005. With three digits the pip
    // is 0.01 and 50 pips are 0.5.
    double point, sl, tp;
  } cases[] = {{4, 0.0001, 1999.995, 2000.01}, {5, 0.00001, 1999.995, 2000.01}, {3, 0.001, 1999.5, 2001.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    // Without this reset, the precision cached in the previous pass could be used for the new
    // digits.
    bridge::reset_precision_cache();
    platform::FakeTerminalGuard g;
    g->symbols["XAUUSD"] = platform::SymbolInfo{"XAUUSD", c.digits, c.point};
    Json plan = {{"action", "OPEN"}, {"side", "BUY"}, {"entry_price", 2000.0}};
    Json snap = {{"ai_trade_plan", plan}};
    Json req = {{"ai_trade_plan", plan}};
    _apply_panel_sltp_to_ai_plan(snap, req);
    EXPECT_DOUBLE_EQ(req["ai_trade_plan"]["sl_price"].get<double>(), c.sl);
    EXPECT_DOUBLE_EQ(req["ai_trade_plan"]["tp_price"].get<double>(), c.tp);
  }
}

// Both distances are needed: with tp_pips at 0 the stop is not set either, although sl_pips is 50.
// A plan with no entry price and no quote has no price to start from.
TEST_F(PanelSltpTest, LeftAloneWhenOffOrNotAnOpen) {
  struct Case {
    const char* name;
    const char* rules;
    Json plan;
  } cases[] = {
      {"tp off", R"({"sl_pips": 50, "tp_pips": 0})", {{"action", "OPEN"}, {"side", "BUY"}, {"entry_price", 2000}}},
      {"hold", R"({"sl_pips": 50, "tp_pips": 100})", {{"action", "HOLD"}, {"side", "BUY"}, {"entry_price", 2000}}},
      {"entry not a number", R"({"sl_pips": 50, "tp_pips": 100})",
       {{"action", "OPEN"}, {"side", "BUY"}, {"entry_price", "abc"}}},
      {"no quote", R"({"sl_pips": 50, "tp_pips": 100})", {{"action", "OPEN"}, {"side", "SELL"}}},
      {"pips not numbers", R"({"sl_pips": "x", "tp_pips": 100})",
       {{"action", "OPEN"}, {"side", "BUY"}, {"entry_price", 2000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    Json snap = {{"ai_trade_plan", c.plan}};
    Json req = {{"ai_trade_plan", c.plan}};
    _apply_panel_sltp_to_ai_plan(snap, req);
    // The whole plan is compared, so an added risk flag would fail the test as well as a price.
    EXPECT_EQ(req["ai_trade_plan"], c.plan);
  }
}

// With 26 bars the null indicators are filled in; with 25 they stay null. The rsi14 that already
// has a value is left as it was in both cases.
TEST_F(EnsureBarsTest, IndicatorBackfillNeeds26Bars) {
  for (int n : {26, 25}) {
    SCOPED_TRACE(n);
    // The stub offers no bars, so the snapshot's own are the only source for the calculation.
    BarReaderStub reader;
    Json snap = {{"bars", make_bars(n, now())}};
    Json features = {{"rsi14", 55.0}, {"adx14", nullptr}, {"ema9", nullptr}, {"ema21", nullptr}};
    _hydrate_llm_verification_indicators(snap, "XAUUSD", features);
    EXPECT_DOUBLE_EQ(features["rsi14"].get<double>(), 55.0);
    if (n == 26) {
      EXPECT_TRUE(features["ema9"].is_number());
      EXPECT_TRUE(features["ema21"].is_number());
      EXPECT_DOUBLE_EQ(features["adx14"].get<double>(), 25.0);  // fewer than 29 bars
    } else {
      EXPECT_TRUE(features["ema9"].is_null());
      EXPECT_TRUE(features["adx14"].is_null());
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
