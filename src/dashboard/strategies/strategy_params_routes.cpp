/*
 * Shows a strategy's parameters as one flat map of dotted keys and writes edits back to the place
 * each key belongs to. Keys under `decision_policy.` and `strategy.` live in the strategy market
 * state, the others in the strategy rules file; only the `strategy.` keys belong to a single
 * strategy. Reads go through `resolve_strategy_params_from`; a direct apply and a preset both pass
 * `pr_gates` and then `pr_write_back`. Code that changes the market state opens a
 * `StrategyMarketTransaction` first, then loads, edits and saves inside its scope. Around this sit
 * cloning, toggling and deleting strategies, preset files, version history, comparison and the
 * risk budget.
 */
#include "dashboard/strategies/strategy_params_routes.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "authoring/review_board.hpp"
#include "authoring/strategy_blueprint.hpp"
#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "core/param_schema.hpp"
#include "core/param_validation.hpp"
#include "core/process_list.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/strategies/custom_workspace.hpp"
#include "dashboard/strategies/lifecycle_routes.hpp"
#include "dashboard/strategies/market_policy.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/marketplace_stages.hpp"
#include "dashboard/strategies/runtime_params.hpp"
#include "market/agent_decision_contract.hpp"
#include "ops/daemon_restart.hpp"
#include "ops/startup_gate.hpp"
#include "risk/intelligence_hub.hpp"

