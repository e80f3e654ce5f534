#pragma once
// The daemon's live market source: the expert advisor's bridge files
// (`ea_feed`) or the terminal's programming interface (`mt5`), behind one
// interface so the poll loop and the cycle need not know which.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "routing/cycle_records.hpp"

namespace pelmora::pipeline {

class LiveSource {
 public:
  virtual ~LiveSource() = default;
  // True when the source can deliver snapshots.
  virtual bool connect() = 0;
  // The current market snapshot, or absent when none is available.
  virtual std::optional<Json> snapshot() = 0;
  // The same as the cycle's record. By default snapshot() taken whole; a
  // source may hand its bars over already in the cycle's clean form (see
  // routing::_normalize_pipeline_bars), read where it holds them, and then
  // only the newest `newest_bars` of them. A cycle that keeps no more than
  // that many (and needs no more than that many at least) settles to the
  // same bars either way.
  virtual std::optional<routing::MarketSnapshot> market_snapshot(std::size_t newest_bars);
  virtual void close() = 0;
  virtual std::string symbol() const = 0;
  virtual void set_symbol(const std::string& symbol) = 0;
};

// `ea_feed`: the advisor's snapshot files, searched under the terminal's
// common files folder and the runtime root.
std::unique_ptr<LiveSource> make_ea_feed_source(const std::string& symbol, const std::string& timeframe,
                                                const std::filesystem::path& project_root);
// `mt5`: the terminal's programming interface (unavailable on this machine,
// so its connect fails).
std::unique_ptr<LiveSource> make_mt5_source(const std::string& symbol, const std::string& timeframe);

}  // namespace pelmora::pipeline
