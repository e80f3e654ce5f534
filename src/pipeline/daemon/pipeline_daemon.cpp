#include "pipeline/daemon/pipeline_daemon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/free_memory.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/process_exit.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "base/write_failure.hpp"
#include "core/advisor_presence.hpp"
#include "core/app_paths.hpp"
#include "core/blackboard.hpp"
#include "core/daemon_log.hpp"
#include "core/entry_pause.hpp"
#include "core/learning_store.hpp"
#include "core/mt5_discovery.hpp"
#include "core/trading_types.hpp"
#include "pipeline/daemon/exit_monitor.hpp"
#include "pipeline/daemon/housekeeping.hpp"
#include "pipeline/pipeline_main.hpp"
#include "positions/close_completion.hpp"
#include "positions/field_readers.hpp"
#include "positions/report_consumer.hpp"
#include "positions/terminal_deals.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRetryableLiveSourceErrors[] = {"LIVE_SOURCE_SNAPSHOT_UNAVAILABLE",
                                                           "LIVE_SOURCE_NOT_CONNECTED"};

int g_pipeline_lock_fd = -1;
TickCounters g_daemon_ticks;

// A symbol from a file we do not control, or "" when it is absent or cannot
// name a file.
std::string daemon_clean_symbol(const Json& value) {
  if (!value.is_string()) return {};
  std::string symbol = base::to_upper(base::trim(value.get_ref<const std::string&>()));
  return base::is_safe_name(symbol) ? symbol : std::string();
}

std::optional<Json> daemon_read_outside_json(const fs::path& path) {
  auto read = base::read_bounded_json(path, base::JsonLimits{}, base::LenientOptions{});
  return read.value;
}

fs::path daemon_expand_home(const std::string& raw) {
  if (raw == "~" || base::starts_with_ci(raw, "~/")) return fs::path(base::home_dir()) / raw.substr(raw.size() > 1 ? 2 : 1);
  return fs::path(raw);
}

double daemon_mtime(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return 0.0;
  return std::chrono::duration<double>(fs::file_time_type::clock::to_sys(t).time_since_epoch()).count();
}

// The daemon's resources for its life: the live source and the lock.
class DaemonResources {
 public:
  explicit DaemonResources(std::unique_ptr<LiveSource> live) : live_(std::move(live)) {}
  ~DaemonResources() { release(); }
  DaemonResources(const DaemonResources&) = delete;
  DaemonResources& operator=(const DaemonResources&) = delete;
  LiveSource* live() const { return live_.get(); }
  void hold_lock(std::optional<int> fd) { lock_fd_ = fd; }
  void release() {
    if (live_) {
      try {
        live_->close();
      } catch (const std::exception& e) {
        // Closing is the last act of an ending daemon; nothing is left to protect.
        base::log_warning_once(std::string("[pipeline] live source close failed: ") + e.what());
      }
      live_.reset();
    }
    // Only the lock this daemon took.
    if (lock_fd_ && *lock_fd_ == g_pipeline_lock_fd) _release_pipeline_singleton_lock();
    lock_fd_.reset();
  }

 private:
  std::unique_ptr<LiveSource> live_;
  std::optional<int> lock_fd_;
};

void count_daemon_tick(const DaemonRun& run, const DaemonServices& services) {
  ++g_daemon_ticks.cleanup;
  ++g_daemon_ticks.macro_refresh;
  ++g_daemon_ticks.macro_event_scan;
  if (g_daemon_ticks.cleanup >= kCleanupInterval) {
    services.log_cleanup(run.project_root);
    g_daemon_ticks.cleanup = 0;
  }
  if (g_daemon_ticks.macro_refresh >= kMacroRefreshInterval) {
    services.macro_refresh(run.project_root);
    g_daemon_ticks.macro_refresh = 0;
  }
  if (g_daemon_ticks.macro_event_scan >= kMacroEventScanInterval) {
    services.macro_event_scan(run.project_root, run.symbol);
    g_daemon_ticks.macro_event_scan = 0;
  }
}

std::string ticket_list(const std::vector<long long>& tickets) {
  std::vector<std::string> words;
  for (long long t : tickets) words.push_back(std::to_string(t));
  return base::join(words, ", ");
}

