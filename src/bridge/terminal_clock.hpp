#pragma once
// The terminal's clock against ours: how old a time the terminal stamped is,
// and whether that makes what it stamped fresh.
//
// The advisor stamps its files on the terminal's clock: `updated` as the
// terminal's local wall time ("YYYY.MM.DD HH:MM:SS"), a tick's `time_msc` and
// a bar's `time` as epoch times. A terminal on this machine shares our clock,
// so such an age is a few seconds at most for a fresh file. A stamp that lies
// ahead of our clock by more than the tolerance says that the terminal's
// clock (or zone) is off: its age cannot be told, and every caller counts it
// as stale, with the reason TERMINAL_CLOCK_AHEAD, instead of taking the
// negative age as "just written".

#include <optional>
#include <string_view>

#include "core/trading_types.hpp"

namespace pelmora::bridge {

// How far ahead of our clock a terminal stamp may lie and still count as
// now: whole-second stamps, the terminal's own tick and a small drift
// between two clocks synchronised to the same source.
inline constexpr double kTerminalClockLeadToleranceSec = 5.0;

// Judges an age in seconds (our now minus the stamp; negative when the stamp
// lies ahead): clock_ahead below -kTerminalClockLeadToleranceSec, stale above
// `max_age_s`, else fresh.
StampFreshness judge_terminal_age(double age_s, double max_age_s);

// The data delay a terminal stamp (epoch milliseconds on the terminal's
// clock) gives now, judged against `max_age_s`: now minus the stamp, never
// below 0 while the stamp lies at most the tolerance ahead; a stamp further
// ahead is clock_ahead and its delay is how far it lies ahead (the data's
// time is off by that much, so it reads as stale as a stamp that old).
struct StampDelay {
  double delay_ms = 0.0;
  StampFreshness judged = StampFreshness::fresh;
};
StampDelay terminal_stamp_delay(double stamp_ms, double max_age_s);

// Seconds from the advisor's `updated` text, read as this machine's local
// wall time, to now, truncated toward zero; negative when the text lies
// ahead. Absent when the text is not a terminal time.
std::optional<double> terminal_text_age(std::string_view updated);

}  // namespace pelmora::bridge
