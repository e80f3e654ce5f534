// The control server as a real process (`control_api.tool`) on a temporary
// application folder, driven over HTTP: routes with their token and tenant
// rules, the audit export, `/tune` with idempotency and the rate limit,
// signed webhooks, accounts, and the refusals of the security table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/request_policy.hpp"
#include "base/text.hpp"
#include "control/control_server.hpp"
#include "support/control_process.hpp"
#include "support/socket_clients.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::HttpReply;

constexpr const char* kToken = "control-token-0123456789";
// Ends with its own line break, so further header lines can be joined straight on to it.
const std::string kAuth = std::string("X-Api-Key: ") + kToken + "\r\n";

// Two roles and two commands mark the cases the tests need: "ops" may tune and "viewer" may do
// nothing; the risk command is bounded to 0.1 to 2.0, and the loss limit needs an approval.
// Changing a value here changes the expected replies of the server tests and of the tool test at
// the end.
const char* kRules = R"({
  "channels": ["feishu", "qq"],
  "roles": {"ops": ["TUNE_HIGH", "TUNE_LOW"], "viewer": []},
  "commands": [
    {"intent": "SET_MAX_RISK_PER_TRADE", "target_path": "risk_governor_rules.max_risk_pct", "allowed_range": [0.1, 2.0]},
    {"intent": "SET_DAILY_LOSS_LIMIT", "target_path": "risk_governor_rules.daily_loss_pct", "requires_approval": true}
  ]
})";

// Feishu messages act as "ops" when they name no role. The qq profile has no default role, so a
// correctly signed qq command is still refused for lack of permission.
const char* kProfiles = R"({
  "feishu": {"field_paths": {"tenant_id": ["header:X-Tenant", "tenant_id"], "text": ["text"], "approved": ["approved"]},
             "default_role": "ops"},
  "qq": {"field_paths": {"text": ["text"], "approved": ["approved"]}}
})";

// A body that isn't JSON comes back as a JSON string holding the raw text, so a failed comparison
// prints what the server really sent.
Json body_of(const HttpReply& r) { return base::parse_json(r.body).value_or(Json(r.body)); }

// Prepares the application folder and the bridge folder but doesn't start the server. Each test
// calls start() itself, after it has written any further files it needs, such as an audit log, or
// with extra arguments.
class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app());
    fs::create_directories(files());
    testing::write_file(app() / "ops/chat_command_rules.json", kRules);
    testing::write_file(app() / "config/webhook_profiles.json", kProfiles);
    // The limit of 1.0 is the mark by which tests see whether a command was applied: it stays 1.0
    // after a refusal and changes after a success.
    testing::write_file(app() / "config/risk_governor_rules.json", R"({"max_risk_pct": 1.0})");
    testing::write_file(app() / "ops/release_gates.json", R"({"version": "1.0.0"})");
  }
  // The settings the server process is given. Feishu is set up with a token and qq with a signing
  // secret, so the two webhooks cover the two ways of proving who sends.
  base::EnvMap environment() const {
    return {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
            {"HOME", (tmp / "home").string()},
            {"PELMORA_APP_DIR", app().string()},
            {"EA_BRIDGE_FILES_DIR", files().string()},
            {"CONTROL_API_TOKEN", kToken},
            {"FEISHU_WEBHOOK_TOKEN", "feishu-token"},
            {"QQ_WEBHOOK_SECRET", "qq-secret"}};
  }
  void start(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(server.start(environment(), tmp.path(), extra));
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& headers = "",
                 const std::string& body = "") {
    return server.call(method, target, headers, body);
  }
  fs::path app() const { return tmp / "app"; }
  fs::path files() const { return tmp / "files"; }

  // Declared before the server and therefore destroyed after it, so the folder still exists while
  // the process is being shut down.
  testing::TempDir tmp;
  testing::ControlProcess server;
};

