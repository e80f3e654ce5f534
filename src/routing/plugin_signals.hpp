#pragma once
// Strategy plug-ins as extra voters of a decision cycle. Behind the feature
// flag `feature_flags.plugin_signals` of `config/strategy_rules_v3.json` in
// the storage root (off unless it is true), every plug-in of the dynamic
// strategy registry (manifests in the application folder's `strategies`)
// whose trust level is an executable lifecycle stage is asked once for its
// intent on the cycle's bars; an opening intent becomes an `OPEN` signal
// shaped like an instance signal, with the plug-in's side and confidence.
//
// Plug-in code never runs in this process: the registry builds each plug-in
// through its module loader, the isolated plug-in host in the engine. A
// fresh plug-in is built per cycle and dropped after its one call.
// A plug-in that fails (lookup, start or call) is skipped silently and the
// next one is asked; a failing registry or a snapshot without bars gives
// no signals.

#include <array>
#include <filesystem>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::routing {

// The lifecycle stages in which a strategy may execute.
inline constexpr std::array<std::string_view, 3> kExecutableStages = {"paper", "canary", "full"};

// The feature flag; anything missing or unreadable means off. Never throws.
// The runtime root is accepted and not consulted: the flag lives in the
// storage root's configuration.
bool _is_plugin_signals_enabled(const std::filesystem::path& project_root);

// The plug-in signals of one cycle, in the registry's sorted id order
// (possibly empty). `scheduler_snapshot`'s `strategy_weights` gives each
// signal's weight (0.0 when the plug-in's strategy has none).
Json _build_plugin_signals(const Json& mt5_snapshot, const std::filesystem::path& project_root,
                           const Json& scheduler_snapshot);

}  // namespace pelmora::routing
