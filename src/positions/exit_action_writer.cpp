/*
 * Turns a list of exit actions into request files and records the stop and target moves among them
 * in the trader state. `execute_exit_actions` checks the input, joins neighbouring stop moves and
 * target removals, and reads the position once. It then handles the actions in order: build the
 * request, look for a pending close on the ticket, write the file, and only after that note the
 * move. Request names come from a process-wide book, checked together with the files on disk, so
 * the name must be drawn before the file is written.
 */
#include "positions/exit_action_writer.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "bridge/bridge_paths.hpp"
#include "positions/exit_optimizer.hpp"
#include "positions/pending_close.hpp"

namespace pelmora::positions {

namespace fs = std::filesystem;

namespace {

// Names handed out in the current second, so that two requests of one kind
// within a second stay apart even after the advisor took the first.
struct ExitNameBook {
  // The epoch second that the names in `used` belong to; 0 matches no current time, so the first
  // request starts with a cleared set.
  long long second = 0;
  std::set<std::string> used;
};
ExitNameBook& exit_name_book() {
  static ExitNameBook book;
  return book;
}

// A name is free only if the book has not handed it out and no file in `dir` carries it. The
// suffix is always put on the base name, so a third "CLOSE" in one second ends in "_CLOSE_3", not
// "_CLOSE_2_3".
std::string exit_signal_id(const std::string& action, const fs::path& dir) {
  auto& book = exit_name_book();
  const long long now = base::now_epoch_s();
  // The second is part of each name, so names from another second cannot collide and can be
  // dropped; this keeps the set small.
  if (book.second != now) {
    book.second = now;
    book.used.clear();
  }
  const std::string base_id = "exit_" + std::to_string(now) + "_" + action;
  std::string id = base_id;
  std::error_code ec;
  // With the error code, a folder that does not exist yet counts as holding no such file instead
  // of throwing.
  for (int n = 2; book.used.count(id) || fs::exists(dir / (id + ".request.json"), ec); ++n)
    id = base_id + "_" + std::to_string(n);
  // The name is taken here, before anything is written, and stays taken even if the caller then
  // skips the request or the write fails.
  book.used.insert(id);
  return id;
}

// Refuses NaN and infinities as well as values that are not numbers; `what` names the culprit in
// the exception. Requests are built outside the try block of `execute_exit_actions`, so this
// exception reaches its caller.
double writer_number(const Json& v, const std::string& what) {
  auto n = base::json_to_number(v);
  if (!n || !std::isfinite(*n)) throw std::invalid_argument(what + " is not a number");
  return *n;
}

// A state value as a number; absent or null gives `fallback`.
std::optional<double> writer_state_number(const Json& state, std::string_view key) {
  // The fallback is an empty optional, and the reader of the position puts its own value there: 0
  // for the ticket, 0.0 for the target. A value that is present but not numeric throws.
  const Json* v = base::json_find_set(state, key);
  if (!v) return std::nullopt;
  return writer_number(*v, "trader state `" + std::string(key) + "`");
}

// The action of an exit action, only as the table writes it: the writer
// takes no other case.
std::optional<Action> exact_action(const Json& a) {
  const std::string word = base::json_str(a, "action");
  return written_exactly(action_from_text(word), word);
}

bool is_tp_removal(const Json& a) {
  if (exact_action(a) != Action::modify_tp) return false;
  const Json* tp = base::json_find_set(a, "new_tp");
  if (!tp) return false;
  auto n = base::json_to_number(*tp, false);
  return n && std::abs(*n) < 1e-9;
}

bool is_stop_move(const Json& a) { return exact_action(a) == Action::modify_sl; }

// Starts from a copy of the stop move, so its price and reason survive. The added keys stay out of
// the request file; `exit_note_pending_modify` reads them to record the postponed removal.
Json merged_stop_move(const Json& stop, const Json& removal) {
  Json m = stop;
  m["_defer_tp_clear_until_sl_confirmed"] = true;
  m["_deferred_tp_value"] = 0.0;
  m["_deferred_tp_reason"] = base::json_str(removal, "reason");
  return m;
}

// An empty result sends `exit_request_dir` to the configured layout. File system checks use error
// codes, so a folder that cannot be examined is passed over.
std::optional<fs::path> appdata_files_base() {
  const std::string appdata = base::trim(base::get_env_nonblank("APPDATA").value_or(""));
  if (appdata.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path root(appdata);
  if (!fs::is_directory(root, ec)) return std::nullopt;
  const fs::path common = root / "MetaQuotes" / "Terminal" / "Common" / "Files";
  if (fs::is_directory(common, ec)) return common;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  // If the terminal folder is missing, the iterator starts at its end and `newest` stays empty.
  for (const auto& entry : fs::directory_iterator(root / "MetaQuotes" / "Terminal", ec)) {
    const fs::path files = entry.path() / "MQL5" / "Files";
    if (!fs::is_directory(files, ec)) continue;
    const auto t = fs::last_write_time(files, ec);
    if (ec) continue;
    // The strict comparison keeps the first folder found when two have equal times.
    if (!newest || t > newest_time) {
      newest = files;
      newest_time = t;
    }
  }
  return newest;
}

}  // namespace

// Clears only the memory of names; a request file still in the folder goes on blocking its own
// name.
void reset_exit_request_names() {
  auto& book = exit_name_book();
  book.second = 0;
  book.used.clear();
}

fs::path exit_request_dir() {
  if (auto base_dir = appdata_files_base()) return bridge::bridge_root_of(*base_dir) / "to_ea";
  return bridge::resolve_bridge_layout().to_ea;
}

namespace {

// A stop move next to a target removal (either order) becomes one stop move
// that clears the target once the stop is confirmed.
std::vector<Json> exit_merge_stop_and_target(const Json& actions) {
  // Only direct neighbours are joined, and the extra `++i` steps over the partner. For example,
  // stop move, target removal, close becomes merged stop move, close; with the close in the middle
  // nothing is joined.
  std::vector<Json> merged;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i + 1 < actions.size()) {
      const Json& a = actions[i];
      const Json& b = actions[i + 1];
      if (is_stop_move(a) && is_tp_removal(b)) {
        merged.push_back(merged_stop_move(a, b));
        ++i;
        continue;
      }
      if (is_tp_removal(a) && is_stop_move(b)) {
        // The arguments are swapped so that the stop move is again the base and the removal only
        // lends its reason.
        merged.push_back(merged_stop_move(b, a));
        ++i;
        continue;
      }
    }
    merged.push_back(actions[i]);
  }
  return merged;
}

// What the requests take from the trader state, read once.
struct ExitRequestPosition {
  std::string side;
  long long ticket = 0;
  Json volume;  // as stored (0.01 when missing)
  double tp = 0;
};

ExitRequestPosition read_exit_request_position(const Json& state) {
  ExitRequestPosition pos;
  pos.side = base::json_text_or(state, "position_side", to_text(Side::buy));
  const auto ticket_value = writer_state_number(state, "position_ticket");
  // A ticket no terminal issues cannot become an integer.
  if (ticket_value && std::abs(*ticket_value) >= 1e15)
    throw std::invalid_argument("trader state `position_ticket` is out of range");
  // Ticket 0 stands for "no ticket": stop and target moves are then skipped, and a close makes no
  // claim.
  pos.ticket = ticket_value ? static_cast<long long>(*ticket_value) : 0;
  // The volume is kept unparsed because a stop or target move passes it on as stored; only a close
  // without a volume of its own needs it to be a number.
  const Json* stored_volume = base::json_find_set(state, "position_vol");
  pos.volume = stored_volume ? *stored_volume : Json(0.01);
  pos.tp = writer_state_number(state, "position_tp").value_or(0.0);
  return pos;
}

// The request of a stop or target move; absent when it has nothing to move.
std::optional<Json> exit_modify_request(const Json& a, const std::string& action, std::optional<Action> act,
                                        const ExitRequestPosition& pos, const fs::path& dir) {
  const Json* new_tp = base::json_find_set(a, "new_tp");
  const Json* new_sl = base::json_find_set(a, "new_sl");
  // Zero means different things here: a `new_tp` of 0 is a valid request to remove the target,
  // while a `new_sl` of 0 counts as no stop. Both checks come before the name is drawn, so an
  // empty move uses up no name.
  if (act == Action::modify_tp && !new_tp) return std::nullopt;
  if (act == Action::modify_sl && (!new_sl || writer_number(*new_sl, "new_sl") == 0.0)) return std::nullopt;
  const std::string signal_id = exit_signal_id(action, dir);
  Json request = {{"signal_id", signal_id}, {"action", action},     {"symbol", "XAUUSD"},
                  {"side", pos.side},       {"ticket", pos.ticket}, {"volume", pos.volume}};
  if (act == Action::modify_tp) {
    request["tp_price"] = writer_number(*new_tp, "new_tp");
  } else {
    request["sl_price"] = writer_number(*new_sl, "new_sl");
    // A stop move may carry a target in the same request; without `new_tp` the key is left out
    // rather than sent as 0.
    if (new_tp) request["tp_price"] = writer_number(*new_tp, "new_tp");
  }
  return request;
}

// The request of a close (whole, partial or by ticket), with its signal.
Json exit_close_request(const Json& a, const std::string& action, const std::string& reason,
                        const ExitRequestPosition& pos, const fs::path& dir) {
  const std::string signal_id = exit_signal_id(action, dir);
  const Json* vol = base::json_find_set(a, "volume");
  // The action's own volume wins, as in a partial close of 0.03 from 0.10; without one, the whole
  // stored position volume is used.
  const double volume = vol ? writer_number(*vol, "volume") : writer_number(pos.volume, "position volume");
  const Json* sl = base::json_find_set(a, "sl_price");
  const Json* tp = base::json_find_set(a, "tp_price");
  return {{"signal_id", signal_id},
          {"action", action},
          {"symbol", "XAUUSD"},
          {"side", pos.side},
          {"ticket", pos.ticket},
          {"volume", volume},
          {"sl_price", sl ? writer_number(*sl, "sl_price") : 0.0},
          {"tp_price", tp ? writer_number(*tp, "tp_price") : 0.0},
          {"signal",
           {{"side", pos.side},
            {"symbol", "XAUUSD"},
            {"entry_price", 0.0},
            {"sl_price", 0.0},
            {"tp_price", 0.0},
            {"reason", reason},
            {"confidence", 0.95},
            {"timestamp", base::fmt_local_iso(base::now()) + "Z"}}}};
}

// A written stop or target move waits for its confirmation in the state's
// modify telemetry.
void exit_note_pending_modify(Json& state, const Json& a, std::optional<Action> act, Json& request,
                              const std::string& reason, const ExitRequestPosition& pos) {
  // Runs only after the request file was written, so a failed write leaves no pending entry. Stop
  // and target use separate keys and can be pending side by side; a later move of the same kind
  // overwrites the earlier entry.
  const std::string signal_id = base::json_str(request, "signal_id");
  Json& tele = state["_exit_modify_telemetry"];
  if (!tele.is_object()) tele = Json::object();
  const long long now = base::now_epoch_s();
  if (act == Action::modify_sl) {
    tele["pending_sl_request_ts"] = now;
    tele["pending_sl_value"] = request["sl_price"];
    tele["pending_sl_signal_id"] = signal_id;
    tele["pending_sl_reason"] = reason;
    // Without a target on the position there is nothing to remove later, so the postponed removal
    // is dropped. The ticket is stored with it to tie it to this position.
    if (base::json_bool(a, "_defer_tp_clear_until_sl_confirmed") && pos.tp > 0) {
      tele["pending_tp_after_sl_confirmed"] = a.value("_deferred_tp_value", Json(0.0));
      tele["pending_tp_after_sl_reason"] = base::json_text_or(a, "_deferred_tp_reason", reason);
      tele["pending_tp_after_sl_ticket"] = pos.ticket;
    }
  } else {
    tele["pending_tp_request_ts"] = now;
    tele["pending_tp_value"] = request["tp_price"];
    tele["pending_tp_signal_id"] = signal_id;
    tele["pending_tp_reason"] = reason;
  }
}

}  // namespace

