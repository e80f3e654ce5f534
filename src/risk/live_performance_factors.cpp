/*
 * Scores closed trades by session, regime, strategy, interpreter and entry combination, and turns
 * the scores into a multiplier, a bias and a possible block for a new signal. Loading serves the
 * stored artifact while it is young enough; otherwise a refresh reads the ledger, normalises the
 * rows, judges the buckets and writes the artifact. The profile builder looks buckets up by labels
 * it derives from the signal, so its label rules must stay in step with those for trade records or
 * lookups miss. A mutex-guarded memo spares rereading an unchanged ledger that has no usable
 * close.
 */
#include "risk/live_performance_factors.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_memory.hpp"
#include "core/trading_types.hpp"

namespace pelmora::risk {

namespace {

namespace lpf = live_performance_factors;

double lpf_round(double x, int digits) { return base::round_half_even(x, digits); }

// The first value among `keys` of `obj` whose text, trimmed, is not empty.
std::string lpf_first_text(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* v = base::json_find(obj, key);
    if (!v) continue;
    std::string t = base::trim(base::json_text(*v));
    if (!t.empty()) return t;
  }
  return {};
}

// The fallback is a static object, not a temporary, so callers can bind the result to a reference
// and keep it.
const Json& lpf_map_or_empty(const Json* v) {
  static const Json empty = Json::object();
  return v && v->is_object() ? *v : empty;
}

// The result may point into `obj`, which therefore has to outlive it.
const Json& lpf_field_map(const Json& obj, std::string_view key) { return lpf_map_or_empty(base::json_find(obj, key)); }

// A count from a stored map; one no count can reach reads as 0.
long long lpf_count(const Json& obj, std::string_view key) {
  const double d = base::json_num(obj, key, 0.0);
  // The range is checked before the cast, because converting NaN or an oversized double to an
  // integer is undefined.
  return std::isfinite(d) && std::fabs(d) < 1e15 ? static_cast<long long>(d) : 0;
}

// Used for stored trades and for new signals alike, so the part order must be the same for both.
// An example is "s1|TRENDING|LONDON_NY_OVERLAP|MARKET|BUY".
std::string lpf_entry_key(const std::string& strategy, const std::string& regime, const std::string& session,
                          const std::string& style, const std::string& side) {
  return strategy + "|" + regime + "|" + session + "|" + style + "|" + side;
}

// A row without a text action is not an opening, so the refresh keeps it as a candidate close.
bool lpf_is_opening_row(const Json& row) {
  const Json* action = base::json_find(row, "action");
  if (!action || !action->is_string()) return false;
  return action_from_text(base::trim(action->get<std::string>())) == Action::open;
}

// One usable trade as the statistics read it.
struct LpfTrade {
  double ts = 0.0;
  double pnl = 0.0;
};

// Without losses the ratio has no finite value, so any profit reads as 99.0, which clears the
// profit factor bar for a "favor" verdict.
double lpf_profit_factor(double gross_profit, double gross_loss) {
  if (gross_loss > 0.0) return lpf_round(gross_profit / gross_loss, 4);
  return gross_profit > 0.0 ? 99.0 : 0.0;
}

// Mean over sample standard deviation (divisor n - 1), per trade and not scaled to a year. Results
// of 1 and 3 have mean 2 and variance 2, giving 1.4142. Fewer than two trades, or identical ones,
// give 0.
double lpf_sharpe(const std::vector<double>& pnls) {
  const std::size_t n = pnls.size();
  if (n < 2) return 0.0;
  double mean = 0.0;
  for (double p : pnls) mean += p;
  mean /= static_cast<double>(n);
  double var = 0.0;
  for (double p : pnls) var += (p - mean) * (p - mean);
  var /= static_cast<double>(n - 1);
  if (!(var > 0.0)) return 0.0;
  return lpf_round(mean / std::sqrt(var), 4);
}

std::string lpf_pf_wr(double pf, double wr) {
  return "pf=" + base::format_fixed(pf, 2) + "|wr=" + base::format_fixed(wr, 1);
}

// Statistics of one bucket; `trades` in ledger order.
Json lpf_bucket_stats(std::string_view category, const std::string& name, std::vector<LpfTrade> trades) {
  // The loss streak below needs time order. Trades whose time could not be read carry 0 and sort
  // to the front as the oldest; equal times keep ledger order.
  std::stable_sort(trades.begin(), trades.end(), [](const LpfTrade& a, const LpfTrade& b) { return a.ts < b.ts; });
  const long long n = static_cast<long long>(trades.size());
  long long wins = 0, losses = 0, breakeven = 0;
  double total = 0.0, gross_profit = 0.0, gross_loss = 0.0;
  std::vector<double> pnls;
  for (const auto& t : trades) {
    pnls.push_back(t.pnl);
    total += t.pnl;
    if (t.pnl > 0) {
      ++wins;
      gross_profit += t.pnl;
    } else if (t.pnl < 0) {
      ++losses;
      gross_loss += -t.pnl;
    } else {
      ++breakeven;
    }
  }
  long long streak = 0;
  // Counts back from the newest trade and stops at the first that is not a loss, break-even
  // included: -5, 3, -2, -1 gives 2.
  for (auto it = trades.rbegin(); it != trades.rend() && it->pnl < 0; ++it) ++streak;
  const double win_rate = n > 0 ? lpf_round(100.0 * static_cast<double>(wins) / static_cast<double>(n), 2) : 0.0;
  const double total_pnl = lpf_round(total, 2);
  const double pf = lpf_profit_factor(gross_profit, gross_loss);
  // The verdict is based on the rounded figures, so the numbers stored in the bucket are the ones
  // its decision was made from.
  Json verdict = lpf::bucket_verdict(category, n, win_rate, pf, total_pnl, streak);
  Json s = Json::object();
  s["name"] = name;
  s["trades"] = n;
  s["sample_size"] = n;
  s["wins"] = wins;
  s["losses"] = losses;
  s["breakeven"] = breakeven;
  s["win_rate_pct"] = win_rate;
  // Divides the already rounded total, so it agrees with the total_pnl shown beside it.
  s["avg_pnl"] = n > 0 ? lpf_round(total_pnl / static_cast<double>(n), 2) : 0.0;
  s["total_pnl"] = total_pnl;
  s["profit_factor"] = pf;
  s["recent_loss_streak"] = streak;
  s["sharpe"] = lpf_sharpe(pnls);
  s["usable"] = n >= kMinBucketTrades;
  // Merges the verdict's keys into the bucket; none of them shares a name with a statistic set
  // above.
  for (auto it = verdict.begin(); it != verdict.end(); ++it) s[it.key()] = it.value();
  return s;
}

// The five groups: key of the normalised record each one is keyed by.
struct LpfGroup {
  std::string_view category;
  std::string_view key;
};
// The category serves as the result key, as the argument that selects the verdict's strictness,
// and as the name the profile builder looks up, so a renamed category must change in all of these.
constexpr LpfGroup kLpfGroups[] = {{"session", "_session"},
                                   {"regime", "_regime"},
                                   {"strategy", "_strategy_id"},
                                   {"interpreter", "_interpreter"},
                                   {"entry", "_entry_key"}};

Json lpf_group(std::string_view category, std::string_view key, const std::vector<Json>& usable) {
  // Two parallel lists: members[i] holds the trades of the bucket named order[i], with names in
  // order of first appearance.
  std::vector<std::string> order;
  std::vector<std::vector<LpfTrade>> members;
  for (const auto& rec : usable) {
    std::string name = base::trim(base::json_str(rec, key));
    // A blank name joins no bucket of this group, though the trade still counts in the summary.
    if (name.empty()) continue;
    auto it = std::find(order.begin(), order.end(), name);
    std::size_t idx = static_cast<std::size_t>(it - order.begin());
    if (it == order.end()) {
      order.push_back(name);
      members.emplace_back();
    }
    members[idx].push_back({base::json_num(rec, "_ts"), base::json_num(rec, "_pnl")});
  }
  Json group = Json::object();
  for (std::size_t i = 0; i < order.size(); ++i) group[order[i]] = lpf_bucket_stats(category, order[i], members[i]);
  return group;
}

Json lpf_pretrade_row(const Json& b) {
  return Json{{"name", b["name"]},
              {"trades", b["trades"]},
              {"win_rate_pct", b["win_rate_pct"]},
              {"profit_factor", b["profit_factor"]},
              {"live_multiplier", b["live_multiplier"]},
              {"reason", b["reason"]}};
}

// The blocked and weak lists of one group, each at most 6 rows; the full
// counts come back through the two counters.
std::pair<Json, Json> lpf_pretrade_lists(const Json& group, long long& blocked_count, long long& weak_count) {
  // The pointers refer to buckets inside `group`, which stays unchanged until the rows have been
  // copied out.
  std::vector<const Json*> blocked, weak;
  for (const auto& b : group) {
    // Buckets still warming up are left out of both lists and both counts.
    if (!base::json_bool(b, "usable")) continue;
    if (base::json_bool(b, "block"))
      blocked.push_back(&b);
    else if (base::json_num(b, "live_multiplier", 1.0) < 1.0)
      weak.push_back(&b);
  }
  // Worst first, so the cut to 6 keeps the weakest: lowest profit factor, then lowest win rate,
  // then the larger number of trades as the stronger evidence.
  std::stable_sort(blocked.begin(), blocked.end(), [](const Json* a, const Json* b) {
    const double pa = base::json_num(*a, "profit_factor"), pb = base::json_num(*b, "profit_factor");
    if (pa != pb) return pa < pb;
    const double wa = base::json_num(*a, "win_rate_pct"), wb = base::json_num(*b, "win_rate_pct");
    if (wa != wb) return wa < wb;
    return base::json_int(*a, "trades") > base::json_int(*b, "trades");
  });
  // Ordered by the strongest reduction first, then by profit factor and win rate.
  std::stable_sort(weak.begin(), weak.end(), [](const Json* a, const Json* b) {
    const double ma = base::json_num(*a, "live_multiplier"), mb = base::json_num(*b, "live_multiplier");
    if (ma != mb) return ma < mb;
    const double pa = base::json_num(*a, "profit_factor"), pb = base::json_num(*b, "profit_factor");
    if (pa != pb) return pa < pb;
    return base::json_num(*a, "win_rate_pct") < base::json_num(*b, "win_rate_pct");
  });
  blocked_count = static_cast<long long>(blocked.size());
  weak_count = static_cast<long long>(weak.size());
  Json bl = Json::array(), wl = Json::array();
  for (std::size_t i = 0; i < blocked.size() && i < 6; ++i) bl.push_back(lpf_pretrade_row(*blocked[i]));
  for (std::size_t i = 0; i < weak.size() && i < 6; ++i) wl.push_back(lpf_pretrade_row(*weak[i]));
  return {bl, wl};
}

// Works in the order the records arrive and does not sort by time as the buckets do, so the
// streaks and the last-five sum depend on ledger order.
Json lpf_summary(const std::vector<Json>& usable) {
  long long wins = 0, losses = 0, run = 0, max_run = 0;
  double total = 0.0, win_sum = 0.0, loss_sum = 0.0;
  std::vector<double> pnls;
  for (const auto& rec : usable) {
    const double p = base::json_num(rec, "_pnl");
    pnls.push_back(p);
    total += p;
    if (p > 0) {
      ++wins;
      win_sum += p;
    } else if (p < 0) {
      ++losses;
      loss_sum += -p;
    }
    // A break-even trade ends the run too. After the loop `run` holds the streak still open at the
    // last record, while max_run holds the longest seen.
    run = p < 0 ? run + 1 : 0;
    max_run = std::max(max_run, run);
  }
  const long long n = static_cast<long long>(usable.size());
  double recent5 = 0.0;
  // The size test comes before the subtraction because the unsigned value would wrap with fewer
  // than five trades.
  for (std::size_t i = pnls.size() > 5 ? pnls.size() - 5 : 0; i < pnls.size(); ++i) recent5 += pnls[i];
  // win_rate_30 is a fraction such as 0.6, whereas the buckets hold a percentage such as 60.0.
  // avg_loss is a positive amount.
  return Json{{"total_trades", n},
              {"wins", wins},
              {"losses", losses},
              {"win_rate_30", n > 0 ? lpf_round(static_cast<double>(wins) / static_cast<double>(n), 4) : 0.0},
              {"avg_win", wins > 0 ? lpf_round(win_sum / static_cast<double>(wins), 2) : 0.0},
              {"avg_loss", losses > 0 ? lpf_round(loss_sum / static_cast<double>(losses), 2) : 0.0},
              {"profit_factor", lpf_profit_factor(win_sum, loss_sum)},
              {"sharpe_30", lpf_sharpe(pnls)},
              {"recent_pnl_5", lpf_round(recent5, 2)},
              {"consecutive_losses_now", run},
              {"max_consecutive_losses", max_run},
              {"total_pnl", lpf_round(total, 2)}};
}

// Sets the full shape up front, so an answer that ends early with an error still has every group
// as an empty map.
Json lpf_skeleton(const std::string& now_text) {
  Json r = Json::object();
  r["available"] = false;
  r["error"] = nullptr;
  r["updated_at"] = now_text;
  r["last_updated"] = nullptr;
  r["factors"] = Json::object();
  r["summary"] = Json::object();
  r["quality"] = Json::object();
  for (const auto& g : kLpfGroups) r[std::string(g.category)] = Json::object();
  r["pretrade"] = Json::object();
  return r;
}

// The ledger read for a refresh, with the path and identity it was read
// under (absent identity: the file was not there or could not be seen).
struct LpfLedgerRead {
  std::vector<Json> rows;
  std::filesystem::path path;
  std::optional<base::FileIdentity> identity;
};

LpfLedgerRead lpf_read_ledger() {
  LpfLedgerRead read;
  try {
    const core::TradingMemory memory = core::TradingMemory::from_environment();
    read.path = memory.trading_ledger();
    // Probed before the rows are read: if the ledger grows in between, the stored identity is the
    // older one and the memo will not match the new file.
    read.identity = base::probe_file(read.path).identity;
    read.rows = memory.query_trades(std::nullopt, kLookbackDays);
  } catch (const std::exception& e) {
    // A ledger that cannot be read counts as empty: the factors then report
    // NO_TRADE_DATA and every profile stays neutral.
    base::log_warning_once(std::string("[performance_factors] trading ledger unreadable: ") + e.what());
    // Clearing the identity keeps a failed read from being remembered as a ledger without trades.
    read.identity.reset();
  }
  return read;
}

// The last answer without a usable close, by the ledger it was read from: a
// ledger that holds no usable close holds none while it stays the same file
// (closes only leave the window as days pass), so an unchanged ledger is not
// read again on every poll and refresh.
struct LpfNoUsableMemo {
  std::mutex mu;
  std::filesystem::path path;
  std::optional<base::FileIdentity> identity;
  Json result;
};

LpfNoUsableMemo& lpf_no_usable_memo() {
  static LpfNoUsableMemo memo;
  return memo;
}

// The remembered answer when the ledger is still the file it was given for.
std::optional<Json> lpf_remembered_no_usable() {
  std::filesystem::path path;
  try {
    // The ledger's path alone: the folders are made when the ledger is read.
    path = core::TradingMemoryPaths::from_environment().ledger_dir / "trading_ledger.ndjson";
  } catch (const std::exception&) {
    return std::nullopt;  // the refresh reads and reports the failure itself
  }
  const base::FileProbe probe = base::probe_file(path);
  // A ledger that was only just modified is read again, since its identity is not yet taken as
  // proof of unchanged content.
  if (!probe.identity || !base::identity_settled(*probe.identity)) return std::nullopt;
  LpfNoUsableMemo& memo = lpf_no_usable_memo();
  std::lock_guard lock(memo.mu);
  // The path is compared as well, because it is resolved from the environment on each call and may
  // name another ledger.
  if (memo.path != path || memo.identity != probe.identity) return std::nullopt;
  return memo.result;
}

void lpf_remember_no_usable(const LpfLedgerRead& read, const Json& result) {
  LpfNoUsableMemo& memo = lpf_no_usable_memo();
  std::lock_guard lock(memo.mu);
  memo.path = read.path;
  // An absent identity effectively empties the memo, since the lookup accepts only a file it can
  // identify.
  memo.identity = read.identity;
  memo.result = result;
}

}  // namespace

