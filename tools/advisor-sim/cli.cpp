/*
 * Turns the command line into a RunConfig, then drives an AdvisorSim with it until a step count or
 * a stop signal ends the loop. Options are bound straight to the config's fields; values that need
 * conversion, a cross-check or a derived default are settled after parsing. Command-line errors
 * become std::invalid_argument, which gives exit code 2, while an exception during setup or
 * serving gives 1. Full cycles alternate with a sliced wait in which arriving requests are
 * answered and lagged reports written out.
 */
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <optional>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "base/file_arrival_watch.hpp"
#include "base/text.hpp"

namespace pelmora::advisor_sim {

namespace {
// Set by the signal handler and read by both loops in run, so a stop takes effect between calls
// into the simulator and never in the middle of a step.
std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop = true; }
}  // namespace

// Binds each option by reference to a field or a local, so the bound variables must stay alive
// until app.parse returns. A field whose option is not given keeps its initializer from the
// header, which is also what capture_default_str shows in the help. Checks that involve several
// options, or that can throw on their own, run after the parse.
RunConfig parse_command_line(int argc, char** argv) {
  RunConfig cfg;
  Options& o = cfg.options;
  Faults& f = o.faults;
  // Held as locals because neither is stored as given: the bridge and legacy folders are derived
  // from them once it is known which of the two was set.
  fs::path files, bridge;
  bool once = false;
  CLI::App app{"advisor-sim: plays the expert advisor on a bridge folder"};
  app.add_option("--files", files, "terminal common files folder; serves <folder>/pelmora/bridge");
  app.add_option("--bridge", bridge, "serve this bridge folder directly");
  app.add_option("--symbol", o.symbol, "chart symbol")->capture_default_str();
  app.add_option("--digits", o.digits, "price digits")->capture_default_str();
  app.add_option("--contract-size", o.contract_size, "units per lot")->capture_default_str();
  app.add_option("--spread-points", o.spread_points, "spread in points")->capture_default_str();
  app.add_option("--bars-file", o.bars_file, "M5 bars (JSON list, {\"bars\": [...]} or CSV with a header)");
  app.add_option("--seed", o.seed, "random-walk seed")->capture_default_str();
  app.add_option("--start-price", o.start_price, "random-walk start price")->capture_default_str();
  app.add_option("--history-bars", o.history_bars, "bars published in the status files")->capture_default_str();
  app.add_option("--volatility", o.volatility, "random-walk step scale per bar")->capture_default_str();
  app.add_option("--status-dir", o.status_dir, "where the status files go: root, from_ea or both")
      ->check(CLI::IsMember({"root", "from_ea", "both"}))
      ->capture_default_str();
  app.add_option("--instrument-key", o.instrument_key, "key under instruments (default the symbol; none omits it)");
  app.add_option("--login", o.login, "account login")->capture_default_str();
  app.add_option("--balance", o.balance, "starting balance")->capture_default_str();
  app.add_option("--leverage", o.leverage, "account leverage")->capture_default_str();
  app.add_option("--currency", o.currency, "account currency")->capture_default_str();
  // Collected as raw text and converted after the parse, so a malformed entry is reported by
  // parse_extra_instrument's own exception.
  std::vector<std::string> instruments;
  app.add_option("--instrument", instruments,
                 "further symbol under instruments, repeatable: SYMBOL (seeded walk), SYMBOL:COUNT (walk of COUNT "
                 "bars) or SYMBOL=FILE (bar file)");
  app.add_flag("--common-snapshot", o.common_snapshot,
               "also write market_snapshot.json directly into the common files folder");
  app.add_option("--calendar", o.calendar_file,
                 "calendar events: a JSON list for every economy, or a map of country code to its list");
  app.add_flag("--calendar-gbk", o.calendar_gbk, "write calendar answers in GBK");
  app.add_flag("--calendar-control-char", o.calendar_control_char,
               "put a raw control character inside each answered event name");
  app.add_option("--bar-times", o.bar_times, "GET_BARS times: text (unquoted terminal time) or epoch")
      ->check(CLI::IsMember({"text", "epoch"}))
      ->capture_default_str();
  app.add_option("--terminal-zone", o.terminal_zone,
                 "the terminal's time zone, an IANA name (Asia/Shanghai, America/New_York, UTC): every time text "
                 "written (updated, report ts and time, text bar times) is local wall time there; default: this "
                 "machine's local zone (TZ)");
  app.add_flag("--legacy", o.legacy,
               "play the legacy advisor: answer mt5_cmd.json with mt5_rsp.json in the --files folder (or the "
               "--bridge folder) instead of the request folder");
  app.add_option("--interval", cfg.interval_s, "seconds between cycles")->capture_default_str();
  app.add_option("--steps", cfg.steps, "cycles to run (0: until stopped)")->capture_default_str();
  app.add_flag("--once", once, "run one cycle and exit");
  app.add_flag("--poll-requests", cfg.poll_requests,
               "answer requests only once per cycle (a polling advisor) instead of as soon as they land");
  app.add_flag("--silent", f.silent, "fault: answer no request");
  app.add_flag("--no-status", f.no_status, "fault: publish no status files");
  app.add_option("--report-delay", f.report_delay_s, "fault: answer requests this many seconds late");
  app.add_flag("--duplicate-reports", f.duplicate_reports, "fault: write each order report twice");
  app.add_flag("--ticket-zero", f.ticket_zero, "fault: order reports carry ticket 0");
  app.add_flag("--half-written", f.half_written, "fault: files left half written until the next cycle");
  app.add_option("--stale-seconds", f.stale_s, "fault: status times this many seconds old");
  app.add_option("--clock-offset", f.clock_offset_s, "fault: terminal clock ahead by this many seconds");
  app.add_option("--reject", f.reject_code, "fault: reject every order with this retcode");
  app.add_flag("--bare-time-reports", f.bare_time_reports, "fault: unquoted terminal time in order reports");
  app.add_flag("--no-position-list", f.no_position_list,
               "fault: terminal_status.json carries positions_count but no position list");
  app.add_option("--bar-age", f.bar_age_s, "fault: the last published bar's time lies this many seconds back");
  app.add_flag("--estimated-profit-close", f.estimated_profit_close,
               "fault: close reports carry profit 0 and the profit as ALL_CLOSED_EST_PROFIT_<n> in retcode");
  std::vector<std::string> reject_actions;
  app.add_option("--reject-action", reject_actions,
                 "fault: reject one action with a retcode, ACTION=RETCODE (repeatable)");
  fs::path price_path;
  app.add_option("--price-path", price_path,
                 "scripted bid: JSON list of {after, bid} or CSV after,bid; the quote and the current bar follow it");
  bool held_quote = false;
  app.add_flag("--held-quote", held_quote,
               "hold the quote at each bar's close for the whole bar (it jumps at the next bar) instead of moving it "
               "along the bar");
  app.add_option("--ticks-per-second", o.ticks_per_second, "ticks of the moving quote per second")
      ->capture_default_str();
  app.add_flag("--engine-stops", o.engine_stops,
               "leave stop-loss and take-profit to the engine instead of closing at the touch");
  app.add_option("--external-close-after", o.external_close_after_s,
                 "close each position this many seconds after it opened, as by hand, with no report");
  // Restarts and slow terminals.
  app.add_option("--report-lag", f.report_lag_s,
                 "fault: take and execute each request at once, write its report this many seconds later");
  app.add_option("--silent-for", f.silent_for_s, "fault: answer nothing for this many seconds after start");
  app.add_option("--clock-step-back", f.clock_step_back_s,
                 "fault: the clock steps back this many seconds more at each order answered (report file times)");
  app.add_option("--clock-steps", f.clock_steps, "fault: how many clock steps back (default: at every order)");
  fs::path state_file;
  bool no_state = false;
  app.add_option("--state-file", state_file,
                 "file keeping positions, tickets, deals and unsent reports across restarts "
                 "(default <bridge>/advisor_sim_state.json)");
  app.add_flag("--no-state", no_state, "keep nothing across restarts");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError and so has to be caught first; the other way round the
    // user would see the exception's short message instead of the help text. Help travels as an
    // invalid_argument too, so run prints it to stderr and returns 2.
    throw std::invalid_argument(app.help());
  } catch (const CLI::ParseError& e) {
    // Rethrown as another type because run catches only std::invalid_argument around the parsing,
    // and CLI11's errors are runtime errors that would pass it by.
    throw std::invalid_argument(e.what());
  }
  check_terminal_zone(o.terminal_zone);
  o.moving_quote = !held_quote;
  // Written as a negated comparison so that NaN is refused along with zero and negative rates. It
  // must come before the division below; the upper limit of 50 keeps the derived interval at 0.02
  // s or longer.
  if (!(o.ticks_per_second > 0) || o.ticks_per_second > 50)
    throw std::invalid_argument("--ticks-per-second must lie above 0 and at most 50");
  // A moving quote is published at each of its ticks unless an interval is given.
  if (o.moving_quote && price_path.empty() && app.count("--interval") == 0) cfg.interval_s = 1.0 / o.ticks_per_second;
  for (const auto& text : instruments) o.extra_instruments.push_back(parse_extra_instrument(text));
  for (const auto& text : reject_actions) parse_reject_action(text, f);
  if (!price_path.empty()) {
    try {
      o.price_path = load_price_path(price_path);
    } catch (const std::runtime_error& e) {
      // A missing or empty price file arrives as a runtime_error; converting it makes it a
      // command-line error with exit code 2 instead of an exception that leaves run.
      throw std::invalid_argument(e.what());
    }
  }
  if (o.external_close_after_s < 0) throw std::invalid_argument("--external-close-after must not be negative");
  // The two are equal when both are given or both are missing, so this one comparison refuses
  // either case.
  if (files.empty() == bridge.empty()) throw std::invalid_argument("give exactly one of --files or --bridge");
  // With --files /data the bridge is /data/pelmora/bridge and the legacy folder is /data itself;
  // with --bridge /b both are /b.
  o.bridge_dir = bridge.empty() ? files / "pelmora" / "bridge" : bridge;
  o.legacy_dir = bridge.empty() ? files : bridge;
  // --no-state wins over an explicit --state-file: the path stays empty, which means nothing is
  // kept. The default depends on bridge_dir, so this has to follow its assignment.
  if (!no_state) o.state_file = state_file.empty() ? o.bridge_dir / "advisor_sim_state.json" : state_file;
  if (f.report_lag_s < 0 || f.silent_for_s < 0)
    throw std::invalid_argument("--report-lag and --silent-for must not be negative");
  // Overrides --steps, so --once --steps 5 still runs a single cycle.
  if (once) cfg.steps = 1;
  if (cfg.steps < 0) throw std::invalid_argument("--steps must not be negative");
  if (cfg.interval_s < 0) throw std::invalid_argument("--interval must not be negative");
  if (f.bar_age_s < 0) throw std::invalid_argument("--bar-age must not be negative");
  return cfg;
}

