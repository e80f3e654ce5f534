// The request policy every HTTP server applies: Host, Origin and the JSON
// content type of a body.
#include "base/request_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelmora::base {
namespace PELMORA_UNITY_ID {

TEST(RequestPolicy, HostOriginAndContentTypeOfOneRequest) {
  // Built with one loopback address, the policy also accepts the host names localhost and [::1].
  const HostOriginPolicy policy("127.0.0.1");
  struct Case {
    const char* method;
    const char* host;
    const char* origin;
    const char* content_type;
    const char* body;
    std::optional<RequestRefusal> want;
  } cases[] = {
      {"GET", "127.0.0.1:8787", "", "", "", std::nullopt},
      {"GET", "localhost:8787", "", "", "", std::nullopt},
      {"GET", "[::1]:8787", "", "", "", std::nullopt},
      {"GET", "evil.example:8787", "", "", "", RequestRefusal::host},
      {"GET", "", "", "", "", RequestRefusal::host},
      {"GET", "127.0.0.1:8787", "http://evil.example", "", "", std::nullopt},  // a read sends no CORS headers
      {"POST", "127.0.0.1:8787", "http://evil.example", "application/json", "{}", RequestRefusal::origin},
      {"DELETE", "127.0.0.1:8787", "null", "", "", RequestRefusal::origin},
      {"POST", "127.0.0.1:8787", "http://localhost:3000", "application/json", "{}", std::nullopt},
      {"POST", "127.0.0.1:8787", "http://127.0.0.1:8787", "application/json", "{}", std::nullopt},
      {"POST", "127.0.0.1:8787", "", "text/plain", "{}", RequestRefusal::content_type},
      {"POST", "127.0.0.1:8787", "", "", "{}", RequestRefusal::content_type},
      {"POST", "127.0.0.1:8787", "", "application/x-www-form-urlencoded", "a=1", RequestRefusal::content_type},
      {"POST", "127.0.0.1:8787", "", "Application/JSON; charset=utf-8", "{}", std::nullopt},
      {"POST", "127.0.0.1:8787", "", "application/merge-patch+json", "{}", std::nullopt},
      {"POST", "127.0.0.1:8787", "", "text/plain", "", std::nullopt},  // nothing to read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.host + " " + c.origin + " " + c.content_type);
    // Host and origin are checked first, and the body is looked at only if they pass, so the first
    // refusal is the one compared. The media type is matched without regard to case or parameters,
    // and a +json suffix counts as JSON.
    std::optional<RequestRefusal> got = policy.check(c.method, c.host, c.origin);
    if (!got) got = check_json_body(c.body, c.content_type);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(refusal_text(RequestRefusal::content_type), "Content-Type must be application/json");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::base