// Close requests for every position of the trader state; then the terminal's
// own position list must come back empty. The marker goes only then: a close
// not written, an advisor that does not answer or a position still listed
// keeps it, and the message says what is still open. The daemon ends either
// way.
[[noreturn]] void engage_kill_switch(const DaemonServices& services,
                                     DaemonResources& resources, const fs::path& marker) {
  const Json state = services.load_state();
  std::vector<std::string> failed;
  std::size_t written = 0;
  if (const Json* positions = base::json_find(state, "positions_all"); positions && positions->is_array()) {
    for (const auto& position : *positions) {
      const Json& pos = position.is_object() ? position : Json::object();
      double volume = positions::field_number_or(pos, "volume", 0.0);
      if (!(volume > 0)) volume = 0.01;
      const long long ticket = positions::field_whole(pos, "ticket");  // 0 when missing or out of range
      positions::TradeRequest close;
      close.action = to_text(Action::close);
      close.side = to_text(side_from_text(base::json_upper_or(pos, "side")) == Side::buy ? Side::sell : Side::buy);
      close.vol = volume;
      close.decision_id = "kill_switch_" + std::to_string(ticket);
      close.ticket = ticket;
      if (positions::write_trade_request(close)) ++written;
      else failed.push_back(std::to_string(ticket));
    }
  }
  const std::string kept = "; " + marker.string() + " kept for the next start — pipeline halted";
  if (!failed.empty()) {
    resources.release();
    throw base::ExitRequest(1, "Kill-switch: close request not written for ticket(s) " + base::join(failed, ", ") +
                                   kept);
  }
  // The terminal's list decides: the positions must be gone, not just asked
  // to go.
  const positions::FlatCheck check =
      positions::wait_until_flat(services.position_view, kKillSwitchConfirmSeconds, kKillSwitchConfirmPollSeconds);
  resources.release();
  if (!check.readable) {
    throw base::ExitRequest(1, "Kill-switch: " + std::to_string(written) +
                                   " close request(s) written, but the terminal's position list cannot be read (" +
                                   check.why + ")" + kept);
  }
  if (!check.flat) {
    throw base::ExitRequest(1, "Kill-switch: " + std::to_string(written) + " close request(s) written, but " +
                                   std::to_string(check.open.size()) + " position(s) still open (ticket(s) " +
                                   ticket_list(check.open) + "): " + check.why + kept);
  }
  std::error_code ec;
  fs::remove(marker, ec);
  throw base::ExitRequest(1, std::string(kKillSwitchMessage));
}

std::unique_ptr<LiveSource> connect_live_source(DaemonRun& run, const DaemonServices& services) {
  if (run.source == "file") return nullptr;
  if (run.source == "mt5") {
    // The terminal source trades XAUUSD when no symbol was learned.
    DaemonRun terminal_run = run;
    if (terminal_run.symbol.empty()) terminal_run.symbol = "XAUUSD";
    std::unique_ptr<LiveSource> live = services.make_live_source(terminal_run);
    if (!live || !live->connect())
      throw base::ExitRequest(1, "MT5 connect failed: source=mt5 requires realtime connection");
    return live;
  }
  std::unique_ptr<LiveSource> live = services.make_live_source(run);
  if (run.symbol.empty() && live) {
    for (int attempt = 0; attempt < kSymbolLearnTries; ++attempt) {
      try {
        std::optional<Json> snap = live->snapshot();
        if (snap && snap->is_object()) {
          std::string symbol = daemon_clean_symbol(snap->value("symbol", Json("")));
          if (!symbol.empty()) {
            run.symbol = symbol;
            live->set_symbol(symbol);
            break;
          }
        }
      } catch (const std::exception& e) {
        // A try that fails is one of the ten; the connect below decides.
        base::log_warning_once(std::string("[pipeline] symbol from the advisor feed failed: ") + e.what());
      }
      if (base::wait_unless_interrupted(1.0)) break;
    }
  }
  if (!live || !live->connect())
    throw base::ExitRequest(1, "EA feed connect failed: source=ea_feed requires bridge market_snapshot.json");
  return live;
}

bool daemon_stop_requested() { return base::InterruptGuard::requested(); }

// The end of a stopped daemon: the live source closed and the lock released
// first, then one line in the daemon log and on standard error.
int stop_daemon(DaemonResources& resources) {
  resources.release();
  const std::string line = "[pipeline] " + base::interrupt_signal_name(base::InterruptGuard::signal_number()) +
                           " received: stopped after the current step, lock released";
  core::daemon_log(line);
  base::log_info(line);
  return kDaemonStopExitCode;
}

// An error code of a write the file system refused for want of room or
// leave.
bool refused_write_code(const std::error_code& code) {
  const int v = code.value();
  return code.category() == std::generic_category() && (v == ENOSPC || v == EDQUOT || v == EROFS);
}

