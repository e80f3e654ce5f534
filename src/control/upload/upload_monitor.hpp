#pragma once
// Watches the trade upload: the pipeline status over the last 10 minutes of
// the metrics journal, its alert level and alerts, and a quality verdict on
// a batch of ledger rows.
//
// Reads `logs/data_pipeline_metrics.ndjson` (lines that are not JSON or have
// no readable `ts` are skipped; zone-less times are UTC) and the retry
// queue's record count; writes only `logs/data_pipeline_alerts.ndjson`.

#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::control::upload {

inline constexpr int kMetricsWindowMinutes = 10;
inline constexpr double kMaxVolumeLots = 10.0;
inline constexpr double kMaxPnlAbs = 50000.0;
inline constexpr double kFreshnessLagThresholdSec = 300.0;

std::vector<Json> load_metrics_window(int minutes = kMetricsWindowMinutes);
// "ERROR" at 5 failures or more; "WARN" above a 5 % failure rate or at 3
// failures; else "OK". Only `batch_uploaded` and `batch_failed` count.
std::string compute_alert_level(const std::vector<Json>& metrics);

// {ts, window_minutes, alert_level, metrics: {uploads, failures,
//  retries_succeeded, pii_detected, skipped, total, error_rate_pct,
//  queue_depth}, freshness_lag_sec}.
Json get_pipeline_status();
// The alert texts fired now; each is printed and journalled.
std::vector<std::string> check_and_alert();

std::vector<std::string> validate_schema(const Json& row);
// {passed, blocked_reasons, event_count, checks, ts}; an empty batch gives
// {passed false, blocked_reasons ["empty_batch"], checks {}, event_count 0}.
Json validate_batch(const std::vector<Json>& rows, std::size_t min_count = 1);

}  // namespace pelmora::control::upload
