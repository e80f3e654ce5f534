#pragma once
// The strategy lifecycle routes: list the strategies and read the configured
// one, switch the configured strategy, deploy a strategy as a runtime
// instance, pause, resume, re-weight or remove instances, disable and
// undeploy strategies, publish and roll back versions, edit a strategy's
// runtime template and create composite strategies.
//
// Every change runs inside the store's exclusive transaction (load, check,
// change, save with its scheduler sync), then records the system message
// (source "strategy_marketplace") after the transaction. The pipeline picks
// the change up from the unified strategy state and effective params on its
// next cycle. Refusals answer {success: false, error} before anything is
// written; ids from the request are trimmed (the switch takes its type as
// sent). Bodies are the declared models below, refused with 422 by the
// router when they do not fit.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

// The request-body models of the routes.
std::vector<BodyField> strategy_switch_request_model();         // StrategySwitchRequest
std::vector<BodyField> strategy_deploy_request_model();         // StrategyDeployRequest
std::vector<BodyField> strategy_disable_request_model();        // StrategyDisableRequest
std::vector<BodyField> strategy_undeploy_request_model();       // StrategyUndeployRequest
std::vector<BodyField> strategy_instance_action_request_model();  // StrategyInstanceActionRequest
std::vector<BodyField> strategy_publish_request_model();        // StrategyPublishRequest
std::vector<BodyField> strategy_rollback_request_model();       // StrategyRollbackRequest
std::vector<BodyField> strategy_template_request_model();       // StrategyTemplateRequest
std::vector<BodyField> strategy_composite_create_request_model();  // StrategyCompositeCreateRequest

// Empty when the row may be deployed, else the refusal text.
std::string _strategy_deploy_guard(const Json& row);

// GET /api/strategy/list: {strategies: [{id, name}]} in catalogue order.
Json list_strategies();
// GET /api/strategy/status.
Json strategy_status();

// The handlers, each taking the body as the model filled it.
Json switch_strategy(const Json& body);
Json deploy_strategy(const Json& body);
Json disable_strategy(const Json& body);
Json undeploy_strategy(const Json& body);
Json action_strategy_instance(const Json& body);
Json publish_strategy(const Json& body);
Json rollback_strategy(const Json& body);
Json upsert_strategy_template(const Json& body);
Json create_strategy_composite(const Json& body);

// The composite id a name slugs to ("Trend Mix A" → "combo_trend_mix_a"),
// before the uniqueness suffix.
std::string composite_strategy_slug(const std::string& name);
// A name as an id part: each letter or digit of any script (ASCII lower-cased),
// every other character "_"; leading and trailing "_" removed when
// `trim_underscores`; cut to `max_chars` characters.
std::string market_name_slug(const std::string& name, std::size_t max_chars, bool trim_underscores);

void mount_strategy_lifecycle_routes(Router& router);

}  // namespace pelmora::dashboard
