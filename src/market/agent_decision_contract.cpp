#include "market/agent_decision_contract.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/file_look.hpp"
#include "base/file_memo.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/kept_files.hpp"
#include "core/trading_types.hpp"
#include "market/direction_registry.hpp"
#include "market/market_structure.hpp"

namespace pelmora::market {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMacroDefaultSource = "macro_llm_direction";
constexpr std::string_view kInterpreterDefaultSource = "market_interpreter";

// What this module last read from or wrote to its files (the contract, the
// day file, the dashboard's policy, the override), handed out again while a
// file keeps its identity.
base::JsonFileMemo& contract_memo() {
  static base::JsonFileMemo memo;
  return memo;
}

using SharedJson = std::shared_ptr<const Json>;

const SharedJson& contract_empty_object() {
  static const SharedJson empty = std::make_shared<const Json>(Json::object());
  return empty;
}

// The inputs a composition of the contract read, each as the very value the
// memo handed out (see contract_kept).
struct ContractRead {
  fs::path path;
  bool view = false;  // read as a published view (the stored contract)
  SharedJson value;
};
// A kept composition's reads, shared: checking them copies nothing.
using ContractReads = std::shared_ptr<const std::vector<ContractRead>>;
thread_local std::vector<ContractRead>* t_contract_reads = nullptr;

// A file of this module as the memo holds it: `view` reads a published view
// (empty or damaged reads as absent, {}); otherwise a JSON object file, {}
// when it is missing, unreadable or anything else. The value is shared, never
// changed in place.
SharedJson contract_read_shared(const fs::path& path, bool view) {
  SharedJson out = [&]() -> SharedJson {
    // Once per decision cycle; this process's own writes renew the look.
    const base::FileProbe probe = base::look_at_file(path);
    if (probe.missing) {
      contract_memo().forget(path);
      return contract_empty_object();
    }
    if (auto kept = contract_memo().find_shared(path, probe)) return kept;
    Json read;
    if (view) {
      read = base::read_view_json(path).value_or(Json::object());
    } else {
      auto value = base::read_json(path);
      read = value && value->is_object() ? std::move(*value) : Json::object();
    }
    contract_memo().keep_read(path, probe, read);
    if (auto kept = contract_memo().find_shared(path, probe)) return kept;
    return std::make_shared<const Json>(std::move(read));
  }();
  if (t_contract_reads) t_contract_reads->push_back({path, view, out});
  return out;
}

SharedJson contract_read_object(const fs::path& path) { return contract_read_shared(path, false); }

// The stored contract: a published view, so an empty or damaged file reads
// as absent ({}).
SharedJson contract_read_stored() { return contract_read_shared(agent_decision_contract_path(), true); }

// Counts the values a normaliser took from the clock for want of a stored
// one: a composition that took any is not kept (it would differ a moment
// later).
thread_local unsigned long t_clock_fallbacks = 0;

// A stored number: JSON numbers and numeric texts, finite only. Anything
// else (a word, a boolean, a map) is no number.
std::optional<double> contract_number(const Json* value) {
  if (!value) return std::nullopt;
  auto x = base::json_to_number(*value, /*booleans=*/false);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

// The first stored number among `keys` that is not zero.
std::optional<double> contract_nonzero(const Json& map, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto x = contract_number(base::json_find(map, key));
    if (x && *x != 0.0) return x;
  }
  return std::nullopt;
}

// The map under `key`, read in place; {} when it is no map.
const Json& contract_section_or_empty(const Json& map, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = base::json_find(map, key);
  return (v && v->is_object()) ? *v : kEmpty;
}

bool contract_nonempty_object(const Json* v) { return v && v->is_object() && !v->empty(); }

// `updated` read as UTC in its two stored forms; 0 when it is no time.
double contract_parse_updated(const Json& map) {
  const std::string text = base::trim(base::json_text_or(map, "updated", ""));
  if (text.empty()) return 0.0;
  auto t = base::parse_iso(text);
  return t ? base::to_epoch(*t) : 0.0;
}

double contract_round4(double x) { return base::round_half_even(x, 4); }

Json normalize_direction_quality(const Json& stored, const std::string& direction) {
  Json q = Json::object();
  q["disempowered"] = base::json_truthy(stored.value("disempowered", Json()));
  q["disempower_reason"] = base::json_text_or(stored, "disempower_reason", "");
  if (base::json_blank(base::json_find(stored, "disempower_ts"))) ++t_clock_fallbacks;
  q["disempower_ts"] = base::json_text_or(stored, "disempower_ts", base::fmt_utc_z(base::now()));
  const auto streak = contract_number(base::json_find(stored, "aligned_loss_streak"));
  // A count that no streak can reach reads as none.
  q["aligned_loss_streak"] = (streak && std::abs(*streak) < 1e15) ? static_cast<long long>(*streak) : 0LL;
  q["aligned_hit_rate"] = contract_number(base::json_find(stored, "aligned_hit_rate")).value_or(0.0);
  q["counter_hit_rate"] = contract_number(base::json_find(stored, "counter_hit_rate")).value_or(0.0);
  q["disempowered_direction"] = base::json_text_or(stored, "disempowered_direction", direction);
  return q;
}

// The interpreter change kept on this thread while a ContractCycleWrites
// lives there: the keys it replaces in the stored contract.
thread_local bool t_cycle_writes_open = false;
thread_local std::optional<Json> t_kept_changes;

// The base map of a load: schema, now, empty sections.
Json contract_base_map() {
  const base::SysTime now = base::now();
  return Json{{"schema_version", std::string(kContractSchemaVersion)},
              {"updated_at", base::fmt_utc_z(now)},
              {"updated_ts", base::to_epoch(now)},
              {"macro", Json::object()},
              {"interpreter", Json::object()},
              {"decision_policy", Json::object()},
              {"lineage", Json::object()}};
}

// Seeds the decision policy held at `slot` in place (see seed_decision_policy)
// and returns its lineage source; a policy the seeding gives back unchanged
// is left where it is, not copied over itself.
std::string contract_seed_policy_at(Json& slot);

// Normalises the three sections and the lineage in place.
void contract_normalize_sections(Json& contract) {
  contract["schema_version"] = std::string(kContractSchemaVersion);
  // Each section is read in place and normalised into a new value before
  // that value replaces it.
  Json macro = normalize_macro_contract(contract_section_or_empty(contract, "macro"));
  contract["macro"] = std::move(macro);
  Json interpreter = normalize_interpreter_contract(contract_section_or_empty(contract, "interpreter"));
  contract["interpreter"] = std::move(interpreter);
  const std::string policy_source = contract_seed_policy_at(contract["decision_policy"]);
  if (!contract["lineage"].is_object()) contract["lineage"] = Json::object();
  Json& lineage = contract["lineage"];
  if (base::json_text_or(lineage, "decision_policy", "").empty()) lineage["decision_policy"] = policy_source;
}

// The file names a composition reads, made once per data folder (and, for
// the day file, once per day): a cycle names the same few files several
// times. One entry per thread, made again when the folder or the day moved.
struct ContractPaths {
  std::string data_dir;  // the folder the names were made in
  std::string stored, override_path;
  fs::path stored_file, lock_file;  // the contract and its lock file
  std::string day;       // the day (and folder) the day file was named for
  std::string day_data_dir;
  std::string day_file;
  fs::path day_path;
};
thread_local ContractPaths t_contract_paths;

const ContractPaths& contract_paths(bool with_day) {
  ContractPaths& paths = t_contract_paths;
  const fs::path data = core::data_dir();
  if (paths.data_dir != data.native()) {
    paths.stored_file = agent_decision_contract_path();
    paths.lock_file = agent_decision_contract_lock_path();
    paths.stored = paths.stored_file.string();
    paths.override_path = agent_signal_override_path().string();
    paths.data_dir = data.native();
  }
  if (with_day) {
    std::string day = base::local_day(base::now());
    if (paths.day != day || paths.day_data_dir != paths.data_dir) {
      paths.day_path = direction_day_file(day);
      paths.day_file = paths.day_path.string();
      paths.day = std::move(day);
      paths.day_data_dir = paths.data_dir;
    }
  }
  return paths;
}

// Today's day file, normalised.
Json contract_day_file_macro() {
  return normalize_macro_contract(*contract_read_object(contract_paths(true).day_path));
}

Json contract_compose(bool include_legacy) {
  Json contract = contract_base_map();
  // The contract is a published view: empty or damaged reads as absent.
  const SharedJson stored = contract_read_stored();
  if (!(stored->contains("updated_at") && stored->contains("updated_ts"))) ++t_clock_fallbacks;
  for (auto& [key, value] : stored->items()) contract[key] = value;
  if (t_kept_changes)
    for (auto& [key, value] : t_kept_changes->items()) contract[key] = value;
  contract_normalize_sections(contract);
  if (!include_legacy) return contract;

  auto [macro, from_day_file] = choose_macro_section(contract["macro"], contract_day_file_macro());
  if (!macro.empty()) {
    Json& lineage = contract["lineage"];
    if (from_day_file) lineage["macro"] = "legacy_direction_registry";
    else if (base::json_text_or(lineage, "macro", "").empty()) lineage["macro"] = base::json_text_or(macro, "source", "");
    contract["macro"] = std::move(macro);
  }
  if (contract["interpreter"].empty()) {
    Json override_section = normalize_interpreter_contract(*contract_read_object(agent_signal_override_path()));
    if (!override_section.empty()) {
      contract["interpreter"] = std::move(override_section);
      contract["lineage"]["interpreter"] = "legacy_agent_signal_override";
    }
  }
  return contract;
}

// The contract as a load composes it, kept between loads: a few per way of
// loading (with or without the older sources, see KeptWay), with the file
// values it was composed from (each the very value the file memo handed out,
// so a changed file, or one not yet settled, gives a new one) and the paths
// they came from. It is composed again when any of those files changed, a
// folder or the day moved, or this thread's kept interpreter change is
// another; one that took a value from the clock is not kept. `renormalized` is the kept
// contract normalised once more, as a write without changes makes it.
struct KeptComposition {
  bool valid = false;
  std::string stored_path, dashboard_path, day_path, override_path;
  unsigned long long kept_generation = 0;
  ContractReads reads;
  SharedJson contract;
  SharedJson renormalized;
};
// A cycle loads the contract both with and without this thread's kept
// interpreter change (before and after its refresh), so a few compositions
// are kept per way of loading, one per key; the one used longest ago gives
// way to a new key.
inline constexpr std::size_t kKeptCompositionsPerWay = 4;
struct KeptWay {
  KeptComposition entries[kKeptCompositionsPerWay];
  unsigned long long used[kKeptCompositionsPerWay] = {};  // last use, 0: never
  unsigned long long clock = 0;

