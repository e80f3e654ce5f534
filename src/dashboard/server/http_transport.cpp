#include "dashboard/server/http_transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/open_files.hpp"
#include "base/text.hpp"
#include "dashboard/server/access_policy.hpp"
#include "dashboard/server/http_transport_impl.hpp"

namespace pelmora::dashboard {

namespace asio = transport::asio;
namespace beast = transport::beast;
namespace http = transport::http;

namespace {

// How long a refused upload may keep sending before its connection closes.
constexpr auto kDrainTime = std::chrono::seconds(2);
// How long shutdown waits for blocking routes still running.
constexpr double kJobGraceS = 1.0;
// Descriptors kept free of connections: at least this many, and a quarter
// of the open-file limit; and the connections allowed whatever the limit.
constexpr std::size_t kReservedFiles = 64;
constexpr std::size_t kMinConnections = 16;
// After a failed accept: the pause before the next, and how often the
// failures are logged.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kAcceptLogInterval = std::chrono::seconds(60);
// What a connection's read buffer may hold beyond the header and body
// limits: the framing around them (chunk sizes and their line ends, the
// final chunk) and what a client sends ahead of the next request.
constexpr std::size_t kBufferSlack = 16 * 1024;

// The Date header's text for now, written once a second per I/O thread.
const std::string& http_date_now() {
  thread_local long long second = -1;
  thread_local std::string text;
  const base::SysTime now = base::now();
  const long long at = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (at != second) {
    text = base::fmt_http_date(now);
    second = at;
  }
  return text;
}

}  // namespace

namespace {

using Impl = HttpServer::Impl;

class HttpSession : public transport::ConnectionSlot, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(transport::tcp::socket socket, Impl& server) : stream_(std::move(socket)), server_(server) {
    ++server_.connections;
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string();
  }
  ~HttpSession() override { --server_.connections; }

  void start() {
    {
      std::lock_guard lock(server_.conn_mu);
      auto& slots = server_.conn_slots;
      if (slots.size() > 2 * server_.connections.load() + 64)
        std::erase_if(slots, [](const std::weak_ptr<transport::ConnectionSlot>& w) { return w.expired(); });
      slots.push_back(std::static_pointer_cast<transport::ConnectionSlot>(shared_from_this()));
    }
    read();
  }

  void evict() override {
    evicting_ = true;
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      // It began answering a request meanwhile: it stays.
      if (self->waiting_since_.load() == kAnswering) {
        self->evicting_ = false;
        return;
      }
      beast::error_code ignored;
      self->stream_.socket().shutdown(transport::tcp::socket::shutdown_both, ignored);
      self->stream_.socket().close(ignored);
    });
  }

  std::optional<std::chrono::steady_clock::time_point> waiting_since() const override {
    const auto since = waiting_since_.load();
    if (since == kAnswering || evicting_) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
  }

  std::optional<std::chrono::steady_clock::time_point> deadline() const override {
    const auto at = deadline_.load();
    if (at == kNoDeadline) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  }

  void expire() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      // It finished the read or the write meanwhile: it stays.
      const auto at = self->deadline();
      if (!at || std::chrono::steady_clock::now() < *at) return;
      beast::error_code ignored;
      self->stream_.socket().shutdown(transport::tcp::socket::shutdown_both, ignored);
      self->stream_.socket().close(ignored);
    });
  }

 private:
  static constexpr std::chrono::steady_clock::rep kAnswering = -1;
  static constexpr std::chrono::steady_clock::rep kNoDeadline = -1;

  void wait_for_request() { waiting_since_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
  // The read or the write that starts now must end within the read time-out
  // (the server's sweep ends the connection past it).
  void start_deadline() {
    deadline_ = (std::chrono::steady_clock::now() + transport::millis(server_.options.read_timeout_s))
                    .time_since_epoch()
                    .count();
  }

  // The read buffer holds at most `limit` bytes (never less than it holds
  // already): a request whose framing never ends (a chunk extension or
  // trailer lines without a line end) fails its read at that size instead
  // of growing the buffer until the read time-out.
  void cap_buffer(std::size_t limit) { buffer_.max_size(std::max(buffer_.size(), limit)); }

  void read() {
    wait_for_request();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
    parser_->body_limit(kMaxBodyBytes);
    cap_buffer(server_.options.header_limit + kBufferSlack);
    start_deadline();
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  // The body's limit comes from the headers alone: a body past it is never
  // read, and one announced past it is refused before a byte of it comes.
  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return refuse_and_close(431, "Request header fields too large");
    // A Content-Length past the shared limit fails the header read itself.
    if (ec == http::error::body_limit) return refuse_and_close(413, "Request body too large");
    if (ec) return shutdown();
    std::size_t limit = kMaxBodyBytes;
    if (server_.options.body_limit) {
      const auto& msg = parser_->get();
      HttpRequest head;
      head.method = std::string(msg.method_string());
      head.target = std::string(msg.target());
      for (const auto& field : msg)
        head.headers[base::to_lower(std::string(field.name_string()))] = std::string(field.value());
      parse_target(head);
      limit = std::min(server_.options.body_limit(head), kMaxBodyBytes);
      const auto announced = parser_->content_length();
      if (announced && *announced > limit) return refuse_and_close(413, "Request body too large");
      parser_->body_limit(limit);
    }
    cap_buffer(server_.options.header_limit + limit + kBufferSlack);
    if (parser_->is_done()) return on_read({});
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec2, std::size_t) { self->on_read(ec2); });
  }

  void on_read(beast::error_code ec) {
    // A body past its limit, or framing around it (chunk extensions,
    // trailers) that fills the read buffer, counts against the body.
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
      return refuse_and_close(413, "Request body too large");
    if (ec == http::error::header_limit) return refuse_and_close(431, "Request header fields too large");
    if (ec) return shutdown();
    waiting_since_ = kAnswering;
    deadline_ = kNoDeadline;  // the route's work has no deadline of the transport's

    auto& msg = parser_->get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) req.headers[base::to_lower(std::string(field.name_string()))] = std::string(field.value());
    req.body = std::move(msg.body());
    req.peer_address = peer_;
    parse_target(req);
    version_ = msg.version();
    keep_alive_ = msg.keep_alive();
    head_ = req.method == "HEAD";

    const bool upgrade = beast::websocket::is_upgrade(msg);
    if (server_.policy) {
      if (auto answer = server_.policy->check(req, upgrade)) return respond(std::move(*answer), req);
    }
    if (upgrade) return start_websocket(req);

    Router::Match m = server_.router.match(req.method, req.path);
    const bool blocking = m.route && (m.route->run == RouteRun::blocking ||
                                      (m.route->blocking_when && m.route->blocking_when(req)));
    if (blocking && server_.pool) {
      auto self = shared_from_this();
      ++server_.active_jobs;
      auto job = [self, m, req]() mutable {
        HttpResponse res = self->server_.router.run(m, req);
        asio::post(self->stream_.get_executor(), [self, res = std::move(res), req = std::move(req)]() mutable {
          self->respond(std::move(res), req);
        });
        --self->server_.active_jobs;
      };
      if (!server_.pool->try_submit(std::move(job))) {
        --server_.active_jobs;
        return respond(HttpResponse::detail(503, "Server busy"), req);
      }
      return;
    }
    respond(server_.router.run(m, req), req);
  }

  void start_websocket(HttpRequest& req) {
    Router::Match m = server_.router.match("WEBSOCKET", req.path);
    if (!m.route || !m.route->websocket) return respond(HttpResponse::detail(404, "Not Found"), req);
    // Every slot taken: the connection heard from least recently makes room
    // for this one (the newest are kept).
    if (server_.websockets.fetch_add(1) >= server_.options.max_websockets &&
        !transport::evict_stalest_websocket(server_)) {
      server_.websockets.fetch_sub(1);
      keep_alive_ = false;
      return respond(HttpResponse::detail(503, "Too many WebSocket connections"), req);
    }
    // The session takes the stream; this HTTP session ends here.
    transport::start_websocket_session(std::move(stream_), server_, m.route->websocket, parser_->release());
  }

  void respond(HttpResponse res, const HttpRequest& req) {
    if (res.status == 0) {
      beast::error_code ignored;
      stream_.socket().shutdown(transport::tcp::socket::shutdown_both, ignored);
      stream_.socket().close(ignored);
      return;
    }
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(version_);
    out->result(static_cast<http::status>(res.status));
    out->set(http::field::server, "Pelmora");
    // The server's clock, which a page reads ages against (its own may differ).
    out->set(http::field::date, http_date_now());
    if (!res.content_type.empty()) out->set(http::field::content_type, res.content_type);
    for (const auto& [k, v] : res.headers) out->insert(k, v);
    if (server_.policy)
      for (const auto& [k, v] : server_.policy->answer_headers(req)) out->insert(k, v);
    out->keep_alive(keep_alive_);
    if (head_) {
      out->content_length(res.body.size());  // the length a GET would carry, no body
    } else {
      out->body() = std::move(res.body);
      out->prepare_payload();
    }
    write(out, false);
  }

  void refuse_and_close(int status, const char* text) {
    keep_alive_ = false;
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(parser_->get().version() ? parser_->get().version() : 11);
    out->result(static_cast<http::status>(status));
    out->set(http::field::server, "Pelmora");
    const HttpResponse answer =
        server_.options.refusal ? server_.options.refusal(status, text) : HttpResponse::detail(status, text);
    out->set(http::field::content_type, answer.content_type);
    out->keep_alive(false);
    out->body() = answer.body;
    out->prepare_payload();
    write(out, true);
  }

  void write(std::shared_ptr<http::response<http::string_body>> out, bool drain) {
    start_deadline();
    http::async_write(stream_, *out, [self = shared_from_this(), out, drain](beast::error_code ec, std::size_t) {
      if (ec) return self->shutdown();
      if (drain) return self->drain();
      if (!out->keep_alive()) return self->shutdown();
      self->read();
    });
  }

  // Reads and drops what the client still sends after a refusal, so that
  // closing does not reset the connection before it read the answer.
  void drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(transport::tcp::socket::shutdown_send, ignored);
    deadline_ = kNoDeadline;  // the stream's own timer ends the drain
    stream_.expires_after(kDrainTime);
    scratch_.resize(16 * 1024);
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        beast::error_code ignored2;
        self->stream_.socket().close(ignored2);
        return;
      }
      self->drain();
    });
  }

  void shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(transport::tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string scratch_;
  Impl& server_;
  std::string peer_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
  std::atomic<std::chrono::steady_clock::rep> waiting_since_{kAnswering};
  std::atomic<std::chrono::steady_clock::rep> deadline_{kNoDeadline};
  std::atomic<bool> evicting_{false};
};

}  // namespace