namespace live_performance_factors {

// Folds synonyms into one label so that their trades share a bucket: "weak_trend" and " Trending "
// both give TRENDING. A label outside the lists passes through in upper case as its own bucket.
std::string normalize_regime_label(std::string_view value) {
  std::string s = base::to_upper(base::trim(value));
  if (s.empty()) return "UNKNOWN";
  if (s == "TREND" || s == "TRENDING" || s == "WEAK_TREND" || s == "STRONG_TREND") return "TRENDING";
  if (s == "RANGE" || s == "RANGING" || s == "SIDEWAYS" || s == "LOW_VOLATILITY") return "RANGING";
  if (s == "MIXED" || s == "UNCERTAIN" || s == "TRANSITION") return "TRANSITION";
  return s;
}

std::string normalize_session_label(std::string_view value) {
  std::string s = base::to_upper(base::trim(value));
  if (s.empty()) return "UNKNOWN";
  // Separators are unified before the matching, so "New York", "new-york" and "NEW_YORK" come out
  // alike.
  for (char& c : s)
    if (c == '-' || c == ' ' || c == '\t') c = '_';
  auto has = [&](std::string_view part) { return s.find(part) != std::string::npos; };
  // Tested first, so a label that names Asia, London and New York together counts as the Asia and
  // London overlap.
  if (has("ASIA") && has("LONDON")) return "ASIA_LONDON_OVERLAP";
  if (has("LONDON") && (has("NEW_YORK") || has("NY"))) return "LONDON_NY_OVERLAP";
  if (s == "NEWYORK" || s == "NEW_YORK" || s == "NEWYORKSESSION") return "NEW_YORK";
  return s;
}

// Returns a copy of the row with derived fields added under a leading underscore; the original
// fields stay as they were. A row that is not a map is treated as empty and comes out incomplete.
Json normalize_trade_record(const Json& row) {
  Json rec = row.is_object() ? row : Json::object();
  const Json& ind = lpf_field_map(rec, "indicators");

  // Stays 0 when no time can be read. Only the first non-blank field is tried: if closed_at holds
  // unreadable text, exit_ts is not consulted.
  double ts = 0.0;
  if (std::string t = lpf_first_text(rec, {"closed_at", "exit_ts", "ts"}); !t.empty())
    if (auto parsed = base::parse_iso(t, /*naive_is_local=*/true)) ts = base::to_epoch(*parsed);

  double pnl = 0.0;
  // The presence of the key decides, not its value: a row with a null pnl does not fall back to
  // realized_pnl.
  const Json* pv = rec.contains("pnl") ? base::json_find(rec, "pnl") : base::json_find(rec, "realized_pnl");
  // Anything that does not give a finite number leaves the result at 0, which the statistics count
  // as break-even.
  if (pv)
    if (auto v = base::json_to_number(*pv, false); v && std::isfinite(*v)) pnl = *v;

  std::string strategy = base::to_lower(lpf_first_text(rec, {"strategy_id", "selected_strategy_id", "strategy"}));
  if (strategy.empty()) strategy = "unknown";
  std::string session =
      normalize_session_label(lpf_first_text(rec, {"session", "session_name", "session_bucket", "session_mode"}));
  std::string regime_text = lpf_first_text(rec, {"regime", "selection_regime"});
  // The indicators are asked only when the row itself names no regime, so a value recorded on the
  // trade takes precedence.
  if (regime_text.empty()) regime_text = lpf_first_text(ind, {"regime", "market_structure"});
  std::string regime = normalize_regime_label(regime_text);
  std::string interp = lpf_first_text(rec, {"entry_timing_hint", "execution_advice", "interpreter_label"});
  if (interp.empty()) interp = lpf_first_text(ind, {"entry_timing_hint", "execution_advice"});
  interp = interp.empty() ? "UNKNOWN" : base::to_upper(interp);
  std::string style = lpf_first_text(rec, {"entry_style", "order_type", "entry_mode"});
  style = style.empty() ? "MARKET" : base::to_upper(style);
  std::string side = base::to_upper(lpf_first_text(rec, {"side"}));
  if (side.empty()) side = "UNKNOWN";

  std::string reasons;
  // The blank after each text keeps neighbouring fields from joining into a word that neither
  // contains.
  for (auto key : {"reason", "close_reason", "done_reason", "source", "status_reason", "reconcile_reason"}) {
    if (const Json* v = base::json_find(rec, key)) reasons += base::json_text(*v) + " ";
  }
  reasons = base::to_upper(reasons);
  bool recovered = false;
  // Matches parts of words, so "recovered_position" is caught by RECOVER. Such rows are kept out
  // of the statistics and only counted.
  for (auto word : {"GHOST", "RECOVER", "REPAIR", "RECONCILIATION_STATE_ONLY"})
    if (reasons.find(word) != std::string::npos) recovered = true;
  // Only strategy, session and regime are required. A trade without a side stays usable and gets
  // an entry key ending in "|UNKNOWN".
  const bool incomplete = strategy == "unknown" || session == "UNKNOWN" || regime == "UNKNOWN";

  rec["_ts"] = ts;
  rec["_pnl"] = pnl;
  rec["_strategy_id"] = strategy;
  rec["_session"] = session;
  rec["_regime"] = regime;
  rec["_interpreter"] = interp;
  rec["_entry_style"] = style;
  rec["_side"] = side;
  rec["_entry_key"] = lpf_entry_key(strategy, regime, session, style, side);
  rec["_recovered"] = recovered;
  rec["_incomplete"] = incomplete;
  rec["_usable"] = !recovered && !incomplete;
  return rec;
}

// The tests run from most to least severe and the first match decides, so their order is part of
// the rule. A bucket with profit factor 1.5 and a 60% win rate is still downweighted when its last
// three trades lost.
Json bucket_verdict(std::string_view category, long long trades, double win_rate_pct, double profit_factor,
                    double total_pnl, long long loss_streak) {
  // Only the strategy and entry categories can block, and their adjustments are larger; session,
  // regime and interpreter go no further than a downweight.
  const bool own = category == "strategy" || category == "entry";
  auto verdict = [](std::string_view decision, double mult, double bias, std::string reason) {
    return Json{{"decision", decision},
                {"block", decision == "block"},
                {"live_multiplier", mult},
                {"confidence_bias", bias},
                {"reason", std::move(reason)}};
  };
  const std::string streak = "|loss_streak=" + std::to_string(loss_streak);
  const std::string count = "|trades=" + std::to_string(trades);
  // Too few trades give a neutral verdict whatever the results, so a couple of early losses cannot
  // block a strategy.
  if (trades < kMinBucketTrades)
    return verdict("neutral", 1.0, 0.0, "warmup:" + std::to_string(trades) + "<" + std::to_string(kMinBucketTrades));
  // A profit factor of 0.55 or less is enough by itself. Otherwise all four other conditions must
  // hold, as with 7 trades, one win (14.29%), a negative total and a streak of 3.
  if (own && (profit_factor <= 0.55 || (trades >= 6 && win_rate_pct < 28.0 && total_pnl < 0 && loss_streak >= 3)))
    return verdict("block", 0.25, -0.12, lpf_pf_wr(profit_factor, win_rate_pct) + streak + count);
  // One of these three conditions suffices. A strategy then gets 0.55 and -0.06, a session 0.72
  // and -0.03.
  if (profit_factor <= 0.8 || loss_streak >= 3 || (trades >= 8 && win_rate_pct < 40.0 && total_pnl < 0))
    return verdict("downweight", own ? 0.55 : 0.72, own ? -0.06 : -0.03, lpf_pf_wr(profit_factor, win_rate_pct) + streak);
  // Here all three conditions are needed, and the increase is far smaller than the cuts above.
  if (profit_factor >= 1.35 && win_rate_pct >= 60.0 && total_pnl > 0)
    return verdict("favor", own ? 1.06 : 1.03, own ? 0.03 : 0.01, lpf_pf_wr(profit_factor, win_rate_pct) + count);
  return verdict("neutral", 1.0, 0.0, "stable:" + std::to_string(trades));
}

}  // namespace live_performance_factors

