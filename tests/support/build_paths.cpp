/*
 * Hands out program paths from macros that the compiler's command line has to define as quoted
 * strings; with one undefined, this file does not compile.
 */
#include "support/build_paths.hpp"

namespace pelmora::testing {

// Callers get a pointer to a string constant and must not free it.
const char* engine_path() { return PELMORA_BUILT_ENGINE; }
const char* advisor_sim_path() { return PELMORA_BUILT_ADVISOR_SIM; }
const char* plugin_host_path() { return PELMORA_BUILT_PLUGIN_HOST; }
const char* plugin_host_refusing_namespaces_path() { return PELMORA_BUILT_PLUGIN_HOST_REFUSING_NAMESPACES; }
const char* plugin_host_leaving_root_path() { return PELMORA_BUILT_PLUGIN_HOST_LEAVING_ROOT; }
const char* plugin_host_rootless_path() { return PELMORA_BUILT_PLUGIN_HOST_ROOTLESS; }

}  // namespace pelmora::testing
