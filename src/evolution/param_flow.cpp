/*
 * Moves a parameter suggestion through approval, rejection, review completion and rollback, and
 * settles competing suggestions for the same parameter. Each of the four transitions takes the
 * flow lock first, reads its input, writes its files and appends a history event last, so an event
 * stands for a transition whose file writes went through. An approval saves the effective state as
 * the rollback snapshot, and the rollback later reads that snapshot back. The effective file is
 * rewritten through edit_effective, which takes that file's own lock inside the flow lock.
 * Arbitration works on its argument alone and touches no file.
 */
#include "evolution/param_flow.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "evolution/training_gate.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

namespace {

// A transition waits for another process's transition at most 30 s, then
// fails with LockTimeout and changes nothing.
constexpr base::LockOptions kFlowLock{.blocking = false, .timeout = 30.0};

// The keys of the effective file a transition owns: an approval sets them,
// a rollback restores or removes them. Every other key belongs to another
// writer and stays as it is.
constexpr std::array<std::string_view, 15> kFlowKeys = {
    "params",          "suggestions", "offline_params", "review_pending", "source",
    "approved_count",  "promoted_at", "updated_at",     "quality_context", "current",
    "history",         "rolled_back_at", "rollout_state", "rollback_reason", "rollback_source"};

// Decides in a rollback which side a key comes from, so a new key set by the approval must also be
// listed in kFlowKeys; otherwise its approved value would survive the rollback.
bool is_flow_key(const std::string& key) {
  return std::find(kFlowKeys.begin(), kFlowKeys.end(), key) != kFlowKeys.end();
}

std::string flow_now_z() { return base::fmt_utc_z(base::now()); }

// A missing, unreadable or damaged file reads as an empty map.
Json read_flow_json(const fs::path& path) {
  auto parsed = base::read_json(path);
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

// An explicit path wins even when nothing is there; otherwise the config copy goes before the logs
// copy. With neither present the config path comes back, and the caller's own existence check
// reports the missing file.
fs::path resolve_suggestion_file(const ParamFlowPaths& p, const std::optional<fs::path>& explicit_path) {
  if (explicit_path) return *explicit_path;
  std::error_code ec;
  if (fs::exists(p.suggestion, ec)) return p.suggestion;
  if (fs::exists(p.legacy_suggestion, ec)) return p.legacy_suggestion;
  return p.suggestion;
}

// The fields are laid over the two base keys, so a field named `event_type` or `timestamp` would
// replace the base value.
void append_history(const ParamFlowPaths& p, const std::string& event_type, Json fields) {
  Json event{{"event_type", event_type}, {"timestamp", flow_now_z()}};
  for (auto it = fields.begin(); it != fields.end(); ++it) event[it.key()] = it.value();
  std::error_code ec;
  fs::create_directories(p.history.parent_path(), ec);
  base::append_ndjson(p.history, event);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);  // a suggestion that cannot be deleted stays; the archive already holds it
}

// Removes the suggestion that was decided and the other copy when it holds
// the same content (the adviser writes both), so neither comes back.
void retire_suggestion(const ParamFlowPaths& p, const fs::path& decided, const Json& content) {
  // The decided file goes unconditionally, the other copy only on equal content: a different
  // suggestion waiting there has not been decided yet and stays for the next transition.
  remove_quietly(decided);
  for (const fs::path* other : {&p.suggestion, &p.legacy_suggestion}) {
    if (*other == decided) continue;
    std::error_code ec;
    if (!fs::exists(*other, ec)) continue;
    auto copy = base::read_json(*other);
    if (copy && *copy == content) remove_quietly(*other);
  }
}

// One entry per parameter, all sharing an id made from the source: source "manual_approve" gives
// id "MANUAL_APPROVE". An empty source gives the id "PARAM_FLOW" while the `source` field stays
// empty.
Json flow_suggestions_from_map(const Json& map, const std::string& source, bool applied) {
  Json out = Json::array();
  std::string id = base::to_upper(source);
  if (id.empty()) id = "PARAM_FLOW";
  for (auto it = map.begin(); it != map.end(); ++it)
    out.push_back(Json{{"id", id},
                       {"param", it.key()},
                       {"applied_value", it.value()},
                       {"suggested_value", it.value()},
                       {"applied", applied},
                       {"auto_apply", false},
                       {"source", source}});
  return out;
}

// The kind carries its own trailing underscore: "params_applied_" at epoch 1700000000 gives
// `params_applied_1700000000.json`.
fs::path archive_path(const ParamFlowPaths& p, const char* kind) {
  return p.archive_dir / (std::string(kind) + std::to_string(base::now_epoch_s()) + ".json");
}

// Rewrites the effective file under its own lock; a failed write leaves the
// old file whole and throws.
void edit_effective(const ParamFlowPaths& p, const std::function<void(Json&)>& edit) {
  if (!core::update_effective_file(edit)) throw FlowWriteFailed("could not write " + p.effective.string());
}

}  // namespace

