/*
 * Builds the rows from the loop index alone, with no random source, so equal counts give equal
 * rows on each run. The seeding function writes trades, then judgments, through two prepared
 * statements on the brain's own connection, and takes its names from the tables here and its times
 * from the time helper.
 */
#pragma once
// A learning store filled as a busy installation's: trades of the built-in
// strategies in four regimes and four sessions (about half won) and
// Commander judgments, inserted in one transaction.

#include <string>

#include "base/json.hpp"
#include "learning/brain_rows.hpp"
#include "learning/trading_brain.hpp"
#include "positions/state_db.hpp"

namespace pelmora::bench_support {

inline const char* const kSeedStrategies[] = {"ema_macd",      "adx_breakout", "wyckoff",   "composite",
                                              "pullback_fade", "rsi_extreme",  "boll_band", "key_level"};
inline const char* const kSeedRegimes[] = {"STRONG_TREND", "WEAK_TREND", "RANGING", "VOLATILE"};
inline const char* const kSeedSessions[] = {"ASIA", "LONDON", "NEW_YORK", "OVERLAP"};

// "2026-01-01T00:00:00" plus `minutes`.
inline std::string seed_time(int minutes) {
  char buf[32];
  // A month counts as 28 days, so the day number is valid in each month; after twelve such months
  // the date starts again at January. 1500 minutes give 2026-01-02T01:00:00.
  std::snprintf(buf, sizeof buf, "2026-%02d-%02dT%02d:%02d:00", 1 + minutes / (60 * 24 * 28) % 12,
                1 + minutes / (60 * 24) % 28, minutes / 60 % 24, minutes % 60);
  return buf;
}

inline void seed_learning_store(learning::TradingBrain& brain, int trades, int judgments) {
  auto& db = brain.connection();
  learning::write_transaction(db, [&] {
    auto insert = db.prepare(
        "INSERT INTO trade_events (ticket, decision_id, signal_id, opened_at, strategy_id, side, regime, session, "
        "agent_direction, agent_aligned, closed_at, pnl, pnl_atr, is_win) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?)");
    for (int i = 0; i < trades; ++i) {
      const bool buy = i % 2 == 0;
      // 7919 shares no factor with 100, so 100 trades in a row meet each remainder once and
      // exactly 48 win. Trade 1 gives 19 and wins; trade 3 gives 57 and loses.
      const bool won = (i * 7919) % 100 < 48;
      const double pnl = won ? 12.0 + i % 9 : -(8.0 + i % 7);
      insert.reset();
      insert.bind_int64(1, 100000 + i);
      insert.bind_text(2, "seed-" + std::to_string(i));
      insert.bind_text(3, "seed-" + std::to_string(i));
      insert.bind_text(4, seed_time(i * 30));
      // The three indexes count like digits, so 128 trades cover each strategy, regime and session
      // together once. Trade 45 is rsi_extreme, WEAK_TREND, LONDON. The divisors must follow the
      // table lengths.
      insert.bind_text(5, kSeedStrategies[i % 8]);
      insert.bind_text(6, buy ? "BUY" : "SELL");
      insert.bind_text(7, kSeedRegimes[(i / 8) % 4]);
      insert.bind_text(8, kSeedSessions[(i / 32) % 4]);
      insert.bind_text(9, i % 3 == 0 ? "SHORT" : "LONG");
      // Aligned means LONG with BUY or SHORT with SELL: trade 3 is a SELL with SHORT, so 1.
      insert.bind_int64(10, (i % 3 != 0) == buy ? 1 : 0);
      insert.bind_text(11, seed_time(i * 30 + 25));
      insert.bind_double(12, pnl);
      insert.bind_double(13, pnl / 10.0);
      insert.bind_int64(14, won ? 1 : 0);
      insert.step();
    }
    auto judge = db.prepare(
        "INSERT INTO agent_judgments (judged_at, direction, confidence, regime, validated_at, direction_correct, "
        "perspective) VALUES (?, ?, 0.6, ?, ?, ?, ?)");
    for (int i = 0; i < judgments; ++i) {
      judge.reset();
      judge.bind_text(1, seed_time(i * 120));
      judge.bind_text(2, i % 2 ? "LONG" : "SHORT");
      judge.bind_text(3, kSeedRegimes[i % 4]);
      judge.bind_text(4, seed_time(i * 120 + 60));
      judge.bind_int64(5, i % 5 < 3 ? 1 : 0);
      judge.bind_text(6, i % 3 == 0 ? "" : (i % 3 == 1 ? "technical" : "macro"));
      judge.step();
    }
  });
}

}  // namespace pelmora::bench_support
