/*
 * Reduces a batch of raw strategy signals to a set that may trade together. Each signal is
 * normalised into an item, and the items then pass through regime and style gates, a breaker for
 * crowded opposite sides, direction arbitration, style flooding, trend override, size scaling, a
 * position cap and an exposure limit. One vector in arbitrate owns the items while the stages hand
 * around pointers into it, so it must not grow once the first gate has run. An item that leaves
 * has its record moved into the result, and the stages log their counts in the result's meta.
 */
#include "risk/signal_arbitrator.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "base/json_build.hpp"
#include "base/text.hpp"
#include "core/learning_store.hpp"
#include "core/trading_types.hpp"
#include "indicators/bar.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::risk {

namespace {

// One normalised signal while it moves through the stages.
struct ArbItem {
  // Moved out when the item is accepted or rejected, so it must not be read after that; the fields
  // below are copies and stay readable.
  Json map;  // the normalised record handed back
  std::string strategy_id;
  std::string style;
  std::string side;                // upper case, as the record carries it
  // Empty when the side text is no known word. Such an item is not directional and cannot conflict
  // with another.
  std::optional<Side> side_value;  // the side when the word is one
  std::string timeframe;
  std::string session_mode;
  double confidence = 0.5;
  double regime_confidence = 1.0;
  bool counter_direction_allowed = false;
  // A mark only: the item stays in the lists until arb_drop_suppressed removes it.
  bool suppressed = false;
};

using ArbKey = std::tuple<int, double, double>;

// An absent key and an explicit null look the same to the caller. The reference points into the
// map or at a static null, so the map must outlive it.
const Json& arb_entry(const Json& map, std::string_view key) {
  static const Json absent;
  if (!map.is_object()) return absent;
  const auto it = map.find(key);
  return it == map.end() ? absent : *it;
}

std::string arb_text(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : base::py_str(v);
}

// A number where absent, null, blank text and exactly 0 all mean "not
// given" and take `fallback`; anything else must convert.
double arb_number_or(const Json& v, double fallback) {
  if (v.is_null()) return fallback;
  if (v.is_string() && base::trim(v.get<std::string>()).empty()) return fallback;
  // A given 0 is replaced too: a signal with confidence 0 is ranked as 0.5.
  const double x = indicators::to_number(v);
  return x == 0.0 ? fallback : x;
}

// The first truthy value of the map's keys, else `fallback`.
Json arb_first_truthy(const Json& map, std::initializer_list<const char*> keys, const Json& fallback) {
  for (const char* k : keys) {
    const Json& v = arb_entry(map, k);
    if (base::json_truthy(v)) return v;
  }
  return fallback;
}

// A timeframe that is not in the table ranks as 1.
int arb_timeframe_priority(const std::string& tf) {
  for (const auto& [name, p] : strategy::TIMEFRAME_PRIORITY()) {
    if (name == tf) return p;
  }
  return 1;
}

int arb_style_priority(const std::string& style) {
  for (const auto& [name, p] : strategy::STRATEGY_TYPE_PRIORITY()) {
    if (name == style) return p;
  }
  return 1;
}

ArbItem arb_normalise(const Json& raw) {
  static const Json empty = Json::object();
  // An entry that is not a map is read as an empty one, so it still becomes an item with the
  // defaults and is counted in the input.
  const Json& sig = raw.is_object() ? raw : empty;
  ArbItem it;
  it.strategy_id = strategy::canonical_strategy_id(arb_first_truthy(sig, {"strategy_id"}, Json("unknown")));
  // The style comes from the canonical id and not from the signal, so the id has to be settled
  // first.
  it.style = strategy::strategy_style(it.strategy_id);
  it.side = base::to_upper(base::trim(arb_text(arb_entry(sig, "side"))));
  if (it.side.empty()) it.side = to_text(Side::none);
  it.side_value = side_from_text(it.side);
  it.confidence = arb_number_or(arb_entry(sig, "confidence"), 0.5);
  it.timeframe = base::to_upper(base::trim(arb_text(arb_entry(sig, "timeframe"))));
  if (it.timeframe.empty()) it.timeframe = to_text(Timeframe::m5);
  it.session_mode = base::to_upper(base::trim(arb_text(arb_entry(sig, "session_mode"))));
  it.regime_confidence = arb_number_or(arb_entry(sig, "regime_confidence"), 1.0);
  it.counter_direction_allowed = base::json_truthy(arb_entry(sig, "_counter_direction_allowed"));

  // Built key by key into room made for every member and the reasons a
  // later stage adds (the keys are distinct; a growing map moves its keys
  // again and each insertion compares every key already there).
  Json m = Json::object();
  m.get_ref<Json::object_t&>().reserve(16);
  auto put = [&m](const char* key, Json value) { base::json_append_new_member(m, key, std::move(value)); };
  put("strategy_id", it.strategy_id);
  put("side", it.side);
  put("confidence", it.confidence);
  put("timeframe", it.timeframe);
  // A volume_plan of 0 or null is not truthy, so volume_lots is tried next and 0.01 is used last.
  put("volume_plan", arb_first_truthy(sig, {"volume_plan", "volume_lots"}, Json(0.01)));
  put("entry", arb_entry(sig, "entry"));
  put("sl", arb_entry(sig, "sl"));
  put("tp", arb_entry(sig, "tp"));
  put("session_mode", it.session_mode);
  put("regime_confidence", it.regime_confidence);
  put("strategy_instance_id", arb_first_truthy(sig, {"_instance_id", "instance_id", "strategy_id"}, Json("")));
  put("_counter_direction_allowed", it.counter_direction_allowed);
  // A record that already carries an original keeps it, so passing a normalised signal through
  // again does not nest one record inside another.
  const Json& original = arb_entry(sig, "_original");
  put("_original", original.is_null() ? sig : original);
  it.map = std::move(m);
  return it;
}

// The volume of a normalised signal; absent or 0 counts 0.01.
double arb_volume(const ArbItem& it) {
  // Reads the record and not a cached field, because size scaling and the exposure limit both
  // rewrite volume_plan.
  const Json& v = arb_entry(it.map, "volume_plan");
  if (v.is_null()) return 0.01;
  const double x = indicators::to_number(v);
  return x == 0.0 ? 0.01 : x;
}

// The key compares left to right: timeframe first, then confidence, and the style product only
// when both are equal. A signal on a higher-ranked timeframe with confidence 0.5 therefore beats
// one on a lower-ranked timeframe with 0.9.
ArbKey arb_priority(const ArbItem& it, std::string_view regime, std::string_view route_family) {
  const std::string family = base::trim(route_family);
  // A route family swaps the plain style table for a priority specific to that route; a blank
  // family counts as none.
  const double style_priority = family.empty() ? arb_style_priority(it.style)
                                               : strategy::strategy_type_priority_for_route(it.strategy_id, family);
  const double multiplier = core::get_strategy_performance_multiplier(it.strategy_id, regime);
  return {arb_timeframe_priority(it.timeframe), it.confidence, style_priority * multiplier};
}

// Stable, highest key first; each key computed once.
void arb_sort_by_priority(std::vector<ArbItem*>& items, std::string_view regime, std::string_view route_family) {
  std::vector<ArbKey> keys;
  keys.reserve(items.size());
  for (const ArbItem* it : items) keys.push_back(arb_priority(*it, regime, route_family));
  // Positions are sorted instead of the items so that each keeps its link to its key. Comparing
  // with greater-than in a stable sort leaves equal keys in the order they arrived.
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  std::vector<ArbItem*> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(items[i]);
  items = std::move(sorted);
}

bool arb_directional(const ArbItem& it) { return it.side_value && is_entry_side(*it.side_value); }

// Only a BUY against a SELL can conflict. One mean-reversion signal with the counter-direction
// permission is enough to clear the pair, whichever of the two it is.
bool arb_conflicts(const ArbItem& a, const ArbItem& b) {
  if (!arb_directional(a) || !arb_directional(b) || a.side_value == b.side_value) return false;
  const bool exempt = (a.style == "mean_reversion" && a.counter_direction_allowed) ||
                      (b.style == "mean_reversion" && b.counter_direction_allowed);
  return !exempt;
}

// The item's record with its reason; the item leaves the stages with it.
Json arb_rejected(ArbItem& it, const std::string& reason) {
  // Leaves the item's map in a moved-from state, so an item may be rejected only once and the
  // reason must not refer into that map.
  Json m = std::move(it.map);
  m["_block_reason"] = reason;
  return m;
}

Json arb_stage(const char* name, std::initializer_list<std::pair<const char*, Json>> fields) {
  Json s = Json::object();
  s.get_ref<Json::object_t&>().reserve(fields.size() + 1);
  base::json_append_new_member(s, "stage", name);
  for (const auto& [k, v] : fields) base::json_append_new_member(s, k, v);
  return s;
}

// The signals the regime gate lets through, and those it blocks with their
// reasons (later gates add to the blocked).
struct ArbGated {
  // Pointers into the caller's vector; nothing here owns an item.
  std::vector<ArbItem*> passed;
  std::vector<std::pair<ArbItem*, std::string>> blocked;
};

ArbGated arb_regime_gate(std::vector<ArbItem>& items, const std::string& regime, const ArbitrationOptions& opt,
                         Json& stages) {
  ArbGated gated;
  for (ArbItem& it : items) {
    auto compat = strategy::is_strategy_regime_compatible(it.strategy_id, regime, it.regime_confidence,
                                                          it.session_mode, opt.route_family);
    // An extra rule on top of the compatibility check: in RANGING a trend strategy is blocked even
    // when that check lets it through. The reason then reads
    // regime_gate:RANGING:range_trend_strategy_hard_block.
    if (compat.ok && regime == "RANGING" && it.style == "trend") {
      compat = {false, "range_trend_strategy_hard_block"};
    }
    if (compat.ok) {
      gated.passed.push_back(&it);
    } else {
      gated.blocked.emplace_back(&it, "regime_gate:" + regime + ":" +
                                          (compat.reason.empty() ? std::string("strategy_not_allowed") : compat.reason));
    }
  }
  stages.push_back(arb_stage("regime_gate", {{"passed", gated.passed.size()}, {"blocked", gated.blocked.size()}}));
  return gated;
}

// The market posture's style gate, when it names the allowed styles.
void arb_style_gate(ArbGated& gated, const ArbitrationOptions& opt, Json& stages) {
  // Without a list the gate is skipped and logs no stage. A list that is present but empty blocks
  // every signal still in play.
  if (!opt.garbage_allowed_types) return;
  // A sorted copy, so the reason text and the logged list do not depend on the order the caller
  // used.
  std::vector<std::string> allowed = *opt.garbage_allowed_types;
  std::sort(allowed.begin(), allowed.end());
  Json allowed_json = Json::array();
  for (const auto& a : allowed) allowed_json.push_back(a);
  const std::string allowed_text = base::py_repr(allowed_json);
  std::vector<ArbItem*> kept;
  // Counted apart because gated.blocked already holds what the regime gate blocked.
  std::size_t gate_blocked = 0;
  for (ArbItem* it : gated.passed) {
    if (std::find(allowed.begin(), allowed.end(), it->style) != allowed.end()) {
      kept.push_back(it);
    } else {
      gated.blocked.emplace_back(it, "garbage_type_gate:" + it->style + "_not_in_" + allowed_text);
      ++gate_blocked;
    }
  }
  gated.passed = std::move(kept);
  stages.push_back(arb_stage("garbage_type_gate", {{"passed", gated.passed.size()},
                                                   {"blocked", gate_blocked},
                                                   {"allowed_types", allowed_json}}));
}

// Both sides crowded: nobody trades.
bool arb_conflict_breaker_trips(const std::vector<ArbItem*>& passed) {
  // Three against three trips it, and so does three against two, since that makes five signals.
  // Two against two alone does not, but it does once a fifth signal without a direction is
  // present, because that one counts towards the size.
  const auto buys = std::count_if(passed.begin(), passed.end(), [](const ArbItem* i) { return i->side_value == Side::buy; });
  const auto sells = std::count_if(passed.begin(), passed.end(), [](const ArbItem* i) { return i->side_value == Side::sell; });
  return std::min(buys, sells) >= 3 || (passed.size() >= 5 && buys >= 2 && sells >= 2);
}

// Highest priority first, each signal accepted unless it conflicts with one
// accepted before it. Answers the accepted; the conflicting go to `rejected`.
std::vector<ArbItem*> arb_direction_arbitration(std::vector<ArbItem*>& passed, const std::string& regime,
                                                const ArbitrationOptions& opt, std::vector<ArbItem*>& rejected,
                                                Json& stages) {
  std::vector<ArbItem*> accepted;
  if (passed.size() <= 1) {
    accepted = passed;
  } else {
    // Sorting first makes the greedy pass below favour the strongest signal: if a BUY leads, a
    // later SELL is rejected unless the pair is exempt, while further BUYs still join. The
    // caller's list is reordered in place.
    arb_sort_by_priority(passed, regime, opt.route_family);
    for (ArbItem* it : passed) {
      const bool conflict =
          std::any_of(accepted.begin(), accepted.end(), [&](const ArbItem* a) { return arb_conflicts(*it, *a); });
      (conflict ? rejected : accepted).push_back(it);
    }
  }
  stages.push_back(arb_stage("direction_arbitration", {{"accepted", accepted.size()}, {"rejected", rejected.size()}}));
  return accepted;
}

void arb_suppress(ArbItem& it, const std::string& reason) {
  it.suppressed = true;
  it.map["_suppressed"] = true;
  it.map["_suppressed_reason"] = reason;
}

// At most two signals of one style: the rest of a style, by confidence, are
// flagged. Answers the accepted grouped by style in their first order.
std::vector<ArbItem*> arb_category_flood(const std::vector<ArbItem*>& accepted, Json& stages) {
  // Styles are kept in the order they first appear, so the result is repeatable and the style of
  // the leading signal stays in front.
  std::vector<std::string> style_order;
  for (const ArbItem* it : accepted) {
    if (std::find(style_order.begin(), style_order.end(), it->style) == style_order.end())
      style_order.push_back(it->style);
  }
  std::vector<ArbItem*> flooded;
  std::size_t flood_flagged = 0;
  for (const auto& style : style_order) {
    std::vector<ArbItem*> group;
    for (ArbItem* it : accepted) {
      if (it->style == style) group.push_back(it);
    }
    if (group.size() > 2) {
      // With confidences 0.9, 0.7 and 0.8 in one style, the 0.7 is flagged. Equal confidences keep
      // their priority order. Groups of one or two are not reordered.
      std::stable_sort(group.begin(), group.end(),
                       [](const ArbItem* a, const ArbItem* b) { return a->confidence > b->confidence; });
      for (std::size_t i = 2; i < group.size(); ++i) {
        arb_suppress(*group[i], "CATEGORY_FLOOD:" + style);
        ++flood_flagged;
      }
    }
    // Flagged items are passed on as well, so the drop step can reject them with their reason.
    flooded.insert(flooded.end(), group.begin(), group.end());
  }
  stages.push_back(arb_stage("category_flood", {{"before", accepted.size()}, {"suppressed", flood_flagged}}));
  return flooded;
}

// A strong one-sided trend overrides the mean reversion against it.
void arb_counter_style(const std::vector<ArbItem*>& flooded, const std::string& regime, const ArbitrationOptions& opt) {
  std::vector<ArbItem*> trend, reversion;
  for (ArbItem* it : flooded) {
    // A trend signal already flagged by the flood rule has no say in the override.
    if (it->suppressed) continue;
    if (it->style == "trend") trend.push_back(it);
    else if (it->style == "mean_reversion") reversion.push_back(it);
  }
  const std::string family = base::to_lower(base::trim(opt.route_family));
  // Having a trend signal also proves that the list is not empty, which the call to front below
  // depends on.
  if (trend.empty() || reversion.empty() || family == "range" || regime == "RANGING" || regime == "TRANSITION") return;
  // The first item's regime confidence stands for the whole batch.
  const double regime_confidence = flooded.front()->regime_confidence;
  // In WEAK_TREND with a regime confidence of 0.6 a trend signal needs 0.7 to count as strong;
  // otherwise it needs 0.75. One signal that reaches the threshold is enough to go on.
  const double threshold = (regime == "WEAK_TREND" && regime_confidence < 0.65) ? 0.7 : 0.75;
  const bool weak = std::all_of(trend.begin(), trend.end(), [&](const ArbItem* i) { return i->confidence < threshold; });
  if (weak) return;
  std::vector<Side> sides;
  for (const ArbItem* i : trend) {
    if (arb_directional(*i) && std::find(sides.begin(), sides.end(), *i->side_value) == sides.end())
      sides.push_back(*i->side_value);
  }
  // Trend signals on both sides, or on none, give no direction to defend, so the reversion signals
  // are left alone.
  if (sides.size() != 1) return;
  const Side against = sides.front() == Side::buy ? Side::sell : Side::buy;
  for (ArbItem* r : reversion) {
    // A reversion signal against an accepted trend signal got through direction arbitration only
    // by its counter-direction permission, so this is where a strong trend overrules that
    // permission.
    if (r->side_value == against) arb_suppress(*r, "MEAN_REVERSION_OVERRIDE_BY_STRONG_TREND");
  }
}

// Flagged signals leave: answers the rest, the flagged go to the rejected.
std::vector<ArbItem*> arb_drop_suppressed(const std::vector<ArbItem*>& flooded, ArbitrationResult& result,
                                          Json& stages) {
  std::vector<ArbItem*> accepted;
  std::size_t suppressed = 0;
  for (ArbItem* it : flooded) {
    if (!it->suppressed) {
      accepted.push_back(it);
      continue;
    }
    ++suppressed;
    const Json& reason = arb_entry(it->map, "_suppressed_reason");
    // The reason text is built as a separate string before arb_rejected moves the map that the
    // reference points into.
    result.rejected.push_back(
        arb_rejected(*it, base::json_truthy(reason) ? arb_text(reason) : std::string("suppressed_by_signal_arbitrator")));
  }
  // The suppressed count covers the items flagged for flooding as well as those overridden by the
  // trend.
  stages.push_back(arb_stage("counter_style", {{"remaining", accepted.size()}, {"suppressed", suppressed}}));
  return accepted;
}

// Size scaling by the market posture.
void arb_scale_sizes(const std::vector<ArbItem*>& accepted, const ArbitrationOptions& opt, Json& stages) {
  double before = 0.0, after = 0.0;
  // At exactly 1.0 the volumes are neither touched nor rounded, and the logged before and after
  // totals stay 0.
  if (opt.garbage_size_multiplier != 1.0) {
    for (ArbItem* it : accepted) {
      const double old_volume = arb_volume(*it);
      const double scaled = base::round_half_even(old_volume * opt.garbage_size_multiplier, 2);
      before += old_volume;
      after += scaled;
      // The marker and the old volume are recorded only when rounding leaves a real change.
      if (scaled != old_volume) {
        it->map["_size_scaled"] = true;
        it->map["_size_original"] = old_volume;
      }
      it->map["volume_plan"] = scaled;
    }
  }
  stages.push_back(arb_stage("size_scaling", {{"multiplier", opt.garbage_size_multiplier},
                                              {"before", base::round_half_even(before, 4)},
                                              {"after", base::round_half_even(after, 4)}}));
}

// The position cap, ranked without the route family.
void arb_position_cap(std::vector<ArbItem*>& accepted, const std::string& regime, const ArbitrationOptions& opt,
                      ArbitrationResult& result, Json& stages) {
  std::size_t capped = 0;
  // A negative limit counts as 0, which rejects everything that is left; the cast to an unsigned
  // type would otherwise turn it into a huge number.
  const std::size_t max_positions = static_cast<std::size_t>(std::max(opt.max_positions, 0));
  if (accepted.size() > max_positions) {
    // Reorders the survivors as well, so after a cap they stand by priority; under the cap they
    // keep their grouping by style.
    arb_sort_by_priority(accepted, regime, "");
    for (std::size_t i = max_positions; i < accepted.size(); ++i) {
      result.rejected.push_back(arb_rejected(*accepted[i], "position_cap:" + std::to_string(opt.max_positions)));
      ++capped;
    }
    // The records past the limit were moved out in the loop above, so these pointers have to go
    // before a later stage reads them.
    accepted.resize(max_positions);
  }
  stages.push_back(arb_stage("position_cap", {{"accepted", accepted.size()}, {"capped", capped}}));
}

// The exposure limit on the total volume: every volume scaled down alike.
void arb_exposure_limit(const std::vector<ArbItem*>& accepted, const ArbitrationOptions& opt, Json& stages) {
  double total = 0.0;
  for (const ArbItem* it : accepted) total += arb_volume(*it);
  if (total > opt.max_total_volume) {
    // With volumes 0.3 and 0.2 against a limit of 0.2 the factor is 0.4, giving 0.12 and 0.08.
    const double factor = opt.max_total_volume / total;
    for (ArbItem* it : accepted) {
      const double old_volume = arb_volume(*it);
      it->map["volume_plan"] = base::round_half_even(old_volume * factor, 2);
      it->map["_volume_scaled"] = true;
      // This is the volume after size scaling, whereas _size_original holds the one before it.
      it->map["_volume_original"] = old_volume;
    }
  }
  stages.push_back(arb_stage("exposure_limit", {{"final", accepted.size()}}));
}

}  // namespace

