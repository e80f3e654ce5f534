// Runs on the engine's own allocator (this program links it as the engine
// does), so the hand-back is measured, not assumed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <gperftools/malloc_extension_c.h>

#include "base/free_memory.hpp"

namespace PELMORA_UNITY_ID {

std::size_t allocator_figure(const char* name) {
  std::size_t value = 0;
  EXPECT_NE(MallocExtension_GetNumericProperty(name, &value), 0) << name;
  return value;
}

// A burst of large blocks, all freed: the allocator keeps their pages.
void burst(std::size_t blocks, std::size_t block_bytes) {
  std::vector<std::unique_ptr<char[]>> held;
  for (std::size_t i = 0; i < blocks; ++i) {
    held.emplace_back(new char[block_bytes]);
    for (std::size_t at = 0; at < block_bytes; at += 4096) held.back()[at] = static_cast<char>(i);
  }
}

TEST(FreeMemoryRelease, AFreedBurstGoesBackToTheSystemButTheKeptPart) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  burst(64, 300 * 1024);  // about 19 MB
  const auto first = pelmora::base::release_free_memory(2 * kMiB);
  ASSERT_TRUE(first.supported);
  EXPECT_GT(first.held_free, 8 * kMiB);
  EXPECT_GE(first.released, first.held_free - 2 * kMiB);
  EXPECT_LE(allocator_figure("tcmalloc.pageheap_free_bytes"), 2 * kMiB);

  // Nothing above the kept part: nothing is handed back.
  const auto second = pelmora::base::release_free_memory(64 * kMiB);
  EXPECT_TRUE(second.supported);
  EXPECT_EQ(second.released, 0u);

  // The handed-back pages serve the next burst as before.
  burst(64, 300 * 1024);
  const auto third = pelmora::base::release_free_memory(0);
  EXPECT_GT(third.released, 8 * kMiB);
  EXPECT_EQ(allocator_figure("tcmalloc.pageheap_free_bytes"), 0u);
}

}  // namespace PELMORA_UNITY_ID
