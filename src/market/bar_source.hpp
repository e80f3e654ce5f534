#pragma once
// Where the market readings get their bars: the expert advisor's bar feed,
// which lives in a higher area and is installed here at start-up. Until
// then the stand-in answers no bars, which every reader treats as "no data".
//
// Bars come as the feed delivers them: a list of maps {time (epoch seconds,
// UTC, clock-corrected), open, high, low, close, tick_volume}, oldest first.

#include <memory>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "indicators/bar.hpp"

namespace pelmora::market {

class BarSource {
 public:
  virtual ~BarSource() = default;
  // The advisor's latest bars: the freshest snapshot bars, else a recent
  // answer, else a GET_BARS round trip waiting up to `timeout_s`. An empty
  // symbol means the active one. An empty list when there are none.
  virtual Json read_bars_from_ea(int count, double timeout_s, std::string_view timeframe, std::string_view symbol);
  // The M5 bars read_bars_from_ea(count, _, "M5", symbol) would answer from
  // the advisor's snapshot files, as typed bars; none (the stand-in's
  // answer) when it would answer otherwise, and the caller asks
  // read_bars_from_ea.
  virtual std::optional<indicators::Bars> read_m5_snapshot_bars(int count, std::string_view symbol);
  // The bar feed with its memory and disk caches in front of the advisor.
  virtual Json read_bars(int count, std::string_view timeframe, std::string_view symbol);
};

// The installed source (never null: the stand-in until one is installed),
// held for the caller so a concurrent swap cannot free it mid-call.
std::shared_ptr<BarSource> bar_source();
// Installs a source (nullptr restores the stand-in); returns the previous one.
std::shared_ptr<BarSource> set_bar_source(std::shared_ptr<BarSource> source);

// Installs a source for its own lifetime and puts the previous one back.
class BarSourceGuard {
 public:
  explicit BarSourceGuard(std::shared_ptr<BarSource> source) : prev_(set_bar_source(std::move(source))) {}
  ~BarSourceGuard() { set_bar_source(prev_); }
  BarSourceGuard(const BarSourceGuard&) = delete;
  BarSourceGuard& operator=(const BarSourceGuard&) = delete;

 private:
  std::shared_ptr<BarSource> prev_;
};

}  // namespace pelmora::market
