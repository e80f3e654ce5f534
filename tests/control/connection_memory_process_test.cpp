// A connection's memory is bounded on both servers: a request whose chunked
// framing never ends (a chunk extension or trailer lines without a line
// end) is refused once the connection's read buffer is full, instead of
// being buffered until the read time-out. Eight such connections at once
// grow neither the control server nor the dashboard by more than the
// budget, read from the server's /proc/<pid>/status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/env.hpp"
#include "base/text.hpp"
#include "support/control_process.hpp"
#include "support/engine_process.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Connections at once, what each offers to send, and the growth allowed.
constexpr int kConnections = 8;
constexpr std::size_t kOfferedBytes = std::size_t{16} << 20;
constexpr long long kGrowthBudgetKiB = 32 * 1024;

// The server's resident memory in KiB (VmRSS); -1 when unreadable.
long long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  return -1;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Sends `head`, then the filler byte up to kOfferedBytes, as long as the
// server takes it and has not answered (an answer, a send that cannot go on
// for two seconds, or a closed connection ends the offer). The bytes sent.
std::size_t offer_endless(int fd, const std::string& head) {
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return 0;
  const std::string chunk(64 * 1024, 'a');
  std::size_t sent = 0;
  while (sent < kOfferedBytes) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1 || !(p.revents & POLLOUT) || (p.revents & POLLIN)) break;
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// The status of the server's answer on `fd`, if one came within a second.
int answered_status(int fd) {
  std::string raw;
  char buf[4096];
  for (int i = 0; i < 10 && raw.find("\r\n") == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return raw.starts_with("HTTP/1.1 ") ? std::atoi(raw.c_str() + 9) : 0;
}

struct EndlessForm {
  const char* what;
  std::string after_head;  // what follows the headers before the filler
};

// Opens kConnections connections sending the form at once and returns the
// server's growth in KiB while they are all open; each must be refused 413.
long long growth_under(pid_t pid, std::uint16_t port, const std::string& request_head, const EndlessForm& form) {
  const long long before = resident_kib(pid);
  std::vector<int> fds(kConnections, -1);
  std::vector<int> statuses(kConnections, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kConnections; ++i)
    senders.emplace_back([&, i] {
      fds[i] = connect_to(port);
      if (fds[i] < 0) return;
      offer_endless(fds[i], request_head + form.after_head);
      statuses[i] = answered_status(fds[i]);
    });
  for (auto& t : senders) t.join();
  // Read while every connection is still open: what a server buffers for
  // them is held until they close or time out.
  const long long during = resident_kib(pid);
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_GE(fds[i], 0);
    EXPECT_EQ(statuses[i], 413);
    if (fds[i] >= 0) ::close(fds[i]);
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(during, 0);
  return during - before;
}

TEST(ConnectionMemory, EndlessChunkExtensionsAndTrailersAreRefusedWithinTheBufferLimit) {
  testing::TempDir tmp;
  testing::ControlProcess control;
  ASSERT_TRUE(control.start({{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                             {"HOME", (tmp / "home").string()},
                             {"PELMORA_APP_DIR", (tmp / "app").string()},
                             {"CONTROL_API_TOKEN", "control-token-0123456789"}},
                            tmp.path()));
  testing::EngineProcess dashboard;
  dashboard.start();
  ASSERT_TRUE(dashboard.wait_ready()) << testing::read_file(dashboard.root() / "engine.stderr.log");

  const EndlessForm forms[] = {
      {"an endless chunk extension", "1;"},
      {"endless trailer lines", "1\r\na\r\n0\r\nX-Trailer: "},
  };
  struct Server {
    const char* name;
    pid_t pid;
    std::uint16_t port;
    std::string head;  // a chunked request without the token
  } servers[] = {
      {"control server", control.pid(), control.port(),
       "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"dashboard", dashboard.pid(), dashboard.port(),
       "POST /api/settings/apikey HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
  };
  for (const Server& server : servers)
    for (const EndlessForm& form : forms) {
      SCOPED_TRACE(std::string(server.name) + ", " + form.what);
      const long long grown = growth_under(server.pid, server.port, server.head, form);
      std::printf("[ figure ] %s, %d connections sending %s: resident memory grew %lld KiB\n", server.name,
                  kConnections, form.what, grown);
      EXPECT_LT(grown, kGrowthBudgetKiB);
    }
  EXPECT_EQ(testing::http_call(control.port(), "GET", "/health").status, 200);
  EXPECT_EQ(testing::http_call(dashboard.port(), "GET", "/ws/status").status, 200);
}

// A WebSocket client that sends pings and never reads the pongs: what the
// dashboard holds unsent for it has a maximum, past which the connection is
// dropped; the dashboard's memory does not grow with every ping.
TEST(ConnectionMemory, AWebSocketClientThatNeverReadsIsDroppedWithinTheSendLimit) {
  testing::EngineProcess dashboard;
  dashboard.start();
  ASSERT_TRUE(dashboard.wait_ready()) << testing::read_file(dashboard.root() / "engine.stderr.log");
  const long long before = resident_kib(dashboard.pid());
  const int fd = connect_to(dashboard.port());
  ASSERT_GE(fd, 0);
  // A small receive buffer, so the unread pongs pile up in the server.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string upgrade =
      "GET /ws/live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
  // One masked text frame {"type":"ping"}, repeated: 2,000,000 pings, each
  // answered with a pong the client never reads.
  const std::string text = R"({"type":"ping"})";
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame;
  frame += static_cast<char>(0x81);
  frame += static_cast<char>(0x80 | text.size());
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  std::string batch;
  for (int i = 0; i < 10000; ++i) batch += frame;
  bool dropped = false;
  long long peak = before;
  for (int round = 0; round < 200 && !dropped; ++round) {
    std::size_t sent = 0;
    while (sent < batch.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) != 1 || (p.revents & (POLLERR | POLLHUP))) {
        dropped = true;
        break;
      }
      const ssize_t n = ::send(fd, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) {
        dropped = true;
        break;
      }
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    peak = std::max(peak, resident_kib(dashboard.pid()));
  }
  ::close(fd);
  std::printf("[ figure ] dashboard, a WebSocket client sending pings it never reads: resident memory grew %lld KiB\n",
              peak - before);
  EXPECT_TRUE(dropped) << "the connection took every ping";
  EXPECT_LT(peak - before, kGrowthBudgetKiB);
  EXPECT_EQ(testing::http_call(dashboard.port(), "GET", "/ws/status").status, 200);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
