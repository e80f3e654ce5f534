#pragma once
// The process's limit on open files (descriptors), which every socket a
// server accepts counts against.

#include <cstddef>

namespace pelmora::base {

// Raises the soft limit to the hard one (a process may always do so), once
// at start; returns the soft limit in force afterwards. A failed raise
// leaves the limit as it was.
std::size_t raise_open_file_limit();

// The soft limit in force now (another process may lower it at any time);
// a very large number when there is none.
std::size_t open_file_limit();

}  // namespace pelmora::base
