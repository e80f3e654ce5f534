/*
 * Exercises the router without a socket: requests are built by hand, dispatched, and judged by the
 * status and body that come back. Most routes share a handler that echoes the typed arguments and
 * the parsed body, so a 200 answer shows exactly what the router handed over, and a 422 shows that
 * it refused the request. A common sample router ends in a catch-all, which the tests on matching
 * order rely on; others build a plain router to see the behaviour without it.
 */
#include "dashboard/server/router.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// The target has to be set before parse_target runs, since that call works on the request itself.
// Dispatch takes such a request as a named object, which is why the tests keep it in a variable.
HttpRequest request(std::string method, std::string target, std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  parse_target(r);
  return r;
}

// Arguments are dereferenced unchecked, so this handler must be reached through dispatch, which
// fills them in. A body may be absent and is then echoed as null.
HttpResponse echo_args(const HttpRequest& r) {
  Json out = Json::object();
  out["args"] = *r.args;
  out["json"] = r.json ? *r.json : Json();
  return HttpResponse::json(out);
}

// Defaults are written as text and converted like a query value: "80" arrives as the number 80.
// The catch-all is added last because routes are tried in registration order; placed earlier, it
// would take every GET.
Router sample_router() {
  Router router;
  router.get("/api/system_messages", echo_args, {{"limit", ParamType::integer, "80"}});
  router.get("/api/training_status", echo_args, {{"force_refresh", ParamType::boolean, "false"}});
  router.get("/api/logs/{log_type}", echo_args, {{"lines", ParamType::integer, "50"}});
  // The three body shapes differ in what they let through: object needs a body, optional_object
  // also accepts none, and object_or_list takes a list as long as its elements are objects.
  router.post("/api/settings/apikey", echo_args, BodyShape::object);
  router.post("/api/diagnostics/export", echo_args, BodyShape::optional_object);
  router.post("/api/agent_models", echo_args, BodyShape::object_or_list);
  // Throws on purpose, to show that a handler's exception becomes a 500 answer instead of leaving
  // dispatch.
  router.get("/api/boom", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("disk gone"); });
  Route catch_all;
  catch_all.method = "GET";
  catch_all.pattern = "/{catchall:path}";
  // Marks the route as the fallback in addition to its pattern, so that a route mounted later can
  // still be placed ahead of it.
  catch_all.catch_all = true;
  catch_all.handler = echo_args;
  router.add(std::move(catch_all));
  return router;
}

TEST(Router, ParametersAndBodiesAreTypedOrRefusedBeforeTheHandler) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* want;  // the answer's JSON (422: the first misfit's type)
  };
  const Case cases[] = {
      {"GET", "/api/system_messages", "", 200, R"({"args":{"limit":80},"json":null})"},
      {"GET", "/api/system_messages?limit=12", "", 200, R"({"args":{"limit":12},"json":null})"},
      {"GET", "/api/system_messages?limit=abc", "", 422, "int_parsing"},
      {"GET", "/api/system_messages?limit=1.5", "", 422, "int_parsing"},
      {"GET", "/api/training_status?force_refresh=TRUE", "", 200, R"({"args":{"force_refresh":true},"json":null})"},
      {"GET", "/api/training_status?force_refresh=maybe", "", 422, "bool_parsing"},
      {"GET", "/api/logs/daemon?lines=5", "", 200, R"({"args":{"log_type":"daemon","lines":5},"json":null})"},
      {"POST", "/api/settings/apikey", R"({"key":"密钥","n":30.0})", 200,
       R"({"args":{},"json":{"key":"密钥","n":30.0}})"},
      {"POST", "/api/settings/apikey", R"([{"key":"x"}])", 422, "dict_type"},
      {"POST", "/api/settings/apikey", "", 422, "missing"},
      {"POST", "/api/settings/apikey", "{not json", 422, "json_invalid"},
      {"POST", "/api/diagnostics/export", "", 200, R"({"args":{},"json":null})"},
      {"POST", "/api/diagnostics/export", "7", 422, "dict_type"},
      {"POST", "/api/agent_models", R"([{"a":1},{"b":2}])", 200, R"({"args":{},"json":[{"a":1},{"b":2}]})"},
      {"POST", "/api/agent_models", R"([{"a":1},3])", 422, "model_type"},
  };
  Router router = sample_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    HttpRequest r = request(c.method, c.target, c.body);
    HttpResponse res = router.dispatch(r);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      // The text is compared, not the parsed JSON, so key order and number form count too: 30.0
      // must not come back as 30.
      EXPECT_EQ(res.body, c.want);
    } else {
      // Errors arrive as a list under "detail"; its first entry names the kind of misfit.
      Json body = Json::parse(res.body);
      EXPECT_EQ(body["detail"][0]["type"], c.want) << res.body;
    }
  }
}

