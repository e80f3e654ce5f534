#include "positions/close_completion.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "base/file_identity.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"
#include "core/data_layer.hpp"
#include "core/learning_events.hpp"
#include "core/learning_store.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/trading_memory.hpp"
#include "core/trading_types.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/closure_stats.hpp"
#include "positions/field_readers.hpp"
#include "positions/trade_feedback.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::positions {

namespace {

namespace fs = std::filesystem;

// What the looks of this process found, for the ledger they read.
struct CompletionMemo {
  std::string ledger_path;
  std::optional<base::FileIdentity> ledger;  // the ledger the window was read from
  std::vector<Json> window;                   // its close rows, oldest first
  // The mirror as a look found it holding every close of the state's list.
  std::optional<base::FileIdentity> mirror_whole;
  // ticket -> the profit the learning store and the closures journal were
  // found holding.
  std::map<long long, double> outside_whole;
  // ticket -> "<store> <profit>": what the daemon log said of it already.
  std::map<long long, std::set<std::string>> said;
  // The closures journal's tail as last read: its identity, and the
  // closure events of each ticket (their payloads).
  std::optional<base::FileIdentity> journal;
  std::map<long long, std::vector<Json>> journal_events;
};

std::mutex g_completion_mu;
CompletionMemo& completion_memo() {
  static CompletionMemo memo;
  return memo;
}

fs::path completion_ledger_path() {
  return core::TradingMemoryPaths::from_environment().ledger_dir / "trading_ledger.ndjson";
}

fs::path completion_journal_path() { return core::get_data_dir() / "learning" / "events" / "closures.jsonl"; }

// A whole close the booking wrote: a close row with a positive ticket, not a
// partial close, naming its figure's source.
bool booked_close_row(const Json& row) {
  if (!core::is_closed_trade_row(row) || base::json_int(row, "ticket") <= 0) return false;
  if (const Json* partial = base::json_find(row, "partial"); partial && base::json_truthy(*partial)) return false;
  return !base::json_text_or(row, "pnl_source").empty();
}

// The last kCompletionWindowCloses booked closes of the ledger's tail, one
// per ticket (its last row), oldest first.
std::vector<Json> ledger_window(const fs::path& ledger) {
  std::vector<Json> rows;
  std::set<long long> seen;
  const std::vector<Json> tail = core::read_ledger_tail(ledger, kCompletionLedgerLines);
  for (auto it = tail.rbegin(); it != tail.rend() && rows.size() < kCompletionWindowCloses; ++it) {
    if (!booked_close_row(*it) || !seen.insert(base::json_int(*it, "ticket")).second) continue;
    rows.push_back(*it);
  }
  return std::vector<Json>(rows.rbegin(), rows.rend());
}

std::string decision_of(const Json& row) {
  std::string id = base::trim(base::json_text_or(row, "decision_id"));
  return id.empty() ? "ema_legacy_" + std::to_string(base::json_int(row, "ticket")) : id;
}

// Says what a look did or could not do for a store and a close at a figure
// once per process: a store that cannot take it is tried again at every
// poll all the same, without a line each time.
void say_once(CompletionMemo& memo, const std::string& store, const Json& row, const std::string& text) {
  const std::string key = store + " " + base::shortest_repr(base::json_num(row, "pnl"));
  if (memo.said[base::json_int(row, "ticket")].insert(key).second) core::daemon_log(text);
}

const Json& closure_list(const Json& state) {
  static const Json kNone = Json::array();
  const Json* rows = base::json_find(state, "recent_closures");
  return rows && rows->is_array() ? *rows : kNone;
}

// The whole-close rows of a closure list by ticket, in the list's order.
std::map<long long, std::vector<const Json*>> closure_index(const Json& rows) {
  std::map<long long, std::vector<const Json*>> out;
  if (!rows.is_array()) return out;
  const std::string partial(to_text(Action::close_partial));
  for (const Json& row : rows) {
    const long long ticket = row.is_object() ? field_whole(row, "ticket") : 0;
    if (ticket > 0 && base::to_upper(field_text(row, "close_action")) != partial) out[ticket].push_back(&row);
  }
  return out;
}

// True when a closure row holds the ledger row's figure.
bool holds_figure(const Json& held, const Json& row) {
  return std::fabs(field_number_or(held, "pnl", 0.0) - base::round_half_even(base::json_num(row, "pnl"), 6)) < 5e-7 &&
         std::fabs(field_number_or(held, "exit", 0.0) - base::json_num(row, "exit")) < 5e-4;
}

Json closure_fields(const Json& state) {
  Json fields = Json::object();
  for (const char* key : {"recent_closures", "pattern_memory", "runtime_adaptation", "total_pnl", "win_rate",
                          "consecutive_losses", "daily_loss_pct"})
    if (const Json* v = base::json_find(state, key)) fields[key] = *v;
  return fields;
}

// 1. The trader state's closure list and realised total. True when changed.
bool complete_trader_state(CompletionMemo& memo, Json& state, CloseCompletion& out) {
  // The closes the list lacks or holds at another figure; the others cost
  // one look at an index.
  std::vector<std::pair<const Json*, bool>> lacking;  // the ledger row, and whether the list holds its ticket
  {
    const auto index = closure_index(closure_list(state));
    for (const Json& row : memo.window) {
      const auto held = index.find(base::json_int(row, "ticket"));
      if (held == index.end()) lacking.emplace_back(&row, false);
      else if (!holds_figure(*held->second.front(), row)) lacking.emplace_back(&row, true);
    }
  }
  double gained = 0.0;
  bool changed = false;
  for (const auto& [row, held] : lacking) {
    const long long ticket = base::json_int(*row, "ticket");
    const std::optional<double> change = complete_recent_closure(state, *row);
    if (!change) continue;
    changed = true;
    gained += *change;
    ++out.written;
    say_once(memo, "state", *row,
             "[BOOKING] close of ticket " + std::to_string(ticket) + (held ? " takes" : " completed with") +
                 " the trading ledger's figure in the trader state (pnl " +
                 base::shortest_repr(base::json_num(*row, "pnl")) + ")");
  }
  if (!changed) return false;
  _sync_consecutive_losses_from_recent(state);
  state["total_pnl"] = field_number_or(state, "total_pnl", 0.0) + gained;
  state["win_rate"] = _recent_closure_win_rate(state);
  save_state_fields(closure_fields(state));
  return true;
}

// 2. The mirror holds one row of each close the state's list holds, with
// its figure; a mirror that does not is written from the state. A missing
// mirror is left to the state's next save. The pipeline lays the runtime
// open guard's closure list over the mirror, which keeps the realised
// closes only (core::is_realized_runtime_closure): a close the guard does
// not keep is not looked for there.
void complete_mirror(CompletionMemo& memo, const Json& state, CloseCompletion& out) {
  const fs::path mirror = state_file_path();
  const base::FileProbe probe = base::probe_file(mirror);
  if (probe.missing || !probe.identity) return;
  if (memo.mirror_whole && *memo.mirror_whole == *probe.identity) return;
  const Json held = core::load_agent_state_mirror(mirror);
  const auto mirror_rows = closure_index(closure_list(held));
  const auto state_rows = closure_index(closure_list(state));
  std::vector<long long> lacking;
  for (const Json& row : memo.window) {
    const long long ticket = base::json_int(row, "ticket");
    const auto want = state_rows.find(ticket);
    if (want == state_rows.end() || !core::is_realized_runtime_closure(*want->second.front())) continue;
    const auto have = mirror_rows.find(ticket);
    if (have == mirror_rows.end() || have->second.size() != 1 ||
        std::fabs(field_number_or(*have->second.front(), "pnl", 0.0) -
                  field_number_or(*want->second.front(), "pnl", 0.0)) >= 5e-7)
      lacking.push_back(ticket);
  }
  if (lacking.empty()) {
    memo.mirror_whole = probe.identity;
    return;
  }
  for (const Json& row : memo.window)
    if (std::find(lacking.begin(), lacking.end(), base::json_int(row, "ticket")) != lacking.end())
      say_once(memo, "mirror", row,
               "[BOOKING] close of ticket " + std::to_string(base::json_int(row, "ticket")) +
                   " completed in the trader state's mirror from the trading ledger");
  out.written += static_cast<int>(lacking.size());
  save_state_fields(closure_fields(state));
}

// The learning store holds the ticket's trade at the figure (its profit is
// kept to the cent).
bool learning_holds(long long ticket, double pnl) {
  const Json r = core::query_win_rate(Json{{"ticket", ticket}});
  return base::json_int(r, "n") > 0 &&
         std::fabs(base::json_num(r, "avg_pnl") - base::round_half_even(pnl, 2)) < 0.0051;
}

// 3. The learning store's row of a close. True when it holds it after the call.
bool complete_learning(CompletionMemo& memo, const Json& row, CloseCompletion& out) {
  const long long ticket = base::json_int(row, "ticket");
  const double pnl = base::json_num(row, "pnl");
  const double exit_price = base::json_num(row, "exit");
  if (learning_holds(ticket, pnl)) return true;
  try {
    if (base::json_int(core::query_win_rate(Json{{"ticket", ticket}}), "n") > 0) {
      core::correct_trade_outcome(ticket, exit_price, pnl);
    } else {
      _ensure_learning_trade(position_snapshot_of_close_row(row), pnl, exit_price, base::json_num(row, "duration_min"),
                             std::string(to_text(Action::close)), decision_of(row));
    }
  } catch (const std::exception& e) {
    say_once(memo, "learning", row,
             "[BOOKING] close of ticket " + std::to_string(ticket) +
                 " not yet in the learning store: " + e.what() + "; tried again at the next poll");
    return false;
  }
  if (!learning_holds(ticket, pnl)) {
    say_once(memo, "learning", row,
             "[BOOKING] close of ticket " + std::to_string(ticket) +
                 " not yet in the learning store at the ledger's figure; tried again at the next poll");
    return false;
  }
  ++out.written;
  core::daemon_log("[BOOKING] close of ticket " + std::to_string(ticket) +
                   " completed in the learning store from the trading ledger (pnl " + base::shortest_repr(pnl) + ")");
  return true;
}

// The closure events of the journal's tail by ticket, read again only when
// the journal changed since the last read.
const std::map<long long, std::vector<Json>>& journal_events(CompletionMemo& memo) {
  const fs::path journal = completion_journal_path();
  const base::FileProbe probe = base::probe_file(journal);
  if (probe.identity && memo.journal && *memo.journal == *probe.identity) return memo.journal_events;
  memo.journal_events.clear();
  memo.journal = probe.identity;
  for (const Json& event : core::read_ledger_tail(journal, kCompletionJournalLines)) {
    const Json* payload = base::json_find(event, "payload");
    if (!payload || !payload->is_object()) continue;
    if (const long long ticket = base::json_int(*payload, "ticket"); ticket > 0)
      memo.journal_events[ticket].push_back(*payload);
  }
  return memo.journal_events;
}

// 4. The closures journal's event of a close. True when it holds it at the
// figure after the call.
bool complete_journal(CompletionMemo& memo, const Json& row, CloseCompletion& out) {
  const long long ticket = base::json_int(row, "ticket");
  const double pnl = base::json_num(row, "pnl");
  const double exit_price = base::json_num(row, "exit");
  std::optional<Json> other;  // an event of the ticket with another figure
  bool found = false;
  const auto& events = journal_events(memo);
  if (const auto held = events.find(ticket); held != events.end()) {
    for (const Json& payload : held->second) {
      found = true;
      if (std::fabs(base::json_num(payload, "realized_pnl") - pnl) >= 0.005) other = payload;
    }
  }
  if (found && !other) return true;
  const std::string where = "[BOOKING] close of ticket " + std::to_string(ticket);
  try {
    if (!found) {
      if (!_record_learning_closure(decision_of(row), position_snapshot_of_close_row(row), pnl, exit_price,
                                    base::json_num(row, "duration_min")))
        throw std::runtime_error("the journal could not be written");
    } else {
      const std::string source = base::json_text_or(row, "pnl_source");
      core::record_closure_correction(decision_of(row), ticket, exit_price, pnl, source,
                                      Json{{"exit_price", other->value("exit_price", Json(0.0))},
                                           {"realized_pnl", other->value("realized_pnl", Json(0.0))},
                                           {"source", other->value("recovery_source", Json(""))}});
    }
  } catch (const std::exception& e) {
    say_once(memo, "journal", row,
             where + " not yet in the closures journal: " + e.what() + "; tried again at the next poll");
    return false;
  }
  ++out.written;
  core::daemon_log(where + " completed in the closures journal from the trading ledger (pnl " +
                   base::shortest_repr(pnl) + ")");
  return true;
}

}  // namespace

