// The consumer's tools in the built executable and its scheduler as a real
// process on a fixture application folder, with the insight sync against
// the fake data server.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/regex.hpp>
#include <fstream>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "control/consume/task_scheduler.hpp"
#include "control/fake_data_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::consume {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// A trade as the upload sends it: tenant hash, sequence number, the time cut to the minute. The
// minute is taken once, so a trade sent again in a later minute of the test is the same event.
Json trade(int seq, double pnl = 1.0) {
  static const auto minute = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  return Json{{"tenant_id_hash", "0123456789"}, {"seq_id", seq},
              {"ts", base::fmt_utc(base::SysTime(minute), "%Y-%m-%dT%H:%M:00+00:00")},
              {"volume", 0.01 * seq},           {"pnl", pnl},
              {"side", "BUY"},                  {"symbol", "XAUUSD"},
              {"regime", "RANGING"}};
}

// One application folder, one fake data server and the environment that points the tools at both.
// The server is declared before env and so is running when the constructor asks for its address.
struct ConsumerRun {
  testing::TempDir tmp;
  testing::FakeDataServer server;
  base::EnvMap env;

  ConsumerRun() {
    // The tools run as separate processes and learn about the folder, the server and the salt
    // through this map alone, so a setting a test relies on has to be added here.
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", tmp.path().string()},
           {"PELMORA_APP_DIR", app().string()},
           {"DATA_SERVER_URL", server.base_url()},
           {"ANON_SALT", "test-salt"},
           {"CONSUMER_TASK_TIMEOUT_SEC", "60"}};
    // Just the logs folder is made. The inbox appears with the first append(), which lets a test
    // run the clean task without one.
    fs::create_directories(app() / "logs");
  }
  fs::path app() const { return tmp.path() / "app"; }
  fs::path inbox(const std::string& tenant) const { return app() / "data/server/trades" / tenant / "events.ndjson"; }
  // Adds to the tenant's inbox and keeps what it already holds, as a growing upload would. To
  // start the inbox anew, a test must remove the file first.
  void append(const std::string& tenant, const std::vector<Json>& events) const {
    fs::create_directories(inbox(tenant).parent_path());
    std::ofstream out(inbox(tenant), std::ios::app);
    for (const auto& e : events) out << e.dump() << "\n";
  }
  // Runs the built executable with the tool's name as first argument and collects both outputs.
  // The 120 s bound keeps a tool that hangs from blocking the test run.
  base::CompletedProcess run(const std::vector<std::string>& args) {
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120;
    std::vector<std::string> argv = {PELMORA_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::run(argv, o);
  }
  // The JSON that ends a tool's output.
  Json json_of(const base::CompletedProcess& r) {
    // A tool may print log lines before its JSON, so the text is cut at the first line that begins
    // with a brace; nested objects are indented and don't match. If there is no such line, the
    // whole output is parsed. Output that is not JSON gives null, which then fails the caller's
    // comparison.
    const auto at = r.out.find("\n{");
    return base::parse_json(at == std::string::npos ? r.out : r.out.substr(at + 1)).value_or(Json());
  }
  std::vector<Json> history() const { return base::read_ndjson(app() / "logs/scheduler/task_history.ndjson"); }
  // Counts the records in all files below the cleaned folder, whatever tenant or month they belong
  // to. The iterator throws if the folder doesn't exist, so call this only after a clean run has
  // written something.
  std::size_t month_lines() const {
    std::size_t n = 0;
    for (const auto& f : fs::recursive_directory_iterator(app() / "data/consumed/cleaned"))
      if (f.is_regular_file()) n += base::read_ndjson(f.path()).size();
    return n;
  }
};

// Every file under a folder with its size and time: what "changes no file" compares.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> listing(const fs::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& f : fs::recursive_directory_iterator(root))
    out[f.path().string()] = {f.is_regular_file() ? f.file_size() : 0, f.last_write_time()};
  return out;
}

