/*
 * Pins how broker spellings of an instrument are matched, picked and classified. A candidate is
 * compared with the preferred symbol, with leftover text after that symbol judged as a broker
 * suffix, and the picker chooses one entry from a map of quotes keyed by symbol.
 */
#include <gtest/gtest.h>

#include "core/symbol_resolver.hpp"

namespace pelmora::core {
namespace PELMORA_UNITY_ID {

TEST(SymbolMatch, BrokerVariantsOfThePreferredSymbol) {
  // GOLD matches although it shares no text with XAUUSD, and case and outer spaces are ignored.
  // XAUUSDX1 and XAUUSDabc fail because X1 and abc are not accepted suffixes.
  struct Case {
    const char* candidate;
    bool match;
  } cases[] = {{"XAUUSDm", true},  {"XAUUSD.a", true}, {"XAUUSD-ECN", true}, {"XAUUSD_i", true},
               {"XAUUSD#", true},  {"GOLD", true},     {" xauusd ", true},   {"XAUUSD.", true},
               {"XAUUSDX1", false}, {"XAUEUR", false},  {"", false},          {"XAUUSD.PRO", true},
               {"XAUUSDabc", false}};
  for (const auto& c : cases) EXPECT_EQ(symbol_matches_preferred(c.candidate, "XAUUSD"), c.match) << c.candidate;
  EXPECT_TRUE(symbol_matches_preferred("XAUUSDm", ""));  // the preferred symbol defaults to XAUUSD
}

TEST(SymbolMatch, BrokerSuffixTest) {
  for (const char* yes : {".a", "-ECN", "_i", "m", "#raw#", "7", "MICRO"}) EXPECT_TRUE(is_broker_suffix(yes)) << yes;
  // Separators alone are not a suffix, and a known word must stand whole: ECN passes, ECNX does
  // not.
  for (const char* no : {"", "..", "X1", "abc", "ECNX"}) EXPECT_FALSE(is_broker_suffix(no)) << no;
}

TEST(SymbolMatch, PickBestInstrument) {
  Json both = Json::parse(R"({"XAUUSDm": {"bid": 1}, "XAUUSD": {"bid": 2}})");
  // The exact name wins over a variant when both are present.
  EXPECT_EQ(pick_best_instrument(both, "XAUUSD")->first, "XAUUSD");
  Json one = Json::parse(R"({"EURUSD": {}, "XAUUSDm": {"bid": 1}})");
  EXPECT_EQ(pick_best_instrument(one, "XAUUSD")->first, "XAUUSDm");
  Json contained = Json::parse(R"({"XAUUSD2025": {"bid": 3}})");
  auto picked = pick_best_instrument(contained, "XAUUSD");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->first, "XAUUSD2025");
  EXPECT_EQ(picked->second["bid"], 3);
  // The exact name is passed over here because its value is a number, not a map.
  EXPECT_FALSE(pick_best_instrument(Json::parse(R"({"XAUUSD": 5, "EURUSD": {}})"), "XAUUSD"));
  EXPECT_FALSE(pick_best_instrument(Json::array(), "XAUUSD"));
}

TEST(SymbolClassification, EdgeCases) {
  EXPECT_EQ(classify_symbol("UKOIL")["category"], "index");
  EXPECT_EQ(classify_symbol("EURJPY")["pip_size"], 0.01);
  EXPECT_EQ(classify_symbol("USDCAD")["dxy_relevant"], true);
  EXPECT_EQ(classify_symbol("EURGBP")["dxy_relevant"], false);
  EXPECT_EQ(classify_symbol("BTCUSD")["category"], "crypto");
  EXPECT_EQ(classify_symbol("")["category"], "commodity");
  EXPECT_EQ(classify_symbol("")["dxy_relevant"], true);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::core
