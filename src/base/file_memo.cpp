#include "base/file_memo.hpp"

#include <algorithm>

namespace pelmora::base {

std::deque<JsonFileMemo::Entry>::iterator JsonFileMemo::valid_locked(const std::string& key, const FileProbe& probe) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == key; });
  if (it == entries_.end()) return it;
  if (!probe.identity || *probe.identity != it->identity) {
    entries_.erase(it);
    return entries_.end();
  }
  if (!it->written_here && !identity_settled(it->identity)) return entries_.end();
  return it;
}

std::optional<Json> JsonFileMemo::find(const std::filesystem::path& path, const FileProbe& probe) {
  // Copied outside the lock.
  if (auto kept = find_shared(path, probe)) return *kept;
  return std::nullopt;
}

std::shared_ptr<const Json> JsonFileMemo::find_shared(const std::filesystem::path& path, const FileProbe& probe) {
  std::lock_guard lk(mu_);
  auto it = valid_locked(path.string(), probe);
  if (it == entries_.end()) return nullptr;
  return it->value;
}

std::optional<JsonFileMemo::Taken> JsonFileMemo::take(const std::filesystem::path& path, const FileProbe& probe) {
  std::lock_guard lk(mu_);
  auto it = valid_locked(path.string(), probe);
  if (it == entries_.end()) return std::nullopt;
  Taken out{it->value.use_count() == 1 ? std::move(*it->value) : Json(*it->value), it->identity, it->written_here};
  entries_.erase(it);
  return out;
}

void JsonFileMemo::give_back(const std::filesystem::path& path, Taken&& taken) {
  const FileProbe probe = probe_file(path);
  if (!probe.identity || *probe.identity != taken.identity) return;
  keep(path, taken.identity, taken.written_here, std::make_shared<Json>(std::move(taken.value)));
}

void JsonFileMemo::keep_read(const std::filesystem::path& path, const FileProbe& probe, const Json& value) {
  if (!probe.identity) {
    forget(path);
    return;
  }
  keep(path, *probe.identity, false, std::make_shared<Json>(value));
}

void JsonFileMemo::keep_written(const std::filesystem::path& path, const Json& value) {
  keep_written(path, Json(value));
}

void JsonFileMemo::keep_written(const std::filesystem::path& path, Json&& value) {
  const FileProbe probe = probe_file(path);
  if (!probe.identity) {
    forget(path);
    return;
  }
  keep(path, *probe.identity, true, std::make_shared<Json>(std::move(value)));
}

void JsonFileMemo::keep(const std::filesystem::path& path, const FileIdentity& identity, bool written_here,
                        std::shared_ptr<Json> value) {
  std::lock_guard lk(mu_);
  const std::string key = path.string();
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == key; });
  if (it != entries_.end()) entries_.erase(it);
  entries_.push_back(Entry{key, identity, written_here, std::move(value)});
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

bool WrittenFileMemo::holds(const std::filesystem::path& path, std::string_view text, Durability durability) {
  const std::string key = path.string();
  std::lock_guard lk(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == key; });
  if (it == entries_.end() || it->bytes != text) return false;
  if (durability == Durability::synced && !it->synced) return false;
  const FileProbe probe = probe_file(path);
  if (!probe.identity || *probe.identity != it->identity) {
    entries_.erase(it);
    return false;
  }
  return true;
}

void WrittenFileMemo::keep(const std::filesystem::path& path, std::string_view text, Durability durability) {
  const FileProbe probe = probe_file(path);
  const std::string key = path.string();
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.path == key; });
  if (!probe.identity) return;
  entries_.push_back(Entry{key, *probe.identity, std::string(text), durability == Durability::synced});
  while (entries_.size() > max_files_) entries_.pop_front();
}

void WrittenFileMemo::forget(const std::filesystem::path& path) {
  const std::string key = path.string();
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.path == key; });
}

bool replace_whole_file_unless_held(WrittenFileMemo& memo, const std::filesystem::path& path, std::string_view text,
                                    Durability durability, unsigned mode) {
  if (memo.holds(path, text, durability)) return true;
  if (!replace_whole_file(path, text, durability, mode)) {
    memo.forget(path);
    return false;
  }
  memo.keep(path, text, durability);
  return true;
}

}  // namespace pelmora::base