namespace pelmora::dashboard {

namespace {

// Sections of the rules file that the flat view shows; the section name becomes the first part of
// the key. Write-back does not consult this list: a key with neither prefix below goes into the
// rules at whatever path it spells.
constexpr const char* kRuleSections[] = {"trend_vote_model", "entry_rules",   "entry_direction_filter",
                                         "exit_strategy",    "risk_governor", "position_sizing"};
// The two prefixes decide where a key is stored. The final dot is part of the match, so
// `strategy_x.a` is not a strategy key and falls through to the rules file.
constexpr const char* kPolicyPrefix = "decision_policy.";
constexpr const char* kStrategyPrefix = "strategy.";
// The total handed to `allocate_risk_budget`, which shares it out among the runtime instances.
constexpr double kRiskBudgetLots = 0.2;
// Limits the slug part only; a clone id also gets a `clone_` prefix and a time suffix on top of
// these characters.
constexpr std::size_t kCloneSlugChars = 28;
constexpr std::size_t kPresetSlugChars = 40;
// Review fields a clone starts without: it is a new strategy under review.
constexpr const char* kReviewTrailKeys[] = {
    "reviewed_by",         "reviewed_at",         "review_notes", "review_rejected_at", "review_revision_requested_at",
    "review_withdrawn_at", "promoted_to_paper_at"};

// The routes wrap this body without giving a status, so a client has to read `success` to notice a
// refusal.
Json pr_fail(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// Trimmed, lower-case text of a field, so " Paper " compares equal to "paper". Text that is empty
// after trimming gives the fallback, which lets callers treat a row without a stage or review
// status as being at the start of the lifecycle.
std::string pr_lower_or(const Json& row, std::string_view key, const char* fallback) {
  std::string v = base::to_lower(base::trim(base::json_text(base::json_at(row, key))));
  return v.empty() ? std::string(fallback) : v;
}

// An empty string is not a number here. The `unsigned char` parameter matters because
// `std::isdigit` is undefined for negative `char` values, which bytes of non-ASCII keys can be.
bool pr_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Returns a copy of the strategy's row, or null when it is missing or not a map, so callers test
// `is_object()`. Edits to the copy do not reach `state`; they must go through
// `state["strategies"][sid]`.
Json pr_row(const Json& state, const std::string& sid) {
  const Json& row = base::json_at(base::json_at(state, "strategies"), sid);
  return row.is_object() ? row : Json();
}

// The flat view reads the same file that the write-back changes, so a saved value shows up in the
// next read.
fs::path pr_rules_path() { return strategy_rules_write_file(); }
Json pr_load_rules() { return _read_json_file(pr_rules_path()); }

// Runs a route body; any failure becomes {success false, error}.
Json pr_guarded(const std::function<Json()>& body) {
  // Locals of the body, an open transaction included, are destroyed by stack unwinding before the
  // failure body is built.
  try {
    return body();
  } catch (const std::exception& e) {
    return pr_fail(e.what());
  }
}

// The `params` list of a batch as one map (a later key wins); absent when
// the list does not fit the model.
std::optional<Json> pr_batch_map(const Json& body) {
  // Read from the raw body, because the route's model does not describe `params`.
  const Json& list = base::json_at(body, "params");
  if (!list.is_array()) return std::nullopt;
  Json map = Json::object();
  for (const Json& item : list) {
    // One bad entry rejects the whole batch instead of being dropped, so a partial edit is never
    // applied. `value` has to be present but may be null.
    if (!item.is_object() || !base::json_at(item, "key").is_string() || !item.contains("value")) return std::nullopt;
    map[item["key"].get<std::string>()] = item["value"];
  }
  return map;
}

// The 422 answer for a `params` list that does not fit. It is built by hand in the shape of a
// field validation error, with the location `body`, `params` and the input echoed back.
HttpResponse pr_params_misfit(const Json& body) {
  return HttpResponse::json(
      Json{{"detail", Json::array({Json{{"type", "list_type"},
                                        {"loc", Json::array({"body", "params"})},
                                        {"msg", "Input should be a valid list of {key, value} objects"},
                                        {"input", base::json_at(body, "params")}}})}},
      422);
}

// The two gates every parameter write passes: schema validation, paper
// mode and the runtime safety lock. Empty when the write may go ahead.
std::optional<Json> pr_gates(const Json& params, bool bypass_paper, bool bypass_safety) {
  // The gates run in a fixed order and the first refusal is returned. Schema errors come first and
  // have no bypass flag.
  const Json errors = core::validate_params_batch(params);
  if (errors.is_object() && !errors.empty())
    return Json{{"success", false}, {"error", "参数校验未通过"}, {"validation_errors", errors}};
  const Json summary = core::compute_params_summary(params);
  // Comparing with `== true` makes a missing or non-boolean flag count as false.
  if (base::json_at(summary, "requires_paper_mode") == true && !bypass_paper) {
    Json keys = Json::array();
    // Names just the keys whose definition asks for paper mode, so the user can take them out and
    // send the rest. Keys without a definition are passed over.
    for (auto it = params.begin(); it != params.end(); ++it)
      if (const core::ParamDef* def = core::get_param_def(it.key()); def && def->requires_paper_mode)
        keys.push_back(it.key());
    return Json{{"success", false},
                {"error", "修改包含关键风控参数，必须先进入 Paper Mode 运行 3 天验证"},
                {"requires_paper_mode", true},
                {"paper_mode_required_for", keys},
                {"summary", summary}};
  }
  if (!bypass_safety) {
    // Engine activity is looked up only when the check will use it, since that means reading the
    // pid file and the process list.
    const EngineActivity activity = current_engine_activity();
    const Json check = core::runtime_safety_check(params, activity.engine_busy, activity.has_positions);
    const Json& block = base::json_at(check, "block");
    if (block.is_array() && !block.empty()) {
      // Warnings travel with a refusal only. A check that returns warnings but no blocked keys
      // lets the write go ahead.
      const Json& warn = base::json_at(check, "warn");
      return Json{{"success", false},
                  {"error", "参数运行时安全锁已激活"},
                  {"runtime_safety",
                   {{"blocked", block},
                    {"warnings", warn.is_array() ? warn : Json::array()},
                    {"engine_busy", activity.engine_busy},
                    {"has_positions", activity.has_positions}}}};
    }
  }
  return std::nullopt;
}

// `rfind(prefix, 0)` can match at position 0 only, so this is a starts-with test. The result tells
// the apply route whether the decision policy contract has to be updated as well.
bool pr_touches_policy(const Json& params) {
  for (auto it = params.begin(); it != params.end(); ++it)
    if (it.key().rfind(kPolicyPrefix, 0) == 0) return true;
  return false;
}

// The rules file changed under its lock: the params written back into it
// and into `state`, then `last_updated` stamped.
void pr_write_back(Json& state, const Json& params, const std::string& sid) {
  // The last argument is the seed: when the storage copy does not exist yet, the edit starts from
  // the rules file currently found, so the first save keeps the other rules. A failed replace
  // throws, and since both callers save `state` after this call, the market state then stays
  // unsaved too.
  update_rule_file(
      pr_rules_path(),
      [&](Json& rules) {
        _apply_params_to_rules(rules, state, params, sid);
        rules["last_updated"] = market_now_iso();
      },
      _strategy_rules_file());
}

// `pid_file`'s process is alive and runs the daemon role.
bool pr_daemon_running() {
  // A pid file needs few bytes, so the read is capped at 64.
  const auto text = base::read_text_capped(core::gold_trader_pid_path(), 64);
  if (!text) return false;
  const auto pid = base::integer_from_text(base::trim(*text));
  // Drops values that cannot be the daemon: zero, negatives, pid 1, numbers above the bound and
  // this process's own pid.
  if (!pid || *pid <= 1 || *pid > 0x3fffffff || *pid == ::getpid()) return false;
  const auto list = core::read_process_list();
  if (!list) return false;
  // A live pid alone proves little, because the system may give a dead daemon's number to another
  // process. The entry must also not have ended and its command line must be that of the daemon
  // role.
  for (const core::ProcessInfo& p : *list)
    if (p.pid == *pid) return !p.ended && ops::is_daemon_role_command_line(p.args);
  return false;
}

fs::path pr_presets_dir() { return runtime_folders().app_dir / "presets"; }

// The preset file of an id, when the id is a plain name whose file lies
// directly inside the presets folder.
std::optional<fs::path> pr_preset_file(const std::string& id) {
  if (!base::is_safe_name(id)) return std::nullopt;
  // `weakly_canonical` resolves links in the part of the path that exists and accepts a missing
  // tail, so this works both for a preset about to be created and for one being read.
  const fs::path dir = fs::weakly_canonical(pr_presets_dir());
  const fs::path file = fs::weakly_canonical(dir / (id + ".json"));
  // Compared after links are resolved: a preset file that is a link to a place outside the folder
  // is refused even though its name is plain.
  if (file.parent_path() != dir) return std::nullopt;
  return file;
}

// The caller must already have found the row. `drop_instances` also filters out the strategy's
// runtime instances; the pending-review delete passes false because it refuses when there are any.
// The generated-history entry is left to the callers, which remove it after saving.
void pr_remove_row_and_history(Json& state, const std::string& sid, bool drop_instances) {
  state["strategies"].erase(sid);
  if (drop_instances && state["runtime_instances"].is_array()) {
    Json kept = Json::array();
    for (const Json& inst : state["runtime_instances"])
      if (!(inst.is_object() && base::json_text(base::json_at(inst, "strategy_id")) == sid)) kept.push_back(inst);
    state["runtime_instances"] = kept;
  }
}

}  // namespace

// ---- models ----

std::vector<BodyField> strategy_params_batch_update_model() {
  // `params` is checked by the handler (a list of {key, value} objects).
  return {required_field("strategy_id", FieldType::text), defaulted_field("change_note", FieldType::text, ""),
          defaulted_field("bypass_paper_mode", FieldType::boolean, false),
          defaulted_field("bypass_runtime_safety", FieldType::boolean, false)};
}
std::vector<BodyField> strategy_clone_request_model() {
  return {required_field("strategy_id_from", FieldType::text), required_field("new_name", FieldType::text),
          defaulted_field("change_note", FieldType::text, "")};
}
std::vector<BodyField> strategy_toggle_request_model() {
  return {required_field("strategy_id", FieldType::text), required_field("enabled", FieldType::boolean)};
}
std::vector<BodyField> strategy_delete_request_model() { return {required_field("strategy_id", FieldType::text)}; }
// `params_snapshot` is optional: without it, or with an empty one, the save stores the strategy's
// parameters as they resolve at that moment.
std::vector<BodyField> strategy_preset_save_model() {
  return {required_field("name", FieldType::text), defaulted_field("description", FieldType::text, ""),
          required_field("strategy_id", FieldType::text), optional_field("params_snapshot", FieldType::object)};
}

// ---- flat view and write-back ----

void flatten_param_value(const Json& value, const std::string& prefix, Json& out) {
  // Anything that is not a map is a leaf, lists included. With the prefix `entry_rules`, {"a":
  // {"b": 1, "c": [2, 3]}} gives `entry_rules.a.b` = 1 and `entry_rules.a.c` = [2, 3]. An empty
  // map yields no key at all.
  if (!value.is_object()) {
    out[prefix] = value;
    return;
  }
  for (auto it = value.begin(); it != value.end(); ++it) flatten_param_value(it.value(), prefix + "." + it.key(), out);
}

// Builds the view from maps the caller has loaded, which lets a comparison resolve two strategies
// against the same data. An unknown strategy still gets the rule and policy keys and merely lacks
// the `strategy.` ones.
Json resolve_strategy_params_from(const Json& rules, const Json& state, const std::string& strategy_id) {
  Json out = Json::object();
  for (const char* section : kRuleSections)
    if (const Json* v = base::json_find(rules, section)) flatten_param_value(*v, section, out);
  // The policy is normalized before flattening, as the write-back does before saving, so both
  // sides work on the same form.
  flatten_param_value(_normalize_decision_policy(base::json_at(state, "decision_policy")), "decision_policy", out);
  // `pr_row` returns by value and `tmpl` refers into that value, so the row must be kept in a
  // named local while the template is read.
  const Json row = pr_row(state, strategy_id);
  const Json& tmpl = base::json_at(row, "template");
  // The template is flattened one level only: a nested map stays whole as the value of its key,
  // which matches how the write-back stores these keys.
  if (tmpl.is_object())
    for (auto it = tmpl.begin(); it != tmpl.end(); ++it) out[kStrategyPrefix + it.key()] = it.value();
  return out;
}

Json _resolve_strategy_params(const std::string& strategy_id) {
  return resolve_strategy_params_from(pr_load_rules(), _load_strategy_market_state(), strategy_id);
}

// Walks the dotted key from `base`, creating missing maps on the way, and sets the last part.
// Parts made of digits are list positions: `a.b.2` = 5 on {"a": {"b": [1]}} pads the list with
// null and leaves [1, null, 5]. A path that does not fit the stored shape is dropped without an
// error.
void _apply_param_update(Json& base, const std::string& dotted_key, const Json& value) {
  const std::vector<std::string> parts = base::split(dotted_key, '.');
  Json* cur = &base;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& seg = parts[i];
    if (pr_digits(seg)) {
      // A list index: only an existing list is entered (padded with maps).
      if (!cur->is_array() || seg.size() > 6) return;
      // The six-digit limit above keeps `std::stoul` from overflowing and bounds how far a list
      // can be padded.
      const std::size_t idx = std::stoul(seg);
      while (cur->size() <= idx) cur->push_back(Json::object());
      cur = &(*cur)[idx];
      continue;
    }
    if (!cur->is_object()) return;
    Json& next = (*cur)[seg];
    // A plain value in the middle of the path is replaced by a map: setting `a.b` where `a` is 1
    // discards the 1. Lists are kept, so that a following numeric part can enter them.
    if (!next.is_object() && !next.is_array()) next = Json::object();
    cur = &next;
  }
  // When the split gives no parts, the key itself serves as the last part, so `back()` is not
  // called on an empty vector.
  const std::string& last = parts.empty() ? dotted_key : parts.back();
  if (pr_digits(last)) {
    // A number as the last part also needs an existing list; it never becomes a map key. Here the
    // gap is filled with null, whereas a list in mid-path is filled with maps that the walk can
    // enter.
    if (!cur->is_array() || last.size() > 6) return;
    const std::size_t idx = std::stoul(last);
    while (cur->size() <= idx) cur->push_back(nullptr);
    (*cur)[idx] = value;
    return;
  }
  if (cur->is_object()) (*cur)[last] = value;
}

// Sorts each parameter by prefix into the policy, the strategy's template or the rules. It changes
// only the two maps it is given; saving them is left to the caller.
void _apply_params_to_rules(Json& rules, Json& state, const Json& params, const std::string& strategy_id) {
  if (!rules.is_object()) rules = Json::object();
  if (!state.is_object()) state = Json::object();
  const std::string sid = base::trim(strategy_id);
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string& key = it.key();
    if (key.rfind(kPolicyPrefix, 0) == 0) {
      if (!state["decision_policy"].is_object()) state["decision_policy"] = Json::object();
      _apply_param_update(state["decision_policy"], key.substr(std::string_view(kPolicyPrefix).size()), it.value());
    } else if (key.rfind(kStrategyPrefix, 0) == 0) {
      // Without a strategy id the `strategy.` keys have no owner and are skipped, while policy and
      // rule keys of the same batch still apply.
      if (sid.empty()) continue;
      if (!state["strategies"].is_object()) state["strategies"] = Json::object();
      // Indexing creates what is missing, so an id without a row gets one here, with a template
      // holding the written keys.
      Json& row = state["strategies"][sid];
      if (!row.is_object()) row = Json::object();
      if (!row["template"].is_object()) row["template"] = Json::object();
      // The rest of the key is used as a single template key, dots included: `strategy.a.b` is
      // stored under "a.b" and the flat view shows it as `strategy.a.b` again.
      row["template"][key.substr(std::string_view(kStrategyPrefix).size())] = it.value();
    } else {
      _apply_param_update(rules, key, it.value());
    }
  }
  // Normalized once after the loop, so the whole batch is seen together and not key by key. The
  // `contains` test comes first because indexing would add an empty `decision_policy` to a state
  // that has none.
  if (state.contains("decision_policy") && state["decision_policy"].is_object())
    state["decision_policy"] = _normalize_decision_policy(state["decision_policy"]);
}

