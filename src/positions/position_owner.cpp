#include "positions/position_owner.hpp"

#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "bridge/intent_journal.hpp"
#include "core/app_paths.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/trading_types.hpp"
#include "positions/field_readers.hpp"
#include "positions/position_attribution.hpp"
#include "positions/position_lifecycle.hpp"

namespace pelmora::positions {

namespace fs = std::filesystem;

namespace {

// Intent records live five minutes past their end; a folder far larger than
// a day's orders is not ours to walk every time.
constexpr std::size_t kOwnerIntentFilesMax = 2000;

std::mutex g_owner_mu;
std::set<std::string>& owner_asked_tickets() {
  static std::set<std::string> tickets;  // "<ticket>|<signal>" no source knew
  return tickets;
}

std::string owner_text(const Json& obj, std::string_view key) {
  const Json* v = field_ptr(obj, key);
  return is_blank(v) ? std::string() : base::trim(value_text(*v));
}

// Lays every non-blank value of `from` over `into`.
void owner_lay_over(Json& into, const Json& from) {
  if (!from.is_object()) return;
  for (const auto& [key, value] : from.items())
    if (!is_blank(&value)) into[key] = value;
}

// The position book's own record of the position: its stored attribution,
// else the lifecycle's current record of the same ticket.
Json owner_from_book(const Json& state, long long ticket, const fs::path& data_dir) {
  Json out = Json::object();
  try {
    const Json lifecycle = load_position_lifecycle(data_dir);
    const Json* current = field_ptr(lifecycle, "current");
    if (current && current->is_object() && ticket > 0 && field_whole(*current, "ticket") == ticket) {
      const LifecycleStatus status = lifecycle_status_from_text(field_text(*current, "status"));
      if (status == LifecycleStatus::open || status == LifecycleStatus::closing || status == LifecycleStatus::opening)
        owner_lay_over(out, *current);
    }
  } catch (const std::exception& e) {
    // The other sources still answer.
    base::log_warning_once(std::string("[position_owner] lifecycle unreadable: ") + e.what());
  }
  const Json* stored = field_ptr(state, "position_attribution");
  if (stored && stored->is_object()) owner_lay_over(out, *stored);
  for (const char* role : {"action", "side", "status", "status_label", "reason", "updated_at", "source"})
    out.erase(role);
  return out;
}

struct IntentMatch {
  std::string signal_id;
  std::string decision_id;
  std::string intent_id;
};

// The intent record that filled the ticket, else the one of the signal.
std::optional<IntentMatch> owner_from_intents(long long ticket, const std::string& signal_id,
                                              const fs::path& data_dir) {
  const fs::path folder = bridge::intent_journal_path(data_dir.parent_path());
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  std::optional<IntentMatch> by_signal;
  std::size_t seen = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > kOwnerIntentFilesMax) break;
    if (it->path().extension() != ".json") continue;
    const auto record = base::read_json(it->path());
    if (!record || !record->is_object()) continue;
    const Json* report = field_ptr(*record, "report");
    const Json& r = report && report->is_object() ? *report : *record;
    IntentMatch m;
    m.signal_id = owner_text(*record, "signal_id");
    if (m.signal_id.empty()) m.signal_id = owner_text(r, "signal_id");
    m.decision_id = owner_text(r, "decision_id");
    m.intent_id = owner_text(*record, "intent_id");
    const long long filled = field_whole(r, "ticket");
    if (ticket > 0 && filled == ticket) return m;
    if (!signal_id.empty() && m.signal_id == signal_id && !by_signal) by_signal = m;
  }
  return by_signal;
}

// The attribution dispatch recorded with the signal's SENT entry.
Json owner_from_sent_entry(const std::string& signal_id, const fs::path& data_dir) {
  if (signal_id.empty()) return Json::object();
  const fs::path path = data_dir / "execution_state.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  const Json state = bridge::load_execution_state(path);
  const Json* signals = field_ptr(state, "signals");
  const Json* entry = signals ? field_ptr(*signals, signal_id) : nullptr;
  const Json* history = entry ? field_ptr(*entry, "history") : nullptr;
  if (!history || !history->is_array()) return Json::object();
  for (auto it = history->rbegin(); it != history->rend(); ++it) {
    const std::string state = owner_text(*it, "state");
    if (core::written_exactly(core::order_status_from_text(state), state) != core::OrderStatus::sent) continue;
    const Json* meta = field_ptr(*it, "metadata");
    if (meta && meta->is_object()) return *meta;
  }
  return Json::object();
}

fs::path owner_data_dir(const std::optional<fs::path>& data_dir) {
  return data_dir ? *data_dir : core::get_data_dir();
}

}  // namespace

bool position_owner_known(const Json& state) {
  const Json* a = field_ptr(state, "position_attribution");
  if (!a || !a->is_object()) return false;
  const bool owner = !owner_text(*a, "strategy_id").empty() || !owner_text(*a, "instance_id").empty();
  const bool decision = !owner_text(*a, "decision_id").empty() || !owner_text(*a, "signal_id").empty();
  return owner && decision;
}

