/*
 * Checks how signal records are built and printed, how generator parameters are laid over
 * defaults, and how timestamps, bars, numbers and generator names are read. Most maps are compared
 * as dumped text, because that shows key order and the difference between 1 and 1.0. The tests
 * that depend on time set up a clock guard first and then call the functions that read the current
 * time, so the guard has to live as long as those calls.
 */
#include "strategy/signal.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "strategy/generator_factory.hpp"
#include "support/test_support.hpp"

namespace pelmora::strategy {
namespace PELMORA_UNITY_ID {

// The smallest concrete generator: analyze returns an empty signal, and the tests look only at
// what the base class makes of the parameters and the class name.
class FixedGenerator : public BaseSignalGenerator {
 public:
  // Null counts as no overlay, so a generator built without arguments keeps period 14 and width
  // 2.0.
  explicit FixedGenerator(const Json& params = nullptr) : BaseSignalGenerator(defaults(), params) {}
  // Static, because the constructor calls it for the base class before the object itself exists.
  static Json defaults() { return Json{{"period", 14}, {"width", 2.0}}; }
  Signal analyze(const Bars&, const Json&) override { return {}; }
  Json get_params_schema() const override { return Json::object(); }
  // No strategy id is set anywhere in this class, so get_strategy_id and the runtime contract both
  // report this name.
  std::string class_name() const override { return "FixedGenerator"; }
};

TEST(SignalRecord, ToJsonKeepsKeyOrderAndNullModelVersion) {
  Signal s;
  s.trace_id = "sig_1";
  s.strategy_id = "ema_macd_v2";
  s.timestamp = "2027-01-15T16:00:00+08:00";
  s.payload = hold_payload("insufficient_bars");
  EXPECT_EQ(base::dump_line(s.to_json()),
            R"({"schema_version": "2.1.0", "trace_id": "sig_1", "strategy_id": "ema_macd_v2", )"
            R"("model_version": null, "timestamp": "2027-01-15T16:00:00+08:00", )"
            R"("payload": {"action": "HOLD", "confidence": 0.0, "reason": "insufficient_bars", "indicators": {}}})");
  // The flag is optional: unset, as in the dump above, it adds no key to the map; once set, it
  // appears under a key with a leading underscore.
  s.counter_direction_allowed = true;
  EXPECT_TRUE(s.to_json()["_counter_direction_allowed"].get<bool>());
}

// A record given up gives the same map, byte for byte, as a kept one, and
// the kept one is left as it was.
TEST(SignalRecord, ToJsonOfARecordGivenUpEqualsTheKeptForm) {
  // Unset and false are different states of the flag, so all three are tried.
  for (const std::optional<bool> counter : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    Signal s;
    s.trace_id = "sig_2";
    s.strategy_id = "wyckoff_v1";
    s.timestamp = "2027-01-15T16:00:00";
    s.payload = entry_payload("OPEN", "BUY", 0.7, "why", Json{{"atr14", 2.5}, {"regime", "TRENDING"}}, 1.0, 0.5, 2.0);
    s.counter_direction_allowed = counter;
    const std::string kept = base::dump_line(s.to_json());
    // The second dump of the same record shows that the first call took nothing out of it.
    EXPECT_EQ(base::dump_line(s.to_json()), kept);
    EXPECT_EQ(s.payload["reason"], "why");
    // This has to be the last use of s, since a call on an rvalue may move the payload out.
    EXPECT_EQ(base::dump_line(std::move(s).to_json()), kept);
  }
}

// The overlay keeps the base's order, changes a base key in its place and
// appends new keys in the overlay's order; a base or overlay that is not a
// map counts as none.
TEST(SignalGeneratorBase, OverlayOfParameterMaps) {
  struct Case {
    Json base, overlay;
    const char* expected;
  };
  // In the first row "a" takes the new value but stays first, then "c" and "d" follow. A null in
  // the overlay is a value like any other: it is stored and does not remove the key.
  const Case cases[] = {
      {Json{{"a", 1}, {"b", 2}}, Json{{"c", 3}, {"a", "x"}, {"d", nullptr}}, R"({"a": "x", "b": 2, "c": 3, "d": null})"},
      {Json{{"a", 1}}, Json::object(), R"({"a": 1})"},
      {Json{{"a", 1}}, nullptr, R"({"a": 1})"},
      {Json::array({1}), Json{{"b", 2}}, R"({"b": 2})"},
      {nullptr, Json::array({1}), "{}"},
      {Json::object(), Json{{"n", Json{{"k", 1}}}}, R"({"n": {"k": 1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dump_line(overlay_params(c.base, c.overlay)), c.expected);
}

// The overlay read in place: the base itself only where the overlay changes
// nothing that shows (type, sign of a zero, a nested value taken as a
// change), otherwise the overlay made in the storage; the same bytes as the
// copy in every case.
TEST(SignalGeneratorBase, OverlayReadInPlaceWhenNothingChanges) {
  // One key for each kind of value, so that an overlay can differ from the base in a single
  // respect, such as signed 2 against unsigned 2.
  const Json base{{"i", 1},  {"u", 2u},    {"f", 1.5},          {"z", 0.0}, {"s", "x"},
                  {"b", true}, {"n", nullptr}, {"m", Json{{"k", 1}}}, {"a", Json::array({1})}};
  // in_place tells whether the returned reference must be the base object itself, which is checked
  // by address.
  struct Case {
    Json overlay;
    bool in_place;
  };
  const Case cases[] = {
      {nullptr, true},
      {Json::object(), true},
      {Json::array({1}), true},
      {Json{{"i", 1}, {"s", "x"}, {"b", true}, {"n", nullptr}, {"f", 1.5}, {"u", 2u}}, true},
      {Json{{"i", 1.0}}, false},            // 1.0 prints otherwise than 1
      {Json{{"u", 2}}, false},              // signed against unsigned
      {Json{{"z", -0.0}}, false},           // -0.0 prints otherwise than 0.0
      {Json{{"f", 1.25}}, false},
      {Json{{"s", "y"}}, false},
      {Json{{"b", false}}, false},
      {Json{{"n", 0}}, false},
      {Json{{"m", Json{{"k", 1}}}}, false},  // nested values count as changes
      {Json{{"a", Json::array({1})}}, false},
      {Json{{"new", 1}}, false},
      {Json{{"i", 1}, {"new", nullptr}}, false},
  };
  for (const auto& c : cases) {
    // The result may refer to this object, so it must outlive got; a new one for each case keeps
    // an earlier overlay from showing through.
    Json storage;
    const Json& got = overlaid_params(base, c.overlay, storage);
    EXPECT_EQ(&got == &base, c.in_place) << base::dump_line(c.overlay);
    EXPECT_EQ(base::dump_line(got), base::dump_line(overlay_params(base, c.overlay))) << base::dump_line(c.overlay);
  }
  Json storage;
  EXPECT_EQ(base::dump_line(overlaid_params(Json::array(), Json{{"k", 1}}, storage)), R"({"k": 1})");
  // Nothing is overlaid here, yet a base that is not a map cannot stand as the result, so the
  // reference is to the storage.
  EXPECT_EQ(&overlaid_params(nullptr, nullptr, storage), &storage);
}

TEST(SignalRecord, PayloadFormsAndEntrySides) {
  const Json entry = entry_payload("OPEN", "SELL", 0.7, "r", Json::object(), 100.0, 104.5, 92.5);
  EXPECT_EQ(base::dump_line(entry),
            R"({"action": "OPEN", "confidence": 0.7, "reason": "r", "indicators": {}, "side": "SELL", )"
            R"("entry": 100.0, "sl": 104.5, "tp": 92.5})");
  // A price of 0.0 and an absent price both come out as null. The loop reads with at(), which
  // throws on a missing key, so the four keys have to be present even for a hold.
  const Json full_hold = full_payload("HOLD", std::nullopt, 0.0, "wait", Json::object(), 0.0, std::nullopt, 0.0);
  for (const char* key : {"side", "entry", "sl", "tp"}) EXPECT_TRUE(full_hold.at(key).is_null()) << key;

  struct Case {
    Json payload;
    std::string side;
  };
  // An action of BUY or SELL is itself the side and wins over a "side" key that says otherwise.
  // OPEN takes the side from that key, and without one the answer is HOLD.
  const std::vector<Case> cases = {
      {entry, "SELL"},
      {Json{{"action", "BUY"}}, "BUY"},
      {Json{{"action", "SELL"}, {"side", "BUY"}}, "SELL"},
      {Json{{"action", "OPEN"}}, "HOLD"},
      {Json{{"action", "CLOSE"}}, "HOLD"},
      {hold_payload("x"), "HOLD"},
  };
  for (const auto& c : cases) {
    Signal s;
    s.payload = c.payload;
    EXPECT_EQ(s.entry_side(), c.side) << c.payload.dump();
  }
}

// Runs with the machine's zone set to `zone` and restores it.
class ZoneGuard {
 public:
  // The C library keeps its own copy of the zone, so tzset has to follow the change of TZ.
  explicit ZoneGuard(const char* zone) {
    env_.emplace().set("TZ", zone);
    tzset();
  }
  ~ZoneGuard() {
    env_.reset();
    tzset();
  }

 private:
  // Optional, so that the destructor can end the environment guard first and call tzset after it.
  // A plain member would be destroyed only after the destructor's body, and tzset would still read
  // the temporary zone.
  std::optional<testing::EnvGuard> env_;
};

TEST(SignalRecord, Utc8TimestampIsTrueInAnyZone) {
  testing::ClockGuard clock;  // 2027-01-15T08:00:00Z
  // 08:00 UTC plus eight hours is 16:00, whatever zone the machine is set to.
  for (const char* zone : {"UTC", "America/New_York", "Asia/Tokyo", "Asia/Shanghai"}) {
    SCOPED_TRACE(zone);
    ZoneGuard guard(zone);
    EXPECT_EQ(signal_timestamp(true), "2027-01-15T16:00:00+08:00");
  }
  ZoneGuard ny("America/New_York");
  // With false the text is local time without an offset: in January New York is five hours behind
  // UTC, so 08:00 becomes 03:00.
  EXPECT_EQ(signal_timestamp(false), "2027-01-15T03:00:00");
}

// The +08:00 text follows the clock second by second, within a second, across
// one, back and forth, and before 1970.
TEST(SignalRecord, Utc8TimestampFollowsEverySecond) {
  testing::ClockGuard guard;  // 2027-01-15T08:00:00Z
  using std::chrono::microseconds;
  using std::chrono::seconds;
  struct Case {
    base::SysTime at;
    std::string expected;
  };
  const base::SysTime start(seconds(1'800'000'000));
  // The order of the rows matters, as all of them run against one clock: the fifth steps back to a
  // second already printed. The row half a second before 1970 takes its expected text from
  // base::fmt_utc8, so both functions must agree on which second a negative fraction belongs to.
  const Case cases[] = {
      {start, "2027-01-15T16:00:00+08:00"},
      {start + microseconds(999'999), "2027-01-15T16:00:00+08:00"},
      {start + seconds(1), "2027-01-15T16:00:01+08:00"},
      {start + seconds(1) + microseconds(500'000), "2027-01-15T16:00:01+08:00"},
      {start, "2027-01-15T16:00:00+08:00"},
      {start + seconds(86'400), "2027-01-16T16:00:00+08:00"},
      {base::SysTime(microseconds(-500'000)), base::fmt_utc8(base::SysTime(microseconds(-500'000)))},
      {base::SysTime(seconds(0)), "1970-01-01T08:00:00+08:00"},
  };
  for (const auto& c : cases) {
    guard.clock().set(c.at);
    EXPECT_EQ(signal_timestamp(true), c.expected);
  }
}

TEST(SignalRecord, TraceIds) {
  testing::ClockGuard clock;
  // The guard's clock stands at 1,800,000,000 seconds, which is 1,800,000,000,000 milliseconds.
  EXPECT_EQ(trace_id_epoch_ms(), "sig_1800000000000");
  const std::string r = trace_id_random("adx_break_", 12);
  // Ten characters of prefix plus twelve random ones make 22. The check is fatal because
  // substr(10) below throws on a text shorter than ten characters.
  ASSERT_EQ(r.size(), 22u);
  EXPECT_EQ(r.rfind("adx_break_", 0), 0u);
  EXPECT_EQ(r.substr(10).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SignalRecord, CounterDirectionDampening) {
  struct Case {
    Json params;
    std::string side;
    double confidence;
    double expected;
  };
  // An opposite direction halves the confidence once _llm_confidence reaches 0.4: 0.7 becomes
  // 0.35, while at 0.39 it stays 0.7. The result does not sink below 0.3, so 0.5 gives 0.3 and not
  // 0.25. Directions match in either case, "LONG" is not taken as a direction, and a confidence
  // sent as text is read as a number.
  const std::vector<Case> cases = {
      {Json{{"_llm_direction", "sell"}, {"_llm_confidence", 0.4}}, "BUY", 0.7, 0.35},
      {Json{{"_llm_direction", "sell"}, {"_llm_confidence", 0.39}}, "BUY", 0.7, 0.7},
      {Json{{"_llm_direction", "SELL"}, {"_llm_confidence", 0.9}}, "BUY", 0.5, 0.3},
      {Json{{"_llm_direction", "SELL"}, {"_llm_confidence", 0.9}}, "SELL", 0.7, 0.7},
      {Json{{"_llm_direction", "LONG"}, {"_llm_confidence", 0.9}}, "SELL", 0.7, 0.7},
      {Json{{"_llm_direction", "buy"}, {"_llm_confidence", "0.8"}}, "SELL", 0.8, 0.4},
      {Json::object(), "SELL", 0.7, 0.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_DOUBLE_EQ(CounterDirection::from_params(c.params).apply(c.side, c.confidence), c.expected);
  }
  // A confidence that is not a number is refused while the parameters are read, even with no
  // direction given.
  EXPECT_THROW(CounterDirection::from_params(Json{{"_llm_confidence", "high"}}), std::invalid_argument);
}

TEST(SignalGeneratorBase, ParamsOverlayAndContract) {
  EXPECT_EQ(FixedGenerator().params(), FixedGenerator::defaults());
  // An array or a text in place of a map changes nothing, and the defaults stand.
  EXPECT_EQ(FixedGenerator(Json::array({1, 2})).params(), FixedGenerator::defaults());
  EXPECT_EQ(FixedGenerator("text").params(), FixedGenerator::defaults());
  const FixedGenerator g(Json{{"width", 2.5}, {"extra", "x"}});
  EXPECT_EQ(base::dump_line(g.params()), R"({"period": 14, "width": 2.5, "extra": "x"})");

  EXPECT_EQ(g.get_strategy_id(), "FixedGenerator");
  const Json c = g.get_runtime_contract();
  EXPECT_EQ(c["strategy_style"], "hybrid");
  EXPECT_EQ(c["applicable_regimes"], Json::array({"UNKNOWN"}));
  EXPECT_EQ(c["applicable_sessions"], Json::array({"ALL"}));
  EXPECT_EQ(c["entry_style_preference"], "MARKET");
  EXPECT_EQ(c["strategy_id"], "FixedGenerator");
  // The shared default contract names no strategy; the id is added when a generator is asked for
  // its own.
  EXPECT_FALSE(BaseSignalGenerator::default_runtime_contract().contains("strategy_id"));
}

TEST(SignalBars, ReadFromMapsAndRefuseMissingPrices) {
  // The first bar gives its close as text, the second has neither time nor open: high, low and
  // close are enough for a bar.
  const Json good = Json::parse(R"([{"time": 1, "open": 1, "high": 2, "low": 0.5, "close": "1.5"},
                                    {"high": 3, "low": 1, "close": 2, "tick_volume": 7}])");
  const Bars bars = indicators::bars_from_json(good);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_DOUBLE_EQ(bars[0].close, 1.5);
  EXPECT_FALSE(bars[1].open);
  EXPECT_FALSE(bars[0].tick_volume);
  EXPECT_DOUBLE_EQ(*bars[1].tick_volume, 7.0);
  // Null reads as no bars, whereas a map in place of the list is refused, as the last bad input
  // below shows.
  EXPECT_TRUE(indicators::bars_from_json(nullptr).empty());

  for (const char* bad : {R"([{"high": 1, "low": 1}])", R"([{"high": 1, "low": 1, "close": "x"}])",
                          R"([{"high": 1, "low": null, "close": 1}])", R"([1])", R"({"high": 1})"}) {
    EXPECT_THROW(indicators::bars_from_json(Json::parse(bad)), std::invalid_argument) << bad;
  }
}

TEST(SignalNumbers, ToNumber) {
  EXPECT_DOUBLE_EQ(indicators::to_number(Json(" 2.5 ")), 2.5);
  EXPECT_DOUBLE_EQ(indicators::to_number(Json(3)), 3.0);
  EXPECT_DOUBLE_EQ(indicators::to_number(Json(true)), 1.0);
  // The whole text must be a decimal number: blanks around it are accepted, but an empty text, a
  // hex form or trailing letters are refused.
  for (const Json bad : {Json(nullptr), Json(""), Json("0x10"), Json("1.5abc"), Json::array()}) {
    EXPECT_THROW(indicators::to_number(bad), std::invalid_argument) << bad.dump();
  }
}

TEST(GeneratorFactory, UnknownNamesRaiseTheUnknownTypeMessage) {
  // The factory matches names exactly. Different case, a trailing blank or a version suffix is
  // enough to be unknown, even where canonical_strategy_id would find the strategy.
  for (const char* name : {"", "key", "level", "EMA", "Ema_macd", "ema_macd ", "wyckoff_v1", "ema_macd_v2"}) {
    SCOPED_TRACE(name);
    // Caught by hand because the message is checked too. FAIL returns from the test, so a name
    // that is accepted also ends the loop.
    try {
      create_generator(name);
      FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown or unimplemented strategy type: ") + name);
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::strategy