TEST(ConsumerTools, TheCleanerToolWritesTheMonthFileAndItsReport) {
  ConsumerRun t;
  // Three lines with one sent twice: one duplicate is removed and two events are kept, and the
  // printed report, the month file and the report on disk must agree on that.
  t.append("alice", {trade(1), trade(1), trade(2)});
  const auto r = t.run({"data_cleaner.tool", "--input", t.inbox("alice").string(), "--tenant", "alice"});
  ASSERT_EQ(r.returncode, 0) << r.err;
  const Json report = t.json_of(r);
  EXPECT_EQ(report["duplicates_removed"], 1);
  EXPECT_EQ(t.month_lines(), 2u);
  EXPECT_EQ(testing::read_json_file(t.app() / "logs/cleaning_report_alice.json")["output_count"], 2);
}

TEST(ConsumerTools, AnalyticsWeeklyIsTheDailyReport) {
  ConsumerRun t;
  t.append("alice", {trade(1, 5.0), trade(2, -2.0)});
  // The clean task has to take the two trades out of the inbox before the reports are asked for,
  // which then count both.
  ASSERT_EQ(t.run({"task_scheduler.tool", "--run", "clean_task"}).returncode, 0);
  Json daily = t.json_of(t.run({"analytics_engine.tool", "--report", "daily"}));
  Json weekly = t.json_of(t.run({"analytics_engine.tool", "--report", "weekly"}));
  // These three fields depend on when each process ran, so they are removed before the two reports
  // are compared as a whole.
  for (Json* j : {&daily, &weekly})
    for (const char* k : {"period_start", "period_end", "generated_at"}) j->erase(k);
  EXPECT_EQ(daily["total_events"], 2);
  EXPECT_EQ(daily, weekly);
}

TEST(ConsumerTools, SecurityToolMakesKeysAndSanitises) {
  ConsumerRun t;
  const auto key = t.run({"data_security.tool", "--gen-key"});
  // regex_match must cover the complete output, so any extra line printed with the key fails the
  // test. The 48 hex digits stand for 24 bytes.
  const boost::regex form("Generated API Key: vrx_[0-9a-f]{48}\n");
  EXPECT_TRUE(boost::regex_match(key.out, form)) << key.out;
  // The tool takes its salt from ANON_SALT, here "test-salt", so the hashes are those of
  // "test-saltalice" and "test-saltA1".
  const Json out = t.json_of(t.run({"data_security.tool", "--sanitize",
                                    R"({"tenant_id": "alice", "account_id": "A1", "email": "a@b.c", "ts": "2024-05-01T10:15:42Z"})"}));
  EXPECT_EQ(out, Json({{"tenant_id_hash", base::sha256_hex("test-saltalice").substr(0, 10)},
                       {"account_id_hash", base::sha256_hex("test-saltA1").substr(0, 10)},
                       {"ts", "2024-05-01T10:15:00Z"}}));
  EXPECT_EQ(t.run({"data_security.tool", "--sanitize", "{oops"}).out, "Invalid JSON input\n");
}

