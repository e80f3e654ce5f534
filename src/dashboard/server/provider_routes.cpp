/*
 * Mounts the HTTP routes for model providers, role bindings and the learning page, keeping no
 * state of its own. Handlers pass the work to the `llm` and `core` layers and turn exceptions into
 * a JSON body that carries the error, so the front end learns of a failure from the body. The
 * `/api/v2` routes differ: one handler forwards the request to a dispatcher and passes on the
 * status code it returns.
 */
#include "dashboard/server/provider_routes.hpp"

#include <string>

#include "base/bounded_json.hpp"
#include "base/text.hpp"
#include "core/learning_store.hpp"
#include "llm/llm_config.hpp"
#include "llm/provider_admin.hpp"

namespace pelmora::dashboard {

namespace {

// Matches anywhere in the name, so `api_key` and `accessToken` count, and so does `max_tokens`.
bool secret_field_name(const std::string& name) {
  const std::string lower = base::to_lower(name);
  for (const char* word : {"key", "token", "secret", "password"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

Json provider_failed(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// The providers file as the gateway's reader finds it, keys masked.
Json llm_providers_payload() {
  const auto read = base::read_bounded_json(llm::llm_providers_path());
  if (read.value && read.value->is_object())
    return Json{{"success", true}, {"providers", mask_secret_fields(*read.value)}};
  // A missing file, invalid JSON and valid JSON that is not an object all read as an empty
  // provider map with `success` true. Other faults, such as a breached limit, are reported with
  // their error.
  if (read.fault != base::JsonFault::missing && read.fault != base::JsonFault::none && read.fault != base::JsonFault::invalid)
    return Json{{"success", false}, {"providers", Json::object()}, {"error", read.error}};
  return Json{{"success", true}, {"providers", Json::object()}};
}

Json provider_entry_answer(const std::string& raw_name) {
  // Only the requested name is trimmed; the comparison with the listed names is exact, including
  // case.
  const std::string name = base::trim(raw_name);
  const Json listed = llm::list_providers();
  const Json* providers = base::json_find(listed, "providers");
  if (providers && providers->is_array())
    for (const Json& p : *providers)
      if (p.is_object() && base::json_text_or(p, "name") == name) return Json{{"success", true}, {"provider", p}};
  return provider_failed("供应商 " + name + " 不存在");
}

// `failure_shape` holds the keys a caller expects even on failure: with {"providers": []} an
// exception yields that empty list plus `success` false and the error text.
HttpResponse provider_guarded(const std::function<Json()>& answer, const Json& failure_shape = Json::object()) {
  try {
    return HttpResponse::json(answer());
  } catch (const std::exception& e) {
    Json out = failure_shape;
    out["success"] = false;
    out["error"] = e.what();
    return HttpResponse::json(out);
  }
}

HttpResponse lesson_action_answer(const HttpRequest& r, bool apply) {
  const Json* v = r.json && r.json->is_object() ? base::json_find(*r.json, "lesson_type") : nullptr;
  // An absent body, one that is not an object, a non-text `lesson_type` and a blank one all end as
  // an empty string and get the same answer.
  const std::string type = v && v->is_string() ? base::trim(v->get<std::string>()) : std::string();
  if (type.empty()) return HttpResponse::json(provider_failed("lesson_type 不能为空"));
  return provider_guarded([&] {
    const bool ok = apply ? core::get_brain().apply_lesson(type) : core::get_brain().dismiss_lesson(type);
    return ok ? Json{{"success", true}, {"error", ""}} : provider_failed("lesson 不存在或更新失败");
  });
}

}  // namespace

// Builds a masked copy by recursion and leaves `doc` untouched. Lists keep their order, and
// scalars reached by the recursion come back unchanged.
Json mask_secret_fields(const Json& doc) {
  if (doc.is_array()) {
    // Starting from an explicit array keeps an empty list as `[]`; a default-constructed value
    // would come out as `null`.
    Json out = Json::array();
    for (const Json& v : doc) out.push_back(mask_secret_fields(v));
    return out;
  }
  if (!doc.is_object()) return doc;
  Json out = Json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Only text is masked here, so a numeric `max_tokens` of 4096 stays readable despite its name.
    if (it.value().is_string() && secret_field_name(it.key()))
      out[it.key()] = llm::mask_key(it.value().get<std::string>());
    else
      out[it.key()] = mask_secret_fields(it.value());
  }
  return out;
}

void mount_provider_and_learning_routes(Router& router, bool frontend_present) {
  if (!frontend_present) return;
  router.get(
      "/api/agent_models",
      [](const HttpRequest&) {
        // Has its own catch because its error text carries a prefix, which `provider_guarded` does
        // not add.
        try {
          return HttpResponse::json(llm::legacy_get_agent_models());
        } catch (const std::exception& e) {
          return HttpResponse::json(Json{{"success", false},
                                         {"agents", Json::array()},
                                         {"available_models", Json::array()},
                                         {"error", std::string("load_agent_models failed: ") + e.what()}});
        }
      },
      {}, RouteRun::blocking);
  // Through the gateway's locked writer: concurrent writes both land.
  router.post(
      "/api/agent_models", [](const HttpRequest& r) { return provider_guarded([&] { return llm::legacy_post_agent_models(*r.json); }); },
      BodyShape::object_or_list, RouteRun::blocking);
  router.get(
      "/api/llm_providers",
      [](const HttpRequest&) { return provider_guarded(llm_providers_payload, Json{{"providers", Json::object()}}); }, {},
      RouteRun::blocking);
  router.get(
      "/api/providers", [](const HttpRequest&) { return provider_guarded(llm::list_providers, Json{{"providers", Json::array()}}); },
      {}, RouteRun::blocking);
  // The handler dereferences `r.json` without a check and relies on the declared body shape for a
  // parsed body; loosening that shape needs a check here.
  router.post(
      "/api/providers", [](const HttpRequest& r) { return provider_guarded([&] { return llm::legacy_post_providers(*r.json); }); },
      BodyShape::object, RouteRun::blocking);
  router.get(
      "/api/providers/{provider_name}",
      [](const HttpRequest& r) {
        return provider_guarded([&] { return provider_entry_answer(r.arg("provider_name").get<std::string>()); });
      },
      {}, RouteRun::blocking);
  // The route is filled by position, so the empty braces must stay to hold the places of the
  // fields between the handler and the run mode.
  router.add(Route{"DELETE", "/api/providers/{provider_name}",
                   [](const HttpRequest& r) {
                     return provider_guarded(
                         [&] { return llm::legacy_delete_provider(r.arg("provider_name").get<std::string>()); });
                   },
                   {}, BodyShape::none, {}, RouteRun::blocking});
  router.get(
      "/api/learning/dashboard",
      [](const HttpRequest&) {
        // Failure is signalled by `available` here, not by the `success` flag of the provider
        // routes.
        try {
          return HttpResponse::json(core::get_brain().build_learning_dashboard());
        } catch (const std::exception& e) {
          return HttpResponse::json(Json{{"available", false}, {"error", e.what()}});
        }
      },
      {}, RouteRun::blocking);
  // The body is optional, so a request without one still reaches the handler and is told that
  // `lesson_type` is missing.
  router.post("/api/learning/lessons/apply", [](const HttpRequest& r) { return lesson_action_answer(r, true); },
              BodyShape::optional_object, RouteRun::blocking);
  router.post("/api/learning/lessons/dismiss", [](const HttpRequest& r) { return lesson_action_answer(r, false); },
              BodyShape::optional_object, RouteRun::blocking);
}

bool mount_v2_provider_routes(Router& router) {
  const auto handler = [](const HttpRequest& r) {
    // An empty result means the dispatcher has no answer for this method and path, which becomes a
    // 404.
    auto answer = llm::handle_provider_route(llm::ProviderRouteRequest{r.method, r.path, r.body});
    if (!answer) return HttpResponse::detail(404, "Not Found");
    return HttpResponse::json(answer->body, answer->status);
  };
  // One handler serves the three methods; the dispatcher tells them apart by `r.method`.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Route route;
    route.method = method;
    // The captured `rest` is not read: the handler passes on the whole `r.path`.
    route.pattern = "/api/v2/{rest:path}";
    route.handler = handler;
    route.run = RouteRun::blocking;
    router.mount(route);
  }
  return true;
}

}  // namespace pelmora::dashboard
