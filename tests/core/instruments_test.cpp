/*
 * Tests how a trading symbol is described and chosen, from the instrument registry through
 * classification by name to the trading context and the active symbol. Registry cases write an
 * instruments.json into a temporary folder and build a SymbolRegistry from it, so they show how
 * file entries combine with the four built-ins. Context cases start from a plain symbol text, or
 * from the detector hook when none is given. The hook, the cached application folder and the
 * cached active symbol outlive a single call, so tests that change their sources have to reset
 * them in the right order.
 */
#include <gtest/gtest.h>

#include "core/active_symbol.hpp"
#include "core/app_paths.hpp"
#include "core/instruments.hpp"
#include "core/symbol_resolver.hpp"
#include "core/trading_context.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
using pelmora::testing::AppDirFixture;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

// Keeps the order of list_all(), so a comparison with its result checks the registry's order as
// well as its members.
std::vector<std::string> symbols_of(const SymbolRegistry& r) {
  std::vector<std::string> out;
  for (auto& [s, ctx] : r.list_all()) out.push_back(s);
  return out;
}

// The file is written before the registry is built from its path. The caller owns the folder and
// keeps it until the registry is gone.
SymbolRegistry registry_from(const TempDir& dir, const std::string& text) {
  write_file(dir / "instruments.json", text);
  return SymbolRegistry(dir / "instruments.json");
}

TEST(SymbolRegistry, BuiltInsAndLookups) {
  SymbolRegistry r;
  EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"XAUUSD", "EURUSD", "US30", "UKOIL"}));
  EXPECT_EQ(r.get(" xauusd ").symbol, "XAUUSD");
  // An empty name and an unknown one both answer with gold instead of failing. A caller that must
  // notice a miss can compare the returned symbol with the one it asked for.
  EXPECT_EQ(r.get("").symbol, "XAUUSD");
  EXPECT_EQ(r.get("BTCUSD").symbol, "XAUUSD");  // unknown: the gold default
  EXPECT_EQ(r.get("XAUUSD").symbol_display(), "Gold (XAUUSD)");

  auto us30 = r.get("US30");
  // ASSERT ends the test here if there is no driver, because the lines below dereference it.
  ASSERT_TRUE(us30.macro_driver);
  EXPECT_EQ(us30.macro_driver->driver_symbol, "TNX");
  EXPECT_DOUBLE_EQ(us30.macro_driver->filter_params.at("correlation_min_abs"), 0.2);
  EXPECT_DOUBLE_EQ(us30.macro_driver->filter_params.at("z_score_threshold"), 0.8);
  EXPECT_DOUBLE_EQ(us30.lot_step, 1.0);
  EXPECT_EQ(us30.slippage_points, 3);
  EXPECT_FALSE(us30.dxy_relevant());

  auto gold = r.get("XAUUSD");
  EXPECT_EQ(gold.macro_driver->proxy_symbols, (std::vector<std::string>{"USDJPY", "EURUSD", "USDCHF"}));
  EXPECT_DOUBLE_EQ(gold.macro_driver->filter_params.at("correlation_min_abs"), 0.25);
  EXPECT_DOUBLE_EQ(gold.macro_driver->session_weights.at("LONDON_NY_OVERLAP"), 1.2);
  EXPECT_EQ(gold.macro_driver->implication_lexicon.at("unfavorable"), "headwind");
  // US30 is left out, since its driver is TNX. The rest come in registry order.
  EXPECT_EQ(r.list_dxy_relevant(), (std::vector<std::string>{"XAUUSD", "EURUSD", "UKOIL"}));
}

TEST(SymbolRegistry, FileEntryReplacesTheBuiltInOfItsSymbol) {
  TempDir dir;
  auto r = registry_from(dir, R"({"instruments": [
    {"symbol": "eurusd", "asset_category": "forex_major", "max_lot": 0.5},
    {"symbol": "XAUUSD", "display_name": "Gold spot", "asset_category": "precious_metal"}
  ]})");
  // A file entry replaces the whole record and inherits nothing from the built-in one. This entry
  // names no driver, so EURUSD has none, and both of its names fall back to the symbol.
  auto eur = r.get("EURUSD");
  EXPECT_FALSE(eur.has_macro_driver());
  EXPECT_EQ(eur.display_name, "EURUSD");
  EXPECT_EQ(eur.asset_name, "EURUSD");
  EXPECT_DOUBLE_EQ(eur.max_lot, 0.5);
  EXPECT_DOUBLE_EQ(eur.min_lot, 0.01);
  EXPECT_EQ(eur.supported_timeframes, (std::vector<std::string>{"M5", "M15", "H1"}));
  // Replacing keeps the registry order; the built-in gold stays reachable.
  EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"XAUUSD", "EURUSD", "US30", "UKOIL"}));
  EXPECT_EQ(r.get("XAUUSD").display_name, "Gold spot");
  EXPECT_EQ(r.gold_default().display_name, "Gold vs US Dollar");
  // Neither replacement names a driver, so of the three built-ins that were DXY relevant only
  // UKOIL is left.
  EXPECT_EQ(r.list_dxy_relevant(), (std::vector<std::string>{"UKOIL"}));
}

