#pragma once
// The market interpreter: a one-shot job that reads the last 40 M5 and 20 H1
// bars of the traded symbol, computes the local structure, asks the
// trend-analyst model (up to three attempts, 1 s and 2 s apart on the
// engine's clock) for what fixed rules miss, and publishes the model's
// reading over the local structure, or the local structure alone when every
// attempt failed. The snapshot `<data>/market_structure_snapshot.json` is
// valid for 30 s; the blackboard section `Market_Interpreter` keeps the last
// model reading.
//
// Bars and the model come through the seams of interpreter_services.hpp.
// Console lines go to `out`. Nothing throws: a failed step prints its line
// and the run carries on or stops as documented.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::market {

// The JSON object in a model answer; absent (after printing "Error parsing
// JSON: <error>" to `out`) when there is none.
std::optional<Json> interpreter_json_block(std::string_view text, std::ostream& out);

// The macro input of a run: the contract's macro direction and confidence,
// else NEUTRAL 0.5; a NEUTRAL input is replaced by today's day file when it
// exists.
Json interpreter_macro_input();

// One run (see above).
void run_market_interpreter(std::ostream& out);

// The tool `market_interpreter`: runs once; exit code 0.
int market_interpreter_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::market
