#include "pipeline/daemon/open_guard_refresh.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/trading_types.hpp"
#include "pipeline/stage_numbers.hpp"

namespace pelmora::pipeline {

namespace fs = std::filesystem;

namespace {

// A value as a finite number; absent for anything else.
// A ticket: a whole number within the range of a terminal's tickets, else 0.
long long guard_refresh_ticket(const Json* v) {
  std::optional<double> n = finite_number(v);
  if (!n || *n < 0 || *n > 9.0e15) return 0;
  return static_cast<long long>(*n);
}

// Absent, null, "", [] and {} are empty; 0 and false are values.
bool guard_refresh_empty(const Json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

std::string guard_refresh_side(const Json& position) {
  const Json* v = base::json_find(position, "side");
  if (!v) v = base::json_find(position, "type");
  if (!v || v->is_null()) return "";
  std::string side = base::to_upper(base::trim(base::json_text(*v)));
  if (const auto word = side_from_text(side); word && is_entry_side(*word)) return side;
  // A terminal position type: 0 is a buy, 1 a sell.
  if (std::optional<double> code = finite_number(v)) {
    if (*code == 0) return std::string(to_text(Side::buy));
    if (*code == 1) return std::string(to_text(Side::sell));
  }
  return side;
}

double guard_refresh_newest_ts(const Json& rows) {
  double newest = -1;
  if (!rows.is_array()) return newest;
  for (const auto& r : rows)
    if (std::optional<double> ts = finite_number(base::json_find(r, "ts"))) newest = std::max(newest, *ts);
  return newest;
}

// The ticket of a closure row of a whole close; 0 for a partial close or a
// row without a positive ticket.
long long guard_refresh_whole_close_ticket(const Json& row) {
  if (!row.is_object() || base::json_upper_or(row, "close_action") == to_text(Action::close_partial)) return 0;
  return std::max(0LL, base::json_int(row, "ticket"));
}

Json guard_refresh_last_rows(const Json& rows, std::size_t keep) {
  if (!rows.is_array() || rows.size() <= keep) return rows;
  return Json(std::vector<Json>(rows.end() - static_cast<std::ptrdiff_t>(keep), rows.end()));
}

const Json& guard_refresh_positions(const Json& snapshot) {
  static const Json kNone = Json::array();
  const Json* list = base::json_find(snapshot, "positions_all");
  return list && list->is_array() ? *list : kNone;
}

// The trader-state mirror as read, shared: the readers here look up a few
// keys of it, which needs no copy of the whole map. A mirror that cannot be
// read counts as an empty map.
std::shared_ptr<const Json> guard_refresh_mirror(const fs::path& project_root) {
  static const auto kNone = std::make_shared<const Json>(Json::object());
  try {
    // The path of the last root asked for is kept per thread (one root a cycle).
    thread_local std::string last_root;
    thread_local fs::path mirror_path;
    if (mirror_path.empty() || project_root.native() != last_root) {
      mirror_path = project_root / "data" / "bridge" / "state" / "agent_state.json";
      last_root = project_root.native();
    }
    if (std::shared_ptr<const Json> kept = core::load_agent_state_mirror_shared(mirror_path)) return kept;
  } catch (const std::exception&) {
    // Documented: a mirror that cannot be read counts as an empty map.
  }
  return kNone;
}

// The mirror's `recent_closures` value (an empty list without one).
const Json& guard_refresh_mirror_closures(const Json& mirror) {
  static const Json kNoRows = Json::array();
  const Json* rows = base::json_find(mirror, "recent_closures");
  return rows ? *rows : kNoRows;
}

}  // namespace

Json _load_agent_state_snapshot(const fs::path& project_root) { return *guard_refresh_mirror(project_root); }

SnapshotPosition _extract_snapshot_position(const Json& mt5_snapshot, const Json& /*engine_request*/) {
  SnapshotPosition out;
  const Json& positions = guard_refresh_positions(mt5_snapshot);
  if (positions.empty()) return out;
  static const Json kEmpty = Json::object();
  const Json& first = positions[0].is_object() ? positions[0] : kEmpty;
  out.position_open = true;
  out.position_ticket = guard_refresh_ticket(base::json_find(first, "ticket"));
  out.position_side = guard_refresh_side(first);
  return out;
}

Json _refresh_runtime_open_guard_state(const fs::path& project_root, const Json& mt5_snapshot,
                                       const Json& engine_request) {
  // 1. The guard and the trader-state mirror.
  Json guard = core::load_runtime_open_guard_state(project_root);
  const std::shared_ptr<const Json> mirror_read = guard_refresh_mirror(project_root);
  const Json& mirror = *mirror_read;

  // 2. Keys seeded from the mirror.
  for (const char* key : {"incident_controls", "consecutive_losses"}) {
    const Json* m = base::json_find(mirror, key);
    if (!guard_refresh_empty(m) && guard_refresh_empty(base::json_find(guard, key))) guard[key] = *m;
  }
  {
    const Json mirror_rows = core::sanitize_recent_closures(guard_refresh_mirror_closures(mirror));
    const Json* current = base::json_find(guard, "recent_closures");
    if (!current || !current->is_array() || current->empty()) {
      if (!mirror_rows.empty()) {
        guard["recent_closures"] = guard_refresh_last_rows(mirror_rows, kGuardRecentClosureRows);
        guard["consecutive_losses"] = _loss_streak(guard["recent_closures"]);
      }
    } else {
      // Rows the trader state booked since the guard's newest one join it,
      // so the loss streak and the day's loss follow every new close. A
      // close is one row per ticket: the trader state's row of a ticket the
      // guard holds gives it its figure (a correction, a close booked again
      // by another road), and a close the trader state completed late joins
      // at its time.
      const double newest = guard_refresh_newest_ts(*current);
      Json merged = *current;
      bool changed = false;
      for (const auto& row : mirror_rows) {
        const std::optional<double> ts = finite_number(base::json_find(row, "ts"));
        const long long ticket = guard_refresh_whole_close_ticket(row);
        auto held = merged.end();
        if (ticket > 0)
          held = std::find_if(merged.begin(), merged.end(),
                              [&](const Json& r) { return guard_refresh_whole_close_ticket(r) == ticket; });
        if (held != merged.end()) {
          for (const char* key : {"pnl", "exit"}) {
            const Json* v = base::json_find(row, key);
            if (v && (!held->contains(key) || (*held)[key] != *v)) {
              (*held)[key] = *v;
              changed = true;
            }
          }
        } else if (ts && *ts > newest) {
          merged.push_back(row);
          changed = true;
        } else if (ts && ticket > 0) {
          const auto later = std::find_if(merged.begin(), merged.end(), [&](const Json& r) {
            const std::optional<double> t = finite_number(base::json_find(r, "ts"));
            return t && *t > *ts;
          });
          merged.insert(later, row);
          changed = true;
        }
      }
      if (changed) {
        merged = guard_refresh_last_rows(merged, kGuardRecentClosureRows);
        guard["recent_closures"] = merged;
        guard["consecutive_losses"] = _loss_streak(merged);
      }
    }
  }
  for (const char* key : {"last_close_time", "last_closed_ts"}) {
    const double m = finite_number(base::json_find(mirror, key)).value_or(0.0);
    const double g = finite_number(base::json_find(guard, key)).value_or(0.0);
    if (m > g) guard[key] = m;
  }
  for (const char* key : {"last_closed_side", "last_close_action"}) {
    const Json* m = base::json_find(mirror, key);
    const Json* g = base::json_find(guard, key);
    const bool m_set = m && !(m->is_string() && m->get_ref<const std::string&>().empty());
    const bool g_empty = !g || (g->is_string() && g->get_ref<const std::string&>().empty());
    if (m_set && g_empty) guard[key] = *m;
  }
  {
    const Json* m = base::json_find(mirror, "_position_strategy_map");
    const Json* g = base::json_find(guard, "_position_strategy_map");
    if (m && m->is_object() && !m->empty() && !(g && g->is_object() && !g->empty()))
      guard["_position_strategy_map"] = *m;
  }

  // 3. Previous and current position.
  const bool prev_open = base::json_truthy(guard.value("position_open", Json(false)));
  const long long prev_ticket = guard_refresh_ticket(base::json_find(guard, "position_ticket"));
  const std::string prev_side = base::to_upper(base::json_text_or(guard, "position_side"));
  const SnapshotPosition cur = _extract_snapshot_position(mt5_snapshot, engine_request);
  const Json& snap_positions = guard_refresh_positions(mt5_snapshot);
  const Json old_positions = guard.value("positions_all", Json::array());
  const bool old_positions_set = old_positions.is_array() && !old_positions.empty();

  // 4. Flat before and now without positions: the ticket map starts over.
  if (!prev_open && !cur.position_open && !old_positions_set) {
    const Json* g = base::json_find(guard, "_position_strategy_map");
    if (g && !guard_refresh_empty(g)) guard["_position_strategy_map"] = Json::object();
  }

  // 5. Tickets of the guard's positions name their strategies.
  if (old_positions_set) {
    for (const auto& p : old_positions) {
      const long long t = guard_refresh_ticket(base::json_find(p, "ticket"));
      const std::string sid = base::trim(base::json_text_or(p, "strategy_id"));
      if (t <= 0 || sid.empty()) continue;
      if (!guard["_position_strategy_map"].is_object()) guard["_position_strategy_map"] = Json::object();
      guard["_position_strategy_map"][std::to_string(t)] = sid;
    }
  }

  // 6. Close detection: the previous ticket must be gone from the whole list.
  if (prev_open && prev_ticket > 0) {
    bool still_listed = false;
    for (const auto& p : snap_positions)
      if (guard_refresh_ticket(base::json_find(p, "ticket")) == prev_ticket) still_listed = true;
    // A close the exit pass booked already names its ticket here: its time
    // and reason stand, the trader state and the mirror say the same.
    const bool booked = guard_refresh_ticket(base::json_find(guard, "last_closed_ticket")) == prev_ticket &&
                        base::to_upper(base::json_text_or(guard, "last_close_action")).rfind("PIPELINE_MT5_", 0) != 0;
    if (!still_listed && booked) {
      if (guard["_position_strategy_map"].is_object())
        guard["_position_strategy_map"].erase(std::to_string(prev_ticket));
    } else if (!still_listed) {
      const long long now = base::now_epoch_s();
      guard["last_close_time"] = now;
      guard["last_closed_ts"] = now;
      guard["last_closed_side"] = prev_side;
      guard["last_closed_ticket"] = prev_ticket;
      if (guard["_position_strategy_map"].is_object())
        guard["_position_strategy_map"].erase(std::to_string(prev_ticket));
      guard["last_close_action"] = cur.position_open && cur.position_ticket > 0 ? "PIPELINE_MT5_TICKET_ROLLOVER"
                                                                                 : "PIPELINE_MT5_FLAT_DETECTED";
    }
  }
  if (guard.contains("_position_strategy_map") && guard["_position_strategy_map"].is_null())
    guard.erase("_position_strategy_map");

  // 7. The current position.
  guard["position_open"] = cur.position_open;
  guard["position_ticket"] = cur.position_ticket;
  guard["position_side"] = cur.position_side;

  // 8. Positions rebuilt from the terminal's list, keeping what the guard knew.
  const Json* ticket_map = base::json_find(guard, "_position_strategy_map");
  Json rebuilt = Json::array();
  for (const auto& p : snap_positions) {
    if (!p.is_object()) continue;
    Json record = p;
    const long long t = guard_refresh_ticket(base::json_find(p, "ticket"));
    const Json* old = nullptr;
    if (t > 0 && old_positions.is_array())
      for (const auto& o : old_positions)
        if (o.is_object() && guard_refresh_ticket(base::json_find(o, "ticket")) == t) old = &o;
    if (old) {
      for (const char* key : {"strategy_id", "instance_id", "opened_at"}) {
        const Json* ov = base::json_find(*old, key);
        const Json* nv = base::json_find(p, key);
        const bool blank = !nv || nv->is_null() || (nv->is_string() && base::trim(nv->get<std::string>()).empty());
        if (ov && blank) record[key] = *ov;
      }
    } else if (t > 0 && !p.contains("strategy_id") && ticket_map && ticket_map->is_object()) {
      if (const Json* sid = base::json_find(*ticket_map, std::to_string(t))) record["strategy_id"] = *sid;
    }
    rebuilt.push_back(std::move(record));
  }
  const std::size_t rebuilt_count = rebuilt.size();
  guard["positions_all"] = std::move(rebuilt);

  // 9. Count and regime.
  if (const Json* count = base::json_find(mt5_snapshot, "positions_count"); count && !count->is_null())
    guard["positions_count"] = static_cast<long long>(guard_refresh_ticket(count));
  else
    guard["positions_count"] = static_cast<long long>(rebuilt_count);
  const Json* plan = base::json_find(engine_request, "ai_trade_plan");
  if (plan && plan->is_object()) {
    const std::string regime = base::trim(base::json_text_or(*plan, "regime"));
    if (!regime.empty()) guard["regime"] = regime;
  }

  // 10. Saved whole.
  return core::save_runtime_open_guard_state(project_root, std::move(guard));
}

Json _load_recent_closures(const fs::path& project_root) {
  // The stored list decides, before filtering: a non-empty guard list whose
  // rows all fail the realised rule gives no rows, and the mirror is not asked.
  const Json stored = core::stored_recent_closures(project_root);
  if (stored.is_array() && !stored.empty()) return core::sanitize_recent_closures(stored);
  return core::sanitize_recent_closures(guard_refresh_mirror_closures(*guard_refresh_mirror(project_root)));
}

int _loss_streak(const Json& rows) {
  int streak = 0;
  if (!rows.is_array()) return 0;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const Json* pnl = base::json_find(*it, "pnl");
    std::optional<double> n = base::json_blank(pnl) ? std::optional<double>(0.0) : finite_number(pnl);
    if (!n) continue;
    if (*n < 0) ++streak;
    else break;
  }
  return streak;
}

double _hit_rate(const Json& rows) {
  if (!rows.is_array() || rows.empty()) return 0.0;
  std::size_t wins = 0;
  for (const auto& r : rows)
    if (finite_number(base::json_find(r, "pnl")).value_or(0.0) > 0) ++wins;
  return static_cast<double>(wins) / static_cast<double>(rows.size());
}

void _inject_account_risk_metrics(Json& engine_request, const fs::path& project_root) {
  const Json rows = _load_recent_closures(project_root);
  if (!engine_request.is_object()) engine_request = Json::object();
  Json& metrics = engine_request["account_metrics"];
  if (!metrics.is_object()) metrics = Json::object();
  metrics["consecutive_losses"] = _loss_streak(rows);
  auto keep_daily = [&] {
    if (!metrics.contains("daily_realized_loss_pct")) metrics["daily_realized_loss_pct"] = 0.0;
  };
  if (rows.empty()) {
    keep_daily();
    return;
  }
  const long long now = base::now_epoch_s();
  const long long day_start = now - (((now % 86400) + 86400) % 86400);
  double sum = 0;
  for (const auto& r : rows) {
    std::optional<double> ts = finite_number(base::json_find(r, "ts"));
    if (!ts) {
      keep_daily();
      return;
    }
    if (std::trunc(*ts) >= static_cast<double>(day_start))
      sum += finite_number(base::json_find(r, "pnl")).value_or(0.0);
  }
  double equity = 0;
  if (std::optional<double> e = finite_number(base::json_find(metrics, "equity")); e && *e != 0)
    equity = *e;
  else if (std::optional<double> b = finite_number(base::json_find(metrics, "balance")); b && *b != 0)
    equity = *b;
  metrics["daily_realized_loss_pct"] =
      sum < 0 && equity > 1 ? base::round_half_even(std::fabs(sum) / equity * 100.0, 4) : 0.0;
}

}  // namespace pelmora::pipeline
