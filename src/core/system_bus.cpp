/*
 * Keeps a state document and an event journal per tenant and ties them together, so that a section
 * patch leaves an event behind. An update loads the document, merges the patch, appends the event
 * and then stores the document with that event's id; trade feedback goes to the journal alone. The
 * files themselves are the shared state: no document is cached between calls, and loading one can
 * itself write it. Failed writes reach the caller as exceptions.
 */
#include "core/system_bus.hpp"

#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "core/tenant_manager.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

namespace {
// The sections a new document starts with. The list is no limit: update_system_section adds a
// section under whatever name it is given.
const char* const kSections[] = {"runtime", "governance", "goals", "evolution_evidence", "autonomy_loop"};

Json fresh_sections() {
  Json s = Json::object();
  for (const char* name : kSections) s[name] = Json::object();
  return s;
}

// Only the label stored in documents and events. An empty id and the id "default" share it, yet
// system_tenant_root gives them different directories.
std::string tenant_label(std::string_view tenant_id) {
  return tenant_id.empty() ? std::string("default") : std::string(tenant_id);
}

// "evt_" and the first 16 hex digits of a random (version 4) UUID.
std::string new_event_id() {
  std::string hex = base::random_hex(32);
  // Index 12 holds the UUID's version digit and lies within the 16 digits kept, so 15 of them
  // vary. The variant digit at index 16 is cut off and needs no setting.
  hex[12] = '4';
  return "evt_" + hex.substr(0, 16);
}

void write_state(const fs::path& path, const Json& doc) {
  fs::create_directories(path.parent_path());
  if (!base::atomic_write_json(path, doc, 2)) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// The id is checked before it becomes a path component. The state and journal paths are both built
// from this root, so they pass the same check.
fs::path system_tenant_root(const fs::path& root, std::string_view tenant_id) {
  check_tenant_id(tenant_id);
  if (tenant_id.empty()) return root;
  return root / "tenants" / std::string(tenant_id);
}

fs::path system_state_path(const fs::path& root, std::string_view tenant_id) {
  return system_tenant_root(root, tenant_id) / "logs" / "system_state.json";
}

fs::path system_events_path(const fs::path& root, std::string_view tenant_id) {
  return system_tenant_root(root, tenant_id) / "logs" / "system_events.ndjson";
}

namespace {
// The system state holds one map per section; more than this is not it.
constexpr std::uintmax_t kSystemStateBytes = std::uintmax_t{4} * 1024 * 1024;
}  // namespace

// Not a pure read: when no usable document is found, a default one is written before returning, so
// this can throw on a failed write.
Json load_system_state(const fs::path& root, std::string_view tenant_id) {
  fs::path path = system_state_path(root, tenant_id);
  std::optional<Json> doc;
  // Within bounds and only from a regular file (the kill switch records
  // its event here); anything else is set aside like a damaged document.
  base::FileText read = base::read_regular_file(path, kSystemStateBytes);
  if (read.fault == base::FileFault::not_regular || read.fault == base::FileFault::too_large) {
    base::log_warning_once("[system_bus] state not read: " + read.error);
    if (auto moved = base::move_aside_corrupt(path))
      base::log_warning("[system_bus] unreadable state moved aside: " + moved->string());
  }
  if (auto text = read.fault == base::FileFault::none ? std::optional<std::string>(std::move(read.text)) : std::nullopt) {
    auto parsed = base::parse_json(*text);
    // A non-empty map is taken as the document. Blank text and {} hold nothing worth keeping and
    // are simply replaced by the default, while text that does not parse, or a non-map such as
    // [1], is moved aside first.
    if (parsed && parsed->is_object() && !parsed->empty()) {
      doc = std::move(*parsed);
    } else if (!base::trim(*text).empty() && !(parsed && parsed->is_object())) {
      // Keep the damaged document for inspection instead of overwriting it.
      if (auto moved = base::move_aside_corrupt(path))
        base::log_warning("[system_bus] damaged state moved aside: " + moved->string());
    }
  }
  if (!doc) {
    std::string ts = base::fmt_utc_z(base::now());
    Json d = Json::object();
    d["contract_version"] = SYSTEM_CONTRACT_VERSION;
    d["state_schema_version"] = SYSTEM_STATE_SCHEMA_VERSION;
    d["event_schema_version"] = SYSTEM_EVENT_SCHEMA_VERSION;
    d["tenant_id"] = tenant_label(tenant_id);
    d["generated_at"] = ts;
    d["updated_at"] = ts;
    d["last_event_id"] = "";
    d["sections"] = fresh_sections();
    // Stored at once, so the next load finds this document with the same generated_at instead of
    // making another.
    write_state(path, d);
    return d;
  }
  // This repair is made in memory only; it reaches the file when update_system_section next writes
  // the document.
  auto it = doc->find("sections");
  if (it == doc->end() || !it->is_object()) (*doc)["sections"] = fresh_sections();
  return *doc;
}

Json append_system_event(const fs::path& root, std::string_view tenant_id, std::string_view source,
                         std::string_view event_type, const Json& payload, std::string_view decision_id) {
  fs::path path = system_events_path(root, tenant_id);
  Json event = Json::object();
  event["event_id"] = new_event_id();
  event["ts"] = base::fmt_utc_z(base::now());
  event["tenant_id"] = tenant_label(tenant_id);
  event["source"] = std::string(source);
  event["event_type"] = std::string(event_type);
  event["contract_version"] = SYSTEM_CONTRACT_VERSION;
  event["event_schema_version"] = SYSTEM_EVENT_SCHEMA_VERSION;
  event["decision_id"] = std::string(decision_id);
  // Readers can count on a map here: a payload of 5 is stored as {"value": 5}.
  event["payload"] = payload.is_object() ? payload : Json{{"value", payload}};
  fs::create_directories(path.parent_path());
  // The kill switch records its event here on the thread that answers it:
  // the journal's lock is waited for within a bound, and keeping the journal
  // to its bound reads its tail alone.
  if (!base::append_journal_text(path, base::dump_line(event) + "\n", system_event_log_bound(),
                                 base::JournalAppend{.lock_wait_s = SYSTEM_EVENT_LOG_LOCK_WAIT_SECONDS}))
    throw std::runtime_error("cannot append to " + path.string());
  return event;
}

Json append_trade_event(const fs::path& root, std::string_view tenant_id, const Json& payload,
                        std::string_view source) {
  // Wrapped before the id lookup, because find needs a map; append_system_event then sees a map
  // and does not wrap it again.
  Json body = payload.is_object() ? payload : Json{{"value", payload}};
  std::string decision;
  // The order is the priority, and the first id with text left after trimming wins: a blank
  // decision_id with trace_id "t7" gives "t7". Ids that are not strings are turned into text, and
  // with none found the event carries an empty decision_id.
  for (const char* key : {"decision_id", "trace_id", "signal_id"}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    std::string text = base::trim(it->is_string() ? it->get<std::string>() : base::py_str(*it));
    if (!text.empty()) {
      decision = text;
      break;
    }
  }
  return append_system_event(root, tenant_id, source, "trade_feedback", body, decision);
}

Json update_system_section(const fs::path& root, std::string_view tenant_id, std::string_view section,
                           const Json& patch, std::string_view source, std::string_view event_type,
                           std::string_view decision_id) {
  Json doc = load_system_state(root, tenant_id);
  Json& sections = doc["sections"];
  if (!sections.is_object()) sections = Json::object();
  std::string name(section);
  Json current = sections.contains(name) && sections[name].is_object() ? sections[name] : Json::object();
  // Top-level keys are replaced whole: {"a": {"x": 1}, "b": 2} patched with {"a": {"y": 3}}
  // becomes {"a": {"y": 3}, "b": 2}. A null in the patch is stored as null and does not remove the
  // key.
  if (patch.is_object())
    for (auto it = patch.begin(); it != patch.end(); ++it) current[it.key()] = it.value();
  sections[name] = std::move(current);
  Json body = Json::object();
  body["section"] = name;
  body["patch"] = patch.is_object() ? patch : Json::object();
  // The event goes in before the document is written, because the document stores its id. If the
  // append throws, the merge is not stored; if the later write throws, the journal already holds
  // an event the document does not show.
  Json event = append_system_event(root, tenant_id, source, event_type, body, decision_id);
  doc["last_event_id"] = event["event_id"];
  doc["updated_at"] = base::fmt_utc_z(base::now());
  write_state(system_state_path(root, tenant_id), doc);
  return doc;
}

}  // namespace pelmora::core
