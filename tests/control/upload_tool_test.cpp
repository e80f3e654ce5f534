// The `upload_scheduler` tool of the built executable over a fixture
// trading ledger, against the fake data server: what leaves the machine, the
// status view, and a second run that finds nothing new.
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/subprocess.hpp"
#include "control/fake_data_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

// The JSON the tool prints between its progress lines: from a line that
// opens with "{" to the line that closes it.
Json printed_json(const std::string& out) {
  // Output that starts with the brace has no line break before it, so that case keeps position 0;
  // otherwise the position moves one past the break, onto the brace.
  std::size_t open = 0;
  if (out.rfind('{', 0) != 0) {
    open = out.find("\n{");
    if (open == std::string::npos) return Json();
    ++open;
  }
  // Only a closing brace at the start of a line matches, so indented inner objects do not end the
  // search. The length adds 2 for the line break and the brace: open at 10 and close at 50 take 42
  // characters, 10 to 51. An object printed on a single line is not found this way.
  const std::size_t close = out.find("\n}", open);
  if (close == std::string::npos) return Json();
  return base::parse_json(out.substr(open, close + 2 - open)).value_or(Json());
}

// One temporary home with a ledger, and the environment that leads the tool to it. Runs of the
// same object share the home, so the cursor written by one is what the next starts from; a test
// that needs a fresh start makes a new object.
struct ToolRun {
  testing::TempDir tmp;
  base::EnvMap env;

  explicit ToolRun(const std::string& server, const std::string& async) {
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", tmp.path().string()},
           {"PELMORA_APP_DIR", (tmp.path() / "app").string()},
           {"DATA_SERVER_URL", server},
           {"DATA_PIPELINE_SERVER_URL", server},
           {"DATA_ASYNC_UPLOAD", async}};
    std::string ledger;
    const Json rows[] = {
        {{"ticket", 4401},
         {"action", "OPEN"},
         {"side", "BUY"},
         {"entry", 123.456},
         {"ts", "2026-03-05T10:00:05+00:00"}},
        {{"ticket", 4401},
         {"order_id", 88},
         {"account", "ACC-REAL-1"},
         {"tenant_id", "default"},
         {"side", "BUY"},
         {"entry", 123.456},
         {"exit", 2345.678},
         {"pnl", 12.345},
         {"volume", 0.0123},
         {"confidence", 0.8765},
         {"execution_latency_ms", 2.5},
         {"regime", "accumulation"},
         {"symbol", " XAUUSD "},
         {"strategy", "key_level"},
         {"action", "CLOSE"},
         {"status", "FILLED"},
         {"ts", "2026-03-05T14:37:59.123+00:00"}},
        {{"ticket", 4402},
         {"side", "SELL"},
         {"entry", 99.95},
         {"exit", 0.01},
         {"pnl", -3},
         {"volume", 0.01},
         {"execution_latency_ms", 3.5},
         {"action", "CLOSE"},
         {"ts", "2026-03-05T15:00:00Z"}},
        {{"ticket", 4403},
         {"side", "SELL"},
         {"entry", 2400.0},
         {"exit", 2399.0},
         {"pnl", 1},
         {"volume", 0.02},
         {"action", "CLOSE"},
         {"status", "REJECTED"},
         {"ts", "2026-03-05T16:00:00Z"}},
    };
    for (const auto& r : rows) ledger += r.dump() + "\n";
    testing::write_file(tmp.path() / "app/logs/trading_ledger.ndjson", ledger);
  }
  base::CompletedProcess run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH, "upload_scheduler.tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    // The options point at the member, which has to stay alive until the process has ended; run
    // waits for that.
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120;
    return base::run(argv, o);
  }
};

