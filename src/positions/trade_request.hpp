#pragma once
// The position book's writer of order requests for the expert advisor: one
// instruction (close, reduce, partial close, close by ticket, stop-loss or
// take-profit change) becomes `<signal_id>.request.json` in the bridge's
// `to_ea` folder, where the advisor picks it up, and a line in the
// decision-link ledger `logs/decision_signal_links.ndjson` of the storage
// root ties the request's signal id to its decision.
//
// What a request may be:
// - actions OPEN, CLOSE, REDUCE, MODIFY_SL, MODIFY_TP, CLOSE_TICKET and
//   CLOSE_PARTIAL (any case); any other action (CLOSE_ALL among them) is
//   refused;
// - origins listed in kBlockedRequestOrigins are refused for the guarded
//   actions (every accepted action except CLOSE_PARTIAL, plus CLOSE_ALL)
//   while the pipeline owns execution, and the decision is rejected;
// - an OPEN is refused unless its origin is `pipeline_dispatch` or
//   `pipeline_pending_promotion`; under those origins it is refused as well
//   until the open checks (position cap, protection, cooldown, direction,
//   allocation, duplicates) are part of the writer, so no unchecked entry is
//   ever written.
// The position attribution and the lifecycle and trader-state updates that
// accompany a close are not written by this writer yet.
//
// Every refusal and every failure returns no value and leaves a line in the
// daemon log; nothing throws to the caller.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::positions {

inline constexpr std::string_view kDefaultRequestOrigin = "bridge_legacy";

// One instruction for the advisor. Prices are those of the instruction (close
// callers pass 0); `vol` in lots.
struct TradeRequest {
  std::string action;
  std::string side;  // written as given; close callers pass the side they mean
  double entry = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  double vol = 0.01;
  std::optional<std::string> sig_id;       // absent: sig_<YYYYmmdd_HHMMSS> of local time
  long long ticket = 0;                    // written when not 0
  std::optional<std::string> decision_id;  // absent: the signal id
  std::optional<std::string> stable_id;    // written when not empty
  std::string request_origin = std::string(kDefaultRequestOrigin);
  bool legacy_fallback = false;
  std::string intent_id;  // empty: derived from the record
};

// Writes the request file; the signal id once the file is on disk, no value
// when the request was refused or could not be written.
std::optional<std::string> write_trade_request(const TradeRequest& request);

// The single-track guard: true when a guarded action from a blocked origin
// must be refused (logged; a given decision id moves to REJECTED with reason
// "PIPELINE_SINGLE_TRACK_BLOCK:<origin>:<ACTION>").
bool _block_legacy_trade_request(std::string_view action, std::string_view request_origin,
                                 const std::string& decision_id = {}, std::string_view side = {});

// The request's intent id: a given non-blank id trimmed, else
// "<signal_id>_unknown_<ACTION>_<SIDE>_<entry x 1000>_0_<epoch ms>".
std::string _build_trade_request_intent_id(const Json& request, std::string_view existing_intent_id = {});

// Lots as written: a positive volume rounded to the lot step (effective
// `lot_step`, 0.01 when 0 or unset; halves go to the even step count), then
// at least the effective `min_lot` (default the step), 2 decimals. 0 stays 0.
double round_request_volume(double volume);

// The next generated signal id: sig_<YYYYmmdd_HHMMSS> of the local time; a
// second id in the same second gets "_2", "_3", ... so no request replaces
// another.
std::string next_generated_signal_id();

// Appends one decision link {ts, signal_id, decision_id, action, stable_id,
// ticket, source, request_origin, legacy_fallback, intent_id}; nothing when
// either id is empty. A failure is logged to the daemon log, never thrown.
void _append_decision_link(const std::string& signal_id, const std::string& decision_id, const std::string& action,
                           const std::string& stable_id, long long ticket, const std::string& source,
                           const std::string& request_origin, bool legacy_fallback, const std::string& intent_id);

// The decision linked to a signal id or a non-zero ticket: the newest of the
// ledger's last 500 lines that names either; empty when none does or the
// ledger is missing. A line that does not parse is skipped.
std::string _resolve_decision_id(const std::optional<std::string>& signal_id = std::nullopt, long long ticket = 0);

}  // namespace pelmora::positions
