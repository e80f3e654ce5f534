/*
 * Turns the trader state's stored closures into a win rate, a loss streak and a daily loss
 * percentage. The functions that take the state all draw their rows from one filter,
 * _recent_closure_rows, which hands out copies, so they agree on which closures count. Only
 * _sync_consecutive_losses_from_recent writes results back into the state. The telemetry loader
 * and the blackboard mirrors at the end work apart from that list.
 */
#include "positions/closure_stats.hpp"

#include <cmath>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"
#include "positions/field_readers.hpp"
#include "positions/trader_adapters.hpp"

namespace pelmora::positions {

namespace fs = std::filesystem;

namespace {

constexpr int kClosureDailyRows = 100;

double closure_pnl(const Json& row) { return field_number(row, "pnl").value_or(0.0); }

}  // namespace

bool is_effective_closure_row(const Json& row) {
  if (!row.is_object()) return false;
  if (base::to_lower(value_text(row.value("source", Json()))) == "pipeline_close_detection") return false;
  if (base::starts_with_ci(base::to_upper(value_text(row.value("close_action", Json()))), "PIPELINE_MT5_"))
    return false;
  return field_number(row, "pnl").has_value();
}

// Without a strategy id no row is dropped for its strategy, while an empty id keeps only rows
// whose own id trims to nothing. The argument itself is not trimmed, so one with outer spaces
// matches no row.
std::vector<Json> _recent_closure_rows(const Json& state, int max_rows, const std::optional<std::string>& strategy_id) {
  std::vector<Json> rows;
  const Json* list = field_ptr(state, "recent_closures");
  if (!list || !list->is_array()) return rows;
  for (const auto& row : *list) {
    if (!is_effective_closure_row(row)) continue;
    if (strategy_id && base::trim(value_text(row.value("strategy_id", Json()))) != *strategy_id) continue;
    rows.push_back(row);
  }
  // The cut comes after the filter, so skipped rows use up no places: 55 matching rows with a
  // limit of 40 lose the first 15.
  if (max_rows > 0 && rows.size() > static_cast<std::size_t>(max_rows))
    rows.erase(rows.begin(), rows.end() - max_rows);
  return rows;
}

// Profits of 12, 0, -5 and 3 count as three rows with two wins, so 0.667; the break-even row is
// neither a win nor a loss.
double _recent_closure_win_rate(const Json& state) {
  int wins = 0, counted = 0;
  for (const auto& row : _recent_closure_rows(state)) {
    double pnl = closure_pnl(row);
    if (std::fabs(pnl) < 1e-9) continue;
    ++counted;
    if (pnl > 0) ++wins;
  }
  return counted ? static_cast<double>(wins) / counted : 0.0;
}

// Expects the newest row last: 5, -1, -2 gives 2. Unlike in the win rate, a break-even close
// matters here, because it ends the streak.
int _recent_loss_streak_from_rows(const std::vector<Json>& rows) {
  int streak = 0;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    auto pnl = field_number(*it, "pnl");
    if (!pnl) continue;
    if (*pnl < 0) ++streak;
    else break;
  }
  return streak;
}

int _recalc_consecutive_losses_from_recent(const Json& state, int max_rows) {
  return _recent_loss_streak_from_rows(_recent_closure_rows(state, max_rows));
}

int _sync_consecutive_losses_from_recent(Json& state) {
  const int streak = _recalc_consecutive_losses_from_recent(state);
  // Written before the early returns below, so the streak is refreshed even when the daily loss
  // has to stay as it was.
  state["consecutive_losses"] = streak;
  const std::vector<Json> rows = _recent_closure_rows(state, kClosureDailyRows);
  if (rows.empty()) return streak;
  const double now = base::now_epoch();
  // Epoch days are 86400 seconds long, so rounding down gives UTC midnight: 1000000 becomes
  // 950400.
  const double midnight = std::floor(now / 86400.0) * 86400.0;
  double sum = 0.0;
  for (const auto& row : rows) {
    const Json* ts = field_ptr(row, "ts");
    // A row without a time stays at 0, which lies before midnight, and so adds nothing to the day.
    double t = 0.0;
    if (ts) {
      if (!ts->is_number()) {
        // A time that is no number: the day's loss cannot be told.
        if (!state.contains("daily_loss_pct")) state["daily_loss_pct"] = 0.0;
        return streak;
      }
      t = ts->get<double>();
    }
    // Wins offset losses: -35 and +10 today sum to -25, which on a balance of 1000 is 2.5 percent.
    if (t >= midnight) sum += closure_pnl(row);
  }
  const Json* balance = field_ptr(state, "balance");
  // The equity steps in only for a blank balance. A balance that is filled but unreadable gives 0,
  // and the percentage then becomes 0.0.
  double capital = is_blank(balance) ? field_number_or(state, "equity", 0.0) : read_number(*balance).value_or(0.0);
  if (sum < 0 && capital > 0) state["daily_loss_pct"] = base::round_half_even(std::fabs(sum) / capital * 100.0, 4);
  else state["daily_loss_pct"] = 0.0;
  return streak;
}

Json _load_latest_trailing_telemetry() {
  try {
    const fs::path logs = core::get_logs_dir();
    const fs::path file = logs / "trailing_telemetry_latest.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return Json::object();
    auto text = base::read_text(file);
    if (!text) throw std::runtime_error("cannot read " + file.string());
    auto doc = base::parse_json(*text);
    if (!doc) {
      auto tmp = base::read_json(logs / "trailing_telemetry_latest.tmp");
      if (!tmp) {
        core::daemon_log("[TRAILING] failed to load telemetry — file corrupted, returning empty", "WARN");
        return Json::object();
      }
      doc = std::move(tmp);
    }
    return doc->is_object() ? *doc : Json::object();
  } catch (const std::exception& e) {
    // No telemetry reads as an empty map; the load goes on, and the daemon
    // log says why.
    core::daemon_log(std::string("[TRAILING] failed to load telemetry: ") + e.what(), "WARN");
    return Json::object();
  }
}

// An absent argument leaves its key untouched; a given one is written even when it holds a JSON
// null.
void _update_shadow_system(std::optional<Json> position_open, std::optional<Json> total_trades,
                           std::optional<Json> total_pnl, std::optional<Json> win_rate) {
  if (position_open) _runtime_blackboard_update("Shadow_System", "position_open", *position_open);
  if (total_trades) _runtime_blackboard_update("Shadow_System", "total_trades", *total_trades);
  if (total_pnl) _runtime_blackboard_update("Shadow_System", "total_pnl", *total_pnl);
  if (win_rate) _runtime_blackboard_update("Shadow_System", "win_rate", *win_rate);
}

void _update_account_state(std::optional<Json> balance, std::optional<Json> equity) {
  if (balance) _runtime_blackboard_update("Account", "balance", *balance);
  if (equity) _runtime_blackboard_update("Account", "equity", *equity);
}

}  // namespace pelmora::positions
