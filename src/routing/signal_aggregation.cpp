/*
 * Folds the instance signals of one cycle into a single dispatched signal and an intent record
 * that explains it. An Aggregator, made for one run, settles who may open, scores the signals into
 * a net score, picks or holds one of them, then writes identity and record. The phases share its
 * members and depend on the order in run(), because later steps read what earlier ones decided and
 * some move data out. The caller's scheduler snapshot, route and agent context are changed in
 * place. Outside work goes through a table of services; the count of arbitrator failures in a row
 * outlives the cycle.
 */
#include "routing/signal_aggregation.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "base/clock.hpp"
#include "base/json_build.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/daemon_log.hpp"
#include "core/effective_params.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/trading_types.hpp"
#include "routing/decision_policy.hpp"
#include "routing/execution_decision.hpp"
#include "routing/opportunity_model.hpp"
#include "routing/performance_profile.hpp"
#include "routing/routing_log.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::routing {

namespace fs = std::filesystem;

namespace {

// Arbitrator failures in a row, across cycles: a failure adds one, a verdict applied to the end
// sets it back to 0. Being atomic, it can be read from another thread while a cycle runs.
std::atomic<int> g_arbitrator_failures{0};

// Chained calls need no checks, since a missing level reads as the static empty map. Otherwise the
// reference points into the object and may go stale once that object gains keys or is moved.
const Json& agg_map(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = base::json_find(obj, key);
  return v && v->is_object() ? *v : kEmpty;
}

// The first of the fields whose text is not blank, trimmed.
std::string agg_first(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string v = base::trim(base::json_text_or(obj, key));
    if (!v.empty()) return v;
  }
  return std::string();
}

double agg_num(const Json& obj, std::string_view key, double fallback = 0.0) {
  const Json* v = base::json_find(obj, key);
  return v ? _safe_float(*v, fallback) : fallback;
}

// A number where 0 or missing means the default.
double agg_num_or(const Json& obj, std::string_view key, double fallback) {
  // A stored 0 therefore cannot switch a figure off through this reader: a countertrend_scale of 0
  // reads as 0.35, an entry_size_scale of 0 as 1.0.
  const double v = agg_num(obj, key, 0.0);
  return v == 0.0 ? fallback : v;
}

// A figure the aggregation keeps as a number, read as a stored one would be
// (0 means the default).
double agg_number_or(double value, double fallback) {
  const double v = _safe_float(Json(value), 0.0);
  return v == 0.0 ? fallback : v;
}

// A signal's action as the strategies write it: in any case but untrimmed,
// HOLD when blank; absent for a word outside the set.
std::optional<Action> agg_action(const Json& signal, std::string_view key = "action") {
  // An empty result is not the same as HOLD: an unknown word equals neither open nor hold in the
  // comparisons made with it. The string branch reads the word where it stands; other types are
  // turned into text first.
  if (const Json* v = base::json_find(signal, key); v && v->is_string()) {
    const std::string& word = v->get_ref<const std::string&>();
    return word.empty() ? std::optional<Action>(Action::hold) : action_from_text(word);
  }
  const std::string text = base::json_text_or(signal, key);
  return text.empty() ? std::optional<Action>(Action::hold) : action_from_text(text);
}
bool agg_opens(const Json& signal) { return agg_action(signal) == Action::open; }

// Words compared in any case (the stage upper-cased them) or exactly as the
// vocabulary writes them (the stage compared them as they stood).
bool opens_any_case(std::string_view word) { return action_from_text(word) == Action::open; }
bool entry_side_any_case(std::string_view word) {
  const std::optional<Side> side = side_from_text(word);
  return side && is_entry_side(*side);
}
std::optional<Action> exact_action(std::string_view word) { return written_exactly(action_from_text(word), word); }
bool exact_entry_side(std::string_view word) {
  const std::optional<Side> side = written_exactly(side_from_text(word), word);
  return side && is_entry_side(*side);
}

// Looks at the trace alone. Arbitration, failover and the contributor rows use this figure, while
// the composite search and the fallback use the reader below, which also accepts a top-level
// confidence.
double agg_trace_confidence(const Json& signal) { return agg_num(agg_map(signal, "trace"), "confidence", 0.0); }

// The trace's confidence, else the top-level one.
double agg_any_confidence(const Json& signal) {
  const Json& trace = agg_map(signal, "trace");
  if (const Json* c = base::json_find(trace, "confidence"); c && !c->is_null()) return _safe_float(*c, 0.0);
  return agg_num(signal, "confidence", 0.0);
}

// In both readers the underscored key comes first, so a tag put on the signal outranks the id the
// signal states itself.
std::string agg_strategy_of(const Json& signal) { return agg_first(signal, {"_sig_strategy_id", "strategy_id"}); }
std::string agg_instance_of(const Json& signal) { return agg_first(signal, {"_instance_id", "instance_id"}); }

// Indexing adds the trace and its evidence list when they are missing, so a reference taken into
// the signal before this call may no longer hold after it. With `once` a tag already present is
// not repeated.
void agg_add_evidence(Json& signal, const std::string& tag, bool once = false) {
  if (!signal["trace"].is_object()) signal["trace"] = Json::object();
  Json& evidence = signal["trace"]["evidence"];
  if (!evidence.is_array()) evidence = Json::array();
  if (once && std::find(evidence.begin(), evidence.end(), Json(tag)) != evidence.end()) return;
  evidence.push_back(tag);
}

// HOLD with the reason; `tag` (when not empty) joins the evidence.
void agg_hold(Json& signal, const std::string& reason, const std::string& tag) {
  // A later hold replaces the reason of an earlier one. The _raw_ keys are left alone, which is
  // how the composite search can still see what the signal asked for before it was held.
  signal["action"] = to_text(Action::hold);
  signal["side"] = to_text(Side::none);
  signal["reject_reason"] = reason;
  if (!tag.empty()) agg_add_evidence(signal, tag);
}

// A whole number (0 and 1 are most of the figures rounded here) is its own
// rounding to any number of places: its decimal form has only zeros after
// the point and reads back as itself.
double agg_round(double x, int digits) {
  if (digits >= 0 && std::isfinite(x) && x == std::trunc(x)) return x;
  return base::round_half_even(x, digits);
}

// Whether the field's text (json_text_or) is `value`; a string is compared
// where it stands.
bool agg_text_is(const Json& obj, std::string_view key, const std::string& value) {
  const Json* v = base::json_find(obj, key);
  if (v && v->is_string()) return v->get_ref<const std::string&>() == value;
  return base::json_text_or(obj, key) == value;
}

