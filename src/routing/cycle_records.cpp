#include "routing/cycle_records.hpp"

#include <cmath>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"

namespace pelmora::routing {

CycleBars CycleBars::of(const Json& maps) { return CycleBars{indicators::bars_from_json_lenient(maps)}; }

bool same_bars(const indicators::Bars& a, const indicators::Bars& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const indicators::Bar& x = a[i];
    const indicators::Bar& y = b[i];
    if (x.time != y.time || x.open != y.open || x.high != y.high || x.low != y.low || x.close != y.close ||
        x.tick_volume != y.tick_volume)
      return false;
  }
  return true;
}

RouteView RouteView::of(const Json& routed_snapshot) {
  RouteView view;
  const Json& route = base::json_map_at(routed_snapshot, "route");
  view.regime = base::trim(base::json_text_or(route, "regime"));
  view.route_family = base::trim(base::json_text_or(route, "route_family"));
  view.effective_macro_direction = base::trim(base::json_text_or(route, "effective_macro_direction"));
  return view;
}

AggregatedDecision AggregatedDecision::of(Json doc) {
  AggregatedDecision out;
  out.doc = doc.is_object() ? std::move(doc) : Json::object();
  out.action = core::action_field(out.doc, "action");
  if (const Json* c = base::json_find(out.doc, "confidence")) {
    const std::optional<double> n = base::json_to_number(*c, false);
    if (n && std::isfinite(*n)) out.confidence = *n;
  }
  out.selected_instance_id = base::trim(base::json_text_or(out.doc, "selected_instance_id"));
  out.selected_strategy_id = base::trim(base::json_text_or(out.doc, "selected_strategy_id"));
  return out;
}

}  // namespace pelmora::routing
