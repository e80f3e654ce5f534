/*
 * Flushes the C streams first, because _exit discards their unwritten buffers.
 */
#include "base/process_exit.hpp"

#include <unistd.h>

#include <cstdio>

namespace pelmora::base {

void leave_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace pelmora::base
