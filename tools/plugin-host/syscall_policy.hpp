#pragma once
// The plug-in host's system-call filter: a default-deny allow-list.
//
// Three kinds of entries, all in one table in syscall_policy.cpp:
// - allowed: what the running interpreter needs to compute and talk on its
//   two pipes, some only with checked arguments;
// - refused: calls that ordinary library code may try and copes with when
//   they fail (the import system looking for a file, a thread or process
//   start): they return an error without running, so plug-in code gets a
//   Python exception and the host goes on;
// - everything else, including any call a newer kernel adds and any call
//   of another architecture's table, kills the host (SIGSYS).

#include <string>

namespace pelmora::plugin_host {

// Installs the filter of the process that runs plug-in code. Empty on
// success, else why it failed. Sets no_new_privs (kept for the process).
std::string install_interpreter_filter();

// The smaller filter of the supervising process, which only waits for the
// interpreter process and watches the engine's pipe.
std::string install_supervisor_filter();

}  // namespace pelmora::plugin_host
