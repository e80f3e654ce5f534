// The live status: its build from the runtime's files, the 20 s cache with
// its patches and single background build, the fallback before the first
// build, and the lightweight status derived from it.
#include "dashboard/status/live_status.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/named_thread.hpp"
#include "base/file_io.hpp"
#include "base/subprocess.hpp"
#include "base/ndjson.hpp"
#include "bridge/execution_state.hpp"
#include "core/entry_pause.hpp"
#include "core/kept_files.hpp"
#include "core/process_list.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/daemon_files.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/runtime_health.hpp"
#include "dashboard/status/strategy_status.hpp"
#include "dashboard/status/terminal_status.hpp"
#include "dashboard/status/timeline.hpp"
#include "dashboard/status/trading_safety.hpp"
#include "dashboard/strategies/runtime_params.hpp"
#include "core/effective_params.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Holds every walk of the processes until released (at the latest after
// 10 s), so a status making that starts is seen alive meanwhile; counts the
// walks, and those made on the thread that set the hold. Its end releases
// the hold and puts the machine's process list back.
class HeldProcessWalks {
 public:
  HeldProcessWalks() {
    core::set_process_list_reader(
        [s = state_, asker = std::this_thread::get_id()]() -> std::optional<std::vector<core::ProcessInfo>> {
          ++s->walks;
          if (std::this_thread::get_id() == asker) ++s->walks_here;
          std::unique_lock lk(s->mu);
          s->cv.wait_for(lk, std::chrono::seconds(10), [&] { return s->released; });
          return std::vector<core::ProcessInfo>{};
        });
  }
  ~HeldProcessWalks() {
    release();
    core::set_process_list_reader(nullptr);
  }
  HeldProcessWalks(const HeldProcessWalks&) = delete;
  HeldProcessWalks& operator=(const HeldProcessWalks&) = delete;

