/*
 * Measures closed trades from the ledger against a drawdown limit and a minimum autonomy rate.
 * `closed_rows` reduces the ledger to time-sorted records once, `window` computes the statistics
 * of each rolling period from that shared list, and `gate` compares the month's figures with the
 * thresholds. The sort must come before the windows, because losing streaks and drawdown depend on
 * the order of the trades.
 */
#include "evolution/goal_targets.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/trading_types.hpp"
#include "evolution/evolution_evidence.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kGoalLedgerMaxBytes = 256'000'000;

struct Closed {
  double t = 0.0;  // epoch seconds
  double pnl = 0.0;
  bool autonomous = false;
  std::string day;  // UTC date
};

// Close times are preferred to the general row times. A text that does not parse as ISO time falls
// through to the next key, and a row with no readable time cannot be placed in a window, so
// `closed_rows` drops it.
std::optional<double> row_time(const Json& row) {
  for (const char* k : {"closed_at", "close_time", "ts", "timestamp"}) {
    const std::string text = base::trim(base::json_text_or(row, k));
    if (text.empty()) continue;
    if (auto t = base::parse_iso(text)) return base::to_epoch(*t);
  }
  return std::nullopt;
}

std::vector<Closed> closed_rows(const fs::path& ledger) {
  std::vector<Closed> out;
  const auto text = base::read_text_capped(ledger, kGoalLedgerMaxBytes);
  if (!text) return out;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    const auto row = base::parse_json(std::string_view(*text).substr(pos, end - pos));
    pos = end + 1;
    if (!row || !row->is_object()) continue;
    // Needed before the next check, which would accept an OPEN row that has a close time.
    if (core::action_from_text(base::json_upper_or(*row, "action")) == core::Action::open) continue;
    if (!evidence_row_closed(*row)) continue;
    const auto t = row_time(*row);
    if (!t) continue;
    Closed c;
    c.t = *t;
    // A P&L that gives no number counts as 0.0. The row stays a trade, but neither a win nor a
    // loss.
    c.pnl = base::json_to_number(base::json_at(*row, "pnl"), false).value_or(0.0);
    std::string strategy = base::trim(base::json_text_or(*row, "strategy"));
    if (strategy.empty()) strategy = base::trim(base::json_text_or(*row, "strategy_id"));
    // The comparison ignores case, so "Manual" is manual too, and so is a row that names no
    // strategy.
    c.autonomous = !strategy.empty() && base::to_lower(strategy) != "manual";
    c.day = base::fmt_utc(base::from_epoch(*t), "%Y-%m-%d");
    out.push_back(c);
  }
  // Rows with equal times keep their ledger order, which makes streaks and drawdown repeatable.
  std::stable_sort(out.begin(), out.end(), [](const Closed& a, const Closed& b) { return a.t < b.t; });
  return out;
}

