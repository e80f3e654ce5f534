#pragma once
// Whether the terminal's advisor is there to answer a request.
//
// The advisor keeps `terminal_status.json` or `market_snapshot.json` in its
// bridge folder fresh while it runs. Without either file, or with the newest
// one older than the start-up gate's heartbeat limit, nobody will answer a
// request written to `to_ea`: a caller that would wait for an answer takes
// the answer a timeout gives at once instead, and says why in the log.

#include <filesystem>
#include <string>

namespace pelmora::core {

namespace fs = std::filesystem;

// The heartbeat limit of the start-up gate: an advisor file older than this
// many seconds means the advisor is gone.
inline constexpr double kAdvisorHeartbeatStaleSeconds = 120.0;

struct AdvisorPresence {
  bool live = false;
  // Why the advisor counts as absent ("no market_snapshot.json in <folder>",
  // "market_snapshot.json in <folder> is 300 s old"); empty when live.
  std::string cause;
  // The cause without what changes from call to call (the age): one per
  // folder and kind, so a lasting cause is logged once a minute.
  std::string cause_key;
};

// The advisor's presence judged from the files of `bridge_dir`.
AdvisorPresence advisor_presence(const fs::path& bridge_dir);
// ... of the terminal bridge folder (`terminal_bridge_dir`).
AdvisorPresence advisor_presence();

// True when the advisor of `bridge_dir` is live. Otherwise logs
// "waiting for the advisor: <cause>" the first time a cause is seen and then
// at most once a minute while it lasts, and answers false.
bool advisor_answers(const fs::path& bridge_dir);
bool advisor_answers();

// Forgets what was logged (tests).
void reset_advisor_presence_log();

}  // namespace pelmora::core
