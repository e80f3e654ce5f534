/*
 * Turns the answers of three gold price sources into uniform TickQuote records and merges a batch
 * of them into one CompositeQuote. Each poller checks the shape of its file or HTTP answer and
 * returns nothing when it finds no usable bid and ask, so a caller cannot tell why a poll failed.
 * compute_composite filters such quotes by age, ranks them, drops outliers and averages the rest
 * by the reliability each quote carries. The pollers leave that reliability unset, so a score kept
 * in SourceHealth counts only if the caller copies it into the quote first. SourceHealth takes no
 * lock of its own.
 */
#include "bridge/tick_quotes.hpp"
#include "core/mt5_discovery.hpp"

#include <algorithm>
#include <cmath>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/data_layer.hpp"

namespace pelmora::bridge {

namespace {

// The names must match the source text the pollers put in their quotes, because source_priority
// looks them up here. The number after the name is the priority, where 1 ranks best. The last flag
// applies only while the environment setting is absent.
constexpr std::array<TickSource, 3> kTickSources{{
    {"mt5", 1, 200, "TICK_SOURCE_MT5", true},
    {"swissquote", 2, 500, "TICK_SOURCE_SWISSQUOTE", true},
    {"oanda", 3, 1000, "TICK_SOURCE_OANDA", false},
}};

// Quote answers are small; anything larger is not a quote.
constexpr std::size_t kQuoteBodyMaxBytes = 1u << 20;

std::string tick_iso(double ts) { return base::fmt_iso_utc(base::from_epoch(ts)); }

// Price distance times 100, so 2400.10 / 2400.35 gives 25.0. A bid above the ask gives a negative
// result.
double spread_hundredths(double bid, double ask) { return base::round_half_even((ask - bid) * 100.0, 2); }

// A real the way the pollers read one: numbers (and booleans) as they are,
// texts holding one number; absent for anything else.
std::optional<double> quote_real(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return base::number_from_text(v.get<std::string>());
  return std::nullopt;
}

// A member read as a real; `fallback` when missing or null; absent when it
// is something else.
std::optional<double> quote_member(const Json& map, const char* key, std::optional<double> fallback) {
  // The fallback decides how a gap in the data is treated: with 0.0 the caller's own range check
  // has to refuse it, with nullopt it looks the same as a malformed value.
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return fallback;
  return quote_real(*it);
}

base::HttpResponse quote_get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                             int timeout_ms) {
  base::HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  // The request takes seconds, so 500 ms becomes 0.5; dividing by an integer 1000 would cut it to
  // 0.
  req.timeout_s = timeout_ms / 1000.0;
  req.max_body_bytes = kQuoteBodyMaxBytes;
  return base::http_request(req);
}

}  // namespace

std::string_view to_text(SourceStatus s) {
  switch (s) {
    case SourceStatus::healthy: return "healthy";
    case SourceStatus::degraded: return "degraded";
    case SourceStatus::stale: return "stale";
    case SourceStatus::anomaly: return "anomaly";
  }
  return "healthy";
}

const std::array<TickSource, 3>& tick_sources() { return kTickSources; }

// An unknown name gets 99, which ranks it behind the listed sources at equal reliability but does
// not exclude it from the composite.
int source_priority(std::string_view name) {
  for (const auto& s : kTickSources)
    if (s.name == name) return s.priority;
  return 99;
}

bool source_enabled(const TickSource& source) {
  // Once set, the variable overrides the default in both directions: "TRUE" enables oanda, while
  // "1" disables even a source that is on by default.
  auto v = base::get_env(source.enable_setting);
  if (!v) return source.enabled_by_default;
  return base::to_lower(*v) == "true";
}

// ---- records ----

TickQuote::TickQuote(std::string source_name, double bid_, double ask_, double ts_, double spread_, std::string iso)
    : source(std::move(source_name)), bid(bid_), ask(ask_), spread(spread_), ts(ts_), ts_iso(std::move(iso)) {
  if (ts_iso.empty()) ts_iso = tick_iso(ts);
  // A spread of 0 counts as not given and is derived from the prices. Equal or crossed prices keep
  // the 0.
  if (spread == 0.0 && ask > bid) spread = spread_hundredths(bid, ask);
}