  // The entry kept for `key`, or null.
  KeptComposition* find(const KeptComposition& key);
  // Where a composition for `key` goes: its own entry, else a free one, else
  // the one used longest ago.
  KeptComposition& place_for(const KeptComposition& key);
  void touch(const KeptComposition& entry) { used[&entry - entries] = ++clock; }
};
struct KeptContracts {
  std::mutex mutex;
  KeptWay ways[2];  // [include_legacy]
};
KeptContracts& kept_contracts() {
  static KeptContracts kept;
  return kept;
}
// Which kept interpreter change this thread holds (0: none); each new one
// gets a new number.
std::atomic<unsigned long long> g_kept_change_counter{0};
thread_local unsigned long long t_kept_generation = 0;

// The last change this thread kept and its number: a change equal to it
// keeps the number, so the compositions made with it stay kept.
thread_local std::optional<Json> t_last_kept_changes;
thread_local unsigned long long t_last_kept_generation = 0;

void contract_set_kept_changes(std::optional<Json> changes) {
  t_kept_changes = std::move(changes);
  if (!t_kept_changes) {
    t_kept_generation = 0;
    return;
  }
  if (!t_last_kept_changes || *t_last_kept_changes != *t_kept_changes) {
    t_last_kept_changes = *t_kept_changes;
    t_last_kept_generation = ++g_kept_change_counter;
  }
  t_kept_generation = t_last_kept_generation;
}

// The paths a composition reads now, in the slot's form.
KeptComposition contract_key(bool include_legacy) {
  KeptComposition key;
  const ContractPaths& paths = contract_paths(include_legacy);
  key.stored_path = paths.stored;
  key.dashboard_path = (core::get_config_dir() / "strategy_market_state.json").string();
  if (include_legacy) {
    key.day_path = paths.day_file;
    key.override_path = paths.override_path;
  }
  key.kept_generation = t_kept_generation;
  return key;
}

bool contract_same_key(const KeptComposition& a, const KeptComposition& b) {
  return a.stored_path == b.stored_path && a.dashboard_path == b.dashboard_path && a.day_path == b.day_path &&
         a.override_path == b.override_path && a.kept_generation == b.kept_generation;
}

KeptComposition* KeptWay::find(const KeptComposition& key) {
  for (KeptComposition& entry : entries)
    if (entry.valid && contract_same_key(entry, key)) return &entry;
  return nullptr;
}

KeptComposition& KeptWay::place_for(const KeptComposition& key) {
  if (KeptComposition* own = find(key)) return *own;
  std::size_t pick = 0;
  for (std::size_t i = 0; i < kKeptCompositionsPerWay; ++i) {
    if (!entries[i].valid) return entries[i];
    if (used[i] < used[pick]) pick = i;
  }
  return entries[pick];
}

// The kept slot's contract when every file it read still gives the very
// same value; null otherwise.
SharedJson contract_find_kept(bool include_legacy, const KeptComposition& key) {
  ContractReads reads;
  SharedJson contract;
  {
    KeptContracts& kept = kept_contracts();
    std::lock_guard<std::mutex> g(kept.mutex);
    KeptWay& way = kept.ways[include_legacy ? 1 : 0];
    const KeptComposition* held = way.find(key);
    if (!held || !held->reads) return nullptr;
    way.touch(*held);
    reads = held->reads;
    contract = held->contract;
  }
  for (const ContractRead& read : *reads)
    if (contract_read_shared(read.path, read.view) != read.value) return nullptr;
  return contract;
}

// The composed contract, shared and never changed in place; `key_out`
// (when given) takes the paths it was composed from.
SharedJson contract_kept(bool include_legacy, KeptComposition* key_out = nullptr) {
  const KeptComposition key = contract_key(include_legacy);
  if (key_out) *key_out = key;
  if (SharedJson found = contract_find_kept(include_legacy, key)) return found;
  std::vector<ContractRead> reads;
  std::vector<ContractRead>* outer = std::exchange(t_contract_reads, &reads);
  const unsigned long fallbacks = t_clock_fallbacks;
  SharedJson contract;
  try {
    contract = std::make_shared<const Json>(contract_compose(include_legacy));
  } catch (...) {
    t_contract_reads = outer;
    throw;
  }
  t_contract_reads = outer;
  if (outer) outer->insert(outer->end(), reads.begin(), reads.end());
  if (t_clock_fallbacks == fallbacks) {
    KeptComposition slot = key;
    slot.valid = true;
    slot.reads = std::make_shared<const std::vector<ContractRead>>(std::move(reads));
    slot.contract = contract;
    KeptContracts& kept = kept_contracts();
    std::lock_guard<std::mutex> g(kept.mutex);
    KeptWay& way = kept.ways[include_legacy ? 1 : 0];
    KeptComposition& place = way.place_for(slot);
    place = std::move(slot);
    way.touch(place);
  }
  return contract;
}

Json contract_load(bool include_legacy) { return *contract_kept(include_legacy); }

// The contract as loaded without the older sources (`plain`, composed from
// `key`), normalised once more (as a write without changes makes it), kept
// with that load's composition.
SharedJson contract_renormalized_of(const SharedJson& plain, const KeptComposition& key) {
  {
    KeptContracts& kept = kept_contracts();
    std::lock_guard<std::mutex> g(kept.mutex);
    const KeptComposition* held = kept.ways[0].find(key);
    if (held && held->contract == plain && held->renormalized) return held->renormalized;
  }
  std::vector<ContractRead> reads;
  std::vector<ContractRead>* outer = std::exchange(t_contract_reads, &reads);
  const unsigned long fallbacks = t_clock_fallbacks;
  Json contract = *plain;
  try {
    contract_normalize_sections(contract);
  } catch (...) {
    t_contract_reads = outer;
    throw;
  }
  t_contract_reads = outer;
  if (outer) outer->insert(outer->end(), reads.begin(), reads.end());
  SharedJson out = std::make_shared<const Json>(std::move(contract));
  if (t_clock_fallbacks != fallbacks) return out;
  KeptContracts& kept = kept_contracts();
  std::lock_guard<std::mutex> g(kept.mutex);
  KeptComposition* found = kept.ways[0].find(key);
  if (!found || found->contract != plain || !found->reads) return out;
  KeptComposition& held = *found;
  // Kept only when it read what the composition read.
  for (const ContractRead& read : reads) {
    const bool same = std::any_of(held.reads->begin(), held.reads->end(), [&](const ContractRead& r) {
      return r.path.native() == read.path.native() && r.value == read.value;
    });
    if (!same) return out;
  }
  held.renormalized = out;
  return out;
}

SharedJson contract_renormalized() {
  KeptComposition key;
  const SharedJson plain = contract_kept(false, &key);
  return contract_renormalized_of(plain, key);
}

// Holds the contract's lock for one read-modify-write; `held()` is false
// when another writer kept it past the wait.
class ContractWriteLock {
 public:
  ContractWriteLock() {
    try {
      lock_.emplace(contract_paths(false).lock_file,
                    base::LockOptions{.blocking = false, .timeout = kContractLockWaitSeconds});
    } catch (const std::exception& e) {
      // The update goes on to return what it meant to write; only the
      // write is given up, so no other writer's change is overwritten.
      base::log_warning_once(std::string("[agent_decision_contract] lock not taken, write skipped: ") + e.what());
    }
  }
  bool held() const { return lock_.has_value(); }