// A table of single requests, followed by steps that build on each other. The table comes first
// because its rows expect untouched state, for example an empty runtime and no provider key.
TEST_F(ControlServer, RoutesAnswerWithTheirTokenAndTenantRules) {
  start();
  struct Case {
    const char* method;
    std::string target;
    std::string headers;
    std::string body;
    int status;
    Json want;  // compared with the reply's `reason`, else the whole body when an object
  } cases[] = {
      {"GET", "/health", "", "", 200, Json{{"ok", true}, {"service", "gold-control-api"}}},
      {"GET", "/runtime", "", "", 401, "UNAUTHORIZED"},
      {"GET", "/runtime", "X-Api-Key: \r\n", "", 401, "UNAUTHORIZED"},
      {"GET", "/runtime", "X-Api-Key: control-token-0123456788\r\n", "", 401, "UNAUTHORIZED"},
      {"GET", "/runtime", kAuth, "", 200, Json{{"ok", true}, {"tenant_id", "default"}, {"runtime", Json::object()}}},
      {"GET", "/tune", "", "", 401, "UNAUTHORIZED"},
      {"GET", "/tune", kAuth, "", 404, "NOT_FOUND"},
      {"GET", "/auth/register", kAuth, "", 404, "NOT_FOUND"},
      {"POST", "/nowhere", kAuth, "", 404, "NOT_FOUND"},
      {"DELETE", "/runtime", kAuth, "", 404, "NOT_FOUND"},
      {"GET", "/runtime", kAuth + "X-Tenant: ../escape\r\n", "", 400, "INVALID_TENANT_ID"},
      {"GET", "/runtime", kAuth + "X-Tenant: .hidden\r\n", "", 400, "INVALID_TENANT_ID"},
      {"POST", "/runtime/stop", kAuth, R"({"tenant_id": "../../x"})", 400, "INVALID_TENANT_ID"},
      {"GET", "/positions", kAuth, "", 200,
       Json{{"ok", true}, {"positions", Json::array()}, {"count", 0}, {"updated", "file not found"}}},
      {"GET", "/data_pipeline/progress?batch_id=nope", kAuth, "", 404, "batch_not_found"},
      {"GET", "/data_pipeline/progress?batch_id=..%2Fx", kAuth, "", 404, "batch_not_found"},
      {"GET", "/data_pipeline/elsewhere", kAuth, "", 404, "NOT_FOUND"},
      {"GET", "/config/api-key", "", "", 200, Json{{"ok", true}, {"configured", false}, {"masked", ""}}},
      {"POST", "/config/snapshot/rollback", kAuth, R"({"tag": "  "})", 400, "TAG_REQUIRED"},
      {"POST", "/config/snapshot/rollback", kAuth, R"({"tag": "a/b"})", 400, "SNAPSHOT_NOT_FOUND"},
      {"POST", "/config/api-key", kAuth, R"({"api_key": " "})", 400,
       Json{{"ok", false}, {"error", "api_key is required"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.headers);
    const HttpReply r = call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Status 0 means that no reply came. The content type is looked up only if there was one,
    // since at() would throw on the missing header and hide the failed status check above.
    EXPECT_EQ(r.status ? r.headers.at("content-type") : "", r.status ? "application/json; charset=utf-8" : "");
    const Json b = body_of(r);
    // A plain string in `want` is short for the usual refusal and is compared as the complete
    // body, so an additional field fails too.
    if (c.want.is_object())
      EXPECT_EQ(b, c.want);
    else
      EXPECT_EQ(b, (Json{{"ok", false}, {"reason", c.want}}));
  }
  // The refused tenant names must not have created a folder on their way to the 400, neither
  // inside the application folder nor above it.
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_FALSE(fs::exists(app() / "tenants/.hidden"));
  EXPECT_FALSE(fs::exists(tmp / "x"));

  // "default" names the workspace; no tenant names the folder's own files.
  const Json named = body_of(call("GET", "/runtime", kAuth + "X-Tenant: default\r\n"));
  EXPECT_EQ(named["tenant_id"], "default");
  EXPECT_TRUE(fs::exists(app() / "tenants/default/ops/runtime_state.json"));
  const Json tenants = body_of(call("GET", "/runtime/tenants", kAuth));
  // Just the workspace created by the request above is listed, which shows again that the refused
  // names left none behind.
  EXPECT_EQ(tenants, (Json{{"ok", true}, {"tenants", {"default"}}}));

  // A body that is not a JSON object is answered 400; the server goes on.
  EXPECT_EQ(call("POST", "/runtime/stop", kAuth, "[1, 2]").status, 400);
  EXPECT_EQ(call("GET", "/health").status, 200);

  // Without a batch id: the upload engine's circuit and batcher.
  const Json progress = body_of(call("GET", "/data_pipeline/progress", kAuth));
  EXPECT_TRUE(progress.contains("circuit") && progress.contains("adaptive_batcher")) << progress.dump();

  // The provider key is stored and shown masked.
  EXPECT_EQ(body_of(call("POST", "/config/api-key", kAuth, R"({"api_key": " sk-0123456789abcdef "})")),
            (Json{{"ok", true}, {"configured", true}}));
  // This route answers without a token, so its reply must never hold more than the masked form.
  EXPECT_EQ(body_of(call("GET", "/config/api-key")),
            (Json{{"ok", true}, {"configured", true}, {"masked", "sk-01234****cdef"}}));

  // Snapshots over HTTP; a named tenant's workspace is seeded with all three files.
  const Json made = body_of(call("POST", "/config/snapshot/create", kAuth, R"({"tenant_id": "t1", "reason": " x "})"));
  EXPECT_EQ(made["snapshot"]["files"], Json::array({"risk", "release", "runtime"}));
  const Json listed = body_of(call("POST", "/config/snapshot/list", kAuth, R"({"tenant_id": "t1"})"));
  EXPECT_EQ(listed["snapshot"]["manifest"]["snapshots"][0]["reason"], "x");
}

TEST_F(ControlServer, AuditExportCutsAndFilters) {
  std::string lines;
  // Builds one record per day from 1 to 6 January. The odd numbers are emergency stops, so the
  // category filter must give 1, 3 and 5, and each record's `n` tells which ones came back.
  for (int i = 0; i < 6; ++i) {
    const char* intent = i % 2 ? "EMERGENCY_STOP" : "SET_MAX_RISK_PER_TRADE";
    lines +=
        Json{{"timestamp", "2026-01-0" + std::to_string(i + 1) + "T00:00:00Z"}, {"intent", intent}, {"n", i}}.dump() +
        "\n";
  }
  // A seventh line that can't be parsed counts as a line but never becomes a record, which shows
  // at what point the limit is applied.
  lines += "not json\n";
  testing::write_file(app() / "logs/chat_tuning_audit.ndjson", lines);
  start();
  auto exported = [&](const std::string& query) { return body_of(call("GET", "/audit/export?" + query, kAuth)); };
  // The limit is held between 1 and 2000, with 100 for text that is no number, and takes lines
  // from the end before they are parsed. So limit=2 takes record 5 and the broken line and returns
  // one record, and limit=0 becomes 1 and returns none. The offset skips lines at the start and
  // lowers the total: 7 - 4 = 3. The category and the time bounds filter records and leave the
  // total at 7; both time bounds are inclusive, as records 3 and 5 lie exactly on them.
  struct Case {
    std::string query;
    std::vector<int> records;
    long long limit, offset, total;
  } cases[] = {
      {"limit=0", {}, 1, 0, 7},  // the last line is not JSON
      {"limit=2", {5}, 2, 0, 7},
      {"limit=5000", {0, 1, 2, 3, 4, 5}, 2000, 0, 7},
      {"limit=abc&offset=-3", {0, 1, 2, 3, 4, 5}, 100, 0, 7},
      {"offset=4", {4, 5}, 100, 4, 3},
      {"category=EMERGENCY_STOP", {1, 3, 5}, 100, 0, 7},
      {"since_ts=1767484800&until_ts=1767657600", {3, 4, 5}, 100, 0, 7},  // 2026-01-04 .. 2026-01-06
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Json r = exported(c.query);
    std::vector<int> got;
    for (const auto& rec : r["records"]) got.push_back(rec["n"].get<int>());
    EXPECT_EQ(got, c.records);
    EXPECT_EQ(r["limit"], c.limit);
    EXPECT_EQ(r["offset"], c.offset);
    EXPECT_EQ(r["total_lines"], c.total);
  }
  // A tenant without a log gets an empty list and not an error, and the reply has no limit, offset
  // or total.
  EXPECT_EQ(exported("tenant_id=t5"), (Json{{"ok", true}, {"tenant_id", "t5"}, {"records", Json::array()}}));
}

TEST_F(ControlServer, TuneRepliesAreKeptPerTenantAndRateLimited) {
  // A limit of 3 lets a handful of requests reach it. The requests below are counted against it
  // one by one, so adding a call for the default tenant moves the point of refusal.
  start({"--rate-limit-per-minute", "3"});
  const std::string risk = R"({"role": "ops", "text": "单笔风险1.5%", "request_id": "r1"})";
  // The first reply for key k1 is deliberately a refusal. If the replay returned it by running the
  // new text, the valid risk command would succeed instead, and the two cases can be told apart.
  const Json first =
      body_of(call("POST", "/tune", kAuth + "X-Idempotency-Key: k1\r\n", R"({"role": "ops", "text": "hello"})"));
  EXPECT_EQ(first, (Json{{"ok", false}, {"reason", "UNRECOGNIZED_COMMAND"}}));
  // The same key answers 200 with the first reply, and applies nothing.
  const HttpReply again = call("POST", "/tune", kAuth + "X-Idempotency-Key: k1\r\n", risk);
  // A replay is answered with 200 even though the stored reply is a refusal; only the body repeats
  // the first answer.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(body_of(again), first);
  EXPECT_EQ((*base::read_json(app() / "config/risk_governor_rules.json"))["max_risk_pct"], 1.0);
  // Another tenant with the same key gets its own command applied.
  const HttpReply other = call("POST", "/tune", kAuth + "X-Idempotency-Key: k1\r\nX-Tenant: t2\r\n", risk);
  EXPECT_EQ(other.status, 200) << other.body;
  // Idempotency keys belong to a tenant: k1 is unused for t2, so the command runs and changes t2's
  // own file to 1.5, within the allowed 0.1 to 2.0.
  EXPECT_EQ((*base::read_json(app() / "tenants/t2/config/risk_governor_rules.json"))["max_risk_pct"], 1.5);

  // Three /tune requests of the default tenant in one minute pass, the fourth is refused.
  const long long minute = base::now_epoch_s() / 60;
  const HttpReply second = call("POST", "/tune", kAuth, R"({"role": "ops", "text": "x"})");
  const HttpReply third = call("POST", "/tune", kAuth, R"({"role": "ops", "text": "x"})");
  const HttpReply fourth = call("POST", "/tune", kAuth, R"({"role": "ops", "text": "x"})");
  if (base::now_epoch_s() / 60 == minute) {
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(third.status, 400);  // the first keyed request counted; its replay did not
    // The count for the default tenant is: first keyed request 1, second 2, third 3, fourth
    // refused. The replay isn't counted, and the request for t2 goes to that tenant's own count.
    EXPECT_EQ(body_of(fourth), (Json{{"ok", false}, {"reason", "RATE_LIMITED"}}));
  }
  const Json metrics = body_of(call("GET", "/runtime/metrics", kAuth));
  // One entry for k1 of the default tenant and one for k1 of t2. The requests without a key store
  // nothing.
  EXPECT_EQ(metrics["metrics"]["cache"]["idempotency_cache_size"], 2);
  EXPECT_EQ(metrics["metrics"]["tenant_id"], "default");
}

TEST_F(ControlServer, WebhooksCheckTokensSignaturesTimesAndReplays) {
  start();
  // Signs exactly the bytes that are sent, unless the caller passes a signature of its own.
  // Headers such as a nonce or a timestamp go in `extra` and are not part of what is signed here.
  auto qq = [&](const std::string& body, const std::string& extra = "", std::string signature = "") {
    if (signature.empty()) signature = base::hmac_sha256_hex("qq-secret", body);
    return call("POST", "/webhook/qq", "X-Signature: " + signature + "\r\n" + extra, body);
  };
  const std::string now = std::to_string(base::now_epoch_s());
  // The rows depend on their order, since they share the server's memory of nonces and bodies. The
  // message with blank text fails before nonce n1 is used up, so n1 is accepted once more for body
  // "d" and refused the third time. Body "d" sent again under the fresh nonce n2 is refused as
  // well, because a signed body counts only once whatever nonce comes with it.
  struct Case {
    const char* name;
    // Each request is held as a function and sent inside the loop. Sending them while the table is
    // built would tie a failure to no named row.
    std::function<HttpReply()> send;
    int status;
    Json reason;  // the reply's reason; null: not a refusal of the checks
  } cases[] = {
      {"feishu token, no signature",
       [&] {
         // Feishu's default role lets this command through, and it is the one row that changes the
         // risk limit.
         return call("POST", "/webhook/feishu", "X-Webhook-Token: feishu-token\r\n", R"({"text": "单笔风险1.2%"})");
       },
       200, nullptr},
      {"feishu token in the query",
       [&] {
         // The token may also come in the query. The approval is the text "false", which must not
         // pass for an approval just because the field is filled.
         return call("POST", "/webhook/feishu?token=feishu-token", "", R"({"text": "日亏损2%", "approved": "false"})");
       },
       400, "APPROVAL_REQUIRED"},
      {"feishu wrong token",
       [&] { return call("POST", "/webhook/feishu", "X-Webhook-Token: nope\r\n", R"({"text": "x"})"); }, 401,
       "WEBHOOK_UNAUTHORIZED"},
      {"feishu challenge",
       [&] { return call("POST", "/webhook/feishu", "", R"({"token": "feishu-token", "challenge": "c1"})"); }, 200,
       nullptr},
      {"qq signed, no token, viewer", [&] { return qq(R"({"text": "单笔风险1%"})"); }, 400, "PERMISSION_DENIED"},
      {"qq unsigned", [&] { return call("POST", "/webhook/qq", "", R"({"text": "a"})"); }, 401,
       "WEBHOOK_BAD_SIGNATURE"},
      {"qq re-serialised after signing",
       [&] { return qq(R"({"text":"b"})", "", base::hmac_sha256_hex("qq-secret", R"({"text": "b"})")); }, 401,
       "WEBHOOK_BAD_SIGNATURE"},
      {"qq stale timestamp", [&] { return qq(R"({"text": "c"})", "X-Timestamp: 1000\r\n"); }, 401,
       "WEBHOOK_TIMESTAMP_INVALID"},
      {"qq normalisation fails with nonce n1", [&] { return qq(R"({"text": " "})", "X-Nonce: n1\r\n"); }, 400,
       "WEBHOOK_TEXT_MISSING"},
      {"qq nonce n1 again, new body",
       [&] { return qq(R"({"text": "d"})", "X-Nonce: n1\r\nX-Timestamp: " + now + "\r\n"); }, 400,
       "UNRECOGNIZED_COMMAND"},
      {"qq nonce n1 a third time", [&] { return qq(R"({"text": "e"})", "X-Nonce: n1\r\n"); }, 409,
       "WEBHOOK_REPLAY_DETECTED"},
      {"qq a signed body again with a fresh nonce",
       [&] { return qq(R"({"text": "d"})", "X-Nonce: n2\r\nX-Timestamp: " + now + "\r\n"); }, 409,
       "WEBHOOK_REPLAY_DETECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = c.send();
    EXPECT_EQ(r.status, c.status) << r.body;
    // Rows with a null reason are requests that were accepted, so there is no reason to compare.
    if (!c.reason.is_null()) EXPECT_EQ(body_of(r)["reason"], c.reason) << r.body;
  }
  // The value comes from the first row. The later risk command over qq was refused for its role
  // and must not have changed it to 1.
  EXPECT_EQ((*base::read_json(app() / "config/risk_governor_rules.json"))["max_risk_pct"], 1.2);
  // The answer to a challenge is the bare object with the challenge, without the usual "ok" field.
  // The token in the body is enough here.
  EXPECT_EQ(body_of(call("POST", "/webhook/feishu", "", R"({"token": "feishu-token", "challenge": "c1"})")),
            (Json{{"challenge", "c1"}}));
}

TEST_F(ControlServer, StateChangingRoutesNeedATokenOrSignatureAndBadClientsDelayNoOne) {
  start();
  // Each body would be meaningful with valid credentials, so the 401 comes from the missing token
  // or signature and not from the content.
  struct Case {
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"/tune", R"({"role": "ops", "text": "单笔风险1%"})", 401},
      {"/webhook/feishu", R"({"text": "单笔风险1%"})", 401},
      {"/webhook/qq", R"({"text": "单笔风险1%"})", 401},
      {"/config/snapshot/create", "{}", 401},
      {"/config/snapshot/list", "{}", 401},
      {"/config/snapshot/rollback", R"({"tag": "x"})", 401},
      {"/runtime/stop", "{}", 401},
      {"/positions/close", R"({"ticket": 5})", 401},
      {"/config/api-key", R"({"api_key": "sk-0123456789abcdef"})", 401},
      {"/auth/api-keys", "{}", 401},
      {"/auth/api-keys/revoke", R"({"key_id": 1})", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A wrong control key and a wrong session are sent together, so neither header may be taken as
    // proof merely for being present.
    EXPECT_EQ(call("POST", c.path, "X-Api-Key: wrong\r\nAuthorization: Bearer wrong\r\n", c.body).status, c.status);
  }
  // The status alone would not show a route that acts first and refuses afterwards, so the traces
  // of a stop, a tenant workspace and a close request are looked for on disk.
  EXPECT_FALSE(fs::exists(app() / "ops/runtime_state.json"));
  EXPECT_FALSE(fs::exists(app() / "tenants"));
  EXPECT_FALSE(fs::exists(files() / "pelmora/bridge/to_ea"));

  // A 2 MiB body is refused from its header.
  const HttpReply big = call("POST", "/tune", kAuth, std::string(2u << 20, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(body_of(big), (Json{{"ok", false}, {"reason", "BODY_TOO_LARGE"}}));

  // Without the token a route takes a small body only, refused from the
  // headers: these requests announce a body and send none of it, so only a
  // refusal made before reading is answered.
  struct Announced {
    const char* path;
    std::string headers;
    std::size_t length;
  } announced[] = {
      {"/auth/login", "", kOpenRouteBodyBytes + 1},
      {"/auth/register", "", kOpenRouteBodyBytes + 1},
      {"/tune", "X-Api-Key: wrong\r\n", kOpenRouteBodyBytes + 1},
      {"/webhook/feishu", "", kOpenWebhookBodyBytes + 1},
      {"/tune", kAuth, base::kMaxRequestBodyBytes + 1},
  };
  for (const auto& a : announced) {
    SCOPED_TRACE(std::string(a.path) + " " + a.headers + std::to_string(a.length));
    // The request is written by hand because an ordinary client would send a body that matches its
    // Content-Length.
    const HttpReply r = testing::http_exchange(
        "127.0.0.1", server.port(),
        "POST " + std::string(a.path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + a.headers +
            "Content-Length: " + std::to_string(a.length) + "\r\n\r\n");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"reason", "BODY_TOO_LARGE"}}));
  }
  // Within its limit a body is read and answered as before: a refused login
  // at the open limit is 401, a token caller's larger body reaches its route.
  const std::string login_at_limit = [] {
    std::string body = R"({"email": "a@b.c", "password": "wrong-password", "pad": ")";
    // The filling leaves two bytes for the closing quote and brace, so the body is exactly as long
    // as the limit. The ASSERT below guards this arithmetic if the text changes.
    body += std::string(kOpenRouteBodyBytes - body.size() - 2, 'x') + "\"}";
    return body;
  }();
  ASSERT_EQ(login_at_limit.size(), kOpenRouteBodyBytes);
  EXPECT_EQ(call("POST", "/auth/login", "", login_at_limit).status, 401);
  // The padding alone is 256 KiB. The role "viewer" has no permissions, so the command changes
  // nothing whether or not the route accepts its size.
  const std::string tune_body = R"({"role": "viewer", "text": "单笔风险1%", "pad": ")" + std::string(256 * 1024, 'x') + "\"}";
  const HttpReply tuned = call("POST", "/tune", kAuth, tune_body);
  EXPECT_NE(tuned.status, 413);
  // Status 0 would mean that the connection ended without a reply, which must not pass as "not
  // 413".
  EXPECT_NE(tuned.status, 0);

  // Half a request that stalls: the others are answered meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Announces 100 bytes and sends four, so the server is left waiting for the other 96 while the
  // socket stays open.
  const std::string half = "POST /tune HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"ro";
  ASSERT_EQ(::send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  // More than one request is made, so that the stalled connection is seen to hold up none of
  // several. The socket must not be closed before these checks, or there would be no stalled
  // client any more.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", "/health").status, 200);
  EXPECT_EQ(call("GET", "/runtime", kAuth).status, 200);
  ::close(fd);
}

TEST_F(ControlServer, AccountsOverHttp) {
  start();
  auto post = [&](const std::string& path, const Json& body, const std::string& headers = "") {
    return call("POST", path, headers, body.dump());
  };
  // With its spaces this password has nine characters. It is still too weak because the spaces
  // don't count, which leaves seven; the eight characters used below are enough.
  EXPECT_EQ(body_of(post("/auth/register", {{"email", "x@y.z"}, {"password", " 1234567 "}}))["error"], "WEAK_PASSWORD");
  EXPECT_EQ(body_of(post("/auth/register", {{"email", "x@y.z"}}))["error"], "MISSING_FIELDS");
  const HttpReply reg = post("/auth/register", {{"email", "  Mixed.Case@Example.COM "}, {"password", "12345678"}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  // The address is trimmed and put in lower case before it is stored. The duplicate check and the
  // login below rely on this, as they write the same address differently.
  EXPECT_EQ(body_of(reg)["user"]["email"], "mixed.case@example.com");
  EXPECT_EQ(body_of(reg)["user"]["role"], "trader");
  const HttpReply dup = post("/auth/register", {{"email", "mixed.case@example.com"}, {"password", "12345678"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(body_of(dup)["error"], "EMAIL_EXISTS");

  const HttpReply login = post("/auth/login", {{"email", "MIXED.case@example.com"}, {"password", "12345678"}});
  ASSERT_EQ(login.status, 200);
  // The session token from the login serves as the caller's proof for the rest of the test, until
  // the logout ends it.
  const std::string bearer = "Authorization: Bearer " + body_of(login)["session"]["token"].get<std::string>() + "\r\n";
  EXPECT_EQ(post("/auth/login", {{"email", "mixed.case@example.com"}, {"password", "nope-nope"}}).status, 401);
  EXPECT_EQ(body_of(call("GET", "/auth/me", bearer))["user"]["email"], "mixed.case@example.com");

  // An empty request body gets the default name and the narrow view scope.
  const Json key = body_of(post("/auth/api-keys", Json::object(), bearer));
  EXPECT_EQ(key["name"], "API Key");
  EXPECT_EQ(key["scopes"], "trade:view");
  // A trader may not give a key more rights than the role has, so asking for "*" is refused and no
  // key is made; the list below still holds one.
  const HttpReply wide = post("/auth/api-keys", {{"scopes", "*"}}, bearer);
  EXPECT_EQ(wide.status, 403);
  EXPECT_EQ(body_of(wide)["error"], "FORBIDDEN");
  // The personal key signs the caller in; it is not the control token.
  const std::string by_key = "X-Api-Key: " + key["api_key"].get<std::string>() + "\r\n";
  EXPECT_EQ(body_of(call("GET", "/auth/me", by_key))["user"]["auth_method"], "api_key");
  EXPECT_EQ(call("GET", "/runtime", by_key).status, 401);
  EXPECT_EQ(body_of(call("GET", "/auth/api-keys", bearer))["api_keys"].size(), 1u);
  // A key id of 0 is treated as if the field were missing.
  EXPECT_EQ(body_of(post("/auth/api-keys/revoke", {{"key_id", 0}}, bearer))["error"], "MISSING_FIELDS");
  EXPECT_EQ(call("GET", "/auth/users", bearer).status, 403);
  EXPECT_EQ(body_of(call("GET", "/auth/users", bearer))["message"], "Role 'admin' required.");

  EXPECT_EQ(post("/auth/logout", Json::object()).status, 200);
  // A logout succeeds without a session and with an unknown one, so a client can repeat it and
  // learns nothing about whether a token was valid.
  EXPECT_EQ(post("/auth/logout", Json::object(), "Authorization: Bearer nothing\r\n").status, 200);
  EXPECT_EQ(post("/auth/logout", Json::object(), bearer).status, 200);
  // The same header worked before the logout, so the 401 shows that the session was ended on the
  // server.
  const HttpReply gone = call("GET", "/auth/me", bearer);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(body_of(gone),
            (Json{{"ok", false}, {"error", "UNAUTHORIZED"}, {"message", "Valid session or API key required."}}));
}


TEST_F(ControlServer, BadInputIsAnsweredWithItsReasonAndTheServerGoesOn) {
  start();
  const Json reg = body_of(call("POST", "/auth/register", "", R"({"email": "a@b.c", "password": "12345678"})"));
  // Registering already returns a session, so no separate login is needed for the row that revokes
  // a key.
  const std::string bearer = "Authorization: Bearer " + reg["session"]["token"].get<std::string>() + "\r\n";
  struct Case {
    const char* name;
    const char* method;
    std::string target, headers, body;
    // The table mixes control routes and account routes, which name the code differently; the loop
    // picks the field by the path.
    std::string code;  // `reason`, or `error` on the account routes
  } cases[] = {
      {"not JSON", "POST", "/runtime/stop", kAuth, "{not json", "INVALID_JSON"},
      {"array for object", "POST", "/config/snapshot/create", kAuth, "[1, 2]", "BODY_NOT_OBJECT"},
      {"nested 100,000 deep", "POST", "/tune", kAuth, std::string(100'000, '[') + std::string(100'000, ']'),
       "INVALID_JSON"},
      {"limit=abc", "GET", "/telemetry/errors?limit=abc", kAuth, "", "INVALID_QUERY"},
      {"key_id abc", "POST", "/auth/api-keys/revoke", bearer, R"({"key_id": "abc"})", "INVALID_FIELD"},
      {"login body not JSON", "POST", "/auth/login", "", "email=a", "INVALID_JSON"},
      {"ticket 12x", "POST", "/positions/close", kAuth, R"({"ticket": "12x"})", "INVALID_TICKET"},
      {"ticket -4", "POST", "/positions/close", kAuth, R"({"ticket": -4})", "INVALID_TICKET"},
      {"ticket 1.5", "POST", "/positions/close", kAuth, R"({"ticket": 1.5})", "INVALID_TICKET"},
      {"no ticket", "POST", "/positions/close", kAuth, R"({"symbol": "XAUUSD"})", "TICKET_REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    const Json b = body_of(r);
    EXPECT_EQ(b["ok"], false);
    EXPECT_EQ(c.target.starts_with("/auth/") ? b["error"] : b["reason"], c.code) << r.body;
    // A missing ticket explains itself by its code. The other refusals must also say in `detail`
    // what was wrong with the input.
    if (c.code != "TICKET_REQUIRED") EXPECT_FALSE(base::json_text(b["detail"]).empty()) << r.body;
    // Asked after each row and not once at the end, so that an input which brings the server down
    // is named by the trace.
    EXPECT_EQ(call("GET", "/health").status, 200);
  }
  // The malformed stop and close requests must have been refused before anything was written.
  EXPECT_FALSE(fs::exists(app() / "ops/runtime_state.json"));
  EXPECT_FALSE(fs::exists(files() / "pelmora/bridge/to_ea"));
}

// A position gets one live close request: the control server's close claims
// the ticket the daemon's roads claim, and while a close of it (its own
// earlier one, or the daemon's) waits for its report, it answers that a close
// is pending, names it, and writes no second request.
TEST_F(ControlServer, ACloseWhileAnotherCloseOfThePositionPendsWritesNoSecondRequest) {
  start();
  const fs::path to_ea = files() / "pelmora/bridge/to_ea";
  const fs::path claims = app() / "data/bridge/state/pending_close.json";
  // Lists the request files waiting for the bridge. The error code keeps a folder that doesn't
  // exist yet from throwing; it simply gives an empty list.
  const auto requests = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(to_ea, ec)) names.push_back(e.path().filename().string());
    return names;
  };
  const HttpReply first = call("POST", "/positions/close", kAuth, R"({"ticket": 7})");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(requests().size(), 1u);
  // The file is named after the signal id, so taking ".request.json" off the end gives the id that
  // the claim must carry.
  const std::string first_id = requests()[0].substr(0, requests()[0].size() - std::string(".request.json").size());
  const Json held = *base::read_json(claims);
  // Claims are stored under the ticket number as text. The id links the claim to the request file
  // that was written for it.
  EXPECT_EQ(held["7"]["signal_id"], first_id) << held;
  EXPECT_EQ(held["7"]["origin"], "control_server") << held;

  // The daemon's stop watch claimed ticket 8 a moment ago.
  Json with_daemon = held;
  with_daemon["8"] = Json{{"signal_id", "exit_sltp_8"}, {"origin", "pipeline_sltp"}, {"ts", base::now_epoch()}};
  testing::write_file(claims, with_daemon.dump());

  // The ticket comes once as a number and once as text, and both must lead to the same kind of
  // claim. The expected id and origin show that the reply names the holder of the claim and not
  // the caller.
  struct Case {
    const char* name;
    const char* body;
    std::string pending, origin;
  } cases[] = {{"its own earlier close", R"({"ticket": 7})", first_id, "control_server"},
               {"the daemon's close", R"({"ticket": "8"})", "exit_sltp_8", "pipeline_sltp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = call("POST", "/positions/close", kAuth, c.body);
    EXPECT_EQ(r.status, 409) << r.body;
    const Json b = body_of(r);
    EXPECT_EQ(b["ok"], false) << r.body;
    EXPECT_EQ(b["reason"], "CLOSE_PENDING") << r.body;
    EXPECT_EQ(b["close_pending"], true) << r.body;
    EXPECT_EQ(b["pending_signal_id"], c.pending) << r.body;
    EXPECT_EQ(b["pending_origin"], c.origin) << r.body;
    // Still the one file of the first close: the refusal has to come before a request is written,
    // or the position could be closed twice.
    EXPECT_EQ(requests().size(), 1u);
  }
  // Another position is closed as before.
  EXPECT_EQ(call("POST", "/positions/close", kAuth, R"({"ticket": 9})").status, 200);
  // A claim blocks its own ticket and no other, so ticket 9 adds a second file.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(ControlServer, HostOriginAndContentTypeFollowTheSharedRequestPolicy) {
  start();
  // The port is chosen when the server starts, so the server's own host and origin can only be put
  // together now.
  const std::string own = "127.0.0.1:" + std::to_string(server.port());
  // The refused rows all use this one signup. If any of them had created the account, the last row
  // would get 409 in place of its 201.
  const std::string signup = R"({"email": "x@y.z", "password": "12345678"})";
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string headers, body;
    int status;
    // Null marks a request that passes the policy, for which no reason is compared.
    const char* reason;
  } cases[] = {
      {"cross-site text/plain signup through a rebound name", "POST", "/auth/register",
       "Host: evil.example\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n", signup, 403,
       "HOST_NOT_ALLOWED"},
      {"health report to a rebound name", "GET", "/health/full", "Host: evil.example:8787\r\n", "", 403,
       "HOST_NOT_ALLOWED"},
      {"provider key status to a rebound name", "GET", "/config/api-key", "Host: evil.example\r\n", "", 403,
       "HOST_NOT_ALLOWED"},
      {"foreign origin", "POST", "/auth/register", "Origin: http://evil.example\r\n", signup, 403,
       "ORIGIN_NOT_ALLOWED"},
      {"foreign origin on the kill switch", "POST", "/runtime/stop", kAuth + "Origin: https://evil.example\r\n",
       "", 403, "ORIGIN_NOT_ALLOWED"},
      {"text/plain", "POST", "/auth/register", "Content-Type: text/plain\r\n", signup, 415,
       "UNSUPPORTED_MEDIA_TYPE"},
      {"form", "POST", "/tune", kAuth + "Content-Type: application/x-www-form-urlencoded\r\n", "a=1", 415,
       "UNSUPPORTED_MEDIA_TYPE"},
      {"a foreign origin may read", "GET", "/health", "Origin: http://evil.example\r\n", "", 200, nullptr},
      {"localhost", "GET", "/health", "Host: localhost:" + std::to_string(server.port()) + "\r\n", "", 200, nullptr},
      {"own origin, JSON with charset", "POST", "/auth/register",
       "Host: " + own + "\r\nOrigin: http://" + own + "\r\nContent-Type: application/json; charset=utf-8\r\n", signup,
       201, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.reason) {
      EXPECT_EQ(body_of(r)["reason"], c.reason) << r.body;
      EXPECT_FALSE(base::json_text(body_of(r)["detail"]).empty()) << r.body;
    }
  }
  // Only the last signup created the account.
  EXPECT_EQ(call("POST", "/auth/register", "", signup).status, 409);
  // The row on the kill switch carried the valid token, so only its foreign origin held it back.
  // No state file may exist afterwards.
  EXPECT_FALSE(fs::exists(app() / "ops/runtime_state.json"));
}

// The kill switch answers while 64 clients hammer wrong logins and 16 read
// the full health report: the hashes and the report run beside it, and the
// throttle answers most guesses 429 at once. The margin is wide on purpose
// (the latency itself is measured in bench/).
TEST_F(ControlServer, KillSwitchAnswersDuringALoginFlood) {
  start();
  ASSERT_EQ(call("POST", "/auth/register", "", R"({"email": "v@y.z", "password": "12345678"})").status, 201);
  std::atomic<bool> done{false};
  // `refused` also counts the 200 replies of the health readers, so it stands for the ordinary
  // answers. Anything else, including no reply at all, goes to `other`, which must stay 0.
  std::atomic<int> throttled{0}, refused{0}, other{0};
  // Many threads may see a 429 at the same moment, and the reply with its headers can't be stored
  // atomically, so the first one is kept under this lock.
  std::mutex first_throttled_mutex;
  HttpReply first_throttled;
  std::vector<std::thread> load;
  for (int i = 0; i < 80; ++i) {
    // The number is captured by value because the loop goes on while the thread runs. Everything
    // else is shared by reference and outlives the threads, which are joined further down.
    load.emplace_back([&, i] {
      while (!done) {
        // Threads 0 to 63 guess passwords and threads 64 to 79 read the report. The guesses all
        // aim at one existing account, so a real password check is needed until the throttle steps
        // in.
        const HttpReply r = i < 64 ? call("POST", "/auth/login", "",
                                          R"({"email": "v@y.z", "password": "wrong-)" + std::to_string(i) + "\"}")
                                   : call("GET", "/health/full");
        (r.status == 429 ? throttled : r.status == 401 || r.status == 200 ? refused : other)++;
        if (r.status == 429) {
          std::lock_guard lock(first_throttled_mutex);
          // Status 0 marks the slot as still empty, so later 429 replies don't overwrite the
          // first.
          if (first_throttled.status == 0) first_throttled = r;
        }
      }
    });
  }
  // Gives the load time to build up, so that already the first stop request meets a busy server.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double slowest = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const HttpReply r = call("POST", "/runtime/stop", kAuth);
    // The slowest of the five counts, not the average, since a single late stop would be the
    // failure that matters.
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(r.status, 200) << r.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The threads look at this flag before each request, so each finishes the one it is in. The
  // counters are final only after the joins.
  done = true;
  for (auto& t : load) t.join();
  EXPECT_LT(slowest, 2.0);
  // Without at least one throttled guess the test would not have reached the load it is about, and
  // there would be no reply to examine below.
  EXPECT_GT(throttled.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ((*base::read_json(app() / "ops/runtime_state.json"))["kill_switch"], true);
  // A refused guess names its reason and the seconds to wait.
  std::lock_guard lock(first_throttled_mutex);
  EXPECT_EQ(body_of(first_throttled)["error"], "TOO_MANY_ATTEMPTS") << first_throttled.body;
  // The header tells a client when to try again, so a 429 without it would be incomplete.
  EXPECT_TRUE(first_throttled.has("retry-after"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

// Runs the tool as its own process on the same rules as the server tests and checks the two things
// a script depends on: JSON on standard output and an exit code that follows the result.
TEST(ChatTuningTool, PrintsTheResultAndExitsByIt) {
  testing::TempDir tmp;
  testing::write_file(tmp / "app/ops/chat_command_rules.json", kRules);
  testing::write_file(tmp / "app/config/risk_governor_rules.json", R"({"max_risk_pct": 1.0})");
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"PMR_SUBPROCESS", "1"}};
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH, "chat_tuning.tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &env;
    // The working folder is the temporary one, so a relative path used by the tool would not touch
    // the source tree.
    o.cwd = tmp.path();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    return base::run(argv, o);
  };
  // The approval is given as "YES" to show that capitals are accepted; the audit entry must hold
  // it as the boolean true.
  const auto applied = run({"--role", "ops", "--channel", "qq", "--text", "单笔风险1.1%", "--approved", "YES"});
  EXPECT_EQ(applied.returncode, 0) << applied.err;
  const Json out = base::parse_json(applied.out).value_or(Json());
  EXPECT_EQ(out["audit"]["approved"], true);
  EXPECT_NE(applied.out.find("\n  \"audit\": {"), std::string::npos);  // two-space indented
  // The role and the text are valid and only the channel is not in the rules. A refusal still
  // prints its JSON on standard output, and only the exit code changes to 1.
  const auto refused = run({"--role", "ops", "--channel", "mail", "--text", "单笔风险1.1%"});
  EXPECT_EQ(refused.returncode, 1);
  EXPECT_EQ(base::parse_json(refused.out).value_or(Json()), (Json{{"ok", false}, {"reason", "CHANNEL_NOT_ALLOWED"}}));
  // A tenant name that climbs out of its folder is refused here as it is over HTTP, and creates no
  // folder.
  EXPECT_EQ(run({"--role", "ops", "--channel", "qq", "--text", "x", "--tenant-id", "../up"}).returncode, 1);
  EXPECT_FALSE(fs::exists(tmp / "up"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
