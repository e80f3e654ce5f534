/*
 * Exercises the bank of per-regime trading parameters, from choosing a set by ADX or label to
 * merging, saving and reloading it. A bank starts from the built-in sets and, when constructed,
 * merges first the overrides file and then the optimised file, so a test has to write its files
 * before it makes the bank. After that the bank lives in memory: edits reach disk through a save,
 * and saved values reach a bank through a new construction. The save tests also watch the rename
 * step and the error a caller gets when it fails.
 */
#include "market/regime_params.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file_io.hpp"
#include "support/test_support.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class RegimeParams : public ::testing::Test {
 protected:
  testing::AppDirFixture app;
};

// The bounds are 25 and 35, and each belongs to the regime above it: 24.9 is ranging, 25.0 and
// 34.9 are trending, 35.0 is breakout.
TEST_F(RegimeParams, AdxPicksTheCoarseRegime) {
  struct Case {
    double adx;
    ParamRegime want;
  } cases[] = {{34.9, ParamRegime::trending}, {35.0, ParamRegime::breakout}, {24.9, ParamRegime::ranging},
               {25.0, ParamRegime::trending}, {0.0, ParamRegime::ranging},   {80.0, ParamRegime::breakout}};
  RegimeParamBank bank;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adx);
    EXPECT_EQ(RegimeParamBank::classify_regime(c.adx), c.want);
    EXPECT_EQ(bank.get_params_for_adx(c.adx), builtin_regime_params(c.want));
  }
  // The loop compares the bank with the built-in table, so a changed table would still pass; these
  // literals pin one value from each set.
  EXPECT_EQ(bank.get_params_for_adx(35.0)["sl_atr"], 1.5);
  EXPECT_EQ(bank.get_params_for_adx(24.9)["max_hold_bars"], 12);
  EXPECT_EQ(bank.get_params_for_adx(34.9)["note"], "趋势跟随：宽松止损，大止盈，不设时间限制");
}

TEST_F(RegimeParams, LookupByLabelAndCopies) {
  RegimeParamBank bank;
  EXPECT_EQ(bank.get_params("  trending "), builtin_regime_params(ParamRegime::trending));
  // A label the bank does not hold gets the RANGING set instead of an error or an empty map.
  EXPECT_EQ(bank.get_params("WEAK_TREND"), builtin_regime_params(ParamRegime::ranging));
  EXPECT_EQ(bank.list_regimes(), (std::vector<std::string>{"BREAKOUT", "RANGING", "TRENDING"}));
  // The returned map is a copy: writing 9.0 into it must leave the bank's 1.0 alone.
  Json set = bank.get_params("TRENDING");
  set["sl_atr"] = 9.0;
  EXPECT_EQ(bank.get_params("TRENDING")["sl_atr"], 1.0);
  // Setting merges key by key: sl_atr is replaced, extra is added, and tp_atr keeps its built-in
  // 3.0.
  bank.set_params(" breakout", Json{{"sl_atr", 2.0}, {"extra", "x"}});
  EXPECT_EQ(bank.get_params("BREAKOUT")["sl_atr"], 2.0);
  EXPECT_EQ(bank.get_params("BREAKOUT")["extra"], "x");
  EXPECT_EQ(bank.get_params("BREAKOUT")["tp_atr"], 3.0);
  bank.reset_to_defaults();
  EXPECT_EQ(bank.get_params("BREAKOUT"), builtin_regime_params(ParamRegime::breakout));
}

TEST_F(RegimeParams, FilesMergeOnlyKnownRegimesAndOptimisedWins) {
  // The overrides file without a `regimes` key is the regime map itself.
  testing::write_file(regime_overrides_path(),
                      Json{{"RANGING", {{"sl_atr", 0.6}, {"tp_atr", 1.1}}}, {"WEAK_TREND", {{"sl_atr", 5.0}}},
                           {"TRENDING", "not a map"}}
                          .dump());
  testing::write_file(regime_optimized_path(),
                      Json{{"updated_at", "x"},
                           {"source", "bayesian_optimizer"},
                           {"regimes", {{"RANGING", {{"tp_atr", 1.4}}}, {"WEAK_TREND", {{"tp_atr", 7.0}}}}}}
                          .dump());
  // RANGING is layered from three sources: ema_short 7 is built in, sl_atr 0.6 comes from the
  // overrides, and tp_atr goes from 1.1 to 1.4 because the optimised file is merged last.
  RegimeParamBank bank;
  const Json ranging = bank.get_params("RANGING");
  EXPECT_EQ(ranging["sl_atr"], 0.6);
  EXPECT_EQ(ranging["tp_atr"], 1.4);  // the optimised value wins
  EXPECT_EQ(ranging["ema_short"], 7);
  EXPECT_EQ(bank.get_params("TRENDING"), builtin_regime_params(ParamRegime::trending));
  EXPECT_EQ(bank.list_regimes().size(), 3u);  // WEAK_TREND ignored in both files
  // The fallback hands out the merged RANGING set, not the built-in one, and the 5.0 and 7.0
  // written under WEAK_TREND are nowhere in it.
  EXPECT_EQ(bank.get_params("WEAK_TREND"), ranging);

  // A damaged file is ignored as a whole; the other still merges.
  testing::write_file(regime_overrides_path(), "{\"RANGING\": {\"sl_atr\": 0.9,");
  RegimeParamBank damaged;
  EXPECT_EQ(damaged.get_params("RANGING")["sl_atr"], 0.5);
  EXPECT_EQ(damaged.get_params("RANGING")["tp_atr"], 1.4);
}

