#include "control/control_server.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "bridge/execution_metrics.hpp"
#include "control/chat_tuning.hpp"
#include "control/config_snapshot.hpp"
#include "control/upload/async_uploader.hpp"
#include "control/upload/event_capture.hpp"
#include "control/upload/upload_files.hpp"
#include "control/upload/upload_monitor.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/mt5_discovery.hpp"
#include "core/provider_keys.hpp"
#include "core/system_bus.hpp"
#include "core/tenant_manager.hpp"
#include "core/trading_types.hpp"
#include "llm/llm_config.hpp"
#include "ops/health_report.hpp"
#include "ops/telemetry.hpp"

namespace pelmora::control {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDeepseekPlaceholder = "YOUR_DEEPSEEK_API_KEY_HERE";
// How long a connection may take to send its request.
constexpr double kReadTimeoutSeconds = 10.0;

class MemoryStore final : public TimedStore {
 public:
  std::optional<Json> get(const std::string& key) const override {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, Json value) override { entries_[key] = std::move(value); }
  void drop_older_than(double cutoff) override {
    std::erase_if(entries_, [&](const auto& kv) { return base::json_num(kv.second, "ts") < cutoff; });
  }
  std::size_t size() const override { return entries_.size(); }
  std::vector<std::string> keys() const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_) out.push_back(k);
    return out;
  }

 private:
  std::map<std::string, Json> entries_;
};

std::string shown(const std::string& tenant) { return tenant.empty() ? "default" : tenant; }

bool plain_or_empty(const std::string& id) { return id.empty() || upload::is_plain_name(id); }

HttpResponse ok_reply(Json body) { return json_reply(200, body); }

// A query value read as a whole number; absent when it is not one.
std::optional<long long> query_whole(const HttpRequest& r, const char* name) {
  auto it = r.query.find(name);
  if (it == r.query.end()) return std::nullopt;
  return base::integer_from_text(it->second);
}

std::string query_text(const HttpRequest& r, const char* name) {
  auto it = r.query.find(name);
  return it == r.query.end() ? "" : it->second;
}

// The timestamp of an audit line in epoch seconds; 0 when unreadable.
double stamp_seconds(const std::string& text) {
  auto t = base::parse_iso(text);
  return t ? base::to_epoch(*t) : 0.0;
}

}  // namespace

std::unique_ptr<TimedStore> make_memory_store() { return std::make_unique<MemoryStore>(); }

struct ControlHandler::Impl {
  const ControlSettings& s;
  fs::path root;
  auth::AccountRoutes accounts;
  std::unique_ptr<TimedStore> rate = make_memory_store();
  std::unique_ptr<TimedStore> idempotency = make_memory_store();
  std::unique_ptr<TimedStore> nonces = make_memory_store();
  // Webhook signatures seen lately: a signed request replayed with a fresh
  // nonce (or without one) is refused.
  std::unique_ptr<TimedStore> signatures = make_memory_store();

  Impl(const ControlSettings& settings, fs::path r, std::shared_ptr<auth::AccountStore> store)
      : s(settings), root(std::move(r)), accounts(std::move(store)) {}

  // ---- checks ----

  bool token_ok(const HttpRequest& r) const {
    if (s.token.empty()) return false;
    return base::equal_in_constant_time(r.header("X-Api-Key"), s.token);
  }

  void expire_all() {
    const double now = base::now_epoch();
    rate->drop_older_than(now - static_cast<double>(s.rate_limit_per_minute) * 60.0);
    idempotency->drop_older_than(now - s.idempotency_ttl_seconds);
    nonces->drop_older_than(now - s.webhook_nonce_ttl_seconds);
    signatures->drop_older_than(now - s.webhook_nonce_ttl_seconds);
  }

  bool rate_allowed(const std::string& tenant, const std::string& endpoint) {
    expire_all();
    const double now = base::now_epoch();
    const long long minute = static_cast<long long>(std::floor(now / 60.0));
    const std::string key = shown(tenant) + ":" + endpoint + ":" + std::to_string(minute);
    Json entry = rate->get(key).value_or(Json{{"count", 0}, {"ts", now}});
    entry["count"] = base::json_int(entry, "count") + 1;
    entry["ts"] = now;
    const long long count = entry["count"].get<long long>();
    rate->put(key, std::move(entry));
    return count <= s.rate_limit_per_minute;
  }