TEST(SymbolRegistry, BadEntriesAreSkippedAndTheRestLoad) {
  TempDir dir;
  // Five of the eight entries are dropped: XAGUSD, GER40, NAS100, the one with an empty symbol and
  // the bare string. The other three name two symbols, which makes six with the built-ins.
  auto r = registry_from(dir, R"({"instruments": [
    {"symbol": "XAGUSD", "asset_category": "metals"},
    {"symbol": "GER40", "max_lot": "abc"},
    {"symbol": "NAS100", "macro_driver": {"driver_symbol": "TNX", "correlation_sign": "opposite"}},
    {"symbol": "", "asset_category": "index"},
    "not a map",
    {"symbol": "USDJPY", "asset_category": "forex_major", "max_lot": "0.3", "slippage_points": 7.9,
     "macro_driver": {"driver_symbol": "usdx", "proxy_symbols": ["EURUSD"]}},
    {"symbol": "BTCUSD", "asset_category": "crypto", "macro_driver": {"driver_symbol": "", "correlation_label": "x"}},
    {"symbol": "USDJPY", "asset_category": "forex_minor", "macro_driver": {"driver_symbol": "usdx"}}
  ]})");
  // USDJPY standing before BTCUSD shows that its first entry did load, with max_lot as the text
  // "0.3" and a fractional slippage. Had it been skipped, the second entry would have been
  // appended after BTCUSD.
  EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"XAUUSD", "EURUSD", "US30", "UKOIL", "USDJPY", "BTCUSD"}));
  EXPECT_EQ(r.get("XAGUSD").symbol, "XAUUSD");  // skipped, so the gold default answers

  auto jpy = r.get("USDJPY");  // the later entry replaced the earlier one
  EXPECT_EQ(jpy.asset_category, AssetCategory::forex_minor);
  ASSERT_TRUE(jpy.macro_driver);
  EXPECT_TRUE(jpy.dxy_relevant());  // usdx in lower case
  // The later entry gives only the driver symbol, so these are the defaults of a driver: inverse
  // sign, empty label, empty maps and the standard lexicon.
  EXPECT_EQ(jpy.macro_driver->correlation_sign, CorrelationSign::inverse);
  EXPECT_EQ(jpy.macro_driver->correlation_label, "");
  EXPECT_TRUE(jpy.macro_driver->filter_params.empty());
  EXPECT_TRUE(jpy.macro_driver->session_weights.empty());
  EXPECT_EQ(jpy.macro_driver->implication_lexicon, MacroDriverConfig::default_lexicon());
  EXPECT_FALSE(r.get("BTCUSD").has_macro_driver());  // an empty driver symbol means no driver
  EXPECT_EQ(r.list_dxy_relevant(), (std::vector<std::string>{"XAUUSD", "EURUSD", "UKOIL", "USDJPY"}));
}

TEST(SymbolRegistry, DamagedFilesLeaveTheBuiltIns) {
  // Covers broken JSON, a top level that is a list or a string, "instruments" holding a map
  // instead of a list, and an empty file. Each text gets its own folder.
  for (const char* text : {"{not json", "[]", R"({"instruments": {"symbol": "ABC"}})", "", "\"text\""}) {
    TempDir dir;
    auto r = registry_from(dir, text);
    EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"XAUUSD", "EURUSD", "US30", "UKOIL"})) << text;
  }
  TempDir dir;
  EXPECT_EQ(symbols_of(SymbolRegistry(dir / "missing.json")).size(), 4u);
}

TEST(SymbolRegistry, SettingsFileLocation) {
  AppDirFixture app;
  EXPECT_EQ(instruments_config_path(), app.app_dir() / "config" / "instruments.json");

  // Only when the configuration folder cannot be had does the variable count.
  TempDir tmp;
  // A regular file can have no folder below it, so an application folder under this path cannot be
  // created, whatever rights the test runs with.
  write_file(tmp / "plain_file", "x");
  app.env().set("PELMORA_APP_DIR", (tmp / "plain_file" / "app").string());
  app.env().set("PMR_INSTRUMENTS_CONFIG", (tmp / "mine.json").string());
  // The application folder is cached, so without this reset the new PELMORA_APP_DIR would go
  // unnoticed.
  core::reset_app_dir_cache();
  EXPECT_EQ(instruments_config_path(), tmp / "mine.json");
  app.env().unset("PMR_INSTRUMENTS_CONFIG");
  // With the variable gone too, the last choice lies under the home folder. No reset is needed in
  // between, as the variable is not part of that cache.
  EXPECT_EQ(instruments_config_path(), app.home() / "PelmoraData" / "config" / "instruments.json");
}

