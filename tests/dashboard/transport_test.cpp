#include "dashboard/server/http_transport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json.hpp"
#include "base/named_thread.hpp"
#include "dashboard/server/access_policy.hpp"
#include "dashboard/server/live_channel.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::http_call;
using testing::WsClient;

constexpr const char* kToken = "test-token-0123456789";

// A dashboard-like server in this process: the live channel with a short
// idle interval, a POST route that counts its runs, and a sleeping blocking
// route that occupies the pool.
class Served {
 public:
  explicit Served(bool with_policy = true, const std::string& host = "127.0.0.1", int workers = 2,
                  double idle_interval_s = 0.3, double read_timeout_s = 30.0)
      : live_(std::make_shared<LiveChannel>(idle_interval_s)) {
    Router router;
    LiveChannel::mount(router, live_);
    router.post("/api/start", [this](const HttpRequest&) {
      ++posts_;
      return HttpResponse::json(Json{{"success", true}});
    }, BodyShape::optional_object);
    router.get("/test/sleep", [this](const HttpRequest&) {
      ++sleepers_;
      release_.wait_for(10.0);
      return HttpResponse::json(Json{{"slept", true}});
    }, {}, RouteRun::blocking);
    // Inline, but a request that asks for a build goes to the pool.
    Route view;
    view.method = "GET";
    view.pattern = "/test/view";
    view.handler = [](const HttpRequest&) { return HttpResponse::json(Json{{"view", true}}); };
    view.blocking_when = [](const HttpRequest& r) { return r.query.contains("build"); };
    router.add(std::move(view));
    ServerOptions o;
    o.io_threads = 2;
    o.worker_threads = workers;
    o.worker_queue = 1;
    o.read_timeout_s = read_timeout_s;
    server_ = std::make_unique<HttpServer>(std::move(router), nullptr, o);
    server_->listen(host, 0);
    if (with_policy) server_->set_policy(std::make_shared<AccessPolicy>(kToken, host, server_->port()));
    thread_ = std::thread([this] { server_->run(); });
  }
  ~Served() {
    release_.set();
    server_->stop();
    thread_.join();
    server_.reset();
  }
  std::uint16_t port() const { return server_->port(); }
  LiveChannel& live() { return *live_; }
  int posts() const { return posts_; }
  int sleepers() const { return sleepers_; }
  std::size_t blocking_jobs() const { return server_->blocking_jobs(); }
  void release() { release_.set(); }

 private:
  std::shared_ptr<LiveChannel> live_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::atomic<int> posts_{0};
  std::atomic<int> sleepers_{0};
  base::StopEvent release_;
};

Json message(const std::optional<std::string>& text) { return text ? Json::parse(*text) : Json(); }

// The next frame that is not the server's ping of an idle client (a client
// whose large message is still arriving on a loaded machine may be pinged
// before the server has read it): absent once the server closed.
std::optional<std::string> receive_past_pings(WsClient& ws, double timeout_s = 10.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    auto text = ws.receive(timeout_s);
    if (!text || message(text).value("type", "") != "ping" || std::chrono::steady_clock::now() > until) return text;
  }
}

int ws_status(std::uint16_t port) {
  auto r = http_call(port, "GET", "/ws/status");
  return r.status == 200 ? Json::parse(r.body)["connections"].get<int>() : -1;
}

TEST(LiveChannel, AnswersPingsIgnoresTheRestAndEndsOnANonObject) {
  Served s;
  EXPECT_EQ(http_call(s.port(), "GET", "/ws/status").body, R"({"connections":0,"endpoint":"/ws/live"})");
  WsClient a;
  ASSERT_EQ(a.open(s.port(), "/ws/live"), 101);
  Json hello = message(a.receive());
  EXPECT_EQ(hello["type"], "connected");
  EXPECT_EQ(hello["data"], Json({{"message", "WebSocket connected"}, {"clients", 1}}));
  EXPECT_TRUE(hello["ts"].is_number_float());

  WsClient b;
  ASSERT_EQ(b.open(s.port(), "/ws/live"), 101);
  EXPECT_EQ(message(b.receive())["data"]["clients"], 2);
  EXPECT_EQ(ws_status(s.port()), 2);

  // Each line is sent, then the next frame tells what came back: one pong
  // per ping object, nothing for the others (the marker ping proves it).
  a.send_text(R"({"type":"ping"})");
  a.send_text(R"({"subscribe":["price","risk"]})");
  a.send_text("not json at all");
  a.send_text(R"({"type":"other"})");
  a.send_text(R"({"type":"ping","n":2})");
  EXPECT_EQ(message(a.receive())["type"], "pong");
  EXPECT_EQ(message(a.receive())["type"], "pong");

  a.send_text("42");
  EXPECT_FALSE(a.receive());
  EXPECT_TRUE(a.closed());
  b.close();
  EXPECT_TRUE(testing::wait_until([&] { return ws_status(s.port()) == 0; }, 5.0));
}