  void release() {
    {
      std::lock_guard lk(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  int walks() const { return state_->walks.load(); }
  int walks_here() const { return state_->walks_here.load(); }

 private:
  // Shared with the reader, which a walk still running may hold past this.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> walks{0};
    std::atomic<int> walks_here{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class LiveStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mt5_dir = app.home() / "mt5_files";
    fs::create_directories(mt5_dir / "pelmora" / "bridge" / "from_ea");
    app.env().set("EA_BRIDGE_FILES_DIR", mt5_dir.string());
    folders = RuntimeFolders{app.app_dir(), app.app_dir() / "logs", app.app_dir() / "data",
                             app.app_dir() / "config", app.app_dir()};
    // No running engine of the machine is a candidate: the daemons of tests
    // running beside this one would otherwise lend the status their files.
    core::set_process_list_reader(
        [] { return std::optional<std::vector<core::ProcessInfo>>(std::vector<core::ProcessInfo>{}); });
    set_runtime_folders(folders);
    reset_live_status_for_tests();
    reset_trading_safety_signature();
    reset_position_status_alert_state();
    set_trader_state_loader([this] { return trader_state; });
    install_sources();
  }
  void TearDown() override {
    wait_for_builds();
    reset_live_status_for_tests();
    reset_trading_safety_signature();
    set_trader_state_loader({});
    set_runtime_folders(std::nullopt);
    core::set_process_list_reader(nullptr);
  }
  void install_sources() {
    StatusSources s;
    s.price_truth = [this](std::string_view) { return quote; };
    s.mt5_running = [this] { return mt5.load(); };
    s.daemon_running = [this] { return daemon.load(); };
    s.agent_direction = [] { return std::pair<std::string, Json>{"NEUTRAL", Json::object()}; };
    s.decision_snapshot = [] { return Json::object(); };
    s.technical_trend = [] { return std::pair<std::string, Json>{"UNKNOWN", Json::object()}; };
    s.build = build;
    set_status_sources(s);
  }
  // A fresh state for each build: the state loaders keep what they read for
  // a few seconds.
  Json fresh_build() {
    set_runtime_folders(folders);
    return _build_status_payload();
  }
  fs::path terminal_file() const { return mt5_dir / "pelmora" / "bridge" / "from_ea" / "terminal_status.json"; }
  void terminal_status(const Json& doc, double age = 1.0) {
    write_file(terminal_file(), doc.dump());
    base::set_file_mtime(terminal_file(), base::from_epoch(base::now_epoch() - age));
  }
  static void wait_for_builds() {
    testing::wait_until([] {
      auto& threads = base::ThreadRegistry::instance();
      return !threads.find_alive(kStatusRefreshThread) && !threads.find_alive(kStatusAnswerThread);
    }, 20.0);
  }
  // The terminal's file lists one position, `ticket`, written `age` s ago.
  void terminal_position(long long ticket, double age) {
    terminal_status(Json{{"positions_count", 1}, {"positions", Json::array({position_row(ticket)})}}, age);
  }
  // The status's own figures: a daemon running, the books flat.
  void install_running_flat_sources() {
    build = [] {
      return Json{{"isRunning", true}, {"mt5Online", true}, {"bridgeOk", true}, {"light", "GREEN"},
                  {"positionOpen", false}, {"positions", Json::array()}};
    };
    install_sources();
  }
  static bool shows_ticket(const std::shared_ptr<const std::string>& text, long long ticket) {
    return text && text->find("\"ticket\":" + std::to_string(ticket)) != std::string::npos;
  }
  static Json position_row(long long ticket) {
    return Json{{"ticket", ticket}, {"side", "BUY"}, {"volume", 0.1}, {"entry", 2300.5}};
  }

  testing::AppDirFixture app;
  RuntimeFolders folders;
  fs::path mt5_dir;
  Json trader_state = Json::object();
  Json quote = Json{{"ok", true}, {"bid", 2300.1}, {"ask", 2300.4}, {"spread", 0.3}, {"source", "mt5"},
                    {"ageSeconds", 1.5}, {"marketSymbol", "XAUUSD"}};
  std::atomic<bool> mt5{true};
  std::atomic<bool> daemon{true};
  std::function<Json()> build;
};

TEST_F(LiveStatusTest, BeforeTheFirstBuildTheFallbackAnswersAndOneBuildRuns) {
  std::atomic<int> builds{0};
  std::atomic<bool> release{false};
  build = [&] {
    ++builds;
    while (!release) std::this_thread::yield();  // the build is held until the test lets it finish
    return Json{{"isRunning", true}, {"mt5Online", true}, {"bridgeOk", true}, {"light", "GREEN"}};
  };
  install_sources();
  const StatusValue first = get_status();
  EXPECT_EQ((*first)["warmingUp"], true);
  EXPECT_EQ((*first)["isRunning"], true);
  EXPECT_EQ((*first)["light"], "YELLOW");
  EXPECT_TRUE((*first)["positionSide"].is_null());
  EXPECT_EQ((*first)["tradingSafety"]["runtimeMode"], "BOOTSTRAP_REPAIR");
  EXPECT_EQ((*first)["tradingSafety"]["issues"][0]["code"], "STATUS_WARMING_UP");
  EXPECT_FALSE(first->contains("marketSymbol"));
  EXPECT_EQ((*first)["positionTier"]["tier"], "NORMAL");
  for (int i = 0; i < 2; ++i) {
    const StatusValue light = _build_lightweight_status_payload();
    EXPECT_EQ((*light)["warmingUp"], true);
    EXPECT_EQ((*light)["startupGuidance"]["actions"][0], "launch_mt5");
    EXPECT_EQ((*light)["statusRefreshing"], true);
  }
  EXPECT_EQ((*get_status())["warmingUp"], true);
  release = true;
  wait_for_builds();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ((*get_status())["light"], "GREEN");
  // The build also refreshed the lightweight record.
  const StatusValue light = _build_lightweight_status_payload();
  EXPECT_EQ((*light)["light"], "GREEN");
  EXPECT_EQ((*light)["warmingUp"], false);
}

TEST_F(LiveStatusTest, CacheAgesOnTheInjectedClock) {
  testing::ClockGuard clock;
  std::atomic<int> builds{0};
  build = [&] { return Json{{"isRunning", true}, {"mt5Online", true}, {"bridgeOk", true}, {"n", ++builds}}; };
  install_sources();
  get_status();
  wait_for_builds();
  const StatusValue built = get_status();
  ASSERT_EQ((*built)["n"], 1);
  clock.clock().advance(12);
  // Cached 12 s ago while a refresh runs: the lightweight status says so.
  std::atomic<bool> release{false};
  build = [&] {
    while (!release) std::this_thread::yield();
    return Json{{"isRunning", true}, {"mt5Online", true}, {"bridgeOk", true}, {"n", ++builds}};
  };
  install_sources();
  ASSERT_TRUE(_schedule_status_cache_refresh());
  EXPECT_FALSE(_schedule_status_cache_refresh());
  const StatusValue light = _build_lightweight_status_payload();
  EXPECT_EQ((*light)["statusRefreshing"], true);
  EXPECT_EQ((*light)["statusCacheAgeSec"], 12.0);
  release = true;
  wait_for_builds();
  // The new value is 19 s old: served as stored; at 21 s served unchanged
  // while exactly one build starts.
  clock.clock().advance(19);
  const StatusValue at19 = get_status();
  EXPECT_EQ((*at19)["n"], 2);
  EXPECT_FALSE(status_refresh_marked());
  release = false;
  clock.clock().advance(2);
  const StatusValue at21 = get_status();
  EXPECT_EQ(at21, at19);
  EXPECT_TRUE(status_refresh_marked());
  EXPECT_EQ(get_status(), at19);
  release = true;
  wait_for_builds();
  EXPECT_EQ(builds.load(), 3);
}

TEST_F(LiveStatusTest, PatchesAnswerCopiesWithoutTouchingTheCache) {
  std::atomic<int> builds{0};
  build = [&] {
    ++builds;
    return Json{{"isRunning", true},    {"mt5Online", true},     {"bridgeOk", true},
                {"light", "GREEN"},     {"positionOpen", true}, {"positionSide", "BUY"},
                {"positionEntry", 2300}, {"positions", Json::array({position_row(1)})}};
  };
  install_sources();
  terminal_status(Json{{"positions_count", 1}});
  get_status();
  wait_for_builds();
  const StatusValue cached = get_status();
  ASSERT_EQ((*cached)["positionOpen"], true);
  // The terminal reports no position: flat before any rebuild.
  terminal_status(Json{{"positions_count", 0}, {"ts", 2}});
  const StatusValue flat = get_status();
  EXPECT_EQ((*flat)["positionOpen"], false);
  EXPECT_TRUE((*flat)["positionSide"].is_null());
  EXPECT_EQ((*flat)["positionEntry"], 0);
  EXPECT_TRUE((*flat)["positions"].empty());
  EXPECT_EQ((*cached)["positionOpen"], true);  // the cached record is never changed
  wait_for_builds();
  // The daemon ended after the build: not running, the light from the cached
  // terminal figures, and a rebuild.
  const int before = builds.load();
  daemon = false;
  for (bool mt5_cached : {true, false}) {
    SCOPED_TRACE(mt5_cached);
    build = [&, mt5_cached] {
      ++builds;
      return Json{{"isRunning", true}, {"mt5Online", mt5_cached}, {"bridgeOk", true}};
    };
    install_sources();
    daemon = true;
    _invalidate_runtime_status_caches(true);
    wait_for_builds();
    daemon = false;
    const StatusValue patched = get_status();
    EXPECT_EQ((*patched)["isRunning"], false);
    EXPECT_EQ((*patched)["light"], mt5_cached ? "YELLOW" : "RED");
    wait_for_builds();
  }
  EXPECT_GE(builds.load(), before + 4);
}

// A status answered after the daemon stopped or started (before the rebuild
// lands) says so in every field that follows from it: running, the light
// and the trading safety with its permissions.
TEST_F(LiveStatusTest, AStatusAfterAStopOrStartAgreesWithItselfInEveryField) {
  terminal_status(Json{{"positions_count", 0}});
  struct Case {
    bool built_running, now_running;
    const char* mode;
    bool can_open;
  } cases[] = {{true, false, "BOOTSTRAP_REPAIR", false}, {false, true, "FULL_TRADING", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now_running ? "started" : "stopped");
    daemon = c.built_running;
    build = [this] { return fresh_build(); };
    install_sources();
    _invalidate_runtime_status_caches(true);
    wait_for_builds();
    const StatusValue before = get_status();
    ASSERT_EQ((*before)["isRunning"], c.built_running) << before->dump();
    ASSERT_NE((*before)["tradingSafety"]["runtimeMode"], c.mode) << before->dump();
    // The next build is held: the answers meanwhile come from the cache.
    std::atomic<bool> release{false};
    build = [&] {
      while (!release) std::this_thread::yield();
      return fresh_build();
    };
    install_sources();
    daemon = c.now_running;
    const StatusValue after = get_status();
    EXPECT_EQ((*after)["isRunning"], c.now_running);
    EXPECT_EQ((*after)["tradingSafety"]["runtimeMode"], c.mode) << after->dump();
    EXPECT_EQ((*after)["tradingSafety"]["permissions"]["can_open_new_position"], c.can_open) << after->dump();
    EXPECT_EQ((*after)["light"], c.now_running ? "GREEN" : "YELLOW") << after->dump();
    release = true;
    wait_for_builds();
  }
}

// The fresh path answers from what changed: while the cached status, the
// daemon's state and the terminal status file stay the same, every request
// gets the same answer and the same text, and the file is not parsed again;
// the file's record is parsed again when its bytes change, whichever of
// time, size or inode shows it.
TEST_F(LiveStatusTest, TheAnswerIsKeptUntilTheTerminalFileChanges) {
  build = [&] {
    return Json{{"isRunning", true}, {"mt5Online", true}, {"bridgeOk", true}, {"light", "GREEN"},
                {"positionOpen", false}, {"positions", Json::array()}};
  };
  install_sources();
  const std::string pad(60000, 'x');
  terminal_status(Json{{"positions_count", 0}, {"pad", pad}}, 5.0);
  get_status();
  wait_for_builds();
  const StatusValue answer = get_status();
  const auto text = get_status_text();
  EXPECT_EQ(*text, base::dump_pretty(*answer, -1)) << "the router's JSON form";
  const auto record = _terminal_status_snapshot_shared(mt5_dir).record;
  ASSERT_TRUE(record);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get_status(), answer);
    EXPECT_EQ(get_status_text(), text);
    EXPECT_EQ(_terminal_status_snapshot_shared(mt5_dir).record, record) << "parsed once";
  }

  const auto doc = [&](char fill, std::size_t size) {
    return Json{{"positions_count", 0}, {"pad", std::string(size, fill)}}.dump();
  };
  const auto rewrite_in_place = [&](const std::string& bytes, double age) {
    std::ofstream(terminal_file(), std::ios::binary | std::ios::in | std::ios::out) << bytes;
    fs::resize_file(terminal_file(), bytes.size());
    base::set_file_mtime(terminal_file(), base::from_epoch(base::now_epoch() - age));
  };
  // Another file in its place, with the time of the one it replaces.
  const auto replace = [&](const std::string& bytes) {
    const fs::path next = terminal_file().string() + ".next";
    write_file(next, bytes);
    fs::last_write_time(next, fs::last_write_time(terminal_file()));
    fs::rename(next, terminal_file());
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool parsed_again;
  } cases[] = {
      {"nothing", [] {}, false},
      {"the same bytes, another time", [&] { rewrite_in_place(doc('x', 60000), 7.0); }, false},
      {"other bytes of the same size, another time", [&] { rewrite_in_place(doc('y', 60000), 9.0); }, true},
      {"another size", [&] { rewrite_in_place(doc('y', 50000), 9.0); }, true},
      {"another file (new inode), same size and time", [&] { replace(doc('z', 50000)); }, true},
      {"another file with the same bytes", [&] { replace(doc('z', 50000)); }, false},
  };
  auto kept = record;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const auto now = _terminal_status_snapshot_shared(mt5_dir).record;
    ASSERT_TRUE(now);
    EXPECT_EQ(now != kept, c.parsed_again);
    EXPECT_EQ(_terminal_status_snapshot_shared(mt5_dir).record, now) << "and then kept";
    kept = now;
  }

