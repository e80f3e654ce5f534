/*
 * Brings the saved position into line with the positions the terminal lists. Each call takes one
 * terminal view, reads the saved ticket from `state_kv` and compares the two: a lone different
 * ticket replaces the saved one at once, while a saved ticket the terminal lacks, or a terminal
 * ticket with none saved, must be observed repeatedly before it is cleaned or adopted. The
 * counters for that live in the state object, so they have to survive from call to call. Changes
 * are made to the caller's state in place, and the open-fill or flat-recovery sync is told as
 * well; a failure there is logged and does not undo the change.
 */
#include "positions/reconciliation.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/daemon_log.hpp"
#include "core/trading_types.hpp"
#include "positions/closure_stats.hpp"
#include "positions/field_readers.hpp"
#include "positions/ownership_guards.hpp"
#include "positions/position_attribution.hpp"
#include "positions/position_lifecycle.hpp"
#include "positions/report_consumer.hpp"
#include "positions/state_db.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trader_log.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::positions {

namespace {

namespace fs = std::filesystem;

// The rows clean_ghost deletes in one transaction. With `position_ticket` among them,
// stored_position_ticket yields 0 until a later save or adoption writes a ticket again.
constexpr const char* kReconcileGhostRows[] = {"position_open", "position_entry", "position_side",
                                               "position_ticket", "position_price", "position_sl",
                                               "position_tp",     "position_vol"};

std::string reconcile_num(double v) { return base::py_str(Json(v)); }

// The saved ticket: the `position_ticket` row of `state_kv` read as JSON;
// 0 when the row is missing, empty or not a whole number.
long long stored_position_ticket(StateDb& db) {
  auto stmt = db.prepare("SELECT value FROM state_kv WHERE key = ?");
  stmt.bind_text(1, "position_ticket");
  if (!stmt.step()) return 0;
  const auto text = stmt.column_text(0);
  if (!text || base::trim(*text).empty()) return 0;
  const auto parsed = base::parse_json(*text);
  // Negative numbers are clamped to 0, so a row holding -5 counts as no saved position, just like
  // unreadable text.
  return parsed ? std::max(0LL, whole_number(*parsed)) : 0;
}

// Keeps the terminal's order, which matters because the orphan path follows the first ticket. A
// missing or non-array `positions_all` gives an empty list.
std::vector<long long> terminal_tickets(const Json& view) {
  std::vector<long long> out;
  if (const Json* all = field_ptr(view, "positions_all"); all && all->is_array())
    for (const Json& p : *all)
      if (p.is_object()) out.push_back(field_whole(p, "ticket"));
  return out;
}

// The result points into `view` and is valid only while that object lives unchanged. Both callers
// dereference it unchecked, which holds because their ticket came from terminal_tickets on the
// same view.
const Json* terminal_position(const Json& view, long long ticket) {
  if (const Json* all = field_ptr(view, "positions_all"); all && all->is_array())
    for (const Json& p : *all)
      if (p.is_object() && field_whole(p, "ticket") == ticket) return &p;
  return nullptr;
}

// The flags describe one position's progress through its partial exits. They are cleared on
// rollover, ghost cleaning and orphan adoption, so the next position does not inherit stages as
// already done.
void reset_exit_stage_flags(Json& state) {
  for (const char* flag : {"partial_done", "l1_breakeven_done", "l2_partial_closed", "l3_partial_closed"})
    state[flag] = false;
}

Json state_position_attribution(const Json& state) {
  const Json* a = field_ptr(state, "position_attribution");
  return a && a->is_object() ? *a : Json::object();
}

// Overwrites just the keys the attribution yields; other state fields keep their values.
void lay_attribution_fields(Json& state, const Json& attribution) {
  const Json fields = position_state_fields_from_attribution(attribution, to_text(Action::open));
  if (fields.is_object())
    for (const auto& [key, value] : fields.items()) state[key] = value;
}

// Ticket rollover: the terminal's single position takes the saved one's
// place at once.
void adopt_rollover(Json& state, const Json& view, long long old_ticket, long long new_ticket) {
  const Json& p = *terminal_position(view, new_ticket);
  // The state itself is the fallback for attribution. The lifecycle record replaces it only when
  // it is opening, open or closing under the old ticket; a flat or closed record, or one with
  // another ticket, would lend the new ticket a different position's owner.
  Json fallback = state;
  try {
    const Json lifecycle = load_position_lifecycle();
    const Json* current = field_ptr(lifecycle, "current");
    if (current && current->is_object()) {
      const auto status = lifecycle_status_from_text(field_text(*current, "status"));
      if ((status == LifecycleStatus::open || status == LifecycleStatus::closing ||
           status == LifecycleStatus::opening) &&
          field_whole(*current, "ticket") == old_ticket)
        fallback = *current;
    }
  } catch (const std::exception& e) {
    core::daemon_log(std::string("load lifecycle for ticket rollover failed: ") + e.what());
  }
  // Built before the state's position fields are overwritten below, so the old position's
  // ownership is carried over to the new ticket.
  const Json attribution =
      normalize_position_attribution(state_position_attribution(state), to_text(Action::open), fallback);
  std::string side = base::to_upper(field_text(p, "side"));
  // A terminal entry without a side is taken as a buy.
  if (side.empty()) side = to_text(Side::buy);
  const double entry = field_number_or(p, "entry", 0.0);
  state["position_open"] = true;
  state["position_side"] = side;
  state["position_ticket"] = new_ticket;
  state["position_entry"] = entry;
  state["position_price"] = entry;
  state["position_sl"] = field_number_or(p, "sl", 0.0);
  state["position_tp"] = field_number_or(p, "tp", 0.0);
  state["position_vol"] = field_number_or(p, "volume", 0.0);
  // The position's age restarts at the rollover; the terminal's own opening time is not read.
  state["position_time"] = base::now_epoch();
  state["positions_all"] = view["positions_all"];
  // Any absences counted so far belonged to the old ticket.
  state["ghost_check_count"] = 0;
  reset_exit_stage_flags(state);
  state["orphan_recovered"] = true;
  lay_attribution_fields(state, attribution);
  // The state already holds the new position at this point. If the sync throws, the adoption
  // stands and the caller still saves it.
  try {
    OpenFill fill;
    fill.ticket = new_ticket;
    fill.side = side;
    fill.volume = field_number_or(p, "volume", 0.0);
    fill.entry_price = entry;
    fill.sl = field_number_or(p, "sl", 0.0);
    fill.tp = field_number_or(p, "tp", 0.0);
    const std::string symbol = field_text(p, "symbol");
    fill.symbol = symbol.empty() ? std::string("XAUUSD") : symbol;
    fill.source = "bridge_reconcile_ticket_rollover";
    sync_open_fill(attribution, fill);
  } catch (const std::exception& e) {
    core::daemon_log(std::string("sync_open_fill ticket rollover failed: ") + e.what());
  }
  if (state.contains("orphan_check_counts") && state["orphan_check_counts"].is_object())
    state["orphan_check_counts"].erase("orphan_" + std::to_string(new_ticket));
  _log("Reconciliation: Ticket rollover synchronized " + std::to_string(old_ticket) + "->" +
           std::to_string(new_ticket) + " from MT5.",
       "WARN");
}

// A ghost seen the third time: the saved position goes, nothing is booked.
void clean_ghost(Json& state, long long ticket, long long count) {
  _log("Reconciliation: Ghost ticket=" + std::to_string(ticket) + " in DB but not in MT5 (checked " +
           std::to_string(count) + " times). Cleaning.",
       "WARN");
  // Taken before the first save, so the closure and learning fields can be put back at the end
  // exactly as they came in.
  const Json copy = state;
  state["position_open"] = false;
  save_state(state);
  try {
    sync_flat_recovery(std::nullopt, "GHOST_RECONCILIATION_STATE_ONLY", "bridge_reconcile_ghost");
  } catch (const std::exception& e) {
    core::daemon_log(std::string("sync_flat_recovery ghost reconcile failed: ") + e.what());
  }
  {
    auto db = _lease_state_db();
    db->in_transaction([&] {
      auto stmt = db->prepare("DELETE FROM state_kv WHERE key = ?");
      for (const char* key : kReconcileGhostRows) {
        stmt.bind_text(1, key);
        stmt.step();
        // A stepped SQLite statement must be reset before the next key can be bound to it.
        stmt.reset();
      }
    });
  }
  state["ghost_check_count"] = 0;
  state["position_open"] = false;
  state["position_ticket"] = 0;
  state["position_time"] = 0;
  state["position_regime"] = "UNKNOWN";
  state["position_confidence"] = 0.0;
  // Blanks the remaining position texts, such as a strategy or signal id, so the next position
  // cannot pick up this one's owner. Numbers are left alone here, `position_side` keeps its last
  // value, and `position_regime` keeps the "UNKNOWN" set above.
  for (auto& item : state.items()) {
    const std::string& key = item.key();
    if (key.rfind("position_", 0) == 0 && item.value().is_string() && key != "position_side" &&
        key != "position_regime")
      item.value() = "";
  }
  // Reset to empty objects rather than blank texts, so readers still find the type they expect.
  for (const char* key : {"position_session_info", "position_session_metrics", "position_interpreter",
                          "position_attribution"})
    state[key] = Json::object();
  state["position_contributors"] = Json::array();
  reset_exit_stage_flags(state);
  for (const char* key : {"recent_closures", "pattern_memory", "runtime_adaptation", "learning_adaptation_summary"})
    if (copy.contains(key)) state[key] = copy[key];
  _log("Reconciliation: Ghost position cleared from state_kv without synthetic pnl/stat updates", "WARN");
}

// An orphan seen the third time: its rows go straight into the table.
void adopt_orphan(Json& state, const Json& p, long long ticket, long long count) {
  const std::string side = field_text(p, "side");
  const double entry = field_number_or(p, "entry", 0.0);
  const double sl = field_number_or(p, "sl", 0.0);
  const double tp = field_number_or(p, "tp", 0.0);
  double vol = field_number_or(p, "volume", 0.0);
  // Only a missing volume becomes 0.01; a volume present as 0 stays 0.
  if (!field_ptr(p, "volume")) vol = 0.01;
  const long long now_s = base::now_epoch_s();
  // Values are JSON texts, because rows are parsed as JSON when read: side SELL is stored with its
  // quotes, ticket 12345 as plain 12345. The next run reads that ticket back as the saved one and
  // no longer sees an orphan.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"position_open", "true"},
      {"position_side", base::dump_line(Json(side), true)},
      {"position_ticket", std::to_string(ticket)},
      {"position_entry", reconcile_num(entry)},
      {"position_price", reconcile_num(entry)},
      {"position_sl", reconcile_num(sl)},
      {"position_tp", reconcile_num(tp)},
      {"position_vol", reconcile_num(vol)},
      {"position_time", std::to_string(now_s)}};
  {
    auto db = _lease_state_db();
    // The INSERT has no conflict clause, so the old rows are deleted first. Keeping both loops in
    // one transaction avoids a table with half a position in it. reconcile_positions requests no
    // final save on this path, so the rows have to be written here.
    db->in_transaction([&] {
      auto remove = db->prepare("DELETE FROM state_kv WHERE key = ?");
      for (const auto& [key, value] : rows) {
        remove.bind_text(1, key);
        remove.step();
        remove.reset();
      }
      auto insert = db->prepare("INSERT INTO state_kv (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)");
      for (const auto& [key, value] : rows) {
        insert.bind_text(1, key);
        insert.bind_text(2, value);
        insert.step();
        insert.reset();
      }
    });
  }
  state["position_open"] = true;
  state["position_side"] = side;
  state["position_ticket"] = ticket;
  state["position_entry"] = entry;
  state["position_price"] = entry;
  state["position_sl"] = sl;
  state["position_tp"] = tp;
  state["position_vol"] = vol;
  // The same whole second as in the row, so table and state agree on the position's age.
  state["position_time"] = static_cast<double>(now_s);
  state["orphan_recovered"] = true;
  reset_exit_stage_flags(state);
  try {
    const Json attribution = normalize_position_attribution(state_position_attribution(state), to_text(Action::open));
    lay_attribution_fields(state, attribution);
    // Asked after the attribution fields are laid, so the test sees them. A position the pipeline
    // owns is not booked a second time as a recovered fill.
    if (!_position_owned_by_pipeline(state)) {
      OpenFill fill;
      fill.ticket = ticket;
      fill.side = side;
      fill.volume = vol;
      fill.entry_price = entry;
      fill.sl = sl;
      fill.tp = tp;
      fill.symbol = "XAUUSD";
      fill.source = "bridge_reconcile_orphan";
      sync_open_fill(attribution, fill);
    }
  } catch (const std::exception& e) {
    core::daemon_log(std::string("sync_open_fill orphan reconcile failed: ") + e.what());
  }
  if (state.contains("orphan_check_counts") && state["orphan_check_counts"].is_object())
    state["orphan_check_counts"].erase("orphan_" + std::to_string(ticket));
  _log("Reconciliation: Recovered orphan position ticket=" + std::to_string(ticket) + " from MT5 (confirmed " +
           std::to_string(count) + " times). state synchronized. position_time reset to now (orphan).",
       "WARN");
}

