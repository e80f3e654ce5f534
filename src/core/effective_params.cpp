/*
 * Resolves strategy parameters by layering an override file, an effective file, a baseline rules
 * file, the schema's defaults and finally the caller's own default. Each lookup probes the three
 * files, loads them through a shared memo of parsed answers, brings the effective file into one
 * normal form and then takes the first layer that holds the name or one of its aliases. While a
 * ParamCycleScope is open, lookups in all threads share a single snapshot, which is dropped when
 * the last scope closes or when the effective file is edited here. Several typed readers take
 * their thresholds straight from sections of the override file. Edits of the effective file run as
 * read, change and replace under a companion lock file.
 */
#include "core/effective_params.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "base/file_identity.hpp"
#include "base/file_look.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/settings_file.hpp"
#include "base/log.hpp"
#include "core/param_schema.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

namespace {

constexpr int kReadAttempts = 5;
constexpr double kReadRetryDelay = 0.3;
// Bounds the memo by path count. The 33rd distinct path empties the whole map instead of evicting
// one entry, which costs only repeated work.
constexpr std::size_t kMemoLimit = 32;

using JsonPtr = std::shared_ptr<const Json>;

// One shared immutable object, so the frequent empty answers allocate nothing. Being const, it can
// be handed to several threads at once.
const JsonPtr& empty_object() {
  static const JsonPtr e = std::make_shared<const Json>(Json::object());
  return e;
}

// Not the same as an empty object: normalising one yields an empty `params` map, an empty
// `suggestions` list and an empty `updated_at`, so readers of the effective layer meet the usual
// shape even without a file.
const JsonPtr& empty_normalized() {
  static const JsonPtr e = std::make_shared<const Json>(normalize_effective_runtime_payload(Json::object()));
  return e;
}

// What each parameter file gave, by the settings memo's answer it came
// from: the normalised form of an effective file (made on first need), and
// the damaged answer already waited out (the memo hands out the same answer
// while the bytes stay the same).
struct FileMemo {
  // Serves as the key for `normalized` and is compared by pointer. Holding it here also keeps that
  // address from being reused by a later parse, which could otherwise pass for the same object.
  JsonPtr object;
  JsonPtr normalized;  // of `object`
  // Kept alive for the same reason as `object`: the test for known damage compares pointers, not
  // bytes.
  std::shared_ptr<const base::SettingsFile> damaged;
};

// Guards `g_memo` and its slots. It is released while files are read or payloads normalised, so
// slow work on one file does not hold up lookups of another.
std::mutex g_memo_mu;
std::unordered_map<std::string, FileMemo> g_memo;

// The caller must hold `g_memo_mu` and use the reference only while holding it, since a later call
// for a new key may clear the map. A key already present never triggers the clearing, so
// refreshing a slot is possible even when the map is full.
FileMemo& memo_slot_locked(const std::string& key) {
  if (g_memo.size() >= kMemoLimit && !g_memo.count(key)) g_memo.clear();
  return g_memo[key];
}

// Normalises outside the lock and stores the result afterwards. Two threads may therefore do the
// same work at once; both results are equal and the later one simply replaces the earlier.
JsonPtr normalized_of(const std::string& key, const JsonPtr& object) {
  {
    std::lock_guard lk(g_memo_mu);
    auto it = g_memo.find(key);
    // All three tests matter: a slot may exist only because of remembered damage, or hold the
    // normal form of an earlier content of the file.
    if (it != g_memo.end() && it->second.object == object && it->second.normalized) return it->second.normalized;
  }
  // The input is shared and immutable, so it can be read without the lock; the caller's pointer
  // keeps it alive meanwhile.
  auto norm = std::make_shared<const Json>(normalize_effective_runtime_payload(*object));
  std::lock_guard lk(g_memo_mu);
  FileMemo& slot = memo_slot_locked(key);
  slot.object = object;
  slot.normalized = norm;
  return norm;
}

// True only for the very answer object remembered earlier. New bytes bring a new answer and so
// earn their own round of waiting, for example when another process is still writing the file.
bool damage_waited_out(const std::string& key, const std::shared_ptr<const base::SettingsFile>& file) {
  std::lock_guard lk(g_memo_mu);
  auto it = g_memo.find(key);
  return it != g_memo.end() && it->second.damaged == file;
}

void remember_damage(const std::string& key, std::shared_ptr<const base::SettingsFile> file) {
  std::lock_guard lk(g_memo_mu);
  memo_slot_locked(key).damaged = std::move(file);
}

// A parameter file as a `stat` found it.
struct ProbedParamFile {
  // A borrowed pointer: the probe must not be kept past the path it was made from. Lookups point
  // it into per-thread cached paths, while the path overload of `load_object` uses it within a
  // single call.
  const fs::path* path;  // outlives the probe's use
  bool missing = false;
  std::optional<base::FileIdentity> identity;  // absent when `stat` failed otherwise
};

// Once per decision cycle (the settings reader takes the same look).
ProbedParamFile probe_param_file(const fs::path& path) {
  // Keeps "not there" apart from "could not be looked at". The first answers as empty without a
  // read, whereas the second leaves `missing` false and still goes through the read and its
  // retries.
  const base::FileProbe probe = base::look_at_file(path);
  return {&path, probe.missing, probe.identity};
}

// Reads a parameter file as an object (optionally normalised as the
// effective file) through the settings memo. See the header for the retry
// rule.
JsonPtr load_object(const ProbedParamFile& file, bool normalize) {
  if (file.missing) return normalize ? empty_normalized() : empty_object();
  const std::string& key = file.path->native();
  // The loop has no bound of its own; every pass returns or sleeps, and the attempt test further
  // down ends it on the fifth failed read.
  for (int attempt = 1;; ++attempt) {
    std::shared_ptr<const base::SettingsFile> read = base::read_settings_file(*file.path);
    // The file can vanish between the probe and this read, so absence is tested again and is not
    // retried.
    if (read->parsed.fault == base::JsonFault::missing) return normalize ? empty_normalized() : empty_object();
    if (read->parsed.value) {
      const Json* object = read->object();
      // The aliasing constructor makes a pointer to the inner object that shares ownership of the
      // whole settings answer, so the parsed tree is neither copied nor freed while in use. Valid
      // JSON that is not a map counts as empty.
      JsonPtr obj = object ? JsonPtr(read, object) : empty_object();
      return normalize ? normalized_of(key, obj) : obj;
    }
    // Damaged bytes already waited out count as empty at once (a file that
    // could not be read whole has no bytes to know it by: waited out again).
    const bool known_by_bytes =
        read->parsed.fault != base::JsonFault::unreadable && read->parsed.fault != base::JsonFault::too_large;
    // Tested on every attempt, because a retry may come back to bytes whose waiting is already
    // done.
    if (known_by_bytes && damage_waited_out(key, read)) return normalize ? empty_normalized() : empty_object();
    if (read->whole_past_limits()) {
      // Nested too deep or too wide, but whole: waiting changes nothing, and
      // it counts as empty as any JSON that is not a map.
      remember_damage(key, std::move(read));
      return normalize ? empty_normalized() : empty_object();
    }
    if (read->parsed.fault == base::JsonFault::too_large) {
      // Larger than the reader's limit (or the file's stated bound): it was
      // not read, and a wait does not shrink it; it counts as empty at once.
      base::log_warning("parameter file " + key + " is past its size limit; treated as empty");
      return normalize ? empty_normalized() : empty_object();
    }
    if (attempt >= kReadAttempts) {
      // Remembered only after the full wait, so the next lookup of the same damaged bytes returns
      // at once instead of sleeping four more times.
      if (known_by_bytes) remember_damage(key, std::move(read));
      base::log_warning("parameter file " + key + " cannot be read; treated as empty");
      return normalize ? empty_normalized() : empty_object();
    }
    // Gives a writer time to finish. No lock is held here, so other threads can go on using the
    // memo.
    base::sleep_for(kReadRetryDelay);
  }
}

JsonPtr load_object(const fs::path& path, bool normalize) { return load_object(probe_param_file(path), normalize); }

// Other names under which a parameter may be stored, tried in the order listed. Aliases are
// neither followed further nor reversed: `max_open_lots` leads to `max_position_size`, but
// `max_position_size` does not lead back to it.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& alias_table() {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> t = {
      {"base_lots", {"position_sizing.base_lots"}},
      {"max_open_lots", {"position_sizing.max_lots", "max_position_size"}},
      {"max_position_size", {"position_sizing.max_lots"}},
      {"max_positions", {"risk_governor.max_positions"}},
      {"max_open_positions", {"risk_governor.max_positions", "max_positions"}},
      {"post_close_cooldown_sec", {"risk_governor.post_close_cooldown_sec"}},
      {"min_confidence", {"risk_governor.min_confidence", "min_confidence_threshold"}},
      {"min_confidence_threshold", {"risk_governor.min_confidence", "min_confidence"}},
      {"sl_pips", {"risk_governor.sl_pips"}},
      {"tp_pips", {"risk_governor.tp_pips"}},
      {"max_consecutive_losses", {"risk_governor.max_consecutive_losses"}},
      {"spread_kill", {"risk_governor.spread_kill"}},
      {"kelly_enabled", {"position_sizing.kelly_enabled"}},
      {"kelly_fraction", {"position_sizing.kelly_fraction"}},
      {"kelly_min_samples", {"position_sizing.kelly_min_samples"}},
      {"kelly_max_fraction", {"position_sizing.kelly_max_fraction"}},
      {"kelly_loss_streak_discount", {"position_sizing.kelly_loss_streak_discount"}},
  };
  return t;
}

