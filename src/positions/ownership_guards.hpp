#pragma once
// Single-track ownership and the entry guards: only the pipeline opens
// positions; the position book closes, modifies and books what the advisor
// reports. Here: the ownership tests of reports and of the open position, the
// post-close cooldown and direction-conflict tests of the open checks, the
// confirmation of an open the advisor reported filled without a ticket, and
// the expiry of bridge-timeout entries.
//
// (The single-track request guard and the decision-link ledger live with the
// trade request writer, trade_request.hpp.)

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::positions {

inline constexpr bool PIPELINE_SINGLE_TRACK_AUTOMATION = true;
inline constexpr double BRIDGE_TIMEOUT_PENDING_TIMEOUT_SEC = 120.0;
inline constexpr double kPostCloseCooldownBaseSec = 300.0;

bool _pipeline_single_track_enabled();

// A report is the pipeline's when its `writer_owner` is pipeline, its
// `request_origin` pipeline_dispatch, or its attribution's `writer_owner`
// pipeline (any case). A value that is not a map is no one's.
bool _report_owned_by_pipeline(const Json& report);
// The open position is the pipeline's when its attribution's `writer_owner`
// is pipeline or its risk decision's execution owner mode is
// pipeline_single_track (any case; levels that are not maps count as empty).
bool _position_owned_by_pipeline(const Json& state);

// The post-close cooldown still to wait, in whole seconds. Without an
// explicit cooldown the base is the effective `post_close_cooldown_sec`
// (0 or empty: 300 s).
long long _cooldown_remaining_sec(const Json& state, std::optional<double> cooldown_sec = std::nullopt,
                                  std::string_view strategy_id = "", std::string_view regime = "");

// The shared post-close cooldown the base is handed to: (state, base seconds,
// strategy id, regime) -> remaining whole seconds. By default the runtime
// trade guard's post-close cooldown; tests may install another.
using PostCloseCooldownFn =
    std::function<long long(const Json& state, double base_sec, std::string_view strategy_id, std::string_view regime)>;
// Installs a cooldown (an empty function restores the default); returns the
// previous one.
PostCloseCooldownFn set_post_close_cooldown(PostCloseCooldownFn fn);

// SHORT against BUY and LONG against SELL (any case); nothing else.
bool _is_direction_conflict(std::string_view agent_dir, std::string_view side);

struct OpenConfirmation {
  std::string decision_id;
  std::string signal_id;
  std::optional<Json> report;
  std::string pending_reason = "MT5_POSITION_CONFIRMED";
};
// Confirms an open from the terminal's position view: with an open position
// (positive ticket and entry) the state takes its fields and true comes
// back; otherwise the state is left as it was and false comes back.
std::pair<Json, bool> _confirm_open_from_mt5(Json& state, const OpenConfirmation& confirmation = {});

// Confirms or expires each `bridge_timeout_pending` entry; returns the state.
Json& _reconcile_bridge_timeout_pending(Json& state);
// Closes the decision as FAILED with reason EA_BRIDGE_TIMEOUT_FINAL.
void _expire_bridge_timeout_pending(Json& state, const std::string& decision_id,
                                    double timeout_sec = BRIDGE_TIMEOUT_PENDING_TIMEOUT_SEC);

}  // namespace pelmora::positions