// Measured anew on each call from the daemon's process and the positions shown open; nothing is
// cached between writes.
EngineActivity current_engine_activity() {
  EngineActivity a;
  a.engine_busy = pr_daemon_running();
  a.has_positions = ops::positions_shown_open(runtime_folders().app_dir);
  return a;
}

// ---- routes ----

Json get_params_schema() {
  return pr_guarded([] {
    const Json schema = core::export_schema_for_frontend();
    Json groups = Json::object();
    // Each group gets its own `params` list, filled in schema order. A group without parameters
    // still appears, with an empty list.
    for (const Json& g : core::get_all_groups_sorted()) {
      const std::string key = base::json_text(base::json_at(g, "key"));
      Json entry = g;
      entry["key"] = key;
      entry["params"] = Json::array();
      for (const Json& p : schema)
        if (base::json_text(base::json_at(p, "group")) == key) entry["params"].push_back(p);
      groups[key] = entry;
    }
    return Json{{"success", true}, {"schema", schema}, {"groups", groups}};
  });
}

Json get_strategy_params(const std::string& strategy_id) {
  return pr_guarded([&] {
    return Json{{"success", true}, {"strategy_id", strategy_id}, {"params", _resolve_strategy_params(strategy_id)}};
  });
}

// A dry run of the schema check and the summary only. Success here does not promise that an apply
// goes through, since the paper mode and runtime safety gates are not consulted.
Json validate_strategy_params(const Json& body) {
  return pr_guarded([&] {
    const Json params = pr_batch_map(body).value_or(Json::object());
    const Json errors = core::validate_params_batch(params);
    return Json{{"success", !errors.is_object() || errors.empty()},
                {"errors", errors.is_object() ? errors : Json::object()},
                {"summary", core::compute_params_summary(params)},
                {"param_count", static_cast<long long>(params.size())}};
  });
}

