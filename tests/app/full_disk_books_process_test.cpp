// The books of one close through a full disk and a kill -9, at every point
// between the trading ledger's row and the last store: the application folder
// on a small tmpfs of its own (this test process and its children in a mount
// namespace of their own), and the daemon's position book run in a child
// process of this program (the poll the daemon runs: trader state, close
// completion, the exit pass) against the advisor stand-in's files, with the
// file-operation library preloaded. The library counts the child's file
// operations under the application folder (every open for writing among
// them) and, just before the one numbered k, fills the tmpfs (the child goes
// on against a full disk) or kills the child, for every k of the poll that
// books the close: before the trading ledger's row (the report taken, the
// close guard sealed and saved) and between the row and the last store. The
// disk is then freed and the
// position book started again: every store (the trading ledger, the trader
// state, its JSON mirror, the learning store, the closures journal) holds one
// row of the close, with the deal's figure, and nothing else.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "advisor_sim.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/learning_store.hpp"
#include "learning/trading_brain.hpp"
#include "pipeline/daemon/pipeline_daemon.hpp"
#include "positions/state_db.hpp"
#include "positions/trader_state.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

constexpr const char* kDriverStep = "PELMORA_BOOKS_DRIVER_STEP";
constexpr long long kNoTicket = 0;

// The trading brain with its learning rings left out: they run on a worker
// of their own, whose file operations would make the count of the child's
// operations differ from run to run.
class BrainWithoutRings final : public core::LearningStore {
 public:
  std::optional<long long> record_regime_transition(std::string_view from, std::string_view to,
                                                    double confidence) override {
    return brain.record_regime_transition(from, to, confidence);
  }
  std::optional<long long> record_trade(const Json& entry, const Json& outcome) override {
    return brain.record_trade(entry, outcome);
  }
  bool correct_trade_outcome(long long ticket, double exit_price, double pnl) override {
    return brain.correct_trade_outcome(ticket, exit_price, pnl);
  }
  Json query_win_rate(const Json& conditions) override { return brain.query_win_rate(conditions); }
  Json extract_trade_features(const Json& feedback, const Json& state, const Json& contract) override {
    return brain.extract_trade_features(feedback, state, contract);
  }
  bool auto_validate_latest_judgment(const Json& trade) override { return brain.auto_validate_latest_judgment(trade); }
  void write_trade_note(const Json& entry, const Json& outcome) override { brain.write_trade_note(entry, outcome); }
  std::optional<double> get_threshold(std::string_view name) override { return brain.get_threshold(name); }
  void record_outcome(std::string_view name, bool applied, bool correct) override {
    brain.record_outcome(name, applied, correct);
  }

  learning::TradingBrain brain;
};

// The advisor stand-in on the bridge folder the environment names, keeping
// its positions and deals in a file beside it across the child processes.
advisor_sim::Options books_advisor() {
  const fs::path files = base::get_env("EA_BRIDGE_FILES_DIR").value_or("");
  advisor_sim::Options opt;
  opt.bridge_dir = files / "pelmora" / "bridge";
  opt.state_file = files / "advisor_sim_state.json";
  opt.volatility = 0.0;
  opt.start_price = 2650.0;
  return opt;
}