TEST(ConsumerTools, TheDaemonRunsEveryTaskInOrderAndStopsOnSigterm) {
  ConsumerRun t;
  t.append("alice", {trade(1), trade(2)});
  t.append("bob", {trade(3)});
  base::SpawnOptions o;
  o.env = &t.env;
  // The output goes to a file because nobody reads it while the daemon runs; a pipe that filled up
  // would block the daemon.
  o.out = base::Stdio::to_file(t.tmp.path() / "daemon.out");
  o.err = base::Stdio::to_stdout();
  base::Child daemon = base::popen({PELMORA_ENGINE_PATH, "task_scheduler.tool", "--daemon"}, o);
  // The history gets a line when a task has ended, so six lines mean that the first round is
  // complete. The files checked below depend on this wait.
  ASSERT_TRUE(testing::wait_until([&] { return t.history().size() >= 6; }, 120));

  std::vector<std::string> order;
  for (const auto& h : t.history()) {
    order.push_back(h["task_name"]);
    EXPECT_TRUE(h["success"].get<bool>()) << h.dump();
  }
  // The order matters since later tasks build on earlier ones: the cleaned events have to exist
  // before they are analysed, reported and exported.
  EXPECT_EQ(order, (std::vector<std::string>{"clean_task", "analytics_task", "report_daily", "export_task",
                                             "quality_check", "strategy_sync"}));
  // Alice's two trades and Bob's one: the clean task goes through the inboxes of all tenants and
  // reports one sum.
  EXPECT_EQ(t.history()[0]["output"], "Cleaned 3 events");
  EXPECT_EQ(t.history()[5]["output"], "Strategy sync: applied=False, alerts=0");
  EXPECT_GE(t.server.count("/api/data/insights/params"), 1u);
  EXPECT_EQ(t.month_lines(), 3u);
  EXPECT_TRUE(fs::exists(t.app() / "data/consumed/dashboard/dashboard_default.html"));
  EXPECT_TRUE(fs::exists(t.app() / ("reports/daily_report_default_" + base::utc_day(base::now()) + ".md")));
  EXPECT_TRUE(fs::is_directory(t.app() / "reports/quality"));

  // The first daemon must still be running here. A second one on the same application folder has
  // to give up with exit code 1, so that two schedulers don't work on the same files.
  const auto second = t.run({"task_scheduler.tool", "--daemon"});
  EXPECT_EQ(second.returncode, 1);
  EXPECT_NE(second.err.find("already running"), std::string::npos);

  daemon.terminate();
  // SIGTERM is an orderly stop and ends with exit code 0. Waiting also makes sure that the last
  // line is in the file before it is read.
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_NE(testing::read_file(t.tmp.path() / "daemon.out").find("[Scheduler] Stopped"), std::string::npos);
}

TEST(ConsumerTools, RunningTheCleanTaskTwiceOverAGrowingInboxCountsEachEventOnce) {
  ConsumerRun t;
  t.append("alice", {trade(1), trade(2)});
  EXPECT_EQ(t.json_of(t.run({"task_scheduler.tool", "--run", "clean_task"}))["output"], "Cleaned 2 events");
  t.append("alice", {trade(3)});
  EXPECT_EQ(t.json_of(t.run({"task_scheduler.tool", "--run", "clean_task"}))["output"], "Cleaned 1 events");
  // The inbox written anew from its start: the events taken before stay taken.
  fs::remove(t.inbox("alice"));
  // The new file is shorter than the old one and holds an event that was taken before. A cleaner
  // that went by file position alone would miscount here; the event has to be recognised by its
  // content, so 0 are new and the month stays at 3.
  t.append("alice", {trade(1)});
  EXPECT_EQ(t.json_of(t.run({"task_scheduler.tool", "--run", "clean_task"}))["output"], "Cleaned 0 events");
  EXPECT_EQ(t.month_lines(), 3u);
}

TEST(ConsumerTools, WithoutTheInboxFolderTheCleanTaskFailsItsThreeAttempts) {
  ConsumerRun t;
  const Json r = t.json_of(t.run({"task_scheduler.tool", "--run", "clean_task"}));
  EXPECT_FALSE(r["success"].get<bool>());
  // Here retries counts the failed attempts, not the attempts after the first.
  EXPECT_EQ(r["retries"], 3);
  EXPECT_NE(r["error"].get<std::string>().find("Server trades folder not found"), std::string::npos);
  // Three attempts make one history line and raise the failure count by one, because both record
  // the run as a whole.
  ASSERT_EQ(t.history().size(), 1u);
  const Json state = testing::read_json_file(t.app() / "logs/scheduler/task_state.json");
  EXPECT_EQ(state["failures"]["clean_task"], 1);
}

TEST(ConsumerTools, AnUnknownTaskChangesNoFile) {
  ConsumerRun t;
  t.run({"task_scheduler.tool", "--status"});  // the application folder as the tools leave it
  const auto before = listing(t.app());
  const auto r = t.run({"task_scheduler.tool", "--run", "unknown"});
  // The whole object is compared, so a result that also carried retries or a success flag would
  // fail.
  EXPECT_EQ(t.json_of(r), Json({{"task_name", "unknown"}, {"error", "Unknown task: unknown"}}));
  EXPECT_EQ(listing(t.app()), before);
}

