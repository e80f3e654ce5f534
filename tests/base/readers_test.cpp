// The one reader of numbers written as text, and the JSON field readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;

// Space around the number is dropped, but the rest must be a number to its last character, so
// "12abc" and "1 2" give nothing rather than 12 or 1. A digit on either side of the point is
// enough: ".5" and "5." pass, "." does not.
TEST(NumberText, DecimalFormsAndWordsOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"12", 12.0},        {"+12", 12.0},          {"-0.5", -0.5},       {".5", 0.5},
      {"5.", 5.0},         {" 1e-3 ", 0.001},      {"2E+2", 200.0},      {"\t7\n", 7.0},
      {"0x10", std::nullopt}, {"0x1p3", std::nullopt}, {"nan(1)", std::nullopt}, {"1e", std::nullopt},
      {".", std::nullopt}, {"+", std::nullopt},    {"e5", std::nullopt}, {"1 2", std::nullopt},
      {"1,5", std::nullopt}, {"--1", std::nullopt}, {"12abc", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_from_text(c.text), c.want);
  }
  for (const char* word : {"inf", "-Infinity", "+INF", "nan", "NaN"}) {
    SCOPED_TRACE(word);
    ASSERT_TRUE(number_from_text(word));
    EXPECT_FALSE(std::isfinite(*number_from_text(word)));
    EXPECT_FALSE(finite_number_from_text(word));
  }
  EXPECT_EQ(finite_number_from_text(" 2.5 "), 2.5);
  // 1e999 is well formed but beyond the largest double, about 1.8e308, so it reads as infinity and
  // only the finite reader turns it away.
  EXPECT_TRUE(std::isinf(*number_from_text("1e999")));
  EXPECT_FALSE(finite_number_from_text("1e999"));
}

// The form counts, not the value: "12.0" and "1e3" are refused although both are whole. The
// largest long long, 2^63 - 1, is read, and one more gives nothing instead of wrapping.
TEST(NumberText, WholeNumbers) {
  struct Case {
    const char* text;
    std::optional<long long> want;
  } cases[] = {
      {"12", 12},          {" -7 ", -7},          {"+5", 5},           {"9223372036854775807", 9223372036854775807LL},
      {"12.0", std::nullopt}, {"+-5", std::nullopt}, {"++5", std::nullopt}, {"9223372036854775808", std::nullopt},
      {"", std::nullopt},  {"0x10", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(integer_from_text(c.text), c.want);
  }
}

// Fractions are cut toward zero, so -12.9 gives -12. The limits are uneven: -2^63 is a valid long
// long and an exact double, while 2^63 is already too large. The largest long long itself rounds
// up to 2^63 as a double, so comparing against it with <= would let that value through to an
// undefined conversion.
TEST(NumberText, WholePartsOfOutsideNumbers) {
  struct Case {
    double x;
    std::optional<long long> want;
  } cases[] = {
      {12.9, 12},
      {-12.9, -12},
      {-9223372036854775808.0, std::numeric_limits<long long>::min()},
      {9223372036854775808.0, std::nullopt},  // 2^63: one past the largest
      {9.3e18, std::nullopt},
      {1e30, std::nullopt},
      {-1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(whole_part(c.x), c.want);
  }
  // The JSON field reader falls back on them instead of wrapping.
  EXPECT_EQ(json_int(Json{{"t", 1e30}}, "t", -1), -1);
  EXPECT_EQ(json_int(Json{{"t", 18446744073709551615ULL}}, "t", -1), -1);
  EXPECT_EQ(json_int(Json{{"t", 3.7}}, "t", -1), 3);
}

// Separates a missing key from a null one: json_find returns a pointer to the stored value even
// when it is null, and json_find_set treats null as missing. json_blank accepts a null pointer, so
// a lookup result can be passed straight in; a missing key, a null and an empty text are all
// blank.
TEST(JsonFields, FindTextAndNumber) {
  const Json m = {{"a", 1}, {"n", nullptr}, {"s", ""}, {"t", " x "}, {"f", 70.0}, {"b", true}, {"l", {"a"}}};
  EXPECT_EQ(json_find(m, "a"), &m["a"]);
  EXPECT_EQ(json_find(m, "zz"), nullptr);
  EXPECT_EQ(json_find(Json::array(), "a"), nullptr);
  EXPECT_NE(json_find(m, "n"), nullptr);
  EXPECT_EQ(json_find_set(m, "n"), nullptr);
  EXPECT_TRUE(json_blank(json_find(m, "n")));
  EXPECT_TRUE(json_blank(json_find(m, "s")));
  EXPECT_TRUE(json_blank(nullptr));
  EXPECT_FALSE(json_blank(json_find(m, "t")));

  EXPECT_EQ(json_text(m["t"]), " x ");
  // Texts take the form Python's str() gives: a whole float keeps its ".0", true is capitalized
  // and list items stand in single quotes.
  EXPECT_EQ(json_text(m["f"]), "70.0");
  EXPECT_EQ(json_text(m["b"]), "True");
  EXPECT_EQ(json_text(m["l"]), "['a']");
  EXPECT_EQ(json_text(m["n"]), "");
  EXPECT_EQ(json_text_or(m, "s", "dflt"), "dflt");
  EXPECT_EQ(json_text_or(m, "a", "dflt"), "1");

  EXPECT_EQ(json_to_number(Json(" 2.5 ")), 2.5);
  EXPECT_EQ(json_to_number(Json(3)), 3.0);
  EXPECT_EQ(json_to_number(Json(true)), 1.0);
  EXPECT_EQ(json_to_number(Json(true), /*booleans=*/false), std::nullopt);
  EXPECT_EQ(json_to_number(Json("x")), std::nullopt);
  EXPECT_EQ(json_to_number(Json(nullptr)), std::nullopt);
  EXPECT_EQ(json_or_null(std::optional<double>(1.5)), Json(1.5));
  EXPECT_EQ(json_or_null(std::optional<std::string>()), Json(nullptr));
}

// The record of warnings already logged outlives a single test, so it is cleared before and after.
// The sink refers to the local list and must be removed before that list goes away.
TEST(LogOnce, SameWarningOnceDistinctOnesEach) {
  std::vector<std::string> lines;
  set_log_sink([&](LogLevel level, const std::string& m) {
    if (level == LogLevel::warning) lines.push_back(m);
  });
  forget_logged_warnings();
  for (int i = 0; i < 3; ++i) log_warning_once("[t] state file unreadable: a");
  log_warning_once("[t] state file unreadable: b");
  set_log_sink(nullptr);
  forget_logged_warnings();
  EXPECT_EQ(lines, (std::vector<std::string>{"[t] state file unreadable: a", "[t] state file unreadable: b"}));
}

}  // namespace PELMORA_UNITY_ID
