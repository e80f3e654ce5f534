#include "base/settings_file.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/file_look.hpp"

namespace pelmora::base {

namespace {

// Files kept at once: every settings and rule file a cycle reads, with room
// for a second storage root (tests, a tool run beside the daemon).
constexpr std::size_t kSettingsFilesKept = 48;

std::atomic<std::uint64_t> g_settings_reads{0};
std::atomic<std::uint64_t> g_settings_parses{0};

struct SettingsEntry {
  std::string path;
  JsonLimits limits;
  FileIdentity identity;
  // The file was replaced by this process (kept as written), or its
  // modification time lay more than a second away from the moment its
  // bytes were read: while its identity stays, so do its bytes.
  bool trusted = false;
  std::shared_ptr<const SettingsFile> file;
};

std::mutex g_settings_mu;
std::list<SettingsEntry> g_settings;  // least recently used first

std::list<SettingsEntry>::iterator settings_find_locked(const std::string& key, const JsonLimits& limits) {
  for (auto it = g_settings.begin(); it != g_settings.end(); ++it)
    if (it->path == key && it->limits == limits) return it;
  return g_settings.end();
}

void settings_keep_locked(SettingsEntry entry) {
  auto it = settings_find_locked(entry.path, entry.limits);
  if (it != g_settings.end()) g_settings.erase(it);
  g_settings.push_back(std::move(entry));
  while (g_settings.size() > kSettingsFilesKept) g_settings.pop_front();
}

void settings_forget(const std::string& key, const JsonLimits& limits) {
  std::lock_guard lk(g_settings_mu);
  if (auto it = settings_find_locked(key, limits); it != g_settings.end()) g_settings.erase(it);
}

// The bounded reader's answer for the bytes of the file named `key`.
std::shared_ptr<SettingsFile> settings_parsed(const std::string& key, std::string bytes, const JsonLimits& limits) {
  auto out = std::make_shared<SettingsFile>();
  out->parsed = parse_bounded_json(bytes, limits);
  if (!out->parsed.value) out->parsed.error = key + ": " + out->parsed.error;
  out->bytes = std::move(bytes);
  return out;
}

// The bounded reader's answer for a file that could not be read.
std::shared_ptr<const SettingsFile> settings_unread(const std::filesystem::path& path, FileText&& read,
                                                    const JsonLimits& limits) {
  auto out = std::make_shared<SettingsFile>();
  switch (read.fault) {
    case FileFault::missing: out->parsed.fault = JsonFault::missing; break;
    case FileFault::too_large: out->parsed.fault = JsonFault::too_large; break;
    default: out->parsed.fault = JsonFault::unreadable; break;
  }
  out->parsed.error = read.fault == FileFault::too_large
                          ? path.string() + ": larger than " + std::to_string(limits.max_bytes) + " bytes"
                          : std::move(read.error);
  return out;
}

}  // namespace

std::shared_ptr<const SettingsFile> read_settings_file(const std::filesystem::path& path, const JsonLimits& limits) {
  const std::string key = path.string();
  // Who the file is before its bytes are read: a change after this look
  // gives another identity, so the next read reads again. Within a decision
  // cycle the cycle's look serves (base/file_look.hpp): this process's own
  // replacements renew it.
  const FileProbe probe = look_at_file(path);
  if (probe.identity) {
    std::lock_guard lk(g_settings_mu);
    auto it = settings_find_locked(key, limits);
    if (it != g_settings.end() && it->trusted && it->identity == *probe.identity) {
      g_settings.splice(g_settings.end(), g_settings, it);
      return it->file;
    }
  }
  // Settled as the bytes are about to be read: modified more than a second
  // away from this moment, so no rewrite within one tick of the file
  // system's clock can hide behind the same identity.
  const bool trusted = probe.identity && identity_settled(*probe.identity);
  FileText read = read_regular_file(path, limits.max_bytes);
  if (read.fault != FileFault::none || !probe.identity) {
    // Missing, not a regular file, too large or unreadable (or it came
    // between a failed look and the read): answered, not kept.
    settings_forget(key, limits);
    if (read.fault != FileFault::none) return settings_unread(path, std::move(read), limits);
    return settings_parsed(key, std::move(read.text), limits);
  }
  g_settings_reads.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(g_settings_mu);
    auto it = settings_find_locked(key, limits);
    if (it != g_settings.end() && it->file->bytes == read.text) {
      it->identity = *probe.identity;
      it->trusted = trusted;
      g_settings.splice(g_settings.end(), g_settings, it);
      return it->file;
    }
  }
  g_settings_parses.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const SettingsFile> file = settings_parsed(key, std::move(read.text), limits);
  std::lock_guard lk(g_settings_mu);
  settings_keep_locked(SettingsEntry{key, limits, *probe.identity, trusted, file});
  return file;
}

void keep_written_settings_file(const std::filesystem::path& path, const JsonLimits& limits, std::string bytes) {
  const FileProbe probe = probe_file(path);
  if (!probe.identity) {
    settings_forget(path.string(), limits);
    return;
  }
  std::shared_ptr<const SettingsFile> file = settings_parsed(path.string(), std::move(bytes), limits);
  std::lock_guard lk(g_settings_mu);
  settings_keep_locked(SettingsEntry{path.string(), limits, *probe.identity, true, std::move(file)});
}

bool SettingsFile::whole_past_limits() const {
  const JsonFault f = parsed.fault;
  if (f != JsonFault::too_deep && f != JsonFault::too_many_keys && f != JsonFault::string_too_long &&
      f != JsonFault::too_many_values)
    return false;
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Json::accept(text.begin(), text.end());
}

std::uint64_t settings_file_read_count() { return g_settings_reads.load(std::memory_order_relaxed); }
std::uint64_t settings_file_parse_count() { return g_settings_parses.load(std::memory_order_relaxed); }

std::size_t settings_files_kept() {
  std::lock_guard lk(g_settings_mu);
  return g_settings.size();
}

void forget_settings_files() {
  std::lock_guard lk(g_settings_mu);
  g_settings.clear();
}

}  // namespace pelmora::base
