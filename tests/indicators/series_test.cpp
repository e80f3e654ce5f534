#include "indicators/series.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

namespace pelmora::indicators {
namespace PELMORA_UNITY_ID {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Every way of making or growing a series leaves its new entries empty or
// holding what was given; a NaN number, of either sign, is a number and not
// an empty entry, and keeps its bits.
TEST(Series, EntriesAreEmptyOrHoldTheirNumberExactly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double odd_nan = std::bit_cast<double>(0xFFF8'0000'0000'0001ull);
  Series s(3);
  s.push_back(std::nullopt);
  s.push_back(std::optional<double>());
  s.push_back(nan);
  s.push_back(odd_nan);
  s.push_back(-0.0);
  s.resize(10);
  s.emplace_back(1.5);
  const Series copy = s;
  for (const Series* series : {static_cast<const Series*>(&s), &copy}) {
    ASSERT_EQ(series->size(), 11u);
    for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 8u, 9u}) EXPECT_FALSE((*series)[i].has_value()) << i;
    ASSERT_TRUE((*series)[5]);
    EXPECT_TRUE(std::isnan(*(*series)[5]));
    EXPECT_EQ(bits(*(*series)[6]), bits(odd_nan));
    EXPECT_EQ(bits((*series)[7].value()), bits(-0.0));
    EXPECT_EQ((*series)[10], 1.5);
  }
  EXPECT_THROW(s[0].value(), std::bad_optional_access);
  EXPECT_EQ(s[0].value_or(7.0), 7.0);
  EXPECT_EQ(std::optional<double>(s[0]), std::nullopt);
  EXPECT_EQ(std::optional<double>(s[10]), std::optional<double>(1.5));
  EXPECT_EQ(Series(2, 4.0), (Series{4.0, 4.0}));
  EXPECT_EQ(Series(2, std::nullopt), Series(2));
}

// Entries compare as optional numbers: empty equals empty, a number never
// equals an empty entry, and a NaN entry equals nothing (not even itself).
TEST(Series, EntriesCompareAsOptionalNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Series a{1.0, std::nullopt, 0.0};
  EXPECT_EQ(a, (Series{1.0, std::nullopt, 0.0}));
  EXPECT_NE(a, (Series{1.0, 0.0, 0.0}));
  EXPECT_NE(a, (Series{1.0, std::nullopt}));
  EXPECT_EQ(a[2], -0.0);
  EXPECT_TRUE(a[1] == std::nullopt);
  EXPECT_FALSE(a[0] == std::nullopt);
  const Series n{nan};
  EXPECT_NE(n, n);
  EXPECT_FALSE(n[0] == nan);
}

// Entries are written through references like optional numbers, swap as
// values, and print readably in failure messages.
TEST(Series, EntriesAssignSwapAndPrint) {
  Series s(3, 2.0);
  s[0] = std::nullopt;
  s.back() = 3.0;
  s[1] = std::optional<double>(5.0);
  std::swap(s[0], s[2]);
  EXPECT_EQ(s, (Series{3.0, 5.0, std::nullopt}));
  s[1].reset();
  EXPECT_FALSE(s[1]);
  std::ostringstream out;
  PrintTo(Series{1.5, std::nullopt}, &out);
  EXPECT_EQ(out.str(), "{ 1.5, (nullopt) }");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::indicators
