// The consumer's security utilities: masking, the rate limiter, keys and
// permissions with their audit lines, the sanitiser and the report.
#include "control/consume/data_security.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::consume {
namespace PELMORA_UNITY_ID {

// Values of up to four characters are starred completely, since showing the first four would
// reveal them whole. From the longer "abcdefgh" the first four stay visible.
TEST(ConsumerSecurity, MasksKeepTheFirstCharactersOnly) {
  struct Case {
    const char* value;
    const char* masked;
  } cases[] = {{"", ""}, {"abc", "***"}, {"abcd", "****"}, {"abcdefgh", "abcd****"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mask_value(c.value), c.masked);
  }
  // Text without an "@" is masked as a plain value.
  EXPECT_EQ(mask_email("abcdefgh"), "abcd****");
  // A two-letter local part shows none of its letters, a longer one shows its first. The stars
  // don't give the length away: "alice" has five letters but becomes "a**".
  EXPECT_EQ(mask_email("ab@x.org"), "*@x.org");
  EXPECT_EQ(mask_email("alice@x.org"), "a**@x.org");
}

// The limiter returns whether the request passes and how many are left. Its window slides:
// requests are made at 0 s and twice at 10 s, and the fourth, also at 10 s, is refused.
TEST(ConsumerSecurity, TheFourthRequestInAMinuteIsRefused) {
  testing::ClockGuard clock;
  RateLimiter limiter;
  EXPECT_EQ(limiter.check_rate_limit("k", 3), std::make_pair(true, 2LL));
  clock.clock().advance(10);
  EXPECT_EQ(limiter.check_rate_limit("k", 3), std::make_pair(true, 1LL));
  EXPECT_EQ(limiter.check_rate_limit("k", 3), std::make_pair(true, 0LL));
  EXPECT_EQ(limiter.check_rate_limit("k", 3), std::make_pair(false, 0LL));
  clock.clock().advance(50.5);  // the first request is now more than 60 s old
  // At 60.5 s the request of 0 s has left the window and the two of 10 s remain, so this one takes
  // the third place and leaves 0. It would fail if the refused request had been counted too.
  EXPECT_EQ(limiter.check_rate_limit("k", 3), std::make_pair(true, 0LL));
}

// Gives each test a fresh application folder with a permissions file and an audit log that starts
// empty. Tests build their AccessControl or SecurityMiddleware after SetUp, so the file is there
// to be read.
class ConsumerKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(consumer_logs_dir());
    // One key may only query. The other two hold the same permissions, one stored as a SHA-256
    // digest and one in plain form, so the two forms can be compared. The unknown name "bogus"
    // stands before "admin" to show that it does not cancel the permissions listed with it.
    const Json list{{"api_keys",
                     {{"vrx_query", {{"tenant_id", "t"}, {"permissions", {"data_query"}}}},
                      {"sha256:" + base::sha256_hex("vrx_admin"), {{"tenant_id", "t"}, {"permissions", {"bogus", "admin"}}}},
                      {"vrx_admin_plain", {{"tenant_id", "t"}, {"permissions", {"bogus", "admin"}}}}}}};
    testing::write_file(consumer_root() / "config" / "permissions.json", list.dump());
  }
  std::vector<Json> audit() const { return base::read_ndjson(consumer_logs_dir() / "security_audit.ndjson"); }
  testing::AppDirFixture app_;
};

TEST_F(ConsumerKeys, AQueryKeyReadsButCannotWrite) {
  AccessControl access;
  EXPECT_TRUE(access.check_permission("vrx_query", "GET", "/api/trades"));
  EXPECT_FALSE(access.check_permission("vrx_query", "POST", "/api/trades"));
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3]["result"], "DENIED");
  EXPECT_EQ(lines[3]["details"], Json({{"reason", "no_permission"}}));
  EXPECT_EQ(lines[3]["resource"], "/api/trades");
  // The log may hold a key in masked form at most, so the complete text must not occur in any
  // field of any line.
  for (const auto& l : lines) EXPECT_EQ(l.dump().find("vrx_query"), std::string::npos) << "a whole key was logged";
}

