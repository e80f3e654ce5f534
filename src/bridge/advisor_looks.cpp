#include "bridge/advisor_looks.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/file_look.hpp"
#include "base/file_memo.hpp"
#include "base/stated_bounds.hpp"

namespace pelmora::bridge {

namespace {

// The advisor's files a cycle reads: a handful; beyond this the round
// simply reads again. The bytes of the last round stay until the next round
// begins.
constexpr std::size_t kMaxLooks = 32;

struct Look {
  std::string path;
  std::shared_ptr<const std::string> bytes;
};

std::mutex g_looks_mu;
std::uint64_t g_looks_round = 0;
std::vector<Look> g_looks;  // the looks of round g_looks_round

// The round's entry of `key`, made when there is none (null when the round
// keeps as many as it may); the looks of another round are dropped first.
Look* round_entry_locked(const std::string& key, std::uint64_t round) {
  if (g_looks_round != round) {
    g_looks.clear();
    g_looks_round = round;
  }
  for (Look& l : g_looks)
    if (l.path == key) return &l;
  if (g_looks.size() >= kMaxLooks) return nullptr;
  g_looks.push_back(Look{key, nullptr});
  return &g_looks.back();
}

}  // namespace

// The round's looks are base's (one table for every reader of a cycle).
base::FileProbe look_advisor_file(const std::filesystem::path& path) { return base::look_at_file(path); }

std::shared_ptr<const std::string> read_advisor_file(const std::filesystem::path& path) {
  const std::uint64_t round = base::current_stated_bound_of() ? 0 : base::file_look_round();
  const std::string& key = path.native();
  if (round != 0) {
    std::lock_guard lk(g_looks_mu);
    if (g_looks_round == round) {
      for (const Look& l : g_looks)
        if (l.path == key && l.bytes) return l.bytes;
    }
  }
  std::optional<std::string> text = base::read_text(path);
  if (!text) return nullptr;
  auto bytes = std::make_shared<const std::string>(std::move(*text));
  if (round != 0) {
    std::lock_guard lk(g_looks_mu);
    if (Look* l = round_entry_locked(key, round); l && !l->bytes) l->bytes = bytes;
  }
  return bytes;
}

void forget_advisor_look(const std::filesystem::path& path) {
  base::renew_file_look(path);
  std::lock_guard lk(g_looks_mu);
  std::erase_if(g_looks, [&](const Look& l) { return l.path == path.native(); });
}

}  // namespace pelmora::bridge
