#include "bridge/advisor_looks.hpp"

#include <algorithm>
#include <vector>

#include "base/file_memo.hpp"

namespace pelmora::bridge {

namespace {

// The advisor's files and their folders' neighbours a cycle looks at: a
// handful; beyond this the round simply looks again.
constexpr std::size_t kMaxLooks = 32;

struct Look {
  std::string path;
  base::FileProbe probe;
};

std::mutex g_looks_mu;
std::uint64_t g_looks_round = 0;
std::vector<Look> g_looks;  // the looks of round g_looks_round

}  // namespace

base::FileProbe look_advisor_file(const std::filesystem::path& path) {
  const std::uint64_t round = base::file_look_round();
  if (round == 0) return base::probe_file(path);
  const std::string& key = path.native();
  {
    std::lock_guard lk(g_looks_mu);
    if (g_looks_round == round) {
      for (const Look& l : g_looks)
        if (l.path == key) return l.probe;
    }
  }
  base::FileProbe probe = base::probe_file(path);
  std::lock_guard lk(g_looks_mu);
  if (g_looks_round != round) {
    g_looks.clear();
    g_looks_round = round;
  }
  if (g_looks.size() < kMaxLooks && std::none_of(g_looks.begin(), g_looks.end(), [&](const Look& l) {
        return l.path == key;
      }))
    g_looks.push_back(Look{key, probe});
  return probe;
}

void forget_advisor_look(const std::filesystem::path& path) {
  std::lock_guard lk(g_looks_mu);
  std::erase_if(g_looks, [&](const Look& l) { return l.path == path.native(); });
}

}  // namespace pelmora::bridge