TEST_F(ConsumerKeys, AHashedEntryGrantsWhatItsPlainFormWould) {
  AccessControl access;
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    // Comparing the two forms alone would also pass if both were refused, hence the separate check
    // that access is granted.
    EXPECT_EQ(access.check_permission("vrx_admin", method, "/x"), access.check_permission("vrx_admin_plain", method, "/x"));
    EXPECT_TRUE(access.check_permission("vrx_admin", method, "/x"));
  }
  // The digest in the permissions file is not itself a key: presenting it must fail, or reading
  // the file would be enough to gain access.
  EXPECT_FALSE(access.verify_api_key(base::sha256_hex("vrx_admin")));
}

TEST_F(ConsumerKeys, AnUnknownKeyIsRefusedWithoutAnAuditLine) {
  SecurityMiddleware middleware;
  EXPECT_EQ(middleware.verify_request("nope", "GET", "/x"), std::make_pair(false, std::string("Invalid API Key")));
  // This has to be checked before the next request, because a known key does write audit lines.
  EXPECT_TRUE(audit().empty());
  // The key is checked first, then the permission, then the rate. The denied POST uses up no
  // place: the GET after it still passes with a limit of 1, and only the second GET is over the
  // limit.
  EXPECT_EQ(middleware.verify_request("vrx_query", "POST", "/x"), std::make_pair(false, std::string("Permission denied")));
  EXPECT_EQ(middleware.verify_request("vrx_query", "GET", "/x", 1), std::make_pair(true, std::string()));
  EXPECT_EQ(middleware.verify_request("vrx_query", "GET", "/x", 1),
            std::make_pair(false, std::string("Rate limit exceeded (limit: 1/min)")));
}

TEST_F(ConsumerKeys, AnEntryWithAnUnknownFieldLeavesNoKeys) {
  // Entry "a" is valid by itself, but "b" carries the unknown field "owner". The file is taken
  // whole or not at all, so not even "a" is loaded.
  testing::write_file(consumer_root() / "config" / "permissions.json",
                      R"({"api_keys": {"a": {"permissions": ["read"]}, "b": {"permissions": ["read"], "owner": "x"}}})");
  EXPECT_EQ(AccessControl().key_count(), 0u);
}

TEST_F(ConsumerKeys, TheReportCountsDenials) {
  AccessControl access;
  access.check_permission("vrx_query", "GET", "/a");  // two SUCCESS lines
  access.check_permission("vrx_query", "POST", "/a");  // one SUCCESS, one DENIED
  // The two checks above left four lines with one denial among them, which gives 1 / 4 = 25.0
  // percent.
  const Json r = generate_security_report(24);
  EXPECT_EQ(r["total_events"], 4);
  EXPECT_EQ(r["denied_access"], 1);
  EXPECT_EQ(r["deny_rate_pct"], 25.0);
  EXPECT_EQ(r["recent_denials"].size(), 1u);
}

TEST(ConsumerSanitiser, HashesIdsDropsPersonalFieldsAndCutsTheTimeToTheMinute) {
  const Json event{{"tenant_id", "alice"}, {"account_id", "ACC1"}, {"email", "a@b.c"},
                   {"ts", "2024-05-01T10:15:42Z"}, {"pnl", 3.5}};
  // The salt goes in front of the id before hashing and the first ten hex digits are kept, under a
  // key with "_hash" added. The email is dropped, and 10:15:42 is cut to 10:15:00.
  const Json out = anonymize_event(event, std::string("salt"));
  EXPECT_EQ(out, Json({{"tenant_id_hash", base::sha256_hex("saltalice").substr(0, 10)},
                       {"account_id_hash", base::sha256_hex("saltACC1").substr(0, 10)},
                       {"ts", "2024-05-01T10:15:00Z"},
                       {"pnl", 3.5}}));
  // A time with an offset is turned into UTC before the cut, so 18:15:42+08:00 becomes 10:15:00Z.
  // An empty id is left under its own name, not hashed.
  EXPECT_EQ(anonymize_event(Json{{"ts", "2024-05-01T18:15:42+08:00"}, {"tenant_id", ""}}, std::string("s")),
            Json({{"ts", "2024-05-01T10:15:00Z"}, {"tenant_id", ""}}));
  // Text that can't be read as a time passes through unchanged; the event is not rejected.
  EXPECT_EQ(anonymize_event(Json{{"ts", "soon"}}, std::string("s"))["ts"], "soon");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::consume