// The gates run before the transaction opens, so a refused batch touches no file. After that the
// rules file is written first, then the market state, then the policy contract when the batch
// concerns it.
Json apply_strategy_params(const Json& body) {
  return pr_guarded([&] {
    const Json params = pr_batch_map(body).value_or(Json::object());
    const std::string sid = base::json_str(body, "strategy_id");
    if (auto refusal = pr_gates(params, base::json_at(body, "bypass_paper_mode") == true,
                                base::json_at(body, "bypass_runtime_safety") == true))
      return *refusal;
    const Json summary = core::compute_params_summary(params);
    std::string note = base::trim(base::json_str(body, "change_note"));
    if (note.empty()) note = "manual_params_update";
    std::string new_version;
    Json policy;
    {
      // Open the transaction before loading: the state that is edited and saved must be the one
      // read inside this scope.
      StrategyMarketTransaction txn;
      Json state = _load_strategy_market_state();
      pr_write_back(state, params, sid);
      const std::string key = base::trim(sid);
      // `contains` is asked first so that looking for the row does not create it. When the
      // strategy has no row, nothing is published and the answer carries an empty `new_version`.
      if (Json* row = state["strategies"].is_object() && state["strategies"].contains(key) ? &state["strategies"][key]
                                                                                           : nullptr;
          row && row->is_object()) {
        std::string current = base::trim(base::json_text(base::json_at(*row, "current_version")));
        // A row without a version counts as 1.0.0, so its first recorded change gets the version
        // after that.
        new_version = _next_patch_version(current.empty() ? "1.0.0" : current);
        if (!(*row)["versions"].is_array()) (*row)["versions"] = Json::array();
        Json changed = Json::array();
        for (auto it = params.begin(); it != params.end(); ++it) changed.push_back(it.key());
        (*row)["versions"].push_back(Json{{"version", new_version},
                                          {"note", note},
                                          {"published_at", market_now_iso()},
                                          {"params_changed", changed},
                                          {"summary", summary}});
        (*row)["current_version"] = new_version;
      }
      // The mirror is written before the decision contract, whose merge lets
      // the mirror's policy win.
      _save_strategy_market_state(state);
      // Copied out because `state` ends with this scope, while the contract is updated after the
      // transaction has closed.
      policy = base::json_at(state, "decision_policy");
    }
    if (pr_touches_policy(params)) market::update_decision_policy_contract(policy, "strategy_params");
    return Json{{"success", true},
                {"message", "策略参数已更新 (" + std::to_string(params.size()) + " 项)"},
                {"strategy_id", sid},
                {"new_version", new_version},
                {"summary", summary}};
  });
}

