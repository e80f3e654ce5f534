#include "base/free_memory.hpp"

// The engine links tcmalloc; test programs and tools may run on the C
// library's allocator. The allocator's controls are looked up weakly, so the
// same code runs on both.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, std::size_t* value) __attribute__((weak));
void MallocExtension_ReleaseToSystem(std::size_t num_bytes) __attribute__((weak));
}

namespace pelmora::base {

namespace {

bool allocator_property(const char* name, std::size_t& value) {
  return MallocExtension_GetNumericProperty(name, &value) != 0;
}

}  // namespace

FreeMemoryRelease release_free_memory(std::size_t keep_bytes) {
  FreeMemoryRelease out;
  if (!MallocExtension_GetNumericProperty || !MallocExtension_ReleaseToSystem) return out;
  std::size_t free_before = 0;
  std::size_t unmapped_before = 0;
  if (!allocator_property("tcmalloc.pageheap_free_bytes", free_before) ||
      !allocator_property("tcmalloc.pageheap_unmapped_bytes", unmapped_before))
    return out;
  out.supported = true;
  out.held_free = free_before;
  if (free_before <= keep_bytes) return out;
  MallocExtension_ReleaseToSystem(free_before - keep_bytes);
  std::size_t unmapped_after = unmapped_before;
  if (allocator_property("tcmalloc.pageheap_unmapped_bytes", unmapped_after) && unmapped_after > unmapped_before)
    out.released = unmapped_after - unmapped_before;
  return out;
}

}  // namespace pelmora::base