TEST(LiveChannel, SilentClientGetsAPingAfterEachIdleInterval) {
  Served s;
  WsClient c;
  ASSERT_EQ(c.open(s.port(), "/ws/live"), 101);
  EXPECT_EQ(message(c.receive())["type"], "connected");
  EXPECT_EQ(message(c.receive(3.0))["type"], "ping");
  EXPECT_EQ(message(c.receive(3.0))["type"], "ping");
  EXPECT_EQ(ws_status(s.port()), 1);
}

// Clients that connect and never read (so never answer a ping) lose their
// slots within two idle intervals, every one of them; a client that reads
// (its pongs answer the pings) keeps its own meanwhile.
TEST(LiveChannel, ClientsThatNeitherReadNorAnswerPingsAreTimedOut) {
  Served s;
  std::vector<std::unique_ptr<WsClient>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<WsClient>());
    ASSERT_EQ(idle.back()->open(s.port(), "/ws/live"), 101) << i;
  }
  EXPECT_TRUE(testing::wait_until([&] { return ws_status(s.port()) == 0; }, 30.0)) << ws_status(s.port());
  WsClient reader;
  ASSERT_EQ(reader.open(s.port(), "/ws/live"), 101);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto text = reader.receive(3.0);
    ASSERT_TRUE(text) << "a client that reads is kept";
  }
  EXPECT_FALSE(reader.closed());
  EXPECT_EQ(ws_status(s.port()), 1);
}

