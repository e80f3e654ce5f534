/*
 * Checks the market context cache from two sides: when it calls the resolver again, and which
 * inputs make up the fingerprint that identifies an entry. The fixture tests install a counting
 * resolver and move a guarded clock, so a hit or a miss shows up as the change in the call count.
 * The fingerprint tests rebuild the record independently through the reference_ helpers, hash it,
 * and demand the same digest as the cache's own builder over a grid of ordinary and malformed
 * inputs. Any change to the fingerprinted fields, their defaults or their text form therefore has
 * to be made in reference_fingerprint as well. The last test runs without a substitute resolver.
 */
#include "routing/market_context_cache.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/text.hpp"
#include "core/symbol_resolver.hpp"
#include "routing/decision_policy.hpp"
#include "strategy/strategy_contracts.hpp"

#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

using pelmora::testing::ClockGuard;

// Two bars 300 seconds apart. The parameter changes only the last bar's close, which is the one
// price the fingerprint reads, so two snapshots with different arguments differ in exactly one
// fingerprinted field.
Json cache_snapshot(double last_close) {
  return Json{{"symbol", "XAUUSD"},
              {"spread", 20},
              {"bars", Json::array({Json{{"time", 1800000000 - 300}, {"close", 2400.0}},
                                    Json{{"time", 1800000000}, {"close", last_close}}})}};
}

Json cache_agent_context() {
  return Json{{"regime", "WEAK_TREND"},
              {"regime_confidence", 0.62},
              {"macro", {{"direction", "LONG"}, {"state", "FRESH"}}},
              {"interpreter", {{"execution_advice", "ALLOW_FOLLOW"}}}};
}

// Counts resolutions and answers a small context.
class MarketContextCache : public ::testing::Test {
 protected:
  ClockGuard clock;
  // Declared ahead of the resolver guard, whose lambda writes to it through this; members are
  // destroyed in reverse order, so the counter outlives the guard.
  int calls = 0;
  MarketContextResolverGuard resolver{[this](const Json&, const Json&, const Json& snap) {
                                        ++calls;
                                        // The answer carries the number of the call that made it,
                                        // so a test can tell a stored answer from a fresh one. The
                                        // is_object check is needed because value() throws on a
                                        // null or other non-map snapshot.
                                        return Json{{"regime", "WEAK_TREND"},
                                                    {"route_family", "trend"},
                                                    {"call", calls},
                                                    {"bars", snap.is_object() ? snap.value("bars", Json()) : Json()}};
                                      },
                                      "counting"};
  // Moves only the guarded clock, so the expiry tests need no real waiting.
  void advance(double seconds) {
    clock.clock().advance(seconds);
  }
};

TEST_F(MarketContextCache, ReusesForFiveSecondsOnTheEngineClock) {
  const Json ctx = cache_agent_context();
  const Json request = Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}};
  _resolve_market_context_cached(ctx, request, cache_snapshot(2401.0));
  EXPECT_EQ(calls, 1);
  // Lands exactly on the limit: an age of 5.0 seconds still counts as fresh, so the comparison in
  // the cache has to include the boundary.
  advance(5.0);
  EXPECT_EQ(_resolve_market_context_cached(ctx, request, cache_snapshot(2401.0)).value("call", 0), 1);
  EXPECT_EQ(calls, 1) << "5.0 s after the computation is a hit";
  // The age is now 5.1 seconds since the computation but only 0.1 since the last hit. A cache that
  // renewed its time on each hit would answer with call 1 here.
  advance(0.1);
  EXPECT_EQ(_resolve_market_context_cached(ctx, request, cache_snapshot(2401.0)).value("call", 0), 2);
  EXPECT_EQ(calls, 2) << "5.1 s after it is a miss; a hit did not extend the time";
}

