#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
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

class WsSession : public WsPeer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, HttpServer::Impl& server, std::shared_ptr<WsEndpoint> endpoint)
      : ws_(std::move(stream)), idle_(ws_.get_executor()), server_(server), endpoint_(std::move(endpoint)) {}

  void start(http::request<http::string_body> upgrade) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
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

  void on_read(beast::error_code ec) {
    if (ec) return finish();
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
};

}  // namespace

void start_websocket_session(beast::tcp_stream&& stream, HttpServer::Impl& server, std::shared_ptr<WsEndpoint> endpoint,
                             http::request<http::string_body> upgrade) {
  std::make_shared<WsSession>(std::move(stream), server, std::move(endpoint))->start(std::move(upgrade));
}

}  // namespace pelmora::dashboard::transport
