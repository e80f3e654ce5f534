// An advisor's report file as the order path and the sweep read it, then
// the report record and its derived values.
#include <cstdint>

#include "bridge/ea_files.hpp"
#include "core/order_records.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmora;
  auto path = fuzzing::input_file("sig_f.report.json", data, size);
  auto report = bridge::read_advisor_report(path, 1);
  if (!report || !report->is_object()) return 0;
  ExecutionReport r = ExecutionReport::from_json(*report);
  (void)r.to_json().dump();
  if (r.effective_ticket() < 0 || bridge::report_ticket(*report) < 0) __builtin_trap();
  (void)bridge::report_realized_profit(*report);
  (void)bridge::report_modified_price(*report, "sl");
  (void)bridge::report_modified_price(*report, "tp");
  return 0;
}
