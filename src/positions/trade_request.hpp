#pragma once
// The position book's writer of order requests for the expert advisor: one
// instruction (close, reduce, partial close, close by ticket, stop-loss or
// take-profit change, or a pipeline open) becomes `<signal_id>.request.json`
// in the bridge's `to_ea` folder, where the advisor picks it up, and a line in
// the decision-link ledger `logs/decision_signal_links.ndjson` of the storage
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
//   `pipeline_pending_promotion`; under those origins it runs the open checks
//   (position cap, stop and target repair and protection, cooldown, re-entry
//   veto, direction), the allocation and the duplicate guard, each of which
//   may refuse.
// A close or reduce carries the position's attribution (given, else built
// from the trader state) and moves the trader state and the position
// lifecycle to "closing" before its file exists; an open with an attribution
// moves them to "opening".
//
// Signal ids become file names: a given id that is not a safe file name is
// replaced by a generated one, and generated ids never reuse a name that a
// request in `to_ea` already has.
//
// Every refusal and every failure returns no value and leaves a line in the
// daemon log; nothing throws to the caller.

#include <filesystem>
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
  Json attribution;       // a position attribution map; null or {}: none given
  // Set by the post-fill repair: a refusal of the single-track guard leaves
  // the decision (already confirmed by its fill) where it is.
  bool keep_decision_state = false;
};

// Writes the request file; the signal id once the file is on disk, no value
// when the request was refused or could not be written.
std::optional<std::string> write_trade_request(const TradeRequest& request);

// The single-track guard: true when a guarded action from a blocked origin
// must be refused (logged; a given decision id moves to REJECTED with reason
// "PIPELINE_SINGLE_TRACK_BLOCK:<origin>:<ACTION>").
bool _block_legacy_trade_request(std::string_view action, std::string_view request_origin,
                                 const std::string& decision_id = {}, std::string_view side = {});

// ---- stop-loss and take-profit repair ----

struct RrRepair {
  double sl = 0.0;
  double tp = 0.0;
  bool changed = false;
  double rr = 0.0;  // |tp - entry| / max(|sl - entry|, 1e-6)
};
// Moves the stop-loss to the right side of the entry at least
// max(0.6, 0.35 x ATR) away and the take-profit to at least
// max(1, min_rr) x that distance. An entry at or below 0 or a side other than
// BUY or SELL (any case) gives the inputs back, unchanged and rr 0. Prices
// come back rounded to 3 decimals; `changed` compares before rounding.
RrRepair _repair_sl_tp_for_rr(std::string_view side, double entry, double sl, double tp, double atr = 0.0,
                              double min_rr = 1.0);

// ---- the atomic request file ----

// Writes the map (non-ASCII kept, two-space indentation) through the durable
// writer with four tries and 0.15/0.3/0.6/1.2 s pauses. True once the file is
// in place; false after the fourth failure, logged as
// "[WRITE_JSON_ATOMIC] failed after retries: <path> err=<error>" to the
// daemon log. A value that cannot be encoded throws.
bool _write_json_atomic(const std::filesystem::path& path, const Json& payload);

// ---- post-fill repair ----

struct PostFillRepair {
  long long ticket = 0;
  std::string side;
  double fill_price = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  double volume = 0.01;
  std::string decision_id;
  std::string signal_id;
  Json attribution;
};
// Repairs the filled position's stop and target for a risk-reward of 1.0 and
// asks for MODIFY_SL / MODIFY_TP (`postfill_<ticket>_<ACTION>`, origin
// `legacy_post_fill_repair`). Under single-track ownership the guard refuses
// that origin, so this returns false; the refusal leaves the filled decision
// as it is. False also for a ticket or fill price at or below 0, a side other
// than BUY or SELL, or nothing to repair.
bool _queue_post_fill_sl_tp_repair(const PostFillRepair& fill);

// ---- soft limits and the panic close ----

// The process's soft-limit table (decision id -> pending limit order of the
// retired soft-limit path). Nothing adds entries; the trader state stores it
// as `soft_limits` and the panic clears it.
Json& _soft_limits();
// Removes one entry and closes its decision in `to_state`; the removed entry,
// or absent when there was none.
std::optional<Json> _remove_soft_limit(const std::string& decision_id, std::string_view to_state = "VETOED",
                                       std::string_view reason = "SOFT_LIMIT_CLEARED",
                                       const Json& metadata = Json::object());

// The emergency stop behind the dashboard's panic action: clears the soft
// limits, deletes every pending OPEN request of `to_ea` (any writer's), asks
// for a CLOSE (`panic_close_all_<epoch s>`) and, with a known ticket, a
// CLOSE_TICKET (`panic_close_ticket_<ticket>_<epoch s>`) of the live
// position, and sets `kill_switch` true in the default tenant's runtime state
// (other keys kept), which blocks new entries until it is cleared. Returns
// {success, message, kill_switch, soft_limits_cleared,
// pending_open_requests_cleared, close_requested, requested_actions,
// detected_positions, position_ticket, positions_closed, still_open}.
// After writing its closes the panic looks at the terminal's position list
// for up to kPanicConfirmSeconds: `success` is true only when the kill switch
// was saved and no position is left (`positions_closed`); otherwise
// `still_open` lists the tickets still there and the message ends with
// ", still_open=<tickets> (<why>)". `kill_switch` is false only when the
// runtime state could not be written. `reason` and `source` are accepted and
// not used.
inline constexpr double kPanicConfirmSeconds = 10.0;
Json trigger_panic_close_and_block(std::string_view reason = "MANUAL_PANIC", std::string_view source = "gui");

// Forgets the last logged open refusal (tests).
void reset_open_refusal_memory();

// The request's intent id: a given non-blank id trimmed, else
// "<signal_id>_unknown_<ACTION>_<SIDE>_<entry x 1000>_0_<epoch ms>".
std::string _build_trade_request_intent_id(const Json& request, std::string_view existing_intent_id = {});

// Lots as written: a positive volume rounded to the lot step (effective
// `lot_step`, 0.01 when 0 or unset; halves go to the even step count), then
// at least the effective `min_lot` (default the step), 2 decimals. 0 stays 0.
double round_request_volume(double volume);

// The next generated signal id: sig_<YYYYmmdd_HHMMSS> of the local time; a
// second id in the same second, or one whose request file is already in
// `to_ea`, gets "_2", "_3", ... so no request replaces another.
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