  // The tenant of a request: `X-Tenant` (trimmed), else the body's
  // `tenant_id`; absent when it is not a plain name.
  static std::optional<std::string> tenant_of(const HttpRequest& r, const Json& body) {
    std::string t = base::trim(r.header("X-Tenant"));
    if (t.empty()) t = trimmed_field(body, "tenant_id");
    if (!plain_or_empty(t)) return std::nullopt;
    return t;
  }

  // ---- GET ----

  HttpResponse get(const HttpRequest& r) {
    const std::string& p = r.path;
    if (p == "/health") return ok_reply(Json{{"ok", true}, {"service", "gold-control-api"}});
    if (p == "/health/full") {
      try {
        return ok_reply(ops::get_full_health(query_text(r, "disk") == "1"));
      } catch (const std::exception& e) {
        std::cerr << "[control_api] health report failed: " << e.what() << std::endl;
        return json_reply(500, Json{{"ok", false}, {"error", "Health module not available"}});
      }
    }
    if (p == "/config/api-key") return show_api_key();
    if (!token_ok(r)) return refusal(401, "UNAUTHORIZED");
    if (p == "/runtime") {
      const std::string t = base::trim(r.header("X-Tenant"));
      if (!plain_or_empty(t)) return refusal(400, "INVALID_TENANT_ID");
      return ok_reply(Json{{"ok", true}, {"tenant_id", shown(t)}, {"runtime", core::load_runtime_state(root, t)}});
    }
    if (p == "/runtime/tenants") {
      Json names = Json::array();
      for (const auto& n : core::list_tenants(root)) names.push_back(n);
      return ok_reply(Json{{"ok", true}, {"tenants", names}});
    }
    if (p == "/runtime/metrics") return metrics(r);
    if (p == "/audit/export") return audit_export(r);
    if (p == "/telemetry/errors") {
      auto it = r.query.find("limit");
      long long limit = 50;
      if (it != r.query.end()) {
        auto n = base::integer_from_text(it->second);
        if (!n) throw BadRequestBody("limit is not a whole number");
        limit = std::max(0LL, *n);
      }
      try {
        Json errors = Json::array();
        for (auto& e : ops::get_error_report(static_cast<std::size_t>(limit), query_text(r, "type")))
          errors.push_back(std::move(e));
        return ok_reply(Json{{"ok", true}, {"errors", errors}, {"stats", ops::get_error_stats()}});
      } catch (const std::exception& e) {
        std::cerr << "[control_api] telemetry failed: " << e.what() << std::endl;
        return json_reply(500, Json{{"ok", false}, {"error", "Telemetry module not available"}});
      }
    }
    if (p == "/positions") return positions();
    if (p.starts_with("/data_pipeline/")) return data_pipeline(r);
    return refusal(404, "NOT_FOUND");
  }

  HttpResponse show_api_key() {
    try {
      const Json providers = llm::load_llm_providers();
      const std::string key = base::json_text(base::json_at(base::json_at(providers, "deepseek"), "apiKey"));
      const bool configured = !key.empty() && key != kDeepseekPlaceholder;
      std::string masked;
      if (configured && key.size() >= 12) masked = key.substr(0, 8) + "****" + key.substr(key.size() - 4);
      return ok_reply(Json{{"ok", true}, {"configured", configured}, {"masked", masked}});
    } catch (const std::exception& e) {
      return json_reply(500, Json{{"ok", false}, {"error", e.what()}});
    }
  }