Json resolve_position_owner(const Json& state, const std::optional<fs::path>& data_dir_in) {
  const long long ticket = field_whole(state, "position_ticket");
  if (ticket <= 0) return Json::object();
  try {
    const fs::path data_dir = owner_data_dir(data_dir_in);
    const Json book = owner_from_book(state, ticket, data_dir);
    std::string signal_id = owner_text(book, "signal_id");
    if (signal_id.empty()) signal_id = owner_text(state, "position_signal_id");
    const auto intent = owner_from_intents(ticket, signal_id, data_dir);
    if (intent && !intent->signal_id.empty()) signal_id = intent->signal_id;
    const Json sent = owner_from_sent_entry(signal_id, data_dir);

    Json merged = Json::object();
    owner_lay_over(merged, sent);
    if (intent) {
      Json ids = Json::object();
      ids["signal_id"] = intent->signal_id;
      ids["decision_id"] = intent->decision_id.empty() ? intent->signal_id : intent->decision_id;
      ids["intent_id"] = intent->intent_id;
      owner_lay_over(merged, ids);
    }
    owner_lay_over(merged, book);
    if (merged.empty()) return merged;
    // The state's own ids name this position (a close resets them); its
    // strategy field may still name the one before, so it is not read.
    for (const char* key : {"decision_id", "signal_id", "trace_id"})
      if (owner_text(merged, key).empty()) {
        const std::string own = owner_text(state, std::string("position_") + key);
        if (!own.empty()) merged[key] = own;
      }
    if (owner_text(merged, "decision_id").empty()) merged["decision_id"] = owner_text(merged, "signal_id");
    if ((intent || !sent.empty()) && owner_text(merged, "writer_owner").empty()) merged["writer_owner"] = "pipeline";
    return merged;
  } catch (const std::exception& e) {
    // An owner that cannot be read is an owner not known: the close is
    // still booked, under the fallbacks of the bookkeeping.
    base::log_warning_once(std::string("[position_owner] owner of a position unreadable: ") + e.what());
    return Json::object();
  }
}

bool adopt_position_owner(Json& state, const std::optional<fs::path>& data_dir) {
  if (!state.is_object() || position_owner_known(state)) return false;
  const long long ticket = field_whole(state, "position_ticket");
  if (ticket <= 0) return false;
  // A position no source knows is asked about once per ticket and signal
  // in a process (a fill booked later names its signal and is asked again);
  // a known owner lives in the state, and is found again if the state loses it.
  const std::string asked = std::to_string(ticket) + "|" + owner_text(state, "position_signal_id");
  {
    std::lock_guard lk(g_owner_mu);
    if (owner_asked_tickets().count(asked)) return false;
  }
  const Json owner = resolve_position_owner(state, data_dir);
  const bool found = !owner_text(owner, "strategy_id").empty() || !owner_text(owner, "instance_id").empty() ||
                     !owner_text(owner, "entry_owner_strategy_id").empty();
  if (!found) {
    {
      std::lock_guard lk(g_owner_mu);
      owner_asked_tickets().insert(asked);
    }
    // A position nobody attributes (opened by hand) is nobody's: the owner
    // fields a close left behind belong to the position before it, and its
    // close must not count against that strategy.
    const Json* stored = field_ptr(state, "position_attribution");
    if (stored && stored->is_object() && !stored->empty()) return false;
    bool cleared = false;
    for (const char* role : {"entry_owner", "current_manager", "expected_exit_owner", "exit_owner"})
      for (const char* kind : {"instance", "strategy"}) {
        const std::string key = std::string("position_") + role + "_" + kind + "_id";
        if (!owner_text(state, key).empty()) {
          state[key] = "";
          cleared = true;
        }
      }
    if (!owner_text(state, "position_strategy_id").empty()) {
      state["position_strategy_id"] = "";
      cleared = true;
    }
    return cleared;
  }
  const Json fields = position_state_fields_from_attribution(owner, core::to_text(core::Action::open));
  for (const auto& [key, value] : fields.items()) state[key] = value;
  try {
    record_position_strategy_in_guard(ticket, owner_text(fields, "position_strategy_id"), data_dir);
  } catch (const std::exception& e) {
    // The trader state holds the owner; the guard's per-strategy count
    // catches up at its next refresh from the terminal's list.
    base::log_warning_once(std::string("[position_owner] guard strategy map not written: ") + e.what());
  }
  return true;
}

void record_position_strategy_in_guard(long long ticket, const std::string& strategy,
                                       const std::optional<fs::path>& data_dir) {
  if (ticket <= 0 || strategy.empty()) return;
  const fs::path root = owner_data_dir(data_dir).parent_path();
  Json guard = core::load_runtime_open_guard_state(root);
  Json* map = guard.contains("_position_strategy_map") ? &guard["_position_strategy_map"] : nullptr;
  if (map && map->is_object() && !owner_text(*map, std::to_string(ticket)).empty()) return;
  if (!map || !map->is_object()) guard["_position_strategy_map"] = Json::object();
  guard["_position_strategy_map"][std::to_string(ticket)] = strategy;
  core::save_runtime_open_guard_state(root, guard);
}

void reset_position_owner_memory() {
  std::lock_guard lk(g_owner_mu);
  owner_asked_tickets().clear();
}

}  // namespace pelmora::positions
