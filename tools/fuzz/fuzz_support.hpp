#pragma once
// What the fuzz targets share: a private folder for the files they read.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora::fuzzing {

// A folder of this process under the system's temporary folder, made once.
inline const std::filesystem::path& fuzz_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmora-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// Writes the input to `name` in that folder, as a peer would have left it.
inline std::filesystem::path input_file(const char* name, const std::uint8_t* data, std::size_t size) {
  std::filesystem::path p = fuzz_dir() / name;
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return p;
}

}  // namespace pelmora::fuzzing
