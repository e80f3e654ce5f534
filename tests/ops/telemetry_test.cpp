/*
 * Checks the telemetry functions through the files they leave behind: errors, crashes and metrics
 * are captured as NDJSON rows under the telemetry directory, then read back and compared. The
 * reports and statistics are computed from that same errors file, so some tests write or damage it
 * directly. Size caps come from environment variables but are held between calls, so a changed
 * variable takes effect only after a reload. The startup report is the one path that goes over
 * HTTP, and a fake server in the process answers it.
 */
#include "ops/telemetry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/clock.hpp"
#include "base/ndjson.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Each test starts with the cap variables unset and the default caps loaded. The environment edits
// go through the directory fixture, which is still alive while the destructor body runs.
class Telemetry : public ::testing::Test {
 protected:
  Telemetry() {
    fx.env().unset("PMR_TELEMETRY_MAX_ERRORS").unset("PMR_TELEMETRY_MAX_CRASHES").unset("PMR_TELEMETRY_MAX_METRICS");
    reload_telemetry_caps();
  }
  // The reload matters as much as the unset: without it a cap of 3 loaded by one test would still
  // trim the files of the next.
  ~Telemetry() override {
    fx.env().unset("PMR_TELEMETRY_MAX_ERRORS");
    reload_telemetry_caps();
  }
  std::vector<Json> errors() const { return base::read_ndjson(telemetry_dir() / "errors.ndjson"); }
  // Throws and captures in one step, because the capture reads the exception being handled and
  // finds none outside a catch block. Any word other than "logic" gives a runtime_error.
  void record(const std::string& type_word, const std::string& text) {
    try {
      if (type_word == "logic") throw std::logic_error(text);
      throw std::runtime_error(text);
    } catch (...) {
      capture_exception();
    }
  }

  testing::AppDirFixture fx;
};

TEST_F(Telemetry, OutsideAnyErrorNothingIsRecorded) {
  // With no exception in flight the call reports failure instead of throwing, and it does not even
  // create the file.
  const Json r = capture_exception();
  EXPECT_EQ(r, (Json{{"ok", false}, {"reason", "no active exception"}}));
  EXPECT_FALSE(fs::exists(telemetry_dir() / "errors.ndjson"));
}

TEST_F(Telemetry, RecordsCutTheMessageFromTheFrontAndTheTracebackFromTheBack) {
  const std::string long_text = std::string(300, 'a') + std::string(500, 'b');
  try {
    throw std::runtime_error(long_text);
  } catch (...) {
    const Json r = capture_exception(nullptr, "cycle", Json{{"symbol", "XAUUSD"}});
    EXPECT_EQ(r, (Json{{"ok", true}, {"recorded", "std::runtime_error"}}));
  }
  std::string huge(5000, 'x');
  // The marker sits at the very start of the text, so its absence later proves which end was cut.
  huge.replace(0, 4, "HEAD");
  error_context("long", [&] { throw std::logic_error(huge); });

  const auto rows = errors();
  ASSERT_EQ(rows.size(), 2u);
  // The first 500 characters survive: all 300 of 'a' and 200 of the 'b's.
  EXPECT_EQ(rows[0]["message"], long_text.substr(0, 500));
  EXPECT_EQ(rows[0]["context"], "cycle");
  EXPECT_EQ(rows[0]["metadata"], (Json{{"symbol", "XAUUSD"}}));
  // The prefix, message and context line come to 20 + 800 + 11 = 831 characters, below the 2000
  // limit, so nothing is cut here.
  EXPECT_EQ(rows[0]["traceback"], "std::runtime_error: " + long_text + "\n  in cycle");
  EXPECT_EQ(rows[1]["type"], "std::logic_error");
  const std::string tb = rows[1]["traceback"];
  // The full text would be 18 + 5000 + 10 = 5028 characters; the last 2000 are kept, which saves
  // the context line and drops the marker.
  EXPECT_EQ(tb.size(), 2000u);
  EXPECT_EQ(tb.substr(tb.size() - 10), "\n  in long");
  EXPECT_EQ(tb.find("HEAD"), std::string::npos);

  // A crash keeps its whole traceback, with platform and runtime.
  try {
    throw std::runtime_error(huge);
  } catch (...) {
    EXPECT_EQ(capture_crash("main")["recorded"], "std::runtime_error");
  }
  // Unlike the error capture, a crash capture without an active exception still writes a row, with
  // placeholder texts.
  EXPECT_EQ(capture_crash()["recorded"], "Unknown");
  const auto crashes = base::read_ndjson(telemetry_dir() / "crashes.ndjson");
  ASSERT_EQ(crashes.size(), 2u);
  EXPECT_EQ(crashes[0]["traceback"], "std::runtime_error: " + huge + "\n  in main");
  EXPECT_FALSE(crashes[0]["platform"].get<std::string>().empty());
  EXPECT_TRUE(crashes[0].contains("runtime_version"));
  EXPECT_EQ(crashes[1]["message"], "No error details");
  EXPECT_EQ(crashes[1]["traceback"], "unknown");
}

