#pragma once
// gzip and Base64 of bytes held in memory (payloads sent to outside
// services). gzip is the single-member RFC 1952 form any gzip reader takes.

#include <optional>
#include <string>
#include <string_view>

namespace pelmora::base {

// The gzip form of the bytes at `level` (0 to 9). Throws std::runtime_error
// when zlib fails (out of memory).
std::string gzip_compress(std::string_view bytes, int level = 6);
// The bytes of a gzip (or zlib) stream; absent when the stream is damaged or
// would grow beyond `max_bytes`.
std::optional<std::string> gzip_decompress(std::string_view compressed, std::size_t max_bytes = std::size_t{256} << 20);

// Standard Base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// Absent when the text is not standard padded Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace pelmora::base
