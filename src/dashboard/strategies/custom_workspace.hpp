#pragma once
// The custom workspace: the user's current strategy draft, the history of
// strategies generated from drafts and the interactive builder's
// conversation. It lives in the unified strategy state (`custom_workspace`)
// with the mirror `config/strategy_custom_state.json`. Also the small
// history file of the runtime AI evaluation, `data/runtime_ai_evaluation_history.json`.
//
// The workspace save runs inside the strategy market transaction (taking it
// when the caller does not hold it) and re-reads the unified state under it,
// so it never writes back strategies or instances older than a market save
// that just ran, and a market save never loses a workspace change.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::dashboard {

// The empty workspace: the default draft and an empty history.
Json default_custom_workspace();
std::filesystem::path _strategy_custom_state_file();

// The normalised workspace of the unified state; when that store fails, the
// mirror over the defaults (a damaged mirror is moved aside and replaced).
Json _load_strategy_custom_state();
// Replaces the workspace's top-level keys by the given map's in the unified
// state, then writes the given map to the mirror. A failed mirror write
// throws std::runtime_error.
void _save_strategy_custom_state(const Json& workspace);

std::filesystem::path _runtime_ai_evaluation_file();
// {lastEvaluation, history, updatedAt}; defaults for a missing or damaged file.
Json _load_runtime_ai_evaluation_state();
// Merges the given keys over the stored ones, stamps `updatedAt`, writes
// atomically; returns the stored record.
Json _save_runtime_ai_evaluation_state(const Json& payload);

// Brings the strategy's first history entry in line with its market row
// (stage, review status, promotion state); saves only on a change.
void _sync_generated_history_entry(std::string_view strategy_id, const Json& row,
                                   std::string_view lifecycle_stage = "");
// Drops every history entry of the strategy; saves only on a change.
void _remove_generated_history_entry(std::string_view strategy_id);

}  // namespace pelmora::dashboard
