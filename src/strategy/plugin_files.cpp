/*
 * Reads plug-in files through one checked descriptor, and parses, edits and writes JSON manifests
 * on top of that. A refusal travels upward as a fault plus a short phrase, and the functions that
 * read a file do not log it; set_manifest_trust_level and other callers pass it to
 * warn_skipped_plugin_file. Within a read the order is fixed: open, inspect the descriptor, then
 * read from it.
 */
#include "strategy/plugin_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace pelmora::strategy {

namespace {

// Leaves text unset, which is how callers recognise a refusal: they test text, not fault.
PluginFileRead plugin_file_refused(PluginFileFault fault, std::string why) {
  PluginFileRead r;
  r.fault = fault;
  r.why = std::move(why);
  return r;
}

std::string plugin_file_too_large(std::uintmax_t max_bytes) {
  return "larger than " + std::to_string(max_bytes) + " bytes";
}

// What a non-regular file is, for the skip warning.
std::string plugin_file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

// Closes the descriptor on every way out of read_plugin_file.
class PluginFileDescriptor {
 public:
  explicit PluginFileDescriptor(int fd) : fd_(fd) {}
  // A copy would close the same descriptor number twice, and by then the number may belong to
  // another file.
  PluginFileDescriptor(const PluginFileDescriptor&) = delete;
  PluginFileDescriptor& operator=(const PluginFileDescriptor&) = delete;
  ~PluginFileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

PluginFileRead read_plugin_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the name;
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer.
  PluginFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // Saved at once, since later library calls may overwrite errno.
    const int e = errno;
    if (e == ENOENT) return plugin_file_refused(PluginFileFault::missing, "no such file");
    if (e == ELOOP) return plugin_file_refused(PluginFileFault::symbolic_link, "a symbolic link");
    return plugin_file_refused(PluginFileFault::unreadable, std::strerror(e));
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks below hold for the very file that
  // is read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return plugin_file_refused(PluginFileFault::unreadable, std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return plugin_file_refused(PluginFileFault::not_regular, plugin_file_kind(st.st_mode) + ", not a regular file");
  // A count of 0 is refused too: the name was removed between the open and this check.
  if (st.st_nlink != 1)
    return plugin_file_refused(PluginFileFault::hard_linked, "a file with " + std::to_string(st.st_nlink) +
                                                                 " hard links (a file of the folder has one name)");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return plugin_file_refused(PluginFileFault::too_large, plugin_file_too_large(max_bytes));

  // The size may change after fstat: never more than one byte past the cap
  // is read.
  std::string text;
  // Comes after the cap check, so a huge reported size cannot force a huge allocation. It is just
  // a hint; the loop decides the real length.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  // With a cap of 1048576, sixteen full chunks reach the cap exactly, then left is 1. If that read
  // returns 0 the file fits; if it returns a byte, the size becomes 1048577, the loop ends and the
  // check below refuses the file.
  while (text.size() <= max_bytes) {
    const std::uintmax_t left = max_bytes + 1 - text.size();
    const std::size_t want = left < sizeof chunk ? static_cast<std::size_t>(left) : sizeof chunk;
    const ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plugin_file_refused(PluginFileFault::unreadable, std::strerror(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (text.size() > max_bytes) return plugin_file_refused(PluginFileFault::too_large, plugin_file_too_large(max_bytes));
  PluginFileRead r;
  r.text = std::move(text);
  return r;
}

base::JsonLimits plugin_manifest_limits() {
  base::JsonLimits l;
  l.max_bytes = kPluginManifestMaxBytes;
  l.max_depth = 64;
  l.max_object_keys = 1'000;
  l.max_string_bytes = std::size_t{64} << 10;
  l.max_values = 100'000;
  return l;
}

PluginManifestRead read_plugin_manifest(const std::filesystem::path& path) {
  PluginManifestRead r;
  PluginFileRead file = read_plugin_file(path, kPluginManifestMaxBytes);
  // An empty file still has text, so it goes on to the parser instead of being refused here.
  if (!file.text) {
    r.fault = file.fault;
    r.why = std::move(file.why);
    return r;
  }
  std::string_view text = *file.text;
  // The view moves past the mark without copying, so file must outlive text. The mark's three
  // bytes have already counted towards the read cap.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  base::BoundedJson parsed = base::parse_bounded_json(text, plugin_manifest_limits());
  if (!parsed.value) {
    r.fault = PluginFileFault::invalid;
    r.why = std::move(parsed.error);
    return r;
  }
  r.value = std::move(parsed.value);
  return r;
}

bool write_plugin_manifest(const std::filesystem::path& path, const Json& manifest) {
  return base::atomic_write_text(path, base::dump_pretty(manifest, 2, false));
}

bool set_manifest_trust_level(const std::filesystem::path& path, std::string_view trust_level,
                              std::string_view updated_at) {
  PluginManifestRead read = read_plugin_manifest(path);
  if (!read.value || !read.value->is_object()) {
    // JSON that parsed but is not an object still has the fault none, so it is logged as "not a
    // map".
    if (read.fault != PluginFileFault::missing)
      warn_skipped_plugin_file("manifest", path, read.fault, read.value ? "not a map" : read.why);
    return false;
  }
  (*read.value)["trust_level"] = std::string(trust_level);
  // An empty updated_at leaves a value already in the manifest as it was.
  if (!updated_at.empty()) (*read.value)["updated_at"] = std::string(updated_at);
  return write_plugin_manifest(path, *read.value);
}

void warn_skipped_plugin_file(std::string_view kind, const std::filesystem::path& path, PluginFileFault fault,
                              std::string_view why) {
  if (fault == PluginFileFault::missing) return;
  base::log_warning_once("Skipping strategy " + std::string(kind) + " " + base::printable_for_log(path.string()) +
                         ": " + std::string(why));
}

}  // namespace pelmora::strategy
