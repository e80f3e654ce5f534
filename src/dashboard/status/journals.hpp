#pragma once
// The dashboard's own journals and the small pieces every projection shares.
//
// - `logs/system_messages.ndjson`: what the dashboard tells the user (guards,
//   repairs, deployments, start failures), one record per line
//   {timestamp, kind, title, desc, color, source, metadata}.
// - `logs/file_repair_events.ndjson`: each damaged JSON state file replaced by
//   its default, with where the damaged copy went.
// - The repair of a damaged JSON file and the start-up sweep of old repair
//   backups in `config`.
// - Timestamp parsing, the UTC form, ages, the projection stamp
//   (`snapshot_id`, `generated_at`, `source_versions`), the runtime
//   scheduler snapshot with its 300 s limit and the NDJSON tail reader.
//
// Journal appends never fail their caller: an error is swallowed (a
// message that cannot be written is lost, the operation goes on).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "dashboard/status/system_messages.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

constexpr double kRuntimeSchedulerSnapshotMaxAgeSec = 300.0;  // _RUNTIME_SCHEDULER_SNAPSHOT_MAX_AGE_SEC

fs::path _system_messages_file();
fs::path _file_repair_events_file();
// The `logs` scope candidates of the two journals (the views show the
// freshest copy of the installation family).
std::vector<fs::path> _system_message_candidates();
std::vector<fs::path> _file_repair_event_candidates();

// System messages are recorded through record_system_message
// (system_messages.hpp): kind "system", title "系统消息", color "primary",
// source "system" when empty.

// reason "invalid_json" when empty; backup_path "" when none was made.
void _record_file_repair_event(const fs::path& path, std::string_view reason, const fs::path& backup_path = {});

// Called after a caller failed to parse `path`: the damaged file is moved to
// `<stem>.corrupt.<epoch seconds><suffix>` (a counter is added when that
// name is taken) and the default payload written in its place; both
// journals record it.
void _recover_corrupt_json_file(const fs::path& path, const Json& default_payload, std::string_view reason);

// Removes `config/*.corrupt.*.json` older than `max_age_days`; the count.
int _cleanup_corrupt_backups(int max_age_days = 7);

// The freshest runtime scheduler snapshot, or {} when missing, empty or
// older than 300 s (by `generated_at`, else its file time).
Json _load_runtime_scheduler_snapshot();

// Epoch seconds from a positive number, a decimal text or an ISO 8601 text
// (`Z` is UTC, no offset is local time); absent otherwise.
std::optional<double> _parse_timestamp_value(const Json& value);
// `YYYY-MM-DDTHH:MM:SSZ`, the fraction dropped; "" for 0 or absent.
std::string _utc_iso_from_ts(std::optional<double> ts);
// max(0, now − ts) to one decimal; absent for 0 or absent.
std::optional<double> _age_seconds_from_ts(std::optional<double> ts);

// Source name → file (absent when not found), in the order they are listed.
using ProjectionSources = std::vector<std::pair<std::string, std::optional<fs::path>>>;
Json _collect_projection_source_versions(const ProjectionSources& sources);
// A copy of the payload with the stamp's three keys set.
Json _attach_projection_metadata(const Json& payload, std::string_view snapshot_name,
                                 const ProjectionSources& sources);
ProjectionSources _runtime_projection_source_paths();

// The last `limit` JSON objects of an NDJSON file, oldest first, from its
// last 3 × limit lines.
std::vector<Json> _read_ndjson_tail(const fs::path& path, std::size_t limit = 20);

}  // namespace pelmora::dashboard
