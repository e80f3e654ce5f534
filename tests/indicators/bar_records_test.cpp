// Bars read leniently from their maps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "indicators/bar.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::indicators;

std::string shown(const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("none"); }

std::string shown(const Bar& b) {
  return std::to_string(b.time) + " " + shown(b.open) + " " + std::to_string(b.high) + " " + std::to_string(b.low) +
         " " + std::to_string(b.close) + " " + shown(b.tick_volume);
}

// Each field is read by its name wherever the map holds it: the usual
// order, another order, extra keys before the fields, missing fields, texts
// and flags as numbers, nulls and unreadable values as absent.
TEST(BarRecords, LenientReadingFindsEveryFieldByItsName) {
  struct Case {
    const char* bar;
    const char* read;
  } cases[] = {
      {R"({"time":100,"open":1.5,"high":2,"low":1,"close":1.75,"tick_volume":9})",
       "100.000000 1.500000 2.000000 1.000000 1.750000 9.000000"},
      {R"({"close":1.75,"tick_volume":9,"low":1,"time":100,"high":2,"open":1.5})",
       "100.000000 1.500000 2.000000 1.000000 1.750000 9.000000"},
      {R"({"spread":3,"time":100,"open":1.5,"high":2,"low":1,"close":1.75,"tick_volume":9})",
       "100.000000 1.500000 2.000000 1.000000 1.750000 9.000000"},
      {R"({"time":100,"high":2,"low":1,"close":1.75})", "100.000000 none 2.000000 1.000000 1.750000 none"},
      {R"({"time":"100","open":"1.5","high":true,"low":null,"close":"x","tick_volume":null})",
       "0.000000 1.500000 1.000000 0.000000 0.000000 none"},
      {R"({"time":100,"open":1.5,"high":2,"low":1,"volume":4,"close":1.75})",
       "100.000000 1.500000 2.000000 1.000000 1.750000 none"},
      {R"({})", "0.000000 none 0.000000 0.000000 0.000000 none"},
  };
  for (const Case& c : cases) {
    const Bars bars = bars_from_json_lenient(Json::array({Json::parse(c.bar)}));
    ASSERT_EQ(bars.size(), 1u) << c.bar;
    EXPECT_EQ(shown(bars[0]), c.read) << c.bar;
  }
  // A value that is not a map reads as an empty bar, in its place.
  const Bars mixed = bars_from_json_lenient(Json::parse(R"([3, {"time":5,"high":1,"low":1,"close":1}])"));
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(shown(mixed[0]), "0.000000 none 0.000000 0.000000 0.000000 none");
  EXPECT_EQ(shown(mixed[1]), "5.000000 none 1.000000 1.000000 1.000000 none");
}

}  // namespace PELMORA_UNITY_ID
