#include "control/control_server.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/request_policy.hpp"
#include "base/text.hpp"
#include "control/chat_tuning.hpp"
#include "control/config_snapshot.hpp"
#include "control/control_views.hpp"
#include "control/upload/upload_files.hpp"
#include "core/app_paths.hpp"
#include "core/system_bus.hpp"
#include "core/tenant_manager.hpp"
#include "ops/health_report.hpp"
#include "ops/telemetry.hpp"

namespace pelmora::control {

namespace fs = std::filesystem;

namespace {

// How long a connection may take to send its request.
constexpr double kReadTimeoutSeconds = 10.0;
// Commands run on the workers, one at a time: a command waits this long for
// the one before it, and each lock a command takes (the claims file, the
// provider keys, the rules, the journals) this long for another process;
// past it the command is answered 503 and changes nothing.
constexpr double kCommandWaitSeconds = 5.0;
// Threads that accept and answer; workers for slow requests and the
// requests they may keep waiting (beyond it: 503).
constexpr int kAnswerThreads = 4;
constexpr int kWorkerThreads = 4;
constexpr std::size_t kWorkerQueue = 512;

// Requests run on several threads (reads beside commands): every call
// takes the store's lock.
class MemoryStore final : public TimedStore {
 public:
  std::optional<Json> get(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, Json value) override {
    std::lock_guard lock(mutex_);
    entries_[key] = std::move(value);
  }
  void drop_older_than(double cutoff) override {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& kv) { return base::json_num(kv.second, "ts") < cutoff; });
  }
  std::size_t size() const override {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  std::vector<std::string> keys() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_) out.push_back(k);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json> entries_;
};

}  // namespace

// The full health report (about 60 ms to build) is built by one request at
// a time, off the thread that answers, and kept kFreshSeconds: requests
// that arrive meanwhile share the answer being built, and later ones get
// the kept answer at once. The report with the disk probe is kept apart.
class ControlHealthCache {
 public:
  static constexpr double kFreshSeconds = 2.0;

  // True while a kept answer is fresh.
  bool fresh(bool disk) const {
    std::lock_guard lock(mutex_);
    const Slot& s = slots_[disk ? 1 : 0];
    return s.answer && base::monotonic() - s.built_at < kFreshSeconds;
  }

  // The fresh answer, building it (or waiting for the build under way). A
  // thread that answers requests (it carries the answering lock bound) never
  // builds or waits: it was routed here because the kept answer was fresh,
  // and takes the kept answer even when it turned stale a moment ago; a
  // worker builds the next one.
  HttpResponse get(bool disk) {
    std::shared_future<HttpResponse> pending;
    std::promise<HttpResponse> mine;
    {
      std::lock_guard lock(mutex_);
      Slot& s = slots_[disk ? 1 : 0];
      if (s.answer && base::monotonic() - s.built_at < kFreshSeconds) return *s.answer;
      if (s.answer && on_answering_thread()) return *s.answer;
      if (s.building.valid()) {
        pending = s.building;
      } else {
        s.building = mine.get_future().share();
      }
    }
    if (pending.valid()) return pending.get();
    HttpResponse answer = build(disk);
    {
      std::lock_guard lock(mutex_);
      Slot& s = slots_[disk ? 1 : 0];
      if (answer.status == 200) {
        s.answer = answer;
        s.built_at = base::monotonic();
      }
      s.building = {};
    }
    mine.set_value(answer);
    return answer;
  }

 private:
  static bool on_answering_thread() {
    const std::optional<double> bound = base::lock_wait_bound();
    return bound && *bound <= base::kAnsweringLockWaitSeconds;
  }

  HttpResponse build(bool disk) {
    // The two reports are never built at the same time: the probes share
    // their files and processes.
    std::lock_guard one_build(build_mutex_);
    try {
      return json_reply(200, ops::get_full_health(disk));
    } catch (const std::exception& e) {
      std::cerr << "[control_api] health report failed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "[control_api] health report failed" << std::endl;
    }
    return json_reply(500, Json{{"ok", false}, {"error", "Health module not available"}});
  }

