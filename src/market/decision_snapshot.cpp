/*
 * Turns a stored macro record into a map saying how strongly its direction may steer entries and
 * which side they may take. load_decision_snapshot fetches the record from the trader-state mirror
 * through a memo keyed on the file's probe, build_macro_direction_snapshot derives the fields, and
 * time keys are added last. Inside the build the order is fixed: direction, degraded flag, state
 * and weight feed the authority, the authority then shapes the effective and binding directions,
 * and those give the allowed side.
 */
#include "market/decision_snapshot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/file_memo.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "core/trading_types.hpp"

namespace pelmora::market {

namespace {

// Indexed by the enum's value, so the order must match the declaration in the header;
// macro_authority_from_text also turns an index of the second table back into the enum. The texts
// have static storage, so the views to_text returns never dangle.
constexpr std::array<std::string_view, 3> kMacroDirectionTexts{"LONG", "SHORT", "NEUTRAL"};
constexpr std::array<std::string_view, 3> kMacroAuthorityTexts{"DISABLED", "SOFT_BIAS", "HARD_BIND"};

// A field's text when it is truthy (null, "", 0, false and empty containers
// count as missing); strings as they are, other values in printed form.
std::optional<std::string> snapshot_field_text(const Json& map, std::string_view key) {
  const Json* v = base::json_find(map, key);
  if (!v || !base::json_truthy(*v)) return std::nullopt;
  return base::json_text(*v);
}

// The first truthy field among `keys`.
const Json* snapshot_first_set(const Json& map, std::initializer_list<std::string_view> keys) {
  // The pointer refers into `map` and is good only while that map lives unchanged. The first
  // truthy field wins even if its text is then unknown: a direction of "BULLISH" stops the search
  // and later reads as NEUTRAL.
  for (auto key : keys) {
    const Json* v = base::json_find(map, key);
    if (v && base::json_truthy(*v)) return v;
  }
  return nullptr;
}

// A weight read as a finite number, clamped to 0..1; `fallback` when it is
// no number.
double snapshot_weight(const Json& value, double fallback) {
  auto x = base::json_to_number(value);
  const double w = (x && std::isfinite(*x)) ? *x : fallback;
  // Out-of-range weights are cut, not rescaled: 60 becomes 1.0, not 0.6.
  return std::clamp(w, 0.0, 1.0);
}

}  // namespace

std::string_view to_text(MacroDirection direction) { return kMacroDirectionTexts[static_cast<std::size_t>(direction)]; }

std::string_view to_text(MacroAuthority authority) { return kMacroAuthorityTexts[static_cast<std::size_t>(authority)]; }

std::optional<MacroAuthority> macro_authority_from_text(std::string_view text) {
  const std::string t = base::to_upper(base::trim(text));
  for (std::size_t i = 0; i < kMacroAuthorityTexts.size(); ++i)
    if (t == kMacroAuthorityTexts[i]) return static_cast<MacroAuthority>(i);
  return std::nullopt;
}

MacroDirection snapshot_direction(const Json& value) {
  if (!value.is_string()) return MacroDirection::neutral;
  const std::string t = base::to_upper(base::trim(value.get<std::string>()));
  const std::optional<Side> side = side_from_text(t);
  if (side == Side::buy || t == "BULL" || t == "LONG") return MacroDirection::long_side;
  if (side == Side::sell || t == "BEAR" || t == "SHORT") return MacroDirection::short_side;
  return MacroDirection::neutral;
}

MacroAuthority resolve_macro_authority(const Json& direction, std::string_view state, bool degraded,
                                       const Json& bias_weight, bool disempowered) {
  // Tested first, so a disempowered decision is DISABLED even when its direction is NEUTRAL or it
  // is degraded.
  if (disempowered) return MacroAuthority::disabled;
  if (snapshot_direction(direction) == MacroDirection::neutral) return MacroAuthority::soft_bias;
  std::string s = base::to_upper(base::trim(state));
  if (s.empty()) s = "UNKNOWN";
  if (degraded || s == "ERROR" || s == "STALE" || s == "UNKNOWN" || s == "DEGRADED") return MacroAuthority::soft_bias;
  // A LONG in state FRESH with weight 0.6 gives HARD_BIND; with 0.5 it stays SOFT_BIAS.
  return snapshot_weight(bias_weight, 0.0) >= kHardBindBiasWeight ? MacroAuthority::hard_bind
                                                                    : MacroAuthority::soft_bias;
}

std::string_view resolve_allowed_side(const Json& binding_direction, std::string_view macro_authority) {
  const auto authority = macro_authority_from_text(macro_authority);
  if (authority != MacroAuthority::hard_bind) return "BOTH";
  switch (snapshot_direction(binding_direction)) {
    case MacroDirection::long_side: return to_text(Side::buy);
    case MacroDirection::short_side: return to_text(Side::sell);
    case MacroDirection::neutral: break;
  }
  return "BOTH";
}

Json build_macro_direction_snapshot(const Json& macro_payload, const Json& policy) {
  // Static, so the references below stay valid, and a real map is bound without a copy. The
  // value() calls further down need an object, which this supplies for null or non-map input.
  static const Json kEmpty = Json::object();
  const Json& payload = macro_payload.is_object() ? macro_payload : kEmpty;
  const Json& macro_policy = policy.is_object() ? policy : kEmpty;

  const Json* dir_field = snapshot_first_set(payload, {"direction", "binding_direction", "effective_direction"});
  const MacroDirection direction = dir_field ? snapshot_direction(*dir_field) : MacroDirection::neutral;
  const Json direction_text = std::string(to_text(direction));
  const bool degraded = base::json_truthy(payload.value("degraded", Json()));

  std::string state = base::to_upper(base::trim(
      snapshot_field_text(payload, "state").value_or(snapshot_field_text(payload, "macro_state").value_or(""))));
  if (state.empty()) {
    const std::string phase = base::to_upper(base::trim(snapshot_field_text(payload, "phase").value_or("")));
    // The direction registry's mirror entry holds a `phase` but no `state`, so this rule sets its
    // state: degraded wins over any phase, FRESH or ACTIVE gives FRESH, and another phase such as
    // LATE gives UNKNOWN, which allows SOFT_BIAS at most.
    state = degraded ? "DEGRADED" : (phase == "FRESH" || phase == "ACTIVE") ? "FRESH" : "UNKNOWN";
  }

  const Json* weight_field = snapshot_first_set(payload, {"bias_weight", "confidence", "probability"});
  if (!weight_field) weight_field = snapshot_first_set(macro_policy, {"default_bias_weight"});
  // Zero is not truthy, so `bias_weight` 0 with `confidence` 0.7 yields 0.7. With no weight in
  // record or policy, the 0.5 lies below kHardBindBiasWeight, so such a decision cannot bind.
  const double bias_weight = weight_field ? snapshot_weight(*weight_field, 0.5) : 0.5;

  const Json* guard_field = base::json_find(payload, "direction_guard");
  const Json guard = (guard_field && guard_field->is_object()) ? *guard_field : Json::object();
  std::string guard_state = base::to_lower(base::trim(snapshot_field_text(guard, "state").value_or("")));
  if (guard_state.empty()) guard_state = "inactive";
  const bool disempowered =
      base::json_truthy(payload.value("direction_disempowered", Json())) || guard_state == "hard_penalty";

  const MacroAuthority authority = resolve_macro_authority(direction_text, state, degraded, bias_weight, disempowered);

  MacroDirection effective = direction;
  // An explicit effective direction overrides the decided one, even with NEUTRAL; a DISABLED
  // authority then clears whatever was chosen.
  if (const Json* e = snapshot_first_set(payload, {"effective_direction"})) effective = snapshot_direction(*e);
  if (authority == MacroAuthority::disabled) effective = MacroDirection::neutral;

  MacroDirection binding = MacroDirection::neutral;
  switch (authority) {
    case MacroAuthority::disabled: break;
    // Under SOFT_BIAS the binding direction only informs, since resolve_allowed_side answers BOTH;
    // a LONG whose effective direction is NEUTRAL still reports LONG here.
    case MacroAuthority::soft_bias: binding = effective != MacroDirection::neutral ? effective : direction; break;
    case MacroAuthority::hard_bind: {
      // The record's own binding direction wins over the effective one. Without it, a LONG with
      // effective NEUTRAL binds NEUTRAL, so the allowed side is BOTH even under HARD_BIND.
      const Json* b = snapshot_first_set(payload, {"binding_direction"});
      binding = b ? snapshot_direction(*b) : effective;
      break;
    }
  }
  const Json binding_text = std::string(to_text(binding));

  Json snap = Json::object();
  snap["direction"] = direction_text;
  snap["effective_direction"] = std::string(to_text(effective));
  snap["binding_direction"] = binding_text;
  snap["macro_authority"] = std::string(to_text(authority));
  snap["allowed_side"] = std::string(resolve_allowed_side(binding_text, to_text(authority)));
  snap["state"] = state;
  snap["degraded"] = degraded;
  // The authority was decided on the unrounded weight: 0.54996 is shown as 0.55 beside SOFT_BIAS.
  snap["bias_weight"] = base::round_half_even(bias_weight, 4);
  snap["direction_guard"] = guard;
  snap["direction_disempowered"] = disempowered;
  return snap;
}

namespace {

namespace fs = std::filesystem;

// The stored direction's time, so its readers judge its freshness: `updated`
// and `updated_ts` as stored, `age_seconds` from `updated_ts` (1 decimal).
// Nothing is added for an entry without a time.
Json snapshot_with_times(Json snap, const Json& entry) {
  const Json* ts = base::json_find(entry, "updated_ts");
  const auto updated_ts = ts && !ts->is_boolean() ? base::json_to_number(*ts, false) : std::nullopt;
  if (!updated_ts || !std::isfinite(*updated_ts) || *updated_ts <= 0) return snap;
  if (const Json* text = base::json_find(entry, "updated"); text && text->is_string()) snap["updated"] = *text;
  snap["updated_ts"] = *updated_ts;
  // A time ahead of this clock gives age 0.0, not a negative one.
  snap["age_seconds"] = base::round_half_even(std::max(0.0, base::now_epoch() - *updated_ts), 1);
  return snap;
}

// The part of the trader-state mirror a snapshot is built from: its
// `agent_direction` (and `policy`) when it holds such an entry, else the
// whole map when it carries its own `direction`, else null (no such entry,
// or a file that is missing or cannot be read). Read again only when the
// file changed (a value read from a file modified within the last second is
// not trusted; the mirror has several writers).
// The value is shared, never changed in place: a cycle reads it without a
// copy.
std::shared_ptr<const Json> snapshot_mirror_part() {
  static base::JsonFileMemo memo(4);
  static const std::shared_ptr<const Json> kNone = std::make_shared<const Json>();
  const fs::path path = core::agent_state_path();
  // Probed before the read: if the file changes in between, the newer content is filed under the
  // older probe, and the next call's probe no longer matches, so it reads again.
  const base::FileProbe probe = base::probe_file(path);
  if (probe.missing) {
    memo.forget(path);
    return kNone;
  }
  if (auto kept = memo.find_shared(path, probe)) return kept;
  Json part;
  if (auto file = base::read_json(path); file && file->is_object()) {
    const Json* entry = base::json_find(*file, "agent_direction");
    const Json* own = base::json_find(*file, "direction");
    if (entry && entry->is_object()) {
      part = Json{{"agent_direction", *entry}};
      if (const Json* policy = base::json_find(*file, "policy")) part["policy"] = *policy;
    } else if (own && own->is_string()) {
      part = std::move(*file);
    }
  }
  // Must come before the move below, which empties `part`.
  memo.keep_read(path, probe, part);
  return std::make_shared<const Json>(std::move(part));
}

}  // namespace

Json load_decision_snapshot() {
  // Holding the shared pointer keeps `file`, `entry` and `policy` valid to the end of the call,
  // even if the memo drops or replaces its value meanwhile.
  const std::shared_ptr<const Json> part = snapshot_mirror_part();
  const Json* file = part.get();
  if (!file->is_object()) return build_macro_direction_snapshot();
  const Json* entry = base::json_find(*file, "agent_direction");
  if (entry && entry->is_object()) {
    const Json* policy = base::json_find(*file, "policy");
    return snapshot_with_times(build_macro_direction_snapshot(*entry, policy ? *policy : Json()), *entry);
  }
  const Json* own = base::json_find(*file, "direction");
  if (own && own->is_string()) return snapshot_with_times(build_macro_direction_snapshot(*file), *file);
  return build_macro_direction_snapshot();
}

}  // namespace pelmora::market
