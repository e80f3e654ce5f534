// Strategy pool evolution: pruning by ranking, ledger insights, generation
// and critique through a trainer provider on 127.0.0.1, and the pool files.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "authoring/strategy_pool.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::authoring {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
namespace pt = pelmora::testing;

// The 120 filler characters keep both sources well above 100 characters, the length at which a
// revision is still refused. Different fillers make a mix-up of the two visible.
const std::string kCode = "class EvolvedStrategy:\n    \"\"\"Works in trends.\"\"\"\n" + std::string(120, '#') + "\n";
const std::string kRevised = "class EvolvedStrategy:\n    \"\"\"Revised.\"\"\"\n" + std::string(120, '=') + "\n";

// Gives each test its own application directory and a local model server whose replies the test
// scripts. SetUp writes the configuration that leads the trainer role to that server, and the
// tests then change generation, critiques or revision to steer the pool.
class StrategyPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys, a model choice or a proxy set on the host could change which model is used or how it
    // is reached, so they are removed first.
    for (const char* v : {"DEEPSEEK_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "TRAINER_MODEL", "http_proxy",
                          "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      app_.env().unset(v);
    llm::forget_model_sync();
    const auto config = app_.app_dir() / "config";
    // The provider name and model id here form the "fakeai/t1" that the trainer role names below;
    // change one and the other must follow.
    pt::write_file(config / "llm_providers.json",
                   Json{{"providers", {{"fakeai", {{"baseUrl", model_.base_url() + "/v1"}, {"api", "openai-completions"},
                                                   {"apiKey", "sk-test-0123456789abcdef"},
                                                   {"models", Json::array({{{"id", "t1"}}})}}}}}}
                       .dump(2));
    pt::write_file(config / "agent_models.json",
                   Json::array({{{"role", llm::ROLE_TRAINER}, {"model", "fakeai/t1"}}}).dump(2));
    // Chooses the reply by a phrase in the last message, so the phrases must match the wording of
    // the pool's prompts. A prompt that matches neither phrase is answered with the revision.
    model_.set_handler([this](const pt::RecordedRequest& r) {
      const Json body = base::parse_json(r.body).value_or(Json::object());
      const std::string prompt = body["messages"].back().value("content", "");
      // The scripted replies are shared between this handler and the test body; CritiqueOutcomes
      // takes the same lock when it replaces them.
      std::lock_guard<std::mutex> g(mu_);
      std::string text;
      if (prompt.find("Generate a NEW Python strategy") != std::string::npos) {
        text = generation;
      } else if (prompt.find("reviewing a candidate") != std::string::npos) {
        // Critiques are used up in order, one per request. Once the queue is empty each further
        // critique approves, so a test lists only the rounds it cares about.
        text = critiques.empty() ? R"({"verdict": "APPROVE"})" : critiques.front();
        if (!critiques.empty()) critiques.pop_front();
      } else {
        text = revision;
      }
      return pt::FakeResponse{200, Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump()};
    });
    pool_ = std::make_unique<StrategyPool>();
  }
  void TearDown() override { llm::forget_model_sync(); }

  fs::path pool_dir() const { return core::get_data_dir() / "strategy_pool"; }
  // Looks at the top level only and skips directories, so files moved to the graveyard no longer
  // count.
  std::vector<fs::path> pool_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(pool_dir()))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  void ranking(const Json& entries) { pt::write_file(core::get_data_dir() / "offline/strategy_ranking.json", entries.dump()); }

  pt::AppDirFixture app_;
  pt::FakeHttpServer model_;
  std::mutex mu_;
  std::string generation = "Here it is:\n```python\n" + kCode + "```\nDone.";
  std::deque<std::string> critiques;
  std::string revision = "```python\n" + kRevised + "```";
  // Declared last and so destroyed first, while the server and the application directory still
  // exist.
  std::unique_ptr<StrategyPool> pool_;
};

// One entry per value, in the given order. The win rate and the profit are the same in each entry,
// so only the scores can make a difference.
Json scores(const std::string& id, std::vector<double> values) {
  Json out = Json::array();
  for (double v : values) out.push_back(Json{{"strategy_id", id}, {"score", v}, {"win_rate", 40}, {"total_pnl", -5}});
  return out;
}

