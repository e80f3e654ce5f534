#pragma once
// The dashboard's chat with its assistant: a tuning command, a few keywords,
// else a short answer from the DeepSeek chat model. A reply that announces a
// change is sent only when the change was made; otherwise the reply says
// that nothing changed and why, with `applied` false.
//
// Tuning commands are read by the shared chat command parser. The per-trade
// risk writes `global_limits.max_risk_per_trade_pct` of the risk rules and
// the emergency stop stops the pipeline as POST /api/stop does; the other
// commands go through their intent's rule in `ops/chat_command_rules.json`
// (the storage root's copy when there is one, else the installation's), as
// an approved command of the dashboard's operator on channel "dashboard"
// (the dashboard's own login stands for the channel and role checks). Rule
// targets are the engine's own files: the risk rules of the storage root,
// the runtime state and release gates of the code folder; each change adds a
// line to `logs/chat_tuning_audit.ndjson`.

#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

void mount_chat_routes(Router& router);

}  // namespace pelmora::dashboard
