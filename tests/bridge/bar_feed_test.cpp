/*
 * Tests how the feed of price bars gets its bars: from the advisor's status and snapshot files, by
 * a request file and its reply in the bridge folders, and from its caches in memory and on disk.
 * The fixture builds the folders and holds the clock at a fixed time. A hook called while the feed
 * waits lets a test step a simulated advisor or write replies by hand, so a wait costs test time
 * and not real time. The snapshot reading is also checked against a plain JSON reading kept here.
 * The last tests check the feed's indicators on numbers small enough to work out by hand.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "advisor_sim.hpp"
#include "bridge/bar_feed.hpp"
#include "indicators/session_indicators.hpp"
#include "bridge/ea_files.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "base/named_thread.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Both a full hour and a multiple of 300 s, so a bar that ends a series here falls on an M5 and an
// H1 boundary.
constexpr long long kNow = 1'800'003'600;  // 2027-01-15 09:00:00 UTC

// Builds n bars 300 s apart, oldest first, with the last one at last_time. Closes rise by 1 from
// start: with n = 60 and start 2000 they run from 2000 to 2059, so a test can tell from a close
// which bar it got. volume_key names the volume field, for the tests of the other spellings.
Json m5_bars(long long last_time, int n, double start = 2000.0, const char* volume_key = "tick_volume") {
  Json bars = Json::array();
  for (int i = 0; i < n; ++i) {
    double c = start + i;
    bars.push_back(Json{{"time", last_time - static_cast<long long>(n - 1 - i) * 300},
                        {"open", c - 0.5},
                        {"high", c + 1},
                        {"low", c - 1},
                        {"close", c},
                        {volume_key, 10}});
  }
  return bars;
}

// Gives a test its own app folder, bridge folders and clock. The feed finds the bridge through
// mt5_data_dir in app_config.json, which is why the folders lie under that directory as
// pelmora/bridge. The feed's cache and the wait hook live outside the fixture, so they have to be
// reset around each test.
class BarFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files = app.home() / "Common/Files";
    bridge = files / "pelmora/bridge";
    fs::create_directories(bridge / "to_ea");
    fs::create_directories(bridge / "from_ea");
    write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
    // The feed only writes a request and waits for it while an advisor seems to run, so without
    // this the round trip tests would come back empty at once.
    testing::advisor_heartbeat(bridge);
    reset_bar_feed_cache();
  }
  void TearDown() override {
    // The hooks are mostly lambdas that refer to locals of the test body, such as its simulator or
    // counter. They must be gone before another test makes the feed wait.
    reset_bar_feed_cache();
    set_bridge_wait_hook(nullptr);
  }
  // Replaces the whole terminal_status.json, so a second call in a test leaves nothing of the
  // first one's bars or symbol.
  void status(const Json& bars, const std::string& symbol = "XAUUSD") {
    write_file(bridge / "terminal_status.json", Json{{"symbol", symbol}, {"bars", bars}}.dump());
  }
  // Returned by value: a test changes its own copy, for instance to number times or a clock
  // offset, before it builds the simulator.
  advisor_sim::Options sim_options() {
    advisor_sim::Options o;
    o.bridge_dir = bridge;
    o.faults.no_status = true;
    o.terminal_zone = "UTC";  // the texts below are UTC wall times on any machine
    return o;
  }

  testing::AppDirFixture app;
  testing::ClockGuard clock{base::from_epoch(static_cast<double>(kNow))};
  fs::path files, bridge;
};

// Names are matched without regard to case or outer blanks. D1, W1 and the empty name are not
// among the known lengths and fall back to the 300 s of M5 instead of failing.
TEST(BarFeedBasics, TimeframeLengths) {
  struct Case {
    const char* tf;
    long long s;
  } cases[] = {{"M1", 60}, {" m5 ", 300}, {"M15", 900}, {"M30", 1800}, {"h1", 3600},
               {"H4", 14400}, {"D1", 300}, {"", 300}, {"W1", 300}};
  for (const auto& c : cases) EXPECT_EQ(timeframe_to_seconds(c.tf), c.s) << c.tf;
}

// The shift is worked out from the last bar and applied to the whole list, so the spacing stays:
// with the last bar 7200 s ahead, the first moves from kNow + 6600 to kNow - 600. An offset of 600
// s is left alone, and so are a single bar and bars whose times are texts.
TEST_F(BarFeedTest, ClockCorrectionMovesOnlyLargeOffsets) {
  Json ahead = m5_bars(kNow + 7200, 3);
  Json fixed = normalize_bar_timestamps(ahead);
  EXPECT_EQ(fixed[2]["time"], kNow);
  EXPECT_EQ(fixed[0]["time"], kNow - 600);
  EXPECT_EQ(ahead[2]["time"], kNow + 7200);  // a new list; the input is untouched
  Json slightly = m5_bars(kNow + 600, 3);
  EXPECT_EQ(normalize_bar_timestamps(slightly), slightly);
  // Three days behind would need a shift of 259200 s. The limit allows 86400 s, which leaves the
  // last bar two days behind.
  Json days = m5_bars(kNow - 3 * 86400, 2);
  EXPECT_EQ(normalize_bar_timestamps(days)[1]["time"], kNow - 2 * 86400);  // limited to 24 h
  Json one = m5_bars(kNow - 99999, 1);
  EXPECT_EQ(normalize_bar_timestamps(one), one);
  Json texts = Json::parse(R"([{"time": "2027.01.15 08:00:00"}, {"time": "2027.01.15 08:05:00"}])");
  EXPECT_EQ(normalize_bar_timestamps(texts), texts);
}

// Of seven rows three stay. An open of 0 is accepted, but a close of 0 drops its row, as do a time
// that is no number, a missing time and an item that is no map. The time 1800003000.9 is cut to
// 1800003000 and so ties with the row before it.
TEST_F(BarFeedTest, CleaningDropsUnusableRowsAndSorts) {
  Json raw = Json::parse(R"([
    {"time": 1800003300, "open": 0, "high": 2, "low": 1, "close": 1.5, "volume": 7},
    {"time": 1800003000, "open": 1, "high": 2, "low": 1, "close": 1.5, "real_volume": 3},
    {"time": 1800003000.9, "open": 1, "high": 2, "low": 1, "close": 1.6},
    {"time": 1800003600, "open": 1, "high": 2, "low": 1, "close": 0},
    {"time": "x", "open": 1, "high": 2, "low": 1, "close": 1},
    {"open": 1, "high": 2, "low": 1, "close": 1},
    "junk"])");
  Json bars = normalize_snapshot_bars(raw);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0], (Json{{"time", 1800003000}, {"open", 1.0}, {"high", 2.0}, {"low", 1.0}, {"close", 1.5},
                           {"tick_volume", 3.0}}));
  EXPECT_EQ(bars[1]["close"], 1.6);  // equal times keep their order
  EXPECT_EQ(bars[1]["tick_volume"], 0.0);
  EXPECT_EQ(bars[2]["open"], 0.0);
  EXPECT_EQ(normalize_snapshot_bars(Json::object()), Json::array());
}

// A bucket starts at the full hour and adds up the volumes of its bars. 10:05 to 10:55 are 11
// bars, 11 * 1.25 = 13.75; 11:00 to 11:15 are 4 bars, 4 * 1.25 = 5, and this hour is returned
// although it is not over. For D1 and M1 the bars come back as they were.
TEST_F(BarFeedTest, HourlyBucketsIncludeTheUnfinishedOne) {
  // M5 bars 10:05 ... 11:15 of a day.
  long long day = 1'799'971'200;  // 2027-01-15 00:00 UTC
  Json bars = Json::array();
  for (long long t = day + 10 * 3600 + 300; t <= day + 11 * 3600 + 900; t += 300)
    bars.push_back(Json{{"time", t}, {"open", 1.0}, {"high", static_cast<double>(t % 7)}, {"low", 0.5},
                        {"close", 2.0}, {"tick_volume", 1.25}});
  Json h1 = aggregate_bars_to_timeframe(bars, "H1");
  ASSERT_EQ(h1.size(), 2u);
  EXPECT_EQ(h1[0]["time"], day + 10 * 3600);
  EXPECT_EQ(h1[1]["time"], day + 11 * 3600);
  EXPECT_EQ(h1[1]["tick_volume"], 5.0);
  EXPECT_EQ(h1[0]["tick_volume"], 13.75);
  EXPECT_EQ(aggregate_bars_to_timeframe(bars, "D1"), bars);
  EXPECT_EQ(aggregate_bars_to_timeframe(bars, "M1"), bars);
}

TEST_F(BarFeedTest, SnapshotBarsFreshnessLimits) {
  // Bars 700 s old are turned down by read_bars_from_ea, which then asks the silent advisor for
  // 0.2 s and returns nothing. read_bars still serves them. 700 s is also too small an offset for
  // the clock correction, which would otherwise make them look fresh.
  status(m5_bars(kNow - 700, 60));
  set_bridge_wait_hook([] {});
  EXPECT_TRUE(read_bars_from_ea(200, 0.2, "M5", "XAUUSD").empty());
  EXPECT_EQ(read_bars(200, "M5", "XAUUSD").size(), 60u);
  reset_bar_feed_cache();
  status(m5_bars(kNow - 3 * 3600, 60));  // a closed market: moved to the present
  EXPECT_EQ(read_bars_from_ea(10, 0.2, "M5", "XAUUSD").back()["time"], kNow);
  EXPECT_EQ(read_bars(10, "M5", "XAUUSD").size(), 10u);
}

TEST_F(BarFeedTest, SnapshotBarsSkipOtherSymbolsAndNeverServeM1) {
  status(m5_bars(kNow, 60), "EURUSD");
  EXPECT_TRUE(read_bars_from_snapshot_cache(200, "M5", "XAUUSD").empty());
  // An empty wanted symbol switches the symbol check off, so the EURUSD bars are served.
  EXPECT_EQ(read_bars_from_snapshot_cache(200, "M5", "").size(), 60u);
  status(m5_bars(kNow, 60));
  EXPECT_TRUE(read_bars_from_snapshot_cache(200, "M1", "XAUUSD").empty());
  // The 60 M5 bars run from 04:05 to 09:00 and touch six hours. The count applies to the finished
  // H1 bars, so the last three of the six are returned.
  EXPECT_EQ(read_bars_from_snapshot_cache(3, "H1", "XAUUSD").size(), 3u);
  // The newest file wins.
  write_file(bridge / "from_ea/market_snapshot.json",
             Json{{"symbol", "XAUUSD"}, {"bars", m5_bars(kNow - 100, 60, 3000)}}.dump());
  EXPECT_EQ(read_bars_from_snapshot_cache(1, "M5", "XAUUSD")[0]["close"], 2059.0);
}

// The feed reads a status file's bars as their fields, never as maps: the
// reading equals the one that parsed the file's symbol and bars into JSON
// values and cleaned those (kept below as it was), row for row and bit for
// bit, on every odd file.
namespace json_reading {
// Turns a JSON value into a finite number: numbers and number texts by their value, booleans as 1
// or 0. Null, lists, maps and anything not finite give no value, which the caller treats as a
// field that is missing.
std::optional<double> real_of(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    if (auto d = base::number_from_text(v.get<std::string>()); d && std::isfinite(*d)) return d;
  }
  return std::nullopt;
}

// Builds the list the feed's cleaning has to match. A row needs a readable time and four prices;
// time, high, low and close must also be above zero, while open may be 0 or less.
Json cleaned(const Json& raw) {
  if (!raw.is_array()) return Json::array();
  std::vector<std::pair<long long, Json>> rows;
  for (const auto& row : raw) {
    if (!row.is_object()) continue;
    auto field = [&](const char* key) -> std::optional<double> {
      auto it = row.find(key);
      return it == row.end() ? std::nullopt : real_of(*it);
    };
    auto t = field("time"), o = field("open"), h = field("high"), l = field("low"), c = field("close");
    if (!t || !o || !h || !l || !c) continue;
    std::optional<double> vol = 0.0;
    // The first key present with a value other than null decides, even if that value is
    // unreadable. A null tick_volume with volume 4 gives 4, and a row with only null volumes gets
    // 0. A tick_volume of [1] drops the row, since no later key is tried.
    for (const char* key : {"tick_volume", "volume", "real_volume"}) {
      auto it = row.find(key);
      if (it != row.end() && !it->is_null()) {
        vol = real_of(*it);
        break;
      }
    }
    // The range is checked before the cast, because converting a double too large for long long is
    // undefined. Of the odd times in the table below, 1e12 and 2.6e11 are dropped here, while
    // 253402300799 itself just passes.
    if (!vol || !std::isfinite(*t) || std::fabs(*t) > 253402300799.0) continue;
    // The cast cuts toward zero, so a time of 0.5 becomes 0 and is dropped by the next check.
    long long time = static_cast<long long>(*t);
    if (time <= 0 || *h <= 0 || *l <= 0 || *c <= 0) continue;
    rows.emplace_back(time, Json{{"time", time}, {"open", *o}, {"high", *h}, {"low", *l}, {"close", *c},
                                 {"tick_volume", *vol}});
  }
  // Stable, so rows with equal times stay in file order. Otherwise the comparison row by row would
  // have no fixed answer for them.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

// read_bars_from_snapshot_cache of a lone status file holding `text`.
Json reading(const std::string& text, int count, const std::string& tf, const std::string& wanted) {
  // Only the symbol and bars at the top level count. Bars nested under another key, as in the case
  // with an instruments map, give an empty list.
  auto doc = base::parse_lenient_json_members(text, {"symbol", "bars"}, {base::BadUtf8::drop, false});
  if (!doc || !doc->is_object()) return Json::array();
  const std::string symbol = base::to_upper(base::trim(base::json_str(*doc, "symbol")));
  // A file that names no symbol passes for any wanted one. The file's symbol is trimmed and put in
  // upper case, but wanted is compared as given, so callers have to pass it in upper case.
  if (!wanted.empty() && !symbol.empty() && wanted != symbol) return Json::array();
  const Json* raw = base::json_find(*doc, "bars");
  // The order matters: cleaning sorts the rows, so that the clock correction sees the latest bar
  // last, and the buckets are then cut on corrected times. The limit by count comes at the end and
  // so counts bars of the asked timeframe.
  Json bars = normalize_bar_timestamps(raw ? cleaned(*raw) : Json::array());
  if (tf != "M5") bars = aggregate_bars_to_timeframe(bars, tf);
  if (bars.empty() || !bars.back()["time"].is_number() || bars.back()["time"].get<double>() <= 0)
    return Json::array();
  if (bars.size() > static_cast<std::size_t>(count)) bars.erase(bars.begin(), bars.end() - count);
  return bars;
}
}  // namespace json_reading

TEST_F(BarFeedTest, SnapshotBarsReadAsFieldsEqualTheJsonReading) {
  const std::string t0 = std::to_string(kNow - 600), t1 = std::to_string(kNow - 300), t2 = std::to_string(kNow);
  const std::string far = std::to_string(kNow + 7200);
  // Builds the bar as text, not as a Json value, so that a case can choose the spelling of a
  // number, such as a time ending in e0 or .7. rest goes in before the closing brace and must
  // start with a comma unless it is empty.
  const auto bar = [](const std::string& time, const std::string& rest) {
    return "{\"time\":" + time + ",\"open\":2000.5,\"high\":2001.25,\"low\":1999.75,\"close\":2000.1" + rest + "}";
  };
  const std::string good = bar(t0, ",\"tick_volume\":12") + "," + bar(t1, ",\"tick_volume\":7") + "," +
                           bar(t2, ",\"tick_volume\":3");
  // One odd file per case, with the arguments of the read. The defaults ask for up to 200 M5 bars
  // of any symbol, so most cases give only a name and a text.
  struct Case {
    const char* name;
    std::string text;
    int count = 200;
    const char* tf = "M5";
    const char* wanted = "";
  } cases[] = {
      {"plain", "{\"symbol\":\"XAUUSD\",\"bars\":[" + good + "]}"},
      {"last two", "{\"bars\":[" + good + "]}", 2},
      {"hourly", "{\"bars\":[" + good + "]}", 200, "H1"},
      {"unsorted with equal times",
       "{\"bars\":[" + bar(t2, ",\"volume\":1") + "," + bar(t0, "") + "," + bar(t1, ",\"tick_volume\":1") + "," +
           "{\"time\":" + t0 + ",\"open\":1,\"high\":2,\"low\":1,\"close\":1.5}" + "]}"},
      {"missing fields",
       "{\"bars\":[{\"time\":" + t0 + ",\"high\":2,\"low\":1,\"close\":1.5},{\"time\":" + t1 +
           ",\"open\":1,\"high\":2,\"low\":1},{\"open\":1,\"high\":2,\"low\":1,\"close\":1}," + bar(t2, "") + "]}"},
      {"texts for numbers",
       "{\"bars\":[{\"time\":\"" + t0 + "\",\"open\":\" 2000.5 \",\"high\":\"2001\",\"low\":\"1e3\",\"close\":\"2000\"," +
           "\"tick_volume\":\"12\"},{\"time\":" + t1 + ",\"open\":\"abc\",\"high\":2,\"low\":1,\"close\":1}," +
           bar(t2, ",\"tick_volume\":\"x\"") + "]}"},
      {"NaN-ish texts and numbers out of range",
       "{\"bars\":[" + bar(t0, ",\"tick_volume\":\"NaN\"") + "," + bar(t1, ",\"volume\":\"inf\"") + "," +
           bar(t2, ",\"real_volume\":1e400") + ",{\"time\":" + t2 +
           ",\"open\":\"-Infinity\",\"high\":2,\"low\":1,\"close\":1}]}"},
      {"volumes null, skipped, boolean, other",
       "{\"bars\":[" + bar(t0, ",\"tick_volume\":null,\"volume\":4") + "," + bar(t1, ",\"real_volume\":true") +
           "," + bar(t2, ",\"tick_volume\":[1]") + "," + bar(t2, ",\"tick_volume\":null,\"volume\":null") + "]}"},
      {"booleans and maps for prices",
       "{\"bars\":[{\"time\":" + t0 + ",\"open\":true,\"high\":true,\"low\":true,\"close\":true}," + "{\"time\":" +
           t1 + ",\"open\":{},\"high\":2,\"low\":1,\"close\":1},{\"time\":" + t2 +
           ",\"open\":false,\"high\":2,\"low\":1,\"close\":-0.0}]}"},
      {"repeated keys in a bar",
       "{\"bars\":[{\"time\":" + t0 + ",\"close\":0,\"open\":1,\"high\":2,\"low\":1,\"close\":1.5,\"time\":" + t1 +
           "}," + bar(t2, ",\"tick_volume\":1,\"tick_volume\":null") + "]}"},
      {"repeated bar lists", "{\"bars\":[" + bar(t0, "") + "],\"symbol\":\"X\",\"bars\":[" + good + "]}"},
      {"a list then no list", "{\"bars\":[" + good + "],\"bars\":{\"a\":1}}"},
      {"odd times",
       "{\"bars\":[" + bar("0", "") + "," + bar("-300", "") + "," + bar(t0 + ".7", "") + "," + bar("1e12", "") +
           "," + bar("2.6e11", "") + "," + bar("253402300799", "") + "," + bar(t1 + "e0", "") + "]}"},
      {"a terminal clock two hours ahead", "{\"bars\":[" + bar(std::to_string(kNow + 6900), "") + "," + bar(far, "") + "]}"},
      {"one bar far ahead is not moved", "{\"bars\":[" + bar(far, "") + "]}"},
      {"no bars", "{\"symbol\":\"XAUUSD\",\"bars\":[]}"},
      {"items that are not maps", "{\"bars\":[1,null,[2],\"x\"," + bar(t2, "") + "]}"},
      {"bars that are no list", "{\"bars\":\"" + t2 + "\"}"},
      {"no bars key", "{\"instruments\":{\"XAUUSD\":{\"bars\":[" + good + "]}}}"},
      {"another symbol", "{\"symbol\":\" eurusd \",\"bars\":[" + good + "]}", 200, "M5", "XAUUSD"},
      {"the wanted symbol in other case", "{\"symbol\":\" xauusd \",\"bars\":[" + good + "]}", 200, "M5", "XAUUSD"},
      {"a root that is no map", "[" + good + "]"},
      {"no JSON", "{\"bars\":[" + good},
      {"bad UTF-8 and a raw tab (the general reader)",
       "{\"symbol\":\"XAU\xff" "USD\",\"note\":\"a\tb\",\"bars\":[" + good + "]}", 200, "M5", "XAUUSD"},
      {"-0 elsewhere (the general reader)", "{\"x\":-0,\"bars\":[" + good + "," + bar(t2, ",\"tick_volume\":\"5\"") + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(bridge / "terminal_status.json", c.text);
    const Json want = json_reading::reading(c.text, c.count, c.tf, c.wanted);
    // The reference reading has no age limit, so the limit passed here is made huge. With an
    // ordinary one, old bars could be refused on one side only.
    const Json got = read_bars_from_snapshot_cache(c.count, c.tf, c.wanted, 1e12);
    // Compares the printed texts because equal values may still differ in form: 0.0 and -0.0
    // compare equal but print differently.
    EXPECT_EQ(got.dump(), want.dump());
  }
  // The table reaches the rows the cleaning keeps and those it drops.
  write_file(bridge / "terminal_status.json", cases[0].text);
  // Two empty lists would also be equal, so the plain case must really yield its three bars.
  EXPECT_EQ(read_bars_from_snapshot_cache(200, "M5", "", 1e12).size(), 3u);
}

// The typed M5 snapshot bars are, bar for bar and bit for bit, the bar
// records read_bars_from_ea answers from the snapshot, read back as bars;
// none where it answers from no snapshot.
TEST_F(BarFeedTest, TypedSnapshotBarsAreTheRecordsReadBack) {
  set_bridge_wait_hook([] {});
  // Compares bit patterns, since == would let 0.0 pass for -0.0 and would fail on two equal NaNs.
  // A missing value becomes a fixed marker, so missing matches only missing.
  const auto bits = [](const std::optional<double>& v) {
    return v ? std::bit_cast<std::uint64_t>(*v) : std::uint64_t{0x7ff8dead};
  };
  // The start of 1999.37 gives closes that a double can't hold exactly, where a different way of
  // converting would show in the last bits. The last three cases are to give no bars: too old, the
  // wrong symbol, an empty list.
  struct Case {
    const char* name;
    Json status;
    int count = 200;
    const char* wanted = "XAUUSD";
  } cases[] = {
      {"fresh bars", Json{{"symbol", "XAUUSD"}, {"bars", m5_bars(kNow, 60)}}},
      {"the last ten", Json{{"symbol", "XAUUSD"}, {"bars", m5_bars(kNow - 120, 60, 1999.37)}}, 10},
      {"a closed market moved to the present", Json{{"symbol", "XAUUSD"}, {"bars", m5_bars(kNow - 3 * 3600, 40)}}},
      {"volumes under another key", Json{{"symbol", "XAUUSD"}, {"bars", m5_bars(kNow, 30, 2000.0, "volume")}}},
      {"too old for the advisor's road", Json{{"symbol", "XAUUSD"}, {"bars", m5_bars(kNow - 700, 60)}}},
      {"another symbol", Json{{"symbol", "EURUSD"}, {"bars", m5_bars(kNow, 60)}}},
      {"no bars", Json{{"symbol", "XAUUSD"}, {"bars", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_bar_feed_cache();
    write_file(bridge / "terminal_status.json", c.status.dump());
    const std::optional<indicators::Bars> typed = read_m5_snapshot_bars_from_ea(c.count, c.wanted);
    // Both sides must use the same limit of 600 s. The bars 700 s old are refused by it, while
    // those three hours old are first moved to the present and then pass.
    const Json records = read_bars_from_snapshot_cache(c.count, "M5", c.wanted, 600.0);
    // No value and an empty record list are the same answer; a typed result that holds a value
    // therefore has at least one bar.
    ASSERT_EQ(typed.has_value(), !records.empty());
    if (!typed) continue;
    const indicators::Bars want = indicators::bars_from_json_lenient(records);
    ASSERT_EQ(typed->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      const indicators::Bar& a = (*typed)[i];
      const indicators::Bar& b = want[i];
      EXPECT_EQ(bits(a.time), bits(b.time));
      EXPECT_EQ(bits(a.open), bits(b.open));
      EXPECT_EQ(bits(a.high), bits(b.high));
      EXPECT_EQ(bits(a.low), bits(b.low));
      EXPECT_EQ(bits(a.close), bits(b.close));
      EXPECT_EQ(bits(a.tick_volume), bits(b.tick_volume));
    }
  }
}

// Without a running advisor a bar request is not written and not waited for.
TEST_F(BarFeedTest, WithoutAnAdvisorNoRequestAndNoWait) {
  // Removing the status file is what makes the advisor count as not running.
  fs::remove(bridge / "terminal_status.json");
  int waits = 0;
  set_bridge_wait_hook([&] { ++waits; });
  EXPECT_TRUE(read_bars_from_ea(30, 15, "M5", "XAUUSD").empty());
  EXPECT_TRUE(read_bars(30, "M5", "XAUUSD").empty());
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(fs::is_empty(bridge / "to_ea"));
  // A folder that does not exist gets nothing written into it either.
  write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", (app.home() / "none").string()}}.dump());
  EXPECT_TRUE(read_bars_from_ea(30, 15, "M5", "XAUUSD").empty());
  EXPECT_FALSE(fs::exists(app.home() / "none"));
  EXPECT_EQ(waits, 0);
}

TEST_F(BarFeedTest, RoundTripWithTheAdvisorKeepsTextTimes) {
  advisor_sim::AdvisorSim sim(sim_options());
  // The simulator moves only when the feed waits, so request, answer and pick-up follow in a fixed
  // order on one thread.
  set_bridge_wait_hook([&] { sim.step(); });
  Json bars = read_bars_from_ea(30, 15, "M5", "XAUUSD");
  ASSERT_EQ(bars.size(), 30u);
  // This is kNow written as text. The clock correction leaves text times alone, so the reply's own
  // spelling reaches the caller.
  EXPECT_EQ(bars.back()["time"], "2027.01.15 09:00:00");
  // After a round trip neither the request nor the reply may remain; a reply left behind could be
  // taken for the answer to a later request.
  EXPECT_TRUE(fs::is_empty(bridge / "to_ea"));
  for (const auto& e : fs::directory_iterator(bridge / "from_ea"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".bars.json")) << e.path() << " left behind";
}

TEST_F(BarFeedTest, RoundTripCorrectsATerminalClockAhead) {
  auto o = sim_options();
  o.bar_times = "epoch";
  // The simulated terminal runs two hours ahead. Its times must be numbers here, because text
  // times are not corrected.
  o.faults.clock_offset_s = 7200;
  advisor_sim::AdvisorSim sim(o);
  set_bridge_wait_hook([&] { sim.step(); });
  Json bars = read_bars_from_ea(50, 15, "M5", "XAUUSD");
  ASSERT_EQ(bars.size(), 50u);
  // The offset is cut to whole seconds, so the last bar lands within a second of now.
  EXPECT_NEAR(bars.back()["time"].get<double>(), static_cast<double>(kNow), 1.0);
}

TEST_F(BarFeedTest, ErrorReplyEndsTheWaitAtOnce) {
  advisor_sim::AdvisorSim sim(sim_options());
  set_bridge_wait_hook([&] { sim.step(); });
  EXPECT_TRUE(read_bars_from_ea(30, 15, "M5", "EURUSD").empty());
  // One poll of 0.1 s, in which the simulator writes its error, and no more of the 15 s allowed.
  EXPECT_NEAR(clock.clock().slept_total(), 0.1, 1e-9);
}

// An empty list without a status and a text that breaks off are both taken as not ready yet, so
// only the fourth poll ends the wait. The bar accepted then has just a time and a close: replies
// do not pass through the cleaning of the snapshot rows, which would drop it for its missing
// prices.
TEST_F(BarFeedTest, EmptyReplyWithoutStatusKeepsWaitingAndHalfWrittenIsReadAgain) {
  fs::path reply;
  int polls = 0;
  set_bridge_wait_hook([&] {
    ++polls;
    if (polls == 1) {
      // The reply is named after the request waiting in to_ea, which carries
      // the time, the process and a count: "bars_M5_<ms>_<pid>_<n>".
      std::vector<std::string> ids;
      for (const auto& e : fs::directory_iterator(bridge / "to_ea"))
        if (is_request_file_name(e.path().filename().string())) ids.push_back(request_id_of(e.path().filename().string()));
      ASSERT_EQ(ids.size(), 1u);
      EXPECT_TRUE(ids[0].starts_with("bars_M5_" + std::to_string(kNow * 1000) + "_")) << ids[0];
      reply = bridge / "from_ea" / (ids[0] + ".bars.json");
    }
    if (polls == 1) write_file(reply, R"({"bars": []})");
    if (polls == 3) write_file(reply, R"({"bars": [{"time": 1800003600, "clo)");
    if (polls == 4) write_file(reply, R"({"bars": [{"time": 1800003600, "close": 1.0}]})");
  });
  Json bars = read_bars_from_ea(30, 15, "M5", "XAUUSD");
  EXPECT_EQ(bars.size(), 1u);
  EXPECT_EQ(polls, 4);
}

TEST_F(BarFeedTest, SilentAdvisorTimesOutAndCleansUp) {
  set_bridge_wait_hook([] {});
  EXPECT_TRUE(read_bars_from_ea(30, 15, "M5", "XAUUSD").empty());
  // The full 15 s pass on the test's clock, and the request is then taken back so that an advisor
  // starting later does not answer it.
  EXPECT_NEAR(clock.clock().slept_total(), 15.0, 1e-6);
  EXPECT_TRUE(fs::is_empty(bridge / "to_ea"));
}

// A stop of the thread that waits (the dashboard's stop sets every thread's
// stop event) ends the wait for a silent advisor as its timeout would.
TEST_F(BarFeedTest, AStopOfTheWaitingThreadEndsTheWaitAndCleansUp) {
  // Starts as a list with one item, so that finding it empty afterwards proves the thread stored
  // its result.
  Json bars = Json::array({1});
  auto waiter = base::ThreadRegistry::instance().start("bar-wait-test", [&](base::StopEvent& stop) {
    int waits = 0;
    // The hook is set inside the thread because it needs that thread's stop event. It refers to
    // locals that end with the thread, so nothing may wait through it afterwards until TearDown
    // removes it.
    set_bridge_wait_hook([&] {
      if (++waits == 3) stop.set();
    });
    bars = read_bars_from_ea(30, 15, "M5", "XAUUSD");
  });
  ASSERT_TRUE(waiter->wait_finished(60.0));
  EXPECT_TRUE(bars.empty());
  // The first two polls sleep 0.1 s each; the stop set at the third ends the wait before it adds
  // to the total.
  EXPECT_NEAR(clock.clock().slept_total(), 0.2, 1e-6);
  EXPECT_TRUE(fs::is_empty(bridge / "to_ea"));
}

// Before it waits, the feed looks at replies already lying in from_ea. The one 20 s old is removed
// unused although its bars are good. Of those 14 s old, the good one is taken and removed and the
// broken one is removed, while the empty one stays. Three of the five bars come back because three
// were asked for.
TEST_F(BarFeedTest, RecentRepliesAreTakenOldOnesRemoved) {
  set_bridge_wait_hook([] {});
  fs::path fresh = bridge / "from_ea/bars_M5_1.bars.json";
  fs::path old = bridge / "from_ea/bars_M5_0.bars.json";
  fs::path empty = bridge / "from_ea/bars_M5_01.bars.json";
  fs::path broken = bridge / "from_ea/bars_M5_00.bars.json";
  write_file(old, Json{{"bars", m5_bars(kNow, 5)}}.dump());
  base::set_file_mtime(old, base::now() - std::chrono::seconds(20));
  write_file(empty, R"({"bars": []})");
  write_file(broken, "{");
  write_file(fresh, Json{{"bars", m5_bars(kNow, 5)}}.dump());
  for (const auto& p : {fresh, empty, broken}) base::set_file_mtime(p, base::now() - std::chrono::seconds(14));
  Json bars = read_bars_from_ea(3, 0.1, "M5", "XAUUSD");
  EXPECT_EQ(bars.size(), 3u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_TRUE(fs::exists(empty));
}

// Follows one set of bars through the fallbacks as the clock moves on: memory while fresh, memory
// when stale, disk, then nothing. The steps build on each other, since each advance adds to the
// age of the same bars.
TEST_F(BarFeedTest, DiskCacheOnlyFromFiftyBarsAndServesStaleFallbacks) {
  auto o = sim_options();
  o.bar_times = "epoch";
  // One bar short of the 50 needed for the disk cache.
  o.history_bars = 49;
  {
    advisor_sim::AdvisorSim sim(o);
    set_bridge_wait_hook([&] { sim.step(); });
    EXPECT_EQ(read_bars(49, "M5", "XAUUSD").size(), 49u);
  }
  fs::path cache = app.app_dir() / "data/bars_cache/XAUUSD_M5.json";
  EXPECT_FALSE(fs::exists(cache));
  reset_bar_feed_cache();
  o.history_bars = 120;
  {
    advisor_sim::AdvisorSim sim(o);
    set_bridge_wait_hook([&] { sim.step(); });
    EXPECT_EQ(read_bars(100, "M5", "XAUUSD").size(), 100u);
  }
  ASSERT_TRUE(fs::exists(cache));
  EXPECT_EQ(testing::read_json_file(cache)["bars"].size(), 100u);

  // Fresh memory for 300 s: no round trip.
  set_bridge_wait_hook([] {});
  // The advisor is silent from here on, so an unchanged sleep total shows that the answer came
  // from memory without a poll.
  double slept = clock.clock().slept_total();
  clock.clock().advance(200);
  EXPECT_EQ(read_bars(10, "M5", "XAUUSD").size(), 10u);
  EXPECT_EQ(clock.clock().slept_total(), slept);
  // Past 300 s the advisor stays silent; the memory entry (fetched 400 s ago,
  // last bar 400 s old) still serves as the stale fallback.
  clock.clock().advance(200);
  EXPECT_EQ(read_bars(10, "M5", "XAUUSD").size(), 10u);
  // A new process (empty memory) within 600 s takes the disk cache.
  reset_bar_feed_cache();
  EXPECT_EQ(read_bars(10, "M5", "XAUUSD").size(), 10u);
  // Beyond 600 s nothing is left.
  reset_bar_feed_cache();
  // Memory is empty again and the bars on disk are now at least 200 + 200 + 600 = 1000 s old, past
  // the 600 s limit.
  clock.clock().advance(600);
  EXPECT_TRUE(read_bars(10, "M5", "XAUUSD").empty());
}

// M1 bars stay fresh in memory for 60 s, against 300 s for M5. At 59 s the simulator is not
// stepped again; 2 s later, at 61 s, the feed has to ask once more.
TEST_F(BarFeedTest, M1MemoryLivesSixtySeconds) {
  auto o = sim_options();
  o.bar_times = "epoch";
  advisor_sim::AdvisorSim sim(o);
  int steps = 0;
  set_bridge_wait_hook([&] {
    ++steps;
    sim.step();
  });
  EXPECT_EQ(read_bars(30, "M1", "XAUUSD").size(), 30u);
  int after_first = steps;
  clock.clock().advance(59);
  read_bars(30, "M1", "XAUUSD");
  EXPECT_EQ(steps, after_first);
  clock.clock().advance(2);
  read_bars(30, "M1", "XAUUSD");
  EXPECT_GT(steps, after_first);
}

// Indicator series mark places without enough data as empty, not as 0. The EMA over 3 starts at
// index 2 with the plain mean (1 + 2 + 3) / 3 = 2 and goes on with weight 2 / (3 + 1): 0.5 * 4 +
// 0.5 * 2 = 3.
TEST(BarFeedIndicators, SeriesShapes) {
  using bar_feed::Series;
  std::vector<double> v{1, 2, 3, 4, 5};
  Series e = bar_feed::ema(v, 3);
  EXPECT_FALSE(e[1]);
  EXPECT_DOUBLE_EQ(*e[2], 2.0);
  EXPECT_DOUBLE_EQ(*e[3], 3.0);
  // A period longer than the input gives a series of the input's length with each place empty;
  // Series(5) is five empty values, not one value of 5.
  EXPECT_EQ(bar_feed::ema(v, 6), Series(5));
  Series s = bar_feed::sma(v, 2);
  EXPECT_FALSE(s[0]);
  EXPECT_DOUBLE_EQ(*s[4], 4.5);
  std::vector<double> closes{1, 2, 3, 2, 3, 4};
  Series r = bar_feed::rsi(closes, 3);
  // The RSI series is one longer than its input, so its first value is at index 4 for a period of
  // 3. The changes 1, 1, -1 give a mean gain of 2/3 and a mean loss of 1/3, so about 66.67. Code
  // that pairs it with the closes has to allow for the extra place.
  ASSERT_EQ(r.size(), closes.size() + 1);
  EXPECT_FALSE(r[3]);
  EXPECT_DOUBLE_EQ(*r[4], 100.0 - 100.0 / (1.0 + (2.0 / 3) / (1.0 / 3)));
  // Three closes have only two changes, too few for a period of 3. The result is then empty places
  // only, at the input's length and without the extra one.
  EXPECT_EQ(bar_feed::rsi({1, 2, 3}, 3), Series(3));
  Series up = bar_feed::rsi({1, 2, 3, 4, 5}, 3);
  // Without a loss the ratio would divide by zero; the result is set to 100.
  EXPECT_DOUBLE_EQ(*up.back(), 100.0);
  // The mean of 1 and 3 is 2 and the deviation, divided by n and not n - 1, is 1. Two deviations
  // either way give 4 and 0.
  auto bands = bar_feed::bollinger_bands({1, 3}, 2, 2);
  EXPECT_DOUBLE_EQ(*bands.middle[1], 2.0);
  EXPECT_DOUBLE_EQ(*bands.upper[1], 4.0);
  EXPECT_DOUBLE_EQ(*bands.lower[1], 0.0);
  std::vector<double> ramp;
  for (int i = 0; i < 40; ++i) ramp.push_back(i);
  auto m = bar_feed::macd(ramp);
  // The line needs the slow average over 26 values, so index 25 is the first it can fill, and the
  // histogram starts there too.
  EXPECT_FALSE(m.line[24]);
  EXPECT_TRUE(m.line[25]);
  EXPECT_TRUE(m.signal[8]);  // the signal averages the zero-filled line
  EXPECT_FALSE(m.histogram[24]);
  EXPECT_TRUE(m.histogram[25]);
}

TEST(BarFeedIndicators, AdxDefaultsAndLabels) {
  // 28 bars are still too few for the feed, which answers with a fixed 25.0 and TRANSITION. A
  // caller can't tell this from a computed 25.0.
  EXPECT_EQ(bar_feed::adx(m5_bars(kNow, 28)), (std::pair<double, std::string>{25.0, "TRANSITION"}));
  auto trend = bar_feed::adx(m5_bars(kNow, 80));
  EXPECT_GE(trend.first, 25.0);
  EXPECT_EQ(trend.second, "WEAK_TREND");
  // Bars without movement have a true range of 0, so the calculation has to get past a division by
  // zero and end at 0.0.
  Json flat = Json::array();
  for (int i = 0; i < 40; ++i) flat.push_back(Json{{"high", 1.0}, {"low", 1.0}, {"close", 1.0}});
  auto none = bar_feed::adx(flat);
  EXPECT_EQ(none.first, 0.0);
  EXPECT_EQ(none.second, "TRANSITION");
  // Past its own fallback the feed's ADX is the session analyzer's; below it
  // the feed answers 25.0 where the session ADX already computes.
  Json twenty = m5_bars(kNow, 20);
  EXPECT_EQ(bar_feed::adx(twenty), (std::pair<double, std::string>{25.0, "TRANSITION"}));
  EXPECT_NE(indicators::session_adx(indicators::bars_from_json_lenient(twenty)).value, 25.0);
  const auto session = indicators::session_adx(indicators::bars_from_json_lenient(m5_bars(kNow, 80)));
  EXPECT_EQ(trend, (std::pair<double, std::string>{session.value, session.label}));
  Json tr = Json::array({Json{{"high", 2.0}, {"low", 1.0}, {"close", 1.5}}, Json{{"high", 4.0}, {"low", 3.0}, {"close", 3.5}}});
  // The second bar's range is 2.5, from its high of 4 down to the previous close of 1.5, and not
  // its own 4 - 3 = 1. The first bar has no previous close and counts high minus low, 1.
  auto a = bar_feed::atr(tr, 2);
  EXPECT_DOUBLE_EQ(*a[1], 1.75);  // (1 + 2.5) / 2
}

// When there is no analysis the caller still gets a usable pair: the first part carries the error,
// and the recommendation is HOLD with that same error as its reason.
TEST_F(BarFeedTest, SessionAnalysisStandInAndPublicQuote) {
  auto [analysis, rec] = get_session_analysis();
  EXPECT_TRUE(analysis.contains("error"));
  EXPECT_EQ(rec["action"], "HOLD");
  EXPECT_EQ(rec["reason"], analysis["error"]);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
