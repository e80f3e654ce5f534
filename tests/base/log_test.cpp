/*
 * Feeds printable_for_log a table of raw texts and compares each result exactly, so control
 * characters must come out as visible escapes while readable text passes unchanged.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"

namespace pelmora::base {
namespace PELMORA_UNITY_ID {

TEST(PrintableForLog, EscapesWhatATerminalWouldObey) {
  struct Case {
    const char* name;
    std::string in;
    const char* out;
  };
  // The NUL case gives its length, 5, because a string built from the bare literal would stop at
  // the NUL after three bytes.
  const Case cases[] = {
      {"plain text and non-ASCII stay", "price 2345.0 金", "price 2345.0 金"},
      {"line ends and tabs", "a\nb\r\tc", "a\\nb\\r\\tc"},
      {"escape sequences", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"DEL and NUL", std::string("x\x7fy\0z", 5), "x\\x7fy\\x00z"},
      {"C1 controls (CSI)", "\xc2\x9b" "31m\xc2\x85", "\\u009b31m\\u0085"},
      {"backslashes are doubled", "C:\\path", "C:\\\\path"},
      {"invalid UTF-8 is replaced", "a\xff" "b\xc2", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable_for_log(c.in), c.out);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::base