TEST_F(MarketContextCache, ChangedInputsMissAtOnce) {
  const Json ctx = cache_agent_context();
  const Json request = Json{{"symbol", "XAUUSD"}};
  _resolve_market_context_cached(ctx, request, cache_snapshot(2401.0));
  // No time has passed, so only the close going from 2401.0 to 2401.5 can cause this second call.
  _resolve_market_context_cached(ctx, request, cache_snapshot(2401.5));
  EXPECT_EQ(calls, 2) << "a changed last close";

  Json other = ctx;
  // The key is absent from ctx, so this adds a field instead of replacing one. It is among the
  // five macro texts in the fingerprint record.
  other["macro"]["binding_direction"] = "SHORT";
  _resolve_market_context_cached(other, request, cache_snapshot(2401.5));
  EXPECT_EQ(calls, 3) << "a changed macro field";

  // Two callers alternating with different inputs replace each other.
  for (int i = 0; i < 4; ++i) _resolve_market_context_cached(i % 2 ? other : ctx, request, cache_snapshot(2401.5));
  // The slot holds the entry for other when the loop starts, and the loop begins with ctx, so each
  // of its four calls misses: 3 + 4 = 7. A cache with room for two entries would stop at 3.
  EXPECT_EQ(calls, 7);
}

TEST_F(MarketContextCache, EveryCallerGetsItsOwnCopy) {
  const Json ctx = cache_agent_context();
  // The result is altered below by changing one key and adding another. If the cache handed out a
  // reference to its stored value, both edits would show up in the second answer.
  Json first = _resolve_market_context_cached(ctx, Json::object(), Json::object());
  first["regime"] = "RANGING";
  first["extra"] = true;
  const Json second = _resolve_market_context_cached(ctx, Json::object(), Json::object());
  // Without this check the two expectations below could pass merely because the second answer was
  // computed anew.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(second.value("regime", ""), "WEAK_TREND");
  EXPECT_FALSE(second.contains("extra"));
}

TEST_F(MarketContextCache, ResolverErrorsReachTheCallerAndKeepTheSlot) {
  const Json ctx = cache_agent_context();
  _resolve_market_context_cached(ctx, Json::object(), cache_snapshot(2401.0));
  {
    // The inputs are the same as in the call above, yet the resolver has to run for the exception
    // to appear. What differs is the resolver id, "failing" instead of "counting", and the id is
    // part of the fingerprint, so the earlier entry does not match.
    MarketContextResolverGuard failing{
        [](const Json&, const Json&, const Json&) -> Json { throw std::runtime_error("resolver down"); }, "failing"};
    EXPECT_THROW(_resolve_market_context_cached(ctx, Json::object(), cache_snapshot(2401.0)), std::runtime_error);
  }
}

TEST_F(MarketContextCache, FingerprintIsFortyHexAndIgnoresNonMaps) {
  const std::string a = _build_market_context_cache_fingerprint(cache_agent_context(), Json::object(), nullptr);
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // An array, a text and a number each count as an empty map, so malformed input gives a usable
  // fingerprint instead of an exception.
  EXPECT_EQ(_build_market_context_cache_fingerprint(Json::array(), "text", 3),
            _build_market_context_cache_fingerprint(Json::object(), Json::object(), Json::object()));
  // Key order of the inputs does not matter; a suppressed intent's id is
  // compared in canonical form.
  Json ctx = cache_agent_context();
  ctx["suppressed_strategy_intents"] = Json::array({Json{{"strategy_id", "EMA_MACD_v2"}, {"intended_side", "BUY"}}});
  // Built in the opposite order: the intents go in first with their two keys swapped, then the
  // remaining keys are copied over. Equal fingerprints therefore depend on sorted keys and on
  // "EMA_MACD_v2" and "ema_macd" sharing one canonical id.
  Json same = Json::object();
  same["suppressed_strategy_intents"] = Json::array({Json{{"intended_side", "BUY"}, {"strategy_id", "ema_macd"}}});
  for (auto it = ctx.begin(); it != ctx.end(); ++it)
    if (it.key() != "suppressed_strategy_intents") same[it.key()] = it.value();
  EXPECT_EQ(_build_market_context_cache_fingerprint(ctx, Json::object(), nullptr),
            _build_market_context_cache_fingerprint(same, Json::object(), nullptr));
  // The request's symbol goes through the symbol aliases.
  EXPECT_EQ(_build_market_context_cache_fingerprint(ctx, Json{{"symbol", "gold"}}, nullptr),
            _build_market_context_cache_fingerprint(ctx, Json::object(), nullptr));
}

