// A page route over folders whose kept file is planted past its stated
// bound: a file of 1 GiB (sparse, no disk taken) is refused without being
// read, so the dashboard's memory grows by far less than the file, and the
// answer names it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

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

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