// Dotted lookup in the baseline rules: a top-level key holding the whole
// name wins; else the parts are walked through nested objects.
const Json* dotted_lookup(const Json& root, const std::string& name) {
  // For `risk_governor.sl_pips` this first tries one key spelled with the dot, then `sl_pips`
  // inside the `risk_governor` object. The result points into `root` and may be a JSON null, which
  // the caller has to tell from a missing name.
  if (!root.is_object()) return nullptr;
  if (auto it = root.find(name); it != root.end()) return &*it;
  // A name without a dot is its own single part, already looked up.
  if (name.find('.') == std::string::npos) return nullptr;
  const Json* cur = &root;
  for (const auto& part : base::split(name, '.')) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

bool is_name_of(const Json& v, const std::vector<std::string>& keys) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(keys.begin(), keys.end(), s) != keys.end();
}

// A suggestion record made usable, or absent when it names no parameter.
std::optional<Json> normalize_suggestion(const Json& rec) {
  // Takes the first non-null of the applied, suggested and plain value and uses it to fill
  // whichever of the first two keys is absent. A record with `suggested_value` 35 alone thus gains
  // `applied_value` 35. Blank names are refused, but an accepted name keeps its surrounding
  // spaces.
  if (!rec.is_object()) return std::nullopt;
  auto p = rec.find("param");
  if (p == rec.end() || !p->is_string() || base::trim(p->get_ref<const std::string&>()).empty()) return std::nullopt;
  Json value;
  for (const char* k : {"applied_value", "suggested_value", "value"}) {
    auto it = rec.find(k);
    if (it != rec.end() && !it->is_null()) {
      value = *it;
      break;
    }
  }
  Json out = rec;
  // Fills only an absent key. An explicit null stays null, which lets a record say that its
  // suggestion has not been applied.
  if (!out.contains("applied_value")) out["applied_value"] = value;
  if (!out.contains("suggested_value")) out["suggested_value"] = value;
  return out;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : base::py_str(v); }