// Copies the source row whole and then overwrites what must not carry over: identity, versions,
// creation time, and stage and review data. Fields not named below, such as the template's
// parameters, come from the source.
Json clone_strategy(const Json& body) {
  return pr_guarded([&] {
    const std::string from = base::json_str(body, "strategy_id_from");
    const std::string name = base::json_str(body, "new_name");
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    const Json source = pr_row(state, from);
    if (!source.is_object()) return pr_fail("源策略不存在: " + from);
    // The epoch seconds keep clones with the same name apart: the slug `idea` at second 1700000000
    // gives `clone_idea_1700000000`.
    const std::string sid =
        "clone_" + market_name_slug(name, kCloneSlugChars, true) + "_" + std::to_string(base::now_epoch_s());
    const std::string now = market_now_iso();
    Json row = source;
    row["display_name"] = name;
    // This flag makes a clone of a built-in strategy deletable. The copied `default_mode` may
    // still say "builtin", and both delete routes let such a row pass only when `is_custom` is
    // true.
    row["is_custom"] = true;
    row["cloned_from"] = from;
    row["versions"] = Json::array({Json{{"version", "1.0.0"}, {"note", "cloned from " + from}, {"published_at", now}}});
    row["current_version"] = "1.0.0";
    row["created_at"] = now;
    // The template carries the strategy id as well, so it has to follow the new row key or it
    // would still name the source.
    if (row["template"].is_object()) row["template"]["strategy_id"] = sid;
    // A clone is a new strategy: it enters the marketplace unreviewed,
    // whatever its source had reached.
    row["lifecycle_stage"] = "marketplace";
    row["review_status"] = "pending";
    for (const char* key : kReviewTrailKeys) row.erase(key);
    // Built from the same stage and status as the two fields above; change all three together.
    row["promotion_state"] = authoring::build_promotion_state("marketplace", "pending");
    state["strategies"][sid] = row;
    _save_strategy_market_state(state);
    return Json{{"success", true}, {"message", "策略已克隆: " + name}, {"strategy_id", sid}, {"version", "1.0.0"}};
  });
}

