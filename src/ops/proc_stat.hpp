#pragma once
// What /proc says about one process: its age, the CPU time it used and its
// resident memory (from `stat` and `statm`). Absent when the process is gone
// or its files cannot be read.

#include <sys/types.h>

#include <optional>

namespace pelmora::ops {

struct ProcStat {
  double age_s = 0;   // seconds since it started
  double cpu_s = 0;   // user + system CPU seconds
  double rss_mb = 0;  // resident memory in MiB
};

std::optional<ProcStat> read_proc_stat(pid_t pid);

}  // namespace pelmora::ops