  HttpResponse metrics(const HttpRequest& r) {
    const std::string t = base::trim(query_text(r, "tenant_id"));
    if (!plain_or_empty(t)) return refusal(400, "INVALID_TENANT_ID");
    std::size_t rate_keys = 0;
    const std::string prefix = shown(t) + ":";
    for (const auto& k : rate->keys())
      if (k.starts_with(prefix)) ++rate_keys;
    Json agg = Json::object();
    try {
      agg = bridge::build_tenant_metrics(root, t);
    } catch (const std::exception& e) {
      // The metrics are a report: without the aggregate they show empty maps.
      std::cerr << "[control_api] tenant metrics failed: " << e.what() << std::endl;
    }
    const Json execution = base::json_map_at(agg, "execution");
    const Json triggers = bridge::evaluate_rollback_gates(execution);
    const Json decision = base::json_map_at(agg, "decision");
    Json m{{"tenant_id", shown(t)},
           {"execution", execution},
           {"decision",
            {{"window_15m", base::json_map_at(agg, "window_15m")},
             {"window_1h", base::json_map_at(agg, "window_1h")},
             {"window_1d", base::json_map_at(agg, "window_1d")},
             {"error_rate_pct_15m", decision.value("decision_error_rate_pct_15m", Json(0))},
             {"approval_rate_pct_1d", decision.value("decision_approval_rate_pct_1d", Json(0))}}},
           {"runtime", base::json_map_at(agg, "runtime")},
           {"goalTargets", base::json_map_at(agg, "goal_targets")},
           {"rollback_triggers", triggers},
           {"rollbacks_pending", triggers.size()},
           {"cache",
            {{"rate_keys", rate_keys},
             {"idempotency_cache_size", idempotency->size()},
             {"webhook_nonce_cache_size", nonces->size()}}}};
    return ok_reply(Json{{"ok", true}, {"metrics", m}});
  }

