#include "market/session_analyzer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "core/learning_store.hpp"
#include "core/trading_types.hpp"
#include "market/bar_source.hpp"
#include "market/correlation_engine.hpp"
#include "market/session_scoring.hpp"

namespace pelmora::market {

namespace {

constexpr std::string_view kNoQuoteNoBars = "无法获取实时报价且无历史K线";
constexpr std::string_view kCryptoProfile = "24x7 crypto market — no session-based analysis available";

double analyzer_round(double x, int digits) { return base::round_half_even(x, digits); }


// The trend labels whose classification may override the session aggregate.
bool analyzer_trend_label(Regime r) {
  return r == Regime::strong_trend || r == Regime::weak_trend || r == Regime::stealth_trend;
}

bool is_full_direction(MarketDirection d) { return d == MarketDirection::bullish || d == MarketDirection::bearish; }

// The text of a field, `fallback` when missing or not a text.
std::string analyzer_text(const Json& j, const char* key, std::string_view fallback) {
  if (!j.is_object()) return std::string(fallback);
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// A flag that is true only when the field holds the boolean true.
bool analyzer_flag(const Json& j, const char* key) {
  const Json* v = j.is_object() ? base::json_find(j, key) : nullptr;
  return v && v->is_boolean() && v->get<bool>();
}

double analyzer_number(const Json& j, const char* key, double fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}

Json crypto_short_form() {
  return Json{{"sessions", Json::object()},
              {"current_session", "CRYPTO_24_7"},
              {"dominant_session", "CRYPTO_24_7"},
              {"overall_technical_score", 0.0},
              {"overall_direction", "NEUTRAL"},
              {"market_profile", kCryptoProfile}};
}

Json session_placeholder(SessionKey key, bool active) {
  const SessionInfo& info = session_info(key);
  return Json{{"session", info.key}, {"name", info.name},         {"direction", "NEUTRAL"},
              {"score", 0.0},        {"bar_count", 0},           {"is_active", active},
              {"data_quality", "insufficient"}};
}

// The last close of the bar list, when it is a positive number.
std::optional<double> analyzer_last_close(const Json& bars) {
  if (!bars.is_array() || bars.empty()) return std::nullopt;
  const Json& last = bars.back();
  const double c = analyzer_number(last, "close", 0.0);
  if (std::isfinite(c) && c > 0.0) return c;
  return std::nullopt;
}

// The profile of a reading: the current analysis's, else the reading's
// current profile, else the NORMAL one.
Json reading_profile(const Json& analysis) {
  const Json* current = base::json_find(analysis, "current_analysis");
  if (current && current->is_object()) {
    const Json* p = base::json_find(*current, "session_profile");
    if (p && p->is_object()) return *p;
  }
  const Json* p = base::json_find(analysis, "current_session_profile");
  if (p && p->is_object()) return *p;
  return SessionProfile{}.to_json();
}

// A number as the reading stores it, in the form the messages show it.
std::string analyzer_number_text(double x) { return base::py_repr(Json(x)); }

}  // namespace

SessionInputs gather_session_inputs() {
  SessionInputs in;
  // The tick never waits for the public feed: the last answer it gave.
  in.quote = core::recent_live_bid_ask();
  // The snapshot's bars go straight into the typed form the reading scores;
  // any other road of the advisor's answers as maps.
  std::optional<indicators::Bars> typed;
  try {
    typed = bar_source()->read_m5_snapshot_bars(200, "");
  } catch (const std::exception&) {
    typed.reset();  // get_ea_bars reads the advisor and logs its failure
  }
  if (typed && !typed->empty()) in.usable_bars = std::move(typed);
  else in.bars = get_ea_bars(200);
  try {
    in.macro_correlation = compute_correlation_signal();
  } catch (const std::exception& e) {
    // Documented: the reading goes on without the correlation signal.
    base::log_warning_once(std::string("[session_analyzer] correlation signal failed: ") + e.what());
    in.macro_correlation = nullptr;
  }
  return in;
}

MarketDirection overall_session_direction(double mean, std::span<const MarketDirection> primaries) {
  int bullish = 0, bearish = 0;
  for (auto d : primaries) {
    if (d == MarketDirection::bullish) ++bullish;
    if (d == MarketDirection::bearish) ++bearish;
  }
  if (mean >= 2.0) return MarketDirection::bullish;
  if (mean <= -2.0) return MarketDirection::bearish;
  if (mean >= 0.8) return MarketDirection::slightly_bullish;
  if (mean <= -0.8) return MarketDirection::slightly_bearish;
  if (bearish > 0 && bullish == 0 && mean <= -0.3) return MarketDirection::slightly_bearish;
  if (bullish > 0 && bearish == 0 && mean >= 0.3) return MarketDirection::slightly_bullish;
  return MarketDirection::neutral;
}

RegimeOverride apply_regime_override(MarketDirection overall, const RegimeClassification& regime) {
  RegimeOverride out;
  out.direction = overall;
  if (regime.confidence >= 0.7 && analyzer_trend_label(regime.regime)) {
    std::optional<std::string> value;
    for (const auto& flag : regime.flags) {
      constexpr std::string_view kPrefix = "direction=";
      if (flag.size() >= kPrefix.size() && std::string_view(flag).substr(0, kPrefix.size()) == kPrefix)
        value = base::to_upper(flag.substr(kPrefix.size()));
    }
    const auto flagged = value ? market_direction_from_text(*value) : std::nullopt;
    if (flagged && is_full_direction(*flagged) && *flagged != overall && !is_full_direction(overall)) {
      out.direction = *flagged;
      out.reason = "regime=" + std::string(to_text(regime.regime)) +
                   "(conf=" + std::to_string(static_cast<long long>(std::llround(regime.confidence * 100.0))) +
                   "%) overrides session_aggregate=" + std::string(to_text(overall));
    }
  } else if (regime.confidence >= 0.5 && (regime.regime == Regime::transition || regime.regime == Regime::extreme ||
                                          regime.regime == Regime::fake_trend)) {
    out.direction = MarketDirection::neutral;
    out.reason = "regime=" + std::string(to_text(regime.regime)) + " forces NEUTRAL";
  }
  return out;
}

namespace {

// The historical bias of a session and its note; NEUTRAL without a note for
// a session the table does not name.
struct SessionBias {
  std::string_view bias, note;
};
SessionBias session_bias_of(std::string_view session_key) {
  struct Row {
    std::string_view key;
    SessionBias bias;
  };
  static constexpr std::array<Row, 5> kBiases{{
      {"ASIA", {"NEUTRAL", "低波动，观望为主"}},
      {"LONDON", {"BULLISH", "伦敦开盘推动方向"}},
      {"NEW_YORK", {"BULLISH", "美国数据前后波动大"}},
      {"ASIA_LONDON_OVERLAP", {"NEUTRAL", "亚欧交接，震荡"}},
      {"LONDON_NY_OVERLAP", {"BULLISH", "最重要时段，趋势最强"}},
  }};
  for (const auto& row : kBiases)
    if (row.key == session_key) return row.bias;
  return {"NEUTRAL", ""};
}

}  // namespace

Json get_session_bias(std::string_view session_key) {
  const SessionBias b = session_bias_of(session_key);
  return Json{{"bias", b.bias}, {"note", b.note}};
}

namespace {

// The part of a reading made from the bars and the current session alone:
// every session scored and the regime of the whole window.
struct KeptSessionScore;
struct SessionScoring {
  // Every session of the table in its order: its kept score (the reading
  // makes its records from them) and whether it is the current one.
  struct Session {
    const SessionInfo* info = nullptr;
    SessionKey key = SessionKey::asia;
    bool active = false;
    std::shared_ptr<const KeptSessionScore> scored;
  };
  std::vector<Session> sessions;
  // The current session's score, held by its entry in `sessions`.
  const SessionScore* current_score = nullptr;
  std::vector<MarketDirection> primary_dirs;
  double primary_sum = 0.0;
  RegimeClassification regime;
  Json regime_detail = Json::object();
};

// Bit for bit: a bar matches only one whose every field would read the
// same (a NaN time matches the same NaN, 0.0 never matches -0.0).
bool same_value(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
bool same_value(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_value(*a, *b));
}
bool same_bar(const indicators::Bar& a, const indicators::Bar& b) {
  return same_value(a.time, b.time) && same_value(a.open, b.open) && same_value(a.high, b.high) &&
         same_value(a.low, b.low) && same_value(a.close, b.close) && same_value(a.tick_volume, b.tick_volume);
}

// Compared from the newest bar back: bar lists of two readings differ
// mostly in the forming bar, which this sees first.
bool same_bars(const indicators::Bars& a, const indicators::Bars& b) {
  return a.size() == b.size() && std::equal(a.rbegin(), a.rend(), b.rbegin(), same_bar);
}

// One session's score and record (without `is_active`), kept for the very
// window and thresholds it was made from: a moved forming bar changes the
// windows of the sessions it falls in (and of those that take the whole
// series), and the others are not scored again.
struct KeptSessionScore {
  SessionKey key = SessionKey::asia;
  indicators::Bars window;
  SessionProfileThresholds thresholds;
  std::optional<SessionScore> score;
  Json record;
};

// Whether two sessions score one window alike but for their names: the
// session's own regime reads the session only through its ADX multiplier,
// and a profile that reads no thresholds is NORMAL whatever the session.
bool sessions_score_alike(SessionKey a, SessionKey b) {
  if (a == b) return true;
  return !session_profile_reads_thresholds(a) && !session_profile_reads_thresholds(b) &&
         regime_session_argument(a) == regime_session_argument(b);
}

// The record fields that name the session (its key, name and historical
// bias); every other field is the score's.
void name_session_record(Json& record, const SessionInfo& info) {
  const SessionBias bias = session_bias_of(info.key);
  record["session"] = info.key;
  record["name"] = info.name;
  record["hist_bias"] = bias.bias;
  record["hist_note"] = bias.note;
}

// One kept score per session of the table (a bounded set).
struct KeptSessionScores {
  std::mutex mu;
  std::array<std::shared_ptr<const KeptSessionScore>, std::tuple_size_v<std::decay_t<decltype(session_table())>>>
      by_session;
};
KeptSessionScores& kept_session_scores() {
  static KeptSessionScores kept;
  return kept;
}

// Whether the kept window holds, bit for bit, the bars at `at` of `bars`
// (compared from the newest back, as same_bars does).
bool same_window(const indicators::Bars& kept, const indicators::Bars& bars, std::span<const std::size_t> at) {
  if (kept.size() != at.size()) return false;
  for (std::size_t i = at.size(); i-- > 0;)
    if (!same_bar(kept[i], bars[at[i]])) return false;
  return true;
}

// Where every session's window lies in a bar list. The windows follow the
// bars' times alone (their UTC hours and how many there are): the times of
// the last list sorted are kept with them, compared bit for bit, so a moving
// forming bar (whose time stays) finds them sorted, and a new bar, a removed
// one or any changed time sorts the list afresh. One list is kept.
struct SessionWindowsAt {
  std::vector<double> times;
  std::array<std::vector<std::size_t>, std::tuple_size_v<std::decay_t<decltype(session_table())>>> at;
};

bool same_times(const std::vector<double>& kept, const indicators::Bars& bars) {
  if (kept.size() != bars.size()) return false;
  for (std::size_t i = bars.size(); i-- > 0;)
    if (!same_value(kept[i], bars[i].time)) return false;
  return true;
}

std::shared_ptr<const SessionWindowsAt> session_windows_at(const indicators::Bars& bars) {
  static std::mutex mu;
  static std::shared_ptr<const SessionWindowsAt> kept;
  {
    std::lock_guard lk(mu);
    if (kept && same_times(kept->times, bars)) return kept;
  }
  auto made = std::make_shared<SessionWindowsAt>();
  made->times.reserve(bars.size());
  for (const indicators::Bar& b : bars) made->times.push_back(b.time);
  const std::vector<int> hours = bar_utc_hours(bars);
  for (std::size_t slot = 0; slot < made->at.size(); ++slot)
    made->at[slot] = session_window_positions(bars.size(), static_cast<SessionKey>(slot), hours);
  std::shared_ptr<const SessionWindowsAt> out = std::move(made);
  std::shared_ptr<const SessionWindowsAt> dropped;  // freed outside the lock
  std::lock_guard lk(mu);
  dropped = std::exchange(kept, out);
  return out;
}

std::shared_ptr<const KeptSessionScore> session_score_of(std::size_t slot, const SessionInfo& info, SessionKey key,
                                                         const indicators::Bars& bars, std::span<const std::size_t> at,
                                                         const SessionProfileThresholds& thresholds) {
  // The window is compared where the bars lie, and gathered only to be
  // scored.
  KeptSessionScores& kept = kept_session_scores();
  // Sessions without enough bars of their own all score the last bars of
  // the series: a session that scores alike takes the score another one
  // made of the very same window (and thresholds), under its own name.
  std::shared_ptr<const KeptSessionScore> alike;
  {
    std::lock_guard lk(kept.mu);
    const auto& found = kept.by_session[slot];
    if (found && found->key == key && found->thresholds == thresholds && same_window(found->window, bars, at))
      return found;
    for (const auto& other : kept.by_session)
      if (other && sessions_score_alike(other->key, key) && other->thresholds == thresholds &&
          same_window(other->window, bars, at)) {
        alike = other;
        break;
      }
  }
  indicators::Bars window;
  window.reserve(at.size());
  for (const std::size_t i : at) window.push_back(bars[i]);
  auto made = std::make_shared<KeptSessionScore>();
  made->key = key;
  if (alike) {
    made->score = alike->score;
    if (made->score) {
      made->score->session = key;
      made->record = alike->record;
      name_session_record(made->record, info);
    }
  } else {
    made->score = analyze_session_window(window, key, thresholds);
    if (made->score) {
      // The record holds the market readings; the kept score is read only
      // for its numbers.
      made->record = made->score->take_json();
      const SessionBias bias = session_bias_of(info.key);
      made->record["hist_bias"] = bias.bias;
      made->record["hist_note"] = bias.note;
    }
  }
  made->window = std::move(window);
  made->thresholds = thresholds;
  std::shared_ptr<const KeptSessionScore> out = std::move(made);
  std::shared_ptr<const KeptSessionScore> dropped;  // freed outside the lock
  std::lock_guard lk(kept.mu);
  dropped = std::exchange(kept.by_session[slot], out);
  return out;
}

SessionScoring score_sessions(const indicators::Bars& bars, SessionKey current,
                              const SessionProfileThresholds& thresholds) {
  SessionScoring out;
  // 7. Every session of the table.
  std::size_t slot = 0;
  const std::shared_ptr<const SessionWindowsAt> windows = session_windows_at(bars);
  for (const SessionInfo& info : session_table()) {
    const SessionKey key = static_cast<SessionKey>(slot);  // the table is in the keys' order
    const bool active = key == current;
    const bool primary = std::find(kPrimarySessions.begin(), kPrimarySessions.end(), key) != kPrimarySessions.end();
    // The thresholds only where the profile reads them: the other sessions'
    // scores never depend on them.
    const std::shared_ptr<const KeptSessionScore> scored =
        session_score_of(slot, info, key, bars, windows->at[slot],
                         session_profile_reads_thresholds(key) ? thresholds : SessionProfileThresholds{});
    ++slot;
    const std::optional<SessionScore>& s = scored->score;
    out.sessions.push_back(SessionScoring::Session{&info, key, active, scored});
    if (!s) {
      if (primary) out.primary_dirs.push_back(MarketDirection::neutral);
      continue;
    }
    if (active) out.current_score = &*s;
    if (primary) {
      out.primary_sum += s->score;
      out.primary_dirs.push_back(s->direction);
    }
  }

  // 10. The regime of the whole window for the current session. A session
  // that scored the whole series asked the very same classification (the
  // sessions without bars of their own always do).
  try {
    out.regime = classify_regime(bars, regime_session_argument(current));
    out.regime_detail = out.regime.to_json();
  } catch (const std::exception& e) {
    // Documented: the reading goes on with an unknown regime.
    base::log_warning_once(std::string("[session_analyzer] regime classification failed: ") + e.what());
    out.regime = RegimeClassification{};
    out.regime_detail = Json::object();
  }
  return out;
}

std::atomic<std::uint64_t> g_session_scorings{0};

// Readings outside a tick (the macro refresh, the tools) and the tick's
// readings for another symbol often see the bars the last scoring saw: it
// serves again for the very same bars, current session and interpreter
// subtype (the regime reading carries the subtype), and for nothing else.
std::shared_ptr<const SessionScoring> scored_sessions(const indicators::Bars& bars, SessionKey current) {
  static std::mutex mu;
  static indicators::Bars kept_bars;
  static SessionKey kept_session = SessionKey::asia;
  static std::optional<std::string> kept_subtype;
  static SessionProfileThresholds kept_thresholds;
  static std::shared_ptr<const SessionScoring> kept;
  const std::optional<std::string> subtype = interpreter_regime_subtype();
  // The learning store's thresholds judge the Asian profiles: a calibration
  // that moved one is a new input.
  const SessionProfileThresholds thresholds = session_profile_thresholds();
  {
    std::lock_guard lk(mu);
    if (kept && kept_session == current && kept_subtype == subtype && kept_thresholds == thresholds &&
        same_bars(bars, kept_bars))
      return kept;
  }
  std::shared_ptr<const SessionScoring> fresh;
  fresh = std::make_shared<const SessionScoring>(score_sessions(bars, current, thresholds));
  g_session_scorings.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const SessionScoring> dropped;  // freed outside the lock
  std::lock_guard lk(mu);
  // A subtype published while the scoring ran: the scoring is not kept
  // under the subtype read before it.
  if (fresh->regime.llm_subtype != subtype) {
    dropped = std::exchange(kept, nullptr);
    return fresh;
  }
  kept_bars = bars;
  kept_session = current;
  kept_subtype = subtype;
  kept_thresholds = thresholds;
  dropped = std::exchange(kept, fresh);
  return fresh;
}

// A kept session record with `is_active` appended: its members are copied
// into a map made one member longer, so appending the flag moves none of them.
Json record_with_activity(const Json& kept, bool active) {
  const Json::object_t& from = kept.get_ref<const Json::object_t&>();
  Json out = Json::object();
  Json::object_t& to = out.get_ref<Json::object_t&>();
  to.reserve(from.size() + 1);
  for (const auto& member : from) to.emplace_back(member.first, member.second);
  to.emplace_back("is_active", active);
  return out;
}

}  // namespace

Json session_analysis_from(const SessionInputs& inputs, std::string_view symbol) {
  // 2. A crypto symbol has no sessions to read.
  if (!symbol.empty() && get_current_session(symbol) == SessionKey::crypto_24_7) return crypto_short_form();

  const Json& raw_bars = inputs.bars.is_array() ? inputs.bars : Json::array();
  const bool typed = inputs.usable_bars.has_value();
  const bool has_bid = inputs.quote.has_value();
  // 3. Neither a quote nor bars.
  if (!has_bid && (typed ? inputs.usable_bars->empty() : raw_bars.empty()))
    return Json{{"error", kNoQuoteNoBars}, {"sessions", Json::object()}};

  // 4. The quote, else the last close.
  double bid = 0.0, ask = 0.0;
  std::optional<double> last_close;
  if (!has_bid) {
    if (!typed) last_close = analyzer_last_close(raw_bars);
    else if (const double c = inputs.usable_bars->back().close; std::isfinite(c) && c > 0.0) last_close = c;
  }
  if (has_bid) {
    bid = inputs.quote->first;
    ask = inputs.quote->second;
  } else if (last_close) {
    bid = *last_close;
    ask = *last_close * 1.0001;
  }

  // 6. The current session.
  const SessionKey current = get_current_session(symbol);
  const indicators::Bars made_bars = typed ? indicators::Bars() : usable_session_bars(raw_bars);
  const indicators::Bars& bars = typed ? *inputs.usable_bars : made_bars;
  const std::shared_ptr<const SessionScoring> scored = scored_sessions(bars, current);
  // The sessions' records, each written once into the reading. The maps of
  // the reading are built member by member: their keys are distinct (the
  // table's sessions; a kept record has no `is_active` of its own).
  Json all = Json::object();
  Json current_analysis = Json::object();
  Json::object_t& all_map = all.get_ref<Json::object_t&>();
  all_map.reserve(scored->sessions.size());
  for (const SessionScoring::Session& session : scored->sessions) {
    if (!session.scored->score) {
      all_map.emplace_back(std::string(session.info->key), session_placeholder(session.key, session.active));
      continue;
    }
    Json record = record_with_activity(session.scored->record, session.active);
    if (session.active) current_analysis = record;
    all_map.emplace_back(std::string(session.info->key), std::move(record));
  }
  const SessionScore* const current_score = scored->current_score;
  const std::vector<MarketDirection>& primary_dirs = scored->primary_dirs;
  const double primary_sum = scored->primary_sum;
  const RegimeClassification& regime = scored->regime;
  const Json& regime_detail = scored->regime_detail;

  // 8, 9. The overall direction of the primary sessions.
  const double mean = primary_dirs.empty() ? 0.0 : primary_sum / static_cast<double>(primary_dirs.size());
  const MarketDirection overall = overall_session_direction(mean, primary_dirs);
  int n_bull = 0, n_bear = 0;
  for (auto d : primary_dirs) {
    if (d == MarketDirection::bullish) ++n_bull;
    if (d == MarketDirection::bearish) ++n_bear;
  }

  // 11. The regime's say.
  const RegimeOverride ov = apply_regime_override(overall, regime);

  // 12. The record.
  const SessionInfo& cur_info = session_info(current);
  Json out = Json::object();
  Json::object_t& m = out.get_ref<Json::object_t&>();
  m.reserve(19);
  m.emplace_back("timestamp", base::fmt_utc_z(base::now()));
  m.emplace_back("bid", bid);
  m.emplace_back("ask", ask);
  m.emplace_back("spread", analyzer_round((ask - bid) * 100.0, 1));
  m.emplace_back("current_session", cur_info.key);
  m.emplace_back("current_session_name", cur_info.name);
  m.emplace_back("overall_direction", to_text(overall));
  m.emplace_back("overall_score", analyzer_round(mean, 2));
  m.emplace_back("regime_aware_direction", to_text(ov.direction));
  m.emplace_back("regime_override_reason", ov.reason);
  Json count = Json::object();
  Json::object_t& count_map = count.get_ref<Json::object_t&>();
  count_map.reserve(3);
  count_map.emplace_back("bullish", n_bull);
  count_map.emplace_back("neutral", static_cast<int>(primary_dirs.size()) - n_bull - n_bear);
  count_map.emplace_back("bearish", n_bear);
  m.emplace_back("session_count", std::move(count));
  m.emplace_back("confidence_adj_for_signal", analyzer_round(current_score ? current_score->confidence_adj : 0.0, 3));
  m.emplace_back("current_session_profile",
                 current_score ? current_score->session_profile.to_json() : SessionProfile{}.to_json());
  m.emplace_back("current_analysis", std::move(current_analysis));
  m.emplace_back("all_sessions", std::move(all));
  m.emplace_back("bars_used", static_cast<long long>(bars.size()));
  m.emplace_back("macro_correlation", inputs.macro_correlation);
  m.emplace_back("regime", to_text(regime.regime));
  m.emplace_back("regime_detail", regime_detail);
  return out;
}

std::uint64_t session_scorings() { return g_session_scorings.load(std::memory_order_relaxed); }

namespace {

// The tick's reading on this thread (see SessionReadingTick). The readings
// are shared: a reader that only looks at one takes it without a copy.
struct TickReadings {
  int depth = 0;
  std::optional<SessionInputs> inputs;
  std::vector<std::pair<std::string, std::shared_ptr<const Json>>> by_symbol;
};
thread_local TickReadings t_tick_readings;

// The tick's reading for `symbol` (made at its first call); only inside a tick.
const std::shared_ptr<const Json>& tick_reading(TickReadings& tick, std::string_view symbol) {
  for (const auto& [kept_symbol, reading] : tick.by_symbol)
    if (kept_symbol == symbol) return reading;
  if (!tick.inputs) tick.inputs = gather_session_inputs();
  auto made = std::make_shared<const Json>(session_analysis_from(*tick.inputs, symbol));
  return tick.by_symbol.emplace_back(std::string(symbol), std::move(made)).second;
}

bool crypto_symbol(std::string_view symbol) {
  return !symbol.empty() && get_current_session(symbol) == SessionKey::crypto_24_7;
}

}  // namespace

Json read_session_analysis(std::string_view symbol) {
  // 2 before 1: a crypto symbol needs neither quote nor bars.
  if (crypto_symbol(symbol)) return crypto_short_form();
  TickReadings& tick = t_tick_readings;
  if (tick.depth == 0) return session_analysis_from(gather_session_inputs(), symbol);
  return *tick_reading(tick, symbol);
}

std::shared_ptr<const Json> read_session_analysis_shared(std::string_view symbol) {
  if (crypto_symbol(symbol)) return std::make_shared<const Json>(crypto_short_form());
  TickReadings& tick = t_tick_readings;
  if (tick.depth == 0) return std::make_shared<const Json>(session_analysis_from(gather_session_inputs(), symbol));
  return tick_reading(tick, symbol);
}

SessionReadingTick::SessionReadingTick() : outermost_(t_tick_readings.depth == 0) { ++t_tick_readings.depth; }

SessionReadingTick::~SessionReadingTick() {
  --t_tick_readings.depth;
  if (!outermost_) return;
  t_tick_readings.inputs.reset();
  t_tick_readings.by_symbol.clear();
}

Json session_strategy_recommendation(const Json& analysis) {
  if (analysis.is_object() && analysis.contains("error"))
    return Json{{"action", to_text(Action::hold)}, {"reason", analysis["error"]}};
  const Json* overall_j = base::json_find(analysis, "overall_direction");
  if (!overall_j || !overall_j->is_string())
    throw SessionAnalysisError("a session reading without overall_direction");
  const std::string overall = overall_j->get<std::string>();
  const Json current_analysis = analysis.is_object() && analysis.contains("current_analysis") &&
                                        analysis["current_analysis"].is_object()
                                    ? analysis["current_analysis"]
                                    : Json::object();
  const std::string current = analyzer_text(current_analysis, "direction", "NEUTRAL");
  const double rsi = analyzer_number(current_analysis, "rsi", 50.0);
  const std::string ema_bias = analyzer_text(current_analysis, "ema_bias", "NEUTRAL");
  const Json profile = reading_profile(analysis);
  const std::string mode = analyzer_text(profile, "mode", "NORMAL");
  const bool blocked = analyzer_flag(profile, "block_new_positions");

  // 1. The base recommendation.
  std::string rec, reason;
  double bonus = 0.0;
  if (overall == "BULLISH" && current == "BULLISH") {
    rec = "PREFER_LONG", reason = "多时段共振看涨", bonus = 0.05;
  } else if (overall == "BEARISH" && current == "BEARISH") {
    rec = "PREFER_SHORT", reason = "多时段共振看跌", bonus = 0.05;
  } else if (overall == "NEUTRAL" || current == "NEUTRAL") {
    rec = "CAUTIOUS", reason = "方向不明，缩小仓位", bonus = -0.05;
  } else if (overall == "SLIGHTLY_BULLISH") {
    rec = "LONG_WITH_CAUTION", reason = "轻微看涨，控制仓位", bonus = 0.0;
  } else if (overall == "SLIGHTLY_BEARISH") {
    rec = "SHORT_WITH_CAUTION", reason = "轻微看跌，控制仓位", bonus = 0.0;
  } else {
    rec = to_text(Action::hold), reason = "方向冲突，观望", bonus = -0.1;
  }

  // 2. Do not chase an extreme RSI.
  if (rsi > 70.0 && (rec == "PREFER_LONG" || rec == "LONG_WITH_CAUTION")) {
    rec = "AVOID_LONG", reason = "RSI超买(" + analyzer_number_text(rsi) + ")，不追多", bonus = -0.1;
  } else if (rsi < 30.0 && (rec == "PREFER_SHORT" || rec == "SHORT_WITH_CAUTION")) {
    rec = "AVOID_SHORT", reason = "RSI超卖(" + analyzer_number_text(rsi) + ")，不追空", bonus = -0.1;
  }

  // 3. The session profile.
  if (blocked) {
    rec = "AVOID";
    reason = mode + "：" + mode + "模式，禁止新开仓";
    bonus = std::min(bonus, -0.12);
  } else if (mode == "ASIA_DEFENSIVE") {
    if (rec == "PREFER_LONG") rec = "LONG_WITH_CAUTION";
    else if (rec == "PREFER_SHORT") rec = "SHORT_WITH_CAUTION";
    else if (rec != to_text(Action::hold) && rec != "AVOID_LONG" && rec != "AVOID_SHORT") rec = "CAUTIOUS";
    reason = mode + "：波动不足但未失真，只允许轻仓防守";
    bonus = std::min(bonus, -0.04);
  } else if (mode == "ASIA_TREND" && (current == "BULLISH" || current == "BEARISH")) {
    if (rec == "CAUTIOUS" || rec == to_text(Action::hold)) {
      rec = current == "BULLISH" ? "LONG_WITH_CAUTION" : "SHORT_WITH_CAUTION";
      reason = mode + "：亚盘顺向结构成立，可轻仓限价跟随";
    }
    bonus = std::max(bonus, 0.01);
  }

  Json out = Json::object();
  out["recommendation"] = rec;
  out["reason"] = reason;
  out["conf_bonus"] = bonus;
  out["overall_direction"] = overall;
  out["current_direction"] = current;
  out["score"] = analysis.contains("overall_score") ? analysis["overall_score"] : Json(0.0);
  out["rsi"] = rsi;
  out["ema_bias"] = ema_bias;
  out["session_mode"] = mode;
  out["session_profile"] = profile;
  out["risk_multiplier"] = analyzer_number(profile, "risk_multiplier", 1.0);
  out["entry_style"] = analyzer_text(profile, "entry_style", "MARKET");
  return out;
}

TechnicalDirection technical_direction(const Json& analysis) {
  TechnicalDirection t;
  t.label = base::json_upper_or(analysis, "overall_direction");
  const std::optional<MarketDirection> d = market_direction_from_text(t.label);
  const bool up = d == MarketDirection::bullish || d == MarketDirection::slightly_bullish;
  const bool down = d == MarketDirection::bearish || d == MarketDirection::slightly_bearish;
  t.side = up ? "LONG" : down ? "SHORT" : "NEUTRAL";
  const Json* score = base::json_find(analysis, "overall_score");
  const std::optional<double> x = score ? base::json_to_number(*score, false) : std::nullopt;
  t.score = (x && std::isfinite(*x)) ? *x : 0.0;
  return t;
}

std::pair<std::string, Json> technical_trend_of(const Json& analysis) {
  const TechnicalDirection t = technical_direction(analysis);
  if (!analysis.is_object() || analysis.contains("error") || t.label.empty()) {
    const Json* error = base::json_find(analysis, "error");
    return {"NEUTRAL", Json{{"engine", "session_analysis"},
                            {"direction", "NEUTRAL"},
                            {"reason", "no_session_reading"},
                            {"error", error ? *error : Json("no overall direction")},
                            {"probability", 0.5}}};
  }
  const base::SysTime now = base::now();
  return {t.side, Json{{"engine", "session_analysis"},
                       {"direction", t.side},
                       {"label", t.label},
                       {"score", t.score},
                       {"regime_aware_direction", analyzer_text(analysis, "regime_aware_direction", "")},
                       {"current_session", analyzer_text(analysis, "current_session", "")},
                       {"bars_used", analysis.value("bars_used", Json(0))},
                       {"updated", base::fmt_local_iso(now) + "Z"},
                       {"updated_ts", base::to_epoch(now)}}};
}

Json market_structure_from(const Json& analysis) {
  if (!analysis.is_object() || analysis.contains("error")) return Json::object();
  const Json* cur_j = base::json_find(analysis, "current_analysis");
  if (!cur_j || !cur_j->is_object()) return Json::object();
  const Json& cur = *cur_j;
  const Json profile = reading_profile(analysis);
  const std::string mode = analyzer_text(profile, "mode", "NORMAL");
  const bool blocked = analyzer_flag(profile, "block_new_positions");
  const double r = analyzer_number(profile, "risk_multiplier", 1.0);
  const double adx = analyzer_number(cur, "adx", 25.0);
  const double rsi = analyzer_number(cur, "rsi", 50.0);
  const std::string overall = analyzer_text(analysis, "overall_direction", "NEUTRAL");
  const std::string current = analyzer_text(cur, "direction", "NEUTRAL");
  const std::string session = analyzer_text(analysis, "current_session", "");

  // 2. The market structure.
  static constexpr std::array<std::string_view, 8> kStructures{"EXTREME",    "RANGING",     "FAKE_TREND",
                                                               "TRANSITION", "WEAK_TREND",  "STRONG_TREND",
                                                               "STEALTH_TREND", "VOLATILITY_SPIKE"};
  std::string structure = analyzer_text(analysis, "regime", "");
  if (std::find(kStructures.begin(), kStructures.end(), structure) == kStructures.end())
    structure = adx >= 25.0 ? "WEAK_TREND" : (adx >= 18.0 ? "RANGING" : "TRANSITION");

  // 3. The dominant direction.
  std::string dominant = "MIXED";
  if (overall == current && (overall == "BULLISH" || overall == "BEARISH")) dominant = overall;
  else if (overall == "SLIGHTLY_BULLISH" && (current == "BULLISH" || current == "NEUTRAL")) dominant = "BULLISH";
  else if (overall == "SLIGHTLY_BEARISH" && (current == "BEARISH" || current == "NEUTRAL")) dominant = "BEARISH";

  // 4. The execution advice.
  std::string advice = "ALLOW_FOLLOW";
  if (blocked) advice = "AVOID";
  else if (rsi > 75.0 || rsi < 25.0) advice = "CAUTION";
  else if (mode == "ASIA_DEFENSIVE") advice = "REDUCE_ONLY";

  // 5. The multipliers.
  double buy = 0.8, sell = 0.8;
  if (dominant == "BULLISH") buy = 1.0, sell = 0.6;
  else if (dominant == "BEARISH") buy = 0.6, sell = 1.0;
  buy = analyzer_round(buy * r, 4);
  sell = analyzer_round(sell * r, 4);

  // 6. The entry timing.
  std::string timing = "WAIT_CLEAR_SIGNAL";
  if (advice == "AVOID") timing = "AVOID";
  else if (mode == "ASIA_NOISE" || mode == "ASIA_DEFENSIVE") timing = "LIMIT_ONLY";
  else if (structure == "WEAK_TREND" && adx >= 25.0)
    timing = (dominant == "BULLISH" && rsi < 60.0) || (dominant == "BEARISH" && rsi > 40.0) ? "MARKET_OK"
                                                                                             : "WAIT_PULLBACK";
  else if (structure == "RANGING") timing = rsi < 35.0 || rsi > 65.0 ? "MARKET_OK" : "WAIT_CLEAR_SIGNAL";
  else if (session == "LONDON_NY_OVERLAP" && adx >= 20.0) timing = "MARKET_OK";

  // 7. Side, continuation and counter-trend risk.
  Json out = Json::object();
  out["market_structure"] = structure;
  out["entry_timing_hint"] = timing;
  out["regime_subtype"] = session + "_" + mode;
  out["dominant_direction"] = dominant;
  out["execution_advice"] = advice;
  out["buy_multiplier"] = buy;
  out["sell_multiplier"] = sell;
  out["structural_side"] = dominant == "BULLISH"   ? to_text(Side::buy)
                           : dominant == "BEARISH" ? to_text(Side::sell)
                                                   : std::string_view();
  out["continuation_bias"] = dominant == "MIXED" ? "NEUTRAL" : dominant;
  out["counter_trend_risk"] = mode == "ASIA_NOISE" ? "HIGH" : "LOW";
  out["current_session"] = session;
  out["session_mode"] = mode;
  out["adx"] = analyzer_round(adx, 2);
  out["rsi"] = analyzer_round(rsi, 1);
  out["reason"] = "session:" + session + " structure:" + structure + " direction:" + dominant + " advice:" + advice;
  out["timestamp"] = base::now_epoch_s();
  return out;
}

Json export_market_structure() {
  try {
    // Only a few fields of the reading are read: it is looked at, not copied.
    const std::shared_ptr<const Json> reading = context_services().shared_session_analysis("");
    if (!reading) return Json::object();  // as for a reading that is no map
    return market_structure_from(*reading);
  } catch (const std::exception& e) {
    // Documented: no usable reading gives the empty record.
    base::log_warning_once(std::string("[session_analyzer] structure export failed: ") + e.what());
    return Json::object();
  }
}

Json SessionContextServices::analyze_all_sessions(std::string_view symbol) { return read_session_analysis(symbol); }

std::shared_ptr<const Json> SessionContextServices::shared_session_analysis(std::string_view symbol) {
  return read_session_analysis_shared(symbol);
}

Json SessionContextServices::get_strategy_recommendation(const Json& analysis) {
  return session_strategy_recommendation(analysis);
}

std::string session_report_text(const Json& analysis, const Json& recommendation) {
  std::ostringstream out;
  out << "=== 多时段市场分析 ===\n";
  if (analysis.contains("error")) {
    out << "错误: " << analyzer_text(analysis, "error", "") << "\n";
    return out.str();
  }
  out << "当前时段: " << analyzer_text(analysis, "current_session_name", "") << " ("
      << analyzer_text(analysis, "current_session", "") << ")\n";
  out << "综合方向: " << analyzer_text(analysis, "overall_direction", "NEUTRAL") << " (评分 "
      << analyzer_number_text(analyzer_number(analysis, "overall_score", 0.0)) << ")\n";
  if (const Json* c = base::json_find(analysis, "session_count"); c && c->is_object())
    out << "时段统计: 看涨 " << analyzer_number(*c, "bullish", 0.0) << " / 中性 " << analyzer_number(*c, "neutral", 0.0)
        << " / 看跌 " << analyzer_number(*c, "bearish", 0.0) << "\n";
  out << "策略建议: " << analyzer_text(recommendation, "recommendation", analyzer_text(recommendation, "action", ""))
      << " — " << analyzer_text(recommendation, "reason", "") << "\n";
  out << "置信度加成: " << analyzer_number_text(analyzer_number(recommendation, "conf_bonus", 0.0))
      << "  RSI: " << analyzer_number_text(analyzer_number(recommendation, "rsi", 50.0))
      << "  EMA: " << analyzer_text(recommendation, "ema_bias", "NEUTRAL") << "\n";
  out << "\n";
  if (const Json* all = base::json_find(analysis, "all_sessions"); all && all->is_object()) {
    for (const auto& [key, s] : all->items()) {
      out << "  " << analyzer_text(s, "name", key) << " [" << key << "] " << analyzer_text(s, "direction", "NEUTRAL")
          << " score=" << analyzer_number_text(analyzer_number(s, "score", 0.0))
          << " bars=" << static_cast<long long>(analyzer_number(s, "bar_count", 0.0));
      if (s.contains("rsi")) out << " rsi=" << analyzer_number_text(analyzer_number(s, "rsi", 50.0));
      if (s.contains("adx")) out << " adx=" << analyzer_number_text(analyzer_number(s, "adx", 25.0));
      if (analyzer_flag(s, "is_active")) out << " ◀";
      out << "\n";
    }
  }
  return out.str();
}

int session_analyzer_tool_main(const std::vector<std::string>& args) {
  (void)args;
  const Json analysis = read_session_analysis("");
  const Json rec = session_strategy_recommendation(analysis);
  std::cout << session_report_text(analysis, rec) << std::flush;
  return analysis.contains("error") ? 1 : 0;
}

}  // namespace pelmora::market
