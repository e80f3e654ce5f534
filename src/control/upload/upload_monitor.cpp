/*
 * Turns the metrics journal into counts, an alert level and alert texts, and separately judges a
 * batch of ledger rows. For the status, load_metrics_window selects the recent lines, count_window
 * tallies them, and get_pipeline_status adds the error rate, the upload lag and the retry queue's
 * depth; check_and_alert works from that one result. validate_batch uses none of this: it runs the
 * schema check, the personal-data audit and its own sanity checks over the rows passed in. Nothing
 * is remembered between calls, so an alert whose condition persists fires again on each check.
 */
#include "control/upload/upload_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "control/upload/anonymizer.hpp"
#include "control/upload/event_capture.hpp"
#include "control/upload/upload_files.hpp"
#include "control/upload/uploader.hpp"

namespace pelmora::control::upload {

namespace {

struct WindowCounts {
  long long uploads = 0, failures = 0, retries_succeeded = 0, pii_detected = 0, skipped = 0;
  std::optional<double> newest_upload;  // epoch seconds
};

// Lines with other categories or keys are ignored. A successful retry has its own counter and does
// not enlarge the total that the error rate divides by.
WindowCounts count_window(const std::vector<Json>& metrics) {
  WindowCounts c;
  for (const auto& m : metrics) {
    const std::string category = base::json_text_or(m, "category");
    const std::string key = base::json_text_or(m, "key");
    if (category == "uploader" && key == "batch_uploaded") {
      ++c.uploads;
      if (const auto t = parse_ledger_time(m.value("ts", Json()))) {
        const double e = base::to_epoch(t->instant);
        // value_or(e) seeds the first value; keeping the maximum means the journal lines need not
        // be in time order.
        c.newest_upload = std::max(c.newest_upload.value_or(e), e);
      }
    } else if (category == "uploader" && key == "batch_failed") {
      ++c.failures;
    } else if (category == "uploader" && key == "retry_succeeded") {
      ++c.retries_succeeded;
    } else if (category == "pipeline" && key == "pii_detected") {
      ++c.pii_detected;
    } else if (category == "pipeline" && key == "skipped_no_new_events") {
      ++c.skipped;
    }
  }
  return c;
}

std::string level_of(long long failures, long long total) {
  if (failures >= 5) return "ERROR";
  if (static_cast<double>(failures) / static_cast<double>(std::max(1LL, total)) > 0.05 || failures >= 3) return "WARN";
  return "OK";
}

// A value in the quoted form the schema messages show (texts in single quotes).
std::string quoted(const Json& v) { return base::py_repr(v); }

Json pair(const Json& a, const Json& b) { return Json::array({a, b}); }

}  // namespace

std::vector<Json> load_metrics_window(int minutes) {
  std::vector<Json> out;
  const auto text = base::read_text(metrics_journal_path());
  if (!text) return out;
  // For 10 minutes the cutoff lies 600 s back; a line stamped exactly at it still counts.
  const double cutoff = base::now_epoch() - minutes * 60.0;
  for (const auto& line : base::split(*text, '\n')) {
    auto m = base::parse_json(base::trim(line));
    if (!m || !m->is_object()) continue;
    const auto t = parse_ledger_time(m->value("ts", Json()));
    if (!t || base::to_epoch(t->instant) < cutoff) continue;
    out.push_back(std::move(*m));
  }
  return out;
}

std::string compute_alert_level(const std::vector<Json>& metrics) {
  const WindowCounts c = count_window(metrics);
  return level_of(c.failures, c.uploads + c.failures);
}

Json get_pipeline_status() {
  const auto metrics = load_metrics_window(kMetricsWindowMinutes);
  const WindowCounts c = count_window(metrics);
  const long long total = c.uploads + c.failures;
  const double rate =
      total == 0 ? 0.0 : base::round_half_even(static_cast<double>(c.failures) / static_cast<double>(total) * 100.0, 2);
  // Clamped at 0 so that an upload stamped ahead of this clock gives no negative lag; a window
  // without uploads also reports 0.
  const double lag = c.newest_upload ? std::max(0.0, base::now_epoch() - *c.newest_upload) : 0.0;
  std::size_t depth = 0;
  try {
    depth = retry_queue_depth();
  } catch (const std::exception&) {
    depth = 0;  // an unreadable queue counts as empty
  }
  return Json{{"ts", base::fmt_iso_utc(base::now())},
              {"window_minutes", kMetricsWindowMinutes},
              {"alert_level", level_of(c.failures, total)},
              {"metrics",
               {{"uploads", c.uploads},
                {"failures", c.failures},
                {"retries_succeeded", c.retries_succeeded},
                {"pii_detected", c.pii_detected},
                {"skipped", c.skipped},
                {"total", total},
                {"error_rate_pct", rate},
                {"queue_depth", depth}}},
              {"freshness_lag_sec", lag}};
}

std::vector<std::string> check_and_alert() {
  const Json status = get_pipeline_status();
  const Json& m = status["metrics"];
  const std::string minutes = std::to_string(kMetricsWindowMinutes);
  const long long failures = m.value("failures", 0LL);
  const long long total = m.value("total", 0LL);
  const double rate = m.value("error_rate_pct", 0.0);
  std::vector<std::string> alerts;
  // The conditions are independent, so one call can fire several: 6 failures in 20 batches raise
  // this alert and, at 30 %, the rate alert too.
  if (failures >= 5)
    alerts.push_back("[ALERT ERROR] Data pipeline: " + std::to_string(failures) + " upload failures in last " +
                     minutes + "min. Check retry queue and network connectivity.");
  if (m.value("pii_detected", 0LL) > 0)
    alerts.push_back("[ALERT ERROR] Data pipeline: PII data detected in " +
                     std::to_string(m.value("pii_detected", 0LL)) +
                     " batch(es). Upload blocked \u2014 inspect anonymizer output immediately.");
  // The rate needs at least 10 batches to count: 1 failure in 5 is 20 % yet raises nothing here,
  // though level_of already calls it WARN.
  if (total >= 10 && rate > 5.0)
    alerts.push_back("[ALERT WARN] Data pipeline error rate: " + base::py_str(Json(rate)) + "% (" +
                     std::to_string(failures) + "/" + std::to_string(total) + " batches failed) in last " + minutes +
                     "min");
  if (m.value("queue_depth", 0LL) > 10)
    alerts.push_back("[ALERT WARN] Retry queue depth: " + std::to_string(m.value("queue_depth", 0LL)) +
                     " batches waiting. Network or server may be unavailable.");
  for (const auto& a : alerts) {
    say(a);
    base::append_ndjson(alerts_journal_path(), Json{{"ts", base::fmt_iso_utc(base::now())}, {"message", a}});
  }
  return alerts;
}

// The first pass demands the seven fields a row must have, the second checks that numeric fields
// which are set convert to a number. confidence and execution_latency_ms appear only in the
// second, so a row may lack them. A pnl of "abc" yields `invalid_numeric:pnl='abc'`.
std::vector<std::string> validate_schema(const Json& row) {
  std::vector<std::string> errors;
  for (const char* field : {"ts", "pnl", "exit", "side", "entry", "symbol", "volume"}) {
    const Json* v = base::json_find(row, field);
    if (base::json_blank(v) || (v->is_string() && base::trim(v->get_ref<const std::string&>()).empty()))
      errors.push_back(std::string("missing_required_field:") + field);
  }
  for (const char* field : {"pnl", "exit", "entry", "volume", "confidence", "execution_latency_ms"}) {
    const Json* v = base::json_find_set(row, field);
    if (v && !base::json_to_number(*v)) errors.push_back(std::string("invalid_numeric:") + field + "=" + quoted(*v));
  }
  return errors;
}

// A failed check does not stop the later ones, so the caller gets all reasons at once. Schema
// errors, audit findings and too many outliers clear `passed`; stale data and too few rows only
// add a reason, so a batch can pass with blocked_reasons not empty.
Json validate_batch(const std::vector<Json>& rows, std::size_t min_count) {
  if (rows.empty())
    return Json{
        {"passed", false}, {"blocked_reasons", {"empty_batch"}}, {"checks", Json::object()}, {"event_count", 0}};
  const std::size_t n = rows.size();
  bool passed = true;
  Json reasons = Json::array();
  Json checks = Json::object();
  checks["event_count"] = n;

  Json schema_errors = Json::array();
  std::size_t schema_count = 0;
  std::string first_schema;
  // Schema errors are sought in the first 20 rows only; the list stops at 10 entries while the
  // count runs on.
  for (std::size_t i = 0; i < n && i < 20; ++i) {
    for (const auto& e : validate_schema(rows[i])) {
      if (schema_count == 0) first_schema = e;
      if (schema_count < 10) schema_errors.push_back(pair("event[" + std::to_string(i) + "]", e));
      ++schema_count;
    }
  }
  checks["schema"] = Json{{"passed", schema_count == 0}, {"errors", schema_errors}, {"error_count", schema_count}};
  if (schema_count > 0) {
    passed = false;
    reasons.push_back("schema_validation_failed: " + first_schema);
  }

  Json issues = Json::array();
  std::size_t issue_count = 0;
  std::string first_issue;
  for (std::size_t i = 0; i < n; ++i) {
    // Unlike the schema check, the audit covers all rows, because a single finding anywhere fails
    // the batch.
    for (const auto& w : audit_event_for_pii(rows[i], i)) {
      if (issue_count == 0) first_issue = w;
      if (issue_count < 10) issues.push_back(pair(i, w));
      ++issue_count;
    }
  }
  checks["anonymity"] = Json{{"passed", issue_count == 0}, {"issues", issues}, {"issue_count", issue_count}};
  if (issue_count > 0) {
    passed = false;
    reasons.push_back("pii_detected: " + first_issue);
  }

  Json latest = nullptr;
  std::optional<double> lag;
  // Searches from the end for the last row with a time value, which is the newest only if the rows
  // are in time order. The search stops there even if that value cannot be parsed; the lag then
  // stays unset and the batch counts as fresh.
  for (std::size_t i = n; i-- > 0;) {
    const Json* t = row_time_value(rows[i]);
    if (!t) continue;
    latest = *t;
    if (const auto parsed = parse_ledger_time(*t)) lag = base::now_epoch() - base::to_epoch(parsed->instant);
    break;
  }
  const bool fresh = !lag || *lag <= kFreshnessLagThresholdSec;
  checks["freshness"] = Json{{"passed", fresh},
                             {"latest_event_ts", latest},
                             {"lag_sec", lag ? Json(base::round_half_even(*lag, 1)) : Json(nullptr)},
                             {"threshold_sec", 300}};
  if (!fresh) reasons.push_back("stale_data: lag=" + std::to_string(static_cast<long long>(*lag)) + "s > 300s");

  auto outliers = [&](const char* field, double limit, bool absolute) {
    Json list = Json::array();
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Json* v = base::json_find_set(rows[i], field);
      const auto x = v ? base::json_to_number(*v) : std::nullopt;
      // The limit itself is allowed: a volume of 10.0 is no outlier. Values that are not numbers
      // are skipped, and the negated comparison skips a NaN as well.
      if (!x || !((absolute ? std::fabs(*x) : *x) > limit)) continue;
      if (count < 5) list.push_back(pair(i, *v));
      ++count;
    }
    return std::make_pair(list, count);
  };
  const auto [vol_list, vol_count] = outliers("volume", kMaxVolumeLots, false);
  checks["volume_sanity"] =
      Json{{"passed", vol_count == 0}, {"outliers", vol_list}, {"count", vol_count}, {"threshold", kMaxVolumeLots}};
  // One outlier already fails the volume_sanity check, but the batch is blocked only above a tenth
  // of its rows: 1 of 10 passes, 2 of 10 does not.
  if (static_cast<double>(vol_count) > 0.10 * static_cast<double>(n)) {
    passed = false;
    reasons.push_back("volume_outliers: " + std::to_string(vol_count) + " events exceed 10.0 lots");
  }
  const auto [pnl_list, pnl_count] = outliers("pnl", kMaxPnlAbs, true);
  checks["pnl_sanity"] =
      Json{{"passed", pnl_count == 0}, {"outliers", pnl_list}, {"count", pnl_count}, {"threshold", kMaxPnlAbs}};
  // The share allowed here is 5 %: 1 of 20 passes, while 1 of 19 blocks the batch because 1 >
  // 0.95.
  if (static_cast<double>(pnl_count) > 0.05 * static_cast<double>(n)) {
    passed = false;
    reasons.push_back("pnl_outliers: " + std::to_string(pnl_count) + " events exceed \u00b1$50000.0");
  }
  const bool complete = n >= min_count;
  checks["completeness"] = Json{{"passed", complete}, {"event_count", n}, {"min_expected", min_count}};
  if (!complete) reasons.push_back("insufficient_events: " + std::to_string(n) + " < " + std::to_string(min_count));
  return Json{{"passed", passed},
              {"blocked_reasons", reasons},
              {"event_count", n},
              {"checks", checks},
              {"ts", base::fmt_iso_utc(base::now())}};
}

}  // namespace pelmora::control::upload
