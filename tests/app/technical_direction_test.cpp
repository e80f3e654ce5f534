// One technical direction on every page: the status's technical trend and
// the tag of the Commander's fallback decision, both read from the bars the
// advisor publishes in one application folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "bridge/bar_feed.hpp"
#include "dashboard/status/blackboard.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "llm/commander_client.hpp"
#include "market/bar_source.hpp"
#include "market/context_services.hpp"
#include "market/session_analyzer.hpp"
#include "support/test_support.hpp"

namespace pelmora {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

constexpr double kWednesdayAfternoon = 1799245800.0;  // 2027-01-06 14:30 UTC

// M5 bars ending now, each close `step` above the one before.
Json trending_m5_bars(int n, double step) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) {
    const double c = 2000.0 + step * i;
    out.push_back(Json{{"time", kWednesdayAfternoon - 300.0 * (n - 1 - i)},
                       {"open", c - step},
                       {"high", std::max(c, c - step) + 0.8},
                       {"low", std::min(c, c - step) - 0.8},
                       {"close", c},
                       {"tick_volume", 100 + (i % 5) * 10}});
  }
  return out;
}

// The engine's bar source: the bar feed over the advisor's files.
class FolderBars final : public market::BarSource {
 public:
  Json read_bars_from_ea(int count, double timeout_s, std::string_view timeframe, std::string_view symbol) override {
    return bridge::read_bars_from_ea(count, timeout_s, std::string(timeframe), std::string(symbol));
  }
  Json read_bars(int count, std::string_view timeframe, std::string_view symbol) override {
    return bridge::read_bars(count, std::string(timeframe), std::string(symbol));
  }
};

// The advisor publishes 240 M5 bars (20 hours of H1, under what a trend of
// longer timeframes needs; enough for the session reading), or 1000. The
// status's technical trend is the direction the Commander's fallback takes
// and tags its decision with: never NEUTRAL beside a "technical_BULLISH".
TEST(TechnicalDirection, TheStatusShowsTheDirectionTheFallbackTagsItsDecisionWith) {
  struct Case {
    const char* name;
    int bars;
    double step;
    std::string side;
  } cases[] = {{"rising", 240, 0.5, "LONG"},
               {"falling", 240, -0.5, "SHORT"},
               {"flat", 240, 0.0, "NEUTRAL"},
               {"rising, every timeframe full", 1000, 0.5, "LONG"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AppDirFixture app;
    testing::ClockGuard clock(base::from_epoch(kWednesdayAfternoon));
    // No public quote here: its address is closed.
    testing::write_file(app.app_dir() / "app_config.json", R"({"public_quote_base_url": "http://127.0.0.1:9"})");
    const fs::path mt5_dir = app.home() / "mt5_files";
    app.env().set("EA_BRIDGE_FILES_DIR", mt5_dir.string());
    testing::write_file(mt5_dir / "pelmora" / "bridge" / "from_ea" / "terminal_status.json",
                        Json{{"symbol", "XAUUSD"}, {"bars", trending_m5_bars(c.bars, c.step)}}.dump());
    bridge::reset_bar_feed_cache();
    market::BarSourceGuard bars(std::make_shared<FolderBars>());
    auto prev_services = market::set_context_services(std::make_shared<market::SessionContextServices>());

    // The status, built with its own technical trend.
    const dashboard::RuntimeFolders folders{app.app_dir(), app.app_dir() / "logs", app.app_dir() / "data",
                                            app.app_dir() / "config", app.app_dir()};
    dashboard::set_runtime_folders(folders);
    dashboard::reset_live_status_for_tests();
    dashboard::set_trader_state_loader([] { return Json::object(); });
    dashboard::StatusSources sources;
    sources.price_truth = [](std::string_view) {
      return Json{{"ok", true}, {"bid", 2100.1}, {"ask", 2100.4}, {"source", "mt5"}, {"ageSeconds", 1.0}};
    };
    sources.mt5_running = [] { return true; };
    sources.daemon_running = [] { return true; };
    sources.agent_direction = [] { return std::pair<std::string, Json>{"NEUTRAL", Json::object()}; };
    sources.decision_snapshot = [] { return Json::object(); };
    const dashboard::StatusSources prev_sources = dashboard::set_status_sources(sources);
    dashboard::_refresh_technical_trend_cache(true);
    const Json status = dashboard::_build_status_payload();

    // The Commander's fallback on the same folder, as the macro run reads it.
    llm::reset_last_good_direction();
    const Json fallback = llm::_fallback_response(market::analyze_all_sessions(), "all perspectives failed", true);

    dashboard::set_status_sources(prev_sources);
    dashboard::set_trader_state_loader({});
    dashboard::reset_live_status_for_tests();
    dashboard::set_runtime_folders(std::nullopt);
    market::set_context_services(prev_services);

    const std::string reason = fallback["reason"].get<std::string>();
    const std::string tag_start = "[Fallback:API_ERROR] technical_";
    ASSERT_EQ(reason.rfind(tag_start, 0), 0u) << reason;
    const std::string label = reason.substr(tag_start.size(), reason.find(' ', tag_start.size()) - tag_start.size());
    EXPECT_EQ(status["technical_trend_bias"], c.side) << reason << "\n" << status["technical_trend_data"].dump();
    EXPECT_EQ(fallback["direction"], c.side) << reason;
    EXPECT_EQ(status["technical_trend_data"]["label"], label);
    EXPECT_EQ(status["technical_trend_data"]["direction"], status["technical_trend_bias"]);
    EXPECT_EQ(status["technical_trend_data"]["engine"], "session_analysis");
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora
