#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <deque>
#include <string>

#include "dashboard/server/http_transport_impl.hpp"

namespace pelmora::dashboard::transport {

namespace websocket = beast::websocket;

namespace {

// What a connection may hold unsent for a client that does not read what it
// is sent (a client that sends pings and never reads the pongs): past it the
// connection is dropped, so its memory never grows without end.
constexpr std::size_t kMaxOutboxBytes = std::size_t{4} << 20;

class WsSession : public WsPeer, public WsSlot, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, HttpServer::Impl& server, std::shared_ptr<WsEndpoint> endpoint)
      : ws_(std::move(stream)), idle_(ws_.get_executor()), server_(server), endpoint_(std::move(endpoint)) {}

  void start(http::request<http::string_body> upgrade) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    // A client that sends nothing for two idle intervals, not even the pong
    // to the ping sent after the first, is gone or does not read: its
    // connection ends and its slot is free.
    const double every = endpoint_->idle_interval_s();
    t.idle_timeout = every > 0 ? millis(2 * every) : websocket::stream_base::none();
    t.keep_alive_pings = every > 0;
    ws_.set_option(t);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) heard();
    });
    heard();
    {
      std::lock_guard lock(server_.ws_mu);
      std::erase_if(server_.ws_slots, [](const std::weak_ptr<WsSlot>& w) { return w.expired(); });
      server_.ws_slots.push_back(std::static_pointer_cast<WsSlot>(shared_from_this()));
    }
    ws_.read_message_max(1 << 20);
    upgrade_ = std::move(upgrade);
    ws_.async_accept(upgrade_, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  bool send_text(std::string text) override {
    if (closing_ || close_requested_) return false;
    if (outbox_bytes_ + text.size() > kMaxOutboxBytes) {
      drop();
      return false;
    }
    outbox_bytes_ += text.size();
    outbox_.push_back(std::move(text));
    if (!writing_) write_next();
    return true;
  }

  void close_with_reason(std::uint16_t code, std::string reason) override {
    if (close_requested_ || closing_) return;
    // A close frame's payload holds at most 125 bytes: the code and 123 of
    // reason, cut on a character boundary.
    std::size_t keep = std::min<std::size_t>(reason.size(), 123);
    while (keep > 0 && keep < reason.size() && (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80) --keep;
    reason.resize(keep);
    close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    close();
  }

  void close() override {
    if (close_requested_ || closing_) return;
    close_requested_ = true;
    if (!writing_) close_now();
  }

  Dispatch dispatcher() override {
    return [weak = weak_from_this()](std::function<void()> task) {
      auto self = weak.lock();
      if (!self) return;
      auto executor = self->ws_.get_executor();
      asio::post(executor, [self = std::move(self), task = std::move(task)] {
        if (!self->closing_ && self->handler_) task();
      });
    };
  }

  ~WsSession() override { server_.websockets.fetch_sub(1); }

  void evict() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (!self->closing_) self->drop();
    });
  }

  std::chrono::steady_clock::time_point last_heard() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_heard_.load()));
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    handler_ = endpoint_->open(*this);
    arm_idle();
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void heard() { last_heard_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

  void on_read(beast::error_code ec) {
    if (ec) return finish();
    heard();
    if (handler_ && !closing_) {
      if (ws_.got_text()) {
        std::string text = beast::buffers_to_string(buffer_.data());
        handler_->on_text(text);
      } else {
        handler_->on_binary();
      }
    }
    buffer_.consume(buffer_.size());
    if (closing_) return;
    arm_idle();
    read();
  }

  void arm_idle() {
    const double every = endpoint_->idle_interval_s();
    if (every <= 0) return;
    idle_.expires_after(millis(every));
    idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closing_ || !self->handler_) return;
      self->handler_->on_idle();
      self->arm_idle();
    });
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->outbox_bytes_ -= self->outbox_.front().size();
      self->outbox_.pop_front();
      if (ec) {
        self->writing_ = false;
        return self->finish();
      }
      if (!self->outbox_.empty()) return self->write_next();
      self->writing_ = false;
      if (self->close_requested_) self->close_now();
    });
  }

  void close_now() {
    closing_ = true;
    idle_.cancel();
    // The connection leaves the registry now, not when the client has
    // answered the close; the handler may be the caller, so it goes later.
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->handler_.reset(); });
    ws_.async_close(close_reason_, [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  // A client that does not read: the socket is closed at once (a close frame
  // would only queue behind what it does not read). The write in flight ends
  // with an error; the handler, which may be the caller, goes later.
  void drop() {
    closing_ = true;
    idle_.cancel();
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->handler_.reset(); });
    beast::get_lowest_layer(ws_).close();
  }

  // The connection ended: unregister (the handler goes), stop the timer.
  void finish() {
    closing_ = true;
    idle_.cancel();
    handler_.reset();
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer idle_;
  HttpServer::Impl& server_;
  std::shared_ptr<WsEndpoint> endpoint_;
  std::unique_ptr<WsHandler> handler_;
  http::request<http::string_body> upgrade_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  std::size_t outbox_bytes_ = 0;  // the texts of outbox_
  websocket::close_reason close_reason_{websocket::close_code::normal};
  bool writing_ = false;
  bool close_requested_ = false;
  bool closing_ = false;
  std::atomic<std::chrono::steady_clock::rep> last_heard_{0};
};

}  // namespace

bool evict_stalest_websocket(HttpServer::Impl& server) {
  std::shared_ptr<WsSlot> stalest;
  {
    std::lock_guard lock(server.ws_mu);
    auto pick = server.ws_slots.end();
    for (auto it = server.ws_slots.begin(); it != server.ws_slots.end(); ++it) {
      auto slot = it->lock();
      if (slot && (!stalest || slot->last_heard() < stalest->last_heard())) {
        stalest = std::move(slot);
        pick = it;
      }
    }
    if (!stalest) return false;
    server.ws_slots.erase(pick);
  }
  stalest->evict();
  return true;
}

void start_websocket_session(beast::tcp_stream&& stream, HttpServer::Impl& server, std::shared_ptr<WsEndpoint> endpoint,
                             http::request<http::string_body> upgrade) {
  std::make_shared<WsSession>(std::move(stream), server, std::move(endpoint))->start(std::move(upgrade));
}

}  // namespace pelmora::dashboard::transport
