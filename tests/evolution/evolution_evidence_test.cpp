// The evolution evidence report over a seeded store and ledger.
#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "core/learning_store.hpp"
#include "evolution/evolution_evidence.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

// Returns whatever groups and accuracy a test puts in, ignoring the query arguments, so the
// report's figures depend only on the row.
class SeededStore : public core::LearningStore {
 public:
  Json groups = Json::array();
  Json accuracy{{"n", 0}, {"accuracy", 0.0}, {"avg_confidence", 0.0}};
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  Json query_by_regime_session() override { return groups; }
  Json query_judgment_accuracy(std::string_view) override { return accuracy; }
};

// Only the win rate and the sample size vary; the other fields are the same in each group.
Json group(double win_rate, long long n) {
  return Json{{"regime", "TRENDING"}, {"session", "LONDON"}, {"n", n}, {"win_rate", win_rate}, {"avg_pnl", 1.234}};
}

// Closed trades carry +5 or -5 and open rows carry 0. The last line is deliberately not JSON, so
// the reader has to skip it without losing the rows before it.
std::string ledger_lines(int wins, int losses, int open_rows) {
  std::string text;
  for (int i = 0; i < wins; ++i) text += R"({"action": "CLOSE", "pnl": 5})" "\n";
  for (int i = 0; i < losses; ++i) text += R"({"action": "CLOSE", "pnl": -5})" "\n";
  for (int i = 0; i < open_rows; ++i) text += R"({"action": "OPEN", "pnl": 0})" "\n";
  return text + "not json\n";
}

TEST(EvolutionEvidenceTest, VerdictsAtTheThresholds) {
  struct Case {
    const char* name;
    Json groups;
    long long judgments;
    const char* ledger;  // nullptr: no file
    // Both limits are tested on the boundary: 0.55 already counts as outperforming, while 0.35 is
    // still mixed, so underperforming begins below it.
    const char* status;
    const char* reason;
    // The largest sample, not the sum: 12, 5 and ten ledger trades give 12. The win rate is a
    // plain mean, (0.6 + 0.4 + 0.5) / 3 = 50 %, without weighting by sample size.
    long long cycles;
    // Judgments alone make the report available but give no verdict; a group of 4 does not even do
    // that.
    bool available;
  } cases[] = {
      {"nothing at all", Json::array(), 0, nullptr, "INSUFFICIENT_EVIDENCE", "no_data", 0, false},
      {"only judgments", Json::array(), 3, nullptr, "INSUFFICIENT_EVIDENCE", "no_data", 0, true},
      {"a group of 4 gives no item", Json::array({group(0.9, 4)}), 0, nullptr, "INSUFFICIENT_EVIDENCE", "no_data", 0, false},
      {"0.60, 0.40 and a ledger at 0.50", Json::array({group(0.6, 12), group(0.4, 5)}), 0, "5/5", "MIXED_PERFORMANCE",
       "avg_win_rate=50%", 12, true},
      {"exactly 0.55", Json::array({group(0.55, 5)}), 0, nullptr, "SIGNIFICANT_OUTPERFORM", "avg_win_rate=55%", 5, true},
      {"exactly 0.35", Json::array({group(0.35, 5)}), 0, nullptr, "MIXED_PERFORMANCE", "avg_win_rate=35%", 5, true},
      {"entry rows are no trades", Json::array(), 0, "1/3+40", "SIGNIFICANT_UNDERPERFORM", "avg_win_rate=25%", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AppDirFixture app;
    auto store = std::make_shared<SeededStore>();
    store->groups = c.groups;
    store->accuracy = Json{{"n", c.judgments}, {"accuracy", 0.66666}, {"avg_confidence", 0.7}};
    // The store has to be installed before the report is built, since the report receives only the
    // folder.
    core::LearningStoreGuard guard(store);
    if (c.ledger) {
      const std::string spec = c.ledger;
      // stoi stops at the first character that is no digit, so "1/3+40" gives 1 win, 3 losses and
      // 40 open rows. The expected rate is 1 / 4 = 25 %, with the open rows left out.
      int wins = std::stoi(spec), losses = std::stoi(spec.substr(spec.find('/') + 1)), open = 0;
      if (auto plus = spec.find('+'); plus != std::string::npos) open = std::stoi(spec.substr(plus + 1));
      testing::write_file(core::get_logs_dir() / "trading_ledger.ndjson", ledger_lines(wins, losses, open));
    }
    const Json r = build_evolution_evidence_report(app.app_dir());
    EXPECT_EQ(r["verdict"]["status"], c.status);
    EXPECT_EQ(r["verdict"]["reason"], c.reason);
    EXPECT_EQ(r["cycles"], c.cycles);
    EXPECT_EQ(r["available"], c.available);
    EXPECT_TRUE(r["last_cycle_ts"].is_null());
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
