#pragma once
// What every updater does with an update package and the addresses it comes
// from: the address rule (https, or plain http only to this machine), the
// streamed download into a file, the SHA-256 of a file, the Ed25519 check of
// a manifest's signature, and the guarded extraction of a zip archive.
//
// The extraction writes only plain files and folders strictly inside the
// target folder: a member with an absolute name, a `..` part, a name that
// resolves outside the folder, or of another kind (symbolic or hard link,
// device, pipe, socket) stops it. The size limit is tested against the
// declared sizes before each member and against the bytes actually written,
// so an archive whose declared sizes lie is stopped at the limit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelmora::maintenance {

namespace fs = std::filesystem;

// 600 MiB: the most an update package may unpack to.
inline constexpr std::uintmax_t kMaxPackageUnpackedBytes = 629145600;

// True for an address that starts with `http://` or `https://` (either case).
bool is_web_address(std::string_view location);

// True when `path` lies strictly below `root`, both taken as written
// (lexically normalised, no links resolved).
bool lies_inside(const fs::path& root, const fs::path& path);

// Absent when the address may be fetched: `https://` to any host, `http://`
// only to a loopback host (127.0.0.0/8, ::1, localhost). Otherwise the
// reason, e.g. "refused insecure address http://10.0.0.1/p.zip (https
// required)". Nothing is sent to decide.
std::optional<std::string> refuse_web_address(std::string_view url);

struct DownloadResult {
  bool ok = false;
  std::string error;  // the reason when not ok
};

// GET `url` into `target` (created or truncated, mode 0644) without holding
// the body in memory. A non-success status, a transport error or a refused
// address fails; `redirects` allows the server to send the client elsewhere
// (every hop still http/https).
DownloadResult download_to_file(const std::string& url, const fs::path& target, double timeout_s,
                                 bool redirects = true);

// Lower-case hex SHA-256 of a file read in 64 KiB blocks; absent when the
// file cannot be read.
std::optional<std::string> sha256_file_hex(const fs::path& path);

// The verdict on an Ed25519 signature: `ok`, or why it does not count.
enum class SignatureVerdict { ok, unusable_key, undecodable_signature, mismatch };

// Checks `signature_b64` (standard Base64, blanks around it ignored) as an
// Ed25519 signature of `message` under the PEM public key `public_key_pem`.
SignatureVerdict check_ed25519_signature(std::string_view public_key_pem, std::string_view message,
                                         std::string_view signature_b64);
// True only for `SignatureVerdict::ok`.
bool verify_ed25519_signature(std::string_view public_key_pem, std::string_view message,
                              std::string_view signature_b64);

// Copies a file over `to` keeping its permissions and modification time:
// written as a temporary file in the target's folder and renamed over it, so
// a reader never sees half a file. The error of the failed step, or none;
// after a failure no temporary file is left behind.
std::error_code replace_with_copy(const fs::path& from, const fs::path& to);

// `damaged`: the archive library reported anything but plain success while
// reading (a member whose bytes fail its own checksum, a cut archive, an
// archive that does not open); `unreadable`: a local write failed.
enum class ExtractFault { none, unsafe_member, too_large, damaged, unreadable };

struct ExtractResult {
  ExtractFault fault = ExtractFault::none;
  std::string member;        // the member that stopped the extraction
  std::string detail;        // a short reason
  std::uintmax_t bytes_written = 0;
  bool ok() const { return fault == ExtractFault::none; }
};

// Extracts the zip archive `archive` into `target` (created when missing),
// member by member. `limit` is the size limit in bytes (absent: none). Files
// are written with their archive permissions masked to 0755 (at least
// 0644 for the owner to read and write), folders with 0755. A file that
// already exists is replaced (never followed when it is a link). Every
// status of the archive library other than plain success (a warning too)
// stops the extraction as `damaged`. On a fault what was written so far
// stays; the caller removes the folder.
ExtractResult extract_zip_guarded(const fs::path& archive, const fs::path& target,
                                  std::optional<std::uintmax_t> limit = kMaxPackageUnpackedBytes);

}  // namespace pelmora::maintenance
