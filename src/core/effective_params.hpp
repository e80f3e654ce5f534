#pragma once
// Which value of a trading parameter is in force, and where it came from.
//
// Five sources, first hit wins, each tried with the name's aliases:
//   "override_config"   config/risk_governor_rules.json (flat top-level keys)
//   "effective_runtime" logs/effective_params.json (normalised `params`, then
//                       the `applied_value` of the first matching suggestion)
//   "baseline_config"   config/strategy_rules_v3.json (dotted paths), else
//                       the copy shipped in the code folder's `config`
//   "schema_default"    the tunable-parameter schema's default
//   "caller_default"    the default the caller passed
// Values come back as stored (70 stays 70, "0.7" stays a text); callers
// convert. The files are read through the settings memo
// (`base::read_settings_file`, the bounded reader's limits): a change of any
// file is seen by the next lookup, and an unchanged file is not read again.
// JSON that is not a map, or nested or sized past the reader's limits, counts
// as empty. A damaged file is read up to five times, 0.3 s apart (through
// `base::sleep_for`), and then counts as empty; while its bytes stay the same
// it keeps counting as empty without further waits. No lookup throws for a
// damaged or missing file.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::core {

inline constexpr std::string_view kSourceOverride = "override_config";
inline constexpr std::string_view kSourceEffective = "effective_runtime";
inline constexpr std::string_view kSourceBaseline = "baseline_config";
inline constexpr std::string_view kSourceSchema = "schema_default";
inline constexpr std::string_view kSourceCaller = "caller_default";

// A parameter value that cannot be read as a number where one is required.
class ParamValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct EffectiveParam {
  Json value;          // null when nothing and no default
  std::string source;  // one of the five source names
};

// The three files.
std::filesystem::path override_config_path();   // <storage>/config/risk_governor_rules.json
std::filesystem::path effective_config_path();  // <storage>/logs/effective_params.json
std::filesystem::path baseline_config_path();   // <storage>/config/strategy_rules_v3.json, else the shipped copy

// Reads a parameter file as an object: missing or non-object JSON gives {} at
// once; an unreadable or unparsable file is retried as described above.
Json load_param_file(const std::filesystem::path& path);
Json load_override_config();
Json load_baseline_config();
// The effective file, normalised.
Json load_effective_runtime_config();

// Rewrites the effective-parameter file under its lock file
// (`effective_params.json.lock` beside it): `edit` gets the current content
// (a missing or damaged file, or one that is not a map, reads as {}) and the
// result replaces the file atomically. Keys `edit` leaves alone stay as they
// were. False when the write failed (the old file then stays whole).
// Every writer of the file (the dashboard's routes and strategy store, the
// parameter flow, training, the server insight sync) goes through here: a
// writer in another process holding the lock is waited for at most
// kEffectiveLockWaitSeconds, and then nothing is written (false).
inline constexpr double kEffectiveLockWaitSeconds = 10.0;
bool update_effective_file(const std::function<void(Json&)>& edit);
// The same for the effective file at `path` (the dashboard's, the freshest
// copy among the running engines' roots).
bool update_effective_file(const std::filesystem::path& path, const std::function<void(Json&)>& edit);

// The runtime parameter payload: the effective file as normalised above
// (`params` the flat map, `suggestions` the records) plus `_source_file`, the
// file's path; an empty map when the file gives no payload (missing, damaged
// or empty). The parameter flow installs its own form at start-up; its
// exceptions and non-map answers read as an empty map.
Json load_runtime_param_payload();
// Installs the loader (an empty function restores the form above); returns
// the previous one.
using RuntimeParamPayloadLoader = std::function<Json()>;
RuntimeParamPayloadLoader set_runtime_param_payload_loader(RuntimeParamPayloadLoader loader);

// Brings the three layouts of the effective file (review `suggestions`,
// training `current`, runtime `params`) to one: `params` (merged map),
// `suggestions` (records), `updated_at`; every other key passes unchanged.
// A non-object gives {}.
Json normalize_effective_runtime_payload(const Json& payload);

// The flat parameter map of a suggestion or effective payload: the
// normalised payload's `params`, then every normalised suggestion naming a
// `param` laid over them with its `applied_value` (its `suggested_value`
// when that is null). {} for a non-object or empty payload. Pure.
Json extract_param_map(const Json& payload);

// The keys a lookup of `name` tries, in order (name, aliases, and for
// `*_mult_trend` the name without that suffix); each key once.
std::vector<std::string> param_candidate_keys(std::string_view name);

