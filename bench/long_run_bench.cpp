// The daemon over a long run: its loop as `--auto --daemon-pipeline` runs it
// (the engine's services, the advisor order path) against the advisor
// stand-in in-process, on a stepped clock, for 50,000 polls (about 28 hours
// of ticks; PELMORA_BENCH_SHORT=1 runs 600, PELMORA_LONG_RUN_POLLS sets any
// number). The stand-in plays a holding market: the shipped uptrend bars with
// a moving quote, so the shipped `ema_macd` instance opens a position early
// and the daemon then holds it (every later signal is stopped by a gate).
// The trading case plays the same market with round trips: the stand-in
// closes each position by hand (no report) 20 minutes after it opened, the
// daemon books the close and enters again when its gates let it; `entries`
// and `closes` count the terminal's deals of the run, and a run of at least
// two hours with no close, or none after the first hour, fails the case.
//
// Every 500 polls and at the end, every file of the application folder is
// measured against its stated bound (core/kept_files.hpp): a file the table
// does not name, a file past its size bound, or more files of a kind than the
// table allows fails the case, and so does a folder larger than the sum of
// the bounds of the kinds it holds. The process's resident size is read after
// the warm-up (the first hour of ticks, 1,800 polls, where the run has at
// least two hours; else a tenth of the polls, at least 300) and at the end; a
// growth of more than 5 % per hour of ticks (and more than 8 MiB in all)
// fails the case.
//
// Counters: `polls`, `hours` (of ticks), `folder_mb` (the folder at the end),
// `bound_mb` (the sum of the bounds of the kinds present), `written_mb_per_h`
// (the bytes the process wrote per hour of ticks after the warm-up, as
// /proc/self/io counts them, less what the stand-in wrote into its folder),
// `rss_start_mb`, `rss_end_mb`, `rss_growth_pct_per_h` (after the warm-up),
// `heap_start_mb` and `heap_end_mb` (the bytes the allocator counts held),
// `ms_per_poll` (real time); the trading case adds `entries` and `closes`. The files of the application folder that took the most bytes
// (each replacement whole, each append by its growth) are listed on
// standard error. The program exits with status 1 when a case
// failed.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "advisor_sim.hpp"
#include "app/entry.hpp"
#include "app/services.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "bridge/bar_feed.hpp"
#include "bridge/data_hub.hpp"
#include "bridge/intent.hpp"
#include "bridge/price_digits.hpp"
#include "core/active_symbol.hpp"
#include "core/advisor_presence.hpp"
#include "core/app_paths.hpp"
#include "core/app_seed.hpp"
#include "core/data_layer.hpp"
#include "core/kept_files.hpp"
#include "core/learning_store.hpp"
#include "learning/trading_brain.hpp"
#include "pipeline/daemon/exit_monitor.hpp"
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

// The allocator's own count of the bytes the program holds (tcmalloc; looked
// up weakly, as base/free_memory.cpp does).
extern "C" int MallocExtension_GetNumericProperty(const char* property, std::size_t* value) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using namespace pelmora;

bool g_failed = false;

// Tuesday 2027-01-12 09:00 UTC, the London session: the market open.
constexpr double kStartEpoch = 1'799'744'400;
constexpr int kPolls = 50'000;
constexpr int kShortPolls = 600;
constexpr int kCheckEvery = 500;
constexpr double kRssGrowthPctPerHour = 5.0;
constexpr double kRssGrowthFloorMb = 8.0;
// One hour of 2-second polls: the warm-up of a run of two hours or more.
constexpr int kFirstHourPolls = 1800;
// The trading case: the stand-in closes a position this long after it opened.
constexpr double kHandCloseAfterS = 1200.0;

int warm_up_polls(int polls) {
  return polls >= 2 * kFirstHourPolls ? kFirstHourPolls : std::max(300, polls / 10);
}

