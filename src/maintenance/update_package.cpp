/*
 * Provides the steps for bringing in an update: fetch a file over the web, hash it, check an
 * Ed25519 signature, unpack a zip archive and put a single file in place. The functions share no
 * state and don't call each other in sequence, so the caller sets the order. In particular,
 * unpacking checks names, member types, sizes and archive damage but neither hash nor signature;
 * those checks have to come before it. Expected failures come back as values (an error text, a
 * verdict, a fault kind or an error code).
 */
#include "maintenance/update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "base/file_io.hpp"
#include "base/gzip.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"

namespace pelmora::maintenance {

namespace {

std::string lower_prefix(std::string_view text, std::size_t n) { return base::to_lower(text.substr(0, n)); }

// The host of an http(s) address: after the scheme, before the path, the
// query or the fragment, without user information and port; IPv6 hosts
// without their brackets. Lower case.
std::string address_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme_end + 3);
  // Has to precede the search for '@'; otherwise an '@' in the path or query would be taken for
  // the end of the user information.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // Bracketed hosts are handled before the port is cut, since the first ':' of "[::1]:80" belongs
  // to the address. A missing closing bracket gives an empty host.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? "" : base::to_lower(rest.substr(1, close - 1));
  }
  return base::to_lower(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.x.y.z written as four decimal parts.
  const std::vector<std::string> parts = base::split(host, '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const std::string& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

// Frees the libarchive handle on each of the many early returns of extract_zip_guarded.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The member's name as folder parts, or absent when it is absolute or climbs
// (a `..` part). A backslash counts as a separator, as archivers on Windows
// write it.
std::optional<std::vector<std::string>> member_parts(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.empty() || name.front() == '/') return std::nullopt;
  // Refuses Windows drive names such as "C:x", which have no leading slash.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  std::vector<std::string> parts;
  // "a\b/./c.txt" becomes {a, b, c.txt}. A ".." is refused even where the path would stay inside,
  // as in "a/../b". A name with nothing left, such as "./", is refused below.
  for (const std::string& p : base::split(name, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::nullopt;
    parts.push_back(p);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// True when a folder on the way from `root` to `path` (exclusive) is a
// symbolic link: writing through it would land elsewhere.
bool passes_through_link(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    std::error_code ec;
    // symlink_status looks at the entry itself, where status would follow the link and hide it.
    // For {a, b, c} the folders a and a/b are examined; the last part is left to the caller.
    // Folders that don't exist yet pass.
    if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
  }
  return false;
}

ExtractResult fault(ExtractFault kind, std::string member, std::string detail, std::uintmax_t written) {
  ExtractResult r;
  r.fault = kind;
  r.member = std::move(member);
  r.detail = std::move(detail);
  r.bytes_written = written;
  return r;
}

}  // namespace

// Compares path elements as text and never touches the disk, so links are not resolved. Working by
// element keeps "/srv/app2" out of "/srv/app". The root itself doesn't count as inside.
bool lies_inside(const fs::path& root, const fs::path& path) {
  const fs::path r = root.lexically_normal();
  const fs::path p = path.lexically_normal();
  auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  // A root with a trailing slash ends in an empty element, so "/srv/app/" differs from
  // "/srv/app/x" only there; that one difference is allowed.
  if (ri != r.end() && !(std::next(ri) == r.end() && ri->empty())) return false;
  return pi != p.end();
}

bool is_web_address(std::string_view location) {
  return lower_prefix(location, 7) == "http://" || lower_prefix(location, 8) == "https://";
}

std::optional<std::string> refuse_web_address(std::string_view url) {
  if (lower_prefix(url, 8) == "https://") {
    if (address_host(url).empty()) return "refused address without a host: " + std::string(url);
    return std::nullopt;
  }
  if (lower_prefix(url, 7) == "http://" && is_loopback_host(address_host(url))) return std::nullopt;
  return "refused insecure address " + std::string(url) + " (https required)";
}

DownloadResult download_to_file(const std::string& url, const fs::path& target, double timeout_s, bool redirects) {
  DownloadResult out;
  // Checked before the file is opened, so a refused address leaves an existing target untouched.
  // From the opening on, the old content is gone, and after a failure the target may be empty or
  // partial.
  if (auto why = refuse_web_address(url)) {
    out.error = *why;
    return out;
  }
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  if (!file) {
    out.error = "cannot write " + target.string();
    return out;
  }
  base::HttpRequest req;
  req.url = url;
  req.timeout_s = timeout_s;
  req.follow_redirects = redirects;
  // A peer that stalls for a minute ends the download instead of holding
  // the request thread for the whole time-out.
  req.low_speed_bytes = 1;
  req.low_speed_time_s = 60;
  req.body_sink = [&file](std::string_view chunk) {
    file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return static_cast<bool>(file);
  };
  const base::HttpResponse resp = base::http_request(req);
  // Closing flushes the last buffered bytes, so it must come before `file` is tested below; a disk
  // that fills up at the very end would otherwise pass as success.
  file.close();
  if (!resp.transport_ok) {
    out.error = resp.error;
  } else if (!resp.ok()) {
    out.error = "HTTP " + std::to_string(resp.status);
  } else if (!file) {
    out.error = "cannot write " + target.string();
  } else {
    out.ok = true;
  }
  return out;
}

std::optional<std::string> sha256_file_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> block(64 * 1024);
  while (in) {
    // The last read is usually short and sets the stream's fail state, yet its bytes still count:
    // 150000 bytes arrive as 65536, 65536 and 18928. An empty file yields the digest of no data.
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = in.gcount();
    if (got > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got));
  }
  // Tells a read error from the normal end of the file; without it the digest of a truncated read
  // would be returned as valid.
  if (in.bad()) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half comes first, so byte 0xAF gives "af". The result is 64 lower-case characters,
    // which matters to a caller comparing text.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

SignatureVerdict check_ed25519_signature(std::string_view public_key_pem, std::string_view message,
                                         std::string_view signature_b64) {
  // The BIO reads the caller's memory without copying it. The key is examined before the
  // signature, so when both are bad the verdict is unusable_key.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
  if (!bio) return SignatureVerdict::unusable_key;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return SignatureVerdict::unusable_key;
  const std::optional<std::string> signature = base::base64_decode(base::trim(signature_b64));
  if (!signature || signature->size() != 64) return SignatureVerdict::undecodable_signature;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL takes the message in a single
  // EVP_DigestVerify call instead of in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return SignatureVerdict::unusable_key;
  // Compared with 1 because OpenSSL may also return a negative value for an error, which would
  // read as true in a plain test.
  const bool good =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  return good ? SignatureVerdict::ok : SignatureVerdict::mismatch;
}

bool verify_ed25519_signature(std::string_view public_key_pem, std::string_view message,
                              std::string_view signature_b64) {
  // Folds an unusable key and an undecodable signature into false; check_ed25519_signature tells
  // them apart.
  return check_ed25519_signature(public_key_pem, message, signature_b64) == SignatureVerdict::ok;
}

std::error_code replace_with_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The temporary lies beside `to`, so the final replacement stays within one folder. Its random
  // part keeps concurrent calls from sharing a name.
  const fs::path tmp = to.parent_path() / ("." + to.filename().string() + "." + base::random_hex(8) + ".tmp");
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    // A copy cut short (a full disk, a size limit) leaves no part behind.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return ec;
  }
  // Mode and modification time are set on the temporary, so the file already carries them when it
  // takes the place of `to`.
  fs::permissions(tmp, fs::status(from).permissions(), ec);
  if (!ec) fs::last_write_time(tmp, fs::last_write_time(from), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return ec;
  }
  // The cleanup reuses `ec`, so the error returned is the replacement's own, kept in `err`.
  if (const int err = base::replace_file(tmp, to); err != 0) {
    fs::remove(tmp, ec);
    return {err, std::generic_category()};
  }
  return {};
}

