// Orders exactly once under faults, against the running advisor stand-in.
//
// The fault matrix drives at least 100 orders per case through the advisor
// order path (in parallel, each retried as the pipeline retries it) against
// an `advisor-sim` process showing one fault, then counts from the
// stand-in's own deal list: fills not reported, orders filled twice,
// failures reported as success, reports lost. The kill test kills the
// dispatching process with SIGKILL at random points and restarts it on the
// same folders. Both run on the real clock with the shortest wait (1 s).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <cstring>
#include <sys/mount.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/file_arrival_watch.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/execution_report.hpp"
#include "bridge/intent.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;
using pelmora::testing::write_file;

constexpr int kOrdersPerCase = 100;
constexpr int kAttempts = 8;  // sends of one intent before the driver gives up

void pause_real(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// One advisor-sim process serving a bridge folder, its state file inside it.
class SimProcess {
 public:
  SimProcess(fs::path bridge, std::vector<std::string> faults, std::string interval = "0.05")
      : bridge_(std::move(bridge)), faults_(std::move(faults)), interval_(std::move(interval)) {}
  ~SimProcess() { stop(SIGKILL); }

  void start() {
    std::vector<std::string> args{ADVISOR_SIM_PATH, "--bridge", bridge_.string(), "--interval", interval_};
    for (const auto& f : faults_) args.push_back(f);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path status = bridge_ / "terminal_status.json";
    std::error_code ec;
    fs::remove(status, ec);
    ASSERT_EQ(posix_spawn(&pid_, ADVISOR_SIM_PATH, nullptr, nullptr, argv.data(), environ), 0);
    // Its first cycle answers the requests waiting for it before it
    // publishes the status: a restart under load may take a while.
    base::FileArrivalWatch watch(bridge_);
    for (int i = 0; i < 600 && !fs::exists(status); ++i) watch.wait(0.05);
    ASSERT_TRUE(fs::exists(status)) << "advisor-sim did not start";
  }
  void stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  Json state() const {
    auto j = base::read_json(bridge_ / "advisor_sim_state.json");
    return j && j->is_object() ? *j : Json::object();
  }

 private:
  fs::path bridge_;
  std::vector<std::string> faults_;
  std::string interval_;
  pid_t pid_ = -1;
};

// What the engine told the caller for one order (its last answer).
struct Outcome {
  std::string status;
  long long ticket = 0;
  bool in_doubt = false;
  int sends = 0;
};

bool settled(const std::string& status) { return status == "FILLED" || status == "REJECTED"; }

// Sends one signal until its outcome is settled, as the pipeline retries a
// timed-out signal (the same intent).
Outcome send_until_settled(Json signal, const fs::path& inbox) {
  Outcome o;
  for (int i = 0; i < kAttempts; ++i) {
    Json r = dispatch_execution(signal, "ea_bridge", "XAUUSD", inbox);
    ++o.sends;
    o.status = base::json_str(r, "status");
    o.ticket = base::json_int(r, "ticket");
    o.in_doubt = base::json_truthy(r.value("in_doubt", Json(false)));
    if (settled(o.status)) break;
  }
  return o;
}

Json matrix_signal(const std::string& id, int n) {
  return {{"signal_id", id},      {"strategy_id", "matrix"}, {"action", "OPEN"},   {"side", "BUY"},
          {"entry_price", 2650.0}, {"volume_lots", 0.01},    {"sl_price", 0},      {"tp_price", 0},
          {"created_ts", 1'700'000'000 + n}};
}

// Report files of one signal id in a folder (its own name or marked ones).
int report_files_of(const fs::path& dir, const std::string& sid) {
  int n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(sid + ".", 0) == 0 && name.ends_with(".report.json")) ++n;
  }
  return n;
}

struct Counts {
  int fills_not_reported = 0;
  int filled_twice = 0;
  int failure_as_success = 0;
  int reports_lost = 0;
  int in_doubt = 0;  // left for the position book's sweep
};

// Counts from the stand-in's deals against what the engine answered.
Counts count_against_deals(const Json& sim_state, const std::map<std::string, Outcome>& opens, const fs::path& archive,
                           const fs::path& from_ea) {
  Counts c;
  std::map<std::string, std::vector<long long>> entries;  // signal id -> positions opened
  for (const auto& d : sim_state.value("deals", Json::array()))
    if (base::json_int(d, "entry_type") == 0) entries[base::json_str(d, "signal_id")].push_back(base::json_int(d, "position_id"));
  for (const auto& [sid, positions] : entries) {
    if (positions.size() > 1) ++c.filled_twice;
    auto it = opens.find(sid);
    const bool reported = it != opens.end() && it->second.status == "FILLED" && it->second.ticket == positions.front();
    if (!reported) {
      // An order the engine called in doubt is booked by the sweep from
      // the report left in from_ea; anything else is a lost fill.
      if (it != opens.end() && it->second.in_doubt && report_files_of(from_ea, sid) > 0) ++c.in_doubt;
      else ++c.fills_not_reported;
    }
  }
  for (const auto& [sid, o] : opens)
    if (o.status == "FILLED" && !entries.count(sid)) ++c.failure_as_success;
  // Every report the advisor wrote is still somewhere: taken into the
  // archive, or waiting in from_ea; none replaced another.
  std::map<std::string, int> answered;
  for (const auto& a : sim_state.value("answered", Json::array())) ++answered[a.get<std::string>()];
  for (const auto& [sid, times] : answered)
    if (report_files_of(archive, sid) + report_files_of(from_ea, sid) < times) ++c.reports_lost;
  return c;
}

class FaultMatrix : public ::testing::Test {
 protected:
  FaultMatrix() {
    bridge_ = app.app_dir() / "mt5/pelmora/bridge";
    fs::create_directories(bridge_ / "to_ea");
    fs::create_directories(bridge_ / "from_ea");
    app.env().set("EA_BRIDGE_FILES_DIR", bridge_.string());
    inbox_ = app.app_dir() / "data/inbox/execution_report.json";
    write_file(app.app_dir() / "data/inbox/execution_report.timeout", "1");  // the shortest wait
    intent_store().clear();
  }
  ~FaultMatrix() override { intent_store().clear(); }

  // Runs the case: `kOrdersPerCase` opens in parallel; `during` runs beside
  // them (a restart of the stand-in). With `close_after`, each filled open is
  // closed under the same signal id.
  Counts run_case(const std::vector<std::string>& faults, const std::function<void(SimProcess&)>& during = nullptr,
                  bool close_after = false, const std::string& interval = "0.05") {
    SimProcess sim(bridge_, faults, interval);
    sim.start();
    std::map<std::string, Outcome> opens, closes;
    std::mutex mu;
    std::vector<std::thread> workers;
    for (int n = 0; n < kOrdersPerCase; ++n) {
      workers.emplace_back([&, n] {
        const std::string sid = "m_" + std::to_string(n);
        Outcome o = send_until_settled(matrix_signal(sid, n), inbox_);
        std::optional<Outcome> closed;
        if (close_after && o.status == "FILLED") {
          Json close = matrix_signal(sid, n);
          close["action"] = "CLOSE";
          close["side"] = "NONE";
          close["ticket"] = o.ticket;
          closed = send_until_settled(close, inbox_);
        }
        std::lock_guard lk(mu);
        opens[sid] = o;
        if (closed) closes[sid] = *closed;
      });
    }
    if (during) during(sim);
    for (auto& w : workers) w.join();
    pause_real(0.2);  // reports still on their way land (duplicates, lags)
    sim.stop();
    Json state = sim.state();
    Counts c = count_against_deals(state, opens, app.app_dir() / "data/bridge/archive", bridge_ / "from_ea");
    if (close_after) {
      int exits = 0;
      for (const auto& d : state.value("deals", Json::array())) exits += base::json_int(d, "entry_type") == 1;
      int closed_ok = 0;
      for (const auto& [sid, o] : closes) closed_ok += o.status == "FILLED";
      EXPECT_EQ(closed_ok, exits);  // every close the engine saw is one exit deal
    }
    last_opens_ = opens;
    return c;
  }

  void expect_clean(const Counts& c) {
    EXPECT_EQ(c.fills_not_reported, 0);
    EXPECT_EQ(c.filled_twice, 0);
    EXPECT_EQ(c.failure_as_success, 0);
    EXPECT_EQ(c.reports_lost, 0);
    EXPECT_EQ(c.in_doubt, 0);  // every order settled by its retries
  }
  int count_status(const std::string& status) const {
    int n = 0;
    for (const auto& [sid, o] : last_opens_) n += o.status == status;
    return n;
  }

  pelmora::testing::AppDirFixture app;
  fs::path bridge_;
  fs::path inbox_;
  std::map<std::string, Outcome> last_opens_;
};

TEST_F(FaultMatrix, NoFault) {
  expect_clean(run_case({}));
  EXPECT_EQ(count_status("FILLED"), kOrdersPerCase);
  // The day file holds one line per outcome: a fill per order, and a
  // timeout per send that a busy stand-in did not answer in time.
  int sends = 0;
  for (const auto& [sid, o] : last_opens_) sends += o.sends;
  Json day = load_day_stats(app.app_dir());
  EXPECT_EQ(day["total"], sends);
  EXPECT_EQ(day["FILLED"], kOrdersPerCase);
  EXPECT_EQ(day["TIMEOUT"], sends - kOrdersPerCase);
}

TEST_F(FaultMatrix, LateReportsInsideTheWait) {
  expect_clean(run_case({"--report-delay", "0.4"}));
  EXPECT_EQ(count_status("FILLED"), kOrdersPerCase);
}

TEST_F(FaultMatrix, LateReportsBeyondTheWaitThenARetry) {
  // The advisor holds each request 1.5 s before taking it: the engine takes
  // it back at 1 s, and the retry sends it afresh.
  expect_clean(run_case({"--report-delay", "1.5"}));
  EXPECT_EQ(count_status("FILLED"), kOrdersPerCase);
}

TEST_F(FaultMatrix, ReportsLateAfterTheFillThenARetry) {
  // The advisor fills at once and reports 1.5 s later: the engine answers
  // in doubt at 1 s, and the retry of the same intent takes the report.
  expect_clean(run_case({"--report-lag", "1.5"}));
  EXPECT_EQ(count_status("FILLED"), kOrdersPerCase);
}

// The machine's clock steps back between a request and its report (a time
// sync, a correction): the report's file time lies before the request's,
// and it is still the order's answer.
TEST_F(FaultMatrix, ClockStepsBackOneSecondAtEveryRequest) {
  Counts c = run_case({"--clock-step-back", "1"});
  expect_clean(c);
  EXPECT_EQ(count_status("FILLED"), kOrdersPerCase);
}

TEST_F(FaultMatrix, ClockStepsBackTwoSecondsOnce) {
  Counts c = run_case({"--clock-step-back", "2", "--clock-steps", "1"});
  expect_clean(c);
  EXPECT_EQ(count_status("FILLED"), kOrdersPerCase);
}

TEST_F(FaultMatrix, DuplicateReports) {
  // Each report is written twice; the close that follows under the same
  // signal id must get its own answer, never the open's copy.
  expect_clean(run_case({"--duplicate-reports"}, nullptr, /*close_after=*/true));
}

TEST_F(FaultMatrix, TicketZero) {
  expect_clean(run_case({"--ticket-zero"}));
  EXPECT_EQ(count_status("FILLED"), kOrdersPerCase);
}

TEST_F(FaultMatrix, HalfWrittenFilesAtAHalfSecondCycle) {
  // Every file stays cut until the next cycle, half a second later.
  expect_clean(run_case({"--half-written"}, nullptr, false, "0.5"));
  EXPECT_EQ(count_status("FILLED"), kOrdersPerCase);
}

TEST_F(FaultMatrix, BareTimes) {
  expect_clean(run_case({"--bare-time-reports"}));
  EXPECT_EQ(count_status("FILLED"), kOrdersPerCase);
}

TEST_F(FaultMatrix, Rejection) {
  expect_clean(run_case({"--reject", "MARKET_CLOSED"}));
  EXPECT_EQ(count_status("REJECTED"), kOrdersPerCase);
}

TEST_F(FaultMatrix, SilenceThenRecovery) {
  expect_clean(run_case({"--silent-for", "1.5"}));
  EXPECT_EQ(count_status("FILLED"), kOrdersPerCase);
}

TEST_F(FaultMatrix, AdvisorKilledAndRestarted) {
  // The stand-in dies mid-stream and comes back on its own state, as a
  // terminal does; its reports lag a little so some orders are caught
  // between fill and report.
  const std::vector<std::string> faults{"--report-lag", "0.1"};
  Counts c = run_case(faults, [&](SimProcess& sim) {
    pause_real(0.15);
    sim.stop(SIGKILL);
    pause_real(0.3);
    sim.start();
  });
  expect_clean(c);
  EXPECT_EQ(count_status("FILLED"), kOrdersPerCase);
}

// ---- the dispatching process killed ----

// The driver: sends every signal of the list in turn until settled, and
// notes each settled outcome in `results.ndjson`. Run in a forked child.
[[noreturn]] void run_driver(const fs::path& results, const fs::path& inbox, int orders) {
  std::set<std::string> done;
  if (auto text = base::read_text(results))
    for (const auto& line : base::split(*text, '\n'))
      if (auto j = base::parse_json(base::trim(line)); j && j->is_object()) done.insert(base::json_str(*j, "signal_id"));
  for (int n = 0; n < orders; ++n) {
    const std::string sid = "k_" + std::to_string(n);
    if (done.count(sid)) continue;
    Outcome o = send_until_settled(matrix_signal(sid, n), inbox);
    Json line{{"signal_id", sid}, {"status", o.status}, {"ticket", o.ticket}, {"in_doubt", o.in_doubt}};
    base::append_text(results, base::dump_line(line) + "\n");
  }
  ::_exit(0);
}

TEST_F(FaultMatrix, DispatcherKilledAtRandomPoints) {
  constexpr int kOrders = 60;
  constexpr int kKills = 50;
  SimProcess sim(bridge_, {"--report-lag", "0.02"});
  sim.start();
  const fs::path results = app.app_dir() / "results.ndjson";
  std::mt19937 rng(37);
  std::uniform_int_distribution<int> delay_ms(3, 60);
  auto run_child = [&](std::optional<int> kill_after_ms) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_driver(results, inbox_, kOrders);
    if (kill_after_ms) {
      pause_real(*kill_after_ms / 1000.0);
      ::kill(pid, SIGKILL);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
  };
  for (int k = 0; k < kKills; ++k) run_child(delay_ms(rng));

  // What the killed processes left: temporary files. Aged past a minute,
  // they must be gone once a new process has sent its first order.
  std::vector<fs::path> temps;
  for (const auto& dir : {app.app_dir() / "data", bridge_ / "to_ea"})
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().filename().string().ends_with(".tmp")) temps.push_back(e.path());
  for (const auto& t : temps) base::set_file_mtime(t, base::now() - std::chrono::minutes(2));

  run_child(std::nullopt);  // the last run finishes the list
  pause_real(0.1);
  sim.stop();

  std::map<std::string, Outcome> outcomes;
  for (const auto& line : base::split(base::read_text(results).value_or(""), '\n')) {
    auto j = base::parse_json(base::trim(line));
    if (!j || !j->is_object()) continue;
    Outcome o;
    o.status = base::json_str(*j, "status");
    o.ticket = base::json_int(*j, "ticket");
    o.in_doubt = base::json_truthy((*j)["in_doubt"]);
    outcomes[base::json_str(*j, "signal_id")] = o;  // a later line for the same id is the same intent's answer
  }
  EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(kOrders));
  Counts c = count_against_deals(sim.state(), outcomes, app.app_dir() / "data/bridge/archive", bridge_ / "from_ea");
  EXPECT_EQ(c.filled_twice, 0);
  EXPECT_EQ(c.failure_as_success, 0);
  EXPECT_EQ(c.fills_not_reported, 0);
  EXPECT_EQ(c.reports_lost, 0);

  // Every state file parses; no temporary file older than a minute remains.
  for (const auto& dir : {app.app_dir() / "data", bridge_}) {
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".json")) EXPECT_TRUE(base::read_json(e.path())) << e.path();
      if (name.ends_with(".tmp")) {
        auto age = base::file_age_seconds(e.path());
        EXPECT_TRUE(age && *age < 60) << e.path();
      }
    }
  }
}

