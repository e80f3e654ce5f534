#include <gtest/gtest.h>

#include "base/bounded_json.hpp"
#include "support/test_support.hpp"

namespace pelmora::base {
namespace PELMORA_UNITY_ID {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "0" + std::string(depth, '}');
}

// An array of n zeros: n + 1 values with the array itself.
std::string zeros(int n) {
  std::string text = "[0";
  for (int i = 1; i < n; ++i) text += ",0";
  return text + "]";
}

std::string object_with_keys(std::size_t n) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

TEST(BoundedJson, ReadsWhatThePlainParserReads) {
  const std::string text =
      R"({"b": 1, "a": [1.5, -2, 18446744073709551615, true, null, "x\u00e9\n"], "o": {"z": {}, "y": []},)"
      R"( "s": "金", "big": 1e300})";
  BoundedJson r = parse_bounded_json(text);
  ASSERT_TRUE(r.value) << r.error;
  EXPECT_EQ(r.fault, JsonFault::none);
  EXPECT_EQ(r.value->dump(), Json::parse(text).dump());  // same values, same key order
  EXPECT_TRUE((*r.value)["a"][0].is_number_float());
  EXPECT_TRUE((*r.value)["a"][2].is_number_unsigned());
  EXPECT_EQ(*parse_bounded_json("  7 ").value, Json(7));
}

// A key given twice keeps its first place and its last value, in small
// objects (found by a scan) and large ones (found through the index).
TEST(BoundedJson, RepeatedKeysKeepTheirPlaceAndTheLastValue) {
  for (std::size_t before : {std::size_t{1}, std::size_t{40}}) {
    SCOPED_TRACE(before);
    std::string text = object_with_keys(before);
    text.pop_back();
    text += R"(,"k0":{"again":true},"last":1})";
    BoundedJson r = parse_bounded_json(text);
    ASSERT_TRUE(r.value) << r.error;
    EXPECT_EQ(r.value->dump(), Json::parse(text).dump());
    EXPECT_EQ(r.value->begin().key(), "k0");
    EXPECT_EQ((*r.value)["k0"], Json({{"again", true}}));
    EXPECT_EQ(r.value->size(), before + 1);
  }
}

TEST(BoundedJson, StopsAtTheFirstBreach) {
  JsonLimits small;
  small.max_bytes = 1000;
  small.max_string_bytes = 8;
  small.max_values = 20;
  struct Case {
    const char* name;
    std::string text;
    JsonLimits limits;
    JsonFault fault;  // none: accepted
    const char* says;
  };
  const Case cases[] = {
      {"64 levels", nested(64), {}, JsonFault::none, ""},
      {"65 levels", nested(65), {}, JsonFault::too_deep, "nested deeper than 64 levels"},
      {"100,000 levels", nested(100'000), {}, JsonFault::too_deep, "nested deeper than 64 levels"},
      {"64 object levels", nested_objects(64), {}, JsonFault::none, ""},
      {"65 object levels", nested_objects(65), {}, JsonFault::too_deep, "64 levels"},
      {"10,000 keys", object_with_keys(10'000), {}, JsonFault::none, ""},
      {"10,001 keys", object_with_keys(10'001), {}, JsonFault::too_many_keys, "more than 10000 keys"},
      {"200,000 keys", object_with_keys(200'000), {}, JsonFault::too_many_keys, "more than 10000 keys"},
      {"size", "[" + std::string(1200, ' ') + "]", small, JsonFault::too_large, "larger than 1000 bytes"},
      {"string of 8", R"(["12345678"])", small, JsonFault::none, ""},
      {"string of 9", R"(["123456789"])", small, JsonFault::string_too_long, "a string is longer than 8 bytes"},
      {"key of 9", R"({"123456789": 1})", small, JsonFault::string_too_long, "a key is longer than 8 bytes"},
      {"20 values", zeros(19), small, JsonFault::none, ""},
      {"21 values", zeros(20), small, JsonFault::too_many_values, "more than 20 values"},
      {"syntax", R"({"a": tru})", {}, JsonFault::invalid, "not valid JSON at byte"},
      {"trailing text", R"({"a": 1} {"b": 2})", {}, JsonFault::invalid, "not valid JSON"},
      {"bad UTF-8", "[\"a\xff\"]", {}, JsonFault::invalid, "not valid JSON"},
      {"empty", "", {}, JsonFault::invalid, "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedJson r = parse_bounded_json(c.text, c.limits);
    EXPECT_EQ(r.fault, c.fault) << r.error;
    EXPECT_EQ(r.value.has_value(), c.fault == JsonFault::none);
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
  }
}

// The error text never repeats the input: a long bad token stays out of it.
TEST(BoundedJson, ErrorTextIsShort) {
  BoundedJson r = parse_bounded_json("[\"" + std::string(100'000, 'a') + "\x01\"]");
  EXPECT_EQ(r.fault, JsonFault::invalid);
  EXPECT_LT(r.error.size(), 200u) << r.error;
}

TEST(BoundedJson, CallerCanStopALongRead) {
  std::string text = "[";
  for (int i = 0; i < 20'000; ++i) text += "1,";
  text += "1]";
  int asked = 0;
  BoundedJson r = parse_bounded_json(text, {}, [&] { return ++asked == 2; });
  EXPECT_EQ(r.fault, JsonFault::interrupted);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(parse_bounded_json(text, {}, [] { return false; }).value);
}

TEST(BoundedJson, ReadsFilesWithinTheLimit) {
  pelmora::testing::TempDir tmp;
  pelmora::testing::write_file(tmp / "ok.json", R"({"a": [1, 2]})");
  pelmora::testing::write_file(tmp / "big.json", "[" + std::string(5000, ' ') + "]");
  pelmora::testing::write_file(tmp / "bad.json", "{");
  JsonLimits limits;
  limits.max_bytes = 4096;
  EXPECT_EQ(*read_bounded_json(tmp / "ok.json", limits).value, Json({{"a", {1, 2}}}));
  struct Case {
    const char* file;
    JsonFault fault;
  };
  for (auto c : {Case{"big.json", JsonFault::too_large}, Case{"bad.json", JsonFault::invalid},
                 Case{"none.json", JsonFault::missing}, Case{"", JsonFault::unreadable}}) {
    SCOPED_TRACE(c.file);
    BoundedJson r = read_bounded_json(tmp / c.file, limits);
    EXPECT_EQ(r.fault, c.fault) << r.error;
    EXPECT_NE(r.error.find((tmp / c.file).string()), std::string::npos) << r.error;
  }
}

TEST(BoundedJson, TextOfAnotherProgramIsDecodedFirst) {
  pelmora::testing::TempDir tmp;
  pelmora::testing::write_file(tmp / "adv.json", "{\"a\": [1, 2], \"t\": \"x\xff" "y\"}");
  const LenientOptions drop{BadUtf8::drop, false};
  BoundedJson r = read_bounded_json(tmp / "adv.json", {}, drop);
  ASSERT_TRUE(r.value) << r.error;
  EXPECT_EQ((*r.value)["t"], "xy");  // invalid UTF-8 dropped
  EXPECT_EQ(read_bounded_json(tmp / "adv.json").fault, JsonFault::invalid);  // the strict reader refuses it
  // Raw control characters inside strings pass only when asked for.
  EXPECT_FALSE(parse_bounded_json("{\"c\": \"a\nb\"}", {}, drop).value);
  BoundedJson controls = parse_bounded_json("{\"c\": \"a\nb\"}", {}, LenientOptions{BadUtf8::drop, true});
  ASSERT_TRUE(controls.value);
  EXPECT_EQ((*controls.value)["c"], "a\nb");
  // The limits still hold after decoding.
  JsonLimits shallow;
  shallow.max_depth = 3;
  EXPECT_EQ(parse_bounded_json("[[[[1]]]]", shallow, drop).fault, JsonFault::too_deep);
}

// The members reading answers as the whole reading cut by hand: the named
// members in the text's order (a repeated key's last value), the lists named
// for their last item cut to it, null for no map, the same fault; whichever
// of its readers takes the text, at the default limits and at tight ones.
TEST(BoundedJson, AMembersReadingIsTheWholeReadingCut) {
  JsonLimits tight;
  tight.max_depth = 4;
  tight.max_object_keys = 6;
  tight.max_values = 40;
  const std::vector<std::string> texts = {
      R"({"bars":[{"time":1,"close":2.5},{"time":2,"close":3.5}],"symbol":"XAU","positions":[{"ticket":7}],"n":1})",
      R"({"positions":[],"bars":[],"account":{"balance":10000.0,"equity":9990.5}})",
      R"({"bars":{"time":5},"positions":"none"})",                    // no lists where lists are named
      R"({"positions":[1],"bars":[1,2],"positions":[2,3],"x":0})",    // a repeated key
      "\xEF\xBB\xBF{\"bars\":[1,2,3],\"t\":\"x\xff\"}",    // a BOM and bad UTF-8: the general way
      R"({"c":"a
b","bars":[[1],[2]]})",                                            // a raw control character
      R"([{"bars":[1]}])", "17", R"({"bars":[[[[[1]]]]]})", "[1,]", "",
  };
  const auto cut = [](const Json& whole) {
    if (!whole.is_object()) return Json(nullptr);
    Json out = Json::object();
    for (const auto& [key, value] : whole.items()) {
      if (key == "bars" && value.is_array()) out[key] = value.empty() ? Json::array() : Json::array({value.back()});
      else if (key == "bars" || key == "positions" || key == "account") out[key] = value;
    }
    return out;
  };
  for (const LenientOptions decode : {LenientOptions{BadUtf8::drop, false}, LenientOptions{BadUtf8::drop, true}}) {
    for (const JsonLimits& limits : {JsonLimits{}, tight}) {
      for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const BoundedJson whole = parse_bounded_json(text, limits, decode);
        const BoundedJson read = parse_bounded_json_members(text, limits, decode, {"bars", "positions", "account"}, {"bars"});
        EXPECT_EQ(read.fault, whole.fault);
        ASSERT_EQ(read.value.has_value(), whole.value.has_value());
        if (read.value) EXPECT_EQ(read.value->dump(), cut(*whole.value).dump());
      }
    }
  }
}

// The decoding reader answers every text exactly as the general reading of
// the decoded text does (value, kinds of numbers, fault), at every limit and
// just beside it, whichever of its readers takes the text.
TEST(BoundedJson, DecodingReaderAnswersAsTheGeneralReadingAtEveryLimit) {
  JsonLimits tight;
  tight.max_bytes = 400;
  tight.max_depth = 4;
  tight.max_object_keys = 3;
  tight.max_string_bytes = 5;
  tight.max_values = 12;
  const std::vector<std::string> texts = {
      R"({"symbol":"XAU","n":18446744073709551615,"m":-3})",
      nested(3), nested(4), nested(5), nested_objects(3), nested_objects(4), nested_objects(5),
      object_with_keys(2), object_with_keys(3), object_with_keys(4),
      R"({"a":1,"a":2,"a":3})", R"({"a":1,"b":2,"a":3,"c":4})",       // repeated keys count again
      R"(["12345"])", R"(["1234"])", R"(["123456"])", R"({"12345":1})", R"({"abcdef":1})",
      zeros(10), zeros(11), zeros(12), zeros(13),
      "\xEF\xBB\xBF{\"a\":[1,2.5,-0.0]}", "{\"t\":\"x\xff\"}", "[-0]", "{\"c\":\"a\nb\"}", "[1,]", "",
      std::string(401, ' ') + "1",
      // keys, strings and containers after one another inside maps and lists
      R"({"a":{"b":1,"c":2},"d":[{"e":1,"f":2}]})", R"({"a":{"b":1},"d":[{"e":1,"f":2,"g":3}]})",
      R"([{"abcd":"wxyz"}])", R"([{"abcde":1}])", R"([{"a":"12345"}])", R"({"a":[1,2],"b":"1234"})",
      R"({"a":[1,2],"b":"12345"})", R"({"a":1.5,"b":-2})", R"({"a":1.5,"bcdef":-2})", R"({"a":{},"b":[]})",
      "{}", "[]", R"("12345")", R"("1234")", "true",
  };
  for (const LenientOptions decode : {LenientOptions{BadUtf8::drop, false}, LenientOptions{BadUtf8::replace, true}}) {
    for (const JsonLimits& limits : {JsonLimits{}, tight}) {
      for (const auto& text : texts) {
        SCOPED_TRACE(text);
        BoundedJson general = parse_bounded_json(decode_utf8_lossy(text, decode.bad_utf8), limits);
        if (!general.value && general.fault == JsonFault::invalid && decode.allow_controls)
          general = parse_bounded_json(escape_controls_in_strings(decode_utf8_lossy(text, decode.bad_utf8)), limits);
        const BoundedJson read = parse_bounded_json(text, limits, decode);
        EXPECT_EQ(read.fault, general.fault);
        ASSERT_EQ(read.value.has_value(), general.value.has_value());
        if (read.value) {
          EXPECT_EQ(read.value->dump(), general.value->dump());
          EXPECT_EQ(*read.value, *general.value);
          if (read.value->is_object() && read.value->contains("n"))
            EXPECT_EQ((*read.value)["n"].type(), (*general.value)["n"].type());
        }
      }
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::base
