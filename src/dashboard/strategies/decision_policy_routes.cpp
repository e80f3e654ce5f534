/*
 * Reads the decision policy from the market state and applies partial changes to it. An update
 * first collects the sent profile and sections, then settles the minimum confidence in the rule
 * files, and only then merges into the stored policy under the market transaction. The normalised
 * result is saved, copied into the agent contract and returned, so these three carry the same
 * policy. The saved scheduler settings come from the effective parameters, not from the market
 * state, and are only reported.
 */
#include "dashboard/strategies/decision_policy_routes.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "dashboard/strategies/market_policy.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/marketplace_stages.hpp"
#include "dashboard/strategies/runtime_params.hpp"
#include "market/agent_decision_contract.hpp"

namespace pelmora::dashboard {

namespace {

// Drives both the request model and the merge in the update, so a section added here is accepted
// and stored alike.
constexpr const char* kPolicySections[] = {"macro", "interpreter", "risk", "execution", "router", "session_scheduler"};

Json dp_saved_scheduler() {
  const Json payload = _load_effective_params_payload();
  const Json& s = base::json_at(payload, "runtime_scheduler");
  return s.is_object() ? s : Json::object();
}

}  // namespace

std::vector<BodyField> strategy_decision_policy_request_model() {
  std::vector<BodyField> model{optional_field("profile", FieldType::text)};
  for (const char* section : kPolicySections) model.push_back(defaulted_field(section, FieldType::object, Json::object()));
  return model;
}

double _persist_panel_min_confidence_threshold(const Json& value) {
  // Normalised before either file is touched, so a value that throws here leaves both files as
  // they were.
  const double threshold = core::normalize_min_confidence_threshold(value);
  update_rule_file(core::override_config_path(), [&](Json& stored) {
    // The override file holds the same threshold twice: 0.65 is stored as 65.0 percent here and as
    // the ratio 0.65 below.
    stored["min_confidence"] = base::round_half_even(threshold * 100.0, 1);
    stored["min_confidence_threshold"] = threshold;
  });
  // The installation's copy seeds a missing storage copy but is never
  // rewritten itself.
  update_rule_file(
      strategy_rules_write_file(),
      [&](Json& rules) {
        if (!rules.contains("position_sizing")) rules["position_sizing"] = Json::object();
        // Indexing creates a missing `risk_governor` as null, so this one test covers both a
        // missing and a mistyped section.
        if (!rules["risk_governor"].is_object()) rules["risk_governor"] = Json::object();
        rules["risk_governor"]["min_confidence"] = threshold;
        rules["last_updated"] = market_now_iso();
      },
      _strategy_rules_file());
  return threshold;
}

Json get_strategy_decision_policy() {
  const Json state = _load_strategy_market_state();
  return Json{{"success", true},
              {"decision_policy", _normalize_decision_policy(base::json_at(state, "decision_policy"))},
              {"scheduler", dp_saved_scheduler()}};
}

Json update_strategy_decision_policy(const Json& body) {
  Json update = Json::object();
  if (const Json* profile = base::json_find(body, "profile"); profile && !profile->is_null())
    update["profile"] = *profile;
  for (const char* section : kPolicySections) update[section] = base::json_map_at(body, section);
  // The normalised ratio replaces the sent value, so a sent 65 reaches the policy as 0.65,
  // matching the rule files. This runs before the transaction opens, and an exception here leaves
  // the market state unread and unchanged.
  if (const Json* confidence = base::json_find(update["execution"], "min_confidence"))
    update["execution"]["min_confidence"] = _persist_panel_min_confidence_threshold(*confidence);

  Json policy;
  Json scheduler;
  {
    // The state is loaded inside the transaction so that load, merge and save form one step
    // against other market saves.
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    policy = _normalize_decision_policy(base::json_at(state, "decision_policy"));
    for (auto it = update.begin(); it != update.end(); ++it) {
      if (it.value().is_object()) {
        Json& section = policy[it.key()];
        if (!section.is_object()) section = Json::object();
        // Sections merge key by key: sending one key of `risk` changes that key and keeps its
        // neighbours, and an empty section changes nothing.
        for (auto kv = it.value().begin(); kv != it.value().end(); ++kv) section[kv.key()] = kv.value();
      } else {
        policy[it.key()] = it.value();
      }
    }
    // Normalised a second time because the merge has just brought in raw values from the request.
    policy = _normalize_decision_policy(policy);
    state["decision_policy"] = policy;
    _save_strategy_market_state(state);
    scheduler = dp_saved_scheduler();
  }
  // Reached only after the save has returned and the transaction has closed, so an exception
  // during the save leaves the contract as it was.
  market::update_decision_policy_contract(policy, "gui_backend");
  return Json{{"success", true},
              {"decision_policy", policy},
              {"scheduler", scheduler},
              {"message", "多 agent 与多策略协同配置已更新"}};
}

void mount_decision_policy_routes(Router& router) {
  router.get("/api/strategy/decision_policy",
             [](const HttpRequest&) { return HttpResponse::json(get_strategy_decision_policy()); }, {},
             RouteRun::blocking);
  router.post_model(
      "/api/strategy/decision_policy",
      [](const HttpRequest& r) { return HttpResponse::json(update_strategy_decision_policy(*r.json)); },
      strategy_decision_policy_request_model());
}

}  // namespace pelmora::dashboard
