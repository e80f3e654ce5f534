/*
 * Measures how old a terminal's stamp is against our clock and sorts that age into fresh, stale or
 * clock_ahead, testing the lead first so that a large negative age cannot pass as fresh.
 */
#include "bridge/terminal_clock.hpp"

#include <algorithm>
#include <cmath>

#include "base/clock.hpp"

namespace pelmora::bridge {

StampFreshness judge_terminal_age(double age_s, double max_age_s) {
  if (age_s < -kTerminalClockLeadToleranceSec) return StampFreshness::clock_ahead;
  return age_s > max_age_s ? StampFreshness::stale : StampFreshness::fresh;
}

StampDelay terminal_stamp_delay(double stamp_ms, double max_age_s) {
  const double age_ms = static_cast<double>(base::now_epoch_ms()) - stamp_ms;
  const StampFreshness judged = judge_terminal_age(age_ms / 1000.0, max_age_s);
  // A stamp 3 s ahead is within the tolerance and gives a delay of 0; one 8 s ahead gives 8000 ms
  // and clock_ahead.
  return StampDelay{judged == StampFreshness::clock_ahead ? -age_ms : std::max(0.0, age_ms), judged};
}

std::optional<double> terminal_text_age(std::string_view updated) {
  const auto stamped = base::parse_terminal_local(updated);
  if (!stamped) return std::nullopt;
  return std::trunc(base::now_epoch() - base::to_epoch(*stamped));
}

}  // namespace pelmora::bridge
