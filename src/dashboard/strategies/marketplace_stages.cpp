/*
 * Works out which stage and enabled state a strategy row shows, brings stored strategy state into
 * a consistent shape, and copies a chosen strategy into the effective parameters. Stage inference
 * underlies both the displayed stage and the repair, so the two agree on rows whose stored stage
 * is absent or unknown. The repair treats strategies before running instances, because instances
 * take their version, template snapshot and name from the repaired rows. Nothing is kept between
 * calls: the repair and the selection functions change the JSON they are given, the others return
 * new values.
 */
#include "dashboard/strategies/marketplace_stages.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "dashboard/strategies/strategy_templates.hpp"

namespace pelmora::dashboard {

namespace {

// Must hold every key that _apply_strategy_selection_to_effective writes except `strategy_type`,
// which is overwritten on each selection. A key missing here would survive a switch to another
// strategy.
const char* const kSelectionKeys[] = {
    "strategy_asset_id",         "strategy_asset_name",      "strategy_base_engine",
    "strategy_combo_id",         "strategy_combo_name",      "strategy_combo_components",
    "strategy_combo_template",   "strategy_custom_id",       "strategy_custom_name",
    "strategy_custom_template",
};

std::string st_text(const Json& obj, std::string_view key) {
  return base::trim(base::json_text(base::json_at(obj, key)));
}

// The fallback applies only when the key is absent; a stored value, even a falsy one, decides by
// its truthiness.
bool st_flag(const Json& row, std::string_view key, bool fallback) {
  const Json* v = base::json_find(row, key);
  return v ? base::json_truthy(*v) : fallback;
}


// Absent, null, non-numeric, infinite and NaN values all give nullopt, so the clamps and
// comparisons below only see finite numbers.
std::optional<double> st_finite(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  auto n = base::json_to_number(*v, true);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// New versions are appended at the back, so erasing from the front drops the oldest: with 22
// entries the first two go.
void st_cap_versions(Json& versions) {
  while (versions.size() > kTemplateVersionCap) versions.erase(versions.begin());
}

}  // namespace

std::string market_now_iso() { return base::fmt_local_iso_offset(base::now()); }

std::string market_row_display_name(std::string_view strategy_id, const Json& row) {
  for (const char* key : {"display_name", "name"}) {
    std::string v = st_text(row, key);
    if (!v.empty()) return v;
  }
  std::string builtin = builtin_strategy_name(strategy_id);
  return builtin.empty() ? std::string(strategy_id) : builtin;
}

// The match is exact and case-sensitive, so stored text has to be lowercased before it is passed
// in.
bool is_marketplace_stage(std::string_view stage) {
  return std::find(std::begin(MARKETPLACE_STAGES), std::end(MARKETPLACE_STAGES), stage) !=
         std::end(MARKETPLACE_STAGES);
}

std::string _infer_marketplace_lifecycle_stage(std::string_view strategy_id, const Json& row) {
  const std::string stored = base::to_lower(st_text(row, "lifecycle_stage"));
  // A recognised stored stage outranks the flags: "Canary" gives "canary", while an unknown word
  // falls through to the rules below.
  if (is_marketplace_stage(stored)) return stored;
  // A missing `enabled` counts as off here, so a custom row without it lands in sandbox, although
  // _resolve_marketplace_enabled treats the same row as on.
  if (st_flag(row, "is_custom", false)) return st_flag(row, "enabled", false) ? "paper" : "sandbox";
  if (strategy_id == "ema_macd") return "paper";
  return "marketplace";
}

std::string _resolve_marketplace_display_stage(std::string_view strategy_id, const Json& row, const Json& instances,
                                               bool runtime_active) {
  const std::string stage = _infer_marketplace_lifecycle_stage(strategy_id, row);
  // These two stages lie beyond paper, so running activity must not pull them back to it.
  if (stage == "full" || stage == "canary") return stage;
  // Activity or at least one instance lifts a sandbox or marketplace row to paper for display; the
  // stored stage stays as it was.
  if (runtime_active || (instances.is_array() && !instances.empty())) return "paper";
  return stage;
}

// A row explicitly switched off still shows as enabled while it is active at runtime or has
// instances.
bool _resolve_marketplace_enabled(const Json& row, const Json& instances, bool runtime_active) {
  if (st_flag(row, "enabled", true)) return true;
  return runtime_active || (instances.is_array() && !instances.empty());
}

Json _group_marketplace_strategies_by_stage(const Json& rows) {
  Json out = Json::object();
  for (std::string_view stage : MARKETPLACE_STAGES) out[std::string(stage)] = Json::array();
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    std::string stage = st_text(row, "_lifecycle_stage");
    if (stage.empty()) stage = "sandbox";
    // Stage text is neither lowercased nor checked here, so an unlisted value gets a group of its
    // own instead of losing its row.
    if (!out.contains(stage)) out[stage] = Json::array();
    out[stage].push_back(row);
  }
  return out;
}

// Compares limits in the optimised draft with those in the template. The rebuilt template has to
// pass these same checks, otherwise each repair would rebuild it and append another version.
bool _template_needs_custom_backfill(const Json& row) {
  if (!row.is_object() || !st_flag(row, "is_custom", false)) return false;
  const Json& optimized = base::json_at(row, "optimized");
  const Json& tmpl = base::json_at(row, "template");
  if (!optimized.is_object() || optimized.empty() || !tmpl.is_object() || tmpl.empty()) return false;
  const Json risk = base::json_map_at(optimized, "risk_constraints");
  const Json params = base::json_map_at(optimized, "params");

  if (auto size = st_finite(base::json_find(risk, "max_position_size"))) {
    // The stored risk is compared with the clamped, rounded draft value: a draft size of 0.2
    // expects 0.05, and 0.01234 expects 0.0123. The small tolerance absorbs floating-point noise.
    const double expected = base::round_half_even(std::clamp(*size, 0.001, 0.05), 4);
    auto stored = st_finite(base::json_find(tmpl, "risk_per_trade"));
    if (!stored || std::abs(*stored - expected) > 1e-9) return true;
  }
  if (auto open = st_finite(base::json_find(risk, "max_open_positions"))) {
    // Zero or negative limits are ignored rather than clamped up to 1; a draft value of 25 expects
    // 10.
    if (auto whole = base::whole_part(*open); whole && *whole > 0) {
      const long long expected = std::clamp(*whole, 1LL, 10LL);
      auto stored = st_finite(base::json_find(tmpl, "max_positions"));
      auto stored_whole = stored ? base::whole_part(*stored) : std::nullopt;
      if (!stored_whole || *stored_whole != expected) return true;
    }
  }
  // The risk constraint takes precedence over the parameter. Only the presence of the key in the
  // template is tested, so a differing confidence alone triggers no rebuild.
  auto confidence = st_finite(base::json_find(risk, "min_confidence"));
  if (!confidence) confidence = st_finite(base::json_find(params, "min_confidence"));
  if (confidence && !tmpl.contains("min_confidence")) return true;
  return false;
}

Json _repair_strategy_market_assets(Json& state) {
  Json repaired = Json::array();
  if (!state.is_object()) return Json{{"repaired_strategy_ids", repaired}};
  const std::string now = market_now_iso();
  std::set<std::string> repaired_ids;
  if (!base::json_at(state, "strategies").is_object()) state["strategies"] = Json::object();
  Json& strategies = state["strategies"];
  for (auto it = strategies.begin(); it != strategies.end(); ++it) {
    Json& row = it.value();
    if (!row.is_object()) continue;
    const std::string& sid = it.key();
    const std::string inferred = _infer_marketplace_lifecycle_stage(sid, row);
    // The comparison ignores case, so a stored "Paper" is left as written; missing or unknown
    // stages are replaced by the inferred one.
    if (base::to_lower(st_text(row, "lifecycle_stage")) != inferred) row["lifecycle_stage"] = inferred;
    // Has to be a list before the backfill below appends to it.
    if (!base::json_at(row, "template_versions").is_array()) row["template_versions"] = Json::array();
    const Json& tmpl = base::json_at(row, "template");
    if (is_builtin_strategy(sid) && tmpl.is_object() && !tmpl.empty())
      row["template"] = _apply_strategy_taxonomy_to_template(sid, tmpl);
    if (_template_needs_custom_backfill(row)) {
      const Json& optimized = row["optimized"];
      Json candidate = base::json_at(row, "base_engine");
      if (!base::json_truthy(candidate)) candidate = base::json_at(optimized, "base_engine");
      const std::string engine =
          _normalized_custom_base_engine(candidate, base::json_text(base::json_at(row, "source_document")));
      Json rebuilt = _build_strategy_template_from_custom_draft(sid, optimized, engine);
      row["base_engine"] = engine;
      row["template"] = rebuilt;
      // The backfill keeps the current version number, so the history can hold two entries with
      // the same version, told apart by note and capture time.
      std::string version = st_text(row, "current_version");
      row["template_versions"].push_back(Json{{"version", version.empty() ? "1.0.0" : version},
                                              {"template", rebuilt},
                                              {"captured_at", now},
                                              {"note", "backfill_custom_runtime_template"}});
      st_cap_versions(row["template_versions"]);
      repaired_ids.insert(sid);
      repaired.push_back(sid);
    }
  }

  auto instances = state.find("runtime_instances");
  if (instances != state.end() && instances->is_array()) {
    for (Json& inst : *instances) {
      if (!inst.is_object()) continue;
      const std::string sid = st_text(inst, "strategy_id");
      const Json* found = sid.empty() ? nullptr : base::json_find(strategies, sid);
      // An instance whose strategy is unknown works from an empty row: it gets version "1.0.0" and
      // no new snapshot.
      const Json row = found && found->is_object() ? *found : Json::object();
      const std::string version = st_text(row, "current_version");
      inst["strategy_version"] = version.empty() ? "1.0.0" : version;
      // An existing snapshot is kept even when the row's template differs from it. It is replaced
      // only if it is not a map or the strategy was rebuilt in this pass, and never by an empty
      // template.
      const Json& tmpl = base::json_at(row, "template");
      if (tmpl.is_object() && !tmpl.empty() &&
          (!base::json_at(inst, "template_snapshot").is_object() || repaired_ids.count(sid)))
        inst["template_snapshot"] = tmpl;
      if (st_text(inst, "strategy_name").empty()) inst["strategy_name"] = market_row_display_name(sid, row);
    }
  }
  return Json{{"repaired_strategy_ids", repaired}};
}

void _clear_strategy_asset_selection(Json& effective) {
  if (!effective.is_object()) return;
  for (const char* key : kSelectionKeys) effective.erase(key);
}

void _apply_strategy_selection_to_effective(Json& effective, std::string_view strategy_id, const Json& row) {
  if (!effective.is_object()) effective = Json::object();
  // Clearing comes first so that moving from a composite to a custom or built-in strategy leaves
  // no `strategy_combo_*` keys behind.
  _clear_strategy_asset_selection(effective);
  const std::string sid(strategy_id);
  effective["strategy_type"] = sid;
  // Built-in strategies, and ids without a usable row, are described by `strategy_type` alone.
  if (!row.is_object() || is_builtin_strategy(sid)) return;
  std::string name = st_text(row, "display_name");
  if (name.empty()) name = sid;
  const bool composite = st_flag(row, "is_composite", false);
  std::string engine = st_text(row, "base_engine");
  if (engine.empty()) engine = composite ? "composite" : "ema_macd";
  effective["strategy_asset_id"] = sid;
  effective["strategy_asset_name"] = name;
  effective["strategy_base_engine"] = engine;
  const Json& tmpl = base::json_at(row, "template");
  const Json template_copy = tmpl.is_object() ? tmpl : Json::object();
  // Composite is tested before custom, so a row carrying both flags gets only the combo keys
  // besides the asset keys.
  if (composite) {
    const Json& components = base::json_at(row, "components");
    effective["strategy_combo_id"] = sid;
    effective["strategy_combo_name"] = name;
    effective["strategy_combo_components"] = components.is_array() ? components : Json::array();
    effective["strategy_combo_template"] = template_copy;
    return;
  }
  // The id prefix also admits rows that lack the `is_custom` flag. A row matching neither test
  // keeps just the asset keys.
  if (st_flag(row, "is_custom", false) || sid.rfind("custom_", 0) == 0) {
    effective["strategy_custom_id"] = sid;
    effective["strategy_custom_name"] = name;
    effective["strategy_custom_template"] = template_copy;
  }
}

Json _capture_strategy_template_version(const Json& row, std::string_view version, std::string_view note,
                                        std::string_view captured_at) {
  // Works on a copy, so the caller must store the result for the capture to last. The row's
  // `current_version` is not changed, even when another version is passed in.
  Json out = row.is_object() ? row : Json::object();
  std::string v(version);
  if (v.empty()) v = st_text(out, "current_version");
  if (v.empty()) v = "1.0.0";
  const Json& tmpl = base::json_at(out, "template");
  Json entry{{"version", v},
             {"template", tmpl.is_object() ? tmpl : Json::object()},
             {"captured_at", captured_at.empty() ? market_now_iso() : std::string(captured_at)},
             {"note", note.empty() ? std::string("snapshot") : std::string(note)}};
  if (!base::json_at(out, "template_versions").is_array()) out["template_versions"] = Json::array();
  out["template_versions"].push_back(std::move(entry));
  st_cap_versions(out["template_versions"]);
  return out;
}

}  // namespace pelmora::dashboard
