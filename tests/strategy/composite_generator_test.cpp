// The composite generator's vote, with scripted sub-generators.
#include <gtest/gtest.h>

#include <regex>

#include "strategy/composite_signal.hpp"
#include "generator_fixtures.hpp"

namespace pelmora::strategy {
namespace PELMORA_UNITY_ID {

using test::hlc;
using test::repeat;

// A sub-generator that answers a fixed signal (or throws) and remembers how
// it was called.
struct Script {
  Json payload;
  bool throws = false;
  int calls = 0;
  Json seen_params;
};

// Writes into a Script it does not own, so a test can read the call count and parameters after the
// composite is gone. The Script must outlive the generator.
class ScriptedGenerator : public BaseSignalGenerator {
 public:
  explicit ScriptedGenerator(Script* script) : BaseSignalGenerator(Json::object(), nullptr), script_(script) {}
  Signal analyze(const Bars&, const Json& params) override {
    // Counted before the throw, so a failing call still shows up as a call.
    ++script_->calls;
    script_->seen_params = params;
    if (script_->throws) throw std::runtime_error("scripted failure");
    Signal s;
    s.payload = script_->payload;
    return s;
  }
  Json get_params_schema() const override { return Json::object(); }
  std::string class_name() const override { return "ScriptedGenerator"; }

 private:
  Script* script_;
};

// The side defaults to the action word, which only suits BUY and SELL; an OPEN entry has to name
// its side. Stop and target are price - 10 and price + 20 for sells too: they serve as marks that
// show which sub-signal the prices came from, not as realistic stops.
Json entry(const char* action, double confidence, double price = 2000.0, const char* side = nullptr) {
  return entry_payload(action, side ? side : action, confidence, std::string(action) + " reason",
                       Json{{"adx", 30.0}}, price, price - 10, price + 20);
}
Json hold() { return hold_payload("no_signal"); }

// A composite over scripted sub-generators named as given, in that order.
struct Vote {
  std::vector<std::pair<std::string, Script>> scripts;

