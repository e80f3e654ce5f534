/*
 * Polls several quote sources side by side, merges what arrives in time into one composite quote
 * and hands it to readers, a journal and a ZeroMQ socket. Each cycle starts a thread per usable
 * source, waits a limited time, then updates the spread history and the anomaly circuit before it
 * stores the result. This state sits in a core that the feed, its loop and the pollers own
 * together, so a slow poller can end after its cycle or even after the feed. Cycles run on a
 * thread from start until stop.
 */
#include "bridge/tick_feed.hpp"

#include <zmq.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/bounded_journal.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"

namespace pelmora::bridge {

namespace {

constexpr std::size_t kSpreadHistoryLength = 100;
constexpr double kTickStopWaitS = 2.0;

std::string feed_now_iso() { return base::fmt_iso_utc(base::now()); }

// One cycle's poll: the quotes that came in time, and which pollers ended.
struct TickCycleSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::array<bool, 3> done{};
  std::vector<TickQuote> quotes;
  // Set when the cycle stops waiting. A poller that ends later sees it and leaves quotes alone,
  // though its health and metric are still recorded.
  bool closed = false;
};

}  // namespace

// ---- anomaly circuit ----

AnomalyCircuit::AnomalyCircuit(int trigger_threshold, double recovery_timeout_sec)
    : trigger_threshold_(trigger_threshold), recovery_timeout_sec_(recovery_timeout_sec) {}

// The count rises on each call, while the set holds a source once: three anomalies of one source
// give a count of 3 and one entry. That source is then left out of polling until record_recovery
// names it.
void AnomalyCircuit::record_anomaly(const std::string& source) {
  std::lock_guard lk(mu_);
  ++anomaly_count_;
  last_anomaly_ts_ = base::now_epoch();
  suppressed_.insert(source);
  if (anomaly_count_ >= trigger_threshold_) is_open_ = true;
}

// Takes one off the count only if the source was suppressed, so repeated calls for a healthy
// source change nothing there. Closing here needs both the timeout and a count under the
// threshold.
void AnomalyCircuit::record_recovery(const std::string& source) {
  std::lock_guard lk(mu_);
  if (suppressed_.erase(source) > 0) anomaly_count_ = std::max(0, anomaly_count_ - 1);
  if (is_open_ && base::now_epoch() - last_anomaly_ts_ > recovery_timeout_sec_ && anomaly_count_ < trigger_threshold_)
    is_open_ = false;
}

bool AnomalyCircuit::is_source_suppressed(const std::string& source) const {
  std::lock_guard lk(mu_);
  return suppressed_.count(source) > 0;
}

// Closes on time alone and leaves the count, so with the count still at the threshold the next
// anomaly opens the circuit again at once.
void AnomalyCircuit::check_recovery() {
  std::lock_guard lk(mu_);
  if (is_open_ && base::now_epoch() - last_anomaly_ts_ > recovery_timeout_sec_) is_open_ = false;
}

bool AnomalyCircuit::is_open() const {
  std::lock_guard lk(mu_);
  return is_open_;
}

int AnomalyCircuit::anomaly_count() const {
  std::lock_guard lk(mu_);
  return anomaly_count_;
}

double AnomalyCircuit::last_anomaly_ts() const {
  std::lock_guard lk(mu_);
  return last_anomaly_ts_;
}

std::set<std::string> AnomalyCircuit::suppressed_sources() const {
  std::lock_guard lk(mu_);
  return suppressed_;
}

std::string default_tick_zmq_address() {
  if (core::current_platform() == core::Platform::Windows) return "tcp://127.0.0.1:15555";
  if (auto dir = base::get_env_nonblank("XDG_RUNTIME_DIR")) return "ipc://" + *dir + "/tick_feed.ipc";
  return "ipc:///tmp/tick_feed.ipc";
}

// ---- the feed's shared state ----

