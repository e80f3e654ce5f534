#include "strategy/signal.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <random>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "indicators/bar.hpp"

namespace pelmora::strategy {

Json Signal::to_json() const& { return Signal(*this).to_json(); }

Json Signal::to_json() && {
  // The keys are distinct and their count known: each is appended in place.
  Json j = Json::object();
  auto& members = j.get_ref<Json::object_t&>();
  members.reserve(counter_direction_allowed ? 7 : 6);
  members.emplace_back("schema_version", std::move(schema_version));
  members.emplace_back("trace_id", std::move(trace_id));
  members.emplace_back("strategy_id", std::move(strategy_id));
  members.emplace_back("model_version", nullptr);
  members.emplace_back("timestamp", std::move(timestamp));
  members.emplace_back("payload", std::move(payload));
  if (counter_direction_allowed) members.emplace_back("_counter_direction_allowed", *counter_direction_allowed);
  return j;
}

std::string Signal::action() const { return base::json_str(payload, "action", to_text(Action::hold)); }
double Signal::confidence() const { return base::json_num(payload, "confidence", 0.0); }
std::string Signal::reason() const { return base::json_str(payload, "reason"); }

std::optional<Side> Signal::entry_side_value() const {
  // The payload's words exactly as the generators write them.
  const std::string a = action();
  if (auto side = written_exactly(side_from_text(a), a); side && is_entry_side(*side)) return side;
  if (written_exactly(action_from_text(a), a) == Action::open) {
    const std::string s = base::json_str(payload, "side");
    if (auto side = written_exactly(side_from_text(s), s); side && is_entry_side(*side)) return side;
  }
  return std::nullopt;
}

std::string Signal::entry_side() const {
  auto side = entry_side_value();
  return std::string(side ? to_text(*side) : to_text(Action::hold));
}

// The payload's room is taken at once: growing it later would copy the
// indicator map already inside (its keys cannot be moved).
Json hold_payload(std::string_view reason, Json indicators) {
  Json p = Json::object();
  p.get_ref<Json::object_t&>().reserve(4);
  p["action"] = to_text(Action::hold);
  p["confidence"] = 0.0;
  p["reason"] = std::string(reason);
  p["indicators"] = indicators.is_object() ? std::move(indicators) : Json::object();
  return p;
}

Json entry_payload(std::string_view action, std::string_view side, double confidence, std::string_view reason,
                   Json indicators, double entry, double sl, double tp) {
  Json p = Json::object();
  p.get_ref<Json::object_t&>().reserve(8);
  p["action"] = std::string(action);
  p["confidence"] = confidence;
  p["reason"] = std::string(reason);
  p["indicators"] = indicators.is_object() ? std::move(indicators) : Json::object();
  p["side"] = std::string(side);
  p["entry"] = entry;
  p["sl"] = sl;
  p["tp"] = tp;
  return p;
}

Json full_payload(std::string_view action, std::optional<std::string> side, double confidence, std::string_view reason,
                  Json indicators, std::optional<double> entry, std::optional<double> sl, std::optional<double> tp) {
  auto price = [](std::optional<double> v) -> Json {
    if (!v || *v == 0.0) return nullptr;
    return *v;
  };
  Json p = Json::object();
  p.get_ref<Json::object_t&>().reserve(8);
  p["action"] = std::string(action);
  p["confidence"] = confidence;
  p["reason"] = std::string(reason);
  p["indicators"] = indicators.is_object() ? std::move(indicators) : Json::object();
  p["side"] = side ? Json(*side) : Json(nullptr);
  p["entry"] = price(entry);
  p["sl"] = price(sl);
  p["tp"] = price(tp);
  return p;
}

std::string signal_timestamp(bool with_utc8_suffix) {
  const auto t = base::now();
  // The suffix claims UTC+08:00, so the clock time is taken in that zone
  // rather than in the machine's own.
  if (with_utc8_suffix) {
    // The text names whole seconds only: each thread keeps the text of the
    // last second it wrote (one entry) and writes it again within that second.
    struct Last {
      std::int64_t second = 0;
      std::string text;
    };
    thread_local Last last;
    const std::int64_t second =
        std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    if (second < 0) return base::fmt_utc8(t);  // before 1970 a second is not cut the same way
    if (last.text.empty() || last.second != second) {
      last.text = base::fmt_utc8(t);
      last.second = second;
    }
    return last.text;
  }
  return base::fmt_local_iso(t);
}

std::string trace_id_epoch_ms(std::string_view prefix) {
  return std::string(prefix) + std::to_string(base::now_epoch_ms());
}

std::string trace_id_random(std::string_view prefix, std::size_t n_hex) {
  // Trace ids must differ, not stay secret: each thread draws them from its
  // own generator, seeded once from the system's random source (a call to
  // that source per id cost more than the rest of a quick analysis).
  thread_local std::mt19937_64 trace_rng = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  static constexpr char kTraceHex[] = "0123456789abcdef";
  std::string out(prefix);
  out.reserve(prefix.size() + n_hex);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < n_hex; ++i) {
    if (i % 16 == 0) bits = trace_rng();
    out += kTraceHex[bits & 0xF];
    bits >>= 4;
  }
  return out;
}