// The first truthy value among the keys of obj, as text; empty when none.
std::string first_nonempty_text(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && base::json_truthy(*it)) return text_of(*it);
  }
  return "";
}

// Returns a reference into `root`, so the caller must keep the loaded file alive while using it. A
// missing step or a value that is not an object gives a shared empty object, which lets callers
// look up keys without further checks.
const Json& section(const Json& root, std::initializer_list<const char*> path) {
  static const Json empty = Json::object();
  const Json* cur = &root;
  for (const char* k : path) {
    if (!cur->is_object()) return empty;
    auto it = cur->find(k);
    if (it == cur->end()) return empty;
    cur = &*it;
  }
  return cur->is_object() ? *cur : empty;
}

// A missing value and one that json_truthy rejects both take the default, while a value that is
// present but cannot be converted throws. A mistyped setting therefore surfaces instead of quietly
// becoming the default.
double number_or(const Json& sec, const char* key, double dflt) {
  auto it = sec.find(key);
  if (it == sec.end() || !base::json_truthy(*it)) return dflt;
  auto n = param_to_number(*it);
  if (!n) throw ParamValueError(std::string(key) + " is not a number: " + base::py_repr(*it));
  return *n;
}

long long whole_or(const Json& sec, const char* key, long long dflt) {
  auto it = sec.find(key);
  if (it == sec.end() || !base::json_truthy(*it)) return dflt;
  // Must come before the integer branch: an unsigned value also counts as an integer there, and
  // one above the signed 64-bit maximum would not survive the conversion to `long long`.
  if (it->is_number_unsigned() && it->get<unsigned long long>() > 9223372036854775807ULL)
    throw ParamValueError(std::string(key) + " is not a whole number: " + base::py_repr(*it));
  if (it->is_number_integer()) return it->get<long long>();
  auto n = param_to_number(*it);
  // Fractions and numeric text arrive here; whatever has no whole part that `whole_part` can give
  // is reported as an error.
  auto w = n ? base::whole_part(*n) : std::nullopt;
  if (!w) throw ParamValueError(std::string(key) + " is not a whole number: " + base::py_repr(*it));
  return *w;
}

}  // namespace

