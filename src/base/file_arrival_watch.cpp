#include "base/file_arrival_watch.hpp"

#include <limits.h>  // NAME_MAX
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace pelmora::base {

struct WatchedFolder {
  int descriptor = -1;                // the instance's watch descriptor
  bool watched = true;                // false once released, or dropped by the system
  unsigned long long generation = 0;  // arrivals read for the folder so far
  std::vector<int> wake_fds;          // one wake-up counter per watch of the folder
};

namespace {

constexpr std::uint32_t kArrivalEvents = IN_CLOSE_WRITE | IN_MOVED_TO;

// The process's one notification instance and the folders it watches.
//
// Nobody reads the instance in the background: a watch that is woken reads
// it itself under the lock, counts what it read for each folder and sets the
// wake-up counter of every watch of those folders. Reading at the moment of
// the wake keeps a clock that looks at descriptors without blocking (a
// test's) seeing an arrival as soon as the file is finished, and the
// counters wake a watch whose notification another watch read first.
struct ArrivalHub {
  std::mutex mu;
  int fd = -1;  // the instance; -1 until one could be had
  std::unordered_map<int, std::shared_ptr<WatchedFolder>> folders;  // by watch descriptor
};

// Never destroyed: a watch may still be waiting in a thread while the
// process exits, and the instance is the process's for its whole life.
ArrivalHub& arrival_hub() {
  static ArrivalHub* const hub = new ArrivalHub;
  return *hub;
}

// Under the hub's lock. Tried again at each new watch while it fails: the
// user's limit may have room later.
bool open_arrival_instance(ArrivalHub& hub) {
  if (hub.fd >= 0) return true;
  hub.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (hub.fd < 0) log_warning_once("file-change notification unavailable; polling instead");
  return hub.fd >= 0;
}

void wake_watched_folder(WatchedFolder& folder) {
  ++folder.generation;
  const std::uint64_t one = 1;
  for (int fd : folder.wake_fds) {
    // A counter is full only after 2^64 - 2 unread wake-ups, and a full one
    // wakes its watch all the same: a failed write loses nothing.
    if (::write(fd, &one, sizeof one) < 0) continue;
  }
}

// Reads every pending notification, counting each for its folder and waking
// that folder's watches. Under the hub's lock.
void read_arrivals(ArrivalHub& hub) {
  alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t n = ::read(hub.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more pending
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Notifications were lost: every watch looks.
        for (auto& entry : hub.folders) wake_watched_folder(*entry.second);
        continue;
      }
      auto it = hub.folders.find(ev->wd);
      if (it == hub.folders.end()) continue;  // a folder released since
      wake_watched_folder(*it->second);
      if (ev->mask & IN_IGNORED) {
        // The system dropped the watch (the folder was removed, its file
        // system unmounted): its watches look once more, then only sleep.
        it->second->watched = false;
        hub.folders.erase(it);
      }
    }
  }
}

bool add_to_wait_set(int wait_fd, int fd) {
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return ::epoll_ctl(wait_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void close_watch_descriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

FileArrivalWatch::FileArrivalWatch(const std::filesystem::path& folder) {
  ArrivalHub& hub = arrival_hub();
  std::lock_guard lk(hub.mu);
  if (!open_arrival_instance(hub)) return;
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wait_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (wake_fd_ < 0 || wait_fd_ < 0 || !add_to_wait_set(wait_fd_, hub.fd) || !add_to_wait_set(wait_fd_, wake_fd_)) {
    // Out of descriptors: the caller's polling serves.
    log_warning_once("file-change notification: no descriptor left for a watch; polling instead");
    close_watch_descriptor(wake_fd_);
    close_watch_descriptor(wait_fd_);
    return;
  }
  // Notifications pending now came before this watch: counted first, they
  // do not wake it.
  read_arrivals(hub);
  // The same folder (under any of its names) gives the descriptor it
  // already has.
  const int descriptor = ::inotify_add_watch(hub.fd, folder.c_str(), kArrivalEvents);
  if (descriptor < 0) {
    // The folder is missing or unreadable, or the user's watches are all
    // taken: the caller's polling serves.
    close_watch_descriptor(wake_fd_);
    close_watch_descriptor(wait_fd_);
    return;
  }
  std::shared_ptr<WatchedFolder>& shared = hub.folders[descriptor];
  if (!shared) {
    shared = std::make_shared<WatchedFolder>();
    shared->descriptor = descriptor;
  }
  shared->wake_fds.push_back(wake_fd_);
  taken_ = shared->generation;
  folder_ = shared;
}

FileArrivalWatch::~FileArrivalWatch() {
  if (folder_) {
    ArrivalHub& hub = arrival_hub();
    std::lock_guard lk(hub.mu);
    auto& fds = folder_->wake_fds;
    fds.erase(std::remove(fds.begin(), fds.end(), wake_fd_), fds.end());
    if (fds.empty() && folder_->watched) {
      // The folder's last watch: its descriptor goes back to the system.
      ::inotify_rm_watch(hub.fd, folder_->descriptor);
      hub.folders.erase(folder_->descriptor);
      folder_->watched = false;
    }
  }
  close_watch_descriptor(wake_fd_);
  close_watch_descriptor(wait_fd_);
}

bool FileArrivalWatch::active() const {
  if (!folder_) return false;
  std::lock_guard lk(arrival_hub().mu);
  return folder_->watched;
}

bool FileArrivalWatch::take_arrival() {
  ArrivalHub& hub = arrival_hub();
  std::lock_guard lk(hub.mu);
  read_arrivals(hub);
  // Cleared under the lock: every wake-up it stood for is in the generation
  // compared below, and a later arrival sets it again.
  std::uint64_t wakes = 0;
  if (::read(wake_fd_, &wakes, sizeof wakes) < 0) wakes = 0;  // EAGAIN: not set
  if (folder_->generation == taken_) return false;
  taken_ = folder_->generation;
  return true;
}

bool FileArrivalWatch::wait(double seconds) {
  if (!active()) {
    sleep_for(seconds);
    return false;
  }
  const double until = monotonic() + seconds;
  for (double left = seconds;; left = until - monotonic()) {
    // Any folder's notification wakes the clock's wait; only this folder's
    // arrivals end ours. A clock that cannot wait on a descriptor sleeps
    // the whole time, and then nothing is taken.
    if (!sleep_unless_readable(wait_fd_, std::max(left, 0.0))) return false;
    if (take_arrival()) return true;
    if (monotonic() >= until) return false;
  }
}

}  // namespace pelmora::base
