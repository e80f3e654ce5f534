/*
 * Numbers the rounds opened by FileLookScope and implements two in-memory caches that trust an
 * entry only while the file's identity matches a probe. JsonFileMemo keeps parsed values: a reader
 * probes, asks for the value, and on a miss reads the file and hands the result back with the
 * probe taken before the read. Its looks are tagged with the round number, so repeated probes in
 * one round share a single stat. WrittenFileMemo keeps the bytes last written, which lets
 * replace_whole_file_unless_held skip an identical rewrite. Each memo guards its own state with
 * its mutex.
 */
#include "base/file_memo.hpp"

#include <algorithm>
#include <atomic>

namespace pelmora::base {

namespace {
std::mutex g_look_mu;
int g_look_depth = 0;
std::uint64_t g_look_last = 0;
// Atomic because file_look_round reads it without g_look_mu; the two counters above are touched
// only under that mutex.
std::atomic<std::uint64_t> g_look_round{0};
}  // namespace

FileLookScope::FileLookScope() {
  std::lock_guard lk(g_look_mu);
  // Only the outermost scope starts a round, and the pre-increment makes the first round 1, so 0
  // stays free to mean that no scope is open.
  if (g_look_depth++ == 0) g_look_round.store(++g_look_last);
}

FileLookScope::~FileLookScope() {
  std::lock_guard lk(g_look_mu);
  // g_look_last is left alone, so numbers are not reused: after round 1 closes, the next outermost
  // scope opens round 2 and looks tagged 1 no longer match.
  if (--g_look_depth == 0) g_look_round.store(0);
}

std::uint64_t file_look_round() { return g_look_round.load(); }

// The caller must hold mu_ and keep holding it while it uses the iterator.
std::deque<JsonFileMemo::Entry>::iterator JsonFileMemo::valid_locked(const std::string& key, const FileProbe& probe) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == key; });
  if (it == entries_.end()) return it;
  if (!probe.identity || *probe.identity != it->identity) {
    entries_.erase(it);
    // Asks for end() anew, since erasing from a deque can invalidate iterators obtained before.
    return entries_.end();
  }
  // The entry stays in place here, so end() means "not usable now" and not necessarily "absent".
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
  // A count of 1 means only the entry owns the value, and no new reader can join while mu_ is
  // held, so moving it out disturbs nobody. With one reader still holding it the count is 2 and
  // the value is copied.
  Taken out{it->value.use_count() == 1 ? std::move(*it->value) : Json(*it->value), it->identity, it->written_here};
  entries_.erase(it);
  return out;
}

void JsonFileMemo::give_back(const std::filesystem::path& path, Taken&& taken) {
  const FileProbe probe = probe_file(path);
  // mu_ was free since the take, so the file may have been replaced meanwhile; the value is then
  // dropped and the next find misses.
  if (!probe.identity || *probe.identity != taken.identity) return;
  keep(path, taken.identity, taken.written_here, std::make_shared<Json>(std::move(taken.value)));
}

void JsonFileMemo::keep_read(const std::filesystem::path& path, const FileProbe& probe, const Json& value) {
  if (!probe.identity) {
    forget(path);
    return;
  }
  keep(path, *probe.identity, false, std::make_shared<Json>(value));
  if (const std::uint64_t round = file_look_round()) {
    // keep has released mu_ by now; std::mutex is not recursive, so the lock is taken separately
    // for each step.
    std::lock_guard lk(mu_);
    note_look_locked(path.string(), probe, round);
  }
}

void JsonFileMemo::keep_written(const std::filesystem::path& path, const Json& value) {
  // The explicit copy is a temporary and so selects the rvalue overload; passing `value` itself
  // would call this function again without end.
  keep_written(path, Json(value));
}

void JsonFileMemo::keep_written(const std::filesystem::path& path, Json&& value) {
  keep_written(path, probe_file(path), std::move(value));
}

void JsonFileMemo::keep_written(const std::filesystem::path& path, const FileProbe& after_write, Json&& value) {
  if (!after_write.identity) {
    forget(path);
    return;
  }
  // The `true` lets valid_locked hand the value out at once, without waiting for the file to
  // settle.
  keep(path, *after_write.identity, true, std::make_shared<Json>(std::move(value)));
  if (const std::uint64_t round = file_look_round()) {
    std::lock_guard lk(mu_);
    note_look_locked(path.string(), after_write, round);
  }
}

FileProbe JsonFileMemo::probe(const std::filesystem::path& path) {
  const std::uint64_t round = file_look_round();
  const std::string key = path.string();
  if (round != 0) {
    std::lock_guard lk(mu_);
    // The round is compared as well as the path, because looks of a closed scope stay in the list
    // until the next one is noted.
    for (const Look& look : looks_)
      if (look.round == round && look.path == key) return look.probe;
  }
  return look_again(path);
}

FileProbe JsonFileMemo::look_again(const std::filesystem::path& path) {
  const std::uint64_t round = file_look_round();
  const std::string key = path.string();
  FileProbe fresh = probe_file(path);
  std::lock_guard lk(mu_);
  // A file that merely changed keeps its entry here; valid_locked drops it when the new probe is
  // used.
  if (fresh.missing) std::erase_if(entries_, [&](const Entry& e) { return e.path == key; });
  if (round != 0) note_look_locked(key, fresh, round);
  return fresh;
}

void JsonFileMemo::note_look_locked(const std::string& key, const FileProbe& probe, std::uint64_t round) {
  // Removing the same path first leaves at most one look per path, the newest.
  std::erase_if(looks_, [&](const Look& l) { return l.round != round || l.path == key; });
  looks_.push_back(Look{key, probe, round});
  while (looks_.size() > max_files_) looks_.pop_front();
}

void JsonFileMemo::keep(const std::filesystem::path& path, const FileIdentity& identity, bool written_here,
                        std::shared_ptr<Json> value) {
  std::lock_guard lk(mu_);
  const std::string key = path.string();
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == key; });
  // Erasing and appending makes a kept-again path the newest, so eviction follows the last keep,
  // not the last find. With the default of 8 files, a ninth path drops the one kept longest ago.
  if (it != entries_.end()) entries_.erase(it);
  entries_.push_back(Entry{key, identity, written_here, std::move(value)});
  while (entries_.size() > max_files_) entries_.pop_front();
}

void JsonFileMemo::forget(const std::filesystem::path& path) {
  std::lock_guard lk(mu_);
  const std::string key = path.string();
  std::erase_if(entries_, [&](const Entry& e) { return e.path == key; });
  // The look goes too, so a later probe in the same round asks the file system again.
  std::erase_if(looks_, [&](const Look& l) { return l.path == key; });
}

void JsonFileMemo::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
  looks_.clear();
}

bool WrittenFileMemo::holds(const std::filesystem::path& path, std::string_view text, Durability durability) {
  const std::string key = path.string();
  std::lock_guard lk(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == key; });
  // Bytes and durability are compared before the probe, so a write that is needed anyway costs no
  // stat here.
  if (it == entries_.end() || it->bytes != text) return false;
  // A synced entry serves either request, an unsynced one only a request that does not ask for a
  // sync.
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
  // Done before the identity check, so a failed probe leaves no entry with the earlier bytes.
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
    // Without an entry the next call cannot be skipped and tries the write again, even with the
    // same text.
    memo.forget(path);
    return false;
  }
  memo.keep(path, text, durability);
  return true;
}

}  // namespace pelmora::base