namespace {
// The readers below create no folders.

fs::path baseline_under(const fs::path& storage_root) {
  fs::path own = storage_root / "config" / "strategy_rules_v3.json";
  std::error_code ec;
  // The error-code form of `exists` does not throw on a failed look but answers false, so the
  // choice moves on to the next candidate. When neither file is found the storage root's path is
  // returned, and loading it gives an empty object.
  if (fs::exists(own, ec)) return own;
  fs::path shipped = code_root() / "config" / "strategy_rules_v3.json";
  if (fs::exists(shipped, ec)) return shipped;
  return own;
}

// The three files of a lookup, each probed once: the baseline is the storage
// root's own file when it is there, else the shipped copy when that is.
struct ProbedParamFiles {
  // The probes point at paths cached per thread, so they must be used on the thread that made them
  // and before that thread's cache is rebuilt for another root.
  ProbedParamFile override_file;
  ProbedParamFile effective_file;
  ProbedParamFile baseline_file;
};

// The files' paths under the last storage root and code root a thread saw,
// joined once per root rather than on every lookup.
struct ParamFilePaths {
  fs::path root, override_file, effective_file, baseline_file;
  fs::path code, shipped_file;
};

// Being thread-local, the cache needs no lock. The paths are rebuilt only when the storage root's
// text differs from the one they were joined under.
ParamFilePaths& param_file_paths() {
  thread_local ParamFilePaths paths;
  fs::path root = get_storage_root();
  // The emptiness test covers a thread's first call, when comparing roots alone could match an
  // empty root against the untouched default.
  if (paths.override_file.empty() || root.native() != paths.root.native()) {
    paths.override_file = root / "config" / "risk_governor_rules.json";
    paths.effective_file = root / "logs" / "effective_params.json";
    paths.baseline_file = root / "config" / "strategy_rules_v3.json";
    paths.root = std::move(root);
  }
  return paths;
}

// Has its own code root to compare with, because this path is needed only when the storage root's
// baseline was not found and may be filled much later than the others.
const fs::path& shipped_baseline_path(ParamFilePaths& paths) {
  fs::path code = code_root();
  if (paths.shipped_file.empty() || code.native() != paths.code.native()) {
    paths.shipped_file = code / "config" / "strategy_rules_v3.json";
    paths.code = std::move(code);
  }
  return paths.shipped_file;
}

ProbedParamFiles probe_param_files() {
  ParamFilePaths& paths = param_file_paths();
  ProbedParamFiles files{probe_param_file(paths.override_file), probe_param_file(paths.effective_file),
                         probe_param_file(paths.baseline_file)};
  // No identity means either missing or a failed `stat`, and both make the shipped copy worth a
  // look.
  if (!files.baseline_file.identity) {
    const fs::path& shipped_path = shipped_baseline_path(paths);
    // In a development run the two are one file, just looked at.
    if (files.baseline_file.missing && (shipped_path.native() == files.baseline_file.path->native() ||
                                        shipped_path == *files.baseline_file.path))
      return files;
    ProbedParamFile shipped = probe_param_file(shipped_path);
    // The shipped copy takes over only when it was really found. Otherwise the first probe stands,
    // so a missing baseline loads as empty and an unreadable one still gets its retries.
    if (shipped.identity) files.baseline_file = shipped;
  }
  return files;
}
}  // namespace

fs::path override_config_path() { return get_config_dir() / "risk_governor_rules.json"; }
fs::path effective_config_path() { return get_logs_dir() / "effective_params.json"; }
fs::path baseline_config_path() { return baseline_under(get_storage_root()); }

// Returns a copy, so the caller may change the result without touching the shared parse in the
// memo.
Json load_param_file(const fs::path& path) { return *load_object(path, false); }
Json load_override_config() { return load_param_file(override_config_path()); }
Json load_baseline_config() { return load_param_file(baseline_config_path()); }
Json load_effective_runtime_config() { return *load_object(effective_config_path(), true); }

namespace {
// Guards the loader below, which may be replaced while other threads ask for a payload.
std::mutex g_payload_loader_mu;
RuntimeParamPayloadLoader g_payload_loader;

Json least_runtime_param_payload() {
  // The raw form is tested first and the normalised one copied after it. Both go through the memo,
  // so the second load normally costs no new parse, and `_source_file` is added to the copy alone.
  const auto path = effective_config_path();
  // A missing, damaged or empty file gives no payload (its normalised form
  // would still carry the empty sections).
  if (load_object(path, false)->empty()) return Json::object();
  Json payload = *load_object(path, true);
  payload["_source_file"] = path.string();
  return payload;
}
}  // namespace

Json load_runtime_param_payload() {
  RuntimeParamPayloadLoader loader;
  {
    // Only the copy is made under the lock. Calling the loader after release lets it take its
    // time, or replace the loader itself, without a deadlock.
    std::lock_guard lk(g_payload_loader_mu);
    loader = g_payload_loader;
  }
  if (!loader) return least_runtime_param_payload();
  try {
    Json payload = loader();
    return payload.is_object() ? payload : Json::object();
  } catch (const std::exception& e) {
    // No payload is the documented failure answer: lookups then end at the
    // caller's default.
    base::log_warning_once(std::string("[effective_params] runtime payload unreadable: ") + e.what());
    return Json::object();
  }
}

// Hands back the loader that was in place so that a caller can restore it later. An empty loader
// brings back the built-in reading of the effective file.
RuntimeParamPayloadLoader set_runtime_param_payload_loader(RuntimeParamPayloadLoader loader) {
  std::lock_guard lk(g_payload_loader_mu);
  auto prev = std::move(g_payload_loader);
  g_payload_loader = std::move(loader);
  return prev;
}

