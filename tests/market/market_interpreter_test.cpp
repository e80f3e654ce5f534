/*
 * Exercises the step that turns price bars into a market structure reading, first by fixed rules
 * and then through a language model. A run fetches bars, computes the local structure, asks the
 * model up to three times, and saves a snapshot from the merged answer or, after three failures,
 * from the local structure alone. A model reading is also mirrored to the blackboard. The fixture
 * replaces the bar feed and the model with scripted ones, so bars and answers must be set before
 * the run.
 */
#include "market/market_interpreter.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/blackboard.hpp"
#include "market/agent_decision_contract.hpp"
#include "market/bar_source.hpp"
#include "market/interpreter_services.hpp"
#include "market/macro_fixture.hpp"
#include "market/market_structure.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using macro_world::MacroTest;

// A bar map with the given high, low and close.
Json structure_bar(double high, double low, double close) {
  // The time is 0 in every bar, so the position in the array is what gives the order.
  return Json{{"time", 0}, {"open", close}, {"high", high}, {"low", low}, {"close", close}, {"tick_volume", 10}};
}

// `count` bars around a price moving by `step` per bar, with the given half
// range. (A perfectly flat series leaves EMA9 and EMA21 apart by rounding
// alone, so the tests give the EMAs a direction.)
Json flat_bars(int count, double price, double half_range, double step = 0.0) {
  Json bars = Json::array();
  for (int i = 0; i < count; ++i) {
    const double c = price + step * i;
    bars.push_back(structure_bar(c + half_range, c - half_range, c));
  }
  return bars;
}

// A drift of 0.01 per bar puts EMA9 below EMA21 but adds only 0.39 over 40 bars, so the half range
// still decides the width class.
Json falling_bars(int count, double price, double half_range) { return flat_bars(count, price, half_range, -0.01); }

// Builds a series in which the two rules disagree, to show which output follows which rule.
TEST(LocalStructure, TrendTestAndEmaBiasAreSeparateRules) {
  // 21 bars at 100, 10 at 130, 9 at 110: the last bar stands above the
  // window that ended 20 bars earlier, while EMA9 lies under EMA21.
  Json bars = flat_bars(21, 100.0, 0.5);
  for (auto& b : flat_bars(10, 130.0, 0.5)) bars.push_back(b);
  for (auto& b : flat_bars(9, 110.0, 0.5)) bars.push_back(b);
  ASSERT_EQ(bars.size(), 40u);
  // The last close of 110 is above the older bars at 100, so the trend test says bullish and also
  // sets dominant_direction. The buy multiplier of 0.7 comes from the bearish EMAs instead. The
  // macro map is copied into the result.
  Json s = compute_local_structure(bars, Json::array(), Json{{"direction", "LONG"}, {"confidence", 0.7}});
  EXPECT_EQ(s["market_structure"], "BULLISH_TREND");
  EXPECT_EQ(s["dominant_direction"], "BULLISH");
  EXPECT_EQ(s["buy_multiplier"], 0.7);
  EXPECT_EQ(s["sell_multiplier"], 1.0);
  EXPECT_EQ(s["volatility_state"], "HIGH");
  EXPECT_EQ(s["macro_direction"], "LONG");
  EXPECT_EQ(s["macro_confidence"], 0.7);
  EXPECT_EQ(s["source"], "local_structure_rule");
  EXPECT_EQ(s["adx"], 25.0);
}

