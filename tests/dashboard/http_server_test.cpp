/*
 * Runs a real HttpServer on loopback and checks the raw bytes it answers. RunningServer binds a
 * free port and serves on its own thread, get and http_request send text over a plain socket, and
 * body_of cuts out the payload. The requests are written by hand, so status lines, keep-alive and
 * decoding are tested without an HTTP client library in between. The last request on a connection
 * must ask for Connection: close, because http_request reads until the server ends the connection.
 */
#include "dashboard/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/json.hpp"
#include "dashboard/routes.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// One request over a fresh connection; returns the raw response.
std::string http_request(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // A failed connection gives an empty response, so the caller's check of the status line fails
  // rather than the helper.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), 0);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string get(std::uint16_t port, const std::string& target, const std::string& method = "GET") {
  return http_request(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::string body_of(const std::string& response) {
  // Cuts at the first blank line, whose four characters are skipped; a response without one gives
  // an empty body.
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

class RunningServer {
 public:
  explicit RunningServer(RouteTable routes) : server_(std::move(routes)) {
    // Port 0 lets the system pick a free one. Listening before the thread starts means port() is
    // known and clients can connect as soon as the constructor returns.
    server_.listen("127.0.0.1", 0);
    thread_ = std::thread([this] { server_.run(); });
  }
  ~RunningServer() {
    // stop() must come before join(), which otherwise waits for a run() that nobody ended.
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  HttpServer server_;
  std::thread thread_;
};

TEST(HttpServer, DashboardAnswersWsStatusAndJson404) {
  RunningServer s(build_dashboard_routes());
  ASSERT_NE(s.port(), 0);
  std::string r = get(s.port(), "/ws/status");
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(body_of(r), R"({"connections":0,"endpoint":"/ws/live"})");

  std::string missing = get(s.port(), "/api/nothing");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(body_of(missing), R"({"detail":"Not Found"})");

  std::string wrong_method = get(s.port(), "/ws/status", "POST");
  EXPECT_EQ(wrong_method.rfind("HTTP/1.1 405", 0), 0u);
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer s(build_dashboard_routes());
  // Both requests go out in one send; the first has no Connection header, and HTTP/1.1 then keeps
  // the connection open for the second.
  std::string two = "GET /ws/status HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /ws/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string r = http_request(s.port(), two);
  size_t first = r.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(r.find("HTTP/1.1 200", first + 1), std::string::npos);
}

TEST(HttpServer, RoutesSeeDecodedRequestAndFailuresBecome500) {
  RouteTable t;
  t.add("GET", "/echo", [](const HttpRequest& q) {
    return HttpResponse::json(Json{{"path", q.path}, {"q", q.query.count("q") ? q.query.at("q") : ""},
                                   {"agent", q.header("User-Agent")}});
  });
  // The return type is spelled out because a lambda that only throws would deduce void and not fit
  // the handler type.
  t.add("GET", "/boom", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
  RunningServer s(std::move(t));
  std::string r = http_request(
      s.port(), "GET /echo?q=a%20b+c&x HTTP/1.1\r\nHost: x\r\nUser-Agent: t/1\r\nConnection: close\r\n\r\n");
  // Both %20 and + decode to a space, so a%20b+c becomes "a b c"; the bare x must not disturb the
  // parsing.
  EXPECT_EQ(body_of(r), R"({"path":"/echo","q":"a b c","agent":"t/1"})");
  std::string boom = get(s.port(), "/boom");
  EXPECT_EQ(boom.rfind("HTTP/1.1 500", 0), 0u);
  EXPECT_EQ(body_of(boom), R"({"detail":"Internal Server Error"})");
}

TEST(HttpServer, ListeningOnABusyPortNamesTheAddress) {
  RunningServer s(build_dashboard_routes());
  HttpServer second(build_dashboard_routes());
  try {
    second.listen("127.0.0.1", s.port());
    FAIL() << "expected the port to be taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(s.port())), std::string::npos);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
