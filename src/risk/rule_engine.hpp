#pragma once
// The rule engine: one strategy instance's trade plan (the `ai_trade_plan` of
// an engine request) becomes a governed signal after four fixed stages:
//  1. a contract check of the plan (required keys, an OPEN needs a stop, a
//     HOLD has no side);
//  2. data-quality checks over the request's market metrics, whose failed
//     degrade modes may take OPEN away;
//  3. the agents' fallback rules (time-out, failed contract check) and three
//     fixed tests (risk level HIGH, a side that conflicts with the regime,
//     fewer than two pieces of evidence);
//  4. the governor's decision rules with their global risk limit, which
//     approve, clamp the volume to the risk limit, or reject.
// Stages 1 to 3 can only force a hold (action HOLD, side NONE); the governor
// never changes the action or the side, so consumers must read
// `governor_status` themselves.
//
// Files, looked at on every call (an unchanged file's parse is reused, see
// `read_rule_file`; one look serves a whole `RuleFilesScope`), UTF-8 with an
// optional byte-order mark, each one JSON object:
//  - `<root>/config/data_quality_rules.json`, `<root>/config/risk_governor_rules.json`
//    (only `decision_rules` and `global_limits`) and
//    `<root>/config/agent_orchestration_rules.json`, `root` being the folder
//    the caller names (the storage root);
//  - `contracts/ai_trade_plan.schema.json` and `contracts/signal.schema.json`
//    of the code folder (only their top-level `required` lists count).
// A blank or unparsable file is read up to five times, 0.3 s apart on the
// engine's clock, before the call fails; a missing or unreadable one fails at
// once. A value read as a number that is not one (null included) fails the
// call. The engine keeps no state beyond the looks of live scopes (a short
// lock finds them): calls may run on several threads at once, each on its
// own request.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"

namespace pelmora::risk {

namespace fs = std::filesystem;

// The governor's verdict is the vocabulary's GovernorStatus. This reader
// also takes the word with spaces around it; otherwise it is the
// vocabulary's (any case, absent for another word).
std::optional<GovernorStatus> governor_status_from_text(std::string_view text);

// A rule or contract file that is missing, unreadable, blank or not a JSON
// object after its retries, or whose rules have the wrong shape.
class RuleFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value the engine reads as a number that does not convert to one.
class RuleValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The built signal lacks a field the signal contract requires; the message
// is "SIGNAL_MISSING_REQUIRED_FIELDS".
class SignalContractError : public std::runtime_error {
 public:
  SignalContractError() : std::runtime_error("SIGNAL_MISSING_REQUIRED_FIELDS") {}
};

// Contract-check codes.
inline constexpr std::string_view kMissingRequiredFields = "MISSING_REQUIRED_FIELDS";
inline constexpr std::string_view kOpenWithoutSl = "OPEN_WITHOUT_SL";
inline constexpr std::string_view kHoldSideMustBeNone = "HOLD_SIDE_MUST_BE_NONE";
// Reject reason of a rejecting rule that names none.
inline constexpr std::string_view kRejectedByGovernor = "REJECTED_BY_GOVERNOR";
// Default of `global_limits.max_risk_per_trade_pct`, percent of equity.
inline constexpr double kDefaultMaxRiskPerTradePct = 0.8;
// Reason of the clamp that scales a plan to the per-trade risk limit.
inline constexpr std::string_view kRiskPerTradeAboveLimit = "RISK_PER_TRADE_ABOVE_LIMIT";

// The five parsed files.
struct RuleFiles {
  Json data_quality;
  Json governor;
  Json orchestration;
  Json ai_schema;
  Json signal_schema;
  // {data_quality, governor, orchestration, ai_schema, signal_schema}
  Json to_json() const;
};

// The installation's contract folder: `contracts` of the code folder; a run
// from a source tree that has none there reads the shipped copy in its
// `resources/contracts`.
fs::path default_contracts_dir();

// One rule or contract file, read as described above. Throws RuleFileError.
// A good parse is reused without reading while a stat finds the same file
// (device, inode, size, modification time) modified more than a second ago;
// any other change, a rewrite through the atomic writer among them, is read.
Json read_rule_file(const fs::path& path);

// The three rule files under `<root>/config` and the two contracts.
RuleFiles load_rules(const fs::path& root);
RuleFiles load_rules(const fs::path& root, const fs::path& contracts_dir);

// The state of one run over one engine request.
struct RuleContext {
  // The plan is the request's `ai_trade_plan`, changed in place.
  explicit RuleContext(Json& request);
  // The plan is held apart from the request, which is only read (its own
  // `ai_trade_plan`, if any, is not looked at); `plan` is changed in place.
  // A plan given up (`plan_given_up`) has its fields moved into the signal
  // by `build_signal` rather than copied: the caller no longer reads it.
  RuleContext(Json& plan, const Json& request, bool plan_given_up = false);

