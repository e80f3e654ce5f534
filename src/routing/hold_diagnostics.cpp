/*
 * Condenses an aggregated intent into a flat record of what held it back, and a single signal into
 * one line of reason text. The two functions are independent, keep no state and leave their input
 * unchanged. Numbers pass through one helper that turns absent or non-finite values into 0, so the
 * summary has the same fields whatever the intent carries.
 */
#include "routing/hold_diagnostics.hpp"

#include <cmath>
#include <vector>

#include "base/json_build.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "routing/decision_policy.hpp"

namespace pelmora::routing {

namespace {

// The finite check after the conversion keeps NaN and infinities out of the record, and out of the
// integer cast of the count below.
double hold_diag_number(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  if (!v) return 0.0;
  const double n = _safe_float(*v, 0.0);
  return std::isfinite(n) ? n : 0.0;
}

}  // namespace

Json _hold_diagnostics_summary(const Json& aggregated_intent) {
  const Json& intent = aggregated_intent;
  Json blocked = Json::array();
  if (const Json* reasons = base::json_find(intent, "blocked_reasons"); reasons && reasons->is_array())
    for (const auto& r : *reasons) {
      // Trimming is just for the blank test; the reason is stored with its original spacing.
      std::string text = base::json_text(r);
      if (!base::trim(text).empty()) blocked.push_back(std::move(text));
    }

  Json suppressed = Json::array();
  if (const Json* rows = base::json_find(intent, "contributors"); rows && rows->is_array())
    for (const auto& row : *rows) {
      if (!row.is_object()) continue;
      const std::string action = base::json_upper_or(row, "action", to_text(Action::hold));
      const std::string reason = base::trim(base::json_text_or(row, "reason"));
      // An OPEN row without a reason was not held back and is skipped. An OPEN row with the reason
      // "cooldown" is listed, and so is a HOLD row without one, which gets INSTANCE_SIGNAL_HOLD
      // below.
      if (action_from_text(action) != Action::hold && reason.empty()) continue;
      // The keys are distinct: each is appended (no search of the map).
      Json entry = Json::object();
      entry.get_ref<Json::object_t&>().reserve(8);
      base::json_append_new_member(entry, "instance_id", base::json_text_or(row, "instance_id"));
      base::json_append_new_member(entry, "strategy_id", base::json_text_or(row, "strategy_id"));
      base::json_append_new_member(entry, "action", action);
      base::json_append_new_member(entry, "side", base::json_upper_or(row, "side", to_text(Side::none)));
      base::json_append_new_member(entry, "reason", reason.empty() ? std::string("INSTANCE_SIGNAL_HOLD") : reason);
      base::json_append_new_member(entry, "confidence", hold_diag_number(row, "confidence"));
      base::json_append_new_member(entry, "weight", hold_diag_number(row, "weight"));
      base::json_append_new_member(entry, "signed_score", hold_diag_number(row, "signed_score"));
      suppressed.push_back(std::move(entry));
    }

  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(10);
  base::json_append_new_member(out, "blocked_reasons", std::move(blocked));
  base::json_append_new_member(out, "suppressed_instances", std::move(suppressed));
  const double count = hold_diag_number(intent, "actionable_count");
  // Converting a double that does not fit the integer type is undefined, so a magnitude of 9.0e15
  // or more is reported as 0. Below that the fraction is dropped: 3.9 becomes 3.
  base::json_append_new_member(out, "actionable_count", std::fabs(count) < 9.0e15 ? static_cast<long long>(count) : 0LL);
  base::json_append_new_member(out, "actionable_weight_total", hold_diag_number(intent, "actionable_weight_total"));
  base::json_append_new_member(out, "actionable_weight_floor", hold_diag_number(intent, "actionable_weight_floor"));
  base::json_append_new_member(out, "net_score", hold_diag_number(intent, "net_score"));
  base::json_append_new_member(out, "raw_net_score", hold_diag_number(intent, "raw_net_score"));
  base::json_append_new_member(out, "selected_instance_id", base::json_text_or(intent, "selected_instance_id"));
  base::json_append_new_member(out, "selected_strategy_id", base::json_text_or(intent, "selected_strategy_id"));
  return out;
}

// Evidence, when it is a non-empty list, wins over a reject reason even if the signal has both.
std::string _signal_reason_text(const Json& signal) {
  const Json* trace = base::json_find(signal, "trace");
  const Json* evidence = trace ? base::json_find(*trace, "evidence") : nullptr;
  if (evidence && evidence->is_array() && !evidence->empty()) {
    std::vector<std::string> parts;
    // Evidence beyond the fourth entry is left out to keep the text short; a list of two simply
    // gives two parts.
    for (std::size_t i = 0; i < evidence->size() && i < 4; ++i) parts.push_back(base::json_text((*evidence)[i]));
    return base::join(parts, " | ");
  }
  // A reject reason of spaces alone is treated as none, and the mode is used instead.
  std::string reject = base::trim(base::json_text_or(signal, "reject_reason"));
  if (!reject.empty()) return reject;
  return base::json_text_or(signal, "mode", "UNCERTAIN");
}

}  // namespace pelmora::routing