// With an ask that is zero, equal to or below the bid, an average would mean little, so the bid
// stands in.
double TickQuote::mid() const { return ask > bid ? (bid + ask) / 2.0 : bid; }

// Times are epoch seconds, hence the factor 1000. The age is measured against this machine's
// clock, so a quote stamped ahead of it has a negative age and counts as fresh.
bool TickQuote::is_stale() const { return (base::now_epoch() - ts) * 1000.0 > kStaleQuoteMs; }

Json TickQuote::to_json() const {
  return Json{{"source", source},       {"symbol", symbol},         {"bid", bid},
              {"ask", ask},             {"spread", spread},         {"ts", ts},
              {"ts_iso", ts_iso},       {"latency_ms", latency_ms}, {"reliability", reliability},
              {"status", to_text(status)}, {"raw", raw}};
}

Json CompositeQuote::to_json() const {
  Json quotes = Json::array();
  for (const auto& q : all_quotes) quotes.push_back(q.to_json());
  return Json{{"symbol", symbol},
              {"bid", bid},
              {"ask", ask},
              {"spread", spread},
              {"mid", mid},
              {"ts", ts},
              {"ts_iso", ts_iso},
              {"sources_used", sources_used},
              {"primary_source", primary_source},
              {"composite_method", composite_method},
              {"outlier_rejected", outlier_rejected},
              {"spread_anomaly", spread_anomaly},
              {"price_gap_detected", price_gap_detected},
              {"confidence", confidence},
              {"all_quotes", quotes}};
}

void SourceHealth::record_success(double latency_ms) {
  last_success = base::now_epoch();
  consecutive_failures = 0;
  ++total_polls;
  ++total_success;
  // A moving average that gives the newest poll a tenth of the weight: an average of 100 ms
  // followed by a 200 ms poll becomes 110 ms. Failed polls leave it untouched.
  avg_latency_ms = 0.9 * avg_latency_ms + 0.1 * latency_ms;
  reliability = std::min(1.0, reliability + kReliabilityBoost);
  // One success restores the status at once, whatever the failure streak was, while the
  // reliability climbs back only step by step.
  status = SourceStatus::healthy;
}

void SourceHealth::record_failure() {
  last_failure = base::now_epoch();
  ++consecutive_failures;
  ++total_polls;
  reliability = std::max(0.0, reliability * kReliabilityDecay);
  // The larger limit has to be tested first. Failures 1 and 2 leave the status as it was, 3 and 4
  // make it degraded, and from the 5th on it is stale.
  if (consecutive_failures >= 5) status = SourceStatus::stale;
  else if (consecutive_failures >= 3) status = SourceStatus::degraded;
}

// ---- pollers ----

std::optional<TickQuote> poll_mt5_quote_file(const std::string& path) {
  try {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    // The size is checked before reading so that an oversized file is never loaded; an error while
    // asking for the size also ends the poll.
    if (std::filesystem::file_size(path, ec) > kQuoteBodyMaxBytes || ec) return std::nullopt;
    auto text = base::read_text(path);
    if (!text) return std::nullopt;
    auto doc = base::parse_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    // A missing or null price becomes 0 here and is refused by the positive check further down.
    auto bid = quote_member(*doc, "bid", 0.0);
    auto ask = quote_member(*doc, "ask", 0.0);
    if (!bid || !ask) return std::nullopt;
    // The current time stands when the file has no "ts" or has a text that does not parse. A
    // number is taken as epoch seconds, and a null or any other type rejects the quote.
    double ts = base::now_epoch();
    auto t = doc->find("ts");
    if (t != doc->end() && !t->is_null()) {
      if (t->is_number()) {
        ts = t->get<double>();
      } else if (t->is_string()) {
        if (auto parsed = base::parse_iso(t->get<std::string>(), true)) ts = base::to_epoch(*parsed);
      } else {
        return std::nullopt;
      }
    } else if (t != doc->end()) {
      return std::nullopt;  // a null time is neither a number nor a text
    }
    // The finite checks are needed beside the comparisons because NaN <= 0 is false and would slip
    // through.
    if (*bid <= 0 || *ask <= 0 || !std::isfinite(*bid) || !std::isfinite(*ask) || !std::isfinite(ts))
      return std::nullopt;
    return TickQuote("mt5", *bid, *ask, ts, spread_hundredths(*bid, *ask));
  } catch (const std::exception&) {
    return std::nullopt;  // Silent by design: a poller answers nothing on any error.
  }
}