TEST_F(Telemetry, NestedCausesAndErrorsThatAreNotStandardAreNamed) {
  try {
    try {
      throw std::out_of_range("index 7");
    } catch (...) {
      // The thrown object is of a library type derived from both runtime_error and
      // nested_exception, yet the traceback must name the runtime_error and then its cause.
      std::throw_with_nested(std::runtime_error("cycle failed"));
    }
  } catch (...) {
    capture_exception();
  }
  // The wrapper swallows the exception and returns false. An int has no what(), so only its type
  // name is checked.
  EXPECT_FALSE(error_context("odd", [] { throw 42; }));
  EXPECT_TRUE(error_context("fine", [] {}));
  const auto rows = errors();
  // Two rows, not three: the callable that finished normally left none.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["traceback"], "std::runtime_error: cycle failed\n  caused by std::out_of_range: index 7")
      << rows[0]["type"];
  EXPECT_EQ(rows[1]["type"], "int");
}

TEST_F(Telemetry, TheCapKeepsTheLastRecordsAndTheReportFiltersBeforeItsLimit) {
  fx.env().set("PMR_TELEMETRY_MAX_ERRORS", "3");
  reload_telemetry_caps();
  for (int i = 1; i <= 4; ++i) record(i % 2 ? "logic" : "runtime", "e" + std::to_string(i));
  const auto rows = errors();
  // Four records under a cap of 3 drop e1 and leave e2, e3 and e4.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["message"], "e2");
  EXPECT_EQ(rows[2]["message"], "e4");

  fx.env().set("PMR_TELEMETRY_MAX_ERRORS", "100");
  reload_telemetry_caps();
  for (int i = 5; i <= 9; ++i) record(i % 2 ? "logic" : "runtime", "e" + std::to_string(i));
  // logic errors in file order: e3, e5, e7, e9; the limit takes the last two of them.
  const auto logic = get_error_report(2, "std::logic_error");
  ASSERT_EQ(logic.size(), 2u);
  EXPECT_EQ(logic[0]["message"], "e7");
  EXPECT_EQ(logic[1]["message"], "e9");
  EXPECT_EQ(get_error_report(50, "nothing").size(), 0u);
  // The three kept rows plus e5 to e9 make eight. Had the limit of 2 been applied before the type
  // filter, only e9 would have come back above.
  EXPECT_EQ(get_error_report().size(), 8u);
}

TEST_F(Telemetry, TheCapHoldsWhenOtherWritersTouchTheFile) {
  fx.env().set("PMR_TELEMETRY_MAX_ERRORS", "3");
  reload_telemetry_caps();
  const fs::path file = telemetry_dir() / "errors.ndjson";
  testing::write_file(file, "{\"message\": \"o1\"}\nhalf a li\n\n{\"message\": \"o2\"}\n");
  record("runtime", "e1");
  record("runtime", "e2");  // four records and a damaged line: the oldest record and the damage go
  auto messages = [&] {
    std::vector<std::string> out;
    for (const Json& r : errors()) out.push_back(r["message"]);
    return out;
  };
  EXPECT_EQ(messages(), (std::vector<std::string>{"o2", "e1", "e2"}));
  EXPECT_EQ(testing::read_file(file).find("half"), std::string::npos);
  // Another process appends behind this one's back; the next record still counts it.
  testing::write_file(file, testing::read_file(file) + "{\"message\": \"o3\"}\n");
  record("runtime", "e3");
  // Before trimming the file holds o2, e1, e2, o3 and e3; the last three stay, including the row
  // this process did not write.
  EXPECT_EQ(messages(), (std::vector<std::string>{"e2", "o3", "e3"}));
  record("runtime", "e4");
  EXPECT_EQ(messages(), (std::vector<std::string>{"o3", "e3", "e4"}));
}

