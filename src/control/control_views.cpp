/*
 * Answers the control server's report routes by reading files and modules on demand and shaping
 * what they give into JSON; the functions here keep no state between requests. Reports prefer an
 * empty but well-formed reply to an error when a source file does not exist yet, while exceptions
 * in most of them become a 500. The two writing functions check their input first and touch shared
 * state afterwards. A close must be claimed before its request is published, and the claim is
 * given back if publishing fails.
 */
#include "control/control_views.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_lock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/execution_metrics.hpp"
#include "bridge/pending_close.hpp"
#include "control/upload/async_uploader.hpp"
#include "control/upload/event_capture.hpp"
#include "control/upload/upload_files.hpp"
#include "control/upload/upload_monitor.hpp"
#include "core/data_layer.hpp"
#include "core/mt5_discovery.hpp"
#include "core/provider_keys.hpp"
#include "core/tenant_manager.hpp"
#include "core/trading_types.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::control::views {

namespace fs = std::filesystem;

namespace {

// Text a configuration can carry before a real key is entered; api_key_status counts it as no key.
constexpr const char* kDeepseekPlaceholder = "YOUR_DEEPSEEK_API_KEY_HERE";

// A 200 reply.
HttpResponse report(Json body) { return json_reply(200, body); }

// A query value read as a whole number; absent when it is not one.
std::optional<long long> query_whole(const HttpRequest& r, const char* name) {
  // A missing parameter and one that is no whole number look the same to callers, which then fall
  // back to their own default through value_or.
  auto it = r.query.find(name);
  if (it == r.query.end()) return std::nullopt;
  return base::integer_from_text(it->second);
}

// The timestamp of an audit line in epoch seconds; 0 when unreadable.
double stamp_seconds(const std::string& text) {
  auto t = base::parse_iso(text);
  return t ? base::to_epoch(*t) : 0.0;
}

}  // namespace

std::string shown_tenant(const std::string& tenant) { return tenant.empty() ? "default" : tenant; }

bool plain_or_empty(const std::string& id) { return id.empty() || upload::is_plain_name(id); }

std::string query_text(const HttpRequest& r, const char* name) {
  auto it = r.query.find(name);
  return it == r.query.end() ? "" : it->second;
}

// Configured means that the deepseek entry holds text other than the placeholder. If loading the
// providers throws, the reply is a 500 with the message, so a caller can tell that from a missing
// key.
HttpResponse api_key_status() {
  try {
    const Json providers = llm::load_llm_providers();
    const std::string key = base::json_text(base::json_at(base::json_at(providers, "deepseek"), "apiKey"));
    const bool configured = !key.empty() && key != kDeepseekPlaceholder;
    std::string masked;
    if (configured && key.size() >= 12) {
      masked.assign(key, 0, 8);
      masked.append("****");
      masked.append(key, key.size() - 4, 4);
    }
    return report(Json{{"ok", true}, {"configured", configured}, {"masked", masked}});
  } catch (const std::exception& e) {
    return json_reply(500, Json{{"ok", false}, {"error", e.what()}});
  }
}

// Turns the aggregate of build_tenant_metrics into the reply's layout. A failed aggregate is
// logged and the reply stays 200, so monitoring still gets the cache counts and the tenant.
HttpResponse tenant_metrics(const fs::path& root, const std::string& t, Json cache) {
  Json agg = Json::object();
  try {
    agg = bridge::build_tenant_metrics(root, t);
  } catch (const std::exception& e) {
    // The metrics are a report: without the aggregate they show empty maps.
    std::cerr << "[control_api] tenant metrics failed: " << e.what() << std::endl;
  }
  const Json execution = base::json_map_at(agg, "execution");
  // The gates are evaluated on the same execution map the reply shows, and `rollbacks_pending` is
  // the number of triggers they return.
  const Json triggers = bridge::evaluate_rollback_gates(execution);
  // value() in nlohmann's library works on objects only, so `decision` has to be a map; a rate
  // missing from it is then reported as 0.
  const Json decision = base::json_map_at(agg, "decision");
  Json m{{"tenant_id", shown_tenant(t)},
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
         {"cache", std::move(cache)}};
  return report(Json{{"ok", true}, {"metrics", m}});
}