CounterDirection CounterDirection::from_params(const Json& params) {
  CounterDirection cd;
  if (params.is_object()) {
    if (auto it = params.find(kParamLlmDirection); it != params.end() && !it->is_null()) {
      cd.direction = side_from_text(base::json_text(*it));
    }
    if (auto it = params.find(kParamLlmConfidence); it != params.end() && !it->is_null()) {
      cd.confidence = indicators::to_number(*it);
    }
  }
  cd.active = cd.direction && is_entry_side(*cd.direction) && cd.confidence >= 0.4;
  return cd;
}

double CounterDirection::apply(Side side, double entry_confidence) const {
  if (!active || !is_entry_side(side) || side == *direction) return entry_confidence;
  return std::max(0.3, entry_confidence * 0.5);
}

double CounterDirection::apply(std::string_view side, double entry_confidence) const {
  auto s = written_exactly(side_from_text(side), side);
  return s ? apply(*s, entry_confidence) : entry_confidence;
}

Json BaseSignalGenerator::default_runtime_contract() {
  Json c = Json::object();
  c["strategy_style"] = "hybrid";
  c["applicable_regimes"] = Json::array({"UNKNOWN"});
  c["applicable_sessions"] = Json::array({"ALL"});
  c["min_regime_confidence"] = 0.0;
  c["countertrend_allowed"] = false;
  c["entry_style_preference"] = "MARKET";
  c["hard_veto_rules"] = Json::array();
  return c;
}

Json BaseSignalGenerator::get_runtime_contract() const {
  Json c = default_runtime_contract();
  c["strategy_id"] = get_strategy_id();
  return c;
}

Json overlay_params(const Json& base, const Json& overlay) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  // Room for both at once: the map does not grow (and move) while the
  // overlay's keys are added.
  members.reserve((base.is_object() ? base.size() : 0) + (overlay.is_object() ? overlay.size() : 0));
  if (base.is_object()) {
    const auto& from = base.get_ref<const Json::object_t&>();
    Json::object_t::Container& all = members;  // a map's keys are distinct already
    all.insert(all.end(), from.begin(), from.end());
  }
  if (overlay.is_object()) {
    for (auto it = overlay.begin(); it != overlay.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

namespace {
// The same scalar in every respect that shows: type and value (a float's
// bits, so -0.0 and 0.0 differ and NaN is never the same).
bool same_scalar(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_integer: return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Json::value_t::number_unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return x == y && std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    default: return false;  // maps, lists, binary: taken as a change
  }
}
}  // namespace

const Json& overlaid_params(const Json& base, const Json& overlay, Json& storage) {
  if (base.is_object()) {
    bool unchanged = true;
    if (overlay.is_object()) {
      for (auto it = overlay.begin(); it != overlay.end() && unchanged; ++it) {
        const auto at = base.find(it.key());
        unchanged = at != base.end() && same_scalar(*at, it.value());
      }
    }
    if (unchanged) return base;
  }
  storage = overlay_params(base, overlay);
  return storage;
}

BaseSignalGenerator::BaseSignalGenerator(const Json& defaults, const Json& params)
    : params_(overlay_params(defaults, params)) {}

}  // namespace pelmora::strategy
