// Which copy of a runtime file the dashboard reads: the two picks, the
// running engines of the dashboard's family, the candidate lists and the
// trader-state loader that never blocks a request for long.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/file_time.hpp"
#include "base/named_thread.hpp"
#include "core/process_list.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

void stamp(const fs::path& p, long long epoch_s) { base::set_file_mtime(p, base::SysTime(std::chrono::seconds(epoch_s))); }

class RuntimeArtifactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    folders.app_dir = root / "app";
    folders.logs_dir = folders.app_dir / "logs";
    folders.data_dir = folders.app_dir / "data";
    folders.config_dir = folders.app_dir / "config";
    folders.repo_root = root / "install";
    for (const auto& d : {folders.logs_dir, folders.data_dir, folders.config_dir, folders.repo_root})
      fs::create_directories(d);
    set_runtime_folders(folders);
    engines({});
  }
  void TearDown() override {
    core::set_process_list_reader(nullptr);
    set_trader_state_loader(nullptr);
    set_runtime_folders(std::nullopt);
  }
  // The engines the process list shows (and nothing else).
  void engines(std::vector<core::ProcessInfo> list) {
    core::set_process_list_reader([list] { return std::optional<std::vector<core::ProcessInfo>>(list); });
    set_runtime_folders(folders);  // forgets the cached roots
  }
  static core::ProcessInfo engine(const fs::path& cwd, const fs::path& exe = {}) {
    core::ProcessInfo p;
    p.pid = 4242;
    p.name = "PelmoraEngine";
    p.cwd = cwd;
    p.executable = exe;
    return p;
  }
  testing::AppDirFixture app;
  testing::TempDir tmp;
  fs::path root;
  RuntimeFolders folders;
};

TEST_F(RuntimeArtifactsTest, FreshestPickBreaksTiesBySizeThenPathAndCountsAFileOnce) {
  const fs::path a = root / "a.json", b = root / "b.json", c = root / "c.json";
  write_file(a, "{}");
  write_file(b, "{\"k\": 1}");
  write_file(c, "{\"k\": 2}");
  for (const auto& p : {a, b, c}) stamp(p, 1'700'000'000);
  // Equal times: the larger file wins; equal sizes too: the later path text.
  EXPECT_EQ(_resolve_freshest_existing_file({a, b}), b);
  EXPECT_EQ(_resolve_freshest_existing_file({c, b}), c);
  stamp(a, 1'700'000'001);
  EXPECT_EQ(_resolve_freshest_existing_file({b, c, a}), a);

  // One file named twice, through a `..` step and a link: counted once, at
  // its first place.
  fs::create_directories(root / "sub");
  fs::create_symlink(b, root / "link.json");
  const std::vector<fs::path> twice{root / "sub" / ".." / "b.json", root / "link.json", b};
  EXPECT_EQ(_dedupe_paths(twice), std::vector<fs::path>{root / "sub" / ".." / "b.json"});
  EXPECT_EQ(_resolve_existing_file(twice), root / "sub" / ".." / "b.json");

  // Nothing readable: both picks and both readers give nothing.
  for (const auto& list : {std::vector<fs::path>{}, std::vector<fs::path>{root / "none.json", root / "sub"}}) {
    EXPECT_FALSE(_resolve_freshest_existing_file(list));
    EXPECT_FALSE(_resolve_existing_file(list));
    auto [jp, json] = _read_json_from_candidates(list);
    EXPECT_FALSE(jp);
    EXPECT_TRUE(json.is_object() && json.empty());
    auto [tp, text] = _read_text_from_candidates(list);
    EXPECT_FALSE(tp);
    EXPECT_EQ(text, "");
  }
  // A byte-order mark, a list or damage: an empty map.
  write_file(root / "bom.json", "\xEF\xBB\xBF{\"a\": 1}");
  write_file(root / "list.json", "[1]");
  write_file(root / "bad.json", "{oops");
  for (const char* name : {"bom.json", "list.json", "bad.json"}) EXPECT_TRUE(_read_json_file(root / name).empty());
}

TEST_F(RuntimeArtifactsTest, CandidatesFollowTheDashboardsFamily) {
  // No engine of the family and not a source run: the own folder and the
  // installation folder only.
  engines({engine(root / "elsewhere")});
  EXPECT_EQ(_runtime_scope_candidates(ArtifactScope::logs, "runtime.log"),
            (std::vector<fs::path>{folders.logs_dir / "runtime.log", folders.repo_root / "logs/runtime.log"}));
  EXPECT_EQ(_runtime_scope_candidates(ArtifactScope::data, "x.json"),
            std::vector<fs::path>{folders.data_dir / "x.json"});

  // A managed install: the dashboard runs from release B, an engine from
  // release A of the same storage root P; both share P's token.
  const fs::path p = root / "P";
  const fs::path rel_a = p / "managed_app/releases/A", rel_b = p / "managed_app/releases/B";
  fs::create_directories(rel_a / "logs");
  fs::create_directories(rel_b);
  folders.app_dir = rel_b;
  engines({engine(rel_a)});
  EXPECT_EQ(_current_runtime_family_token(), (FamilyToken{"managed_storage", p.string()}));
  const auto list = _runtime_scope_candidates(ArtifactScope::logs, "runtime.log");
  EXPECT_NE(std::find(list.begin(), list.end(), rel_a / "logs/runtime.log"), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), p / "logs/runtime.log"), list.end());
  write_file(rel_a / "logs/runtime.log", "engine A\n");
  EXPECT_EQ(_resolve_runtime_artifact(ArtifactScope::logs, "runtime.log"), rel_a / "logs/runtime.log");
}

