/*
 * Blends the signals of several generators into one. The constructor builds the sub-generators in
 * list order; analyze runs them on the bars, turns the results into votes and sums confidence
 * times weight per side. Both sums are divided by the weight of the BUY and SELL votes, so HOLD
 * votes do not dilute them, and the larger one must pass the threshold to win. The winner's
 * confidence is then adjusted for agreement and conflict, its prices come from a single
 * sub-signal, and the sub-signals' indicators are merged under prefixed keys.
 */
#include "strategy/composite_signal.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "base/text.hpp"
#include "strategy/adx_breakout_signal.hpp"
#include "strategy/boll_band_signal.hpp"
#include "strategy/ema_macd_signal.hpp"
#include "strategy/generator_support.hpp"
#include "strategy/grid_osc_signal.hpp"
#include "strategy/key_level_signal.hpp"
#include "strategy/pullback_fade_signal.hpp"
#include "strategy/rsi_extreme_signal.hpp"
#include "strategy/wyckoff_signal.hpp"
#include "base/log.hpp"

namespace pelmora::strategy {


namespace {

constexpr std::string_view kCompositeId = "composite_v1";
// Exactly 50 bars are enough; fewer give a HOLD before any sub-generator runs.
constexpr std::size_t kMinBars = 50;

// The generators a composite can vote with, by name.
std::unique_ptr<BaseSignalGenerator> build_sub_generator(const std::string& name, const Json& params) {
  // Names must match exactly, case included. Any other name falls through to nullptr, which the
  // constructor takes as a reason to skip it, so a new generator has to be added here before
  // `composite_strategies` can name it.
  if (name == "ema_macd") return ema_macd_signal::create_generator("ema_macd", params);
  if (name == "wyckoff") return wyckoff_signal::create_generator("wyckoff", params);
  if (name == "rsi_extreme") return std::make_unique<RSIExtremeSignal>(params);
  if (name == "boll_band") return std::make_unique<BollBandSignal>(params);
  if (name == "adx_breakout") return std::make_unique<ADXBreakoutSignal>(params);
  if (name == "pullback_fade") return std::make_unique<PullbackFadeSignal>(params);
  if (name == "grid_osc") return std::make_unique<GridOscSignal>(params);
  if (name == "key_level") return std::make_unique<KeyLevelSignal>(params);
  return nullptr;
}

// Sub-signal fields the vote reads; a signal without them is an error of the
// sub-generator, not a vote.
const Json& required_field(const Json& payload, const char* key) {
  // A throw from here leaves analyze altogether: the loop that reads the votes has no catch,
  // unlike the one that runs the sub-generators.
  if (!payload.is_object() || !payload.contains(key)) {
    throw std::runtime_error(std::string("sub-signal without '") + key + "'");
  }
  return payload.at(key);
}

// `name` points at the key inside subs_, so votes must not outlive a change to that vector.
// `direction` and `confidence` are placeholders until the second loop of analyze reads the
// payload.
struct Vote {
  const std::string* name;
  Signal signal;
  std::optional<Side> direction;  // absent: HOLD
  double confidence;
};

}  // namespace

// The two default weights add up to 1, but they need not: analyze divides by the weight that
// actually voted.
const Json& CompositeSignalGenerator::default_params() {
  // Built once: every generator made starts from the same constant.
  static const Json kDefaults = Json{{"composite_strategies", {"ema_macd", "wyckoff"}},
                                       {"composite_weights", {{"ema_macd", 0.55}, {"wyckoff", 0.45}}},
                                       {"composite_hold_threshold", 0.4},
                                       {"composite_alignment_bonus", 0.1},
                                       {"composite_conflict_penalty", 0.3}};
  return kDefaults;
}

CompositeSignalGenerator::CompositeSignalGenerator(const Json& params)
    : BaseSignalGenerator(default_params(), params) {
  const Json& names = params_.at("composite_strategies");
  // Anything but an array leaves subs_ empty, and analyze then ends in a HOLD for want of votes.
  if (!names.is_array()) return;
  for (const Json& item : names) {
    if (!item.is_string()) continue;
    const std::string name = item.get<std::string>();
    // A name built twice would vote twice with its full weight and could earn the alignment bonus
    // by agreeing with itself.
    const bool seen = std::any_of(subs_.begin(), subs_.end(), [&](const SubGenerator& s) { return s.first == name; });
    if (seen) continue;
    try {
      if (auto gen = build_sub_generator(name, params)) subs_.emplace_back(name, std::move(gen));
    } catch (const std::exception& e) {
      // A sub-generator that cannot be built is skipped: it does not vote.
      base::log_warning_once("[composite] sub-generator " + name + " not built: " + e.what());
    }
  }
}

// Takes the list as it stands; `composite_strategies` is not consulted here.
CompositeSignalGenerator::CompositeSignalGenerator(const Json& params, std::vector<SubGenerator> sub_generators)
    : BaseSignalGenerator(default_params(), params), subs_(std::move(sub_generators)) {}

std::vector<std::string> CompositeSignalGenerator::sub_generator_names() const {
  std::vector<std::string> out;
  for (const auto& s : subs_) out.push_back(s.first);
  return out;
}

// These defaults are written out again rather than read from default_params(), so a change to one
// has to be made in both. The strategy list and the weights are not offered here.
Json CompositeSignalGenerator::get_params_schema() const {
  return Json{
      {"composite_hold_threshold", {{"type", "float"}, {"default", 0.4}, {"range", {0.25, 0.7}}}},
      {"composite_alignment_bonus", {{"type", "float"}, {"default", 0.1}, {"range", {0.05, 0.2}}}},
      {"composite_conflict_penalty", {{"type", "float"}, {"default", 0.3}, {"range", {0.1, 0.5}}}},
  };
}

Signal CompositeSignalGenerator::analyze(const Bars& bars, const Json& params) {
  const CounterDirection counter = CounterDirection::from_params(params);
  const std::string trace = trace_id_random("", 8);
  auto signal = [&](Json payload) { return gen::make_signal(trace, kCompositeId, false, std::move(payload)); };
  auto hold = [&](std::string_view reason) {
    return signal(full_payload(to_text(Action::hold), std::nullopt, 0.0, reason, Json::object(), std::nullopt, std::nullopt,
                               std::nullopt));
  };

  if (bars.size() < kMinBars) return hold("bars不足（需要50根以上）");

  // Votes are gathered before any is weighed, because the fallback weight below depends on how
  // many sub-generators delivered a signal.
  std::vector<Vote> votes;
  for (auto& [name, gen] : subs_) {
    try {
      Signal s = gen->analyze(bars, params);
      votes.push_back(Vote{&name, std::move(s), std::nullopt, 0.0});
    } catch (const std::exception& e) {
      // A sub-generator that fails is left out of the vote; the others decide.
      base::log_warning_once("[composite] sub-generator " + name + " failed: " + e.what());
    }
  }
  if (votes.empty()) return hold("无有效子策略信号");

  const Json& weights = params_.at("composite_weights");
  const double threshold = gen::num_param(params_, "composite_hold_threshold");
  const double bonus = gen::num_param(params_, "composite_alignment_bonus");
  const double conflict_penalty = gen::num_param(params_, "composite_conflict_penalty");

  Json sub_reasons = Json::object();
  double buy_score = 0.0, sell_score = 0.0, total_weight = 0.0;
  int buys = 0, sells = 0, holds = 0;
  for (Vote& v : votes) {
    const Json& payload = v.signal.payload;
    const std::string action = base::py_str(required_field(payload, "action"));
    v.confidence = indicators::to_number(required_field(payload, "confidence"));
    const std::string reason = base::py_str(required_field(payload, "reason"));
    required_field(payload, "indicators");

    // A sub-generator without an entry in the weights gets an equal share of the signals received,
    // HOLDs included: with three votes, 1/3.
    double w = 1.0 / static_cast<double>(votes.size());
    if (weights.is_object() && weights.contains(*v.name)) w = indicators::to_number(weights.at(*v.name));
    v.direction = v.signal.entry_side_value();
    // A vote against the counter direction counts half, in its score and in the total weight
    // alike. Example: BUY 0.8 at weight 0.55 and SELL 0.6 at 0.45 score 0.44 to 0.27; with BUY
    // opposed its weight is 0.275, the total 0.725, and the scores become about 0.30 to 0.37.
    const bool opposed = counter.active && v.direction && *v.direction != *counter.direction;
    const double direction_weight = opposed ? 0.5 : 1.0;
    const double effective = w * direction_weight;

    sub_reasons[*v.name] = action + "(" + gen::fixed(v.confidence, 2) + "): " + base::utf8_truncate(reason, 40);
    if (direction_weight < 1.0) sub_reasons[*v.name + "_llm_penalty"] = "llm_penalty:" + gen::fixed(direction_weight, 2);

    if (v.direction == Side::buy) {
      buy_score += v.confidence * effective;
      ++buys;
      total_weight += effective;
    } else if (v.direction == Side::sell) {
      sell_score += v.confidence * effective;
      ++sells;
      total_weight += effective;
    } else {
      ++holds;
    }
  }
  // Keeps the divisions below from dividing by zero. Directional votes whose weights are all 0 end
  // here too, not just an all-HOLD vote.
  if (total_weight == 0.0) return hold("所有子策略均为 HOLD");

  // Example with the default weights: ema_macd BUY 0.8 and wyckoff HOLD give 0.44 / 0.55 = 0.8,
  // the full confidence of the only side that voted.
  const double buy = buy_score / total_weight;
  const double sell = sell_score / total_weight;
  std::optional<double> penalty;
  // Conflict is judged by the number of votes per side, not by their weight, so one BUY against
  // one SELL counts even when the scores are far apart.
  if (buys > 0 && buys == sells) {
    penalty = conflict_penalty;
    sub_reasons["_conflict"] = "信号矛盾：BUY×" + std::to_string(buys) + " = SELL×" + std::to_string(sells) + "，惩罚" +
                               base::shortest_repr(conflict_penalty);
  }

  std::optional<Side> winner;  // absent: HOLD
  std::string reason;
  double confidence = 0.0;
  int aligned = 0;
  // Both comparisons are strict: a score equal to the threshold, or equal scores on both sides,
  // gives HOLD.
  if (buy > threshold && buy > sell) {
    winner = Side::buy;
    confidence = buy;
    aligned = buys;
    reason = "Composite BUY | 多头共振×" + std::to_string(buys) + " | 空头=" + std::to_string(sells) +
             " | HOLD=" + std::to_string(holds);
  } else if (sell > threshold && sell > buy) {
    winner = Side::sell;
    confidence = sell;
    aligned = sells;
    reason = "Composite SELL | 空头共振×" + std::to_string(sells) + " | 多头=" + std::to_string(buys) +
             " | HOLD=" + std::to_string(holds);
  } else {
    reason = "Composite HOLD | BUY=" + gen::fixed(buy, 2) + " SELL=" + gen::fixed(sell, 2) +
             " (thresh=" + base::shortest_repr(threshold) + ")";
  }

  std::optional<double> entry, sl, tp;
  if (winner) {
    // Bonus and penalty come after the winner is chosen, so they change its confidence but never
    // its side. Example: BUY 0.9 at weight 0.55 against SELL 0.5 at 0.45 wins with 0.495, and the
    // conflict penalty of 0.3 leaves a BUY at 0.195. With two votes on each side both apply, the
    // bonus and its cap of 0.98 first.
    if (aligned >= 2) {
      confidence = std::min(confidence + bonus, 0.98);
      reason += " | 共振加成+" + base::shortest_repr(bonus);
    }
    if (penalty) {
      confidence = std::max(confidence - *penalty, 0.0);
      reason += " | 矛盾惩罚-" + base::shortest_repr(*penalty);
    }
    // Prices of the most confident sub-signal on the winning side (the
    // earlier one on equal confidence).
    const Vote* best = nullptr;
    // With a threshold of zero or more, a winning score needs at least one vote on that side, so
    // `best` is set before price() reads it. Raw confidence decides here, without the weights.
    for (const Vote& v : votes) {
      if (v.direction == winner && (!best || v.confidence > best->confidence)) best = &v;
    }
    auto price = [&](const char* key) -> std::optional<double> {
      const Json& payload = best->signal.payload;
      if (!payload.contains(key) || payload.at(key).is_null()) return std::nullopt;
      const double x = indicators::to_number(payload.at(key));
      // A price of 0 counts as absent, just like a missing or null one.
      if (x == 0.0) return std::nullopt;
      return gen::rnd(x, 2);
    };
    entry = price("entry");
    sl = price("sl");
    tp = price("tp");
  }

  // Every sub-signal's indicators under "<name>_<key>", in order; a key met
  // again keeps its first place and takes the later value. The votes are not
  // read after this, so their values are moved. The map's room is taken at
  // once and a key's place is found through an index rather than a scan.
  Json indicators = Json::object();
  {
    auto& merged = indicators.get_ref<Json::object_t&>();
    // Starts at 5 for the summary keys added after the merge; the loop adds the size of each
    // sub-signal's indicators.
    std::size_t count = 5;
    for (const Vote& v : votes) {
      const Json& sub = v.signal.payload.at("indicators");
      if (sub.is_object()) count += sub.size();
    }
    merged.reserve(count);
    // The keys are views into the strings held by `merged`. The reserve above is therefore a
    // condition for correctness, not just speed: a reallocation would move those strings and leave
    // the views dangling.
    std::unordered_map<std::string_view, std::size_t> place;
    place.reserve(count);
    std::string key;
    for (Vote& v : votes) {
      Json& sub = v.signal.payload.at("indicators");
      if (!sub.is_object()) continue;
      for (auto it = sub.begin(); it != sub.end(); ++it) {
        key.assign(*v.name).append("_").append(it.key());
        // Prefixed keys can still collide: `a` with key `b_c` and `a_b` with key `c` both give
        // `a_b_c`. emplace_back does not look for duplicates, so this check is what keeps keys
        // unique.
        if (auto at = place.find(key); at != place.end()) {
          (merged.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(it.value());
          continue;
        }
        merged.emplace_back(key, std::move(it.value()));
        place.emplace(merged.back().first, merged.size() - 1);  // no growth past the reserved room
      }
    }
  }
  // These are the scores before bonus and penalty, so they can differ from the confidence of the
  // signal.
  indicators["_buy_score"] = gen::rnd(buy, 4);
  indicators["_sell_score"] = gen::rnd(sell, 4);
  indicators["_aligned_buys"] = buys;
  indicators["_aligned_sells"] = sells;
  indicators["_sub_signal_reasons"] = std::move(sub_reasons);

  // The payload names the side as its action (BUY, SELL), else HOLD.
  const std::string action(winner ? to_text(*winner) : to_text(Action::hold));
  return signal(full_payload(action, winner ? std::optional<std::string>(action) : std::nullopt,
                             gen::rnd(confidence, 4), reason, std::move(indicators), entry, sl, tp));
}

std::unique_ptr<CompositeSignalGenerator> composite_signal::create_generator(std::string_view strategy_type,
                                                                            const Json& params) {
  // The three names build the same generator; the name does not alter its parameters.
  if (strategy_type == "composite" || strategy_type == "multi" || strategy_type == "hybrid") {
    return std::make_unique<CompositeSignalGenerator>(params);
  }
  throw std::invalid_argument("Unknown composite strategy: " + std::string(strategy_type));
}

}  // namespace pelmora::strategy
