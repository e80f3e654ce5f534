// Several processes on one store: two writers of 1,000 trades each and a
// reader while they write; thresholds one process drifted, read by the next.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "learning/trading_brain.hpp"
#include "support/test_support.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

// A child process: its own store object on the path, then `body`'s exit code.
pid_t brain_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  return pid;
}

int brain_child_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(TradingBrainProcesses, TwoWritersAndAReaderShareTheStore) {
  pelmora::testing::TempDir dir;
  const auto path = dir / "learning/trading_brain.db";
  ASSERT_TRUE(TradingBrain(path).available());  // created before the children start
  auto writer = [&](const std::string& who) {
    return [&, who] {
      TradingBrain brain(path);
      int failed = 0;
      for (int i = 0; i < 1000; ++i) {
        const Json entry{{"decision_id", who + "-" + std::to_string(i)}, {"side", "BUY"}, {"strategy_id", who}};
        failed += !brain.record_trade(entry, Json{{"closed_at", "2026-03-01T11:00:00"}, {"pnl", i % 3 - 1.0}});
      }
      return failed == 0 ? 0 : 1;
    };
  };
  const pid_t a = brain_child(writer("a"));
  const pid_t b = brain_child(writer("b"));
  const pid_t reader = brain_child([&] {
    TradingBrain brain(path);
    long long seen = 0;
    for (int i = 0; i < 400 && seen < 2000; ++i) {
      const Json sizes = brain.table_sizes();
      if (sizes["trade_events"].get<long long>() < seen) return 2;  // rows never vanish
      seen = sizes["trade_events"].get<long long>();
      if (brain.query_win_rate(Json{{"strategy_id", "a"}})["n"].get<long long>() < 0) return 3;
      ::usleep(5000);
    }
    return 0;
  });
  EXPECT_EQ(brain_child_exit(a), 0);
  EXPECT_EQ(brain_child_exit(b), 0);
  EXPECT_EQ(brain_child_exit(reader), 0);
  TradingBrain brain(path);
  EXPECT_EQ(brain.table_sizes()["trade_events"], 2000);
  EXPECT_EQ(brain.query_win_rate(Json{{"strategy_id", "b"}})["n"], 1000);
}

// Outcomes one process records drift a threshold; a process started after it
// reads the drifted value.
TEST(TradingBrainProcesses, ANewProcessReadsTheDriftedThreshold) {
  pelmora::testing::TempDir dir;
  const auto path = dir / "learning/trading_brain.db";
  const pid_t writer = brain_child([&] {
    TradingBrain brain(path);
    for (int i = 0; i < 5; ++i) brain.record_outcome("veto_win_rate", true, i >= 3);
    for (int i = 0; i < 5; ++i) brain.record_outcome("veto_win_rate", false, false);
    return brain.get_threshold("veto_win_rate") == 0.38 ? 0 : 1;
  });
  ASSERT_EQ(brain_child_exit(writer), 0);
  TradingBrain reader(path);
  EXPECT_EQ(reader.get_threshold("veto_win_rate"), 0.38);
  EXPECT_EQ(reader.thresholds().summary()["veto_win_rate"]["samples"], 10);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
