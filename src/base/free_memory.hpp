#pragma once

#include <cstddef>

namespace pelmora::base {

// What one hand-back of freed memory found and did.
struct FreeMemoryRelease {
  bool supported = false;     // the process runs on an allocator that can say and do this
  std::size_t held_free = 0;  // freed bytes the allocator kept, before
  std::size_t released = 0;   // bytes handed back to the system
};

// Hands the pages the allocator keeps after freeing back to the system, all
// but `keep_bytes` of them. A long-running process calls it between its
// steps: its resident size then follows what it holds, not the largest burst
// it ever had (a burst leaves its pages kept, and a later burst of another
// shape can need new ones). Processes on an allocator without these controls
// get `supported == false` and nothing changes.
FreeMemoryRelease release_free_memory(std::size_t keep_bytes);

}  // namespace pelmora::base