// The bar count decides which rules can run: 9 and 15 give the defaults, 25 allows EMA and range
// but no trend test, and 40 allows them all. The width decides the volatility: at a price near
// 1000, half ranges of 2, 5 and 10 are about 0.4 %, 1 % and 2 %, giving LOW, NORMAL and HIGH.
TEST(LocalStructure, RangeWidthAndShortSeries) {
  struct Case {
    const char* name;
    Json bars;
    const char* structure;
    const char* direction;
    const char* volatility;
    const char* subtype;
    double buy;
  } cases[] = {
      {"0.4 % range", falling_bars(40, 1000.0, 2.0), "BEARISH_TREND", "BEARISH", "LOW", "TIGHT_RANGE", 0.7},
      {"2 % range", falling_bars(40, 1000.0, 10.0), "BEARISH_TREND", "BEARISH", "HIGH", "STRUCTURE_UNCLEAR", 0.7},
      {"9 bars: the defaults", falling_bars(9, 1000.0, 10.0), "UNCERTAIN", "NEUTRAL", "NORMAL", "STRUCTURE_UNCLEAR",
       1.0},
      // Below the EMA and trend windows neither rule fires: no placeholder
      // zeros turn into a trend.
      {"15 bars", falling_bars(15, 1000.0, 10.0), "UNCERTAIN", "NEUTRAL", "NORMAL", "STRUCTURE_UNCLEAR", 1.0},
      {"25 bars: EMA and range, no trend test", falling_bars(25, 1000.0, 10.0), "UNCERTAIN", "BEARISH", "HIGH",
       "STRUCTURE_UNCLEAR", 0.7},
      {"a range that is neither", falling_bars(40, 1000.0, 5.0), "BEARISH_TREND", "BEARISH", "NORMAL",
       "STRUCTURE_UNCLEAR", 0.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = compute_local_structure(c.bars);
    EXPECT_EQ(s["market_structure"], c.structure);
    EXPECT_EQ(s["dominant_direction"], c.direction);
    EXPECT_EQ(s["volatility_state"], c.volatility);
    EXPECT_EQ(s["regime_subtype"], c.subtype);
    EXPECT_EQ(s["buy_multiplier"], c.buy);
    // No macro input is passed in this loop, so its keys must be absent and not filled with a
    // default.
    EXPECT_FALSE(s.contains("macro_direction"));
  }
  // A rising series from 21 bars on: EMA9 above EMA21.
  Json rising = Json::array();
  for (int i = 0; i < 25; ++i) rising.push_back(structure_bar(100 + i + 0.5, 100 + i - 0.5, 100 + i));
  Json s = compute_local_structure(rising);
  EXPECT_EQ(s["dominant_direction"], "BULLISH");
  EXPECT_EQ(s["market_structure"], "UNCERTAIN");
}

// Model output is loosely typed, so the merge filters it field by field: a null or a non-numeric
// text leaves the key out, a numeric text such as "0.38" becomes a number, and an unknown key is
// dropped.
TEST(LocalStructure, MergeTakesValuesAndNumbersOfTheRightKind) {
  Json local = compute_local_structure(falling_bars(40, 1000.0, 2.0));
  Json merged = merge_structure_snapshot(
      Json{{"view", nullptr}, {"market_structure", "SHOCK_REPRICING"}, {"llm_confidence", "high"},
           {"retrace_ratio", "0.38"}, {"unknown", 1}},
      local);
  EXPECT_FALSE(merged.contains("view"));
  EXPECT_EQ(merged["market_structure"], "SHOCK_REPRICING");
  EXPECT_FALSE(merged.contains("llm_confidence"));
  EXPECT_EQ(merged["retrace_ratio"], 0.38);
  EXPECT_FALSE(merged.contains("unknown"));
}

// Runs the interpreter against scripted bars and answers. Both replacements point back to the
// fixture object, so they must be removed before it is destroyed.
class Interpreter : public MacroTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the replacements are in place only
    // while its environment exists.
    MacroTest::SetUp();
    bars_guard = std::make_unique<BarSourceGuard>(std::make_shared<InterpreterBars>(this));
    prev_llm = set_llm_caller([this](std::string_view role, const std::string& prompt, double t, int tokens,
                                     double timeout) -> std::string {
      // The prompt is stored before a failure can be thrown, so failed attempts are counted in
      // `prompts` too.
      prompts.push_back(prompt);
      EXPECT_EQ(role, kRoleTrendAnalyst);
      EXPECT_EQ(t, 0.1);
      EXPECT_EQ(tokens, 1500);
      EXPECT_EQ(timeout, 120.0);
      // An empty queue means a failing gateway. A test scripts failures at the end of a run by
      // supplying fewer answers than attempts.
      if (answers.empty()) throw LlmCallError("gateway down");
      std::string a = answers.front();
      // Each attempt uses up one answer, so a retry sees the next one.
      answers.erase(answers.begin());
      return a;
    });
  }
  void TearDown() override {
    bars_guard.reset();
    set_llm_caller(prev_llm);
    MacroTest::TearDown();
  }
  std::string run() {
    std::ostringstream out;
    run_market_interpreter(out);
    return out.str();
  }
  // Gives a null Json when nothing has been published under this agent name.
  Json board() const { return core::global_blackboard().get("Market_Interpreter").value_or(Json()); }

  // By the local rules these bars read as BEARISH_TREND, TIGHT_RANGE and a buy multiplier of 0.7,
  // the values the tests below expect wherever the model gave none.
  Json m5 = falling_bars(40, 1000.0, 2.0);
  std::vector<std::string> asked, prompts, answers;
  // The feed's bars: M5 as the test sets them, H1 flat; every ask is noted.
  struct InterpreterBars final : BarSource {
    explicit InterpreterBars(Interpreter* t) : test(t) {}
    Json read_bars(int count, std::string_view timeframe, std::string_view) override {
      const std::string tf(timeframe);
      test->asked.push_back(tf + ":" + std::to_string(count));
      // Any timeframe other than M5 gets the same 20 flat bars, whatever count was asked for.
      return tf == "M5" ? test->m5 : flat_bars(20, 1000.0, 5.0);
    }
    Interpreter* test;
  };
  // Held by pointer so that TearDown can release it at a chosen moment, before the base class is
  // torn down.
  std::unique_ptr<BarSourceGuard> bars_guard;
  LlmCaller prev_llm;
};

