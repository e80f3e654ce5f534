// The user's settings file as the engine reads it: any bytes in
// `app_config.json` of the storage root.
#include <stdlib.h>

#include <cstdint>
#include <stdexcept>

#include "core/app_config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& dir = pelmora::fuzzing::fuzz_dir();
  ::setenv("PELMORA_APP_DIR", dir.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const fs::path dir = pelmora::fuzzing::fuzz_dir();
  // A damaged file is moved aside by the reader: start each input afresh.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  pelmora::fuzzing::input_file("app_config.json", data, size);
  try {
    auto cfg = pelmora::core::load_app_config();
    if (!cfg.is_object()) __builtin_trap();
  } catch (const std::runtime_error&) {
    // Documented: a file that is not UTF-8 text (or cannot be read) raises.
  }
  return 0;
}
