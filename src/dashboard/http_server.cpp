/*
 * Serves HTTP from a single Boost.Asio io_context. HttpServer opens the listener, its accept loop
 * gives each connection a Session, and the Session alternates between reading a request and
 * writing the reply that RouteTable::dispatch returns. Handlers run directly on the thread inside
 * run, so a slow one holds up the other connections. Call listen before run; stop posts its work
 * to the io_context, so another thread may call it.
 */
#include "dashboard/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace pelmora::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns '+' into a space and "%2F" into 2 x 16 + 15 = 47, the slash. An incomplete or non-hex
// escape such as "%4" or "%zz" is kept as it stands, so decoding cannot fail.
std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

HttpResponse detail(int status, const char* text) {
  return HttpResponse::json(Json{{"detail", text}}, status);
}

// Idle connections are closed after this long.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// Each pending operation holds a shared pointer to the session, which is what keeps it alive: when
// a handler starts no new operation, the session is destroyed and its socket closes. It must
// therefore be created by make_shared.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const RouteTable& routes) : stream_(std::move(socket)), routes_(routes) {}

  void start() { read(); }

 private:
  void read() {
    // The message is reset so that fields of the previous request do not linger. buffer_ is kept,
    // because it may already hold the beginning of the next request.
    request_ = {};
    // Set once per cycle and not renewed for the write, so the 30 seconds also cover sending the
    // reply.
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    // A closed peer, a timeout and a malformed request all end here without a reply. Shutdown
    // errors are ignored because the connection may already be gone.
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    HttpRequest req;
    req.method = std::string(request_.method_string());
    req.target = std::string(request_.target());
    // Names are stored in lower case to match HttpRequest::header. When a name is repeated, the
    // last value stays.
    for (const auto& field : request_) req.headers[base::to_lower(std::string(field.name_string()))] = std::string(field.value());
    req.body = request_.body();
    parse_target(req);
    HttpResponse res = routes_.dispatch(req);

    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(request_.version());
    out->result(static_cast<http::status>(res.status));
    out->set(http::field::server, "Pelmora");
    out->set(http::field::content_type, res.content_type);
    // set replaces a field of the same name, so a handler can override the Server and Content-Type
    // given above.
    for (const auto& [k, v] : res.headers) out->set(k, v);
    out->keep_alive(request_.keep_alive());
    if (req.method != "HEAD") out->body() = std::move(res.body);
    out->prepare_payload();
    response_ = out;
    // The captured pointer keeps the message alive until the write completes. The next read starts
    // only then, so replies leave in the order of their requests.
    http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!out->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::shared_ptr<http::response<http::string_body>> response_;
  const RouteTable& routes_;
};

}  // namespace

// An absent header and an empty one both give an empty string.
std::string HttpRequest::header(std::string_view name) const {
  auto it = headers.find(base::to_lower(std::string(name)));
  return it == headers.end() ? std::string() : it->second;
}

// Invalid UTF-8 in a string is replaced instead of making dump throw, so odd bytes cannot turn a
// reply into a 500.
HttpResponse HttpResponse::json(const Json& body, int status) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return r;
}

void RouteTable::add(std::string method, std::string path, RouteHandler handler) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

// Paths must match exactly, and the first fitting route in order of adding wins. HEAD also fits a
// GET route. A known path with no fitting method gives 405, an unknown path 404. The text of a
// handler's exception goes to the log only; the client sees a plain 500.
HttpResponse RouteTable::dispatch(const HttpRequest& request) const {
  bool path_known = false;
  for (const auto& r : routes_) {
    if (r.path != request.path) continue;
    path_known = true;
    if (r.method != request.method && !(r.method == "GET" && request.method == "HEAD")) continue;
    try {
      return r.handler(request);
    } catch (const std::exception& e) {
      base::log_error("route " + request.method + " " + request.path + " failed: " + e.what());
      return detail(500, "Internal Server Error");
    }
  }
  return path_known ? detail(405, "Method Not Allowed") : detail(404, "Not Found");
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its value. "/a%20b?x=1&y"
// gives the path "/a b", x as "1" and y as an empty string.
void parse_target(HttpRequest& request) {
  std::string_view t = request.target;
  auto q = t.find('?');
  request.path = url_decode(t.substr(0, q));
  if (request.path.empty()) request.path = "/";
  request.query.clear();
  if (q == std::string_view::npos) return;
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string key = url_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
      request.query.emplace(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
}

struct HttpServer::Impl {
  explicit Impl(RouteTable r) : routes(std::move(r)), acceptor(ioc) {}

  // Each completion starts the next accept, so one failed connection is logged and the loop goes
  // on. Only a cancelled or closed acceptor ends it.
  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        base::log_warning(std::string("dashboard accept failed: ") + ec.message());
      } else {
        std::make_shared<Session>(std::move(socket), routes)->start();
      }
      accept();
    });
  }

  // Declared before ioc so that it is destroyed after it: sessions still held by pending handlers
  // refer to this table.
  RouteTable routes;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  // Stays 0 when the server is stopped by a call to stop and not by a signal.
  std::atomic<int> stopped_by{0};
};

HttpServer::HttpServer(RouteTable routes) : impl_(std::make_unique<Impl>(std::move(routes))) {}
HttpServer::~HttpServer() = default;

// Binds only the first address the host resolves to. On failure the acceptor is closed again, so
// run refuses to start and listen can be retried.
void HttpServer::listen(const std::string& host, std::uint16_t port) {
  auto where = host + ":" + std::to_string(port);
  try {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
    if (results.empty()) throw std::runtime_error("no address");
    tcp::endpoint ep = results.begin()->endpoint();
    impl_->acceptor.open(ep.protocol());
    // Must precede bind; it lets a restart reuse the port while old connections linger in
    // TIME_WAIT.
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    throw std::runtime_error("cannot listen on " + where + ": " + e.what());
  }
}

// Asks the socket, so after listening on port 0 it gives the port the system chose; it gives 0
// while nothing is bound.
std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// The pending accept keeps the loop supplied with work, so this blocks until stop takes effect. It
// returns the signal number, or 0 without one.
int HttpServer::run(bool stop_on_signals) {
  if (!impl_->acceptor.is_open()) throw std::runtime_error("HttpServer::run before listen");
  std::unique_ptr<asio::signal_set> signals;
  if (stop_on_signals) {
    signals = std::make_unique<asio::signal_set>(impl_->ioc, SIGINT, SIGTERM);
    signals->async_wait([this](beast::error_code ec, int sig) {
      if (ec) return;
      impl_->stopped_by = sig;
      stop();
    });
  }
  impl_->accept();
  impl_->ioc.run();
  return impl_->stopped_by.load();
}

void HttpServer::stop() {
  // The acceptor may not be used from two threads at once, so closing it is posted to the loop's
  // thread. Stopping the io_context abandons unfinished reads and writes instead of draining them.
  asio::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->ioc.stop();
  });
}

}  // namespace pelmora::dashboard