TEST(SymbolClassification, ByName) {
  struct Case {
    const char* symbol;
    const char* category;
    double pip;
    bool dxy;
  };
  // Among the forex pairs, those without USD are not DXY relevant, and a JPY pair has a pip of
  // 0.01 instead of 0.0001. These answers are separate from the registry's: UKOIL is not DXY
  // relevant here, but it is in list_dxy_relevant().
  const Case cases[] = {
      {"UKOIL", "index", 1.0, false},   {"EURJPY", "forex", 0.01, false}, {"USDCAD", "forex", 0.0001, true},
      {"EURGBP", "forex", 0.0001, false}, {"BTCUSD", "crypto", 1.0, false}, {"", "commodity", 0.01, true},
      {"gold", "metal", 0.01, true},    {"USOILSPOT", "commodity", 0.01, false}, {"XAUUSDm", "metal", 0.01, true},
  };
  for (const auto& c : cases) {
    Json cls = classify_symbol(c.symbol);
    EXPECT_EQ(cls["category"], c.category) << c.symbol;
    EXPECT_DOUBLE_EQ(cls["pip_size"].get<double>(), c.pip) << c.symbol;
    EXPECT_EQ(cls["dxy_relevant"], c.dxy) << c.symbol;
  }
  EXPECT_EQ(classify_symbol("EURUSD")["category_cn"], "外汇");
  EXPECT_EQ(normalize_symbol(" gold "), "XAUUSD");
  EXPECT_EQ(normalize_symbol("  "), "XAUUSD");
}

TEST(TradingContext, BuiltFromTheClassification) {
  auto eur = get_trading_context(std::string("eurusd"));
  EXPECT_EQ(eur.symbol, "EURUSD");
  EXPECT_EQ(eur.category, "forex");
  EXPECT_TRUE(eur.dxy_relevant);
  EXPECT_EQ(eur.correlation_pair_name, "DXY USD Index vs Gold");

  auto us30 = get_trading_context(std::string("US30"));
  EXPECT_EQ(us30.category, "index");
  EXPECT_FALSE(us30.dxy_relevant);
  // A symbol without DXY relevance puts its own name into the pair text, while a relevant one gets
  // a fixed text.
  EXPECT_EQ(us30.correlation_pair_name, "US30 (no DXY correlation)");

  auto gold = get_trading_context(std::string(" xauusd"));
  // The built context uses the symbol as display name, so the English identity shows it twice. The
  // registry's "Gold" does not appear here.
  EXPECT_EQ(gold.role_identity_en(), "XAUUSD (XAUUSD)");
  EXPECT_EQ(gold.role_identity_cn(), "XAUUSD");
  EXPECT_EQ(gold.display_name, "XAUUSD");

  TradingContext plain;  // the record's own defaults
  EXPECT_EQ(plain.role_identity_en(), "Gold (XAUUSD)");
}

TEST(TradingContext, WithoutSymbolAsksTheActiveSymbolDetector) {
  // The detector's answer is trimmed and put in upper case like a symbol passed by the caller.
  set_active_symbol_detector([] { return std::string(" ethusd "); });
  auto ctx = get_trading_context();
  // The hook is cleared before the checks, so a failing one cannot leave it set for later tests.
  set_active_symbol_detector(nullptr);
  EXPECT_EQ(ctx.symbol, "ETHUSD");
  EXPECT_EQ(ctx.category, "crypto");
  EXPECT_EQ(ctx.correlation_pair_name, "ETHUSD (no DXY correlation)");
}

TEST(ActiveSymbol, FallbackOrder) {
  AppDirFixture app;
  pelmora::testing::ClockGuard clock;
  reset_active_symbol_cache();
  EXPECT_EQ(fallback_active_symbol(), "XAUUSD");

  // The "main" instance wins although it stands last in the file, and its symbol is trimmed and
  // put in upper case.
  write_file(app.app_dir() / "config" / "active_instances.json",
             R"({"instances": [{"id": "a", "symbol": "EURUSD"}], "macro": {"allow_short": true}, "main": {"symbol": " us30 "}})");
  // Without the reset the XAUUSD found above would still be served from the cache.
  reset_active_symbol_cache();
  EXPECT_EQ(fallback_active_symbol(), "US30");

  ASSERT_FALSE(status_file_candidates().empty());
  // The status file goes before the instances file, and an empty "symbol" passes on to
  // "marketSymbol". There is no reset here, so the change shows only once the cached value
  // expires.
  write_file(status_file_candidates().front(), R"({"symbol": "", "marketSymbol": "xagusd"})");
  clock.clock().advance(29);
  EXPECT_EQ(fallback_active_symbol(), "US30");  // kept for 30 s
  // 29 + 2 = 31 seconds, just past the 30 for which the value is kept.
  clock.clock().advance(2);
  EXPECT_EQ(fallback_active_symbol(), "XAGUSD");
  // Keeps XAGUSD from reaching later tests through the cache.
  reset_active_symbol_cache();
}
}  // namespace PELMORA_UNITY_ID