  // The sub-generators point into this object's scripts vector. Growing that vector, or destroying
  // the Vote, while the composite is in use would leave them dangling.
  CompositeSignalGenerator composite(const Json& params = nullptr) {
    std::vector<CompositeSignalGenerator::SubGenerator> subs;
    // The loop binds by reference so that the address is that of the stored Script; a copy would
    // die at the end of each iteration.
    for (auto& [name, script] : scripts) subs.emplace_back(name, std::make_unique<ScriptedGenerator>(&script));
    return CompositeSignalGenerator(params, std::move(subs));
  }
};

// Fifty bars is the smallest count the composite accepts; HoldsWithoutVotes shows that 49 are
// refused.
const Bars kBars = repeat(hlc(2001, 1999, 2000), 50);

TEST(CompositeSignalGenerator, WeightedVote) {
  struct Case {
    const char* name;
    Json first, second;
    Json params;
    const char* action;
    double confidence;
    const char* reason;
  };
  const Case cases[] = {
      {"one buy and a hold", entry("OPEN", 0.8, 2000, "BUY"), hold(), Json::object(), "BUY", 0.8,
       "Composite BUY | 多头共振×1 | 空头=0 | HOLD=1"},
      {"OPEN with side SELL is a sell", entry("OPEN", 0.8, 2000, "SELL"), hold(), Json::object(), "SELL", 0.8,
       "Composite SELL | 空头共振×1 | 多头=0 | HOLD=1"},
      {"conflict penalty", entry("BUY", 0.9), entry("SELL", 0.6), Json::object(), "BUY", 0.195,
       "Composite BUY | 多头共振×1 | 空头=1 | HOLD=0 | 矛盾惩罚-0.3"},
      {"alignment bonus", entry("BUY", 0.7), entry("BUY", 0.7), Json::object(), "BUY", 0.8,
       "Composite BUY | 多头共振×2 | 空头=0 | HOLD=0 | 共振加成+0.1"},
      {"bonus capped at 0.98", entry("BUY", 0.95), entry("BUY", 0.95), Json::object(), "BUY", 0.98,
       "Composite BUY | 多头共振×2 | 空头=0 | HOLD=0 | 共振加成+0.1"},
      {"exactly the threshold holds", entry("BUY", 0.4), hold(), Json{{"composite_weights", {{"ema_macd", 1.0}}}},
       "HOLD", 0.0, "Composite HOLD | BUY=0.40 SELL=0.00 (thresh=0.4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vote v{{{"ema_macd", Script{c.first}}, {"wyckoff", Script{c.second}}}};
    const Signal s = v.composite(c.params).analyze(kBars);
    EXPECT_EQ(s.action(), c.action);
    EXPECT_DOUBLE_EQ(s.confidence(), c.confidence);
    EXPECT_EQ(s.reason(), c.reason);
  }
}

TEST(CompositeSignalGenerator, ConflictIndicatorsAndSubReasons) {
  Vote v{{{"ema_macd", Script{entry("BUY", 0.9)}}, {"wyckoff", Script{entry("SELL", 0.6, 2010)}}}};
  const Signal s = v.composite().analyze(kBars);
  const Json& ind = s.payload["indicators"];
  EXPECT_EQ(test::keys_of(ind), (std::vector<std::string>{"ema_macd_adx", "wyckoff_adx", "_buy_score", "_sell_score",
                                                          "_aligned_buys", "_aligned_sells", "_sub_signal_reasons"}));
  EXPECT_DOUBLE_EQ(ind["_buy_score"].get<double>(), 0.495);
  EXPECT_DOUBLE_EQ(ind["_sell_score"].get<double>(), 0.27);
  EXPECT_EQ(base::dump_line(ind["_sub_signal_reasons"]),
            R"({"ema_macd": "BUY(0.90): BUY reason", "wyckoff": "SELL(0.60): SELL reason", )"
            R"("_conflict": "信号矛盾：BUY×1 = SELL×1，惩罚0.3"})");
  // Prices of the winning side's sub-signal, two decimals.
  EXPECT_EQ(base::dump_line(Json{s.payload["entry"], s.payload["sl"], s.payload["tp"]}), "[2000.0, 1990.0, 2020.0]");
}

TEST(CompositeSignalGenerator, UnweightedNamesWeighOneOverTheSignalCount) {
  // "a" weighs 1.0; "b" and "c" have no weight: 1/3 each with three sub-signals.
  Vote v{{{"a", Script{entry("BUY", 0.9)}}, {"b", Script{entry("SELL", 0.3)}}, {"c", Script{hold()}}}};
  // The hold from "c" counts toward the 1/3 but not toward the divisor: 0.9 / (1 + 1/3) = 0.675
  // for the buy and 0.3 x 1/3 / (4/3) = 0.075 for the sell. The conflict then takes 0.3 off 0.675.
  const Signal s = v.composite(Json{{"composite_weights", {{"a", 1.0}}}}).analyze(kBars);
  EXPECT_DOUBLE_EQ(s.payload["indicators"]["_buy_score"].get<double>(), 0.675);
  EXPECT_DOUBLE_EQ(s.payload["indicators"]["_sell_score"].get<double>(), 0.075);
  EXPECT_DOUBLE_EQ(s.confidence(), 0.375);
}

TEST(CompositeSignalGenerator, ModelDirectionHalvesOpposingVotes) {
  Vote v{{{"ema_macd", Script{entry("BUY", 0.8)}}, {"wyckoff", Script{entry("SELL", 0.6)}}}};
  const Json params{{"_llm_direction", "sell"}, {"_llm_confidence", 0.5}};
  const Signal s = v.composite().analyze(kBars, params);
  EXPECT_EQ(s.reason(), "Composite HOLD | BUY=0.30 SELL=0.37 (thresh=0.4)");
  EXPECT_EQ(s.payload["indicators"]["_sub_signal_reasons"]["ema_macd_llm_penalty"], "llm_penalty:0.50");
  EXPECT_FALSE(s.payload["indicators"]["_sub_signal_reasons"].contains("wyckoff_llm_penalty"));
  // The sub-generators get the call's map as given.
  EXPECT_EQ(v.scripts[0].second.seen_params, params);
}

// "b" and "c" tie at 0.7 and the earlier one supplies the prices. Its entry 2001.004 rounds to
// 2001.0, and a stop of zero counts as absent and comes out as null.
TEST(CompositeSignalGenerator, MostConfidentSubSignalGivesThePrices) {
  Json zero_sl = entry("BUY", 0.7, 2001.004);
  zero_sl["sl"] = 0.0;
  Vote v{{{"a", Script{entry("BUY", 0.6, 1990)}}, {"b", Script{zero_sl}}, {"c", Script{entry("BUY", 0.7, 2005)}}}};
  const Signal s = v.composite().analyze(kBars);
  EXPECT_EQ(base::dump_line(Json{s.payload["entry"], s.payload["sl"], s.payload["tp"]}), "[2001.0, null, 2021.0]");
}

TEST(CompositeSignalGenerator, HoldsWithoutVotes) {
  struct Case {
    const char* name;
    std::size_t bars;
    bool throws;
    Json payload;
    const char* reason;
    int calls;
  };
  const Case cases[] = {
      {"49 bars", 49, false, entry("BUY", 0.9), "bars不足（需要50根以上）", 0},
      {"every sub-generator fails", 50, true, entry("BUY", 0.9), "无有效子策略信号", 1},
      {"every sub-signal holds", 50, false, hold(), "所有子策略均为 HOLD", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.payload, c.throws};
    // The Script is copied into the Vote, so the call count has to be read from v.scripts; the
    // local script stays at zero.
    Vote v{{{"ema_macd", script}}};
    const Signal s = v.composite().analyze(repeat(hlc(2001, 1999, 2000), c.bars));
    EXPECT_EQ(s.reason(), c.reason);
    EXPECT_EQ(v.scripts[0].second.calls, c.calls);
    EXPECT_EQ(base::dump_line(s.payload),
              R"({"action": "HOLD", "confidence": 0.0, "reason": ")" + std::string(c.reason) +
                  R"(", "indicators": {}, "side": null, "entry": null, "sl": null, "tp": null})");
  }
}

// A sub-generator that throws is dropped before the vote. It appears neither as a sell nor as a
// hold in the reason, and no conflict penalty is taken.
TEST(CompositeSignalGenerator, FailingSubGeneratorIsLeftOut) {
  Script failing{entry("SELL", 0.9), true};
  Vote v{{{"ema_macd", failing}, {"wyckoff", Script{entry("BUY", 0.7)}}}};
  const Signal s = v.composite().analyze(kBars);
  EXPECT_EQ(s.reason(), "Composite BUY | 多头共振×1 | 空头=0 | HOLD=0");
  EXPECT_DOUBLE_EQ(s.confidence(), 0.7);
}

// The limit counts characters, not bytes: the Chinese characters count as one each, and the cut
// falls after the fortieth. The "BUY(0.70): " prefix is not part of the forty.
TEST(CompositeSignalGenerator, SubReasonKeepsFortyCharacters) {
  const std::string long_reason = "Wyckoff Spring 弹簧效应 | 假跌破=0.50ATR | 区间下轨=2298.00";
  Json payload = entry("BUY", 0.7);
  payload["reason"] = long_reason;
  Vote v{{{"wyckoff", Script{payload}}}};
  const Signal s = v.composite().analyze(kBars);
  EXPECT_EQ(s.payload["indicators"]["_sub_signal_reasons"]["wyckoff"],
            "BUY(0.70): Wyckoff Spring 弹簧效应 | 假跌破=0.50ATR | 区间下轨");
}

// Only a throw inside a sub-generator's analyze is absorbed. A sub-signal that comes back without
// its indicators makes the composite itself throw.
TEST(CompositeSignalGenerator, SubSignalWithoutIndicatorsRaises) {
  Json payload = entry("BUY", 0.7);
  payload.erase("indicators");
  Vote v{{{"wyckoff", Script{payload}}}};
  EXPECT_THROW(v.composite().analyze(kBars), std::runtime_error);
}

// Unknown names are dropped without an error, a repeated name is built once, and the remaining
// ones keep the order of the list.
TEST(CompositeSignalGenerator, SubGeneratorsFromTheirNames) {
  CompositeSignalGenerator listed(
      Json{{"composite_strategies", {"rsi_extreme", "elliott_wave", "grid_osc", "rsi_extreme", "key_level"}}});
  EXPECT_EQ(listed.sub_generator_names(), (std::vector<std::string>{"rsi_extreme", "grid_osc", "key_level"}));
  CompositeSignalGenerator defaults;
  EXPECT_EQ(defaults.sub_generator_names(), (std::vector<std::string>{"ema_macd", "wyckoff"}));
  CompositeSignalGenerator unknown(Json{{"composite_strategies", {"ema_macd", "elliott_wave"}}});
  EXPECT_EQ(unknown.sub_generator_names(), (std::vector<std::string>{"ema_macd"}));
  EXPECT_EQ(defaults.get_strategy_id(), "CompositeSignalGenerator");
}

TEST(CompositeSignalGenerator, IdentityAndModuleFactory) {
  Vote v{{{"a", Script{hold()}}}};
  const Signal s = v.composite().analyze(kBars);
  // The signal carries its own id, which differs from what get_strategy_id returns for the
  // generator, the class name.
  EXPECT_EQ(s.strategy_id, "composite_v1");
  EXPECT_TRUE(std::regex_match(s.trace_id, std::regex("[0-9a-f]{8}")));
  for (const char* name : {"composite", "multi", "hybrid"}) {
    EXPECT_EQ(composite_signal::create_generator(name)->class_name(), "CompositeSignalGenerator");
  }
  try {
    composite_signal::create_generator("compo");
    // Reached only if the factory accepts the name; "compo" shows that a mere prefix of
    // "composite" does not match.
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown composite strategy: compo");
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::strategy
