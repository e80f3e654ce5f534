#pragma once
// The decision hall's mailbox, GET /api/mailbox: the trading agents'
// messages as one feed, newest first.
//
// Sources: the runtime blackboard `blackboard_state.json` at every runtime
// root (each role's `_logs` list and a ready-made `Swarm_Logs` list), the
// JSON-lines logs of the active `logs/swarm` folder (entries that may carry
// only a time of day, dated here), the live signal `data/outbox/signal.json`
// (the daemon's envelope) and, beside it, the expert advisor's quote. A
// process-wide ring of 120 entries keeps messages for a while after their
// source dropped them. The feed keeps to the shortest window before the
// runtime's activity anchor (1800, 7200, 21600 s, then no limit) that still
// holds enough messages, drops chatter and entries whose time cannot be
// trusted, and shows at most 50.
//
// Missing or damaged sources contribute nothing; outside files are read
// through the bounded reader and bounded tails (131072 bytes per swarm log).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

inline constexpr std::size_t kSyntheticLogRingMax = 120;  // _SYNTHETIC_LOG_RING_MAX
inline constexpr std::size_t kMailboxFeedMax = 50;

// The readable `logs/swarm` folder of the runtime roots whose newest
// `*.jsonl` file is the newest (ties: the greater path text).
std::optional<fs::path> _resolve_active_swarm_dir();
// One swarm log's entries, oldest first, each with `_sort_ts` (epoch
// seconds): its ISO `timestamp`, else its numeric `ts`, else its time of day
// on a date walked back from the file's modification date.
std::vector<Json> _load_swarm_entries_with_inferred_ts(const fs::path& log_file, std::size_t max_lines);
// The newest `limit` entries of the active swarm folder, in time order.
std::vector<Json> _read_swarm_jsonl_logs(std::size_t limit = 200);

// (instant, tie-breaking text); −∞ for an entry without any time.
std::pair<double, std::string> _entry_sort_key(const Json& entry);
bool _has_trustworthy_mailbox_timestamp(const Json& entry);

// GET /api/mailbox's answer ({success, logs, source, generatedAt}).
Json _mailbox_payload();

// Test seam: empties the ring.
void reset_mailbox_ring();

}  // namespace pelmora::dashboard
