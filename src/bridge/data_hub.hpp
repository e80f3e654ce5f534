#pragma once
// The terminal data hub: the process-wide cached reader of the advisor's
// status file `<bridge folder>/terminal_status.json` (or
// `market_snapshot.json` when the status file is missing). One read per
// 2 s for all callers while the file is readable; it never reports an error
// of its own (no content shows as empty results). A read builds only the
// quote's members (`bid`, `ask`, `_ts`), which the exit pass asks for every
// tick; the whole content is built from the same bytes when a caller first
// asks for more.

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
  // One read of the file: its bytes, the quote's members and, once asked
  // for, the whole content.
  struct Reading {
    std::string bytes;
    Json quote = Json::object();
    std::shared_ptr<const Json> whole;
  };
  // A read of the file; null when it is missing, no JSON, no map or an
  // empty map.
  std::shared_ptr<Reading> read_snapshot();
  // The reading as last read (read again past the time-to-live or when
  // forced); null without content.
  std::shared_ptr<Reading> cached_reading(bool force);
  // The content as last read, shared with the callers reading it (never
  // changed once read; a new read replaces it whole).
  std::shared_ptr<const Json> cached_snapshot(bool force);

  std::mutex mu_;
  std::shared_ptr<Reading> cache_;
  double cache_time_ = 0.0;
  int reads_ = 0;
};

// The process's one hub.
MT5DataHub& hub();

}  // namespace pelmora::bridge