TEST_F(Interpreter, ModelReadingIsClampedPublishedAndMirrored) {
  // The JSON is wrapped in prose and a code fence and has to be extracted first. The multipliers
  // 3.5 and 0 lie outside the accepted range on purpose.
  answers = {"Here you are:\n```json\n" +
             Json{{"view", "BULLISH_REPRICING"}, {"market_structure", "SHOCK_REPRICING"}, {"buy_multiplier", 3.5},
                  {"sell_multiplier", 0}, {"reason", "impulse"}, {"llm_confidence", 0.76}}
                 .dump() +
             "\n```"};
  const std::string out = run();
  EXPECT_EQ(asked, (std::vector<std::string>{"M5:40", "H1:20"}));
  Json snap = *load_structure_snapshot(true);
  // 3.5 is cut to the upper limit of 2.0, while the 0 below becomes the neutral 1.0 and not a low
  // limit.
  EXPECT_EQ(snap["buy_multiplier"], 2.0);
  EXPECT_EQ(snap["sell_multiplier"], 1.0);
  EXPECT_EQ(snap["source"], "market_interpreter_llm");
  EXPECT_EQ(snap["view"], "BULLISH_REPRICING");
  EXPECT_EQ(snap["valid_until"], now() + 30);
  EXPECT_NE(out.find("Successfully saved signal override: "), std::string::npos);
  Json b = board();
  EXPECT_EQ(b["view"], "BULLISH_REPRICING");
  EXPECT_EQ(b["buy_multiplier"], 2.0);
  EXPECT_EQ(b["dominant_direction"], "BEARISH");  // from the local structure
  EXPECT_EQ(b["shock_direction"], "NONE");
  EXPECT_EQ(b["llm_confidence"], 0.76);
  EXPECT_EQ(b["status"], "DONE");
  // The structure in this line comes from the model and TIGHT_RANGE from the local rules, so the
  // log shows the merged reading.
  EXPECT_EQ(b["_logs"].back()["text"], "盘面解读: SHOCK_REPRICING->TIGHT_RANGE NONE NONE (BUY x2.0 SELL x1.0)");
  // The first attempt succeeded, so no retry wait may have taken place.
  EXPECT_EQ(clock.clock().slept_total(), 0.0);
  // The prompt carries the identity, the macro input and the answer form.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("(XAUUSD)"), std::string::npos);
  EXPECT_NE(prompts[0].find("Current macro direction: NEUTRAL"), std::string::npos);
  EXPECT_NE(prompts[0].find("Output EXACTLY in this JSON format:"), std::string::npos);
  // After 30 s the snapshot is no longer valid.
  clock.clock().advance(30);
  // Validity ends at valid_until itself: at exactly 30 s the checked load gives nothing, while the
  // load without the flag still returns the old snapshot.
  EXPECT_FALSE(load_structure_snapshot(true));
  EXPECT_TRUE(load_structure_snapshot());
}