  // The terminal opens a position: the answer changes at once (a patched
  // copy), and stays that one copy while nothing else changes.
  terminal_position(7, 3.0);
  const StatusValue opened = get_status();
  EXPECT_NE(opened, answer);
  EXPECT_EQ((*opened)["positionOpen"], true);
  EXPECT_EQ((*opened)["positions"][0]["ticket"], 7);
  EXPECT_EQ(*get_status_text(), base::dump_pretty(*get_status(), -1));
  wait_for_builds();
}

// The books show no position while the terminal lists one (the stand-in's
// file lists a position the trader state does not hold): the answer shows
// the terminal's row, and a value built from that very file is not rebuilt
// again and again for it (each rebuild would show the same); a change of the
// file asks for one rebuild.
TEST_F(LiveStatusTest, AFileTheValueWasBuiltFromAsksNoFurtherRebuild) {
  std::atomic<int> builds{0};
  build = [&] {
    ++builds;
    return Json{{"isRunning", true}, {"mt5Online", true}, {"bridgeOk", true}, {"light", "GREEN"},
                {"positionOpen", false}, {"positions", Json::array()}};
  };
  install_sources();
  terminal_position(7, 3.0);
  get_status();
  wait_for_builds();
  const int settled = builds.load();
  for (int i = 0; i < 5; ++i) {
    const StatusValue s = get_status();
    EXPECT_EQ((*s)["positionOpen"], true);
    EXPECT_EQ((*s)["positions"][0]["ticket"], 7);
    wait_for_builds();
  }
  EXPECT_EQ(builds.load(), settled) << "no rebuild while nothing changed";

  terminal_position(8, 3.0);
  EXPECT_EQ((*get_status())["positions"][0]["ticket"], 8);
  wait_for_builds();
  EXPECT_EQ(builds.load(), settled + 1) << "one rebuild for the changed file";
}