  const Json& payload;  // the engine request
  bool schema_failed = false;
  // Actions still allowed after a failed data-quality check; absent when no
  // check failed.
  std::optional<std::vector<std::string>> degrade_actions;
  GovernorStatus governor_status = GovernorStatus::approved;
  std::optional<Json> reject_reason;  // the deciding rule's `reason`, as given
  // Absent before the governor stage.
  std::optional<std::vector<std::string>> clamp_changes;

  // The plan (made an empty map when absent or not a map).
  Json& plan();
  bool plan_given_up() const { return plan_given_up_; }
  // Action HOLD, side NONE; volume and prices are left as they are.
  void force_hold();

 private:
  Json* plan_;
  bool plan_given_up_ = false;
};

// (true, "") or (false, code): the first failing of MISSING_REQUIRED_FIELDS
// (a key of the contract's `required` list absent from the plan),
// OPEN_WITHOUT_SL (an OPEN without a stop that is not null) and
// HOLD_SIDE_MUST_BE_NONE.
std::pair<bool, std::string> validate_ai_plan(const Json& plan, const Json& ai_schema);

// The stages; each changes the context and its plan. Throws RuleValueError
// for a number that does not convert, RuleFileError for a rule of the wrong
// shape.
void apply_contract_check(RuleContext& ctx, const Json& ai_schema);
void apply_data_quality(RuleContext& ctx, const Json& rules);
void apply_orchestration(RuleContext& ctx, const Json& rules);
// `rules` is the parsed risk_governor_rules.json. A clamp never enlarges a
// plan: a factor above 1 leaves the volume as it is and records no text
// (the status is still CLAMPED). The scale-to-limit clamp scales to the
// limit in force (`per_trade_risk_limit`) and fires above it; a file
// without such a rule still has an opening plan above that limit scaled to
// it (CLAMPED, RISK_PER_TRADE_ABOVE_LIMIT).
void apply_governor(RuleContext& ctx, const Json& rules);

// The `GovernedSignal`, keys in this order: signal_id (null when the plan
// has none), timestamp (UTC ISO 8601, microseconds only when not 0,
// "+00:00"), symbol (XAUUSD), action (HOLD), side (NONE), mode (the plan's
// regime, UNCERTAIN), governor_status, trace {confidence, evidence,
// risk_flags}, then volume_lots, entry_price, sl_price and tp_price when the
// plan has them not null, reject_reason (REJECTED only) and clamp_changes
// (CLAMPED only).
Json build_signal(RuleContext& ctx);

// (true, absent) or (false, "SIGNAL_MISSING_REQUIRED_FIELDS").
std::pair<bool, std::optional<std::string>> validate_signal(const Json& signal, const Json& signal_schema);

// The four stages over already read files, then the signal and its check.
// Throws SignalContractError, RuleValueError, RuleFileError,
// std::invalid_argument (a request that is not a map).
Json govern_plan(Json& request, const RuleFiles& rules);

// Reads the five files (`root` as above) and governs the request's plan.
// Inside a RuleFilesScope for the same root, the scope's one look is used.
Json run_engine(Json& request, const fs::path& root);
// The same for a plan held apart from its request, which the caller gives
// up: governs `plan` as if it were the `ai_trade_plan` of `request`, which is
// only read; a request that is not a map reads as an empty one. Several
// runs may share one request. The plan's fields move into the signal.
Json run_engine(Json&& plan, const Json& request, const fs::path& root);

// One look at the five files for several runs at once (the instances of one
// decision cycle): made on construction, on the constructing thread; while
// the scope lives, `run_engine` for the same root governs with it on any
// thread instead of looking at the files again for every run, so the runs
// of one cycle are judged by the same rules. A failed look is kept too: each
// run then fails with the error it would have met alone, without waiting
// through the retries again. Scopes may nest; a run for another root reads
// as usual. Nothing outlives the scope.
class RuleFilesScope {
 public:
  explicit RuleFilesScope(const fs::path& root);
  ~RuleFilesScope();
  RuleFilesScope(const RuleFilesScope&) = delete;
  RuleFilesScope& operator=(const RuleFilesScope&) = delete;

  struct Look;

 private:
  std::shared_ptr<const Look> look_;
};

// The per-trade risk limit in force under a risk rules map, percent: the
// lower of `global_limits.max_risk_per_trade_pct` (the default when absent
// or not a number) and the `risk_per_trade_pct_gt` thresholds of its
// scale-to-limit clamp rules. `apply_governor` scales an opening plan whose
// risk lies above it to it, whatever threshold a rule names.
double per_trade_risk_limit(const Json& governor_rules);

// Sets the per-trade risk limit of a risk rules map (other keys kept) and
// makes the scale-to-limit clamp fire above it: every CLAMPED rule that
// scales `volume_lots` to the limit and has a `risk_per_trade_pct_gt`
// condition takes the limit as its threshold; without any scale-to-limit
// rule, the shipped clamp rule is added with that threshold. So a plan above
// the limit is always clamped to it. Throws RuleFileError for a map whose
// `decision_rules` is not a list.
void set_per_trade_risk_limit(Json& governor_rules, double pct);

}  // namespace pelmora::risk