TEST_F(Telemetry, BadCapsKeepTheirDefaults) {
  // Zero, negative, fractional, non-numeric and too large values each fall back to the default
  // cap.
  for (const char* bad : {"0", "-3", "2.5", "abc", "1e20"}) {
    SCOPED_TRACE(bad);
    fx.env().set("PMR_TELEMETRY_MAX_ERRORS", bad);
    reload_telemetry_caps();
    EXPECT_EQ(telemetry_caps().errors, 10000u);
  }
}

TEST_F(Telemetry, TodayCountsOnlyTheCurrentUtcDay) {
  // 23:59:00 UTC.
  testing::ClockGuard clock(base::SysTime(std::chrono::seconds(1'800'000'000 - 1'800'000'000 % 86400 + 86340)));
  record("runtime", "late");
  // Adds a blank line, a line that does not parse and a record without type or time. Only the last
  // counts, under "Unknown", and not as recent.
  testing::write_file(telemetry_dir() / "errors.ndjson",
                      testing::read_file(telemetry_dir() / "errors.ndjson") + "\nnot json\n{\"message\": \"typeless\"}\n");
  Json stats = get_error_stats();
  EXPECT_EQ(stats["total"], 2);
  EXPECT_EQ(stats["recent_24h"], 1);
  EXPECT_EQ(stats["by_type"], (Json{{"std::runtime_error", 1}, {"Unknown", 1}}));
  // One minute reaches midnight UTC, so a record just 60 seconds old leaves the count: it follows
  // the calendar day, not a sliding 24 hours.
  clock.clock().advance(60);
  EXPECT_EQ(get_error_stats()["recent_24h"], 0);
  fs::remove(telemetry_dir() / "errors.ndjson");
  EXPECT_EQ(get_error_stats(), (Json{{"total", 0}, {"by_type", Json::object()}, {"recent_24h", 0}}));
}

TEST_F(Telemetry, MetricsAreRecordedWithTheirTags) {
  track_metric("cycle_ms", 12.5, {{"stage", "signal"}});
  const auto rows = base::read_ndjson(telemetry_dir() / "metrics.ndjson");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["metric"], "cycle_ms");
  EXPECT_EQ(rows[0]["value"], 12.5);
  EXPECT_EQ(rows[0]["tags"], (Json{{"stage", "signal"}}));
}

TEST_F(Telemetry, StartupReportGoesOutOnlyWhenEnabled) {
  testing::FakeHttpServer server;
  server.set_response("/api/telemetry/startup", {200, R"({"ok": true})"});
  // The trailing slash covers joining the base address to a path that starts with one. The earlier
  // reader is kept to be put back at the end.
  const auto previous = set_telemetry_server_reader([&] { return server.base_url() + "/"; });

  fx.env().set("PMR_TELEMETRY_ENABLED", "0");
  EXPECT_FALSE(report_startup("1.2.3", "linux"));
  EXPECT_EQ(server.requests().size(), 0u);

  // An unset variable means enabled; the call below also omits the platform, which must then be
  // filled in.
  fx.env().unset("PMR_TELEMETRY_ENABLED");
  EXPECT_TRUE(report_startup("1.2.3"));
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("content-type"), "application/json");
  const Json body = Json::parse(req.body);
  EXPECT_EQ(body["version"], "1.2.3");
  EXPECT_FALSE(body["platform"].get<std::string>().empty());

  server.set_response("/api/telemetry/startup", {503, "{}"});
  EXPECT_FALSE(report_startup("1.2.3", "linux"));
  set_telemetry_server_reader([]() -> std::string { throw std::runtime_error("settings unreadable"); });
  EXPECT_FALSE(report_startup("1.2.3", "linux"));
  set_telemetry_server_reader({});
  EXPECT_FALSE(report_startup("1.2.3", "linux"));
  // Only the accepted report and the one answered with 503 reached the server; a throwing or empty
  // reader fails before anything is sent.
  EXPECT_EQ(server.requests().size(), 2u);
  set_telemetry_server_reader(previous);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