Json ArbitrationResult::to_json() const { return Json{{"accepted", accepted}, {"rejected", rejected}, {"meta", meta}}; }

ArbitrationResult arbitrate(const Json& signals, std::string_view regime_in, const ArbitrationOptions& opt) {
  const std::string regime(regime_in);
  ArbitrationResult result;
  result.meta["regime"] = regime;
  result.meta["route_family"] = opt.route_family;
  result.meta["stages"] = Json::array();
  // A reference into meta, so the remaining meta keys are added only after the last stage is
  // logged; adding a key earlier could move the array it points to.
  Json& stages = result.meta["stages"];
  // With no signals the answer has an empty stage list and carries no counts.
  if (!signals.is_array() || signals.empty()) return result;

  std::vector<ArbItem> items;
  items.reserve(signals.size());
  for (const auto& s : signals) items.push_back(arb_normalise(s));

  ArbGated gated = arb_regime_gate(items, regime, opt, stages);
  arb_style_gate(gated, opt, stages);
  // Judged on what passed the gates, before arbitration could thin out one side and hide the
  // crowding.
  if (arb_conflict_breaker_trips(gated.passed)) {
    stages.push_back(arb_stage("conflict_circuit_breaker", {{"triggered", true}}));
    // The whole input is returned as rejected, gate-blocked items included, as plain records
    // without a block reason; the cause stands once in meta.
    for (const ArbItem& it : items) result.rejected.push_back(it.map);
    result.meta["input_count"] = items.size();
    result.meta["output_count"] = 0;
    result.meta["reason"] = std::string(kConflictBreakerReason);
    return result;
  }

  std::vector<ArbItem*> direction_rejected;
  std::vector<ArbItem*> accepted = arb_direction_arbitration(gated.passed, regime, opt, direction_rejected, stages);
  // Rejected records are grouped by cause: gate blocks first, then direction conflicts, then
  // suppressed and capped signals from the stages below.
  for (const auto& [it, reason] : gated.blocked) result.rejected.push_back(arb_rejected(*it, reason));
  for (ArbItem* it : direction_rejected) result.rejected.push_back(arb_rejected(*it, "direction_conflict"));

  const std::vector<ArbItem*> flooded = arb_category_flood(accepted, stages);
  // Runs after the flood rule because it ignores what that rule flagged, and before the drop step
  // because it only sets marks.
  arb_counter_style(flooded, regime, opt);
  accepted = arb_drop_suppressed(flooded, result, stages);
  arb_scale_sizes(accepted, opt, stages);
  arb_position_cap(accepted, regime, opt, result, stages);
  // Comes last so that the total covers only the signals that survive the cap, at their scaled
  // sizes.
  arb_exposure_limit(accepted, opt, stages);

  for (ArbItem* it : accepted) result.accepted.push_back(std::move(it->map));
  result.meta["input_count"] = items.size();
  result.meta["output_count"] = accepted.size();
  return result;
}

// Built from the registry on the first call and kept for the life of the program, so callers may
// hold the reference. An entry without a style is listed as hybrid.
const std::vector<std::pair<std::string, std::string>>& STRATEGY_TYPES() {
  static const auto table = [] {
    std::vector<std::pair<std::string, std::string>> t;
    for (const auto& e : strategy::CANONICAL_STRATEGY_REGISTRY())
      t.emplace_back(e.id, e.style.empty() ? std::string("hybrid") : e.style);
    return t;
  }();
  return table;
}

// Built once in the same way, with one row per registry entry in registry order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& REGIME_ALLOWLIST() {
  static const auto table = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> t;
    for (const auto& e : strategy::CANONICAL_STRATEGY_REGISTRY()) t.emplace_back(e.id, e.applicable_regimes);
    return t;
  }();
  return table;
}

}  // namespace pelmora::risk