// The I/O threads answer from memory and never make an answer: the last
// answer's text while nothing changed; after the terminal file changed, the
// previous text while the answer thread makes the new one (here held in its
// walk of the processes, which the asking thread never takes), at most
// kStatusAnswerLagSec long (then the workers make it); the new text as soon
// as it is made, also after a view in this process made the answer first.
// A daemon that ended, and emptied caches, leave no text to answer: the
// workers make the next one.
TEST_F(LiveStatusTest, TheIoThreadsAnswerTheKeptTextWhileTheAnswerThreadMakesTheNext) {
  testing::ClockGuard clock;
  install_running_flat_sources();
  terminal_position(7, 3.0);
  EXPECT_FALSE(status_text_from_memory()) << "no status cached";
  get_status();
  wait_for_builds();
  EXPECT_FALSE(status_text_from_memory()) << "no answer made yet";
  const auto made = get_status_text();  // as a worker makes it
  ASSERT_TRUE(shows_ticket(made, 7));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_text_from_memory(), made);

  std::shared_ptr<const std::string> current;
  {
    // The next answer's walk of the processes is held (the running-engine
    // list is emptied, so its first read walks them).
    HeldProcessWalks held;
    set_runtime_folders(folders);
    terminal_position(8, 4.0);
    EXPECT_EQ(status_text_from_memory(), made) << "the previous text while the next is made";
    ASSERT_TRUE(testing::wait_until([&] { return held.walks() > 0; }, 10.0));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status_text_from_memory(), made);
    EXPECT_TRUE(base::ThreadRegistry::instance().find_alive(kStatusAnswerThread));
    clock.clock().advance(kStatusAnswerLagSec);
    EXPECT_FALSE(status_text_from_memory()) << "a making past its bound sends the requests to the workers";
    held.release();
    EXPECT_TRUE(testing::wait_until([&] { return shows_ticket(status_text_from_memory(), 8); }, 10.0));
    wait_for_builds();
    current = status_text_from_memory();
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, base::dump_pretty(*get_status(), -1));
    EXPECT_TRUE(shows_ticket(current, 8));
    EXPECT_EQ(held.walks_here(), 0) << "the asking thread never walked the processes";
  }

  // A view in this process asks first after a change: its answer has no text
  // yet, and the last text answers while the answer thread writes it.
  terminal_position(9, 5.0);
  EXPECT_EQ((*get_status())["positions"][0]["ticket"], 9);
  EXPECT_EQ(status_text_from_memory(), current);
  EXPECT_TRUE(testing::wait_until([&] { return shows_ticket(status_text_from_memory(), 9); }, 10.0));
  wait_for_builds();

  // The daemon ended: the very next answer says so, made by a worker.
  daemon = false;
  EXPECT_FALSE(status_text_from_memory());
  const auto stopped = get_status_text();
  EXPECT_NE(stopped->find("\"isRunning\":false"), std::string::npos);
  EXPECT_EQ(status_text_from_memory(), stopped);
  wait_for_builds();
  daemon = true;

  _invalidate_runtime_status_caches(true);
  wait_for_builds();
  EXPECT_FALSE(status_text_from_memory()) << "no text from before the emptying";
  EXPECT_TRUE(shows_ticket(get_status_text(), 9));
  EXPECT_TRUE(status_text_from_memory());
}

// The I/O threads look at the terminal file at most once per the stamp's
// keep: a change within it starts no making (here the keep is an hour), a
// change of the runtime folders takes a new look at once, and with the
// keep at its default a change shows on its own.
TEST_F(LiveStatusTest, TheIoThreadsLookAtTheTerminalFileOncePerStampKeep) {
  install_running_flat_sources();
  terminal_position(7, 3.0);
  get_status();
  wait_for_builds();
  const auto made = get_status_text();
  ASSERT_TRUE(shows_ticket(made, 7));

  {
    // A making's walk of the processes is held, so a making that starts is
    // seen alive until it is released.
    HeldProcessWalks held;
    set_runtime_folders(folders);
    set_terminal_stamp_keep_for_tests(3600.0);
    EXPECT_EQ(status_text_from_memory(), made);
    terminal_position(8, 4.0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(status_text_from_memory(), made);
      EXPECT_FALSE(base::ThreadRegistry::instance().find_alive(kStatusAnswerThread)) << "no making within the keep";
    }

    set_runtime_folders(folders);
    EXPECT_EQ(status_text_from_memory(), made) << "the previous text while the next is made";
    EXPECT_TRUE(base::ThreadRegistry::instance().find_alive(kStatusAnswerThread)) << "new folders, a new look";
    held.release();
    EXPECT_TRUE(testing::wait_until([&] { return shows_ticket(status_text_from_memory(), 8); }, 10.0));
    wait_for_builds();
  }

  set_terminal_stamp_keep_for_tests(std::nullopt);
  terminal_position(9, 5.0);
  EXPECT_TRUE(testing::wait_until([&] { return shows_ticket(status_text_from_memory(), 9); }, 10.0));
  wait_for_builds();
}

