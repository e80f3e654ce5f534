// The one reader of numbers from text, and the range check of a number that
// becomes an integer.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = pelmora::base::number_from_text(text)) {
    auto w = pelmora::base::whole_part(*v);
    if (w && std::isfinite(*v) && std::fabs(static_cast<double>(*w) - std::trunc(*v)) > 1.0) __builtin_trap();
  }
  if (auto v = pelmora::base::finite_number_from_text(text); v && !std::isfinite(*v)) __builtin_trap();
  (void)pelmora::base::integer_from_text(text);
  return 0;
}
