/*
 * Publishes what a cycle decided to the runtime blackboard and posts rate-limited mailbox lines
 * beside it. The scheduler snapshot, strategy signals, aggregated intent and execution report are
 * condensed into entries under four namespaces and written in one update. Mailbox lines first pass
 * a de-duplication table, then go to the board's log. Both paths find their board through one
 * process-wide memory, which also holds that table and is guarded by a mutex. State updates
 * swallow write failures, while log writes let them reach the caller.
 */
#include "pipeline/outputs/runtime_blackboard.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/clock.hpp"
#include "base/json_build.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"
#include "pipeline/daemon/signal_words.hpp"
#include "routing/decision_policy.hpp"
#include "routing/execution_decision.hpp"
#include "routing/hold_diagnostics.hpp"

namespace pelmora::pipeline {

namespace fs = std::filesystem;

namespace {

// The daemon touches these from its one thread; the lock keeps tools and
// tests honest.
struct RuntimeBoardMemory {
  // Guards every field below and is not recursive: code holding it must not call
  // `_get_runtime_blackboard`, which takes it again. Board writes happen after it is released.
  std::mutex mutex;
  // Shared, so a caller still writing keeps its board alive when another runtime root replaces
  // this one.
  std::shared_ptr<core::Blackboard> board;
  fs::path bound_file;
  std::map<std::string, double> last_emit;  // de-duplication key -> epoch seconds
  // The board file of the last runtime root asked for, and the shared
  // board's file of the last application folder, as spelt when asked (each
  // made again for another spelling).
  std::string asked_root;
  fs::path asked_root_file;
  std::string asked_app;
  fs::path asked_app_file;
};
// Made on first use and kept for the life of the process; the language makes that first
// construction thread-safe.
RuntimeBoardMemory& runtime_board_memory() {
  static RuntimeBoardMemory memory;
  return memory;
}

// Returns a reference into `obj` or to a shared empty map, never null, so lookups can be chained.
// The reference is good only as long as `obj` lives. A value of another type reads as empty.
const Json& board_map(const Json& obj, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = base::json_find(obj, key);
  return v && v->is_object() ? *v : empty;
}

const Json& board_list(const Json& obj, std::string_view key) {
  static const Json empty = Json::array();
  const Json* v = base::json_find(obj, key);
  return v && v->is_array() ? *v : empty;
}

// The fallback also replaces NaN and infinities, so the sums and roundings built on this stay
// finite.
double board_number(const Json& obj, std::string_view key, double fallback = 0.0) {
  const Json* v = base::json_find(obj, key);
  if (!v) return fallback;
  const double n = routing::_safe_float(*v, fallback);
  return std::isfinite(n) ? n : fallback;
}

std::string board_trimmed(const Json& obj, std::string_view key) { return base::trim(base::json_text_or(obj, key)); }

// Unlike `board_trimmed` this does not trim: a text of blanks counts as present and is returned as
// it stands.
std::string board_text_or(const Json& obj, std::string_view key, std::string_view fallback) {
  std::string v = base::json_text_or(obj, key);
  return v.empty() ? std::string(fallback) : v;
}

// The signed strength of a raw signal: its trace confidence, signed by side
// and scaled by the instance weight; 0 for a HOLD or a signal without side.
double board_signed_score(const Json& signal, double instance_weight) {
  // A sell with confidence 0.8 and weight 0.5 scores 0.8 * -1 * 0.5 = -0.4. A negative weight
  // counts as 0, since it would otherwise turn a sell into a positive score.
  const auto side = side_field(signal, "side");
  if (signal_holds(signal) || !side || !is_entry_side(*side)) return 0.0;
  const double confidence = board_number(board_map(signal, "trace"), "confidence");
  const double sign = side == Side::buy ? 1.0 : -1.0;
  return base::round_half_even(confidence * sign * std::max(0.0, instance_weight), 6);
}

// The order of the chain is the priority: the first text that is not blank wins, and an empty
// result means no source had one. The pointers must not be null.
std::string board_first_text(std::initializer_list<std::pair<const Json*, std::string_view>> chain) {
  for (const auto& [obj, key] : chain) {
    std::string v = board_trimmed(*obj, key);
    if (!v.empty()) return v;
  }
  return {};
}

// Matches anywhere in the text, so a marker followed by figures or details still counts. These
// markers tell a hold that came out of the aggregation from one imposed by another blocker.
bool board_contains_hold_marker(const std::string& reason) {
  static const char* const kMarkers[] = {"AGGREGATED_HOLD_LOW_NET_SCORE", "AGGREGATED_HOLD_NO_ACTIONABLE_SIGNAL",
                                         "AGGREGATED_HOLD_LOW_ACTIONABLE_WEIGHT"};
  for (const char* marker : kMarkers)
    if (reason.find(marker) != std::string::npos) return true;
  return false;
}

// Health overrides the current state in the first two cases, even when it is "blocked": blocked
// with "rehabilitate" becomes "rehab". "reduce_size" only touches a normal instance, so blocked
// with "reduce_size" stays "blocked".
std::string board_risk_state_from_health(const std::string& suggested_action, std::string current) {
  if (suggested_action == "shadow_only") return "blocked";
  if (suggested_action == "rehabilitate") return "rehab";
  if (suggested_action == "reduce_size" && current == "normal") return "reduced";
  return current;
}

}  // namespace

// Picks the board by file: the application's shared board when the runtime root is the application
// folder, otherwise a board kept here for the last root asked for. Alternating between two roots
// therefore builds a new board at each switch.
std::shared_ptr<core::Blackboard> _get_runtime_blackboard(const fs::path& project_root) {
  std::optional<std::string> app;
  try {
    app = core::get_app_dir().native();
  } catch (const std::exception&) {
    // Silent by design: without an application folder the daemon keeps its
    // own board on the runtime root.
  }
  RuntimeBoardMemory& memory = runtime_board_memory();
  std::unique_lock<std::mutex> g(memory.mutex);
  // The normalised path is worked out again only when the root is spelt differently, which spares
  // the path work on the calls of every cycle.
  if (memory.asked_root_file.empty() || memory.asked_root != project_root.native()) {
    memory.asked_root = project_root.native();
    memory.asked_root_file = (project_root / "blackboard_state.json").lexically_normal();
  }
  if (app && (memory.asked_app_file.empty() || memory.asked_app != *app)) {
    memory.asked_app = *app;
    memory.asked_app_file = (fs::path(*app) / "blackboard_state.json").lexically_normal();
  }
  const fs::path& file = memory.asked_root_file;
  // Both paths are normalised, so a different spelling such as a "./" inside the path still
  // matches. Using the shared board here avoids a second board object on the same file. The lock
  // is released first because that call needs nothing from this memory.
  if (app && file == memory.asked_app_file) {
    g.unlock();
    return core::runtime_blackboard();
  }
  // The board is tied to its file at construction, so another file needs another board;
  // `bound_file` must change together with it.
  if (!memory.board || memory.bound_file != file) {
    memory.board = std::make_shared<core::Blackboard>(file);
    memory.bound_file = file;
  }
  return memory.board;
}

void _runtime_blackboard_update(const fs::path& project_root, const std::string& ns, const std::string& key,
                                const Json& value) {
  try {
    _get_runtime_blackboard(project_root)->update(ns, key, value);
  } catch (const std::exception&) {
    // Silent by design: a blackboard write never fails the cycle.
  }
}

void _runtime_blackboard_update_many(const fs::path& project_root, std::vector<core::BlackboardEntry> entries) {
  try {
    _get_runtime_blackboard(project_root)->update_many(std::move(entries));
  } catch (const std::exception&) {
    // Silent by design: a blackboard write never fails the cycle.
  }
}

// Has no catch, unlike the two updates above: a failed log write reaches the caller.
void _runtime_blackboard_log(const fs::path& project_root, const std::string& role, const std::string& msg_type,
                             const std::string& text) {
  _get_runtime_blackboard(project_root)->add_log(role, msg_type, text);
}

// Has the call shape `publication_entries` expects of its `refresh_health`, and works on the
// process-wide intelligence hub.
risk::HealthMap refresh_instance_health(const fs::path& project_root, const std::vector<Json>& instances) {
  return risk::get_intelligence_hub().refresh_all(project_root, instances);
}

namespace {

// The fifty entries. With `by_reference` the values taken as they stand
// from the inputs are handed as references to them (the inputs outlive the
// write), so the board copies only what it does not already hold.
std::vector<core::BlackboardEntry> publication_entries(const fs::path& project_root, const Json& scheduler_snapshot,
                                                       const Json& strategy_signals, const Json& aggregated_intent,
                                                       const Json& report,
                                                       const InstanceHealthRefresher& refresh_health,
                                                       bool by_reference) {
  // The temporary null has no members, so these fallbacks refer to the static empty map or list
  // and not to something inside the temporary. From here on the inputs can be read without type
  // checks.
  const Json& scheduler = scheduler_snapshot.is_object() ? scheduler_snapshot : board_map(Json(), "");
  const Json& intent = aggregated_intent.is_object() ? aggregated_intent : board_map(Json(), "");
  const Json& signals = strategy_signals.is_array() ? strategy_signals : board_list(Json(), "");
  const Json& route = board_map(scheduler, "route");

  // 1. Route-selected identity.
  const auto [selected_instance, selected_strategy] = routing::_resolve_route_selected_identity(
      route, base::json_text_or(intent, "selected_strategy_id"), base::json_text_or(intent, "selected_instance_id"));

  // 2. Instance rows.
  const std::string final_action = base::json_upper_or(intent, "action", to_text(Action::hold));
  const bool final_holds = signal_holds(intent);
  const std::string final_side = base::json_upper_or(intent, "side", to_text(Side::none));
  // Keyed by instance id: a later signal of the same instance replaces the earlier row, and
  // signals without an id are left out.
  Json instances = Json::object();
  for (const auto& signal : signals) {
    if (!signal.is_object()) continue;
    const std::string instance_id = board_trimmed(signal, "_instance_id");
    if (instance_id.empty()) continue;
    const std::string action = base::json_upper_or(signal, "action", to_text(Action::hold));
    const std::string side = base::json_upper_or(signal, "side", to_text(Side::none));
    const bool holds = signal_holds(signal);
    // Only a signal that wanted to act can be suppressed. With a final HOLD, a BUY is marked
    // "conflict_or_low_net_score"; with a final SELL, the same BUY is marked
    // "opposite_side_offset"; a BUY under a final BUY keeps an empty reason.
    std::string suppression;
    if (final_holds && !holds)
      suppression = "conflict_or_low_net_score";
    else if (!holds && side != final_side)
      suppression = "opposite_side_offset";
    const double weight = board_number(signal, "instance_weight");
    // The signal's own `_sig_strategy_id` goes before the general `strategy_id`.
    std::string strategy_id = base::json_text_or(signal, "_sig_strategy_id");
    if (strategy_id.empty()) strategy_id = base::json_text_or(signal, "strategy_id");
    Json row = Json::object();
    base::json_append_new_member(row, "strategy_id", strategy_id);
    base::json_append_new_member(row, "action", action);
    base::json_append_new_member(row, "side", side);
    base::json_append_new_member(row, "confidence",
                                 base::round_half_even(board_number(board_map(signal, "trace"), "confidence"), 4));
    base::json_append_new_member(row, "signed_score", board_signed_score(signal, weight));
    base::json_append_new_member(row, "weight", base::round_half_even(weight, 4));
    base::json_append_new_member(row, "selected", !selected_instance.empty() && instance_id == selected_instance);
    base::json_append_new_member(row, "suppressed", !suppression.empty());
    base::json_append_new_member(row, "suppression_reason", suppression);
    base::json_append_new_member(row, "raw_reason", routing::_signal_reason_text(signal));
    // Copied with whatever type it has; an absent reason is written as null so that every row has
    // the same keys.
    const Json* reject = base::json_find(signal, "reject_reason");
    base::json_append_new_member(row, "reject_reason", reject ? *reject : Json(nullptr));
    instances[instance_id] = std::move(row);
  }

  // 3. Blocked reasons and the governor's share of them.
  Json blocked = Json::array();
  // The subset of `blocked` without an aggregation marker. It decides below between "blocked_hold"
  // and "signal_hold" and whether the global state is blocked.
  Json governor = Json::array();
  for (const auto& r : board_list(intent, "blocked_reasons")) {
    std::string text = base::json_text(r);
    if (base::trim(text).empty()) continue;
    // The governor's copy must be taken first, because the next line moves the text away.
    if (!board_contains_hold_marker(text)) governor.push_back(text);
    blocked.push_back(std::move(text));
  }

  // 4. Health of the scheduler's instances.
  std::vector<Json> scheduler_instances;
  for (const auto& inst : board_list(scheduler, "instances"))
    if (inst.is_object()) scheduler_instances.push_back(inst);
  // Without a refresher the health map is empty: no scores are published, and the scheduler's
  // instances fall back to 50 points and "healthy" false further down.
  const risk::HealthMap health = refresh_health ? refresh_health(project_root, scheduler_instances) : risk::HealthMap{};
  // Instance ids in the scheduler's order, each once.
  std::vector<std::string> ordered_ids;
  {
    std::set<std::string> seen;
    for (const auto& inst : scheduler_instances) {
      const std::string id = board_trimmed(inst, "instance_id");
      if (!id.empty() && seen.insert(id).second) ordered_ids.push_back(id);
    }
    // Instances that only the health map knows come after the scheduler's own, so they are
    // published too.
    for (const auto& [id, unused] : health)
      if (seen.insert(id).second) ordered_ids.push_back(id);
  }
  Json health_score = Json::object();
  Json health_details = Json::object();
  // The ids are distinct: each is appended.
  for (const auto& id : ordered_ids)
    if (auto it = health.find(id); it != health.end()) {
      base::json_append_new_member(health_score, id, it->second.score);
      base::json_append_new_member(health_details, id, it->second.to_dict());
    }
  // Contributors are judged first: a reason that is not blank means "blocked", and health may then
  // change that. A contributor listed twice keeps the state of its last row.
  Json risk_state = Json::object();
  for (const auto& row : board_list(intent, "contributors")) {
    if (!row.is_object()) continue;
    const std::string id = board_trimmed(row, "instance_id");
    if (id.empty()) continue;
    std::string state = board_trimmed(row, "reason").empty() ? "normal" : "blocked";
    if (auto it = health.find(id); it != health.end())
      state = board_risk_state_from_health(it->second.suggested_action, state);
    risk_state[id] = state;
  }
  // Fills in instances that were no contributors, starting from "normal". Those already judged are
  // skipped, or their "blocked" would be lost. An instance with no health and no contributor row
  // gets no state.
  for (const auto& id : ordered_ids) {
    auto it = health.find(id);
    if (it == health.end() || risk_state.contains(id)) continue;
    risk_state[id] = board_risk_state_from_health(it->second.suggested_action, "normal");
  }
  // Active strategies first, then those of the instances, each once: active [a, b] with instances
  // of b and c gives [a, b, c].
  Json loaded = Json::array();
  {
    std::set<std::string> seen;
    for (const auto& s : board_list(scheduler, "active_strategy_ids")) {
      const std::string id = base::trim(base::json_text(s));
      if (!id.empty() && seen.insert(id).second) loaded.push_back(id);
    }
    for (const auto& inst : scheduler_instances) {
      const std::string id = board_trimmed(inst, "strategy_id");
      if (!id.empty() && seen.insert(id).second) loaded.push_back(id);
    }
  }
  Json strategy_health = Json::object();
  // The best score seen so far per strategy; the published row describes the instance that reached
  // it.
  std::map<std::string, double> best_score;
  for (const auto& inst : scheduler_instances) {
    const std::string sid = board_trimmed(inst, "strategy_id");
    if (sid.empty()) continue;
    const std::string iid = board_trimmed(inst, "instance_id");
    auto h = health.find(iid);
    const bool has_health = !iid.empty() && h != health.end();
    // The score of 50 for an instance without health lets it be compared with the others: it beats
    // one rated 40 and loses to one rated 60.
    const double score = has_health ? h->second.score : 50.0;
    auto stored = best_score.find(sid);
    // Only a strictly lower score is passed over, so among equal scores the later instance takes
    // the row.
    if (stored != best_score.end() && score < stored->second) continue;
    best_score[sid] = score;
    Json row = Json::object();
    base::json_append_new_member(row, "strategy_id", sid);
    base::json_append_new_member(row, "loaded", true);
    base::json_append_new_member(row, "healthy", has_health && h->second.suggested_action != "shadow_only");
    base::json_append_new_member(row, "instance_id", iid);
    base::json_append_new_member(row, "score", base::round_half_even(score, 2));
    // Needs `risk_state` complete, which is why the strategies are handled after the instance
    // states.
    const Json* state = base::json_find(risk_state, iid);
    base::json_append_new_member(row, "risk_state", state ? *state : Json("normal"));
    strategy_health[sid] = std::move(row);
  }
  // Strategies that are active but have no instance row get a default one, counted as healthy. The
  // entries of `loaded` were stored as texts above, so reading them as strings cannot fail.
  for (const auto& s : loaded) {
    const std::string sid = s.get<std::string>();
    if (strategy_health.contains(sid)) continue;
    strategy_health[sid] = Json{{"strategy_id", sid}, {"loaded", true}, {"healthy", true},
                                {"instance_id", ""},  {"score", 50.0},  {"risk_state", "normal"}};
  }

  // 5-7. Hold mode, global state, hold diagnostics.
  std::string hold_mode = "selected_action";
  if (final_holds && !governor.empty())
    hold_mode = "blocked_hold";
  else if (final_holds && !blocked.empty())
    hold_mode = "signal_hold";
  // Does not depend on the final action: a governor reason marks the state blocked even when the
  // cycle acts.
  std::string global_state = governor.empty() ? "normal" : "blocked";
  std::string last_status;
  if (report.is_object()) {
    last_status = base::json_text_or(report, "status");
    // Only the comparison uses the trimmed text; `last_status` is published as the report spells
    // it. These four statuses block the global state, any other leaves it as the governor reasons
    // set it.
    const auto status = report_status_from_text(base::trim(last_status));
    if (status == ReportStatus::timeout || status == ReportStatus::rejected || status == ReportStatus::init_failed ||
        status == ReportStatus::retry_exhausted)
      global_state = "blocked";
  }
  Json hold_diagnostics = final_holds ? routing::_hold_diagnostics_summary(intent) : Json::object();

  // Only the first signal is asked for an entry owner, and it is asked after the intent and before
  // the route.
  const Json& first_signal = !signals.empty() && signals[0].is_object() ? signals[0] : board_map(Json(), "");
  const std::string entry_owner_strategy = board_first_text({{&intent, "entry_owner_strategy_id"},
                                                             {&first_signal, "_selected_strategy"},
                                                             {&first_signal, "selected_strategy_id"},
                                                             {&route, "entry_owner_strategy_id"}});
  const std::string entry_owner_instance = board_first_text({{&intent, "entry_owner_instance_id"},
                                                             {&first_signal, "_selected_instance_id"},
                                                             {&first_signal, "selected_instance_id"},
                                                             {&route, "entry_owner_instance_id"}});
  const Json& canonical = board_map(intent, "canonical_market_snapshot");
  const Json& decision = board_map(intent, "execution_decision");
  const Json& contributors = board_list(intent, "contributors");

  // 9. The fifty keys, namespace by namespace in table order.
  std::vector<core::BlackboardEntry> out;
  // 20 scheduler, 4 instance, 16 arbitration and 10 risk keys. The number only saves reallocation,
  // but should follow when a key is added.
  out.reserve(50);
  // Takes ownership, as needed for everything computed in this function: those locals are gone
  // when the entries are written.
  auto put = [&out](const char* ns, const char* key, Json value) {
    out.push_back(core::BlackboardEntry{ns, key, std::move(value)});
  };
  // A value of the inputs, as it stands there.
  auto put_input = [&out, by_reference](const char* ns, const char* key, const Json& value) {
    if (by_reference)
      out.push_back(core::BlackboardEntry{ns, key, Json(), &value});
    else
      out.push_back(core::BlackboardEntry{ns, key, value});
  };
  const char* sr = "Scheduler_Runtime";
  put(sr, "mode", board_text_or(scheduler, "mode", "single_active"));
  put(sr, "arbiter", board_text_or(scheduler, "arbiter", "allocation-weighted"));
  put(sr, "reason", board_text_or(scheduler, "reason", "runtime_scheduler"));
  put_input(sr, "active_strategy_ids", board_list(scheduler, "active_strategy_ids"));
  put_input(sr, "active_instance_ids", board_list(scheduler, "active_instance_ids"));
  put_input(sr, "strategy_weights", board_map(scheduler, "strategy_weights"));
  put_input(sr, "instance_weights", board_map(scheduler, "instance_weights"));
  put(sr, "selected_strategy_id", selected_strategy);
  put(sr, "selected_instance_id", selected_instance);
  // Moved out, so nothing after this line may read `loaded`; the same holds for the other maps and
  // lists moved below.
  put(sr, "loaded_strategy_ids", std::move(loaded));
  put(sr, "strategy_health", std::move(strategy_health));
  put_input(sr, "route", route);
  put(sr, "route_family", base::json_text_or(route, "route_family"));
  put(sr, "allowed_side", board_text_or(route, "allowed_side", "BOTH"));
  put_input(sr, "candidate_strategy_ids", board_list(route, "candidate_strategy_ids"));
  put_input(sr, "router_weights", board_map(route, "weights"));
  put_input(sr, "direction_guard", board_map(route, "direction_guard"));
  put_input(sr, "selection", board_map(route, "selection"));
  put_input(sr, "canonical_market_snapshot", canonical);
  put_input(sr, "execution_decision", decision);

  const char* si = "Strategy_Instances";
  put(si, "instances", std::move(instances));
  put(si, "selected_strategy_id", selected_strategy);
  put(si, "selected_instance_id", selected_instance);
  // Counts the list as it came, including rows the risk states skipped for having no id.
  put(si, "contributors_count", static_cast<long long>(contributors.size()));

  const char* ea = "Execution_Arbitration";
  put(ea, "final_action", final_action);
  put(ea, "final_side", final_side);
  put(ea, "net_score", base::round_half_even(board_number(intent, "net_score"), 6));
  put(ea, "confidence", base::round_half_even(board_number(intent, "confidence"), 4));
  put(ea, "hold_mode", hold_mode);
  put(ea, "blocked_reasons", std::move(blocked));
  put(ea, "selected_reason", base::json_text_or(intent, "selected_reason"));
  put(ea, "hold_diagnostics", std::move(hold_diagnostics));
  put(ea, "selected_strategy_id", selected_strategy);
  put(ea, "selected_instance_id", selected_instance);
  put(ea, "entry_owner_strategy_id", entry_owner_strategy);
  put(ea, "entry_owner_instance_id", entry_owner_instance);
  put_input(ea, "selection", board_map(route, "selection"));
  put_input(ea, "canonical_market_snapshot", canonical);
  put_input(ea, "execution_decision", decision);
  put(ea, "last_execution_status", last_status);

  const char* rp = "Risk_Protocol";
  put(rp, "governor_blockers", std::move(governor));
  put_input(rp, "active_strategy_ids", board_list(scheduler, "active_strategy_ids"));
  put_input(rp, "active_instance_ids", board_list(scheduler, "active_instance_ids"));
  put(rp, "instance_risk_state", std::move(risk_state));
  put(rp, "instance_health_score", std::move(health_score));
  put(rp, "per_instance_health_details", std::move(health_details));
  put_input(rp, "health_alerts", board_list(scheduler, "health_alerts"));
  put_input(rp, "cross_strategy_correlation", board_map(intent, "correlation"));
  put_input(rp, "voting_weights", board_map(intent, "voting_weights"));
  put(rp, "global_state", global_state);
  return out;
}

}  // namespace

// Copies every value, so the result stays valid after the inputs are gone.
std::vector<core::BlackboardEntry> build_multi_strategy_publication(const fs::path& project_root,
                                                                    const Json& scheduler_snapshot,
                                                                    const Json& strategy_signals,
                                                                    const Json& aggregated_intent, const Json& report,
                                                                    const InstanceHealthRefresher& refresh_health) {
  return publication_entries(project_root, scheduler_snapshot, strategy_signals, aggregated_intent, report,
                             refresh_health, /*by_reference=*/false);
}

// The entries are built before the update's try block is entered. A failure while building them,
// for instance in `refresh_health`, reaches the caller; only a failed write is swallowed.
void _sync_multi_strategy_blackboard(const fs::path& project_root, const Json& scheduler_snapshot,
                                     const Json& strategy_signals, const Json& aggregated_intent, const Json& report,
                                     const InstanceHealthRefresher& refresh_health) {
  // All fifty keys go to the file in one replacement, so a reader sees one
  // publication whole, never half of it.
  // The inputs outlive the write: the values taken from them as they
  // stand are copied only where the board does not hold them already.
  _runtime_blackboard_update_many(project_root,
                                  publication_entries(project_root, scheduler_snapshot, strategy_signals,
                                                      aggregated_intent, report, refresh_health,
                                                      /*by_reference=*/true));
}

namespace {

// True (and the key marked as emitted now) unless `dedupe_key` was emitted
// less than `min_interval_sec` seconds ago.
bool mailbox_admit(const std::string& dedupe_key, double min_interval_sec) {
  const double now = base::now_epoch();
  {
    RuntimeBoardMemory& memory = runtime_board_memory();
    std::lock_guard<std::mutex> g(memory.mutex);
    auto& table = memory.last_emit;
    // Sweeps old keys on each call, so the table needs no timer. A key is forgotten after the time
    // to live, so a longer `min_interval_sec` would be cut short to it.
    for (auto it = table.begin(); it != table.end();) {
      if (it->second < now - kMailboxLastEmitTtlSeconds)
        it = table.erase(it);
      else
        ++it;
    }
    // Over the limit, only the newest keys stay. The key added below can bring the table to one
    // above the limit until the next call.
    if (table.size() > kMailboxLastEmitMaxKeys) {
      // Holds copies of the keys, so erasing from the table does not disturb the list being
      // walked.
      std::vector<std::pair<double, std::string>> by_time;
      by_time.reserve(table.size());
      for (const auto& [key, ts] : table) by_time.emplace_back(ts, key);
      std::stable_sort(by_time.begin(), by_time.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (std::size_t i = kMailboxLastEmitMaxKeys; i < by_time.size(); ++i) table.erase(by_time[i].second);
    }
    auto last = table.find(dedupe_key);
    // An unknown key counts as emitted at epoch 0, which is long enough ago to pass any usual
    // interval.
    const double last_ts = last == table.end() ? 0.0 : last->second;
    // A refusal leaves the time alone, so the interval runs from the last admitted line: with 60
    // s, calls at 0, 40 and 70 s give admitted, refused, admitted.
    if (now - last_ts < min_interval_sec) return false;
    table[dedupe_key] = now;
  }
  return true;
}

// Mailbox lines admitted one by one and written to the board together.
struct MailboxBatch {
  std::vector<core::BlackboardLogLine> lines;
  void emit(const std::string& role, const std::string& msg_type, const std::string& text,
            const std::string& dedupe_key, double min_interval_sec) {
    // The key is marked when the line is queued, so a second line with the same key in one batch
    // is already held back by its interval.
    if (mailbox_admit(dedupe_key, min_interval_sec)) lines.push_back({role, msg_type, text});
  }
  void flush(const fs::path& project_root) {
    // An empty batch does not even look up the board, so a quiet cycle causes no write.
    if (!lines.empty()) _get_runtime_blackboard(project_root)->add_logs(lines);
    lines.clear();
  }
};

}  // namespace

// The single-line form: admitted and written at once. Use a batch where several lines belong to
// one step, to spare a write for each.
void _mailbox_emit(const fs::path& project_root, const std::string& role, const std::string& msg_type,
                   const std::string& text, const std::string& dedupe_key, double min_interval_sec) {
  if (mailbox_admit(dedupe_key, min_interval_sec)) _runtime_blackboard_log(project_root, role, msg_type, text);
}

void _emit_scheduler_health_alerts(const fs::path& project_root, const Json& scheduler_snapshot) {
  std::vector<std::string> alerts;
  for (const auto& a : board_list(scheduler_snapshot, "health_alerts")) {
    std::string text = base::trim(base::json_text(a));
    // Repeated texts are dropped here and the first occurrence sets the order.
    if (text.empty() || std::find(alerts.begin(), alerts.end(), text) != alerts.end()) continue;
    alerts.push_back(std::move(text));
  }
  // The alert text is part of the key, so each alert has its own 60 s and a new one is not held
  // back by another.
  MailboxBatch mailbox;
  for (const auto& alert : alerts)
    mailbox.emit("Risk_Commissar", "WARN", "Runtime scheduler alert: " + alert, "scheduler_alert:" + alert, 60.0);
  mailbox.flush(project_root);
}

namespace {

// A price of the live snapshot: the first of its keys present, then the same
// keys of its `market` block; an empty or unreadable value counts as 0.
double board_quote_price(const Json& snapshot, const char* lower, const char* upper) {
  // The first key present ends the search even when its value is 0 or unreadable: a top-level bid
  // of 0 beside a market bid of 2400 gives 0, and the quote line is then left out.
  const Json& market = board_map(snapshot, "market");
  for (const Json* holder : {&snapshot, &market})
    for (const char* key : {lower, upper})
      if (const Json* v = base::json_find(*holder, key)) {
        const double n = routing::_safe_float(*v, 0.0);
        return std::isfinite(n) ? n : 0.0;
      }
  return 0.0;
}

}  // namespace

namespace {

// Queues up to three lines: the quote, one about the signal, and one about the execution report.
// The early returns decide which of the later ones are reached.
void swarm_mailbox_lines(MailboxBatch& mailbox, const Json& mt5_snapshot, const Json& signal,
                         const core::ExecutionReport* report) {
  const double bid = board_quote_price(mt5_snapshot, "bid", "Bid");
  const double ask = board_quote_price(mt5_snapshot, "ask", "Ask");
  const std::string mode = board_text_or(signal, "mode", "UNCERTAIN");
  if (bid > 0 && ask > 0) {
    // The key carries the prices rounded to cents, so 2400.119 and 2400.121 both count as 2400.12
    // and post once in 30 s. A new cent or another mode posts at once.
    mailbox.emit("Micro_Sniper", "REPORT",
                 "Quote: " + base::format_fixed(bid, 2) + "/" + base::format_fixed(ask, 2) + " [" + mode + "]",
                 "quote:" + mode + ":" + base::shortest_repr(base::round_half_even(bid, 2)) + ":" +
                     base::shortest_repr(base::round_half_even(ask, 2)),
                 30.0);
  }

  const auto side = side_field(signal, "side");
  const bool sided = side && is_entry_side(*side);
  // The trace holds a fraction and the lines show percent: 0.725 becomes 72.5.
  const double confidence = board_number(board_map(signal, "trace"), "confidence") * 100.0;
  const std::string reason = routing::_signal_reason_text(signal);
  const std::string label = side == Side::buy ? "LONG(BUY)" : "SHORT(SELL)";
  const std::string signal_id = base::json_text_or(signal, "signal_id");
  const std::string conf_text = base::format_fixed(confidence, 1);

  // A signal that acts posts its line whatever its confidence and ends here; the threshold below
  // applies to the others.
  if (!signal_holds(signal) && sided) {
    mailbox.emit("Micro_Sniper", "alert", "Signal: " + label + " (conf: " + conf_text + "%), reason: " + reason,
                 "signal:" + signal_id, 1.0);
    return;
  }
  // Compared before rounding: a confidence of 0.5996 would print as 60.0% but is 59.96 and posts
  // nothing.
  if (!(confidence >= 60.0)) return;
  mailbox.emit("Micro_Sniper", "alert", "Signal alert: " + label + " (conf: " + conf_text + "%), reason: " + reason,
               "opportunity:" + signal_id, 2.0);
  std::string status;
  std::string why;
  // Without a report both texts stay empty. The status is trimmed and upper-cased so that the
  // match and the key do not depend on its spelling.
  if (report) {
    status = base::to_upper(base::trim(report->status_text()));
    why = base::trim(report->reason_text());
  }
  const auto status_word = report_status_from_text(status);
  // The reason is part of the key, so a rejection of the same signal for another reason is posted
  // at once, while a repeat waits 20 s.
  if (status_word == ReportStatus::rejected) {
    mailbox.emit("Risk_Commissar", "WARN",
                 "Execution rejected: " + (why.empty() ? std::string("UNKNOWN_REJECT_REASON") : why),
                 "risk:reject:" + signal_id + ":" + why, 20.0);
  } else if ((status_word == ReportStatus::acked || status_word == ReportStatus::filled) && sided) {
    mailbox.emit("Risk_Commissar", "success", "Risk: " + label + " execution status=" + status,
                 "risk:exec:" + signal_id + ":" + status, 20.0);
  }
}

}  // namespace

// `report` may be null when nothing was executed. A failed write reaches the caller, as `flush`
// does not catch it.
void _sync_swarm_mailbox(const fs::path& project_root, const Json& mt5_snapshot, const Json& signal,
                         const core::ExecutionReport* report) {
  // The cycle's lines go to the board in one replacement.
  MailboxBatch mailbox;
  swarm_mailbox_lines(mailbox, mt5_snapshot, signal, report);
  mailbox.flush(project_root);
}

// Drops this memory's board and the rate limits, so the next line of any key is admitted. The
// remembered paths can stay, since they depend only on the spelling asked for. The application's
// shared board is not touched.
void reset_runtime_blackboard_memory() {
  RuntimeBoardMemory& memory = runtime_board_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  memory.board.reset();
  memory.bound_file.clear();
  memory.last_emit.clear();
}

// Includes keys whose time has run out but which no later emit has swept yet.
std::size_t mailbox_rate_limit_size() {
  RuntimeBoardMemory& memory = runtime_board_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  return memory.last_emit.size();
}

}  // namespace pelmora::pipeline
