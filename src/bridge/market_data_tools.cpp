// The command lines of the market-data tools (`bridge_watcher`, `tick_feed`,
// `stream_features`), parsed in this one file so that only it pays for the
// command-line library.

#include <CLI/CLI.hpp>

#include <iostream>

#include "base/clock.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "bridge/bridge_watcher.hpp"
#include "bridge/stream_features.hpp"
#include "bridge/tick_feed.hpp"

namespace pelmora::bridge {

namespace {

// Parses a tool's command line; absent when the tool is done (help shown:
// code 0; a bad command line: code 2).
std::optional<int> parse_tool_line(CLI::App& app, const std::vector<std::string>& args, const char* name,
                                   std::ostream& out, std::ostream& err) {
  // The argv entries point into the strings of `args`, so `args` must stay unchanged until the
  // parse is over. An empty `args` gets `name` as its single entry, because the parser takes entry
  // 0 as the program's name and reads options from entry 1 on.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  if (argv.empty()) argv.push_back(name);
  try {
    // CLI11 derives CallForHelp from ParseError, so the help handler has to come first; in the
    // other order `--help` would print to `err` and give code 2.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << app.help() << "error: " << e.what() << "\n";
    return 2;
  }
  // No value means the caller goes on, with its option variables now filled in.
  return std::nullopt;
}

}  // namespace

// ---- bridge watcher ----

int bridge_watcher_tool_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                            const std::function<bool()>& stop) {
  CLI::App app{"Bridge watcher: serves the bridge folder through the legacy command file",
               args.empty() ? "bridge_watcher" : args[0]};
  // The options write straight into these locals during the parse, so they must be declared before
  // it. The default also has to be set before capture_default_str, which copies the current value
  // into the help text.
  double poll_seconds = 2.0;
  bool once = false, verbose = false;
  // Zero passes this check, unlike `--poll-ms` of the tick feed, which must be above zero; a
  // negative number ends the tool with code 2.
  app.add_option("--poll-seconds", poll_seconds, "seconds between scans")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_flag("--once", once, "scan once and exit");
  app.add_flag("-v,--verbose", verbose, "print every request");
  // The test is for a held value, not for a nonzero one, so code 0 after the help text returns
  // here too.
  if (auto done = parse_tool_line(app, args, "bridge_watcher", out, err)) return *done;

  BridgeWatcher watcher = BridgeWatcher::from_settings(out, verbose);
  watcher.announce();
  // A single scan reports its count even when it is 0, while the loop below prints only for scans
  // that processed something.
  if (once) {
    int n = watcher.scan();
    out << "[BridgeWatcher] Done. Processed " << n << "." << std::endl;
    return 0;
  }
  out << "[BridgeWatcher] Watching... (Ctrl+C to stop)" << std::endl;
  // An empty `stop` is tested before the call, since calling an empty std::function throws. The
  // check comes ahead of the scan, so a stop already requested means no scan is run.
  while (!(stop && stop())) {
    int n = watcher.scan();
    if (n > 0) out << "[BridgeWatcher] " << n << " processed" << std::endl;
    if (base::wait_unless_stopped(poll_seconds, stop)) break;
  }
  out << "\n[BridgeWatcher] Stopped." << std::endl;
  return 0;
}

// The guard is built before the run and destroyed after it, so the callback can ask for an
// interrupt during the whole loop.
int bridge_watcher_tool_main(const std::vector<std::string>& args) {
  base::InterruptGuard interrupts;
  return bridge_watcher_tool_run(args, std::cout, std::cerr, [] { return base::InterruptGuard::requested(); });
}

// ---- tick feed ----

namespace {

std::string tick_line(const CompositeQuote& c) {
  // In "2024-05-01T12:34:56" the time starts at index 11 and takes 8 characters, hence the minimum
  // length of 19. A shorter text is printed whole, as substr throws when the start lies past the
  // end.
  std::string hms = c.ts_iso.size() >= 19 ? c.ts_iso.substr(11, 8) : c.ts_iso;
  return "[" + hms + "] " + c.symbol + " bid=" + base::shortest_repr(c.bid) + " ask=" + base::shortest_repr(c.ask) +
         " spread=" + base::shortest_repr(c.spread) + " primary=" + c.primary_source +
         " conf=" + base::shortest_repr(c.confidence);
}

// A source that gave no quote is shown as None, so one silent source does not end the test of the
// others.
void test_source(std::ostream& out, const char* label, const std::optional<TickQuote>& q) {
  out << "  " << label << ": " << (q ? base::dump_line(q->to_json()) : std::string("None")) << "\n";
}

}  // namespace

int tick_feed_tool_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                       const std::function<bool()>& stop) {
  CLI::App app{"Multi-source tick feed", args.empty() ? "tick_feed" : args[0]};
  int poll_ms = 50;
  bool status = false, test_sources = false;
  app.add_option("--poll-ms", poll_ms, "Poll interval in ms")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_flag("--status", status, "Show feed status");
  app.add_flag("--test-sources", test_sources, "Test each source");
  if (auto done = parse_tool_line(app, args, "tick_feed", out, err)) return *done;

  // Status is looked at before the source test, so it wins when both flags are given; either one
  // returns before a feed is started.
  if (status) {
    out << base::dump_pretty(get_feed_status(), 2) << std::endl;
    return 0;
  }
  if (test_sources) {
    // The label is flushed with endl ahead of its poll, so it is already visible while that source
    // is being waited for.
    out << "Testing MT5..." << std::endl;
    test_source(out, "MT5", poll_mt5_quote());
    out << "Testing Swissquote..." << std::endl;
    test_source(out, "Swissquote", poll_swissquote_quote());
    out << "Testing OANDA..." << std::endl;
    test_source(out, "OANDA", poll_oanda_quote());
    out.flush();
    return 0;
  }

  TickFeed feed(poll_ms);
  feed.start();
  out << "Tick feed started at " << poll_ms << "ms interval. Press Ctrl+C to stop." << std::endl;
  // The wait comes first, so the first line appears about a second after the start. Printing runs
  // at its own pace: at the default 50 ms, some twenty poll intervals pass between two lines.
  while (!base::wait_unless_stopped(1.0, stop)) {
    CompositeQuote c = feed.get_quote();
    // A composite whose bid is not above zero carries no usable price and is skipped without a
    // message.
    if (c.bid > 0) out << tick_line(c) << std::endl;
  }
  feed.stop();
  out << "\nStopped." << std::endl;
  return 0;
}

int tick_feed_tool_main(const std::vector<std::string>& args) {
  base::InterruptGuard interrupts;
  return tick_feed_tool_run(args, std::cout, std::cerr, [] { return base::InterruptGuard::requested(); });
}

// ---- stream features ----

int stream_features_tool_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // `--hours` matters only together with `--latency-stats`; without that flag the tool prints a
  // hint, and both ways end with code 0.
  CLI::App app{"Stream feature engine", args.empty() ? "stream_features" : args[0]};
  bool latency_stats = false;
  double hours = 24;
  app.add_flag("--latency-stats", latency_stats, "Show latency statistics");
  app.add_option("--hours", hours, "Hours for latency stats")->capture_default_str();
  if (auto done = parse_tool_line(app, args, "stream_features", out, err)) return *done;
  if (latency_stats) out << base::dump_pretty(compute_latency_stats(hours), 2) << std::endl;
  else out << "StreamFeatureEngine ready. Use get_feature_engine() in your code." << std::endl;
  return 0;
}

int stream_features_tool_main(const std::vector<std::string>& args) {
  return stream_features_tool_run(args, std::cout, std::cerr);
}

}  // namespace pelmora::bridge
