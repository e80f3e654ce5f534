#pragma once
// Bars for the training suites: a seeded walk of five-minute gold bars made
// of alternating stretches (a trend up, a range, a trend down, a range), and
// the public history service's chart answer for a table.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "evolution/offline_backtest.hpp"

namespace pelmora::evolution::fixture {

inline constexpr long long kFirstBarEpoch = 1'790'000'000;
inline constexpr std::size_t kStretch = 600;

inline BarTable walk_bars(std::size_t n, std::uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  BarTable t;
  double price = 2000.0, anchor = price;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t stretch = i / kStretch;
    if (i % kStretch == 0) anchor = price;
    double drift = 0.0;
    if (stretch % 4 == 0) drift = 0.45;
    else if (stretch % 4 == 2) drift = -0.45;
    else drift = -0.05 * (price - anchor);
    const double open = price;
    const double close = base::round_half_even(price + drift + (uniform() - 0.5) * 4.0, 2);
    const double high = base::round_half_even(std::max(open, close) + uniform() * 1.5, 2);
    const double low = base::round_half_even(std::min(open, close) - uniform() * 1.5, 2);
    t.push(base::fmt_utc(base::from_epoch(static_cast<double>(kFirstBarEpoch + static_cast<long long>(i) * 300)),
                         "%Y-%m-%d %H:%M:%S+00:00"),
           open, high, low, close);
    price = close;
  }
  return t;
}

// The chart answer of the public history service for these bars.
inline std::string chart_answer(const BarTable& bars) {
  Json times = Json::array(), open = Json::array(), high = Json::array(), low = Json::array(), close = Json::array(),
       volume = Json::array();
  for (std::size_t i = 0; i < bars.size(); ++i) {
    times.push_back(kFirstBarEpoch + static_cast<long long>(i) * 300);
    open.push_back(bars.open[i]);
    high.push_back(bars.high[i]);
    low.push_back(bars.low[i]);
    close.push_back(bars.close[i]);
    volume.push_back(100);
  }
  Json quote{{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}};
  Json result{{"timestamp", times}, {"indicators", {{"quote", Json::array({quote})}}}};
  return Json{{"chart", {{"result", Json::array({result})}, {"error", nullptr}}}}.dump();
}

// A chart answer without rows.
inline std::string empty_chart_answer() {
  return Json{{"chart", {{"result", Json::array()}, {"error", nullptr}}}}.dump();
}

// Replaces the rename step of every whole-file write while it lives.
struct RenameHookGuard {
  explicit RenameHookGuard(base::RenameHook hook) { base::set_atomic_rename_hook(std::move(hook)); }
  ~RenameHookGuard() { base::set_atomic_rename_hook(nullptr); }
  RenameHookGuard(const RenameHookGuard&) = delete;
  RenameHookGuard& operator=(const RenameHookGuard&) = delete;
};

// Renames as the writer would; 0 or the errno value.
inline int plain_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace pelmora::evolution::fixture