// ---- the dispatching process killed at each file operation ----

// Starts one test of this program in a child process, with `extra_env`
// added to this process's environment and its output dropped; its pid.
pid_t spawn_self(const std::string& test, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  EXPECT_EQ(spawned, 0);
  return spawned == 0 ? pid : -1;
}

// The same, waited for; its wait status.
int run_self(const std::string& test, const std::vector<std::string>& extra_env) {
  const pid_t pid = spawn_self(test, extra_env);
  int st = 0;
  if (pid > 0) ::waitpid(pid, &st, 0);
  return st;
}

// Run in a child process of the kill tests below, with the file-operation
// library preloaded: sends the order its environment names (and, with
// PELMORA_KILL_DRIVER_CLOSE=1, closes it once filled) and notes every answer
// in PELMORA_KILL_DRIVER_OUT. Skipped in an ordinary run.
TEST(FileOpKillDriver, SendsTheNamedOrder) {
  const char* out = std::getenv("PELMORA_KILL_DRIVER_OUT");
  if (!out) GTEST_SKIP() << "run by the kill tests only";
  const std::string sid = std::getenv("PELMORA_KILL_DRIVER_SID");
  const fs::path inbox = std::getenv("PELMORA_KILL_DRIVER_INBOX");
  const bool with_close = std::string(std::getenv("PELMORA_KILL_DRIVER_CLOSE")) == "1";
  const int attempts = std::atoi(std::getenv("PELMORA_KILL_DRIVER_ATTEMPTS"));
  auto note = [&](const std::string& action, const Json& r) {
    Json line{{"signal_id", sid}, {"action", action}, {"status", base::json_str(r, "status")},
              {"ticket", base::json_int(r, "ticket")}, {"in_doubt", base::json_truthy(r.value("in_doubt", Json(false)))},
              {"withdrawn", base::json_truthy(r.value("request_withdrawn", Json(false)))}};
    if (const char* tag = std::getenv("PELMORA_KILL_DRIVER_TAG")) line["tag"] = tag;
    base::append_text(out, base::dump_line(line) + "\n");
  };
  auto send = [&](Json signal, const std::string& action) {
    Json r;
    for (int i = 0; i < attempts; ++i) {
      r = dispatch_execution(signal, "ea_bridge", "XAUUSD", inbox);
      if (settled(base::json_str(r, "status"))) break;
    }
    note(action, r);
    return r;
  };
  Json first = matrix_signal(sid, 1);
  if (const char* volume = std::getenv("PELMORA_KILL_DRIVER_VOLUME")) first["volume_lots"] = std::atof(volume);
  const Json open = send(first, "OPEN");
  if (with_close && base::json_str(open, "status") == "FILLED") {
    Json close = matrix_signal(sid, 1);
    close["action"] = "CLOSE";
    close["side"] = "NONE";
    close["ticket"] = base::json_int(open, "ticket");
    send(close, "CLOSE");
  }
}

