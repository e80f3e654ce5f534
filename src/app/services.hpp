#pragma once
// Wires the services that lower areas declare and higher areas provide.

#include <memory>

#include "bridge/order_path.hpp"
#include "pipeline/pipeline_main.hpp"

namespace pelmora::app {

// Installs, once per process, every cross-area service of the real engine:
// symbol calibration for the strategy adapters, the installation's copy of
// the strategy state, the advisor-backed calendar, the bar feed and the
// GARCH volatility regime for the market context, the strategy contracts
// that the regime classifier asks which strategies suit a regime, the
// position book's detection of the traded symbol, the bar feed from
// which the market interpreter reads its bars, and the signal verifier of
// the pipeline's verification gate.
void install_services();

// The daemon's order path for its `--execution-mode` (the command line has
// refused any other word; one still met here throws std::invalid_argument),
// with `--execution-report-path` (resolved as the daemon resolves it) as its
// inbox report when not empty; the direct path shares the process's terminal
// connection.
std::unique_ptr<bridge::OrderPath> build_order_path(const pipeline::PipelineOptions& options);

}  // namespace pelmora::app