std::size_t HttpServer::Impl::connection_bound() const {
  const std::size_t limit = base::open_file_limit();
  const std::size_t reserve = std::max(kReservedFiles, limit / 4);
  const std::size_t by_files = limit > reserve + kMinConnections ? limit - reserve : kMinConnections;
  return std::min(options.max_connections, by_files);
}

bool HttpServer::Impl::evict_stalest_connection() {
  std::shared_ptr<transport::ConnectionSlot> stalest;
  std::chrono::steady_clock::time_point oldest{};
  {
    std::lock_guard lock(conn_mu);
    for (const auto& weak : conn_slots) {
      auto slot = weak.lock();
      if (!slot) continue;
      const auto since = slot->waiting_since();
      if (since && (!stalest || *since < oldest)) {
        stalest = std::move(slot);
        oldest = *since;
      }
    }
    if (!stalest) return false;
  }
  stalest->evict();
  return true;
}

void HttpServer::Impl::accept_failed(const beast::error_code& ec) {
  const auto now = std::chrono::steady_clock::now();
  std::size_t unlogged = 0;
  {
    std::lock_guard lock(fault_mu);
    ++faults_unlogged;
    if (fault_logged_at && now - *fault_logged_at < kAcceptLogInterval) return;
    fault_logged_at = now;
    unlogged = faults_unlogged;
    faults_unlogged = 0;
  }
  std::string line = "HTTP server accept failed: " + ec.message() + " (" + std::to_string(unlogged) +
                     " failed accepts since the last line; holding " + std::to_string(connections.load()) +
                     " connections); accepting pauses and the longest-waiting connection is closed";
  base::log_warning(line);
}

