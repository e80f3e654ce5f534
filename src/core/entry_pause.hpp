#pragma once
// New entries paused while a file an entry needs cannot be written (a full
// disk): the trading daemon keeps polling and managing its open positions,
// refuses new entries with the reason, and resumes them by itself once writes
// succeed again.
//
// The reason reaches the pages through `<data>/entry_pause.json`, which the
// status route and the timeline read. So that it can be written on a full
// disk, the daemon keeps `<data>/entry_pause.reserve` (kEntryPauseReserveBytes)
// while writes succeed and gives that room back the moment one fails: the
// record is written in it, and what room is left serves the exit pass. Entries
// resume when the reserve can be made again and the failed file's folder has
// room.
//
// The record: {"paused": bool, "reason": text, "path": the file, "since": epoch,
// "resumed_at": epoch or null, "updated_at": epoch}; written only when it
// changes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::core {

inline constexpr std::uintmax_t kEntryPauseReserveBytes = 512 * 1024;

std::filesystem::path entry_pause_path();
std::filesystem::path entry_pause_reserve_path();

// The record as the daemon last wrote it; absent when there is none or it is
// damaged. Never throws.
std::optional<Json> read_entry_pause();

// The daemon's pause, for its life. Nothing here throws.
class EntryPause {
 public:
  // Makes the reserve when there is room (the start of a daemon).
  EntryPause();

  // A write the poll needed failed: `file` could not be written (`what` says
  // how). Entries pause; the record and the daemon log say why (said again
  // only when the file changes).
  void refuse(const std::filesystem::path& file, const std::string& what);

  // Entries may go: true when not paused, or when writes succeed again (the
  // reserve made anew), which lifts the pause and says so.
  bool entries_allowed();

  bool paused() const { return paused_; }
  const std::string& reason() const { return reason_; }

 private:
  bool make_reserve();
  void publish();

  bool paused_ = false;
  std::string reason_;
  std::filesystem::path file_;    // as shown: relative to the application folder when inside it
  std::filesystem::path failed_;  // as the writer named it
  double since_ = 0.0;
  std::optional<double> resumed_at_;
};

}  // namespace pelmora::core