// Splits at the first '=', so the retcode may contain further ones: " buy = A=B" stores "A=B"
// under "BUY". The action is upper-cased to match the keys of reject_actions, while the retcode
// keeps its case. Without '=' both parts stay empty and end in the same exception as an empty
// side. A repeated action replaces its earlier retcode.
void parse_reject_action(const std::string& text, Faults& faults) {
  const auto eq = text.find('=');
  const std::string action = eq == std::string::npos ? std::string() : base::to_upper(base::trim(text.substr(0, eq)));
  const std::string code = eq == std::string::npos ? std::string() : base::trim(text.substr(eq + 1));
  if (action.empty() || code.empty())
    throw std::invalid_argument("--reject-action wants ACTION=RETCODE, got: " + text);
  faults.reject_actions[action] = code;
}

// Parses first, and only then installs the signal handlers and touches the file system, so a bad
// command line leaves no folders behind.
int run(int argc, char** argv) {
  RunConfig cfg;
  try {
    cfg = parse_command_line(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // A reader of its messages that has gone away (a launcher that read the
  // first line and closed the pipe) must not end the stand-in: the write
  // fails and serving goes on.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Both folders are made before the simulator and the watch, which is placed on to_ea. Existing
    // folders are no error; a failure to create one ends in exit code 1.
    fs::create_directories(cfg.options.bridge_dir / "to_ea");
    fs::create_directories(cfg.options.bridge_dir / "from_ea");
    AdvisorSim sim(cfg.options);
    // A request is answered as soon as it is finished in `to_ea` (renamed
    // into place or closed after writing); the cycle keeps its interval.
    // The announcement is the first line (a launcher may read only that);
    // a request landing before the watch is in place is answered by the
    // first cycle, which runs right after.
    std::cerr << "advisor-sim: serving " << cfg.options.bridge_dir.string() << "\n";
    std::optional<base::FileArrivalWatch> requests;
    // Left empty for polling and legacy mode. The wait below then merely sleeps, and incoming
    // requests or commands are left to the next step.
    if (!cfg.poll_requests && !cfg.options.legacy) requests.emplace(cfg.options.bridge_dir / "to_ea");
    while (!g_stop) {
      sim.step();
      // Checked before the wait, so the last cycle is not followed by an idle interval: --steps 3
      // with an interval of 1 s ends about 2 s after the first cycle.
      if (cfg.steps > 0 && sim.steps_done() >= cfg.steps) break;
      // The deadline is taken after the step, so the interval is the pause between cycles and the
      // step's own duration comes on top of it.
      const double until = base::monotonic() + cfg.interval_s;
      // The remaining time is recomputed from the deadline on each pass, so time spent answering
      // requests counts against the interval and a burst of arrivals does not push the next cycle
      // back by a full wait. With an interval of 0 the body never runs and cycles follow each
      // other directly.
      for (double left = cfg.interval_s; left > 0 && !g_stop; left = until - base::monotonic()) {
        // Slices of at most 0.05 s bound how long a stop request or a due lagged report waits for
        // attention, even when the interval is long.
        const double slice = std::min(left, 0.05);
        if (requests && requests->wait(slice)) {
          sim.answer_arrivals();
        } else if (!requests) {
          // Sleeps only when there is no watch; with one, the wait has already used up the slice
          // and a second pause would delay the next arrival.
          base::sleep_for(slice);
        }
        // Runs after each slice whether or not a request arrived, so a lagged report goes out
        // close to its due time instead of at the next cycle.
        sim.flush_lagged_reports();
      }
    }
  } catch (const std::exception& e) {
    // An exception from a step or an answer also lands here and ends the program; the loop does
    // not resume after it.
    std::cerr << "advisor-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace pelmora::advisor_sim
