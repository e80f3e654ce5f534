#include "market/regime_vocabulary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::market {
namespace {

struct LabelCase {
  Json input;
  std::string label;
  std::string family;
};

TEST(RegimeVocabulary, NormalisesLabelsAndAssignsFamilies) {
  const std::vector<LabelCase> cases = {
      {" weak-trend ", "WEAK_TREND", "trend"},
      {"Shock Repricing", "VOLATILITY_SPIKE", "defensive"},
      {"range", "RANGING", "range"},
      {"", "UNKNOWN", "unknown"},
      {nullptr, "UNKNOWN", "unknown"},
      {false, "UNKNOWN", "unknown"},
      {0, "UNKNOWN", "unknown"},
      {0.0, "UNKNOWN", "unknown"},
      {"   ", "UNKNOWN", "unknown"},
      {"ASIA_NOISE", "ASIA_NOISE", "unknown"},
      {"neutral", "RANGING", "range"},
      {"trending", "WEAK_TREND", "trend"},
      {"normal trend", "WEAK_TREND", "trend"},
      {"breakout", "STRONG_TREND", "trend"},
      {"extreme-trend", "STRONG_TREND", "trend"},
      {"consolidation", "RANGING", "range"},
      {"wide range", "RANGING", "range"},
      {"sideways", "RANGING", "range"},
      {"low_volatility", "RANGING", "range"},
      {"uncertain", "TRANSITION", "defensive"},
      {"drifting", "TRANSITION", "defensive"},
      {"stealth_trend", "STEALTH_TREND", "trend"},
      {"EXTREME", "EXTREME", "defensive"},
      {"fake trend", "FAKE_TREND", "defensive"},
      {"UNKNOWN", "UNKNOWN", "unknown"},
      {true, "TRUE", "unknown"},
      {12, "12", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(normalize_regime_label(c.input), c.label);
    EXPECT_EQ(regime_family(c.input), c.family);
    EXPECT_EQ(is_trend_regime(c.input), c.family == "trend");
    EXPECT_EQ(is_range_regime(c.input), c.family == "range");
    EXPECT_EQ(is_defensive_regime(c.input), c.family == "defensive");
  }
}

TEST(RegimeVocabulary, TextOverloadsAgreeWithValueOverloads) {
  EXPECT_EQ(normalize_regime_label(" weak-trend "), "WEAK_TREND");
  EXPECT_EQ(normalize_regime_label(std::string("sideways")), "RANGING");
  EXPECT_EQ(normalize_regime_label(std::string_view("")), "UNKNOWN");
  EXPECT_TRUE(is_range_regime("NEUTRAL"));
  EXPECT_FALSE(is_trend_regime("UNKNOWN"));
  EXPECT_FALSE(is_range_regime("UNKNOWN"));
  EXPECT_FALSE(is_defensive_regime("UNKNOWN"));
}

TEST(RegimeVocabulary, EveryAliasMapsToACanonicalLabel) {
  for (const auto& [alias, label] : REGIME_ALIASES) {
    EXPECT_EQ(normalize_regime_label(alias), label);
    EXPECT_NE(regime_family(alias), "unknown") << alias;
  }
}

struct SessionCase {
  Json input;
  std::string bucket;
};

TEST(RegimeVocabulary, ReducesSessionLabelsToBuckets) {
  const std::vector<SessionCase> cases = {
      {"asia", "ASIA"},
      {"ASIAN", "ASIAN"},
      {"ASIA_NOISE", "ASIA"},
      {"asia_defensive", "ASIA"},
      {"ASIA_LONDON_OVERLAP", "OVERLAP"},
      {"LONDON_NY_OVERLAP", "OVERLAP"},
      {"london_new_york_overlap", "OVERLAP"},
      {"NY", "NEW_YORK"},
      {"NY_CLOSE", "NEW_YORK"},
      {"new_york_pm", "NEW_YORK"},
      {"london_open", "LONDON"},
      {" London ", "LONDON"},
      {"WEEKEND_CLOSED", "WEEKEND_CLOSED"},
      {"all", "ALL"},
      {"", "NORMAL"},
      {"  ", "NORMAL"},
      {nullptr, "NORMAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(normalize_session_bucket(c.input), c.bucket);
    if (c.input.is_string()) EXPECT_EQ(normalize_session_bucket(c.input.get<std::string>()), c.bucket);
  }
}

}  // namespace
}  // namespace pelmora::market
