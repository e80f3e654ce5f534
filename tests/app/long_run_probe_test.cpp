// Measurement probe (temporary): runs the daemon loop in-process for
// PELMORA_PROBE_POLLS polls and prints, per file, how often it changed and
// the bytes that cost.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>

#include "advisor_sim.hpp"
#include "app/entry.hpp"
#include "app/services.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "bridge/advisor_bridge_fixture.hpp"
#include "core/app_paths.hpp"
#include "core/app_seed.hpp"
#include "core/kept_files.hpp"
#include "core/learning_store.hpp"
#include "learning/trading_brain.hpp"
#include "pipeline/daemon/housekeeping.hpp"
#include "pipeline/daemon/pipeline_daemon.hpp"
#include "pipeline/pipeline_main.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// A file's state at one poll, compared with the next poll's. A different inode under the same path
// means the file was replaced; the same inode with another size or time means it was written in
// place. The two cases are charged differently below.
struct Seen {
  ino_t ino = 0;
  off_t size = 0;
  // Seconds times 1e9 plus the nanosecond part, so two writes within one second still differ.
  long long mtime_ns = 0;
};

// Returns a copy that leaves out the stamp keys of the cycle-change rule and "_logs" at every
// depth, so two documents that differ in those alone compare equal. Unless PELMORA_PROBE_NUMBERS
// is set, numbers become "#" as well: a price moving from 2650.5 to 2651.0 is then no change,
// while a new key or other text still is.
Json strip_stamps(const Json& v) {
  const auto& rule = core::cycle_change_rule();
  if (v.is_number() && !base::get_env("PELMORA_PROBE_NUMBERS")) return Json("#");
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (std::find(rule.stamps.begin(), rule.stamps.end(), it.key()) == rule.stamps.end() && it.key() != "_logs")
        out[it.key()] = strip_stamps(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(strip_stamps(x));
    return out;
  }
  return v;
}

Json strip_stamps_old(const Json& v) {
  static const std::set<std::string> kStamps = {"generated_at", "updated_at", "timestamp", "ts", "snapshot_id", "signal_id",
      "trace_id", "canonical_snapshot_id", "last_auto_actions_emitted_at", "cooldown_remaining_sec", "_logs"};
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!kStamps.count(it.key())) out[it.key()] = strip_stamps(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(strip_stamps(x));
    return out;
  }
  return v;
}

// Adds one to the count of each path where b differs from a. Keys found in b alone end in "(+)",
// keys found in a alone in "(-)". Array elements share one "[]" path, so {"k":["x","y"]} against
// {"k":["p","q"]} counts 2 under "/k[]".
void diff_paths(const Json& a, const Json& b, const std::string& at, std::map<std::string, int>& out) {
  if (a.is_object() && b.is_object()) {
    for (auto it = b.begin(); it != b.end(); ++it) {
      auto o = a.find(it.key());
      if (o == a.end()) out[at + "/" + it.key() + "(+)"]++;
      else diff_paths(*o, it.value(), at + "/" + it.key(), out);
    }
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key())) out[at + "/" + it.key() + "(-)"]++;
    return;
  }
  if (a.is_array() && b.is_array() && a.size() == b.size()) {
    for (std::size_t i = 0; i < a.size(); ++i) diff_paths(a[i], b[i], at + "[]", out);
    return;
  }
  // Reached by scalars, by values of different kinds and by arrays of unequal length; such an
  // array counts once as a whole, since its elements can't be paired.
  if (a != b) out[at]++;
}

