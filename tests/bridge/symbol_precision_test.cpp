/*
 * Checks how a symbol's digits and point are found, cached and used to round and format prices,
 * and how trading parameters per symbol are worked out and kept in one JSON file. The precision
 * tests mostly swap in a fake terminal and vary what it answers, from good data to a crash. The
 * calibration tests work in their own app directory and compare the returned parameters with what
 * is read back from disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "bridge/price_digits.hpp"
#include "bridge/symbol_calibrator.hpp"
#include "core/app_paths.hpp"
#include "support/fake_terminal.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The digit cache outlives a single test, so it is cleared on both sides; otherwise digits learned
// from one fake terminal would answer for the next.
class PrecisionTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_precision_cache(); }
  void TearDown() override { reset_precision_cache(); }
};

TEST_F(PrecisionTest, TerminalDigitsRoundAndFormat) {
  platform::FakeTerminalGuard g;
  // The symbol must be in place before the first price call, because that call fills the cache.
  g->symbols["XAUUSD"] = platform::SymbolInfo{"XAUUSD", 3, 0.001};
  EXPECT_DOUBLE_EQ(round_price(2900.12345), 2900.123);
  EXPECT_EQ(format_price(2900.1), "2900.100");
  EXPECT_EQ(g->initialize_calls, 1);  // detected once, then cached
  EXPECT_EQ(g->shutdown_calls, 1);
  EXPECT_DOUBLE_EQ(round_price(1.23456, ""), 1.235);  // empty means XAUUSD
}

// No fake terminal is installed here, so the category decides: five digits for the currency pair,
// one for the index, two for the others.
TEST_F(PrecisionTest, MissingInterfaceGivesCategoryDefaults) {
  struct Case {
    const char* symbol;
    int digits;
    double point;
  } cases[] = {{"EURUSD", 5, 0.00001}, {"US30", 1, 0.1}, {"XAUUSD", 2, 0.01}, {"BTCUSD", 2, 0.01}, {"WTI", 2, 0.01}};
  for (const auto& c : cases) {
    auto p = detect_symbol_digits(c.symbol);
    EXPECT_EQ(p.digits, c.digits) << c.symbol;
    EXPECT_DOUBLE_EQ(p.point, c.point) << c.symbol;
  }
}

TEST_F(PrecisionTest, TerminalDownOrUnknownSymbolKeepsTwoDigits) {
  platform::FakeTerminalGuard g;
  g->init_ok = false;
  // A terminal that is present but fails to start gives 2 digits, not the 5 this pair gets without
  // any interface. Each later step asks for another symbol, so no cached answer can stand in.
  EXPECT_EQ(get_symbol_digits("EURUSD"), 2);
  g->init_ok = true;
  EXPECT_DOUBLE_EQ(get_point("GBPUSD"), 0.01);  // not known to the terminal
  g->symbols["USDJPY"] = platform::SymbolInfo{"USDJPY", 3, 0.0};
  EXPECT_DOUBLE_EQ(get_point("USDJPY"), 0.01);  // a point of 0 counts as 0.01
  // Negative digits and a negative point both fall back to the defaults.
  g->symbols["ODD"] = platform::SymbolInfo{"ODD", -1, -1.0};
  auto odd = detect_symbol_digits("ODD");
  EXPECT_EQ(odd.digits, 2);
  EXPECT_DOUBLE_EQ(odd.point, 0.01);
  g->throw_on["symbol_info"] = "terminal crashed";
  EXPECT_EQ(get_symbol_digits("AUDUSD"), 5);  // a raising interface takes the category
}

TEST_F(PrecisionTest, CacheIsPerUpperCasedSymbol) {
  platform::FakeTerminalGuard g;
  g->symbols["xauusd"] = platform::SymbolInfo{"xauusd", 3, 0.001};
  EXPECT_EQ(get_symbol_digits(" xauusd "), 3);
  // With the terminal emptied, 3 can only come from the entry cached by the lower-case request; a
  // new lookup would give 2.
  g->symbols.clear();
  EXPECT_EQ(get_symbol_digits("XAUUSD"), 3);
}

class CalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override { app.env().unset("APPDATA"); }
  // Reads from disk on each call, so checks see what was really stored.
  Json saved() { return testing::read_json_file(symbol_calibration_path()); }
  testing::AppDirFixture app;
};

TEST_F(CalibrationTest, CalibrationFileLiesUnderTheUserFolder) {
  EXPECT_EQ(symbol_calibration_path(), app.home() / "Pelmora/config/effective_params.json");
  // Off Windows a stray APPDATA (set by Wine or a copied environment) is not the user folder.
  app.env().set("APPDATA", "relative/roaming");
  EXPECT_EQ(symbol_calibration_path(), app.home() / "Pelmora/config/effective_params.json");

  // Only the platform is changed in this copy, which reaches the Windows branch on any host.
  core::RunEnvironment windows = core::run_environment();
  windows.platform = core::Platform::Windows;
  core::set_run_environment(windows);
  app.env().set("APPDATA", (app.home() / "roaming").string());
  EXPECT_EQ(symbol_calibration_path(), app.home() / "roaming/Pelmora/config/effective_params.json");
  app.env().unset("APPDATA");
  EXPECT_EQ(symbol_calibration_path(), app.home() / "Pelmora/config/effective_params.json");
  // Drops the override so later tests do not run as Windows. The checks above are EXPECTs, which
  // carry on after a failure, so this line is still reached.
  core::set_run_environment(std::nullopt);
}

TEST_F(CalibrationTest, SavingReplacesTheFileWhole) {
  calibrate_symbol_params("XAUUSD");
  // No temporary file is left beside it, and the file read back is whole JSON.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(symbol_calibration_path().parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(saved()["per_symbol"]["XAUUSD"]["symbol"], "XAUUSD");
  // A calibration file that cannot be replaced is reported, and its content stays.
  const fs::path dir = symbol_calibration_path().parent_path();
  // Replacing a file needs write access to its directory, so that is what is taken away; read and
  // execute stay so that saved() can still open the file.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  if (::access(dir.c_str(), W_OK) != 0) {  // not running as root
    EXPECT_THROW(calibrate_symbol_params("EURUSD"), std::runtime_error);
    EXPECT_FALSE(saved()["per_symbol"].contains("EURUSD"));
  }
  // Write access has to come back, or the directory could not be changed or emptied afterwards.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

TEST_F(CalibrationTest, ForexParametersAreStoredPerSymbolKeepingOtherKeys) {
  // per_symbol is a string here, where an object is expected: it gets replaced, while the
  // unrelated key survives.
  testing::write_file(symbol_calibration_path(), R"({"other": {"x": 1}, "per_symbol": "broken"})");
  Json p = calibrate_symbol_params("eurusd");
  Json want = Json::parse(R"({"symbol": "EURUSD", "category": "外汇", "pip_size": 0.0001, "spread_kill_initial": 2,
                              "max_position_size_initial": 0.1, "atr_floor": 0.0002})");
  EXPECT_EQ(p, want);
  EXPECT_EQ(saved()["per_symbol"]["EURUSD"], want);
  EXPECT_EQ(saved()["other"]["x"], 1);
  EXPECT_NE(testing::read_file(symbol_calibration_path()).find("外汇"), std::string::npos);
  // With false the parameters are worked out but not written.
  calibrate_symbol_params("XAUUSD", false);
  EXPECT_FALSE(saved()["per_symbol"].contains("XAUUSD"));
}

TEST_F(CalibrationTest, RecalibrationFromBars) {
  Json few = Json::array();
  // Nineteen bars are too few to calibrate from, yet the basic parameters are still saved.
  for (int i = 0; i < 19; ++i) few.push_back(Json{{"spread", 40}});
  Json p19 = recalibrate_from_bars("XAUUSD", few);
  EXPECT_FALSE(p19.contains("spread_kill_calibrated"));
  EXPECT_TRUE(saved()["per_symbol"].contains("XAUUSD"));

  Json bars = Json::array();
  for (int i = 0; i < 30; ++i) bars.push_back(Json{{"spread", 999}});
  for (int i = 1; i <= 120; ++i) bars.push_back(Json{{"spread", i}});
  Json p = recalibrate_from_bars("XAUUSD", bars);
  // 327 is 3 x 109, and 109 sits at the 90% point of the spreads 1 to 120. The 30 older bars with
  // 999 leave no trace in it, though the bar count below includes them.
  EXPECT_EQ(p["spread_kill_calibrated"], 327);
  EXPECT_EQ(p["calibrated_at_bars"], 150);
  EXPECT_EQ(saved()["per_symbol"]["XAUUSD"], p);

  Json zero = Json::array();
  for (int i = 0; i < 30; ++i) zero.push_back(Json{{"spread", 0}});
  EXPECT_FALSE(recalibrate_from_bars("XAUUSD", zero).contains("spread_kill_calibrated"));
  Json tiny = Json::array();
  // Unlike 0, a spread of -0.1 does give a calibrated value, which is held at no less than 1.
  for (int i = 0; i < 30; ++i) tiny.push_back(Json{{"spread", -0.1}});
  EXPECT_EQ(recalibrate_from_bars("XAUUSD", tiny)["spread_kill_calibrated"], 1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