  struct Slot {
    std::optional<HttpResponse> answer;
    double built_at = 0.0;
    std::shared_future<HttpResponse> building;
  };
  mutable std::mutex mutex_;
  std::mutex build_mutex_;
  Slot slots_[2];
};

namespace {

// Answers from the shared request policy's refusals, in the server's form.
HttpResponse policy_refusal(base::RequestRefusal why) {
  switch (why) {
    case base::RequestRefusal::host: return refusal(403, "HOST_NOT_ALLOWED", base::refusal_text(why));
    case base::RequestRefusal::origin: return refusal(403, "ORIGIN_NOT_ALLOWED", base::refusal_text(why));
    case base::RequestRefusal::content_type:
      return refusal(415, "UNSUPPORTED_MEDIA_TYPE", base::refusal_text(why));
  }
  return refusal(403, "FORBIDDEN");
}

// The commands that change a tenant's or the advisor's state (all but the
// kill switch): they take the command order and locks other processes
// hold, so they run on the workers.
bool is_command(const HttpRequest& r) {
  if (r.method != "POST") return false;
  const std::string& p = r.path;
  return p == "/tune" || p == "/positions/close" || p == "/config/api-key" || p.starts_with("/config/snapshot/");
}

// A lock held elsewhere past its wait: 503 with the lock's name; nothing
// was changed.
HttpResponse lock_busy(const base::LockTimeout& e) {
  return refusal(503, "LOCK_BUSY",
                 e.path().filename().string() + " is held by another process; nothing was changed, try again");
}

// The routes whose reads take time (files, ledgers, reports): served off
// the thread that answers.
bool is_slow_read(const HttpRequest& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  const std::string& p = r.path;
  return p == "/runtime/metrics" || p == "/audit/export" || p == "/telemetry/errors" || p == "/positions" ||
         p.starts_with("/data_pipeline/");
}

HttpResponse ok_reply(Json body) { return json_reply(200, body); }

// Records kept beside a change that is durable already (the system state's
// section and event of a kill switch), written in order on a thread of their
// own, so that the answer waits on the change's one synced write alone. At
// most kSystemRecordQueue records wait; one past that is said and dropped
// (the change it records stands). The destructor writes what waits, then
// joins the thread.
class SystemRecordWriter {
 public:
  static constexpr std::size_t kSystemRecordQueue = 64;

  SystemRecordWriter() : thread_([this] { run(); }) {}
  ~SystemRecordWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  SystemRecordWriter(const SystemRecordWriter&) = delete;
  SystemRecordWriter& operator=(const SystemRecordWriter&) = delete;

