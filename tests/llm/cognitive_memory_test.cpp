/*
 * Checks the text memories that can feed a prompt: dialogue sessions, a similarity index for
 * strategy code, and a keyword index kept as one JSON file per category. The two stores on disk
 * take their place from the application folder, which a fixture redirects for each test that uses
 * them. Sessions expire by the clock the test moves, while the similarity index is tested purely
 * in memory.
 */
#include "llm/cognitive/dialogue_memory.hpp"
#include "llm/cognitive/keyword_retrieval.hpp"
#include "llm/cognitive/strategy_similarity.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace pelmora::llm::cognitive {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Joins n copies of unit; zero or a negative n gives an empty string.
std::string repeated(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(DialogueMemory, KeepsTwentyTurnsAndExpiresIdleSessions) {
  pelmora::testing::ClockGuard clock;
  pelmora::testing::AppDirFixture app;
  DialogueManager manager;
  EXPECT_TRUE(fs::is_directory(app.app_dir() / "data" / "dialogues"));
  DialogueSession& s = manager.get_or_create("s1");
  // Odd turns are the user's. Each text is over 600 characters, long enough to show that the
  // context cuts it while the session keeps the turn itself.
  for (int i = 1; i <= 21; ++i) s.add_turn(i % 2 ? "user" : "assistant", "turn " + std::to_string(i) + repeated("x", 600));
  ASSERT_EQ(s.turns.size(), 20u);
  EXPECT_TRUE(s.turns.front().content.starts_with("turn 2x"));
  // Six exchanges are twelve turns, so of the kept turns 2 to 21 the context shows 10 to 21. Turn
  // 10 is even and thus the assistant's. The last line is the 8 characters of its label plus 500
  // of the 607 in turn 21.
  const std::vector<std::string> lines = base::split(s.get_context(6), '\n');
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_TRUE(lines.front().starts_with("[assistant]: turn 10x"));
  EXPECT_EQ(base::utf8_length(lines.back()), std::string("[user]: ").size() + 500);

  // s2 is left idle on purpose. It outlives the creation of s3, and the final cleanup counts it
  // together with s3 and the renewed s1, giving 3. The reference s must not be used once s1 has
  // been replaced.
  manager.get_or_create("s2");
  clock.clock().advance(3601);
  manager.get_or_create("s3");
  EXPECT_TRUE(manager.get_or_create("s1").turns.empty());  // expired: replaced
  clock.clock().advance(3601);
  EXPECT_EQ(manager.cleanup_expired(), 3);
}

TEST(StrategySimilarity, FindsCopiesAndNothingInAnEmptyIndex) {
  StrategySimilarity index;
  SimilarityAnswer empty = index.check_similarity("def run(): pass");
  EXPECT_EQ(empty.max_similarity, 0.0);
  EXPECT_FALSE(empty.most_similar_id);
  EXPECT_FALSE(empty.is_duplicate);

  const std::string a = "def on_bar(self, bar):\n    if bar.close > self.ema_fast: return 'buy'";
  index.index_strategy("trend_a", a);
  index.index_strategy("range_b", "class RangeBot:\n    def scan(levels): return levels[0]");
  SimilarityAnswer copy = index.check_similarity(a);
  EXPECT_EQ(copy.max_similarity, 1.0);
  EXPECT_EQ(copy.most_similar_id, "trend_a");
  EXPECT_TRUE(copy.is_duplicate);
  // No shared words means a score of 0 and no id, rather than the first entry as a chance winner.
  // The cosine with an empty vector is likewise 0, where the plain formula would divide by zero.
  SimilarityAnswer unrelated = index.check_similarity("zebra quokka");
  EXPECT_EQ(unrelated.max_similarity, 0.0);
  EXPECT_FALSE(unrelated.most_similar_id);
  EXPECT_DOUBLE_EQ(cosine_similarity({{"a", 1}}, {}), 0.0);
}

// Lengths are counted in characters, because the sentence mark takes three bytes in UTF-8. Two
// sentences of 200 joined by their mark make 401; the third goes to a chunk of its own, and a
// chunk's closing mark is dropped. Text without a mark stays whole even at 800.
TEST(KeywordRetrieval, ChunksAtSentenceMarks) {
  const std::string sentence = repeated("a", 200);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> chunk_chars;
  } cases[] = {
      {"800 characters without a mark", repeated("b", 800), {800}},
      {"three sentences of 200", sentence + "。" + sentence + "。" + sentence + "。", {401, 200}},
      {"line breaks become blanks", "x\ny", {3}},
      {"blank", "  ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> got;
    for (const auto& chunk : chunk_text(c.text)) got.push_back(base::utf8_length(chunk));
    EXPECT_EQ(got, c.chunk_chars);
  }
}

TEST(KeywordRetrieval, IndexesQueriesAndKeepsEarlierEntries) {
  pelmora::testing::AppDirFixture app;
  const fs::path store = app.app_dir() / "data" / "rag_index";
  // Written before the index is used, so that adding a document must append to the existing
  // entries instead of replacing the file.
  pelmora::testing::write_file(store / "lessons.json",
                               Json::array({Json{{"doc_id", "old"}, {"chunk_idx", 0}, {"content", "gold spikes on cpi"},
                                                 {"hash", "x"}, {"meta", Json::object()}, {"indexed_at", 1}}})
                                   .dump());
  SimpleRAG rag;
  rag.index_document("lessons", "new", "Gold fell after NFP day。Silver followed gold", Json{{"src", "t"}});
  const Json file = *base::read_json(store / "lessons.json");
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["doc_id"], "old");
  EXPECT_EQ(file[1]["content"], "Gold fell after NFP day。Silver followed gold");
  EXPECT_EQ(file[1]["hash"], base::md5_hex(file[1]["content"].get<std::string>()).substr(0, 8));
  EXPECT_EQ(file[1]["meta"], (Json{{"src", "t"}}));

  // Matching ignores case. The new entry shares gold and nfp with the query, the old one just
  // gold, so file order and rank differ.
  const std::vector<Json> hits = rag.query("lessons", "gold nfp");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["doc_id"], "new");  // two shared words before one
  EXPECT_TRUE(rag.query("lessons", "copper").empty());
  EXPECT_EQ(rag.build_prompt_context("copper"), "");
  EXPECT_EQ(rag.build_prompt_context("cpi", std::vector<std::string>{"lessons"}),
            "## Historical Context (RAG)\n[lessons] gold spikes on cpi");
}