int polls_to_run() {
  if (auto n = base::get_env_nonblank("PELMORA_LONG_RUN_POLLS")) {
    if (auto v = base::finite_number_from_text(*n); v && *v >= 1 && *v <= 1e7) return static_cast<int>(*v);
  }
  return base::env_is_one("PELMORA_BENCH_SHORT") ? kShortPolls : kPolls;
}

// The clock the daemon sleeps on: a pause moves it and lets the stand-in
// take its turn, as a terminal beside the daemon would.
class SteppedClock : public base::ManualClock {
 public:
  using base::ManualClock::ManualClock;
  std::function<void()> on_sleep;
  void sleep(double seconds) override {
    base::ManualClock::sleep(seconds);
    if (on_sleep && !busy_) {
      busy_ = true;
      on_sleep();
      busy_ = false;
    }
  }

 private:
  bool busy_ = false;
};

long long bytes_written_so_far() {
  const std::string io = base::read_text("/proc/self/io").value_or("");
  const auto at = io.find("wchar:");
  return at == std::string::npos ? 0 : std::stoll(io.substr(at + 6));
}

// The bytes the program holds in its heap, in MiB; 0 off tcmalloc.
double heap_mb() {
  std::size_t v = 0;
  if (!MallocExtension_GetNumericProperty || !MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &v))
    return 0.0;
  return static_cast<double>(v) / (1024.0 * 1024.0);
}

double rss_mb() {
  const std::string s = base::read_text("/proc/self/status").value_or("");
  const auto at = s.find("VmRSS:");
  return at == std::string::npos ? 0.0 : std::stod(s.substr(at + 6)) / 1024.0;
}

struct Seen {
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
};

