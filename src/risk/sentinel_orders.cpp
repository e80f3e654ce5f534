/*
 * Decides whether an open main position qualifies for a reverse order at its take-profit, and
 * builds that order as a plain record. The two entry points do not call each other: should_deploy
 * judges the regime, the ADX and the presence of a side, while deploy_sentinel checks the side
 * word, the prices and the ATR for itself and answers nothing when one is unusable.
 */
#include "risk/sentinel_orders.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/text.hpp"
#include "core/trading_types.hpp"

namespace pelmora::risk {

namespace {

// A main-position number: absent, null, a wrong type or an unreadable text
// count as 0.
double sentinel_number(const Json& position, std::string_view key) {
  if (!position.is_object()) return 0.0;
  const auto it = position.find(key);
  if (it == position.end() || it->is_null() || it->is_boolean()) return 0.0;
  if (it->is_number()) {
    const double v = it->get<double>();
    return std::isfinite(v) ? v : 0.0;
  }
  if (it->is_string()) return base::finite_number_from_text(it->get_ref<const std::string&>()).value_or(0.0);
  return 0.0;
}

std::string sentinel_side_text(const Json& position) {
  if (!position.is_object()) return {};
  const auto it = position.find("side");
  if (it == position.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The shortest decimal form, as the reason text shows the volume.
std::string sentinel_number_text(double v) { return base::py_str(Json(v)); }

}  // namespace

bool should_deploy(std::string_view regime, double adx, const Json& main_position) {
  if (std::find(NO_SENTINEL_REGIMES.begin(), NO_SENTINEL_REGIMES.end(), regime) != NO_SENTINEL_REGIMES.end())
    return false;
  if (!main_position.is_object() || sentinel_side_text(main_position).empty()) return false;
  // Written as a negated range so that a NaN ADX, which fails both comparisons, also answers
  // false.
  if (!(adx >= kSentinelAdxMin && adx <= kSentinelAdxMax)) return false;
  return true;
}

std::optional<Json> deploy_sentinel(const Json& main_position, double atr_value, double volume_ratio) {
  const std::string side = base::to_upper(sentinel_side_text(main_position));
  const std::optional<Side> main_side = side_from_text(side);
  // A side that is present but is no entry word gets past should_deploy and stops here.
  if (!main_side || !is_entry_side(*main_side)) return std::nullopt;
  const double entry = sentinel_number(main_position, "entry");
  const double tp = sentinel_number(main_position, "tp");
  double main_volume = sentinel_number(main_position, "volume");
  if (main_volume == 0.0) main_volume = 0.01;
  if (!(entry > 0) || !(tp > 0) || !std::isfinite(atr_value) || !(atr_value > 0)) return std::nullopt;

  const bool main_buy = main_side == Side::buy;
  // Three decimals keep very small sizes from vanishing: 0.01 times 0.12 is 0.0012, kept as 0.001.
  const double volume = base::round_half_even(main_volume * volume_ratio, 3);
  const double trigger = tp;
  // Stop and target mirror with the side. A BUY with take-profit 2000 and ATR 4 gives a SELL
  // triggered at 2000 with its stop at 2006 and target at 1998.
  const double sl = main_buy ? trigger + SENTINEL_SL_ATR * atr_value : trigger - SENTINEL_SL_ATR * atr_value;
  const double target = main_buy ? trigger - SENTINEL_TP_ATR * atr_value : trigger + SENTINEL_TP_ATR * atr_value;
  Json order = Json::object();
  order["type"] = "SENTINEL";
  order["order_type"] = "STOP_LIMIT";
  order["side"] = to_text(main_buy ? Side::sell : Side::buy);
  order["trigger_price"] = trigger;
  order["volume"] = volume;
  order["sl"] = base::round_half_even(sl, 2);
  order["tp"] = base::round_half_even(target, 2);
  order["parent_side"] = side;
  order["parent_entry"] = entry;
  order["reason"] = "reverse_sentinel_at_tp:" + side + "_vol:" + sentinel_number_text(volume);
  order["_sentinel"] = true;
  return order;
}

}  // namespace pelmora::risk