 private:
  std::optional<base::FileLock> lock_;
};

Json contract_persist_over(Json contract, bool write, base::Durability durability, bool cycle = false,
                           bool normalized = false);

const base::ChangeRule& contract_view_rule() {
  static const base::ChangeRule rule = [] {
    base::ChangeRule r = core::cycle_change_rule();
    r.heartbeat_s = std::min(r.heartbeat_s, kStructureSnapshotTtlSec / 2);
    return r;
  }();
  return rule;
}

// Writes `changes` over the contract as it is on disk now (the caller
// holds the lock); returns the map written or meant.
Json contract_persist(const Json& changes, bool write, base::Durability durability = base::Durability::synced,
                      bool cycle = false) {
  if (changes.empty()) return contract_persist_over(*contract_renormalized(), write, durability, cycle, true);
  Json contract = contract_load(false);
  for (auto& [key, value] : changes.items()) contract[key] = value;
  return contract_persist_over(std::move(contract), write, durability, cycle);
}

// Stamps, normalises (unless `normalized` says it was) and writes
// `contract`: the contract as loaded without the older sources (the caller
// holds the lock), with its changes laid over. The stamps are no input of
// the normalising.
Json contract_persist_over(Json contract, bool write, base::Durability durability, bool cycle, bool normalized) {
  const base::SysTime now = base::now();
  contract["updated_at"] = base::fmt_utc_z(now);
  contract["updated_ts"] = base::to_epoch(now);
  if (!normalized) contract_normalize_sections(contract);
  const fs::path path = contract_paths(false).stored_file;
  // A cycle's refresh of the interpreter (a view) goes to the file when the
  // contract's content changed, else at half the structure snapshot's life,
  // so the stored interpreter is never read as expired between two writes.
  // Any other write goes at once.
  const bool gated = write && cycle;
  if (gated && !core::view_gate().due(path, contract, contract_view_rule())) write = false;
  if (write) {
    if (base::replace_whole_file(path, base::dump_pretty(contract, 2, false), durability)) {
      contract_memo().keep_written(path, contract);
      if (gated) core::view_gate().written(path);
    } else {
      // Documented: a failed write leaves the previous file; callers get the
      // contract they meant to write.
      contract_memo().forget(path);
      base::log_warning_once("[agent_decision_contract] write failed: " + path.string());
    }
  }
  // A kept change went out with this write (or was given up with it).
  if (write) contract_set_kept_changes(std::nullopt);
  return contract;
}

}  // namespace