std::filesystem::path performance_factors_path() {
  std::filesystem::path dir;
  try {
    dir = core::get_logs_dir();
  } catch (const std::exception& e) {
    // The documented fallback: a `logs` folder at the program's own root.
    base::log_warning_once(std::string("[performance_factors] logs folder unavailable: ") + e.what());
    dir = core::code_root() / "logs";
    std::error_code ec;
    // The error code is not examined here; if the folder cannot be made, the later write of the
    // artifact fails and reports it.
    std::filesystem::create_directories(dir, ec);
  }
  return dir / "performance_factors.json";
}

// The flag has no effect here; whether the stored artifact is fresh enough is decided in
// load_live_performance_factors.
Json refresh_live_performance_factors(bool /*force_refresh*/) {
  const std::string now_text = base::fmt_iso_utc(base::now());
  if (std::optional<Json> remembered = lpf_remembered_no_usable()) {
    (*remembered)["updated_at"] = now_text;
    // Only the time is renewed. This path neither reads the ledger nor writes the artifact.
    return std::move(*remembered);
  }
  Json result = lpf_skeleton(now_text);
  try {
    const LpfLedgerRead ledger = lpf_read_ledger();
    std::vector<Json> records;
    for (const auto& row : ledger.rows) {
      // Everything that is not an opening goes on to normalisation, which then marks what can be
      // used.
      if (!row.is_object() || lpf_is_opening_row(row)) continue;
      records.push_back(lpf::normalize_trade_record(row));
    }
    // Returns before the write, so an artifact from an earlier refresh stays on disk. The same
    // holds for the return without usable trades.
    if (records.empty()) {
      result["error"] = "NO_TRADE_DATA";
      lpf_remember_no_usable(ledger, result);
      return result;
    }
    std::vector<Json> usable;
    long long incomplete = 0, recovered = 0;
    // The flags are read before the record is moved away. A record that is both incomplete and
    // recovered counts in both totals.
    for (auto& rec : records) {
      if (base::json_bool(rec, "_incomplete")) ++incomplete;
      if (base::json_bool(rec, "_recovered")) ++recovered;
      if (base::json_bool(rec, "_usable")) usable.push_back(std::move(rec));
    }
    if (usable.empty()) {
      result["error"] = "NO_USABLE_CLOSE_TRADES";
      result["quality"] = Json{{"ready", false},
                               {"usable_trade_count", 0},
                               {"min_bucket_trades", kMinBucketTrades},
                               {"excluded_incomplete_count", incomplete},
                               {"excluded_recovered_count", recovered}};
      lpf_remember_no_usable(ledger, result);
      return result;
    }
    Json summary = lpf_summary(usable);
    result["factors"] = summary;
    result["summary"] = summary;
    for (const auto& g : kLpfGroups) result[std::string(g.category)] = lpf_group(g.category, g.key, usable);
    long long blocked_s = 0, weak_s = 0, blocked_e = 0, weak_e = 0;
    // Only the strategy and entry groups get these lists. The counters receive the full totals,
    // which go into `quality` below.
    auto [bs, ws] = lpf_pretrade_lists(result["strategy"], blocked_s, weak_s);
    auto [be, we] = lpf_pretrade_lists(result["entry"], blocked_e, weak_e);
    result["pretrade"] =
        Json{{"blocked_strategies", bs}, {"weak_strategies", ws}, {"blocked_entries", be}, {"weak_entries", we}};
    const long long n = static_cast<long long>(usable.size());
    // Measures all usable trades together, so it can be true while each single bucket is still
    // warming up.
    result["quality"] = Json{{"ready", n >= kMinBucketTrades},
                             {"usable_trade_count", n},
                             {"min_bucket_trades", kMinBucketTrades},
                             {"excluded_incomplete_count", incomplete},
                             {"excluded_recovered_count", recovered},
                             {"blocked_strategy_count", blocked_s},
                             {"weak_strategy_count", weak_s},
                             {"blocked_entry_count", blocked_e},
                             {"weak_entry_count", weak_e}};
    // Set before the write, so when writing fails the caller still gets the complete figures, with
    // the failure in `error`.
    result["available"] = true;
    result["updated_at"] = now_text;
    result["last_updated"] = now_text;
    if (!base::atomic_write_text(performance_factors_path(), base::dump_pretty(result, 2, /*ascii=*/true)))
      throw std::runtime_error("cannot write " + performance_factors_path().string());
  } catch (const std::exception& e) {
    // Documented: a refresh never raises; the failure travels in `error`
    // with the result as far as it was built.
    result["error"] = e.what();
  }
  return result;
}

