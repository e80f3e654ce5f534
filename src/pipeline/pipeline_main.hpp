#pragma once
// The pipeline daemon's main: reads its command line and hands over to the
// daemon, which connects the live source and polls the decision cycle until
// it is stopped.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/order_path.hpp"
#include "core/trading_types.hpp"

namespace pelmora::pipeline {

struct PipelineOptions {
  std::string input_path;
  std::string output_path;
  std::string source = "file";                 // file | mt5 | ea_feed
  std::string runtime_intent = "offline_train";  // offline_train | paper_trade | live_trade
  std::string tenant_id;
  std::string symbol;  // empty: taken from the bridge status files
  std::string timeframe{to_text(Timeframe::m5)};
  std::string execution_mode{to_text(ExecutionMode::file)};  // file | mock | direct | ea_bridge
  std::string execution_report_path;    // empty: no inbox report file
  double poll_seconds = 2.0;
  bool enable_incident_autofix = true;
  bool once = false;
};

// Parses the daemon's command line (argv[0] is the program name). A bad
// command line throws base::ExitRequest with code 2 and the usage text;
// --help prints the usage and throws base::ExitRequest with code 0.
PipelineOptions parse_pipeline_args(const std::vector<std::string>& argv);

// Builds the daemon's order path from its options (src/app wires the real one).
using OrderPathFactory = std::function<std::unique_ptr<bridge::OrderPath>(const PipelineOptions&)>;

// The daemon (see pipeline/daemon/pipeline_daemon.hpp). A failure it cannot
// retry is thrown to the caller; an orderly stop with a message (kill switch,
// failed connect, lock held elsewhere) is a base::ExitRequest with code 1.
// It builds its order path once with `make_orders` (when given) and keeps it
// for its life. Returns after a --once cycle and after a stop by SIGTERM or
// SIGINT (kDaemonStopExitCode; a code other than 0 would be thrown as a
// base::ExitRequest).
void pipeline_main(const std::vector<std::string>& argv, const OrderPathFactory& make_orders = {});

}  // namespace pelmora::pipeline