fs::path agent_decision_contract_path() { return core::data_dir() / "agent_decision_contract.json"; }
fs::path agent_signal_override_path() { return core::data_dir() / "agent_signal_override.json"; }
fs::path agent_decision_contract_lock_path() { return core::agent_state_lock_path(agent_decision_contract_path()); }

std::string contract_direction(const Json& value) {
  if (!value.is_string()) return "NEUTRAL";
  const std::string t = base::to_upper(base::trim(value.get<std::string>()));
  const std::optional<Side> side = side_from_text(t);
  if (t == "LONG" || side == Side::buy || t == "BULL" || t == "BULLISH" || t == "SLIGHTLY_BULLISH") return "LONG";
  if (t == "SHORT" || side == Side::sell || t == "BEAR" || t == "BEARISH" || t == "SLIGHTLY_BEARISH") return "SHORT";
  return "NEUTRAL";
}

Json normalize_macro_contract(const Json& payload, std::string_view source) {
  if (!payload.is_object() || payload.empty()) return Json::object();
  const double now = base::now_epoch();
  // Read in place; each is copied once, into the result.
  static const Json kEmptyMap = Json::object();
  static const Json kNull;
  const Json* indicators_at = base::json_find(payload, "indicators");
  const Json& indicators = indicators_at && indicators_at->is_object() ? *indicators_at : kEmptyMap;
  const Json* metadata_at = base::json_find(payload, "metadata");
  const Json& metadata = metadata_at && metadata_at->is_object() ? *metadata_at : kEmptyMap;
  const Json* degraded_at = base::json_find(payload, "degraded");
  const bool degraded = base::json_truthy(degraded_at ? *degraded_at : kNull);

  const Json* direction_at = base::json_find(payload, "direction");
  std::string direction = contract_direction(direction_at ? *direction_at : kNull);
  if (degraded && direction == "NEUTRAL") {
    // The direction the decision fell back from, when it names one.
    std::string reference;
    for (auto [map, key] : {std::pair{&metadata, "reference_direction"}, std::pair{&indicators, "previous_macro_direction"},
                            std::pair{&indicators, "reference_direction"}}) {
      reference = base::trim(base::json_text_or(*map, key, ""));
      if (!reference.empty()) break;
    }
    reference = base::to_upper(reference);
    if (reference == "LONG" || reference == "SHORT") direction = reference;
  }

  const double confidence = contract_nonzero(payload, {"confidence", "probability"}).value_or(0.5);
  const double probability = contract_nonzero(payload, {"probability", "confidence"}).value_or(0.5);

  std::string updated = base::json_text_or(payload, "updated", "");
  const double stored_ts = contract_number(base::json_find(payload, "updated_ts")).value_or(0.0);
  double updated_ts = std::max(stored_ts, contract_parse_updated(payload));
  if (updated_ts <= 0.0) {
    updated_ts = now;
    ++t_clock_fallbacks;
  }
  if (updated.empty()) {
    updated = base::fmt_utc_z(base::now());
    ++t_clock_fallbacks;
  }
  const auto stored_valid = contract_number(base::json_find(payload, "valid_until"));
  const double valid_until = (stored_valid && *stored_valid != 0.0) ? *stored_valid : updated_ts + kDefaultMacroTtlSec;

  std::string src(source);
  if (src.empty()) src = base::json_text_or(payload, "source", kMacroDefaultSource);

  Json m = Json::object();
  m["direction"] = direction;
  m["confidence"] = contract_round4(confidence);
  m["probability"] = contract_round4(probability);
  m["reason"] = base::json_text_or(payload, "reason", "");
  m["phase"] = base::json_upper_or(payload, "phase", "FRESH");
  m["degraded"] = degraded;
  m["updated"] = updated;
  m["updated_ts"] = updated_ts;
  m["valid_until"] = valid_until;
  m["source"] = src;
  m["indicators"] = indicators;
  m["metadata"] = metadata;
  if (const Json* cv = base::json_find(payload, "commander_vector"); contract_nonempty_object(cv))
    m["commander_vector"] = *cv;
  if (const Json* dq = base::json_find(payload, "direction_quality"); contract_nonempty_object(dq))
    m["direction_quality"] = normalize_direction_quality(*dq, direction);
  return m;
}

