#include "base/file_memo.hpp"

#include <algorithm>

namespace pelmora::base {

std::optional<Json> JsonFileMemo::find(const std::filesystem::path& path, const FileProbe& probe) {
  std::lock_guard lk(mu_);
  const std::string key = path.string();
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == key; });
  if (it == entries_.end()) return std::nullopt;
  if (!probe.identity || *probe.identity != it->identity) {
    entries_.erase(it);
    return std::nullopt;
  }
  if (!it->written_here && !identity_settled(it->identity)) return std::nullopt;
  return it->value;
}

void JsonFileMemo::keep_read(const std::filesystem::path& path, const FileProbe& probe, const Json& value) {
  if (!probe.identity) {
    forget(path);
    return;
  }
  keep(path, *probe.identity, false, value);
}

void JsonFileMemo::keep_written(const std::filesystem::path& path, const Json& value) {
  const FileProbe probe = probe_file(path);
  if (!probe.identity) {
    forget(path);
    return;
  }
  keep(path, *probe.identity, true, value);
}

void JsonFileMemo::keep(const std::filesystem::path& path, const FileIdentity& identity, bool written_here,
                        const Json& value) {
  std::lock_guard lk(mu_);
  const std::string key = path.string();
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == key; });
  if (it != entries_.end()) entries_.erase(it);
  entries_.push_back(Entry{key, identity, written_here, value});
  while (entries_.size() > max_files_) entries_.pop_front();
}

void JsonFileMemo::forget(const std::filesystem::path& path) {
  std::lock_guard lk(mu_);
  const std::string key = path.string();
  std::erase_if(entries_, [&](const Entry& e) { return e.path == key; });
}

void JsonFileMemo::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

}  // namespace pelmora::base