Json toggle_strategy(const Json& body) {
  const std::string sid = base::json_str(body, "strategy_id");
  const bool enabled = base::json_at(body, "enabled") == true;
  StrategyMarketTransaction txn;
  Json state = _load_strategy_market_state();
  if (!pr_row(state, sid).is_object()) return pr_fail("策略不存在: " + sid);
  // Indexing is fine here because the row was found above; for an unknown id it would create a row
  // holding nothing but this flag.
  state["strategies"][sid]["enabled"] = enabled;
  _save_strategy_market_state(state);
  return Json{{"success", true}, {"strategy_id", sid}, {"enabled", enabled}};
}

// Deletes a strategy that is out of review and out of the running stages. Each refusal comes
// before the first change, so a refused request leaves the state as it was.
Json delete_strategy(const Json& body) {
  const std::string sid = base::json_str(body, "strategy_id");
  StrategyMarketTransaction txn;
  Json state = _load_strategy_market_state();
  const Json row = pr_row(state, sid);
  if (!row.is_object()) return pr_fail("策略不存在: " + sid);
  if (base::json_text(base::json_at(row, "default_mode")) == "builtin" && base::json_at(row, "is_custom") != true)
    return pr_fail("内置策略不可删除");
  // A row without these fields counts as marketplace and pending, so it is refused here and
  // belongs to the pending-review route.
  const std::string stage = pr_lower_or(row, "lifecycle_stage", "marketplace");
  const std::string review = pr_lower_or(row, "review_status", "pending");
  using authoring::ReviewStatus;
  const auto review_status = authoring::review_status_from_text(review);
  if (stage == "marketplace" && review_status && *review_status != ReviewStatus::approved)
    return pr_fail("待审核策略请使用待审核删除入口，避免绕过审核治理规则");
  // These stages must be left first, by withdrawing the deployment or rolling back.
  if (stage == "full" || stage == "paper" || stage == "canary")
    return pr_fail("已进入运行链路的策略不可直接删除，请先撤出部署或回退");
  pr_remove_row_and_history(state, sid, true);
  _save_strategy_market_state(state);
  // Done after the save, so that a save that throws does not leave a strategy whose history entry
  // is already gone.
  _remove_generated_history_entry(sid);
  return Json{{"success", true}, {"message", "策略已删除: " + sid}};
}

// The counterpart of `delete_strategy` for marketplace rows: a pending one is refused there and
// accepted here, an approved one is refused here and accepted there.
Json delete_pending_review_strategy(const Json& body) {
  const std::string sid = base::trim(base::json_str(body, "strategy_id"));
  if (sid.empty()) return pr_fail("缺少策略 ID");
  StrategyMarketTransaction txn;
  Json state = _load_strategy_market_state();
  const Json row = pr_row(state, sid);
  if (!row.is_object()) return pr_fail("策略不存在: " + sid);
  if (base::json_text(base::json_at(row, "default_mode")) == "builtin" && base::json_at(row, "is_custom") != true)
    return pr_fail("内置策略不可删除");
  if (pr_lower_or(row, "lifecycle_stage", "marketplace") != "marketplace")
    return pr_fail("仅允许删除集市待审核中的策略");
  if (pr_lower_or(row, "review_status", "pending") == authoring::to_text(authoring::ReviewStatus::approved))
    return pr_fail("审核已通过的策略不可删除");
  // A strategy with a runtime instance is refused, so no instance is left pointing at a deleted
  // row and the removal below need not filter the list.
  const Json& instances = base::json_at(state, "runtime_instances");
  if (instances.is_array())
    for (const Json& inst : instances)
      if (inst.is_object() && base::trim(base::json_text(base::json_at(inst, "strategy_id"))) == sid)
        return pr_fail("已有运行实例的策略不可删除");
  pr_remove_row_and_history(state, sid, false);
  state["updated_at"] = market_now_iso();
  _save_strategy_market_state(state);
  _remove_generated_history_entry(sid);
  return Json{{"success", true}, {"strategy_id", sid}, {"message", "已删除待审核策略: " + sid}};
}

Json get_strategy_version_history(const std::string& strategy_id) {
  const Json row = pr_row(_load_strategy_market_state(), strategy_id);
  if (!row.is_object()) return pr_fail("未知策略: " + strategy_id);
  const Json& versions = base::json_at(row, "versions");
  return Json{{"success", true},
              {"strategy_id", strategy_id},
              {"current_version", base::json_text(base::json_at(row, "current_version"))},
              {"versions", versions.is_null() ? Json::array() : versions}};
}