  HttpResponse audit_export(const HttpRequest& r) {
    const std::string t = base::trim(query_text(r, "tenant_id"));
    if (!plain_or_empty(t)) return refusal(400, "INVALID_TENANT_ID");
    const long long limit = std::clamp(query_whole(r, "limit").value_or(100), 1LL, 2000LL);
    const long long offset = std::max(0LL, query_whole(r, "offset").value_or(0));
    const std::string category = query_text(r, "category");
    const long long since = query_whole(r, "since_ts").value_or(0);
    const long long until = query_whole(r, "until_ts").value_or(0);
    const fs::path path = core::get_audit_path(root, t);
    std::error_code ec;
    if (!fs::exists(path, ec)) return ok_reply(Json{{"ok", true}, {"tenant_id", shown(t)}, {"records", Json::array()}});
    const std::string text = base::read_text(path).value_or("");
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.emplace_back(text.data() + start, end - start);
      start = end + 1;
    }
    const std::size_t cut = std::min<std::size_t>(static_cast<std::size_t>(offset), lines.size());
    const std::size_t total = lines.size() - cut;
    const std::size_t first = cut + (total > static_cast<std::size_t>(limit) ? total - limit : 0);
    Json records = Json::array();
    for (std::size_t i = first; i < lines.size(); ++i) {
      auto parsed = base::parse_bounded_json(lines[i]);
      if (!parsed.value) continue;
      const Json& rec = *parsed.value;
      if (!category.empty() && !(rec.is_object() && base::json_text(base::json_at(rec, "intent")) == category))
        continue;
      const std::string ts = rec.is_object() ? base::json_text(base::json_at(rec, "timestamp")) : "";
      if (!ts.empty()) {
        const double when = stamp_seconds(ts);
        if (since > 0 && when < static_cast<double>(since)) continue;
        if (until > 0 && when > static_cast<double>(until)) continue;
      }
      records.push_back(rec);
    }
    return ok_reply(Json{{"ok", true},
                         {"tenant_id", shown(t)},
                         {"records", records},
                         {"total_lines", total},
                         {"offset", offset},
                         {"limit", limit}});
  }

  HttpResponse positions() {
    try {
      const fs::path status = core::terminal_bridge_dir() / "terminal_status.json";
      std::error_code ec;
      if (!fs::exists(status, ec))
        return ok_reply(Json{{"ok", true}, {"positions", Json::array()}, {"count", 0}, {"updated", "file not found"}});
      auto parsed =
          base::read_bounded_json(status, base::JsonLimits{.max_bytes = std::size_t{8} << 20}, base::LenientOptions{});
      if (!parsed.value || !parsed.value->is_object())
        return ok_reply(Json{{"ok", true}, {"positions", Json::array()}, {"count", 0}, {"updated", "unknown"}});
      const Json& st = *parsed.value;
      Json list = base::json_at(st, "positions");
      if (!list.is_array()) list = Json::array();
      const std::size_t count = list.size();
      return ok_reply(Json{{"ok", true},
                           {"positions", list},
                           {"count", count},
                           {"updated", base::json_text_or(st, "updated", "unknown")}});
    } catch (const std::exception& e) {
      return json_reply(500, Json{{"ok", false}, {"reason", e.what()}});
    }
  }

  HttpResponse data_pipeline(const HttpRequest& r) {
    const std::string& p = r.path;
    try {
      if (p == "/data_pipeline/status") return ok_reply(upload::get_pipeline_status());
      if (p == "/data_pipeline/upload_status")
        return ok_reply(upload::get_upload_status(core::trading_ledger_path(), upload::capture_cursor_path()));
      if (p == "/data_pipeline/quality") {
        const auto capture =
            upload::get_new_trade_events(core::trading_ledger_path(), upload::capture_cursor_path(), 20);
        return ok_reply(upload::validate_batch(capture.rows));
      }
      if (p == "/data_pipeline/progress") {
        const std::string batch = query_text(r, "batch_id");
        if (!batch.empty()) {
          std::string tenant = query_text(r, "tenant_id");
          if (tenant.empty()) tenant = "default";
          auto progress = upload::get_upload_progress(tenant, batch);
          if (!progress) return refusal(404, "batch_not_found");
          return ok_reply(*progress);
        }
        const Json report = upload::check_upload_circuit();
        return ok_reply(Json{{"circuit", base::json_at(report, "circuit")},
                             {"adaptive_batcher", base::json_at(report, "batcher")}});
      }
      if (p == "/data_pipeline/circuit") return ok_reply(upload::check_upload_circuit());
    } catch (const std::exception& e) {
      return json_reply(500, Json{{"ok", false}, {"reason", e.what()}});
    }
    return refusal(404, "NOT_FOUND");
  }

  // ---- POST ----

  HttpResponse post(const HttpRequest& r) {
    const std::string& p = r.path;
    if (p == "/tune") return tune(r);
    if (p == "/webhook/feishu") return webhook(r, "feishu");
    if (p == "/webhook/qq") return webhook(r, "qq");
    static const char* const kTokenRoutes[] = {"/config/snapshot/create",   "/config/snapshot/list",
                                               "/config/snapshot/rollback", "/runtime/stop",
                                               "/positions/close",          "/config/api-key"};
    if (std::find(std::begin(kTokenRoutes), std::end(kTokenRoutes), p) == std::end(kTokenRoutes))
      return refusal(404, "NOT_FOUND");
    if (!token_ok(r)) return refusal(401, "UNAUTHORIZED");
    const Json body = read_body_object(r);
    if (p == "/positions/close") return close_position(body);
    if (p == "/config/api-key") return store_api_key(body);
    const auto tenant = tenant_of(r, body);
    if (!tenant) return refusal(400, "INVALID_TENANT_ID");
    if (p == "/config/snapshot/create")
      return ok_reply(Json{{"ok", true}, {"snapshot", create_snapshot(root, *tenant, trimmed_field(body, "reason"))}});
    if (p == "/config/snapshot/list") return ok_reply(Json{{"ok", true}, {"snapshot", list_snapshots(root, *tenant)}});
    if (p == "/config/snapshot/rollback") {
      const std::string tag = trimmed_field(body, "tag");
      if (tag.empty()) return refusal(400, "TAG_REQUIRED");
      try {
        return ok_reply(Json{{"ok", true}, {"snapshot", rollback_snapshot(root, *tenant, tag)}});
      } catch (const std::exception& e) {
        return refusal(400, e.what());
      }
    }
    return stop_runtime(*tenant);
  }

  HttpResponse tune(const HttpRequest& r) {
    if (!token_ok(r)) return refusal(401, "UNAUTHORIZED");
    const Json body = read_body_object(r);
    const auto tenant = tenant_of(r, body);
    if (!tenant) return refusal(400, "INVALID_TENANT_ID");
    std::string key = base::trim(r.header("X-Idempotency-Key"));
    if (key.empty()) key = trimmed_field(body, "request_id");
    // Replies are kept per tenant: another tenant's key never answers for this one.
    const std::string stored_key = *tenant + "\n" + key;
    if (!key.empty()) {
      expire_all();
      if (auto stored = idempotency->get(stored_key)) return json_reply(200, stored->at("response"));
    }
    if (!rate_allowed(*tenant, "tune")) return refusal(429, "RATE_LIMITED");
    std::string role = trimmed_field(body, "role");
    if (role.empty()) role = "viewer";
    std::string channel = trimmed_field(body, "channel");
    if (channel.empty()) channel = "feishu";
    const std::string text = base::json_text(base::json_at(body, "text"));
    const bool approved = base::json_truthy(base::json_at(body, "approved"));
    Json result = apply_chat_command(root, role, channel, text, approved, *tenant);
    if (!key.empty()) idempotency->put(stored_key, Json{{"ts", base::now_epoch()}, {"response", result}});
    return json_reply(base::json_bool(result, "ok") ? 200 : 400, result);
  }

  HttpResponse webhook(const HttpRequest& r, const std::string& channel) {
    const Json body = read_body_object(r);
    const std::string& token = channel == "feishu" ? s.feishu_token : s.qq_token;
    const std::string& secret = channel == "feishu" ? s.feishu_secret : s.qq_secret;
    if (token.empty() && secret.empty()) return refusal(401, "WEBHOOK_UNAUTHORIZED");
    if (!token.empty()) {
      std::string presented = base::trim(r.header("X-Webhook-Token"));
      if (presented.empty()) presented = trimmed_field(body, "token");
      if (presented.empty()) presented = base::trim(query_text(r, "token"));
      if (!base::equal_in_constant_time(presented, token)) return refusal(401, "WEBHOOK_UNAUTHORIZED");
    }
    const std::string timestamp = base::trim(r.header("X-Timestamp"));
    const std::string signature = base::trim(r.header("X-Signature"));
    if (!secret.empty()) {
      if (signature.empty() || (channel == "feishu" && timestamp.empty())) return refusal(401, "WEBHOOK_BAD_SIGNATURE");
      const std::string signed_bytes = channel == "feishu" ? timestamp + "\n" + r.body : r.body;
      if (!base::equal_in_constant_time(base::hmac_sha256_hex(secret, signed_bytes), signature))
        return refusal(401, "WEBHOOK_BAD_SIGNATURE");
    }
    if (!timestamp.empty()) {
      const auto ts = base::integer_from_text(timestamp);
      if (!ts || std::fabs(base::now_epoch() - static_cast<double>(*ts)) > s.webhook_max_skew_seconds)
        return refusal(401, "WEBHOOK_TIMESTAMP_INVALID");
    }
    const std::string nonce = base::trim(r.header("X-Nonce"));
    const std::string nonce_key = channel + ":" + nonce;
    const std::string signature_key = channel + ":" + signature;
    const bool signed_request = !secret.empty();
    if (!nonce.empty() || signed_request) {
      expire_all();
      if (!nonce.empty() && nonces->get(nonce_key)) return refusal(409, "WEBHOOK_REPLAY_DETECTED");
      if (signed_request && signatures->get(signature_key)) return refusal(409, "WEBHOOK_REPLAY_DETECTED");
    }
    if (channel == "feishu") {
      const std::string challenge = base::json_text(base::json_at(body, "challenge"));
      if (!challenge.empty()) return ok_reply(Json{{"challenge", base::json_at(body, "challenge")}});
    }
    auto [ok, normalised] =
        normalize_webhook(root, channel, body, std::map<std::string, std::string>{{"X-Tenant", r.header("X-Tenant")}});
    if (!ok) return refusal(400, base::json_text_or(normalised, "reason", "WEBHOOK_NORMALIZE_FAILED"));
    const std::string tenant = base::json_text(normalised.at("tenant_id"));
    if (!plain_or_empty(tenant)) return refusal(400, "INVALID_TENANT_ID");
    if (!rate_allowed(tenant, "webhook_" + channel)) return refusal(429, "RATE_LIMITED");
    Json result = apply_chat_command(root, base::json_text(normalised.at("role")),
                                     base::json_text(normalised.at("channel")), base::json_text(normalised.at("text")),
                                     base::json_truthy(normalised.at("approved")), tenant);
    const double now = base::now_epoch();
    if (!nonce.empty()) nonces->put(nonce_key, Json{{"ts", now}});
    if (signed_request) signatures->put(signature_key, Json{{"ts", now}});
    return json_reply(base::json_bool(result, "ok") ? 200 : 400, result);
  }

  HttpResponse stop_runtime(const std::string& tenant) {
    const auto update = core::update_runtime_state(root, tenant, [](Json& state, bool) {
      state["kill_switch"] = true;
      return true;
    });
    if (!update.saved) throw std::runtime_error("runtime state of tenant " + shown(tenant) + " could not be written");
    try {
      core::update_system_section(
          root, tenant, "runtime",
          Json{{"kill_switch", true}, {"kill_switch_updated_at", base::fmt_iso_utc(base::now())}}, "control_api",
          "kill_switch_enabled");
    } catch (const std::exception& e) {
      // The switch itself is set; the system-state event is a record of it.
      std::cerr << "[control_api] system state not updated: " << e.what() << std::endl;
    }
    return ok_reply(Json{{"ok", true}, {"tenant_id", shown(tenant)}, {"runtime", update.state}});
  }

  HttpResponse close_position(const Json& body) {
    // Only a named position is closed: a request without a ticket could be
    // read by the advisor as "close everything".
    std::optional<long long> ticket;
    const Json& t = base::json_at(body, "ticket");
    if (t.is_number_integer())
      ticket = t.get<long long>();
    else if (t.is_number_float() && std::floor(t.get<double>()) == t.get<double>())
      ticket = base::whole_part(t.get<double>());
    else if (t.is_string())
      ticket = base::integer_from_text(t.get<std::string>());
    if (!ticket || *ticket <= 0) return refusal(400, "TICKET_REQUIRED");
    std::string symbol = trimmed_field(body, "symbol");
    if (symbol.empty()) symbol = "XAUUSD";
    if (!upload::is_plain_name(symbol)) return refusal(400, "INVALID_SYMBOL");
    try {
      const fs::path to_ea = core::terminal_bridge_dir() / "to_ea";
      fs::create_directories(to_ea);
      Json request{{"action", std::string(core::to_text(core::Action::close))},
                   {"ticket", *ticket},
                   {"symbol", symbol},
                   {"timestamp", base::now_epoch()}};
      const fs::path file = to_ea / ("close_" + std::to_string(base::now_epoch_ms()) + ".request.json");
      if (!base::atomic_write_text(file, base::dump_line(request)))
        throw std::runtime_error("close request could not be written: " + file.string());
      return ok_reply(Json{{"ok", true}, {"message", "Close request sent"}, {"request", request}});
    } catch (const std::exception& e) {
      return json_reply(500, Json{{"ok", false}, {"reason", e.what()}});
    }
  }

  HttpResponse store_api_key(const Json& body) {
    const std::string key = trimmed_field(body, "api_key");
    if (key.empty()) return json_reply(400, Json{{"ok", false}, {"error", "api_key is required"}});
    if (!core::save_provider_api_key("deepseek", key))
      return json_reply(500, Json{{"ok", false}, {"error", "the provider key could not be stored"}});
    base::set_env("DEEPSEEK_API_KEY", key);
    return ok_reply(Json{{"ok", true}, {"configured", true}});
  }
};