std::pair<int, int> execute_exit_actions(const Json& actions, Json& state, double /*bid*/, double /*ask*/) {
  if (!actions.is_array() || actions.empty()) return {0, 0};
  // The whole list is checked before any file is written or the state is touched.
  for (const auto& a : actions)
    if (!a.is_object()) throw std::invalid_argument("an exit action is not a map");
  if (!state.is_object()) throw std::invalid_argument("trader state is not a map");

  const std::vector<Json> merged = exit_merge_stop_and_target(actions);
  std::vector<std::string> reasons;
  for (const auto& a : merged) reasons.push_back(base::json_text_or(a, "reason", base::json_str(a, "action")));
  exit_log("[EXIT] " + base::join(reasons, " | "), "WARN");

  // Position and folder are read once before the loop, so all requests of this call agree on
  // ticket, side and destination.
  const ExitRequestPosition pos = read_exit_request_position(state);
  const fs::path dir = exit_request_dir();
  int written = 0;
  for (const auto& a : merged) {
    const std::string action = base::json_str(a, "action");
    const std::optional<Action> act = exact_action(a);
    const std::string reason = base::json_str(a, "reason");
    const bool is_modify = act == Action::modify_sl || act == Action::modify_tp;
    // The action's name becomes part of the file name.
    if (action.empty() || !base::is_safe_name("exit_0_" + action)) {
      exit_log("EXIT ACTION failed: unsafe action name '" + base::printable_for_log(action) + "' refused", "ERROR");
      continue;
    }
    // Only moves are stopped here for lack of a ticket; a close with ticket 0 carries on.
    if (is_modify && pos.ticket == 0) {
      exit_log(action + " skipped: no ticket in state", "WARN");
      continue;
    }
    std::optional<Json> request = is_modify ? exit_modify_request(a, action, act, pos, dir)
                                            : std::optional<Json>(exit_close_request(a, action, reason, pos, dir));
    if (!request) continue;
    const std::string signal_id = base::json_str(*request, "signal_id");
    // One live close per position: another road's close pending for this
    // ticket is waited for, not doubled.
    const bool claims = closes_position(act) && pos.ticket > 0;
    // A full close claims the ticket under its own signal id, while an action that only reduces
    // the position just looks for a pending close. In both cases a close found there makes this
    // action wait.
    if (claims || reduces_position(act)) {
      const std::optional<PendingClose> held =
          claims ? claim_close(pos.ticket, signal_id, "exit_optimizer") : pending_close(pos.ticket);
      if (held) {
        exit_log(action + " skipped: close " + held->signal_id + " (" + held->origin + ") awaits its report", "WARN");
        continue;
      }
    }
    try {
      fs::create_directories(dir);
      write_request_atomic(dir / (signal_id + ".request.json"), *request);
      if (is_modify) exit_note_pending_modify(state, a, act, *request, reason, pos);
      exit_log("EXIT ACTION: " + action + " | " + reason, "INFO");
      ++written;
    } catch (const std::exception& e) {
      // One failed request does not stop the others: it is logged and not
      // counted, and the state keeps what was recorded before.
      exit_log(std::string("EXIT ACTION failed: ") + e.what(), "ERROR");
      // The claim was made before the write, so it must be given back on failure; otherwise it
      // would hold up later closes of this ticket.
      if (claims) release_close(pos.ticket);
    }
  }
  // The second number also counts skipped and failed actions: three actions with one joined pair
  // and one skip give {1, 2}.
  return {written, static_cast<int>(merged.size())};
}

}  // namespace pelmora::positions
