/*
 * Builds a complete zip archive in one string. For each member `build_zip` appends a local header
 * and the body to the output and, in the same pass, a matching record to a separate central
 * directory, which goes after the last member and is followed by the end record. Both headers take
 * the same values, so a false declared size appears in both places. The sizes and offsets are
 * 32-bit fields, which keeps this to small archives.
 */
#pragma once
// A small zip writer for tests that need archives no well-behaved archiver
// writes: members of any Unix type (links, devices), absolute or climbing
// names, and declared sizes that lie. Members are deflated (or stored) with
// zlib; the external attributes carry the Unix mode.

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::testing {

struct ZipMember {
  std::string name;
  std::string data;              // a link's target for a symbolic link
  unsigned mode = 0100644;       // Unix mode with its type bits
  // Replaces the uncompressed size alone; the compressed size stays true, so a reader can still
  // find the next member.
  std::optional<std::uint32_t> declared_size;  // written instead of the real size
  // Has effect on regular files with content; folders, links and empty files are stored as they
  // are.
  bool deflate = true;
};

inline ZipMember zip_dir(std::string name) { return {std::move(name), "", 040755, std::nullopt, false}; }
inline ZipMember zip_file(std::string name, std::string data, unsigned mode = 0100644) {
  return {std::move(name), std::move(data), mode, std::nullopt, true};
}

namespace zip_detail {
// Zip numbers are little-endian: 0x0800 is written as the bytes 00 08.
inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
inline std::string raw_deflate(const std::string& data) {
  // The negative window size asks zlib for a bare deflate stream, without the zlib header and
  // checksum, as zip members require.
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound leaves room for the whole result, so a single call with Z_FINISH completes the
  // stream.
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
}  // namespace zip_detail

inline std::string build_zip(const std::vector<ZipMember>& members) {
  using namespace zip_detail;
  std::string out;
  std::string central;
  for (const ZipMember& m : members) {
    const bool is_file = (m.mode & 0170000) == 0100000;
    const bool pack = m.deflate && is_file && !m.data.empty();
    const std::string body = pack ? raw_deflate(m.data) : m.data;
    // The checksum covers the data before compression, also when the body is deflated.
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    const std::uint32_t size = m.declared_size ? *m.declared_size : static_cast<std::uint32_t>(m.data.size());
    // Taken before the header is appended: the central record must point at the first byte of the
    // member's local header.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);
    put16(out, pack ? 8 : 0);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += body;
    put32(central, 0x02014b50);
    // The high byte names Unix as the creating system, which tells readers to look for a Unix mode
    // in the external attributes.
    put16(central, (3u << 8) | 20u);
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, pack ? 8 : 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(body.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The mode occupies the upper 16 bits: 0100644 is 0x81A4 and becomes 0x81A40000.
    put32(central, static_cast<std::uint32_t>(m.mode) << 16);
    put32(central, offset);
    central += m.name;
  }
  // Has to be read before the directory is appended, as the end record gives the place where the
  // directory starts.
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << build_zip(members);
}

}  // namespace pelmora::testing