TEST_F(RuntimeArtifactsTest, RootsAndTokensOfTheKindsOfInstallation) {
  // A development engine started inside `bridge` of a tree with logs: the
  // tree is its root.
  fs::create_directories(root / "tree/bridge");
  fs::create_directories(root / "tree/logs");
  EXPECT_EQ(_normalize_runtime_log_root(root / "tree/bridge"), root / "tree");
  EXPECT_EQ(_normalize_runtime_log_root(root / "plain"), root / "plain");

  // Installed on Windows beside an APPDATA that holds the logs: the engine's
  // token names the storage root, the dashboard's (whose application folder
  // is that root) the folder itself, so they differ.
  testing::EnvGuard env;
  const fs::path appdata = root / "AppData";
  fs::create_directories(appdata / "Pelmora/logs");
  fs::create_directories(root / "Program");
  write_file(root / "Program/PelmoraEngine.exe", "");
  env.set("APPDATA", appdata.string());
  EXPECT_EQ(_runtime_family_token(root / "Program"), (FamilyToken{"managed_storage", (appdata / "Pelmora").string()}));
  EXPECT_EQ(_runtime_family_token(appdata / "Pelmora"), (FamilyToken{"runtime_root", (appdata / "Pelmora").string()}));
  env.unset("APPDATA");
  EXPECT_EQ(_runtime_family_token(root / "Program").kind, "runtime_root");
}

