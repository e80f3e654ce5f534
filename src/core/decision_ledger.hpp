#pragma once
// The decision ledger `logs/decision_ledger.ndjson`: the flight recorder of
// decision cycles. Writers append categorised events; readers replay every
// event of one order intent, signal or trace and condense it for display.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::core {

// Appends {timestamp, category, payload} as one line in one write under the
// journal's exclusive file lock (the lock the ledger's trim takes).
// File-system errors are raised to the caller.
void append_ledger_event(const std::filesystem::path& path, std::string_view category, const Json& payload);
// The same with the payload already written as one line (`base::dump_line`),
// for a caller that writes the same record to several journals.
void append_ledger_event_line(const std::filesystem::path& path, std::string_view category,
                              std::string_view payload_line);

// The trace identifiers of one ledger event: `signal_id`, `intent_id`,
// `trace_id` that are present and non-empty.
Json ledger_trace_ids(const Json& event);

// Every event whose identifier under the chosen key equals the asked value:
// intent id when given, else signal id, else trace id (empty texts count as
// not given). At most `limit` matches, the first ones in file order, then
// sorted by timestamp text. A missing ledger file answers the empty list
// first; otherwise raises std::invalid_argument when no key is given.
std::vector<Json> replay_trace(const std::filesystem::path& ledger_path,
                               const std::optional<std::string>& trace_id = std::nullopt,
                               const std::optional<std::string>& signal_id = std::nullopt,
                               const std::optional<std::string>& intent_id = std::nullopt, int limit = 100);

// One record for display of a replay (status COMPLETE, PARTIAL or NO_EVENTS).
Json summarize_trace(const std::vector<Json>& events);

}  // namespace pelmora::core
