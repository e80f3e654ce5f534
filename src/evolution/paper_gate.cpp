/*
 * Keeps the simulated trading sessions in memory as one JSON object and writes that whole object
 * to disk after a change. A trade enters through feed_signal_result, which updates the counters,
 * the equity curve and the drawdown, appends the trade to the ledger, and then has recheck derive
 * the blockers from those figures. Promotion works the blockers out again and goes on only when
 * the list is empty. The constructor reloads the saved sessions, so state carries over between
 * processes; sessions are not rebuilt from the ledger.
 */
#include "evolution/paper_gate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/paper_trades.hpp"
#include "strategy/plugin_files.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

namespace {

fs::path gate_file() { return core::get_logs_dir() / "paper_trading_gate.json"; }
fs::path ledger_file() { return core::paper_trading_ledger_path(); }

// Letters, digits, "_" and "-" only: the id becomes part of a file name.
bool paper_plain_id(const std::string& id) {
  // The lambda takes unsigned char because std::isalnum is undefined for the negative values a
  // plain char can hold. An empty id is refused.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
}

Json new_session(const std::string& id, double start_equity) {
  return Json{{"strategy_id", id},
              {"trust_level", "paper"},
              {"started_at", base::fmt_iso_utc(base::now())},
              {"status", "running"},
              {"trades", Json::array()},
              {"total_trades", 0},
              {"wins", 0},
              {"losses", 0},
              {"total_pnl", 0.0},
              {"equity", Json::array({start_equity})},
              {"max_drawdown_pct", 0.0},
              {"can_promote", false},
              {"promotion_blockers", Json::array()},
              {"promoted_at", nullptr}};
}

}  // namespace

// A missing, unreadable or non-object file leaves sessions_ as the empty object it starts as.
PaperTradingGate::PaperTradingGate(PaperGateConfig config) : config_(config) {
  auto parsed = base::read_json(gate_file());
  if (parsed && parsed->is_object()) sessions_ = std::move(*parsed);
}

// Replaces a session already held under this id, trades included. With the default config the
// curve starts at 100 * 0.05 * 100 = 500, and recheck at once finds three blockers: trades, win
// rate and profit factor.
Json PaperTradingGate::start_paper(const std::string& strategy_id) {
  Json session = new_session(strategy_id, config_.contract_size * config_.lots * 100.0);
  recheck(session);
  sessions_[strategy_id] = session;
  save();
  return session;
}

// The reference points into sessions_, so edits made through it reach the file with the next save.
Json& PaperTradingGate::session_or_throw(const std::string& strategy_id) {
  auto it = sessions_.find(strategy_id);
  if (it == sessions_.end() || !it->is_object()) throw PaperSessionMissing("No paper session: " + strategy_id);
  return *it;
}

Json PaperTradingGate::stop_paper(const std::string& strategy_id) {
  Json& session = session_or_throw(strategy_id);
  // Only the status changes: the session leaves list_active but keeps its figures and its
  // can_promote flag.
  session["status"] = "stopped";
  save();
  return session;
}

Json PaperTradingGate::feed_signal_result(const std::string& strategy_id, const std::string& action,
                                          const std::string& side, double entry, double exit_price, double pnl,
                                          long long entry_bar, long long exit_bar, double confidence) {
  if (!sessions_.contains(strategy_id) || !sessions_[strategy_id].is_object()) start_paper(strategy_id);
  Json& session = sessions_[strategy_id];
  const Json trade = core::paper_trade_record(strategy_id, action, side, entry, exit_price, pnl, entry_bar, exit_bar,
                                             confidence);
  // Read back from the record, so the counters, the total and the curve use the same figure as the
  // ledger line.
  const double rounded = base::json_num(trade, "pnl");
  session["trades"].push_back(trade);
  session["total_trades"] = session["trades"].size();
  if (rounded > 0) session["wins"] = base::json_int(session, "wins") + 1;
  else session["losses"] = base::json_int(session, "losses") + 1;
  session["total_pnl"] = base::round_half_even(base::json_num(session, "total_pnl") + rounded, 2);
  Json& equity = session["equity"];
  // A loaded session whose curve is missing or empty restarts from the configured starting equity,
  // since back() needs an element.
  if (!equity.is_array() || equity.empty()) equity = Json::array({config_.contract_size * config_.lots * 100.0});
  equity.push_back(equity.back().get<double>() + rounded);

  // Drawdown after the highest point of the curve (its first position).
  std::size_t peak_at = 0;
  for (std::size_t i = 1; i < equity.size(); ++i)
    if (equity[i].get<double>() > equity[peak_at].get<double>()) peak_at = i;
  // For a curve of 500, 520, 494 the peak is 520 and the low 494, giving 26 / 520 = 5.0 percent. A
  // peak of zero or less would spoil the division, so the stored figure then stays.
  const double peak = equity[peak_at].get<double>();
  if (peak > 0) {
    double low = peak;
    for (std::size_t i = peak_at; i < equity.size(); ++i) low = std::min(low, equity[i].get<double>());
    session["max_drawdown_pct"] = base::round_half_even((peak - low) / peak * 100.0, 2);
  }

  base::append_ndjson(ledger_file(), trade);
  // Must come after the updates above, because the blockers are read from the session's own
  // fields, and before save, so the file holds the new verdict.
  recheck(session);
  save();
  return trade;
}