// The timeout is unused since this source is a local file. The try block here also covers the
// folder lookup, which happens outside the file poller's own handler.
std::optional<TickQuote> poll_mt5_quote(int /*timeout_ms*/) {
  try {
    return poll_mt5_quote_file((core::terminal_bridge_dir() / "from_ea" / "quote_snapshot.json").string());
  } catch (const std::exception&) {
    return std::nullopt;  // Silent by design: a poller answers nothing on any error.
  }
}

std::optional<TickQuote> poll_swissquote_quote_at(const std::string& base_url, int timeout_ms) {
  try {
    base::HttpResponse resp = quote_get(base_url + core::kPublicQuotePath,
                                        {{"User-Agent", "Mozilla/5.0"}, {"Accept", "application/json"}}, timeout_ms);
    if (!resp.ok()) return std::nullopt;
    auto doc = base::parse_json(resp.body);
    if (!doc || !doc->is_array() || doc->empty() || !(*doc)[0].is_object()) return std::nullopt;
    auto prices = (*doc)[0].find("spreadProfilePrices");
    if (prices == (*doc)[0].end() || !prices->is_array() || prices->empty() || !(*prices)[0].is_object())
      return std::nullopt;
    // Only the first price profile of the first array entry is read; later ones are ignored.
    const Json& p = (*prices)[0];
    auto bid = quote_member(p, "bid", std::nullopt);
    auto ask = quote_member(p, "ask", std::nullopt);
    // Zero or negative prices pass this check; compute_composite leaves them out of the average.
    if (!bid || !ask || !std::isfinite(*bid) || !std::isfinite(*ask)) return std::nullopt;
    // The quote is stamped with its time of arrival, so its age says nothing about how old the
    // price was at the source.
    TickQuote q("swissquote", *bid, *ask, base::now_epoch(), spread_hundredths(*bid, *ask));
    q.latency_ms = resp.head_seconds * 1000.0;
    return q;
  } catch (const std::exception&) {
    return std::nullopt;  // Silent by design: a poller answers nothing on any error.
  }
}

std::optional<TickQuote> poll_swissquote_quote(int timeout_ms) {
  return poll_swissquote_quote_at(core::service_base_url("public_quote_base_url", core::kDefaultPublicQuoteBaseUrl),
                                  timeout_ms);
}

