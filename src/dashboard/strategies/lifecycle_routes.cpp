/*
 * Lists the strategies, reports and switches the active one, and edits what the strategy market
 * state holds: instances, versions, templates and composites. The mount function at the end ties
 * each POST path to a handler and the field model of its body. A handler that edits the state
 * opens a StrategyMarketTransaction, loads the state into a local value, checks the request
 * against it, edits it and saves; a refusal returns before the save, so the stored state stays as
 * it was. Deploying with activation then runs switch_strategy, which writes the selection into the
 * effective params and resets the signal generator. Refused requests come back as a map with
 * success false and an error text.
 */
#include "dashboard/strategies/lifecycle_routes.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "dashboard/status/system_messages.hpp"
#include "dashboard/strategies/custom_workspace.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/marketplace_stages.hpp"
#include "dashboard/strategies/strategy_templates.hpp"
#include "positions/direction_readers.hpp"
#include "positions/trader_api.hpp"

namespace pelmora::dashboard {

namespace {

constexpr std::string_view kMessageSource = "strategy_marketplace";

Json lc_failure(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

// Takes strings only: a missing key or a value of another type reads as empty text. The text keeps
// its spaces; body_id is the trimmed form.
std::string body_text(const Json& body, std::string_view key) {
  const Json& v = base::json_at(body, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
std::string body_id(const Json& body, std::string_view key) { return base::trim(body_text(body, key)); }

// Unlike body_text, this goes through json_text, so stored values need not be strings, and the
// result is trimmed. A stored text of spaces therefore counts as empty and makes row_text_or use
// its fallback.
std::string row_text(const Json& row, std::string_view key) { return base::trim(base::json_text(base::json_at(row, key))); }
std::string row_text_or(const Json& row, std::string_view key, const std::string& fallback) {
  std::string v = row_text(row, key);
  return v.empty() ? fallback : v;
}

// Returns a reference into `state`, so edits made through it are part of the next save. A missing
// or malformed value is replaced by an empty map first, which means that even a lookup through
// this function can change `state`.
Json& strategies_of(Json& state) {
  Json& s = state["strategies"];
  if (!s.is_object()) s = Json::object();
  return s;
}
// Same contract as strategies_of, for the list of instances: the result points into `state` and is
// an array afterwards, whatever was stored before.
Json& instances_of(Json& state) {
  Json& list = state["runtime_instances"];
  if (!list.is_array()) list = Json::array();
  return list;
}
// The row of a strategy (a map; created empty when missing or not a map).
Json& row_of(Json& state, const std::string& sid) {
  Json& row = strategies_of(state)[sid];
  if (!row.is_object()) row = Json::object();
  return row;
}
// The reading counterpart of row_of: it inserts nothing and yields an empty map for an unknown
// strategy. Changes to the copy are lost unless the caller assigns it back through row_of.
Json row_copy(const Json& state, const std::string& sid) {
  const Json& row = base::json_at(base::json_at(state, "strategies"), sid);
  return row.is_object() ? row : Json::object();
}

std::string instance_strategy(const Json& inst) { return row_text(inst, "strategy_id"); }
// An instance without a status counts as running, so only a status that is present and different
// from "running", in any case, makes it inactive.
bool instance_running(const Json& inst) {
  const std::string status = base::to_lower(row_text(inst, "status"));
  return status.empty() || status == "running";
}

// The scheduler as the save left it in effective params.
Json lc_saved_scheduler() {
  // The payload stays in a named local because `s` refers into it; the return makes a copy before
  // it goes away.
  const Json payload = _load_effective_params_payload();
  const Json& s = base::json_at(payload, "runtime_scheduler");
  return s.is_object() ? s : Json::object();
}

// The handlers call this after their transaction block has closed and only on the way to a
// successful answer, so a refused request leaves no message.
void lc_record(std::string kind, std::string title, std::string desc, std::string color, Json metadata) {
  SystemMessage m;
  m.kind = std::move(kind);
  m.title = std::move(title);
  m.desc = std::move(desc);
  m.color = std::move(color);
  m.source = std::string(kMessageSource);
  m.metadata = std::move(metadata);
  record_system_message(m);
}

std::string lc_backticked(const std::string& id) { return "`" + id + "`"; }

// A fresh instance id: the epoch milliseconds, moved on past any id already
// taken (two deploys inside one millisecond keep both instances).
std::string new_instance_id(const std::string& sid, const Json& instances) {
  // `instances` has to be the list of the state about to be saved, or the check misses ids. With
  // inst_x_1000 and inst_x_1001 taken and a clock at 1000, the loop tries 1000 and 1001 and
  // returns inst_x_1002.
  std::set<std::string> taken;
  for (const Json& inst : instances) taken.insert(row_text(inst, "instance_id"));
  long long ms = base::now_epoch_ms();
  std::string id = "inst_" + sid + "_" + std::to_string(ms);
  while (taken.count(id)) id = "inst_" + sid + "_" + std::to_string(++ms);
  return id;
}

// One Unicode code point of `s` at `i` (advancing `i`); invalid bytes count
// as themselves.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  // The cast matters: a plain char may be signed, and a byte above 0x7F would then turn negative
  // and break the shifts and comparisons below.
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the number of bytes that follow: 110 means one, 1110 two, 11110 three. A
  // byte that fits none of these, such as a stray continuation byte, gets -1.
  int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
  // ASCII, stray bytes and a sequence cut off by the end of the string all leave here as one byte.
  // Advancing by one even then keeps the caller's loop moving, and the size test keeps the reads
  // below inside the string.
  if (extra <= 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
    ++i;
    return b;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // further bytes. For E4 BD A0 it leaves 0x4; adding six bits per byte gives 0x13D and then
  // 0x4F60.
  char32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Merges `update`'s keys over `target` (both maps), one level deep.
void merge_one_level(Json& target, const Json& update) {
  // A target that is not a map is reset to an empty one even when `update` turns out to be
  // unusable.
  if (!target.is_object()) target = Json::object();
  if (!update.is_object()) return;
  // Nested maps are replaced whole: merging {"a":{"y":2}} over {"a":{"x":1}} leaves {"a":{"y":2}}.
  // Keys absent from the update stay, and a null in the update is stored as null, so this cannot
  // remove a key.
  for (auto it = update.begin(); it != update.end(); ++it) target[it.key()] = it.value();
}

}  // namespace

// ---- models ----

std::vector<BodyField> strategy_switch_request_model() {
  // persist defaults to true, so a request that names only the strategy changes the saved
  // selection and not just the override.
  return {required_field("strategy_type", FieldType::text), defaulted_field("persist", FieldType::boolean, true)};
}
std::vector<BodyField> strategy_deploy_request_model() {
  // With activate defaulting to true, a plain deploy request also switches the signal generator to
  // the strategy.
  return {required_field("strategy_id", FieldType::text), defaulted_field("allocation", FieldType::number, 1.0),
          defaulted_field("activate", FieldType::boolean, true),
          defaulted_field("role", FieldType::text, "live_support"),
          defaulted_field("param_overrides", FieldType::object, Json::object())};
}
std::vector<BodyField> strategy_disable_request_model() {
  return {required_field("strategy_id", FieldType::text), defaulted_field("disabled", FieldType::boolean, true)};
}
std::vector<BodyField> strategy_undeploy_request_model() { return {required_field("strategy_id", FieldType::text)}; }
std::vector<BodyField> strategy_instance_action_request_model() {
  // Only the instance and the action are required, since the remaining fields are each read by a
  // single action: allocation, role or overrides.
  return {required_field("instance_id", FieldType::text), required_field("action", FieldType::text),
          optional_field("allocation", FieldType::number), optional_field("role", FieldType::text),
          defaulted_field("param_overrides", FieldType::object, Json::object())};
}
std::vector<BodyField> strategy_publish_request_model() {
  return {required_field("strategy_id", FieldType::text), defaulted_field("note", FieldType::text, "")};
}
std::vector<BodyField> strategy_rollback_request_model() {
  // Without target_version the handler sees an empty target and picks the last but one entry of
  // the version list.
  return {required_field("strategy_id", FieldType::text), optional_field("target_version", FieldType::text)};
}
std::vector<BodyField> strategy_template_request_model() {
  return {required_field("strategy_id", FieldType::text), required_field("template", FieldType::object)};
}
std::vector<BodyField> strategy_composite_create_request_model() {
  return {required_field("name", FieldType::text), required_field("components", FieldType::text_list)};
}

// ---- list, status, switch ----

std::string _strategy_deploy_guard(const Json& row) {
  // Returns the reason for refusing, or an empty text when deployment is allowed. A row without
  // review_status counts as pending and one without lifecycle_stage as marketplace, so a bare row
  // is refused. Both values are compared in lower case.
  const std::string review = base::to_lower(row_text_or(row, "review_status", "pending"));
  if (review != "approved") return "该策略尚未通过审核，不能直接部署";
  const std::string stage = base::to_lower(row_text_or(row, "lifecycle_stage", "marketplace"));
  if (stage != "full" && stage != "paper" && stage != "canary") return "该策略尚未晋级到 paper，不能直接部署";
  return {};
}

Json list_strategies() {
  // Reads without a transaction, as nothing is written back.
  const Json catalog = _strategy_catalog_from_state(_load_strategy_market_state());
  Json list = Json::array();
  for (auto it = catalog.begin(); it != catalog.end(); ++it) list.push_back(Json{{"id", it.key()}, {"name", it.value()}});
  return Json{{"strategies", std::move(list)}};
}

Json strategy_status() {
  try {
    Json runtime_status = positions::get_signal_generator_status();
    const Json catalog = _strategy_catalog_from_state(_load_strategy_market_state());
    // Stays in force when the effective config cannot be read, is not a map, or has a missing or
    // null strategy_type.
    std::string configured = "ema_macd";
    if (auto effective = base::read_bounded_json(core::effective_config_path());
        effective.value && effective.value->is_object()) {
      if (const Json* t = base::json_find(*effective.value, "strategy_type"); t && !t->is_null())
        configured = base::json_text(*t);
    }
    std::string name;
    // The name is looked up in the catalog first, then among the built-in strategies, and ends as
    // a fixed "unknown" text, so a configured strategy that has left the catalog still gets a
    // label.
    if (const Json* n = base::json_find(catalog, configured); n && n->is_string()) name = n->get<std::string>();
    if (name.empty()) name = builtin_strategy_name(configured);
    if (name.empty()) name = "未知";
    Json valid = Json::array();
    for (auto it = catalog.begin(); it != catalog.end(); ++it) valid.push_back(it.key());
    Json out = Json::object();
    out["success"] = true;
    out["configured_strategy"] = configured;
    out["configured_strategy_name"] = name;
    out["runtime_status"] = std::move(runtime_status);
    out["valid_strategies"] = std::move(valid);
    return out;
  } catch (const std::exception& e) {
    return lc_failure(e.what());
  }
}

// Makes `type` the active strategy. With persist the selection goes into the effective params and
// the override is cleared; without it only the override is set and the params stay untouched. The
// generator is reset after either choice. deploy_strategy calls this too, so its result shape,
// with success, error and runtime_status, has a caller inside the program.
Json switch_strategy(const Json& body) {
  const std::string type = body_text(body, "strategy_type");
  const bool persist = base::json_truthy(base::json_at(body, "persist"));
  const Json state = _load_strategy_market_state();
  const Json catalog = _strategy_catalog_from_state(state);
  // An unknown type is refused before anything is touched, and the valid ids go along so that the
  // client can offer them.
  if (!catalog.contains(type)) {
    Json valid = Json::array();
    for (auto it = catalog.begin(); it != catalog.end(); ++it) valid.push_back(it.key());
    Json out = lc_failure("未知策略类型: " + type);
    out["valid"] = std::move(valid);
    return out;
  }
  try {
    // Automatic selection is turned off first, for persistent and temporary switches alike, so
    // that it does not replace the strategy chosen here.
    positions::trader_api::set_auto_select_enabled(false);
    positions::trader_api::clear_strategy_cache();
    if (persist) {
      {
        // The inner block ends the transaction once the params are written, so the generator reset
        // below does not run under it.
        StrategyMarketTransaction txn;
        _update_effective_params_payload([&](Json& effective) {
          _apply_strategy_selection_to_effective(effective, type, row_copy(state, type));
          effective["strategy_switched_at"] = base::fmt_local_iso(base::now());
        });
      }
      // An override left from an earlier temporary switch is dropped, so that the selection just
      // saved is the one that counts.
      positions::set_strategy_override(std::nullopt);
    } else {
      positions::set_strategy_override(type);
    }
    // The reset has to follow the change of params or override, and the status is read only after
    // it, so that the answer describes the new generator. The call also yields the name of the
    // previous one for the message.
    const std::string previous = positions::reset_signal_generator();
    Json runtime_status = positions::get_signal_generator_status();
    Json out = Json::object();
    out["success"] = true;
    out["message"] = "策略已切换: " + previous + " → " + type;
    out["previous_generator"] = previous;
    out["new_strategy_type"] = type;
    out["new_strategy_name"] = catalog[type];
    out["runtime_status"] = std::move(runtime_status);
    out["persist"] = persist;
    out["persisted"] = persist;
    return out;
  } catch (const std::exception& e) {
    return lc_failure(e.what());
  }
}

// ---- deploy, disable, undeploy, instance actions ----

Json deploy_strategy(const Json& body) {
  const std::string sid = body_id(body, "strategy_id");
  const bool activate = base::json_truthy(base::json_at(body, "activate"));
  // The allocation is clamped once here; the instance, the recorded message and the later steps
  // share the resulting value.
  const double allocation = _clamp_allocation(base::json_at(body, "allocation"));
  std::string role = body_text(body, "role");
  if (base::trim(role).empty()) role = "live_support";
  const Json& overrides = base::json_at(body, "param_overrides");
  // Declared outside the transaction block because the message and the answer are built after it
  // has closed.
  std::size_t instance_count = 0;
  {
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    if (!_strategy_catalog_from_state(state).contains(sid)) return lc_failure("未知策略: " + sid);
    Json row = row_copy(state, sid);
    // A missing `enabled` means enabled; only a value that is present and falsy blocks the
    // deployment.
    if (const Json* enabled = base::json_find(row, "enabled"); enabled && !base::json_truthy(*enabled))
      return lc_failure("策略已停用，无法部署");
    if (std::string why = _strategy_deploy_guard(row); !why.empty()) return lc_failure(why);
    const std::string now = market_now_iso();
    // The promotion time is stamped once, on the first deploy at the paper stage, and an existing
    // stamp is kept. `row` is a copy, hence the assignment back into the state.
    if (base::to_lower(row_text(row, "lifecycle_stage")) == "paper" && row_text(row, "promoted_to_paper_at").empty()) {
      row["promoted_to_paper_at"] = now;
      row_of(state, sid) = row;
    }
    Json& instances = instances_of(state);
    Json inst = Json::object();
    inst["instance_id"] = new_instance_id(sid, instances);
    inst["strategy_id"] = sid;
    inst["strategy_name"] = _strategy_catalog_from_state(state)[sid];
    inst["strategy_version"] = row_text_or(row, "current_version", "1.0.0");
    inst["allocation"] = allocation;
    inst["status"] = activate ? "running" : "paused";
    inst["role"] = role;
    // Records which config revision was in effect at the moment of deployment.
    inst["config_revision"] = _effective_config_revision();
    inst["param_overrides"] = overrides.is_object() ? overrides : Json::object();
    // The instance carries its own copy of the template. Changing the strategy's template does not
    // reach it by itself: upsert_strategy_template, rollback_strategy and the restore_defaults
    // action each write the snapshot explicitly.
    const Json& tmpl = base::json_at(row, "template");
    inst["template_snapshot"] = tmpl.is_object() ? tmpl : Json::object();
    inst["deployed_at"] = now;
    inst["updated_at"] = now;
    inst["metadata"] = Json::object();
    instances.push_back(std::move(inst));
    // Taken after the append, this counts the instances of all strategies and not just those of
    // `sid`.
    instance_count = instances.size();
    // The save comes before the caches expire; in the other order a view could be rebuilt from the
    // old state and kept.
    _save_strategy_market_state(state);
    expire_strategy_view_caches();
  }
  Json runtime_status;
  // The block above has ended its transaction, which matters because switch_strategy opens one
  // itself when it persists.
  if (activate) {
    const Json switched = switch_strategy(Json{{"strategy_type", sid}, {"persist", true}});
    if (switched.value("success", false) != true) {
      std::string error = base::json_text(base::json_at(switched, "error"));
      return lc_failure(error.empty() ? "部署后激活失败" : error);
    }
    runtime_status = base::json_at(switched, "runtime_status");
  }
  lc_record("deploy", "策略已部署", lc_backticked(sid) + " 已进入运行实例，当前实例数 " + std::to_string(instance_count),
         "primary",
         Json{{"strategy_id", sid}, {"instance_count", instance_count}, {"allocation", allocation}, {"role", role},
              {"activate", activate}});
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "策略 " + sid + " 已部署并进入运行实例";
  out["instance_count"] = instance_count;
  out["scheduler"] = lc_saved_scheduler();
  if (activate) out["runtime_status"] = std::move(runtime_status);
  return out;
}

Json disable_strategy(const Json& body) {
  const std::string sid = body_id(body, "strategy_id");
  const bool disabled = base::json_truthy(base::json_at(body, "disabled"));
  Json remaining;
  {
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    if (!_strategy_catalog_from_state(state).contains(sid)) return lc_failure("未知策略: " + sid);
    row_of(state, sid)["enabled"] = !disabled;
    // Disabling also removes the strategy's instances. Enabling it again only sets the flag, so
    // the strategy has to be deployed anew to run.
    if (disabled) {
      Json kept = Json::array();
      for (const Json& inst : instances_of(state))
        if (instance_strategy(inst) != sid) kept.push_back(inst);
      state["runtime_instances"] = std::move(kept);
    }
    remaining = state["runtime_instances"];
    _save_strategy_market_state(state);
    expire_strategy_view_caches();
  }
  lc_record(disabled ? "disable" : "enable", "策略状态已更新",
         lc_backticked(sid) + (disabled ? " 已停用" : " 已重新启用"), disabled ? "warning" : "success",
         Json{{"strategy_id", sid}, {"enabled", !disabled}});
  Json out = Json::object();
  out["success"] = true;
  std::string message = disabled ? "策略已停用" : "策略已重新启用";
  if (disabled) {
    // The listed instance comes back with the next load; the user is told
    // where to remove it.
    for (const Json& entry : _load_enabled_active_instance_overrides())
      if (row_text(entry, "strategy_id") == sid) {
        message += "（config/active_instances.json 仍列出该策略，下次加载会重新部署并启用，请在该文件中移除）";
        break;
      }
  }
  out["message"] = message;
  out["strategy_id"] = sid;
  out["enabled"] = !disabled;
  out["scheduler"] = lc_saved_scheduler();
  out["runtime_instances"] = std::move(remaining);
  return out;
}

Json undeploy_strategy(const Json& body) {
  const std::string sid = body_id(body, "strategy_id");
  std::size_t removed = 0;
  Json remaining;
  {
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    if (!_strategy_catalog_from_state(state).contains(sid)) return lc_failure("未知策略: " + sid);
    Json kept = Json::array();
    for (const Json& inst : instances_of(state)) {
      if (instance_strategy(inst) == sid)
        ++removed;
      else
        kept.push_back(inst);
    }
    // Having nothing to remove is an error, returned before the stage or any other field is
    // changed.
    if (removed == 0) return lc_failure("策略 " + lc_backticked(sid) + " 当前没有已部署实例");
    Json& row = row_of(state, sid);
    const Json& promotion = base::json_at(row, "promotion_state");
    // The old promotion time is copied out as text first, because the assignment to
    // promotion_state below replaces the map that `promotion` refers to.
    const std::string promoted_at = row_text(promotion, "promoted_at");
    // Back at the marketplace stage the strategy fails _strategy_deploy_guard until it is promoted
    // again. Its review status is kept, so an approval survives the withdrawal.
    row["lifecycle_stage"] = "marketplace";
    row["promotion_state"] = Json{{"stage", "marketplace"},
                                  {"review_status", row_text_or(row, "review_status", "pending")},
                                  {"promoted_at", promoted_at}};
    row["updated_at"] = market_now_iso();
    // A copy of the finished row, handed to the history once the state has been saved, so the
    // history entry matches what was stored.
    const Json row_after = row;
    state["runtime_instances"] = kept;
    remaining = std::move(kept);
    _save_strategy_market_state(state);
    _sync_generated_history_entry(sid, row_after);
    expire_strategy_view_caches();
  }
  lc_record("undeploy", "策略已撤出部署",
         lc_backticked(sid) + " 已移出运行实例池，共撤出 " + std::to_string(removed) + " 个实例", "warning",
         Json{{"strategy_id", sid}, {"removed_instance_count", removed}, {"runtime_instance_count", remaining.size()}});
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "策略 " + sid + " 已撤出部署";
  out["strategy_id"] = sid;
  out["removed_instance_count"] = removed;
  out["runtime_instances"] = std::move(remaining);
  out["scheduler"] = lc_saved_scheduler();
  return out;
}

Json action_strategy_instance(const Json& body) {
  const std::string iid = body_id(body, "instance_id");
  // An empty id must not reach the search below: instances stored without an id read as empty text
  // too, and the first of them would match.
  if (iid.empty()) return lc_failure("缺少实例 ID");
  const std::string action = base::to_lower(base::trim(body_text(body, "action")));
  static const std::set<std::string> kActions = {"pause",     "resume",    "remove",          "allocation",
                                                 "role",      "overrides", "clear_overrides", "restore_defaults"};
  // Checked before the state is loaded. An action added to the chain below also has to be listed
  // here, and the other way round: a listed name without a branch would only refresh updated_at.
  if (!kActions.count(action)) return lc_failure("不支持的动作: " + action);
  Json remaining;
  {
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    Json& instances = instances_of(state);
    auto it = std::find_if(instances.begin(), instances.end(),
                           [&](const Json& inst) { return row_text(inst, "instance_id") == iid; });
    if (it == instances.end()) return lc_failure("未找到实例: " + iid);
    Json& inst = *it;
    if (action == "remove") {
      // Erasing invalidates both `it` and `inst`, so the update stamp is set in the other branch
      // alone.
      instances.erase(it);
    } else {
      if (action == "pause") {
        inst["status"] = "paused";
      } else if (action == "resume") {
        inst["status"] = "running";
      } else if (action == "allocation") {
        inst["allocation"] = _clamp_allocation(base::json_at(body, "allocation"));
      } else if (action == "role") {
        std::string role = base::trim(body_text(body, "role"));
        // A blank role keeps the one the instance has, and falls back to live_support only when it
        // has none.
        if (role.empty()) role = row_text_or(inst, "role", "live_support");
        inst["role"] = role;
      } else if (action == "overrides") {
        // Indexing creates a null value when the instance has no overrides yet, and
        // merge_one_level turns that into a map. New keys are added to the existing overrides;
        // clear_overrides is the way to drop them.
        merge_one_level(inst["param_overrides"], base::json_at(body, "param_overrides"));
      } else if (action == "clear_overrides") {
        inst["param_overrides"] = Json::object();
      } else if (action == "restore_defaults") {
        inst["param_overrides"] = Json::object();
        // Kept in a named local because `tmpl` refers into it.
        const Json strategy_row = row_copy(state, instance_strategy(inst));
        const Json& tmpl = base::json_at(strategy_row, "template");
        // A strategy without a template of its own leaves the instance on its present snapshot, so
        // that an empty map does not wipe it. The overrides are cleared in both cases.
        if (tmpl.is_object() && !tmpl.empty()) inst["template_snapshot"] = tmpl;
      }
      inst["updated_at"] = market_now_iso();
    }
    remaining = instances;
    _save_strategy_market_state(state);
    expire_strategy_view_caches();
  }
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "实例操作已执行: " + action;
  out["instance_id"] = iid;
  out["scheduler"] = lc_saved_scheduler();
  out["runtime_instances"] = std::move(remaining);
  return out;
}

// ---- versions, templates, composites ----

Json publish_strategy(const Json& body) {
  const std::string sid = body_id(body, "strategy_id");
  std::string note = body_text(body, "note");
  if (note.empty()) note = "manual publish";
  std::string version;
  std::size_t versions_count = 0;
  {
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    if (!_strategy_catalog_from_state(state).contains(sid)) return lc_failure("未知策略: " + sid);
    Json row = row_copy(state, sid);
    // The new number derives from current_version, with 1.0.0 as the base for a row that has none.
    version = _next_patch_version(row_text_or(row, "current_version", "1.0.0"));
    const std::string now = market_now_iso();
    // Indexing a row without versions yields null, which this replaces by an array so that the
    // append works.
    if (!row["versions"].is_array()) row["versions"] = Json::array();
    row["versions"].push_back(Json{{"version", version}, {"note", note}, {"published_at", now}});
    versions_count = row["versions"].size();
    row["current_version"] = version;
    if (row_text(row, "lifecycle_stage").empty()) row["lifecycle_stage"] = "marketplace";
    // Runs after current_version and the stage are set, since the row it returns replaces this one
    // and is what gets stored.
    row = _capture_strategy_template_version(row, version, note, now);
    row_of(state, sid) = row;
    // Paused instances are moved to the new version number as well. Their template_snapshot is
    // left alone, as publishing does not change the template.
    for (Json& inst : instances_of(state)) {
      if (instance_strategy(inst) != sid) continue;
      inst["strategy_version"] = version;
      inst["updated_at"] = now;
    }
    _save_strategy_market_state(state);
  }
  lc_record("publish", "策略发布完成", lc_backticked(sid) + " 已发布到版本 " + lc_backticked(version), "success",
         Json{{"strategy_id", sid}, {"version", version}, {"note", note}});
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "策略已发布新版本 " + version;
  out["strategy_id"] = sid;
  out["version"] = version;
  out["versions_count"] = versions_count;
  return out;
}

Json rollback_strategy(const Json& body) {
  const std::string sid = body_id(body, "strategy_id");
  const std::string target = base::trim(body_text(body, "target_version"));
  std::string version;
  {
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    if (!_strategy_catalog_from_state(state).contains(sid)) return lc_failure("未知策略: " + sid);
    Json row = row_copy(state, sid);
    const Json& versions = base::json_at(row, "versions");
    // The list includes the version in use, so at least two entries are needed for there to be one
    // to go back to.
    if (!versions.is_array() || versions.size() <= 1) return lc_failure("没有可回滚的历史版本");
    if (!target.empty()) {
      const bool known = std::any_of(versions.begin(), versions.end(),
                                     [&](const Json& v) { return row_text(v, "version") == target; });
      if (!known) return lc_failure("未找到目标版本: " + target);
      version = target;
    } else {
      // The choice goes by position in the list: with 1.0.0, 1.0.1 and 1.0.2 it is 1.0.1. The size
      // check above keeps the index from wrapping below zero.
      version = row_text_or(versions[versions.size() - 2], "version", "1.0.0");
    }
    row["current_version"] = version;
    // `chosen` is the template to restore. `newest_hot` remembers the latest hot update of the
    // same version, used only when no other capture of that version has a template.
    std::optional<Json> chosen;
    std::optional<Json> newest_hot;
    const Json& history = base::json_at(row, "template_versions");
    if (history.is_array()) {
      // Walks from the end of the history, so the last matching entry wins. If the entries for a
      // version are a publish followed by two hot updates, both updates are passed over and the
      // published template is restored.
      for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (row_text(*it, "version") != version) continue;
        const Json& tmpl = base::json_at(*it, "template");
        if (!tmpl.is_object() || tmpl.empty()) continue;
        if (base::to_lower(row_text(*it, "note")) != "template_hot_update") {
          chosen = tmpl;
          break;
        }
        if (!newest_hot) newest_hot = tmpl;
      }
    }
    if (!chosen) chosen = newest_hot;
    // Without a usable capture only the version number goes back; the row and its instances keep
    // their present templates.
    if (chosen) row["template"] = *chosen;
    row_of(state, sid) = row;
    const std::string now = market_now_iso();
    for (Json& inst : instances_of(state)) {
      if (instance_strategy(inst) != sid) continue;
      inst["strategy_version"] = version;
      if (chosen) inst["template_snapshot"] = *chosen;
      inst["updated_at"] = now;
    }
    _save_strategy_market_state(state);
  }
  lc_record("rollback", "策略版本已回滚", lc_backticked(sid) + " 已回滚到 " + lc_backticked(version), "warning",
         Json{{"strategy_id", sid}, {"version", version}, {"target_version", target}});
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "策略已回滚到 " + version;
  out["strategy_id"] = sid;
  out["version"] = version;
  return out;
}

Json upsert_strategy_template(const Json& body) {
  const std::string sid = body_id(body, "strategy_id");
  Json tmpl;
  Json refreshed = Json::array();
  std::size_t running = 0;
  {
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    if (!_strategy_catalog_from_state(state).contains(sid)) return lc_failure("未知策略: " + sid);
    // The template is normalised first, then given its taxonomy, and validated last, so the check
    // covers exactly what would be stored. A failure returns before any instance has been touched.
    tmpl = _apply_strategy_taxonomy_to_template(
        sid, _normalize_strategy_template_payload(base::json_at(body, "template")));
    if (auto why = _validate_strategy_template_payload(tmpl)) return lc_failure(*why);
    const std::string now = market_now_iso();
    for (Json& inst : instances_of(state)) {
      if (instance_strategy(inst) != sid) continue;
      // Paused instances receive the new snapshot too; the count of running ones only decides the
      // kind, colour and wording of the message.
      if (instance_running(inst)) ++running;
      inst["template_snapshot"] = tmpl;
      inst["updated_at"] = now;
      // An instance without an id is still updated but cannot be reported in the list.
      const std::string iid = row_text(inst, "instance_id");
      if (!iid.empty()) refreshed.push_back(iid);
    }
    Json row = row_copy(state, sid);
    row["template"] = tmpl;
    // The capture is filed under the current version without raising it. rollback_strategy
    // compares against this exact note to rank hot updates behind other captures, so the two texts
    // have to stay the same.
    row = _capture_strategy_template_version(row, row_text_or(row, "current_version", "1.0.0"),
                                             "template_hot_update", now);
    row_of(state, sid) = row;
    _save_strategy_market_state(state);
  }
  Json keys = Json::array();
  std::vector<std::string> sorted;
  for (auto it = tmpl.begin(); it != tmpl.end(); ++it) sorted.push_back(it.key());
  std::sort(sorted.begin(), sorted.end());
  for (auto& k : sorted) keys.push_back(k);
  std::string desc = lc_backticked(sid) + " 模板已保存";
  if (running > 0) desc += "，并对 " + std::to_string(running) + " 个运行实例完成热更新登记";
  lc_record(running > 0 ? "template_hot_update" : "template", "参数模板已更新", desc, running > 0 ? "primary" : "success",
         Json{{"strategy_id", sid}, {"template_keys", std::move(keys)}, {"running_instance_count", running},
              {"refreshed_instance_ids", refreshed}});
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "参数模板已保存";
  out["strategy_id"] = sid;
  out["template"] = std::move(tmpl);
  out["refreshed_instance_ids"] = std::move(refreshed);
  return out;
}

// Letters and digits are lower-cased and every other code point becomes one underscore; runs are
// not merged, so "A  B!" gives "a__b_", or "a__b" when trimmed. Trimming happens before the cut to
// max_chars, so a cut slug may still end in an underscore.
std::string market_name_slug(const std::string& name, std::size_t max_chars, bool trim_underscores) {
  std::string slug;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = next_code_point(name, i);
    if (base::is_letter_or_digit(cp))
      base::append_utf8(slug, base::lower_code_point(cp));
    else
      slug += '_';
  }
  if (trim_underscores) {
    // For a slug made of underscores alone the search finds nothing, and the result is empty
    // instead of a substring from an invalid position.
    const auto first = slug.find_first_not_of('_');
    slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('_') - first + 1);
  }
  return base::utf8_truncate(slug, max_chars);
}

std::string composite_strategy_slug(const std::string& name) {
  std::string slug = market_name_slug(name, 28, true);
  // A name such as "!!" leaves nothing after trimming, so the epoch seconds stand in for it.
  if (slug.empty()) slug = std::to_string(base::now_epoch_s());
  return "combo_" + slug;
}

Json create_strategy_composite(const Json& body) {
  const std::string name = base::trim(body_text(body, "name"));
  // Counts characters and not bytes, so a single Chinese character, three bytes long, is still too
  // short.
  if (base::utf8_length(name) < 2) return lc_failure("组合名称至少 2 个字符");
  std::vector<std::string> components;
  // Blank and repeated ids are dropped while the order of first mention is kept. The minimum of
  // two is tested afterwards, so naming the same strategy twice is refused.
  for (const Json& c : base::json_at(body, "components")) {
    const std::string id = c.is_string() ? base::trim(c.get<std::string>()) : std::string();
    if (!id.empty() && std::find(components.begin(), components.end(), id) == components.end())
      components.push_back(id);
  }
  if (components.size() < 2) return lc_failure("请至少选择 2 个策略组件");
  std::string sid;
  {
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    const std::string lowered = base::to_lower(name);
    // Names are compared in lower case against all strategies that have a stored row, composites
    // or not.
    for (const auto& [id, row] : strategies_of(state).items()) {
      (void)id;
      if (base::to_lower(row_text(row, "display_name")) == lowered) return lc_failure("组合名称已存在，请使用唯一名称");
    }
    const Json catalog = _strategy_catalog_from_state(state);
    std::vector<std::string> unknown;
    for (const auto& c : components)
      if (!catalog.contains(c)) unknown.push_back(c);
    if (!unknown.empty()) return lc_failure("存在未知组件: " + base::join(unknown, ", "));
    sid = composite_strategy_slug(name);
    // Different names can share a slug: "A B" and "A-B" both give combo_a_b. The second one gets
    // the epoch seconds appended, so the existing row is not overwritten.
    if (strategies_of(state).contains(sid) || catalog.contains(sid)) sid += "_" + std::to_string(base::now_epoch_s());
    const std::string now = market_now_iso();
    Json tmpl = _default_strategy_template(sid);
    tmpl["components"] = components;
    Json weights = Json::object();
    // Equal weights rounded to four places, so their sum may miss 1 slightly: three components get
    // 0.3333 each, 0.9999 together, and six get 0.1667 each, 1.0002 together.
    const double w = base::round_half_even(1.0 / static_cast<double>(components.size()), 4);
    for (const auto& c : components) weights[c] = w;
    tmpl["weights"] = std::move(weights);
    // The row is written without review_status and lifecycle_stage, which _strategy_deploy_guard
    // reads as pending and marketplace when they are absent.
    Json row = Json::object();
    row["display_name"] = name;
    row["enabled"] = true;
    row["is_composite"] = true;
    row["components"] = components;
    row["base_engine"] = "composite";
    row["template"] = std::move(tmpl);
    row["versions"] = Json::array({Json{{"version", "1.0.0"}, {"note", "composite created"}, {"published_at", now}}});
    row["current_version"] = "1.0.0";
    row["created_at"] = now;
    strategies_of(state)[sid] = std::move(row);
    _save_strategy_market_state(state);
  }
  Json out = Json::object();
  out["success"] = true;
  out["message"] = "组合策略已创建: " + name;
  out["strategy_id"] = sid;
  out["components"] = components;
  out["version"] = "1.0.0";
  return out;
}

// ---- routes ----

void mount_strategy_lifecycle_routes(Router& router) {
  // Both GET handlers read stored state on each request, so they are registered as blocking.
  router.get("/api/strategy/list", [](const HttpRequest&) { return HttpResponse::json(list_strategies()); }, {},
             RouteRun::blocking);
  router.get("/api/strategy/status", [](const HttpRequest&) { return HttpResponse::json(strategy_status()); }, {},
             RouteRun::blocking);
  // A row of the route table: the path, the handler that turns a body into an answer, and the
  // function that builds the field model. A new POST route with this shape needs only another row.
  struct Entry {
    const char* path;
    Json (*handler)(const Json&);
    std::vector<BodyField> (*model)();
  };
  const Entry entries[] = {
      {"/api/strategy/switch", switch_strategy, strategy_switch_request_model},
      {"/api/strategy/deploy", deploy_strategy, strategy_deploy_request_model},
      {"/api/strategy/disable", disable_strategy, strategy_disable_request_model},
      {"/api/strategy/undeploy", undeploy_strategy, strategy_undeploy_request_model},
      {"/api/strategy/instance/action", action_strategy_instance, strategy_instance_action_request_model},
      {"/api/strategy/publish", publish_strategy, strategy_publish_request_model},
      {"/api/strategy/rollback", rollback_strategy, strategy_rollback_request_model},
      {"/api/strategy/template", upsert_strategy_template, strategy_template_request_model},
      {"/api/strategy/composite/create", create_strategy_composite, strategy_composite_create_request_model},
  };
  for (const Entry& e : entries) {
    // Copied out of the table because the lambda outlives this function, while `entries` and `e`
    // do not.
    auto handler = e.handler;
    // The body is dereferenced without a test: handlers rely on post_model to have checked it
    // against the model passed here, so a route mounted without a model could not use this lambda.
    router.post_model(e.path, [handler](const HttpRequest& r) { return HttpResponse::json(handler(*r.json)); },
                      e.model());
  }
}

}  // namespace pelmora::dashboard