// Past the 2 s of its location the terminal folder is located anew by a
// background thread: the asking thread answers from the kept folder (here:
// its unchanged file starts no making), then the new folder's file shows.
TEST_F(LiveStatusTest, AnExpiredTerminalLookupAnswersWhileABackgroundThreadLocatesTheFolder) {
  testing::ClockGuard clock;
  install_running_flat_sources();
  terminal_position(7, 3.0);
  get_status();
  wait_for_builds();
  const auto made = get_status_text();
  ASSERT_TRUE(shows_ticket(made, 7));
  set_terminal_stamp_keep_for_tests(0.0);  // every request looks at the file

  const fs::path other = app.home() / "mt5_other";
  const fs::path other_file = other / "pelmora" / "bridge" / "from_ea" / "terminal_status.json";
  write_file(other_file, Json{{"positions_count", 1}, {"positions", Json::array({position_row(8)})}}.dump());
  base::set_file_mtime(other_file, base::from_epoch(base::now_epoch() - 3.0));

  HeldProcessWalks held;
  set_runtime_folders(folders);
  EXPECT_EQ(status_text_from_memory(), made);
  app.env().set("EA_BRIDGE_FILES_DIR", other.string());
  clock.clock().advance(2.0);  // the location's 2 s
  EXPECT_EQ(status_text_from_memory(), made);
  EXPECT_FALSE(base::ThreadRegistry::instance().find_alive(kStatusAnswerThread))
      << "the asking thread answered from the kept folder";
  held.release();
  EXPECT_TRUE(testing::wait_until([&] { return shows_ticket(status_text_from_memory(), 8); }, 10.0));
  wait_for_builds();
}

TEST_F(LiveStatusTest, GuardTicketSelectsTheRows) {
  trader_state = Json{{"position_open", true},
                      {"positions_all", Json::array({position_row(123), position_row(456)})}};
  struct Case {
    long long guard_ticket;
    std::vector<long long> want;
  } cases[] = {{123, {123}}, {789, {123, 456}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guard_ticket);
    write_file(folders.data_dir / "runtime_open_guard.json",
               Json{{"position_open", true}, {"position_ticket", c.guard_ticket}, {"position_side", "buy"}}.dump());
    const Json s = fresh_build();
    std::vector<long long> tickets;
    for (const Json& row : s["positions"]) tickets.push_back(row["ticket"]);
    EXPECT_EQ(tickets, c.want);
    EXPECT_EQ(s["positionOpen"], true);
    EXPECT_EQ(s["positionSide"], "BUY");
  }
}

TEST_F(LiveStatusTest, TerminalRowsOutnumberingTheStateRaiseOneAlert) {
  trader_state = Json{{"position_open", false}, {"positions_all", Json::array({position_row(1)})}};
  terminal_status(Json{{"positions", Json::array({position_row(1), position_row(2)})}});
  for (int i = 0; i < 2; ++i) {
    const Json s = fresh_build();
    EXPECT_EQ(s["positions"].size(), 2u);
    EXPECT_EQ(s["positionOpen"], true);
  }
  const auto alerts = base::read_ndjson(folders.logs_dir / "position_status_alerts.ndjson");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["reason"], "position_snapshot_count_mismatch");
  EXPECT_EQ(alerts[0]["details"]["terminal_positions_count"], 2);
  EXPECT_EQ(alerts[0]["details"]["state_positions_count"], 1);
}

