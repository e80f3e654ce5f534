#pragma once
// Where the market area gets its bars. The bar feed lives in a higher area
// (the terminal bridge); the executable installs it here at start-up. Until
// then every read answers an empty list. Bars are maps {time (epoch seconds,
// UTC), open, high, low, close, tick_volume}, oldest first.

#include <memory>
#include <string>

#include "base/json.hpp"

namespace pelmora::market {

class BarSource {
 public:
  virtual ~BarSource() = default;
  // The advisor's bars: fresh published bars, else a recent answer, else a
  // GET_BARS round trip waiting at most `timeout_s`. An empty list when none
  // came. May throw; callers treat a throw as no bars.
  virtual Json read_bars_from_ea(int count, double timeout_s, const std::string& timeframe, const std::string& symbol);
  // The bar feed's cached read (memory, published bars, the advisor, disk).
  virtual Json read_bars(int count, const std::string& timeframe, const std::string& symbol);
};

// The installed source (never null).
std::shared_ptr<BarSource> bar_source();
// Installs a source (nullptr restores the empty one); returns the previous.
std::shared_ptr<BarSource> set_bar_source(std::shared_ptr<BarSource> source);

}  // namespace pelmora::market
