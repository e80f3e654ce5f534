#pragma once
// The training autopilot: one background thread (`training-autopilot`) that
// walks the training loop one step every 8 seconds — start a training run
// when the coordinator asks for one, turn a finished run into a suggestion,
// repair what blocks the loop, approve a suggestion into the rollback-safe
// observation state — and stops at the two gates that belong to a person
// (manual review, promotion). Every stage it reaches is written into the
// training status record. It never completes a review, rejects, rolls back
// or promotes.
//
// The thread exists only with GUI_BACKGROUND_AUTOPILOT on (read once at
// start-up); it watches a stop event set when the dashboard shuts down. A
// failing step is logged and the next one comes 8 seconds later.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "dashboard/status/training_store.hpp"

namespace pelmora::dashboard {

inline constexpr double kAutopilotStepSec = 8.0;
inline constexpr const char* kTrainingAutopilotSlot = "_TRAINING_AUTOPILOT_THREAD";
inline constexpr const char* kTrainingAutopilotThread = "training-autopilot";

// Fixes the switch (the dashboard does so once at start-up) and installs
// the kick where the training views and routes call it.
void configure_training_autopilot(bool enabled);
// Starts the thread when the switch is on and none runs; never fails.
void _kick_training_autopilot();

// Whether a disabled autopilot has work to do.
bool _should_enable_training_autopilot(const Json& status, const Json& approval);
// True when the last mark is absent, unreadable or at least
// `min_interval_sec` old.
bool _training_autopilot_ready(const Json& status, double min_interval_sec = kAutopilotStepSec);
// Writes the stage, message, `enabled` when given, the time and the error
// into the status record; the written record.
Json _mark_training_autopilot(AutopilotStage stage, const std::string& message,
                              std::optional<bool> enabled = std::nullopt, const std::string& error = "");
// One step (see above). Throws what the step's actions throw.
void _run_training_autopilot_step();

}  // namespace pelmora::dashboard
