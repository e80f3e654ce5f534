#pragma once
// The system bus: per tenant a state document `logs/system_state.json` whose
// named sections components patch, and the append-only event journal
// `logs/system_events.ndjson` that records every patch and trade feedback.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/ndjson.hpp"

namespace pelmora::core {

inline constexpr const char* SYSTEM_CONTRACT_VERSION = "1.0.0";
inline constexpr const char* SYSTEM_STATE_SCHEMA_VERSION = "system.state.v1";
inline constexpr const char* SYSTEM_EVENT_SCHEMA_VERSION = "system.event.v1";
inline constexpr std::uintmax_t SYSTEM_EVENT_LOG_MAX_BYTES = 8'000'000;
inline constexpr std::size_t SYSTEM_EVENT_LOG_MAX_LINES = 20'000;
// Past SYSTEM_EVENT_LOG_MAX_BYTES the event journal is cut to its last
// 4 MB (at most SYSTEM_EVENT_LOG_MAX_LINES lines), reading that tail alone.
inline constexpr std::uintmax_t SYSTEM_EVENT_LOG_KEEP_BYTES = 4'000'000;
// The longest an append waits for the journal's lock (the kill switch
// appends on its answering thread); past it the line goes in without it.
inline constexpr double SYSTEM_EVENT_LOG_LOCK_WAIT_SECONDS = 0.25;
inline base::JournalBound system_event_log_bound() {
  return base::JournalBound{.max_bytes = SYSTEM_EVENT_LOG_MAX_BYTES,
                            .keep_bytes = SYSTEM_EVENT_LOG_KEEP_BYTES,
                            .max_lines = SYSTEM_EVENT_LOG_MAX_LINES};
}

// `<root>` without a tenant, `<root>/tenants/<id>` with one (id checked).
std::filesystem::path system_tenant_root(const std::filesystem::path& root, std::string_view tenant_id);
std::filesystem::path system_state_path(const std::filesystem::path& root, std::string_view tenant_id);
std::filesystem::path system_events_path(const std::filesystem::path& root, std::string_view tenant_id);

// The state document; a missing or damaged one is replaced by the default
// document (a damaged file is first moved aside as system_state.corrupt.<epoch>.json).
Json load_system_state(const std::filesystem::path& root, std::string_view tenant_id = "default");

// Appends one event (the journal's lock waited for at most
// SYSTEM_EVENT_LOG_LOCK_WAIT_SECONDS) and cuts the journal to its bound
// when the append took it past SYSTEM_EVENT_LOG_MAX_BYTES.
Json append_system_event(const std::filesystem::path& root, std::string_view tenant_id, std::string_view source,
                         std::string_view event_type, const Json& payload, std::string_view decision_id = "");

// A `trade_feedback` event correlated by the payload's decision, trace or signal id.
Json append_trade_event(const std::filesystem::path& root, std::string_view tenant_id, const Json& payload,
                        std::string_view source = "bridge.trade_feedback");

// Merges `patch` one level deep into the named section, records the event and
// rewrites the state document; returns the document.
Json update_system_section(const std::filesystem::path& root, std::string_view tenant_id, std::string_view section,
                           const Json& patch, std::string_view source, std::string_view event_type,
                           std::string_view decision_id = "");

}  // namespace pelmora::core
