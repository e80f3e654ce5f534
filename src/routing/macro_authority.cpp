/*
 * Turns a macro context map into an authority verdict and, where that verdict binds, a direction.
 * Timestamps in several forms are first reduced to epoch seconds, from which the record's age and
 * a single unsafe flag follow. The verdict then weighs switch-offs, soft penalties, the declared
 * or computed authority and the regime, in that order, and an unsafe record cannot come out as
 * HARD_BIND. Nothing is kept between calls, but the age is taken from the clock, so the same map
 * can yield another verdict later.
 */
#include "routing/macro_authority.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "market/decision_snapshot.hpp"
#include "routing/decision_policy.hpp"

namespace pelmora::routing {

namespace {

// A missing key counts as false.
bool authority_flag(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && base::json_truthy(*v);
}

}  // namespace

double _ts_to_epoch(std::string_view ts) {
  auto t = base::parse_iso(base::trim(ts), /*naive_is_local=*/true);
  return t ? base::to_epoch(*t) : 0.0;
}

// Numeric text is tried before ISO text, so "1700000000" is read as epoch seconds. Booleans, maps
// and lists give 0, which callers treat as "time unknown".
double _coerce_timestamp_like(const Json& value) {
  if (value.is_null()) return 0.0;
  if (value.is_number()) {
    const double n = value.get<double>();
    return std::isfinite(n) ? n : 0.0;
  }
  if (!value.is_string()) return 0.0;
  const std::string text = base::trim(value.get<std::string>());
  if (text.empty()) return 0.0;
  if (auto n = base::finite_number_from_text(text)) return *n;
  return _ts_to_epoch(text);
}

namespace {

// The macro state's freshness, as `_macro_freshness_state` reports it.
struct MacroFreshness {
  // Both times are epoch seconds, with 0 for unknown.
  double updated_ts = 0.0;
  double valid_until_ts = 0.0;
  double age = 0.0;
  bool invalid_window = false;
  bool stale = false;
  bool expired = false;
  bool unsafe = false;
};

// Needs a map: `value()` throws on any other JSON type, and the authority resolver relies on that.
MacroFreshness macro_freshness(const Json& ctx) {
  MacroFreshness f;
  double updated_num = _safe_float(ctx.value("updated_ts", Json()), 0.0);
  if (!std::isfinite(updated_num) || updated_num == 0.0) updated_num = _safe_float(ctx.value("ts", Json()), 0.0);
  if (!std::isfinite(updated_num)) updated_num = 0.0;
  const Json* at = base::json_find_set(ctx, "updated_at");
  if (!at || base::json_blank(at)) at = base::json_find(ctx, "generated_at");
  // The later of the numeric and the textual time wins, so one outdated field does not age the
  // record.
  f.updated_ts = std::max(updated_num, at ? _coerce_timestamp_like(*at) : 0.0);
  f.valid_until_ts = _coerce_timestamp_like(ctx.value("valid_until", Json()));
  // An unknown update time gets an age beyond both limits, which makes the record stale, expired
  // and unsafe.
  f.age = f.updated_ts > 0.0 ? base::now_epoch() - f.updated_ts : 99999.0;
  // Tested only when both times are known, so a missing `valid_until` does not by itself make a
  // record unsafe.
  f.invalid_window = f.updated_ts > 0.0 && f.valid_until_ts > 0.0 && f.valid_until_ts <= f.updated_ts;
  // An age of 1500 s is past 1200 but not 2700: stale and unsafe, yet not expired.
  f.stale = f.age > MACRO_FRESH_TTL_SECONDS;
  f.expired = f.age > MACRO_EXPIRE_TTL_SECONDS;
  const std::string phase = base::json_upper_or(ctx, "phase");
  f.unsafe = authority_flag(ctx, "stale") || authority_flag(ctx, "degraded") || authority_flag(ctx, "expired") ||
             f.invalid_window || f.stale || f.expired || phase == "STALE" || phase == "EXPIRED";
  return f;
}

}  // namespace

Json _macro_freshness_state(const Json& macro_context) {
  const MacroFreshness f = macro_freshness(macro_context);
  return Json{{"updated_ts", f.updated_ts},
              {"valid_until_ts", f.valid_until_ts},
              {"age_sec", f.age},
              {"invalid_contract_window", f.invalid_window},
              {"ttl_stale", f.stale},
              {"ttl_expired", f.expired},
              {"hard_bind_unsafe", f.unsafe}};
}

// The first key present decides even when null or blank: an empty `binding_direction` beside
// `direction` "LONG" gives "NEUTRAL".
std::string _resolve_binding_direction(const Json& macro_context) {
  for (const char* key : {"binding_direction", "direction", "effective_direction"}) {
    const Json* v = base::json_find(macro_context, key);
    if (!v) continue;
    const std::string text = v->is_null() ? std::string() : base::to_upper(base::trim(base::json_text(*v)));
    return (text == "LONG" || text == "SHORT") ? text : "NEUTRAL";
  }
  return "NEUTRAL";
}

std::string _resolve_macro_authority_context(const Json& macro_context, std::string_view regime) {
  const Json& ctx = macro_context;
  std::string regime_text = base::to_upper(base::trim(regime));
  if (regime_text.empty()) regime_text = base::json_upper_or(ctx, "regime");

  // The freshness is read only when a hard binding is in question (reading
  // it has no effect); a context that is no map fails here as it always did.
  if (!ctx.is_object()) (void)macro_freshness(ctx);
  // Computed at most once per call, so both tests below judge the same clock reading.
  std::optional<bool> unsafe_memo;
  auto unsafe = [&] {
    if (!unsafe_memo) unsafe_memo = macro_freshness(ctx).unsafe;
    return *unsafe_memo;
  };

  const std::string declared = base::json_upper_or(ctx, "macro_authority");
  const Json* guard_field = base::json_find(ctx, "direction_guard");
  static const Json kNoGuard = Json::object();
  const Json& guard = guard_field && guard_field->is_object() ? *guard_field : kNoGuard;
  std::string guard_state = base::to_lower(base::trim(base::json_text_or(guard, "state")));
  if (guard_state.empty()) guard_state = "inactive";
  // A hard penalty switches the macro off only together with the guard's own `disempowered` flag.
  const bool disempowered = authority_flag(ctx, "direction_disempowered") ||
                            (guard_state == "hard_penalty" && authority_flag(guard, "disempowered"));

  // These two returns come before the regime rule, so a ranging market cannot revive a disabled or
  // softened macro.
  if (declared == "DISABLED" || disempowered) return "DISABLED";
  if (declared == "SOFT_BIAS" || guard_state == "soft_penalty") return "SOFT_BIAS";

  std::string candidate;
  // Under a hard penalty the declared HARD_BIND is not taken at its word; the authority is
  // computed from the fields instead.
  if (declared == "HARD_BIND" && guard_state != "hard_penalty") {
    candidate = "HARD_BIND";
  } else {
    Json direction = "NEUTRAL";
    // Unlike `_resolve_binding_direction`, this search passes over blank values to the next key.
    for (const char* key : {"binding_direction", "direction", "effective_direction"}) {
      const Json* v = base::json_find_set(ctx, key);
      if (v && !base::json_blank(v)) {
        direction = *v;
        break;
      }
    }
    std::string state = base::json_upper_or(ctx, "state");
    if (state.empty()) state = "UNKNOWN";
    const Json* bias = base::json_find_set(ctx, "bias_weight");
    const double weight = bias ? _safe_float(*bias, 0.0) : 0.0;
    candidate = std::string(market::to_text(market::resolve_macro_authority(
        direction, state, authority_flag(ctx, "degraded"), std::isfinite(weight) ? weight : 0.0, disempowered)));
  }
  if (candidate == "HARD_BIND" && unsafe()) candidate = "SOFT_BIAS";

  // Here the candidate is replaced, not refined: LONG with a sound record aged 600 s gives
  // HARD_BIND even from a SOFT_BIAS candidate, while at 1500 s it gives SOFT_BIAS.
  if (regime_text == "RANGING" || regime_text == "TRANSITION") {
    const std::string binding = _resolve_binding_direction(ctx);
    return (binding != "NEUTRAL" && !unsafe()) ? "HARD_BIND" : "SOFT_BIAS";
  }
  return candidate;
}

// With no regime passed, the context's own `regime` still applies. HARD_BIND without a LONG or
// SHORT direction also ends as "NEUTRAL".
std::string _resolve_execution_binding_direction(const Json& macro_context) {
  if (_resolve_macro_authority_context(macro_context) != "HARD_BIND") return "NEUTRAL";
  return _resolve_binding_direction(macro_context);
}

}  // namespace pelmora::routing