Json window(const std::vector<Closed>& rows, double now, int days, double balance) {
  std::vector<const Closed*> in;
  // The start is excluded and the end included: a trade exactly 24 hours old is outside the
  // one-day window, and a row dated after `now` is in none.
  for (const auto& r : rows)
    if (r.t > now - days * 86400.0 && r.t <= now) in.push_back(&r);
  double total = 0.0, gross_win = 0.0, gross_loss = 0.0;
  long long wins = 0, autonomous = 0, streak = 0, streak_max = 0;
  std::set<std::string> manual_days, auto_days;
  for (const Closed* r : in) {
    total += r->pnl;
    if (r->pnl > 0) {
      ++wins;
      gross_win += r->pnl;
    } else if (r->pnl < 0) {
      gross_loss += -r->pnl;
    }
    // A break-even trade resets the streak just as a win does.
    streak = r->pnl < 0 ? streak + 1 : 0;
    streak_max = std::max(streak_max, streak);
    (r->autonomous ? auto_days : manual_days).insert(r->day);
    if (r->autonomous) ++autonomous;
  }
  // The curve starts at the balance less the window's P&L so that it ends at the balance. With
  // 10,000 and trades of -300 then +100 it starts at 10,200, falls to 9,900 and ends at 10,000, so
  // the drawdown is 300 / 10,200, or 2.9412 percent.
  double equity = balance - total, peak = equity, max_dd = 0.0;
  for (const Closed* r : in) {
    equity += r->pnl;
    peak = std::max(peak, equity);
    // The guard prevents a division by zero, or by a negative peak when the window's profit
    // exceeds the balance.
    if (peak > 0) max_dd = std::max(max_dd, (peak - equity) / peak * 100.0);
  }
  const auto n = static_cast<long long>(in.size());
  double pf = 0.0;
  if (n > 0) pf = gross_loss > 0 ? gross_win / gross_loss : (gross_win > 0 ? 999.0 : 0.0);
  return Json{{"days", days},
              {"realized_pnl", base::round_half_even(total, 2)},
              {"closed_trades", n},
              {"closed_trade_count", n},
              {"win_rate_pct", n ? base::round_half_even(100.0 * static_cast<double>(wins) / static_cast<double>(n), 2) : 0.0},
              {"profit_factor", base::round_half_even(std::min(pf, 999.0), 4)},
              {"max_drawdown_pct", base::round_half_even(max_dd, 4)},
              {"autonomy_rate_pct",
               n ? Json(base::round_half_even(100.0 * static_cast<double>(autonomous) / static_cast<double>(n), 2))
                 : Json(nullptr)},
              {"consecutive_loss_max", streak_max},
              {"manual_trade_days_count", static_cast<long long>(manual_days.size())},
              {"autonomous_trade_days_count", static_cast<long long>(auto_days.size())}};
}

// Both comparisons include the threshold itself. A null current value is not a number and fails,
// so a month without trades passes a drawdown limit of 10 with 0.0 but fails the autonomy gate.
Json gate(const Json& current, double threshold, bool at_most) {
  bool passed = false;
  if (current.is_number()) {
    const double v = current.get<double>();
    passed = at_most ? v <= threshold : v >= threshold;
  }
  return Json{{"current", current}, {"threshold", threshold}, {"passed", passed}};
}

}  // namespace

Json aggregate_goal_targets(const fs::path& root, const std::string& tenant, std::optional<base::SysTime> now) {
  const double t_now = base::to_epoch(now.value_or(base::now()));
  double dd_limit = 10.0, autonomy_min = 85.0;
  // A configuration that cannot be loaded leaves the default thresholds in force, and each
  // threshold is overridden on its own when its entry reads as a number.
  try {
    const Json targets = base::json_map_at(core::load_app_config(), "goal_targets");
    if (auto v = base::json_to_number(base::json_at(targets, "max_drawdown_pct"), false)) dd_limit = *v;
    if (auto v = base::json_to_number(base::json_at(targets, "autonomy_rate_pct"), false)) autonomy_min = *v;
  } catch (const std::exception&) {
  }
  const auto rows = closed_rows(root / "logs" / "trading_ledger.ndjson");
  const double balance = kAccountBalanceDefault;
  Json out{{"generated_at", base::fmt_utc_z(base::from_epoch(t_now))},
           {"tenant_id", tenant.empty() ? std::string("default") : tenant},
           {"thresholds", {{"max_drawdown_pct", dd_limit}, {"autonomy_rate_pct", autonomy_min}}},
           {"window_day", window(rows, t_now, 1, balance)},
           {"window_week", window(rows, t_now, 7, balance)},
           {"window_month", window(rows, t_now, 30, balance)}};
  const Json& month = out["window_month"];
  Json dd_gate = gate(month["max_drawdown_pct"], dd_limit, true);
  Json autonomy_gate = gate(month["autonomy_rate_pct"], autonomy_min, false);
  // Both results must be read here, before the gate objects are moved into the output.
  const bool all_passed = dd_gate["passed"].get<bool>() && autonomy_gate["passed"].get<bool>();
  out["gates"] = Json{{"all_passed", all_passed},
                      {"max_drawdown_pct", std::move(dd_gate)},
                      {"autonomy_rate_pct", std::move(autonomy_gate)}};
  return out;
}

}  // namespace pelmora::evolution