// Both views come from the same loaded rules and state, so rule and policy keys are equal on both
// sides and only `strategy.` keys can end up in the diff.
Json compare_strategy_params(const std::string& strategy_id_a, const std::string& strategy_id_b) {
  if (strategy_id_a.empty() || strategy_id_b.empty()) return pr_fail("需要提供两个策略 ID");
  const Json rules = pr_load_rules();
  const Json state = _load_strategy_market_state();
  const Json a = resolve_strategy_params_from(rules, state, strategy_id_a);
  const Json b = resolve_strategy_params_from(rules, state, strategy_id_b);
  // The set joins the keys of both views, so a key that only one strategy has is compared too.
  std::set<std::string> keys;
  for (const Json* view : {&a, &b})
    for (auto it = view->begin(); it != view->end(); ++it) keys.insert(it.key());
  Json diff = Json::object();
  for (const std::string& key : keys) {
    // A missing key reads as null: if only the first strategy has `strategy.x` = 1, the entry is
    // {"a": 1, "b": null}. A key stored as null on one side and absent on the other is therefore
    // no difference.
    const Json va = a.contains(key) ? a[key] : Json(nullptr);
    const Json vb = b.contains(key) ? b[key] : Json(nullptr);
    if (va != vb) diff[key] = Json{{"a", va}, {"b", vb}};
  }
  return Json{{"success", true},
              {"strategy_a", strategy_id_a},
              {"strategy_b", strategy_id_b},
              {"diff_count", static_cast<long long>(diff.size())},
              {"diff", diff}};
}

Json get_risk_budget() {
  return pr_guarded([] {
    const Json state = _load_strategy_market_state();
    std::vector<Json> instances;
    const Json& list = base::json_at(state, "runtime_instances");
    if (list.is_array())
      for (const Json& inst : list)
        if (inst.is_object()) instances.push_back(inst);
    // Health is refreshed once, and scores, weights and budget all derive from that one result, so
    // the three maps in the answer agree with each other.
    const risk::HealthMap health = risk::get_intelligence_hub().refresh_all(runtime_folders().app_dir, instances);
    Json scores = Json::object(), weights = Json::object(), budget = Json::object();
    for (const auto& [iid, h] : health) scores[iid] = h.to_dict();
    for (const auto& [iid, w] : risk::compute_voting_weights(health)) weights[iid] = w;
    for (const auto& [iid, lots] : risk::allocate_risk_budget(health, kRiskBudgetLots)) budget[iid] = lots;
    return Json{{"success", true}, {"health_scores", scores}, {"voting_weights", weights}, {"risk_budget", budget}};
  });
}

Json list_strategy_presets() {
  Json presets = Json::array();
  // The `error_code` forms keep file system errors from throwing: a missing folder gives an empty
  // list, and a listing that breaks off keeps the files found so far.
  std::error_code ec;
  const fs::path dir = pr_presets_dir();
  if (!fs::is_directory(dir, ec)) return Json{{"success", true}, {"presets", presets}};
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json" && it->is_regular_file(ec)) files.push_back(it->path());
  // Directory iteration has no defined order, so sorting by file name keeps the list stable
  // between requests.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& f : files) {
    const base::BoundedJson doc = base::read_bounded_json(f);
    // A file that cannot be read or is not a map is left out, so one damaged preset does not hide
    // the others.
    if (!doc.value || !doc.value->is_object()) continue;
    const Json& p = *doc.value;
    // The id is the file name without its extension, the form `pr_preset_file` expects, so a
    // listed id can be sent straight to the apply route.
    const std::string stem = f.stem().string();
    const auto text_or = [&](const char* key, const std::string& fallback) {
      const Json* v = base::json_find_set(p, key);
      return v ? *v : Json(fallback);
    };
    presets.push_back(Json{{"id", stem},
                           {"name", text_or("name", stem)},
                           {"description", text_or("description", "")},
                           {"strategy_id", text_or("strategy_id", "")},
                           {"saved_at", text_or("saved_at", "")}});
  }
  return Json{{"success", true}, {"presets", presets}};
}

Json save_strategy_preset(const Json& body) {
  const std::string name = base::json_str(body, "name");
  const std::string sid = base::json_str(body, "strategy_id");
  const Json& snapshot = base::json_at(body, "params_snapshot");
  const Json params = snapshot.is_object() && !snapshot.empty() ? snapshot : _resolve_strategy_params(sid);
  // The id comes from the slug, not the name itself, so names that reduce to the same slug share
  // one file and the later save replaces the earlier.
  const std::string id = market_name_slug(name, kPresetSlugChars, false);
  const auto file = pr_preset_file(id);
  if (!file) return pr_fail("预设名称无效: " + name);
  fs::create_directories(pr_presets_dir());
  const Json doc{{"name", name},
                 {"description", base::json_str(body, "description")},
                 {"strategy_id", sid},
                 {"params", params},
                 {"saved_at", market_now_iso()}};
  // The writer reports failure by its return value; throwing keeps the success answer below from
  // being sent for a preset that was not stored.
  if (!base::atomic_write_json(*file, doc, 2)) throw std::runtime_error("cannot write " + file->string());
  return Json{{"success", true}, {"message", "预设已保存: " + name}, {"preset_id", id}};
}

