#pragma once
// Small pieces the rule-based generators share: reading their parameters,
// rounding prices and numbers, and the signal identity.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "strategy/signal.hpp"

namespace pelmora::strategy::gen {

// A parameter read as a number (texts holding a number included); a missing
// key or a value that is not a number throws std::invalid_argument.
double num_param(const Json& params, std::string_view key);

// A count or period parameter: a whole number of at least 1 (30 and 30.0
// alike). A fraction, a text or any other value throws std::invalid_argument.
int count_param(const Json& params, std::string_view key);

// A value as the reason texts show a configured number: 25 stays "25",
// 25.0 prints "25.0".
std::string as_configured(const Json& params, std::string_view key);

// Nearest value with `decimals` decimals, exact halves to the even digit.
double rnd(double x, int decimals);
// Fixed decimals for reason texts.
std::string fixed(double x, int decimals);

// Stop-loss and take-profit rounding: to the terminal's digit count for
// XAUUSD (2 decimals when the terminal cannot tell).
double round_price(double price);

// Entry payload of the generators that place their stop and target in ATR
// multiples from the last close: the side's word as both action and side, the
// close rounded to 3 decimals as entry, stop-loss and take-profit through
// round_price, confidence rounded to 3 decimals.
Json atr_entry_payload(Side side, double confidence, std::string_view reason, Json indicators,
                       double close, double atr, double sl_mult, double tp_mult);

// A Signal with the given identity and payload; `utc8` selects the
// "+08:00" timestamp form, otherwise local time without an offset.
Signal make_signal(std::string trace_id, std::string_view strategy_id, bool utc8, Json payload);

}  // namespace pelmora::strategy::gen