bool agg_in(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void agg_trace(const AggregationServices& services, const fs::path& root, std::string_view stage, const Json& route,
               const Json& selection, const Json& extra) {
  // Without a project root or a tracer the stage passes silently.
  if (root.empty() || !services.trace_selection_state) return;
  try {
    services.trace_selection_state(root, stage, route, selection, extra);
  } catch (const std::exception& e) {
    // The selection trace is a record for people; a failed line never stops the cycle.
    base::log_warning_once(std::string("selection trace failed: ") + e.what());
  }
}

// Stands in when the cycle has no signals, so the caller still receives an array with one signal.
// The id holds whole seconds: two empty cycles within the same second share it.
Json agg_empty_result_signal() {
  return Json{{"signal_id", "empty_scheduler_" + std::to_string(base::now_epoch_s())},
              {"timestamp", base::fmt_iso_utc(base::now())},
              {"symbol", "XAUUSD"},
              {"action", to_text(Action::hold)},
              {"side", to_text(Side::none)},
              {"mode", "UNCERTAIN"},
              {"governor_status", to_text(GovernorStatus::rejected)},
              {"reject_reason", "EMPTY_SCHEDULER_SNAPSHOT"},
              {"trace",
               {{"confidence", 0.0},
                {"evidence", Json::array({"empty_scheduler_snapshot"})},
                {"risk_flags", Json::array({"SCHEDULER_EMPTY"})}}}};
}

// The intent of a cycle without instance signals.
Json agg_empty_intent() {
  // Carries eight keys where the full record has 41, so a reader of the intent must cope with
  // others, such as the route or the execution decision, being absent.
  return Json{{"action", to_text(Action::hold)},
              {"side", to_text(Side::none)},
              {"net_score", 0.0},
              {"confidence", 0.0},
              {"contributors", Json::array()},
              {"blocked_reasons", Json::array({"EMPTY_SCHEDULER_SNAPSHOT"})},
              {"selected_instance_id", ""},
              {"selected_strategy_id", ""}};
}

Json agg_string_list(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// The binding direction of a macro record: binding_direction, else (absent)
// direction, else (absent) effective_direction; only LONG, SHORT, NEUTRAL.
std::string agg_binding_direction(const Json& macro) {
  // Presence of a key decides, not its content: a blank binding_direction ends as NEUTRAL and does
  // not pass the question on to direction.
  std::string v;
  if (base::json_find(macro, "binding_direction"))
    v = base::json_text_or(macro, "binding_direction");
  else if (base::json_find(macro, "direction"))
    v = base::json_text_or(macro, "direction");
  else
    v = base::json_text_or(macro, "effective_direction");
  v = base::to_upper(base::trim(v));
  if (v == "LONG" || v == "SHORT") return v;
  return "NEUTRAL";
}

// A record built key by key into room made for all its members, in the
// order they are written (the keys are distinct): a nested initialiser list
// copies every value twice, and a map's own insertion compares every key
// already there.
class Record {
 public:
  explicit Record(std::size_t members) { obj_.get_ref<Json::object_t&>().reserve(members); }
  Record& put(std::string key, Json value) {
    base::json_append_new_member(obj_, std::move(key), std::move(value));
    return *this;
  }
  // Moves the map out, so it has to be the last call on a record.
  Json take() { return std::move(obj_); }

 private:
  Json obj_ = Json::object();
};

// A stored value as it stands, or `fallback` when absent or null.
Json agg_value_or(const Json& obj, std::string_view key, Json fallback) {
  // Only absence or null gives way to the fallback; false, 0 and an empty string are returned as
  // stored.
  const Json* v = base::json_find(obj, key);
  return v && !v->is_null() ? *v : fallback;
}

// One cycle's aggregation: the instance signals and everything the phases
// decide, worked on by the phases in turn (see the header).
class Aggregator {
 public:
  // The route is bound by indexing the snapshot, which creates a null entry when there is none;
  // prepare() then makes it a map. The snapshot must already be a map here, which the entry point
  // sees to. Because the route is a reference into the snapshot, no key may be added to the
  // snapshot while the run lasts.
  Aggregator(std::vector<Json> sigs, Json& scheduler_snapshot, Json& agent_context, const fs::path& root,
             const AggregationServices& services)
      : services_(services),
        root_(root),
        has_root_(!root.empty()),
        sigs_(std::move(sigs)),
        scheduler_snapshot_(scheduler_snapshot),
        agent_context_(agent_context),
        route_(scheduler_snapshot["route"]) {}

  std::pair<Json, Json> run();

 private:
  // phase 1
  void prepare();
  void read_decision_policy();
  void apply_entry_policy();
  void choose_entry_owner();
  void choose_compatible_owner();
  void block_duplicate_strategies();
  void arbitrate();
  Json arbitration_payload(std::string& regime_label) const;
  void gate_session_noise(Json& accepted, Json& rejected, const std::string& subtype);
  std::optional<std::size_t> original_index(const Json& entry) const;
  void apply_arbitration(const Json& accepted, const Json& rejected);
  void fail_closed(const std::exception& e);
  void fail_over_owner();
  void refresh_health();
  // phase 2
  void resolve_confidence_floors();
  void score_signal(std::size_t i);
  void count_signal(std::size_t i, const MaterializedOpportunity& mat, double weight, double signed_score);
  void weigh_signal(Json& s, const std::string& iid, std::optional<Action> action, double& weight);
  Json contributor_record(const Json& s, const std::string& iid, const std::string& sid, double weight,
                          double signed_score, const StrategyOpportunity& opp,
                          const MaterializedOpportunity& mat) const;
  Json settle_scored(std::size_t i);
  void adjust_for_correlation();
  void select_signal();
  void find_composite();
  void decide_hold();
  void hold_selected();
  bool may_fall_back() const;
  void materialize_aggregate();
  std::optional<std::size_t> fallback_candidate() const;
  void composite_fallback();
  void open_composite(std::size_t candidate);
  // phase 3
  void settle_selection_reason();
  void assign_signal_id();
  void choose_selected();
  void align_owner();
  void build_execution_decision();
  Json health_record() const;
  Json correlation_record() const;
  Json agent_summary() const;
  Json intent_record();
  void annotate_signal(const Json& intent);

  // An instance signal as it stood, the selected one read from the signal
  // it became when it was taken.
  const Json& instance_signal(std::size_t i) const { return taken_ == i ? signal_ : sigs_[i]; }

  // A route that came without a selection does not receive one; the working copy then goes out
  // through the trace and the intent alone. Call this after changing the selection and before
  // anything reads it from the route.
  void sync_selection() {
    if (selection_attached_) route_["selection"] = selection_;
  }
  const Json& execution() const { return agg_map(decision_policy_, "execution"); }
  // The agent context's interpreter, read in place: the aggregation adds
  // only the performance factors and the route to the agent context.
  const Json& interpreter() const { return agg_map(agent_context_, "interpreter"); }

  const AggregationServices& services_;
  const fs::path& root_;
  const bool has_root_;
  std::vector<Json> sigs_;
  Json& scheduler_snapshot_;
  Json& agent_context_;
  Json& route_;

  // preparation
  // The agent context shares the route when it holds an equal copy (kept in
  // step here) or none of its own (its caller gives it the route after).
  bool agent_shares_route_ = false;
  bool agent_holds_route_ = false;
  // The selection record is worked on as a copy and written back into the
  // route (when it came from there) before anyone reads the route; a
  // reference into the route would not survive the keys added to it.
  bool selection_attached_ = false;
  Json selection_ = Json::object();
  // A copy, because the intent record takes it away while the route keeps its own.
  Json canonical_market_snapshot_;
  std::string family_;
  bool candidate_pool_mode_ = false;
  // The route's session policy, read once: its risk scale, its minimum
  // confidence override and its score bias.
  double session_min_override_ = 0.0;
  double session_soft_bias_ = 0.0;
  double session_risk_scale_ = 1.0;
  // Canonical ids. An empty list means the route names none, and the owner is then not checked for
  // compatibility.
  std::vector<std::string> compatible_;
  // The scheduler's own choice. It is cleared when its strategy is not on a non-empty compatible
  // list; otherwise it serves as the owner of last resort and as a tie to a signal when nothing is
  // executable.
  std::string scheduler_selected_;
  std::map<std::string, std::string> strategy_of_instance_;
  Json decision_policy_;
  ExecutionConstraint constraint_;
  Json constraint_map_;

  // entry policy, owner, arbitration, health
  std::string policy_entry_policy_;
  // The policy in force: the decision policy's value, or the route's when that one is blank.
  std::string entry_policy_;
  std::string route_selection_mode_;
  bool missing_winner_ = false;
  bool regime_directed_ = false;
  bool health_weighted_vote_ = false;
  bool single_entry_ = false;
  // The one instance that may open under single entry. Failover and the composite fallback can
  // replace it; an empty value under single entry makes each OPEN hold.
  std::string entry_owner_;
  std::string entry_failover_reason_;
  Json performance_factors_;
  Json arbitration_meta_ = Json::object();
  risk::HealthMap health_;
  // Filled only under the health-weighted vote and with a project root. While it is empty, the
  // signals keep their own weights.
  std::map<std::string, double> voting_weights_;

  // scoring
  // A scored signal's opportunity, until the signal is taken.
  std::vector<std::optional<StrategyOpportunity>> scored_;
  // Two thresholds: this one judges the net score, while the next, shifted by profile, regime and
  // session, is the one given to the materialiser and used for composites. They can differ in
  // either direction.
  double min_confidence_ = 0.0;
  double effective_min_ = 0.0;
  double weight_floor_ = 0.0;
  double soft_bias_ = 0.0;
  double countertrend_scale_ = 0.0;
  Json contributors_ = Json::array();
  std::vector<std::string> blocked_reasons_;
  // The plain sum of signed scores, before it is divided by the eligible weight and scaled for
  // correlation.
  double raw_net_ = 0.0;
  int eligible_count_ = 0;
  double eligible_weight_ = 0.0;
  int executable_count_ = 0;
  double executable_weight_ = 0.0;
  // Indexes into the signals: the strongest of all, and below it the strongest whose own
  // opportunity ends in an executable entry.
  std::optional<std::size_t> best_;
  double best_score_ = 0.0;
  std::optional<std::size_t> best_exec_;
  double best_exec_score_ = 0.0;
  // The cross-strategy correlation as the record shows it.
  struct Correlation {
    std::string consensus = "SINGLE_SIGNAL";
    std::string net_bias{to_text(Side::none)};
    double confidence_adjustment = 1.0;
    double volume_adjustment = 1.0;
    long long cooldown_adjustment_sec = 0;
    std::vector<std::string> aligned_instances;
    std::vector<std::string> divergent_instances;
  };
  Correlation correlation_;
  double net_ = 0.0;
  double aggregated_confidence_ = 0.0;
  Side net_side_ = Side::none;

  // the selected signal
  Json signal_;
  // The instance signal the selected one was taken from whole (in a cycle
  // that cannot fall back to a composite signal nothing reads it again but
  // its instance, strategy and profile, which the selected signal keeps).
  std::optional<std::size_t> taken_;
  // The signal a cycle falls back to, when it does.
  std::optional<std::size_t> fallback_;
  Json selected_opportunity_;
  bool fallback_family_ = false;
  std::optional<std::size_t> composite_;
  // Empty means that the cycle does not hold for an aggregation reason. Once set, it is lifted in
  // two places only: by the aggregate's own materialisation for a low net score, and by the
  // composite fallback.
  std::string hold_reason_;
  StrategyOpportunity agg_opp_;
  MaterializedOpportunity agg_mat_;

  // identity and the record
  std::string selected_instance_;
  std::string selected_strategy_;
  std::map<std::string, std::string> contributor_strategy_;
  std::string owner_strategy_;
  std::string owner_instance_;
  std::string selected_reason_;
  Json execution_decision_;
};

std::pair<Json, Json> Aggregator::run() {
  // phase 1: entry policy, owner, arbitration, health
  prepare();
  // The entry policy fixes whether there is a single entry, and the choice of owner, the duplicate
  // check and the failover all read that.
  apply_entry_policy();
  choose_entry_owner();
  block_duplicate_strategies();
  performance_factors_ =
      services_.load_performance_factors ? services_.load_performance_factors(agent_context_) : Json::object();
  // Arbitration can turn an owner's OPEN into HOLD, so the failover has to follow it: the entry
  // then passes to a signal that still opens. The health refresh comes after both but before
  // scoring, which reads the voting weights.
  if (regime_directed_) arbitrate();
  fail_over_owner();
  refresh_health();

  // phase 2: opportunity scoring and the net score
  resolve_confidence_floors();
  for (std::size_t i = 0; i < sigs_.size(); ++i) score_signal(i);
  // Needs the totals over all signals, so it cannot be part of the scoring loop.
  adjust_for_correlation();
  // The composite and the hold reason read only the instance signals and
  // the scores: they are decided before the selected signal is taken.
  find_composite();
  decide_hold();
  select_signal();
  // The reason is written into the selected signal, which exists only from select_signal() on.
  hold_selected();
  materialize_aggregate();
  composite_fallback();

  // phase 3: identity and the record
  settle_selection_reason();
  assign_signal_id();
  choose_selected();
  align_owner();
  build_execution_decision();
  // The trace reads nothing the intent record makes: it goes first, and the
  // record then takes the selection and the decision without copying them.
  agg_trace(services_, root_, "aggregate_single_dispatch_return", route_, selection_,
            Json{{"decision_source", base::json_text_or(execution_decision_, "decision_source")},
                 {"selected_strategy_id", selected_strategy_},
                 {"selected_instance_id", selected_instance_}});
  Json intent = intent_record();
  annotate_signal(intent);
  // Written back only when the agent context started with a route equal to the snapshot's. A
  // different route there is left as it was, and a missing one is not added.
  if (agent_shares_route_ && agent_holds_route_) agent_context_["route"] = route_;
  return {Json::array({std::move(signal_)}), std::move(intent)};
}

// ---- phase 1 ----

void Aggregator::prepare() {
  if (!route_.is_object()) route_ = Json::object();
  const Json* agent_route = base::json_find(agent_context_, "route");
  agent_holds_route_ = agent_route != nullptr;
  // The comparison has to happen before the aggregation writes to the route; afterwards a copy
  // that started out equal would look different.
  agent_shares_route_ = !agent_holds_route_ || *agent_route == route_;
  selection_attached_ = route_.contains("selection") && route_["selection"].is_object();
  if (selection_attached_) selection_ = route_["selection"];
  canonical_market_snapshot_ = agg_map(route_, "canonical_market_snapshot");
  family_ = base::to_lower(base::trim(base::json_text_or(route_, "route_family")));
  // One family more than the fallback accepts: range_loosening uses the candidate pool but gets no
  // composite fallback.
  candidate_pool_mode_ = family_ == "range" || family_ == "uncertain" || family_ == "range_loosening";
  const Json& session_policy = agg_map(route_, "session_current_policy");
  session_risk_scale_ = agg_num_or(session_policy, "risk_scale", 1.0);
  session_min_override_ = agg_num(session_policy, "min_confidence_override", 0.0);
  session_soft_bias_ = agg_num(session_policy, "soft_score_bias", 0.0);
  if (const Json* list = base::json_find(route_, "compatible_candidate_strategy_ids"); list && list->is_array())
    for (const auto& id : *list) compatible_.push_back(strategy::canonical_strategy_id(id));
  scheduler_selected_ = base::trim(base::json_text_or(scheduler_snapshot_, "selected_instance_id"));
  for (const auto& s : sigs_) {
    const std::string iid = agg_instance_of(s);
    // If two signals share an instance id, the later signal's strategy is kept.
    if (!iid.empty()) strategy_of_instance_[iid] = strategy::canonical_strategy_id(agg_strategy_of(s));
  }
  read_decision_policy();
  for (auto& s : sigs_) {
    // The raw keys save what a signal asked for before this cycle can hold it; the duplicate check
    // and the composite search depend on them. Keys already present are kept, so a signal that
    // comes with a raw view does not lose it.
    if (!s.contains("_raw_action"))
      s["_raw_action"] = base::to_upper(base::json_text_or(s, "action", to_text(Action::hold)));
    if (!s.contains("_raw_side")) s["_raw_side"] = base::to_upper(base::json_text_or(s, "side", to_text(Side::none)));
    if (!s.contains("_raw_materialized_opportunity"))
      s["_raw_materialized_opportunity"] = agg_map(s, "materialized_opportunity");
  }
  // Resolved once per cycle; each instance opportunity and later the aggregate are materialised
  // under this same constraint.
  constraint_ = _resolve_execution_constraint(agent_context_, route_, decision_policy_);
  constraint_map_ = _execution_constraint_to_dict(constraint_);
}

// The agent context's decision policy, else the scheduler snapshot's.
void Aggregator::read_decision_policy() {
  // Read in place: the normaliser keeps its last results by their input,
  // so only its result is copied here.
  static const Json kEmptyPolicy = Json::object();
  const Json* source = base::json_find(agent_context_, "decision_policy");
  // An empty policy map in the agent context counts as none. From the snapshot only a missing or
  // null policy does; any other value goes to the normaliser.
  if (!source || !source->is_object() || source->empty()) {
    source = base::json_find(scheduler_snapshot_, "decision_policy");
    if (source && source->is_null()) source = nullptr;
  }
  decision_policy_ = _normalize_decision_policy(source ? *source : kEmptyPolicy);
}

void Aggregator::apply_entry_policy() {
  policy_entry_policy_ = base::trim(base::json_text_or(execution(), "entry_policy"));
  entry_policy_ = policy_entry_policy_.empty() ? base::trim(base::json_text_or(route_, "entry_policy"))
                                               : policy_entry_policy_;
  // Under regime_directed the mode is overwritten whatever the route brought: family "range" gives
  // candidate_pool, a family outside the pool set gives route_order. Under other policies a pool
  // family only fills in a missing mode.
  if (entry_policy_ == "regime_directed")
    selection_["selection_mode"] = candidate_pool_mode_ ? "candidate_pool" : "route_order";
  else if (candidate_pool_mode_ && !selection_.contains("selection_mode"))
    selection_["selection_mode"] = "candidate_pool";
  route_selection_mode_ = base::trim(base::json_text_or(selection_, "selection_mode"));
  // Only a route that carries a selection can lack its winner: a route
  // without one (a lone routed instance) names its owner below.
  missing_winner_ = selection_attached_ && route_selection_mode_ == "route_order" &&
                    base::trim(base::json_text_or(selection_, "winner_instance_id")).empty() &&
                    base::trim(base::json_text_or(selection_, "winner_strategy_id")).empty();
  // The mode has just changed in the working copy, and the trace below receives the route as well,
  // so the two are brought into step first.
  sync_selection();
  agg_trace(services_, root_, "aggregate_entry_policy_applied", route_, selection_,
            Json{{"policy_entry_policy", policy_entry_policy_},
                 {"effective_entry_policy", entry_policy_},
                 {"candidate_pool_mode", candidate_pool_mode_}});
  regime_directed_ = entry_policy_ == "regime_directed";
  health_weighted_vote_ = entry_policy_ == "health_weighted_vote";
  single_entry_ = entry_policy_ == "selected_strategy_only" || regime_directed_;
}

void Aggregator::choose_entry_owner() {
  // A route-order selection without a winner leaves no owner: the route's owner keys are blanked
  // and the owner member stays empty. Under single entry, scoring then holds each OPEN with
  // ENTRY_SELECTION_MISSING.
  if (missing_winner_) {
    for (const char* key :
         {"selected_instance_id", "selected_strategy_id", "entry_owner_instance_id", "entry_owner_strategy_id"})
      route_[key] = "";
  } else if (!compatible_.empty()) {
    choose_compatible_owner();
  }
  if (!missing_winner_) {
    // Read after the compatibility step, which may have written a new owner into the route or
    // cleared the scheduler's choice.
    entry_owner_ = base::trim(base::json_text_or(route_, "entry_owner_instance_id"));
    if (entry_owner_.empty()) entry_owner_ = scheduler_selected_;
  }
}

// The route's owner when its strategy is compatible with the route, else the
// first signal of a compatible strategy.
void Aggregator::choose_compatible_owner() {
  // An instance without a signal in this cycle has no known strategy. It is judged by the
  // canonical form of an empty id, and dropped when that form is not on the list.
  if (!scheduler_selected_.empty()) {
    auto it = strategy_of_instance_.find(scheduler_selected_);
    const std::string sel_strategy =
        it != strategy_of_instance_.end() ? it->second : strategy::canonical_strategy_id(std::string());
    if (!agg_in(compatible_, sel_strategy)) scheduler_selected_.clear();
  }
  std::string candidate_instance = base::trim(base::json_text_or(route_, "entry_owner_instance_id"));
  // If entry_owner_strategy_id exists it is used even when blank; selected_strategy_id is read
  // only when the key is absent.
  std::string candidate_strategy =
      strategy::canonical_strategy_id(route_.contains("entry_owner_strategy_id")
                                          ? base::json_text_or(route_, "entry_owner_strategy_id")
                                          : base::json_text_or(route_, "selected_strategy_id"));
  if (!agg_in(compatible_, candidate_strategy)) {
    candidate_instance.clear();
    candidate_strategy.clear();
  }
  if (candidate_instance.empty()) {
    // Takes the first match in the order of the signals; strength plays no part until the
    // failover.
    for (const auto& s : sigs_) {
      const std::string st = strategy::canonical_strategy_id(agg_strategy_of(s));
      if (!agg_in(compatible_, st)) continue;
      candidate_instance = agg_instance_of(s);
      candidate_strategy = st;
      break;
    }
  }
  if (!candidate_instance.empty()) route_["entry_owner_instance_id"] = candidate_instance;
  if (!candidate_strategy.empty()) route_["entry_owner_strategy_id"] = candidate_strategy;
}

// Under single entry a strategy that holds a position opens no second one.
void Aggregator::block_duplicate_strategies() {
  // The open positions are read from the project root, so without one there is no duplicate check.
  if (!single_entry_ || !has_root_) return;
  std::set<std::string> occupied;
  const std::shared_ptr<const Json> guard_read = core::load_runtime_open_guard_shared(root_);
  const Json& guard = *guard_read;
  if (const Json* positions = base::json_find(guard, "positions_all"); positions && positions->is_array())
    for (const auto& p : *positions)
      if (p.is_object()) occupied.insert(strategy::canonical_strategy_id(base::json_text_or(p, "strategy_id")));
  for (auto& s : sigs_) {
    const std::string st = strategy::canonical_strategy_id(agg_strategy_of(s));
    // The raw action is tested, so a signal that wanted to open gets this reason even if its
    // current action already says HOLD.
    if (occupied.count(st) && exact_action(base::json_text_or(s, "_raw_action")) == Action::open)
      agg_hold(s, "SINGLE_ENTRY_DUPLICATE_STRATEGY_BLOCK:" + st, "single_entry_existing_position:" + st);
  }
}

// The signal arbitrator under the regime-directed policy; it fails closed.
void Aggregator::arbitrate() {
  // Payload, call and verdict all sit inside the try. An exception half way through applying the
  // verdict still ends with each signal held.
  try {
    const std::string subtype = base::to_upper(base::json_text_or(route_, "regime_subtype"));
    std::string regime_label;
    const Json payload = arbitration_payload(regime_label);
    static const Json kNoTypes;
    const Json* garbage = base::json_find(route_, "garbage_allowed_types");
    Json result = _call_signal_arbitrator(payload, regime_label, family_, garbage ? *garbage : kNoTypes,
                                          agg_num_or(route_, "garbage_size_multiplier", 1.0), services_);
    // The result is this call's own: its lists are taken, not copied.
    auto take = [&result](std::string_view key, Json fallback) {
      // The cast is legitimate because the result is a local that is not const. The value is moved
      // out, so a key can be taken only once.
      Json* v = const_cast<Json*>(base::json_find(result, key));
      return v && !v->is_null() ? std::move(*v) : std::move(fallback);
    };
    arbitration_meta_ = take("meta", Json::object());
    Json accepted = take("accepted", Json::array());
    Json rejected = take("rejected", Json::array());
    if (!accepted.is_array()) accepted = Json::array();
    if (!rejected.is_array()) rejected = Json::array();
    const auto& noise = strategy::SESSION_NOISE_BLOCK();
    // Runs before the verdict is applied, so that entries it moves to the rejected list are held
    // like the arbitrator's own rejections.
    if (std::find(noise.begin(), noise.end(), subtype) != noise.end())
      gate_session_noise(accepted, rejected, subtype);
    apply_arbitration(accepted, rejected);
    // Reached only after the verdict is fully applied, so the counter measures failures in a row,
    // not failures overall.
    g_arbitrator_failures = 0;
  } catch (const std::exception& e) {
    fail_closed(e);
  }
}

// The lengths of the keys the arbitrator reads, one bit each: most keys of a
// signal are passed over on their length alone.
constexpr std::uint64_t kArbitratedKeyLengths = [] {
  // Bit n is set when at least one arbitrated key has n characters. A signal key of ten characters
  // is compared by name only if bit 10 is set.
  std::uint64_t mask = 0;
  for (std::string_view key : risk::kArbitratedSignalKeys) mask |= std::uint64_t{1} << key.size();
  return mask;
}();
// Shifting a 64-bit value by 64 or more is undefined, so the arbitrated keys must stay shorter
// than that. The loop over a signal applies the same limit to the signal's keys before it shifts.
static_assert(std::all_of(risk::kArbitratedSignalKeys.begin(), risk::kArbitratedSignalKeys.end(),
                          [](std::string_view key) { return key.size() < 64; }));

// Every signal as the arbitrator reads it, and the regime's label.
Json Aggregator::arbitration_payload(std::string& regime_label) const {
  const std::string raw_regime = base::json_text_or(route_, "regime", "UNKNOWN");
  // The first key present wins, even with a blank value; the canonical snapshot is asked only when
  // the route has neither key.
  std::string bucket;
  if (route_.contains("session_bucket"))
    bucket = base::json_text_or(route_, "session_bucket");
  else if (route_.contains("session_mode"))
    bucket = base::json_text_or(route_, "session_mode");
  else
    bucket = base::json_text_or(agg_map(canonical_market_snapshot_, "normalized"), "session_bucket");
  bucket = base::to_upper(bucket);
  regime_label = raw_regime;
  // A regime word that the table does not list is passed on unchanged.
  for (const auto& [word, label] : strategy::LLM_TO_REGIME())
    if (word == raw_regime) regime_label = label;

  Json payload = Json::array();
  const double regime_confidence = agg_num_or(route_, "regime_confidence", 1.0);
  for (std::size_t i = 0; i < sigs_.size(); ++i) {
    // Only what the arbitrator reads: the signal's index stands for the rest.
    // One pass over the signal finds the keys; they are written in the
    // arbitrator's order (a key stored twice counts in its first place).
    std::array<const Json*, risk::kArbitratedSignalKeys.size()> found{};
    // Taking the map by reference throws for anything but a map; the entry point lets only maps
    // through.
    for (const auto& [key, value] : sigs_[i].get_ref<const Json::object_t&>()) {
      if (key.size() >= 64 || !((kArbitratedKeyLengths >> key.size()) & 1u)) continue;
      for (std::size_t k = 0; k < found.size(); ++k)
        if (!found[k] && key == risk::kArbitratedSignalKeys[k]) {
          found[k] = &value;
          break;
        }
    }
    Json entry = Json::object();
    for (std::size_t k = 0; k < found.size(); ++k)
      if (found[k]) base::json_append_new_member(entry, std::string(risk::kArbitratedSignalKeys[k]), *found[k]);
    // The index is the link back from a verdict to its signal. It is stored as an unsigned number,
    // and the reader accepts no other kind.
    entry["_original"] = Record(1).put("_aggregation_index", i).take();
    std::string sid = base::json_text_or(sigs_[i], "strategy_id");
    if (sid.empty()) sid = base::json_text_or(sigs_[i], "_sig_strategy_id");
    // From here on, uniform values replace whatever the loop copied under these names: the
    // canonical id, the trace's confidence, the upper-cased timeframe and the cycle's session and
    // regime confidence.
    entry["strategy_id"] = strategy::canonical_strategy_id(sid);
    entry["confidence"] = agg_trace_confidence(sigs_[i]);
    entry["timeframe"] = base::to_upper(base::json_text_or(sigs_[i], "timeframe", to_text(Timeframe::m5)));
    entry["session_mode"] = bucket;
    entry["regime_confidence"] = regime_confidence;
    payload.push_back(std::move(entry));
  }
  return payload;
}

// In a noisy session only hybrid and mean-reversion strategies pass.
void Aggregator::gate_session_noise(Json& accepted, Json& rejected, const std::string& subtype) {
  std::set<std::string> gated;
  int blocked = 0;
  Json kept = Json::array();
  for (auto& entry : accepted) {
    const std::string style = strategy::strategy_style(base::json_text_or(entry, "strategy_id"));
    if (style == "hybrid" || style == "mean_reversion") {
      kept.push_back(entry);
      continue;
    }
    // For the style "trend" the reason ends in ":trend_not_allowed". It becomes the signal's
    // reject reason when the verdict is applied.
    entry["_block_reason"] = "SESSION_NOISE_GATE:" + subtype + ":" + style + "_not_allowed";
    const std::string iid = base::json_text_or(entry, "strategy_instance_id");
    if (!iid.empty()) gated.insert(iid);
    rejected.push_back(entry);
    ++blocked;
  }
  // With nothing blocked the accepted list is still untouched, since the loop only copied from it,
  // and the meta record gets no session_noise_gate entry.
  if (blocked == 0) return;
  // A second pass over the entries that passed: an instance with one blocked entry loses its other
  // accepted entries as well.
  Json remaining = Json::array();
  for (auto& entry : kept)
    if (!gated.count(base::json_text_or(entry, "strategy_instance_id"))) remaining.push_back(entry);
  accepted = std::move(remaining);
  if (!arbitration_meta_.is_object()) arbitration_meta_ = Json::object();
  arbitration_meta_["session_noise_gate"] = Json{{"subtype", subtype}, {"blocked", blocked}};
}

// No index comes back when it is missing, not unsigned, or beyond the signals. Callers then leave
// the signals alone, so a malformed reply cannot write outside the list.
std::optional<std::size_t> Aggregator::original_index(const Json& entry) const {
  const Json& original = agg_map(entry, "_original");
  const Json* idx = base::json_find(original, "_aggregation_index");
  if (!idx || !idx->is_number_unsigned()) return std::nullopt;
  const std::size_t i = idx->get<std::size_t>();
  return i < sigs_.size() ? std::optional<std::size_t>(i) : std::nullopt;
}

// Rejected signals hold, accepted ones take the arbitrator's volume, and
// signals it named in neither list hold too.
void Aggregator::apply_arbitration(const Json& accepted, const Json& rejected) {
  std::set<std::string> rejected_ids;
  for (const auto& entry : rejected) {
    const Json* original = base::json_find(entry, "_original");
    // An entry without its original map is ignored altogether: its instance id is not even noted
    // as rejected.
    if (!original || !original->is_object()) continue;
    rejected_ids.insert(base::json_text_or(entry, "strategy_instance_id"));
    if (auto i = original_index(entry)) {
      const std::string reason = base::json_text_or(entry, "_block_reason", "SIGNAL_ARBITRATOR_BLOCK");
      agg_hold(sigs_[*i], reason, "signal_arbitrator:" + reason);
    }
  }
  std::set<std::string> accepted_ids;
  for (const auto& entry : accepted) {
    if (const std::string iid = base::json_text_or(entry, "strategy_instance_id"); !iid.empty())
      accepted_ids.insert(iid);
    auto i = original_index(entry);
    if (!i) continue;
    const double volume = agg_num(entry, "volume_plan", 0.0);
    // A plan of 0, or none, leaves the signal's own volume as it stands.
    if (volume > 0) {
      sigs_[*i]["volume_plan"] = volume;
      sigs_[*i]["volume_lots"] = volume;
    }
    if (const Json* scaled = base::json_find(entry, "_volume_scaled"); scaled && base::json_truthy(*scaled)) {
      sigs_[*i]["_volume_scaled"] = true;
      sigs_[*i]["_volume_original"] = agg_num(entry, "_volume_original", 0.0);
    }
  }
  // The sweep below, for signals the arbitrator named in neither list, runs only when at least one
  // accepted entry carries an instance id.
  if (accepted_ids.empty()) return;
  for (auto& s : sigs_) {
    std::string arb_id = agg_instance_of(s);
    // A signal without an instance id is looked up under its canonical strategy id.
    if (arb_id.empty()) {
      std::string sid = base::json_text_or(s, "strategy_id");
      if (sid.empty()) sid = base::json_text_or(s, "_sig_strategy_id");
      arb_id = strategy::canonical_strategy_id(sid);
    }
    if (rejected_ids.count(arb_id) || accepted_ids.count(arb_id)) continue;
    // The most specific reason available is kept: the signal's own three fields in turn, then the
    // reason in the arbitrator's meta record, and a fixed text last.
    std::string reason = base::json_text_or(s, "reject_reason");
    if (reason.empty()) reason = base::json_text_or(s, "_block_reason");
    if (reason.empty()) reason = base::json_text_or(s, "hold_reason");
    if (reason.empty()) reason = base::json_text_or(arbitration_meta_, "reason");
    if (reason.empty()) reason = "SIGNAL_ARBITRATOR_NOT_ACCEPTED";
    agg_hold(s, reason, "signal_arbitrator:" + reason);
  }
}

void Aggregator::fail_closed(const std::exception& e) {
  core::daemon_log(std::string("[REGIME_GATE] signal_arbitrator failed: ") + e.what() +
                       " \xE2\x80\x94 forcing HOLD on " + std::to_string(sigs_.size()) + " signals",
                   "ERROR");
  // The increment returns the new count, so the critical line appears at the third failure in a
  // row and again at each later one until a success resets it.
  const int count = ++g_arbitrator_failures;
  if (count >= 3)
    core::daemon_log("[REGIME_GATE] FAILED " + std::to_string(count) +
                         " consecutive times \xE2\x80\x94 system health degraded, check signal_arbitrator module",
                     "CRITICAL");
  for (auto& s : sigs_) agg_hold(s, "SIGNAL_ARBITRATOR_FAILURE_CLOSED", "");
}

// An owner without an OPEN passes the entry to the strongest other OPEN.
void Aggregator::fail_over_owner() {
  if (!single_entry_ || entry_owner_.empty()) return;
  // If the owner still opens, nothing changes.
  for (const auto& s : sigs_)
    if (agg_text_is(s, "_instance_id", entry_owner_) && agg_opens(s)) return;
  const Json* fallback = nullptr;
  double best_score = -1.0;
  double best_conf = -1.0;
  for (const auto& s : sigs_) {
    if (agg_text_is(s, "_instance_id", entry_owner_) || !agg_opens(s)) continue;
    // Strength is the size of the signed score, whichever way it points: -0.4 beats 0.3. On equal
    // scores the higher trace confidence wins, and if that is equal too, the earlier signal stays.
    const double score = std::fabs(_signal_signed_score(s, agg_num(s, "instance_weight", 0.0)));
    const double conf = agg_trace_confidence(s);
    if (!fallback || score > best_score || (score == best_score && conf > best_conf)) {
      fallback = &s;
      best_score = score;
      best_conf = conf;
    }
  }
  // When nobody else opens, the owner keeps its place; a replacement without an instance id does
  // not take over either.
  if (!fallback) return;
  const std::string iid = base::json_text_or(*fallback, "_instance_id");
  if (!iid.empty()) {
    entry_owner_ = iid;
    entry_failover_reason_ = "ENTRY_OWNER_CRASH_FAILOVER";
  }
}

void Aggregator::refresh_health() {
  // Without a project root the health map stays empty. That also switches off the correlation
  // adjustment and leaves the vote without weights.
  if (!has_root_) return;
  // The snapshot's instance maps are lent to the hub (moved out and back,
  // whatever the hub does), not copied: nothing else reads the snapshot
  // meanwhile.
  class LentInstances {
   public:
    explicit LentInstances(Json* list) : list_(list) {
      if (!list_ || !list_->is_array()) return;
      for (std::size_t i = 0; i < list_->size(); ++i) {
        Json& inst = (*list_)[i];
        if (!inst.is_object()) continue;
        // Positions are remembered because entries that are not maps are skipped: the k-th lent
        // map need not come from the k-th place.
        at_.push_back(i);
        instances_.push_back(std::move(inst));
      }
    }
    // Runs on every way out of the scope, an exception from the hub included, so the snapshot gets
    // its maps back. The list must keep its length while they are lent, because the old positions
    // are used unchecked.
    ~LentInstances() {
      for (std::size_t k = 0; k < at_.size(); ++k) (*list_)[at_[k]] = std::move(instances_[k]);
    }
    // A copy would put the maps back a second time, from its own stale contents.
    LentInstances(const LentInstances&) = delete;
    LentInstances& operator=(const LentInstances&) = delete;
    const std::vector<Json>& instances() const { return instances_; }

   private:
    Json* list_;
    std::vector<std::size_t> at_;
    std::vector<Json> instances_;
  };
  if (services_.refresh_health) {
    // The maps are back in the snapshot when this block ends, before the voting weights are worked
    // out.
    const LentInstances lent(const_cast<Json*>(base::json_find(scheduler_snapshot_, "instances")));
    health_ = services_.refresh_health(root_, lent.instances());
  }
  if (health_weighted_vote_)
    voting_weights_ = risk::compute_voting_weights(health_, base::json_text_or(route_, "regime"));
}

// ---- phase 2 ----

void Aggregator::resolve_confidence_floors() {
  min_confidence_ = agg_num(execution(), "min_confidence", 0.0);
  // A 0 or a missing figure in the policy means not configured, and the runtime threshold is used
  // in its place.
  if (min_confidence_ == 0.0)
    min_confidence_ = core::get_effective_min_confidence_threshold(default_execution_min_confidence());
  // A positive delta lowers the bar: 0.6 with a delta of 0.1 gives 0.5. It cannot sink below 0.05
  // here.
  effective_min_ =
      std::max(min_confidence_ - agg_num(agg_map(agent_context_, "adaptive_profile"), "confidence_delta", 0.0), 0.05);
  // The regime's minimum can raise the bar but not lower it.
  if (const double regime_min = agg_num(agg_map(agent_context_, "regime_params"), "min_confidence", 0.0);
      regime_min > 0)
    effective_min_ = std::max(effective_min_, regime_min);
  // The session's override replaces the result and so may lower it too: 0.3 gives 0.3 even if the
  // steps above arrived at 0.6. It comes last for that reason, kept between 0.05 and 0.99.
  if (const double override_min = session_min_override_; override_min > 0)
    effective_min_ = std::clamp(override_min, 0.05, 0.99);
  // Four fifths of the runtime threshold, held between 0.05 and 0.18. A threshold of 0.7 gives
  // 0.56, cut to 0.18; only thresholds below 0.225 get under that cap.
  weight_floor_ = std::min(0.18, std::max(0.05, 0.8 * core::get_effective_min_confidence_threshold(0.7)));
  soft_bias_ = session_soft_bias_;
  countertrend_scale_ = agg_num_or(agg_map(decision_policy_, "macro"), "countertrend_scale", 0.35);
}

// One signal restated as an opportunity, its contribution to the net score.
void Aggregator::score_signal(std::size_t i) {
  Json& s = sigs_[i];
  const std::string iid = base::trim(base::json_text_or(s, "_instance_id"));
  const std::string sid = agg_strategy_of(s);
  std::optional<Action> action = agg_action(s);
  if (action == Action::open) {
    if (services_.apply_performance_profile)
      services_.apply_performance_profile(s, agent_context_, route_, performance_factors_);
    // Read again because the profile service receives the signal for writing and may have changed
    // its action.
    action = agg_action(s);
  }
  // The holds change the signal but not the local `action`, so the weighing below still knows that
  // the signal wanted to open.
  if (single_entry_ && action == Action::open) {
    if (entry_owner_.empty())
      agg_hold(s, "ENTRY_SELECTION_MISSING", "");
    else if (iid != entry_owner_)
      agg_hold(s, "ENTRY_SELECTION_MISMATCH", "");
  }
  double weight = agg_num(s, "instance_weight", 0.0);
  // Changes `weight` through the reference; the score, the contributor row and the totals below
  // all use the voted figure.
  weigh_signal(s, iid, action, weight);

  // Built after the holds, so the opportunity is derived from the signal as it now stands, not as
  // it arrived.
  StrategyOpportunity opp = _build_strategy_opportunity(s, interpreter());
  const MaterializedOpportunity mat = _materialize_opportunity(opp, constraint_, effective_min_);

  // An ineligible signal contributes no score of its own. The session's bias is added to the
  // signed number, and the sum stays within one: 0.98 with a bias of 0.05 becomes 1.0.
  double signed_score = mat.eligible_for_aggregation ? _opportunity_signed_score(opp, weight) : 0.0;
  if (soft_bias_ != 0.0) signed_score = std::clamp(signed_score + soft_bias_, -1.0, 1.0);
  contributors_.push_back(contributor_record(s, iid, sid, weight, signed_score, opp, mat));
  raw_net_ += signed_score;

  // At most one reason per signal, the reject reason before the materialiser's. With an instance
  // id it reads like "i1:ENTRY_SELECTION_MISMATCH".
  const std::string reject = base::json_text_or(s, "reject_reason");
  if (!reject.empty())
    blocked_reasons_.push_back(iid.empty() ? reject : iid + ":" + reject);
  else if (mat.materialized_action == "BLOCKED")
    blocked_reasons_.push_back(iid.empty() ? mat.reason : iid + ":" + mat.reason);
  count_signal(i, mat, weight, signed_score);
  // The signal's three maps are placed when it is taken (`settle_scored`):
  // only a taken signal leaves the aggregation, nothing reads them before,
  // and nothing adds a key to a scored signal until it is taken, so they
  // stand where they would stand if placed now.
  if (scored_.size() < sigs_.size()) scored_.resize(sigs_.size());
  // Kept under the signal's own index for settle_scored(). It is moved only now because the
  // contributor row above still had to read it.
  scored_[i] = std::move(opp);
}

// The health vote's weight (an OPEN without one holds) and the macro
// countertrend size cap. `action` is the signal's action before any hold.
void Aggregator::weigh_signal(Json& s, const std::string& iid, std::optional<Action> action, double& weight) {
  if (health_weighted_vote_ && !voting_weights_.empty()) {
    auto it = voting_weights_.find(iid);
    // An instance missing from the vote keeps its own weight.
    const double vote = it != voting_weights_.end() ? it->second : weight;
    // A vote of 0 holds an OPEN and leaves its weight as it was. A signal that did not want to
    // open takes the zero as its weight instead.
    if (vote <= 0 && action == Action::open) {
      agg_hold(s, "HEALTH_VOTE_ZERO_WEIGHT", "");
    } else {
      weight = vote;
      s["instance_weight"] = agg_round(vote, 4);
    }
  }
  // The cap can only shrink the size: with a cap of 0.35, a scale of 1.0 becomes 0.35 and one of
  // 0.2 stays.
  if (action == Action::open && base::json_find(s, "_counter_direction_penalty") &&
      base::json_truthy(s["_counter_direction_penalty"]))
    s["entry_size_scale"] = agg_round(std::min(agg_num_or(s, "entry_size_scale", 1.0), countertrend_scale_), 4);
}

Json Aggregator::contributor_record(const Json& s, const std::string& iid, const std::string& sid, double weight,
                                    double signed_score, const StrategyOpportunity& opp, const MaterializedOpportunity& mat) const {
  // The figures in the row are rounded for the record; the net score is summed from the unrounded
  // ones.
  const Json& profile = agg_map(s, "performance_profile");
  const Json* block = base::json_find(profile, "block");
  // Built key by key into room made for all of them: a nested initialiser
  // list copies every value twice.
  Json row = Json::object();
  row.get_ref<Json::object_t&>().reserve(18);
  auto put = [&row](const char* key, Json value) { base::json_append_new_member(row, key, std::move(value)); };
  put("instance_id", iid);
  put("strategy_id", sid);
  put("action", base::json_text_or(s, "action", to_text(Action::hold)));
  put("side", base::json_text_or(s, "side", to_text(Side::none)));
  put("weight", agg_round(weight, 4));
  put("confidence", agg_round(agg_trace_confidence(s), 4));
  put("signed_score", agg_round(signed_score, 6));
  put("reason", base::json_text_or(s, "reject_reason"));
  put("directional_view", opp.directional_view);
  put("setup_quality", opp.setup_quality);
  put("entry_style_preference", opp.entry_style_preference);
  put("urgency", opp.urgency);
  put("materialized_action", mat.materialized_action);
  put("materialized_reason", mat.reason);
  put("eligible_for_aggregation", mat.eligible_for_aggregation);
  put("performance_live_multiplier", agg_round(agg_num_or(profile, "live_multiplier", 1.0), 4));
  put("performance_confidence_bias", agg_round(agg_num(profile, "confidence_bias", 0.0), 4));
  put("performance_block", block != nullptr && base::json_truthy(*block));
  return row;
}

// The strongest signal, the eligible and the executable counts and weights.
void Aggregator::count_signal(std::size_t i, const MaterializedOpportunity& mat, double weight,
                              double signed_score) {
  // Strength ignores direction, so -0.5 beats 0.4, and on a tie the later signal wins.
  if (!best_ || std::fabs(signed_score) >= std::fabs(best_score_)) {
    best_ = i;
    best_score_ = signed_score;
  }
  if (mat.eligible_for_aggregation) {
    ++eligible_count_;
    // A negative weight counts as 0 in both totals, so it cannot shrink the divisor of the net
    // score.
    eligible_weight_ += std::max(0.0, weight);
  }
  // Executable is judged apart from eligible: the materialised result must be an OPEN with an
  // entry side, written exactly as the vocabulary has them.
  if (exact_action(mat.final_action) == Action::open && exact_entry_side(mat.final_side)) {
    ++executable_count_;
    executable_weight_ += std::max(0.0, weight);
    if (!best_exec_ || std::fabs(signed_score) >= std::fabs(best_exec_score_)) {
      best_exec_ = i;
      best_exec_score_ = signed_score;
    }
  }
}

// A taken signal's opportunity, constraint and materialised opportunity take
// their places: where the signal holds them, else after its other keys.
// Their values are those of the aggregation when the signal leaves it
// (`annotate_signal`), so only the places are written here. The signal's
// own opportunity as a record.
Json Aggregator::settle_scored(std::size_t i) {
  Json& s = sigs_[i];
  // Once a signal is settled, a further call ends here without touching it. The composite fallback
  // relies on this when its candidate is the signal already selected.
  if (i >= scored_.size() || !scored_[i]) return agg_map(s, "opportunity");
  Json opportunity = _strategy_opportunity_to_dict(*scored_[i]);
  // Empty places only: for the dispatched signal they are filled at the very end with the
  // aggregate's values.
  s["opportunity"] = nullptr;
  s["execution_constraint"] = nullptr;
  s["materialized_opportunity"] = nullptr;
  scored_[i].reset();
  return opportunity;
}

// The cross-strategy correlation adjustment, and the net score it scales.
void Aggregator::adjust_for_correlation() {
  const Json& tracking =
      agg_map(agg_map(agg_map(decision_policy_, "risk"), "cross_strategy"), "correlation_tracking");
  const Json* tracking_on = base::json_find(tracking, "enabled");
  // Tracking counts as on when the setting is missing. It still needs a project root and at least
  // one health entry; otherwise the neutral defaults stay.
  if ((!tracking_on || _coerce_bool(*tracking_on, true)) && has_root_ && !health_.empty()) {
    risk::ConsensusResult consensus = risk::evaluate_cross_strategy_correlation(sigs_, health_);
    correlation_.consensus = std::move(consensus.consensus);
    correlation_.net_bias = std::move(consensus.net_bias);
    correlation_.confidence_adjustment = consensus.confidence_adjustment;
    correlation_.volume_adjustment = consensus.volume_adjustment;
    correlation_.cooldown_adjustment_sec = consensus.cooldown_adjustment_sec;
    correlation_.aligned_instances = std::move(consensus.aligned_instances);
    correlation_.divergent_instances = std::move(consensus.divergent_instances);
    // With the default penalties of 0.4 and 0.6, confidence is scaled by 0.6 and volume by 0.4.
    // Larger penalties stop at 0.5 and 0.4.
    if (correlation_.consensus == "DIVERGENT") {
      correlation_.confidence_adjustment =
          std::max(0.5, 1.0 - agg_num_or(tracking, "divergence_confidence_penalty", 0.4));
      correlation_.volume_adjustment = std::max(0.4, 1.0 - agg_num_or(tracking, "divergence_volume_penalty", 0.6));
      correlation_.cooldown_adjustment_sec =
          static_cast<long long>(agg_num_or(tracking, "divergence_cooldown_sec", 120.0));
    } else if (correlation_.consensus == "ALIGNED_BUY" || correlation_.consensus == "ALIGNED_SELL") {
      correlation_.confidence_adjustment = 1.0;
      // Each aligned instance adds the bonus, up to 1.15 in all: at the default 0.05 that limit is
      // reached with three instances.
      correlation_.volume_adjustment =
          std::min(1.15, 1.0 + agg_num_or(tracking, "alignment_volume_bonus", 0.05) *
                                   static_cast<double>(correlation_.aligned_instances.size()));
      correlation_.cooldown_adjustment_sec = -30;
    }
  }
  // Dividing by the eligible weight makes this an average. Scores of 0.3 and -0.1 with weights of
  // 0.5 each give 0.2; a single score of 0.12 with weight 0.4 gives 0.3. Without eligible weight
  // the sum stands, so nothing is divided by 0.
  net_ = eligible_weight_ > 0 ? raw_net_ / eligible_weight_ : raw_net_;
  // In the first example, a divergence factor of 0.6 takes 0.2 down to 0.12.
  net_ *= agg_number_or(correlation_.confidence_adjustment, 1.0);
  net_ = std::clamp(net_, -0.99, 0.99);
  aggregated_confidence_ = agg_round(std::fabs(net_), 4);
  // The side comes from the unrounded net score, so a tiny net such as 0.00001 still has a side
  // although its rounded confidence is 0.
  net_side_ = net_ > 0 ? Side::buy : (net_ < 0 ? Side::sell : Side::none);
}

// The entry owner's signal under single entry, else the strongest
// executable one, else the scheduler's selection, else the strongest.
void Aggregator::select_signal() {
  // The owner's first signal replaces the strongest one, and the owner's first signal that still
  // opens replaces the strongest executable one. If the owner no longer opens, the executable
  // choice made in scoring stands.
  if (single_entry_ && !entry_owner_.empty()) {
    for (std::size_t i = 0; i < sigs_.size(); ++i)
      if (agg_text_is(sigs_[i], "_instance_id", entry_owner_)) {
        best_ = i;
        break;
      }
    for (std::size_t i = 0; i < sigs_.size(); ++i)
      if (agg_text_is(sigs_[i], "_instance_id", entry_owner_) && agg_opens(sigs_[i])) {
        best_exec_ = i;
        break;
      }
  }
  // Index 0 is valid because the entry point does not start a run without signals.
  std::size_t selected = best_.value_or(0);
  if (best_exec_) {
    selected = *best_exec_;
  } else if (!scheduler_selected_.empty()) {
    for (std::size_t i = 0; i < sigs_.size(); ++i)
      if (agg_text_is(sigs_[i], "_instance_id", scheduler_selected_)) {
        selected = i;
        break;
      }
  }
  // Comes before the copy or move below, so that the selected signal carries the places for its
  // three maps.
  selected_opportunity_ = settle_scored(selected);
  // A cycle that falls back to a composite signal reads it from the
  // instance signals as they stood: the selected one is copied then, and
  // taken otherwise. The candidate is found here, while every instance
  // signal is whole.
  if (may_fall_back()) fallback_ = fallback_candidate();
  if (fallback_) {
    signal_ = sigs_[selected];
  } else {
    signal_ = std::move(sigs_[selected]);
    // From here on the signal at this index is an empty shell; later readers go through
    // instance_signal() or test this index.
    taken_ = selected;
  }
}

// The most confident composite signal that opens, in range and uncertain
// markets.
void Aggregator::find_composite() {
  fallback_family_ = family_ == "range" || family_ == "uncertain";
  if (!fallback_family_) return;
  double best_conf = -1.0;
  for (std::size_t i = 0; i < sigs_.size(); ++i) {
    const Json& s = sigs_[i];
    if (strategy::canonical_strategy_id(agg_strategy_of(s)) != "composite") continue;
    const Json& raw_mat = agg_map(s, "_raw_materialized_opportunity");
    // The raw materialised outcome is asked first and the signal's present action last, because
    // the latter may have been held during this cycle.
    std::string action = base::json_text_or(raw_mat, "final_action");
    if (action.empty()) action = base::json_text_or(raw_mat, "materialized_action");
    if (action.empty()) action = base::json_text_or(s, "action");
    std::string side = base::json_text_or(raw_mat, "final_side");
    if (side.empty()) side = base::json_text_or(s, "side");
    // Either view is enough. A composite whose present action is HOLD qualifies if its raw action
    // and side, written exactly, were an entry.
    const bool final_open = opens_any_case(action) && entry_side_any_case(side);
    const bool entry_open = exact_action(base::json_text_or(s, "_raw_action")) == Action::open &&
                            exact_entry_side(base::json_text_or(s, "_raw_side"));
    const double conf = agg_any_confidence(s);
    // Both conditions are needed: an opening and a confidence that reaches the adjusted minimum.
    // Among those left the highest wins, and on a tie the later one.
    if (!(final_open || entry_open) || conf < effective_min_) continue;
    if (conf >= best_conf) {
      composite_ = i;
      best_conf = conf;
    }
  }
}

void Aggregator::decide_hold() {
  // The first cause that applies is the one recorded, and the order matters: the first two let the
  // cycle fall back to a composite, a low weight is final, and a low net score can still be lifted
  // when the aggregate is materialised.
  if (single_entry_ && entry_owner_.empty())
    hold_reason_ = "AGGREGATED_HOLD_NO_SELECTED_ENTRY";
  else if (eligible_count_ == 0)
    hold_reason_ = "AGGREGATED_HOLD_NO_ELIGIBLE_OPPORTUNITY";
  else if (eligible_weight_ < weight_floor_)
    hold_reason_ = "AGGREGATED_HOLD_LOW_ELIGIBLE_WEIGHT";
  else if (aggregated_confidence_ < min_confidence_ || net_side_ == Side::none)
    hold_reason_ = "AGGREGATED_HOLD_LOW_NET_SCORE";
}

void Aggregator::hold_selected() {
  if (!hold_reason_.empty()) agg_hold(signal_, hold_reason_, "");
}

// The aggregated opportunity under the cycle's constraint decides the
// selected signal's action unless the cycle holds.
void Aggregator::materialize_aggregate() {
  // The aggregate borrows its identity, entry style and urgency from the selected signal; its
  // side, quality and confidence come from the net score.
  agg_opp_.strategy_id = agg_strategy_of(signal_);
  agg_opp_.instance_id = agg_instance_of(signal_);
  agg_opp_.directional_view = to_text(net_side_);
  agg_opp_.setup_quality = _opportunity_setup_quality(to_text(Action::open), to_text(net_side_), aggregated_confidence_);
  agg_opp_.entry_style_preference = base::json_text_or(selected_opportunity_, "entry_style_preference", "MARKET");
  agg_opp_.urgency = base::json_text_or(selected_opportunity_, "urgency", "LOW");
  agg_opp_.long_opportunity_score = net_side_ == Side::buy ? aggregated_confidence_ : 0.0;
  agg_opp_.short_opportunity_score = net_side_ == Side::sell ? aggregated_confidence_ : 0.0;
  agg_opp_.confidence = aggregated_confidence_;
  agg_opp_.actionable = eligible_count_ > 0 && is_entry_side(net_side_);
  agg_opp_.source_action = to_text(eligible_count_ > 0 ? Action::open : Action::hold);
  agg_opp_.source_side = to_text(net_side_);
  agg_opp_.notes = {"eligible_count=" + std::to_string(eligible_count_),
                    "executable_count=" + std::to_string(executable_count_)};
  // Judged against the adjusted minimum, unlike the hold decision. With a minimum of 0.6, an
  // adjusted one of 0.5 and a confidence of 0.55, the hold is set first, and an OPEN returned here
  // lifts it.
  agg_mat_ = _materialize_opportunity(agg_opp_, constraint_, effective_min_);
  if (hold_reason_ == "AGGREGATED_HOLD_LOW_NET_SCORE" && exact_action(agg_mat_.final_action) == Action::open &&
      exact_entry_side(agg_mat_.final_side)) {
    hold_reason_.clear();
    // This is the reason hold_selected() wrote; left in place, the opened signal would still carry
    // a rejection.
    signal_.erase("reject_reason");
  }
  if (hold_reason_.empty()) {
    // The dispatched action and side are the aggregate's, even where the selected signal itself
    // said something else.
    signal_["action"] = agg_mat_.final_action;
    signal_["side"] = agg_mat_.final_side;
    signal_["entry_style"] = agg_mat_.entry_style;
    signal_["entry_size_scale"] = agg_round(agg_mat_.size_scale, 4);
    signal_["materialized_action"] = agg_mat_.materialized_action;
    signal_["materialized_reason"] = agg_mat_.reason;
    if (exact_action(agg_mat_.final_action) == Action::hold && !agg_mat_.reason.empty())
      signal_["reject_reason"] = agg_mat_.reason;
  } else {
    // The action is already HOLD at this point; only the materialised fields are still to be
    // brought into line.
    signal_["materialized_action"] = "BLOCKED";
    signal_["materialized_reason"] = hold_reason_;
  }
  signal_["_session_risk_scale"] = session_risk_scale_;
}

// Without a selected entry or an eligible opportunity, the composite (or in
// range and uncertain markets the most confident signal that opens) opens.
std::optional<std::size_t> Aggregator::fallback_candidate() const {
  // A composite found earlier wins outright. Outside range and uncertain markets none was searched
  // for, so nothing is returned and the cycle keeps its hold.
  if (composite_ || !fallback_family_) return composite_;
  std::optional<std::size_t> candidate;
  double best_conf = 0.0;
  for (std::size_t i = 0; i < sigs_.size(); ++i) {
    const Json& s = sigs_[i];
    const Json& raw_mat = agg_map(s, "_raw_materialized_opportunity");
    const std::string fa = base::json_text_or(raw_mat, "final_action", base::json_text_or(s, "action"));
    const std::string fside = base::json_text_or(raw_mat, "final_side", base::json_text_or(s, "side"));
    if (!opens_any_case(fa) || !entry_side_any_case(fside)) continue;
    const double conf = agg_any_confidence(s);
    // Starting from 0 with a strict comparison, a signal without confidence is not chosen, and on
    // a tie the earlier one stays, the reverse of the composite search. The adjusted minimum is
    // not applied here.
    if (conf > best_conf) {
      candidate = i;
      best_conf = conf;
    }
  }
  return candidate;
}

// Only these hold reasons fall back, and nothing after `decide_hold`
// changes them.
bool Aggregator::may_fall_back() const {
  return hold_reason_ == "AGGREGATED_HOLD_NO_SELECTED_ENTRY" ||
         hold_reason_ == "AGGREGATED_HOLD_NO_ELIGIBLE_OPPORTUNITY";
}

void Aggregator::composite_fallback() {
  // Runs after the aggregate is materialised and replaces the selected signal whole, so what was
  // written into that one is dropped.
  if (may_fall_back() && fallback_) open_composite(*fallback_);
}

void Aggregator::open_composite(std::size_t candidate) {
  // Must come before the next line: settling can add keys to the signal, and the reference into it
  // would not survive that. The signal is still whole here, because a cycle with a fallback copied
  // its selected signal instead of moving it.
  settle_scored(candidate);
  const Json& raw_mat = agg_map(sigs_[candidate], "_raw_materialized_opportunity");
  Json copy = sigs_[candidate];
  std::string fa = base::to_upper(base::json_text_or(
      raw_mat, "final_action", base::json_text_or(copy, "action", to_text(Action::open))));
  std::string fside = base::to_upper(
      base::json_text_or(raw_mat, "final_side", base::json_text_or(copy, "side", to_text(Side::none))));
  // When the raw materialised pair is not an entry, the action and side first asked for are used
  // as they were saved.
  if (!opens_any_case(fa) || !entry_side_any_case(fside)) {
    fa = base::to_upper(base::json_text_or(copy, "_raw_action", to_text(Action::hold)));
    fside = base::to_upper(base::json_text_or(copy, "_raw_side", to_text(Side::none)));
  }
  copy.erase("reject_reason");
  copy["action"] = fa;
  copy["side"] = fside;
  copy["entry_style"] = base::json_text_or(raw_mat, "entry_style", base::json_text_or(copy, "entry_style", "MARKET"));
  // The size is the first that is set: the raw materialised scale, the signal's own scale, then
  // 1.0.
  double size = agg_num(raw_mat, "size_scale", 0.0);
  if (!base::json_find_set(raw_mat, "size_scale")) size = agg_num(copy, "entry_size_scale", 1.0);
  if (!base::json_find_set(raw_mat, "size_scale") && !base::json_find_set(copy, "entry_size_scale")) size = 1.0;
  copy["entry_size_scale"] = agg_round(size, 4);
  std::string mat_action = base::json_text_or(raw_mat, "materialized_action", fa);
  // The raw result may say that there was no setup although the final action opens; the record
  // then follows the action.
  if (mat_action == "NO_SETUP" && opens_any_case(fa)) mat_action = to_text(Action::open);
  copy["materialized_action"] = mat_action;
  std::string mat_reason = base::json_text_or(raw_mat, "reason");
  if (mat_reason.empty() || mat_reason == "NO_ACTIONABLE_SETUP") mat_reason = "COMPOSITE_FALLBACK_OPEN";
  copy["materialized_reason"] = mat_reason;
  copy["fallback_reason"] = "COMPOSITE_FALLBACK_OPEN";
  copy["_session_risk_scale"] = session_risk_scale_;
  selection_["reason"] = "COMPOSITE_FALLBACK_OPEN";
  // With the reason cleared, the identity and record steps treat the cycle as an entry and not as
  // a hold.
  hold_reason_.clear();
  // The confidence can only rise: a net score worth 0.1 and a candidate at 0.7 give 0.7 in the
  // intent.
  aggregated_confidence_ = std::max(aggregated_confidence_, agg_any_confidence(copy));
  const std::string cand_iid = agg_instance_of(copy);
  // Owner, route and selection are changed together, so that the identity steps that follow all
  // arrive at the candidate's instance.
  if (!cand_iid.empty()) {
    entry_owner_ = cand_iid;
    route_["entry_owner_instance_id"] = cand_iid;
    selection_["winner_instance_id"] = cand_iid;
  }
  const std::string cand_sid = agg_strategy_of(copy);
  if (!cand_sid.empty()) {
    route_["entry_owner_strategy_id"] = cand_sid;
    selection_["winner_strategy_id"] = cand_sid;
  }
  signal_ = std::move(copy);
}

// ---- phase 3 ----

void Aggregator::settle_selection_reason() {
  // A reason already in the selection is kept, the composite fallback's for instance. Otherwise
  // the cycle's hold reason goes in, or, for a signal that holds by itself, its materialised or
  // reject reason.
  const bool no_reason = base::trim(base::json_text_or(selection_, "reason")).empty();
  if (!hold_reason_.empty() && no_reason) {
    selection_["reason"] = hold_reason_;
  } else if (no_reason && agg_action(signal_) == Action::hold) {
    std::string why = base::json_text_or(signal_, "materialized_reason");
    if (why.empty()) why = base::json_text_or(signal_, "reject_reason");
    if (!why.empty()) selection_["reason"] = why;
  }
}

// With several instance signals: "<base id>__agg_<8 hex of the instances>".
void Aggregator::assign_signal_id() {
  std::string base_id = agg_first(signal_, {"_base_signal_id", "signal_id"});
  if (base_id.empty()) base_id = "sig_" + std::to_string(base::now_epoch_s());
  // A lone signal keeps the id it came with.
  if (sigs_.size() <= 1) return;
  std::vector<std::string> ids;
  // Read through instance_signal(), since the selected signal may have been moved out of the list.
  // Sorting makes the suffix depend on which instances took part and not on their order.
  for (std::size_t i = 0; i < sigs_.size(); ++i) ids.push_back(base::json_text_or(instance_signal(i), "_instance_id"));
  std::sort(ids.begin(), ids.end());
  signal_["signal_id"] = base_id + "__agg_" + base::sha1_hex(base::join(ids, "|")).substr(0, 8);
}

// The selected instance and strategy: the entry owner's under single entry;
// a strategy that is not its instance's own is realigned to it.
void Aggregator::choose_selected() {
  selected_instance_ = base::json_text_or(signal_, "_instance_id");
  selected_strategy_ = agg_strategy_of(signal_);
  for (const auto& c : contributors_) {
    const std::string iid = base::trim(base::json_text_or(c, "instance_id"));
    if (!iid.empty())
      contributor_strategy_[iid] = strategy::canonical_strategy_id(base::json_text_or(c, "strategy_id"));
  }
  if (single_entry_) {
    // Without a winner both names stay empty, even though a signal was selected to carry the HOLD.
    selected_instance_ =
        missing_winner_ ? std::string() : (!entry_owner_.empty() ? entry_owner_ : selected_instance_);
    if (!selected_instance_.empty()) signal_["_selected_instance_id"] = selected_instance_;
    if (missing_winner_) {
      selected_strategy_.clear();
    } else {
      std::string s = base::trim(base::json_text_or(route_, "entry_owner_strategy_id"));
      if (s.empty()) s = base::trim(base::json_text_or(selection_, "winner_strategy_id"));
      if (!s.empty()) selected_strategy_ = s;
    }
    if (!selected_strategy_.empty()) signal_["_selected_strategy"] = selected_strategy_;
  }
  // The contributor rows have the last word. If the route names strategy A for an instance that
  // ran B, B is recorded and the change is noted once in the evidence.
  if (auto it = contributor_strategy_.find(selected_instance_);
      it != contributor_strategy_.end() && it->second != strategy::canonical_strategy_id(selected_strategy_)) {
    selected_strategy_ = it->second;
    signal_["_selected_strategy"] = selected_strategy_;
    agg_add_evidence(signal_, "selected_strategy_instance_realigned", true);
  }
}

// The entry owner written back into the route and the selection record.
void Aggregator::align_owner() {
  owner_strategy_ = base::trim(base::json_text_or(route_, "entry_owner_strategy_id"));
  if (owner_strategy_.empty()) owner_strategy_ = base::trim(base::json_text_or(selection_, "winner_strategy_id"));
  if (owner_strategy_.empty()) owner_strategy_ = selected_strategy_;
  owner_instance_ = !entry_owner_.empty() ? entry_owner_ : selected_instance_;
  // The selected instance and strategy outrank what the route and the selection named, and the
  // route is brought into line with them.
  if (!selected_instance_.empty()) {
    owner_instance_ = selected_instance_;
    route_["entry_owner_instance_id"] = selected_instance_;
  }
  if (!selected_strategy_.empty()) {
    owner_strategy_ = selected_strategy_;
    route_["entry_owner_strategy_id"] = selected_strategy_;
  }
  if (base::json_text_or(selection_, "selection_mode") == "candidate_pool") {
    // The pool's winner is saved under its own keys before the lines below overwrite winner_*; the
    // other way round the original would be lost. Values saved earlier are kept.
    if (!selection_.contains("candidate_pool_winner_instance_id"))
      selection_["candidate_pool_winner_instance_id"] = base::json_text_or(selection_, "winner_instance_id");
    if (!selection_.contains("candidate_pool_winner_strategy_id"))
      selection_["candidate_pool_winner_strategy_id"] = base::json_text_or(selection_, "winner_strategy_id");
  } else {
    selection_.erase("candidate_pool_winner_instance_id");
    selection_.erase("candidate_pool_winner_strategy_id");
  }
  // In route order the winner belongs to the route and is not replaced here; in other modes it
  // follows the final selection.
  if (route_selection_mode_ != "route_order") {
    if (!selected_instance_.empty()) selection_["winner_instance_id"] = selected_instance_;
    if (!selected_strategy_.empty()) selection_["winner_strategy_id"] = selected_strategy_;
  }
  // The same check as for the selected strategy, now for the owner: its strategy must be the one
  // its instance contributed under.
  if (auto it = contributor_strategy_.find(owner_instance_);
      it != contributor_strategy_.end() && it->second != strategy::canonical_strategy_id(owner_strategy_)) {
    owner_strategy_ = it->second;
    route_["entry_owner_strategy_id"] = owner_strategy_;
    route_["entry_owner_instance_id"] = owner_instance_;
    agg_add_evidence(signal_, "entry_owner_strategy_instance_realigned", true);
  }
  selected_reason_ = base::json_text_or(signal_, "reject_reason", hold_reason_);
}

void Aggregator::build_execution_decision() {
  // The owner step has just changed the selection, and the decision reads both route and
  // selection, so the route gets the final version first.
  sync_selection();
  execution_decision_ = _build_execution_decision(
      agg_value_or(signal_, "action", to_text(Action::hold)), agg_value_or(signal_, "side", to_text(Side::none)),
      selected_strategy_, selected_instance_, owner_strategy_, owner_instance_, selected_reason_,
      aggregated_confidence_, route_, canonical_market_snapshot_, selection_);
  if (base::json_text_or(selection_, "selection_mode") == "route_order")
    execution_decision_["decision_source"] = "route_order_selection";
}

Json Aggregator::health_record() const {
  // The health map holds each instance once, in the order written.
  Record per_instance_health(health_.size());
  for (const auto& [iid, h] : health_)
    per_instance_health.put(iid, Record(8)
                                             .put("score", agg_round(h.score, 1))
                                             .put("grade", h.grade)
                                             .put("suggested_action", h.suggested_action)
                                             .put("suggested_scale", agg_round(h.suggested_scale, 4))
                                             .put("loss_streak", h.loss_streak)
                                             .put("best_regime", h.best_regime)
                                             .put("current_regime_fitness", agg_round(h.current_regime_fitness, 4))
                                             .put("primary_loss_pattern", h.primary_loss_pattern)
                                             .take());
  return per_instance_health.take();
}

Json Aggregator::correlation_record() const {
  const Correlation& c = correlation_;
  // Of these adjustments only the confidence one has entered the net score; volume and cooldown
  // are reported here without being applied to the signal by the aggregation.
  return Record(7)
      .put("consensus", c.consensus.empty() ? std::string("UNKNOWN") : c.consensus)
      .put("net_bias", c.net_bias.empty() ? std::string(to_text(Side::none)) : c.net_bias)
      .put("confidence_adjustment", agg_round(agg_number_or(c.confidence_adjustment, 1.0), 4))
      .put("volume_adjustment", agg_round(agg_number_or(c.volume_adjustment, 1.0), 4))
      .put("cooldown_adjustment_sec", c.cooldown_adjustment_sec)
      .put("aligned_instances", agg_string_list(c.aligned_instances))
      .put("divergent_instances", agg_string_list(c.divergent_instances))
      .take();
}

Json Aggregator::agent_summary() const {
  // A shared route is read from the snapshot, because the agent's own copy is brought up to date
  // only after the record is built.
  const Json& macro = agg_map(agent_context_, "macro");
  return Record(8)
      .put("macro_direction", agg_value_or(macro, "direction", "NEUTRAL"))
      .put("effective_macro_direction", agg_value_or(macro, "effective_direction", "NEUTRAL"))
      .put("binding_macro_direction", agg_binding_direction(macro))
      .put("execution_advice", agg_value_or(interpreter(), "execution_advice", "ALLOW_FOLLOW"))
      .put("structural_side", agg_value_or(interpreter(), "structural_side", ""))
      .put("macro_state", agg_value_or(macro, "state", "UNKNOWN"))
      .put("macro_bias_weight", agg_num_or(macro, "bias_weight", 1.0))
      .put("route", agent_shares_route_ ? route_ : agg_map(agent_context_, "route"))
      .take();
}

// The aggregated intent, its keys in the record's order. Made once, last:
// it takes the aggregation's own maps that nothing after it reads.
Json Aggregator::intent_record() {
  // The hold reason joins the list once, even if a signal already reported the same text.
  if (!hold_reason_.empty() && !agg_in(blocked_reasons_, hold_reason_)) blocked_reasons_.push_back(hold_reason_);
  Json weights_map = Json::object();
  if (health_weighted_vote_)
    for (const auto& [iid, w] : voting_weights_) weights_map[iid] = agg_round(w, 4);
  // Nothing reads the instance signals after this record: their profiles
  // are taken, not copied (but the selected signal's, when it was taken).
  Json strategy_quality = Json::object();
  for (std::size_t i = 0; i < sigs_.size(); ++i) {
    // The entry in the list was moved out, so its strategy and profile are read from the selected
    // signal. That profile is copied, because the signal leaves the aggregation with it. When
    // instances share a strategy, the last one's profile stands.
    if (taken_ == i) {
      if (const std::string sid = agg_strategy_of(signal_); !sid.empty())
        strategy_quality[sid] = agg_map(signal_, "performance_profile");
      continue;
    }
    Json& s = sigs_[i];
    if (const std::string sid = agg_strategy_of(s); !sid.empty()) {
      Json* profile = s.is_object() ? const_cast<Json*>(base::json_find(s, "performance_profile")) : nullptr;
      strategy_quality[sid] = profile && profile->is_object() ? std::move(*profile) : Json::object();
    }
  }
  // The number must keep pace with the puts below, and their keys must stay distinct, since a
  // member is appended as new.
  Record intent(41);
  intent.put("action", agg_value_or(signal_, "action", to_text(Action::hold)));
  intent.put("side", agg_value_or(signal_, "side", to_text(Side::none)));
  intent.put("materialized_action", base::json_text_or(signal_, "materialized_action"));
  intent.put("materialized_reason", base::json_text_or(signal_, "materialized_reason"));
  intent.put("multi_dispatch", false);
  intent.put("dispatch_count", 1);
  intent.put("net_score", agg_round(net_, 6));
  intent.put("raw_net_score", agg_round(raw_net_, 6));
  intent.put("confidence", agg_round(aggregated_confidence_, 4));
  // Copied and not moved: annotate_signal() moves the rows into the trace afterwards. The
  // execution constraint below is copied for the same reason.
  intent.put("contributors", contributors_);
  intent.put("blocked_reasons", agg_string_list(blocked_reasons_));
  intent.put("selection_mode", base::json_text_or(selection_, "selection_mode", "single_best"));
  intent.put("selected_instance_id", selected_instance_);
  intent.put("selected_strategy_id", selected_strategy_);
  intent.put("selected_reason", selected_reason_);
  intent.put("entry_policy", entry_policy_);
  intent.put("entry_owner_instance_id", owner_instance_);
  // Read here, before the execution decision is moved into the record further down.
  intent.put("entry_owner_strategy_id", base::json_text_or(execution_decision_, "entry_owner_strategy_id"));
  intent.put("entry_failover_reason", entry_failover_reason_);
  intent.put("eligible_count", eligible_count_);
  intent.put("eligible_weight_total", agg_round(eligible_weight_, 6));
  intent.put("eligible_weight_floor", agg_round(weight_floor_, 6));
  intent.put("executable_count", executable_count_);
  intent.put("executable_weight_total", agg_round(executable_weight_, 6));
  intent.put("voting_weights", std::move(weights_map));
  intent.put("execution_constraint", constraint_map_);
  intent.put("selected_opportunity", std::move(selected_opportunity_));
  intent.put("aggregated_opportunity", _strategy_opportunity_to_dict(agg_opp_));
  intent.put("aggregated_materialized_opportunity", _materialized_opportunity_to_dict(agg_mat_));
  intent.put("correlation", correlation_record());
  intent.put("signal_arbitrator", arbitration_meta_.is_object() ? std::move(arbitration_meta_) : Json::object());
  intent.put("strategy_quality", std::move(strategy_quality));
  intent.put("per_instance_health", health_record());
  intent.put("scheduler_mode", base::json_text_or(scheduler_snapshot_, "mode", "single_active"));
  intent.put("scheduler_reason", base::json_text_or(scheduler_snapshot_, "reason", "runtime_scheduler"));
  // From here on members are moved out for good. The agent summary at the end is still sound, as
  // it reads only the agent context and the route, which are not moved.
  intent.put("decision_policy", std::move(decision_policy_));
  intent.put("route", route_);
  intent.put("selection", std::move(selection_));
  intent.put("canonical_market_snapshot", std::move(canonical_market_snapshot_));
  intent.put("execution_decision", std::move(execution_decision_));
  intent.put("agent_context", agent_summary());
  return intent.take();
}

// The selected signal carries the aggregation's trace and opportunities.
void Aggregator::annotate_signal(const Json& intent) {
  if (!signal_["trace"].is_object()) signal_["trace"] = Json::object();
  // The figures are taken from the intent so that signal and record agree to the last digit.
  // Indexing a const map cannot add a missing key, so each name read here must be written by
  // intent_record().
  signal_["trace"]["aggregation"] = Record(8)
                                        .put("net_score", intent["net_score"])
                                        .put("raw_net_score", intent["raw_net_score"])
                                        .put("eligible_count", eligible_count_)
                                        .put("eligible_weight_total", intent["eligible_weight_total"])
                                        .put("eligible_weight_floor", intent["eligible_weight_floor"])
                                        .put("materialized_action", intent["materialized_action"])
                                        .put("contributors", std::move(contributors_))
                                        .put("multi_dispatch", false)
                                        .take();
  // Replaces the signal's own confidence with the aggregated one; the original stays visible,
  // rounded, in its contributor row.
  signal_["trace"]["confidence"] = intent["confidence"];
  signal_["execution_constraint"] = std::move(constraint_map_);
  // Fills the places made by settle_scored() with the aggregate's opportunity, not with the
  // instance's own.
  signal_["opportunity"] = intent["aggregated_opportunity"];
  signal_["materialized_opportunity"] = intent["aggregated_materialized_opportunity"];
  // Written in each case, also as empty text, so a cycle without a winner shows that none was
  // chosen.
  signal_["_selected_instance_id"] = selected_instance_;
  signal_["_selected_strategy"] = selected_strategy_;
}

}  // namespace

int signal_arbitrator_failure_count() { return g_arbitrator_failures.load(); }
void reset_signal_arbitrator_failures() { g_arbitrator_failures = 0; }

const AggregationServices& default_aggregation_services() {
  // Built once at first use and shared by later callers; C++ makes the initialisation of such a
  // local static safe across threads.
  static const AggregationServices services = [] {
    AggregationServices s;
    s.load_performance_factors = [](Json& agent_context) { return _load_pretrade_performance_factors(agent_context); };
    s.apply_performance_profile = [](Json& signal, const Json& agent_context, const Json& route, const Json& factors) {
      _apply_signal_performance_profile(signal, agent_context, route, factors);
    };
    s.trace_selection_state = [](const fs::path& root, std::string_view stage, const Json& route,
                                 const Json& selection, const Json& extra) {
      _trace_selection_state(root, std::string(stage), route, selection, extra);
    };
    s.arbitrate = [](const Json& payload, const std::string& regime, const risk::ArbitrationOptions& options) {
      // The result is this call's own: its lists are moved into the reply
      // (the same {accepted, rejected, meta} its `to_json` copies).
      risk::ArbitrationResult result = risk::arbitrate(payload, regime, options);
      return Record(3)
          .put("accepted", std::move(result.accepted))
          .put("rejected", std::move(result.rejected))
          .put("meta", std::move(result.meta))
          .take();
    };
    s.refresh_health = [](const fs::path& root, const std::vector<Json>& instances) {
      return risk::get_intelligence_hub().refresh_all(root, instances);
    };
    return s;
  }();
  return services;
}

Json _call_signal_arbitrator(const Json& arbitration_payload, const std::string& regime,
                             const std::string& route_family, const Json& garbage_allowed_types,
                             double garbage_size_multiplier, const AggregationServices& services) {
  risk::ArbitrationOptions options;
  options.route_family = route_family;
  // Anything but an array leaves the option as constructed, while an empty array sets an empty
  // list.
  if (garbage_allowed_types.is_array()) {
    std::vector<std::string> types;
    for (const auto& t : garbage_allowed_types) types.push_back(base::json_text(t));
    options.garbage_allowed_types = std::move(types);
  }
  options.garbage_size_multiplier = garbage_size_multiplier;
  // Called without a check, unlike the other services. An empty function throws here, and under
  // regime_directed that ends with all signals held.
  return services.arbitrate(arbitration_payload, regime, options);
}

std::pair<Json, Json> _aggregate_instance_signals(Json strategy_signals, Json& scheduler_snapshot,
                                                  Json& agent_context, const fs::path& project_root,
                                                  const AggregationServices& services) {
  // The signals come in by value, so their maps are moved out, not copied; items that are not maps
  // are dropped.
  std::vector<Json> sigs;
  if (strategy_signals.is_array())
    for (auto& s : strategy_signals)
      if (s.is_object()) sigs.push_back(std::move(s));
  // Returns before the snapshot or the agent context is touched, so an empty cycle leaves both as
  // they were.
  if (sigs.empty()) return {Json::array({agg_empty_result_signal()}), agg_empty_intent()};
  // The aggregator indexes both by key, which needs maps; a value of another type is replaced by
  // an empty map in the caller's object.
  if (!scheduler_snapshot.is_object()) scheduler_snapshot = Json::object();
  if (!agent_context.is_object()) agent_context = Json::object();
  return Aggregator(std::move(sigs), scheduler_snapshot, agent_context, project_root, services).run();
}

}  // namespace pelmora::routing