// Run in a child process by the test below: "prepare" makes the world (the
// daemon's own position, then closed by its close request, the report
// waiting in from_ea); "poll" runs PELMORA_BOOKS_DRIVER_POLLS polls of the
// daemon's position book. Skipped in an ordinary run.
TEST(FullDiskBooksDriver, RunsTheNamedStep) {
  const char* step = std::getenv(kDriverStep);
  if (!step) GTEST_SKIP() << "run by the full-disk books test only";
  auto store = std::make_shared<BrainWithoutRings>();
  core::LearningStoreGuard installed(store);
  advisor_sim::AdvisorSim sim(books_advisor());
  const fs::path files = base::get_env("EA_BRIDGE_FILES_DIR").value_or("");
  const fs::path to_ea = sim.options().bridge_dir / "to_ea";
  if (std::string(step) == "prepare") {
    fs::create_directories(to_ea);
    testing::write_file(to_ea / "own.request.json", Json{{"signal_id", "own"}, {"action", "OPEN"}, {"side", "BUY"},
                                                         {"volume", 0.01}, {"sl_price", 0.0}}
                                                        .dump());
    sim.step();
    ASSERT_EQ(sim.positions().size(), 1u);
    const long long ticket = sim.positions()[0].ticket;
    // The daemon's view of its own position.
    Json state = positions::load_state();
    ASSERT_EQ(state["position_ticket"], ticket);
    state["position_signal_id"] = "own";
    state["position_decision_id"] = "own";
    state["position_strategy_id"] = "key_level";
    state["position_time"] = base::now_epoch() - 600;
    state["position_attribution"] = Json{{"writer_owner", "pipeline"}, {"strategy_id", "key_level"},
                                         {"instance_id", "inst-key_level"}, {"signal_id", "own"},
                                         {"decision_id", "own"}};
    state["total_pnl"] = 0.0;
    positions::save_state(state);
    ASSERT_EQ(store->query_win_rate(Json::object())["n"], 0);  // the learning store exists, empty
    // The position is closed by the daemon's own close request; its report waits.
    testing::write_file(to_ea / "own_close.request.json",
                        Json{{"signal_id", "own_close"}, {"action", "CLOSE"}, {"side", "SELL"}, {"ticket", ticket},
                             {"volume", 0.01}, {"request_origin", "pipeline_sltp"}}
                            .dump());
    sim.step();
    ASSERT_TRUE(sim.positions().empty());
    std::optional<double> profit;
    for (const auto& d : sim.deals())
      if (d.position_id == ticket && d.entry_type == 1) profit = d.profit;
    ASSERT_TRUE(profit);
    testing::write_file(files / "close.json", Json{{"ticket", ticket}, {"profit", *profit}}.dump());
  } else {
    const char* polls = std::getenv("PELMORA_BOOKS_DRIVER_POLLS");
    pipeline::DaemonRun run;
    run.project_root = core::get_app_dir();
    for (int i = 0, n = polls ? std::atoi(polls) : 1; i < n; ++i) {
      sim.step();
      pipeline::run_position_book_poll(pipeline::default_daemon_services(), run, nullptr);
    }
  }
  positions::close_kept_state_db();
}

// One value of the trader state's table.
Json stored_value(const fs::path& db_path, const std::string& key) {
  positions::StateDb db(db_path, 5.0);
  auto stmt = db.prepare("SELECT value FROM state_kv WHERE key = ?");
  stmt.bind_text(1, key);
  if (!stmt.step()) return Json();
  return base::parse_json(stmt.column_text(0).value_or("")).value_or(Json());
}

