#pragma once
// Where the build put the programs that tests run as programs. The paths
// are compiled into build_paths.cpp alone, so every other test file is the
// same in every build folder (and ccache serves it across clones).

namespace pelmora::testing {

const char* engine_path();       // PelmoraEngine
const char* advisor_sim_path();  // advisor-sim
const char* plugin_host_path();  // pelmora-plugin-host
// Test helpers that start the plug-in host on a kernel that refuses new
// namespaces, and as an unprivileged user (support/plugin_host_wrapper.cpp).
const char* plugin_host_refusing_namespaces_path();
const char* plugin_host_leaving_root_path();
// ... and as root of a user namespace that maps only itself (a rootless
// container).
const char* plugin_host_rootless_path();

}  // namespace pelmora::testing

#define PELMORA_ENGINE_PATH (::pelmora::testing::engine_path())
#define ADVISOR_SIM_PATH (::pelmora::testing::advisor_sim_path())
#define PELMORA_PLUGIN_HOST_PATH (::pelmora::testing::plugin_host_path())
#define PELMORA_PLUGIN_HOST_REFUSES_NAMESPACES (::pelmora::testing::plugin_host_refusing_namespaces_path())
#define PELMORA_PLUGIN_HOST_LEAVES_ROOT (::pelmora::testing::plugin_host_leaving_root_path())
#define PELMORA_PLUGIN_HOST_ROOTLESS (::pelmora::testing::plugin_host_rootless_path())