// Reads the tenant's whole audit file, cuts a window of lines out of it and only then applies the
// category and time filters. A filtered export can therefore return fewer records than `limit`,
// although older matches exist outside the window.
HttpResponse audit_export(const fs::path& root, const HttpRequest& r) {
  const std::string t = base::trim(query_text(r, "tenant_id"));
  // The id goes into the audit file's path below, so it is checked before the path is built.
  if (!plain_or_empty(t)) return refusal(400, "INVALID_TENANT_ID");
  // An absent or unreadable limit gives 100; 0 becomes 1 and 5000 becomes 2000.
  const long long limit = std::clamp(query_whole(r, "limit").value_or(100), 1LL, 2000LL);
  const long long offset = std::max(0LL, query_whole(r, "offset").value_or(0));
  const std::string category = query_text(r, "category");
  // Both bounds are epoch seconds, and 0 or a negative value switches that bound off.
  const long long since = query_whole(r, "since_ts").value_or(0);
  const long long until = query_whole(r, "until_ts").value_or(0);
  const fs::path path = core::get_audit_path(root, t);
  std::error_code ec;
  // No file means nothing was audited yet, which is a normal empty answer. This reply has no
  // `total_lines`, `offset` or `limit`.
  if (!fs::exists(path, ec))
    return report(Json{{"ok", true}, {"tenant_id", shown_tenant(t)}, {"records", Json::array()}});
  const std::string text = base::read_text(path).value_or("");
  // The views point into `text`, so it must stay alive and unchanged until the last line is
  // parsed.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts: "a\nb" and "a\nb\n" both give two lines.
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  // Capped at the number of lines, so an offset past the end leaves an empty window and the
  // subtraction below cannot wrap around.
  const std::size_t cut = std::min<std::size_t>(static_cast<std::size_t>(offset), lines.size());
  const std::size_t total = lines.size() - cut;
  const std::size_t first = cut + (total > static_cast<std::size_t>(limit) ? total - limit : 0);
  Json records = Json::array();
  for (std::size_t i = first; i < lines.size(); ++i) {
    auto parsed = base::parse_bounded_json(lines[i]);
    // A line that does not parse is passed over but has used up its place in the window.
    if (!parsed.value) continue;
    const Json& rec = *parsed.value;
    // With a category set, records that are not objects are left out, since they have no intent to
    // compare.
    if (!category.empty() && !(rec.is_object() && base::json_text(base::json_at(rec, "intent")) == category)) continue;
    const std::string ts = rec.is_object() ? base::json_text(base::json_at(rec, "timestamp")) : "";
    // A record without a timestamp passes both bounds. An unreadable one counts as 0, so
    // `since_ts` drops it and `until_ts` lets it through. Both bounds are inclusive.
    if (!ts.empty()) {
      const double when = stamp_seconds(ts);
      if (since > 0 && when < static_cast<double>(since)) continue;
      if (until > 0 && when > static_cast<double>(until)) continue;
    }
    records.push_back(rec);
  }
  return report(Json{{"ok", true},
                     {"tenant_id", shown_tenant(t)},
                     {"records", records},
                     {"total_lines", total},
                     {"offset", offset},
                     {"limit", limit}});
}

// The advisor's status file is the source. A missing or unusable file still answers 200 with no
// positions, so a client has to look at `updated` to tell "file not found" or "unknown" from an
// account without positions.
HttpResponse open_positions() {
  try {
    const fs::path status = core::terminal_bridge_dir() / "terminal_status.json";
    std::error_code ec;
    if (!fs::exists(status, ec))
      return report(Json{{"ok", true}, {"positions", Json::array()}, {"count", 0}, {"updated", "file not found"}});
    // The size limit is 8 << 20, or 8388608 bytes; a file that gives no value or is not an object
    // takes the "unknown" reply below.
    auto parsed =
        base::read_bounded_json(status, base::JsonLimits{.max_bytes = std::size_t{8} << 20}, base::LenientOptions{});
    if (!parsed.value || !parsed.value->is_object())
      return report(Json{{"ok", true}, {"positions", Json::array()}, {"count", 0}, {"updated", "unknown"}});
    const Json& st = *parsed.value;
    Json list = base::json_at(st, "positions");
    // Anything but a list is shown as an empty one, so `positions` is an array in each 200 reply
    // and `count` matches its length.
    if (!list.is_array()) list = Json::array();
    const std::size_t count = list.size();
    return report(Json{{"ok", true},
                       {"positions", list},
                       {"count", count},
                       {"updated", base::json_text_or(st, "updated", "unknown")}});
  } catch (const std::exception& e) {
    return json_reply(500, Json{{"ok", false}, {"reason", e.what()}});
  }
}

// Routes by exact path, and each known path returns from inside the try. The 404 at the end is
// thus reached for unknown paths only, while an exception in the upload code becomes a 500.
HttpResponse data_pipeline(const HttpRequest& r) {
  const std::string& p = r.path;
  try {
    if (p == "/data_pipeline/status") return report(upload::get_pipeline_status());
    if (p == "/data_pipeline/upload_status")
      return report(upload::get_upload_status(core::trading_ledger_path(), upload::capture_cursor_path()));
    if (p == "/data_pipeline/quality") {
      // Quality is judged on the events captured for this request, not on a stored batch.
      const auto capture = upload::get_new_trade_events(core::trading_ledger_path(), upload::capture_cursor_path(), 20);
      return report(upload::validate_batch(capture.rows));
    }
    if (p == "/data_pipeline/progress") {
      const std::string batch = query_text(r, "batch_id");
      // With a `batch_id` the reply is that batch's progress, or 404 when it is unknown; without
      // one it is the uploader's circuit and batcher state.
      if (!batch.empty()) {
        std::string tenant = query_text(r, "tenant_id");
        if (tenant.empty()) tenant = "default";
        auto progress = upload::get_upload_progress(tenant, batch);
        if (!progress) return refusal(404, "batch_not_found");
        return report(*progress);
      }
      const Json circuit = upload::check_upload_circuit();
      return report(Json{{"circuit", base::json_at(circuit, "circuit")},
                         {"adaptive_batcher", base::json_at(circuit, "batcher")}});
    }
    if (p == "/data_pipeline/circuit") return report(upload::check_upload_circuit());
  } catch (const std::exception& e) {
    return json_reply(500, Json{{"ok", false}, {"reason", e.what()}});
  }
  return refusal(404, "NOT_FOUND");
}

