/*
 * Checks how gaps in the strategy portfolio turn into a demand text, and that text into one
 * generated plug-in for the review board. The tests write manifests, ledger rows and history into
 * the fixture's app directory and then construct DemandDrivenInnovation on top of them.
 * analyze_gaps() yields the signal and a severity; innovate() applies the rate and count limits,
 * has the code generated and submits the result. The history file ties separate objects together,
 * since a success recorded by one holds back the next.
 */
#include "authoring/demand_innovation.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "authoring/authoring_fixture.hpp"
#include "authoring/review_board.hpp"
#include "base/clock.hpp"
#include "base/ndjson.hpp"
#include "core/app_config.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace fs = std::filesystem;
namespace pt = pelmora::testing;

// The signal expected without any manifest: four regimes, then two directions, joined by "; " in
// this fixed order. One point for each of the gaps gives the severity of 6.
constexpr const char* kAllGaps =
    "No strategy covers STRONG_TREND market regime; No strategy covers WEAK_TREND market regime; No strategy covers "
    "RANGING market regime; No strategy covers TRANSITION market regime; No strategy specializes in BUY direction; No "
    "strategy specializes in SELL direction";
// Expected with two manifests and no gap left. Once a third manifest is there, the signal is
// empty.
constexpr const char* kDiversify =
    "Generate a diversified gold trading strategy that complements the existing portfolio with a unique signal source.";

class Innovation : public ::testing::Test {
 protected:
  // The description stays empty, so regimes can be found only in the name and directions only in
  // the tags. An empty level leaves trust_level out altogether, which is not the same as writing
  // an empty string.
  void manifest(const std::string& id, const std::string& name, const std::string& level,
                Json tags = Json::array({"both"})) {
    Json m{
        {"strategy_id", id}, {"entrypoint", "strategies." + id}, {"name", name}, {"description", ""}, {"tags", tags}};
    if (!level.empty()) m["trust_level"] = level;
    pt::write_file(fx.app_dir() / "strategies" / (id + ".manifest.json"), m.dump());
  }
  void live_row(const std::string& id, double pnl) {
    const Json row{{"strategy_id", id}, {"mode", "live"}, {"pnl", pnl}, {"timestamp", base::fmt_iso_utc(base::now())}};
    base::append_ndjson(fx.app_dir() / "logs" / "trading_ledger.ndjson", row);
  }
  pt::AppDirFixture fx;
};

TEST_F(Innovation, GapsAndDemandSignal) {
  Json g = DemandDrivenInnovation().analyze_gaps();
  EXPECT_EQ(g["demand_signal"], kAllGaps);
  EXPECT_EQ(g["severity"], 6);

  // The two names share out the four regimes, strong_trend and ranging to one, weak and transition
  // to the other. The default tag "both" counts each manifest for BUY and for SELL.
  manifest("a", "strong_trend ranging", "paper");
  manifest("b", "weak transition", "");
  g = DemandDrivenInnovation().analyze_gaps();
  EXPECT_EQ(g["demand_signal"], kDiversify);
  EXPECT_EQ(g["severity"], 0);
  EXPECT_EQ(g["active_strategies"], 2);  // no level counts as active
  EXPECT_EQ(g["coverage"]["by_direction"]["BUY"], 2);

  // A retired manifest covers nothing but counts in the total.
  manifest("r", "old", "retired", Json::array());
  g = DemandDrivenInnovation().analyze_gaps();
  EXPECT_EQ(g["total_strategies"], 3);
  EXPECT_EQ(g["demand_signal"], "");
  EXPECT_EQ(DemandDrivenInnovation().innovate()["reason"], "No demand signal and severity below threshold");

  // Live strategies: one is never a vacuum; two without a positive live score are.
  manifest("l1", "live one", "live_full", Json::array());
  live_row("l1", -3.0);
  EXPECT_FALSE(DemandDrivenInnovation().analyze_gaps()["performance_vacuum"].get<bool>());
  manifest("l2", "live two", "proven", Json::array());
  live_row("l2", -1.0);
  g = DemandDrivenInnovation().analyze_gaps();
  EXPECT_TRUE(g["performance_vacuum"].get<bool>());
  // No coverage gap is left at this point, so the 2 comes from the vacuum alone.
  EXPECT_EQ(g["severity"], 2);
  // Rows are only appended, so the loss of 1.0 stays in the ledger. With the gain of 50.0 beside
  // it, l2 has a positive live score and the vacuum ends.
  live_row("l2", 50.0);
  EXPECT_FALSE(DemandDrivenInnovation().analyze_gaps()["performance_vacuum"].get<bool>());
}

