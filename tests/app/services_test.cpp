/*
 * Checks that after install_services a call made in one module is answered by another: the
 * classifier by the strategy contracts, the symbol detection by the terminal's chart, the
 * verification gate by a verifier, the diagnostics and telemetry by the updater's side. Each test
 * builds its application folder fixture first, installs the services, then calls the consuming
 * module's ordinary entry point and checks the result. The fixtures and guards are locals, so they
 * must outlive the calls that rely on them.
 */
#include "app/services.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/active_symbol.hpp"
#include "market/compatible_strategies.hpp"
#include "market/regime_classifier.hpp"
#include "ops/diagnostics_bundle.hpp"
#include "ops/telemetry.hpp"
#include "pipeline/daemon/verification_gate.hpp"
#include "support/fake_terminal.hpp"
#include "positions/terminal_view.hpp"
#include "strategy/strategy_contracts.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

TEST(Services, TheClassifierNamesStrategiesFromTheContracts) {
  testing::AppDirFixture fx;
  install_services();
  // A clean, steady climb of 120 bars.
  Json bars = Json::array();
  for (int i = 0; i < 120; ++i) {
    // The sine adds at most 1/3 between neighbouring bars, so every close is at least 1.16 above
    // the one before: the wave never turns the climb around.
    const double c = 2000.0 + 1.5 * i + std::sin(i / 3.0);
    bars.push_back(Json{{"open", c - 1.0}, {"high", c + 1.5}, {"low", c - 1.5}, {"close", c}, {"tick_volume", 200}});
  }
  const market::RegimeClassification r = market::classify_regime(bars);
  const std::string label(market::to_text(r.regime));
  EXPECT_EQ(r.allowed_strategies, strategy::list_compatible_strategies(label, r.confidence, "ALL"));
  EXPECT_FALSE(r.allowed_strategies.empty()) << label;
  // Asked directly with fixed arguments, so this comparison holds whatever regime the bars above
  // were given.
  EXPECT_EQ(market::list_compatible_strategies("RANGING", 0.7, "ALL"),
            strategy::list_compatible_strategies("RANGING", 0.7, "ALL"));
}

TEST(Services, TheTradedSymbolIsThePositionBooksDetection) {
  testing::AppDirFixture fx;
  testing::ClockGuard clock;
  install_services();
  // A symbol remembered from an earlier test would otherwise answer in place of the fake terminal.
  positions::reset_terminal_view_caches();
  {
    // Only the position book asks the terminal for its chart.
    platform::FakeTerminalGuard term;
    term->chart_symbol_answer = "xagusd";
    EXPECT_EQ(core::detect_active_symbol(), "XAGUSD");
  }
  // The fake terminal is gone with its scope; without this second reset its cached XAGUSD could
  // hide the XAUUSD fallback.
  positions::reset_terminal_view_caches();
  EXPECT_EQ(core::detect_active_symbol(), "XAUUSD");
}

TEST(Services, TheVerificationGateAsksTheSignalVerifier) {
  testing::AppDirFixture fx;
  testing::ClockGuard clock;
  install_services();
  pipeline::PipelineRunContext ctx;
  ctx.project_root = fx.app_dir();
  ctx.signal = {{"signal_id", "v1"}, {"action", "OPEN"}, {"side", "BUY"}, {"trace", {{"confidence", 0.9}}}};
  ctx.signal_id = "v1";
  ctx.scheduler = routing::SchedulerSnapshot::of({{"route", {{"regime", "STRONG_TREND"}}}});
  // Enough bars that the verification features need no bar request.
  Json bars = Json::array();
  // Bars are 300 seconds apart, oldest first: i = 0 is at 1799982000 and i = 59 at 1799999700.
  for (int i = 0; i < 60; ++i)
    bars.push_back(Json{{"time", 1'800'000'000 - 300 * (60 - i)}, {"open", 2000.0 + i}, {"high", 2001.0 + i},
                        {"low", 1999.0 + i}, {"close", 2000.5 + i}, {"tick_volume", 100}});
  ctx.market.doc = {{"bars", bars}};
  // False goes here with a GO verdict and an action still OPEN, so it does not mean that
  // verification failed.
  EXPECT_FALSE(pipeline::_apply_llm_verification(ctx));
  // Fatal on purpose, since the next lines dereference it.
  ASSERT_TRUE(ctx.promotion_info.llm_verification);
  EXPECT_EQ(ctx.promotion_info.llm_verification->stage2_llm_verdict, "CONFIRM");
  EXPECT_EQ(ctx.promotion_info.llm_verification->final_verdict, "GO");
  EXPECT_EQ(ctx.signal["action"], "OPEN");
}

TEST(Services, TheBundleReadsTheUpdatersVersionAndTelemetryGoesToTheUpdateServer) {
  testing::AppDirFixture fx;
  testing::FakeHttpServer server;
  server.set_response("/api/telemetry/startup", {200, "{}"});
  // Unset so that a value inherited from the shell cannot decide whether the report is sent.
  fx.env().set("PMR_UPDATE_SERVER_URL", server.base_url()).unset("PMR_TELEMETRY_ENABLED");
  install_services();
  const Json version = ops::version_snapshot_section();
  EXPECT_FALSE(version.contains("error")) << version.dump();
  EXPECT_FALSE(version["display_version"].get<std::string>().empty());
  EXPECT_TRUE(version["update_state"].is_object());
  EXPECT_TRUE(ops::report_startup("1.0.0", "linux"));
  // The true result alone would not show which server was reached, or that it was asked just once.
  EXPECT_EQ(server.count("/api/telemetry/startup"), 1u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
