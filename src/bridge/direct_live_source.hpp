#pragma once
// The market source of `--source mt5`: quote, symbol properties, account and
// the last 220 bars straight from the terminal's programming interface, in
// the shape of the advisor source's market snapshot, with its own fallback
// trade plan.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/terminal.hpp"

namespace pelmora::bridge {

inline constexpr int MT5_LIVE_BAR_COUNT = 220;
inline constexpr std::size_t MT5_LIVE_MIN_BARS = 40;

// TIMEFRAME_M1 ... TIMEFRAME_D1 for M1, M5, M15, M30, H1, H4, D1 (any case);
// TIMEFRAME_M5 for any other name.
int live_timeframe_code(const std::string& timeframe, const platform::Terminal& mt5);

class MT5LiveSource {
 public:
  MT5LiveSource(std::string symbol, std::string timeframe);

  // Loads the interface and initialises it; false when the interface is
  // missing or the terminal does not answer.
  bool connect();
  void close();
  // The market snapshot, or absent when not connected, when any answer of
  // the terminal is missing, or with fewer than 40 bars.
  std::optional<Json> snapshot();

  const std::string& symbol() const { return symbol_; }
  const std::string& timeframe() const { return timeframe_; }
  bool connected() const { return handle_ != nullptr; }

 private:
  std::string symbol_;
  std::string timeframe_;
  std::shared_ptr<platform::Terminal> handle_;
};

// The fallback plan from closes, highs and lows (oldest first). `point` is
// the symbol's price step (0.01 stands in for 0).
Json mt5_live_trade_plan(const std::string& symbol, const std::string& timeframe, const std::vector<double>& closes,
                         const std::vector<double>& highs, const std::vector<double>& lows, double bid, double ask,
                         double point);

}  // namespace pelmora::bridge