ControlHandler::ControlHandler(ControlSettings settings, fs::path root, std::shared_ptr<auth::AccountStore> accounts)
    : settings_(std::move(settings)), impl_(std::make_unique<Impl>(settings_, std::move(root), std::move(accounts))) {}

ControlHandler::~ControlHandler() = default;

HttpResponse ControlHandler::handle(const HttpRequest& request) {
  try {
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (get || request.method == "POST") {
      if (auto answer = impl_->accounts.handle(request)) return *answer;
    }
    if (get) return impl_->get(request);
    if (request.method == "POST") return impl_->post(request);
    return refusal(404, "NOT_FOUND");
  } catch (const std::exception& e) {
    std::cerr << "[control_api] " << request.method << " " << request.path << " failed: " << e.what() << std::endl;
    HttpResponse closed;
    closed.status = kCloseUnanswered;
    return closed;
  }
}

dashboard::Router control_router(std::shared_ptr<ControlHandler> handler) {
  dashboard::Router router;
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    dashboard::Route route;
    route.method = method;
    route.pattern = "/{rest:path}";
    route.handler = [handler](const HttpRequest& r) { return handler->handle(r); };
    router.add(std::move(route));
  }
  return router;
}

dashboard::ServerOptions control_server_options() {
  dashboard::ServerOptions options;
  options.io_threads = 1;  // one request at a time
  options.worker_threads = 0;
  options.read_timeout_s = kReadTimeoutSeconds;
  options.refusal = [](int status, std::string_view) {
    return refusal(status, status == 413 ? "BODY_TOO_LARGE" : "HEADERS_TOO_LARGE");
  };
  return options;
}

