#pragma once
// Wires the services that lower areas declare and higher areas provide.

namespace pelmora::app {

// Installs, once per process, every cross-area service of the real engine:
// symbol calibration for the strategy adapters, the installation's copy of
// the strategy state, the advisor-backed calendar for the market context, and
// the strategy contracts that the regime classifier asks which strategies
// suit a regime, and the position book's detection of the traded symbol.
void install_services();

}  // namespace pelmora::app