TEST_F(LiveStatusTest, QuoteBridgeAndLight) {
  struct Case {
    const char* name;
    bool quote_ok;
    const char* source;
    double file_age;  // < 0: no terminal status file
    bool daemon_up, mt5_up;
    bool want_bridge;
    const char* want_light;
  } cases[] = {
      {"invalid quote, no file", false, "mt5", -1, true, true, false, "YELLOW"},
      {"invalid quote, fresh file", false, "mt5", 5, true, true, true, "GREEN"},
      {"file 179 s old", true, "error", 179, false, false, true, "RED"},
      {"file 180 s old", true, "file", 180, true, true, false, "YELLOW"},
      {"file 180 s old, terminal quote", true, "mt5:hub", 180, true, true, true, "GREEN"},
      {"file 180 s old, stale quote", true, "STALE", 180, true, true, true, "GREEN"},
      {"terminal offline, daemon up, fresh file", true, "mt5", 5, true, false, true, "RED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quote["ok"] = c.quote_ok;
    quote["source"] = c.source;
    daemon = c.daemon_up;
    mt5 = c.mt5_up;
    std::error_code ec;
    fs::remove(terminal_file(), ec);
    if (c.file_age >= 0) terminal_status(Json{{"positions_count", 0}}, c.file_age);
    const Json s = fresh_build();
    EXPECT_EQ(s["bridgeOk"], c.want_bridge);
    EXPECT_EQ(s["light"], c.want_light);
    EXPECT_EQ(s["priceTruthValid"], c.quote_ok);
    if (!c.quote_ok) {
      EXPECT_EQ(s["priceSource"], "error");
      EXPECT_EQ(s["bid"], 0.0);
      EXPECT_EQ(s["ask"], 0.0);
      EXPECT_TRUE(s["priceUpdatedAt"].is_null());
    } else {
      // The quote's time, so a page reads its age on its own clock.
      EXPECT_NEAR(s["priceUpdatedAt"].get<double>(), base::now_epoch() - 1.5, 1.5);
    }
    EXPECT_EQ(s["system_stats"]["mt5_latency"].get<long long>() < 0, c.file_age < 0);
  }
}

// The light is green only beside a quote the page shows fresh: a quote older
// than 20 s (the page shows the terminal "Stale") turns it yellow at the
// build, and an answer patched after the daemon started ages its quote on
// the clock too.
TEST_F(LiveStatusTest, TheLightIsNotGreenBesideAStaleQuote) {
  terminal_status(Json{{"positions_count", 0}});
  struct Case {
    double quote_age;
    const char* light;
  } cases[] = {{1.5, "GREEN"}, {18.5, "GREEN"}, {25.0, "YELLOW"}, {119.0, "YELLOW"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quote_age);
    quote["ageSeconds"] = c.quote_age;
    const Json s = fresh_build();
    EXPECT_EQ(s["mt5Online"], true);
    EXPECT_EQ(s["bridgeOk"], true);
    EXPECT_EQ(s["light"], c.light);
  }
  // Built while stopped with a quote 10 s old; answered after the start,
  // 15 s later (before the cache's 20 s end), when the quote is 25 s old:
  // not green.
  testing::ClockGuard clock(base::now());
  quote["ageSeconds"] = 10.0;
  daemon = false;
  build = [this] { return fresh_build(); };
  install_sources();
  _invalidate_runtime_status_caches(true);
  wait_for_builds();
  ASSERT_EQ((*get_status())["isRunning"], false);
  std::atomic<bool> release{false};
  build = [&] {
    while (!release) std::this_thread::yield();
    return fresh_build();
  };
  install_sources();
  clock.clock().advance(15);
  daemon = true;
  const StatusValue started = get_status();
  EXPECT_EQ((*started)["isRunning"], true) << started->dump();
  EXPECT_EQ((*started)["light"], "YELLOW");
  release = true;
  wait_for_builds();
}

// Why no order went out: the newest refusal of the execution chain, with its
// strategy and how often it came in a row; none once an order filled.
TEST_F(LiveStatusTest, TheStatusNamesTheLastRefusal) {
  const fs::path state = folders.data_dir / "execution_state.json";
  EXPECT_TRUE(fresh_build()["lastRefusal"].is_null());
  const Json buy{{"side", "BUY"}, {"strategy_id", "ema_macd"}};
  testing::ClockGuard clock;
  for (const char* id : {"a", "b", "c"}) {
    // The run's count is published with the heartbeat: the last refusal
    // comes a heartbeat later.
    clock.clock().advance(std::string(id) == "c" ? core::cycle_heartbeat_seconds() + 1.0 : 2.0);
    bridge::transition_state(state, id, core::OrderStatus::rejected, "VOLUME_BELOW_MIN_LOT:volume_plan:0.0033 < 0.01",
                             buy);
  }
  const Json refused = fresh_build()["lastRefusal"];
  EXPECT_EQ(refused["reason"], "VOLUME_BELOW_MIN_LOT:volume_plan:0.0033 < 0.01");
  EXPECT_EQ(refused["strategyId"], "ema_macd");
  EXPECT_EQ(refused["side"], "BUY");
  EXPECT_EQ(refused["count"], 3);
  EXPECT_FALSE(refused["time"].get<std::string>().empty());
  bridge::transition_state(state, "d", core::OrderStatus::validated, "", buy);
  bridge::transition_state(state, "d", core::OrderStatus::filled);
  EXPECT_TRUE(fresh_build()["lastRefusal"].is_null());
  EXPECT_TRUE(_build_status_fallback_payload()["lastRefusal"].is_null());
}

TEST_F(LiveStatusTest, SoftLimitsOverlapTargetAndActiveSymbol) {
  const double now = base::now_epoch();
  write_file(folders.app_dir / "data" / "pending_entry_intents.json",
             Json{{"entries", Json::array({
                                  {{"pending_entry_id", "a"}, {"materialized_action", "open_limit"},
                                   {"expire_ts", now + 30}, {"side", "BUY"}, {"signal", {{"volume_lots", 0.2}}}},
                                  {{"pending_entry_id", "b"}, {"materialized_action", "OPEN_MARKET"},
                                   {"expire_ts", now + 300}},
                                  {{"pending_entry_id", "c"}, {"materialized_action", "ARM_WAIT_CONFIRMATION"},
                                   {"expire_ts", now - 1}},
                              })}}
                 .dump());
  const Json limits = _read_soft_limits(now);
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0]["id"], "a");
  EXPECT_EQ(limits[0]["remain_mins"], 1);
  EXPECT_EQ(limits[0]["vol"], 0.2);
  EXPECT_TRUE(limits[0]["final_offset_usd"].is_null());

  write_file(folders.config_dir / "risk_governor_rules.json", R"({"overlap_min_attempts_per_hour": 0})");
  EXPECT_EQ(fresh_build()["overlap_budget_target"], 2);

  struct Case {
    const char* reported;
    const char* want_symbol;
    const char* want_source;
  } cases[] = {{"XAUUSD", "XAUUSD", "fallback"}, {" eurusd", "EURUSD", "ea_auto_follow"}, {"", "XAUUSD", "fallback"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    write_file(mt5_dir / "pelmora" / "bridge" / "terminal_status.json", Json{{"symbol", c.reported}}.dump());
    const Json a = _active_symbol_payload();
    EXPECT_EQ(a["success"], true);
    EXPECT_EQ(a["active_symbol"], c.want_symbol);
    EXPECT_EQ(a["source"], c.want_source);
  }
}

TEST_F(LiveStatusTest, EachBuildJournalsTheSafetyModeOnlyWhenItChanges) {
  auto guard_messages = [this] {
    int n = 0;
    for (const Json& m : base::read_ndjson(folders.logs_dir / "system_messages.ndjson"))
      if (m.value("kind", "") == "runtime_guard" && m.value("source", "") == "trading_safety") ++n;
    return n;
  };
  terminal_status(Json{{"positions_count", 0}});
  for (int i = 0; i < 3; ++i) {
    set_runtime_folders(folders);
    ASSERT_TRUE(_schedule_status_cache_refresh());
    wait_for_builds();
  }
  const Json s = *get_status();
  EXPECT_EQ(s["tradingSafety"]["runtimeMode"], "FULL_TRADING");
  EXPECT_EQ(guard_messages(), 1);
  daemon = false;
  ASSERT_TRUE(_schedule_status_cache_refresh());
  wait_for_builds();
  EXPECT_EQ((*get_status())["tradingSafety"]["runtimeMode"], "BOOTSTRAP_REPAIR");
  EXPECT_EQ(guard_messages(), 2);
}