// One step of a poll (the position book, the decision cycle) through the
// faults of the moment: a file it could not write (a full disk) pauses new
// entries with the reason, and the daemon goes on polling. True when the step
// ran to its end. Any other failure is the caller's, as before; so is a
// failure the live source may recover from.
template <class Step>
bool through_write_faults(core::EntryPause& pause, const DaemonRun& run, Step&& step) {
  try {
    step();
    return true;
  } catch (const base::WriteFailure& e) {
    pause.refuse(e.file(), e.what());
  } catch (const fs::filesystem_error& e) {
    if (!refused_write_code(e.code()) && !base::no_room_left(run.project_root)) throw;
    pause.refuse(e.path1().empty() ? run.project_root : e.path1(), e.what());
  } catch (const std::exception& e) {
    // A write that failed deeper down (a database, a journal) shows as a
    // folder with no room left.
    if (_is_live_source_retryable_error(e.what()) || !base::no_room_left(run.project_root)) throw;
    pause.refuse(run.project_root, e.what());
  }
  return false;
}

CycleArgs cycle_args_of(const DaemonRun& run) {
  CycleArgs args;
  args.project_root = run.project_root;
  args.code_root = run.code_root;
  args.tenant_id = run.tenant_id;
  args.source = run.source;
  args.runtime_intent = run.runtime_intent;
  args.input_path = run.input_path;
  args.output_path = run.output_path;
  args.execution_mode = run.execution_mode;
  args.symbol = run.symbol;
  args.execution_report_path = run.execution_report_path;
  args.enable_incident_autofix = run.enable_incident_autofix;
  return args;
}

}  // namespace

bool _to_bool(const std::string& value) {
  const std::string t = base::to_lower(base::trim(value));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

fs::path _resolve_runtime_root(const fs::path& /*code_root*/) {
  if (!core::is_installed_build()) {
    if (auto raw = base::get_env("CASKELT_APP_DIR")) {
      const std::string trimmed = base::trim(*raw);
      if (!trimmed.empty()) {
        const fs::path folder = daemon_expand_home(trimmed);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (!ec && fs::is_directory(folder, ec)) return fs::absolute(folder, ec);
      }
    }
  }
  return core::get_app_dir();
}

fs::path _resolve_runtime_path(const fs::path& runtime_root, const std::string& raw_path) {
  fs::path p(raw_path);
  return p.is_absolute() ? p : runtime_root / p;
}

std::string _learn_symbol() {
  try {
    const fs::path bridge = core::terminal_bridge_dir();
    fs::path status = bridge / "terminal_status.json";
    std::error_code ec;
    if (!fs::exists(status, ec)) status = bridge / "market_snapshot.json";
    if (auto doc = daemon_read_outside_json(status); doc && doc->is_object()) {
      std::string symbol = daemon_clean_symbol(doc->value("symbol", Json("")));
      if (symbol.empty()) symbol = daemon_clean_symbol(doc->value("marketSymbol", Json("")));
      if (!symbol.empty()) return symbol;
    }
    if (auto doc = daemon_read_outside_json(core::get_config_dir() / "active_instances.json");
        doc && doc->is_object()) {
      for (auto it = doc->begin(); it != doc->end(); ++it) {
        if (!it.value().is_object()) continue;
        std::string symbol = daemon_clean_symbol(it.value().value("symbol", Json("")));
        if (!symbol.empty()) return symbol;
      }
    }
  } catch (const std::exception& e) {
    // Learning the symbol never stops the start; the live source may still name it.
    base::log_warning_once(std::string("[pipeline] learning the traded symbol failed: ") + e.what());
  }
  return {};
}

std::optional<int> _acquire_pipeline_singleton_lock(const fs::path& project_root, const std::string& runtime_intent,
                                                    const std::string& source, const std::string& execution_mode) {
  if (runtime_intent != "live_trade") return std::nullopt;
  const fs::path logs = project_root / "logs";
  fs::create_directories(logs);
  const std::string stem = "pipeline." + runtime_intent + "." + source + "." + execution_mode + ".lock";
  const fs::path lock_path = logs / stem;
  const fs::path owner_path = logs / (stem + ".owner");
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + lock_path.string());
  ::lseek(fd, 0, SEEK_SET);
  try {
    base::flock(fd, base::LOCK_EX_ | base::LOCK_NB_);
  } catch (const std::system_error& e) {
    ::close(fd);
    if (e.code().value() != EWOULDBLOCK && e.code().value() != EAGAIN) throw;
    // A refused lock means a living holder whatever its owner record says:
    // the lock dies with its process. Neither file is touched.
    const std::string owner = base::trim(base::read_text(owner_path).value_or(""));
    throw base::ExitRequest(1, "pipeline lock held: " + owner);
  }
  const std::string record = "pid=" + std::to_string(::getpid()) + " runtime_intent=" + runtime_intent +
                             " source=" + source + " execution_mode=" + execution_mode + "\n";
  if (!base::write_text(owner_path, record))
    base::log_warning("[pipeline] owner record not written: " + owner_path.string());
  _release_pipeline_singleton_lock();
  g_pipeline_lock_fd = fd;
  return fd;
}