// Writes a preset's parameters to the target strategy, whichever strategy it was saved from.
// `strategy.` keys go into the target's template, while rule and policy keys change values that
// all strategies share.
Json apply_strategy_preset(const std::string& preset_id, const std::string& target_strategy_id) {
  if (preset_id.empty() || target_strategy_id.empty()) return pr_fail("需要 preset_id 和 target_strategy_id");
  const auto file = pr_preset_file(preset_id);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return pr_fail("预设不存在: " + preset_id);
  const base::BoundedJson doc = base::read_bounded_json(*file);
  if (!doc.value) return pr_fail("读取预设失败: " + doc.error);
  const Json& params = base::json_at(*doc.value, "params");
  if (!params.is_object() || params.empty()) return pr_fail("预设中无有效参数");
  // A preset passes the same gates as a direct apply.
  if (auto refusal = pr_gates(params, false, false)) return *refusal;
  // Opened only once the preset has been read and has passed the gates, so a bad preset is refused
  // without touching the state.
  StrategyMarketTransaction txn;
  Json state = _load_strategy_market_state();
  pr_write_back(state, params, target_strategy_id);
  _save_strategy_market_state(state);
  return Json{{"success", true},
              {"message", "预设 " + preset_id + " 已应用到 " + target_strategy_id},
              {"params_applied", static_cast<long long>(params.size())}};
}

// Binds the handlers to their paths. The `json` helper holds no state, so each route's lambda
// captures it by copy and nothing refers back to this function once it returns.
void mount_strategy_params_routes(Router& router) {
  const auto json = [](Json v) { return HttpResponse::json(v); };
  router.get(
      "/api/strategy/params-schema", [json](const HttpRequest&) { return json(get_params_schema()); }, {},
      RouteRun::blocking);
  router.get(
      "/api/strategy/params/{strategy_id}",
      [json](const HttpRequest& r) { return json(get_strategy_params(r.arg("strategy_id").get<std::string>())); }, {},
      RouteRun::blocking);
  router.post_model(
      "/api/strategy/params/validate",
      [json](const HttpRequest& r) {
        // Checked before the handler because the handler turns a list that does not fit into an
        // empty map; without this line, malformed input would count as a batch of zero parameters.
        if (!pr_batch_map(*r.json)) return pr_params_misfit(*r.json);
        return json(validate_strategy_params(*r.json));
      },
      strategy_params_batch_update_model());
  router.post_model(
      "/api/strategy/params/apply",
      [json](const HttpRequest& r) {
        if (!pr_batch_map(*r.json)) return pr_params_misfit(*r.json);
        return json(apply_strategy_params(*r.json));
      },
      strategy_params_batch_update_model());
  router.post_model(
      "/api/strategy/clone", [json](const HttpRequest& r) { return json(clone_strategy(*r.json)); },
      strategy_clone_request_model());
  router.post_model(
      "/api/strategy/toggle", [json](const HttpRequest& r) { return json(toggle_strategy(*r.json)); },
      strategy_toggle_request_model());
  router.post_model(
      "/api/strategy/delete", [json](const HttpRequest& r) { return json(delete_strategy(*r.json)); },
      strategy_delete_request_model());
  router.post_model(
      "/api/strategy/delete-pending-review",
      [json](const HttpRequest& r) { return json(delete_pending_review_strategy(*r.json)); },
      strategy_delete_request_model());
  router.get(
      "/api/strategy/history/{strategy_id}",
      [json](const HttpRequest& r) {
        return json(get_strategy_version_history(r.arg("strategy_id").get<std::string>()));
      },
      {}, RouteRun::blocking);
  // A missing id arrives as an empty string by default, and the handler answers that with a
  // refusal.
  router.get(
      "/api/strategy/compare",
      [json](const HttpRequest& r) {
        return json(compare_strategy_params(r.arg("strategy_id_a").get<std::string>(),
                                            r.arg("strategy_id_b").get<std::string>()));
      },
      {QueryParam{"strategy_id_a", ParamType::text, ""}, QueryParam{"strategy_id_b", ParamType::text, ""}},
      RouteRun::blocking);
  router.get(
      "/api/strategy/risk-budget", [json](const HttpRequest&) { return json(get_risk_budget()); }, {},
      RouteRun::blocking);
  router.get(
      "/api/strategy/presets", [json](const HttpRequest&) { return json(list_strategy_presets()); }, {},
      RouteRun::blocking);
  router.post_model(
      "/api/strategy/presets/save", [json](const HttpRequest& r) { return json(save_strategy_preset(*r.json)); },
      strategy_preset_save_model());
  // This POST takes its arguments from the query string instead of a body model, so the route is
  // filled in by hand. Both default to an empty string, which `apply_strategy_preset` refuses.
  Route preset_apply;
  preset_apply.method = "POST";
  preset_apply.pattern = "/api/strategy/presets/apply";
  preset_apply.handler = [json](const HttpRequest& r) {
    return json(
        apply_strategy_preset(r.arg("preset_id").get<std::string>(), r.arg("target_strategy_id").get<std::string>()));
  };
  preset_apply.query = {QueryParam{"preset_id", ParamType::text, ""},
                        QueryParam{"target_strategy_id", ParamType::text, ""}};
  preset_apply.run = RouteRun::blocking;
  router.add(std::move(preset_apply));
}

}  // namespace pelmora::dashboard
