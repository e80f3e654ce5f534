#include "dashboard/server/runtime_routes.hpp"

#include "dashboard/status/runtime_observability.hpp"
#include "dashboard/status/runtime_evaluation.hpp"
#include "dashboard/status/runtime_operations.hpp"

namespace pelmora::dashboard {

void mount_runtime_routes(Router& router) {
  install_runtime_observability_hooks();
  router.get(
      "/api/runtime/observability",
      [](const HttpRequest& r) {
        return HttpResponse::json(get_runtime_observability(r.arg("force_refresh").get<bool>()));
      },
      {QueryParam{"force_refresh", ParamType::boolean, "false"}}, RouteRun::blocking);
  router.get(
      "/api/strategy/runtime/instances",
      [](const HttpRequest& r) { return HttpResponse::json(list_runtime_instances(r.arg("force_refresh").get<bool>())); },
      {QueryParam{"force_refresh", ParamType::boolean, "false"}}, RouteRun::blocking);
  router.get(
      "/api/workbench/strategy",
      [](const HttpRequest& r) { return HttpResponse::json(get_strategy_workbench(r.arg("force_refresh").get<bool>())); },
      {QueryParam{"force_refresh", ParamType::boolean, "false"}}, RouteRun::blocking);
  router.get(
      "/api/workbench/strategy/marketplace",
      [](const HttpRequest& r) {
        return HttpResponse::json(get_strategy_workbench_marketplace(r.arg("force_refresh").get<bool>()));
      },
      {QueryParam{"force_refresh", ParamType::boolean, "false"}}, RouteRun::blocking);
  router.get("/api/strategy/runtime/evaluate",
             [](const HttpRequest&) { return HttpResponse::json(get_runtime_ai_evaluation()); });
  router.post(
      "/api/strategy/runtime/evaluate",
      [](const HttpRequest& r) {
        // The goal is an optional text; any other kind is refused.
        std::string goal;
        if (r.json && r.json->is_object()) {
          const Json* g = base::json_find(*r.json, "goal");
          if (g && !g->is_null() && !g->is_string())
            return HttpResponse::json(Json{{"detail", Json::array({Json{{"type", "string_type"},
                                                                         {"loc", Json::array({"body", "goal"})},
                                                                         {"msg", "Input should be a valid string"},
                                                                         {"input", *g}}})}},
                                      422);
          if (g && g->is_string()) goal = g->get<std::string>();
        }
        return HttpResponse::json(post_runtime_ai_evaluation(goal));
      },
      BodyShape::optional_object, RouteRun::blocking);
}

}  // namespace pelmora::dashboard