int control_api_main(const std::vector<std::string>& args) {
  ControlSettings s;
  std::string token;
  CLI::App app{"Control server", args.empty() ? "control_api" : args[0]};
  app.add_option("--host", s.host, "listen host")->capture_default_str();
  app.add_option("--port", s.port, "listen port")->check(CLI::Range(0, 65535))->capture_default_str();
  app.add_option("--token", token, "control token (prefer CONTROL_API_TOKEN: options show in the process list)");
  app.add_option("--rate-limit-per-minute", s.rate_limit_per_minute, "tune and webhook requests per tenant and minute")
      ->capture_default_str();
  app.add_option("--idempotency-ttl-seconds", s.idempotency_ttl_seconds, "how long /tune replies are kept")
      ->capture_default_str();
  app.add_option("--webhook-max-skew-seconds", s.webhook_max_skew_seconds, "allowed webhook clock skew")
      ->capture_default_str();
  app.add_option("--webhook-nonce-ttl-seconds", s.webhook_nonce_ttl_seconds, "how long webhook nonces are kept")
      ->capture_default_str();
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  if (argv.empty()) argv.push_back("control_api");
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "error: " << e.what() << "\n";
    return 2;
  }
  s.token = !token.empty() ? token : base::get_env("CONTROL_API_TOKEN").value_or("");
  s.feishu_token = base::get_env("FEISHU_WEBHOOK_TOKEN").value_or("");
  s.feishu_secret = base::get_env("FEISHU_WEBHOOK_SECRET").value_or("");
  s.qq_token = base::get_env("QQ_WEBHOOK_TOKEN").value_or("");
  s.qq_secret = base::get_env("QQ_WEBHOOK_SECRET").value_or("");

  const fs::path root = core::get_app_dir();
  auto accounts =
      std::shared_ptr<auth::AccountStore>(auth::make_sqlite_account_store(root / "data" / "auth" / "accounts.db"));
  auto handler = std::make_shared<ControlHandler>(s, root, accounts);

  dashboard::HttpServer server(control_router(handler), nullptr, control_server_options());
  try {
    server.listen(s.host, static_cast<std::uint16_t>(s.port));
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  std::cout << base::dump_line(Json{{"ok", true}, {"host", s.host}, {"port", server.port()}}) << std::endl;
  server.run(/*stop_on_signals=*/true);
  return 0;
}

}  // namespace pelmora::control
