#pragma once
// Lesson reflection: batches of newly closed trades become short lessons
// tied to one context (regime, session, side), and the most relevant ones go
// back into the Commander's macro prompt.
//
// Files, in the `learning` folder of the data folder (created on first use):
//  - `reflection_cursor.txt`: the highest trade id already taken into
//    account (missing or unreadable counts as 0);
//  - `lessons.json`: the lesson records, an array written with two-space
//    indentation and non-ASCII kept; anything but an array reads as empty.
// Both are replaced atomically: a failed write keeps the old file and logs.
//
// A cycle reads the newest 100 closed trades past the cursor, updates the
// effectiveness of matching lessons, clusters three or more trades of one
// context into offensive (winning) or defensive (losing) patterns and asks
// the trend-analyst model for one lesson per pattern (30 s time-out). A
// failed model call yields no lesson for that pattern and a warning; the
// cycle goes on. Run at most one cycle at a time (the store's learning
// worker does).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::core {
class LearningStore;
}

namespace pelmora::learning {

std::filesystem::path reflection_cursor_path();  // <data>/learning/reflection_cursor.txt
std::filesystem::path lessons_path();            // <data>/learning/lessons.json

// One cycle over `brain`: {new_offensive, new_defensive, trades_analyzed};
// with the unavailable store all zeros and `error` "no_brain".
Json run_reflection_cycle(core::LearningStore& brain);
// True when the store's newest closed trade lies past the cursor.
bool has_trades_past_cursor(core::LearningStore& brain);

// Up to `limit` lessons with their decayed confidence, best scored first
// (effectiveness x 2, +3 same regime, +2 same session, +1 same side; an
// empty argument matches nothing), then those at 0.05 or less dropped.
Json get_active_lessons(int limit = 4, std::string_view regime = "", std::string_view session = "",
                        std::string_view side = "");
// Up to `limit` contexts of 2 to 4 of the newest 200 closed trades with a
// win rate of at least 0.6 and a positive total; empty on any failure.
Json scan_opportunities(core::LearningStore& brain, int limit = 3);
// The prompt block of lessons and opportunities; empty when both are empty.
std::string _format_lessons_for_prompt(const Json& lessons, const Json& opportunities = Json());
// The Commander's block: up to 4 active lessons of the context and up to 3
// opportunities.
std::string lesson_prompt_block(core::LearningStore& brain, std::string_view regime, std::string_view session,
                                std::string_view side);

// The stored lessons (empty on a missing or damaged file) and the saving
// rules (30-day lifetime, best effectiveness first, 8 per type).
Json load_lessons();
bool save_lessons(const Json& lessons);
// The confidence a lesson shows at `now` (fading to 0 over 30 days).
double decayed_confidence(const Json& lesson, double now);

}  // namespace pelmora::learning
