/*
 * Serves the live WebSocket endpoint: `open` builds one handler per connection, which registers
 * itself with the channel, greets the client and then reacts to text frames and idle intervals.
 * The set of registered handlers, guarded by `mu_`, is what connections share, and its size feeds
 * both the greeting and the status route. A handler keeps plain references to its channel and
 * peer, so both must outlive it.
 */
#include "dashboard/server/live_channel.hpp"

#include "base/clock.hpp"
#include "base/json.hpp"
#include "dashboard/server/ws_message.hpp"

namespace pelmora::dashboard {

namespace {

// The `replace` handler writes U+FFFD for invalid UTF-8, where the default would make `dump`
// throw.
std::string live_message(std::string_view type, const Json* data = nullptr) {
  Json m = Json::object();
  m["type"] = type;
  if (data) m["data"] = *data;
  m["ts"] = base::now_epoch();
  return m.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

class LiveConnection : public WsHandler {
 public:
  LiveConnection(LiveChannel& channel, WsPeer& peer) : channel_(channel), peer_(peer) {
    // Registering comes before counting, so a first client is told `clients` is 1, not 0.
    channel_.connect(this);
    Json data = Json::object();
    data["message"] = "WebSocket connected";
    data["clients"] = channel_.connection_count();
    peer_.send_text(live_message("connected", &data));
  }
  ~LiveConnection() override { channel_.disconnect(this); }

  void on_text(std::string_view text) override {
    // Text that is not JSON is ignored; a message past the limits has closed
    // the connection.
    const base::BoundedJson parsed = read_client_message(text, kLiveMessageLimits, peer_);
    const std::optional<Json>& msg = parsed.value;
    if (!msg) return;
    if (!msg->is_object()) {
      peer_.close();
      return;
    }
    // The list check comes first: {"subscribe": [], "type": "ping"} gets no pong, while a
    // `subscribe` of another type falls through to the ping check.
    if (auto sub = msg->find("subscribe"); sub != msg->end() && sub->is_array()) return;
    if (auto type = msg->find("type"); type != msg->end() && *type == "ping") peer_.send_text(live_message("pong"));
  }

  void on_idle() override {
    if (!peer_.send_text(live_message("ping"))) peer_.close();
  }

 private:
  LiveChannel& channel_;
  WsPeer& peer_;
};

std::unique_ptr<WsHandler> LiveChannel::open(WsPeer& peer) { return std::make_unique<LiveConnection>(*this, peer); }

std::size_t LiveChannel::connection_count() const {
  // `mu_` is not recursive, so no caller may already hold it.
  std::lock_guard lock(mu_);
  return connections_.size();
}

void LiveChannel::connect(const void* connection) {
  std::lock_guard lock(mu_);
  connections_.insert(connection);
}

void LiveChannel::disconnect(const void* connection) {
  std::lock_guard lock(mu_);
  connections_.erase(connection);
}

HttpResponse LiveChannel::status(const HttpRequest&) const {
  Json body = Json::object();
  body["connections"] = connection_count();
  body["endpoint"] = "/ws/live";
  return HttpResponse::json(body);
}

void LiveChannel::mount(Router& router, std::shared_ptr<LiveChannel> channel) {
  Route live;
  live.method = "WEBSOCKET";
  live.pattern = "/ws/live";
  // The route and the status lambda below each share ownership, keeping the channel alive while
  // either exists.
  live.websocket = channel;
  router.add(std::move(live));
  router.get("/ws/status", [channel](const HttpRequest& r) { return channel->status(r); });
}

}  // namespace pelmora::dashboard
