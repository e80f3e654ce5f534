#pragma once
// Waiting for files to arrive in a folder without polling it: a Linux
// file-change notification (inotify) on the folder, woken when a file in it
// is closed after writing or renamed into it (the two ways a peer finishes a
// file; a file that is only created may still be half written). Callers still
// look for their file themselves: a wake-up only says "look now", and a
// watch that could not be set up (no folder, no inotify) just sleeps, so the
// caller's polling stays the fallback.
//
// The system allows each user only a few notification instances, shared by
// every program on the desktop (dashboard, daemon, tools), so the process
// keeps one, made at the first watch and kept for the process's life. Every
// watch of a folder shares that folder's watch descriptor (released with the
// folder's last watch); each arrival counts one more generation of its
// folder, and each watch wakes on a generation it has not taken yet. When no
// instance can be had (none offered, the user's limit reached) or a folder
// cannot be watched (missing, the user's watch limit), watches stay inactive
// and a later watch tries again. A watch holds two descriptors of its own
// (a wake-up counter and the set it waits on), none of them an instance.

#include <filesystem>
#include <memory>

namespace pelmora::base {

struct WatchedFolder;  // one watched folder, shared by its watches

class FileArrivalWatch {
 public:
  // Watches `folder`; inactive when the folder is not there or the system
  // offers no notification (logged once at warning level).
  explicit FileArrivalWatch(const std::filesystem::path& folder);
  ~FileArrivalWatch();
  FileArrivalWatch(const FileArrivalWatch&) = delete;
  FileArrivalWatch& operator=(const FileArrivalWatch&) = delete;

  // False when the watch could not be set up, or the system dropped it
  // since (the folder was removed or its file system unmounted).
  bool active() const;

  // Waits through the process clock up to `seconds`, less when a file
  // arrives first in this watch's folder (then true). Notifications that
  // came before the call also end it at once, so nothing that landed between
  // the caller's last look and this wait is missed. Pending notifications are
  // taken in the process, by this watch only: other watches of the same
  // folder are woken by the same files. Files landing in other folders do
  // not end the wait. An inactive watch sleeps the whole time (false).
  bool wait(double seconds);

 private:
  bool take_arrival();

  std::shared_ptr<WatchedFolder> folder_;  // absent when inactive
  unsigned long long taken_ = 0;           // the folder's generation this watch has taken
  int wake_fd_ = -1;                       // set by whoever reads a notification for the folder
  int wait_fd_ = -1;                       // readable on a notification or a wake-up
};

}  // namespace pelmora::base
