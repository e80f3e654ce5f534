#pragma once
// The hypothesis registry: trading hypotheses ("strategy X wins at least
// 45% in regime Y over 10 trades") kept in `hypotheses/_registry.json` of
// the knowledge base, each tested against the learning store's trades and
// mirrored as the note `hypotheses/<id>.md`.
//
// Lifecycle: pending -> validated (the evidence meets the criteria) ->
// promoted (on request); any status but promoted and falsified becomes
// falsified once enough trades fail the criteria. A registry that cannot be
// read counts as empty; one that cannot be written stays as it was.

#include <string_view>

#include "base/json.hpp"
#include "core/learning_store.hpp"

namespace pelmora::learning {

// The registry {hypotheses: {id: record}}; {hypotheses: {}} when missing,
// damaged or without that map.
Json load_hypothesis_registry();

// Registers a new hypothesis at "pending" (criteria default to
// {min_win_rate 0.45, min_trades 10}) and writes its note; the record.
// Throws std::invalid_argument for a strategy id that is not letters,
// digits, "_" and "-".
Json create_hypothesis(std::string_view claim, std::string_view strategy_id = "", std::string_view regime = "",
                       const Json& acceptance_criteria = Json());

// Tests every open hypothesis that names a strategy against the store;
// [{id, status, evidence}] of those tested, empty when the store is
// unavailable.
Json validate_all(core::LearningStore& store, bool store_available = true);

// validated -> promoted; false for an unknown id or any other status.
bool promote_hypothesis(std::string_view hid);

}  // namespace pelmora::learning
