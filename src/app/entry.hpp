#pragma once
// The executable's entry: reads the command line and the environment and
// hands the process to its role.

namespace pelmora::app {

int run_entry(int argc, char** argv);

}  // namespace pelmora::app
