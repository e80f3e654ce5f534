/*
 * Connects the dashboard's governance callbacks to the evolution coordinator. The five operations
 * share one helper that builds the coordinator and translates a missing flow file, while the
 * payload is built by a direct call.
 */
#include "app/coordinator_services.hpp"

#include "core/app_paths.hpp"
#include "evolution/evolution_coordinator.hpp"
#include "evolution/param_flow.hpp"

namespace pelmora::app {

namespace {

// The flow's missing file is the views' "nothing pending"; every other
// failure passes as it is.
template <typename F>
Json coordinator_operation(F&& operation) {
  try {
    // A fresh coordinator for each call, so the application folder is asked for anew and no
    // coordinator state is carried between requests. Its construction is inside the try as well.
    return operation(evolution::EvolutionCoordinator(core::get_app_dir(), "default"));
  } catch (const evolution::FlowFileMissing& e) {
    throw dashboard::CoordinatorNotFound(e.what());
  }
}

}  // namespace

void add_coordinator_services(dashboard::GovernanceServices& s) {
  s.coordinator_payload = [](const std::string& source) {
    // Bypasses the helper: a FlowFileMissing thrown here would reach the caller untranslated.
    return evolution::build_evolution_coordinator_payload(core::get_app_dir(), "default", source);
  };
  s.approve_to_shadow = [](const std::string& source) {
    // Capturing by reference is sound because the helper runs the operation before it returns.
    return coordinator_operation([&](const auto& c) { return c.approve_to_shadow(source); });
  };
  s.reject_suggestion = [](const std::string& source) {
    return coordinator_operation([&](const auto& c) { return c.reject_suggestion(source); });
  };
  s.complete_manual_review = [](const std::string& source) {
    return coordinator_operation([&](const auto& c) { return c.complete_manual_review(source); });
  };
  s.rollback_candidate = [](const std::string& source, const std::string& reason) {
    return coordinator_operation([&](const auto& c) { return c.rollback_candidate(source, reason); });
  };
  s.promote = [](const std::string& source) {
    return coordinator_operation([&](const auto& c) { return c.promote(source); });
  };
}

}  // namespace pelmora::app
