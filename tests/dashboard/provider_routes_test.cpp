// The model panels' routes apart from a process: secret fields masked at any
// depth, and no routes without a front end.
#include <gtest/gtest.h>

#include "dashboard/server/provider_routes.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

TEST(ProviderRoutes, EverySecretLookingTextIsMasked) {
  const Json doc = Json::parse(R"({
    "providers": {"deepseek": {"apiKey": "sk-1234567890abcd", "baseUrl": "https://x", "hasKey": true,
                               "models": [{"id": "m", "accessToken": "tok-abcdefgh"}]}},
    "clientSecret": "s3cr3t", "PASSWORD": "hunter2hunter2", "monkey": "", "name": "keep me"})");
  // Names are recognised in any case and as part of a longer name, as PASSWORD and accessToken
  // show, also inside lists. hasKey and monkey contain "key" too, but a boolean and an empty text
  // come back as they were.
  const Json masked = mask_secret_fields(doc);
  EXPECT_EQ(masked["providers"]["deepseek"]["apiKey"], "sk-1****abcd");
  EXPECT_EQ(masked["providers"]["deepseek"]["baseUrl"], "https://x");
  EXPECT_EQ(masked["providers"]["deepseek"]["hasKey"], true);
  EXPECT_EQ(masked["providers"]["deepseek"]["models"][0]["accessToken"], "tok-****efgh");
  EXPECT_EQ(masked["providers"]["deepseek"]["models"][0]["id"], "m");
  // The six characters of "s3cr3t" are too few to show both ends, since four and four would reveal
  // it all; only the first four remain before the stars.
  EXPECT_EQ(masked["clientSecret"], "s3cr****");
  EXPECT_EQ(masked["PASSWORD"], "hunt****ter2");
  EXPECT_EQ(masked["monkey"], "");
  EXPECT_EQ(masked["name"], "keep me");
}

TEST(ProviderRoutes, WithoutAFrontEndNoneExists) {
  Router router;
  mount_provider_and_learning_routes(router, false);
  for (const char* path : {"/api/agent_models", "/api/llm_providers", "/api/providers", "/api/learning/dashboard"})
    EXPECT_EQ(router.match("GET", path).status, 404) << path;
  // The same router is mounted a second time, so the match below can come only from the call with
  // true.
  mount_provider_and_learning_routes(router, true);
  EXPECT_EQ(router.match("DELETE", "/api/providers/x").status, 200);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
