#pragma once
// Waiting for files to arrive in a folder without polling it: a Linux
// file-change notification (inotify) on the folder, woken when a file in it
// is closed after writing or renamed into it (the two ways a peer finishes a
// file; a file that is only created may still be half written). Callers still
// look for their file themselves: a wake-up only says "look now", and a
// watch that could not be set up (no folder, no inotify) just sleeps, so the
// caller's polling stays the fallback.

#include <filesystem>

namespace pelmora::base {

class FileArrivalWatch {
 public:
  // Watches `folder`; inactive when the folder is not there or the system
  // offers no notification (logged once at warning level).
  explicit FileArrivalWatch(const std::filesystem::path& folder);
  ~FileArrivalWatch();
  FileArrivalWatch(const FileArrivalWatch&) = delete;
  FileArrivalWatch& operator=(const FileArrivalWatch&) = delete;

  bool active() const { return fd_ >= 0; }

  // Waits through the process clock up to `seconds`, less when a file
  // arrives first (then true). Notifications that came before the call also
  // end it at once, so nothing that landed between the caller's last look
  // and this wait is missed. Pending notifications are taken in the process.
  bool wait(double seconds);

 private:
  void drain();
  int fd_ = -1;
};

}  // namespace pelmora::base
