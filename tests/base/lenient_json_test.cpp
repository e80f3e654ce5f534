/*
 * Checks the repairs that let almost-JSON text be read: bad UTF-8, raw control characters, GBK
 * text and unquoted times. parse_lenient_json gives an empty result when the text still does not
 * parse, while the quoting helpers only rewrite text and leave parsing to the caller.
 */
#include <gtest/gtest.h>

#include "base/lenient_json.hpp"

namespace pelmora::base {
namespace PELMORA_UNITY_ID {

TEST(LenientJson, InvalidUtf8IsDroppedOrReplacedNeverFatal) {
  // The literal is split after \xfe because the following "c" would otherwise be read as another
  // hex digit.
  std::string bad = "{\"c\": \"ab\xff\xfe" "cd\"}";
  auto replaced = parse_lenient_json(bad);
  ASSERT_TRUE(replaced);
  // Each bad byte gets its own replacement character (EF BF BD), so two bytes give two of them.
  EXPECT_EQ((*replaced)["c"], "ab\xEF\xBF\xBD\xEF\xBF\xBD" "cd");
  auto dropped = parse_lenient_json(bad, {BadUtf8::drop, true});
  EXPECT_EQ((*dropped)["c"], "abcd");
  // Text that breaks off is not completed; it fails even here.
  EXPECT_FALSE(parse_lenient_json("{\"a\": "));
  EXPECT_TRUE(parse_lenient_json("\xEF\xBB\xBF{\"a\": 1}"));  // byte-order mark
}

TEST(LenientJson, RawControlCharactersInsideStrings) {
  // The escapes are resolved by C++, so the JSON string holds a real line break and a real tab,
  // which strict JSON forbids.
  std::string text = "{\"comment\": \"line1\nline2\ttab\", \"n\": 1}";
  auto j = parse_lenient_json(text);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["comment"], "line1\nline2\ttab");
  // The second option decides this: with false the raw control characters make the text fail.
  EXPECT_FALSE(parse_lenient_json(text, {BadUtf8::replace, false}));
  // Escaped quotes do not end the string early.
  EXPECT_EQ(escape_controls_in_strings("\"a\\\"\n\""), "\"a\\\"\\u000a\"");
}

TEST(LenientJson, GbkTextIsDecodedWhenNotUtf8) {
  // C3 opens a two-byte UTF-8 character, but C0 cannot continue one, so the text is not UTF-8 and
  // is decoded as GBK.
  std::string gbk = "{\"title\": \"\xC3\xC0\xB9\xFA\"}";  // "美国" in GBK
  auto text = decode_utf8_or_gbk(gbk);
  ASSERT_TRUE(text);
  EXPECT_EQ(*parse_json(*text), (Json{{"title", "美国"}}));
  EXPECT_EQ(*decode_utf8_or_gbk("{\"t\": \"美国\"}"), "{\"t\": \"美国\"}");
}

TEST(LenientJson, TerminalTimesAreQuoted) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"time":2026.01.02 03:04:05,"o":1})", R"({"time":"2026.01.02 03:04:05","o":1})"},
      {R"({"time":1700000000,"o":1})", R"({"time":1700000000,"o":1})"},
      {R"({"time":"2026.01.02 03:04:05"})", R"({"time":"2026.01.02 03:04:05"})"},
      {R"({"time": 2026.01.02 03:04:05})", R"({"time": 2026.01.02 03:04:05})"},  // only directly after the colon
  };
  // Only the dotted date and time gains quotes; a plain number or a quoted time comes back
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(quote_terminal_times(c.in), c.out) << c.in;
}

TEST(LenientJson, BareTimesAreQuotedForTheReportSweep) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"time": 2026.01.02 03:04:05, "a": 1})", R"({"time": "2026.01.02 03:04:05", "a": 1})"},
      {R"({"time":1700000000,"a":1})", R"({"time":"1700000000","a":1})"},
      {R"({"a": 1, "time": 17})", R"({"a": 1, "time": "17"})"},
      {R"({"time": "x", "a": 1})", R"({"time": "x", "a": 1})"},
      {R"({"time": null, "a": 1})", R"({"time": null, "a": 1})"},
  };
  for (const auto& c : cases) {
    // Unlike quote_terminal_times, this one accepts a blank after the colon and also quotes plain
    // numbers, so 17 becomes "17". Strings and null stay as they are.
    EXPECT_EQ(quote_bare_times(c.in), c.out) << c.in;
    EXPECT_TRUE(parse_json(quote_bare_times(c.in))) << c.in;
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::base