// An object of `keys` keys, "k<i>": i.
std::string object_of_keys(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

TEST(LiveChannel, RefusesAMessagePastItsLimitsWithAReasonAndKeepsAnswering) {
  Served s;
  const std::string wide = object_of_keys(60'000);  // about 880 KiB
  struct Case {
    const char* name;
    std::string text;
    int code;
    const char* reason;
  } cases[] = {
      {"wide", wide, 1009, "larger than"},
      {"many keys", object_of_keys(2'000), 1008, "keys"},
      {"deep", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", 1008, "deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws;
    ASSERT_EQ(ws.open(s.port(), "/ws/live"), 101);
    EXPECT_EQ(message(ws.receive())["type"], "connected");
    ws.send_text(c.text);
    EXPECT_FALSE(receive_past_pings(ws));
    EXPECT_TRUE(ws.closed());
    EXPECT_EQ(ws.close_code(), c.code);
    EXPECT_NE(ws.close_reason().find(c.reason), std::string::npos) << ws.close_reason();
  }

  // Wide messages on as many connections as the server has I/O threads: the
  // server goes on answering beside them, and refuses each.
  std::vector<std::unique_ptr<WsClient>> senders;
  for (int i = 0; i < 2; ++i) {
    senders.push_back(std::make_unique<WsClient>());
    ASSERT_EQ(senders.back()->open(s.port(), "/ws/live"), 101);
    EXPECT_EQ(message(senders.back()->receive())["type"], "connected");
  }
  for (auto& ws : senders) ws->send_text(wide);
  EXPECT_EQ(http_call(s.port(), "GET", "/ws/status").status, 200);
  for (auto& ws : senders) {
    const auto got = receive_past_pings(*ws);
    EXPECT_FALSE(got) << *got;
    EXPECT_EQ(ws->close_code(), 1009);
  }
  EXPECT_TRUE(testing::wait_until([&] { return ws_status(s.port()) == 0; }, 5.0));
}

TEST(HttpTransport, LimitsBodiesWebSocketsAndTheBusyPool) {
  // No idle time-out: the WebSocket slots below stay taken until freed.
  Served s(true, "127.0.0.1", 2, 0.0);
  auto head = http_call(s.port(), "HEAD", "/ws/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(std::string(R"({"connections":0,"endpoint":"/ws/live"})").size()));
  EXPECT_EQ(head.body, "");

  // 1 MiB is read; one byte more is refused before the route.
  EXPECT_EQ(http_call(s.port(), "POST", "/api/start", "Content-Type: application/json\r\n",
                      "{\"pad\":\"" + std::string(kMaxBodyBytes - 10, 'x') + "\"}").status,
            200);
  EXPECT_EQ(http_call(s.port(), "POST", "/api/start", "", std::string(kMaxBodyBytes + 1, ' ')).status, 413);

  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_EQ(clients.back()->open(s.port(), "/ws/live"), 101) << i;
  }
  // Past the 64 slots the newest are kept: a newcomer takes the slot of the
  // client heard from least recently, here the second (the first has just
  // sent a ping).
  ASSERT_EQ(message(clients[0]->receive())["type"], "connected");
  clients[0]->send_text(R"({"type":"ping"})");
  ASSERT_EQ(message(clients[0]->receive())["type"], "pong");
  WsClient newest;
  EXPECT_EQ(newest.open(s.port(), "/ws/live"), 101);
  EXPECT_EQ(message(newest.receive())["type"], "connected");
  EXPECT_EQ(message(clients[1]->receive())["type"], "connected");
  EXPECT_FALSE(clients[1]->receive(5.0));
  EXPECT_TRUE(clients[1]->closed()) << "the stalest made room";
  EXPECT_FALSE(clients[0]->closed());
  EXPECT_TRUE(testing::wait_until([&] { return ws_status(s.port()) == 64; }, 10.0)) << ws_status(s.port());
  clients.clear();

  // Two workers and one queue place: the fourth sleeper is refused, while
  // inline routes still answer.
  std::vector<std::thread> sleepers;
  std::vector<int> codes(3);
  for (int i = 0; i < 3; ++i)
    sleepers.emplace_back([&, i] { codes[i] = http_call(s.port(), "GET", "/test/sleep").status; });
  ASSERT_TRUE(testing::wait_until([&] { return s.sleepers() == 2 && s.blocking_jobs() == 3; }, 10.0));
  EXPECT_EQ(http_call(s.port(), "GET", "/test/sleep").status, 503);
  EXPECT_EQ(http_call(s.port(), "GET", "/ws/status").status, 200);
  EXPECT_EQ(http_call(s.port(), "GET", "/test/view").status, 200) << "a cached read answers inline";
  EXPECT_EQ(http_call(s.port(), "GET", "/test/view?build=1").status, 503) << "a build waits for the pool";
  s.release();
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(codes, (std::vector<int>{200, 200, 200}));
}

// A loopback connection that sends `text` and keeps its end open.
class RawConnection {
 public:
  RawConnection(std::uint16_t port, const std::string& text) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool open() const { return fd_ >= 0; }
  // Reads what the server sends until it ends the connection (true) or
  // `timeout_s` passes without that (false); `received` gathers the bytes.
  bool ended_by_server(double timeout_s, std::string* received = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    char chunk[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return true;
      if (received) received->append(chunk, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// The read time-out ends connections that leave a request unsent: one that
// sends nothing, one that stops inside its headers, and a keep-alive one
// idle after its answer. A route that works longer than the time-out still
// delivers its answer (the time-out bounds the reading and the writing, not
// the route), and the server answers on beside them.
TEST(HttpTransport, TheReadTimeOutEndsSilentConnectionsButNotASlowRoutesAnswer) {
  Served s(false, "127.0.0.1", 2, 0.3, /*read_timeout_s=*/0.4);
  const std::string keep_alive = "GET /ws/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    const char* name;
    std::string sent;
    bool answered;
  } cases[] = {
      {"nothing sent", "", false},
      {"inside the headers", "GET /ws/status HTTP/1.1\r\nHost: 127.0.", false},
      {"idle after an answer", keep_alive, true},
  };
  for (const auto& c : cases) {
    RawConnection conn(s.port(), c.sent);
    ASSERT_TRUE(conn.open()) << c.name;
    std::string received;
    EXPECT_TRUE(conn.ended_by_server(20.0, &received)) << c.name;
    EXPECT_EQ(received.starts_with("HTTP/1.1 200"), c.answered) << c.name << ": " << received;
  }

  testing::HttpReply slow;
  std::thread asker([&] { slow = http_call(s.port(), "GET", "/test/sleep"); });
  ASSERT_TRUE(testing::wait_until([&] { return s.sleepers() == 1; }, 10.0));
  // The route keeps the request past the time-out (two of them, and more on
  // a slow machine).
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(http_call(s.port(), "GET", "/ws/status").status, 200) << "the server answers beside it";
  s.release();
  asker.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(message(slow.body), (Json{{"slept", true}}));
}

TEST(AccessPolicy, HostAndOriginChecksOnLoopback) {
  Served s;
  const std::string own = "http://127.0.0.1:" + std::to_string(s.port());
  const std::string localhost = "http://localhost:" + std::to_string(s.port());
  EXPECT_EQ(http_call(s.port(), "GET", "/ws/status", "Host: evil.example\r\n").status, 403);
  EXPECT_EQ(http_call(s.port(), "GET", "/ws/status", "Host: localhost:" + std::to_string(s.port()) + "\r\n").status,
            200);

  EXPECT_EQ(http_call(s.port(), "POST", "/api/start", "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(s.posts(), 0);
  EXPECT_EQ(http_call(s.port(), "POST", "/api/start", "Origin: " + localhost + "\r\n").status, 200);
  EXPECT_EQ(http_call(s.port(), "POST", "/api/start", "Origin: " + own + "\r\n").status, 200);
  EXPECT_EQ(s.posts(), 2);

  auto foreign_get = http_call(s.port(), "GET", "/ws/status", "Origin: http://evil.example\r\n");
  EXPECT_EQ(foreign_get.status, 200);
  EXPECT_FALSE(foreign_get.has("access-control-allow-origin"));
  auto own_get = http_call(s.port(), "GET", "/ws/status", "Origin: " + localhost + "\r\n");
  EXPECT_EQ(own_get.headers["access-control-allow-origin"], localhost);

  auto preflight = http_call(s.port(), "OPTIONS", "/api/start",
                             "Origin: " + localhost + "\r\nAccess-Control-Request-Method: POST\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers["access-control-allow-origin"], localhost);
  EXPECT_EQ(http_call(s.port(), "OPTIONS", "/api/start",
                      "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n").status,
            403);

  WsClient ws;
  EXPECT_EQ(ws.open(s.port(), "/ws/live", "Origin: http://evil.example\r\n"), 403);
}

// An address of this machine that is not on the loopback interface.
std::optional<std::string> outside_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST(AccessPolicy, PeersOffLoopbackNeedTheTokenInOneOfItsForms) {
  auto address = outside_address();
  if (!address) GTEST_SKIP() << "no address outside the loopback interface";
  Served s(true, "0.0.0.0");
  const std::string host = "Host: " + *address + ":" + std::to_string(s.port()) + "\r\n";
  auto call = [&](const std::string& headers, const std::string& target = "/ws/status") {
    return http_call(s.port(), "GET", target, host + headers, "", *address);
  };
  EXPECT_EQ(call("").status, 401);
  EXPECT_EQ(call("Authorization: Bearer wrong\r\n").status, 401);
  EXPECT_EQ(call(std::string("Authorization: Bearer ") + kToken + "\r\n").status, 200);
  EXPECT_EQ(call(std::string("X-Pelmora-Token: ") + kToken + "\r\n").status, 200);
  EXPECT_EQ(call(std::string("Cookie: theme=dark; pelmora_token=") + kToken + "\r\n").status, 200);

  auto link = call("", std::string("/?token=") + kToken);
  EXPECT_EQ(link.status, 303);
  EXPECT_EQ(link.headers["set-cookie"], std::string("pelmora_token=") + kToken + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(call("", "/?token=wrong").status, 401);
}

TEST(AccessPolicy, TokenFileIsPrivateAndReused) {
  testing::TempDir tmp;
  testing::EnvGuard env;
  env.unset("GUI_TOKEN");
  const std::string first = load_or_create_gui_token(tmp.path());
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(fs::status(tmp / "gui_token").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_or_create_gui_token(tmp.path()), first);
  env.set("GUI_TOKEN", " chosen ");
  EXPECT_EQ(load_or_create_gui_token(tmp.path()), "chosen");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
