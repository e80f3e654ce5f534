#include "base/bounded_json.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace pelmora::base {

namespace fs = std::filesystem;

namespace {

// Thrown from the parser's callback to stop a parse that breaks a limit.
struct BoundedLimitBroken {};

struct BoundedFrame {
  bool object = false;
  std::size_t members = 0;
};

}  // namespace

BoundedText read_text_bounded(const fs::path& path, std::uintmax_t max_bytes) {
  BoundedText out;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    out.status = ReadStatus::missing;
    out.error = "No such file: " + path.string();
    return out;
  }
  if (!fs::is_regular_file(st)) {
    out.status = ReadStatus::unreadable;
    out.error = "not a regular file: " + path.string();
    return out;
  }
  auto size = fs::file_size(path, ec);
  if (!ec && size > max_bytes) {
    out.status = ReadStatus::too_large;
    out.error = "file of " + std::to_string(size) + " bytes exceeds " + std::to_string(max_bytes);
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.status = errno == ENOENT ? ReadStatus::missing : ReadStatus::unreadable;
    out.error = std::string(std::strerror(errno)) + ": " + path.string();
    return out;
  }
  // Read one byte past the limit: a file that grew since its size was taken
  // is still refused.
  std::string bytes;
  const std::uintmax_t want = max_bytes + 1;
  std::vector<char> buf(64 * 1024);
  while (bytes.size() < want) {
    auto chunk = static_cast<std::streamsize>(std::min<std::uintmax_t>(buf.size(), want - bytes.size()));
    in.read(buf.data(), chunk);
    auto got = in.gcount();
    if (got > 0) bytes.append(buf.data(), static_cast<std::size_t>(got));
    if (!in) break;
  }
  if (in.bad()) {
    out.status = ReadStatus::unreadable;
    out.error = "read error: " + path.string();
    return out;
  }
  if (bytes.size() > max_bytes) {
    out.status = ReadStatus::too_large;
    out.error = "file exceeds " + std::to_string(max_bytes) + " bytes";
    return out;
  }
  out.status = ReadStatus::ok;
  out.bytes = std::move(bytes);
  return out;
}

std::optional<Json> parse_json_bounded(std::string_view bytes, const ReadLimits& limits, LenientOptions decode) {
  std::string text = decode_utf8_lossy(bytes, decode.bad_utf8);
  std::vector<BoundedFrame> frames;
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json&) {
    if (depth > limits.max_depth) throw BoundedLimitBroken{};
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (!frames.empty() && !frames.back().object && ++frames.back().members > limits.max_members)
          throw BoundedLimitBroken{};
        frames.push_back({event == Json::parse_event_t::object_start, 0});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!frames.empty() && ++frames.back().members > limits.max_members) throw BoundedLimitBroken{};
        break;
      case Json::parse_event_t::value:
        if (!frames.empty() && !frames.back().object && ++frames.back().members > limits.max_members)
          throw BoundedLimitBroken{};
        break;
    }
    return true;
  };
  auto attempt = [&](const std::string& t) -> std::optional<Json> {
    frames.clear();
    try {
      Json j = Json::parse(t.begin(), t.end(), check, /*allow_exceptions=*/false);
      if (j.is_discarded()) return std::nullopt;
      return j;
    } catch (const BoundedLimitBroken&) {
      return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  };
  if (auto j = attempt(text)) return j;
  if (!decode.allow_controls) return std::nullopt;
  return attempt(escape_controls_in_strings(text));
}

BoundedJson read_json_bounded(const fs::path& path, const ReadLimits& limits, LenientOptions decode) {
  BoundedJson out;
  BoundedText text = read_text_bounded(path, limits.max_bytes);
  if (text.status != ReadStatus::ok) {
    out.status = text.status;
    out.error = std::move(text.error);
    return out;
  }
  out.value = parse_json_bounded(text.bytes, limits, decode);
  if (!out.value) {
    out.status = ReadStatus::invalid;
    out.error = "not valid JSON within the reader's limits: " + path.string();
    return out;
  }
  out.status = ReadStatus::ok;
  return out;
}

}  // namespace pelmora::base
