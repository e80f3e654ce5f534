#include "routing/snapshot_bars.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "base/json_build.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/bar_feed.hpp"
#include "bridge/engine_request.hpp"
#include "bridge/price_digits.hpp"
#include "core/effective_params.hpp"
#include "core/trading_types.hpp"
#include "indicators/indicators.hpp"

namespace pelmora::routing {

namespace {

std::mutex& bars_reader_mutex() {
  static std::mutex m;
  return m;
}
SnapshotBarReader& bars_reader_slot() {
  static SnapshotBarReader reader;
  return reader;
}

// The bar fields a map or a read item holds, found the one way or the other.
struct JsonBarFields {
  bool map = false;
  std::array<const Json*, base::RawBar::kFields> at{};  // found in one walk over the map

  explicit JsonBarFields(const Json& bar) {
    if (!bar.is_object()) return;
    map = true;
    for (const auto& [key, value] : bar.get_ref<const Json::object_t&>())
      if (const base::RawBar::Field f = base::RawBar::field_of(key); f != base::RawBar::kFields) at[f] = &value;
  }
  bool is_map() const { return map; }
  const Json* find(base::RawBar::Field f) const { return at[f]; }
  bool present(base::RawBar::Field f) const { return find(f) != nullptr; }
  bool blank(base::RawBar::Field f) const { return base::json_blank(find(f)); }
  std::optional<double> to_number(base::RawBar::Field f, bool booleans) const {
    const Json* v = find(f);
    return v ? base::json_to_number(*v, booleans) : std::nullopt;
  }
};
struct ReadBarFields {
  const base::RawBar& bar;
  bool is_map() const { return bar.is_map; }
  bool present(base::RawBar::Field f) const { return bar.present(f); }
  bool blank(base::RawBar::Field f) const { return bar.blank(f); }
  std::optional<double> to_number(base::RawBar::Field f, bool booleans) const { return bar.to_number(f, booleans); }
};

// A bar field as a number: missing, null or "" give 0; anything else that
// does not read as a finite number makes the bar unusable.
template <class Fields>
std::optional<double> bars_field(const Fields& bar, base::RawBar::Field f) {
  if (bar.blank(f)) return 0.0;
  std::optional<double> n = bar.to_number(f, false);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// The bar's volume: its first field present of tick_volume, volume and
// real_volume, 0 when that one reads as no finite number.
template <class Fields>
double bars_volume(const Fields& bar) {
  for (base::RawBar::Field f : {base::RawBar::kTickVolume, base::RawBar::kVolume, base::RawBar::kRealVolume}) {
    if (!bar.present(f)) continue;
    std::optional<double> n = bar.to_number(f, false);
    return n && std::isfinite(*n) ? *n : 0.0;
  }
  return 0.0;
}

using BarRow = NormalizedBarsMemo::Row;

// One item's row, seen through `Fields`; none when the item is unusable.
// `clock` is the time carried from the items before it (a bar without a
// time of its own takes the next minute), moved on by a usable item.
template <class Fields>
std::optional<BarRow> bars_row(const Fields& entry, long long& clock) {
  using F = base::RawBar;
  if (!entry.is_map()) return std::nullopt;
  std::optional<double> t = bars_field(entry, F::kTime);
  std::optional<double> o = bars_field(entry, F::kOpen);
  std::optional<double> h = bars_field(entry, F::kHigh);
  std::optional<double> l = bars_field(entry, F::kLow);
  std::optional<double> c = bars_field(entry, F::kClose);
  if (!t || !o || !h || !l || !c) return std::nullopt;
  // Times beyond any plausible epoch are unusable rather than overflowing.
  if (std::fabs(*t) > 1e15) return std::nullopt;
  if (*h <= 0 || *l <= 0 || *c <= 0) return std::nullopt;
  long long time = static_cast<long long>(std::trunc(*t));
  if (time <= 0) {
    time = clock + 60;
    clock = time;
  } else {
    clock = std::max(clock + 60, time);
  }
  return BarRow{time, *o, *h, *l, *c, bars_volume(entry)};
}

// Every source writes its bars in time order: sorted (stably, so bars of
// one time keep their order) only when they are not. Gives the first row
// of the newest `newest`.
std::size_t bars_order_rows(std::vector<BarRow>& rows, std::size_t newest) {
  const auto earlier = [](const BarRow& a, const BarRow& b) { return a.time < b.time; };
  if (!std::is_sorted(rows.begin(), rows.end(), earlier)) std::stable_sort(rows.begin(), rows.end(), earlier);
  return rows.size() > newest ? rows.size() - newest : 0;
}

Json bars_record(const BarRow& r) { return base::json_bar_record(r.time, r.open, r.high, r.low, r.close, r.volume); }

// _normalize_pipeline_bars of a list's items, each seen through `Fields`:
// every item is read and timed (a bar's time can hang on the bars before
// it), the rows put in time order, and the maps made for the newest
// `newest` rows only: the tail of the whole list, never built before.
template <class Fields, class Items>
Json bars_normalized(const Items& items, std::size_t newest) {
  std::vector<BarRow> rows;
  rows.reserve(items.size());
  long long clock = 0;
  for (const auto& item : items)
    if (std::optional<BarRow> row = bars_row(Fields{item}, clock)) rows.push_back(*row);
  const std::size_t first = bars_order_rows(rows, newest);
  Json out = Json::array();
  Json::array_t& list = out.get_ref<Json::array_t&>();
  list.reserve(rows.size() - first);
  for (std::size_t i = first; i < rows.size(); ++i) list.push_back(bars_record(rows[i]));
  return out;
}

// Bit for bit: a kept item or row stands for a new one only when nothing of
// it differs (0.0 and -0.0 are written differently).
bool same_bits(const base::RawBar& a, const base::RawBar& b) {
  return a.is_map == b.is_map && a.kinds == b.kinds &&
         std::memcmp(a.numbers.data(), b.numbers.data(), sizeof(a.numbers)) == 0 && a.texts == b.texts;
}
static_assert(sizeof(BarRow) == sizeof(long long) + 5 * sizeof(double), "a row has no padding");
bool same_bits(const BarRow& a, const BarRow& b) { return std::memcmp(&a, &b, sizeof(BarRow)) == 0; }

// Where the new list's first item stood in the kept list (the list moves on
// by the bars closed since): the first kept item equal to it; the kept
// list's length when none is.
std::size_t bars_kept_offset(const std::vector<NormalizedBarsMemo::Item>& kept, std::span<const base::RawBar> raw) {
  if (raw.empty()) return kept.size();
  for (std::size_t j = 0; j < kept.size(); ++j)
    if (same_bits(kept[j].bar, raw.front())) return j;
  return kept.size();
}

// True when the bars are already in the form _normalize_pipeline_bars gives
// them (its own output): every bar a map of exactly time (a whole number in
// (0, 1e15]), open, high, low, close and tick_volume (finite fractional
// numbers, high, low and close above 0), in that order, times never going
// back. Normalizing such bars again gives them back unchanged, so the
// several readers of one cycle's snapshot normalize it once.
// A key against a word known when compiling: a compare of fixed width.
template <std::size_t N>
bool bars_key_is(const std::string& key, const char (&word)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
}

bool bars_in_normal_form(const Json& bars) {
  if (!bars.is_array()) return false;
  long long last_time = 0;
  for (const auto& bar : bars) {
    if (!bar.is_object()) return false;
    // Read as the ordered pairs it is: no iterator per key.
    const Json::object_t::Container& fields = bar.get_ref<const Json::object_t&>();
    if (fields.size() != 6) return false;
    if (!bars_key_is(fields[0].first, "time") || !bars_key_is(fields[1].first, "open") ||
        !bars_key_is(fields[2].first, "high") || !bars_key_is(fields[3].first, "low") ||
        !bars_key_is(fields[4].first, "close") || !bars_key_is(fields[5].first, "tick_volume"))
      return false;
    // The numbers are read through their stored form (a whole time, the
    // other five fractional).
    const Json& time = fields[0].second;
    long long t = 0;
    if (const auto* u = time.get_ptr<const Json::number_unsigned_t*>())
      t = static_cast<long long>(std::min<std::uint64_t>(*u, std::uint64_t{1} << 62));
    else if (const auto* i = time.get_ptr<const Json::number_integer_t*>())
      t = *i;
    else
      return false;
    if (t <= 0 || static_cast<double>(t) > 1e15 || t < last_time) return false;
    last_time = t;
    for (std::size_t i = 1; i < 6; ++i) {
      const double* v = fields[i].second.get_ptr<const Json::number_float_t*>();
      if (!v || !std::isfinite(*v)) return false;
      if ((i == 2 || i == 3 || i == 4) && !(*v > 0)) return false;
    }
  }
  return true;
}

// True when `map` is, bit for bit, the map bars_record makes of `row`:
// exactly its six members in its order, the time a whole number, the other
// five fractional.
bool bars_map_of_row(const Json& map, const BarRow& row) {
  if (!map.is_object()) return false;
  const Json::object_t::Container& fields = map.get_ref<const Json::object_t&>();
  if (fields.size() != 6) return false;
  if (!bars_key_is(fields[0].first, "time") || !bars_key_is(fields[1].first, "open") ||
      !bars_key_is(fields[2].first, "high") || !bars_key_is(fields[3].first, "low") ||
      !bars_key_is(fields[4].first, "close") || !bars_key_is(fields[5].first, "tick_volume"))
    return false;
  const auto* time = fields[0].second.get_ptr<const Json::number_integer_t*>();
  if (!time || *time != row.time) return false;
  const double values[5] = {row.open, row.high, row.low, row.close, row.volume};
  for (std::size_t i = 0; i < 5; ++i) {
    const double* v = fields[i + 1].second.get_ptr<const Json::number_float_t*>();
    if (!v || std::memcmp(v, &values[i], sizeof(double)) != 0) return false;
  }
  return true;
}

// The maps of a list handed back, each put to the kept row it still is the
// map of (the list as the last call made it, place for place); any other is
// freed.
void bars_take_back(std::vector<NormalizedBarsMemo::Record>& kept, Json returned) {
  if (!returned.is_array()) return;
  Json::array_t& maps = returned.get_ref<Json::array_t&>();
  const std::size_t n = std::min(maps.size(), kept.size());
  for (std::size_t i = 0; i < n; ++i)
    if (bars_map_of_row(maps[i], kept[i].row)) kept[i].map = std::move(maps[i]);
}

Json bars_tail(const Json& bars, int preferred) {
  if (preferred < 0) preferred = 0;
  if (static_cast<int>(bars.size()) <= preferred) return bars;
  return Json(std::vector<Json>(bars.end() - preferred, bars.end()));
}

Json bars_read_feed(int count, const std::string& timeframe, const std::string& symbol) {
  SnapshotBarReader reader;
  {
    std::lock_guard<std::mutex> g(bars_reader_mutex());
    reader = bars_reader_slot();
  }
  if (reader) return reader(count, timeframe, symbol);
  return bridge::read_bars(count, timeframe, symbol);
}

// One pip of gold in price units, from the terminal's digits and point.
double bars_pip_step() {
  try {
    const int digits = bridge::get_symbol_digits("XAUUSD");
    const double point = bridge::get_point("XAUUSD");
    if (!(point > 0) || !std::isfinite(point)) return 0.1;
    if (digits >= 5) return point * 10;
    if (digits == 4) return point;
    return point * 10;
  } catch (const std::exception& e) {
    // The documented fallback: a pip of 0.1 when the precision is unknown.
    base::log_warning_once(std::string("symbol precision unavailable: ") + e.what());
    return 0.1;
  }
}

double bars_param_number(std::string_view name) {
  try {
    const Json v = core::get_effective_param(name, 0);
    std::optional<double> n = base::json_to_number(v, false);
    return n && std::isfinite(*n) ? *n : 0.0;
  } catch (const std::exception& e) {
    // An unreadable setting means the distance is off.
    base::log_warning_once(std::string("effective parameter unreadable: ") + e.what());
    return 0.0;
  }
}

bool bars_missing(const Json& features, std::string_view key) {
  const Json* v = base::json_find(features, key);
  return !v || v->is_null();
}

}  // namespace

void set_snapshot_bar_reader(SnapshotBarReader reader) {
  std::lock_guard<std::mutex> g(bars_reader_mutex());
  bars_reader_slot() = std::move(reader);
}

Json _normalize_pipeline_bars(const Json& raw) {
  if (!raw.is_array()) return Json::array();
  return bars_normalized<JsonBarFields>(raw, std::numeric_limits<std::size_t>::max());
}

Json _normalize_pipeline_bars(std::span<const base::RawBar> raw, std::size_t newest) {
  return bars_normalized<ReadBarFields>(raw, newest);
}

Json _normalize_pipeline_bars(std::span<const base::RawBar> raw, std::size_t newest, NormalizedBarsMemo& memo) {
  using Item = NormalizedBarsMemo::Item;
  using Record = NormalizedBarsMemo::Record;
  // The memo is taken out first: a call cut short leaves it empty.
  // The kept items are brought up to date in place: each stays whole (its
  // row follows from its bar and the time carried into it alone), so a call
  // cut short leaves none that is wrong. The maps are taken out first: a
  // call cut short leaves none kept.
  std::vector<Item>& items = memo.items;
  std::vector<Record> kept_records = std::move(memo.records);
  memo.records.clear();
  if (memo.hand_back) bars_take_back(kept_records, memo.hand_back->take());

  // The rows: an item equal to the kept one at its place, with the same time
  // carried into it, gives the kept row. The kept items before the place of
  // the new list's first go (the bars closed since).
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(bars_kept_offset(items, raw)));
  std::vector<BarRow> rows;
  rows.reserve(raw.size());
  long long clock = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i >= items.size() || items[i].clock_before != clock || !same_bits(items[i].bar, raw[i])) {
      Item item{raw[i], clock, clock, false, {}};
      if (std::optional<BarRow> row = bars_row(ReadBarFields{raw[i]}, clock)) {
        item.usable = true;
        item.row = *row;
      }
      item.clock_after = clock;
      if (i < items.size()) items[i] = std::move(item);
      else items.push_back(std::move(item));
    }
    clock = items[i].clock_after;
    if (items[i].usable) rows.push_back(items[i].row);
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(raw.size()), items.end());

  // The maps: a row equal to a kept one (both lists in time order) gives a
  // copy of the kept map.
  const std::size_t first = bars_order_rows(rows, newest);
  std::vector<Record> records;
  records.reserve(rows.size() - first);
  Json out = Json::array();
  Json::array_t& list = out.get_ref<Json::array_t&>();
  list.reserve(rows.size() - first);
  std::size_t k = 0;
  for (std::size_t i = first; i < rows.size(); ++i) {
    const BarRow& r = rows[i];
    while (k < kept_records.size() && kept_records[k].row.time < r.time) ++k;
    if (k < kept_records.size() && same_bits(kept_records[k].row, r) && !kept_records[k].map.is_null()) {
      list.push_back(std::move(kept_records[k++].map));
    } else {
      list.push_back(bars_record(r));
    }
    records.push_back(Record{r, Json()});
  }
  memo.records = std::move(records);
  return out;
}