// Merges the known layouts into one `params` map in which later steps overwrite earlier ones, and
// builds one list of suggestion records. With `sl_pips` at 40 in `params`, 35 under `current` and
// 30 as a suggestion's applied value, the map ends with 30. Keys it does not know are kept, and a
// payload that is not an object gives an empty one.
Json normalize_effective_runtime_payload(const Json& payload) {
  if (!payload.is_object()) return Json::object();
  Json out = payload;
  Json params = Json::object();
  Json suggestions = Json::array();
  // Names that already have a record. Steps 5 and 6 consult it so that they add none for a
  // parameter covered before; several suggestions for one name are all kept.
  std::vector<std::string> seen;
  auto is_seen = [&](const std::string& k) { return std::find(seen.begin(), seen.end(), k) != seen.end(); };

  // 1-2: top-level params, then offline params (without private keys).
  if (auto it = payload.find("params"); it != payload.end() && it->is_object())
    for (auto e = it->begin(); e != it->end(); ++e) params[e.key()] = e.value();
  if (auto it = payload.find("offline_params"); it != payload.end() && it->is_object())
    for (auto e = it->begin(); e != it->end(); ++e)
      if (!e.key().starts_with("_") && e.key() != "review_pending") params[e.key()] = e.value();

  // 3: the training/server layout's current params.
  const Json* current = nullptr;
  if (auto it = payload.find("current"); it != payload.end() && it->is_object()) current = &*it;
  const Json* current_params = nullptr;
  if (current) {
    if (auto it = current->find("params"); it != current->end() && it->is_object()) {
      current_params = &*it;
      for (auto e = it->begin(); e != it->end(); ++e) params[e.key()] = e.value();
    }
    // A value at the top level wins over the one under `current`. The key is set even when none of
    // the candidates holds anything, then with empty text.
    if (!out.contains("updated_at")) out["updated_at"] = first_nonempty_text(*current, {"synced_at", "applied_at", "generated_at"});
    if (!out.contains("source")) out["source"] = first_nonempty_text(*current, {"source"});
  }

  // 4: suggestion records; applied values enter the map.
  if (auto it = payload.find("suggestions"); it != payload.end() && it->is_array()) {
    for (const auto& rec : *it) {
      auto norm = normalize_suggestion(rec);
      if (!norm) continue;
      const std::string name = (*norm)["param"].get<std::string>();
      if (!is_seen(name)) seen.push_back(name);
      const Json& applied = (*norm)["applied_value"];
      // A null applied value leaves whatever an earlier layer put in the map. `applied` refers
      // into the record, so this line must run before the record is moved into the list.
      if (!applied.is_null()) params[name] = applied;
      suggestions.push_back(std::move(*norm));
    }
  }

  // 5: records for current params not named by a suggestion.
  if (current_params) {
    // The `contains` checks are required here: `current` is const, and subscripting a const object
    // with an absent key is not allowed.
    std::string id = current->contains("method") ? base::to_upper(text_of((*current)["method"])) : "";
    if (id.empty()) id = "EFFECTIVE_CURRENT";
    bool auto_apply = current->contains("auto_apply") && base::json_truthy((*current)["auto_apply"]);
    // Without an explicit `applied` flag, a parameter counts as applied exactly when it was marked
    // for automatic application.
    bool applied = current->contains("applied") ? base::json_truthy((*current)["applied"]) : auto_apply;
    std::string source = first_nonempty_text(*current, {"source"});
    if (source.empty()) source = first_nonempty_text(out, {"source"});
    if (source.empty()) source = "effective_current";
    for (auto e = current_params->begin(); e != current_params->end(); ++e) {
      if (is_seen(e.key())) continue;
      suggestions.push_back(Json{{"id", id},
                                 {"param", e.key()},
                                 {"applied_value", e.value()},
                                 {"suggested_value", e.value()},
                                 {"applied", applied},
                                 {"auto_apply", auto_apply},
                                 {"source", source}});
      seen.push_back(e.key());
    }
  }

  // 6: records for the runtime layout's own params.
  if (auto it = payload.find("params"); it != payload.end() && it->is_object()) {
    std::string source = first_nonempty_text(out, {"source"});
    if (source.empty()) source = "effective_params";
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (is_seen(e.key())) continue;
      suggestions.push_back(Json{{"id", "EFFECTIVE_PARAMS"},
                                 {"param", e.key()},
                                 {"applied_value", e.value()},
                                 {"suggested_value", e.value()},
                                 {"applied", true},
                                 {"auto_apply", false},
                                 {"source", source}});
      seen.push_back(e.key());
    }
  }

  // 7.
  out["params"] = std::move(params);
  out["suggestions"] = std::move(suggestions);
  // Reached without the key only when the payload has neither its own `updated_at` nor a `current`
  // object, since step 3 would have set it.
  if (!out.contains("updated_at")) out["updated_at"] = first_nonempty_text(payload, {"timestamp", "generated_at"});
  return out;
}

// Flattens any accepted layout to name and value. Records are laid over the map, and here a record
// whose applied value is null contributes its suggested value, for example 35, which the
// normalised map alone would not contain.
Json extract_param_map(const Json& payload) {
  if (!payload.is_object()) return Json::object();
  const Json norm = normalize_effective_runtime_payload(payload);
  Json out = Json::object();
  if (auto it = norm.find("params"); it != norm.end() && it->is_object())
    for (auto e = it->begin(); e != it->end(); ++e) out[e.key()] = e.value();
  if (auto it = norm.find("suggestions"); it != norm.end() && it->is_array()) {
    for (const Json& rec : *it) {
      if (!rec.is_object()) continue;
      auto p = rec.find("param");
      if (p == rec.end() || !p->is_string() || p->get<std::string>().empty()) continue;
      const Json* applied = base::json_find(rec, "applied_value");
      const Json* suggested = base::json_find(rec, "suggested_value");
      out[p->get<std::string>()] = applied && !applied->is_null() ? *applied : (suggested ? *suggested : Json());
    }
  }
  return out;
}

