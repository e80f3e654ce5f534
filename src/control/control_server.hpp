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
// Token routes need `X-Api-Key` equal to the control token (compared in
// constant time); without a configured token every such route is refused.
// Tenant ids from headers, bodies and queries are plain names only.
// Requests are served one at a time; the rate counters, stored `/tune`
// replies and webhook nonces live in memory behind `TimedStore`. A request
// whose handling fails (a body that is not a JSON object, a damaged rules
// file, ...) is closed unanswered and the error goes to standard error.
// Tokens, keys, secrets and passwords are never written anywhere.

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

class ControlHandler {
 public:
  // `root`: the application folder (tenant workspaces, accounts, rules).
  ControlHandler(ControlSettings settings, std::filesystem::path root, std::shared_ptr<auth::AccountStore> accounts);
  ~ControlHandler();

  // The answer; status kCloseUnanswered when the request failed.
  HttpResponse handle(const HttpRequest& request);

  const ControlSettings& settings() const { return settings_; }

 private:
  struct Impl;
  ControlSettings settings_;
  std::unique_ptr<Impl> impl_;
};

// The transport of the control server: one route per method that hands every
// request to `handler`, one I/O thread (one request at a time), a read
// time-out, and refusals (413 "BODY_TOO_LARGE") in the server's own form.
dashboard::Router control_router(std::shared_ptr<ControlHandler> handler);
dashboard::ServerOptions control_server_options();

// The `control_api` tool: options of ControlSettings, prints
// {"ok": true, "host", "port"} and serves until SIGINT or SIGTERM.
int control_api_main(const std::vector<std::string>& args);

}  // namespace pelmora::control
