/*
 * Screens a file-name component byte by byte; reading bytes as unsigned keeps UTF-8 text from
 * comparing below 0x20.
 */
#include "base/safe_name.hpp"

namespace pelmora::base {

bool is_safe_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace pelmora::base