// Only the last three entries count: "rsi" begins with 1 but ends in -1, -2, -3 and is pruned,
// while "macd_x" ends in 0, which is not negative. "breakout" has three negative scores too, yet
// it must be neither listed nor moved.
TEST_F(StrategyPoolTest, PruneTakesStrategiesWhoseLastThreeScoresAreNegative) {
  Json entries = Json::array();
  for (const auto& part : {scores("rsi", {1, -1, -2, -3}), scores("macd_x", {-1, -2, 0}),
                           scores("breakout", {-1, -2, -3}), scores("../escape", {-1, -2, -3})})
    for (const auto& e : part) entries.push_back(e);
  ranking(entries);
  fs::create_directories(pool_dir());
  for (const char* f : {"rsi.py", "rsi_v2.py", "rsi_notes.txt", "macd_x.py", "breakout.py", "other.py"})
    pt::write_file(pool_dir() / f, "x");
  // This is the file that the id "../escape" would reach from inside the pool directory.
  pt::write_file(pool_dir().parent_path() / "escape.py", "outside");

  EXPECT_EQ(pool_->auto_prune_strategies(true), (std::vector<std::string>{"rsi", "../escape"}));
  EXPECT_EQ(pool_files().size(), 6u);  // a dry run moves nothing
  EXPECT_FALSE(fs::exists(core::get_logs_dir() / "prune_history.json"));

  EXPECT_EQ(pool_->auto_prune_strategies(false), (std::vector<std::string>{"rsi", "../escape"}));
  // Files whose names continue the id with an underscore move along with it, whatever their
  // extension.
  for (const char* f : {"rsi.py", "rsi_v2.py", "rsi_notes.txt"}) EXPECT_TRUE(fs::exists(pool_dir() / "graveyard" / f)) << f;
  for (const char* f : {"macd_x.py", "breakout.py", "other.py"}) EXPECT_TRUE(fs::exists(pool_dir() / f)) << f;
  EXPECT_TRUE(fs::exists(pool_dir().parent_path() / "escape.py"));  // an invalid id moves nothing
  const Json history = pt::read_json_file(core::get_logs_dir() / "prune_history.json");
  // The history keeps just the three scores that led to the decision, without the earlier 1.
  EXPECT_EQ(history["rsi"][0]["last_scores"], (Json::array({-1.0, -2.0, -3.0})));
}

TEST_F(StrategyPoolTest, LedgerInsightsCountLossesBySideAndSession) {
  std::string ledger;
  // Five rows parse, and the extra line that is not JSON is skipped. Three have a negative result,
  // so the loss rate is 3/5 = 60%; one is positive, so the win rate is 20%. The zero row is
  // neither but still counts in the total, despite its unreadable time.
  for (const auto& [ts, pnl, side] : std::vector<std::tuple<std::string, double, std::string>>{
           {"2026-01-05T07:30:00", -5.0, "sell"}, {"2026-01-05 12:59:00", -9.0, "sell"},
           {"2026-01-05T13:00:00", -1.0, "buy"}, {"2026-01-05T02:00:00", 4.0, "buy"}, {"garbled", 0.0, "buy"}})
    ledger += Json{{"ts", ts}, {"pnl", pnl}, {"side", side}, {"entry", 2000}, {"exit", 1990}}.dump() + "\n";
  pt::write_file(core::get_logs_dir() / "trading_ledger.ndjson", ledger + "not json\n");
  const Json in = pool_->extract_ledger_insights();
  EXPECT_EQ(in["total_trades"], 5);
  EXPECT_EQ(in["loss_count"], 3);
  EXPECT_EQ(in["loss_rate"], 60.0);
  EXPECT_EQ(in["recent_win_rate"], 20.0);
  EXPECT_EQ(in["worst_side"], "SELL");
  // The losses at 07:30 and 12:59 fall in the London session and the one at 13:00 does not. Both
  // forms of timestamp, with "T" and with a space, have to be read for this count.
  EXPECT_EQ(in["worst_session"], "LONDON");
  EXPECT_EQ(in["worst_session_losses"], 2);
  // The samples start with the largest loss: -9 stands second in the file but comes first here.
  EXPECT_EQ(in["sample_losses"][0]["pnl"], -9.0);
  EXPECT_EQ(in["sample_losses"][0]["ts"], "2026-01-05 12:59:00");
  fs::remove(core::get_logs_dir() / "trading_ledger.ndjson");
  EXPECT_EQ(pool_->extract_ledger_insights(), (Json{{"available", false}, {"reason", "Ledger file not found"}}));
}