// Gives the names to try, best first and without duplicates: the name itself, its aliases, then
// the name without its trend suffix. `max_open_positions` gives itself,
// `risk_governor.max_positions` and `max_positions`; `x_mult_trend` gives also `x`. The length
// test keeps the bare suffix from yielding an empty name.
std::vector<std::string> param_candidate_keys(std::string_view name) {
  std::vector<std::string> keys{std::string(name)};
  auto add = [&](std::string_view k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.emplace_back(k);
  };
  for (const auto& [n, aliases] : alias_table())
    if (n == name)
      for (auto a : aliases) add(a);
  constexpr std::string_view suffix = "_mult_trend";
  if (name.size() > suffix.size() && name.ends_with(suffix)) add(name.substr(0, name.size() - suffix.size()));
  return keys;
}

// Probes all three files before reading any, which keeps the looks close together in time.
// Afterwards the snapshot holds shared immutable objects, so later changes on disk do not reach
// it.
EffectiveParamSnapshot::EffectiveParamSnapshot() {
  const ProbedParamFiles files = probe_param_files();
  override_ = load_object(files.override_file, false);
  effective_ = load_object(files.effective_file, true);
  baseline_ = load_object(files.baseline_file, false);
}

// Goes layer by layer and tries all names within each, so an alias in a higher layer beats the
// exact name in a lower one. If the override holds `max_position_size` 0.2, then `max_open_lots`
// answers 0.2 even when the effective file names `max_open_lots` itself.
EffectiveParam EffectiveParamSnapshot::get_with_source(std::string_view name, const Json& default_value) const {
  const auto keys = param_candidate_keys(name);

  // Only top-level keys are matched here, so a dotted alias needs a key spelled with the dot. A
  // key present with null also ends the search.
  for (const auto& k : keys)
    if (auto it = override_->find(k); it != override_->end()) return {*it, std::string(kSourceOverride)};

  const Json& params = section(*effective_, {"params"});
  for (const auto& k : keys)
    if (auto it = params.find(k); it != params.end()) return {*it, std::string(kSourceEffective)};
  // Matters when the map lacks every name, as with a record whose applied value is null. The first
  // record naming any candidate wins, whatever the order of the candidates, and its null is
  // returned as the effective answer.
  if (auto sug = effective_->find("suggestions"); sug != effective_->end() && sug->is_array()) {
    for (const auto& rec : *sug) {
      if (!rec.is_object()) continue;
      auto p = rec.find("param");
      if (p == rec.end() || !is_name_of(*p, keys)) continue;
      auto v = rec.find("applied_value");
      return {v == rec.end() ? Json() : *v, std::string(kSourceEffective)};
    }
  }

  // Unlike the two layers above, the baseline is walked through nested objects, and a null in it
  // does not stop the search.
  for (const auto& k : keys)
    if (const Json* v = dotted_lookup(*baseline_, k); v && !v->is_null()) return {*v, std::string(kSourceBaseline)};

  for (const auto& k : keys)
    if (const Json* d = schema_default(k); d && !d->is_null()) return {*d, std::string(kSourceSchema)};

  return {default_value, std::string(kSourceCaller)};
}

Json EffectiveParamSnapshot::get(std::string_view name, const Json& default_value) const {
  return get_with_source(name, default_value).value;
}

namespace {
std::shared_ptr<const EffectiveParamSnapshot> open_cycle_param_snapshot();
}  // namespace

// Outside a cycle every call probes the three files again, so two calls in a row may see different
// contents. Callers that need several values to agree should hold one snapshot or open a scope.
EffectiveParam get_effective_param_with_source(std::string_view name, const Json& default_value) {
  // Inside a cycle the cycle's one look answers; outside, a look of its own.
  if (auto cycle = open_cycle_param_snapshot()) return cycle->get_with_source(name, default_value);
  return EffectiveParamSnapshot().get_with_source(name, default_value);
}

Json get_effective_param(std::string_view name, const Json& default_value) {
  return get_effective_param_with_source(name, default_value).value;
}

namespace {
// Shared by the whole process: `depth` counts open scopes across all threads, and `shared` is set
// only while it is above zero. Both change only under `mu`.
struct CycleSnapshotState {
  std::mutex mu;
  int depth = 0;
  std::shared_ptr<const EffectiveParamSnapshot> shared;
};
CycleSnapshotState& cycle_snapshot_state() {
  static CycleSnapshotState state;
  return state;
}

// The cycle's shared snapshot while a scope is open (made at the first ask);
// null outside any scope.
std::shared_ptr<const EffectiveParamSnapshot> open_cycle_param_snapshot() {
  CycleSnapshotState& st = cycle_snapshot_state();
  std::lock_guard lk(st.mu);
  // Null is the signal for the caller to look for itself; nothing is cached outside a scope, where
  // no event would end the snapshot's life.
  if (st.depth == 0) return nullptr;
  // Made under the lock: the cycle's workers wait for the one look rather
  // than each making their own.
  if (!st.shared) st.shared = std::make_shared<const EffectiveParamSnapshot>();
  return st.shared;
}
}  // namespace

// Opening reads no files, so a cycle that asks for no parameter costs nothing. Scopes may nest or
// overlap and then share one snapshot.
ParamCycleScope::ParamCycleScope() {
  CycleSnapshotState& st = cycle_snapshot_state();
  std::lock_guard lk(st.mu);
  ++st.depth;
}

