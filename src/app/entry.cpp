#include "app/entry.hpp"

#include <cstdio>

namespace pelmora::app {

int run_entry(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("PelmoraEngine");
  return 0;
}

}  // namespace pelmora::app
