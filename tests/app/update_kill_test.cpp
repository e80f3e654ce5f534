// An update killed with SIGKILL at each file operation of a promotion, of a
// rollback and of the start-up swap, for an update that changes the
// executable, a page file and a resource and adds a page file. After each
// kill the installation's dashboard is started once: the installation then
// equals the old or the new version byte for byte, the dashboard answers,
// and /api/update/status names the version that is really there. Nothing a
// killed step left remains.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/update_installation.hpp"
#include "base/file_io.hpp"
#include "maintenance/updater.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

using namespace update_test;

constexpr int kWorkers = 4;

// The steps a driver runs, as the dashboard runs them: the promote route,
// the rollback route, and the dashboard's start (its start-up swap).
constexpr const char* kPromote = "promote";
constexpr const char* kRollback = "rollback";
constexpr const char* kStart = "start";

// Run in a child process by the kill tests, with the file-operation library
// preloaded: the step PELMORA_UPDATE_DRIVER_STEP over the installation in
// PELMORA_UPDATE_DRIVER_ROOT, its answer in `driver.answer.json` there.
// Skipped in an ordinary run.
TEST(UpdateKillDriver, RunsTheNamedStep) {
  const char* step = std::getenv("PELMORA_UPDATE_DRIVER_STEP");
  if (!step) GTEST_SKIP() << "run by the update kill tests only";
  const Installation inst(std::getenv("PELMORA_UPDATE_DRIVER_ROOT"));
  maintenance::set_updater_layout(inst.layout());
  Json answer = Json::object();
  if (std::string(step) == kPromote) {
    answer = maintenance::promote_candidate();
  } else if (std::string(step) == kRollback) {
    answer = maintenance::rollback_to_previous();
  } else {
    const auto swapped = maintenance::first_run_init();
    answer["swapped"] = swapped ? swapped->string() : "";
  }
  base::write_text(inst.root() / "driver.answer.json", answer.dump());
}

// A folder of installations copied from a prepared one: the absolute paths
// the updater's state and restart flag hold follow the copy.
void copy_installation(const fs::path& from, const fs::path& to) {
  copy_tree(from, to);
  const Installation copy(to);
  for (const fs::path& file : {copy.data() / "data/bridge/state/update_state.json", copy.data() / ".restart_required"}) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    std::string text = testing::read_file(file);
    std::size_t at = 0;
    while ((at = text.find(from.string(), at)) != std::string::npos) {
      text.replace(at, from.string().size(), to.string());
      at += to.string().size();
    }
    base::write_text(file, text);
  }
}

// What one killed run came to.
struct Outcome {
  long kill_at = 0;
  bool killed = false;
  std::string version;  // "old", "new", or what the tree is not
  std::optional<Json> status;
  std::vector<std::string> leftovers;
};

