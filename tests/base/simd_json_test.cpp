#include <gtest/gtest.h>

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
