#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/lenient_json.hpp"
#include "base/simd_json.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;

// Same value, same kinds all the way down (unsigned against signed included).
void expect_same_reading(const Json& a, const Json& b) {
  ASSERT_EQ(a.type(), b.type()) << a.dump() << " / " << b.dump();
  if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size());
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      ASSERT_EQ(ia.key(), ib.key());
      expect_same_reading(ia.value(), ib.value());
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) expect_same_reading(a[i], b[i]);
  } else if (a.is_number_float()) {
    EXPECT_EQ(a.get<double>(), b.get<double>());
  } else {
    EXPECT_EQ(a, b);
  }
}

TEST(SimdJson, ReadsStrictJsonExactlyAsTheGeneralParser) {
  const std::vector<std::string> texts = {
      R"({"symbol":"XAUUSD","bid":2345.12,"ask":2345.47,"spread":35,"time_msc":1765000000123})",
      R"([0, -0.0, 1, -1, 9223372036854775807, 9223372036854775808, 18446744073709551615, -9223372036854775808])",
      R"([0.1, 1e-7, 2.5E+3, -0.0, 1.7976931348623157e308, 5e-324, 2345.6000000000004])",
      R"({"a":1,"b":{"c":[true,false,null]},"a":2})",
      R"({"text":"gold \u00e9 \ud83d\ude00 \"quoted\" \\ \/ \n\t","utf8":"é 中文"})",
      R"({})",
      R"([])",
      "  \n{\"k\" : [ 1 , 2 ] }\n  ",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto fast = parse_json_simd(text);
    auto general = parse_json(text);
    ASSERT_TRUE(general.has_value());
    ASSERT_TRUE(fast.has_value());
    expect_same_reading(*fast, *general);
    EXPECT_EQ(fast->dump(), general->dump());
  }
}

TEST(SimdJson, LeavesEverythingElseToTheGeneralReader) {
  const std::vector<std::string> texts = {
      R"({"a":1,})",                        // trailing comma
      "{\"a\":\"x\x01y\"}",                 // raw control character
      "{\"a\":\"\xff\"}",                   // invalid UTF-8
      R"([1e400])",                         // out of double range
      R"([123456789012345678901234567890])",  // beyond 64 bits
      R"({"time": 2024.01.02 03:04:05})",   // bare terminal time
      R"({"a":"\ud800"})",                  // lone surrogate escape
      R"([-0])",                            // the general parser keeps a signed zero
      "",
      "nul",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_json_simd(text).has_value());
  }
}

TEST(SimdJson, LenientReaderGivesTheSameAnswersAsBefore) {
  // A byte-order mark, a raw control character and a bare time: the lenient
  // reader still reads them as it always has.
  auto bom = parse_lenient_json("\xEF\xBB\xBF{\"a\":1}");
  ASSERT_TRUE(bom && bom->is_object());
  EXPECT_EQ((*bom)["a"], 1);
  auto controls = parse_lenient_json("{\"a\":\"x\ty\"}");
  ASSERT_TRUE(controls.has_value());
  EXPECT_EQ((*controls)["a"], "x\ty");
  auto bad = parse_lenient_json("{\"a\":\"\xff\"}");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ((*bad)["a"], "\xEF\xBF\xBD");
  EXPECT_FALSE(parse_lenient_json("{\"a\":").has_value());
}

