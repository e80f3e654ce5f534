#pragma once
// The agent decision contract `<data>/agent_decision_contract.json`: the one
// file in which the pipeline finds what the advisers decided for it, the
// macro direction (`macro`), the execution bias read from the market
// structure (`interpreter`), the decision policy (`decision_policy`) and
// where each came from (`lineage`).
//
// Loads normalise every section and never write; two older sources stand in
// for missing sections: today's macro direction day file (it also wins over
// a degraded or older contract macro) and `<data>/agent_signal_override.json`
// for the interpreter. The dashboard's `decision_policy` in
// `<config>/strategy_market_state.json` wins key by key over any stored or
// saved policy.
//
// Every update is a read-modify-write of the whole file under its advisory
// lock file `<contract>.lock` (the direction store's sync takes the same
// lock), re-reading the file inside the lock, and replaces it atomically
// (UTF-8, two-space indentation, non-ASCII kept). A write that fails, or a
// lock that stays held elsewhere, leaves the previous file (logged once); the
// update still returns the contract it meant to write.
//
// Files that are missing, unreadable or not JSON objects count as empty;
// fields of the wrong kind (text that is not a number where a number is
// expected, a map that is a list) count as missing. Nothing here throws.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::market {

inline constexpr std::string_view kContractSchemaVersion = "1";
// Seconds a macro decision stays valid when it carries no `valid_until`.
inline constexpr double kDefaultMacroTtlSec = 2700.0;

std::filesystem::path agent_decision_contract_path();  // <data>/agent_decision_contract.json
std::filesystem::path agent_signal_override_path();    // <data>/agent_signal_override.json
// The advisory lock file of every read-modify-write of the contract.
std::filesystem::path agent_decision_contract_lock_path();
// Seconds a writer waits for the contract's (or the trader-state mirror's)
// lock before giving up its write.
inline constexpr double kContractLockWaitSeconds = 10.0;

// ---- normalisers ----

// The contract's direction word: BUY, BULL, BULLISH, SLIGHTLY_BULLISH ->
// LONG; SELL, BEAR, BEARISH, SLIGHTLY_BEARISH -> SHORT; everything else
// (HOLD, NONE, FLAT, unknown words, non-texts) -> NEUTRAL.
std::string contract_direction(const Json& value);

// The normalised macro section ({} for an empty or non-map payload), keys:
// direction, confidence, probability, reason, phase, degraded, updated,
// updated_ts, valid_until, source, indicators, metadata, then
// commander_vector and direction_quality when stored as non-empty maps.
// `source` overrides the payload's own.
Json normalize_macro_contract(const Json& payload, std::string_view source = "");
// The macro section as two passes of normalize_macro_contract leave it. A
// second pass changes a section only where the first took a value from the
// clock (a missing time) or rounded its confidence or probability to 0;
// otherwise the first pass is kept as it is.
Json normalize_macro_contract_settled(const Json& payload);

// The normalised interpreter section ({} for an empty or non-map payload):
// every stored key kept, timestamp, valid_until, source, execution_advice,
// dominant_direction, continuation_bias, buy_multiplier, sell_multiplier,
// entry_timing_hint and reason set.
Json normalize_interpreter_contract(const Json& payload, std::string_view source = "");

// The built-in decision policy.
Json default_decision_policy();
// The policy seeded from a raw one (built-in default, the raw policy over
// it, the dashboard's policy over that) and its lineage source:
// "strategy_market_state", "contract_embedded_policy" or
// "contract_builtin_default".
std::pair<Json, std::string> seed_decision_policy(const Json& raw_policy);

// Recursive merge: maps merge key by key, any other value replaces.
Json merge_contract_maps(const Json& base, const Json& override_map);

// Of two normalised macro sections: a lone non-empty one, a lone sound one,
// the one updated more than 1e-6 s later, on a tie the primary. True in
// `.second` when the fallback won.
std::pair<Json, bool> choose_macro_section(const Json& primary, const Json& fallback);

// ---- the contract ----

Json load_agent_decision_contract(bool include_legacy = true);
// The same load (with the older sources) without a copy: shared and never
// changed in place. A load is composed once per version of the files it
// reads (the contract, today's day file, the dashboard's policy, the
// override) and of this thread's kept interpreter change, and kept between
// loads; a composition that took a value from the clock (a stored section
// without its time) is made again at each load.
std::shared_ptr<const Json> kept_agent_decision_contract();
// Drops the kept compositions (a new run in the same process).
void forget_kept_decision_contracts();

// The cycle's contract updates in one replacement. While an object of this
// class lives on a thread, `update_interpreter_contract` on that thread keeps
// its change (the interpreter section and the lineage) in memory instead of
// writing it: every load of the contract on the thread sees the change, and
// the next update of the contract on the thread writes it together with its
// own in one read-modify-write under the lock. A change still kept when the
// object ends is written then (a failure logged once, never thrown), when
// the contract's content changed (its stamps and figures aside:
// core::cycle_change_rule) or half the structure snapshot's life
// (kStructureSnapshotTtlSec) passed since the last such write: a reader finds
// the file at most that far behind, its interpreter section never expired.
class ContractCycleWrites {
 public:
  ContractCycleWrites();
  ~ContractCycleWrites();
  ContractCycleWrites(const ContractCycleWrites&) = delete;
  ContractCycleWrites& operator=(const ContractCycleWrites&) = delete;

 private:
  bool outermost_;
};

Json update_macro_contract(const Json& payload, std::string_view source = "");
Json update_interpreter_contract(const Json& payload, std::string_view source = "");
// The same update for a caller that does not read its answer: the same
// change kept or written (the same file, the same lock). Inside a cycle's
// scope no contract is composed for the answer; the write that takes the
// kept change along composes it.
void refresh_interpreter_contract(const Json& payload, std::string_view source = "");
Json update_decision_policy_contract(const Json& policy, std::string_view source = "");
// Merges `quality` over the macro section's `direction_quality`, stamps
// `disempower_ts` now and writes only the macro section: recomputed every
// cycle, it is written as the cycle's refresh of the interpreter is (above),
// when the contract's content changed or the heartbeat passed.
Json update_macro_direction_quality(const Json& quality);
Json repair_decision_contract();
// The interpreter section while now is before its `valid_until`, else {}.
Json load_active_interpreter_payload();
// The macro section of a load with fallbacks, {} when there is none; its
// validity is not checked.
Json load_macro_contract_payload();

}  // namespace pelmora::market