std::optional<TickQuote> poll_oanda_quote_at(const std::string& base_url, int timeout_ms) {
  try {
    std::string account = base::get_env("OANDA_ACCOUNT_ID").value_or("");
    std::string key = base::get_env("OANDA_API_KEY").value_or("");
    // Without both settings no request is sent, and the poll ends like any other failure.
    if (account.empty() || key.empty()) return std::nullopt;
    base::HttpResponse resp =
        quote_get(base_url + "/v3/accounts/" + base::url_encode(account) + "/pricing?instruments=XAU_USD",
                  {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}}, timeout_ms);
    if (!resp.ok()) return std::nullopt;
    auto doc = base::parse_json(resp.body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto prices = doc->find("prices");
    if (prices == doc->end() || !prices->is_array() || prices->empty() || !(*prices)[0].is_object())
      return std::nullopt;
    const Json& price = (*prices)[0];
    auto bids = price.find("bids");
    auto asks = price.find("asks");
    if (bids == price.end() || asks == price.end() || !bids->is_array() || !asks->is_array() || bids->empty() ||
        asks->empty() || !(*bids)[0].is_object() || !(*asks)[0].is_object())
      return std::nullopt;
    auto bid = quote_member((*bids)[0], "market", std::nullopt);
    auto ask = quote_member((*asks)[0], "market", std::nullopt);
    if (!bid || !ask || !std::isfinite(*bid) || !std::isfinite(*ask)) return std::nullopt;
    double ts = base::now_epoch();
    auto t = price.find("time");
    // A missing, null or empty time means now. Any other time must parse or the quote is dropped,
    // unlike the file poller, which falls back to now for unreadable text. A parsed source time
    // lets an old price go stale.
    if (t != price.end() && !(t->is_string() && t->get<std::string>().empty()) && !t->is_null()) {
      if (!t->is_string()) return std::nullopt;
      auto parsed = base::parse_iso(t->get<std::string>());
      if (!parsed) return std::nullopt;
      ts = base::to_epoch(*parsed);
    }
    TickQuote q("oanda", *bid, *ask, ts, spread_hundredths(*bid, *ask));
    q.latency_ms = resp.head_seconds * 1000.0;
    return q;
  } catch (const std::exception&) {
    return std::nullopt;  // Silent by design: a poller answers nothing on any error.
  }
}

std::optional<TickQuote> poll_oanda_quote(int timeout_ms) {
  return poll_oanda_quote_at(core::service_base_url("oanda_base_url", kDefaultOandaBaseUrl), timeout_ms);
}

// ---- composite ----

bool detect_spread_anomaly(const std::vector<TickQuote>& quotes, double normal_spread) {
  // One wide quote is enough to raise the flag, and a spread exactly at the limit does not.
  return std::any_of(quotes.begin(), quotes.end(),
                     [&](const TickQuote& q) { return q.spread > normal_spread * kSpreadSpikeMultiplier; });
}

bool detect_price_gap(const std::vector<TickQuote>& quotes) {
  if (quotes.size() < 2) return false;
  std::vector<double> mids;
  for (const auto& q : quotes)
    if (q.mid() > 0) mids.push_back(q.mid());
  if (mids.size() < 2) return false;
  double mean = 0.0;
  for (double m : mids) mean += m;
  mean /= static_cast<double>(mids.size());
  // Each mid is compared with the mean, not with the other mids, so two sources show only half
  // their distance: 2400 and 2424 have mean 2412, and each is about 0.5 % away. Keeping positive
  // mids only also keeps the divisor above 0.
  return std::any_of(mids.begin(), mids.end(),
                     [&](double m) { return std::fabs(m - mean) / mean * 100.0 > kPriceGapThresholdPct; });
}