TEST_F(Innovation, IdsAndRateLimits) {
  // The clock is fixed because an id ends in month, day, hour and minute, here 0308_0010, and
  // because the limits below are measured from the current time.
  pt::ClockGuard clock(*base::parse_iso("2026-03-08T00:10:00Z"));
  EXPECT_EQ(innovation_strategy_id("No strategy covers RANGING market regime"),
            "ddi_no_strategy_covers_ranging_mar_0308_0010");
  EXPECT_EQ(innovation_strategy_id("!!!"), "ddi_auto_0308_0010");
  // The slug is cut to 30 characters and not trimmed afterwards. 29 letters and the underscore for
  // the space fill it, so a second underscore follows before the date.
  EXPECT_EQ(innovation_strategy_id("abcdefghijklmnopqrstuvwxyzabc de"), "ddi_abcdefghijklmnopqrstuvwxyzabc__0308_0010");

  const fs::path history = fx.app_dir() / "logs" / "innovation_history.ndjson";
  // Each row is stopped by a different limit. In the first, no success falls on the current day,
  // so the cooldown has to do it; the second sets the cooldown to 0, which leaves the daily count;
  // the third has no dated success and relies on the number of manifests.
  struct Case {
    const char* name;
    std::vector<const char*> generated;
    InnovationConfig config;
    int manifests;
  } cases[] = {
      {"success at 23:50 blocks past midnight", {"2026-03-07T23:50:00+00:00"}, {}, 0},
      {"two today with a limit of two",
       {"2026-03-08T00:01:00+00:00", "2026-03-08T00:02:00+00:00"},
       {.max_innovations_per_day = 2, .cooldown_hours = 0},
       0},
      {"twelve manifests", {}, {}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fx.app_dir() / "strategies");
    // Retired manifests will do, as they count towards the limit too.
    for (int i = 0; i < c.manifests; ++i) manifest("m" + std::to_string(i), "m", "retired");
    std::string text;
    for (const char* t : c.generated) text += Json{{"innovated", true}, {"generated_at", t}}.dump() + "\n";
    // A well-formed row follows the damaged line, so a reader that skipped the damage and went on
    // would count one too many.
    pt::write_file(history, text + "{damaged\n" + Json{{"innovated", true}}.dump() + "\n");
    DemandDrivenInnovation d(c.config);
    EXPECT_EQ(d.get_innovation_count(), static_cast<long long>(c.generated.size()));  // loading stops at the damage
    // A demand is passed in so that the refusal cannot be due to a missing signal.
    EXPECT_EQ(d.innovate("a demand")["reason"], "Cooldown active or max strategies reached");
  }
}

TEST_F(Innovation, GeneratesOnePluginForTheBoard) {
  pt::EnvGuard env;
  if (std::string(PELMORA_PLUGIN_HOST_PATH).empty()) GTEST_SKIP() << "plug-in host not built";
  env.set("PELMORA_PLUGIN_HOST", PELMORA_PLUGIN_HOST_PATH).set("DEEPSEEK_API_KEY", "sk-innovation-test");
  strategy::install_plugin_host_loader();
  try {
    // A throwaway call finds out whether the host can start on this machine. A failed lock-down
    // depends on the system and skips the test; any other failure is a real one and is thrown on.
    strategy::PluginHostClient::outline_source("x = 1\n");
  } catch (const strategy::PluginHostFailure& e) {
    if (std::string(e.what()).find("lock-down failed") != std::string::npos) GTEST_SKIP() << e.what();
    throw;
  }
  pt::FakeHttpServer deepseek;
  deepseek.set_response(
      "/v1/chat/completions",
      {200,
       Json{{"choices",
             Json::array({{{"message", {{"content", std::string("```python\n") + pt::kTradingModelBody + "\n```"}}}}})}}
           .dump()});
  core::save_app_config(Json{{"deepseek_base_url", deepseek.base_url()}});
  // The name covers all four regimes and the tag "long" covers BUY alone, so SELL is the one gap
  // left and the demand text is known exactly.
  manifest("a", "strong_trend ranging weak transition", "paper", Json::array({"long"}));

  DemandDrivenInnovation d;
  const Json gaps = d.analyze_gaps();
  EXPECT_EQ(gaps["demand_signal"], "No strategy specializes in SELL direction");
  const Json out = d.innovate(gaps["demand_signal"].get<std::string>());
  ASSERT_EQ(out["innovated"], true) << out.dump(2);
  const std::string id = out["strategy_id"].get<std::string>();
  // Only the prefix is compared, because the clock is not fixed in this test and the id ends in
  // the time.
  EXPECT_EQ(id.rfind("ddi_no_strategy_specializes_in_sel_", 0), 0u) << id;
  EXPECT_EQ(deepseek.count("/v1/chat/completions"), 1u);
  EXPECT_EQ(out["review_submitted"], true);
  const auto entry = StrategyReviewBoard().get(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, ReviewStatus::pending);
  EXPECT_EQ(entry->source, "demand_driven");
  EXPECT_EQ(pt::read_json_file(fx.app_dir() / "strategies" / (id + ".manifest.json"))["trust_level"], "sandbox");
  // A second attempt inside the limits does nothing.
  EXPECT_EQ(DemandDrivenInnovation().innovate()["reason"], "Cooldown active or max strategies reached");
  // The count is still 1, so the refusal came before the model was asked.
  EXPECT_EQ(deepseek.count("/v1/chat/completions"), 1u);
  const auto lines = base::read_ndjson(fx.app_dir() / "logs" / "innovation_history.ndjson");
  // The refused attempt adds no row: the single line belongs to the success.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["strategy_id"], id);
  EXPECT_EQ(d.get_innovation_count(), 1);
}

}  // namespace PELMORA_UNITY_ID