ParamFlowPaths param_flow_paths() {
  const fs::path config = core::get_config_dir();
  const fs::path logs = core::get_logs_dir();
  return ParamFlowPaths{config / "params_suggestion.json",
                        logs / "params_suggestion.json",
                        config / "params_shadow.json",
                        core::effective_config_path(),
                        config / "params_archive",
                        logs / "effective_params_rollback.json",
                        logs / "effective_params_history.ndjson",
                        logs / "effective_params_flow.lock"};
}

void write_json(const Json& payload, const fs::path& path) {
  std::error_code ec;
  // A folder that cannot be created is not reported here; the write below then fails and throws
  // for both cases.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (!base::atomic_write_json(path, payload, 2)) throw FlowWriteFailed("could not write " + path.string());
}

Json flow_param_map(const Json& payload) { return extract_param_map(payload); }

Json build_shadow_payload(const Json& payload_in, const std::string& source) {
  const Json payload = payload_in.is_object() ? payload_in : Json::object();
  // The payload's own source goes before the argument, and "param_flow" stands in when both are
  // empty. The entries below still carry "shadow" as their source, whatever is chosen here.
  std::string src = base::json_text_or(payload, "source");
  if (src.empty()) src = source;
  if (src.empty()) src = "param_flow";
  const Json* params = base::json_find(payload, "suggested_params");
  const Json map = params && params->is_object() ? *params : Json::object();
  return Json{{"mode", "shadow"},
              {"generated_at", flow_now_z()},
              {"source", src},
              {"params", map},
              {"suggestions", flow_suggestions_from_map(map, "shadow", false)}};
}

Json load_runtime_param_payload() {
  Json payload = core::load_effective_runtime_config();
  // Replaces whatever shape `params` had with the flat map, so a reader needs to know only one
  // form.
  payload["params"] = extract_param_map(payload);
  if (!payload.contains("suggestions") || !payload["suggestions"].is_array()) payload["suggestions"] = Json::array();
  payload["_source_file"] = core::effective_config_path().string();
  return payload;
}

void install_runtime_param_payload_loader() {
  core::set_runtime_param_payload_loader([] { return load_runtime_param_payload(); });
}

Json get_effective_rollback_state() {
  const Json data = read_flow_json(param_flow_paths().rollback);
  if (data.empty()) return Json{{"available", false}, {"reason", "no previous snapshot"}};
  // `has_payload` uses the same test as rollback_effective_params: a snapshot file can be
  // available and still hold nothing that a rollback would accept.
  const Json* snap = base::json_find(data, "effective_payload");
  return Json{{"available", true},
              {"source", base::json_text_or(data, "source", "unknown")},
              {"created_at", base::json_text_or(data, "created_at")},
              {"reason", base::json_text_or(data, "reason")},
              {"has_payload", snap && snap->is_object() && !snap->empty()}};
}

