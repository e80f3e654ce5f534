#pragma once
// The macro direction store: the day-level macro direction (LONG, SHORT or
// NEUTRAL with a probability, a reason and a phase) in one file per local
// day, `<logs>/agent_decisions/direction_<YYYYMMDD>.json`, kept in step with
// two copies: the `agent_direction` entry of the trader-state mirror
// `<data>/bridge/state/agent_state.json` and the `macro` section of the
// agent decision contract.
//
// The writer replaces the day file atomically, then syncs each copy by a
// read-modify-write under that file's advisory lock file (the lock the
// trader state's save and the contract's updates take), re-reading the file
// inside the lock and replacing it atomically; a copy that does not hold a
// JSON map (or cannot be parsed) is left as it is. Each of the three writes
// fails on its own without failing the others.
//
// The readers never throw: a missing or damaged day file falls back to an
// older day (degraded) or to a degraded NEUTRAL. Freshness is judged from the
// update time and the effective parameter `macro_direction_stale_sec`
// (default 7200, never below 900); the one-day `expires` is not checked.
// Day files are named by the machine's local calendar date.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"

namespace pelmora::market {

// `<logs>/agent_decisions` (not created here).
std::filesystem::path agent_decisions_dir();
// `<logs>/agent_decisions/direction_<day>.json`; `day` is YYYYMMDD.
std::filesystem::path direction_day_file(const std::string& day);

// One macro decision as its writers give it. Absent (or null) members were
// not given.
struct MacroDirectionDecision {
  std::string direction;                // any case; anything but LONG/SHORT/NEUTRAL is NEUTRAL
  Json reason = "";                     // stored as given
  std::optional<double> confidence;     // 0 counts as missing
  Json indicators;                      // stored as given ({} when null)
  std::optional<double> probability;    // wins over the confidence
  std::optional<std::string> phase;     // upper-cased when given
  bool degraded = false;
  Json metadata;                        // kept when a map
  // Members of the commander's vector, stored when given.
  Json conviction;
  Json timeframe;
  Json risk_appetite;
  Json key_levels;
  Json macro_regime;
  // The Commander's meta-override tag (VETO..., PENALTY..., BOOST...); empty
  // when none was applied. Stored as `meta_override` in the day file when
  // given.
  std::string meta_override;
};

// Writes today's day file and syncs the two copies; returns the day file's
// map (also when a write failed).
Json save_agent_direction(const MacroDirectionDecision& decision);

// (direction, record) from today's day file, with the cold-start fallback
// to the files of 1, 2 and 3 days ago.
std::pair<std::string, Json> load_macro_direction_record();

// (direction, record) as the macro direction snapshot of the trader-state
// mirror sees it.
std::pair<std::string, Json> get_agent_direction();

}  // namespace pelmora::market
