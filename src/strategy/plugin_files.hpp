#pragma once
// Reading the files of the strategies folder (<application folder>/strategies):
// plug-in manifests and module sources, which whoever can write to the
// folder may have planted. A file is read only when the descriptor opened
// for it is a regular file with exactly one name and no larger than its
// cap: a symbolic link, a named pipe, a device, a folder, a hard link to a
// file kept elsewhere and an oversized file are refused without reading
// them. The bytes come from that one descriptor, never from opening the
// name again, and opening never waits (a named pipe without a writer is
// refused at once). Manifests are parsed with the bounded JSON reader.
// Nothing here throws for a bad file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bounded_json.hpp"
#include "base/json.hpp"

namespace pelmora::strategy {

// The most bytes a manifest may hold.
inline constexpr std::uintmax_t kPluginManifestMaxBytes = std::uintmax_t{1} << 20;
// The most bytes a module's source may hold.
inline constexpr std::uintmax_t kPluginModuleMaxBytes = std::uintmax_t{1} << 20;

// Why a file of the folder was not read.
enum class PluginFileFault {
  none,
  missing,        // no file of that name
  symbolic_link,  // the name is a symbolic link
  not_regular,    // a named pipe, socket, device or folder
  hard_linked,    // the file has more than one name
  too_large,      // more bytes than the cap
  unreadable,     // opening or reading failed otherwise
  invalid,        // a manifest that is not JSON within the manifest limits
};

struct PluginFileRead {
  std::optional<std::string> text;
  PluginFileFault fault = PluginFileFault::none;
  std::string why;  // a short phrase ("larger than 1048576 bytes"); empty with text
};

// The file's bytes when it is a regular file with one link and at most
// `max_bytes` bytes (never more than max_bytes + 1 bytes are read, however
// the file changes meanwhile).
PluginFileRead read_plugin_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// The bounded reader's limits for a manifest: kPluginManifestMaxBytes in
// all, 64 levels, 1,000 keys in one object, 64 KiB in one string, 100,000
// values.
base::JsonLimits plugin_manifest_limits();

struct PluginManifestRead {
  std::optional<Json> value;  // any JSON value; the registries want an object
  PluginFileFault fault = PluginFileFault::none;
  std::string why;
};

// A manifest read with read_plugin_file and parsed within
// plugin_manifest_limits() (a leading UTF-8 byte order mark is dropped).
PluginManifestRead read_plugin_manifest(const std::filesystem::path& path);

// Writes a manifest in its layout: UTF-8 JSON, two-space indentation,
// non-ASCII characters as they are, keys in the map's order; replaced
// atomically (a failed write keeps the old file). False when the write
// failed.
bool write_plugin_manifest(const std::filesystem::path& path, const Json& manifest);

// The one writer of a manifest's `trust_level`: reads the manifest (as
// read_plugin_manifest does), replaces that key (added last when absent),
// keeps every other key in its place and writes it back with
// write_plugin_manifest. False, with nothing written, when the manifest is
// missing, unreadable or not a map, or the write failed. A non-empty
// `updated_at` is written into `updated_at` with it.
bool set_manifest_trust_level(const std::filesystem::path& path, std::string_view trust_level,
                              std::string_view updated_at = {});

// Logs once per file and reason, at warning level, that a file of the folder
// is skipped: "Skipping strategy <kind> <path>: <why>" (kind "manifest" or
// "module"). A missing file (gone since the folder was listed, a manifest
// without its module) is left to the caller and not logged.
void warn_skipped_plugin_file(std::string_view kind, const std::filesystem::path& path, PluginFileFault fault,
                              std::string_view why);

}  // namespace pelmora::strategy