// A second engine, a copy named PelmoraEngine running in another
// application folder, writes a newer runtime log: a source-run dashboard
// reads that copy. The engine is a real process found through /proc.
TEST_F(RuntimeArtifactsTest, ASecondRunningEngineWithANewerLogIsRead) {
  folders.repo_root = folders.app_dir;  // a source run
  set_runtime_folders(folders);
  const fs::path other = root / "other_app";
  fs::create_directories(other / "logs");
  fs::create_directories(root / "bin");
  fs::copy_file("/bin/sleep", root / "bin/PelmoraEngine");
  write_file(folders.logs_dir / "runtime.log", "own\n");
  write_file(other / "logs/runtime.log", "other\n");
  stamp(folders.logs_dir / "runtime.log", 1'700'000'000);
  stamp(other / "logs/runtime.log", 1'700'000'100);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(other.c_str()) != 0) ::_exit(127);
    ::execl((root / "bin/PelmoraEngine").c_str(), "PelmoraEngine", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Only that process of the system's list, read from /proc as it stands.
  core::set_process_list_reader([pid]() -> std::optional<std::vector<core::ProcessInfo>> {
    auto all = core::read_system_process_list();
    std::vector<core::ProcessInfo> mine;
    if (all)
      for (auto& p : *all)
        if (p.pid == pid) mine.push_back(p);
    return mine;
  });
  set_runtime_folders(folders);
  ASSERT_TRUE(testing::wait_until([&] {
    set_runtime_folders(folders);
    const auto roots = _active_trader_runtime_roots();
    return std::find(roots.begin(), roots.end(), fs::weakly_canonical(other)) != roots.end();
  }, 10.0));
  auto [path, text] = _read_text_from_candidates({*_resolve_runtime_artifact(ArtifactScope::logs, "runtime.log")});
  EXPECT_EQ(text, "other\n");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Past its 3 s the list of running engines answers as kept while one
// background thread walks the processes again; only the first read of an
// empty list walks them on the asking thread.
TEST_F(RuntimeArtifactsTest, AnExpiredEngineListAnswersWhileOneBackgroundWalkReadsTheProcesses) {
  testing::ClockGuard clock;
  const fs::path first = root / "first_app";
  const fs::path second = root / "second_app";
  fs::create_directories(first);
  fs::create_directories(second);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<core::ProcessInfo> shown{engine(first)};
  std::atomic<int> walks{0};
  std::atomic<int> walks_here{0};
  const std::thread::id asker = std::this_thread::get_id();
  core::set_process_list_reader([&]() -> std::optional<std::vector<core::ProcessInfo>> {
    const int n = ++walks;
    if (std::this_thread::get_id() == asker) ++walks_here;
    std::unique_lock lk(mu);
    if (n > 1) cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });  // later walks are held
    return shown;
  });
  set_runtime_folders(folders);
  const std::vector<fs::path> was{fs::weakly_canonical(first)};
  const std::vector<fs::path> now{fs::weakly_canonical(second)};
  EXPECT_EQ(_active_trader_runtime_roots(), was);
  EXPECT_EQ(walks_here.load(), 1) << "the first read walks here";
  {
    std::lock_guard lk(mu);
    shown = {engine(second)};
  }
  clock.clock().advance(3.5);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(_active_trader_runtime_roots(), was);
  ASSERT_TRUE(testing::wait_until([&] { return walks.load() == 2; }, 10.0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(_active_trader_runtime_roots(), was);
  EXPECT_EQ(walks.load(), 2) << "one walk at a time";
  EXPECT_EQ(walks_here.load(), 1) << "the asking thread walked only the first time";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testing::wait_until([&] { return _active_trader_runtime_roots() == now; }, 10.0));
  EXPECT_TRUE(testing::wait_until([] { return !base::ThreadRegistry::instance().find_alive("gui-roots-refresh"); }, 10.0));
  EXPECT_EQ(walks.load(), 2);
}

TEST_F(RuntimeArtifactsTest, TheStateLoaderNeverRunsTwiceAndNeverBlocksLong) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> loads{0};
  set_trader_state_loader([&] {
    ++loads;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return Json{{"position_open", true}, {"balance", 10000.0}};
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(_safe_load_state().empty());  // gives up after its 0.25 s
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(240));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(_safe_load_state(0.02).empty());
  EXPECT_EQ(loads.load(), 1);  // one loader, however many requests
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testing::wait_until([&] { return !_safe_load_state(0.05).empty(); }, 5.0));
  EXPECT_EQ(_safe_load_state()["balance"], 10000.0);
  EXPECT_EQ(loads.load(), 1);

  // The open guard's keys lie over the state.
  write_file(folders.data_dir / "runtime_open_guard.json", R"({"position_open": false, "pending": 1})");
  const DerivedState derived = _runtime_derived_state();
  EXPECT_TRUE(derived.guard_present);
  EXPECT_EQ(derived.state["position_open"], false);
  EXPECT_EQ(derived.state["balance"], 10000.0);
  EXPECT_EQ(derived.state["pending"], 1);
}

TEST_F(RuntimeArtifactsTest, EventFreshnessIsMeasuredAgainstTheRuntimesLastActivity) {
  EXPECT_EQ(_runtime_activity_anchor_ts(), 0.0);
  EXPECT_TRUE(_is_event_fresh(std::nullopt, 0.0, 60));  // no runtime file: everything is fresh
  write_file(folders.data_dir / "execution_state.json", "{}");
  stamp(folders.data_dir / "execution_state.json", 1'700'000'000);
  const double anchor = _runtime_activity_anchor_ts();
  EXPECT_EQ(anchor, 1'700'000'000.0);
  struct Case {
    Json entry;
    bool fresh;
  } cases[] = {
      {Json{{"ts", 1'699'999'950}}, true},
      {Json{{"ts", 1'699'999'900}}, false},
      {Json{{"timestamp", "2023-11-14T22:13:00Z"}}, true},  // 1699999980
      {Json{{"ts", 0}}, false},
      {Json{{"note", "no time"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    EXPECT_EQ(_is_event_fresh(_entry_event_ts(c.entry), anchor, 60), c.fresh);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