  void post(std::string what, std::function<void()> write) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() >= kSystemRecordQueue) {
        std::cerr << "[control_api] system state record dropped (" << kSystemRecordQueue
                  << " records wait already): " << what << std::endl;
        return;
      }
      waiting_.push_back(Record{std::move(what), std::move(write)});
    }
    wake_.notify_one();
  }

  // Waits until every record posted before the call is written (tests).
  void drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return waiting_.empty() && !writing_; });
  }

 private:
  struct Record {
    std::string what;
    std::function<void()> write;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // stopping, nothing left to write
      Record record = std::move(waiting_.front());
      waiting_.pop_front();
      writing_ = true;
      lock.unlock();
      try {
        record.write();
      } catch (const std::exception& e) {
        // The change itself stands; its record is what failed.
        std::cerr << "[control_api] system state not updated (" << record.what << "): " << e.what() << std::endl;
      }
      lock.lock();
      writing_ = false;
      if (waiting_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Record> waiting_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TimedStore> make_memory_store() { return std::make_unique<MemoryStore>(); }

struct ControlHandler::Impl {
  const ControlSettings& s;
  fs::path root;
  auth::AccountRoutes accounts;
  base::HostOriginPolicy hosts;
  ControlHealthCache health;
  // Commands that change a tenant's state run one at a time, in the order
  // they take this lock (each waits at most kCommandWaitSeconds); reads and
  // password hashes run beside them.
  std::timed_mutex commands;
  std::unique_ptr<TimedStore> rate = make_memory_store();
  std::unique_ptr<TimedStore> idempotency = make_memory_store();
  std::unique_ptr<TimedStore> nonces = make_memory_store();
  // Webhook signatures seen lately: a signed request replayed with a fresh
  // nonce (or without one) is refused.
  std::unique_ptr<TimedStore> signatures = make_memory_store();
  // Last, so it is ended (its waiting records written) before the rest.
  SystemRecordWriter records;

  Impl(const ControlSettings& settings, fs::path r, std::shared_ptr<auth::AccountStore> store)
      : s(settings), root(std::move(r)), accounts(std::move(store)), hosts(settings.host) {}

  // The shared request policy: Host, Origin, and a JSON content type for a
  // request that has a body.
  std::optional<HttpResponse> policy_check(const HttpRequest& r) const {
    if (auto why = hosts.check(r.method, r.header("Host"), r.header("Origin"))) return policy_refusal(*why);
    if (r.method == "POST") {
      if (auto why = base::check_json_body(r.body, r.header("Content-Type"))) return policy_refusal(*why);
    }
    return std::nullopt;
  }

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
    const std::string key = views::shown_tenant(tenant) + ":" + endpoint + ":" + std::to_string(minute);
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
    if (!views::plain_or_empty(t)) return std::nullopt;
    return t;
  }

  // ---- GET ----

  HttpResponse get(const HttpRequest& r) {
    const std::string& p = r.path;
    if (p == "/health") return ok_reply(Json{{"ok", true}, {"service", "gold-control-api"}});
    if (p == "/health/full") return health.get(views::query_text(r, "disk") == "1");
    if (p == "/config/api-key") return views::api_key_status();
    if (!token_ok(r)) return refusal(401, "UNAUTHORIZED");
    if (p == "/runtime") {
      const std::string t = base::trim(r.header("X-Tenant"));
      if (!views::plain_or_empty(t)) return refusal(400, "INVALID_TENANT_ID");
      return ok_reply(
          Json{{"ok", true}, {"tenant_id", views::shown_tenant(t)}, {"runtime", core::load_runtime_state(root, t)}});
    }
    if (p == "/runtime/tenants") {
      Json names = Json::array();
      for (const auto& n : core::list_tenants(root)) names.push_back(n);
      return ok_reply(Json{{"ok", true}, {"tenants", names}});
    }
    if (p == "/runtime/metrics") {
      const std::string t = base::trim(views::query_text(r, "tenant_id"));
      if (!views::plain_or_empty(t)) return refusal(400, "INVALID_TENANT_ID");
      std::size_t rate_keys = 0;
      const std::string prefix = views::shown_tenant(t) + ":";
      for (const auto& k : rate->keys())
        if (k.starts_with(prefix)) ++rate_keys;
      return views::tenant_metrics(root, t,
                                   Json{{"rate_keys", rate_keys},
                                        {"idempotency_cache_size", idempotency->size()},
                                        {"webhook_nonce_cache_size", nonces->size()}});
    }
    if (p == "/audit/export") return views::audit_export(root, r);
    if (p == "/telemetry/errors") {
      auto it = r.query.find("limit");
      long long limit = 50;
      if (it != r.query.end()) {
        auto n = base::integer_from_text(it->second);
        if (!n) throw BadRequest("INVALID_QUERY", "limit is not a whole number");
        limit = std::max(0LL, *n);
      }
      try {
        Json errors = Json::array();
        for (auto& e : ops::get_error_report(static_cast<std::size_t>(limit), views::query_text(r, "type")))
          errors.push_back(std::move(e));
        return ok_reply(Json{{"ok", true}, {"errors", errors}, {"stats", ops::get_error_stats()}});
      } catch (const std::exception& e) {
        std::cerr << "[control_api] telemetry failed: " << e.what() << std::endl;
        return json_reply(500, Json{{"ok", false}, {"error", "Telemetry module not available"}});
      }
    }
    if (p == "/positions") return views::open_positions();
    if (p.starts_with("/data_pipeline/")) return views::data_pipeline(r);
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
    // The kill switch waits behind no other command: it takes only the
    // runtime state's own lock, which its writers hold for one bounded read
    // and one write, and answers on the thread that took the request.
    if (p == "/runtime/stop") {
      const auto tenant = tenant_of(r, body);
      if (!tenant) return refusal(400, "INVALID_TENANT_ID");
      return stop_runtime(*tenant);
    }
    const auto ordered = take_command_turn();
    if (!ordered) return command_busy();
    const base::LockWaitBound bounded(kCommandWaitSeconds);
    if (p == "/positions/close") return views::close_position(body);
    if (p == "/config/api-key") return views::store_api_key(body);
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
    const auto ordered = take_command_turn();
    if (!ordered) return command_busy();
    const base::LockWaitBound bounded(kCommandWaitSeconds);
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
      if (presented.empty()) presented = base::trim(views::query_text(r, "token"));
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
    const auto ordered = take_command_turn();
    if (!ordered) return command_busy();
    const base::LockWaitBound bounded(kCommandWaitSeconds);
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
    if (!views::plain_or_empty(tenant)) return refusal(400, "INVALID_TENANT_ID");
    if (!rate_allowed(tenant, "webhook_" + channel)) return refusal(429, "RATE_LIMITED");
    Json result = apply_chat_command(root, base::json_text(normalised.at("role")),
                                     base::json_text(normalised.at("channel")), base::json_text(normalised.at("text")),
                                     base::json_truthy(normalised.at("approved")), tenant);
    const double now = base::now_epoch();
    if (!nonce.empty()) nonces->put(nonce_key, Json{{"ts", now}});
    if (signed_request) signatures->put(signature_key, Json{{"ts", now}});
    return json_reply(base::json_bool(result, "ok") ? 200 : 400, result);
  }

  // This command's turn in the order of commands; absent when the command
  // before it held the turn past kCommandWaitSeconds.
  std::optional<std::unique_lock<std::timed_mutex>> take_command_turn() {
    std::unique_lock turn(commands, std::defer_lock);
    if (!turn.try_lock_for(std::chrono::duration<double>(kCommandWaitSeconds))) return std::nullopt;
    return turn;
  }
  static HttpResponse command_busy() {
    return refusal(503, "COMMAND_BUSY", "another command is still running; nothing was changed, try again");
  }

  HttpResponse stop_runtime(const std::string& tenant) {
    core::RuntimeStateUpdate update;
    try {
      // The runtime state's lock waits at most the answering bound, on
      // whatever thread the kill switch runs.
      const base::LockWaitBound answering(base::kAnsweringLockWaitSeconds);
      update = core::update_runtime_state(root, tenant, [](Json& state, bool) {
        state["kill_switch"] = true;
        return true;
      });
    } catch (const base::LockTimeout& e) {
      std::cerr << "[control_api] kill switch not set: " << e.what() << std::endl;
      return refusal(503, "RUNTIME_STATE_LOCKED",
                     "the runtime state of tenant " + views::shown_tenant(tenant) +
                         " is locked by another process; the kill switch was not set, try again");
    }
    if (!update.saved)
      throw std::runtime_error("runtime state of tenant " + views::shown_tenant(tenant) + " could not be written");
    // The switch is durable now; the system state's record of it follows
    // off the answering path.
    records.post("kill switch of tenant " + views::shown_tenant(tenant),
                 [root = root, tenant, at = base::fmt_iso_utc(base::now())] {
                   core::update_system_section(root, tenant, "runtime",
                                               Json{{"kill_switch", true}, {"kill_switch_updated_at", at}},
                                               "control_api", "kill_switch_enabled");
                 });
    return ok_reply(Json{{"ok", true}, {"tenant_id", views::shown_tenant(tenant)}, {"runtime", update.state}});
  }
};

ControlHandler::ControlHandler(ControlSettings settings, fs::path root, std::shared_ptr<auth::AccountStore> accounts)
    : settings_(std::move(settings)), impl_(std::make_unique<Impl>(settings_, std::move(root), std::move(accounts))) {}

ControlHandler::~ControlHandler() = default;

void ControlHandler::wait_for_records() { impl_->records.drain(); }

HttpResponse ControlHandler::handle(const HttpRequest& request) {
  try {
    if (auto refused = impl_->policy_check(request)) return *refused;
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (get || request.method == "POST") {
      if (auto answer = impl_->accounts.handle(request)) return *answer;
    }
    if (get) return impl_->get(request);
    if (request.method == "POST") return impl_->post(request);
    return refusal(404, "NOT_FOUND");
  } catch (const base::LockTimeout& e) {
    std::cerr << "[control_api] " << request.method << " " << request.path << " busy: " << e.what() << std::endl;
    return lock_busy(e);
  } catch (const BadRequest& e) {
    // The account routes answer in their own form (`error`, `message`).
    if (request.path.starts_with("/auth/"))
      return json_reply(400, Json{{"ok", false}, {"error", e.reason()}, {"message", e.what()}, {"detail", e.what()}});
    return refusal(400, e.reason(), e.what());
  } catch (const std::exception& e) {
    std::cerr << "[control_api] " << request.method << " " << request.path << " failed: " << e.what() << std::endl;
    return refusal(500, "INTERNAL_ERROR", "the request failed on the server; its error is in the server's log");
  }
}

bool ControlHandler::runs_on_worker(const HttpRequest& request) const {
  if (impl_->policy_check(request)) return false;
  if (request.path == "/health/full")
    return (request.method == "GET" || request.method == "HEAD") &&
           !impl_->health.fresh(views::query_text(request, "disk") == "1");
  // A webhook's signature check, parse and chat command work on a worker.
  if (request.method == "POST" && request.path.starts_with("/webhook/")) return true;
  // A command waits for the one before it and for other processes' locks;
  // without the token it is refused at once, on the thread that answers.
  if (is_command(request) && impl_->token_ok(request)) return true;
  return impl_->accounts.is_slow(request) || is_slow_read(request);
}

dashboard::Router control_router(std::shared_ptr<ControlHandler> handler) {
  dashboard::Router router;
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    dashboard::Route route;
    route.method = method;
    route.pattern = "/{rest:path}";
    route.handler = [handler](const HttpRequest& r) { return handler->handle(r); };
    route.blocking_when = [handler](const HttpRequest& r) { return handler->runs_on_worker(r); };
    router.add(std::move(route));
  }
  return router;
}

std::size_t ControlHandler::body_limit(const HttpRequest& head) const {
  // A caller with the token may send the shared limit; anyone else (logins,
  // webhooks, health checks, wrong tokens) only a small body, so reading
  // theirs costs the answering threads nothing.
  if (impl_->token_ok(head)) return base::kMaxRequestBodyBytes;
  return head.path.starts_with("/webhook/") ? kOpenWebhookBodyBytes : kOpenRouteBodyBytes;
}

dashboard::ServerOptions control_server_options(std::shared_ptr<ControlHandler> handler) {
  dashboard::ServerOptions options;
  // The threads that accept and answer never wait on slow work: password
  // hashes, the health report and file-heavy reads go to the workers.
  options.io_threads = kAnswerThreads;
  options.worker_threads = kWorkerThreads;
  options.worker_queue = kWorkerQueue;
  options.read_timeout_s = kReadTimeoutSeconds;
  options.body_limit = [handler](const HttpRequest& head) { return handler->body_limit(head); };
  options.refusal = [](int status, std::string_view) {
    return refusal(status, status == 413 ? "BODY_TOO_LARGE" : "HEADERS_TOO_LARGE");
  };
  return options;
}

}  // namespace pelmora::control
