// Moves of report and request files into an archive on another file system:
// the cross-device seam makes every move between folders take the copy
// route, and lets that copy stop as a full disk or a read-only remount would.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "bridge/ea_files.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

using testing::read_file;
using testing::write_file;

// Installs the seam for one test and always takes it away again.
struct SeamGuard {
  explicit SeamGuard(CrossDeviceSeam seam) { set_cross_device_test_seam(seam); }
  ~SeamGuard() { set_cross_device_test_seam(std::nullopt); }
};

// Every entry of a folder, hidden temporary files included, in name order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A report larger than one copy chunk, so a copy cut short is cut inside it.
std::string big_report() {
  std::string text = R"({"status": "FILLED", "action": "OPEN", "signal_id": "s1", "ticket": 101, "note": ")";
  text.append(150 * 1024, 'x');
  text += "\"}";
  return text;
}

TEST(EaCrossDevice, AFailedCopyLeavesTheSourceWholeAndNothingInTheArchive) {
  testing::ClockGuard clock;
  const std::string body = big_report();
  struct Fault {
    const char* name;
    std::size_t fail_after;
    int error;
  } faults[] = {
      {"full disk at once", 0, ENOSPC},
      {"full disk inside the first chunk", 100, ENOSPC},
      {"full disk after the first chunk", 70 * 1024, ENOSPC},
      {"read-only remount", 100, EROFS},
  };
  struct Mover {
    const char* name;
    std::function<bool(const fs::path& report, const fs::path& archive)> move;
  } movers[] = {
      {"move_no_replace", [](const fs::path& r, const fs::path& a) { return move_no_replace(r, a / "s1.report.json"); }},
      {"archive_move_report", [](const fs::path& r, const fs::path& a) { return archive_move_report(r, a); }},
      {"archive_leftover_report",
       [](const fs::path& r, const fs::path& a) { return archive_leftover_report(r, a).has_value(); }},
  };
  for (const auto& fault : faults) {
    for (const auto& mover : movers) {
      SCOPED_TRACE(std::string(fault.name) + " / " + mover.name);
      testing::TempDir tmp;
      const fs::path report = tmp / "from_ea/s1.report.json";
      const fs::path archive = tmp / "archive";
      write_file(report, body);
      fs::create_directories(archive);
      SeamGuard seam(CrossDeviceSeam{fault.fail_after, fault.error});
      // Tried again, it still leaves nothing behind: cut copies never pile up.
      EXPECT_FALSE(mover.move(report, archive));
      EXPECT_FALSE(mover.move(report, archive));
      EXPECT_TRUE(read_file(report) == body);
      EXPECT_EQ(entries(archive), std::vector<std::string>{});
    }
  }
}

TEST(EaCrossDevice, ASuccessfulMoveLeavesExactlyOneWholeCopy) {
  testing::ClockGuard clock;
  testing::TempDir tmp;
  const std::string body = big_report();
  const fs::path archive = tmp / "archive";
  SeamGuard seam(CrossDeviceSeam{});
  write_file(tmp / "from_ea/s1.report.json", body);
  ASSERT_TRUE(archive_move_report(tmp / "from_ea/s1.report.json", archive));
  EXPECT_EQ(entries(tmp / "from_ea"), std::vector<std::string>{});
  EXPECT_EQ(entries(archive), std::vector<std::string>{"s1.report.json"});
  EXPECT_TRUE(read_file(archive / "s1.report.json") == body);

  // An earlier report keeps its name and its bytes; the new one is marked.
  write_file(tmp / "from_ea/s1.report.json", "{\"status\": \"REJECTED\"}");
  ASSERT_TRUE(archive_move_report(tmp / "from_ea/s1.report.json", archive));
  EXPECT_EQ(entries(archive), (std::vector<std::string>{"s1.1800000000000.report.json", "s1.report.json"}));
  EXPECT_TRUE(read_file(archive / "s1.report.json") == body);
  EXPECT_EQ(read_file(archive / "s1.1800000000000.report.json"), "{\"status\": \"REJECTED\"}");

  // A taken target is never replaced: the move is refused and both stay.
  write_file(tmp / "from_ea/s2.report.json", "new");
  EXPECT_FALSE(move_no_replace(tmp / "from_ea/s2.report.json", archive / "s1.report.json"));
  EXPECT_EQ(read_file(tmp / "from_ea/s2.report.json"), "new");
  EXPECT_TRUE(read_file(archive / "s1.report.json") == body);
  EXPECT_EQ(entries(archive).size(), 2u);
}

TEST(EaCrossDevice, AWithdrawnRequestIsNeverLost) {
  testing::ClockGuard clock;
  const std::string body = R"({"signal_id": "s5", "action": "OPEN", "side": "BUY", "volume": 0.02})";
  struct Case {
    const char* name;
    std::optional<std::size_t> fail_after;
    std::vector<std::string> want_to_ea;
    std::vector<std::string> want_archive;
  } cases[] = {
      // The claimed request stays whole in to_ea, under a name the advisor
      // does not take.
      {"copy fails", 20, {"s5.request.json.withdrawn"}, {}},
      {"copy succeeds", std::nullopt, {}, {"s5.withdrawn.1800000000000.request.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    write_file(tmp / "to_ea/s5.request.json", body);
    SeamGuard seam(CrossDeviceSeam{c.fail_after, ENOSPC});
    EXPECT_TRUE(withdraw_request(tmp / "to_ea", tmp / "archive", "s5"));
    EXPECT_EQ(entries(tmp / "to_ea"), c.want_to_ea);
    EXPECT_EQ(entries(tmp / "archive"), c.want_archive);
    for (const auto& name : c.want_to_ea) EXPECT_EQ(read_file(tmp / "to_ea" / name), body);
    for (const auto& name : c.want_archive) EXPECT_EQ(read_file(tmp / "archive" / name), body);
    // Gone already (the advisor took it): nothing to take back.
    EXPECT_FALSE(withdraw_request(tmp / "to_ea", tmp / "archive", "s5"));
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