ParamCycleScope::~ParamCycleScope() {
  CycleSnapshotState& st = cycle_snapshot_state();
  std::lock_guard lk(st.mu);
  // Only the last scope to close drops the snapshot. Anyone still holding the pointer keeps the
  // old values until letting go.
  if (--st.depth == 0) st.shared.reset();
}

std::shared_ptr<const EffectiveParamSnapshot> cycle_param_snapshot() {
  if (auto cycle = open_cycle_param_snapshot()) return cycle;
  return std::make_shared<const EffectiveParamSnapshot>();
}

// Makes the next lookup in an open cycle take a fresh snapshot, so an edit is seen before the
// cycle ends. Snapshots handed out earlier keep their values, so one cycle can then hold both.
void note_param_files_changed() {
  CycleSnapshotState& st = cycle_snapshot_state();
  std::lock_guard lk(st.mu);
  st.shared.reset();
}

// Booleans become 1.0 or 0.0 and numeric text is parsed. Text that parses to NaN is refused, as it
// would slip through later comparisons and clamps.
std::optional<double> param_to_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  auto d = base::number_from_text(value.get_ref<const std::string&>());
  if (!d || std::isnan(*d)) return std::nullopt;
  return d;
}

// Values above 1 are read as percentages and the result is held within 0.5 to 0.95: 70 becomes
// 0.7, 30 becomes 0.3 and then 0.5, and exactly 1.0 is not divided but lowered to 0.95. Null
// stands for 0.7.
double normalize_min_confidence_threshold(const Json& value) {
  auto n = param_to_number(value.is_null() ? Json(0.7) : value);
  if (!n) throw ParamValueError("min_confidence_threshold is not a number: " + base::py_repr(value));
  double x = *n;
  if (x > 1.0) x /= 100.0;
  return std::clamp(x, 0.5, 0.95);
}

double get_effective_min_confidence_threshold(double default_value) {
  Json v = get_effective_param("min_confidence_threshold", default_value);
  // A layer may answer with an explicit null; the caller's default then replaces it, rather than
  // the 0.7 built into the normalising step.
  return normalize_min_confidence_threshold(v.is_null() ? Json(default_value) : v);
}

// The keys follow the field names, not the file's spelling: what the file calls `ack_retry_sec`
// comes out as `ack_retry_cooldown_sec`.
Json ExecutionCooldownParams::to_json() const {
  return Json{{"ack_retry_cooldown_sec", ack_retry_cooldown_sec},
              {"timeout_retry_cooldown_sec", timeout_retry_cooldown_sec},
              {"pending_entry_open_limit_sec", pending_entry_open_limit_sec},
              {"pending_entry_arm_wait_sec", pending_entry_arm_wait_sec},
              {"max_timeout_retries", max_timeout_retries}};
}

Json FallingKnifeThresholds::to_json() const {
  return Json{{"high_m3", high_m3}, {"high_weighted", high_weighted}, {"medium_m3", medium_m3},
              {"medium_weighted", medium_weighted}};
}

Json MacroAuthorityThresholds::to_json() const { return Json{{"high", high}, {"medium", medium}, {"low", low}}; }

Json ScoringFloors::to_json() const {
  return Json{{"trending", {{"conf_floor", trending.conf_floor}, {"struct_floor", trending.struct_floor}}},
              {"ranging", {{"conf_floor", ranging.conf_floor}, {"struct_floor", ranging.struct_floor}}}};
}

// Reads the override file itself, not the cycle's snapshot, so a change on disk can show up in the
// middle of a cycle. One unusable value throws and no partly filled result is returned.
ExecutionCooldownParams get_execution_cooldown_params() {
  JsonPtr cfg = load_object(get_storage_root() / "config" / "risk_governor_rules.json", false);
  const Json& sec = section(*cfg, {"execution", "cooldown"});
  ExecutionCooldownParams p;
  p.ack_retry_cooldown_sec = number_or(sec, "ack_retry_sec", 20.0);
  p.timeout_retry_cooldown_sec = number_or(sec, "timeout_retry_sec", 30.0);
  p.pending_entry_open_limit_sec = whole_or(sec, "pending_entry_open_limit_sec", 1800);
  p.pending_entry_arm_wait_sec = whole_or(sec, "pending_entry_arm_wait_sec", 1200);
  p.max_timeout_retries = whole_or(sec, "max_timeout_retries", 3);
  return p;
}

FallingKnifeThresholds get_falling_knife_thresholds() {
  // `cfg` has to stay in scope to the end, because `sec` refers into the object it owns; the other
  // threshold readers rely on the same arrangement.
  JsonPtr cfg = load_object(get_storage_root() / "config" / "risk_governor_rules.json", false);
  const Json& sec = section(*cfg, {"falling_knife"});
  FallingKnifeThresholds t;
  t.high_m3 = number_or(sec, "high_m3_pct", 0.25);
  t.high_weighted = number_or(sec, "high_weighted_pct", 0.35);
  t.medium_m3 = number_or(sec, "medium_m3_pct", 0.12);
  t.medium_weighted = number_or(sec, "medium_weighted_pct", 0.18);
  return t;
}

