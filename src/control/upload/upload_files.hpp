#pragma once
// The trade upload's settings, folders and journals.
//
// Settings (environment, read when asked):
//   DATA_PIPELINE_SERVER_URL, else DATA_SERVER_URL: base address of the
//     one-request upload and of the health check;
//   DATA_SERVER_URL: base address of the chunked upload and of the insight
//     pulls;
//   DATA_API_KEY: the key sent as X-Api-Key (never logged);
//   DATA_SERVER_CA_FILE: a PEM file of the authorities that sign the data
//     server's certificate, in place of the system's (a private server, a
//     test authority). The server's certificate is always verified.
// The built-in addresses stand in for the vendor's data server, which this
// installation does not know: set the variables to use one.
//
// All upload state lies in `uploads/` of the storage root's data folder; the
// metric and alert journals in its logs folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::control::upload {

namespace fs = std::filesystem;

inline constexpr const char* kDefaultUploadBaseUrl = "https://data.pelmora.invalid:8000";
inline constexpr const char* kDefaultInsightBaseUrl = "https://data.pelmora.invalid:8001";

struct DataServerSettings {
  std::string upload_base_url;   // one-request upload and health check
  std::string chunk_base_url;    // chunked upload
  std::string insight_base_url;  // parameter and alert pulls
  std::string api_key;           // may be empty
  std::string ca_file;           // empty: the system's authorities
  static DataServerSettings from_environment();
};

// A positive whole number from the variable, else `fallback`.
long long env_count(const char* name, long long fallback);

// Identifiers from outside (tenant ids, batch ids) that become part of a file
// name: letters, digits, "-", "_" and "." only, not empty and not starting
// with ".".
bool is_plain_name(std::string_view name);

fs::path upload_dir();                                    // <data>/uploads (created)
fs::path capture_cursor_path();                           // uploads/.cursor.json
fs::path tenant_cursor_path(std::string_view tenant_id);  // uploads/.cursor_<tenant>.json
fs::path tenant_counter_path();                           // uploads/.tenant_counter.json
fs::path salt_path();                                     // uploads/.anon_salt
fs::path retry_queue_path();                              // uploads/retry_queue.ndjson
fs::path pending_submissions_path();                      // uploads/.pending_futures.json
fs::path metrics_journal_path();                          // <logs>/data_pipeline_metrics.ndjson
fs::path alerts_journal_path();                           // <logs>/data_pipeline_alerts.ndjson

// Throws std::invalid_argument for a tenant id that is not a plain name.
void require_plain_tenant(std::string_view tenant_id);

// One metric line {ts, category, key, value} in the metrics journal.
void write_metric(std::string_view category, std::string_view key, const Json& value);

// A line of the upload's console output, as the tools print it.
void say(std::string_view line);

}  // namespace pelmora::control::upload