EffectiveParam get_effective_param_with_source(std::string_view name, const Json& default_value = Json());

// The three files as one lookup finds them, for several lookups that belong
// together (one analysis): each file is probed and loaded once, when the
// snapshot is made; every answer is the one a lookup at that moment gives.
class EffectiveParamSnapshot {
 public:
  EffectiveParamSnapshot();
  EffectiveParam get_with_source(std::string_view name, const Json& default_value = Json()) const;
  Json get(std::string_view name, const Json& default_value = Json()) const;
  // The override file (`risk_governor_rules.json`) as this snapshot read it.
  const Json& override_rules() const { return *override_; }

 private:
  std::shared_ptr<const Json> override_;
  std::shared_ptr<const Json> effective_;
  std::shared_ptr<const Json> baseline_;
};
Json get_effective_param(std::string_view name, const Json& default_value = Json());

// One look at the parameter files per decision cycle. While a cycle scope is
// open (the decision cycle opens one; scopes nest), every analysis asking for
// `cycle_param_snapshot()` shares the snapshot made at the scope's first ask,
// and so does every lookup (`get_effective_param*`, the interpreter fallback
// confidence), so neither the signal generators nor the cycle's stages
// `stat` the files per call. Outside any
// scope each ask makes a fresh snapshot, as a lookup does. Closing the
// outermost scope drops the shared snapshot; the next scope looks again.
// `update_effective_file` in this process makes the next ask look again too.
// Thread-safe: the cycle's rendering workers share one snapshot.
class ParamCycleScope {
 public:
  ParamCycleScope();
  ~ParamCycleScope();
  ParamCycleScope(const ParamCycleScope&) = delete;
  ParamCycleScope& operator=(const ParamCycleScope&) = delete;
};
std::shared_ptr<const EffectiveParamSnapshot> cycle_param_snapshot();
// Makes the next `cycle_param_snapshot()` look at the files again, inside a
// scope too (a parameter file this process just rewrote).
void note_param_files_changed();

// Reads a value as a number: numbers, truth values (1/0) and texts holding a
// decimal number. Absent otherwise (null, lists, maps, other texts).
std::optional<double> param_to_number(const Json& value);

// The confidence floor as a fraction in [0.5, 0.95]: values above 1.0 are
// percentages (65 -> 0.65); null gives the default (0.7 for the normaliser).
// Throws ParamValueError for a value that is not a number.
double get_effective_min_confidence_threshold(double default_value = 0.7);
double normalize_min_confidence_threshold(const Json& value);

// Typed sections of the override file. A missing key, or one that is null,
// zero, false or empty, takes the default (so zero cannot be set); a value
// that is not a number throws ParamValueError.
struct ExecutionCooldownParams {
  double ack_retry_cooldown_sec = 20.0;
  double timeout_retry_cooldown_sec = 30.0;
  long long pending_entry_open_limit_sec = 1800;
  long long pending_entry_arm_wait_sec = 1200;
  long long max_timeout_retries = 3;
  Json to_json() const;
};
struct FallingKnifeThresholds {
  double high_m3 = 0.25;
  double high_weighted = 0.35;
  double medium_m3 = 0.12;
  double medium_weighted = 0.18;
  Json to_json() const;
};
struct MacroAuthorityThresholds {
  double high = 0.7;
  double medium = 0.45;
  double low = 0.25;
  Json to_json() const;
};
struct ScoringFloors {
  struct Floor {
    double conf_floor;
    double struct_floor;
  };
  Floor trending{0.7, 0.65};
  Floor ranging{0.64, 0.55};
  Json to_json() const;  // {"trending": {...}, "ranging": {...}}
};

ExecutionCooldownParams get_execution_cooldown_params();   // execution -> cooldown
FallingKnifeThresholds get_falling_knife_thresholds();     // falling_knife
MacroAuthorityThresholds get_macro_authority_thresholds(); // macro_authority
ScoringFloors get_scoring_floors();                        // scoring
// scoring -> interpreter_fallback_confidence; absent or null gives 0.55, and
// zero is honoured here.
double get_interpreter_fallback_confidence();

// {"generated_at", "sources", then one key per tracked parameter}. The
// caller's map is laid over the tracked parameters and their fallbacks
// (changing fallbacks and adding parameters after them).
Json get_effective_params_snapshot(const Json& param_defaults = Json());

}  // namespace pelmora::core