// The same times are written twice, first alone and then with an unknown key beside them. The
// first half proves that the times are valid, so the fresh start in the second half can only come
// from the extra key.
TEST(ConsumerTools, AStateFileWithAnExtraKeyStartsFresh) {
  ConsumerRun t;
  Json runs = Json::object();
  for (const char* n : {"clean_task", "analytics_task", "report_daily", "export_task", "quality_check", "strategy_sync"})
    runs[n] = base::fmt_iso_utc(base::now());
  testing::write_file(t.app() / "logs/scheduler/task_state.json", Json{{"last_runs", runs}}.dump());
  // The clean task is due 3600 s after its last run. The expected time is worked out from the text
  // in the file, not from a new clock reading, so it carries the precision that was written.
  EXPECT_EQ(t.json_of(t.run({"task_scheduler.tool", "--status"}))["tasks"]["clean_task"]["next_run"],
            base::fmt_iso_utc(*base::parse_iso(runs["clean_task"].get<std::string>()) + std::chrono::seconds(3600)));
  testing::write_file(t.app() / "logs/scheduler/task_state.json", Json{{"last_runs", runs}, {"extra", 1}}.dump());
  const Json status = t.json_of(t.run({"task_scheduler.tool", "--status"}));
  // One unknown key discards the file as a whole, so each task counts as never run and is due at
  // once.
  for (const auto& [name, task] : status["tasks"].items()) EXPECT_EQ(task["next_run"], "due now") << name;
}

TEST(ConsumerExecutor, RetriesUntilTheJobReturns) {
  testing::ClockGuard clock;
  int calls = 0;
  Task flaky{"flaky", [&] {
               // The first call throws and the second returns, which makes one failed attempt and
               // so retries == 1 along with success.
               if (++calls < 2) throw std::runtime_error("not yet");
               return std::string("done");
             }};
  flaky.timeout_sec = 0;
  const TaskResult ok = TaskExecutor().execute(flaky);
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.retries, 1);
  EXPECT_EQ(ok.output, "done");

  // The lambda only throws, so without the stated return type it would be deduced as void and not
  // fit a job that returns text.
  Task broken{"broken", [] () -> std::string { throw std::runtime_error("always"); }};
  broken.timeout_sec = 0;
  const TaskResult bad = TaskExecutor().execute(broken);
  EXPECT_FALSE(bad.success);
  // With no success the count reaches 3, the number of attempts made, and the text of the
  // exception becomes the error.
  EXPECT_EQ(bad.retries, 3);
  EXPECT_EQ(bad.error, "always");
}

TEST(ConsumerExecutor, AChildThatOutlivesItsTimeOutIsKilledOnEachAttempt) {
  testing::TempDir tmp;
  const fs::path pids = tmp.path() / "pids";
  Task slow{"slow"};
  // The shell appends its process id, one line per attempt, and exec then lets sleep take over
  // that same process. The recorded id is therefore the process that must be killed, not a parent
  // shell.
  slow.command = {"/bin/sh", "-c", "echo $$ >> " + pids.string() + "; exec sleep 30"};
  slow.timeout_sec = 1;
  ::testing::internal::CaptureStdout();
  const TaskResult r = TaskExecutor().execute(slow);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(printed.find("slow: attempt " + std::to_string(i) + " failed: Task timed out after 1s"), std::string::npos)
        << printed;
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Task timed out after 1s");
  EXPECT_EQ(r.retries, 3);
  // The trim removes the final line feed, which would otherwise give a fourth, empty entry.
  const auto lines = base::split(base::trim(testing::read_file(pids)), '\n');
  ASSERT_EQ(lines.size(), 3u);
  // Signal 0 delivers nothing and only asks whether the process exists. A child that was killed
  // but not waited for would still exist, so this also requires the executor to collect it.
  for (const auto& pid : lines) EXPECT_NE(::kill(static_cast<pid_t>(*base::integer_from_text(pid)), 0), 0) << pid;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::consume