CloseCompletion complete_booked_closes(Json& state) {
  CloseCompletion out;
  if (!state.is_object()) return out;
  std::lock_guard lk(g_completion_mu);
  CompletionMemo& memo = completion_memo();
  try {
    const fs::path ledger = completion_ledger_path();
    if (memo.ledger_path != ledger.string()) {
      memo = CompletionMemo{};
      memo.ledger_path = ledger.string();
    }
    const base::FileProbe probe = base::probe_file(ledger);
    if (probe.missing) {
      memo.window.clear();
      memo.ledger.reset();
      return out;
    }
    if (!probe.identity || !memo.ledger || !(*memo.ledger == *probe.identity)) {
      // The probe before the read: a ledger that grew meanwhile is read again.
      memo.window = ledger_window(ledger);
      memo.ledger = probe.identity;
      memo.mirror_whole.reset();
      // What the memo keeps of a close goes with the close out of the window.
      std::set<long long> held;
      for (const Json& row : memo.window) held.insert(base::json_int(row, "ticket"));
      std::erase_if(memo.outside_whole, [&](const auto& kept) { return !held.contains(kept.first); });
      std::erase_if(memo.said, [&](const auto& kept) { return !held.contains(kept.first); });
    }
    if (memo.window.empty()) return out;

    if (complete_trader_state(memo, state, out)) {
      out.state_changed = true;
      memo.mirror_whole.reset();
    }
    complete_mirror(memo, state, out);

    for (const Json& row : memo.window) {
      const long long ticket = base::json_int(row, "ticket");
      const double pnl = base::json_num(row, "pnl");
      if (const auto w = memo.outside_whole.find(ticket); w != memo.outside_whole.end() && std::fabs(w->second - pnl) < 5e-7)
        continue;
      const bool learned = complete_learning(memo, row, out);
      const bool journaled = complete_journal(memo, row, out);
      if (learned && journaled) memo.outside_whole[ticket] = pnl;
      else out.pending += !learned + !journaled;
    }
  } catch (const std::exception& e) {
    // The look is repeated at the next poll; the daemon goes on with its pass.
    base::log_warning_once(std::string("[BOOKING] completing the booked closes failed: ") + e.what());
  }
  return out;
}

bool ledger_holds_close(long long ticket) {
  if (ticket <= 0) return false;
  try {
    std::lock_guard lk(g_completion_mu);
    CompletionMemo& memo = completion_memo();
    const fs::path ledger = completion_ledger_path();
    const base::FileProbe probe = base::probe_file(ledger);
    if (probe.missing) return false;
    // The window the last look read, while the ledger is unchanged since.
    const bool fresh = memo.ledger_path == ledger.string() && probe.identity && memo.ledger &&
                       *memo.ledger == *probe.identity;
    const std::vector<Json> window = fresh ? memo.window : ledger_window(ledger);
    return std::any_of(window.begin(), window.end(),
                       [&](const Json& row) { return base::json_int(row, "ticket") == ticket; });
  } catch (const std::exception& e) {
    // Unreadable: the caller books as if not booked; the booking itself
    // looks at the ledger again before it writes.
    base::log_warning_once(std::string("[BOOKING] the trading ledger could not be read: ") + e.what());
    return false;
  }
}

void reset_close_completion_for_tests() {
  std::lock_guard lk(g_completion_mu);
  completion_memo() = CompletionMemo{};
}

}  // namespace pelmora::positions
