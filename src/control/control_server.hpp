#pragma once
// The control server: a small HTTP server for operating the engine from
// outside the dashboard. It shows and stops a tenant's runtime (the kill
// switch), applies chat tuning commands (directly on `/tune`, or from signed
// Feishu and QQ webhooks), takes and restores configuration snapshots,
// exports the chat-tuning audit trail, reports tenant metrics, health,
// telemetry and the trade-data upload, lists the advisor's open positions
// and writes a close request for one of them; it also hosts the account
// routes.
//
// Every request first passes the engine's shared request policy
// (base/request_policy.hpp): a Host that is not the server's own name or
// address, or a loopback one, is refused 403 "HOST_NOT_ALLOWED"; a POST from
// a foreign `Origin` 403 "ORIGIN_NOT_ALLOWED"; a POST body not sent as JSON
// 415 "UNSUPPORTED_MEDIA_TYPE". Token routes need `X-Api-Key` equal to the
// control token (compared in constant time); without a configured token
// every such route is refused. Tenant ids from headers, bodies and queries
// are plain names only.
//
// Four threads accept and answer; password hashes, the full health report
// (built by one request at a time and kept two seconds), file-heavy reads
// and every command but the kill switch run on worker threads, so the kill
// switch and `/health` answer whatever else arrives. A lock the answering
// threads take waits at most base::kAnsweringLockWaitSeconds: the kill
// switch facing a runtime state another process holds locked is answered
// 503 "RUNTIME_STATE_LOCKED" (the switch not set) within it. Commands that
// change a tenant's state (`/tune`, the webhooks, snapshots,
// `/positions/close`, storing the provider key) run one at a time; each
// waits at most 5 s for the one before it (then 503 "COMMAND_BUSY") and
// for any lock another process holds (then 503 "LOCK_BUSY", or the route's
// own failure answer); nothing is changed then. The kill switch takes no
// part in that order; reads run beside it. The rate counters, stored
// `/tune` replies and webhook nonces live in memory behind `TimedStore`.
//
// Bad input (a body that is not JSON or not an object, a field or query
// value of the wrong kind, a body nested too deep) is answered 400 {ok
// false, reason, detail}; an error of the server itself (a damaged rules
// file, ...) 500 {ok false, reason "INTERNAL_ERROR", detail}, its error going
// to standard error; either way the server goes on. Tokens, keys, secrets
// and passwords are never written anywhere.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "control/auth/account_routes.hpp"
#include "control/control_reply.hpp"
#include "dashboard/server/http_transport.hpp"

namespace pelmora::control {

struct ControlSettings {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string token;  // empty: every token route is refused
  long long rate_limit_per_minute = 60;
  double idempotency_ttl_seconds = 600;
  double webhook_max_skew_seconds = 300;
  double webhook_nonce_ttl_seconds = 600;
  std::string feishu_token, feishu_secret, qq_token, qq_secret;
};

// Entries with the time they were stored (`ts`, epoch seconds). One
// interface, so that several servers could later share one store; this
// build keeps them in memory.
class TimedStore {
 public:
  virtual ~TimedStore() = default;
  virtual std::optional<Json> get(const std::string& key) const = 0;
  virtual void put(const std::string& key, Json value) = 0;
  // Drops entries whose `ts` is older than `cutoff`.
  virtual void drop_older_than(double cutoff) = 0;
  virtual std::size_t size() const = 0;
  virtual std::vector<std::string> keys() const = 0;
};
std::unique_ptr<TimedStore> make_memory_store();

// Bodies of callers without the token: a login or a registration, and a
// chat platform's webhook event.
inline constexpr std::size_t kOpenRouteBodyBytes = 16 * 1024;
inline constexpr std::size_t kOpenWebhookBodyBytes = 64 * 1024;

class ControlHandler {
 public:
  // `root`: the application folder (tenant workspaces, accounts, rules).
  ControlHandler(ControlSettings settings, std::filesystem::path root, std::shared_ptr<auth::AccountStore> accounts);
  ~ControlHandler();

  // The answer (safe to call from several threads).
  HttpResponse handle(const HttpRequest& request);
  // True when the request is slow work that must not hold the threads that
  // answer (see above).
  bool runs_on_worker(const HttpRequest& request) const;
  // The largest body the request may send, from its headers alone: the
  // shared limit with the control token, kOpenRouteBodyBytes without it
  // (kOpenWebhookBodyBytes on the webhooks).
  std::size_t body_limit(const HttpRequest& head) const;

  const ControlSettings& settings() const { return settings_; }

  // Waits until the records a change leaves to be written after its answer
  // (the system state's record of a kill switch) are written.
  void wait_for_records();

 private:
  struct Impl;
  ControlSettings settings_;
  std::unique_ptr<Impl> impl_;
};

// The transport of the control server: one route per method that hands every
// request to `handler` (on a worker when runs_on_worker says so), a read
// time-out, and refusals (413 "BODY_TOO_LARGE") in the server's own form.
dashboard::Router control_router(std::shared_ptr<ControlHandler> handler);
dashboard::ServerOptions control_server_options(std::shared_ptr<ControlHandler> handler);

// The `control_api` tool: options of ControlSettings, prints
// {"ok": true, "host", "port"} and serves until SIGINT or SIGTERM.
int control_api_main(const std::vector<std::string>& args);

}  // namespace pelmora::control
