#pragma once
// The learning store's maps of a closed trade and of a Commander judgment:
// keys named as the store's columns, ready for record_trade and
// record_judgment. Stateless; touches no file.
//
// Trade: the record (a decision-ledger or trading-ledger entry, or the
// position book's closure feedback), the trader state before the close and
// the agent decision contract (only its `macro` map is read). The signal map
// is the record's `payload` map (empty for a payload that is not a map, the
// record itself without a payload); the entry plan is the signal's
// `entry_plan`, else the signal. A missing, null, empty or zero value takes
// the column's default. Judgment: the Commander's result and a market map
// (regime, adx, vol_ratio, dxy_correlation, ema_bias).
//
// A value that cannot be converted (text that is not a number in a numeric
// field, an entry plan that is not a map) throws FeatureError; the caller
// decides (the position book queues the closure for a retry).

#include <stdexcept>

#include "base/json.hpp"

namespace pelmora::learning {

class FeatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {entry_features (29 keys in column order), outcome (12 keys: the 11
// outcome columns and exit_price)}.
Json extract_trade_features(const Json& trade_record, const Json& agent_state, const Json& agent_contract);

// The 11 judgment keys (judged_at is stamped by the store).
Json extract_judgment_features(const Json& judgment, const Json& market);

// pnl in stop-distance units derived from the record (entry_price/entry,
// sl_price/sl, volume_lots, pnl): |pnl| / (100 x lots) over the stop
// distance (at least 0.1), 4 decimals; 0.0 without entry, stop or distance.
double derived_pnl_atr(const Json& trade_record, double pnl);

}  // namespace pelmora::learning