// Run by the test UpdateKillPoints (tests/app/extra.cmake), which gives the
// kill points their time and their workers' processors; skipped in the
// suite's own run.
class UpdateKill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PELMORA_UPDATE_KILL_POINTS")) GTEST_SKIP() << "run by the test UpdateKillPoints";
    env.set("HOME", (tmp / "home").string());
    // The installation before the update, with the candidate staged.
    const Installation before(tmp / "before");
    before.lay_out();
    before.stage_candidate(newer_engine());
    old_tree = before.tree();
    // Promoted, its new executable staged for the restart.
    const Installation staged(tmp / "staged");
    copy_installation(before.root(), staged.root());
    in_process(staged, [] {
      const Json r = maintenance::promote_candidate();
      ASSERT_EQ(r["status"], "promoted") << r.dump();
      ASSERT_EQ(r["restart_required"], true);
    });
    // Swapped in at the dashboard's start: the new version in full.
    const Installation after(tmp / "after");
    copy_installation(staged.root(), after.root());
    in_process(after, [] { ASSERT_TRUE(maintenance::first_run_init().has_value()); });
    new_tree = after.tree();
    ASSERT_NE(old_tree, new_tree);
    ASSERT_EQ(new_tree.at("PelmoraEngine"), bytes_of(newer_engine()));
    ASSERT_EQ(new_tree.at("resources/VERSION"), std::string(kNewVersion) + "\n");
  }
  void TearDown() override { maintenance::set_updater_layout(std::nullopt); }

  template <typename Fn>
  void in_process(const Installation& inst, Fn fn) {
    testing::EnvGuard here;
    here.set("PELMORA_APP_DIR", inst.data().string());
    maintenance::set_updater_layout(inst.layout());
    fn();
    maintenance::set_updater_layout(std::nullopt);
  }

  // Runs `step` over a copy of `prepared`, killed before its `kill_at`-th
  // file operation (0: never); then starts the dashboard once and looks.
  // `operations` receives the count of a run that was not killed.
  Outcome run_point(const std::string& step, const fs::path& prepared, long kill_at, long* operations = nullptr) {
    Outcome out;
    out.kill_at = kill_at;
    const Installation inst(tmp / "runs" / (step + "-" + std::to_string(kill_at)));
    copy_installation(prepared, inst.root());
    base::EnvMap e = base::current_environment();
    for (const auto& [k, v] : inst.env()) e[k] = v;
    e["LD_PRELOAD"] = PELMORA_FILEOP_KILL_SHIM;
    e["PELMORA_KILL_ROOT"] = inst.root().string() + "/";
    e["PELMORA_KILL_AT"] = std::to_string(kill_at);
    e["PELMORA_KILL_FOLDERS"] = "1";  // a folder made or removed is a step too
    e["PELMORA_KILL_COUNT_FILE"] = (tmp / "runs" / (step + "-" + std::to_string(kill_at) + ".count")).string();
    e["PELMORA_UPDATE_DRIVER_STEP"] = step;
    e["PELMORA_UPDATE_DRIVER_ROOT"] = inst.root().string();
    base::SpawnOptions o;
    o.env = &e;
    o.in = base::Stdio::null();
    o.out = base::Stdio::null();
    o.err = base::Stdio::null();
    base::Child driver =
        base::popen({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=UpdateKillDriver.RunsTheNamedStep"}, o);
    const int code = driver.wait();
    out.killed = code == -SIGKILL;
    if (operations) *operations = std::atol(base::read_text(e["PELMORA_KILL_COUNT_FILE"]).value_or("0").c_str());
    {
      Dashboard restarted(inst);
      out.status = restarted.update_status();
    }
    const auto tree = inst.tree();
    out.version = tree == old_tree ? "old" : tree == new_tree ? "new" : "neither: " + first_difference(tree);
    for (const auto& e2 : fs::directory_iterator(inst.root())) {
      const std::string name = e2.path().filename().string();
      if (name.find(".partial-") != std::string::npos || name.find(".stale-") != std::string::npos)
        out.leftovers.push_back(name);
    }
    if (fs::exists(inst.data() / ".update_journal.json")) out.leftovers.push_back("PelmoraData/.update_journal.json");
    if (out.status && out.version.rfind("neither", 0) != 0) fs::remove_all(inst.root());  // keep what failed
    return out;
  }

  std::string first_difference(const std::map<std::string, std::string>& tree) const {
    for (const auto& [path, bytes] : tree) {
      const auto o = old_tree.find(path);
      const auto n = new_tree.find(path);
      if ((o == old_tree.end() || o->second != bytes) && (n == new_tree.end() || n->second != bytes))
        return "differs " + path;
    }
    for (const auto& [path, bytes] : old_tree)
      if (!tree.count(path) && !new_tree.count(path)) return "missing " + path;
    return "a mix of both";
  }

  // Every kill point of `step` over `prepared`, on a few workers.
  std::vector<Outcome> kill_at_every_operation(const std::string& step, const fs::path& prepared) {
    long operations = 0;
    const Outcome whole = run_point(step, prepared, 0, &operations);
    EXPECT_FALSE(whole.killed);
    EXPECT_GT(operations, 3) << "the driver counted no file operations";
    std::vector<Outcome> outcomes(static_cast<std::size_t>(operations));
    std::atomic<long> next{1};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&] {
        for (long k = next++; k <= operations; k = next++) outcomes[static_cast<std::size_t>(k - 1)] = run_point(step, prepared, k);
      });
    for (std::thread& t : workers) t.join();
    outcomes.push_back(whole);
    return outcomes;
  }

  // Each run ended in the old or the new version in full, the dashboard
  // started and says which, and nothing of the killed step is left.
  void expect_whole_versions(const std::vector<Outcome>& outcomes, const std::string& done) {
    int killed = 0;
    for (const Outcome& o : outcomes) {
      SCOPED_TRACE("killed at file operation " + std::to_string(o.kill_at));
      killed += o.killed;
      ASSERT_TRUE(o.status.has_value()) << "the dashboard did not start";
      EXPECT_TRUE(o.version == "old" || o.version == "new") << o.version;
      EXPECT_EQ((*o.status)["version"], o.version == "new" ? kNewVersion : kOldVersion) << o.status->dump();
      EXPECT_EQ((*o.status)["updateState"]["restart_required"], false) << o.status->dump();
      EXPECT_EQ(o.leftovers, std::vector<std::string>{});
    }
    EXPECT_GT(killed, 0);
    // Not killed, the step is done.
    EXPECT_EQ(outcomes.back().version, done);
  }

  testing::TempDir tmp;
  testing::EnvGuard env;
  std::map<std::string, std::string> old_tree;
  std::map<std::string, std::string> new_tree;
};

TEST_F(UpdateKill, APromotionKilledAtEveryFileOperation) {
  const auto outcomes = kill_at_every_operation(kPromote, tmp / "before");
  expect_whole_versions(outcomes, "new");
}

TEST_F(UpdateKill, TheStartUpSwapKilledAtEveryFileOperation) {
  const auto outcomes = kill_at_every_operation(kStart, tmp / "staged");
  expect_whole_versions(outcomes, "new");
}

TEST_F(UpdateKill, ARollbackKilledAtEveryFileOperation) {
  // The history of the promotion made "after" from "before".
  const auto outcomes = kill_at_every_operation(kRollback, tmp / "after");
  expect_whole_versions(outcomes, "old");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
