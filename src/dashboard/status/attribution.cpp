/*
 * Works out which strategy instance opened, manages and closed each position, and what each
 * instance is doing now. Ledger rows are merged into one time-ordered event list, which is joined
 * to open positions by shared identifiers, then by side, with the saved position lifecycle taking
 * precedence where it applies. The resulting owner fields feed the per-instance view, which adds
 * in-flight signals and daily counts, so positions should be enriched before they are passed to
 * it. The merged event list is the one piece of shared state: it sits in a process-wide cache
 * behind a mutex. The daily counts bypass that cache and read the ledgers whole.
 */
#include "dashboard/status/attribution.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/arbitration.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/log_files.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/scheduler_records.hpp"
#include "dashboard/status/terminal_status.hpp"
#include "positions/position_lifecycle.hpp"

namespace pelmora::dashboard {

namespace {

// An age limit on top of the file identity check: a cached list is read again after two seconds
// even when neither ledger appears to have changed.
constexpr double kTradeEventCacheSec = 2.0;
constexpr std::size_t kTradeEventTailBytes = 1048576;
constexpr std::size_t kTradeEventTailLines = 6000;

// Returns a reference into `obj`, or to one shared null when the key is absent, so lookups need no
// presence check. The reference lives no longer than `obj`; do not keep one taken from a
// temporary.
const Json& field(const Json& obj, std::string_view key) {
  static const Json null_value;
  const Json* v = base::json_find(obj, key);
  return v ? *v : null_value;
}

// Returns a copy, and an empty object for a missing or non-object value, so nested lookups can go
// on without a type check.
Json map_field(const Json& obj, std::string_view key) {
  const Json& v = field(obj, key);
  return v.is_object() ? v : Json::object();
}

std::string upper_field(const Json& obj, std::string_view key) {
  return base::to_upper(_first_non_empty_str({field(obj, key)}));
}

// An acknowledged order counts as a success just like a filled one. Opening matches, today's count
// and `latestFilledAt` all rest on this, so the latter may hold the time of an acknowledgement.
bool is_successful(std::string_view status) {
  const auto s = core::report_status_from_text(status);
  return s == core::ReportStatus::acked || s == core::ReportStatus::filled;
}

// The text is read in two vocabularies because the refusals are spread over both: timeout,
// rejected and init_failed are tested as order statuses, exhausted retries as a report status.
bool is_rejected(std::string_view status) {
  const auto o = core::order_status_from_text(status);
  return o == core::OrderStatus::timeout || o == core::OrderStatus::rejected || o == core::OrderStatus::init_failed ||
         core::report_status_from_text(status) == core::ReportStatus::retry_exhausted;
}

// The record's text is upper-cased before comparing, so "open" and "OPEN" are the same action.
bool is_action(const Json& record, core::Action action) {
  return upper_field(record, "action") == core::to_text(action);
}

std::string word(core::Side side) { return std::string(core::to_text(side)); }

// Null, booleans, text that is no number, NaN and infinities all become 0. That keeps sums finite
// and lets the contributor ranking compare its keys, which a NaN would upset.
double number_or_zero(const Json& v) {
  if (v.is_null() || v.is_boolean()) return 0.0;
  auto n = base::json_to_number(v, false);
  return n && std::isfinite(*n) ? *n : 0.0;
}

// The identity a cache is keyed by: path, modification time and size.
struct FileIdentity {
  std::string path;
  double mtime = 0.0;
  long long size = 0;
  // Compares all three members, so a ledger that moves to another path counts as changed even with
  // equal time and size.
  bool operator==(const FileIdentity&) const = default;
};
// No path gives the empty identity. A path that cannot be stat'ed keeps its name with time and
// size 0, so the identity changes once the file becomes readable.
FileIdentity identity_of(const std::optional<fs::path>& p) {
  FileIdentity id;
  if (!p) return id;
  id.path = p->string();
  struct stat st {};
  if (::stat(p->c_str(), &st) == 0) {
    // Keeps the fraction of a second, so two writes within one second can still differ: 10 s and
    // 500000000 ns become 10.5.
    id.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    id.size = static_cast<long long>(st.st_size);
  }
  return id;
}

std::optional<fs::path> trading_ledger_file() {
  return _resolve_existing_file(_runtime_log_candidates("trading_ledger.ndjson"));
}
std::optional<fs::path> instance_ledger_file() {
  return _resolve_existing_file(_runtime_log_candidates("instance_ledger.ndjson"));
}

// The JSON objects of a ledger's tail: the last 1 MiB and 6000 lines of a
// larger file, a smaller one whole.
std::vector<Json> read_event_rows(const fs::path& path) {
  std::vector<Json> rows;
  struct stat st {};
  // Strictly greater: a file of exactly 1048576 bytes is still read without the line limit. If
  // stat fails, the line limit is lifted as well, but the byte limit is passed in either case.
  const bool large = ::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > kTradeEventTailBytes;
  const auto lines = _read_tail_lines(path, kTradeEventTailBytes, large ? kTradeEventTailLines : SIZE_MAX);
  for (const auto& line : lines) {
    if (base::trim(line).empty()) continue;
    // A line that does not parse or is not an object, such as one still being written, is skipped
    // without losing the rest.
    auto parsed = base::parse_json(line);
    if (parsed && parsed->is_object()) rows.push_back(std::move(*parsed));
  }
  return rows;
}

// "ACTION|STATUS|identifier" keys of an event, by which the same event in
// both ledgers is recognised.
std::vector<std::string> event_keys(const Json& record) {
  // One key per identifier: an OPEN, FILLED record with ticket 42 and signal s1 gives
  // "OPEN|FILLED|42" and "OPEN|FILLED|s1". The status is part of the key, so the ACKED and FILLED
  // records of one order stay separate events. A record without identifiers yields no key and is
  // therefore never taken for a duplicate.
  std::vector<std::string> keys;
  const std::string prefix = upper_field(record, "action") + "|" + upper_field(record, "status") + "|";
  for (const auto& id : _event_identifier_candidates(record)) keys.push_back(prefix + id);
  return keys;
}

// Access to the members goes through `mu`. `value` starts as an empty list and is replaced as a
// whole, never edited, so it can be dereferenced before the first successful load. `ts` is
// monotonic time, unaffected by changes to the wall clock.
struct TradeEventCache {
  std::mutex mu;
  bool filled = false;
  double ts = 0.0;
  FileIdentity trading;
  FileIdentity instance;
  std::shared_ptr<const std::vector<Json>> value = std::make_shared<const std::vector<Json>>();
};
TradeEventCache& trade_event_cache() {
  // Allocated once and never destroyed, so the mutex stays valid for threads still running during
  // static destruction.
  static TradeEventCache* c = new TradeEventCache();
  return *c;
}

// A contributor's instance and strategy ids, whichever spelling it uses.
std::string contributor_instance(const Json& c) {
  return _first_non_empty_str({field(c, "instance_id"), field(c, "instanceId")});
}
std::string contributor_strategy(const Json& c) {
  return _first_non_empty_str({field(c, "strategy_id"), field(c, "strategyId")});
}

// The saved record of the current position, with its symbol and ticket normalised for matching.
// `names_owner` tells whether it names an entry owner or manager instance, which the match without
// a ticket requires.
struct Lifecycle {
  Json current = Json::object();
  std::string symbol;
  std::string ticket;
  bool names_owner = false;
};
Lifecycle load_lifecycle() {
  Lifecycle l;
  try {
    const Json payload = positions::load_position_lifecycle(runtime_folders().data_dir);
    l.current = map_field(payload, "current");
  } catch (...) {
    // A lifecycle that cannot be read counts as empty.
  }
  l.symbol = base::to_upper(_first_non_empty_str({field(l.current, "symbol")}));
  l.ticket = _first_non_empty_str({field(l.current, "ticket")});
  // Ticket "0" means no ticket, the same rule as for event identifiers; otherwise it could match a
  // position whose ticket is also 0.
  if (l.ticket == "0") l.ticket.clear();
  l.names_owner = !_first_non_empty_str({field(l.current, "entry_owner_instance_id")}).empty() ||
                  !_first_non_empty_str({field(l.current, "current_manager_instance_id")}).empty();
  return l;
}

}  // namespace

// Takes `ts` if it parses, otherwise `timestamp`. A record with neither gets 0.0 and so sorts as
// the oldest.
double _trade_event_timestamp(const Json& record) {
  for (const char* key : {"ts", "timestamp"})
    if (auto t = _parse_timestamp_value(field(record, key))) return *t;
  return 0.0;
}

// Collects the identifiers as trimmed text, so the number 7 and the string "7" are equal. Null,
// empty and "0" are left out, and so are repeats: ticket 7, order_id "7" and deal_id 0 give the
// single entry "7".
std::vector<std::string> _event_identifier_candidates(const Json& record) {
  std::vector<std::string> ids;
  for (const char* key : {"ticket", "order_id", "deal_id", "signal_id", "decision_id", "intent_id"}) {
    const Json& v = field(record, key);
    if (v.is_null()) continue;
    std::string t = base::trim(base::json_text(v));
    if (t.empty() || t == "0" || std::find(ids.begin(), ids.end(), t) != ids.end()) continue;
    ids.push_back(std::move(t));
  }
  return ids;
}

// Positions go through the same extraction as events, which is what makes the two sets of
// identifiers comparable.
std::vector<std::string> _position_identifier_candidates(const Json& position) {
  return _event_identifier_candidates(position);
}

std::string _normalize_position_side(const Json& position) {
  // The presence of `side` decides, not its value: with `side` null the result is UNKNOWN even if
  // `type` is set.
  const Json& raw = base::json_find(position, "side") ? field(position, "side") : field(position, "type");
  const std::string side = base::to_upper(base::trim(raw.is_null() ? std::string() : base::json_text(raw)));
  if (side.empty()) return "UNKNOWN";
  // LONG and SHORT are mapped to the words for buy and sell, so that a position finds openings
  // grouped by those words. Other texts pass through in upper case.
  if (side == "LONG") return word(core::Side::buy);
  if (side == "SHORT") return word(core::Side::sell);
  return side;
}

// Merges both ledgers into one list, oldest first, and returns a copy of it. The lock is not held
// while files are read, so two callers may load at the same time; the one that finishes last sets
// the cache.
std::vector<Json> _load_instance_trade_events() {
  const auto trading_path = trading_ledger_file();
  const auto instance_path = instance_ledger_file();
  if (!trading_path && !instance_path) return {};
  // Taken before the files are read. If a ledger grows in between, the stored identity is older
  // than the content, and the next call sees a change and reads again; taken afterwards, it could
  // hide the new rows.
  const FileIdentity trading = identity_of(trading_path);
  const FileIdentity instance = identity_of(instance_path);
  auto& cache = trade_event_cache();
  {
    std::lock_guard lk(cache.mu);
    // All conditions must hold. A list stored at 100.0 is served at 101.9 if both files are
    // unchanged, but not at 102.0.
    if (cache.filled && base::monotonic() - cache.ts < kTradeEventCacheSec && cache.trading == trading &&
        cache.instance == instance)
      return *cache.value;
  }
  std::vector<Json> events;
  try {
    // The instance ledger has precedence: its rows are all kept, and their keys decide which rows
    // of the trading ledger are dropped.
    std::vector<Json> own = instance_path ? read_event_rows(*instance_path) : std::vector<Json>{};
    std::set<std::string> known;
    for (const auto& e : own)
      for (auto& k : event_keys(e)) known.insert(std::move(k));
    if (trading_path)
      for (auto& e : read_event_rows(*trading_path)) {
        bool twice = false;
        // One shared key is enough to make the event a duplicate, even if its other identifiers
        // are unknown to the instance ledger.
        for (const auto& k : event_keys(e)) twice |= known.count(k) > 0;
        if (!twice) events.push_back(std::move(e));
      }
    for (auto& e : own) events.push_back(std::move(e));
  } catch (...) {
    std::lock_guard lk(cache.mu);
    return *cache.value;  // a failed read keeps what was cached
  }
  // Users of the list rely on ascending time: when they index by identifier, a later event
  // overwrites an earlier one. The sort is stable, so at equal times the instance ledger's rows
  // follow the trading ledger's and win.
  std::stable_sort(events.begin(), events.end(),
                   [](const Json& a, const Json& b) { return _trade_event_timestamp(a) < _trade_event_timestamp(b); });
  auto published = std::make_shared<const std::vector<Json>>(std::move(events));
  std::lock_guard lk(cache.mu);
  cache.filled = true;
  cache.ts = base::monotonic();
  cache.trading = trading;
  cache.instance = instance;
  cache.value = published;
  return *published;
}

// Counts per instance today's successes and refusals and finds its latest success. It first
// reduces the rows to one per event, then tallies. The ledgers are read in full because the latest
// success may lie far back.
Json _build_instance_execution_stats() {
  Json out = Json::object();
  std::vector<fs::path> files;
  if (auto p = trading_ledger_file()) files.push_back(*p);
  if (auto p = instance_ledger_file()) files.push_back(*p);
  if (files.empty()) return out;
  struct Event {
    std::string instance, action, status, ts_text;
  };
  std::vector<std::string> order;
  std::map<std::string, Event> events;
  std::size_t seen = 0;
  for (const auto& file : files) {
    auto text = base::read_text(file);
    // One unreadable or non-UTF-8 ledger empties the whole result, rather than giving counts from
    // half of the data.
    if (!text || !base::utf8_valid(*text)) return Json::object();
    for (const auto& line : base::split(*text, '\n')) {
      if (base::trim(line).empty()) continue;
      auto row = base::parse_json(line);
      if (!row || !row->is_object()) continue;
      if (!is_action(*row, core::Action::open) && !is_action(*row, core::Action::close)) continue;
      const std::string instance = _first_non_empty_str(
          {field(*row, "instance_id"), field(*row, "selected_instance_id"), field(*row, "attributed_instance_id")});
      if (instance.empty()) continue;
      const std::string action = upper_field(*row, "action");
      const Json& ts_field = base::json_find(*row, "ts") ? field(*row, "ts") : field(*row, "timestamp");
      const std::string ts_text = ts_field.is_null() ? std::string() : base::trim(base::json_text(ts_field));
      std::string event_id =
          _first_non_empty_str({field(*row, "intent_id"), field(*row, "decision_id"), field(*row, "signal_id"),
                                field(*row, "ticket"), field(*row, "order_id"), field(*row, "deal_id")});
      // Without an identifier the running number makes the id unique, so such rows are never
      // merged: the sixth accepted row of instance a1, an OPEN without a time, becomes
      // "a1:OPEN::5".
      if (event_id.empty()) event_id = instance + ":" + action + ":" + ts_text + ":" + std::to_string(seen);
      ++seen;
      // Unlike the keys used for merging the ledgers, this one leaves out the status. The ACKED
      // and FILLED rows of one signal thus become a single event and count once.
      const std::string key = instance + "|" + action + ":" + event_id;
      Event e{instance, action, _first_non_empty_str({field(*row, "status"), Json("UNKNOWN")}), ts_text};
      e.status = base::to_upper(e.status);
      auto found = events.find(key);
      if (found == events.end()) {
        order.push_back(key);
        events.emplace(key, std::move(e));
      } else if (!ts_text.empty() && (found->second.ts_text.empty() || !(found->second.ts_text > ts_text))) {
        found->second = std::move(e);
      }
    }
  }
  // The day boundary is midnight UTC, not local time.
  const std::string today = base::utc_day(base::now());
  for (const auto& key : order) {
    const Event& e = events[key];
    // The entry is made before any status is looked at, so an instance with old or refused events
    // alone still appears, with zeros and empty texts.
    if (!out.contains(e.instance))
      out[e.instance] =
          Json{{"today", 0}, {"reject", 0}, {"latestFilledAt", ""}, {"latestAction", ""}, {"latestStatus", ""}};
    Json& rec = out[e.instance];
    const auto at = base::parse_iso(e.ts_text, true);
    // Both counters cover today alone. An event whose time cannot be parsed is left out of them,
    // but may still become the latest success below.
    if (at && base::utc_day(*at) == today) {
      if (is_successful(e.status)) rec["today"] = rec["today"].get<long long>() + 1;
      if (is_rejected(e.status)) rec["reject"] = rec["reject"].get<long long>() + 1;
    }
    const std::string latest = rec["latestFilledAt"];
    // `order` runs by first appearance, not by time, so the latest is found by comparison. On
    // equal times the later entry wins.
    if (is_successful(e.status) && !e.ts_text.empty() && (latest.empty() || !(e.ts_text < latest))) {
      rec["latestFilledAt"] = e.ts_text;
      rec["latestAction"] = e.action;
      rec["latestStatus"] = e.status;
    }
  }
  return out;
}

// Returns {instance, strategy}. The owner written in the record stands unless the contributors
// show that it did not vote for the traded side; then the strongest contributor on that side is
// named instead. An empty record gives two empty strings.
std::pair<std::string, std::string> _resolve_trade_event_owner(const Json& record, std::string_view preferred_side) {
  if (!record.is_object() || record.empty()) return {"", ""};
  const std::string owner_instance =
      _first_non_empty_str({field(record, "entry_owner_instance_id"), field(record, "attributed_instance_id"),
                            field(record, "instance_id"), field(record, "selected_instance_id")});
  const std::string owner_strategy =
      _first_non_empty_str({field(record, "entry_owner_strategy_id"), field(record, "attributed_strategy_id"),
                            field(record, "strategy_id"), field(record, "selected_strategy_id")});
  // The caller's side, taken from the position, has precedence over the record's own.
  const std::string side =
      base::to_upper(_first_non_empty_str({Json(std::string(preferred_side)), field(record, "side")}));
  const Json& contributors = field(record, "contributors");
  // Without an entry side or a list of contributors there is nothing to check the recorded owner
  // against, so it is returned as it is.
  const auto parsed_side = core::side_from_text(side);
  if (!parsed_side || !core::is_entry_side(*parsed_side) || !contributors.is_array() || contributors.empty())
    return {owner_instance, owner_strategy};
  for (const auto& c : contributors) {
    if (!c.is_object()) continue;
    // A match by either strategy or instance will do, and the first such contributor decides. If
    // it voted for the side, the recorded owner stays; if not, the search below takes over.
    const bool own = (!owner_strategy.empty() && contributor_strategy(c) == owner_strategy) ||
                     (!owner_instance.empty() && contributor_instance(c) == owner_instance);
    if (!own) continue;
    if (!owner_strategy.empty() && upper_field(c, "side") == side) return {owner_instance, owner_strategy};
    break;
  }
  const Json* best = nullptr;
  std::tuple<double, double, double> best_key;
  for (const auto& c : contributors) {
    if (!c.is_object() || upper_field(c, "side") != side) continue;
    // A contributor without an action counts as an opening one; those that say hold did not back
    // the trade and are passed over.
    const std::string action =
        base::to_upper(_first_non_empty_str({field(c, "action"), Json(core::to_text(core::Action::open))}));
    if (action == core::to_text(core::Action::hold)) continue;
    const Json& score = base::json_find(c, "signed_score") ? field(c, "signed_score") : field(c, "signedScore");
    // Compared from left to right: confidence matters when the absolute scores are equal, weight
    // when confidence is equal too. A score of -0.6 beats 0.4 whatever the confidence. With a full
    // tie the contributor listed first stays.
    const std::tuple<double, double, double> key{
        std::fabs(number_or_zero(score)), number_or_zero(field(c, "confidence")), number_or_zero(field(c, "weight"))};
    if (!best || key > best_key) {
      best = &c;
      best_key = key;
    }
  }
  if (!best) return {owner_instance, owner_strategy};
  // An id the contributor lacks is filled from the recorded owner, so the pair may combine both
  // sources.
  return {_first_non_empty_str({Json(contributor_instance(*best)), Json(owner_instance)}),
          _first_non_empty_str({Json(contributor_strategy(*best)), Json(owner_strategy)})};
}

// Returns copies of the positions with entry, manager and exit owners added; entries that are not
// objects are dropped. It indexes the events by identifier, sets aside openings that some position
// names, and lets the remaining positions draw from what is left.
Json _enrich_positions_with_attribution(const Json& positions) {
  Json out = Json::array();
  if (!positions.is_array()) return out;
  std::vector<Json> inputs;
  for (const auto& p : positions)
    if (p.is_object()) inputs.push_back(p);
  if (inputs.empty()) return out;

  // The indexes below hold pointers into this vector, so it must neither change nor go away before
  // the function returns.
  const std::vector<Json> events = _load_instance_trade_events();
  const Lifecycle life = load_lifecycle();
  std::map<std::string, const Json*> openings, closings;
  std::vector<const Json*> opening_events;
  for (const auto& e : events) {
    const auto ids = _event_identifier_candidates(e);
    // Openings must have succeeded, since a refused order opened nothing. Closings are indexed
    // whatever their status.
    if (is_action(e, core::Action::open) && is_successful(upper_field(e, "status"))) {
      opening_events.push_back(&e);
      for (const auto& id : ids) openings[id] = &e;
    } else if (is_action(e, core::Action::close)) {
      for (const auto& id : ids) closings[id] = &e;
    }
  }
  // A position may reach different events through its identifiers; the newest is taken, and at
  // equal times the one found through the later identifier.
  auto pick = [](const std::map<std::string, const Json*>& index, const std::vector<std::string>& ids) {
    const Json* best = nullptr;
    for (const auto& id : ids) {
      auto it = index.find(id);
      if (it == index.end()) continue;
      if (!best || _trade_event_timestamp(*it->second) >= _trade_event_timestamp(*best)) best = it->second;
    }
    return best;
  };
  // The openings no position names by an identifier, by side, newest first:
  // the pool a position without a matching identifier draws from.
  std::set<const Json*> claimed;
  // This pass must cover all positions before any draws from the pool. Otherwise a position
  // without identifiers could take the opening that a later one names.
  for (const auto& position : inputs)
    if (const Json* e = pick(openings, _position_identifier_candidates(position))) claimed.insert(e);
  std::map<std::string, std::vector<const Json*>> unmatched;
  for (const Json* e : opening_events)
    if (!claimed.count(e))
      unmatched[_first_non_empty_str({Json(upper_field(*e, "side")), Json("UNKNOWN")})].push_back(e);
  for (auto& [side, list] : unmatched)
    std::stable_sort(list.begin(), list.end(), [](const Json* a, const Json* b) {
      return _trade_event_timestamp(*a) > _trade_event_timestamp(*b);
    });

  std::set<std::string> taken_signals;
  for (const auto& position : inputs) {
    const auto ids = _position_identifier_candidates(position);
    const std::string side = _normalize_position_side(position);
    const Json* opening = pick(openings, ids);
    const Json* closing = pick(closings, ids);
    if (!opening) {
      auto it = unmatched.find(side);
      if (it != unmatched.end())
        for (const Json* candidate : it->second) {
          const std::string sid = _first_non_empty_str({field(*candidate, "signal_id")});
          if (!sid.empty() && taken_signals.count(sid)) continue;
          opening = candidate;
          if (!sid.empty()) taken_signals.insert(sid);
          break;
        }
    }
    const Json open_event = opening ? *opening : Json::object();
    const Json close_event = closing ? *closing : Json::object();
    const auto [open_instance, open_strategy] = _resolve_trade_event_owner(open_event, side);
    const auto [close_instance, close_strategy] = _resolve_trade_event_owner(close_event, side);
    const std::string ticket = _first_non_empty_str({field(position, "ticket")});
    const bool by_ticket = !life.current.empty() && !ticket.empty() && life.ticket == ticket;
    const std::string pos_symbol = base::to_upper(_first_non_empty_str({field(position, "symbol")}));
    // Without an equal ticket the lifecycle is used if it names an owner, the symbols do not
    // contradict each other and there is exactly one position. With two, it would be unclear which
    // one it describes.
    const bool by_fallback = !by_ticket && life.names_owner &&
                             (life.symbol.empty() || pos_symbol.empty() || life.symbol == pos_symbol) &&
                             inputs.size() == 1;
    const bool applies = by_ticket || by_fallback;
    // Gives the lifecycle's value, or an empty string when the lifecycle does not apply to this
    // position. Placed first in the lists below, it overrides the ledgers exactly when it applies.
    auto L = [&](std::string_view key) { return applies ? _first_non_empty_str({field(life.current, key)}) : ""; };
    const Json open_report = map_field(open_event, "execution_report");
    const Json close_report = map_field(close_event, "execution_report");

    Json p = position;
    p["entry_owner_instance_id"] = _first_non_empty_str({Json(L("entry_owner_instance_id")), Json(open_instance)});
    p["entry_owner_strategy_id"] = _first_non_empty_str({Json(L("entry_owner_strategy_id")), Json(open_strategy)});
    p["entry_selected_instance_id"] =
        _first_non_empty_str({Json(L("selected_instance_id")), field(open_event, "selected_instance_id"),
                              field(open_event, "instance_id"), field(open_event, "attributed_instance_id")});
    p["entry_selected_strategy_id"] =
        _first_non_empty_str({Json(L("selected_strategy_id")), field(open_event, "selected_strategy_id"),
                              field(open_event, "strategy_id"), field(open_event, "attributed_strategy_id")});
    // Falls back to the opener: without a recorded handover, the instance that opened the position
    // is shown as managing it.
    p["current_manager_instance_id"] =
        _first_non_empty_str({Json(L("current_manager_instance_id")), field(open_report, "current_manager_instance_id"),
                              Json(open_instance)});
    p["current_manager_strategy_id"] =
        _first_non_empty_str({Json(L("current_manager_strategy_id")), field(open_report, "current_manager_strategy_id"),
                              Json(open_strategy)});
    // Goes from the most specific source to the least: an explicit exit owner, then the manager,
    // then the opener.
    p["expected_exit_owner_instance_id"] = _first_non_empty_str(
        {Json(L("expected_exit_owner_instance_id")), field(open_report, "expected_exit_owner_instance_id"),
         field(open_report, "current_manager_instance_id"), Json(open_instance)});
    p["expected_exit_owner_strategy_id"] = _first_non_empty_str(
        {Json(L("expected_exit_owner_strategy_id")), field(open_report, "expected_exit_owner_strategy_id"),
         field(open_report, "current_manager_strategy_id"), Json(open_strategy)});
    p["exit_owner_instance_id"] = _first_non_empty_str(
        {Json(L("exit_owner_instance_id")), field(close_report, "exit_owner_instance_id"), Json(close_instance)});
    p["exit_owner_strategy_id"] = _first_non_empty_str(
        {Json(L("exit_owner_strategy_id")), field(close_report, "exit_owner_strategy_id"), Json(close_strategy)});
    const Json& life_contributors = field(life.current, "contributors");
    const Json& open_contributors = field(open_event, "contributors");
    // An applicable lifecycle wins with any array, even an empty one; the opening event's list is
    // used when the lifecycle has none. The field is always an array.
    p["contributors"] = applies && life_contributors.is_array() ? life_contributors
                        : open_contributors.is_array()          ? open_contributors
                                                                : Json::array();
    for (const char* key : {"agent_direction", "binding_direction", "macro_authority", "allowed_side"})
      p[key] = _first_non_empty_str({Json(L(key)), field(open_event, key)});
    p["entry_signal_id"] = _first_non_empty_str({field(open_event, "signal_id")});
    p["entry_decision_id"] = _first_non_empty_str({field(open_event, "decision_id")});
    p["exit_signal_id"] = _first_non_empty_str({field(close_event, "signal_id")});
    // "matched" covers openings found by identifier as well as those drawn by side.
    p["attribution_status"] = opening ? "matched" : by_fallback ? "lifecycle_fallback" : "unattributed";
    out.push_back(std::move(p));
  }
  return out;
}

// Derives one state per configured instance from its positions, the lifecycle, its unfinished
// signals and its ledger history, in that order of trust. Also lists the instances that hold a
// position, largest first.
Json _build_instance_position_runtime(const Json& runtime_instances, const Json& positions) {
  const Json state = _runtime_execution_state_payload();
  const Lifecycle life = load_lifecycle();
  std::vector<Json> rows;
  if (runtime_instances.is_array())
    for (const auto& r : runtime_instances)
      if (r.is_object()) rows.push_back(r);

  std::map<std::string, std::vector<const Json*>> by_strategy;
  for (const auto& r : rows) {
    const std::string sid = _first_non_empty_str({field(r, "strategy_id")});
    const std::string iid = _first_non_empty_str({field(r, "instance_id")});
    if (!sid.empty() && !iid.empty()) by_strategy[sid].push_back(&r);
  }
  // Finds the instance for a record that may name just a strategy. A strategy with one instance is
  // clear; with several, exactly one must be running, and a missing status counts as running. With
  // a1 running and a2 stopped the answer is a1; with both running it is empty, so nothing is
  // credited by guesswork.
  auto resolve = [&](const std::string& instance, const std::string& strategy) -> std::string {
    if (!instance.empty()) return instance;
    if (strategy.empty()) return "";
    auto it = by_strategy.find(strategy);
    if (it == by_strategy.end()) return "";
    if (it->second.size() == 1) return _first_non_empty_str({field(*it->second[0], "instance_id")});
    std::string running;
    int count = 0;
    for (const Json* r : it->second) {
      const std::string status = base::to_lower(_first_non_empty_str({field(*r, "status"), Json("running")}));
      if (status == "running") {
        ++count;
        running = _first_non_empty_str({field(*r, "instance_id")});
      }
    }
    return count == 1 ? running : "";
  };

  std::map<std::string, std::vector<Json>> positions_by;
  if (positions.is_array())
    for (const auto& p : positions) {
      if (!p.is_object()) continue;
      const std::string iid =
          resolve(_first_non_empty_str({field(p, "entry_owner_instance_id"), field(p, "current_manager_instance_id"),
                                        field(p, "entry_selected_instance_id")}),
                  _first_non_empty_str({field(p, "entry_owner_strategy_id"), field(p, "current_manager_strategy_id"),
                                        field(p, "entry_selected_strategy_id"), field(p, "strategy_id")}));
      // A position that cannot be tied to one instance is left out here, so it adds to no
      // instance's lots or state.
      if (!iid.empty()) positions_by[iid].push_back(p);
    }

  std::map<std::string, std::vector<Json>> signals_by;
  const Json signals = map_field(state, "signals");
  for (auto it = signals.begin(); it != signals.end(); ++it) {
    const Json& rec = it.value();
    if (!rec.is_object()) continue;
    const std::string st =
        base::to_upper(_first_non_empty_str({field(rec, "state"), Json(core::to_text(core::OrderStatus::created))}));
    if (_is_terminal_execution_state(st)) continue;
    const Json& history = field(rec, "history");
    // The last history entry describes the signal's present step, so its metadata is preferred,
    // with the record's own metadata filling the gaps.
    const Json latest_meta = history.is_array() && !history.empty() && history.back().is_object()
                                 ? map_field(history.back(), "metadata")
                                 : Json::object();
    const Json meta = map_field(rec, "metadata");
    const std::string iid =
        _first_non_empty_str({field(latest_meta, "attributed_instance_id"), field(latest_meta, "selected_instance_id"),
                              field(latest_meta, "instance_id"), field(meta, "attributed_instance_id"),
                              field(meta, "selected_instance_id"), field(meta, "instance_id")});
    if (iid.empty()) continue;
    Json sig = Json::object();
    sig["signalId"] = _first_non_empty_str({field(rec, "signal_id"), Json(it.key())});
    sig["state"] = st;
    sig["action"] = base::to_upper(_first_non_empty_str({field(latest_meta, "action"), field(meta, "action")}));
    sig["side"] = base::to_upper(
        _first_non_empty_str({field(latest_meta, "side"), field(meta, "side"), Json(word(core::Side::none))}));
    // A zero volume in the latest step counts as not given and falls back to the volume in the
    // record's metadata.
    const Json& lots = base::json_truthy(field(latest_meta, "volume_lots")) ? field(latest_meta, "volume_lots")
                                                                            : field(meta, "volume_lots");
    sig["volumeLots"] = number_or_zero(lots);
    signals_by[iid].push_back(std::move(sig));
  }

  const Json stats = _build_instance_execution_stats();
  const std::string life_status = base::to_lower(_first_non_empty_str({field(life.current, "status")}));
  const std::string life_owner = resolve(_first_non_empty_str({field(life.current, "entry_owner_instance_id")}),
                                         _first_non_empty_str({field(life.current, "entry_owner_strategy_id"),
                                                               field(life.current, "selected_strategy_id")}));
  const std::string life_manager = resolve(_first_non_empty_str({field(life.current, "current_manager_instance_id")}),
                                           _first_non_empty_str({field(life.current, "current_manager_strategy_id"),
                                                                 field(life.current, "entry_owner_strategy_id")}));
  const std::string life_side =
      base::to_upper(_first_non_empty_str({field(life.current, "side"), Json(word(core::Side::none))}));
  const double life_volume = number_or_zero(field(life.current, "volume"));
  const auto terminal_count = _read_terminal_status_positions_count();
  // A terminal that reports zero positions overrules a lifecycle still marked open. An unknown
  // count overrules nothing.
  const bool life_may_be_live = !(terminal_count && *terminal_count == 0);

  // Must have an entry for each state assigned below: the lookup uses `at`, which throws for a
  // missing key.
  static const std::map<std::string, std::string> kLabels{
      {"holding", "持仓中"}, {"closing", "平仓中"}, {"opening", "开仓中"}, {"just_closed", "刚平仓"}, {"flat", "空闲"}};
  Json by_instance = Json::object();
  std::vector<Json> holders;
  for (const auto& row : rows) {
    const std::string iid = _first_non_empty_str({field(row, "instance_id")});
    if (iid.empty()) continue;
    // Creates an empty list for an instance without positions. References into a std::map stay
    // valid through later insertions, so `mine` and `my_signals` hold for the whole pass.
    const auto& mine = positions_by[iid];
    const auto& my_signals = signals_by[iid];
    std::vector<const Json*> opening_signals, closing_signals;
    for (const auto& s : my_signals) {
      const std::string a = s["action"];
      if (a == core::to_text(core::Action::open)) opening_signals.push_back(&s);
      if (a == core::to_text(core::Action::close) || a == "REDUCE") closing_signals.push_back(&s);
    }
    std::set<std::string> sides;
    double lots = 0.0;
    for (const auto& p : mine) {
      const std::string s = _normalize_position_side(p);
      if (!s.empty() && s != "UNKNOWN") sides.insert(s);
      // Lots are added up, not netted: BUY 0.2 and SELL 0.1 give 0.3 with side MIXED.
      lots += number_or_zero(base::json_truthy(field(p, "volume")) ? field(p, "volume") : field(p, "lots"));
    }
    std::string side = word(core::Side::none);
    if (sides.size() == 1)
      side = *sides.begin();
    else if (sides.size() > 1)
      side = "MIXED";
    else if (!opening_signals.empty())
      side = _first_non_empty_str({(*opening_signals.front())["side"], Json(word(core::Side::none))});
    // Rounding to four places removes binary residue, so 0.1 + 0.2 shows as 0.3.
    lots = base::round_half_even(lots, 4);
    double pending = 0.0;
    for (const Json* s : opening_signals) pending += (*s)["volumeLots"].get<double>();
    pending = base::round_half_even(pending, 4);

    const Json& stat = field(stats, iid);
    std::string st;
    bool from_lifecycle = false;
    // The first branch that fits wins. Real positions come first, so an instance with a position
    // stays "holding" even while its close order is under way.
    if (!mine.empty()) {
      st = "holding";
    } else if (life_status == positions::to_text(positions::LifecycleStatus::open) && life_owner == iid &&
               !life.ticket.empty() && life_volume > 0 && life_may_be_live) {
      st = "holding";
      from_lifecycle = true;
    } else if (life_status == positions::to_text(positions::LifecycleStatus::closing) && life_manager == iid) {
      st = "closing";
      from_lifecycle = true;
    } else if (!opening_signals.empty()) {
      st = "opening";
    } else if (!closing_signals.empty()) {
      st = "closing";
    } else if (base::json_text_or(stat, "latestAction") == core::to_text(core::Action::close)) {
      st = "just_closed";
    } else {
      st = "flat";
    }
    // Fills gaps only: a side already known from an opening signal, or lots above zero, is kept.
    if (from_lifecycle) {
      if (side == core::to_text(core::Side::none)) side = life_side;
      if (lots <= 0.0) lots = base::round_half_even(life_volume, 4);
    }
    Json tickets = Json::array();
    for (const auto& p : mine) {
      const std::string t = _first_non_empty_str({field(p, "ticket")});
      if (!t.empty()) tickets.push_back(t);
    }
    if (tickets.empty() && (st == "holding" || st == "closing") && !life.ticket.empty()) tickets.push_back(life.ticket);
    Json active = Json::array();
    for (const auto& s : my_signals) active.push_back(s);
    Json rec = Json::object();
    rec["state"] = st;
    rec["stateLabel"] = kLabels.at(st);
    rec["currentSide"] = side;
    rec["currentLots"] = lots;
    rec["pendingOpenLots"] = pending;
    rec["positionsCount"] = static_cast<long long>(mine.size());
    rec["tickets"] = tickets;
    rec["activeSignals"] = active;
    rec["latestFilledAt"] = base::json_text_or(stat, "latestFilledAt");
    rec["latestAction"] = base::json_text_or(stat, "latestAction");
    rec["latestStatus"] = base::json_text_or(stat, "latestStatus");
    // Both manager fields are filled on the managing instance alone and stay empty on the others.
    const bool manages = !life_manager.empty() && life_manager == iid;
    rec["currentManagerInstanceId"] = manages ? life_manager : "";
    rec["currentManagerStrategyId"] =
        manages ? _first_non_empty_str({field(life.current, "current_manager_strategy_id")}) : "";
    by_instance[iid] = rec;
    if (st == "holding")
      holders.push_back(Json{{"instanceId", iid},
                             {"strategyId", _first_non_empty_str({field(row, "strategy_id")})},
                             {"side", side},
                             {"lots", lots},
                             {"positionsCount", static_cast<long long>(mine.size())}});
  }
  // Largest lots first, then by instance id, so the order does not vary between calls: a3 and a1
  // with 0.1 and a2 with 0.3 come out as a2, a1, a3.
  std::stable_sort(holders.begin(), holders.end(), [](const Json& a, const Json& b) {
    if (a["lots"].get<double>() != b["lots"].get<double>()) return a["lots"].get<double>() > b["lots"].get<double>();
    return a["instanceId"].get<std::string>() < b["instanceId"].get<std::string>();
  });
  Json current = Json::array();
  Json ids = Json::array();
  for (auto& h : holders) {
    // The id is copied before the holder is moved into the result; the other way round it would be
    // read from a moved-from object.
    ids.push_back(h["instanceId"]);
    current.push_back(std::move(h));
  }
  return Json{{"byInstance", by_instance}, {"currentHolders", current}, {"holdingInstanceIds", ids}};
}

// Clearing `filled` forces a read on the next call, whatever the stored time and identities say.
// The list is emptied too, because a failed read returns it and would otherwise bring back the old
// events.
void reset_trade_event_cache() {
  auto& cache = trade_event_cache();
  std::lock_guard lk(cache.mu);
  cache.filled = false;
  cache.value = std::make_shared<const std::vector<Json>>();
}

}  // namespace pelmora::dashboard
