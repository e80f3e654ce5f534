#include "base/open_files.hpp"

#include <sys/resource.h>

#include <limits>

namespace pelmora::base {

namespace {

std::size_t as_count(rlim_t value) {
  if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return open_file_limit();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Silent by design: the limit stays as it was, and the servers bound
    // their connections by whatever limit is in force.
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return open_file_limit();
}

std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
  return as_count(limit.rlim_cur);
}

}  // namespace pelmora::base
