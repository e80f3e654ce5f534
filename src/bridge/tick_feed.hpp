#pragma once
// The tick feed runner (tool `tick_feed`): a background loop that polls the
// enabled quote sources in parallel every cycle, builds the composite quote,
// watches the composite spread and cross-source gaps with an anomaly
// circuit, keeps the latest composite for readers in the same process,
// appends the tick and poll-metric journals and, when switched on,
// publishes every composite on a ZeroMQ publish socket.
//
// Journals (one JSON object per line): `<data>/ticks/tick_stream.ndjson`
// (one line per composite) and `<logs>/tick_feed_metrics.ndjson` (one line
// per source poll), both of the storage root. At 20 cycles a second they
// would grow by millions of lines a day, so each is kept to a size: past
// kTickJournalMaxBytes (kTickMetricsMaxBytes) the file becomes `<name>.1`,
// replacing the previous one, and a new file begins. Failed writes are
// skipped.
//
// Settings (environment, read when a feed is constructed): TICK_SOURCE_MT5,
// TICK_SOURCE_SWISSQUOTE, TICK_SOURCE_OANDA (see tick_quotes.hpp),
// TICK_ZMQ_ENABLED ("true" in any case switches publishing on) and
// TICK_ZMQ_ADDR (default `ipc://$XDG_RUNTIME_DIR/tick_feed.ipc` where that
// folder is set, so other users of the machine cannot connect, else
// `ipc:///tmp/tick_feed.ipc`; `tcp://127.0.0.1:15555` on Windows). A socket
// that cannot be bound leaves the feed running without publishing.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bridge/tick_quotes.hpp"

namespace pelmora::bridge {

inline constexpr std::uintmax_t kTickJournalMaxBytes = 100u << 20;
inline constexpr std::uintmax_t kTickMetricsMaxBytes = 50u << 20;
inline constexpr double kSlowSourceWaitS = 1.0;

// Suppresses sources whose quotes look anomalous and opens when anomalies
// pile up. The open circuit is reported only; it stops nothing.
class AnomalyCircuit {
 public:
  explicit AnomalyCircuit(int trigger_threshold = 3, double recovery_timeout_sec = 30.0);

  // count + 1, time noted, the name suppressed; opens at the threshold.
  void record_anomaly(const std::string& source);
  // A suppressed name is released (count − 1, not below 0); then an open
  // circuit closes when more than the recovery time passed since the last
  // anomaly and the count is below the threshold.
  void record_recovery(const std::string& source);
  bool is_source_suppressed(const std::string& source) const;
  // An open circuit closes once more than the recovery time passed since
  // the last anomaly, whatever the count.
  void check_recovery();

  bool is_open() const;
  int anomaly_count() const;
  double last_anomaly_ts() const;
  std::set<std::string> suppressed_sources() const;

 private:
  mutable std::mutex mu_;
  int trigger_threshold_;
  double recovery_timeout_sec_;
  int anomaly_count_ = 0;
  double last_anomaly_ts_ = 0.0;
  bool is_open_ = false;
  std::set<std::string> suppressed_;
};

// The ZeroMQ address the feed binds by default.
std::string default_tick_zmq_address();

// The feed's polling, journals, socket and latest composite; shared with its
// loop and poller threads.
struct TickFeedCore;

class TickFeed {
 public:
  // `max_sources` is accepted and has no effect.
  explicit TickFeed(int poll_interval_ms = 50, int max_sources = 3, bool log_ticks = true);
  ~TickFeed();
  TickFeed(const TickFeed&) = delete;
  TickFeed& operator=(const TickFeed&) = delete;

  // Starts the loop on a background thread; nothing when running.
  void start();
  // Ends the loop (waiting up to 2 s for it) and closes the publish socket
  // for good: a feed started again does not publish.
  void stop();
  bool is_running() const;

  // One cycle as the loop runs it: poll the enabled, unsuppressed sources
  // in parallel (waiting up to 1 s for each), build and check the
  // composite, store, journal and publish it. A cycle without any quote
  // changes nothing.
  void run_cycle();

  // A copy of the latest composite (the empty composite before the first).
  CompositeQuote get_quote() const;
  // {ts, poll_interval_ms, is_running, circuit_open, suppressed_sources,
  // normal_spread, composite, sources}.
  Json get_feed_status() const;

  AnomalyCircuit& circuit();
  std::vector<SourceHealth> source_health() const;
  bool publishing() const;
  int poll_interval_ms() const;

 private:
  std::shared_ptr<TickFeedCore> core_;
};

// The process-wide feed, created and started on the first call; later calls
// return it and their interval is ignored.
TickFeed& get_tick_feed(int poll_interval_ms = 50);
// The process-wide feed's latest composite; the empty composite when none
// exists (this does not create one).
CompositeQuote get_composite_quote();
// The process-wide feed's status; {is_running: false} when none exists.
Json get_feed_status();

// Tool `tick_feed` ("Multi-source tick feed"): `--poll-ms N` (50),
// `--status`, `--test-sources`. Without either it runs its own feed and
// prints the composite once a second until `stop` answers true. args[0] is
// the tool's path.
int tick_feed_tool_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                       const std::function<bool()>& stop);
int tick_feed_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::bridge
