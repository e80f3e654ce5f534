// The builder's WebSocket `/ws/strategy-interactive` and its HTTP routes.
//
// Frames are JSON objects with `type` (trimmed, lower-cased before it is
// compared) and `ts` (epoch seconds with fraction). A frame is read with the
// bounded reader; one past its limits closes the connection with the
// reason. The I/O thread answers pings and acknowledges a user message at
// once; turns and resets run on threads of their own, which hand their
// answer back to the connection's I/O thread (dropped when the connection
// has ended).

#include <atomic>
#include <exception>
#include <memory>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "dashboard/server/ws_endpoint.hpp"
#include "dashboard/server/ws_message.hpp"
#include "dashboard/strategies/interactive_builder.hpp"

namespace pelmora::dashboard {

namespace {

std::string ic_frame(Json frame) {
  frame["ts"] = base::now_epoch();
  return frame.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Json ic_snapshot() {
  Json frame{{"type", "snapshot"}};
  const Json view = _interactive_state_payload(read_interactive_state());
  for (auto it = view.begin(); it != view.end(); ++it) frame[it.key()] = it.value();
  frame["transport"] = "websocket";
  return frame;
}

// What one frame may hold: a user message carries text up to the transport's
// 1 MiB, but never wide or deep JSON.
constexpr base::JsonLimits kIcMessageLimits{
    .max_bytes = std::size_t{1} << 20,
    .max_depth = 32,
    .max_object_keys = 1'000,
    .max_string_bytes = std::size_t{1} << 20,
    .max_values = 10'000,
};

// Each turn or reset gets a thread of its own, which ends with the job; the
// lock inside the builder serialises them. Jobs beyond kIcMaxJobs in flight
// are refused.
constexpr int kIcMaxJobs = 16;

class InteractiveChannel : public WsEndpoint {
 public:
  std::unique_ptr<WsHandler> open(WsPeer& peer) override;
  double idle_interval_s() const override { return strategy_builder_ping_interval_s(); }

  bool submit(std::function<void()> job) {
    if (jobs_->fetch_add(1) >= kIcMaxJobs) {
      jobs_->fetch_sub(1);
      return false;
    }
    base::ThreadRegistry::instance().start("builder-turn", [jobs = jobs_, job = std::move(job)](base::StopEvent&) {
      job();
      jobs->fetch_sub(1);
    });
    return true;
  }

 private:
  std::shared_ptr<std::atomic<int>> jobs_ = std::make_shared<std::atomic<int>>(0);
};

class InteractiveConnection : public WsHandler {
 public:
  InteractiveConnection(InteractiveChannel& channel, WsPeer& peer)
      : channel_(channel), peer_(peer), dispatch_(peer.dispatcher()) {
    peer_.send_text(ic_frame(Json{{"type", "connected"}, {"transport", "websocket"}}));
    // The snapshot reads the state as stored, without the builder lock, so a
    // turn in progress does not hold up a new connection.
    try {
      peer_.send_text(ic_frame(ic_snapshot()));
    } catch (const std::exception& e) {
      base::log_warning(std::string("[strategy builder] snapshot failed: ") + e.what());
      peer_.close();
    }
  }

  void on_text(std::string_view text) override {
    base::BoundedJson parsed = read_client_message(text, kIcMessageLimits, peer_);
    if (!parsed.value && parsed.fault != base::JsonFault::invalid) return;  // refused: the connection is closing
    std::optional<Json>& msg = parsed.value;
    if (!msg) {
      peer_.send_text(ic_frame(Json{{"type", "error"}, {"error", "invalid_json"}, {"message", "消息格式不正确"}}));
      return;
    }
    if (!msg->is_object()) {
      peer_.close();
      return;
    }
    const std::string type = base::to_lower(base::trim(base::json_str(*msg, "type")));
    if (type == "ping") {
      peer_.send_text(ic_frame(Json{{"type", "pong"}}));
    } else if (type == "reset") {
      run([] {
        reset_interactive_strategy_locked();
        return ic_frame(ic_snapshot());
      });
    } else if (type == "user_message") {
      std::string request_id = base::trim(base::json_str(*msg, "request_id"));
      if (request_id.empty()) request_id = base::random_hex(10);
      const std::string content = base::json_str(*msg, "content");
      const std::string conversation_id = base::json_str(*msg, "conversation_id");
      const std::string declared = base::json_str(*msg, "message_kind");
      const Json meta = base::json_map_at(*msg, "meta");
      const std::string kind = _interactive_message_kind(declared, _interactive_message_kind(content, "text"));
      peer_.send_text(ic_frame(Json{
          {"type", "ack"}, {"request_id", request_id}, {"conversation_id", conversation_id}, {"message_kind", kind}}));
      run([=] {
        const Json answer = _process_strategy_builder_turn(content, conversation_id, declared, meta);
        Json frame{{"type", "assistant_message"}, {"request_id", request_id}, {"transport", "websocket"}};
        for (auto it = answer.begin(); it != answer.end(); ++it) frame[it.key()] = it.value();
        return ic_frame(std::move(frame));
      });
    } else {
      peer_.send_text(
          ic_frame(Json{{"type", "error"},
                        {"error", "unsupported_type"},
                        {"message", "不支持的消息类型: " + (type.empty() ? std::string("unknown") : type)}}));
    }
  }

  void on_idle() override {
    if (!peer_.send_text(ic_frame(Json{{"type", "ping"}}))) peer_.close();
  }

 private:
  // Runs the job on a worker; its frame goes back on the I/O thread. A job
  // that fails, or finds no worker, ends the connection.
  void run(std::function<std::string()> job) {
    WsPeer* peer = &peer_;
    auto dispatch = dispatch_;
    const bool queued = channel_.submit([job = std::move(job), dispatch, peer] {
      try {
        std::string frame = job();
        dispatch([peer, frame = std::move(frame)]() mutable { peer->send_text(std::move(frame)); });
      } catch (const std::exception& e) {
        base::log_warning(std::string("[strategy builder] turn failed: ") + e.what());
        dispatch([peer] { peer->close(); });
      }
    });
    if (!queued) peer_.close();
  }

  InteractiveChannel& channel_;
  WsPeer& peer_;
  WsPeer::Dispatch dispatch_;
};

std::unique_ptr<WsHandler> InteractiveChannel::open(WsPeer& peer) {
  return std::make_unique<InteractiveConnection>(*this, peer);
}

}  // namespace

void mount_interactive_builder_routes(Router& router, bool frontend_present) {
  if (!frontend_present) return;
  router.get(
      "/api/strategy/interactive/state",
      [](const HttpRequest&) { return HttpResponse::json(_interactive_state_payload(read_interactive_state())); }, {},
      RouteRun::blocking);
  router.post_model("/api/strategy/interactive/generate",
                    [](const HttpRequest& r) {
                      const Json body = r.json && r.json->is_object() ? *r.json : Json::object();
                      return HttpResponse::json(_generate_strategy_from_interactive_state(
                          base::json_str(body, "temp_model"), base::json_str(body, "compile_target")));
                    },
                    {defaulted_field("temp_model", FieldType::text, Json("")),
                     defaulted_field("compile_target", FieldType::text, Json("template"))});
  router.post(
      "/api/strategy/interactive/reset",
      [](const HttpRequest&) {
        reset_interactive_strategy_locked();
        return HttpResponse::json(Json{{"success", true}});
      },
      BodyShape::none, RouteRun::blocking);
  Route ws;
  ws.method = "WEBSOCKET";
  ws.pattern = "/ws/strategy-interactive";
  ws.websocket = std::make_shared<InteractiveChannel>();
  router.add(std::move(ws));
}

}  // namespace pelmora::dashboard
