/*
 * Turns the JSON that passes through one decision cycle into typed records and keeps those typed
 * fields in step with the JSON they came from. Most records take their document by value, swap in
 * an empty one of the right kind when the type is wrong, and read their fields from the stored
 * copy. A signal list also carries a revision stamp that moves with each reread or set. A market
 * snapshot gives its bar maps back through a shared, locked slot when it is destroyed or assigned
 * over.
 */
#include "routing/cycle_records.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"

namespace pelmora::routing {

CycleBars CycleBars::of(const Json& maps) { return CycleBars{indicators::bars_from_json_lenient(maps)}; }

void BarsHandBack::put(Json bars) noexcept {
  Json before;  // freed outside the lock
  try {
    std::lock_guard<std::mutex> g(mutex_);
    before = std::exchange(bars_, std::move(bars));
  } catch (...) {
    // A lock that cannot be taken keeps nothing: the maps are freed here.
  }
}

// Unlike `put`, this is not noexcept: a lock that cannot be taken throws to the caller.
Json BarsHandBack::take() {
  std::lock_guard<std::mutex> g(mutex_);
  return std::exchange(bars_, Json());
}

MarketSnapshot& MarketSnapshot::operator=(const MarketSnapshot& other) {
  if (this == &other) return *this;
  // The old bars sit inside `doc`, so they must be handed back before `doc` is overwritten. This
  // also clears the hand-back pointer, leaving the target without one, as for a copy.
  hand_back_bars();
  doc = other.doc;
  bars = other.bars;
  return *this;
}

MarketSnapshot& MarketSnapshot::operator=(MarketSnapshot&& other) noexcept {
  if (this == &other) return *this;
  hand_back_bars();
  doc = std::move(other.doc);
  bars = std::move(other.bars);
  // Moving the pointer leaves `other` without one, so its destructor hands nothing back and the
  // slot gets these bars once.
  bars_hand_back = std::move(other.bars_hand_back);
  return *this;
}

void MarketSnapshot::hand_back_bars() noexcept {
  // Taking the pointer out first makes a second call do nothing.
  std::shared_ptr<BarsHandBack> to = std::move(bars_hand_back);
  bars_hand_back.reset();
  if (!to || !doc.is_object()) return;
  Json::object_t& fields = doc.get_ref<Json::object_t&>();
  // Walks the fields because `doc["bars"]` would add the key when it is missing.
  for (auto& [key, value] : fields)
    if (key == "bars") {
      if (value.is_array()) to->put(std::move(value));
      return;
    }
}

bool same_bars(const indicators::Bars& a, const indicators::Bars& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const indicators::Bar& x = a[i];
    const indicators::Bar& y = b[i];
    // Exact comparison without tolerance, so the smallest price change counts as a difference.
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
  view.effective_macro_direction = base::trim(base::json_text_or(route, "effective_macro_direction"));
  view.entry_policy = base::trim(base::json_text_or(route, "entry_policy"));
  view.selection = RouteSelection::of(route);
  return view;
}

RouteSelection RouteSelection::of(const Json& route) {
  RouteSelection out;
  const auto text = [](const Json& map, std::string_view key) { return base::trim(base::json_text_or(map, key)); };
  // The winner ids come from the nested `selection`, the selected ids from the route itself. The
  // two pairs are kept apart and not compared here.
  const Json& selection = base::json_map_at(route, "selection");
  out.selection_mode = text(selection, "selection_mode");
  out.winner_strategy_id = text(selection, "winner_strategy_id");
  out.winner_instance_id = text(selection, "winner_instance_id");
  out.selected_strategy_id = text(route, "selected_strategy_id");
  out.selected_instance_id = text(route, "selected_instance_id");
  return out;
}

namespace {

std::uint64_t next_signal_book_revision() {
  static std::atomic<std::uint64_t> last{0};
  // The first stamp is 1, so 0 marks a book that was never read. Relaxed order is enough, as the
  // number only has to be unique.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::size_t cycle_list_size(const Json& doc, std::string_view key) {
  const Json* v = base::json_find(doc, key);
  return v && v->is_array() ? v->size() : 0;
}

}  // namespace

SchedulerSnapshot SchedulerSnapshot::of(Json doc) {
  SchedulerSnapshot out;
  out.doc = doc.is_object() ? std::move(doc) : Json::object();
  // Read from `out.doc`, since `doc` may have been moved from above.
  out.mode = base::trim(base::json_text_or(out.doc, "mode"));
  out.active_instances = cycle_list_size(out.doc, "active_instance_ids");
  out.active_strategies = cycle_list_size(out.doc, "active_strategy_ids");
  out.route = RouteView::of(out.doc);
  return out;
}

InstanceSignal InstanceSignal::of(const Json& signal) {
  InstanceSignal out;
  if (!signal.is_object()) return out;
  out.signal_id = base::json_text_or(signal, "signal_id");
  out.action = core::action_field(signal, "action");
  out.side = core::side_field(signal, "side");
  return out;
}

bool InstanceSignal::opens_entry() const {
  return core::opens_entry(action, side);
}

SignalBook SignalBook::of(Json doc) {
  SignalBook out;
  out.doc = doc.is_array() ? std::move(doc) : Json::array();
  out.reread();
  return out;
}

void SignalBook::reread() {
  if (!doc.is_array()) doc = Json::array();
  heads.clear();
  heads.reserve(doc.size());
  // Keeps `heads[i]` describing `doc[i]`; a change made to `doc` directly leaves the heads stale
  // until this runs.
  for (const Json& signal : doc) heads.push_back(InstanceSignal::of(signal));
  revision = next_signal_book_revision();
}

void SignalBook::set(std::size_t index, Json signal) {
  // The head is read before `signal` is moved away, and `at` throws on a bad index before `doc` is
  // touched.
  heads.at(index) = InstanceSignal::of(signal);
  doc[index] = std::move(signal);
  revision = next_signal_book_revision();
}

AggregatedDecision AggregatedDecision::of(Json doc) {
  AggregatedDecision out;
  out.doc = doc.is_object() ? std::move(doc) : Json::object();
  if (const Json* c = base::json_find(out.doc, "confidence")) {
    const std::optional<double> n = base::json_to_number(*c, false);
    // Not limited to a range; a missing, unreadable or non-finite value leaves 0.0.
    if (n && std::isfinite(*n)) out.confidence = *n;
  }
  return out;
}

}  // namespace pelmora::routing