void _settle_snapshot_bars(Json& snap, const std::string& symbol, int min_count, int preferred_count) {
  if (!snap.is_object()) return;
  const std::size_t need = static_cast<std::size_t>(std::max(min_count, 0));

  // First the snapshot's own bars (as they stand when an earlier reader of
  // this snapshot normalized them already).
  const Json* raw = base::json_find(snap, "bars");
  if (raw && bars_in_normal_form(*raw) && raw->size() >= need) return;
  Json own = Json::array();
  if (raw) own = _normalize_pipeline_bars(*raw);
  if (own.size() >= need) {
    snap["bars"] = std::move(own);
    return;
  }

  // Then the bars of its market block.
  const Json market = snap.value("market", Json::object());
  if (market.is_object()) {
    Json mbars = _normalize_pipeline_bars(market.value("bars", Json()));
    if (mbars.size() >= need) {
      snap["bars"] = std::move(mbars);
      snap["_bars_source"] = "snapshot_market";
      return;
    }
  }

  // Then the bridge's bar reader.
  std::string sym = base::json_upper_or(snap, "symbol");
  if (sym.empty()) sym = base::to_upper(base::trim(symbol));
  if (sym.empty()) sym = "XAUUSD";
  std::string tf = base::json_upper_or(snap, "timeframe");
  if (tf.empty() && market.is_object()) tf = base::json_upper_or(market, "timeframe");
  if (tf.empty()) {
    const Json* plan = base::json_find(snap, "ai_trade_plan");
    if (plan && plan->is_object()) tf = base::json_upper_or(*plan, "timeframe");
  }
  if (tf.empty()) tf = to_text(Timeframe::m5);
  Json fed = Json::array();
  try {
    fed = _normalize_pipeline_bars(bars_read_feed(std::max(preferred_count, min_count), tf, sym));
  } catch (const std::exception& e) {
    // A failing reader counts as no bars; the cycle holds on too few.
    base::log_warning_once(std::string("bar reader failed: ") + e.what());
  }
  if (fed.size() >= need) {
    snap["bars"] = std::move(fed);
    snap["_bars_source"] = "bridge_strategy";
    return;
  }

  // Last: short but fresh own bars are better than none.
  if (!own.empty()) {
    const double newest = base::json_num(own.back(), "time", 0.0);
    if (base::now_epoch() - newest < 1800.0) {
      snap["bars"] = std::move(own);
      return;
    }
  }
  snap["bars"] = Json::array();
}