// Kills a driver process before each of its file operations in turn (rename,
// link, unlink, fsync under the test's folder), then lets a new process send
// the same order on the same folders.
class FileOpKill : public FaultMatrix {
 protected:
  // Runs one driver: killed before its `kill_at`-th operation (0: never).
  // Returns the number of operations it counted when it ran to its end.
  long run_driver_process(const std::string& sid, long kill_at, bool with_close, int attempts) {
    const fs::path count_file = app.app_dir() / "driver.count";
    std::error_code ec;
    fs::remove(count_file, ec);
    const int st = run_self("FileOpKillDriver.SendsTheNamedOrder",
                            {std::string("LD_PRELOAD=") + PELMORA_FILEOP_KILL_SHIM,
                             "PELMORA_KILL_ROOT=" + app.app_dir().parent_path().string(),
                             "PELMORA_KILL_AT=" + std::to_string(kill_at), "PELMORA_KILL_COUNT_FILE=" + count_file.string(),
                             "PELMORA_KILL_DRIVER_OUT=" + results().string(), "PELMORA_KILL_DRIVER_SID=" + sid,
                             "PELMORA_KILL_DRIVER_INBOX=" + inbox_.string(),
                             std::string("PELMORA_KILL_DRIVER_CLOSE=") + (with_close ? "1" : "0"),
                             "PELMORA_KILL_DRIVER_ATTEMPTS=" + std::to_string(attempts)});
    if (kill_at > 0 && WIFSIGNALED(st)) return -1;
    return std::atol(base::read_text(count_file).value_or("0").c_str());
  }
  fs::path results() const { return app.app_dir() / "kill_results.ndjson"; }
  // The last answer of each (signal, action).
  std::map<std::pair<std::string, std::string>, Json> answers() const {
    std::map<std::pair<std::string, std::string>, Json> out;
    for (const auto& line : base::split(base::read_text(results()).value_or(""), '\n'))
      if (auto j = base::parse_json(base::trim(line)); j && j->is_object())
        out[{base::json_str(*j, "signal_id"), base::json_str(*j, "action")}] = *j;
    return out;
  }
};

