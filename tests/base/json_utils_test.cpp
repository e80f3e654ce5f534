/*
 * Checks how extract_json_block finds the one JSON value in a free-text reply, be it bare, inside
 * a code fence or between braces in prose. It returns the value or throws std::invalid_argument,
 * whose exact text is tested through error_of.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/json_utils.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using pelmora::base::extract_json_block;

std::string error_of(const std::string& text) {
  try {
    extract_json_block(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  // A call that unexpectedly succeeds yields this text, so the comparison fails visibly.
  // Exceptions of other types are not caught here.
  return "(no error)";
}

TEST(ExtractJsonBlock, FindsTheValueInEachKindOfReply) {
  struct Case {
    const char* name;
    std::string reply;
    Json expected;
  };
  // A comma before the closing brace is tolerated, also with a blank or a line break between them.
  const Case cases[] = {
      {"pure json", R"(  {"a": 1, "b": [1, 2]}  )", Json{{"a", 1}, {"b", {1, 2}}}},
      {"fenced with prose and trailing comma", "Here you go:\n```json\n{\"bias\": \"LONG\",\n}\n```\nGood luck.",
       Json{{"bias", "LONG"}}},
      {"unmarked fence", "text\n```\n[1, 2]\n```", Json::array({1, 2})},
      {"brace span inside prose", "The answer is {\"x\": true} as asked.", Json{{"x", true}}},
      {"comma blank brace", "{\"x\": 1, }", Json{{"x", 1}}},
      {"a bare number", "42", Json(42)},
      {"a bare string", "\"hello\"", Json("hello")},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_block(c.reply), c.expected) << c.name;
}

TEST(ExtractJsonBlock, FenceWinsOverTheBraceSpan) {
  // The fence body parses first even though prose after it holds more braces.
  EXPECT_EQ(extract_json_block("```json\n{\"a\": 1}\n``` and {not json}"), Json({{"a", 1}}));
}

// The message quotes the reply on one line: the line break between the two objects comes out as a
// space.
TEST(ExtractJsonBlock, ErrorTexts) {
  EXPECT_EQ(error_of(""), "Empty response text");
  EXPECT_EQ(error_of("   \n\t "), "Empty response text");
  // Two objects in prose: the span from the first '{' to the last '}' holds both.
  EXPECT_EQ(error_of("first {\"a\": 1}\nthen {\"b\": 2}"),
            "No JSON found in response: first {\"a\": 1} then {\"b\": 2}");
  // A trailing comma before ']' is not repaired.
  EXPECT_EQ(error_of("[1, 2,]"), "No JSON found in response: [1, 2,]");
}

TEST(ExtractJsonBlock, ErrorQuotesTheFirst300Characters) {
  std::string reply = "  ";
  for (int i = 0; i < 400; ++i) reply += "金";
  std::string expected = "No JSON found in response: ";
  // The two leading blanks count towards the 300 characters but are not shown, which leaves 300 -
  // 2 = 298. Counting is by character: each of these takes three bytes in UTF-8.
  for (int i = 0; i < 298; ++i) expected += "金";
  EXPECT_EQ(error_of(reply), expected);
}
}  // namespace PELMORA_UNITY_ID