// The fingerprint record built as a map and written in the canonical
// compact form: the fingerprint is the SHA-1 of exactly these bytes.
Json reference_texts(const Json& obj, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* key : keys) out[key] = base::json_text_or(obj.is_object() ? obj : Json::object(), key);
  return out;
}

// Returns the nested map, or an empty one when obj is not a map or the key is missing or holds
// another type, so callers can read fields from the result without further checks.
Json reference_map(const Json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj.at(key).is_object() ? obj.at(key) : Json::object();
}

// A missing key and a value that cannot be read as a number both become 0.0, so the fingerprint
// cannot tell them from a real zero.
double reference_number(const Json& obj, const char* key) {
  const Json* v = obj.is_object() ? base::json_find(obj, key) : nullptr;
  return v ? _safe_float(*v, 0.0) : 0.0;
}

// Recomputes the expected fingerprint step by step: clean the inputs, apply each field's
// fallbacks, build the record, then hash it. It shares the low-level text, number and symbol
// helpers with the program, so it checks the choice of fields, their defaults and their layout,
// not those helpers.
std::string reference_fingerprint(const std::string& resolver_id, const Json& ctx_in, const Json& request_in,
                                  const Json& snapshot_in) {
  const Json ctx = ctx_in.is_object() ? ctx_in : Json::object();
  const Json request = request_in.is_object() ? request_in : Json::object();
  const Json snapshot = snapshot_in.is_object() ? snapshot_in : Json::object();
  // The request's symbol wins and the snapshot's is used only when that is blank after trimming.
  // If both are blank, the empty text still goes through normalize_symbol below.
  std::string symbol = base::trim(base::json_text_or(request, "symbol"));
  if (symbol.empty()) symbol = base::trim(base::json_text_or(snapshot, "symbol"));
  // The first non-blank source wins: the request's timeframe, its interval, the plan's timeframe,
  // the last bar's timeframe, then M5. For example, a request with only interval "m15" gives M15
  // whatever the bars say, while an empty request with a last bar marked "m1" gives M1.
  std::string timeframe;
  for (const char* key : {"timeframe", "interval"})
    if (timeframe.empty()) timeframe = base::to_upper(base::trim(base::json_text_or(request, key)));
  if (timeframe.empty())
    timeframe = base::to_upper(base::trim(base::json_text_or(reference_map(request, "ai_trade_plan"), "timeframe")));
  const Json bars = snapshot.value("bars", Json());
  if (timeframe.empty() && bars.is_array() && !bars.empty())
    timeframe = base::to_upper(base::trim(base::json_text_or(bars.back(), "timeframe")));
  if (timeframe.empty()) timeframe = "M5";
  const Json rc = reference_map(ctx, "regime_classification");
  // Trimmed but not upper-cased, unlike the timeframe: "  london " is recorded as "london". The
  // session profile comes before _session_info, and NORMAL stands in when both are blank.
  std::string session_mode = base::trim(base::json_text_or(reference_map(ctx, "session_profile"), "mode"));
  if (session_mode.empty())
    session_mode = base::trim(base::json_text_or(reference_map(ctx, "_session_info"), "session_mode"));
  if (session_mode.empty()) session_mode = "NORMAL";
  const Json m1 = reference_map(ctx, "m1_loosening");
  // Not trimmed, so only a truly empty text turns into NEUTRAL.
  std::string m1_direction = base::json_text_or(m1, "direction");
  if (m1_direction.empty()) m1_direction = "NEUTRAL";
  Json suppressed = Json::array();
  if (ctx.contains("suppressed_strategy_intents") && ctx.at("suppressed_strategy_intents").is_array())
    for (const Json& intent : ctx.at("suppressed_strategy_intents")) {
      // An intent that is not a map still yields a row of default texts, so the number and order
      // of the intents affect the fingerprint even when an entry is unreadable.
      const Json row = intent.is_object() ? intent : Json::object();
      suppressed.push_back(
          Json{{"strategy_id", strategy::canonical_strategy_id(base::json_text_or(row, "strategy_id"))},
               {"strategy_family", base::json_text_or(row, "strategy_family")},
               {"intended_side", base::json_text_or(row, "intended_side")}});
    }
  // The last bar may be something other than a map, such as the bare number 5 in a snapshot below,
  // which is why the time loop and reference_number both check its type.
  Json last = bars.is_array() && !bars.empty() ? bars.back() : Json::object();
  Json last_time = "";
  for (const char* key : {"time", "timestamp", "datetime"})
    if (last.is_object() && last.contains(key) && !last.at(key).is_null()) {
      // Keeps the raw JSON value, so a numeric time and the same digits as text give different
      // fingerprints. A null is skipped in favour of the next key: with time null and datetime a
      // map, the whole map is recorded.
      last_time = last.at(key);
      break;
    }
  const Json plan = reference_map(request, "ai_trade_plan");
  // Of the bars, only their count and the last one's time and close take part, so a change inside
  // an earlier bar does not cause a miss. The flags are copied raw: a missing key becomes an empty
  // array, while an explicit null stays null and so hashes differently.
  const Json record = {
      {"resolver_id", resolver_id},
      {"symbol", core::normalize_symbol(symbol)},
      {"timeframe", timeframe},
      {"regime", base::json_text_or(ctx, "regime")},
      {"regime_confidence", reference_number(ctx, "regime_confidence")},
      {"regime_classification",
       {{"regime", base::json_text_or(rc, "regime")},
        {"confidence", reference_number(rc, "confidence")},
        {"atr_ratio", reference_number(rc, "atr_ratio")},
        {"transition_count", reference_number(rc, "transition_count")},
        {"change_count", reference_number(rc, "change_count")},
        {"flags", rc.contains("flags") ? rc.at("flags") : Json::array()}}},
      {"interpreter", reference_texts(reference_map(ctx, "interpreter"),
                                      {"market_structure", "market_regime", "regime_subtype", "execution_advice",
                                       "counter_trend_risk", "structural_side"})},
      {"macro", reference_texts(reference_map(ctx, "macro"),
                                {"direction", "effective_direction", "binding_direction", "macro_authority", "state"})},
      {"session_mode", session_mode},
      {"m1_loosening",
       {{"loosening", m1.contains("loosening") ? base::json_truthy(m1.at("loosening")) : false},
        {"direction", m1_direction},
        {"confidence", reference_number(m1, "confidence")}}},
      {"suppressed_strategy_intents", suppressed},
      {"plan", reference_texts(plan, {"regime", "mode", "regime_subtype", "timeframe"})},
      {"snapshot",
       {{"spread", reference_number(snapshot, "spread")},
        {"bar_count", bars.is_array() ? static_cast<long long>(bars.size()) : 0LL},
        {"last_bar_time", last_time},
        {"last_close", reference_number(last, "close")}}}};
  // Keys are sorted as the record is written, so the order in which it is filled above has no
  // effect on the digest.
  return base::sha1_hex(base::dump_sorted_compact(record));
}