// A second pass reads back what the first wrote: the same direction, texts,
// maps and quality block, the rounded figures again (rounding to 4 places
// keeps a rounded figure), `updated_ts` as the larger of the stored time and
// `updated` (the first pass took the same), `valid_until` as stored. Only a
// time the first pass took from the clock, or a figure rounded to 0 (which
// the second reads as missing), can come out otherwise.
Json normalize_macro_contract_settled(const Json& payload) {
  const unsigned long fallbacks = t_clock_fallbacks;
  Json once = normalize_macro_contract(payload);
  if (once.empty()) return once;
  const bool settled = t_clock_fallbacks == fallbacks && base::json_num(once, "confidence") != 0.0 &&
                       base::json_num(once, "probability") != 0.0;
  return settled ? once : normalize_macro_contract(once);
}

Json normalize_interpreter_contract(const Json& payload, std::string_view source) {
  if (!payload.is_object() || payload.empty()) return Json::object();
  Json out = payload;
  const std::optional<double> stored_timestamp = contract_nonzero(payload, {"timestamp"});
  if (!stored_timestamp) ++t_clock_fallbacks;
  const double timestamp = stored_timestamp.value_or(base::now_epoch());
  out["timestamp"] = timestamp;
  out["valid_until"] = contract_nonzero(payload, {"valid_until"}).value_or(timestamp);
  std::string src(source);
  if (src.empty()) src = base::json_text_or(payload, "source", kInterpreterDefaultSource);
  out["source"] = src;
  out["execution_advice"] = base::json_upper_or(payload, "execution_advice", "ALLOW_FOLLOW");
  out["dominant_direction"] = base::json_upper_or(payload, "dominant_direction", "MIXED");
  out["continuation_bias"] = base::json_upper_or(payload, "continuation_bias", "NEUTRAL");
  out["buy_multiplier"] = contract_round4(contract_nonzero(payload, {"buy_multiplier"}).value_or(1.0));
  out["sell_multiplier"] = contract_round4(contract_nonzero(payload, {"sell_multiplier"}).value_or(1.0));
  out["entry_timing_hint"] = base::json_upper_or(payload, "entry_timing_hint", "WAIT_CLEAR_SIGNAL");
  out["reason"] = base::json_text_or(payload, "reason", "");
  return out;
}

