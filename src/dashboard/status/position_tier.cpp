/*
 * Turns loosely typed runtime records into the tier blocks the dashboard displays. One path takes
 * the current runtime state, reduces its recovery record to progress items with an overall
 * percentage, and lays out tier, reason and timing beside them. The other walks the stored trade
 * events backwards and keeps opening orders that were acknowledged or filled and carry tier data.
 * Both read members through the same small helpers, so an absent or unusable number ends as 0, and
 * both take label and tone from one table. No result is kept between calls.
 */
#include "dashboard/status/position_tier.hpp"

#include <algorithm>
#include <cmath>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/attribution.hpp"
#include "dashboard/status/scheduler_records.hpp"

namespace pelmora::dashboard {

namespace {

struct TierInfo {
  std::string_view tier, label, tone;
};
// Tier names stand in capitals because tier_info compares them with upper-cased input; a
// lower-case entry would never match.
constexpr TierInfo kTiers[] = {
    {"NORMAL", "正常仓位", "success"},
    {"DEFENSIVE", "防守仓位", "warning"},
    {"SURVIVAL", "生存仓位", "warning"},
    {"BLOCKED", "阻断开仓", "danger"},
};

// Trims and upper-cases first, so " defensive " finds DEFENSIVE. An unknown or empty tier gives
// nullptr, which both callers turn into a fallback text. The pointer refers to the static table
// and stays valid.
const TierInfo* tier_info(std::string_view tier) {
  const std::string t = base::to_upper(base::trim(tier));
  for (const auto& info : kTiers)
    if (info.tier == t) return &info;
  return nullptr;
}

// Returns a reference either into obj or to one shared null, so the result must not outlive obj.
const Json& at(const Json& obj, std::string_view key) {
  static const Json null_value;
  const Json* v = base::json_find(obj, key);
  return v ? *v : null_value;
}

// Counts true as 1, which lets a boolean gate go through the same ratio arithmetic as a counter.
// Null, false, NaN, infinity and values that yield no number become 0, so callers can round and
// compare without checking.
double num(const Json& v) {
  if (v.is_null() || v.is_boolean()) return v.is_boolean() && v.get<bool>() ? 1.0 : 0.0;
  auto n = base::json_to_number(v, false);
  return n && std::isfinite(*n) ? *n : 0.0;
}

std::string whole(double v) { return base::format_fixed(v, 0); }

Json list_or_empty(const Json& obj, std::string_view key) {
  const Json& v = at(obj, key);
  return v.is_array() ? v : Json::array();
}

}  // namespace

std::string _position_tier_label(std::string_view tier) {
  const TierInfo* info = tier_info(tier);
  return std::string(info ? info->label : "未知仓位");
}

std::string _position_tier_tone(std::string_view tier) {
  const TierInfo* info = tier_info(tier);
  return std::string(info ? info->tone : "neutral");
}

std::pair<Json, double> _build_position_tier_progress_items(const Json& recovery_progress) {
  Json items = Json::array();
  if (!recovery_progress.is_object()) return {items, 100.0};
  struct Spec {
    const char* key;
    const char* label;
    const char* target_key;  // null: a 0/1 gate
  } specs[] = {
      {"non_loss_streak", "非亏损连续笔数", "target_non_loss_streak"},
      {"strategy_samples", "策略真实样本", "target_strategy_samples"},
      {"market_stable", "市场稳定条件", nullptr},
  };
  double ratio_sum = 0.0;
  for (const auto& s : specs) {
    // An absent condition gets no item and does not weigh on the average; one present with 0 does
    // count and pulls it down.
    if (!base::json_find(recovery_progress, s.key)) continue;
    // The floor of 1 keeps the division below defined when the target is missing, 0 or negative.
    // With non_loss_streak 2 and target_non_loss_streak 3 the ratio is 0.667, the percent 66.7 and
    // the display 2/3笔.
    const double target = s.target_key ? std::max(1.0, num(at(recovery_progress, s.target_key))) : 1.0;
    const double current = num(at(recovery_progress, s.key));
    const double ratio = std::clamp(current / target, 0.0, 1.0);
    // Slightly less than 1 is enough, so a fractional value that falls short by rounding still
    // closes the condition.
    const bool done = ratio >= 0.999;
    Json item = Json::object();
    item["key"] = s.key;
    item["label"] = s.label;
    item["current"] = current;
    item["target"] = target;
    item["ratio"] = ratio;
    item["percent"] = base::round_half_even(ratio * 100.0, 1);
    item["done"] = done;
    item["display"] = s.target_key ? whole(current) + "/" + whole(target) + "笔" : (done ? "已满足" : "未满足");
    items.push_back(std::move(item));
    ratio_sum += ratio;
  }
  // Unweighted mean of the ratios: 2/3 and a satisfied gate give 83.3. With no items the answer is
  // 100, as for a non-object record, and the division by zero is avoided.
  const double overall = items.empty() ? 100.0 : base::round_half_even(ratio_sum / items.size() * 100.0, 1);
  return {items, overall};
}

Json _build_position_tier_snapshot(const Json& runtime_state) {
  const Json state = runtime_state.is_object() ? runtime_state : Json::object();
  const std::string tier = base::to_upper(_first_non_empty_str({at(state, "position_tier"), Json("NORMAL")}));
  // Points into state, so state has to stay alive and unchanged while progress is in use.
  const Json& progress = at(state, "tier_recovery_progress");
  auto [items, percent] = _build_position_tier_progress_items(progress);
  const double since = num(at(state, "tier_since_ts"));
  Json out = Json::object();
  // An unrecognised tier is passed on in capitals, while its label and tone fall back to 未知仓位 and
  // neutral.
  out["tier"] = tier;
  out["tierLabel"] = _position_tier_label(tier);
  out["tone"] = _position_tier_tone(tier);
  out["targetLots"] = base::round_half_even(num(at(state, "tier_target_lots")), 4);
  out["reasonCode"] = base::json_text_or(state, "tier_reason_code");
  out["reasonText"] = base::json_text_or(state, "tier_reason_text");
  out["activeRules"] = list_or_empty(state, "tier_active_rules");
  out["recoveryNeeded"] = list_or_empty(state, "tier_recovery_needed");
  out["recoveryProgress"] = progress.is_object() ? progress : Json::object();
  out["recoveryProgressItems"] = items;
  out["recoveryProgressPercent"] = percent;
  out["updatedAt"] = base::json_text_or(state, "updated_at");
  out["sinceTs"] = since;
  // A missing or non-positive start time gives empty text instead of a date around 1970.
  out["sinceAt"] = since > 0.0 ? base::fmt_iso_utc_short(base::from_epoch(since)) : std::string();
  out["lastTransition"] = base::json_text_or(state, "tier_last_transition");
  out["consecutiveLosses"] = static_cast<long long>(std::trunc(num(at(state, "consecutive_losses"))));
  out["regime"] = _first_non_empty_str({at(state, "regime"), Json("UNKNOWN")});
  out["positionOpen"] = base::json_truthy(at(state, "position_open"));
  return out;
}

Json _build_position_tier_review(std::size_t limit) {
  const std::vector<Json> events = _load_instance_trade_events();
  Json rows = Json::array();
  // Starting at the back puts the last loaded event first. Only accepted rows count towards limit,
  // so skipped events do not shorten the result; a limit of 0 gives no rows.
  for (auto it = events.rbegin(); it != events.rend() && rows.size() < limit; ++it) {
    const Json& e = *it;
    if (base::to_upper(base::json_text_or(e, "action")) != core::to_text(core::Action::open)) continue;
    const auto status = core::report_status_field(e, "status");
    if (status != core::ReportStatus::acked && status != core::ReportStatus::filled) continue;
    const std::string tier_raw = _first_non_empty_str({at(e, "position_tier")});
    const std::string reason_text = base::json_text_or(e, "tier_reason_text");
    // An order with only a reason text stays and is shown as NORMAL; one with neither tier nor
    // reason is skipped.
    if (tier_raw.empty() && reason_text.empty()) continue;
    const std::string tier = tier_raw.empty() ? std::string("NORMAL") : base::to_upper(tier_raw);
    Json row = Json::object();
    // The presence of ts decides, not its content: timestamp is read only when the key is absent.
    // volume_lots over volume and decision_id over signal_id follow the same rule below.
    row["ts"] = base::json_text(base::json_find(e, "ts") ? at(e, "ts") : at(e, "timestamp"));
    row["strategyId"] =
        _first_non_empty_str({at(e, "strategy_id"), at(e, "selected_strategy_id"), at(e, "attributed_strategy_id")});
    row["instanceId"] =
        _first_non_empty_str({at(e, "instance_id"), at(e, "selected_instance_id"), at(e, "attributed_instance_id")});
    row["side"] = base::to_upper(_first_non_empty_str({at(e, "side"), Json(core::to_text(core::Side::none))}));
    row["status"] = base::to_upper(base::json_text_or(e, "status"));
    row["requestedLots"] = num(at(e, "requested_volume_lots"));
    row["baseLots"] = num(at(e, "configured_base_lots"));
    row["ruleCapLots"] = num(at(e, "rule_cap_lots"));
    row["tier"] = tier;
    row["tierLabel"] = _position_tier_label(tier);
    row["tone"] = _position_tier_tone(tier);
    row["tierTargetLots"] = num(at(e, "tier_target_lots"));
    row["finalLots"] = num(base::json_find(e, "volume_lots") ? at(e, "volume_lots") : at(e, "volume"));
    row["reasonCode"] = base::json_text_or(e, "tier_reason_code");
    row["reasonText"] = reason_text;
    row["recoveryNeeded"] = list_or_empty(e, "tier_recovery_needed");
    row["decisionId"] = base::json_text(base::json_find(e, "decision_id") ? at(e, "decision_id") : at(e, "signal_id"));
    rows.push_back(std::move(row));
  }
  const auto count = static_cast<long long>(rows.size());
  return Json{{"rows", rows}, {"count", count}};
}

}  // namespace pelmora::dashboard