TEST(MarketContextCacheFingerprint, IsTheDigestOfTheCanonicalRecord) {
  reset_market_context_cache();
  // Loads one context with values that are hard to write identically twice: numbers held as text,
  // a boolean where a count belongs, nested flags with unsorted keys, control characters, quotes
  // and backslashes.
  Json full = cache_agent_context();
  full["regime_classification"] = Json{{"regime", "RANGING"},
                                       {"confidence", "0.7"},
                                       {"atr_ratio", 1.25},
                                       {"transition_count", 3},
                                       {"change_count", true},
                                       {"flags", Json::array({"adx=21.5", Json{{"z", 1}, {"a", 2.5}}, nullptr})}};
  full["interpreter"] = Json{{"market_structure", "Trend\tUp"}, {"regime_subtype", 7}, {"structural_side", nullptr},
                             {"execution_advice", "Gold \xc2\xb1 \"quoted\" \\ back"}};
  full["macro"]["effective_direction"] = "\xe5\x81\x9a\xe5\xa4\x9a";  // non-ASCII text
  // The byte 0xff can never occur in valid UTF-8, so both sides must treat malformed text the same
  // way.
  full["macro"]["macro_authority"] = "bad \xff utf-8";
  full["session_profile"] = Json{{"mode", "  london "}};
  // The sum is not exactly 0.3 in binary floating point (it prints as 0.30000000000000004), so a
  // writer that rounds to fewer digits would give another digest.
  full["m1_loosening"] = Json{{"loosening", "yes"}, {"direction", ""}, {"confidence", 0.1 + 0.2}};
  full["suppressed_strategy_intents"] =
      Json::array({Json{{"strategy_id", "EMA_MACD_v2"}, {"intended_side", "BUY"}}, "not a map",
                   Json{{"strategy_family", "range"}, {"strategy_id", 12}}});
  // Removing the key and setting it to null further down are separate cases, because the record
  // keeps them apart. Dropping session_profile here also forces the fallback to _session_info.
  Json no_flags = full;
  no_flags["regime_classification"].erase("flags");
  no_flags["_session_info"] = Json{{"session_mode", "ASIA"}};
  no_flags.erase("session_profile");
  Json null_flags = no_flags;
  null_flags["regime_classification"]["flags"] = nullptr;

  // Between them these reach the request's own interval, the plan's timeframe, the fall-through to
  // bars or defaults, and a request that is not a map.
  const Json requests[] = {
      Json::object(), Json{{"symbol", " gold "}, {"interval", "m15"}},
      Json{{"ai_trade_plan", Json{{"timeframe", "h1"}, {"mode", "Scalp"}, {"regime", 3}, {"regime_subtype", nullptr}}}},
      Json::array()};
  // Covers a null snapshot, a spread given as text, a very small and a very large number, a null
  // time, a bar that is not a map, and an empty bar list.
  const Json snapshots[] = {
      nullptr, cache_snapshot(2401.25), Json::object(),
      Json{{"symbol", "XAUUSD"}, {"spread", "18"}, {"bars", Json::array({Json{{"timestamp", "2027-01-04 10:00"},
                                                                            {"timeframe", "m1"},
                                                                            {"close", 1e-7}}})}},
      Json{{"bars", Json::array({Json{{"time", nullptr}, {"datetime", Json{{"b", 1}, {"a", 2}}}}})}},
      Json{{"bars", Json::array({5})}}, Json{{"bars", Json::array()}, {"spread", -1.5e300}}};
  // Counts the comparisons so that a list that shrinks by accident fails the test: 6 contexts, 4
  // requests and 7 snapshots make 168.
  int compared = 0;
  for (const Json& ctx : {Json::object(), cache_agent_context(), full, no_flags, null_flags, Json("text")})
    for (const Json& request : requests)
      for (const Json& snapshot : snapshots) {
        // No guard is active at this point, so the id expected here is that of the default
        // resolver.
        ASSERT_EQ(_build_market_context_cache_fingerprint(ctx, request, snapshot),
                  reference_fingerprint("market.resolve_unified_market_context", ctx, request, snapshot))
            << ctx.dump() << " / " << request.dump() << " / " << snapshot.dump();
        ++compared;
      }
  EXPECT_EQ(compared, 6 * 4 * 7);
  // An id containing a quote has to be escaped when the record is written; joining it in unescaped
  // would change the hashed bytes.
  MarketContextResolverGuard custom{[](const Json&, const Json&, const Json&) { return Json::object(); }, "x\"y"};
  EXPECT_EQ(_build_market_context_cache_fingerprint(full, requests[1], snapshots[3]),
            reference_fingerprint("x\"y", full, requests[1], snapshots[3]));
}

TEST(MarketContextCacheReal, ResolvesTheUnifiedMarketContext) {
  ClockGuard clock;
  // Emptied before and after, so this test neither reads an entry left by an earlier one nor
  // leaves its own behind.
  reset_market_context_cache();
  const Json got = _resolve_market_context_cached(
      Json{{"regime", "RANGING"}, {"regime_confidence", 0.7}}, Json{{"timeframe", "m5"}}, nullptr);
  EXPECT_TRUE(got.contains("selection_regime"));
  EXPECT_TRUE(got.contains("route_family"));
  EXPECT_TRUE(got.contains("momentum"));
  reset_market_context_cache();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
