#pragma once
// A signal's action and side read once into the vocabulary, for the stages
// that decide on them (verification, the entry guards, the cycle's choice of
// signals to work).

#include <optional>

#include "base/json.hpp"
#include "core/trading_types.hpp"

namespace pelmora::pipeline {

struct SignalWords {
  std::optional<Action> action;  // absent when missing, blank or not an action word
  std::optional<Side> side;      // the same for the side

  static SignalWords of(const Json& signal) { return {action_field(signal, "action"), side_field(signal, "side")}; }
  // An OPEN to BUY or SELL.
  bool opens_entry() const { return core::opens_entry(action, side); }
};

// A signal that holds: its action is HOLD, or it has none (blank). An action
// word outside the vocabulary does not hold.
inline bool signal_holds(const Json& signal, std::string_view key = "action") {
  const std::string word = base::json_upper_or(signal, key);
  return word.empty() || action_from_text(word) == Action::hold;
}

// A side word that is BUY or SELL (as the stage wrote it, upper-cased).
inline bool is_entry_side_word(std::string_view word) {
  const auto side = side_from_text(word);
  return side && is_entry_side(*side);
}

}  // namespace pelmora::pipeline
