// What one poll of each kind publishes, kept byte for byte: the daemon's loop
// as `--auto --daemon-pipeline` runs it against the advisor stand-in,
// in-process on the manual clock (the recorded paper stretch's market: a
// key-level BUY, the bid through the stop a little later; the first poll's
// entry refused by the tenant's incident controls). After every poll the
// files the poll wrote (new or changed under the application folder and the
// terminal's files folder; of a file it appended to, the lines it added) are
// taken, and the first poll of each kind is compared with its recorded copy
// under
// tests/golden/cycle_kinds/<kind>/:
//   entry    the cycle's order filled (the envelope's report FILLED);
//   hold     a cycle that ended HOLD with the position held;
//   exit     the exit pass closed the position, then the cycle ran;
//   refusal  the cycle refused an entry (its report REJECTED).
// The envelope (`data/outbox/signal.json`) is among the compared files of
// every kind. The program's path, the root, the process id, the boot id,
// file times, latencies and random event ids are normalised as in the paper
// stretch; nothing else is. PELMORA_UPDATE_GOLDEN=1 records the copies anew.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "oscillation_bars.hpp"
#include "advisor_sim.hpp"
#include "app/entry.hpp"
#include "app/services.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "bridge/advisor_bridge_fixture.hpp"
#include "bridge/bar_feed.hpp"
#include "bridge/data_hub.hpp"
#include "bridge/intent.hpp"
#include "bridge/price_digits.hpp"
#include "core/active_symbol.hpp"
#include "core/advisor_presence.hpp"
#include "core/app_paths.hpp"
#include "core/app_seed.hpp"
#include "core/data_layer.hpp"
#include "core/learning_store.hpp"
#include "learning/trading_brain.hpp"
#include "pipeline/daemon/exit_monitor.hpp"
#include "pipeline/daemon/housekeeping.hpp"
#include "pipeline/daemon/pipeline_daemon.hpp"
#include "pipeline/daemon/run_context.hpp"
#include "pipeline/outputs/runtime_blackboard.hpp"
#include "pipeline/pipeline_main.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/direction_readers.hpp"
#include "positions/exit_action_writer.hpp"
#include "positions/exit_optimizer.hpp"
#include "positions/position_owner.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_adapters.hpp"
#include "routing/routing_log.hpp"
#include "support/daemon_memory.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Tuesday 2027-01-12 09:00 UTC: the London session, the market open.
constexpr double kStart = 1'799'744'400;
constexpr int kMaxPolls = 40;
constexpr double kDropAt = 16.0;  // seconds after the start: the bid falls through the stop

const char* const kKinds[] = {"entry", "hold", "exit", "refusal"};

// Every regular file under `root` (relative path -> content); SQLite's
// side files, lock files, the stand-in's own published market and what the
// learning store's worker writes while the polls run (its cursor, a
// replacement under way) left out.
std::map<std::string, std::string> files_under(const fs::path& root) {
  static const std::regex kLeftOut(
      R"(.*\.db(-wal|-shm|-journal)?$|.*\.lock$|.*\.tmp$|app/data/entry_pause\.reserve|)"
      R"(app/data/learning/reflection_cursor\.txt|)"
      R"(bridge/Files/pelmora/bridge/(terminal_status|market_snapshot|from_ea/quote_snapshot)\.json)");
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (rel.rfind("app/", 0) != 0 && rel.rfind("bridge/", 0) != 0) continue;
    if (std::regex_match(rel, kLeftOut)) continue;
    files[rel] = base::read_text(e.path()).value_or("");
  }
  return files;
}

// The running program's path, the run's root, process id, boot id, file
// times, latencies and random event ids, normalised as the paper stretch
// normalises them.
std::string normalised(std::string text, const std::string& root) {
  std::error_code ec;
  const std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  for (std::size_t at; !exe.empty() && (at = text.find(exe)) != std::string::npos;)
    text.replace(at, exe.size(), "<PROGRAM>");
  for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<ROOT>");
  const std::string pid = std::to_string(::getpid());
  text = std::regex_replace(text, std::regex("(_|\"[a-z_]*pid\"\\s*:\\s*|pid=)" + pid + "(?![0-9])"), "$1<PID>");
  const std::string boot = base::trim(base::read_text("/proc/sys/kernel/random/boot_id").value_or(""));
  for (std::size_t at; !boot.empty() && (at = text.find(boot)) != std::string::npos;)
    text.replace(at, boot.size(), "<BOOT_ID>");
  text = std::regex_replace(text, std::regex(R"re(("reports_from"\s*:\s*)-?[0-9][0-9.eE+-]*)re"),
                            "$1<FILE_TIME>");
  text = std::regex_replace(text, std::regex(R"re(("event_id"\s*:\s*")evt_[0-9a-f]{16}")re"), "$1evt_<RANDOM>\"");
  text = std::regex_replace(text, std::regex(R"re(("[a-z_]*latency[a-z_]*_ms"\s*:\s*)-?[0-9][0-9.eE+-]*)re"),
                            "$1<DURATION>");
  return text;
}

