#include "base/file_look.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/file_memo.hpp"

namespace pelmora::base {

namespace {

struct RoundLook {
  std::string path;
  FileProbe probe;
};

std::mutex g_mu;
std::uint64_t g_round = 0;        // the round the kept looks belong to
std::uint64_t g_renewals = 0;     // own writes so far: a look taken before one is not kept
std::deque<RoundLook> g_looks;    // this round's, oldest first
std::atomic<bool> g_any{false};   // some look is kept (writes skip the lock otherwise)
std::atomic<std::uint64_t> g_stats{0};

FileProbe stat_now(const std::filesystem::path& path) {
  g_stats.fetch_add(1, std::memory_order_relaxed);
  return probe_file(path);
}

// The round's look at `key`, or null; drops the looks of an earlier round.
const RoundLook* kept_locked(const std::string& key, std::uint64_t round) {
  if (g_round == round && g_looks.empty()) return nullptr;
  if (g_round != round) {
    g_looks.clear();
    g_round = round;
    g_any.store(false, std::memory_order_relaxed);
    return nullptr;
  }
  for (const RoundLook& look : g_looks)
    if (look.path == key) return &look;
  return nullptr;
}

// Looks at `path` and keeps the look for `round` when `keep` says so and no
// own write came between the look and now.
FileProbe look_and_keep(const std::filesystem::path& path, std::uint64_t round,
                        std::uint64_t renewals_before, bool (*keep)(const FileProbe&)) {
  FileProbe fresh = stat_now(path);
  if (!keep(fresh)) return fresh;
  std::lock_guard lk(g_mu);
  if (g_round != round || g_renewals != renewals_before) return fresh;
  const std::string& key = path.native();
  std::erase_if(g_looks, [&](const RoundLook& l) { return l.path == key; });
  g_looks.push_back(RoundLook{key, fresh});
  while (g_looks.size() > kFileLooksPerRound) g_looks.pop_front();
  g_any.store(true, std::memory_order_relaxed);
  return fresh;
}

}  // namespace

FileProbe look_at_file(const std::filesystem::path& path) {
  const std::uint64_t round = file_look_round();
  if (round == 0) return stat_now(path);
  const std::string& key = path.native();  // no copy for a look the round holds
  std::uint64_t renewals = 0;
  {
    std::lock_guard lk(g_mu);
    if (const RoundLook* look = kept_locked(key, round)) return look->probe;
    renewals = g_renewals;
  }
  return look_and_keep(path, round, renewals, [](const FileProbe&) { return true; });
}

bool look_at_folder(const std::filesystem::path& path) {
  const std::uint64_t round = file_look_round();
  if (round == 0) return stat_now(path).folder;
  const std::string& key = path.native();  // no copy for a look the round holds
  std::uint64_t renewals = 0;
  {
    std::lock_guard lk(g_mu);
    if (const RoundLook* look = kept_locked(key, round); look && look->probe.folder) return true;
    renewals = g_renewals;
  }
  return look_and_keep(path, round, renewals, [](const FileProbe& f) { return f.folder; }).folder;
}

void renew_file_look(const std::filesystem::path& path) {
  if (!g_any.load(std::memory_order_relaxed)) {
    // Nothing kept: only a look under way must learn of the write.
    std::lock_guard lk(g_mu);
    ++g_renewals;
    return;
  }
  const std::string& key = path.native();
  std::lock_guard lk(g_mu);
  ++g_renewals;
  std::erase_if(g_looks, [&](const RoundLook& l) { return l.path == key; });
}

std::uint64_t file_look_stat_count() { return g_stats.load(std::memory_order_relaxed); }

}  // namespace pelmora::base
