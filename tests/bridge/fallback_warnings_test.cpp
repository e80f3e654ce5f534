// A fallback says so once at warning level; a documented silence stays silent.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "base/log.hpp"
#include "bridge/execution_report.hpp"
#include "bridge/price_digits.hpp"
#include "core/learning_store.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;

// Collects warning-level lines for one test through the process-wide log sink. The record of
// warnings already logged is cleared on the way in and on the way out, so a once-only warning
// raised by an earlier test can't hide one here, nor the reverse. The sink holds a pointer to this
// object, so don't copy or move it while it is installed.
class WarningCapture {
 public:
  WarningCapture() {
    base::forget_logged_warnings();
    base::set_log_sink([this](base::LogLevel level, const std::string& m) {
      if (level == base::LogLevel::warning) lines.push_back(m);
    });
  }
  ~WarningCapture() {
    // The sink goes first because its lambda writes into `lines`, which is about to be destroyed.
    base::set_log_sink(nullptr);
    base::forget_logged_warnings();
  }
  std::vector<std::string> lines;
};

TEST(FallbackWarnings, PrecisionWithoutTerminalWarnsOnce) {
  pelmora::testing::AppDirFixture app;
  WarningCapture log;
  for (int i = 0; i < 3; ++i) {
    // Dropping the cached precision makes each pass detect again, so the single warning can't be
    // explained by a cached answer.
    bridge::reset_precision_cache();
    EXPECT_EQ(bridge::detect_symbol_digits("XAUUSD").digits, 2);  // the metal category's precision
  }
  bridge::reset_precision_cache();
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("category defaults used"), std::string::npos) << log.lines[0];
}

TEST(FallbackWarnings, StatisticsLineThatCannotBeWrittenStaysSilent) {
  pelmora::testing::AppDirFixture app;
  // A plain file standing at the folder path makes the write fail whatever permissions the test
  // runs with.
  pelmora::testing::write_file(app.app_dir() / "blocked", "a file where the logs folder would go");
  WarningCapture log;
  bridge::log_exec_stat(app.app_dir() / "blocked", Json{{"signal_id", "s"}});
  EXPECT_TRUE(log.lines.empty());
}

// Overrides both calls, but only the multiplier lookup throws.
struct FailingLearningStore : core::LearningStore {
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  double get_strategy_performance_multiplier(std::string_view, std::string_view) override {
    throw std::runtime_error("database is locked");
  }
};

TEST(FallbackWarnings, ThrowingLearningStoreWarnsOnceAndAnswersTheNeutralValue) {
  core::LearningStoreGuard guard(std::make_shared<FailingLearningStore>());
  WarningCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(core::get_strategy_performance_multiplier("ema_macd", "WEAK_TREND"), 1.0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("database is locked"), std::string::npos) << log.lines[0];
}

}  // namespace PELMORA_UNITY_ID