TEST_F(FileOpKill, AnOpenAndItsCloseKilledAtEveryFileOperation) {
  SimProcess sim(bridge_, {});
  sim.start();
  const long ops = run_driver_process("count", 0, /*with_close=*/true, kAttempts);
  ASSERT_GT(ops, 4);
  int kills = 0;
  for (long k = 1; k <= ops; ++k) {
    const std::string sid = "kill_" + std::to_string(k);
    kills += run_driver_process(sid, k, true, kAttempts) < 0;
    run_driver_process(sid, 0, true, kAttempts);  // the restart on the same folders
  }
  EXPECT_GT(kills, 0);
  sim.stop();
  const Json state = sim.state();
  std::map<std::string, int> opened, closed;
  std::map<std::string, long long> position_of;
  for (const auto& d : state.value("deals", Json::array())) {
    const std::string sid = base::json_str(d, "signal_id");
    if (base::json_int(d, "entry_type") == 0) {
      ++opened[sid];
      position_of[sid] = base::json_int(d, "position_id");
    } else {
      ++closed[sid];
    }
  }
  const auto last = answers();
  for (long k = 1; k <= ops; ++k) {
    const std::string sid = "kill_" + std::to_string(k);
    SCOPED_TRACE(sid);
    EXPECT_LE(opened[sid], 1);  // never filled twice
    EXPECT_LE(closed[sid], 1);
    const auto open = last.find({sid, "OPEN"});
    ASSERT_NE(open, last.end());
    // Every fill is answered as a fill; nothing the advisor never saw is in doubt.
    if (opened[sid] == 1) {
      EXPECT_EQ(open->second["status"], "FILLED") << open->second.dump();
      EXPECT_EQ(open->second["ticket"], position_of[sid]);
      const auto close = last.find({sid, "CLOSE"});
      ASSERT_NE(close, last.end());
      EXPECT_EQ(close->second["status"], "FILLED") << close->second.dump();
      EXPECT_EQ(closed[sid], 1);
    } else {
      EXPECT_NE(open->second["status"], "FILLED");
      EXPECT_FALSE(open->second.value("in_doubt", false)) << open->second.dump();
    }
  }
}