struct TickFeedCore {
  TickFeedCore(int interval_ms, bool log_ticks_)
      : poll_interval_ms(interval_ms),
        log_ticks(log_ticks_),
        tick_journal(core::get_data_dir() / "ticks" / "tick_stream.ndjson", kTickJournalMaxBytes),
        metrics_journal(core::get_logs_dir() / "tick_feed_metrics.ndjson", kTickMetricsMaxBytes) {
    for (std::size_t i = 0; i < tick_sources().size(); ++i) {
      enabled[i] = source_enabled(tick_sources()[i]);
      health[i].name = std::string(tick_sources()[i].name);
    }
    const std::string quote_url = core::service_base_url("public_quote_base_url", core::kDefaultPublicQuoteBaseUrl);
    const std::string oanda_url = core::service_base_url("oanda_base_url", kDefaultOandaBaseUrl);
    // Index i means the same source in tick_sources, enabled, health, pollers and a slot's done,
    // so these three must stand in the order of tick_sources. The URLs are captured by value
    // because the pollers outlive the constructor.
    pollers[0] = [](int timeout) { return poll_mt5_quote(timeout); };
    pollers[1] = [quote_url](int timeout) { return poll_swissquote_quote_at(quote_url, timeout); };
    pollers[2] = [oanda_url](int timeout) { return poll_oanda_quote_at(oanda_url, timeout); };
  }

  void open_socket();
  void close_socket();
  void publish(const CompositeQuote& c);
  void poll_source(std::size_t i, const std::shared_ptr<TickCycleSlot>& slot);
  std::vector<TickQuote> poll_all(const std::shared_ptr<TickFeedCore>& self);
  void run_cycle(const std::shared_ptr<TickFeedCore>& self);
  void journal_metric(const std::string& source, double latency_ms, bool success);

  const int poll_interval_ms;
  const bool log_ticks;
  std::array<bool, 3> enabled{};
  std::array<std::function<std::optional<TickQuote>(int)>, 3> pollers;
  AnomalyCircuit circuit;

  mutable std::mutex mu;  // latest, health, spread history
  std::array<SourceHealth, 3> health;
  CompositeQuote latest;
  double latest_at = 0.0;
  std::deque<double> spread_history;

  base::BoundedJournal tick_journal;
  base::BoundedJournal metrics_journal;

  std::mutex loop_mu;
  std::condition_variable loop_cv;
  bool running = false;
  bool loop_done = true;
  std::thread loop;

  // ZeroMQ sockets must not be used by several threads at once; the loop publishes while another
  // thread may close, so each use takes this lock.
  std::mutex zmq_mu;
  void* zmq_ctx = nullptr;
  void* zmq_sock = nullptr;
};

void TickFeedCore::open_socket() {
  std::string value = base::to_lower(base::get_env("TICK_ZMQ_ENABLED").value_or("false"));
  // Letter case does not matter, but no other value, such as 1, turns publishing on.
  if (value != "true") return;
  std::string addr = base::get_env_nonblank("TICK_ZMQ_ADDR").value_or(default_tick_zmq_address());
  std::lock_guard lk(zmq_mu);
  zmq_ctx = zmq_ctx_new();
  if (zmq_ctx) zmq_sock = zmq_socket(zmq_ctx, ZMQ_PUB);
  if (zmq_sock) {
    // Without a linger of 0, zmq_ctx_term could wait on unsent messages.
    int linger = 0;
    zmq_setsockopt(zmq_sock, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(zmq_sock, addr.c_str()) == 0) return;
  }
  base::log_warning("tick feed: cannot publish on " + addr + " (" + zmq_strerror(zmq_errno()) +
                    "); the feed runs without publishing");
  // Also reached when only the context was made. The socket goes first, since zmq_ctx_term waits
  // until the context's sockets are closed.
  if (zmq_sock) zmq_close(zmq_sock);
  if (zmq_ctx) zmq_ctx_term(zmq_ctx);
  zmq_sock = nullptr;
  zmq_ctx = nullptr;
}

// Setting both to null makes a second call do nothing (stop runs again from the destructor) and
// lets a late cycle's publish return without sending.
void TickFeedCore::close_socket() {
  std::lock_guard lk(zmq_mu);
  if (zmq_sock) zmq_close(zmq_sock);
  if (zmq_ctx) zmq_ctx_term(zmq_ctx);
  zmq_sock = nullptr;
  zmq_ctx = nullptr;
}

