#pragma once
// Live performance factors: the closed trades of the last 45 days, grouped
// into five kinds of bucket (session, regime, strategy, interpreter hint and
// entry key), each judged `block`, `downweight`, `favor` or `neutral` with a
// volume multiplier and a confidence bias; and, for one opening signal, the
// pre-trade profile drawn from the buckets it falls into.
//
// Reads the trading ledger (`trading_ledger.ndjson`, through the trading
// memory). Only closed trades count: rows whose `action` is OPEN (written at
// an opening, profit 0) are left out of the buckets, the summary and the
// streaks. Writes `<logs>/performance_factors.json` (ASCII-escaped, two-space
// indentation, replaced atomically) whenever a refresh finds usable trades;
// a refresh without usable trades writes nothing.
//
// Nothing here throws: a ledger that cannot be read counts as empty, a
// stored file that cannot be parsed is recomputed, and any other failure is
// reported in the result's `error`.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::risk {

inline constexpr double kArtifactTtlSec = 20.0;  // ARTIFACT_TTL_SEC: a stored result stays fresh this long
inline constexpr int kLookbackDays = 45;         // LOOKBACK_DAYS: days of trades read
inline constexpr int kMinBucketTrades = 5;       // MIN_BUCKET_TRADES: trades a bucket needs to judge

// The stored file, <logs>/performance_factors.json (a `logs` folder at the
// code root when the storage root cannot be had).
std::filesystem::path performance_factors_path();

// Recomputes the factors from the ledger, stores them when available and
// returns the result map: available, error, updated_at, last_updated,
// factors, summary, quality, session, regime, strategy, interpreter, entry,
// pretrade. `force_refresh` has no effect. Errors: "NO_TRADE_DATA" (no
// closed trade), "NO_USABLE_CLOSE_TRADES" (all recovered or incomplete), or
// the text of a failure (a failed write keeps `available` true and the old
// file). An answer without a usable close is remembered by the ledger's
// identity: while the ledger stays the same settled file it is given again
// (with a new `updated_at`) without reading the ledger.
Json refresh_live_performance_factors(bool force_refresh = true);

// The stored file when not forced and its `updated_at` lies at most 20 s in
// the past, else the result of a refresh.
Json load_live_performance_factors(bool force_refresh = false);

// The `PretradePerformanceProfile` of one signal: ready,
// usable_trade_count, strategy_id, regime, session, interpreter,
// entry_style, entry_key, live_multiplier (0.1..1.12), confidence_bias
// (-0.15..0.08), block, block_reason, blocked_by, advisories, matches.
// `signal` is read through its `payload` when it has one; `context` may hold
// market_context, session_info, interpreter, selection_regime,
// selected_strategy, selected_strategy_id. Arguments that are not maps
// count as empty.
Json build_pretrade_performance_profile(const Json& signal, const Json& context, const Json& performance_factors);

// The labelling the factors use, apart from the regime vocabulary's.
namespace live_performance_factors {

// Coarse regime label: trimmed, upper-cased (empty gives UNKNOWN); TREND,
// TRENDING, WEAK_TREND, STRONG_TREND give TRENDING; RANGE, RANGING,
// SIDEWAYS, LOW_VOLATILITY give RANGING; MIXED, UNCERTAIN, TRANSITION give
// TRANSITION; anything else is kept (STEALTH_TREND stays so).
std::string normalize_regime_label(std::string_view value);

// Session label: trimmed, upper-cased (empty gives UNKNOWN), "-" and blanks
// as "_"; ASIA with LONDON gives ASIA_LONDON_OVERLAP, LONDON with NEW_YORK
// or NY gives LONDON_NY_OVERLAP; NEWYORK and NEWYORKSESSION give NEW_YORK.
std::string normalize_session_label(std::string_view value);

// One ledger row with its derived keys (_ts, _pnl, _strategy_id, _session,
// _regime, _interpreter, _entry_style, _side, _entry_key, _recovered,
// _incomplete, _usable) added after its own.
Json normalize_trade_record(const Json& row);

// The verdict of one bucket: decision, block, live_multiplier,
// confidence_bias, reason.
Json bucket_verdict(std::string_view category, long long trades, double win_rate_pct, double profit_factor,
                    double total_pnl, long long loss_streak);

}  // namespace live_performance_factors

}  // namespace pelmora::risk
