#pragma once
// File modification times on the engine's clock: ages of advisor files, and
// setting a file's time (tests and the advisor stand-in).

#include <filesystem>
#include <optional>

#include "base/clock.hpp"

namespace pelmora::base {

// Modification time as epoch seconds; absent when the file is missing.
std::optional<double> file_mtime_epoch(const std::filesystem::path& path);
// The same for a regular file (links followed), with one look at the path;
// absent for anything else.
std::optional<double> regular_file_mtime_epoch(const std::filesystem::path& path);
// now() minus the modification time, in seconds (negative for a file from the
// future); absent when the file is missing.
std::optional<double> file_age_seconds(const std::filesystem::path& path);
// Sets the modification time; false on failure.
bool set_file_mtime(const std::filesystem::path& path, SysTime t);

}  // namespace pelmora::base