TEST(SimdJson, ReadingIntoAnEarlierValueGivesTheFreshReading) {
  // Each later text read into the earlier one's reading: the same shape
  // (values in place), and every way the shape can change.
  struct Case {
    const char* earlier;
    const char* later;
  };
  const std::vector<Case> cases = {
      {R"({"bars":[{"time":1,"close":2.5,"tag":"a"},{"time":2,"close":3.5,"tag":"bb"}],"n":1})",
       R"({"bars":[{"time":2,"close":3.5,"tag":"a much longer text than before"},{"time":3,"close":-4,"tag":""}],"n":2})"},
      {R"([1,-2,3.5,-4,5,-6,7,true])", R"([-1,2,-3,4.5,18446744073709551615,-7,8.5,false])"},  // number kinds
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})"},                       // keys in another order
      {R"({"a":1,"b":2})", R"({"a":1,"b":2,"a":3})"},                 // a repeated key
      {R"({"a":1,"b":2})", R"({"a":1})"},                             // a key fewer
      {R"({"a":1})", R"({"a":1,"b":{"c":[1]}})"},                     // a key more
      {R"([1,2,3,4,5])", R"([5.5,"x",null])"},                        // shorter, other kinds
      {R"([1])", R"([1,[2,{"k":true}],{"a":[]},18446744073709551615])"},  // longer
      {R"({"a":[1,2]})", R"({"a":{"0":1}})"},                         // an array becomes a map
      {R"({"a":{"x":1}})", R"({"a":"x"})"},                           // a map becomes a text
      {R"({"a":"text"})", R"({"a":-9223372036854775808})"},           // a text becomes a number
      {R"({"a":1})", R"([{"a":1}])"},                                 // another root
      {R"(null)", R"({"a":"é"})"},
      {R"({"a":"x"})", "\xEF\xBB\xBF{\"a\":\"x\ty\"}"},            // a byte-order mark and a raw tab
      {R"({"a":1})", "{\"a\":\"\xff\"}"},                          // invalid UTF-8
      {R"({"a":1})", R"([-0])"},                                      // left to the general parser
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.earlier) + " then " + c.later);
    auto fresh = parse_lenient_json(c.later);
    ASSERT_TRUE(fresh.has_value());
    Json target = *parse_lenient_json(c.earlier);
    ASSERT_TRUE(parse_lenient_json_into(c.later, target));
    expect_same_reading(target, *fresh);
    EXPECT_EQ(target.dump(), fresh->dump());
  }
  // Text that is no JSON leaves null; the strict SIMD form leaves its
  // target as it was.
  Json target = *parse_lenient_json(R"({"a":[1,2]})");
  EXPECT_FALSE(parse_lenient_json_into("{\"a\":", target));
  EXPECT_TRUE(target.is_null());
  target = Json{{"a", 1}};
  EXPECT_FALSE(parse_json_simd_into("{\"a\":1,}", target));
  EXPECT_EQ(target, (Json{{"a", 1}}));
}

}  // namespace PELMORA_UNITY_ID

namespace PELMORA_UNITY_ID {

// Reading only some members of a map gives exactly those members of the
// whole reading, whichever reader takes the text; no map reads as null and
// no JSON as absent.
TEST(SimdJson, ReadingSomeMembersGivesThoseOfTheWholeReading) {
  const std::vector<std::string> texts = {
      R"({"symbol":"XAUUSD","positions":[{"ticket":1}],"bars":[{"time":1,"close":2.5}],"n":18446744073709551615})",
      R"({"bars":[1],"symbol":"a","bars":[2,3]})",                      // a repeated key: its last value
      R"({"other":{"symbol":"nested, not taken"}})",                    // neither member
      "\xEF\xBB\xBF{\"symbol\":\"x\ty\",\"bars\":[]}",                // a byte-order mark and a raw tab
      "{\"symbol\":\"\xff" "gold\",\"bars\":[-0]}",                   // invalid UTF-8 and a signed zero
      R"({"time": 2024.01.02 03:04:05, "bars": [{"time": 2024.01.02 03:04:05}]})",  // bare times: no JSON
      R"([{"symbol":"a"}])",
      R"("text")",
      R"({"symbol":)",
  };
  const LenientOptions opts{BadUtf8::drop, false};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto whole = parse_lenient_json(text, opts);
    const auto members = parse_lenient_json_members(text, {"symbol", "bars"}, opts);
    ASSERT_EQ(members.has_value(), whole.has_value());
    if (!whole) continue;
    if (!whole->is_object()) {
      EXPECT_TRUE(members->is_null());
      continue;
    }
    Json expected = Json::object();
    for (const char* key : {"symbol", "bars"})
      if (whole->contains(key)) expected[key] = (*whole)[key];
    ASSERT_TRUE(members->is_object());
    EXPECT_EQ(members->size(), expected.size());
    for (const auto& [key, value] : expected.items()) expect_same_reading((*members)[key], value);
  }
}

}  // namespace PELMORA_UNITY_ID