// A result with no value means the candidate was rejected. In the other cases the caller gets code
// back, either the original or an accepted revision.
TEST_F(StrategyPoolTest, CritiqueOutcomes) {
  // A revision is asked for only when the critique lists improvements, and a reply without JSON
  // leaves the code as it was. An accepted revision has passed through extraction, so it is
  // expected trimmed, while the original comes back with its final newline.
  struct Case {
    const char* name;
    std::vector<std::string> critiques;
    std::string revision;
    std::optional<std::string> want;
  } cases[] = {
      {"approved at once", {R"({"verdict": "APPROVE"})"}, "", kCode},
      {"revise without improvements", {R"(Sure. {"verdict": "REVISE"})"}, "", kCode},
      {"no JSON", {"I cannot review this."}, "", kCode},
      {"revised, then approved", {R"({"verdict": "REVISE", "improvements": "add ATR"})", R"({"verdict": "APPROVE"})"},
       "```python\n" + kRevised + "```", base::trim(kRevised)},
      {"reject in the second round drops the revision",
       {R"({"verdict": "REVISE", "improvements": "x"})", R"({"verdict": "REJECT", "risk_assessment": "too risky"})"},
       "```python\n" + kRevised + "```", std::nullopt},
      {"a revision of exactly 100 characters is refused", {R"({"verdict": "REVISE", "improvements": "x"})"},
       "```python\n" + std::string(100, 'y') + "\n```", kCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(mu_);
      critiques.assign(c.critiques.begin(), c.critiques.end());
      revision = c.revision;
    }
    EXPECT_EQ(pool_->critique_and_regenerate(kCode, Json::array(), Json::object()), c.want);
  }
}

TEST_F(StrategyPoolTest, ACycleSavesTheCodeAsTextInsideThePool) {
  // The model names its strategy with a path; the file name never comes from it.
  generation = "Name: ../../../escape.py\n```python\n" + kCode + "```";
  const Json result = pool_->run_evolution_cycle(false);
  // The steps below need the file path, so a cycle that generated nothing ends the test with its
  // result printed.
  ASSERT_EQ(result["generated"], true) << result.dump();
  const fs::path file = result["strategy_file"].get<std::string>();
  EXPECT_EQ(file.parent_path(), pool_dir());
  EXPECT_EQ(file.filename().string().rfind("evolved_", 0), 0u);
  // Extraction drops the newline before the closing fence, so the saved text is one character
  // shorter than kCode.
  EXPECT_EQ(pt::read_file(file), kCode.substr(0, kCode.size() - 1));
  EXPECT_FALSE(fs::exists(pool_dir().parent_path().parent_path() / "escape.py"));
  // A second cycle within the same second keeps both files.
  const Json again = pool_->run_evolution_cycle(false);
  EXPECT_NE(again["strategy_file"], result["strategy_file"]);
  EXPECT_EQ(pool_files().size(), 2u);
  EXPECT_NE(pt::read_file(core::get_logs_dir() / "evolution_pipeline.log").find("=== Evolution cycle complete ==="),
            std::string::npos);

  // A failing model: no file, the cycle says why.
  model_.set_handler([](const pt::RecordedRequest&) { return pt::FakeResponse{500, "{}"}; });
  const Json failed = pool_->run_evolution_cycle(false);
  EXPECT_EQ(failed["generated"], false);
  EXPECT_EQ(pool_files().size(), 2u);
}

TEST(StrategyPoolCode, ExtractionFromReplies) {
  // A fence tagged python wins over an earlier one with another tag, an untagged fence is
  // accepted, and a reply without fences is taken whole.
  struct Case {
    std::string reply, want;
  } cases[] = {{"a\n```python\nx = 1\n```\nb", "x = 1"},
               {"```\ny = 2\n```", "y = 2"},
               {"```js\nz\n``` and ```python\nw\n```", "w"},
               {"plain code", "plain code"}};
  for (const auto& c : cases) EXPECT_EQ(StrategyPool::extract_code(c.reply), c.want) << c.reply;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::authoring
