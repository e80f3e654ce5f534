// The knowledge base: note names through the slug rule (data never leaves
// memory/), the trade, lesson and index pages, and the hypothesis lifecycle.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "brain_fixture.hpp"
#include "learning/hypothesis_registry.hpp"
#include "learning/knowledge_notes.hpp"
#include "learning/pattern_mining.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

using testing::BrainFixture;
using testing::TradeSeeder;

// Drives the knowledge base through its writers and then looks at the files on disk: trade, lesson
// and strategy pages, the index built over them, and hypotheses judged against seeded trades. Much
// of it concerns file names, which are made from trade data and so have to be reduced to a
// harmless slug before they join a path. The helper reads a missing note as empty text, so a page
// that was not written fails the text checks rather than throwing.
std::string note_text(const std::filesystem::path& p) { return base::read_text(p).value_or(""); }

TEST(KnowledgeNotes, SlugKeepsLettersOfAnyScriptAndTurnsTheRestIntoHyphens) {
  // Each character that is not kept becomes one hyphen and runs are not merged: in "LOSS/STREAK
  // ≥3" the space and the sign give two. Hyphens at both ends are stripped, so "../../etc/passwd"
  // starts at "etc". The cut limits the length, as the last case shows by ending in "strate" at 50
  // characters.
  struct Case {
    std::string in;
    std::size_t cut;
    std::string want;
  } cases[] = {
      {"LOSS/STREAK ≥3", 60, "LOSS-STREAK--3"},
      {"../../etc/passwd", 60, "etc-passwd"},
      {"亚洲盘_高波动", 60, "亚洲盘_高波动"},
      {"--a.b--", 60, "a-b"},
      {std::string(70, 'x'), 60, std::string(60, 'x')},
      {"WIN-regime=TRENDING-session=LONDON-side=BUY-strategy_id=ema_macd", 50,
       "WIN-regime-TRENDING-session-LONDON-side-BUY-strate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(note_slug(c.in, c.cut), c.want);
  }
  // Nothing is left of "../.." after stripping, so the fallback name is used.
  EXPECT_EQ(note_component("../..", "SIDE"), "SIDE");
}

TEST(KnowledgeNotes, TradeNoteNameHeadingAndMoney) {
  BrainFixture f;
  // Ticket 0 counts as no ticket: the file name says "unknown" and the heading "#?". The side is
  // put in upper case, and the absent strategy and regime also become "unknown".
  const auto loss = write_trade_note(Json{{"ticket", 0}, {"side", "sell"}, {"opened_at", "2025-03-04T10:00:00"}},
                                     Json{{"pnl", -12.5}, {"is_win", 0}});
  ASSERT_TRUE(loss);
  EXPECT_EQ(*loss, knowledge_dir() / "trades" / "2025-03-04-SELL-unknown.md");
  const std::string text = note_text(*loss);
  EXPECT_NE(text.find("# Trade 2025-03-04 SELL #?"), std::string::npos);
  // A loss carries its sign after the dollar, $-12.50, while the win below has it in front,
  // +$12.50. A missing ATR result prints as +0.00.
  EXPECT_NE(text.find("- **LOSS**: $-12.50 (+0.00 ATR)"), std::string::npos);
  EXPECT_NE(text.find("strategy: \"[[strategies/unknown]]\""), std::string::npos);
  EXPECT_NE(text.find("tags: [trade, loss, unknown, unknown, unknown, counter-agent]"), std::string::npos);
  const auto win = write_trade_note(Json{{"ticket", 77}, {"side", "BUY"}, {"opened_at", "2025-03-05T10:00:00"},
                                         {"strategy_id", "ema_macd"}, {"regime", "trending"}},
                                    Json{{"pnl", 12.5}, {"pnl_atr", 1.25}, {"is_win", 1}, {"tp_hit", 1}});
  ASSERT_TRUE(win);
  const std::string w = note_text(*win);
  EXPECT_NE(w.find("- **WIN**: +$12.50 (+1.25 ATR)"), std::string::npos);
  EXPECT_NE(w.find("- TP hit"), std::string::npos);
  EXPECT_NE(w.find("[[regimes/TRENDING]]"), std::string::npos);
}

// A side and an open time from data cannot move the note out of trades/.
TEST(KnowledgeNotes, TradeNoteNamesFromDataStayInsideTheTradesFolder) {
  BrainFixture f;
  const auto path = write_trade_note(Json{{"ticket", 5}, {"side", "../x"}, {"opened_at", "2025/01/01T10:00:00"}},
                                     Json{{"pnl", 1.0}});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), knowledge_dir() / "trades");
  EXPECT_TRUE(std::filesystem::exists(*path));
  // The slashes in the date turn into hyphens and "../x" shrinks to "X", so neither field adds a
  // folder level.
  EXPECT_EQ(path->filename(), "2025-01-01-X-5.md");
  EXPECT_FALSE(std::filesystem::exists(knowledge_dir() / "x"));
  // The writer itself also refuses a name that leads out of its folder, even when no slug was
  // applied first.
  EXPECT_FALSE(write_note(knowledge_dir(), "../escape.md", "x"));
}

// The drift audit's note names its regime from the stored trades.
TEST(KnowledgeNotes, DriftNoteNamesFromDataStayInsideTheLessonsFolder) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  seed.add(10, 1, "../../EVIL", "ASIA");
  seed.add(10, 9, "TRENDING", "LONDON");
  // The audit has to report something, or there would be no note whose name could be checked.
  ASSERT_FALSE(audit_strategy_drift(f.brain()).empty());
  EXPECT_TRUE(std::filesystem::exists(knowledge_dir() / "lessons" / "EXECUTION_DRIFT_ALL_EVIL.md"));
  // Counted from lessons/, "../../EVIL.md" would land beside the knowledge folder, and one step up
  // would land directly inside it; both places must stay empty.
  EXPECT_FALSE(std::filesystem::exists(knowledge_dir().parent_path() / "EVIL.md"));
  EXPECT_FALSE(std::filesystem::exists(knowledge_dir() / "EVIL.md"));
}