void TickFeedCore::publish(const CompositeQuote& c) {
  std::lock_guard lk(zmq_mu);
  if (!zmq_sock) return;
  std::string msg = base::dump_line(Json{{"bid", c.bid},
                                         {"ask", c.ask},
                                         {"mid", c.mid},
                                         {"ts", c.ts},
                                         {"source", c.primary_source},
                                         {"confidence", c.confidence}});
  // Without blocking: a full send queue drops the message.
  zmq_send(zmq_sock, msg.data(), msg.size(), ZMQ_DONTWAIT);
}

void TickFeedCore::journal_metric(const std::string& source, double latency_ms, bool success) {
  metrics_journal.append(Json{{"ts", feed_now_iso()},
                              {"source", source},
                              {"latency_ms", base::round_half_even(latency_ms, 2)},
                              {"success", success},
                              {"status", success ? "ok" : "timeout"}});
}

// Runs on a detached thread of its own. The order matters: the quote, the health and the metric
// come first and done last, because the cycle goes on at done and then reads both the quotes and
// the failure counts. mu and slot->mu are taken in turn, never together.
void TickFeedCore::poll_source(std::size_t i, const std::shared_ptr<TickCycleSlot>& slot) {
  const TickSource& src = tick_sources()[i];
  std::optional<TickQuote> q;
  double latency = 0.0;
  try {
    const double t0 = base::monotonic();
    q = pollers[i](src.timeout_ms);
    latency = (base::monotonic() - t0) * 1000.0;
  } catch (const std::exception& e) {
    q.reset();  // pollers do not throw; one that does counts as a failed poll
    base::log_warning(std::string("tick feed: poller ") + std::string(src.name) + " failed: " + e.what());
  }
  if (q) {
    q->latency_ms = latency;
    {
      std::lock_guard lk(slot->mu);
      if (!slot->closed) slot->quotes.push_back(*q);
    }
    {
      std::lock_guard lk(mu);
      health[i].record_success(latency);
      health[i].last_quote = *q;
    }
    journal_metric(health[i].name, latency, true);
  } else {
    {
      std::lock_guard lk(mu);
      health[i].record_failure();
    }
    // A failed poll is written as timeout whatever its cause, with a latency of 0.
    journal_metric(health[i].name, 0.0, false);
  }
  {
    std::lock_guard lk(slot->mu);
    slot->done[i] = true;
  }
  slot->cv.notify_all();
}

std::vector<TickQuote> TickFeedCore::poll_all(const std::shared_ptr<TickFeedCore>& self) {
  auto slot = std::make_shared<TickCycleSlot>();
  for (std::size_t i = 0; i < tick_sources().size(); ++i) {
    if (!enabled[i] || circuit.is_source_suppressed(health[i].name)) {
      slot->done[i] = true;
      continue;
    }
    try {
      // The thread keeps the feed and the slot alive: a poller that ends after
      // the wait still records its health and metric.
      std::thread([self, slot, i] { self->poll_source(i, slot); }).detach();
    } catch (const std::system_error& e) {
      // The feed runs on with the pollers it could start.
      slot->done[i] = true;
      base::log_warning(std::string("tick feed: cannot start a poller thread: ") + e.what());
    }
  }
  std::unique_lock lk(slot->mu);
  // Each source gets its own wait in turn, so three that hang can hold the cycle for three times
  // kSlowSourceWaitS; one already done costs nothing, as the condition is tested first.
  for (std::size_t i = 0; i < slot->done.size(); ++i)
    slot->cv.wait_for(lk, std::chrono::duration<double>(kSlowSourceWaitS), [&] { return slot->done[i]; });
  slot->closed = true;
  return slot->quotes;
}