// Runs in a fixed order: validate, claim the ticket, publish the request file. Refusals for bad
// input come before the claim, so they leave nothing to undo.
HttpResponse close_position(const Json& body) {
  // Only a named position is closed: a request without a ticket could be
  // read by the advisor as "close everything".
  std::optional<long long> ticket;
  const Json& t = base::json_at(body, "ticket");
  // Accepts 12345, 12345.0 and "12345" as the same ticket. A fraction such as 123.5, or a boolean,
  // matches no branch and leaves `ticket` unset.
  if (t.is_number_integer())
    ticket = t.get<long long>();
  else if (t.is_number_float() && std::floor(t.get<double>()) == t.get<double>())
    ticket = base::whole_part(t.get<double>());
  else if (t.is_string())
    ticket = base::integer_from_text(t.get<std::string>());
  // Separates a ticket that was not given (null or blank text) from one that was given but is
  // unusable, so the caller gets the fitting reason code.
  const bool absent = t.is_null() || (t.is_string() && base::trim(t.get<std::string>()).empty());
  if (absent) return refusal(400, "TICKET_REQUIRED");
  if (!ticket || *ticket <= 0) return refusal(400, "INVALID_TICKET", "ticket must be a positive whole number");
  std::string symbol = trimmed_field(body, "symbol");
  // The ticket decides which position is meant; a request without a symbol gets this default.
  if (symbol.empty()) symbol = "XAUUSD";
  if (!upload::is_plain_name(symbol)) return refusal(400, "INVALID_SYMBOL");
  // One live close per position: a close of this ticket already waiting
  // for its report (from the daemon's exit pass, a panic, a strategy or an
  // earlier call here) is that position's close; no second request.
  const std::string request_id = bridge::control_close_request_id();
  // A returned value is the claim already held on this ticket; its signal id and origin go into
  // the 409 reply. An empty result means the claim is now ours.
  if (const auto held = bridge::claim_close(*ticket, request_id, "control_server"))
    return json_reply(409, Json{{"ok", false},
                                {"reason", "CLOSE_PENDING"},
                                {"close_pending", true},
                                {"ticket", *ticket},
                                {"pending_signal_id", held->signal_id},
                                {"pending_origin", held->origin},
                                {"message", "A close of this position is already pending (" + held->signal_id +
                                                "); no second request was written"}});
  try {
    const fs::path to_ea = core::bridge_to_ea_dir();
    Json request{{"action", std::string(core::to_text(core::Action::close))},
                 {"ticket", *ticket},
                 {"symbol", symbol},
                 {"timestamp", base::now_epoch()}};
    // A false return is turned into an exception so that it takes the same path as other failures
    // and the claim is released.
    if (!bridge::publish_new_request(to_ea, request_id, request))
      throw std::runtime_error("close request could not be written: " + (to_ea / (request_id + ".request.json")).string());
    return report(Json{{"ok", true}, {"message", "Close request sent"}, {"request", request}});
  } catch (const std::exception& e) {
    // Without this the ticket would stay claimed with no request behind it, and later closes would
    // be answered with CLOSE_PENDING. After a success the claim is deliberately left in place.
    bridge::release_close(*ticket);
    return json_reply(500, Json{{"ok", false}, {"reason", e.what()}});
  }
}

HttpResponse store_api_key(const Json& body) {
  const std::string key = trimmed_field(body, "api_key");
  if (key.empty()) return json_reply(400, Json{{"ok", false}, {"error", "api_key is required"}});
  const core::SettingsUpdate saved = core::save_provider_api_key("deepseek", key);
  // The key store's lock held elsewhere past the command's wait: answered
  // as every busy lock is (503, nothing changed).
  if (saved.outcome == core::SettingsUpdate::Outcome::busy) throw base::LockTimeout(saved.error, saved.busy_lock);
  // Returning here leaves the environment as it was, so the running process does not take up a key
  // that was not stored.
  if (!saved.written())
    return json_reply(500, Json{{"ok", false}, {"error", "the provider key could not be stored"}});
  // Updates this process too, so code reading the variable from now on sees the new key without a
  // restart.
  base::set_env("DEEPSEEK_API_KEY", key);
  return report(Json{{"ok", true}, {"configured", true}});
}

}  // namespace pelmora::control::views
