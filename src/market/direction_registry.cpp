/*
 * Stores the day's macro direction decision and reads it back as a direction with a record map.
 * save_agent_direction normalises a decision, writes the local day's file, then copies the
 * direction into the trader-state mirror and the decision contract under their locks; a failed
 * copy does not stop the save. Reading has two routes: get_agent_direction answers from the mirror
 * through the decision snapshot and turns to the day file only when that throws, while
 * load_macro_direction_record reads the day file, judges its age and falls back to one of the
 * three days before, else to a degraded NEUTRAL.
 */
#include "market/direction_registry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/json_build.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "core/effective_params.hpp"
#include "market/agent_decision_contract.hpp"
#include "market/decision_snapshot.hpp"

namespace pelmora::market {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRegistryEngine = "macro_llm_direction";
constexpr double kRegistryDaySeconds = 86400.0;

std::string registry_direction(std::string_view text) {
  // Stricter than snapshot_direction: BUY or BULL is not translated and becomes NEUTRAL, so
  // callers must pass LONG or SHORT.
  const std::string t = base::to_upper(base::trim(text));
  if (t == "LONG" || t == "SHORT" || t == "NEUTRAL") return t;
  return "NEUTRAL";
}

// A stored number (JSON number or numeric text, finite); absent otherwise.
std::optional<double> registry_number(const Json& map, std::string_view key) {
  const Json* v = base::json_find(map, key);
  if (!v) return std::nullopt;
  auto x = base::json_to_number(*v, /*booleans=*/false);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

// A day file as a map; absent with the reason when it cannot be read,
// parsed or is not a JSON object.
std::optional<Json> registry_read_day_file(const fs::path& path, std::string* error) {
  auto text = base::read_text(path);
  if (!text) {
    *error = "cannot read " + path.filename().string();
    return std::nullopt;
  }
  auto value = base::parse_json(*text);
  if (!value) {
    *error = "invalid JSON in " + path.filename().string();
    return std::nullopt;
  }
  if (!value->is_object()) {
    *error = "not a JSON object: " + path.filename().string();
    return std::nullopt;
  }
  return value;
}

double registry_stale_seconds() {
  const Json setting = core::get_effective_param("macro_direction_stale_sec", 7200);
  double seconds = core::param_to_number(setting).value_or(0.0);
  // Zero, unreadable and non-finite settings mean 7200, so 0 does not switch the check off; other
  // values below 900 are raised, so 600 and -5 both give 900.
  if (!std::isfinite(seconds) || seconds == 0.0) seconds = 7200.0;
  return std::max(900.0, seconds);
}

// The latest trustworthy update time of a stored decision, or 0.
double registry_update_time(const Json& stored, const fs::path& file, double now) {
  std::vector<double> candidates;
  const double ts = registry_number(stored, "updated_ts").value_or(0.0);
  // A number more than a day ahead counts as now; a text time that far ahead is ignored instead.
  if (ts > 0.0) candidates.push_back(ts <= now + kRegistryDaySeconds ? ts : now);
  const std::string updated = base::trim(base::json_text_or(stored, "updated", ""));
  if (!updated.empty()) {
    if (auto t = base::parse_iso(updated)) {
      const double v = base::to_epoch(*t);
      if (v > 0.0 && v <= now + kRegistryDaySeconds) candidates.push_back(v);
    }
  }
  if (candidates.empty()) {
    if (auto mtime = base::file_mtime_epoch(file)) candidates.push_back(std::min(*mtime, now));
  }
  // The later of the two fields wins; 0.0 tells load_macro_direction_record that no time is known,
  // which it turns into an age of 999999.
  return candidates.empty() ? 0.0 : *std::max_element(candidates.begin(), candidates.end());
}

// The commander's vector as read back: only members that carry a value.
Json registry_read_vector(const Json& stored) {
  Json out = Json::object();
  if (auto c = registry_number(stored, "conviction")) out["conviction"] = std::clamp(*c, 0.0, 1.0);
  for (const char* key : {"timeframe", "risk_appetite", "macro_regime"}) {
    const std::string text = base::json_text_or(stored, key, "");
    if (!text.empty()) out[key] = text;
  }
  if (const Json* levels = base::json_find(stored, "key_levels"); levels && levels->is_object()) {
    Json kl = Json::object();
    for (auto& [key, value] : levels->items()) {
      if (!value.is_array()) {
        kl[key] = value;
        continue;
      }
      // Entries that are no finite number are dropped one by one: [2300, "2350.5", "n/a"] is kept
      // as [2300.0, 2350.5]. A list left with none stays as an empty array.
      Json numbers = Json::array();
      for (const auto& item : value)
        if (auto x = base::json_to_number(item, false); x && std::isfinite(*x)) numbers.push_back(*x);
      kl[key] = numbers;
    }
    out["key_levels"] = kl;
  }
  return out;
}

// The cold-start fallback of an older day, or absent.
std::optional<std::pair<std::string, Json>> registry_cold_start(base::SysTime now) {
  for (int days_back = 1; days_back <= 3; ++days_back) {
    const fs::path file = direction_day_file(base::local_day(now - std::chrono::hours(24 * days_back)));
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    std::string error;
    auto stored = registry_read_day_file(file, &error);
    if (!stored) return std::nullopt;  // only the newest older file is tried
    const std::string raw = base::to_upper(base::trim(base::json_text_or(*stored, "direction", "NEUTRAL")));
    // Checked here instead of through registry_direction, which would turn unknown text into
    // NEUTRAL; such text gives no fallback at all, while a missing direction counts as NEUTRAL.
    if (raw != "LONG" && raw != "SHORT" && raw != "NEUTRAL") return std::nullopt;
    double confidence = registry_number(*stored, "confidence").value_or(0.5);
    if (confidence == 0.0) confidence = 0.5;
    // An old decision is weakened and capped: confidence 0.8 gives 0.56, and 0.9 gives 0.63, cut
    // to 0.6. Files from save_agent_direction hold the clamped probability under `confidence`, so
    // that is what gets scaled.
    Json fallback{{"probability", base::round_half_even(std::min(0.6, confidence * 0.7), 4)},
                  {"confidence", confidence},
                  {"reason", "cold_start_yesterday_fallback:" + raw},
                  {"degraded", true},
                  {"phase", "DEGRADED"},
                  {"updated_ts", 0.0},
                  {"macro_age_sec", 99999.0},
                  {"macro_stale", true},
                  {"source", "yesterday_fallback"}};
    return std::pair{raw, std::move(fallback)};
  }
  return std::nullopt;
}

std::pair<std::string, Json> registry_missing(base::SysTime now, const std::string& fallback_reason,
                                              const std::string& plain_reason) {
  if (auto fallback = registry_cold_start(now)) {
    Json record{{"engine", kRegistryEngine}, {"direction", fallback->first}};
    // The fallback's keys are laid over the engine and direction, then a given `fallback_reason`
    // replaces its reason; an empty one keeps the cold-start text, which names the old direction.
    for (auto& [key, value] : fallback->second.items()) record[key] = value;
    if (!fallback_reason.empty()) record["reason"] = fallback_reason;
    return {fallback->first, record};
  }
  Json record{{"engine", kRegistryEngine},    {"direction", "NEUTRAL"}, {"probability", 0.52},
              {"phase", "UNKNOWN"},           {"reason", plain_reason}, {"updated_ts", 0.0},
              {"macro_age_sec", 999999.0},    {"macro_stale", true},    {"degraded", true},
              {"source", "file"}};
  return {"NEUTRAL", record};
}

// Read-modify-write of one JSON map file under its lock: `change` is applied
// when the file is absent or holds a map; other content stays untouched.
// Throws on a lock that stays held, a file that does not parse or a failed
// write. Both files it serves (the trader-state mirror, the decision
// contract) are published views, replaced without a sync: the day file is
// the direction's durable record.
template <class Change>
void registry_sync_file(const fs::path& file, const fs::path& lock_path, Change change) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // Held until the function returns, so reading, changing and replacing are one step for every
  // writer that takes this lock. Locking only the write would let another writer's change, made
  // after the read, be overwritten.
  base::FileLock lock(lock_path, {.blocking = false, .timeout = kContractLockWaitSeconds});
  Json content = Json::object();
  if (fs::exists(file, ec)) {
    auto text = base::read_text(file);
    if (!text) throw std::runtime_error("cannot read " + file.string());
    auto parsed = base::parse_json(*text);
    // Throwing here keeps a damaged file as it is instead of replacing it with a map that holds
    // only the new entry.
    if (!parsed) throw std::runtime_error("invalid JSON in " + file.string());
    content = std::move(*parsed);
  }
  if (!content.is_object()) return;
  change(content);
  if (!base::publish_view_json(file, content, 2)) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

fs::path agent_decisions_dir() { return core::logs_dir() / "agent_decisions"; }

// Saving, loading and the cold start all build the name here; changing it hides the files already
// written.
fs::path direction_day_file(const std::string& day) { return agent_decisions_dir() / ("direction_" + day + ".json"); }

Json save_agent_direction(const MacroDirectionDecision& d) {
  const base::SysTime now = base::now();
  const double now_ts = base::to_epoch(now);
  const std::string direction = registry_direction(d.direction);
  // Zero counts as not given and becomes 0.5, while a probability of 0 is kept and then raised to
  // 0.05.
  const double confidence = (d.confidence && std::isfinite(*d.confidence) && *d.confidence != 0.0) ? *d.confidence : 0.5;
  double probability = (d.probability && std::isfinite(*d.probability)) ? *d.probability : confidence;
  probability = std::clamp(probability, 0.05, 0.99);
  // Keeps a degraded decision below even odds. With confidence 0.8 and no probability, the
  // probability is 0.8, then 0.49, while the mirror and the contract still get confidence 0.8.
  if (d.degraded) probability = std::min(probability, 0.49);
  const bool phase_given = d.phase && !base::trim(*d.phase).empty();
  const std::string day_phase =
      phase_given ? base::to_upper(base::trim(*d.phase)) : (d.degraded ? "DEGRADED" : "FRESH");
  // Without a phase, a degraded decision is DEGRADED in the day file but FRESH in the two copies.
  // The `degraded` flag beside it still decides: build_macro_direction_snapshot tests it before
  // the phase.
  const std::string copy_phase = phase_given ? day_phase : "FRESH";
  const std::string updated = base::fmt_utc_z(now);
  // Whole seconds plus one day. The mirror takes this expiry too; the contract counts its own from
  // kDefaultMacroTtlSec.
  const long long expires = static_cast<long long>(std::floor(now_ts)) + 86400;

  // `confidence` here holds the clamped probability, not the decision's confidence, so a reader
  // gets the same number from either key.
  Json day{{"date", base::local_day(now)},
           {"direction", direction},
           {"reason", d.reason},
           {"confidence", probability},
           {"probability", probability},
           {"phase", day_phase},
           {"degraded", d.degraded},
           {"indicators", d.indicators.is_null() ? Json::object() : d.indicators},
           {"metadata", d.metadata.is_object() ? d.metadata : Json::object()},
           {"updated", updated},
           {"updated_ts", now_ts},
           {"expires", expires}};
  Json vector = Json::object();
  // std::pair decays the literals to const char*, which gives the list one element type, and the
  // pointers avoid copying the values. Null means not given; zero or empty text is still stored.
  for (auto [key, value] : {std::pair{"conviction", &d.conviction}, std::pair{"timeframe", &d.timeframe},
                            std::pair{"risk_appetite", &d.risk_appetite}, std::pair{"key_levels", &d.key_levels},
                            std::pair{"macro_regime", &d.macro_regime}})
    if (!value->is_null()) vector[key] = *value;
  if (!vector.empty()) day["commander_vector"] = vector;
  if (!d.meta_override.empty()) day["meta_override"] = d.meta_override;

  std::error_code ec;
  fs::create_directories(agent_decisions_dir(), ec);
  // Documented: a failed day-file write leaves the old file and the map is
  // returned all the same.
  if (!base::atomic_write_json(direction_day_file(base::local_day(now)), day, 2))
    base::log_warning_once("[direction_registry] day file write failed");

  const std::string reason_text = d.reason.is_null() ? "" : base::json_text(d.reason);
  try {
    const fs::path mirror = core::agent_state_path();
    registry_sync_file(mirror, core::agent_state_lock_path(mirror), [&](Json& state) {
      // Replaces this one entry whole, so no field of an older decision survives in it, while the
      // mirror's other keys, `policy` among them, stay.
      state["agent_direction"] = Json{{"direction", direction},     {"confidence", confidence},
                                      {"probability", probability}, {"reason", reason_text},
                                      {"phase", copy_phase},        {"degraded", d.degraded},
                                      {"updated", updated},         {"updated_ts", now_ts},
                                      {"valid_until", expires},     {"source", kRegistryEngine}};
    });
  } catch (const std::exception& e) {
    // The mirror keeps its previous direction; the day file stands.
    base::log_warning_once(std::string("[direction_registry] agent_state sync failed: ") + e.what());
  }

  // A block of its own, so a mirror that failed above does not keep the contract from being
  // updated.
  try {
    registry_sync_file(agent_decision_contract_path(), agent_decision_contract_lock_path(), [&](Json& contract) {
      // operator[] adds a null `macro` when there is none, which the test then turns into a map.
      // Keys of an existing section that are not set below survive.
      if (!contract["macro"].is_object()) contract["macro"] = Json::object();
      Json& macro = contract["macro"];
      macro["direction"] = direction;
      macro["confidence"] = confidence;
      macro["source"] = kRegistryEngine;
      macro["updated"] = updated;
      macro["updated_ts"] = now_ts;
      macro["phase"] = copy_phase;
      macro["degraded"] = d.degraded;
      // A fresh direction never carries an older decision's expiry.
      macro["valid_until"] = now_ts + kDefaultMacroTtlSec;
    });
  } catch (const std::exception&) {
    // Documented silence: the contract keeps its previous macro section and
    // the next load still finds today's day file.
  }
  return day;
}

std::pair<std::string, Json> load_macro_direction_record() {
  const base::SysTime now = base::now();
  std::error_code ec;
  fs::create_directories(agent_decisions_dir(), ec);
  const fs::path file = direction_day_file(base::local_day(now));
  if (!fs::exists(file, ec)) return registry_missing(now, "", "macro_direction_missing");
  std::string error;
  auto stored = registry_read_day_file(file, &error);
  if (!stored)
    return registry_missing(now, "macro_direction_parse_error_fallback:" + error, "macro_direction_parse_error:" + error);

  const double now_ts = base::to_epoch(now);
  const std::string direction = registry_direction(base::json_text_or(*stored, "direction", ""));
  // Zero counts as not set, so a probability of 0 yields to `confidence`, and two zeros leave 0.5.
  double probability = 0.5;
  for (const char* key : {"probability", "confidence"})
    if (auto x = registry_number(*stored, key); x && *x != 0.0) {
      probability = *x;
      break;
    }
  const bool degraded = base::json_truthy(stored->value("degraded", Json()));
  const double updated_ts = registry_update_time(*stored, file, now_ts);
  const double age = updated_ts == 0.0 ? 999999.0 : std::max(0.0, now_ts - updated_ts);
  // With the default limit, a decision three hours old (10800 s) is stale, and a degraded one is
  // stale at any age.
  const bool stale = degraded || age > registry_stale_seconds();
  std::string phase = base::json_upper_or(*stored, "phase");
  // Derived only when the file has no phase. save_agent_direction stores one each time, so an old
  // FRESH file keeps saying FRESH; `macro_stale` is what tells its age.
  if (phase.empty()) phase = degraded ? "DEGRADED" : stale ? "LATE" : "FRESH";
  probability = std::clamp(probability, 0.05, 0.99);
  if (degraded) probability = std::min(probability, 0.49);

  const std::string reason = base::json_text_or(*stored, "reason", "macro_llm");
  Json record{{"engine", kRegistryEngine},
              {"direction", direction},
              {"probability", probability},
              {"phase", phase},
              {"reason", reason},
              {"updated", base::json_text_or(*stored, "updated", "")},
              {"updated_ts", updated_ts},
              {"macro_age_sec", base::round_half_even(age, 1)},
              {"macro_stale", stale},
              {"degraded", degraded},
              {"source", "file"},
              {"indicators", stored->contains("indicators") && (*stored)["indicators"].is_object()
                                 ? (*stored)["indicators"]
                                 : Json::object()}};
  if (const Json* cv = base::json_find(*stored, "commander_vector"); cv && cv->is_object() && !cv->empty()) {
    Json vector = registry_read_vector(*cv);
    if (!vector.empty()) record["commander_vector"] = vector;
  }
  return {direction, record};
}

std::pair<std::string, Json> get_agent_direction() {
  try {
    // A missing or unusable mirror does not throw; it gives the neutral snapshot, so the day file
    // is not consulted then.
    const Json snap = load_decision_snapshot();
    auto text_of = [&](std::initializer_list<const char*> keys, const char* fallback) {
      for (const char* key : keys) {
        const std::string t = base::json_text_or(snap, key, "");
        if (!t.empty()) return t;
      }
      return std::string(fallback);
    };
    auto number_of = [&](std::initializer_list<const char*> keys, double fallback) {
      for (const char* key : keys)
        if (auto x = registry_number(snap, key); x && *x != 0.0) return *x;
      return fallback;
    };
    auto map_of = [&](const char* key) {
      const Json* v = base::json_find(snap, key);
      return (v && v->is_object()) ? *v : Json::object();
    };
    // For a DISABLED authority the binding direction is the text NEUTRAL, not empty, so a
    // disempowered LONG is answered as NEUTRAL and does not fall back to `direction`.
    const std::string direction = base::to_upper(text_of({"binding_direction", "direction"}, "NEUTRAL"));
    const std::string state = base::to_upper(text_of({"state"}, "UNKNOWN"));
    // Built key by key into room made for all its keys: an initialiser
    // list copies every value twice.
    Json record = Json::object();
    // Equals the number of put calls below; raise it when adding a key.
    record.get_ref<Json::object_t&>().reserve(18);
    auto put = [&record](const char* key, Json value) { base::json_append_new_member(record, key, std::move(value)); };
    put("engine", kRegistryEngine);
    put("direction", direction);
    put("binding_direction", direction);
    put("effective_direction", base::to_upper(text_of({"effective_direction"}, "NEUTRAL")));
    put("allowed_side", text_of({"allowed_side"}, "BOTH"));
    put("probability", number_of({"probability"}, 0.5));
    put("confidence", number_of({"confidence", "probability"}, 0.5));
    put("phase", base::to_upper(text_of({"phase", "state"}, "UNKNOWN")));
    put("reason", text_of({"reason"}, ""));
    put("updated", text_of({"updated"}, ""));
    put("updated_ts", number_of({"updated_ts"}, 0.0));
    // Must not go through number_of: 0.0 is a real age for a decision just stored, and number_of
    // would turn it into the fallback.
    put("macro_age_sec", registry_number(snap, "age_seconds").value_or(999999.0));
    // Judged from the state alone, without registry_stale_seconds; a caller that cares about age
    // has `macro_age_sec`.
    put("macro_stale", state == "STALE" || state == "DEGRADED");
    put("degraded", base::json_truthy(snap.value("degraded", Json())));
    put("source", text_of({"source"}, kRegistryEngine));
    put("lineage", map_of("lineage"));
    put("indicators", map_of("indicators"));
    put("metadata", map_of("metadata"));
    return {direction, std::move(record)};
  } catch (const std::exception& e) {
    // The snapshot path failed: the day file answers instead.
    base::log_warning_once(std::string("[direction_registry] snapshot read failed: ") + e.what());
    return load_macro_direction_record();
  }
}

}  // namespace pelmora::market