namespace PELMORA_UNITY_ID {

// Pulling the bar lists out while reading gives what the whole reading
// leaves once they are pulled out of it: the same document, the same lists
// at the same places, each bar field of the same kind and value (70 and
// 70.0 told apart). Texts the fast reader takes and texts it leaves to the
// general one alike.
TEST(SimdJson, PullingBarsGivesWhatTheWholeReadingLeaves) {
  const std::vector<KeyPath> places = {{"bars"}, {"instruments", "*", "bars"}};
  const std::vector<std::string> texts = {
      // Plain advisor files, integers and fractions of every form.
      R"({"symbol":"XAUUSD","bid":2044.1,"bars":[{"time":1800000000,"open":2044,"high":2044.30000000000001,"low":1e3,"close":-0.0,"tick_volume":12,"spread":35}]})",
      R"({"bars":[{"time":18446744073709551615,"close":5e-324,"volume":-9223372036854775808,"real_volume":1.7976931348623157e308}],"n":[1,2]})",
      // Missing keys, texts, nulls, booleans, nested values, items no map.
      R"({"bars":[{"close":"2044.5","high":"","low":null,"spread":true,"time":"2024.01.02 03:04:05"},{},[1,2],7,null,"bar",{"open":{"x":1},"close":[1,2],"tag":"kept out"}]})",
      // A repeated key in a bar and in the document: the last value wins.
      R"({"bars":[{"close":1,"close":2.5,"high":3,"high":"4"}],"bars":[{"close":9}]})",
      R"({"bars":[{"high":"4","high":3,"close":"x","close":null,"low":"1","low":"2","spread":"s","spread":false}]})",
      R"({"bars":[{"close":1}],"bars":"no list"})",
      R"({"bars":"no list","bars":[{"close":1}]})",
      // Instruments: several, a repeated one, one without bars, bars that are no list.
      R"({"instruments":{"XAUUSD":{"bid":1,"bars":[{"close":1}]},"XAGUSD":{"bars":[{"close":2}]},"EURUSD":{"bars":{"close":3}},"GBPUSD":5}})",
      R"({"instruments":{"XAUUSD":{"bars":[{"close":1}]},"XAUUSD":{"bid":2}},"bars":[]})",
      R"({"instruments":{"XAUUSD":{"bars":[{"close":1}]},"XAUUSD":{"bars":[{"close":2}],"ask":3}}})",
      R"({"instruments":{"XAUUSD":{"bars":[{"close":1}]}},"instruments":[]})",
      // Lists elsewhere stay in the document.
      R"({"tick":{"bars":[{"close":1}]},"positions":[{"bars":[{"close":2}]}],"market":{"bars":[{"close":3}]}})",
      // Roots that are no map; an empty map.
      R"([{"bars":[{"close":1}]}])",
      R"("text")",
      R"({})",
      // Left to the general reader: invalid UTF-8, a raw tab, a signed
      // integer zero, a byte-order mark, a bare time.
      "{\"symbol\":\"XAU\xff\",\"bars\":[{\"close\":2044.5,\"tag\":\"\xfe\"}]}",
      "{\"bars\":[{\"close\":\"1\t2\",\"high\":-0}],\"note\":\"x\ty\"}",
      "\xEF\xBB\xBF{\"bars\":[{\"close\":1.25}]}",
      R"({"bars":[{"time": 2024.01.02 03:04:05,"close":1}]})",
  };
  auto same_bars = [](const std::vector<PulledBars>& a, const std::vector<PulledBars>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].path, b[i].path);
      EXPECT_EQ(a[i].count, b[i].count);
      EXPECT_EQ(a[i].read, b[i].read);
      ASSERT_EQ(a[i].items.size(), b[i].items.size());
      for (std::size_t k = 0; k < a[i].items.size(); ++k) {
        const RawBar &x = a[i].items[k], &y = b[i].items[k];
        EXPECT_EQ(x.is_map, y.is_map);
        // The texts held too: a text a later value replaced is gone.
        EXPECT_TRUE(x == y) << k;
        for (std::size_t f = 0; f < RawBar::kFields; ++f) {
          const auto field = static_cast<RawBar::Field>(f);
          EXPECT_EQ(x.kind(field), y.kind(field)) << f;
          EXPECT_EQ(x.text(field), y.text(field)) << f;
          // The same double, bit for bit (a signed zero told apart).
          EXPECT_EQ(std::bit_cast<std::uint64_t>(x.numbers[f]), std::bit_cast<std::uint64_t>(y.numbers[f])) << f;
        }
      }
    }
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::optional<Json> whole = parse_lenient_json(text, {BadUtf8::replace, false});
    Json expected_doc = whole.value_or(Json(nullptr));
    std::vector<PulledBars> expected;
    pull_bars(expected_doc, places, expected);

    Json doc = Json{{"stale", 1}};
    std::vector<PulledBars> pulled = {PulledBars{{"stale"}, {}}};
    EXPECT_EQ(parse_lenient_json_pulling_bars(text, places, doc, pulled, {BadUtf8::replace, false}),
              whole.has_value());
    same_bars(pulled, expected);
    for (const PulledBars& p : pulled) {
      EXPECT_TRUE(p.read);
      EXPECT_EQ(p.items.size(), p.count);
    }
    // Only the chosen list read (the last one pulled), the others counted.
    const BarListChoice last_only = [](const Json&, std::vector<PulledBars>& lists) {
      for (const PulledBars& p : lists) EXPECT_FALSE(p.read);
      if (!lists.empty()) lists.back().read = true;
    };
    Json chosen_doc, expected_chosen_doc = whole.value_or(Json(nullptr));
    std::vector<PulledBars> chosen, expected_chosen;
    pull_bars(expected_chosen_doc, places, expected_chosen, last_only);
    parse_lenient_json_pulling_bars(text, places, chosen_doc, chosen, {BadUtf8::replace, false}, last_only);
    same_bars(chosen, expected_chosen);
    for (std::size_t i = 0; i + 1 < chosen.size(); ++i) EXPECT_TRUE(!chosen[i].read && chosen[i].items.empty());
    // The document's members stand where the whole reading has them; a
    // pulled key's place does not matter (no reader looks for it there).
    ASSERT_EQ(doc.type(), expected_doc.type());
    if (doc.is_object()) {
      ASSERT_EQ(doc.size(), expected_doc.size());
      for (auto it = expected_doc.begin(); it != expected_doc.end(); ++it) {
        ASSERT_TRUE(doc.contains(it.key())) << it.key();
        expect_same_reading(doc[it.key()], it.value());
      }
    } else {
      expect_same_reading(doc, expected_doc);
    }
  }
  // A whole reading's bar fields are those of its maps.
  const Json bars = *parse_json(R"([{"close":1,"tag":"x","spread":2.5,"high":"2.5e1","low":"","open":null,"volume":false,"real_volume":[]},3])");
  const RawBars read = raw_bars_of(bars);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(read[0].is_map);
  EXPECT_EQ(read[0].to_number(RawBar::kClose, false), 1.0);
  EXPECT_EQ(read[0].to_number(RawBar::kSpread, false), 2.5);
  EXPECT_EQ(read[0].to_number(RawBar::kHigh, false), 25.0);
  EXPECT_EQ(read[0].text(RawBar::kHigh), "2.5e1");
  EXPECT_TRUE(read[0].blank(RawBar::kLow));
  EXPECT_TRUE(read[0].blank(RawBar::kOpen));
  EXPECT_TRUE(read[0].present(RawBar::kOpen));
  EXPECT_EQ(read[0].to_number(RawBar::kVolume, false), std::nullopt);
  EXPECT_EQ(read[0].to_number(RawBar::kVolume, true), 0.0);
  EXPECT_EQ(read[0].kind(RawBar::kRealVolume), RawBar::Kind::other);
  EXPECT_FALSE(read[0].present(RawBar::kTime));
  EXPECT_TRUE(read[0].blank(RawBar::kTime));
  EXPECT_FALSE(read[1].is_map);
  EXPECT_FALSE(read[1].present(RawBar::kClose));
  // Text that is no JSON leaves null and nothing pulled.
  Json doc = Json{{"a", 1}};
  std::vector<PulledBars> pulled = {PulledBars{{"bars"}, {}}};
  EXPECT_FALSE(parse_lenient_json_pulling_bars("{\"bars\":", places, doc, pulled));
  EXPECT_TRUE(doc.is_null());
  EXPECT_TRUE(pulled.empty());
}

}  // namespace PELMORA_UNITY_ID

