#include "bridge/ea_order_path.hpp"

#include "base/clock.hpp"
#include "base/file_arrival_watch.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "bridge/bridge_paths.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/execution_report.hpp"
#include "bridge/intent.hpp"

namespace pelmora::bridge {

namespace {

// What the engine adds to a report it takes: the OPEN's snapshot when the
// report has no snapshot map, this dispatch's intent id, and (for an advisor
// report) the effective ticket when `ticket` is empty or 0. Keys the report
// lacked go last, in that order.
void complete_taken_report(ExecutionReport& report, bool is_open, const Json& snapshot, const std::string& intent_id,
                           bool fix_ticket) {
  if (is_open && !(report.effective_param_snapshot && report.effective_param_snapshot->is_object())) {
    report.effective_param_snapshot = snapshot;
    report.append_key("effective_param_snapshot");
  }
  report.intent_id = intent_id;
  report.extra.erase("intent_id");
  report.append_key("intent_id");
  if (fix_ticket && report.ticket_missing()) {
    if (long long t = report.effective_ticket(); t > 0) {
      report.ticket = t;
      report.extra.erase("ticket");
      report.append_key("ticket");
    }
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

EaBridgeOrderPath::EaBridgeOrderPath(std::optional<fs::path> execution_report_path, IntentStore* shared_intents)
    : report_path_(std::move(execution_report_path)),
      own_intents_(shared_intents ? nullptr : std::make_unique<IntentStore>()),
      intents_(shared_intents ? *shared_intents : *own_intents_) {}

EaBridgeOrderPath::~EaBridgeOrderPath() = default;

OrderOutcome EaBridgeOrderPath::send(const Json& dispatched, const std::string& symbol,
                                     const std::optional<std::string>& given_intent) {
  OrderOutcome out;
  // The path's own copy of the signal: an OPEN's snapshot goes into it, so
  // the request's `signal` carries the same snapshot as the request.
  Json signal = dispatched;
  const std::string sid = signal_id_of(signal);
  if (sid.empty()) {
    out.report = ExecutionReport::made(ReportStatus::rejected, sid, "SIGNAL_ID_MISSING", base::now_epoch_ms());
    return out;
  }
  // The id names the request and report files: refuse anything that could
  // leave the bridge folders before a file is written or the store touched.
  if (!base::is_safe_name(sid)) {
    out.report = ExecutionReport::made(ReportStatus::rejected, sid, "SIGNAL_ID_INVALID", base::now_epoch_ms());
    return out;
  }

  const std::string intent = given_intent ? *given_intent : generate_intent_id(signal);
  auto [start, cached] = intents_.try_start(intent);
  bool resume = false;
  if (start == IntentStart::duplicate_completed) {
    ExecutionReport earlier = ExecutionReport::from_json(*cached);
    if (auto st = earlier.status_value(); st && settles_intent(*st)) {
      out.report = std::move(earlier);
      return out;
    }
    resume = true;  // wait again for the same report; no second request
  } else if (start == IntentStart::duplicate_pending) {
    out.report = intent_pending_report(intent);
    return out;
  }

  const fs::path project_root = project_root_from_signal(signal);
  try {
    const long long start_ms = base::now_epoch_ms();
    // The words as the signal wrote them, upper-cased: the reasons quote them.
    const std::string action_word = signal_action_of(signal);
    const std::string side_word = signal_side_of(signal);
    const auto action = action_from_text(action_word);
    const auto side = side_from_text(side_word);
    const bool is_open = action == Action::open;
    Json snapshot;
    if (is_open) {
      snapshot = ensure_effective_param_snapshot(signal);
      out.param_snapshot = snapshot;
    }

    auto finish = [&](ReportStatus status, const std::string& reason, bool cache = true) {
      ExecutionReport r = ExecutionReport::made(status, sid, reason, start_ms);
      if (is_open && status == ReportStatus::timeout) r.effective_param_snapshot = snapshot;
      r.intent_id = intent;
      intents_.complete(intent, r.to_json(), cache);
      out.report = std::move(r);
      return out;
    };

    if (action == Action::hold) return finish(ReportStatus::reconciled, "HOLD_NO_ORDER");
    if (action != Action::open && action != Action::close && action != Action::modify)
      return finish(ReportStatus::rejected, "UNSUPPORTED_ACTION:" + action_word);
    if (is_open && !(side && is_entry_side(*side))) return finish(ReportStatus::rejected, "INVALID_SIDE:" + side_word);

    EaBridgePaths paths = ea_bridge_paths(project_root);
    Json payload;
    try {
      payload = build_ea_bridge_request_payload(sid, intent, symbol, signal);
    } catch (const EaRequestError& e) {
      return finish(ReportStatus::rejected, e.code());
    }

    if (!resume) {
      if (!write_request_file(request_path(paths.to_ea, sid), payload, WriteMode::atomic)) {
        // Nothing reached the advisor: say so now instead of waiting for a
        // report that cannot come. Not cached, so a retry writes again.
        base::log_error("[ea_bridge] request write failed: " + sid);
        return finish(ReportStatus::rejected, "EA_REQUEST_WRITE_FAILED", /*cache=*/false);
      }
      archive_request_copy(paths.archive, sid, payload);
    }

    auto take = [&](ExecutionReport report, bool from_advisor) {
      complete_taken_report(report, is_open, snapshot, intent, from_advisor);
      intents_.complete(intent, report.to_json(), true);
      out.report = std::move(report);
      return out;
    };

    const double limit = ea_bridge_wait_limit(report_path_);
    const double deadline = base::monotonic() + std::max(EA_BRIDGE_MIN_WAIT_S, limit);
    const fs::path report_file = response_path(paths.from_ea, sid, "report");
    // Woken as soon as a file is finished in `from_ea`; between looks the
    // pause is still the poll interval at most (the inbox report, and the
    // fallback when the folder cannot be watched).
    base::FileArrivalWatch arrivals(paths.from_ea);
    while (base::monotonic() < deadline) {
      std::error_code ec;
      if (fs::exists(report_file, ec)) {
        // A report caught half-written is read again (3 tries) before it
        // counts as invalid, so a real fill is never archived unread.
        std::optional<Json> written = read_advisor_report(report_file, 3);
        if (written || fs::exists(report_file, ec)) {
          ExecutionReport report;
          if (written && written->is_object()) {
            report = ExecutionReport::from_json(*written);
          } else {
            report.signal_id = sid;
            report.status = ReportStatus::timeout;
            report.reason = "EA_REPORT_INVALID_JSON";
            report.ts = base::fmt_iso_utc(base::now());
          }
          archive_move_report(report_file, paths.archive);
          return take(std::move(report), true);
        }
      }
      if (report_path_ && !report_path_->empty()) {
        auto inbox = base::read_json(*report_path_);
        if (inbox && inbox->is_object()) {
          ExecutionReport report = ExecutionReport::from_json(*inbox);
          const bool names_signal = report.signal_id || report.extra.contains("signal_id");
          if (names_signal && report.signal_id_text() == sid) return take(std::move(report), false);
        }
      }
      arrivals.wait(EA_BRIDGE_POLL_S);
    }

    // The day file's line of this outcome.
    Json stat = Json::object();
    stat["signal_id"] = sid;
    stat["status"] = to_text(ReportStatus::timeout);
    stat["reason"] = "EA_BRIDGE_TIMEOUT";
    stat["ts"] = base::fmt_iso_utc(base::now());
    stat["retries"] = 0;
    log_exec_stat(project_root, stat);
    return finish(ReportStatus::timeout, "EA_BRIDGE_TIMEOUT");
  } catch (...) {
    // A raised error leaves no intent pending for the next five minutes.
    if (!resume) intents_.complete(intent, Json::object(), false);
    throw;
  }
}

bool EaBridgeOrderPath::take_back(const Json& signal, const std::optional<std::string>& given_intent) {
  const std::string sid = signal_id_of(signal);
  if (sid.empty() || !base::is_safe_name(sid)) return false;
  EaBridgePaths paths = ea_bridge_paths(project_root_from_signal(signal));
  std::error_code ec;
  if (!fs::remove(request_path(paths.to_ea, sid), ec) || ec) return false;
  intents_.forget(given_intent ? *given_intent : generate_intent_id(signal));
  base::log_info("[ea_bridge] request taken back before the advisor read it: " + sid);
  return true;
}

}  // namespace pelmora::bridge