void remove_stray_journals() {
  const fs::path db_path = state_db_path();
  const std::string base_name = db_path.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(db_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // With a database named state.db (8 characters), names of up to 12 are skipped, which spares
    // SQLite's live state.db-wal and state.db-shm. A name like state.db-wal-7 passes, leaves
    // "-wal-7" as the rest and is removed; state.db-journal fails the prefix test below.
    if (name.size() <= base_name.size() + 4 || name.compare(0, base_name.size(), base_name) != 0) continue;
    const std::string rest = name.substr(base_name.size());
    if (rest.rfind("-mj-", 0) != 0 && rest.rfind("-wal-", 0) != 0) continue;
    if (rest == "-mj-" || rest == "-wal-") continue;  // "and any further characters"
    // A separate error code, since an error in `ec` would end the walk: one file that cannot be
    // removed does not stop the others.
    std::error_code rm;
    if (fs::remove(it->path(), rm)) _log("Reconciliation: Removed orphaned journal " + it->path().string(), "INFO");
  }
}

}  // namespace

Json& reconcile_positions(Json& state) {
  if (!state.is_object()) state = Json::object();
  const Json view = get_mt5_position_state();
  // Without a readable view no ticket can be called missing, so nothing is cleaned or adopted
  // here. The ghost counter still advances: after two failed reads from 0, one good read without
  // the ticket makes it 3.
  if (const Json* error = field_ptr(view, "error")) {
    const std::string why = value_text(*error);
    const long long ticket = field_whole(state, "position_ticket");
    if (ticket > 0) {
      const long long n = field_whole(state, "ghost_check_count") + 1;
      state["ghost_check_count"] = n;
      _log("[WARN]\xEF\xB8\x8F MT5 读取失败 (" + why + ")，对账跳过但幽灵计数器推进: ticket=" + std::to_string(ticket) +
               " count=" + std::to_string(n) + "/3",
           "WARN");
    } else {
      _log("[WARN]\xEF\xB8\x8F 无法读取 MT5 持仓状态 (" + why + ")，本次对账跳过", "WARN");
    }
    return state;
  }
  _update_account_state(view.contains("balance") ? std::optional<Json>(view["balance"]) : std::nullopt,
                        view.contains("equity") ? std::optional<Json>(view["equity"]) : std::nullopt);
  const std::vector<long long> tickets = terminal_tickets(view);
  bool final_save = false;
  try {
    init_db();
    // Each use of the database takes the connection for that use only: the
    // saves in between take it in turn.
    long long stored = stored_position_ticket(*_lease_state_db());

    // A stored position whose close the advisor reported is closed: the
    // terminal's other ticket is a new position, never its rollover.
    const auto close_known = [&] {
      // Captures `stored` by reference and is called last in the condition below, so the reported
      // closes are looked up only when a rollover is otherwise plausible.
      return field_whole(state, "last_closed_ticket") == stored || reported_close_result(stored, true).has_value();
    };
    // Exactly one terminal ticket is required, since among several nothing tells which one is the
    // successor. With 101 saved, a terminal list of 102 is a rollover; 102 and 103, or a known
    // close of 101, send 101 down the ghost path instead.
    if (stored > 0 && tickets.size() == 1 && tickets[0] != stored && !close_known()) {
      adopt_rollover(state, view, stored, tickets[0]);
      final_save = true;
      // Makes the checks below see the new ticket as saved and present, so neither the ghost nor
      // the orphan path runs after a rollover.
      stored = tickets[0];
    }
    const bool present = std::find(tickets.begin(), tickets.end(), stored) != tickets.end();
    if (stored > 0 && !present) {
      const long long n = field_whole(state, "ghost_check_count") + 1;
      state["ghost_check_count"] = n;
      if (n < kReconcileObservations) {
        _log("Reconciliation: Potential ghost ticket=" + std::to_string(stored) + " (check " + std::to_string(n) +
                 "/3). Waiting for MT5 sync.",
             "INFO");
        // Saved so that the count outlasts this run and later absences can add to it.
        save_state(state);
      } else {
        clean_ghost(state, stored, n);
        final_save = true;
      }
    } else if (stored > 0 && present) {
      // One sighting of the ticket clears the count, so earlier absences do not add up with later
      // ones. Nothing is written when it is already 0.
      if (field_whole(state, "ghost_check_count") > 0) {
        state["ghost_check_count"] = 0;
        save_state(state);
      }
    }
    // `stored` still holds the old ticket after clean_ghost, so a different terminal ticket starts
    // its orphan count in a later run at the earliest.
    if (stored == 0 && !tickets.empty()) {
      // One orphan is followed per run, the first listed. Counts are kept per ticket, so a change
      // in the terminal's order does not mix them.
      const long long ticket = tickets.front();
      if (!state.contains("orphan_check_counts") || !state["orphan_check_counts"].is_object())
        state["orphan_check_counts"] = Json::object();
      const std::string key = "orphan_" + std::to_string(ticket);
      const long long n = field_whole(state["orphan_check_counts"], key) + 1;
      state["orphan_check_counts"][key] = n;
      if (n < kReconcileObservations) {
        _log("Reconciliation: Potential orphan ticket=" + std::to_string(ticket) + " (check " + std::to_string(n) +
                 "/3). Waiting for MT5 sync.",
             "INFO");
        save_state(state);
      } else {
        adopt_orphan(state, *terminal_position(view, ticket), ticket, n);
      }
    }
    // Rollover and ghost cleaning both change the state after, or without, a save of their own;
    // this one stores the finished result.
    if (final_save) save_state(state);
    remove_stray_journals();
  } catch (const std::exception& e) {
    // Whatever was changed before the failure stays in the state that is returned.
    _log(std::string("Reconciliation failed: ") + e.what() + " | db=" + state_db_path().string(), "ERROR");
  }
  return state;
}

}  // namespace pelmora::positions