TEST_F(RegimeParams, SavedRegimesComeBackOnlyWhenBuiltIn) {
  RegimeParamBank bank;
  bank.set_params("RANGING", Json{{"sl_atr", 0.7}});
  // An unknown name is accepted in memory and written out in upper case, but loading drops it, so
  // the second bank below lists three regimes again.
  bank.set_params("custom", Json{{"sl_atr", 3.0}});
  bank.save_overrides();
  const Json saved = testing::read_json_file(regime_overrides_path());
  ASSERT_TRUE(saved.contains("updated_at"));
  EXPECT_EQ(saved.begin().key(), "updated_at");
  EXPECT_EQ(saved["regimes"]["CUSTOM"]["sl_atr"], 3.0);
  EXPECT_EQ(testing::read_file(regime_overrides_path()).find("\\u"), std::string::npos);  // text kept as written

  RegimeParamBank again;
  EXPECT_EQ(again.get_params("RANGING")["sl_atr"], 0.7);
  EXPECT_EQ(again.list_regimes().size(), 3u);

  bank.save_optimized(Json{{"TRENDING", {{"tp_atr", 2.5}}}});
  const Json optimised = testing::read_json_file(regime_optimized_path());
  EXPECT_EQ(optimised["source"], "bayesian_optimizer");
  EXPECT_EQ(bank.get_params("TRENDING")["tp_atr"], 2.0);  // the bank in memory is unchanged
  EXPECT_EQ(RegimeParamBank().get_params("TRENDING")["tp_atr"], 2.5);
}

TEST_F(RegimeParams, SavesReplaceTheirFilesWhole) {
  RegimeParamBank bank;
  bank.save_overrides();
  const std::string before = testing::read_file(regime_overrides_path());
  bank.set_params("TRENDING", Json{{"sl_atr", 1.2}});
  // At the moment of the rename the target still holds the old file whole
  // and the new text is complete beside it.
  int renames = 0;
  // The hook stands in for the rename, so it must move the file itself and return 0 or the error
  // code.
  base::set_atomic_rename_hook([&](const fs::path& from, const fs::path& to) {
    ++renames;
    EXPECT_EQ(from.parent_path(), to.parent_path());
    if (to == regime_overrides_path()) {
      EXPECT_EQ(testing::read_file(to), before);
      EXPECT_EQ(testing::read_json_file(from)["regimes"]["TRENDING"]["sl_atr"], 1.2);
    } else {
      // Nothing in this test has saved an optimised file before, so the target must not exist yet.
      EXPECT_FALSE(fs::exists(to));
      EXPECT_EQ(testing::read_json_file(from)["regimes"]["RANGING"]["sl_atr"], 0.55);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec ? ec.value() : 0;
  });
  bank.save_overrides();
  bank.save_optimized(Json{{"RANGING", {{"sl_atr", 0.55}}}});
  // The hook outlives the call that sets it and captures locals by reference; left in place, a
  // later save would use dangling references.
  base::set_atomic_rename_hook(nullptr);
  EXPECT_EQ(renames, 2);
  EXPECT_EQ(testing::read_json_file(regime_overrides_path())["regimes"]["TRENDING"]["sl_atr"], 1.2);
  for (const auto& dir : {regime_overrides_path().parent_path(), regime_optimized_path().parent_path()})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();  // no temporary file left behind
}

TEST_F(RegimeParams, AFailedSaveReachesTheCaller) {
  // A folder where the file should be: neither the rename nor a direct
  // write can succeed.
  fs::create_directories(regime_optimized_path());
  RegimeParamBank bank;
  EXPECT_THROW(bank.save_optimized(Json::object()), RegimeParamsWriteError);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
