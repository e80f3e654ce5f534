#include "bridge/ea_order_path.hpp"

#include "bridge/bridge_paths.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/execution_report.hpp"
#include "bridge/intent.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"

namespace pelmora::bridge {

namespace {

bool zero_or_blank(const Json& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end() || it->is_null()) return true;
  if (it->is_string()) {
    const auto& t = it->get_ref<const std::string&>();
    if (base::trim(t).empty()) return true;
    auto d = base::number_from_text(t);
    return d && *d == 0.0;
  }
  if (it->is_number()) return it->get<double>() == 0.0;
  if (it->is_boolean()) return !it->get<bool>();
  return false;
}

// What the engine adds to a report it takes: the OPEN's snapshot when the
// report has none, this dispatch's intent id, and the effective ticket.
void complete_taken_report(Json& report, bool is_open, const Json& snapshot, const std::string& intent_id,
                           bool fix_ticket) {
  if (is_open) {
    auto snap = report.find("effective_param_snapshot");
    if (snap == report.end() || !snap->is_object()) report["effective_param_snapshot"] = snapshot;
  }
  report["intent_id"] = intent_id;
  if (fix_ticket && zero_or_blank(report, "ticket")) {
    long long t = report_ticket(report);
    if (t > 0) report["ticket"] = t;
  }
}

}  // namespace

fs::path ea_timeout_override_path(const fs::path& execution_report_path) {
  fs::path p = execution_report_path;
  p.replace_extension(".timeout");
  return p;
}

double ea_bridge_wait_limit(const std::optional<fs::path>& execution_report_path) {
  double limit = EA_BRIDGE_TIMEOUT_S;
  if (!execution_report_path || execution_report_path->empty()) return limit;
  fs::path override_file = ea_timeout_override_path(*execution_report_path);
  std::error_code ec;
  if (!fs::exists(override_file, ec)) return limit;
  auto text = base::read_text(override_file);
  if (!text) return limit;
  return base::finite_number_from_text(*text).value_or(limit);
}

Json dispatch_ea_bridge(Json& signal, const std::string& symbol,
                        const std::optional<fs::path>& execution_report_path, const fs::path& project_root,
                        const std::optional<std::string>& given_intent) {
  const std::string sid = signal_id_of(signal);
  if (sid.empty()) return make_execution_report("REJECTED", sid, "SIGNAL_ID_MISSING", base::now_epoch_ms());
  // The id names the request and report files: refuse anything that could
  // leave the bridge folders before a file is written or the store touched.
  if (!base::is_safe_name(sid)) return make_execution_report("REJECTED", sid, "SIGNAL_ID_INVALID", base::now_epoch_ms());

  const std::string intent = given_intent ? *given_intent : generate_intent_id(signal);
  IntentStore& store = intent_store();
  auto [start, cached] = store.try_start(intent);
  bool resume = false;
  if (start == IntentStart::duplicate_completed) {
    if (is_terminal_intent_report(base::json_str(*cached, "status"))) return *cached;
    resume = true;  // wait again for the same report; no second request
  } else if (start == IntentStart::duplicate_pending) {
    return intent_pending_report(intent);
  }

  try {
    const long long start_ms = base::now_epoch_ms();
    const std::string action = signal_action_of(signal);
    const std::string side = signal_side_of(signal);
    const bool is_open = action == "OPEN";
    Json snapshot;
    if (is_open) snapshot = ensure_effective_param_snapshot(signal);

    auto finish = [&](const std::string& status, const std::string& reason, bool cache = true) {
      Json extra = Json::object();
      if (is_open && status == "TIMEOUT") extra["effective_param_snapshot"] = snapshot;
      extra["intent_id"] = intent;
      Json r = make_execution_report(status, sid, reason, start_ms, extra);
      store.complete(intent, r, cache);
      return r;
    };

    if (action == "HOLD") return finish("RECONCILED", "HOLD_NO_ORDER");
    if (action != "OPEN" && action != "CLOSE" && action != "MODIFY")
      return finish("REJECTED", "UNSUPPORTED_ACTION:" + action);
    if (is_open && side != "BUY" && side != "SELL") return finish("REJECTED", "INVALID_SIDE:" + side);

    EaBridgePaths paths = ea_bridge_paths(project_root);
    Json payload;
    try {
      payload = build_ea_bridge_request_payload(sid, intent, symbol, signal);
    } catch (const EaRequestError& e) {
      return finish("REJECTED", e.code());
    }

    if (!resume) {
      if (!write_request_file(request_path(paths.to_ea, sid), payload, WriteMode::atomic)) {
        // Nothing reached the advisor: say so now instead of waiting for a
        // report that cannot come. Not cached, so a retry writes again.
        base::log_error("[ea_bridge] request write failed: " + sid);
        return finish("REJECTED", "EA_REQUEST_WRITE_FAILED", /*cache=*/false);
      }
      archive_request_copy(paths.archive, sid, payload);
    }

    const double limit = ea_bridge_wait_limit(execution_report_path);
    const double deadline = base::monotonic() + std::max(EA_BRIDGE_MIN_WAIT_S, limit);
    const fs::path report_file = response_path(paths.from_ea, sid, "report");
    while (base::monotonic() < deadline) {
      std::error_code ec;
      if (fs::exists(report_file, ec)) {
        // A report caught half-written is read again (3 tries) before it
        // counts as invalid, so a real fill is never archived unread.
        std::optional<Json> report = read_advisor_report(report_file, 3);
        if (report || fs::exists(report_file, ec)) {
          if (!report || !report->is_object()) {
            Json bad = Json::object();
            bad["signal_id"] = sid;
            bad["status"] = "TIMEOUT";
            bad["reason"] = "EA_REPORT_INVALID_JSON";
            bad["ts"] = base::fmt_iso_utc(base::now());
            report = std::move(bad);
          }
          complete_taken_report(*report, is_open, snapshot, intent, true);
          archive_move_report(report_file, paths.archive);
          store.complete(intent, *report, true);
          return *report;
        }
      }
      if (execution_report_path && !execution_report_path->empty()) {
        auto inbox = base::read_json(*execution_report_path);
        if (inbox && inbox->is_object() && inbox->contains("signal_id") && signal_id_of(*inbox) == sid) {
          complete_taken_report(*inbox, is_open, snapshot, intent, false);
          store.complete(intent, *inbox, true);
          return *inbox;
        }
      }
      base::sleep_for(EA_BRIDGE_POLL_S);
    }

    Json stat = Json::object();
    stat["signal_id"] = sid;
    stat["status"] = "TIMEOUT";
    stat["reason"] = "EA_BRIDGE_TIMEOUT";
    stat["ts"] = base::fmt_iso_utc(base::now());
    stat["retries"] = 0;
    log_exec_stat(project_root, stat);
    return finish("TIMEOUT", "EA_BRIDGE_TIMEOUT");
  } catch (...) {
    // A raised error leaves no intent pending for the next five minutes.
    if (!resume) store.complete(intent, Json::object(), false);
    throw;
  }
}

}  // namespace pelmora::bridge
