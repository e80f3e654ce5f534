#pragma once
// The knowledge base: Markdown notes with front matter and [[folder/name]]
// links in the `memory` folder of the storage root (beside the data
// folder), one subfolder per kind (trades, strategies, patterns, lessons,
// factors, hypotheses) and the index page `INDEX.md`. Nothing on the trading
// path reads it; it is for the user to browse.
//
// Every page is replaced whole by rename of a temporary file in its folder
// (a reader never sees half a page). Every file-name
// component built from data (a trade's date and side, a strategy, a regime,
// a lesson type) passes the note slug first, and the resolved file must lie
// inside its folder, so a value holding "/" or ".." never leaves the
// knowledge base. Writers catch their own failures and answer absent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::learning {

// <storage root>/memory (the parent of the data folder).
std::filesystem::path knowledge_dir();
// The named subfolder of the knowledge base, created with its parents.
std::filesystem::path ensure_knowledge_subdir(std::string_view name);

// Every code point that is not a letter or digit (of any script), "-" or
// "_" becomes "-"; leading and trailing "-" are stripped and the result cut
// to `max_chars` code points. "LOSS/STREAK ≥3" gives "LOSS-STREAK--3".
std::string note_slug(std::string_view text, std::size_t max_chars = 60);
// The slug, or `fallback` when it comes out empty: a file-name component
// that is never empty, never holds a separator and never starts with a dot.
std::string note_component(std::string_view text, std::string_view fallback);

// Replaces `<folder>/<file_name>` whole with `text`; absent when the name
// would resolve outside the folder or the write fails.
std::optional<std::filesystem::path> write_note(const std::filesystem::path& folder, const std::string& file_name,
                                                std::string_view text);

// A number as the notes write it plainly: its shortest decimal form
// (2345.6, 0.0), a whole JSON integer as it is.
std::string note_plain(const Json& value);

// The trade's note `trades/<date>-<SIDE>-<ticket>.md` from the features the
// learning store keeps (entry features and outcome); its path, or absent.
std::optional<std::filesystem::path> write_trade_note(const Json& entry_features, const Json& outcome);
// `strategies/<strategy_id>.md` from {win_rate, profit_factor, total_trades,
// loss_streak}; absent for an id that is not letters, digits, "_" and "-".
std::optional<std::filesystem::path> update_strategy_page(std::string_view strategy_id, const Json& stats);
// `patterns/<slug>.md` of a win pattern {conditions, win_rate, sample_size,
// confidence}.
std::optional<std::filesystem::path> write_pattern_note(const Json& pattern);
// `lessons/<slug>.md` of a loss-lesson row.
std::optional<std::filesystem::path> write_lesson_note(const Json& lesson);
// `INDEX.md`: each section with its note count, the five newest trade notes.
std::optional<std::filesystem::path> rebuild_index();

}  // namespace pelmora::learning
