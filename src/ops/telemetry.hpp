#pragma once
// Local telemetry: errors, crashes and numeric metrics recorded as NDJSON
// files in `data/telemetry` of the application folder, and reports over the
// recorded errors. Recording never rethrows the error it records and never
// fails its caller: it runs inside error handlers.
//
// Files and their line caps (environment variable, default), read once per
// process (`reload_telemetry_caps` reads them again):
//   errors.ndjson   PMR_TELEMETRY_MAX_ERRORS   10000
//   crashes.ndjson  PMR_TELEMETRY_MAX_CRASHES  1000
//   metrics.ndjson  PMR_TELEMETRY_MAX_METRICS  50000
// A cap that is not a whole number of at least 1 keeps its default. Each
// record is appended under the journal's file lock; a file that then holds
// more records than its cap is replaced atomically by its last `cap` records
// (a failed replacement leaves the file as it was).
//
// A "traceback" is what the engine knows of an error: its type and text,
// each nested cause below it (std::nested_exception), and the context label.
//
// The optional start-up report posts {version, platform} to
// `<telemetry server>/api/telemetry/startup` (5 s) unless
// PMR_TELEMETRY_ENABLED is "0". The server is the update server's base
// address, a setting of the updater (which lies above this area): the
// application installs its reader. Without one nothing is sent.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

struct TelemetryCaps {
  std::size_t errors = 10000;
  std::size_t crashes = 1000;
  std::size_t metrics = 50000;
};
// The caps in force (read from the environment on first use).
TelemetryCaps telemetry_caps();
// Reads the caps from the environment again (tests change them).
void reload_telemetry_caps();

// `data/telemetry` of the application folder.
fs::path telemetry_dir();

// The demangled type name of an error ("std::runtime_error"); "Unknown" for
// a null pointer.
std::string error_type_name(const std::exception_ptr& error);

// Records an error record {timestamp, type, message (first 500 characters),
// context, traceback (last 2000 characters), metadata}. Without `error` it
// takes the error being handled; with none: {ok false, reason "no active
// exception"} and nothing is written. Otherwise writes "[TELEMETRY] <type>:
// <first 100 characters>" to standard error and answers {ok true, recorded
// <type>}.
Json capture_exception(std::exception_ptr error = nullptr, const std::string& context = "",
                       const Json& metadata = Json::object());

// Records a crash record (the error being handled, traceback whole, plus
// platform and runtime_version); without an error in hand: type "Unknown",
// message "No error details", traceback "unknown". {ok true, recorded <type>}.
Json capture_crash(const std::string& context = "", const Json& metadata = Json::object());

// Runs `work`; an error that escapes it is recorded (a crash record when
// `capture_as_crash`, else an error record with `context`) and goes no
// further. True when `work` finished without an error.
bool error_context(const std::string& context, const std::function<void()>& work, bool capture_as_crash = false);

// Records a metric record {timestamp, metric, value, tags}.
void track_metric(const std::string& name, double value, const std::map<std::string, std::string>& tags = {});

// The error records in file order, only those of `error_type` when it is not
// empty, and of these the last `limit`. A missing file gives an empty list.
std::vector<Json> get_error_report(std::size_t limit = 50, const std::string& error_type = "");

// {total, by_type, recent_24h} over the last 1000 error records;
// `recent_24h` counts the records stamped on the current UTC calendar day.
Json get_error_stats();

// The telemetry server's base address (no trailing slash needed); may
// throw. Installs the reader process-wide (empty: none) and returns the
// previous one.
using TelemetryServerReader = std::function<std::string()>;
TelemetryServerReader set_telemetry_server_reader(TelemetryServerReader reader);

// The start-up report; true exactly when the server answered 200. Nothing
// here throws.
bool report_startup(const std::string& version = "", const std::string& platform = "");

}  // namespace pelmora::ops