fs::path kinds_golden_root() { return core::detect_run_environment().source_dir / "tests/golden/cycle_kinds"; }

class CycleKindsGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TZ", "UTC");
    ::tzset();
    env.set("LC_ALL", "C").unset("LANG").unset("LANGUAGE").unset("LOCPATH");
    env.set("CASKELT_APP_DIR", app().string());
    env.unset("EA_BRIDGE_FILES_DIR").unset("PMR_RUNTIME_GATE_PASSED");
    clock = std::make_shared<testing::SteppingClock>(base::from_epoch(kStart));
    previous_clock = base::set_clock(clock);
    forget_process_memory();
  }
  void TearDown() override {
    clock->on_sleep = nullptr;
    base::set_clock(previous_clock);
    forget_process_memory();
  }
  static void forget_process_memory() {
    testing::forget_daemon_process_memory();
  }
  fs::path root() const { return dirs.app_dir().parent_path(); }
  fs::path app() const { return dirs.app_dir(); }
  fs::path bridge() const { return root() / "bridge" / "Files" / "pelmora" / "bridge"; }

  testing::AppDirFixture dirs;
  testing::EnvGuard env;
  std::shared_ptr<testing::SteppingClock> clock;
  std::shared_ptr<base::Clock> previous_clock;
};

TEST_F(CycleKindsGolden, EachKindOfPollPublishesTheRecordedFiles) {
  if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1)
    GTEST_SKIP() << "runs alone in a process of its own (as CTest runs it): the caches of an earlier test "
                    "would change what the polls write";
  // The folder as an installed build's first start leaves it, with one
  // running key-level instance that every session allows.
  core::seed_first_run(core::code_root() / "resources", app());
  core::create_runtime_tree(app());
  for (const fs::path& d : {app() / "data/inbox", app() / "data/outbox", bridge() / "to_ea", bridge() / "from_ea"})
    fs::create_directories(d);
  ASSERT_TRUE(base::write_text(app() / "config/unified_strategy_state.json", key_level_strategy_state().dump()));
  double last_close = 0.0;
  const fs::path inputs = root() / "inputs";
  fs::create_directories(inputs);
  ASSERT_TRUE(base::write_text(inputs / "bars.json", key_level_oscillation_bars(&last_close).dump()));
  advisor_sim::Options opt;
  opt.bridge_dir = bridge();
  opt.bars_file = inputs / "bars.json";
  opt.volatility = 0.0;
  opt.terminal_zone = "UTC";
  opt.engine_stops = true;
  opt.price_path = {{0.0, last_close}, {kDropAt, last_close - 40.0}};
  advisor_sim::AdvisorSim sim(opt);
  sim.step();
  clock->on_sleep = [&] { sim.step(); };

  install_services();
  const auto brain = std::make_shared<learning::TradingBrain>();
  core::LearningStoreGuard store(brain);
  const pipeline::PipelineOptions options = pipeline::parse_pipeline_args(pipeline_argument_set(app()));
  const auto orders = build_order_path(options);
  ASSERT_TRUE(orders);
  pipeline::DaemonServices services = pipeline::default_daemon_services();
  // The macro refreshes finish within the poll that starts them, as in the
  // recorded paper stretch.
  const auto scan = services.macro_event_scan;
  services.macro_event_scan = [&](const fs::path& project_root, const std::string& symbol) {
    scan(project_root, symbol);
    EXPECT_TRUE(pipeline::macro_refresh_worker().wait_idle(60.0));
  };
  const auto refresh = services.macro_refresh;
  services.macro_refresh = [&](const fs::path& project_root) {
    refresh(project_root);
    EXPECT_TRUE(pipeline::macro_refresh_worker().wait_idle(60.0));
  };

  // Before every poll: what the poll before wrote, and its kind.
  std::map<std::string, std::map<std::string, std::string>> first_of_kind;
  std::map<std::string, int> poll_of_kind;
  std::map<std::string, std::string> before = files_under(root());
  std::size_t positions_before = sim.positions().size();
  int polls = 0;
  std::vector<std::string> seen;
  const std::string run_root = root().string();
  const auto take_poll = [&] {
    // A close hands the learning store's worker its rings; what they write
    // (the scheduler's marks) belongs to the poll that closed, however late
    // a busy machine runs that worker.
    EXPECT_TRUE(brain->wait_learning_idle(60.0));
    const auto after = files_under(root());
    std::map<std::string, std::string> written;
    for (const auto& [rel, text] : after) {
      const auto was = before.find(rel);
      if (was != before.end() && was->second == text) continue;
      // A journal the poll appended to: the lines it added.
      const bool appended = was != before.end() && text.size() > was->second.size() &&
                            text.compare(0, was->second.size(), was->second) == 0;
      written[rel] = normalised(appended ? text.substr(was->second.size()) : text, run_root);
    }
    const Json envelope = base::read_json(app() / "data/outbox/signal.json").value_or(Json::object());
    const Json* report = base::json_find(envelope, "execution_report");
    const std::string status = report ? base::json_text_or(*report, "status") : "";
    const std::size_t positions_now = sim.positions().size();
    std::string kind;
    if (positions_before > 0 && positions_now == 0) kind = "exit";
    else if (status == "FILLED") kind = "entry";
    else if (status == "REJECTED") kind = "refusal";
    else if (status == "HOLD" && positions_now > 0) kind = "hold";
    seen.push_back(std::to_string(polls) + ":" + status + (report ? "/" + base::json_text_or(*report, "reason") : "") +
                   (kind.empty() ? "" : "=" + kind));
    if (!kind.empty() && !first_of_kind.contains(kind) && written.contains("app/data/outbox/signal.json")) {
      first_of_kind[kind] = std::move(written);
      poll_of_kind[kind] = polls;
    }
    before = after;
    positions_before = positions_now;
  };
  // The first poll's entry is refused: the tenant's incident controls stop
  // new entries for that poll; lifted before the next, whose entry fills.
  const fs::path controls_file = app() / "tenants/default/ops/runtime_state.json";
  fs::create_directories(controls_file.parent_path());
  ASSERT_TRUE(base::write_text(
      controls_file,
      Json{{"incident_controls", {{"disable_new_open", true}, {"disable_new_open_reason", "fixture"}}}}.dump(2)));
  services.keep_polling = [&] {
    if (polls > 0) take_poll();
    if (polls == 1) {
      // Lifted after the poll was taken; the next poll's changes are its own.
      Json controls = base::read_json(controls_file).value_or(Json::object());
      controls.erase("incident_controls");
      EXPECT_TRUE(base::write_text(controls_file, controls.dump(2)));
      before["app/tenants/default/ops/runtime_state.json"] = base::read_text(controls_file).value_or("");
    }
    return polls++ < kMaxPolls && first_of_kind.size() < std::size(kKinds);
  };
  EXPECT_EQ(pipeline::run_pipeline_daemon(options, *orders, services), 0);
  clock->on_sleep = nullptr;

  std::string polls_seen;
  for (const auto& s : seen) polls_seen += s + " ";
  for (const char* kind : kKinds) ASSERT_TRUE(first_of_kind.contains(kind)) << kind << " never came: " << polls_seen;

  const fs::path golden = kinds_golden_root();
  if (base::env_is_one("PELMORA_UPDATE_GOLDEN")) {
    std::error_code ec;
    fs::remove_all(golden, ec);
    for (const auto& [kind, files] : first_of_kind)
      for (const auto& [rel, text] : files) {
        fs::create_directories((golden / kind / rel).parent_path());
        ASSERT_TRUE(base::write_text(golden / kind / rel, text)) << rel;
      }
    GTEST_SKIP() << "recorded the polls of each kind under " << golden << ": " << polls_seen;
  }
  for (const auto& [kind, files] : first_of_kind) {
    SCOPED_TRACE(kind + " (poll " + std::to_string(poll_of_kind[kind]) + ")");
    std::map<std::string, std::string> recorded;
    if (fs::exists(golden / kind))
      for (const auto& e : fs::recursive_directory_iterator(golden / kind))
        if (e.is_regular_file())
          recorded[fs::relative(e.path(), golden / kind).generic_string()] = base::read_text(e.path()).value_or("");
    std::set<std::string> names;
    for (const auto& [rel, text] : recorded) names.insert(rel);
    for (const auto& [rel, text] : files) names.insert(rel);
    for (const auto& rel : names) {
      SCOPED_TRACE(rel);
      const auto want = recorded.find(rel);
      const auto got = files.find(rel);
      if (want == recorded.end()) {
        ADD_FAILURE() << "written, but not in the recorded copy";
        continue;
      }
      if (got == files.end()) {
        ADD_FAILURE() << "recorded, but not written this time";
        continue;
      }
      if (want->second == got->second) continue;
      std::istringstream a(want->second), b(got->second);
      std::string la, lb;
      for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_b = static_cast<bool>(std::getline(b, lb));
        if (!more_a && !more_b) break;
        if (la != lb || more_a != more_b) {
          ADD_FAILURE() << "line " << line << " differs\nrecorded: " << (more_a ? la : "<end>")
                        << "\nwritten:  " << (more_b ? lb : "<end>");
          break;
        }
      }
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
