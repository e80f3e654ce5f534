#pragma once
// Provider administration: list providers with masked keys, add or update a
// provider, clear one, bind roles to models, probe a provider with a real
// request, and the handlers of the `/api/v2` provider routes and the older
// agent-model and provider routes, as plain functions from a request to a
// JSON answer (the dashboard mounts them).
//
// Files written (configuration folder): `llm_providers.json`,
// `custom_providers.json` and the agent gateway's `openclaw.json` (keys: mode
// 0600, `.bak` 0600), and `agent_models.json`. Every write is a locked
// read-modify-write across processes (core/provider_keys.hpp). A key leaves
// here only masked and is never logged; a save whose write did not land
// answers `success` false and leaves the file as it was. No operation throws
// to its route: invalid input and failures come back as `success` false.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::llm {

// {success true, providers [{name, baseUrl, api, apiKey (masked), hasKey,
// models, custom, hasOverride}]}.
Json list_providers();
// {success, message | error}.
Json save_provider(const std::string& name, const std::string& base_url, const std::string& api,
                   const std::string& api_key, const Json& models);
// {success, message | error}: clears the key of a system provider, removes
// a custom one.
Json delete_provider(const std::string& name);
// "provider/model" ids every configured provider offers, first seen kept.
std::vector<std::string> read_allowed_models();
// {success, message | error, valid_models}: validates and replaces the
// binding file whole.
Json save_agent_models(const Json& agents);
// The live probe of a provider's settings {baseUrl, apiKey, api, models};
// stores nothing.
Json test_provider(const Json& body);

// ---- route handlers ----

struct ProviderRouteRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string path;    // without the query
  std::string body;
};

struct ProviderRouteAnswer {
  int status = 200;  // 422 only for a body that is not the JSON type the route takes
  Json body;
};

// The answer of the provider route `request` names; absent for any other
// route. Routes: GET/POST /api/v2/providers, DELETE /api/v2/providers/{name},
// POST /api/v2/providers/test, GET/POST /api/v2/agent_models,
// GET /api/v2/metrics, and the older GET/POST /api/agent_models,
// GET/POST /api/providers, DELETE /api/providers/{name}.
std::optional<ProviderRouteAnswer> handle_provider_route(const ProviderRouteRequest& request);

// The handlers one by one (bodies already parsed).
Json v2_get_providers();
Json v2_get_agent_models();
Json v2_get_metrics();
Json legacy_get_agent_models();
Json legacy_post_agent_models(const Json& body);
Json legacy_post_providers(const Json& body);
Json legacy_delete_provider(const std::string& name);

}  // namespace pelmora::llm