Json _ensure_snapshot_bars(Json& snap, const std::string& symbol, int min_count, int preferred_count) {
  if (!snap.is_object()) return Json::array();
  _settle_snapshot_bars(snap, symbol, min_count, preferred_count);
  return bars_tail(snap["bars"], preferred_count);
}

void _keep_snapshot_bars_tail(Json& snap, const std::string& symbol, int min_count, int preferred_count) {
  if (!snap.is_object()) return;
  _settle_snapshot_bars(snap, symbol, min_count, preferred_count);
  // The older bars are dropped where they stand: the same list a copy of the
  // tail gives, without copying the bars kept.
  Json::array_t& bars = snap["bars"].get_ref<Json::array_t&>();
  const std::size_t keep = static_cast<std::size_t>(std::max(preferred_count, 0));
  if (bars.size() > keep) bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(keep));
}

void _apply_panel_sltp_to_ai_plan(Json& snap, Json& request) {
  if (!request.is_object()) return;
  const Json* plan_ptr = base::json_find(request, "ai_trade_plan");
  if (!plan_ptr || !plan_ptr->is_object() || plan_ptr->empty()) return;
  const Json& plan = *plan_ptr;
  const std::optional<Side> side = side_field(plan, "side");
  if (action_field(plan, "action") != Action::open || !side || !is_entry_side(*side)) return;

  double entry = 0;
  if (const Json* e = base::json_find(plan, "entry_price"); !base::json_blank(e)) {
    std::optional<double> n = base::json_to_number(*e, false);
    if (!n || !std::isfinite(*n)) return;
    entry = *n;
  }
  if (entry <= 0) {
    const Json* market = base::json_find(snap, "market");
    if (market && market->is_object()) {
      const Json* q = base::json_find(*market, side == Side::buy ? "ask" : "bid");
      std::optional<double> n = q ? base::json_to_number(*q, false) : std::nullopt;
      entry = n && std::isfinite(*n) ? *n : 0.0;
    }
  }
  if (entry <= 0) return;

  const double sl_pips = bars_param_number("sl_pips");
  const double tp_pips = bars_param_number("tp_pips");
  if (!(sl_pips > 0) || !(tp_pips > 0)) return;

  const double step = bars_pip_step();
  const double sl_dist = base::round_half_even(sl_pips * step, 6);
  const double tp_dist = base::round_half_even(tp_pips * step, 6);
  const double sign = side == Side::buy ? 1.0 : -1.0;
  Json flags = plan.value("risk_flags", Json::array());
  if (!flags.is_array()) flags = Json::array();
  if (std::find(flags.begin(), flags.end(), Json("PANEL_SLTP_ENFORCED")) == flags.end())
    flags.push_back("PANEL_SLTP_ENFORCED");
  const Json changes = {{"sl_price", base::round_half_even(entry - sign * sl_dist, 6)},
                        {"tp_price", base::round_half_even(entry + sign * tp_dist, 6)},
                        {"risk_flags", flags}};
  bridge::update_trade_plan(snap, request, changes);
}