// Wins of 30 and losses of 20 give 1.5. Trades without a loss give infinity, which passes any
// finite minimum; no trades give 0.
double PaperTradingGate::profit_factor(const Json& session) {
  double gross_profit = 0.0, gross_loss = 0.0;
  const Json* trades = base::json_find(session, "trades");
  std::size_t n = 0;
  if (trades && trades->is_array())
    for (const auto& t : *trades) {
      ++n;
      const double pnl = base::json_num(t, "pnl");
      if (pnl > 0) gross_profit += pnl;
      else if (pnl < 0) gross_loss += -pnl;
    }
  if (gross_loss > 0) return gross_profit / gross_loss;
  return n > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Limits are inclusive: 6 wins in 15 trades are 40.0 percent and pass a minimum of 40, while 5 in
// 15 are reported as 33.3%.
std::vector<std::string> PaperTradingGate::blockers(const Json& session) const {
  std::vector<std::string> out;
  const long long trades = base::json_int(session, "total_trades");
  if (trades < config_.min_trades)
    out.push_back("insufficient trades (" + std::to_string(trades) + "/" + std::to_string(config_.min_trades) + ")");
  const double win_rate = trades > 0 ? static_cast<double>(base::json_int(session, "wins")) / trades * 100.0 : 0.0;
  if (win_rate < config_.min_win_rate)
    out.push_back("win_rate too low (" + base::format_fixed(win_rate, 1) + "%/" + base::shortest_repr(config_.min_win_rate) +
                  "%)");
  const double pf = profit_factor(session);
  if (pf < config_.min_profit_factor)
    out.push_back("profit_factor too low (" + base::format_fixed(pf, 2) + "/" + base::shortest_repr(config_.min_profit_factor) +
                  ")");
  const double dd = base::json_num(session, "max_drawdown_pct");
  if (dd > config_.max_drawdown_pct)
    out.push_back("max_drawdown too high (" + base::format_fixed(dd, 1) + "%/" + base::shortest_repr(config_.max_drawdown_pct) +
                  "%)");
  const double total = base::json_num(session, "total_pnl");
  if (config_.min_pnl > 0 && total < config_.min_pnl)
    out.push_back("min_pnl not met (" + base::format_fixed(total, 0) + "/" + base::format_fixed(config_.min_pnl, 0) + ")");
  return out;
}

// Sets the list and the flag together so they agree. Both reflect the config of the gate that last
// ran this, not necessarily the current one.
void PaperTradingGate::recheck(Json& session) const {
  const auto list = blockers(session);
  session["promotion_blockers"] = list;
  session["can_promote"] = list.empty();
}

Json PaperTradingGate::promote_to_live_reduced(const std::string& strategy_id) {
  Json& session = session_or_throw(strategy_id);
  recheck(session);
  const auto list = blockers(session);
  if (!list.empty()) {
    std::string joined;
    for (const auto& b : list) joined += (joined.empty() ? "" : ", ") + b;
    // Saved before the throw, so the refreshed blockers reach the file even though the promotion
    // is refused.
    save();
    throw std::invalid_argument("Cannot promote " + strategy_id + ": " + joined);
  }
  session["trust_level"] = "live_reduced";
  session["promoted_at"] = base::fmt_iso_utc(base::now());
  // An id with other characters, such as a path separator, is still promoted in its session, but
  // no manifest path is built from it.
  if (paper_plain_id(strategy_id)) {
    const fs::path manifest = core::get_app_dir() / "strategies" / (strategy_id + ".manifest.json");
    std::error_code ec;
    // A manifest that is missing or cannot be rewritten stays as it is.
    if (fs::exists(manifest, ec)) strategy::set_manifest_trust_level(manifest, "live_reduced");
  }
  save();
  return session;
}

std::optional<Json> PaperTradingGate::status(const std::string& strategy_id) const {
  auto it = sessions_.find(strategy_id);
  if (it == sessions_.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> PaperTradingGate::list_active() const {
  std::vector<std::string> out;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (base::json_str(it.value(), "status") == "running") out.push_back(it.key());
  return out;
}

// Goes by the stored flag without working out the blockers again; promote_to_live_reduced does
// that itself.
std::vector<std::string> PaperTradingGate::list_promotable() const {
  std::vector<std::string> out;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (base::json_bool(it.value(), "can_promote")) out.push_back(it.key());
  return out;
}

// An unknown id is no error. Ledger lines of the strategy remain, and its next trade opens a new
// session.
void PaperTradingGate::reset(const std::string& strategy_id) {
  sessions_.erase(strategy_id);
  save();
}

void PaperTradingGate::save() const {
  const std::string text = base::dump_pretty(sessions_, 2, /*ascii=*/true);
  std::error_code ec;
  // The error code is not looked at, because a folder that could not be made shows up as a failed
  // write below. Memory keeps the change, and a later save writes the full object again.
  fs::create_directories(gate_file().parent_path(), ec);
  if (!base::atomic_write_text(gate_file(), text))
    base::log_warning_once("[paper_gate] sessions not saved: " + gate_file().string());
}

}  // namespace pelmora::evolution
