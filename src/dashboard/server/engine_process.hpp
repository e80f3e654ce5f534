#pragma once
// Whether a process id belongs to a running engine process, read from the
// one process list.

#include <sys/types.h>

namespace pelmora::dashboard {

// False when the process does not exist or has ended (a zombie). Otherwise
// true when its lower-cased executable path and arguments contain
// "--daemon" (also `--daemon-pipeline`), "pelmoraengine" or "caskelt". A
// process missing from the list (another user's, unreadable) counts as
// running when it exists.
bool is_process_running(pid_t pid);

}  // namespace pelmora::dashboard