TEST_F(FileOpKill, ATakeBackKilledAtEveryFileOperationIsNeverInDoubt) {
  // A silent advisor never takes a request: every order is taken back.
  SimProcess sim(bridge_, {"--silent"});
  sim.start();
  const long ops = run_driver_process("count", 0, /*with_close=*/false, 1);
  ASSERT_GT(ops, 4);
  for (long k = 1; k <= ops; ++k) {
    const std::string sid = "back_" + std::to_string(k);
    run_driver_process(sid, k, false, 1);
    run_driver_process(sid, 0, false, 1);  // the restart on the same folders
  }
  sim.stop();
  const auto last = answers();
  for (long k = 1; k <= ops; ++k) {
    const std::string sid = "back_" + std::to_string(k);
    SCOPED_TRACE(sid);
    const auto open = last.find({sid, "OPEN"});
    ASSERT_NE(open, last.end());
    EXPECT_NE(open->second["status"], "FILLED");
    EXPECT_FALSE(open->second.value("in_doubt", false)) << open->second.dump();
  }
  // Nothing is left where the advisor could still take it.
  for (const auto& e : fs::directory_iterator(bridge_ / "to_ea"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".request.json")) << e.path();
}

// Two processes send orders of one signal id into one bridge folder at the
// same moment: the same order (one intent), then two different orders. No
// order fills twice, and every fill is answered as a fill.
TEST_F(FileOpKill, TwoProcessesOnOneSignalIdNeverAnswerAFillAsAFailure) {
  // Waits long enough that a loaded machine still sees every report in time.
  write_file(app.app_dir() / "data/inbox/execution_report.timeout", "10");
  SimProcess sim(bridge_, {"--report-delay", "0.2"});
  sim.start();
  struct Case {
    const char* sid;
    const char* volume_a;
    const char* volume_b;
  } cases[] = {{"twin_same", "0.01", "0.01"}, {"twin_other", "0.01", "0.02"}};
  for (const auto& c : cases) {
    std::vector<pid_t> pids;
    for (const auto& [tag, volume] : {std::pair{"a", c.volume_a}, std::pair{"b", c.volume_b}})
      pids.push_back(spawn_self("FileOpKillDriver.SendsTheNamedOrder",
                                {"PELMORA_KILL_DRIVER_OUT=" + results().string(), std::string("PELMORA_KILL_DRIVER_SID=") + c.sid,
                                 "PELMORA_KILL_DRIVER_INBOX=" + inbox_.string(), "PELMORA_KILL_DRIVER_CLOSE=0",
                                 "PELMORA_KILL_DRIVER_ATTEMPTS=1", std::string("PELMORA_KILL_DRIVER_VOLUME=") + volume,
                                 std::string("PELMORA_KILL_DRIVER_TAG=") + tag}));
    for (pid_t pid : pids) {
      int st = 0;
      if (pid > 0) ::waitpid(pid, &st, 0);
    }
  }
  pause_real(0.3);
  sim.stop();
  std::map<std::string, std::set<long long>> deals;
  for (const auto& d : sim.state().value("deals", Json::array()))
    if (base::json_int(d, "entry_type") == 0) deals[base::json_str(d, "signal_id")].insert(base::json_int(d, "position_id"));
  std::map<std::string, std::set<long long>> filled;
  std::map<std::string, int> answered;
  for (const auto& line : base::split(base::read_text(results()).value_or(""), '\n')) {
    auto j = base::parse_json(base::trim(line));
    if (!j || !j->is_object()) continue;
    const std::string sid = base::json_str(*j, "signal_id");
    ++answered[sid];
    if (base::json_str(*j, "status") == "FILLED") filled[sid].insert(base::json_int(*j, "ticket"));
    else EXPECT_FALSE(base::json_truthy((*j)["in_doubt"])) << j->dump();  // the advisor answers every order in time
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(answered[c.sid], 2);
    EXPECT_EQ(filled[c.sid], deals[c.sid]);  // every fill answered, nothing else called a fill
  }
  // One order, sent once, and both processes answered with its fill.
  EXPECT_EQ(deals["twin_same"].size(), 1u);
  std::map<std::string, int> fills_answered;
  for (const auto& line : base::split(base::read_text(results()).value_or(""), '\n'))
    if (auto j = base::parse_json(base::trim(line)); j && j->is_object() && base::json_str(*j, "status") == "FILLED")
      ++fills_answered[base::json_str(*j, "signal_id")];
  EXPECT_EQ(fills_answered["twin_same"], 2);
}

