#pragma once
// Cleans raw trade events as the data server stores them and appends them to
// month files per tenant hash (`data/consumed/cleaned/<YYYY-MM>/<hash>.ndjson`,
// the month of the writing).
//
// One event is dropped as a duplicate when its key
// "{tenant_id}:{symbol}:{side}:{ts}" (an uploaded event: its
// `tenant_id_hash` in place of the id, and ":{seq_id}" added, since the
// upload cuts times to the minute) was accepted less than 60 s ago (by the
// process clock, so within a batch every repetition is a duplicate), and as
// invalid when `ts`, `side`, `symbol` or `volume` is absent or null. A kept
// event gets: `ts` as YYYY-MM-DDTHH:MM:SSZ (a time with a zone turned to UTC,
// an unreadable one becomes the cleaning time); `symbol` trimmed upper case with the gold aliases made
// XAUUSD; `side` BUY for buy/long, else SELL; `regime` normalised;
// `volume`, `entry`, `exit`, `pnl` read as numbers to 3 decimals (text that
// is no number stays); `confidence` 0.5, `execution_latency_ms` 500 and
// `spread_pips` 15.0 when absent or null; and `_flagged` "extreme_outlier"
// when a number lies outside the outlier bounds with k = 3 (the event stays).
// The bounds come from the first 200 raw events (at least 4 numbers per
// field; each sample is sorted once per fit). An event whose cleaning fails
// (a side, symbol or time that is not text, a text compared with the
// bounds) is left out and its failure noted.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "control/consume/consumer_files.hpp"

namespace pelmora::control::consume {

struct CleaningReport {
  long long input_count = 0;
  long long output_count = 0;
  long long duplicates_removed = 0;
  long long invalid_schema = 0;
  long long outliers_removed = 0;  // always 0: outliers are flagged
  long long nulls_filled = 0;      // always 0: default fills are not counted
  double duration_sec = 0.0;
  std::vector<std::string> errors;
  Json to_json() const;
};

struct OutlierBounds {
  double lower = 0.0;
  double upper = 0.0;
};

class OutlierDetector {
 public:
  // Adds the numeric values of the outlier fields of `events` to the samples.
  void fit(const std::vector<Json>& events);
  std::optional<OutlierBounds> bounds(const std::string& field, double k) const;
  // True when fitted and a value of the event lies outside its field's
  // bounds with factor k. Throws std::runtime_error for a value that is text.
  bool is_outlier(const Json& event, double k = 1.5) const;
  bool is_extreme(const Json& event) const { return is_outlier(event, 3.0); }
  // The sample of one field as fitted.
  const std::vector<double>& sample(const std::string& field) const;

 private:
  bool fitted_ = false;
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, std::vector<double>> sorted_;
};

enum class CleanOutcome { kept, duplicate, invalid_schema };

class DataCleaner {
 public:
  // Learns the outlier bounds from the first 200 events as they came.
  void fit(const std::vector<Json>& events);
  // The cleaned event, or absent when dropped (`outcome` says why). Throws
  // std::runtime_error when the event cannot be cleaned.
  std::optional<Json> clean(const Json& event, CleanOutcome& outcome);
  std::pair<std::vector<Json>, CleaningReport> clean_batch(const std::vector<Json>& events);
  const OutlierDetector& detector() const { return detector_; }

 private:
  bool is_duplicate(const Json& event);
  OutlierDetector detector_;
  std::map<std::string, double> seen_;                 // duplicate key -> process time accepted
  std::deque<std::pair<double, std::string>> accepted_;  // the same in order of acceptance
};

std::string normalize_symbol(std::string_view symbol);
bool validate_side(std::string_view side);
bool validate_regime(std::string_view regime);

// Appends the events (each stamped `_cleaned` true and `_cleaned_at`) to the
// month file of the tenant's hash under `output_dir` (default the cleaned
// folder) in one append; returns the file's path.
fs::path write_cleaned_events(std::vector<Json>& events, std::string_view tenant_id,
                              const std::optional<fs::path>& output_dir = std::nullopt);
// logs/cleaning_report_<tenant>.json, replaced whole.
fs::path write_cleaning_report(const CleaningReport& report, std::string_view tenant_id);

// Cleans one NDJSON file: throws std::runtime_error "Input file not found:
// <path>" for a missing file; bad lines are skipped. Writes the cleaned
// events (when any) and the report; returns the report.
CleaningReport clean_trades(const fs::path& input, std::string_view tenant_id,
                            const std::optional<fs::path>& output_dir = std::nullopt);

// `data_cleaner` tool: --input (required), --tenant, --output-dir.
int data_cleaner_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::control::consume
