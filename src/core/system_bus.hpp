#pragma once
// The system bus: per tenant a state document `logs/system_state.json` whose
// named sections components patch, and the append-only event journal
// `logs/system_events.ndjson` that records every patch and trade feedback.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::core {

inline constexpr const char* SYSTEM_CONTRACT_VERSION = "1.0.0";
inline constexpr const char* SYSTEM_STATE_SCHEMA_VERSION = "system.state.v1";
inline constexpr const char* SYSTEM_EVENT_SCHEMA_VERSION = "system.event.v1";
inline constexpr std::uintmax_t SYSTEM_EVENT_LOG_MAX_BYTES = 8'000'000;
inline constexpr std::size_t SYSTEM_EVENT_LOG_MAX_LINES = 20'000;

// `<root>` without a tenant, `<root>/tenants/<id>` with one (id checked).
std::filesystem::path system_tenant_root(const std::filesystem::path& root, std::string_view tenant_id);
std::filesystem::path system_state_path(const std::filesystem::path& root, std::string_view tenant_id);
std::filesystem::path system_events_path(const std::filesystem::path& root, std::string_view tenant_id);

// The state document; a missing or damaged one is replaced by the default
// document (a damaged file is first moved aside as system_state.corrupt.<epoch>.json).
Json load_system_state(const std::filesystem::path& root, std::string_view tenant_id = "default");

// Appends one event and trims the journal when it grows past its limits.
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
