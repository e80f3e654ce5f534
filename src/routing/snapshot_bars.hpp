#pragma once
// The cycle's bars and two small plan adjustments made with them.
//
// Every stage of a decision cycle works on the market snapshot's `bars`: a
// clean list of {time, open, high, low, close, tick_volume}, oldest first,
// backfilled from the snapshot's market block or the bridge's bar reader
// when the snapshot itself holds too few, and emptied rather than left stale.
// The dashboard's fixed stop-loss and take-profit distances (`sl_pips`,
// `tp_pips`) rewrite the base OPEN plan; the verification features get the
// EMA, RSI and ADX readings they lack from the same bars.

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bar_fields.hpp"
#include "base/json.hpp"
#include "routing/cycle_records.hpp"

namespace pelmora::routing {

// The bar reader behind the backfill: (count, timeframe, symbol) -> bar
// maps. It may wait for the advisor (up to 15 s), so it is asked only when
// the snapshot and its market block both fall short. Tests replace it;
// nullptr restores the bridge's reader.
using SnapshotBarReader = std::function<Json(int count, const std::string& timeframe, const std::string& symbol)>;
void set_snapshot_bar_reader(SnapshotBarReader reader);

// Normalised, time-ordered bars; empty for anything that is not a list.
Json _normalize_pipeline_bars(const Json& raw_bars);
// The same of a list's bar fields as they were read (base::raw_bars_of of
// the list gives what the list gives), or only its newest `newest` bars:
// the tail of that list, the older maps never made.
Json _normalize_pipeline_bars(std::span<const base::RawBar> raw_bars,
                              std::size_t newest = std::numeric_limits<std::size_t>::max());

// What one call of the form below made, kept by its caller for the next
// call on the same source: an item equal bit for bit to the kept item at its
// place (with the same time carried over from the items before it) gives
// its kept row, and a row equal bit for bit to a kept one gives its kept map
// instead of one made anew. The maps a call makes are handed out (not
// copied); the holder of the list puts it back into `hand_back` when done
// with it (a MarketSnapshot does so when it ends), and the next call takes
// each map of it that is still, bit for bit, the map of its kept row (a map
// anybody changed meanwhile is freed, and made anew). It holds one call's
// items and rows, and one list handed back, at most, each replaced whole by
// the next call.
struct NormalizedBarsMemo {
  struct Row {
    long long time = 0;
    double open = 0, high = 0, low = 0, close = 0, volume = 0;
  };
  struct Item {
    base::RawBar bar;
    long long clock_before = 0;  // the time carried into this item
    long long clock_after = 0;
    bool usable = false;
    Row row;
  };
  std::vector<Item> items;  // the last call's items, in their order
  struct Record {
    Row row;
    Json map;  // null while the list holding it is out
  };
  std::vector<Record> records;  // the last call's rows, in time order
  std::shared_ptr<BarsHandBack> hand_back = std::make_shared<BarsHandBack>();
};
// The list form with such a memo: the same bars as without it.
Json _normalize_pipeline_bars(std::span<const base::RawBar> raw_bars, std::size_t newest, NormalizedBarsMemo& memo);

// At most `preferred_count` of the newest usable bars; the chosen full list
// is stored as the snapshot's `bars` (with `_bars_source` when it came from
// a fallback). Never throws for bad data.
Json _ensure_snapshot_bars(Json& mt5_snapshot, const std::string& symbol = "XAUUSD", int min_count = 50,
                           int preferred_count = 160);

// The same choice of bars stored as the snapshot's `bars`, without the tail
// (for a reader that reads the snapshot's list itself).
void _settle_snapshot_bars(Json& mt5_snapshot, const std::string& symbol = "XAUUSD", int min_count = 50,
                           int preferred_count = 160);

// The same choice, then the snapshot's `bars` cut to the newest
// `preferred_count` in place: afterwards `mt5_snapshot["bars"]` equals what
// `_ensure_snapshot_bars` returns.
void _keep_snapshot_bars_tail(Json& mt5_snapshot, const std::string& symbol = "XAUUSD", int min_count = 50,
                              int preferred_count = 160);

// Rewrites the stop-loss and take-profit of the request's OPEN plan (in the
// request and the snapshot alike) from the dashboard's pip distances.
void _apply_panel_sltp_to_ai_plan(Json& mt5_snapshot, Json& engine_request);

// Fills the missing or null `ema9`, `ema21`, `rsi14` and `adx14` of the
// verification features from the cycle's bars; returns the features.
Json& _hydrate_llm_verification_indicators(Json& mt5_snapshot, const std::string& symbol, Json& features);

}  // namespace pelmora::routing
