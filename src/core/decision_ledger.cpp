/*
 * Writes decision events to a journal as one JSON object per line and reads them back as the trace
 * of one decision. An append wraps the payload with the current UTC time and a category. Replay
 * scans the journal, pulls the ids out of each event and keeps those that match one wanted id, in
 * time order. The summary then expects that order, since it takes the signal's facts from the
 * first event and the execution's from the last.
 */
#include "core/decision_ledger.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "base/write_failure.hpp"
#include "core/kept_files.hpp"

namespace pelmora::core {

namespace {
// The result points into `obj`, so it is valid only while `obj` lives unchanged. Null covers an
// absent key and a value of another type alike.
const Json* map_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Null and the empty string count as absent, while 0 and false count as present.
bool present(const Json* obj, const char* key) {
  if (!obj) return false;
  auto it = obj->find(key);
  if (it == obj->end() || it->is_null()) return false;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return false;
  return true;
}

Json value_or_null(const Json* obj, const char* key) {
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? Json(nullptr) : *it;
}

bool falsy(const Json& v) { return !base::json_truthy(v); }
}  // namespace

void append_ledger_event(const std::filesystem::path& path, std::string_view category, const Json& payload) {
  append_ledger_event_line(path, category, base::dump_line(payload));
}

// `payload_line` is spliced in unparsed, so it must be one complete JSON value without a line
// break: replay reads line by line and skips whatever does not parse.
void append_ledger_event_line(const std::filesystem::path& path, std::string_view category,
                              std::string_view payload_line) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // The bytes of dump_line({timestamp, category, payload}), the payload's
  // line set in as it is.
  std::string line = "{\"timestamp\": " + base::dump_line(Json(base::fmt_iso_utc(base::now()))) +
                     ", \"category\": " + base::dump_line(Json(std::string(category))) + ", \"payload\": ";
  line.append(payload_line);
  line += "}\n";
  // Under the journal's lock, so a cut of the ledger never loses this line;
  // the ledger kept to its bound by the append.
  if (!append_kept_journal(path, line))
    throw base::WriteFailure(path, "cannot append to decision ledger: " + path.string());
}

Json ledger_trace_ids(const Json& event) {
  Json ids = Json::object();
  const Json* payload = map_at(event, "payload");
  if (!payload) return ids;
  const Json* signal = map_at(*payload, "signal");
  const Json* report = map_at(*payload, "execution_report");
  if (present(signal, "signal_id")) ids["signal_id"] = (*signal)["signal_id"];
  // The signal's intent id wins over the report's. An event with only an execution report yields
  // just `intent_id`, so a search by signal or trace id does not find it.
  if (present(signal, "intent_id"))
    ids["intent_id"] = (*signal)["intent_id"];
  else if (present(report, "intent_id"))
    ids["intent_id"] = (*report)["intent_id"];
  if (present(signal, "trace_id")) ids["trace_id"] = (*signal)["trace_id"];
  return ids;
}

