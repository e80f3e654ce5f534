#include "base/file_arrival_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace pelmora::base {

FileArrivalWatch::FileArrivalWatch(const std::filesystem::path& folder) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    log_warning_once("file-change notification unavailable; polling instead");
    return;
  }
  if (::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    // The folder is missing or unreadable: the caller's polling serves.
    ::close(fd_);
    fd_ = -1;
  }
}

FileArrivalWatch::~FileArrivalWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FileArrivalWatch::drain() {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // EAGAIN: nothing more pending
  }
}

bool FileArrivalWatch::wait(double seconds) {
  if (fd_ < 0) {
    sleep_for(seconds);
    return false;
  }
  const bool woken = sleep_unless_readable(fd_, seconds);
  if (woken) drain();
  return woken;
}

}  // namespace pelmora::base
