// The advisor's answer to a bar request, then the bar normalisation and the
// aggregation that the bar feed applies to it.
#include <cstdint>

#include "bridge/bar_feed.hpp"
#include "bridge/ea_files.hpp"
#include "core/trading_types.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmora;
  auto path = fuzzing::input_file("bars_M5_1.bars.json", data, size);
  auto reply = bridge::read_bars_reply(path);
  if (!reply) return 0;
  Json bars = reply->is_object() && reply->contains("bars") ? (*reply)["bars"] : *reply;
  Json rows = bridge::normalize_snapshot_bars(bars);
  (void)bridge::aggregate_bars_to_timeframe(rows, to_text(Timeframe::h1));
  (void)bridge::normalize_bar_timestamps(bars);
  return 0;
}