Json promote_suggestion_to_effective(const std::optional<fs::path>& suggestion_path, const std::string& source) {
  // The order of the writes is the recovery plan: snapshot, effective file, shadow, archive, then
  // removal of the suggestion. A failure at any write throws before the suggestion is removed, so
  // the approval can be tried again. All input checks come before the first write, so a refused
  // suggestion leaves every file as it was.
  const ParamFlowPaths p = param_flow_paths();
  base::FileLock lock(p.lock, kFlowLock);
  const fs::path file = resolve_suggestion_file(p, suggestion_path);
  std::error_code ec;
  if (!fs::exists(file, ec)) throw FlowFileMissing("suggestion file missing");
  const Json suggestion = read_flow_json(file);
  if (suggestion.empty()) throw FlowFileMissing("suggestion payload empty");
  const Json map = extract_param_map(suggestion);
  if (map.empty()) throw std::invalid_argument("suggestion payload has no effective params");

  // One timestamp serves the snapshot, the effective keys and the history inside them, so records
  // of the same approval can be matched by equal times.
  const std::string now = flow_now_z();
  // The rollback snapshot first: without it the approval does not go on.
  const Json before = core::load_effective_runtime_config();
  write_json(Json{{"created_at", now}, {"source", source}, {"reason", "approve_to_shadow"}, {"effective_payload", before}},
             p.rollback);

  Json suggestions = Json::array();
  // A non-empty list in the suggestion is kept with its ids, reasons and evidence; only without
  // one is a plain list built from the map. Entries that are not maps pass through unchanged.
  if (const Json* given = base::json_find(suggestion, "suggestions"); given && given->is_array() && !given->empty()) {
    for (const auto& e : *given) {
      Json entry = e;
      if (entry.is_object()) {
        entry["applied"] = true;
        entry["auto_apply"] = false;
        // An entry with `suggested_value` 0.05 and no `applied_value` gets `applied_value` 0.05,
        // while one already set to 0.03 keeps 0.03. A null counts as not set.
        if (!entry.contains("applied_value") || entry["applied_value"].is_null())
          entry["applied_value"] = base::json_at(entry, "suggested_value");
      }
      suggestions.push_back(std::move(entry));
    }
  } else {
    suggestions = flow_suggestions_from_map(map, source, true);
  }
  // The review mark sits inside the offline copy as well as at the top level, so `offline_params`
  // holds one key that is not a parameter. complete_effective_review has to clear both.
  Json offline = map;
  offline["review_pending"] = true;
  const Json quality = base::json_map_at(suggestion, "quality_context");
  Json stats = base::json_map_at(suggestion, "stats");
  // Without a `stats` map the quality context takes its place. An empty `stats` map counts as
  // given and is kept.
  if (!suggestion.contains("stats") || !suggestion["stats"].is_object()) stats = quality;
  const Json current{{"params", map},     {"stats", stats},       {"method", "approved_suggestion"},
                     {"applied_at", now}, {"auto_apply", false},  {"applied", true},
                     {"source", source}};
  const Json history = Json::array(
      {Json{{"params", map}, {"method", "approved_suggestion"}, {"applied_at", now}, {"source", source}}});
  // Touches exactly the keys in kFlowKeys: four are erased and the other eleven set. The erased
  // ones are the marks of an earlier rollback, which would otherwise describe the newly approved
  // state as rolled back.
  edit_effective(p, [&](Json& eff) {
    for (auto k : {"rolled_back_at", "rollout_state", "rollback_reason", "rollback_source"}) eff.erase(k);
    eff["params"] = map;
    eff["suggestions"] = suggestions;
    eff["offline_params"] = offline;
    eff["review_pending"] = true;
    eff["source"] = source;
    // Counts list entries, not parameters in the map, so the two can differ when the suggestion
    // brought its own list.
    eff["approved_count"] = suggestions.size();
    eff["promoted_at"] = now;
    eff["updated_at"] = now;
    eff["quality_context"] = quality;
    eff["current"] = current;
    eff["history"] = history;
  });

  // Comes after the effective file, so the shadow shows a map that was really put in force. The
  // map is wrapped as `suggested_params` because that is the key the builder reads.
  write_json(build_shadow_payload(Json{{"suggested_params", map}, {"source", source}}, source), p.shadow);
  const fs::path archive = archive_path(p, "params_applied_");
  // The archive must be written before the suggestion is retired: it is the copy that remains once
  // the originals are removed.
  write_json(suggestion, archive);
  retire_suggestion(p, file, suggestion);
  append_history(p, "promote_suggestion_to_effective",
                 Json{{"source", source},
                      {"suggestion_file", file.string()},
                      {"effective_file", p.effective.string()},
                      {"shadow_file", p.shadow.string()},
                      {"archive_file", archive.string()}});
  return Json{{"promoted", true},
              {"effective_file", p.effective.string()},
              {"shadow_file", p.shadow.string()},
              {"archive_file", archive.string()},
              {"rollback_file", p.rollback.string()}};
}

// Leaves the effective, shadow and rollback files alone. Unlike an approval it accepts content
// without parameters, so a suggestion that cannot be approved can still be cleared away.
Json reject_current_suggestion(const std::string& source) {
  const ParamFlowPaths p = param_flow_paths();
  base::FileLock lock(p.lock, kFlowLock);
  const fs::path file = resolve_suggestion_file(p, std::nullopt);
  std::error_code ec;
  if (!fs::exists(file, ec)) throw FlowFileMissing("suggestion file missing");
  const Json content = read_flow_json(file);
  const fs::path archive = archive_path(p, "params_rejected_");
  write_json(Json{{"rejected_at", flow_now_z()}, {"rejected_by", source}, {"payload", content}}, archive);
  retire_suggestion(p, file, content);
  append_history(p, "reject_current_suggestion",
                 Json{{"source", source}, {"archive_file", archive.string()}, {"suggestion_file", file.string()}});
  return Json{{"rejected", true}, {"archive_file", archive.string()}};
}

Json complete_effective_review(const std::string& source) {
  const ParamFlowPaths p = param_flow_paths();
  base::FileLock lock(p.lock, kFlowLock);
  const std::string now = flow_now_z();
  edit_effective(p, [&](Json& eff) {
    // Works on a normalised copy and swaps it in at the end. The nested marks are changed only
    // where `offline_params` and `current` are maps; the top-level mark is cleared in either case.
    Json norm = core::normalize_effective_runtime_payload(eff);
    norm["review_pending"] = false;
    if (auto it = norm.find("offline_params"); it != norm.end() && it->is_object()) (*it)["review_pending"] = false;
    if (auto it = norm.find("current"); it != norm.end() && it->is_object()) {
      (*it)["review_completed_at"] = now;
      (*it)["review_completed_by"] = source;
    }
    norm["updated_at"] = now;
    eff = std::move(norm);
  });
  append_history(p, "complete_effective_review", Json{{"source", source}, {"effective_file", p.effective.string()}});
  return Json{{"effective_file", p.effective.string()}};
}

