/*
 * Checks the helpers that turn numbers, text and JSON into exact text and read them back. Some
 * tests use tables of inputs and wanted results; others compare a writer with a reference, such as
 * printf, the JSON library's own dump or a slow recursive definition, over awkward and seeded
 * random values. tricky_document and nested_text build the inputs that several of them share.
 * Results are often compared as text or bits, because values that compare equal, such as 70 and
 * 70.0 or 0.0 and -0.0, are written differently. Unreadable input is expected to give an absent
 * value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/json.hpp"
#include "base/json_depth.hpp"
#include "base/lenient_json.hpp"
#include "base/ndjson.hpp"
#include "base/safe_name.hpp"
#include "base/simd_json.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;

// The stored binary value decides: 2.675 is held slightly below the tie and gives 2.67, while
// 0.125 and 0.375 are exact ties and go to the even digit, 0.12 and 0.38. A negative count rounds
// left of the point, so 1250 at -2 gives 1200 and 1350 gives 1400.
TEST(Rounding, HalfEvenOnTheBinaryValue) {
  struct Case { double x; int n; double want; };
  const Case cases[] = {
      {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.5, 0, 2.0},  {3.5, 0, 4.0},
      {-2.5, 0, -2.0},  {1.005, 2, 1.0},  {1234.5678, 1, 1234.6}, {0.65, 1, 0.7}, {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0}, {0.0, 3, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.x, c.n), c.want) << c.x << " " << c.n;
}

// Rounding and fixed-point printing give exactly what printf's "%.*f" form
// and reading it back give, over prices, ties, tiny and huge values.
TEST(Rounding, FixedFormsAreThoseOfPrintf) {
  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(34);
  std::uniform_real_distribution<double> price(-5000.0, 5000.0);
  std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 2.675, 1e-7, 1e15, 1e300, -1e300,
                                std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min()};
  for (int i = 0; i < 3000; ++i) {
    values.push_back(price(rng));
    // Rounding to three places and adding 0.0005 lands next to a tie at three places, for example
    // 12.345 becoming 12.3455, where a wrong rounding rule shows.
    values.push_back(std::round(price(rng) * 1000.0) / 1000.0 + 0.0005);  // near decimal ties
    // Shifting by 11 leaves 53 bits, which a double holds exactly; the scale then runs from 2^-90
    // to 2^29.
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 90));
  }
  for (double x : values) {
    for (int n : {0, 1, 2, 3, 5, 8, 12, 30}) {
      // The longest text is -1e300 with 30 places: a sign, 301 digits, the point and 30 more make
      // 333 characters, so nothing is cut.
      char printed[512];
      std::snprintf(printed, sizeof printed, "%.*f", n, x);
      ASSERT_EQ(format_fixed(x, n), printed) << x << " " << n;
      const double want = *number_from_text(printed);
      // Bits are compared because -0.0 == 0.0 holds: -0.0 prints as "-0" at no places, and the
      // rounded value must keep that sign as well.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(round_half_even(x, n)), std::bit_cast<std::uint64_t>(want))
          << printed << " " << n;
    }
  }
  // Infinities and NaN are checked as text only, since NaN never equals itself when read back.
  for (double x : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    char printed[64];
    std::snprintf(printed, sizeof printed, "%.*f", 2, x);
    EXPECT_EQ(format_fixed(x, 2), printed);
  }
}

// Here the decimal digits decide and not the binary value: 2.675 gives 2.68 and 0.125 gives 0.13,
// where round_half_even gives 2.67 and 0.12. Ties move away from zero, so -0.125 becomes -0.13.
TEST(Rounding, HalfUpOnTheDecimalText) {
  struct Case { double x; int n; double want; };
  const Case cases[] = {
      {0.125, 2, 0.13}, {2.675, 2, 2.68}, {0.015, 2, 0.02}, {0.014, 2, 0.01},
      {0.995, 2, 1.0},  {-0.125, 2, -0.13}, {0.1, 2, 0.1}, {0.005, 2, 0.01}, {0.0004, 2, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_half_up_decimal(c.x, c.n), c.want) << c.x;
}

// The text has just enough digits to read back as the same double, hence the long
// 0.30000000000000004. Whole values keep ".0", and the exponent form appears at 1e16 and at 1e-05
// but not yet at 0.0001.
TEST(ShortestRepr, MatchesStoredFileForms) {
  struct Case { double x; const char* want; };
  const Case cases[] = {
      {2345.0, "2345.0"}, {-12.5, "-12.5"}, {0.1, "0.1"}, {70.0, "70.0"}, {1e-05, "1e-05"},
      {0.0001, "0.0001"}, {1e16, "1e+16"}, {1.5e16, "1.5e+16"}, {123456789012345.0, "123456789012345.0"},
      {0.0, "0.0"}, {-0.0, "-0.0"}, {0.30000000000000004, "0.30000000000000004"}, {30.0, "30.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_repr(c.x), c.want);
}

TEST(PyRender, ValuesAsMessagesShowThem) {
  EXPECT_EQ(py_repr(Json(true)), "True");
  EXPECT_EQ(py_repr(Json(nullptr)), "None");
  EXPECT_EQ(py_repr(Json::array({"a", "b"})), "['a', 'b']");
  EXPECT_EQ(py_repr(Json{{"k", 1}}), "{'k': 1}");
  EXPECT_EQ(py_repr(Json(70.0)), "70.0");
  // Text holding an apostrophe is wrapped in double quotes instead of being escaped.
  EXPECT_EQ(py_repr(Json("it's")), "\"it's\"");
  EXPECT_EQ(py_repr(Json::array({1, 2.5, false, nullptr})), "[1, 2.5, False, None]");
  // py_str differs from py_repr on a plain text, which it gives without quotes.
  EXPECT_EQ(py_str(Json("plain")), "plain");
  EXPECT_EQ(py_str(Json(3)), "3");
}

TEST(JsonForms, KeyOrderAndSeparators) {
  Json j;
  j["z"] = 1;
  j["a"] = 70.0;
  j["m"] = Json::array({"黄金", true});
  // Members come out in the order they were added, z before a, and 70.0 keeps its fraction so that
  // it reads back as a floating value.
  EXPECT_EQ(dump_line(j), R"({"z": 1, "a": 70.0, "m": ["黄金", true]})");
  EXPECT_EQ(dump_line(j, true), R"({"z": 1, "a": 70.0, "m": ["\u9ec4\u91d1", true]})");
  EXPECT_EQ(dump_pretty(Json{{"a", Json::array({1})}}), "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(dump_line(Json::object()), "{}");
}

TEST(JsonForms, SortedCompactFormForDigests) {
  Json j;
  j["b"] = 1;
  j["a"] = Json::array({Json{{"d", "黄"}, {"c", nullptr}}, 70.0});
  // Sorting reaches the inner map as well: d was added before c but is written after it.
  EXPECT_EQ(dump_sorted_compact(j), R"({"a":[{"c":null,"d":"\u9ec4"},70.0],"b":1})");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex("abc").size(), 64u);
}

// The one-line form writes each key and scalar exactly as the library writes
// that value alone, with ", " and ": " between members: checked against that
// definition on keys and strings that need escaping, bad UTF-8 (replaced),
// numbers of every kind and nesting, in both character sets and key orders.
std::string line_by_definition(const Json& v, bool ascii, bool sort_keys) {
  // The replace handler puts U+FFFD in place of bad bytes. With the default handler the reference
  // itself would throw on the invalid strings in tricky_document.
  constexpr auto kReplace = Json::error_handler_t::replace;
  if (v.is_object()) {
    // Keys are copied out first so that one loop serves both orders; the values are then looked up
    // by key.
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    if (sort_keys) std::sort(keys.begin(), keys.end());
    std::string out = "{";
    for (std::size_t i = 0; i < keys.size(); ++i)
      out += (i ? ", " : "") + Json(keys[i]).dump(-1, ' ', ascii, kReplace) + ": " +
             line_by_definition(v.at(keys[i]), ascii, sort_keys);
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + line_by_definition(v[i], ascii, sort_keys);
    return out + "]";
  }
  // Scalars go straight to the library, which also settles the odd ones: NaN, for instance, is
  // written as null.
  return v.dump(-1, ' ', ascii, kReplace);
}

// A document with every kind of byte and number the writers must handle:
// escapes, bad UTF-8, other scripts, -0, the integer limits, NaN, nesting.
Json tricky_document() {
  Json tricky = Json::object();
  tricky["z\"q\\"] = std::string("tab\tnew\nline\x01");
  tricky["黄金"] = Json::array({std::string("bad\xff\xfe"), "", Json::array(), Json::object()});
  // The key ends in a lead byte with nothing after it, so keys have to go through the same repair
  // as values.
  tricky[std::string("k\xc3")] = -0.0;
  // 18446744073709551615 is 2^64-1 and fits only an unsigned integer, while 9223372036854775807 is
  // 2^63-1, the signed limit. A writer that used one integer type for both would change a number.
  tricky["nums"] = Json::array({0, -7, 18446744073709551615ULL, 9223372036854775807LL, 1.5, 1e300, 2650.1, 70.0,
                                -1e-7, std::numeric_limits<double>::quiet_NaN()});
  tricky["a"] = Json{{"nested", Json{{"b", true}, {"a", nullptr}}}, {"emoji", "\U0001F600"}};
  tricky["plain ~ ascii"] = Json::array({"del\x7f", " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~", "\"", "\\"});
  return tricky;
}

TEST(JsonForms, OneLineFormMatchesItsDefinition) {
  const Json tricky = tricky_document();
  for (const Json& value : {tricky, Json(tricky["nums"]), Json("alone"), Json(3), Json(nullptr), Json::array()})
    for (bool ascii : {false, true})
      for (bool sort_keys : {false, true})
        EXPECT_EQ(dump_line(value, ascii, sort_keys), line_by_definition(value, ascii, sort_keys))
            << "ascii " << ascii << " sorted " << sort_keys;
}

// The compact form for digests is, byte for byte, each key and scalar as the
// library writes it alone in ASCII, the keys of every map sorted, nothing
// between tokens: a changed byte would change every digest made of it.
std::string compact_by_definition(const Json& v) {
  constexpr auto kReplace = Json::error_handler_t::replace;
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // Strings compare by their raw bytes, before any escaping, so capitals come before small
    // letters and 黄金 comes after all ASCII keys.
    std::sort(keys.begin(), keys.end());
    std::string out = "{";
    for (std::size_t i = 0; i < keys.size(); ++i)
      out += (i ? "," : "") + Json(keys[i]).dump(-1, ' ', true, kReplace) + ":" + compact_by_definition(v.at(keys[i]));
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + compact_by_definition(v[i]);
    return out + "]";
  }
  return v.dump(-1, ' ', true, kReplace);
}

TEST(JsonForms, SortedCompactFormMatchesItsDefinition) {
  Json tricky = tricky_document();
  // A key that sorts before its neighbours only by case, and a text with the
  // compact form's own separators.
  tricky["a"]["nested"]["B"] = "x, y: z";
  // The failure message needs the replace handler too, as a plain dump would throw on the bad
  // bytes and hide the mismatch.
  for (const Json& value : {tricky, Json(tricky["nums"]), Json("alone"), Json(3), Json(nullptr), Json::array(),
                            Json::object()})
    EXPECT_EQ(dump_sorted_compact(value), compact_by_definition(value))
        << value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The indented form is the library's own indented text, byte for byte: on
// the tricky values above and on seeded random documents, in both character
// sets, at every indentation the engine writes.
TEST(JsonForms, IndentedFormIsTheLibrarysIndentedText) {
  constexpr auto kReplace = Json::error_handler_t::replace;
  std::mt19937 rng(20261216);
  const std::vector<std::string> texts = {"", "XAUUSD", "a \"q\" b", "back\\slash", "tab\t", "ctl\x01\x1f",
                                          "del\x7f", "黄金", "bad\xff\xfe", "\U0001F600", "~{}[]:,"};
  // The lambda calls itself, so it needs a named std::function, and the stated return type lets
  // every case return its own kind of value.
  std::function<Json(int)> random_value = [&](int depth) -> Json {
    // Kinds 6 and 7 are the containers. Past depth 3 only 0 to 5 can be drawn, so the recursion
    // ends at depth 4 at the latest.
    const int kind = static_cast<int>(rng() % (depth > 3 ? 6u : 8u));
    switch (kind) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return static_cast<long long>(rng() % 2000) - 1000;
      // Eighths are exact in binary; the values run from -3000 to 9499.875.
      case 3: return static_cast<double>(rng() % 100000) / 8.0 - 3000.0;
      case 4: return 70.0;
      case 5: return texts[rng() % texts.size()];
      case 6: {
        Json a = Json::array();
        for (unsigned i = rng() % 4; i > 0; --i) a.push_back(random_value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // The counter at the end keeps the keys of one object distinct even when the same text is
        // drawn twice, so no member overwrites another.
        for (unsigned i = rng() % 5; i > 0; --i) o[texts[rng() % texts.size()] + std::to_string(i)] = random_value(depth + 1);
        return o;
      }
    }
  };
  Json tricky = Json::object();
  tricky["z\"q\\"] = std::string("tab\tnew\nline\x01");
  tricky["黄金"] = Json::array({std::string("bad\xff\xfe"), "", Json::array(), Json::object()});
  tricky[std::string("k\xc3")] = -0.0;
  tricky["nums"] = Json::array({0, -7, 18446744073709551615ULL, 9223372036854775807LL, 1.5, 1e300, 70.0,
                                std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
  std::vector<Json> values = {tricky, Json("alone"), Json(3), Json(nullptr), Json::array(), Json::object()};
  for (int i = 0; i < 200; ++i) values.push_back(random_value(0));
  // Indent 0 still breaks lines, only without leading spaces, so it is a case of its own and not
  // the one-line form.
  for (const Json& value : values)
    for (bool ascii : {false, true})
      for (int indent : {0, 1, 2, 4})
        ASSERT_EQ(dump_pretty(value, indent, ascii), value.dump(indent, ' ', ascii, kReplace))
            << "ascii " << ascii << " indent " << indent;
}

// Writing and reading treat bad bytes differently: the writer replaces them, while the parser
// gives nothing for bad UTF-8 or for text that stops early. Blanks around a whole document are
// accepted.
TEST(JsonForms, InvalidUtf8NeverThrows) {
  Json j = std::string("bad\xff");
  EXPECT_NO_THROW(dump_line(j));
  EXPECT_FALSE(parse_json("{\"a\": 1,").has_value());
  EXPECT_FALSE(parse_json("\"\xff\"").has_value());
  EXPECT_TRUE(parse_json(" [1, 2] ").has_value());
}

// Alike exactly when the two values would be written as the same text.
TEST(JsonForms, WrittenAlikeTellsWholeFromFractionalAndKeepsKeyOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool alike;
  } cases[] = {
      {"70.0", "70.0", true},
      {"70", "70.0", false},
      {"70", "70", true},
      {"-0.0", "0.0", false},
      {R"({"a": [1, {"t": 0.0}], "b": null})", R"({"a": [1, {"t": 0.0}], "b": null})", true},
      {R"({"a": [1, {"t": 0.0}]})", R"({"a": [1, {"t": 0}]})", false},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", false},
      {R"([1, 2])", R"([1, 2, 3])", false},
      {R"("1")", "1", false},
      {"true", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(json_written_alike(Json::parse(c.a), Json::parse(c.b)), c.alike);
    // This ties the table to the real writer: the wanted answer must agree with comparing the two
    // written lines, which is what makes 70 and 70.0 differ.
    EXPECT_EQ(c.alike, dump_line(Json::parse(c.a)) == dump_line(Json::parse(c.b)));
  }
}

// A lookup that finds no usable value gives the caller's default: the array under "wrong" yields
// "d" and the absent key yields 7. A fraction asked for as an integer is cut, so 2.5 gives 2.
TEST(JsonForms, TypedLookupsTolerateWrongTypes) {
  Json j = Json::parse(R"({"s": "x", "n": 2.5, "i": 3, "b": true, "wrong": [1]})");
  EXPECT_EQ(json_str(j, "s"), "x");
  EXPECT_EQ(json_str(j, "wrong", "d"), "d");
  EXPECT_EQ(json_num(j, "n"), 2.5);
  EXPECT_EQ(json_int(j, "n"), 2);
  EXPECT_EQ(json_int(j, "missing", 7), 7);
  EXPECT_TRUE(json_bool(j, "b"));
  EXPECT_FALSE(json_truthy(Json("")));
  // An array counts as true because it has an element, even though that element is 0.
  EXPECT_TRUE(json_truthy(Json::array({0})));
}

// Lengths count code points, not bytes: 黄金abc is 9 bytes but 5 long, and a cut at 3 keeps 7 bytes
// without splitting a character. A limit beyond the end leaves the text whole.
TEST(Text, CodePointLengthsAndCuts) {
  EXPECT_EQ(utf8_length("黄金abc"), 5u);
  EXPECT_EQ(utf8_truncate("黄金abc", 3), "黄金a");
  EXPECT_EQ(utf8_truncate("ab", 5), "ab");
  EXPECT_TRUE(utf8_valid("黄金"));
  EXPECT_FALSE(utf8_valid("\xc3"));
  EXPECT_FALSE(utf8_valid("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(to_upper("xau-usd"), "XAU-USD");
  EXPECT_TRUE(ends_with_ci("tool.TOOL", ".tool"));
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(random_hex(6).size(), 6u);
}

TEST(Text, LettersAndDigitsOfAnyScriptAndTheirLowerCase) {
  struct Case {
    char32_t cp;
    bool word;
    char32_t lower;
  };
  // Characters without case, such as 均 and the Arabic digit, map to themselves, and punctuation is
  // no word character even in its full-width form. 0x110000 is one past the last code point, so it
  // must come back unchanged and not count as a letter.
  const std::vector<Case> cases = {
      {U'A', true, U'a'},    {U'7', true, U'7'},   {U'_', false, U'_'},   {U'均', true, U'均'},
      {U'Ä', true, U'ä'},    {U'Д', true, U'д'},   {U'٣', true, U'٣'},    {U'！', false, U'！'},
      {U'、', false, U'、'}, {0x1F600, false, 0x1F600}, {0x110000, false, 0x110000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    EXPECT_EQ(is_letter_or_digit(c.cp), c.word);
    EXPECT_EQ(lower_code_point(c.cp), c.lower);
  }
}

TEST(Text, ConvertsBetweenCharacterSets) {
  const std::string gold_gbk = "\xbb\xc6\xbd\xf0";  // 黄金 in GBK
  EXPECT_EQ(convert_encoding("黄金 XAU", "UTF-8", "GBK"), gold_gbk + " XAU");
  // GB18030 contains the GBK codes, so it reads the same four bytes.
  EXPECT_EQ(convert_encoding(gold_gbk, "GB18030", "UTF-8"), "黄金");
  EXPECT_EQ(convert_encoding("", "UTF-8", "GBK"), "");
  // A long text converts whole, not cut at some buffer size.
  std::string many;
  // 2000 copies make 8000 bytes of GBK but 12000 of UTF-8, so an output buffer sized from the
  // input would be too small.
  for (int i = 0; i < 2000; ++i) many += gold_gbk;
  auto back = convert_encoding(many, "GBK", "UTF-8");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(utf8_length(*back), 4000u);
  EXPECT_EQ(convert_encoding(*back, "UTF-8", "GBK"), many);
  // Invalid input, a character the target lacks, an unknown name: absent.
  EXPECT_EQ(convert_encoding("\xc3", "UTF-8", "GBK"), std::nullopt);
  // These bytes are valid UTF-8 for an emoji that GBK has no code for; the conversion gives up
  // instead of dropping or replacing it.
  EXPECT_EQ(convert_encoding("\xf0\x9f\x98\x80", "UTF-8", "GBK"), std::nullopt);
  EXPECT_EQ(convert_encoding("abc", "UTF-8", "NO-SUCH-CHARSET"), std::nullopt);
}

// Separators of both kinds, a leading dot, ".." at any place and control characters are refused,
// while a single dot inside a name is allowed.
TEST(SafeName, RefusesAnythingThatLeavesTheFolder) {
  struct Case { const char* name; bool ok; };
  const Case cases[] = {
      {"sig_20261214_075131", true}, {"XAUUSD", true}, {"M5", true}, {"a.b", true},
      {"", false}, {".hidden", false}, {"..", false}, {"a/b", false}, {"a\\b", false},
      {"x..y", false}, {"../etc", false}, {"tab\tname", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_name(c.name), c.ok) << c.name;
  // The length 3 is needed: built from the bare literal, the string would end at the zero byte and
  // be just "a", a good name.
  EXPECT_FALSE(is_safe_name(std::string("a\0b", 3)));
  EXPECT_FALSE(is_safe_name(std::string(256, 'a')));
}

// Blanks around the number are skipped, but any other leftover rejects the whole text, so 12abc is
// absent and not 12. Empty text is absent too, which keeps it apart from a real 0.
TEST(NumberFromText, WholeTextOrNothing) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {{"12.5", 12.5}, {"  -3 \n", -3.0}, {"1e2", 100.0}, {"", std::nullopt},
               {"   ", std::nullopt}, {"12abc", std::nullopt}, {"1.2.3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(number_from_text(c.text), c.want) << '"' << c.text << '"';
  EXPECT_TRUE(std::isinf(*number_from_text("inf")));  // as strtod reads it; callers that need finite check
}

// `depth` arrays (or objects under "a") inside each other around a 1.
std::string nested_text(int depth, bool objects) {
  // Depth 2 with objects gives {"a": {"a": 1}}. Loops build the text, so a depth of 60000 costs no
  // stack here.
  std::string text;
  for (int i = 0; i < depth; ++i) text += objects ? "{\"a\": " : "[";
  text += "1";
  for (int i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

// Every general reading of JSON text stops at the stated depth, arrays and
// objects alike: the text is refused as damaged, never read to a depth the
// walks over a value (writing, copying, redacting) cannot take.
TEST(JsonDepth, EveryReaderRefusesNestingPastTheStatedDepth) {
  using Reader = std::function<std::optional<Json>(std::string_view)>;
  const std::pair<const char*, Reader> readers[] = {
      {"general", [](std::string_view t) { return parse_json(t); }},
      {"lenient", [](std::string_view t) { return parse_lenient_json(t); }},
      {"simd", [](std::string_view t) { return parse_json_simd(t); }},
      {"bounded", [](std::string_view t) {
         // The bounded reader has a limit of its own. Raising it above the deepest case, 60000,
         // leaves the shared kJsonMaxDepth as the one that must refuse.
         JsonLimits limits;
         limits.max_depth = 100000;
         return parse_bounded_json(t, limits).value;
       }},
  };
  struct Case {
    int depth;
    bool read;
  } cases[] = {{1, true}, {kJsonMaxDepth, true}, {kJsonMaxDepth + 1, false}, {60000, false}};
  // The limit is inclusive: kJsonMaxDepth containers are read and one more is refused. Arrays and
  // objects are both tried with each reader, since a parser may count them in separate places.
  for (const auto& [name, read] : readers)
    for (const bool objects : {false, true})
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name) + (objects ? " objects " : " arrays ") + std::to_string(c.depth));
        const std::optional<Json> value = read(nested_text(c.depth, objects));
        // The SIMD reader gives way to the general one for anything it does not take.
        if (std::string_view(name) == "simd" && !c.read) {
          EXPECT_FALSE(value.has_value());
          continue;
        }
        EXPECT_EQ(value.has_value(), c.read);
        // Being read is not enough: the value must also be written the same as the one from the
        // general reader.
        if (value) EXPECT_EQ(dump_line(*value), dump_line(*parse_json(nested_text(c.depth, objects))));
      }
}

// A journal line nested past the stated depth is a damaged line: skipped,
// the lines around it read.
TEST(JsonDepth, AJournalLineNestedTooDeepIsSkippedAsDamaged) {
  pelmora::testing::TempDir tmp;
  // The journal has four lines with the two damaged ones in the middle, so a reader that stopped
  // at the first bad line would return one value instead of two.
  pelmora::testing::write_file(tmp / "j.ndjson", "{\"n\": 1}\n" + nested_text(60000, false) + "\n" +
                                                     nested_text(kJsonMaxDepth + 1, true) + "\n{\"n\": 2}\n");
  const std::vector<Json> lines = read_ndjson(tmp / "j.ndjson");
  // Skipped lines leave no placeholder, so the last line is found at index 1. The size is asserted
  // first because the lines after it index the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["n"], 1);
  EXPECT_EQ(lines[1]["n"], 2);
}

}  // namespace PELMORA_UNITY_ID
