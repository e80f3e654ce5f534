#pragma once
// Tick feed quotes: up to three independent sources of the spot gold quote
// (the advisor's `from_ea/quote_snapshot.json`, the public quote feed, OANDA
// v3 pricing), a health score per source, and the composite rule that
// cross-checks them into one quote with a confidence figure, with its
// outlier, spread and gap tests.
//
// Every source is outside input. Pollers never fail: a missing file, bad
// JSON, missing keys, time-outs and HTTP errors all answer nothing, and
// answer bodies are capped. The OANDA key comes only from OANDA_API_KEY and
// never appears in a log or an error text.
//
// Addresses are settings of app_config.json: the public quote feed at
// `public_quote_base_url` (the same feed as the public gold quote, default
// https://forex-data-feed.swissquote.com) and OANDA at `oanda_base_url`
// (default kDefaultOandaBaseUrl, its practice service).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::bridge {

inline constexpr double kReliabilityDecay = 0.95;
inline constexpr double kReliabilityBoost = 0.02;
inline constexpr double kStaleQuoteMs = 2000.0;
inline constexpr double kSpreadSpikeMultiplier = 3.0;
inline constexpr double kPriceGapThresholdPct = 0.05;
inline constexpr double kNormalSpread = 50.0;  // hundredths of a price unit
inline constexpr double kIqrMultiplier = 1.5;
inline constexpr const char* kDefaultOandaBaseUrl = "https://api-fxpractice.oanda.com";

enum class SourceStatus { healthy, degraded, stale, anomaly };
// "healthy", "degraded", "stale", "anomaly".
std::string_view to_text(SourceStatus s);

struct TickSource {
  std::string_view name;            // mt5, swissquote, oanda
  int priority;                     // 1 is first
  int timeout_ms;
  const char* enable_setting;       // environment variable
  bool enabled_by_default;
};
// The fixed table, in order mt5, swissquote, oanda.
const std::array<TickSource, 3>& tick_sources();
// The source's priority; 99 for a name not in the table.
int source_priority(std::string_view name);
// The setting, lower-cased, equals "true" (the default when unset).
bool source_enabled(const TickSource& source);

// One tick from one source.
struct TickQuote {
  std::string source;
  std::string symbol = "XAUUSD";
  double bid = 0.0;
  double ask = 0.0;
  double spread = 0.0;  // hundredths: (ask − bid) × 100, 2 decimals
  double ts = 0.0;      // epoch seconds
  std::string ts_iso;   // ts as UTC ISO 8601
  double latency_ms = 0.0;
  double reliability = 1.0;
  SourceStatus status = SourceStatus::healthy;
  Json raw = Json::object();

  TickQuote() = default;
  // Derives an empty `ts_iso` from `ts`, and a zero `spread` from ask above bid.
  TickQuote(std::string source, double bid, double ask, double ts, double spread = 0.0, std::string ts_iso = "");

  // (bid + ask) / 2 when ask is above bid, else bid.
  double mid() const;
  // (now − ts) × 1000 above 2000 ms.
  bool is_stale() const;
  Json to_json() const;
};

// The cross-checked quote. The default is the empty composite (bid 0: no quote).
struct CompositeQuote {
  std::string symbol = "XAUUSD";
  double bid = 0.0;
  double ask = 0.0;
  double spread = 0.0;  // price units, 2 decimals
  double mid = 0.0;
  double ts = 0.0;
  std::string ts_iso;
  std::vector<std::string> sources_used;
  std::string primary_source;
  std::string composite_method = "majority_vote";
  std::vector<std::string> outlier_rejected;
  bool spread_anomaly = false;
  bool price_gap_detected = false;
  double confidence = 1.0;
  std::vector<TickQuote> all_quotes;

  Json to_json() const;
};

struct SourceHealth {
  std::string name;
  double reliability = 1.0;
  double last_success = 0.0;  // epoch seconds
  double last_failure = 0.0;
  long long consecutive_failures = 0;
  long long total_polls = 0;
  long long total_success = 0;
  double avg_latency_ms = 0.0;
  SourceStatus status = SourceStatus::healthy;
  std::optional<TickQuote> last_quote;
  long long error_count_24h = 0;  // not maintained

  // avg = 0.9 × avg + 0.1 × latency; reliability + 0.02 (at most 1); HEALTHY.
  void record_success(double latency_ms);
  // reliability × 0.95; DEGRADED from 3 failures in a row, STALE from 5.
  void record_failure();
};

// ---- pollers ----

// `<terminal files>/pelmora/bridge/from_ea/quote_snapshot.json`: bid, ask
// and ts (epoch seconds, or ISO 8601 text: `Z` is UTC, no offset is local
// time; unparsable text reads as now, a missing ts as now, any other type
// answers nothing). A bid or ask of 0 or less answers nothing. The timeout
// is not used.
std::optional<TickQuote> poll_mt5_quote(int timeout_ms = 200);
std::optional<TickQuote> poll_mt5_quote_file(const std::string& path);

// GET <base>/public-quotes/bboquotes/instrument/XAU/USD: the first price of
// the first element's `spreadProfilePrices`; ts now.
std::optional<TickQuote> poll_swissquote_quote(int timeout_ms = 500);
std::optional<TickQuote> poll_swissquote_quote_at(const std::string& base_url, int timeout_ms = 500);

// GET <base>/v3/accounts/<OANDA_ACCOUNT_ID>/pricing?instruments=XAU_USD with
// the bearer key OANDA_API_KEY (both read at every poll; either missing
// answers nothing); `market` of the first bid and ask; ts from the price's
// `time`.
std::optional<TickQuote> poll_oanda_quote(int timeout_ms = 1000);
std::optional<TickQuote> poll_oanda_quote_at(const std::string& base_url, int timeout_ms = 1000);

// ---- composite ----

// The composite of the quotes passed in (see the rule in the source).
CompositeQuote compute_composite(const std::vector<TickQuote>& quotes, const std::string& method = "majority_vote");
// Any quote's spread above normal × 3.0; false for none.
bool detect_spread_anomaly(const std::vector<TickQuote>& quotes, double normal_spread = kNormalSpread);
// A positive mid more than 0.05 % away from the mean of the positive mids;
// false for fewer than two.
bool detect_price_gap(const std::vector<TickQuote>& quotes);

}  // namespace pelmora::bridge