TEST(KeywordRetrieval, RefusesACategoryThatIsNotASafeName) {
  pelmora::testing::AppDirFixture app;
  SimpleRAG rag;
  // This is where ../escaped would lead from the index folder. The file holds a valid empty list,
  // so a query that followed the path would return quietly instead of throwing.
  const fs::path outside = app.app_dir() / "data" / "escaped.json";
  pelmora::testing::write_file(outside, "[]");
  for (const std::string bad : {"../escaped", "a/b", "..", "", ".hidden", "with space"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(rag.index_document(bad, "d", "text"), std::invalid_argument);
    EXPECT_THROW(rag.query(bad, "text"), std::invalid_argument);
  }
  EXPECT_EQ(base::read_text(outside), "[]");
  // Refused names must leave nothing behind, not even an empty index file. The folder itself has
  // to exist, as is_empty throws on a missing path.
  EXPECT_TRUE(fs::is_empty(app.app_dir() / "data" / "rag_index"));
}

TEST(CognitiveFolders, LieUnderTheApplicationFolderNotTheWorkingFolder) {
  pelmora::testing::AppDirFixture app;
  pelmora::testing::TempDir work;
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process. Both objects are built and used while it
  // points at an empty folder, so a relative path would leave its files there; it is restored
  // before the checks and before that folder is removed.
  fs::current_path(work.path());
  SimpleRAG rag;
  DialogueManager dialogues;
  rag.index_document("notes", "d", "hello");
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(app.app_dir() / "data" / "rag_index" / "notes.json"));
  EXPECT_EQ(dialogues.store_dir(), app.app_dir() / "data" / "dialogues");
  EXPECT_TRUE(fs::is_empty(work.path()));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm::cognitive
