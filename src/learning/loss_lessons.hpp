#pragma once
// Loss lessons: market conditions under which the stored trades have mostly
// lost, kept in the table `loss_lessons` of the learning store. A lesson is
// pending until applied; applied lessons are the avoidance rules the risk
// manager and dispatch enforce (through get_active_avoidance_rules, lowest
// win rate first). The learner tries four template lessons and one
// data-driven lesson per losing regime and session pair; the user applies
// and dismisses lessons from the dashboard.
//
// A condition is {feature (a trade_events column), op ("=", ">=", "<"),
// value}; conditions are stored as one-line JSON text with non-ASCII
// escaped. Nothing here throws: failures answer empty lists or false.

#include <string_view>

#include "base/json.hpp"

namespace pelmora::positions {
class StateDb;
}

namespace pelmora::learning {

class TradingBrain;

// Creates the table when it is absent.
void ensure_loss_lessons_table(positions::StateDb& db);

// The conditions' stored text: [{"feature": "regime", "op": "=", "value": "RANGING"}].
std::string lesson_conditions_text(const Json& conditions);

// Finds and stores the lessons not yet in the table (each with its note in
// the knowledge base); the lessons added by this call.
Json learn_lessons(TradingBrain& brain, int min_samples = 5, double max_win_rate = 0.35);

// Marks a pending lesson applied (applied_at now); an applied one keeps its
// time. False only when the update fails.
bool apply_lesson(TradingBrain& brain, std::string_view lesson_type);
// Returns a lesson to pending (applied_at emptied). False only on failure.
bool dismiss_lesson(TradingBrain& brain, std::string_view lesson_type);

// Stores an execution-drift rule for an adverse drift record {regime,
// session, n, expected_wr, actual_wr}, applied at once; insert-or-ignore on
// its type. The type, or empty on failure.
std::string insert_execution_drift_rule(TradingBrain& brain, const Json& drift);

}  // namespace pelmora::learning