// ---- a small disk that fills and turns read-only during dispatch ----

// Run in a child process of the test below: puts the application's data
// folder on a tmpfs of 512 KiB in a mount namespace of its own, sends
// PELMORA_DISK_DRIVER_ORDERS orders one after another while a second thread
// fills that disk (1.2 s), frees it, remounts it read-only (1 s) and back,
// then notes every answer and every data file that is empty or does not
// parse in PELMORA_DISK_DRIVER_OUT. Skipped in an ordinary run.
TEST(SmallDiskDriver, SendsOrdersWhileTheDiskFillsAndTurnsReadOnly) {
  const char* out_env = std::getenv("PELMORA_DISK_DRIVER_OUT");
  if (!out_env) GTEST_SKIP() << "run by the small-disk test only";
  const fs::path out = out_env;
  const fs::path data = std::getenv("PELMORA_DISK_DRIVER_DATA");
  const fs::path inbox = std::getenv("PELMORA_DISK_DRIVER_INBOX");
  const int orders = std::atoi(std::getenv("PELMORA_DISK_DRIVER_ORDERS"));
  auto note = [&](const Json& line) { base::append_text(out, base::dump_line(line) + "\n"); };
  auto setup_failed = [&](const std::string& step) {
    note(Json{{"setup_failed", step + ": " + std::strerror(errno)}});
  };
  if (::unshare(CLONE_NEWNS) != 0) return setup_failed("unshare");
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return setup_failed("private mounts");
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=512k") != 0) return setup_failed("tmpfs");
  write_file(inbox.parent_path() / "execution_report.timeout", "1");

  // The weather turns while an order waits for its report (the stand-in
  // answers 0.3 s late): the order's later writes meet it.
  const fs::path to_ea = std::getenv("PELMORA_DISK_DRIVER_TO_EA");
  auto await_request = [&] {
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(to_ea, ec))
        if (e.path().filename().string().ends_with(".request.json")) return;
      pause_real(0.005);
    }
  };
  std::atomic<bool> stop{false};
  std::thread weather([&] {
    await_request();
    {
      // The disk fills up.
      const std::string block(4096, 'x');
      const int fd = ::open((data / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
      }
      if (fd >= 0) ::close(fd);
      note(Json{{"weather", "full"}});
    }
    pause_real(1.2);
    std::error_code ec;
    fs::remove(data / "filler", ec);
    note(Json{{"weather", "space"}});
    pause_real(0.3);
    await_request();
    bool read_only = false;
    for (int i = 0; i < 50 && !read_only; ++i) {
      read_only = ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
      if (!read_only) pause_real(0.02);  // a file open for writing: again
    }
    note(Json{{"weather", read_only ? "read-only" : "read-only refused"}});
    pause_real(1.0);
    ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT, nullptr);
    note(Json{{"weather", "writable"}});
    stop = true;
  });
  for (int n = 0; n < orders || !stop; ++n) {
    const std::string sid = "disk_" + std::to_string(n);
    const Outcome o = send_until_settled(matrix_signal(sid, n), inbox);
    note(Json{{"signal_id", sid}, {"status", o.status}, {"ticket", o.ticket}, {"in_doubt", o.in_doubt}});
  }
  weather.join();
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || !name.ends_with(".json")) continue;
    std::error_code ec;
    if (fs::file_size(e.path(), ec) == 0 || !base::read_json(e.path()))
      note(Json{{"damaged", e.path().lexically_relative(data).string()}});
  }
}

