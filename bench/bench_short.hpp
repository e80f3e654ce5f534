#pragma once
// The short mode every benchmark program also runs in (PELMORA_BENCH_SHORT=1,
// set by the CTest case `bench_short_<program>`): each case runs once or a few
// times, to prove that it still builds, runs and does what its name says. It
// measures nothing; figures come from a full run.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "base/env.hpp"

namespace pelmora::bench {

inline bool short_mode() { return base::env_is_one("PELMORA_BENCH_SHORT"); }

// The iterations of a case that fixes its count: `full` normally, at most
// `short_count` in the short mode.
inline benchmark::IterationCount iterations(benchmark::IterationCount full, benchmark::IterationCount short_count = 2) {
  return short_mode() ? std::min(full, short_count) : full;
}

// A size of a case's own work (connections, seconds of load, rows): `full`
// normally, `short_value` in the short mode.
template <class T>
T scaled(T full, T short_value) {
  return short_mode() ? short_value : full;
}

}  // namespace pelmora::bench