// Both engines must send the same records, so the whole test runs once for each, with a new server
// and a new home.
TEST(UploadTool, UploadsTheNewClosesOnceAnonymisedAndRounded) {
  for (const char* engine : {"true", "yes"}) {
    SCOPED_TRACE(engine);
    testing::FakeDataServer server;
    ToolRun tool(server.base_url(), engine);
    const auto first = tool.run({"--tenant", "default"});
    ASSERT_EQ(first.returncode, 0) << first.err;
    const Json result = printed_json(first.out);
    ASSERT_TRUE(result.is_object()) << first.out << first.err;
    EXPECT_EQ(result["uploaded"], 2) << first.out;
    EXPECT_EQ(result["handed_over"], 2) << first.out;
    EXPECT_EQ(result["confirmed"], 2) << first.out;
    EXPECT_EQ(result["queued_for_retry"], 0) << first.out;
    EXPECT_EQ(result["errors"], Json::array()) << first.out;
    // Two records fit one chunk, so either engine makes exactly one request, each to its own path.
    EXPECT_EQ(server.count(std::string(engine) == "true" ? "/api/data/chunk_ingest" : "/api/data/ingest"), 1u);
    const auto trades = server.trades();
    ASSERT_EQ(trades.size(), 2u);

    struct Case {
      std::size_t row;
      const char* field;
      Json want;  // null: absent
    } cases[] = {
        {0, "entry", 123.0},
        {0, "exit", 2346.0},
        {0, "pnl", 12.35},
        {0, "volume", 0.012},
        {0, "confidence", 0.876},
        {0, "execution_latency_ms", 2},
        {0, "ts", "2026-03-05T14:37:00+00:00"},
        {0, "symbol", "XAUUSD"},
        {0, "regime", "accumulation"},
        {0, "seq_id", 1},
        {1, "entry", 100.0},
        {1, "exit", 0.01},
        {1, "pnl", -3.0},
        {1, "execution_latency_ms", 4},
        {1, "ts", "2026-03-05T15:00:00+00:00"},
        {1, "seq_id", 2},
        {0, "ticket", nullptr},
        {0, "order_id", nullptr},
        {0, "account", nullptr},
        {0, "tenant_id", nullptr},
        {0, "strategy", nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.row) + "." + c.field);
      if (c.want.is_null()) {
        EXPECT_FALSE(trades[c.row].contains(c.field));
      } else {
        // Compared as text because Json holds 123 and 123.0 to be equal; the text also shows
        // whether a number was sent as an integer or a float.
        EXPECT_EQ(base::dump_line(trades[c.row].value(c.field, Json())), base::dump_line(c.want));
      }
    }
    // The second close has no tenant_id in the ledger but gets the same hash as the first.
    EXPECT_EQ(trades[0]["tenant_id_hash"].get<std::string>().size(), 10u);
    EXPECT_EQ(trades[0]["tenant_id_hash"], trades[1]["tenant_id_hash"]);

    const auto status = tool.run({"--status"});
    const Json s = printed_json(status.out);
    ASSERT_TRUE(s.is_object()) << status.out << status.err;
    EXPECT_EQ(s["last_synced_line"], 3);
    // The status keeps the ledger's own spelling of the time, with Z, where the uploaded trade has
    // +00:00.
    EXPECT_EQ(s["last_synced_ts"], "2026-03-05T15:00:00Z");
    EXPECT_EQ(s["nonfinal_close_lines"], 1);

    // The same home is used again, so the stored cursor leaves nothing to send: the run is counted
    // as skipped and the server still holds two trades.
    const auto second = tool.run({"--tenant", "default", "--upload", "--verify-tls"});
    const Json again = printed_json(second.out);
    ASSERT_TRUE(again.is_object()) << second.out << second.err;
    EXPECT_EQ(again["skipped"], 1) << second.out;
    EXPECT_EQ(server.trades().size(), 2u);
  }
}

// A data server that answers 503 to every delivery: the output counts the
// records handed over, none confirmed, all queued for retry, and the failed
// chunk (or request) is an error.
TEST(UploadTool, AFailedDeliveryIsReportedAsQueuedNotUploaded) {
  struct Case {
    const char* engine;
    const char* path;
    const char* error;
  } cases[] = {{"true", "/api/data/chunk_ingest", "chunk_0: http_503"}, {"false", "/api/data/ingest", "503"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    testing::FakeDataServer server;
    // Twenty answers are queued so that repeated attempts within the run meet a 503 as well.
    // Retry-After of 0 asks for no wait between them.
    for (int i = 0; i < 20; ++i)
      server.queue(c.path, {503, R"({"error": "busy"})", "application/json", {{"Retry-After", "0"}}});
    ToolRun tool(server.base_url(), c.engine);
    const auto run = tool.run({"--tenant", "default"});
    // A failed delivery is told in the printed result and not by the exit code, which stays 0.
    ASSERT_EQ(run.returncode, 0) << run.err;
    const Json result = printed_json(run.out);
    ASSERT_TRUE(result.is_object()) << run.out << run.err;
    EXPECT_TRUE(server.trades().empty());
    // Of the 2 records handed over, 0 are confirmed and 2 queued. The queued ones also count as
    // failed, so failed and queued_for_retry must not be added up.
    EXPECT_EQ(result["handed_over"], 2) << run.out;
    EXPECT_EQ(result["confirmed"], 0) << run.out;
    EXPECT_EQ(result["queued_for_retry"], 2) << run.out;
    EXPECT_EQ(result["uploaded"], 0) << run.out;
    EXPECT_EQ(result["failed"], 2) << run.out;
    ASSERT_TRUE(result["errors"].is_array() && !result["errors"].empty()) << run.out;
    // Searched for within the first error, so text around the status may differ between the
    // engines.
    EXPECT_NE(result["errors"][0].get<std::string>().find(c.error), std::string::npos) << run.out;
  }
}

// The name is refused with exit code 2 before the server is contacted: not even the health path
// sees a request.
TEST(UploadTool, RefusesATenantThatIsNoPlainName) {
  testing::FakeDataServer server;
  ToolRun tool(server.base_url(), "true");
  const auto r = tool.run({"--tenant", "../x"});
  EXPECT_EQ(r.returncode, 2);
  EXPECT_EQ(server.count("/api/data/health"), 0u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
