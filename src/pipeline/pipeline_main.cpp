/*
 * Turns the argument vector into a PipelineOptions and runs the daemon with it. Parsing and
 * checking finish before an order path is built, so a bad command line or a help request leaves as
 * a base::ExitRequest with nothing started. The factory's result then picks the daemon overload,
 * and a nonzero daemon code also leaves as a base::ExitRequest.
 */
#include "pipeline/pipeline_main.hpp"

#include <CLI/CLI.hpp>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "base/process_exit.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "pipeline/daemon/pipeline_daemon.hpp"

namespace pelmora::pipeline {

namespace {

// Tenant ids, symbols and timeframes become parts of file names.
void require_safe_name(const std::string& option, const std::string& value) {
  // An empty value passes because tenant and symbol may be left out. The throw must happen inside
  // the parser's try block, where it becomes exit code 2.
  if (!value.empty() && !base::is_safe_name(value))
    throw CLI::ValidationError(option, "not a plain name: '" + value + "'");
}

// The execution modes the command line takes, as the vocabulary writes them.
std::vector<std::string> execution_mode_words() {
  std::vector<std::string> words;
  // This list is also the accept list of --execution-mode: a mode left out here is refused on the
  // command line.
  for (ExecutionMode mode : {ExecutionMode::file, ExecutionMode::mock, ExecutionMode::direct, ExecutionMode::ea_bridge})
    words.emplace_back(to_text(mode));
  return words;
}

}  // namespace

PipelineOptions parse_pipeline_args(const std::vector<std::string>& argv) {
  PipelineOptions o;
  std::string autofix = "true";
  const std::string prog = argv.empty() ? "pipeline" : argv[0];
  CLI::App app{"Pelmora pipeline daemon", prog};
  app.add_option("--input-path", o.input_path, "request file read each cycle")->required();
  app.add_option("--output-path", o.output_path, "signal file written each cycle")->required();
  app.add_option("--source", o.source)->check(CLI::IsMember({"file", "mt5", "ea_feed"}))->capture_default_str();
  app.add_option("--runtime-intent", o.runtime_intent)
      ->check(CLI::IsMember({"offline_train", "paper_trade", "live_trade"}))
      ->capture_default_str();
  app.add_option("--tenant-id", o.tenant_id);
  app.add_option("--symbol", o.symbol);
  app.add_option("--timeframe", o.timeframe)->capture_default_str();
  app.add_option("--execution-mode", o.execution_mode)
      ->check(CLI::IsMember(execution_mode_words()))
      ->capture_default_str();
  app.add_option("--execution-report-path", o.execution_report_path);
  app.add_option("--poll-seconds", o.poll_seconds)->capture_default_str();
  app.add_option("--enable-incident-autofix", autofix)->capture_default_str();
  app.add_flag("--once", o.once, "run one cycle and stop");

  // The array borrows its pointers from prog and argv, so both must outlive the parse. With an
  // empty argv it still holds one entry, the program name, which CLI11 skips.
  std::vector<const char*> cargv;
  cargv.push_back(prog.c_str());
  for (size_t i = 1; i < argv.size(); ++i) cargv.push_back(argv[i].c_str());
  try {
    app.parse(static_cast<int>(cargv.size()), cargv.data());
    require_safe_name("--tenant-id", o.tenant_id);
    require_safe_name("--symbol", o.symbol);
    require_safe_name("--timeframe", o.timeframe);
    // NaN < 0 is false, so only the finite test stops a NaN; 0 is accepted.
    if (!std::isfinite(o.poll_seconds) || o.poll_seconds < 0)
      throw CLI::ValidationError("--poll-seconds", "must be a number of seconds, not below 0");
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so this handler has to come first or --help would end
    // with code 2.
    std::cout << app.help();
    throw base::ExitRequest(0);
  } catch (const CLI::ParseError& e) {
    throw base::ExitRequest(2, app.help() + prog + ": error: " + e.what());
  }
  o.enable_incident_autofix = _to_bool(autofix);
  return o;
}

void pipeline_main(const std::vector<std::string>& argv, const OrderPathFactory& make_orders) {
  const PipelineOptions options = parse_pipeline_args(argv);
  // One order path for the daemon's life: every order of every cycle goes
  // through it, and its intent store spans the cycles.
  const std::unique_ptr<bridge::OrderPath> orders = make_orders ? make_orders(options) : nullptr;
  // The daemon only borrows the order path; the local pointer owns it until the call returns. An
  // empty factory and a factory returning null both lead to the overload without one.
  const int code = orders ? run_pipeline_daemon(options, *orders) : run_pipeline_daemon(options);
  if (code != 0) throw base::ExitRequest(code);
}

}  // namespace pelmora::pipeline