// The fresh path asks the daemon's real check (its files and one look at
// its process) at most every half second: a run of requests reads nothing
// of the daemon's, and a daemon that died shows within a second.
TEST_F(LiveStatusTest, ADeadDaemonShowsWithinASecondWithoutACheckPerRequest) {
  core::set_process_list_reader(nullptr);  // its daemon is a real process of the machine
  testing::ClockGuard clock;
  build = [] {
    return Json{{"isRunning", true}, {"mt5Online", true}, {"bridgeOk", true}, {"light", "GREEN"},
                {"positionOpen", false}, {"positions", Json::array()}};
  };
  install_sources();
  StatusSources real_check = set_status_sources({});
  real_check.daemon_running = nullptr;
  set_status_sources(real_check);
  _forget_known_daemon();
  terminal_status(Json{{"positions_count", 0}});
  // A stand-in with the daemon's command line, in a group of its own, named
  // by the pid file; ended whole (its shell's sleep included) when asked or
  // when the test ends, however it ends.
  struct EndedGroup {
    base::Child child;
    void end() {
      if (child.pid() <= 0 || child.poll()) return;
      ::kill(-child.pid(), SIGKILL);
      child.wait();
    }
    ~EndedGroup() { end(); }
  };
  base::SpawnOptions quiet;
  quiet.out = base::Stdio::null();
  quiet.err = base::Stdio::null();
  quiet.new_process_group = true;
  EndedGroup stand_in{base::popen({"/bin/sh", "-c", "sleep 30; :", "sh", "--daemon-pipeline"}, quiet)};
  const base::Child& daemon_process = stand_in.child;
  ASSERT_TRUE(testing::wait_until([&] { return _is_daemon_process(daemon_process.pid()); }));
  ASSERT_TRUE(_write_daemon_pid_file(daemon_process.pid()));
  get_status();
  wait_for_builds();
  const StatusValue first = get_status();
  EXPECT_EQ((*first)["isRunning"], true) << first->dump();

  const std::uint64_t reads = base::file_read_count();
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*get_status())["isRunning"], true);
  EXPECT_EQ(base::file_read_count() - reads, 0u) << "no look at the daemon's files or process per request";

  stand_in.end();
  clock.clock().advance(1.0);
  const StatusValue after = get_status();
  EXPECT_EQ((*after)["isRunning"], false) << after->dump();
  EXPECT_NE((*after)["light"], "GREEN");
  wait_for_builds();
}

// The daemon's envelope of its latest cycle, written `age` seconds ago.
void write_envelope(const fs::path& data_dir, const Json& envelope, double age = 1.0) {
  const fs::path path = data_dir / "outbox" / "signal.json";
  write_file(path, envelope.dump());
  base::set_file_mtime(path, base::from_epoch(base::now_epoch() - age));
}

// The safety light follows the daemon's own verdict: while its latest cycle
// refuses every entry for the terminal's data (the terminal died, its
// quote went stale), the mode is not "full trading", whatever the status
// file's age (fresh for 120 s) says; a refusal of another kind, or an
// envelope the daemon no longer writes, leaves the mode to the files.
TEST_F(LiveStatusTest, TheSafetyModeFollowsTheDaemonsRefusalOfEntries) {
  testing::ClockGuard clock(base::now());
  terminal_status(Json{{"positions", Json::array()}});
  const Json refused{{"signal", {{"action", "HOLD"}, {"reject_reason", "MARKET_DATA_DELAY_GATE"}}},
                     {"execution_report", {{"status", "REJECTED"}, {"reason", "MARKET_DATA_DELAY_GATE"}}}};
  const Json other{{"execution_report", {{"status", "REJECTED"}, {"reason", "LOW_CONFIDENCE"}}}};
  struct Case {
    const char* name;
    Json envelope;
    double age;
    bool position_open;
    const char* mode;
  } cases[] = {
      {"no envelope", nullptr, 0.0, false, "FULL_TRADING"},
      {"the daemon refuses entries for its data", refused, 1.0, false, "SAFE_OBSERVE"},
      {"the same with a position to manage", refused, 1.0, true, "MANAGE_ONLY"},
      {"another refusal", other, 1.0, false, "FULL_TRADING"},
      {"an envelope the daemon no longer writes", refused, core::cycle_heartbeat_seconds() + 30.0, false,
       "FULL_TRADING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folders.data_dir / "outbox" / "signal.json");
    if (!c.envelope.is_null()) write_envelope(folders.data_dir, c.envelope, c.age);
    trader_state = c.position_open ? Json{{"position_open", true}, {"positions_all", Json::array({position_row(7)})}}
                                   : Json::object();
    terminal_status(c.position_open ? Json{{"positions", Json::array({position_row(7)})}}
                                    : Json{{"positions", Json::array()}});
    const Json s = fresh_build();
    const Json& safety = s["tradingSafety"];
    EXPECT_EQ(safety["runtimeMode"], c.mode) << safety.dump();
    bool named = false;
    for (const Json& i : safety["issues"]) named = named || i["code"] == "DAEMON_REFUSES_ENTRIES";
    EXPECT_EQ(named, std::string(c.mode) != "FULL_TRADING") << safety.dump();
    EXPECT_EQ(safety["permissions"]["can_open_new_position"], std::string(c.mode) == "FULL_TRADING");
  }
}

// The daemon's pause of new entries (a write that failed) as the status route
// and the timeline show it: paused with its reason and file, then resumed.
TEST_F(LiveStatusTest, TheStatusAndTheTimelineShowTheDaemonsPauseOfEntriesAndItsEnd) {
  set_strategy_market_state_reader([] { return Json::object(); });
  const auto timeline_pause = [] {
    reset_timeline_cache();
    const Json payload = _build_timeline_payload();
    Json out = Json::array();
    for (const Json& e : payload["events"])
      if (e["source"] == "entry_pause") out.push_back(e);
    return out;
  };
  EXPECT_TRUE(fresh_build()["entryPause"].is_null()) << "never paused";
  EXPECT_TRUE(timeline_pause().empty());

  core::EntryPause pause;
  pause.refuse(folders.data_dir / "decision_ledger.jsonl", "cannot append to decision ledger");
  const Json paused = fresh_build()["entryPause"];
  ASSERT_TRUE(paused.is_object()) << paused.dump();
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["reason"], pause.reason());
  EXPECT_NE(paused["reason"].get<std::string>().find("cannot append to decision ledger"), std::string::npos);
  EXPECT_EQ(paused["path"], (fs::path("data") / "decision_ledger.jsonl").string()) << "named inside the folder";
  EXPECT_TRUE(paused["resumed_at"].is_null());
  Json events = timeline_pause();
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["type"], "warning");
  EXPECT_EQ(events[0]["title"], "新开仓暂停: " + pause.reason());
  EXPECT_EQ(events[0]["data"]["Path"], paused["path"]);
  EXPECT_EQ(events[0]["timestamp"], paused["since"]);

  ASSERT_TRUE(pause.entries_allowed()) << "this folder has room: writes succeed again";
  const Json resumed = fresh_build()["entryPause"];
  EXPECT_EQ(resumed["paused"], false) << resumed.dump();
  EXPECT_EQ(resumed["since"], paused["since"]);
  ASSERT_TRUE(resumed["resumed_at"].is_number());
  events = timeline_pause();
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["type"], "analyze");
  EXPECT_EQ(events[0]["title"].get<std::string>().rfind("新开仓已恢复", 0), 0u) << events.dump();
  EXPECT_EQ(events[0]["timestamp"], resumed["resumed_at"]);
  set_strategy_market_state_reader({});
  reset_timeline_cache();
}