void TickFeedCore::run_cycle(const std::shared_ptr<TickFeedCore>& self) {
  std::vector<TickQuote> quotes = poll_all(self);
  // With no quote the latest composite stays with its old ts, and the history and the circuit are
  // left untouched.
  if (quotes.empty()) return;
  CompositeQuote c = compute_composite(quotes);
  if (c.spread > 0) {
    double mean = 0.0;
    {
      std::lock_guard lk(mu);
      // The new spread is part of the mean it is judged by: nine of 20 and then one of 120 give a
      // mean of 30, so it counts as four times normal, not six. Spreads of 0 or less never get in.
      spread_history.push_back(c.spread);
      while (spread_history.size() > kSpreadHistoryLength) spread_history.pop_front();
      for (double s : spread_history) mean += s;
      mean /= static_cast<double>(spread_history.size());
    }
    if (c.spread > kSpreadSpikeMultiplier * mean) {
      c.spread_anomaly = true;
      circuit.record_anomaly(c.primary_source);
    }
  }
  if (c.price_gap_detected) circuit.record_anomaly("cross_source_gap");
  circuit.check_recovery();
  // Names are gathered under mu and reported after it is released, so the circuit's lock is never
  // taken while mu is held; get_feed_status keeps to this too.
  std::vector<std::string> recovered;
  {
    std::lock_guard lk(mu);
    for (const auto& h : health)
      if (h.consecutive_failures == 0) recovered.push_back(h.name);
  }
  for (const auto& name : recovered) circuit.record_recovery(name);
  {
    std::lock_guard lk(mu);
    // Stored once the anomaly flag is final, so a reader never gets a half-judged quote. Journal
    // and publishing follow outside mu, so they do not hold up readers.
    latest = c;
    latest_at = base::now_epoch();
  }
  if (log_ticks) {
    tick_journal.append(Json{{"ts", c.ts_iso},
                             {"ts_unix", c.ts},
                             {"symbol", "XAUUSD"},
                             {"bid", c.bid},
                             {"ask", c.ask},
                             {"spread", c.spread},
                             {"mid", c.mid},
                             {"primary_source", c.primary_source},
                             {"sources_used", c.sources_used},
                             {"confidence", c.confidence},
                             {"spread_anomaly", c.spread_anomaly},
                             {"price_gap", c.price_gap_detected},
                             {"outlier_rejected", c.outlier_rejected}});
  }
  publish(c);
}

// ---- feed ----

TickFeed::TickFeed(int poll_interval_ms, int /*max_sources*/, bool log_ticks)
    : core_(std::make_shared<TickFeedCore>(poll_interval_ms, log_ticks)) {
  core_->open_socket();
}

// The loop owns a share of the core, so without the stop it would go on polling after the feed is
// gone.
TickFeed::~TickFeed() { stop(); }

void TickFeed::start() {
  std::lock_guard lk(core_->loop_mu);
  if (core_->running) return;
  if (core_->loop.joinable()) core_->loop.join();  // a loop that ended after an earlier stop
  core_->running = true;
  core_->loop_done = false;
  // The thread holds the core and not this, which may be destroyed while a slow cycle runs on.
  std::shared_ptr<TickFeedCore> core = core_;
  core_->loop = std::thread([core] {
    while (true) {
      {
        std::lock_guard lk(core->loop_mu);
        if (!core->running) break;
      }
      // Taken before the cycle, so the interval runs from start to start: at 500 ms a cycle of 120
      // ms is followed by 380 ms of waiting, and one longer than 500 ms by none.
      const auto t0 = std::chrono::steady_clock::now();
      try {
        core->run_cycle(core);
      } catch (const std::exception& e) {
        // One bad cycle must not end the feed; the next cycle tries again.
        base::log_warning(std::string("tick feed: cycle failed: ") + e.what());
      }
      // The loop paces itself in real time and wakes at once when stopped.
      const auto due = t0 + std::chrono::milliseconds(core->poll_interval_ms);
      std::unique_lock lk(core->loop_mu);
      core->loop_cv.wait_until(lk, due, [&] { return !core->running; });
    }
    {
      std::lock_guard lk(core->loop_mu);
      // std::thread has no join with a time limit; stop waits for this flag instead.
      core->loop_done = true;
    }
    core->loop_cv.notify_all();
  });
}

void TickFeed::stop() {
  std::thread loop;
  {
    std::unique_lock lk(core_->loop_mu);
    // Changed under the lock that the loop holds when it tests the flag, so the wake-up cannot
    // slip in between its test and its wait.
    core_->running = false;
    core_->loop_cv.notify_all();
    if (core_->loop.joinable()) {
      bool ended = core_->loop_cv.wait_for(lk, std::chrono::duration<double>(kTickStopWaitS),
                                           [&] { return core_->loop_done; });
      // Moved out of the core because a detached loop may be the core's last owner: destroying a
      // std::thread that is still joinable ends the program.
      loop = std::move(core_->loop);
      if (!ended) {
        // A cycle still waiting on a slow source: the thread holds the core
        // and ends by itself.
        loop.detach();
      }
    }
  }
  if (loop.joinable()) loop.join();
  core_->close_socket();
}

