#pragma once
// The bridge watcher (tool `bridge_watcher`): serves the per-request bridge
// folder through the legacy advisor's command file, for a terminal in which
// the bridge advisor's timer and tick events do not fire (a terminal under
// Wine). Each `to_ea/<id>.request.json` without a report becomes one legacy
// exchange and is answered with `from_ea/<id>.report.json`; the request then
// moves to the archive. The watcher keeps no state of its own: a request is
// done once its report exists.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bridge/bridge_paths.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

// Time limit of an order or close exchange with the legacy advisor.
inline constexpr double kWatcherOrderTimeoutS = 20.0;

class BridgeWatcher {
 public:
  // `base` holds the legacy command and answer files; `layout` the bridge
  // folders served.
  BridgeWatcher(fs::path base, EaBridgePaths layout, std::ostream& out, bool verbose = false);

  // The settings as the tool takes them when it starts: the base is
  // `EA_BRIDGE_FILES_DIR` (trimmed, not checked), else the terminal files
  // folder of the settings layer, else `<code root>/bridge/Files`; the
  // folders are those of the order path with the code root as project root
  // (created).
  static BridgeWatcher from_settings(std::ostream& out, bool verbose = false);

  // The report for one request file (identifier `file_id`), without `ts`:
  // an unreadable file is REJECTED "INVALID_JSON:<error>"; a request without
  // a nested `signal` counts as HOLD (RECONCILED / HOLD_NO_ORDER); OPEN BUY
  // or SELL and CLOSE go to the legacy advisor (20 s); other actions are
  // REJECTED.
  Json process_request(const fs::path& file, const std::string& file_id);

  // One pass over `to_ea`; the number of requests answered.
  int scan();

  // Prints the folders and pings the legacy advisor (5 s).
  void announce();

  const fs::path& base() const { return base_; }
  const EaBridgePaths& layout() const { return layout_; }

 private:
  std::optional<Json> legacy_exchange(const Json& cmd, double timeout);

  fs::path base_;
  EaBridgePaths layout_;
  std::ostream& out_;
  bool verbose_;
};

// Tool `bridge_watcher`: `--poll-seconds` (2.0), `--once`, `--verbose`/`-v`.
// args[0] is the tool's path. Runs until `stop` answers true (checked
// between scans and while waiting). Exit code 0 (2 for a bad command line).
int bridge_watcher_tool_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                            const std::function<bool()>& stop);
int bridge_watcher_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::bridge