TEST(Router, MatchesInRegistrationOrderWith404And405AndCatchAll) {
  Router router = sample_router();
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // A path known under another method gives 405, HEAD is served by the GET route, and a path
  // several segments deep still reaches the catch-all.
  const Case cases[] = {
      {"DELETE", "/api/system_messages", 405},
      {"HEAD", "/api/system_messages", 200},
      {"POST", "/api/nope", 405},  // the catch-all serves GET for every path
      {"GET", "/api/boom", 500},
      {"GET", "/any/page/deep", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest r = request(c.method, c.target);
    EXPECT_EQ(router.dispatch(r).status, c.status);
  }
  HttpRequest deep = request("GET", "/any/page/deep");
  // The captured path comes without its leading slash.
  EXPECT_EQ(Json::parse(router.dispatch(deep).body)["args"]["catchall"], "any/page/deep");

  // Without a catch-all an unknown path is 404.
  Router plain;
  plain.get("/ws/status", echo_args);
  HttpRequest nope = request("GET", "/api/nope");
  HttpResponse res = plain.dispatch(nope);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"detail":"Not Found"})");
}

TEST(Router, RoutesMountedAtStartUpWinOverTheCatchAll) {
  Router router = sample_router();
  Route v2;
  v2.method = "GET";
  v2.pattern = "/api/v2/{rest:path}";
  v2.handler = [](const HttpRequest&) { return HttpResponse::json(Json{{"served_by", "providers"}}); };
  // The catch-all is already registered here and would also match this path. Mount has to put the
  // new route before it, whereas appending would leave the request with the echo handler. The path
  // parameter spans slashes and covers "providers/list".
  router.mount(std::move(v2));
  HttpRequest r = request("GET", "/api/v2/providers/list");
  EXPECT_EQ(router.dispatch(r).body, R"({"served_by":"providers"})");
}

TEST(Router, BodyModelsFillDefaultsAndRefuseEachMisfitField) {
  Router router;
  // Required fields must be sent, defaulted ones are filled with the given value, and an optional
  // one left out becomes null.
  router.post_model("/api/deploy", echo_args,
                    {required_field("strategy_id", FieldType::text), defaulted_field("allocation", FieldType::number, 1.0),
                     defaulted_field("activate", FieldType::boolean, true), optional_field("role", FieldType::text),
                     required_field("lots", FieldType::integer), defaulted_field("ids", FieldType::text_list, Json::array())});
  // 2.0 passes as an integer because it has no fraction, unlike the 1.5 refused below. The
  // undeclared "extra" is kept rather than dropped or refused.
  auto ok = request("POST", "/api/deploy", R"({"strategy_id": "x", "lots": 2.0, "extra": 1})");
  const Json filled = base::parse_json(router.dispatch(ok).body).value()["json"];
  EXPECT_EQ(filled, Json::parse(R"({"strategy_id": "x", "lots": 2, "extra": 1, "allocation": 1.0, "activate": true,
                                   "role": null, "ids": []})"));

  // Each body holds exactly one misfit, so one error is expected. A null in a required text field
  // counts as a wrong type, not as missing, and one wrong element in ids is reported against the
  // whole list.
  struct Case {
    const char* body;
    const char* field;
    const char* type;
  } cases[] = {
      {R"({"lots": 1})", "strategy_id", "missing"},
      {R"({"strategy_id": 5, "lots": 1})", "strategy_id", "string_type"},
      {R"({"strategy_id": "x", "lots": 1.5})", "lots", "int_type"},
      {R"({"strategy_id": "x", "lots": 1, "allocation": "half"})", "allocation", "float_type"},
      {R"({"strategy_id": "x", "lots": 1, "activate": "yes"})", "activate", "bool_type"},
      {R"({"strategy_id": "x", "lots": 1, "ids": ["a", 2]})", "ids", "list_type"},
      {R"({"strategy_id": null, "lots": 1})", "strategy_id", "string_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = request("POST", "/api/deploy", c.body);
    const HttpResponse resp = router.dispatch(r);
    ASSERT_EQ(resp.status, 422);
    const Json detail = base::parse_json(resp.body).value()["detail"];
    // Fields left to their defaults must add no errors of their own; this also guards the reads of
    // the first entry below.
    ASSERT_EQ(detail.size(), 1u) << detail.dump();
    EXPECT_EQ(detail[0]["loc"], Json({"body", c.field}));
    EXPECT_EQ(detail[0]["type"], c.type);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
