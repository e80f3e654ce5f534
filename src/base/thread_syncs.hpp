#pragma once
// Syncs (fsync, fdatasync, a counted database commit) made by the calling
// thread so far: what one answer waited on the disk for. Counted beside the
// process's own count (base::file_sync_count).

#include <cstdint>

namespace pelmora::base {

std::uint64_t thread_file_sync_count();

}  // namespace pelmora::base