// The merge drops a null view, so the sync fails on the missing key before it writes anything. The
// earlier buy multiplier of 0.5 stays on the blackboard, while the snapshot on disk already holds
// the new 1.2.
TEST_F(Interpreter, NullViewStopsTheBlackboardSyncAtOnce) {
  core::global_blackboard().update_many({{"Market_Interpreter", "view", "EARLIER"},
                                         {"Market_Interpreter", "buy_multiplier", 0.5}});
  answers = {Json{{"view", nullptr}, {"reason", "x"}, {"buy_multiplier", 1.2}}.dump()};
  const std::string out = run();
  EXPECT_NE(out.find("Failed to sync to blackboard: 'view'"), std::string::npos);
  EXPECT_EQ(board()["view"], "EARLIER");
  EXPECT_EQ(board()["buy_multiplier"], 0.5);
  EXPECT_EQ(load_structure_snapshot()->value("buy_multiplier", 0.0), 1.2);
}

TEST_F(Interpreter, ThreeFailuresPublishTheLocalStructure) {
  core::global_blackboard().update("Market_Interpreter", "view", "EARLIER");
  // Each attempt fails in its own way: empty output, text without JSON, then an exception from the
  // caller.
  answers = {"", "no json at all"};  // then the gateway fails
  const std::string out = run();
  EXPECT_NE(out.find("Market Interpreter attempt 1/3 failed: LLM returned empty output."), std::string::npos);
  EXPECT_NE(out.find("Market Interpreter attempt 2/3 failed: Invalid JSON returned by LLM: no json at all"),
            std::string::npos);
  EXPECT_NE(out.find("Market Interpreter all 3 attempts failed: gateway down"), std::string::npos);
  // The waits come between attempts only: after the third failure the run goes straight to the
  // local structure.
  EXPECT_EQ(clock.clock().slept_total(), 3.0);  // 1 s, then 2 s
  Json snap = *load_structure_snapshot(true);
  EXPECT_EQ(snap["source"], "local_structure_rule");
  EXPECT_EQ(snap["buy_multiplier"], 0.7);
  EXPECT_EQ(snap["market_structure"], "BEARISH_TREND");
  EXPECT_EQ(board()["view"], "EARLIER");  // the last model reading stays
}

// With nine bars the run must end before the model is asked and before a snapshot is written.
TEST_F(Interpreter, TooFewBarsStopBeforeAnyCall) {
  m5 = falling_bars(9, 1000.0, 2.0);
  EXPECT_NE(run().find("Not enough M5 bars fetched. Aborting."), std::string::npos);
  EXPECT_TRUE(prompts.empty());
  EXPECT_FALSE(fs::exists(structure_snapshot_path()));
}

TEST_F(Interpreter, MacroInputFollowsTheContractThenTheDayFile) {
  write(contract_file(), Json{{"macro", {{"direction", "LONG"}, {"confidence", 0.7}, {"updated_ts", now()}}}});
  EXPECT_EQ(interpreter_macro_input(), (Json{{"direction", "LONG"}, {"confidence", 0.7}}));
  // A contract without a confidence gets 0.5.
  write(contract_file(), Json{{"macro", {{"direction", "NEUTRAL"}, {"updated_ts", now()}}}});
  EXPECT_EQ(interpreter_macro_input(), (Json{{"direction", "NEUTRAL"}, {"confidence", 0.5}}));
  // A day file present: its whole content becomes the input.
  Json day{{"direction", "SHORT"}, {"confidence", 0.66}, {"reason", "dxy"}, {"updated_ts", now() - 10}};
  // The contract file from the step above is still on disk, so this also shows that the day file
  // takes precedence. Its extra keys, such as the reason, are passed on as well.
  write(day_file(), day);
  EXPECT_EQ(interpreter_macro_input(), day);
}

TEST_F(Interpreter, MemoryContextKeepsTheLastEntries) {
  // The memory file does not exist yet, which gives an empty array and no error.
  EXPECT_EQ(get_structure_memory_context(), Json::array());
  Json memory = Json::array();
  for (int i = 0; i < 7; ++i) memory.push_back(Json{{"n", i}});
  write(data() / "market_structure_memory.json", memory);
  Json last = get_structure_memory_context();
  ASSERT_EQ(last.size(), 5u);
  // Of the entries 0 to 6 the last five are kept, so the first one returned is 2.
  EXPECT_EQ(last.front()["n"], 2);
  // The file now holds an object where a list is expected, and this is treated as no memory.
  write(data() / "market_structure_memory.json", Json{{"n", 1}});
  EXPECT_EQ(get_structure_memory_context(), Json::array());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