namespace PELMORA_UNITY_ID {

// A long text read again with the very same bytes takes the document its
// last parse left; any other bytes are parsed anew. Every reader, on texts
// of the same size that differ in one byte, in turns that drop the oldest
// kept document, gives what a reading with nothing kept gives.
// A reading below bounds answers exactly when every value, key, string and
// container keeps strictly below them: each bound at, under and over its
// limit, in maps, lists and both, for short texts and for long ones (the
// kept parses).
TEST(SimdJson, AReadingBelowBoundsAnswersExactlyWithinThem) {
  const SimdBounds wide{64, 100, 100, 1000};
  struct Case {
    const char* name;
    std::string text;
    SimdBounds bounds;
    bool within;
  };
  const std::string long_list = "[" + std::string(20000, ' ') + "1,2,3]";
  const std::vector<Case> cases = {
      {"a scalar root", "7", {0, 0, 1, 2}, true},
      {"a scalar root at the values bound", "7", {0, 0, 1, 1}, false},
      {"a list at depth bound 2", "[1]", {2, 0, 1, 3}, true},
      {"a list at depth bound 1", "[1]", {1, 0, 1, 3}, false},
      {"lists in maps in lists", R"([{"a":[[1]]}])", {5, 2, 2, 6}, true},
      {"lists in maps in lists, one level short", R"([{"a":[[1]]}])", {4, 2, 2, 6}, false},
      {"values counted without keys", R"({"a":1,"b":{"c":2}})", {3, 3, 2, 5}, true},
      {"values one short", R"({"a":1,"b":{"c":2}})", {3, 3, 2, 4}, false},
      {"keys of each map", R"({"a":{"b":1,"c":2},"d":[{"e":1,"f":2}]})", {64, 3, 2, 100}, true},
      {"keys of an inner map", R"({"a":1,"d":[{"e":1,"f":2,"g":3}]})", {64, 3, 2, 100}, false},
      {"a repeated key counts again", R"({"a":1,"a":2,"a":3})", {64, 3, 2, 100}, false},
      {"an empty map with no keys allowed", R"({"a":{}})", {64, 2, 2, 100}, true},
      {"a key below the string bound", R"([{"abcd":"wxy"}])", {64, 100, 5, 100}, true},
      {"a key at the string bound", R"([{"abcde":1}])", {64, 100, 5, 100}, false},
      {"a string after numbers and lists", R"({"a":[1.5,-2,18446744073709551615],"b":"1234"})", {64, 100, 5, 100}, true},
      {"a string at the bound after them", R"({"a":[1.5,-2,18446744073709551615],"b":"12345"})", {64, 100, 5, 100}, false},
      {"a long text within", long_list, {3, 1, 1, 5}, true},
      {"a long text one value over", long_list, {3, 1, 1, 4}, false},
      // bounds of strings and values beyond the text: containers alone decide
      {"wide: keys of each map", R"({"a":{"b":1,"c":2},"d":[{"e":1,"f":2}]})", {64, 3, 1000, 1000}, true},
      {"wide: keys of an inner map", R"({"a":-1,"d":[{"e":1.5,"f":"x","g":3}]})", {64, 3, 1000, 1000}, false},
      {"wide: no keys allowed, an empty map", "{}", {64, 0, 1000, 1000}, true},
      {"wide: no keys allowed, one key", R"({"a":1})", {64, 0, 1000, 1000}, false},
      {"wide: lists in maps in lists", R"([{"a":[[18446744073709551615]]}])", {5, 2, 1000, 1000}, true},
      {"wide: one level short", R"([{"a":[[18446744073709551615]]}])", {4, 2, 1000, 1000}, false},
      {"wide: a long text within", long_list, {2, 1, 100000, 100000}, true},
      {"wide: a long text one level short", long_list, {1, 1, 100000, 100000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_json_simd_below(c.text, c.bounds);
    EXPECT_EQ(read.has_value(), c.within);
    if (read) expect_same_reading(*read, *parse_json_simd(c.text));
    if (c.text.front() == '{' || c.text.front() == '[')
      EXPECT_EQ(parse_json_simd_below_members(c.text, c.bounds, {"a"}, {}).has_value(), c.within);
  }
}

TEST(SimdJson, ALongTextReadAgainGivesWhatAFreshReadingGives) {
  auto long_text = [](char digit, const std::string& tail) {
    std::string bars;
    for (int i = 0; i < 400; ++i)
      bars += std::string(i ? "," : "") + R"({"time":)" + std::to_string(1800000000 + 300 * i) +
              R"(,"close":204)" + digit + R"(.5,"tick_volume":12})";
    return R"({"symbol":"XAUUSD","bid":204)" + std::string(1, digit) + R"(.1,"bars":[)" + bars + "]" + tail + "}";
  };
  const std::vector<std::string> texts = {
      long_text('1', ""),
      long_text('2', ""),                     // same size, other numbers
      long_text('1', R"(,"ask":-0)"),         // left to the general reader
      long_text('3', R"(,"ask":[)"),          // no JSON
      std::string(R"({"small":1})"),           // short texts are parsed anew
      long_text('4', R"(,"ask":2.5)"),
  };
  const std::vector<KeyPath> places = {{"bars"}};
  struct Reading {
    std::optional<Json> whole, members;
    Json pulled_doc;
    std::vector<PulledBars> pulled;
    bool pulled_ok = false;
  };
  auto read = [&](const std::string& text) {
    Reading r;
    r.whole = parse_json_simd(text);
    r.members = parse_json_simd_members(text, {"bid", "ask"});
    r.pulled_ok = parse_json_simd_pulling_bars(text, places, r.pulled_doc, r.pulled, {}, {"symbol", "bars"});
    return r;
  };
  auto expect_same = [](const Reading& got, const Reading& fresh) {
    ASSERT_EQ(got.whole.has_value(), fresh.whole.has_value());
    if (got.whole) EXPECT_EQ(got.whole->dump(), fresh.whole->dump());
    ASSERT_EQ(got.members.has_value(), fresh.members.has_value());
    if (got.members) EXPECT_EQ(got.members->dump(), fresh.members->dump());
    ASSERT_EQ(got.pulled_ok, fresh.pulled_ok);
    EXPECT_EQ(got.pulled_doc.dump(), fresh.pulled_doc.dump());
    ASSERT_EQ(got.pulled.size(), fresh.pulled.size());
    for (std::size_t i = 0; i < got.pulled.size(); ++i) {
      ASSERT_EQ(got.pulled[i].items.size(), fresh.pulled[i].items.size());
      for (std::size_t j = 0; j < got.pulled[i].items.size(); ++j) {
        const RawBar& a = got.pulled[i].items[j];
        const RawBar& b = fresh.pulled[i].items[j];
        EXPECT_EQ(a.kinds, b.kinds);
        EXPECT_EQ(a.texts, b.texts);
        for (std::size_t f = 0; f < a.numbers.size(); ++f)
          EXPECT_EQ(std::bit_cast<std::uint64_t>(a.numbers[f]), std::bit_cast<std::uint64_t>(b.numbers[f]));
      }
    }
  };
  std::vector<Reading> fresh;
  for (const auto& text : texts) {
    forget_kept_simd_parses();
    fresh.push_back(read(text));
  }
  ASSERT_TRUE(fresh[0].whole && fresh[1].whole && fresh[5].whole);
  ASSERT_EQ(texts[0].size(), texts[1].size());
  ASSERT_NE(fresh[0].whole->dump(), fresh[1].whole->dump());
  EXPECT_FALSE(fresh[2].whole.has_value());
  EXPECT_FALSE(fresh[3].whole.has_value());
  forget_kept_simd_parses();
  const std::vector<std::size_t> turns = {0, 0, 1, 0, 1, 1, 2, 0, 3, 3, 4, 0, 5, 1, 0, 5, 2, 2, 4, 5, 0, 1};
  for (std::size_t turn : turns) {
    SCOPED_TRACE(turn);
    // A copy in other storage: the same bytes, wherever they stand.
    const std::string bytes = texts[turn];
    expect_same(read(bytes), fresh[turn]);
  }
}

}  // namespace PELMORA_UNITY_ID