Json& _hydrate_llm_verification_indicators(Json& snap, const std::string& symbol, Json& features) {
  if (!features.is_object()) return features;
  if (!bars_missing(features, "rsi14") && !bars_missing(features, "adx14") && !bars_missing(features, "ema9") &&
      !bars_missing(features, "ema21"))
    return features;
  if (!snap.is_object()) return features;
  const Json bars = _ensure_snapshot_bars(snap, symbol.empty() ? "XAUUSD" : symbol, 30, 80);
  if (bars.size() < 26) return features;
  std::vector<double> closes;
  const std::size_t start = bars.size() > 60 ? bars.size() - 60 : 0;
  for (std::size_t i = start; i < bars.size(); ++i) closes.push_back(base::json_num(bars[i], "close", 0.0));
  try {
    const std::span<const double> view(closes);
    if (bars_missing(features, "ema9")) features["ema9"] = indicators::last_or_zero(indicators::ema(view, 9));
    if (bars_missing(features, "ema21")) features["ema21"] = indicators::last_or_zero(indicators::ema(view, 21));
    if (bars_missing(features, "rsi14")) features["rsi14"] = indicators::last_or_zero(indicators::rsi(view, 14));
    if (bars_missing(features, "adx14"))
      features["adx14"] = indicators::adx(indicators::bars_from_json_lenient(bars), 14).value;
  } catch (const std::exception& e) {
    // What was filled stays; the verifier reads the rest as missing.
    base::log_warning_once(std::string("indicator backfill stopped: ") + e.what());
  }
  return features;
}

}  // namespace pelmora::routing
