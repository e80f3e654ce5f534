#include "support/build_paths.hpp"

namespace pelmora::testing {

const char* engine_path() { return PELMORA_BUILT_ENGINE; }
const char* advisor_sim_path() { return PELMORA_BUILT_ADVISOR_SIM; }
const char* plugin_host_path() { return PELMORA_BUILT_PLUGIN_HOST; }

}  // namespace pelmora::testing