// Each level falls back on its own, so a file that sets only `high` keeps 0.45 and 0.25 for the
// others. The order of the three levels is not checked here.
MacroAuthorityThresholds get_macro_authority_thresholds() {
  JsonPtr cfg = load_object(get_storage_root() / "config" / "risk_governor_rules.json", false);
  const Json& sec = section(*cfg, {"macro_authority"});
  MacroAuthorityThresholds t;
  t.high = number_or(sec, "high", 0.7);
  t.medium = number_or(sec, "medium", 0.45);
  t.low = number_or(sec, "low", 0.25);
  return t;
}

// The file keeps the four floors flat in one section, with the market state as a key suffix; they
// are sorted into the two nested groups here.
ScoringFloors get_scoring_floors() {
  JsonPtr cfg = load_object(get_storage_root() / "config" / "risk_governor_rules.json", false);
  const Json& sec = section(*cfg, {"scoring"});
  ScoringFloors f;
  f.trending.conf_floor = number_or(sec, "conf_floor_trending", 0.7);
  f.trending.struct_floor = number_or(sec, "struct_floor_trending", 0.65);
  f.ranging.conf_floor = number_or(sec, "conf_floor_ranging", 0.64);
  f.ranging.struct_floor = number_or(sec, "struct_floor_ranging", 0.55);
  return f;
}

double get_interpreter_fallback_confidence() {
  const std::shared_ptr<const EffectiveParamSnapshot> cycle = open_cycle_param_snapshot();
  // Inside a cycle the file is not read again and `own` stays null, so it is dereferenced only in
  // the other case. Both pointers live to the end of the function because `sec` refers into one of
  // them.
  JsonPtr own = cycle ? nullptr : load_object(get_storage_root() / "config" / "risk_governor_rules.json", false);
  const Json& sec = section(cycle ? cycle->override_rules() : *own, {"scoring"});
  auto it = sec.find("interpreter_fallback_confidence");
  // Only a missing or null entry takes the default, so unlike in `number_or` a configured 0 comes
  // back as 0.
  if (it == sec.end() || it->is_null()) return 0.55;
  auto n = param_to_number(*it);
  if (!n) throw ParamValueError("interpreter_fallback_confidence is not a number: " + base::py_repr(*it));
  return *n;
}

Json get_effective_params_snapshot(const Json& param_defaults) {
  // These values serve as caller defaults, so one appears in the result only when no file and no
  // schema default supplies the parameter. Entries in `param_defaults` replace them or add further
  // names to report.
  Json tracked = Json{{"risk_level", "balanced"},
                      {"max_position_size", 0.1},
                      {"max_positions", 2},
                      {"sl_pips", 40},
                      {"tp_pips", 80},
                      {"human_in_the_loop", false},
                      {"min_confidence_threshold", 0.7},
                      {"account_total_loss_stop_pct", 30.0},
                      {"base_lots", 0.05},
                      {"max_open_lots", 0.1},
                      {"post_close_cooldown_sec", 300}};
  if (param_defaults.is_object())
    for (auto e = param_defaults.begin(); e != param_defaults.end(); ++e)
      if (e.key() != "generated_at" && e.key() != "sources") tracked[e.key()] = e.value();

  Json out = Json{{"generated_at", base::fmt_iso_utc(base::now())}, {"sources", Json::object()}};
  for (auto e = tracked.begin(); e != tracked.end(); ++e) {
    // Each name is looked up separately. Without an open cycle scope, a file changed during the
    // loop can give a report that mixes old and new values.
    EffectiveParam r = get_effective_param_with_source(e.key(), e.value());
    out["sources"][e.key()] = r.source;
    out[e.key()] = std::move(r.value);
  }
  return out;
}

bool update_effective_file(const std::function<void(Json&)>& edit) {
  return update_effective_file(effective_config_path(), edit);
}

// The lock covers reading, editing and writing together, so two writers using it cannot overwrite
// each other's changes. If `edit` throws, nothing has been written and the lock is released as the
// exception passes.
bool update_effective_file(const fs::path& path, const std::function<void(Json&)>& edit) {
  // Declared outside the `try` so that the lock, taken inside it, lasts until the function
  // returns.
  std::optional<base::FileLock> lock;
  try {
    lock.emplace(base::companion_lock_path(path),
                 base::LockOptions{.blocking = false, .timeout = kEffectiveLockWaitSeconds});
  } catch (const std::exception& e) {
    // Another writer kept the file past the wait, or the lock file cannot
    // be made: this edit is not made (the caller hears false), never made
    // without the lock.
    base::log_warning(std::string("[params] effective parameters not written: ") + e.what());
    return false;
  }
  Json file = base::read_json(path).value_or(Json::object());
  // Guarantees that `edit` receives an object; content of any other kind is replaced by an empty
  // one.
  if (!file.is_object()) file = Json::object();
  edit(file);
  const bool written = base::atomic_write_json(path, file);
  // Follows the write, since a snapshot taken between an earlier reset and the write would keep
  // the old values for the rest of the cycle. After a failed write it costs no more than a fresh
  // look.
  note_param_files_changed();
  return written;
}

}  // namespace pelmora::core
