#include "base/file_identity.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

namespace pelmora::base {

namespace {
constexpr long long kFileSettledAfterNs = 1'000'000'000LL;

FileIdentity identity_from_stat(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
}
}  // namespace

FileProbe probe_file(const std::filesystem::path& path) {
  FileProbe probe;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    probe.identity = identity_from_stat(st);
    probe.regular = S_ISREG(st.st_mode);
    probe.folder = S_ISDIR(st.st_mode);
  } else {
    probe.missing = errno == ENOENT || errno == ENOTDIR;
  }
  return probe;
}

std::optional<FileIdentity> identity_of_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_from_stat(st);
}

bool identity_settled(const FileIdentity& id) {
  // Real time on purpose: modification times come from the system's clock,
  // not from the engine's (a test's manual clock).
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long now_ns = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  // A time ahead of the clock (a file copied with its times from a machine
  // ahead, a clock stepped back) is as settled as one behind it: a write now
  // would give the file another time.
  return id.modified_ns < now_ns - kFileSettledAfterNs || id.modified_ns > now_ns + kFileSettledAfterNs;
}

}  // namespace pelmora::base