// Unpacks member by member straight into `target` and stops at the first fault. Members written
// before it stay on disk, so a caller needs a folder it can discard. Without a `limit` no size is
// checked.
ExtractResult extract_zip_guarded(const fs::path& archive_path, const fs::path& target,
                                  std::optional<std::uintmax_t> limit) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fault(ExtractFault::unreadable, "", "cannot make " + target.string() + ": " + ec.message(), 0);
  ArchiveReader reader;
  archive_read_support_format_zip(reader.a);
  if (archive_read_open_filename(reader.a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fault(ExtractFault::damaged, "",
                 archive_error_string(reader.a) ? archive_error_string(reader.a) : "archive does not open", 0);
  std::uintmax_t declared = 0;
  // Two sums guard the limit. `declared` refuses early: with a limit of 100, members of 60 and 50
  // stop at 110 before the second is written. `written` counts the real bytes, because a header
  // may state too little or no size.
  std::uintmax_t written = 0;
  std::vector<char> buffer;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(reader.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning is a damaged archive too: nothing of it is trusted.
    if (rc != ARCHIVE_OK) {
      const char* why = archive_error_string(reader.a);
      return fault(ExtractFault::damaged, "", why ? why : "damaged archive", written);
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto parts = member_parts(name);
    if (!parts) return fault(ExtractFault::unsafe_member, name, "path traversal", written);
    fs::path dest = target;
    for (const std::string& p : *parts) dest /= p;
    if (!lies_inside(target, dest) || passes_through_link(target, *parts))
      return fault(ExtractFault::unsafe_member, name, "path traversal", written);
    const auto type = archive_entry_filetype(entry);
    // libarchive reports a hard link through this separate field, so the file type alone would not
    // reveal it.
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    if (hard_link || (type != AE_IFREG && type != AE_IFDIR))
      return fault(ExtractFault::unsafe_member, name, "not a plain file or folder", written);
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
      declared += static_cast<std::uintmax_t>(archive_entry_size(entry));
    if (limit && declared > *limit) return fault(ExtractFault::too_large, name, "declared sizes too large", written);
    if (type == AE_IFDIR) {
      // passes_through_link leaves out the last part, so a link standing at the folder's own place
      // is dealt with here. Removing it takes away the link, not what it points to.
      if (fs::is_symlink(fs::symlink_status(dest, ec))) fs::remove(dest, ec);
      fs::create_directories(dest, ec);
      if (ec) return fault(ExtractFault::unreadable, name, ec.message(), written);
      continue;
    }
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fault(ExtractFault::unreadable, name, ec.message(), written);
    const fs::file_status existing = fs::symlink_status(dest, ec);
    // Whatever is not a regular file at this place gives way, including a whole folder of the same
    // name. A regular file is kept and truncated by the open, so of two members with one name the
    // later wins.
    if (fs::exists(existing) && !fs::is_regular_file(existing)) fs::remove_all(dest, ec);
    // Drops set-id bits and write access for group and others, and makes the file readable: 04777
    // becomes 0755, 0600 becomes 0644. The fchmod after the open is needed because the umask
    // narrows the mode of a new file and an existing file keeps its old one.
    const unsigned mode = (static_cast<unsigned>(archive_entry_perm(entry)) & 0755u) | 0644u;
    OwnedFd out;
    // O_NOFOLLOW makes the open fail if a link stands at this path despite the check above.
    out.fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out.fd < 0) return fault(ExtractFault::unreadable, name, std::strerror(errno), written);
    ::fchmod(out.fd, mode);
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      // The offset is held to the limit as well as the byte count: a 10-byte block at offset 1000
      // is refused under a limit of 500, although little has been written, since the file would
      // grow to 1010 bytes.
      const int drc = archive_read_data_block(reader.a, &block, &size, &offset);
      if (drc == ARCHIVE_EOF) break;
      // Bytes past the limit count first, whatever else is wrong with them.
      if ((drc == ARCHIVE_OK || drc == ARCHIVE_WARN) && limit &&
          (written + size > *limit || static_cast<std::uintmax_t>(offset) + size > *limit))
        return fault(ExtractFault::too_large, name, "written bytes past the limit", written);
      // A member whose bytes fail its own checksum arrives as a warning.
      if (drc != ARCHIVE_OK) {
        const char* why = archive_error_string(reader.a);
        return fault(ExtractFault::damaged, name, why ? why : "damaged member", written);
      }
      // Sparse members arrive with offsets; the gaps are written as zeros.
      if (::lseek(out.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return fault(ExtractFault::unreadable, name, std::strerror(errno), written);
      const char* p = static_cast<const char*>(block);
      std::size_t left = size;
      while (left > 0) {
        // A write may take only part of the block, so the loop moves on by what was accepted, and
        // it repeats a call cut off by a signal.
        const ssize_t n = ::write(out.fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fault(ExtractFault::unreadable, name, std::strerror(errno), written);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      // Added once the block is completely written, so the count in a fault leaves out a block
      // that failed midway. Gaps between blocks are not counted.
      written += size;
    }
  }
  ExtractResult ok;
  ok.bytes_written = written;
  return ok;
}

}  // namespace pelmora::maintenance