// At an Asian hour the daemon's regime gate holds every entry
// (runtime_session_mismatch:ASIA): the status says so, with the session and
// when it ends; outside such a hold it says nothing.
TEST_F(LiveStatusTest, TheSessionPolicysHoldIsShownWithItsEnd) {
  // Thursday 2027-01-14 03:00 UTC: ASIA until 08:00 UTC (no summer time).
  testing::ClockGuard clock(base::from_epoch(1799895600.0));
  terminal_status(Json{{"positions", Json::array()}});
  write_envelope(folders.data_dir,
                 Json{{"signal", {{"action", "HOLD"},
                                  {"trace", {{"blocked_reasons", Json::array({"regime_gate:ema_macd:runtime_session_"
                                                                               "mismatch:ASIA"})}}}}},
                      {"execution_report", {{"status", "HOLD"}, {"reason", "NO_TRADE_SIGNAL"}}}});
  Json s = fresh_build();
  const Json& hold = s["cycleVerdict"]["sessionHold"];
  ASSERT_TRUE(hold.is_object()) << s["cycleVerdict"].dump();
  EXPECT_EQ(hold["session"], "ASIA");
  EXPECT_EQ(hold["until"], "08:00 UTC");
  EXPECT_EQ(hold["untilTs"], 1799895600.0 + 5 * 3600.0);
  EXPECT_EQ(s["tradingSafety"]["runtimeMode"], "FULL_TRADING");

  write_envelope(folders.data_dir, Json{{"execution_report", {{"status", "HOLD"}, {"reason", "NO_TRADE_SIGNAL"}}}});
  s = fresh_build();
  EXPECT_TRUE(s["cycleVerdict"]["sessionHold"].is_null()) << s["cycleVerdict"].dump();
}

// One reading of the risk level: the status, the settings view and the
// governor's limits say the same word, the one of the limits in force (a
// maximum position of 0.05 lots is conservative), whatever the trader
// state's copy says.
TEST_F(LiveStatusTest, TheRiskLevelIsTheSettingsViewsOnEveryRoute) {
  terminal_status(Json{{"positions", Json::array()}});
  trader_state = Json{{"risk_level", "balanced"}};
  write_file(core::override_config_path(), Json{{"max_position_size", 0.05}}.dump());
  const Json s = fresh_build();
  EXPECT_EQ(s["riskLevel"], "conservative");
  EXPECT_EQ(get_params()["params"]["risk_level"], s["riskLevel"]);
  EXPECT_EQ(risk_governor_limits_view()["riskLevel"], s["riskLevel"]);
}

// Flat with no order out, beside a pullback entry's soft limit registered
// three times: the bridge queue of the runtime page shows nothing awaiting a
// report (the advisor's status file in its report folder is no report) and
// no signal in flight, as the main page shows no position.
TEST_F(LiveStatusTest, TheBridgeQueueOfAFlatFolderWithASoftLimitIsEmpty) {
  terminal_status(Json{{"positions", Json::array()}});
  Json signals = Json::object();
  for (int i = 0; i < 3; ++i)
    signals["soft-" + std::to_string(i)] =
        Json{{"state", "ACKED"},
             {"updated_at", base::now_epoch() - 10 + i},
             {"metadata", {{"materialized_action", "OPEN_LIMIT"}, {"side", "BUY"}, {"strategy_id", "ema_macd"}}}};
  write_file(folders.data_dir / "execution_state.json", Json{{"signals", signals}}.dump());
  const Json status = fresh_build();
  EXPECT_EQ(status["positionOpen"], false);
  const Json queue = _build_bridge_runtime_snapshot(status)["queue"];
  EXPECT_EQ(queue["fromEaDepth"], 0) << queue.dump();
  EXPECT_EQ(queue["activeSignals"], 0) << queue.dump();
  // A report the pipeline has not taken yet is one.
  write_file(mt5_dir / "pelmora" / "bridge" / "from_ea" / "sig-1.report.json", "{}");
  EXPECT_EQ(_build_bridge_runtime_snapshot(status)["queue"]["fromEaDepth"], 1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
