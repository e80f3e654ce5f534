#pragma once
// The terminal data hub: the process-wide cached reader of the advisor's
// status file `<bridge folder>/terminal_status.json` (or
// `market_snapshot.json` when the status file is missing). One read per
// 2 s for all callers while the file is readable; it never reports an error
// of its own (no content shows as empty results).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::bridge {

struct HubPrice {
  std::optional<double> bid, ask, spread;
  std::string source;  // "mt5", or "error" with every other field absent
  std::optional<double> age;
};

class MT5DataHub {
 public:
  static constexpr double kTtlSeconds = 2.0;
  static constexpr double kConnectedSeconds = 120.0;

  // The status file exists and was modified less than 120 s ago (no cache).
  bool is_connected() const;
  // Root bid and ask of the content; spread ask − bid (5 decimals); age from
  // `_ts`, else from the cache time, at most 999 s.
  HubPrice get_price();
  // The content's `symbol`, trimmed and upper-cased; XAUUSD without one.
  std::string get_symbol();
  // `positions_all` when that key is present, else `positions`; empty list
  // when not a list.
  Json get_positions();
  // {login, equity}: the content's account as text ("0" when absent or
  // empty; the `login` of an account map), equity asked from the terminal
  // (0.0 when it cannot answer). No content: an empty map.
  Json get_account();
  // The last `count` (at least 1) of the content's `bars`.
  Json get_bars(int count = 200);
  Json get_instruments();
  // Reads the file at once, ignoring the time-to-live.
  Json refresh();

  // How many times the file was read (tests).
  int file_reads() const { return reads_; }
  // Empties the cache (tests).
  void reset();

 private:
  std::optional<Json> read_snapshot();
  // The content as last read, shared with the callers reading it (never
  // changed once read; a new read replaces it whole).
  std::shared_ptr<const Json> cached_snapshot(bool force);

  std::mutex mu_;
  std::shared_ptr<const Json> cache_ = std::make_shared<const Json>(Json::object());
  double cache_time_ = 0.0;
  int reads_ = 0;
};

// The process's one hub.
MT5DataHub& hub();

}  // namespace pelmora::bridge