namespace {
Json build_default_decision_policy() {
  const Json rank_weights = Json::array({0.6, 0.25, 0.15});
  auto route = [&](const char* primary, std::initializer_list<const char*> support) {
    Json list = Json::array();
    for (const char* s : support) list.push_back(s);
    return Json{{"primary_strategy_id", primary}, {"support_strategy_ids", list}, {"rank_weights", rank_weights}};
  };
  return Json{
      {"policy_version", "1"},
      {"profile", "agent_guided_multi_strategy"},
      {"macro",
       {{"role", "directional_gate"},
        {"degraded_policy", "hold_direction"},
        {"aligned_scale", 1.1},
        {"countertrend_scale", 0.35},
        {"neutral_scale", 0.5},
        {"direction_loss_guard",
         {{"enabled", true},
          {"lookback", 8},
          {"min_samples", 3},
          {"aligned_loss_streak_soft", 2},
          {"aligned_loss_streak_hard", 3},
          {"counter_win_bias_delta", 0.15},
          {"soft_scale", 0.55},
          {"hard_scale", 0.2},
          {"neutralize_on_hard", false}}}}},
      {"interpreter",
       {{"role", "execution_bias_only"},
        {"buy_scale", 1.0},
        {"sell_scale", 1.0},
        {"limit_countertrend_scale", 0.5},
        {"block_countertrend_scale", 0.0}}},
      {"risk", {{"role", "veto_only"}}},
      {"execution", {{"aggregation", "weighted_net_confidence"}, {"min_confidence", 0.15}}},
      {"router",
       {{"trend", route("ema_macd", {"composite", "elliott_wave"})},
        {"range", route("wyckoff", {"composite", "chanlun"})},
        {"uncertain", route("composite", {"ema_macd", "wyckoff"})}}}};
}
}  // namespace

// Built once: every load of the contract starts from it.
Json default_decision_policy() {
  static const Json policy = build_default_decision_policy();
  return policy;
}

Json merge_contract_maps(const Json& base, const Json& override_map) {
  if (!base.is_object() || !override_map.is_object()) return override_map;
  Json out = base;
  for (auto& [key, value] : override_map.items()) {
    auto it = out.find(key);
    if (it != out.end() && it->is_object() && value.is_object()) *it = merge_contract_maps(*it, value);
    else out[key] = value;
  }
  return out;
}

