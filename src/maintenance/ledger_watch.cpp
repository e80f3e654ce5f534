/*
 * Watches a ledger of trade results and turns bad runs into changes of a rules file, in two
 * separate tools. The coordinator tallies the newest rows by strategy at a steady pace and writes
 * a help request when a losing streak meets a weak strategy. The responder makes one pass over the
 * pending requests, sets one rule for each it can answer and marks it resolved. The two share no
 * memory: the request files and their status field are the whole link between them.
 */
#include "maintenance/ledger_watch.hpp"

#include <algorithm>
#include <deque>
#include <iostream>
#include <map>
#include <sstream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/interrupt.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::maintenance {

namespace {

constexpr std::size_t kAnalysedRows = 50;
constexpr std::size_t kMinRows = 10;
// Used on both sides: analyze() asks for help from this streak on, and the responder picks its
// first remedy by the same number.
constexpr int kHelpStreak = 5;

std::string clock_stamp() { return "[" + base::fmt_local(base::now(), "%H:%M:%S") + "] "; }

// A pnl that is blank or not a number counts as 0, which is neither a win nor a loss and ends a
// losing streak.
double row_pnl(const Json& row) {
  const Json* v = base::json_find(row, "pnl");
  if (base::json_blank(v)) return 0.0;
  return base::json_to_number(*v, false).value_or(0.0);
}

// The first key with a truthy value names the strategy; rows with neither are pooled as "unknown".
std::string strategy_key(const Json& row) {
  for (const char* key : {"strategy_id", "selected_strategy_id"}) {
    const Json* v = base::json_find(row, key);
    if (base::json_truthy(v ? *v : Json())) return base::json_text(*v);
  }
  return "unknown";
}

struct StrategyTally {
  int wins = 0;
  int losses = 0;
  double pnl = 0.0;
  // Rows with a pnl of exactly 0 are left out, so they do not dilute the win rate.
  int decided() const { return wins + losses; }
};

// Replaces a JSON file through the atomic writer; throws when it fails.
void replace_json(const fs::path& path, const Json& data) {
  if (!base::atomic_write_json(path, data, 2)) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Creates the folder on the way and throws when that fails. The responder builds the same path
// itself, so a mere look for requests creates nothing.
fs::path LedgerWatchPaths::help_dir() const {
  const fs::path dir = root / "logs" / "help_requests";
  fs::create_directories(dir);
  return dir;
}

// The installation's folder, the one its daemon writes the ledger into.
LedgerWatchPaths ledger_watch_paths() { return LedgerWatchPaths{core::get_storage_root()}; }

// Reads the whole file but holds at most n rows, oldest first. Blank, malformed and non-object
// lines do not count: with n = 2, the lines A, B, a broken one and C give B and C. An unreadable
// ledger gives no rows.
std::vector<Json> LedgerWatcher::read_ledger(std::size_t n) const {
  std::deque<Json> rows;
  const auto text = base::read_text(paths_.ledger());
  if (!text) return {};
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (base::trim(line).empty()) continue;
    auto row = base::parse_bounded_json(line);
    if (!row.value || !row.value->is_object()) continue;
    rows.push_back(std::move(*row.value));
    if (rows.size() > n) rows.pop_front();
  }
  return {rows.begin(), rows.end()};
}

void LedgerWatcher::log(const std::string& msg) {
  const Json row = {
      {"ts", base::fmt_local_iso_micros(base::now())}, {"role", "Coordinator"}, {"type", "INFO"}, {"text", msg}};
  // A journal that cannot be appended to is left out; the console still shows the line.
  base::append_journal_text(paths_.journal(), base::dump_line(row) + "\n");
  out_ << clock_stamp() << msg << std::endl;
}

std::optional<Json> LedgerWatcher::analyze() {
  const auto rows = read_ledger(kAnalysedRows);
  if (rows.size() < kMinRows) return std::nullopt;
  std::map<std::string, StrategyTally> tallies;
  std::vector<std::string> order;
  for (const auto& row : rows) {
    const std::string key = strategy_key(row);
    // Must come before the lookup below, which inserts the key. The separate list keeps strategies
    // in order of first appearance, where the map would sort them by name.
    if (!tallies.count(key)) order.push_back(key);
    auto& t = tallies[key];
    const double pnl = row_pnl(row);
    t.pnl += pnl;
    if (pnl > 0) ++t.wins;
    if (pnl < 0) ++t.losses;
  }
  Json perf = Json::object();
  std::vector<std::string> issues;
  for (const auto& key : order) {
    const auto& t = tallies[key];
    if (t.decided() >= 3) {
      // The 0.01 keeps the shown rate a little under the true one: 3 wins of 3 give 3 / 3.01,
      // shown as 99.7. The test for issues below uses the exact rate.
      perf[key] = {{"wr", base::round_half_even(t.wins / (t.decided() + 0.01) * 100.0, 1)},
                   {"pnl", base::round_half_even(t.pnl, 2)}};
    }
    if (t.decided() >= 5) {
      const double win_rate = static_cast<double>(t.wins) / t.decided();
      // Both limits are strict. With a total of -40, 2 wins of 6 (0.33) are an issue and 2 of 5
      // (0.40) are not; a total of exactly -30 is none.
      if (win_rate < 0.35 && t.pnl < -30.0) {
        issues.push_back(key + ":WR=" + base::format_fixed(win_rate * 100.0, 0) + "% PnL=$" +
                         base::format_fixed(t.pnl, 0));
      }
    }
  }
  int streak = 0;
  // Counts back from the newest row across all strategies and stops at the first row that did not
  // lose, so it cannot exceed the 50 rows read.
  for (auto it = rows.rbegin(); it != rows.rend() && row_pnl(*it) < 0; ++it) ++streak;

  if (streak >= kHelpStreak && !issues.empty()) {
    const Json request = {{"ts", base::fmt_local_iso_micros(base::now())},
                          {"title", "连续" + std::to_string(streak) + "笔亏损"},
                          {"context", {{"issues", issues}, {"consecutive_losses", streak}}},
                          {"status", "pending"}};
    // The name carries the time in whole seconds, so a second request within the same second
    // replaces the first. A failed write throws out of tick(), and the coordinator's loop logs it.
    replace_json(paths_.help_dir() / ("help_" + std::to_string(base::now_epoch_s()) + ".json"), request);
    log("求助: 连续" + std::to_string(streak) + "笔亏损 + " + std::to_string(issues.size()) + "个策略异常");
  }
  return Json{{"perf", perf}, {"consecutive_losses", streak}};
}

void LedgerWatcher::tick() {
  // Counted before the analysis, so a tick that throws still moves the schedule on. At 10 s a
  // tick, the health line comes about once a minute and the deep check about every half hour.
  ++tick_;
  const auto result = analyze();
  if (result && !(*result)["perf"].empty() && tick_ % 6 == 0) {
    log("策略健康: " + base::dump_line((*result)["perf"], true));
  }
  if (result && tick_ % 180 == 0) {
    // The row count shown stops at 5000, however long the ledger is.
    log("深度检查: ledger=" + std::to_string(read_ledger(5000).size()) +
        "条 连亏=" + std::to_string(base::json_int(*result, "consecutive_losses")));
  }
}

void respond_to_help_requests(const LedgerWatchPaths& paths, std::ostream& out) {
  const fs::path dir = paths.root / "logs" / "help_requests";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  const fs::path rules_path = paths.root / "config" / "risk_governor_rules.json";
  for (const auto& file : files) {
    // One try block per file: a request that cannot be read or answered is reported, and the rest
    // still get their turn.
    try {
      auto read = base::read_bounded_json(file);
      if (!read.value || !read.value->is_object()) throw std::runtime_error("unreadable request " + file.string());
      Json request = std::move(*read.value);
      if (base::json_text_or(request, "status") != "pending") continue;
      const Json& context = base::json_at(request, "context");
      const long long streak = base::json_int(context, "consecutive_losses", 0);
      const Json& issues = base::json_at(context, "issues");
      const std::size_t issue_count = issues.is_array() ? issues.size() : 0;

      std::string section, key, summary;
      double value = 0.0;
      // The streak is tested first, so a request with a streak of 6 and three issues changes
      // max_lots alone. Requests from analyze() carry a streak of at least 5 and take this branch.
      if (streak >= kHelpStreak) {
        section = "position_sizing", key = "max_lots", value = 0.02;
        summary = "Max lots reduced (loss streak: " + std::to_string(streak) + ")";
      } else if (issue_count >= 2) {
        section = "risk_governor", key = "min_confidence", value = 0.75;
        summary = "Confidence raised (" + std::to_string(issue_count) + " issues)";
      } else {
        continue;  // stays pending for the next run
      }
      // Read anew for each request, so a change made for an earlier one is kept when the file is
      // written again.
      auto rules_read = base::read_bounded_json(rules_path);
      if (!rules_read.value || !rules_read.value->is_object()) {
        throw std::runtime_error("cannot read " + rules_path.string() + ": " + rules_read.error);
      }
      Json rules = std::move(*rules_read.value);
      if (!rules.contains(section) || !rules[section].is_object()) rules[section] = Json::object();
      rules[section][key] = value;
      replace_json(rules_path, rules);

      // The request is closed after the rules are written: if that write fails, it stays pending
      // for the next run. If closing it fails, the next run sets the same value again.
      request["status"] = "resolved";
      request["response"] = {{"summary", summary}};
      request["resolved_at"] = base::fmt_local_iso_micros(base::now());
      replace_json(file, request);
      out << clock_stamp() << "Resolved: " << summary << std::endl;
    } catch (const std::exception& e) {
      out << clock_stamp() << "Error: " << e.what() << std::endl;
    }
  }
}

int intelligent_coordinator_tool_main(const std::vector<std::string>&) {
  const LedgerWatchPaths paths = ledger_watch_paths();
  std::cout << "IntelligentCoordinator v1.0\nWatch: " << paths.root.string() << std::endl;
  base::InterruptGuard guard;
  LedgerWatcher watcher(paths, std::cout);
  watcher.log("Coordinator started");
  while (!base::InterruptGuard::requested()) {
    double pause = 10.0;
    try {
      watcher.tick();
    } catch (const std::exception& e) {
      watcher.log(std::string("loop error: ") + e.what());
      // After an error the loop waits 30 s in place of 10 before it tries again.
      pause = 30.0;
    }
    if (base::wait_unless_interrupted(pause)) break;
  }
  std::cout << "Stopped" << std::endl;
  return 0;
}

// Ends with 0 even when requests failed, since their errors are just printed.
int help_responder_tool_main(const std::vector<std::string>&) {
  respond_to_help_requests(ledger_watch_paths(), std::cout);
  return 0;
}

}  // namespace pelmora::maintenance