void _release_pipeline_singleton_lock() {
  if (g_pipeline_lock_fd < 0) return;
  try {
    base::flock(g_pipeline_lock_fd, base::LOCK_UN_);
  } catch (const std::exception&) {
    // Silent by design: closing the descriptor below drops the lock anyway.
  }
  ::close(g_pipeline_lock_fd);
  g_pipeline_lock_fd = -1;
}

bool _is_live_source_retryable_error(const std::string& message) {
  const std::string text = base::trim(message);
  if (text.empty()) return false;
  for (auto code : kRetryableLiveSourceErrors)
    if (text.find(code) != std::string::npos) return true;
  return false;
}

const TickCounters& daemon_tick_counters() { return g_daemon_ticks; }

DaemonServices default_daemon_services() {
  DaemonServices s;
  s.load_state = [] { return positions::load_state(); };
  s.position_view = [] { return positions::get_mt5_position_state(); };
  s.exit_pass = [](Json state, const DaemonRun&, LiveSource*) { _run_exit_monitoring_cycle(std::move(state)); };
  s.settle_close_figures = [](Json& state) { positions::settle_close_figures(state); };
  s.complete_booked_closes = [](Json& state) { positions::complete_booked_closes(state); };
  s.log_cleanup = [](const fs::path& root) { _cleanup_stale_logs(root); };
  s.macro_refresh = [](const fs::path& root) { _try_macro_direction_refresh(root); };
  s.macro_event_scan = [](const fs::path& root, const std::string& symbol) {
    _maybe_trigger_macro_event_refresh(root, symbol);
  };
  s.make_live_source = [](const DaemonRun& run) -> std::unique_ptr<LiveSource> {
    if (run.source == "mt5") return make_mt5_source(run.symbol, run.timeframe);
    return make_ea_feed_source(run.symbol, run.timeframe, run.project_root);
  };
  s.keep_polling = [] { return true; };
  return s;
}

bool run_position_book_poll(const DaemonServices& services, const DaemonRun& run, LiveSource* live) {
  Json loaded = services.load_state();
  if (services.complete_booked_closes) services.complete_booked_closes(loaded);
  if (services.settle_close_figures) services.settle_close_figures(loaded);
  const long long booked_close_ticket = positions::field_whole(loaded, "last_closed_ticket");
  auto state = exit_pass_state(std::move(loaded));
  if (!state) {
    // No pass sweeps from_ea now: a report it archived and left there goes,
    // and so does the report of the close booked last.
    positions::remove_archived_reports(booked_close_ticket);
    return false;
  }
  services.exit_pass(std::move(*state), run, live);
  return true;
}