// An artifact that is missing, is not a map, or has no readable updated_at is treated like an
// expired one and leads to a refresh.
Json load_live_performance_factors(bool force_refresh) {
  if (!force_refresh) {
    auto read = base::read_bounded_json(performance_factors_path());
    if (read.value && read.value->is_object()) {
      if (auto t = base::parse_iso(base::json_str(*read.value, "updated_at"))) {
        const double age = base::now_epoch() - base::to_epoch(*t);
        if (age <= kArtifactTtlSec) return *read.value;
      }
    }
  }
  return refresh_live_performance_factors(true);
}

// Matches a signal against the five groups and combines the buckets found. With empty factors the
// outcome is neutral: multiplier 1.0, bias 0, no block.
Json build_pretrade_performance_profile(const Json& signal, const Json& context, const Json& performance_factors) {
  const Json& sig = signal.is_object() ? signal : lpf_map_or_empty(nullptr);
  const Json* payload_ptr = base::json_find(sig, "payload");
  // Accepts a signal that wraps its fields in a payload as well as one that carries them directly.
  const Json& payload = payload_ptr && payload_ptr->is_object() ? *payload_ptr : sig;
  const Json& ctx = context.is_object() ? context : lpf_map_or_empty(nullptr);
  const Json& factors = performance_factors.is_object() ? performance_factors : lpf_map_or_empty(nullptr);
  const Json& market = lpf_field_map(ctx, "market_context");
  const Json& session_info = lpf_field_map(ctx, "session_info");
  const Json& interpreter = lpf_field_map(ctx, "interpreter");
  const Json& indicators = lpf_field_map(payload, "indicators");

  std::string strategy = lpf_first_text(payload, {"strategy_id", "_selected_strategy"});
  if (strategy.empty()) strategy = lpf_first_text(ctx, {"selected_strategy", "selected_strategy_id"});
  strategy = strategy.empty() ? "unknown" : base::to_lower(strategy);

  // Falls back step by step from the signal to the context, and to the signal's indicators last,
  // so the most specific source wins. The label is normalised once, after the choice.
  std::string regime = lpf_first_text(payload, {"regime", "selection_regime"});
  if (regime.empty()) regime = lpf_first_text(ctx, {"selection_regime"});
  if (regime.empty()) regime = lpf_first_text(market, {"regime"});
  if (regime.empty()) regime = lpf_first_text(indicators, {"regime", "market_structure"});
  regime = lpf::normalize_regime_label(regime);

  std::string session = lpf_first_text(payload, {"session", "session_name"});
  if (session.empty()) session = lpf_first_text(session_info, {"session_name", "session"});
  if (session.empty()) session = lpf_first_text(interpreter, {"session_name"});
  if (session.empty()) session = lpf_first_text(market, {"session_name", "session_mode"});
  session = lpf::normalize_session_label(session);

  std::string interp = lpf_first_text(payload, {"entry_timing_hint", "execution_advice"});
  if (interp.empty()) interp = lpf_first_text(interpreter, {"entry_timing_hint", "execution_advice"});
  interp = interp.empty() ? "UNKNOWN" : base::to_upper(interp);

  std::string style = lpf_first_text(payload, {"entry_style"});
  if (style.empty()) style = lpf_first_text(lpf_field_map(payload, "materialized_opportunity"), {"entry_style"});
  style = style.empty() ? "MARKET" : base::to_upper(style);

  std::string side = base::to_upper(lpf_first_text(payload, {"side"}));
  if (side.empty()) side = to_text(Side::none);
  // Built from the normalised parts, because the bucket names in the entry group were made the
  // same way.
  const std::string entry_key = lpf_entry_key(strategy, regime, session, style, side);

  const Json& quality = lpf_field_map(factors, "quality");
  Json profile = Json::object();
  profile["ready"] = base::json_bool(quality, "ready");
  profile["usable_trade_count"] = lpf_count(quality, "usable_trade_count");
  profile["strategy_id"] = strategy;
  profile["regime"] = regime;
  profile["session"] = session;
  profile["interpreter"] = interp;
  profile["entry_style"] = style;
  profile["entry_key"] = entry_key;

  // The order carries meaning: the first blocking bucket supplies block_reason, so a strategy
  // block is named ahead of an entry block.
  const std::pair<std::string_view, const std::string*> lookups[] = {
      {"strategy", &strategy}, {"regime", &regime}, {"session", &session}, {"interpreter", &interp},
      {"entry", &entry_key}};
  double mult = 1.0, bias = 0.0;
  Json blocked_by = Json::array(), advisories = Json::array(), matches = Json::object();
  for (const auto& [category, key] : lookups) {
    const Json& group = lpf_field_map(factors, category);
    const Json* bucket = base::json_find(group, *key);
    if (!bucket || !bucket->is_object() || bucket->empty()) continue;
    // Recorded before the usable test, so a bucket still warming up shows among the matches
    // without affecting the numbers.
    matches[std::string(category)] = *bucket;
    if (!base::json_bool(*bucket, "usable")) continue;
    const double m = base::json_num(*bucket, "live_multiplier", 1.0);
    // Reductions beat boosts and do not multiply: 1.06, 0.72 and 1.03 give 0.72, and 0.55 with
    // 0.72 gives 0.55. A boost counts only while nothing has reduced the value, and then the
    // largest is taken.
    if (m < 1.0)
      mult = std::min(mult, m);
    else if (mult >= 1.0)
      mult = std::max(mult, m);
    // Biases add up, unlike the multipliers, and are limited only after the loop.
    bias += base::json_num(*bucket, "confidence_bias", 0.0);
    const std::string decision = base::json_str(*bucket, "decision");
    const std::string reason = base::json_str(*bucket, "reason");
    if (decision == "block" || decision == "favor" || decision == "downweight")
      advisories.push_back(std::string(category) + ":" + decision + ":" + reason);
    if (base::json_bool(*bucket, "block"))
      blocked_by.push_back(Json{{"category", category}, {"name", *key}, {"reason", reason}});
  }
  profile["live_multiplier"] = lpf_round(std::clamp(mult, 0.1, 1.12), 4);
  // Blocks on strategy and entry plus a regime downweight sum to -0.27 and are held at -0.15; five
  // favourable buckets sum to 0.09 and are held at 0.08.
  profile["confidence_bias"] = lpf_round(std::clamp(bias, -0.15, 0.08), 4);
  profile["block"] = !blocked_by.empty();
  std::string block_reason;
  if (!blocked_by.empty()) {
    const Json& first = blocked_by[0];
    // Gives a text such as "STRATEGY_UNDERPERFORMING:s1:pf=0.50|wr=25.0|loss_streak=2|trades=8".
    // It stays empty when nothing blocks.
    block_reason = base::to_upper(base::json_str(first, "category")) + "_UNDERPERFORMING:" +
                   base::json_str(first, "name") + ":" + base::json_str(first, "reason");
  }
  profile["block_reason"] = block_reason;
  profile["blocked_by"] = blocked_by;
  profile["advisories"] = advisories;
  profile["matches"] = matches;
  return profile;
}

}  // namespace pelmora::risk