std::chrono::milliseconds HttpServer::Impl::sweep_interval() const {
  return std::clamp(transport::millis(options.read_timeout_s / 4.0), std::chrono::milliseconds(10),
                    std::chrono::milliseconds(1000));
}

void HttpServer::Impl::sweep() {
  std::vector<std::shared_ptr<transport::ConnectionSlot>> late;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(conn_mu);
    std::erase_if(conn_slots, [](const std::weak_ptr<transport::ConnectionSlot>& w) { return w.expired(); });
    for (const auto& weak : conn_slots) {
      auto slot = weak.lock();
      if (!slot) continue;
      const auto at = slot->deadline();
      if (at && *at <= now) late.push_back(std::move(slot));
    }
  }
  for (const auto& slot : late) slot->expire();
  late.clear();
  sweep_timer.expires_after(sweep_interval());
  sweep_timer.async_wait([this](beast::error_code ec) {
    if (!ec && acceptor.is_open()) sweep();
  });
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, transport::tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      // The listening socket stays ready while the process is out of
      // descriptors: a descriptor is freed and accepting waits a moment
      // instead of failing again at once.
      accept_failed(ec);
      evict_stalest_connection();
      accept_pause.expires_after(kAcceptPause);
      accept_pause.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && acceptor.is_open()) accept();
      });
      return;
    }
    if (connections.load() >= connection_bound() && !evict_stalest_connection()) {
      // Every connection is answering a request: this one is closed
      // unanswered rather than held past the bound.
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<HttpSession>(std::move(socket), *this)->start();
    }
    accept();
  });
}

HttpServer::HttpServer(Router router, std::shared_ptr<const AccessPolicy> policy, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(policy), options)) {}

HttpServer::~HttpServer() {
  if (impl_->pool) impl_->pool->stop();
  if (!impl_->finish_jobs(kJobGraceS)) {
    // A blocking route still runs and will post its answer into this server:
    // its state is left to the ending process rather than freed under it.
    base::log_warning("dashboard stopped with routes still running; their answers are dropped");
    (void)impl_.release();
  }
}

void HttpServer::listen(const std::string& host, std::uint16_t port) {
  auto where = host + ":" + std::to_string(port);
  try {
    transport::tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, std::to_string(port), transport::tcp::resolver::passive);
    if (results.empty()) throw std::runtime_error("no address");
    transport::tcp::endpoint ep = results.begin()->endpoint();
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    throw std::runtime_error("cannot listen on " + where + ": " + e.what());
  }
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Router& HttpServer::router() { return impl_->router; }

void HttpServer::set_policy(std::shared_ptr<const AccessPolicy> policy) { impl_->policy = std::move(policy); }

std::size_t HttpServer::websocket_count() const { return impl_->websockets.load(); }

std::size_t HttpServer::blocking_jobs() const { return static_cast<std::size_t>(impl_->active_jobs.load()); }

int HttpServer::run(bool stop_on_signals) {
  if (!impl_->acceptor.is_open()) throw std::runtime_error("HttpServer::run before listen");
  if (!impl_->pool && impl_->options.worker_threads > 0)
    impl_->pool = std::make_unique<WorkerPool>(impl_->options.worker_threads, impl_->options.worker_queue);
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
  impl_->sweep();
  // The I/O threads answer: a lock one of them takes waits at most the
  // answering bound (base/file_lock.hpp), so the kill switch and the health
  // check always find a thread.
  std::vector<std::shared_ptr<base::NamedThread>> others;
  for (int i = 1; i < impl_->options.io_threads; ++i)
    others.push_back(base::ThreadRegistry::instance().start("gui-io-" + std::to_string(i + 1), [this](base::StopEvent&) {
      const base::LockWaitBound answering(base::kAnsweringLockWaitSeconds);
      impl_->ioc.run();
    }));
  {
    const base::LockWaitBound answering(base::kAnsweringLockWaitSeconds);
    impl_->ioc.run();
  }
  for (const auto& t : others) t->wait_finished(5.0);
  if (impl_->pool) impl_->pool->stop();
  return impl_->stopped_by.load();
}

void HttpServer::stop() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->accept_pause.cancel();
    impl_->sweep_timer.cancel();
    impl_->acceptor.close(ignored);
    impl_->ioc.stop();
  });
}

}  // namespace pelmora::dashboard
