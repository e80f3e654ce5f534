#pragma once
// Values that become part of a file name (signal ids, symbols, timeframes,
// tenant ids, strategy ids) pass this check first.

#include <string_view>

namespace pelmora::base {

// True for a single plain file-name component: not empty, at most 255 bytes,
// no '/' or '\\', no NUL or other control character, not "." or "..", no
// "..", and no leading dot.
bool is_safe_name(std::string_view name);

}  // namespace pelmora::base