std::vector<Json> replay_trace(const std::filesystem::path& ledger_path, const std::optional<std::string>& trace_id,
                               const std::optional<std::string>& signal_id,
                               const std::optional<std::string>& intent_id, int limit) {
  std::vector<Json> items;
  std::error_code ec;
  if (!std::filesystem::exists(ledger_path, ec)) return items;  // before the ids are looked at

  std::string key;
  std::string wanted;
  // Only one id is used, in the order intent, signal, trace; an empty string counts as not given.
  // With intent "" and signal "S1" the search is for `signal_id` "S1".
  if (intent_id && !intent_id->empty()) {
    key = "intent_id";
    wanted = *intent_id;
  } else if (signal_id && !signal_id->empty()) {
    key = "signal_id";
    wanted = *signal_id;
  } else if (trace_id && !trace_id->empty()) {
    key = "trace_id";
    wanted = *trace_id;
  } else {
    throw std::invalid_argument("至少需要提供 trace_id / signal_id / intent_id 之一");
  }

  std::ifstream in(ledger_path, std::ios::binary);
  if (!in) return items;
  std::string raw;
  // The limit counts matches in file order, before sorting, so later matches are left out. A limit
  // of zero or less gives an empty result.
  while (static_cast<int>(items.size()) < limit && std::getline(in, raw)) {
    std::string line = base::trim(raw);
    if (line.empty()) continue;
    auto event = base::parse_json(line);
    if (!event || !event->is_object()) continue;
    Json ids = ledger_trace_ids(*event);
    auto it = ids.find(key);
    // Only string ids match: a stored number 42 is not found by "42".
    if (it == ids.end() || !it->is_string() || it->get_ref<const std::string&>() != wanted) continue;
    Json item = Json::object();
    item["timestamp"] = event->contains("timestamp") ? (*event)["timestamp"] : Json(nullptr);
    item["category"] = event->contains("category") ? (*event)["category"] : Json(nullptr);
    // A matched event is sure to have a payload, because its ids were read from there.
    item["payload"] = (*event)["payload"];
    item["matched_id"] = std::move(ids);
    items.push_back(std::move(item));
  }
  // Timestamps compare as text, which is time order while they share one ISO UTC format. One that
  // is not a string sorts first, and equal ones keep their file order.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    auto ts = [](const Json& j) {
      const Json& t = j["timestamp"];
      return t.is_string() ? t.get<std::string>() : std::string();
    };
    return ts(a) < ts(b);
  });
  return items;
}

Json summarize_trace(const std::vector<Json>& events) {
  Json out = Json::object();
  // This result carries `count`, not the `event_count` of the full summary, and none of its other
  // keys.
  if (events.empty()) {
    out["status"] = "NO_EVENTS";
    out["count"] = 0;
    return out;
  }
  const Json& first = events.front();
  const Json& last = events.back();
  const Json* first_payload = map_at(first, "payload");
  const Json* last_payload = map_at(last, "payload");
  const Json* first_signal = first_payload ? map_at(*first_payload, "signal") : nullptr;
  const Json* last_report = last_payload ? map_at(*last_payload, "execution_report") : nullptr;
  const Json* first_trace = first_signal ? map_at(*first_signal, "trace") : nullptr;

  Json categories = Json::array();
  for (const auto& e : events) categories.push_back(e.contains("category") ? e["category"] : Json(nullptr));

  // With no intent id in the first signal and "I-7" in the last report, the result is "I-7". If
  // the signal holds "" and the report has none, "" stays rather than turning into null.
  Json intent = value_or_null(first_signal, "intent_id");
  if (falsy(intent)) {
    Json fallback = value_or_null(last_report, "intent_id");
    if (!falsy(fallback) || intent.is_null()) intent = fallback;
  }

  // Judged by the number of events alone: one gives PARTIAL, two or more COMPLETE, whether or not
  // a report is among them.
  out["status"] = events.size() > 1 ? "COMPLETE" : "PARTIAL";
  out["event_count"] = events.size();
  out["categories"] = std::move(categories);
  out["first_ts"] = first.contains("timestamp") ? first["timestamp"] : Json(nullptr);
  out["last_ts"] = last.contains("timestamp") ? last["timestamp"] : Json(nullptr);
  out["signal_id"] = value_or_null(first_signal, "signal_id");
  out["intent_id"] = std::move(intent);
  out["signal_action"] = value_or_null(first_signal, "action");
  out["signal_confidence"] = value_or_null(first_trace, "confidence");
  out["governor_status"] = value_or_null(first_signal, "governor_status");
  out["final_execution_status"] = value_or_null(last_report, "status");
  out["final_execution_reason"] = value_or_null(last_report, "reason");
  out["latency_ms"] = value_or_null(last_report, "latency_ms");
  return out;
}

}  // namespace pelmora::core