CompositeQuote compute_composite(const std::vector<TickQuote>& quotes, const std::string& method) {
  if (quotes.empty()) return CompositeQuote{};
  // These pointers refer into `quotes`, which must stay unchanged until the result is filled in;
  // the composite itself holds copies.
  std::vector<const TickQuote*> valid;
  for (const auto& q : quotes)
    if (q.bid > 0 && q.ask > 0 && !q.is_stale()) valid.push_back(&q);
  if (valid.empty()) {
    // Every quote is old: the composite is made from them anyway.
    for (const auto& q : quotes)
      if (q.bid > 0 && q.ask > 0) valid.push_back(&q);
  }
  if (valid.empty()) return CompositeQuote{};

  auto score = [](const TickQuote* q) {
    // Reliability divided by priority: 0.9 at priority 1 scores 0.9 and beats 1.0 at priority 2,
    // which scores 0.5. The score sets the order, and so the primary source, but not the weight in
    // the average.
    return q->reliability / std::max(1, source_priority(q->source));
  };
  std::stable_sort(valid.begin(), valid.end(), [&](const TickQuote* a, const TickQuote* b) { return score(a) > score(b); });

  double q1 = 0.0, q3 = 0.0;
  // Quartiles need at least four quotes; below that both stay 0 and nothing is rejected. For
  // sorted mids 2400, 2401, 2402, 2403, 2450 the indices are 1 and 3, so q1 is 2401, q3 is 2403
  // and the range is 2.
  if (valid.size() >= 4) {
    std::vector<double> mids;
    for (const auto* q : valid) mids.push_back(q->mid());
    std::sort(mids.begin(), mids.end());
    q1 = mids[mids.size() / 4];
    q3 = mids[3 * mids.size() / 4];
  }
  const double iqr = q3 - q1;
  std::vector<const TickQuote*> kept;
  std::vector<std::string> rejected;
  for (const auto* q : valid) {
    const double m = q->mid();
    // A range of 0 would make the band a single price and reject every quote off it, so the test
    // is skipped then.
    if (iqr != 0.0 && (m < q1 - kIqrMultiplier * iqr || m > q3 + kIqrMultiplier * iqr)) rejected.push_back(q->source);
    else kept.push_back(q);
  }
  // At least one quote must remain, since the code below divides by the count and takes the front
  // as primary source.
  if (kept.empty()) {
    kept.push_back(valid.front());
    rejected.clear();
    for (std::size_t i = 1; i < valid.size(); ++i) rejected.push_back(valid[i]->source);
  }

  double weight = 0.0, bid = 0.0, ask = 0.0;
  for (const auto* q : kept) {
    // Bid and ask are averaged separately with the same weights: bids 2400 and 2403 at
    // reliabilities 1.0 and 0.5 give 3601.5 / 1.5 = 2401.
    weight += q->reliability;
    bid += q->bid * q->reliability;
    ask += q->ask * q->reliability;
  }
  if (weight > 0) {
    bid /= weight;
    ask /= weight;
  } else {
    // Reliabilities that sum to 0 weigh nothing: the kept quotes count alike.
    bid = ask = 0.0;
    for (const auto* q : kept) {
      bid += q->bid;
      ask += q->ask;
    }
    bid /= static_cast<double>(kept.size());
    ask /= static_cast<double>(kept.size());
  }

  double mean = 0.0;
  for (const auto* q : kept) mean += q->mid();
  mean /= static_cast<double>(kept.size());
  double var = 0.0;
  for (const auto* q : kept) var += (q->mid() - mean) * (q->mid() - mean);
  const double sigma = std::sqrt(var / static_cast<double>(kept.size()));
  // Agreement is 1 minus the relative scatter of the kept mids. The divisor is at least 1, so tiny
  // prices cannot inflate the ratio.
  const double agreement = mean == 0.0 ? 0.5 : 1.0 - std::min(1.0, sigma / std::max(1.0, mean));

  CompositeQuote c;
  c.symbol = "XAUUSD";
  c.bid = base::round_half_even(bid, 3);
  c.ask = base::round_half_even(ask, 3);
  c.spread = base::round_half_even(ask - bid, 2);
  // Taken from the unrounded prices, so it can differ in the last digit from the middle of the
  // rounded bid and ask.
  c.mid = base::round_half_even((bid + ask) / 2.0, 3);
  c.ts = base::now_epoch();
  c.ts_iso = tick_iso(c.ts);
  for (const auto* q : kept) c.sources_used.push_back(q->source);
  c.primary_source = kept.front()->source;
  c.composite_method = method;
  c.outlier_rejected = std::move(rejected);
  // Both warnings look at every input quote, so a stale or rejected one can still raise them.
  c.spread_anomaly = detect_spread_anomaly(quotes, kNormalSpread);
  c.price_gap_detected = detect_price_gap(quotes);
  // Scaled by the share of input quotes that were kept: mids 2400 and 2402 agree to about 0.9996,
  // and with two of three quotes kept the confidence is 0.666.
  c.confidence = base::round_half_even(
      agreement * static_cast<double>(kept.size()) / std::max<double>(1.0, static_cast<double>(quotes.size())), 3);
  c.all_quotes = quotes;
  return c;
}

}  // namespace pelmora::bridge
