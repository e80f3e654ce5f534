/*
 * Registers the runtime and workbench views on the router and supplies the health center with
 * facts about the server. The cached views share one shape: a force_refresh flag is passed to the
 * view's reader, and the same flag marks the requests meant for the worker pool. The evaluation
 * pair differs by method: GET is declared inline, while POST takes an optional goal and is
 * declared blocking. The health facts are gathered by a callback, not at registration.
 */
#include "dashboard/server/runtime_routes.hpp"

#include "base/json.hpp"
#include "dashboard/server/settings_routes.hpp"
#include "dashboard/status/runtime_evaluation.hpp"
#include "dashboard/status/runtime_health.hpp"
#include "dashboard/status/runtime_observability.hpp"
#include "dashboard/status/runtime_operations.hpp"

namespace pelmora::dashboard {

namespace {

// Anything but a plain "no" in `force_refresh` (a build, or a value the
// router refuses) goes to the worker pool; a cached read answers inline.
bool asks_for_build(const HttpRequest& r) {
  // Reads the raw query text, because the typed args are filled only in run. "0" parses to false
  // and stays inline, while "maybe" parses to no value, which differs from false and so counts as
  // a build.
  const auto it = r.query.find("force_refresh");
  return it != r.query.end() && boolean_from_text(it->second) != false;
}

// A cached view: inline unless forced.
void mount_cached_view(Router& router, const char* path, Json (*read)(bool)) {
  Route route;
  route.method = "GET";
  route.pattern = path;
  route.query = {QueryParam{"force_refresh", ParamType::boolean, "false"}};
  route.run = RouteRun::inline_io;
  route.blocking_when = asks_for_build;
  route.handler = [read](const HttpRequest& r) { return HttpResponse::json(read(r.arg("force_refresh").get<bool>())); };
  router.add(std::move(route));
}

// A cached view answered as its stored text.
void mount_cached_text_view(Router& router, const char* path, std::shared_ptr<const std::string> (*read)(bool)) {
  Route route;
  route.method = "GET";
  route.pattern = path;
  route.query = {QueryParam{"force_refresh", ParamType::boolean, "false"}};
  route.run = RouteRun::inline_io;
  route.blocking_when = asks_for_build;
  route.handler = [read](const HttpRequest& r) {
    // `read` must return a non-null pointer; the text is copied into the response, so the shared
    // string is not altered.
    return HttpResponse::json_text(*read(r.arg("force_refresh").get<bool>()));
  };
  router.add(std::move(route));
}

}  // namespace

void mount_runtime_routes(Router& router) {
  install_runtime_observability_hooks();
  mount_cached_view(router, "/api/runtime/observability", get_runtime_observability);
  mount_cached_text_view(router, "/api/strategy/runtime/instances", list_runtime_instances_text);
  mount_cached_text_view(router, "/api/workbench/strategy", get_strategy_workbench_text);
  mount_cached_text_view(router, "/api/workbench/strategy/marketplace", get_strategy_workbench_marketplace_text);
  router.get("/api/strategy/runtime/evaluate",
             [](const HttpRequest&) { return HttpResponse::json(get_runtime_ai_evaluation()); });
  router.post(
      "/api/strategy/runtime/evaluate",
      [](const HttpRequest& r) {
        // The goal is an optional text; any other kind is refused.
        std::string goal;
        // A blank body arrives as JSON null, not an object, and leaves the goal empty.
        if (r.json && r.json->is_object()) {
          const Json* g = base::json_find(*r.json, "goal");
          // The route declares no model, so the type is checked by hand: null and an absent key
          // both mean no goal, while a goal of 5 gets a 422 in the router's own form.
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

void install_runtime_health_facts(std::shared_ptr<const FrontendSetup> frontend, bool live_channel) {
  // The callback holds its own reference to the setup, which must not be null, and a fixed copy of
  // live_channel.
  set_health_facts_provider([frontend, live_channel] {
    HealthCenterFacts facts;
    facts.realtime_channel = live_channel;
    try {
      const Json info = build_info_payload(*frontend);
      facts.entry_asset = base::json_text(base::json_at(base::json_map_at(info, "frontend"), "entryAsset"));
      facts.app_version = base::json_text(base::json_at(base::json_map_at(info, "backend"), "appVersion"));
    } catch (const std::exception&) {
      // Unknown build information: the version check warns.
    }
    // A separate try, so that a failure in the build information does not keep the key check from
    // running.
    try {
      facts.provider_key_configured = base::json_truthy(base::json_at(api_key_status(), "configured"));
    } catch (const std::exception&) {
      facts.provider_key_configured = false;
    }
    return facts;
  });
}

}  // namespace pelmora::dashboard