// Maps the regular files below root by relative path. lstat keeps symbolic links out, and a file
// that vanishes before its lstat is skipped. An error in the walk ends it with what was found so
// far.
std::map<std::string, Seen> scan(const fs::path& root) {
  std::map<std::string, Seen> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[fs::relative(it->path(), root).generic_string()] =
        Seen{st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

// Bytes the whole process has passed to write calls since it started, so callers take differences.
// The offset 6 skips "wchar:", and stoll passes over the blank and stops at the line's end. Gives
// 0 if the counter can't be found.
long long wchar() {
  const std::string io = base::read_text("/proc/self/io").value_or("");
  auto at = io.find("wchar:");
  return at == std::string::npos ? 0 : std::stoll(io.substr(at + 6));
}

// Resident memory in kB, cut out of the status text in the same way; stoll stops before the unit.
long long rss_kb() {
  const std::string s = base::read_text("/proc/self/status").value_or("");
  auto at = s.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoll(s.substr(at + 6));
}

TEST(LongRunProbe, Measure) {
  const int polls = std::stoi(base::get_env("PELMORA_PROBE_POLLS").value_or("300"));
  testing::AppDirFixture dirs;
  testing::EnvGuard env;
  env.set("TZ", "UTC");
  const fs::path app = dirs.app_dir();
  // The bridge folder goes beside the app folder, not into it, so scan(app) leaves the bridge
  // traffic out of the per-file figures.
  const fs::path root = app.parent_path();
  env.set("CASKELT_APP_DIR", app.string());
  env.unset("EA_BRIDGE_FILES_DIR").unset("PMR_RUNTIME_GATE_PASSED");
  auto clock = std::make_shared<testing::SteppingClock>(base::from_epoch(std::stod(base::get_env("PELMORA_PROBE_START").value_or("1799744400"))));
  auto previous = base::set_clock(clock);
  core::seed_first_run(core::code_root() / "resources", app);
  core::create_runtime_tree(app);
  fs::create_directories(app / "data/inbox");
  fs::create_directories(app / "data/outbox");
  const fs::path bridge = root / "bridge/Files/pelmora/bridge";
  fs::create_directories(bridge / "to_ea");
  fs::create_directories(bridge / "from_ea");
  advisor_sim::Options opt;
  opt.bridge_dir = bridge;
  opt.terminal_zone = "UTC";
  if (base::get_env("PELMORA_PROBE_STILL")) opt.volatility = 0.0;
  // Read after PELMORA_PROBE_STILL, so an explicit volatility wins if both are set.
  if (auto v = base::get_env("PELMORA_PROBE_VOL")) opt.volatility = std::stod(*v);
  if (base::get_env("PELMORA_PROBE_MOVING")) opt.moving_quote = true;
  if (auto bars = base::get_env("PELMORA_PROBE_BARS")) opt.bars_file = *bars;
  advisor_sim::AdvisorSim sim(opt);
  sim.step();
  // The simulator moves on whenever the daemon sleeps on this clock. The hook refers to a local
  // object, which is why it is cleared after the run.
  clock->on_sleep = [&] { sim.step(); };
  install_services();
  core::LearningStoreGuard store(std::make_shared<learning::TradingBrain>());
  const pipeline::PipelineOptions options = pipeline::parse_pipeline_args(pipeline_argument_set(app));
  const auto orders = build_order_path(options);
  ASSERT_TRUE(orders);
  pipeline::DaemonServices services = pipeline::default_daemon_services();
  int n = 0;
  // A quarter of the polls, at most 60, goes by unmeasured: 300 polls give 60 and leave 240, 100
  // polls give 25 and leave 75.
  const int warm = std::min(polls / 4, 60);
  std::map<std::string, Seen> last;
  std::map<std::string, std::pair<long long, long long>> cost;  // changes, bytes
  std::map<std::string, Json> views;
  std::map<std::string, int> content_changes;
  std::map<std::string, std::map<std::string, int>> changed;
  long long w0 = 0;
  long long rss0 = 0;
  auto t0 = std::chrono::steady_clock::now();
  // All measuring happens in this callback, which the loop asks whether to go on. Call number warm
  // takes the baseline, and later calls compare with the call before.
  services.keep_polling = [&] {
    if (n == warm) {
      last = scan(app);
      w0 = wchar();
      rss0 = rss_kb();
      t0 = std::chrono::steady_clock::now();
    } else if (n > warm) {
      auto now = scan(app);
      for (const auto& [rel, s] : now) {
        auto it = last.find(rel);
        // A new path or a new inode costs the file's full size; the same inode costs its growth
        // alone. A log growing from 500 to 620 bytes adds 120, and one rewritten in place at equal
        // size adds a change but no bytes. Deleted files are not counted.
        if (it == last.end()) {
          cost[rel].first++;
          cost[rel].second += s.size;
        } else if (it->second.ino != s.ino) {
          cost[rel].first++;
          cost[rel].second += s.size;
        } else if (it->second.size != s.size || it->second.mtime_ns != s.mtime_ns) {
          cost[rel].first++;
          cost[rel].second += std::max<long long>(0, s.size - it->second.size);
        }
      }
      last = std::move(now);
      for (const char* view : {"logs/runtime_scheduler_snapshot.json", "data/outbox/signal.json", "data/runtime_open_guard.json",
                               "data/agent_decision_contract.json", "tenants/default/ops/runtime_state.json", "blackboard_state.json",
                               "data/bridge/state/agent_state.json"}) {
        auto doc = base::read_json(app / view);
        // A view that can't be read at this poll keeps its earlier copy, so the next comparison
        // spans the gap.
        if (!doc) continue;
        auto& prev = views[view];
        // The first copy of a view has nothing to be compared with and is just stored. Here one
        // poll can add to many paths, whereas content_changes grows by one at most.
        if (!prev.is_null()) diff_paths(strip_stamps(prev), strip_stamps(*doc), "", changed[view]);
        if (!prev.is_null() && strip_stamps(prev) != strip_stamps(*doc)) content_changes[view]++;
        prev = std::move(*doc);
      }
    }
    // True for n from 0 to polls - 1. The call that returns false still measures, which makes
    // polls - warm comparisons.
    return n++ < polls;
  };
  EXPECT_EQ(pipeline::run_pipeline_daemon(options, *orders, services), 0);
  clock->on_sleep = nullptr;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int measured = polls - warm;
  // Taken before the report is printed, because the report's own output would raise the counter.
  const long long w = wchar() - w0;
  // The hourly figure assumes 1800 polls an hour, one every two seconds: 1000 B/poll prints as 1.8
  // MB/h.
  std::cout << "polls measured " << measured << " in " << secs << " s (" << 1000 * secs / measured
            << " ms/poll); wchar " << w << " B = " << (w / measured) << " B/poll = " << (w / measured) * 1800 / 1e6
            << " MB/h; rss " << rss0 << " -> " << rss_kb() << " kB\n";
  // Bytes come first in the pair, so the reverse sort lists the costliest files first.
  std::vector<std::pair<long long, std::string>> rows;
  for (const auto& [rel, c] : cost) rows.emplace_back(c.second, rel);
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& [bytes, rel] : rows)
    std::cout << "  " << rel << ": " << cost[rel].first << " changes, " << bytes / measured << " B/poll, size "
              << last[rel].size << "\n";
  for (const auto& [view, c] : content_changes) std::cout << "CONTENT " << view << " " << c << "\n";
  for (const auto& [view, paths] : changed) {
    std::cout << "VIEW " << view << "\n";
    for (const auto& [p, c] : paths) std::cout << "   ~ " << p << " " << c << "\n";
  }
  std::cout << "files " << last.size() << "\n";
  for (const auto& [rel, s] : last) std::cout << "    " << rel << " " << s.size << "\n";
  // Replaces the folder named by the variable with a copy of the whole tree, bridge included.
  // Errors are ignored, so a failed copy doesn't fail the probe.
  if (auto keep = base::get_env("PELMORA_PROBE_KEEP")) {
    std::error_code ec;
    fs::remove_all(*keep, ec);
    fs::copy(root, *keep, fs::copy_options::recursive, ec);
  }
  base::set_clock(previous);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
