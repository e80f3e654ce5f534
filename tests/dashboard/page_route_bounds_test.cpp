// Page routes over folders whose kept files are planted past their stated
// bounds: a file of 1 GiB (sparse, no disk taken) is refused without being
// read, so the dashboard's memory grows by far less than the file, and the
// answer names it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/kept_files.hpp"
#include "dashboard/server/dashboard_app.hpp"
#include "dashboard/server/router.hpp"
#include "status_folders.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;
// What the route may add to the process's peak memory: far
// below one planted file, well above what the views themselves take.
constexpr std::uintmax_t kPeakGrowthBound = std::uintmax_t{256} << 20;

// The process's peak resident memory (VmHWM), in bytes.
std::uintmax_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

void plant_sparse(const fs::path& path, std::uintmax_t bytes) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0) << path;
  ::close(fd);
}

// Every kept file of the table with one fixed name (the databases left
// out), and a file of each named pattern the pages read: the journals and
// views of a kind, the rules and settings under config/ and ops/.
std::vector<std::string> kept_files_to_plant() {
  std::vector<std::string> out;
  for (const core::KeptFile& f : core::kept_files())
    if (f.pattern.find('*') == std::string_view::npos && !f.pattern.ends_with(".db")) out.emplace_back(f.pattern);
  for (const char* name : {"logs/dozuza_runtime_rules.json", "logs/dozuza_factor_snapshot.json",
                           "logs/dozuza_trade_brief.json", "logs/dozuza_weekly_review.json",
                           "logs/mt5_exec_stats.live.ndjson", "data/market_structure_snapshot.json",
                           "logs/swarm/debate.jsonl", "data/learning/events/events.jsonl",
                           "data/learning/events/closures.jsonl", "ops/runtime_state.json",
                           "config/active_instances.json", "config/agent_models.json",
                           "config/agent_orchestration_rules.json", "config/custom_providers.json",
                           "config/data_quality_rules.json", "config/instruments.json", "config/llm_providers.json",
                           "config/macro_calendar_keywords.json", "config/params_suggestion.json",
                           "config/path_cache.json", "config/regime_params.json", "config/risk_governor_rules.json",
                           "config/strategy_market_state.json", "config/strategy_rules_v3.json",
                           "config/unified_strategy_state.json", "config/webhook_profiles.json"})
    out.emplace_back(name);
  return out;
}

// A route's pattern as a request target: each path parameter filled with a
// name no folder holds.
std::string target_of(const std::string& pattern) {
  std::string out;
  bool inside = false;
  for (const char c : pattern) {
    if (c == '{') {
      inside = true;
      out += "unknown";
    } else if (c == '}') {
      inside = false;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

class PageRouteBounds : public ::testing::Test {
 protected:
  PageRouteBounds() { test_status::fix_status_folders(fx.app_dir(), fx.app_dir() / "repo"); }
  ~PageRouteBounds() override { test_status::release_status_folders(); }

  testing::AppDirFixture fx;
};

TEST_F(PageRouteBounds, TheMarketplaceAnswersThatTheExecutionStateIsPastItsBound) {
  plant_sparse(fx.app_dir() / "data/execution_state.json", kGiB);
  const Router router = assemble_dashboard_routes(nullptr);
  const std::uintmax_t before = peak_resident_bytes();
  ASSERT_GT(before, 0u);
  HttpRequest r;
  r.method = "GET";
  r.target = "/api/strategy/marketplace";
  parse_target(r);
  const HttpResponse answer = router.dispatch(r);
  const std::uintmax_t grown = peak_resident_bytes() - before;
  EXPECT_LT(grown, kPeakGrowthBound) << "the route's peak memory grew by " << (grown >> 20) << " MiB";
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_NE(answer.body.find("data/execution_state.json is past its stated bound of 10485760 bytes"),
            std::string::npos)
      << answer.body;
}

// Every GET route the dashboard registers, over folders where every kept
// file the pages read is 1 GiB: each answers (any status) within its own
// wait, and the peak memory of all of them together grows by far less than
// one planted file.
TEST_F(PageRouteBounds, EveryPageRouteAnswersWithoutReadingAKeptFilePastItsBound) {
  // Far above what any page takes with its files refused, even on a loaded
  // machine; a route that waits longer is a failure named by its route.
  constexpr auto kRouteWait = std::chrono::seconds(30);
  for (const std::string& name : kept_files_to_plant()) plant_sparse(fx.app_dir() / name, kGiB);
  const Router router = assemble_dashboard_routes(nullptr);
  const std::vector<std::string> patterns = router.patterns("GET");
  ASSERT_GT(patterns.size(), 50u);
  const std::uintmax_t before = peak_resident_bytes();
  ASSERT_GT(before, 0u);
  for (const std::string& pattern : patterns) {
    if (pattern == "/ws/status") continue;  // the live channel's, not mounted here
    std::future<HttpResponse> answer = std::async(std::launch::async, [&router, &pattern] {
      HttpRequest r;
      r.method = "GET";
      r.target = target_of(pattern);
      parse_target(r);
      return router.dispatch(r);
    });
    if (answer.wait_for(kRouteWait) != std::future_status::ready) {
      // The route's thread uses the router and the folders: it is waited for
      // before anything it uses goes, the failure told first.
      ADD_FAILURE() << pattern << " did not answer within " << kRouteWait.count() << " s";
      answer.wait();
      continue;
    }
    const HttpResponse got = answer.get();
    if (pattern == "/api/strategy/marketplace") {
      EXPECT_EQ(got.status, 503) << got.body;
      EXPECT_NE(got.body.find("past its stated bound"), std::string::npos) << got.body;
    }
    if (pattern == "/api/settings/mt5path") {
      EXPECT_EQ(got.status, 503) << got.body;
      EXPECT_NE(got.body.find("app_config.json is past its stated bound"), std::string::npos) << got.body;
    }
  }
  const std::uintmax_t grown = peak_resident_bytes() - before;
  EXPECT_LT(grown, kPeakGrowthBound) << "the pages' peak memory grew by " << (grown >> 20) << " MiB";
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
