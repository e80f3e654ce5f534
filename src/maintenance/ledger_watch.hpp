#pragma once
// A small self-help loop around the trading ledger of the per-user folder
// (`Pelmora` under APPDATA, else under the home folder):
//  - the ledger watcher reads the newest ledger rows every 10 seconds,
//    journals per-strategy health to `logs/coordinator_log.ndjson`, and files
//    `logs/help_requests/help_<epoch>.json` (status "pending") when a losing
//    streak of 5 or more meets at least one failing strategy;
//  - the help responder answers each pending request once by tightening
//    `config/risk_governor_rules.json` (`position_sizing.max_lots` 0.02 for a
//    streak of 5 or more, else `risk_governor.min_confidence` 0.75 for 2 or
//    more issues) and marks it "resolved".
// Ledger lines that are not JSON objects are skipped. The rules file and the
// request files are replaced atomically; a request whose answer fails stays
// pending for the next run.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

namespace fs = std::filesystem;

// The watcher's and the responder's folders.
struct LedgerWatchPaths {
  fs::path root;  // the installation's folder (the storage root)
  fs::path ledger() const { return root / "logs" / "trading_ledger.ndjson"; }
  fs::path blackboard() const { return root / "blackboard_state.json"; }
  fs::path help_dir() const;  // created when asked for
  fs::path journal() const { return root / "logs" / "coordinator_log.ndjson"; }
};

LedgerWatchPaths ledger_watch_paths();

class LedgerWatcher {
 public:
  LedgerWatcher(LedgerWatchPaths paths, std::ostream& out) : paths_(std::move(paths)), out_(out) {}

  // The last `n` ledger rows (blank and damaged lines skipped).
  std::vector<Json> read_ledger(std::size_t n = 100) const;
  // Journals `msg` and prints it behind the local time.
  void log(const std::string& msg);
  // {perf: {strategy: {wr, pnl}}, consecutive_losses}; absent with fewer than
  // 10 rows. Files a help request when the streak and the issues call for it.
  std::optional<Json> analyze();
  // One pass of the loop (tick counted from 1).
  void tick();

 private:
  LedgerWatchPaths paths_;
  std::ostream& out_;
  long long tick_ = 0;
};

// One pass of the help responder over the pending requests.
void respond_to_help_requests(const LedgerWatchPaths& paths, std::ostream& out);

int intelligent_coordinator_tool_main(const std::vector<std::string>& args);
int help_responder_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::maintenance