TEST_F(FaultMatrix, ASmallDiskFilledAndMadeReadOnlyDuringDispatch) {
  SimProcess sim(bridge_, {"--report-delay", "0.3"});
  sim.start();
  const fs::path out = app.app_dir() / "disk_results.ndjson";
  run_self("SmallDiskDriver.SendsOrdersWhileTheDiskFillsAndTurnsReadOnly",
           {"PELMORA_DISK_DRIVER_OUT=" + out.string(), "PELMORA_DISK_DRIVER_DATA=" + (app.app_dir() / "data").string(),
            "PELMORA_DISK_DRIVER_INBOX=" + inbox_.string(), "PELMORA_DISK_DRIVER_TO_EA=" + (bridge_ / "to_ea").string(),
            "PELMORA_DISK_DRIVER_ORDERS=12"});
  pause_real(0.2);
  sim.stop();
  std::map<std::string, Outcome> outcomes;
  std::vector<std::string> weather, damaged;
  for (const auto& line : base::split(base::read_text(out).value_or(""), '\n')) {
    auto j = base::parse_json(base::trim(line));
    if (!j || !j->is_object()) continue;
    if (j->contains("setup_failed")) GTEST_SKIP() << "no tmpfs here: " << base::json_str(*j, "setup_failed");
    if (j->contains("weather")) weather.push_back(base::json_str(*j, "weather"));
    if (j->contains("damaged")) damaged.push_back(base::json_str(*j, "damaged"));
    if (!j->contains("signal_id")) continue;
    Outcome o;
    o.status = base::json_str(*j, "status");
    o.ticket = base::json_int(*j, "ticket");
    o.in_doubt = base::json_truthy((*j)["in_doubt"]);
    outcomes[base::json_str(*j, "signal_id")] = o;
  }
  EXPECT_EQ(weather, (std::vector<std::string>{"full", "space", "read-only", "writable"}));
  EXPECT_TRUE(damaged.empty()) << base::join(damaged, ", ");
  ASSERT_GE(outcomes.size(), 12u);
  // Nothing filled twice, every fill answered as one, nothing answered as a
  // fill that is not one. The reports the full archive could not take stay
  // in from_ea for the sweep (the path answered them all the same).
  std::map<std::string, std::vector<long long>> entries;
  for (const auto& d : sim.state().value("deals", Json::array()))
    if (base::json_int(d, "entry_type") == 0) entries[base::json_str(d, "signal_id")].push_back(base::json_int(d, "position_id"));
  int refused = 0;
  for (const auto& [sid, o] : outcomes) {
    SCOPED_TRACE(sid);
    const auto deal = entries.find(sid);
    if (deal != entries.end()) {
      EXPECT_EQ(deal->second.size(), 1u);
      if (o.status == "FILLED") EXPECT_EQ(o.ticket, deal->second.front());
      else EXPECT_TRUE(o.in_doubt) << o.status;
    } else {
      EXPECT_NE(o.status, "FILLED");
      refused += 1;
    }
  }
  EXPECT_GT(refused, 0);  // the disk did refuse some orders
}

}  // namespace PELMORA_UNITY_ID