namespace {
// The last seeding, kept: its raw policy, the dashboard's file value it read
// (the very value the file memo handed out) and what it gave.
struct KeptSeed {
  std::mutex mutex;
  bool valid = false;
  Json raw;
  SharedJson dashboard;
  std::pair<Json, std::string> seeded;
  bool raw_settled = false;  // the raw policy is a map the seeding gave back as it was
};
KeptSeed& kept_seed() {
  static KeptSeed kept;
  return kept;
}

// Equal down to the kind of every value and the order of every map's keys
// (1 and 1.0 are written differently, and so are 0.0 and -0.0).
bool contract_same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !contract_same_value(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!contract_same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::pair<Json, std::string> seed_decision_policy_over(const Json& raw_policy, const Json& dashboard) {
  const bool has_raw = raw_policy.is_object() && !raw_policy.empty();
  Json policy = default_decision_policy();
  if (has_raw) policy = merge_contract_maps(policy, raw_policy);
  const Json* dash_policy = base::json_find(dashboard, "decision_policy");
  if (contract_nonempty_object(dash_policy))
    return {merge_contract_maps(policy, *dash_policy), "strategy_market_state"};
  return {std::move(policy), has_raw ? "contract_embedded_policy" : "contract_builtin_default"};
}
}  // namespace

namespace {
// The seeding of `raw_policy`, kept; when `settled_out` is given and the raw
// policy is a map the seeding gives back as it was, it is set and `.first`
// of the answer is left empty.
std::pair<Json, std::string> contract_seed_policy(const Json& raw_policy, bool* settled_out) {
  const SharedJson dashboard = contract_read_object(core::get_config_dir() / "strategy_market_state.json");
  KeptSeed& kept = kept_seed();
  {
    std::lock_guard<std::mutex> g(kept.mutex);
    if (kept.valid && kept.dashboard == dashboard && contract_same_value(kept.raw, raw_policy)) {
      if (settled_out && kept.raw_settled) {
        *settled_out = true;
        return {Json(), kept.seeded.second};
      }
      return kept.seeded;
    }
  }
  std::pair<Json, std::string> seeded = seed_decision_policy_over(raw_policy, *dashboard);
  const bool settled = raw_policy.is_object() && contract_same_value(seeded.first, raw_policy);
  std::lock_guard<std::mutex> g(kept.mutex);
  kept.valid = true;
  kept.raw = raw_policy;
  kept.dashboard = dashboard;
  kept.seeded = seeded;
  kept.raw_settled = settled;
  return seeded;
}

std::string contract_seed_policy_at(Json& slot) {
  static const Json kEmpty = Json::object();
  bool settled = false;
  auto [policy, source] = contract_seed_policy(slot.is_object() ? slot : kEmpty, &settled);
  if (!settled) slot = std::move(policy);
  return source;
}
}  // namespace

std::pair<Json, std::string> seed_decision_policy(const Json& raw_policy) {
  return contract_seed_policy(raw_policy, nullptr);
}

std::pair<Json, bool> choose_macro_section(const Json& primary, const Json& fallback) {
  const bool p_empty = !primary.is_object() || primary.empty();
  const bool f_empty = !fallback.is_object() || fallback.empty();
  if (p_empty) return {f_empty ? Json::object() : fallback, !f_empty};
  if (f_empty) return {primary, false};
  const bool p_degraded = base::json_truthy(primary.value("degraded", Json()));
  const bool f_degraded = base::json_truthy(fallback.value("degraded", Json()));
  if (p_degraded != f_degraded) return p_degraded ? std::pair{fallback, true} : std::pair{primary, false};
  const double p_ts = base::json_num(primary, "updated_ts");
  const double f_ts = base::json_num(fallback, "updated_ts");
  if (f_ts > p_ts + 1e-6) return {fallback, true};
  return {primary, false};
}

Json load_agent_decision_contract(bool include_legacy) { return contract_load(include_legacy); }

ContractCycleWrites::ContractCycleWrites() : outermost_(!t_cycle_writes_open) { t_cycle_writes_open = true; }

ContractCycleWrites::~ContractCycleWrites() {
  if (!outermost_) return;
  t_cycle_writes_open = false;
  if (!t_kept_changes) return;
  try {
    ContractWriteLock lock;
    // Refreshed every cycle from the market structure: a view, not synced,
    // written when it changed.
    contract_persist(Json::object(), lock.held(), base::Durability::view, /*cycle=*/true);
  } catch (const std::exception& e) {
    // The cycle goes on with the previous file; the next cycle writes again.
    base::log_warning_once(std::string("[agent_decision_contract] kept interpreter not written: ") + e.what());
  }
  contract_set_kept_changes(std::nullopt);
}

Json update_macro_contract(const Json& payload, std::string_view source) {
  ContractWriteLock lock;
  const Json loaded = contract_load(true);
  std::string src(source);
  if (src.empty()) src = base::json_text_or(payload, "source", kMacroDefaultSource);
  Json lineage = loaded["lineage"];
  lineage["macro"] = src;
  return contract_persist(Json{{"macro", normalize_macro_contract(payload, src)}, {"lineage", lineage}}, lock.held());
}

namespace {
// The interpreter change of an update: kept inside a cycle's scope (no lock,
// no write; it goes out with the cycle's next update of the contract or when
// the scope ends), otherwise written at once under the lock. The contract
// written or meant when the caller asks for it (`answer`): inside a cycle's
// scope it is composed only for that answer.
std::optional<Json> contract_interpreter_update(const Json& payload, std::string_view source, bool answer) {
  std::optional<ContractWriteLock> lock;
  if (!t_cycle_writes_open) lock.emplace();
  const SharedJson loaded = contract_kept(true);
  std::string src(source);
  if (src.empty()) src = base::json_text_or(payload, "source", kInterpreterDefaultSource);
  Json lineage = loaded->at("lineage");
  lineage["interpreter"] = src;
  Json changes{{"interpreter", normalize_interpreter_contract(payload, src)}, {"lineage", std::move(lineage)}};
  if (!lock) {
    contract_set_kept_changes(std::move(changes));
    if (!answer) return std::nullopt;
    return contract_persist(Json::object(), false);
  }
  // Rewritten every cycle from the market structure: a view, not synced.
  return contract_persist(changes, lock->held(), base::Durability::view);
}
}  // namespace

Json update_interpreter_contract(const Json& payload, std::string_view source) {
  return *contract_interpreter_update(payload, source, true);
}

void refresh_interpreter_contract(const Json& payload, std::string_view source) {
  contract_interpreter_update(payload, source, false);
}

Json update_decision_policy_contract(const Json& policy, std::string_view source) {
  ContractWriteLock lock;
  Json loaded = contract_load(true);
  loaded["decision_policy"] = seed_decision_policy(policy.is_object() ? policy : Json::object()).first;
  loaded["lineage"]["decision_policy"] = source.empty() ? std::string("gui_backend") : std::string(source);
  return contract_persist(loaded, lock.held());
}

namespace {

// The contract with `quality` laid over its macro section's direction
// quality, normalised as a write makes it (not yet stamped).
Json contract_with_direction_quality(const Json& quality) {
  // One load serves both the macro section (as the older sources give it)
  // and the contract the change is written over: its other sections as the
  // write normalises them (kept with the load), the macro section
  // normalised as the write does, over the change.
  KeptComposition loaded_from;
  const SharedJson loaded = contract_kept(false, &loaded_from);
  Json macro = choose_macro_section(loaded->at("macro"), contract_day_file_macro()).first;
  Json block = contract_section_or_empty(macro, "direction_quality");
  if (quality.is_object())
    for (auto& [key, value] : quality.items()) block[key] = value;
  block["disempower_ts"] = base::fmt_utc_z(base::now());
  macro["direction_quality"] = std::move(block);
  // The same load, normalised once more (its paths are not made again),
  // copied member by member with the new macro section in its place: the
  // old one is never copied.
  const SharedJson renormalized = contract_renormalized_of(loaded, loaded_from);
  Json settled = normalize_macro_contract_settled(macro);
  Json contract = Json::object();
  contract.get_ref<Json::object_t&>().reserve(renormalized->size() + 1);
  for (auto it = renormalized->begin(); it != renormalized->end(); ++it) {
    if (it.key() == "macro") contract[it.key()] = std::move(settled);
    else contract[it.key()] = it.value();
  }
  if (!contract.contains("macro")) contract["macro"] = std::move(settled);
  return contract;
}

}  // namespace

Json update_macro_direction_quality(const Json& quality) {
  // Recomputed every cycle from the direction guard: a view, not synced,
  // written when it changed. A write-back the file would not take (its
  // content that of the last one written, before the heartbeat: most cycles)
  // is told without the contract's lock, whose taking is the larger part of
  // the update; one the file takes is made again under the lock, over the
  // contract as it is then.
  {
    Json contract = contract_with_direction_quality(quality);
    const base::SysTime now = base::now();
    contract["updated_at"] = base::fmt_utc_z(now);
    contract["updated_ts"] = base::to_epoch(now);
    if (!core::view_gate().due(contract_paths(false).stored_file, contract, contract_view_rule())) return contract;
  }
  ContractWriteLock lock;
  return contract_persist_over(contract_with_direction_quality(quality), lock.held(), base::Durability::view,
                               /*cycle=*/true, /*normalized=*/true);
}

Json repair_decision_contract() {
  ContractWriteLock lock;
  Json contract = contract_load(true);
  contract_normalize_sections(contract);
  Json& lineage = contract["lineage"];
  for (const char* section : {"macro", "interpreter"})
    if (base::json_text_or(lineage, section, "").empty())
      lineage[section] = base::json_text_or(contract[section], "source", "repaired_contract");
  return contract_persist(contract, lock.held());
}

Json load_active_interpreter_payload() {
  Json interpreter = contract_kept(true)->at("interpreter");
  if (interpreter.empty()) return Json::object();
  if (base::now_epoch() >= base::json_num(interpreter, "valid_until")) return Json::object();
  return interpreter;
}

Json load_macro_contract_payload() { return contract_kept(true)->at("macro"); }

std::shared_ptr<const Json> kept_agent_decision_contract() { return contract_kept(true); }

void forget_kept_decision_contracts() {
  {
    KeptContracts& kept = kept_contracts();
    std::lock_guard<std::mutex> g(kept.mutex);
    for (KeptWay& way : kept.ways) way = KeptWay{};
  }
  KeptSeed& seed = kept_seed();
  std::lock_guard<std::mutex> g(seed.mutex);
  seed.valid = false;
  seed.raw = Json();
  seed.dashboard.reset();
  seed.seeded = {};
  seed.raw_settled = false;
}

}  // namespace pelmora::market