namespace {

// Freed memory the allocator may keep between polls; the rest is handed back.
constexpr std::size_t kKeptFreeBytes = std::size_t{1} << 20;

// 2-3. Roots and paths of the run.
DaemonRun resolve_daemon_run(const PipelineOptions& options) {
  DaemonRun run;
  run.code_root = core::code_root();
  run.project_root = _resolve_runtime_root(run.code_root);
  run.input_path = _resolve_runtime_path(run.project_root, options.input_path);
  run.output_path = _resolve_runtime_path(run.project_root, options.output_path);
  if (!options.execution_report_path.empty())
    run.execution_report_path = _resolve_runtime_path(run.project_root, options.execution_report_path);
  run.source = options.source;
  run.runtime_intent = options.runtime_intent;
  run.tenant_id = options.tenant_id;
  run.symbol = options.symbol;
  run.timeframe = options.timeframe;
  run.execution_mode = options.execution_mode;
  run.poll_seconds = options.poll_seconds;
  run.enable_incident_autofix = options.enable_incident_autofix;
  run.once = options.once;
  return run;
}

// The daemon's own order path, built once for its life, when the caller gave
// none: the execution mode's path with the resolved inbox report; none for a
// mode outside the table (dispatch then answers as the dispatch services do).
std::unique_ptr<bridge::OrderPath> daemon_own_order_path(const DaemonRun& run) {
  const auto mode = execution_mode_from_text(run.execution_mode);
  if (!mode) return nullptr;
  bridge::OrderPathConfig config;
  config.execution_report_path = run.execution_report_path;
  return bridge::make_order_path(*mode, std::move(config));
}

int run_daemon(const PipelineOptions& options, bridge::OrderPath* given_orders, const DaemonServices& services) {
  g_daemon_ticks = TickCounters{};
  reset_exit_monitor_state();
  reset_macro_event_state();
  // SIGTERM and SIGINT only note the stop; the daemon looks at the note
  // between its steps, so a step's files are always written whole.
  base::InterruptGuard interrupts;
  DaemonRun run = resolve_daemon_run(options);
  // 4-6. Symbol, live source, lock.
  if (run.symbol.empty()) run.symbol = _learn_symbol();
  DaemonResources resources(connect_live_source(run, services));
  resources.hold_lock(
      _acquire_pipeline_singleton_lock(run.project_root, run.runtime_intent, run.source, run.execution_mode));
  if (daemon_stop_requested()) return stop_daemon(resources);

  // 7. Tidy the logs, then look at the signals a previous run left open.
  services.log_cleanup(run.project_root);
  _reconcile_stale_signals(run.project_root);

  // Every order of every cycle goes through one path.
  const std::unique_ptr<bridge::OrderPath> own_orders = given_orders ? nullptr : daemon_own_order_path(run);
  CycleArgs args = cycle_args_of(run);
  args.order_path = given_orders ? given_orders : own_orders.get();
  // 8. One cycle.
  if (run.once) {
    if (daemon_stop_requested()) return stop_daemon(resources);
    run_once(args, resources.live(), services.stages);
    resources.release();
    std::ostream& out = services.out ? *services.out : std::cout;
    out << base::dump_line(Json{{"ok", true}, {"mode", "once"}, {"output", run.output_path.string()}}) << std::endl;
    return 0;
  }

  // 9. The poll loop. A stop is looked at before every step (kill switch,
  // exit pass, decision cycle) and ends the wait between polls at once.
  const bool live_source = run.source == "mt5" || run.source == "ea_feed";
  const fs::path marker = run.project_root / "data" / "kill_switch";
  double input_mtime = 0.0;
  // New entries pause while a file they need cannot be written; the open
  // positions are managed all the same.
  core::EntryPause entry_pause;
  while (services.keep_polling()) {
    if (daemon_stop_requested()) return stop_daemon(resources);
    try {
      // One session reading for the poll's steps; its regime rows are
      // written together at its end.
      DaemonTick tick;
      // The runtime board is published once for the poll (exit pass and
      // cycle), when its content changed or once a minute.
      const core::BlackboardCycleWrites board_writes;
      std::error_code ec;
      if (fs::exists(marker, ec)) engage_kill_switch(services, resources, marker);
      if (live_source && run.runtime_intent == "live_trade") {
        bool polled = false;
        through_write_faults(entry_pause, run,
                             [&] { polled = run_position_book_poll(services, run, resources.live()); });
        if (polled) through_write_faults(entry_pause, run, [&] { count_daemon_tick(run, services); });
      }
      if (daemon_stop_requested()) return stop_daemon(resources);
      if (live_source) {
        if (entry_pause.entries_allowed())
          through_write_faults(entry_pause, run, [&] { run_once(args, resources.live(), services.stages); });
        through_write_faults(entry_pause, run, [&] { count_daemon_tick(run, services); });
      } else if (fs::exists(run.input_path, ec)) {
        const double mtime = daemon_mtime(run.input_path);
        if (mtime > input_mtime && entry_pause.entries_allowed() &&
            through_write_faults(entry_pause, run, [&] { run_once(args, resources.live(), services.stages); }))
          input_mtime = mtime;
      }
    } catch (const std::exception& e) {
      if (live_source && _is_live_source_retryable_error(e.what())) {
        // A cycle without data: say what is missing (once per cause, then
        // once a minute) rather than poll in silence.
        core::advisor_answers();
        if (base::wait_unless_interrupted(run.poll_seconds)) return stop_daemon(resources);
        continue;
      }
      resources.release();
      throw;
    }
    // What the poll freed goes back to the system before the wait, so the
    // daemon's size stays what it holds over a day of polls.
    base::release_free_memory(kKeptFreeBytes);
    if (base::wait_unless_interrupted(run.poll_seconds)) return stop_daemon(resources);
  }
  resources.release();
  return 0;
}

}  // namespace

int run_pipeline_daemon(const PipelineOptions& options, const DaemonServices& services) {
  return run_daemon(options, nullptr, services);
}

int run_pipeline_daemon(const PipelineOptions& options, bridge::OrderPath& orders, const DaemonServices& services) {
  return run_daemon(options, &orders, services);
}

}  // namespace pelmora::pipeline