bool TickFeed::is_running() const {
  std::lock_guard lk(core_->loop_mu);
  return core_->running;
}

void TickFeed::run_cycle() { core_->run_cycle(core_); }

CompositeQuote TickFeed::get_quote() const {
  std::lock_guard lk(core_->mu);
  return core_->latest;
}

Json TickFeed::get_feed_status() const {
  const bool running = is_running();
  const auto suppressed = core_->circuit.suppressed_sources();
  Json status = Json::object();
  status["ts"] = feed_now_iso();
  status["poll_interval_ms"] = core_->poll_interval_ms;
  status["is_running"] = running;
  status["circuit_open"] = core_->circuit.is_open();
  status["suppressed_sources"] = Json(std::vector<std::string>(suppressed.begin(), suppressed.end()));
  std::lock_guard lk(core_->mu);
  // With spreads of 20, 22 and 24 this becomes 22.0; kNormalSpread stands only while the history
  // is empty.
  double normal = kNormalSpread;
  if (!core_->spread_history.empty()) {
    double sum = 0.0;
    for (double s : core_->spread_history) sum += s;
    normal = base::round_half_even(sum / static_cast<double>(core_->spread_history.size()), 2);
  }
  status["normal_spread"] = normal;
  const CompositeQuote& c = core_->latest;
  status["composite"] = Json{{"bid", c.bid},
                             {"ask", c.ask},
                             {"mid", c.mid},
                             {"spread", c.spread},
                             {"spread_anomaly", c.spread_anomaly},
                             {"primary_source", c.primary_source},
                             {"sources_used", c.sources_used},
                             {"confidence", c.confidence},
                             {"ts_iso", c.ts_iso}};
  Json sources = Json::object();
  for (const auto& h : core_->health) {
    sources[h.name] = Json{{"reliability", base::round_half_even(h.reliability, 4)},
                           {"status", to_text(h.status)},
                           {"avg_latency_ms", base::round_half_even(h.avg_latency_ms, 2)},
                           {"consecutive_failures", h.consecutive_failures},
                           {"total_polls", h.total_polls},
                           {"total_success", h.total_success},
                           {"last_success_ts", h.last_success},
                           {"is_suppressed", suppressed.count(h.name) > 0}};
  }
  status["sources"] = sources;
  return status;
}

AnomalyCircuit& TickFeed::circuit() { return core_->circuit; }

std::vector<SourceHealth> TickFeed::source_health() const {
  std::lock_guard lk(core_->mu);
  return std::vector<SourceHealth>(core_->health.begin(), core_->health.end());
}

bool TickFeed::publishing() const {
  std::lock_guard lk(core_->zmq_mu);
  return core_->zmq_sock != nullptr;
}

int TickFeed::poll_interval_ms() const { return core_->poll_interval_ms; }

// ---- process-wide feed ----

namespace {
std::mutex g_feed_mu;
std::unique_ptr<TickFeed> g_feed;
}  // namespace

// The interval counts only on the call that creates the feed; later calls get the existing one
// whatever they pass.
TickFeed& get_tick_feed(int poll_interval_ms) {
  std::lock_guard lk(g_feed_mu);
  if (!g_feed) {
    g_feed = std::make_unique<TickFeed>(poll_interval_ms);
    g_feed->start();
  }
  return *g_feed;
}

// Does not create the feed: until get_tick_feed has run, the answer is a default quote.
CompositeQuote get_composite_quote() {
  std::lock_guard lk(g_feed_mu);
  return g_feed ? g_feed->get_quote() : CompositeQuote{};
}

// Without a feed is_running is the only key, so callers cannot count on the others.
Json get_feed_status() {
  std::lock_guard lk(g_feed_mu);
  return g_feed ? g_feed->get_feed_status() : Json{{"is_running", false}};
}

}  // namespace pelmora::bridge