TEST(KnowledgeNotes, IndexListsSectionsAndNewestTrades) {
  BrainFixture f;
  ASSERT_TRUE(rebuild_index());
  std::string index = note_text(knowledge_dir() / "INDEX.md");
  EXPECT_NE(index.find("- strategies/ — 策略表现追踪 (待生成)"), std::string::npos);
  EXPECT_NE(index.find("- weekly/ — 每周复盘 (待生成)"), std::string::npos);
  // Compares the tail of the page: with no trades yet, the placeholder sentence has to be the very
  // last text.
  EXPECT_EQ(index.substr(index.size() - std::string("_系统开始运行后，此区域自动更新最新交易和发现。_").size()),
            "_系统开始运行后，此区域自动更新最新交易和发现。_");
  // No side is given, and the note is filed as BUY, which is the name the index links to below.
  write_trade_note(Json{{"ticket", 9}, {"opened_at", "2025-03-04T10:00:00"}}, Json{{"pnl", 1.0}});
  ASSERT_TRUE(rebuild_index());
  index = note_text(knowledge_dir() / "INDEX.md");
  EXPECT_NE(index.find("- [[trades/]] — 交易记录 (1 条记录)"), std::string::npos);
  EXPECT_NE(index.find("- [[trades/2025-03-04-BUY-9]]"), std::string::npos);
}

TEST(KnowledgeNotes, LessonAndStrategyPages) {
  BrainFixture f;
  const auto lesson = write_lesson_note(Json{{"lesson_type", "LOSS/STREAK ≥3"}, {"win_rate", 0.2}, {"loss_count", 6},
                                             {"total_pnl", -60.0}, {"avoidance_rule", "pause"}, {"applied", 1}});
  ASSERT_TRUE(lesson);
  EXPECT_EQ(lesson->filename(), "LOSS-STREAK--3.md");
  const std::string t = note_text(*lesson);
  EXPECT_NE(t.find("- Cumulative loss: $-60.00 (6 losses)"), std::string::npos);
  EXPECT_NE(t.find("- Status: ACTIVE — auto-avoiding"), std::string::npos);
  // Unlike the side of a trade, a strategy name with path parts is refused outright and not
  // reduced to a slug.
  EXPECT_FALSE(update_strategy_page("../evil", Json::object()));
  const auto page = update_strategy_page("ema_macd", Json{{"win_rate", 0.5}, {"total_trades", 10}});
  ASSERT_TRUE(page);
  EXPECT_NE(note_text(*page).find("- Win rate: 50.0% (10 trades)"), std::string::npos);
}

TEST(HypothesisRegistry, LifecycleFollowsTheEvidence) {
  BrainFixture f;
  TradeSeeder seed(f.brain());
  // The three strategies sit around the decision limits: 9 trades are too few and stay pending,
  // while 10 are enough for a verdict. The weak and good sets differ only in their second count, 4
  // against 6, and that decides between falsified and validated.
  seed.add(9, 3, "RANGING", "ASIA", Json{{"strategy_id", "few"}});
  seed.add(10, 4, "RANGING", "ASIA", Json{{"strategy_id", "weak"}});
  seed.add(10, 6, "RANGING", "ASIA", Json{{"strategy_id", "good"}});
  EXPECT_THROW(create_hypothesis("bad", "../x"), std::invalid_argument);
  const Json few = create_hypothesis("few trades", "few");
  const Json weak = create_hypothesis("weak", "weak", "RANGING");
  const Json good = create_hypothesis("good", "good");
  const Json general = create_hypothesis("no strategy");
  EXPECT_EQ(general["id"].get<std::string>().substr(general["id"].get<std::string>().size() - 8), "_general");
  const Json results = validate_all(f.brain());
  // Four hypotheses exist but three results come back, because one without a strategy has no
  // trades to be matched with.
  ASSERT_EQ(results.size(), 3u);  // the one without a strategy is not tested
  const Json reg = load_hypothesis_registry()["hypotheses"];
  EXPECT_EQ(reg[few["id"].get<std::string>()]["status"], "pending");
  EXPECT_EQ(reg[few["id"].get<std::string>()]["evidence"]["n"], 9);
  EXPECT_EQ(reg[weak["id"].get<std::string>()]["status"], "falsified");
  EXPECT_EQ(reg[good["id"].get<std::string>()]["status"], "validated");
  const std::string first_validated = reg[good["id"].get<std::string>()]["validated_at"];
  // Moves the test clock on so that a second validation can carry a different time; the inequality
  // below shows that validated_at is renewed on every successful pass, not kept from the first.
  f.clock().advance(5.0);
  validate_all(f.brain());
  const Json again = load_hypothesis_registry()["hypotheses"][good["id"].get<std::string>()];
  EXPECT_EQ(again["status"], "validated");
  EXPECT_NE(again["validated_at"], first_validated);
  // Promotion depends on the stored status: a falsified or unknown id returns false, and the
  // validated one gets its own page under hypotheses/.
  EXPECT_FALSE(promote_hypothesis(weak["id"].get<std::string>()));
  EXPECT_FALSE(promote_hypothesis("hyp_unknown"));
  EXPECT_TRUE(promote_hypothesis(good["id"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(knowledge_dir() / "hypotheses" / (good["id"].get<std::string>() + ".md")));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
