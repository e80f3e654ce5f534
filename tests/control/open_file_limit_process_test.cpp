// Past the open-file limit both servers go on answering. Each runs with a
// limit of 1,024 descriptors while 1,100 idle connections are held open to
// it: the control server's kill switch and the dashboard's ping answer every
// probe, and what the server writes to its folder (its standard error and
// logs included) grows by a bounded amount instead of a line for every
// failed accept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/env.hpp"
#include "support/control_process.hpp"
#include "support/engine_process.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

constexpr rlim_t kServerLimit = 1024;
constexpr int kIdleConnections = 1100;
constexpr int kProbes = 6;
// What the server may write meanwhile: its answers' records and a few log
// lines, far below a line per failed accept.
constexpr std::uintmax_t kWrittenBudget = 1 << 20;
constexpr const char* kToken = "control-token-0123456789";

// This process holds the idle connections: its soft limit goes up to what
// they need when the hard limit allows.
bool hold_descriptors(rlim_t need) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return false;
  if (own.rlim_cur >= need) return true;
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < need) return false;
  own.rlim_cur = need;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The bytes of every regular file below `folder`.
std::uintmax_t bytes_below(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

struct Probed {
  const char* name;
  pid_t pid;
  std::uint16_t port;
  std::string probe;  // the whole request
  fs::path folder;    // everything the server writes
};

TEST(OpenFileLimit, BothServersAnswerPastTheLimitAndLogABoundedAmount) {
  if (!hold_descriptors(2 * kIdleConnections + 256)) GTEST_SKIP() << "this process may not hold the connections";
  testing::TempDir tmp;
  testing::write_file(tmp / "app" / "ops" / "runtime_state.json", R"({"kill_switch": false})");
  testing::ControlProcess control;
  ASSERT_TRUE(control.start({{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                             {"HOME", (tmp / "home").string()},
                             {"PELMORA_APP_DIR", (tmp / "app").string()},
                             {"CONTROL_API_TOKEN", kToken}},
                            tmp.path()));
  testing::EngineProcess dashboard;
  dashboard.start();
  ASSERT_TRUE(dashboard.wait_ready()) << testing::read_file(dashboard.root() / "engine.stderr.log");

  const Probed servers[] = {
      {"control server's kill switch", control.pid(), control.port(),
       std::string("POST /runtime/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: ") + kToken +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       tmp.path()},
      {"dashboard's ping", dashboard.pid(), dashboard.port(),
       "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", dashboard.root()},
  };
  for (const Probed& server : servers) {
    SCOPED_TRACE(server.name);
    const rlimit lowered{kServerLimit, kServerLimit};
    ASSERT_EQ(::prlimit(server.pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
    const std::uintmax_t written_before = bytes_below(server.folder);
    std::vector<int> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
      const int fd = connect_to(server.port);
      if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), static_cast<std::size_t>(kIdleConnections));
    int answered = 0;
    for (int i = 0; i < kProbes; ++i) {
      const auto reply = testing::http_exchange("127.0.0.1", server.port, server.probe, 5.0);
      if (reply.status == 200) ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(answered, kProbes);
    const std::uintmax_t written = bytes_below(server.folder) - written_before;
    std::printf("[ figure ] %s under %d idle connections: %d of %d answered, %ju bytes written\n", server.name,
                kIdleConnections, answered, kProbes, written);
    EXPECT_LT(written, kWrittenBudget);
    for (int fd : idle) ::close(fd);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