// The folders of one worker: the application folder on a tmpfs of its own,
// the terminal's files folder and a home folder beside it.
class BooksWorld {
 public:
  explicit BooksWorld(fs::path root) : root_(std::move(root)) {}
  fs::path app() const { return root_ / "app"; }
  fs::path files() const { return root_ / "files"; }
  fs::path home() const { return root_ / "home"; }
  fs::path log() const { return root_ / "driver.log"; }
  // Mounts the tmpfs; false (with the reason) when this machine does not let it.
  bool mount(std::string& why) {
    for (const fs::path& dir : {app(), files(), home()}) fs::create_directories(dir);
    if (::mount("tmpfs", app().c_str(), "tmpfs", 0, "size=8m") != 0) {
      why = std::string("no tmpfs here: ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }
  ~BooksWorld() {
    if (mounted_) ::umount2(app().c_str(), MNT_DETACH);
  }
  static void copy_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (const auto& e : fs::directory_iterator(to)) fs::remove_all(e.path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  // The world as prepared, again: the position closed, its report waiting.
  void restore(const fs::path& prepared) {
    copy_tree(prepared / "app", app());
    copy_tree(prepared / "files", files());
  }
  // One child process of this program running a step of the driver.
  base::CompletedProcess driver(const std::string& step, const std::vector<std::pair<std::string, std::string>>& extra,
                                int polls = 1) const {
    base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                     {"HOME", home().string()},
                     {"PELMORA_APP_DIR", app().string()},
                     {"EA_BRIDGE_FILES_DIR", files().string()},
                     {kDriverStep, step},
                     {"PELMORA_BOOKS_DRIVER_POLLS", std::to_string(polls)}};
    for (const auto& [key, value] : extra) env[key] = value;
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::to_file(log());
    o.err = base::Stdio::to_file(log(), true);
    o.timeout = 120;
    return base::run({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=FullDiskBooksDriver.*"}, o);
  }
  // The file-operation library preloaded, counting under the application folder.
  std::vector<std::pair<std::string, std::string>> counted(std::vector<std::pair<std::string, std::string>> more) const {
    more.insert(more.end(), {{"LD_PRELOAD", PELMORA_FILEOP_KILL_SHIM},
                             {"PELMORA_KILL_ROOT", app().string()},
                             {"PELMORA_KILL_OPENS", "1"}});
    return more;
  }
  std::vector<std::pair<std::string, std::string>> filled_at(long k) const {
    return counted({{"PELMORA_FILL_AT", std::to_string(k)}, {"PELMORA_FILL_FILE", (app() / "filler").string()}});
  }
  void free_disk() const { fs::remove(app() / "filler"); }

 private:
  fs::path root_;
  bool mounted_ = false;
};

// Run by the test FullDiskBooksPoints (tests/app/extra.cmake), which gives
// the points their time; skipped in the suite's own run.
class FullDiskBooks : public ::testing::Test {
 protected:
  static constexpr int kWorkers = 6;

  void SetUp() override {
    if (!std::getenv("PELMORA_BOOKS_POINTS")) GTEST_SKIP() << "run by the test FullDiskBooksPoints";
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mounts here: " << std::strerror(errno);
    for (int i = 0; i < kWorkers; ++i) {
      worlds.push_back(std::make_unique<BooksWorld>(tmp / ("w" + std::to_string(i))));
      std::string why;
      if (!worlds.back()->mount(why)) GTEST_SKIP() << why;
    }
    BooksWorld& first = *worlds[0];
    ASSERT_EQ(first.driver("prepare", {}).returncode, 0) << testing::read_file(first.log());
    BooksWorld::copy_tree(first.app(), prepared() / "app");
    BooksWorld::copy_tree(first.files(), prepared() / "files");
    const Json close = testing::read_json_file(first.files() / "close.json");
    ticket = close.value("ticket", kNoTicket);
    deal = close.value("profit", 0.0);
    ASSERT_GT(ticket, 0);
    ASSERT_NE(deal, 0.0);
  }
  fs::path prepared() const { return tmp / "prepared"; }
  // The operation that makes the trading ledger's row durable, and the last
  // one of the poll that books the close.
  std::pair<long, long> points(BooksWorld& world) {
    const fs::path trace = tmp / "trace.txt";
    std::error_code ec;
    fs::remove(trace, ec);
    world.restore(prepared());
    world.driver("poll", world.counted({{"PELMORA_KILL_TRACE", trace.string()}}));
    long ledger = 0, last = 0;
    for (const auto& line : base::split(testing::read_file(trace), '\n')) {
      const auto parts = base::split(line, ' ');
      if (parts.size() < 3) continue;
      last = std::atol(parts[0].c_str());
      if (line.find("trading_ledger.ndjson") != std::string::npos && ledger == 0 &&
          (parts[1] == "fsync" || parts[1] == "fdatasync"))
        ledger = last;
    }
    return {ledger, last};
  }
  // Every store holds one row of the close, with the deal's figure, and
  // nothing else.
  void expect_books(const BooksWorld& world, const std::string& where) const {
    SCOPED_TRACE(where);
    const fs::path app = world.app();
    std::string seen;
    const auto ledger = base::read_ndjson(app / "logs/trading_ledger.ndjson");
    for (const auto& r : ledger) seen += base::dump_line(r) + "\n";
    ASSERT_EQ(ledger.size(), 1u) << seen;
    EXPECT_EQ(ledger[0].value("ticket", kNoTicket), ticket) << seen;
    EXPECT_EQ(ledger[0].value("action", ""), "CLOSE") << seen;
    EXPECT_NEAR(ledger[0].value("pnl", 0.0), deal, 0.005) << seen;

    const fs::path db = app / "data/bridge/state/agent_state.db";
    const Json closures = stored_value(db, "recent_closures");
    ASSERT_EQ(closures.size(), 1u) << closures.dump();
    EXPECT_EQ(closures[0].value("ticket", kNoTicket), ticket);
    EXPECT_NEAR(closures[0].value("pnl", 0.0), deal, 0.005);
    EXPECT_NEAR(stored_value(db, "total_pnl").get<double>(), deal, 0.005);

    const Json mirror = testing::read_json_file(app / "data/bridge/state/agent_state.json");
    ASSERT_EQ(mirror["recent_closures"].size(), 1u) << mirror["recent_closures"].dump();
    EXPECT_EQ(mirror["recent_closures"][0].value("ticket", kNoTicket), ticket);
    EXPECT_NEAR(mirror["recent_closures"][0].value("pnl", 0.0), deal, 0.005);
    EXPECT_NEAR(mirror.value("total_pnl", 0.0), deal, 0.005);

    {
      positions::StateDb learned(app / "data/learning/trading_brain.db", 5.0);
      auto stmt = learned.prepare("SELECT ticket, pnl FROM trade_events");
      std::vector<std::pair<long long, double>> rows;
      while (stmt.step()) rows.emplace_back(stmt.column_int64(0), stmt.column_double(1));
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].first, ticket);
      EXPECT_NEAR(rows[0].second, deal, 0.005);
    }

    const auto journal = base::read_ndjson(app / "data/learning/events/closures.jsonl");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["payload"].value("ticket", kNoTicket), ticket);
    EXPECT_NEAR(journal[0]["payload"].value("realized_pnl", 0.0), deal, 0.005);
  }

  testing::TempDir tmp;
  std::vector<std::unique_ptr<BooksWorld>> worlds;
  long long ticket = 0;
  double deal = 0.0;
};

TEST_F(FullDiskBooks, EveryStoreHoldsTheCloseOnceAfterAFullDiskOrAKillAtEachPoint) {
  // Nothing in the way: one poll books the close everywhere.
  worlds[0]->restore(prepared());
  worlds[0]->driver("poll", {});
  expect_books(*worlds[0], "no fault");

  const auto [ledger, last] = points(*worlds[0]);
  ASSERT_GT(ledger, 4) << "the trading ledger's row was not made durable after the report was taken";
  ASSERT_GT(last, ledger + 4) << "too few points after the ledger's row";
  std::atomic<long> next{1};
  std::vector<std::thread> workers;
  for (auto& world : worlds) {
    workers.emplace_back([&, w = world.get()] {
      for (long k = next++; k <= last; k = next++) {
        const std::string at = " at operation " + std::to_string(k) + " of " + std::to_string(last);
        // The disk fills just before operation k; the process ends. The
        // next start finds the disk still full; then there is space again,
        // and the start after polls on.
        w->restore(prepared());
        w->driver("poll", w->filled_at(k));
        EXPECT_TRUE(fs::exists(w->app() / "filler")) << "operation " << k;
        w->driver("poll", {});
        w->free_disk();
        w->driver("poll", {}, 2);
        expect_books(*w, "full disk" + at);

        // Killed (kill -9) just before operation k; the next start polls.
        w->restore(prepared());
        const auto killed = w->driver("poll", w->counted({{"PELMORA_KILL_AT", std::to_string(k)}}));
        EXPECT_EQ(killed.returncode, -SIGKILL) << "operation " << k;
        w->driver("poll", {}, 2);
        expect_books(*w, "kill -9" + at);
      }
    });
  }
  for (auto& t : workers) t.join();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