std::map<std::string, Seen> scan(const fs::path& root) {
  std::map<std::string, Seen> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // By the names alone: a file the daemon's threads replace meanwhile must
    // not end the scan (relative() resolves the path on the disk).
    out[it->path().lexically_relative(root).generic_string()] =
        Seen{st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// Bytes that went into the folder between two scans, by file: a replaced or
// new file whole, a grown one by its growth (a file changed in place, as a
// database is, is not counted).
std::uintmax_t written_between(const std::map<std::string, Seen>& before, const std::map<std::string, Seen>& after,
                               std::map<std::string, std::uintmax_t>* by_file = nullptr) {
  std::uintmax_t bytes = 0;
  for (const auto& [rel, s] : after) {
    const auto it = before.find(rel);
    std::uintmax_t b = 0;
    if (it == before.end() || it->second.ino != s.ino) b = static_cast<std::uintmax_t>(s.size);
    else if (s.size > it->second.size) b = static_cast<std::uintmax_t>(s.size - it->second.size);
    bytes += b;
    if (by_file && b > 0) (*by_file)[rel] += b;
  }
  return bytes;
}

struct FolderCheck {
  std::vector<std::string> faults;
  std::uintmax_t size = 0;
  std::uintmax_t bound = 0;
};

// Every file of the folder against its entry of the table.
FolderCheck check_folder(const fs::path& app) {
  FolderCheck out;
  std::map<const core::KeptFile*, std::size_t> count;
  for (const auto& [rel, s] : scan(app)) {
    out.size += static_cast<std::uintmax_t>(s.size);
    const core::KeptFile* entry = core::kept_file_for(rel);
    if (!entry) {
      out.faults.push_back(rel + ": no stated bound");
      continue;
    }
    ++count[entry];
    if (static_cast<std::uintmax_t>(s.size) > entry->max_bytes)
      out.faults.push_back(rel + ": " + std::to_string(s.size) + " bytes, past its bound of " +
                           std::to_string(entry->max_bytes) + " (" + std::string(entry->pattern) + ")");
  }
  for (const auto& [entry, n] : count) {
    out.bound += entry->max_bytes * entry->max_files;
    if (n > entry->max_files)
      out.faults.push_back(std::string(entry->pattern) + ": " + std::to_string(n) + " files, past its bound of " +
                           std::to_string(entry->max_files));
  }
  if (out.size > out.bound)
    out.faults.push_back("the folder holds " + std::to_string(out.size) + " bytes, past the sum of its bounds " +
                         std::to_string(out.bound));
  return out;
}

// A daemon started on a new folder remembers nothing of the case before
// (its tickets, answered orders and caches): each case starts as a fresh
// process would.
void forget_process_memory() {
  pelmora::testing::forget_daemon_process_memory();
}

void fail(benchmark::State& state, const std::string& why) {
  g_failed = true;
  std::cerr << "long_run_bench: " << why << std::endl;
  state.SkipWithError(why.c_str());
}

void long_run(benchmark::State& state, bool trading) {
  const int polls = polls_to_run();
  const int warm = warm_up_polls(polls);
  std::string tmpl = (fs::temp_directory_path() / "pelmora-long-run-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path app = root / "app";
  const fs::path bridge = root / "bridge/Files/pelmora/bridge";
  base::set_env("HOME", (root / "home").string());
  base::set_env("PELMORA_APP_DIR", app.string());
  base::set_env("CASKELT_APP_DIR", app.string());
  base::set_env("TZ", "UTC");
  base::unset_env("EA_BRIDGE_FILES_DIR");
  base::unset_env("PMR_RUNTIME_GATE_PASSED");
  ::tzset();
  fs::create_directories(root / "home");
  auto clock = std::make_shared<SteppedClock>(base::from_epoch(kStartEpoch));
  auto previous = base::set_clock(clock);
  forget_process_memory();
  core::seed_first_run(core::code_root() / "resources", app);
  core::create_runtime_tree(app);
  fs::create_directories(app / "data/inbox");
  fs::create_directories(app / "data/outbox");
  fs::create_directories(bridge / "to_ea");
  fs::create_directories(bridge / "from_ea");

  advisor_sim::Options opt;
  opt.bridge_dir = bridge;
  opt.terminal_zone = "UTC";
  opt.bars_file = core::code_root() / "tools/advisor-sim/bars/xauusd_m5_uptrend.csv";
  opt.moving_quote = true;
  if (trading) opt.external_close_after_s = kHandCloseAfterS;
  advisor_sim::AdvisorSim sim(opt);
  sim.step();
  clock->on_sleep = [&] { sim.step(); };

  app::install_services();
  core::LearningStoreGuard store(std::make_shared<learning::TradingBrain>());
  const pipeline::PipelineOptions options = pipeline::parse_pipeline_args(app::pipeline_argument_set(app));
  const auto orders = app::build_order_path(options);
  if (!orders) {
    fail(state, "no order path");
    return;
  }

  int n = 0;
  double rss_start = 0.0, heap_start = 0.0, ticks_start = 0.0;
  long long wchar_start = 0;
  std::uintmax_t stand_in_written = 0;
  std::map<std::string, std::uintmax_t> by_file;
  std::map<std::string, Seen> last, last_bridge;
  const fs::path bridge_files = root / "bridge";
  std::vector<std::string> faults;
  const auto started = std::chrono::steady_clock::now();
  pipeline::DaemonServices services = pipeline::default_daemon_services();
  services.keep_polling = [&] {
    if (n == warm) {
      rss_start = rss_mb();
      heap_start = heap_mb();
      ticks_start = base::now_epoch();
      last = scan(app);
      last_bridge = scan(bridge_files);
      wchar_start = bytes_written_so_far();
    } else if (n > warm) {
      auto now = scan(app);
      written_between(last, now, &by_file);
      last = std::move(now);
      auto now_bridge = scan(bridge_files);
      stand_in_written += written_between(last_bridge, now_bridge);
      last_bridge = std::move(now_bridge);
    }
    if (n > 0 && n % kCheckEvery == 0) {
      FolderCheck check = check_folder(app);
      for (auto& f : check.faults) faults.push_back("poll " + std::to_string(n) + ": " + f);
    }
    return n++ < polls;
  };
  for (auto _ : state) {
    if (pipeline::run_pipeline_daemon(options, *orders, services) != 0) fail(state, "the daemon ended with an error");
  }
  clock->on_sleep = nullptr;
  const double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double hours = (base::now_epoch() - ticks_start) / 3600.0;
  const double rss_end = rss_mb();
  const double heap_end = heap_mb();
  const FolderCheck end = check_folder(app);
  for (const auto& f : end.faults) faults.push_back("at the end: " + f);
  const double growth_pct_h = rss_start > 0 && hours > 0 ? (rss_end - rss_start) / rss_start * 100.0 / hours : 0.0;
  const long long wchar = bytes_written_so_far() - wchar_start;
  const double written = std::max(0.0, static_cast<double>(wchar) - static_cast<double>(stand_in_written));
  std::vector<std::pair<std::uintmax_t, std::string>> top;
  for (const auto& [rel, b] : by_file) top.emplace_back(b, rel);
  std::sort(top.rbegin(), top.rend());
  for (std::size_t i = 0; i < top.size() && i < 12; ++i)
    std::cerr << "long_run_bench: " << top[i].second << ": " << (hours > 0 ? top[i].first / 1e6 / hours : 0.0)
              << " MB per hour of ticks\n";

  state.counters["polls"] = polls;
  state.counters["hours"] = base::round_half_even((base::now_epoch() - kStartEpoch) / 3600.0, 2);
  state.counters["folder_mb"] = static_cast<double>(end.size) / (1024.0 * 1024.0);
  state.counters["bound_mb"] = static_cast<double>(end.bound) / (1024.0 * 1024.0);
  state.counters["written_mb_per_h"] = hours > 0 ? written / 1e6 / hours : 0.0;
  state.counters["rss_start_mb"] = rss_start;
  state.counters["rss_end_mb"] = rss_end;
  state.counters["rss_growth_pct_per_h"] = growth_pct_h;
  state.counters["heap_start_mb"] = heap_start;
  state.counters["heap_end_mb"] = heap_end;
  state.counters["ms_per_poll"] = real_s * 1000.0 / polls;
  if (trading) {
    std::size_t entries = 0, closes = 0, late_closes = 0;
    for (const auto& d : sim.deals()) {
      (d.entry_type == 0 ? entries : closes) += 1;
      if (d.entry_type == 1 && d.time > static_cast<long long>(ticks_start)) ++late_closes;
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["closes"] = static_cast<double>(closes);
    if (polls >= 2 * kFirstHourPolls && late_closes == 0)
      faults.push_back("no round trip after the warm-up: " + std::to_string(entries) + " entries, " +
                       std::to_string(closes) + " closes");
  }

  if (growth_pct_h > kRssGrowthPctPerHour && rss_end - rss_start > kRssGrowthFloorMb)
    faults.push_back("the resident size grew from " + std::to_string(rss_start) + " to " + std::to_string(rss_end) +
                     " MiB over " + std::to_string(hours) + " hours of ticks");
  if (!faults.empty()) {
    for (std::size_t i = 0; i < faults.size() && i < 40; ++i) std::cerr << "long_run_bench: " << faults[i] << "\n";
    fail(state, std::to_string(faults.size()) + " bound(s) broken; the first: " + faults.front());
  }
  base::set_clock(previous);
  std::error_code ec;
  if (!base::env_is_one("PELMORA_LONG_RUN_KEEP")) fs::remove_all(root, ec);
  else std::cerr << "long_run_bench: the folder stays at " << root << "\n";
}
// A holding market: one position opened early and held.
void BM_DaemonLongRun(benchmark::State& state) { long_run(state, false); }
BENCHMARK(BM_DaemonLongRun)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same market with round trips: each position closed by hand after 20
// minutes, the daemon booking the close and entering again.
void BM_DaemonLongRunTrading(benchmark::State& state) { long_run(state, true); }
BENCHMARK(BM_DaemonLongRunTrading)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