Json rollback_effective_params(const std::string& source, const std::string& reason) {
  const ParamFlowPaths p = param_flow_paths();
  base::FileLock lock(p.lock, kFlowLock);
  const Json data = read_flow_json(p.rollback);
  const Json* snap = base::json_find(data, "effective_payload");
  // Refusing an empty snapshot matters because restoring one would drop the approved keys and put
  // nothing in their place. The snapshot file is only read, so a repeated rollback starts from the
  // same state.
  if (!snap || !snap->is_object() || snap->empty()) throw FlowFileMissing("no rollback snapshot available");
  Json restored = core::normalize_effective_runtime_payload(*snap);
  restored["rolled_back_at"] = flow_now_z();
  restored["rollout_state"] = "rolled_back";
  restored["rollback_reason"] = reason.empty() ? "manual_rollback" : reason;
  restored["rollback_source"] = source;
  Json previous = Json::object();
  edit_effective(p, [&](Json& eff) {
    // Taken inside the edit, under the effective file's lock, so the history event records the
    // very state that was replaced and not an earlier reading of it.
    previous = eff;
    // The flow's keys come from the snapshot (or go); the keys of other
    // writers keep their current values.
    Json out = restored;
    // If the snapshot has `params` {a: 1} and the file now has `params` {a: 2} and a scheduler key
    // changed since, the result has a = 1 and the scheduler's newer value.
    for (auto it = eff.begin(); it != eff.end(); ++it)
      if (!is_flow_key(it.key())) out[it.key()] = it.value();
    eff = std::move(out);
  });
  append_history(p, "rollback_effective_params",
                 Json{{"source", source},
                      {"reason", reason},
                      {"effective_file", p.effective.string()},
                      {"previous_current", previous}});
  return Json{{"rolled_back", true}, {"effective_file", p.effective.string()}, {"rollback_file", p.rollback.string()}};
}

// The match is exact and case-sensitive, so "Bayesian" ranks 0, below "advisor".
int source_priority(const std::string& source) {
  if (source == "bayesian") return 3;
  if (source == "evolution") return 2;
  if (source == "advisor") return 1;
  return 0;
}

Json arbitrate(const Json& suggestions) {
  // Holds pointers into the caller's array, not copies. Items that are not maps are left out, and
  // input that is not an array gives an empty result.
  std::vector<const Json*> order;
  if (suggestions.is_array())
    for (const auto& s : suggestions)
      if (s.is_object()) order.push_back(&s);
  // The stable sort keeps input order among sources of equal rank, so of two equal ones the
  // earlier is the winner. The loop below relies on this order: the first suggestion seen for a
  // parameter takes it.
  std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) {
    return source_priority(base::json_text_or(*a, "source")) > source_priority(base::json_text_or(*b, "source"));
  });
  auto confidence = [](const Json& s) {
    const Json* c = base::json_find_set(s, "confidence");
    return c ? base::json_to_number(*c).value_or(0.0) : 0.0;
  };
  Json result = Json::object();
  for (const Json* s : order) {
    const std::string param = base::json_text_or(*s, "param");
    if (param.empty()) continue;
    if (!result.contains(param)) {
      result[param] = *s;
      continue;
    }
    Json& current = result[param];
    // With bayesian at 0.6 and advisor at 0.75, 0.75 exceeds 0.7 and a conflict is recorded as
    // "CONFLICT:bayesianvsadvisor", still with the bayesian value. At 0.65 the bayesian entry
    // stays plain.
    if (confidence(*s) > confidence(current) + 0.1) {
      // Copied first because `current` refers to the slot overwritten next. The record keeps the
      // winner's confidence, so a later challenger is measured against that one.
      const Json winner = current;
      current = Json{{"value", base::json_at(winner, "value")},
                     {"confidence", base::json_at(winner, "confidence")},
                     {"source", "CONFLICT:" + base::json_text_or(winner, "source") + "vs" + base::json_text_or(*s, "source")},
                     {"conflict_details", Json{{"winner", winner}, {"challenger", *s}}}};
    }
  }
  return result;
}

Json build_phase_readiness(const std::string& phase) {
  return Json{{"ready", true}, {"phase", phase}, {"gates", Json::object()}, {"recommendations", Json::array()}};
}

}  // namespace pelmora::evolution
