/*
 * Turns loosely filled attribution maps into one record with fixed keys and moves a position's
 * stored lifecycle record between opening, open, closing, closed and flat. Callers hand in raw
 * maps; normalize_position_attribution lays them over a fallback, settles who entered, manages and
 * exits, and the result is either merged into the lifecycle record or mirrored into position_
 * state fields. The sync functions share one payload: each takes a LifecycleLock, reads the
 * payload, replaces its current record, then stamps, writes and returns it. Confirmed closes and
 * flat recoveries of a live record also go to the learning store and to the history before that
 * write.
 */
#include "positions/position_attribution.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/execution_contract.hpp"
#include "core/app_paths.hpp"
#include "core/learning_store.hpp"
#include "core/trading_types.hpp"
#include "market/regime_vocabulary.hpp"
#include "positions/field_readers.hpp"

namespace pelmora::positions {

namespace fs = std::filesystem;

namespace {

// The trimmed text of a value; "" for a blank one (missing, null, empty, 0).
std::string attribution_text(const Json* value) {
  if (is_blank(value)) return {};
  return base::trim(value_text(*value));
}

// The first non-empty text among the candidates.
std::string attribution_first(std::initializer_list<std::string> candidates) {
  for (const auto& c : candidates)
    if (!c.empty()) return c;
  return {};
}

// "A, else B" as text (the value under A, even when empty).
std::string attribution_else(const Json& m, std::string_view key, const std::string& otherwise) {
  if (const Json* v = field_ptr(m, key)) return is_blank(v) ? std::string() : base::trim(value_text(*v));
  return otherwise;
}

// A missing value and one that cannot be read as a number both give 0.0, so a caller cannot tell
// them from a real zero.
double attribution_number(const Json* value) {
  if (!value) return 0.0;
  return read_number(*value).value_or(0.0);
}

// Builds a row with eight fixed keys and drops whatever else the entry carries. Texts that are
// missing or null become empty strings and numbers that are missing become 0.0, so readers of a
// row need no key checks.
Json attribution_contributor(const Json& entry) {
  Json out = Json::object();
  for (const char* key : {"instance_id", "strategy_id", "action", "side", "reason"}) {
    const Json* v = field_ptr(entry, key);
    out[key] = v && !v->is_null() ? value_text(*v) : std::string();
  }
  for (const char* key : {"weight", "confidence", "signed_score"}) out[key] = attribution_number(field_ptr(entry, key));
  return out;
}

// The ids of one kind by role. An empty string means that no owner is known for the role.
struct OwnerIds {
  std::string selected, entry, manager, expected, exit;
};

// The keys of one kind of owner ids ("instance" or "strategy"), by role.
struct OwnerKeys {
  std::string selected, attributed, own, entry, manager, expected, exit;
};
// Both key sets are built once and handed out by reference, which avoids joining strings at each
// normalization. Any kind other than "instance" gets the strategy keys, so a misspelt kind goes
// unnoticed.
const OwnerKeys& attribution_owner_keys(std::string_view kind) {
  static const auto keys_of = [](const std::string& k) {
    return OwnerKeys{"selected_" + k + "_id",        "attributed_" + k + "_id",      k + "_id",
                     "entry_owner_" + k + "_id",     "current_manager_" + k + "_id", "expected_exit_owner_" + k + "_id",
                     "exit_owner_" + k + "_id"};
  };
  static const OwnerKeys instance = keys_of("instance");
  static const OwnerKeys strategy = keys_of("strategy");
  return kind == "instance" ? instance : strategy;
}

// The owners of one kind ("instance" or "strategy").
OwnerIds attribution_owners(const Json& m, const Json& f, std::string_view kind, bool closing) {
  const OwnerKeys& k = attribution_owner_keys(kind);
  auto of = [](const Json& obj, const std::string& key) { return attribution_text(field_ptr(obj, key)); };
  OwnerIds o;
  // Reads the merged map alone, unlike the roles below. A blank selected id in the given map
  // therefore hides the fallback's one, and the attributed and plain ids are tried next.
  o.selected = attribution_first({of(m, k.selected), of(m, k.attributed), of(m, k.own)});
  // Each role falls back to the one settled before it, so the order of these lines matters. With
  // nothing but instance_id "a1", entry, manager and expected owner all become "a1". The second
  // look into the fallback serves a given map that holds the key blank: it has overwritten the
  // fallback's value in the merged map, but the original is still in f.
  o.entry = attribution_first({of(m, k.entry), of(f, k.entry), o.selected});
  o.manager = attribution_first({of(m, k.manager), of(f, k.manager), o.entry});
  o.expected = attribution_first({of(m, k.expected), of(f, k.expected), o.manager, o.entry});
  o.exit = attribution_first({of(m, k.exit), of(f, k.exit), closing ? o.selected : std::string()});
  // On a close or reduce the exit owner also becomes the manager. Example: selected "a3", entry
  // "a1", manager "a2" and no exit owner give exit "a3" and manager "a3", while expected stays
  // "a2" because it was settled before this step. With no selected id either, exit would be "a2".
  if (closing) {
    o.exit = attribution_first({o.exit, o.manager, o.entry});
    if (!o.exit.empty()) o.manager = o.exit;
  }
  return o;
}

std::string attribution_now_iso() { return base::fmt_iso_utc(base::from_epoch(base::now_epoch())); }

fs::path attribution_data_dir(const OptionalDir& data_dir) { return data_dir ? *data_dir : core::get_data_dir(); }

LifecycleStatus attribution_status_of(const Json& current) {
  return lifecycle_status_from_text(field_text(current, "status"));
}

// The record a new position starts from: a flat or closed record belonged to
// the previous position, so nothing of it carries over.
Json attribution_base_for_open(const Json& current) {
  const LifecycleStatus s = attribution_status_of(current);
  if (s == LifecycleStatus::flat || s == LifecycleStatus::closed) return Json::object();
  // A current value that is not a map also starts from an empty record. Any record neither flat
  // nor closed is kept, so a fill builds on what its open request wrote.
  return current.is_object() ? current : Json::object();
}

// Sets the status and its label from the same value so the two cannot disagree. It overwrites a
// status already in the updates, so callers pass the normalized record in first.
Json attribution_with_status(Json updates, LifecycleStatus status) {
  updates["status"] = to_text(status);
  updates["status_label"] = status_label(status);
  return updates;
}

// Records a closed snapshot in the learning store and marks the outcome on it.
void attribution_record_closed(Json& snapshot, const OptionalDir& data_dir) {
  const auto row = _record_closed_trade_to_brain(snapshot, data_dir);
  snapshot["brain_synced"] = row.has_value();
  // The snapshot is merged from the previous record and may bring an old id along. Without a
  // stored row the id is erased, so brain_synced false is not paired with the id of some other
  // row.
  if (row) snapshot["brain_trade_id"] = *row;
  else snapshot.erase("brain_trade_id");
}

// Sends side, profit and the direction's meta_override tag of a finished trade to the threshold
// feedback. An agent state that cannot be read as a map leaves the tag empty, and the outcome is
// still sent.
void attribution_threshold_feedback(const Json& snapshot, const CloseFill& fill, const OptionalDir& data_dir) {
  try {
    const auto agent = base::read_json(attribution_data_dir(data_dir) / "bridge" / "state" / "agent_state.json");
    std::string meta;
    if (agent && agent->is_object()) {
      // The direction entry the book's writer keeps; the older data entry
      // answers when it carries no tag field.
      const Json* entry = field_ptr(*agent, "agent_direction");
      // The presence of the key decides, not its content: an empty meta_override in
      // agent_direction is taken as the answer, and agent_direction_data is not consulted.
      if (entry && entry->is_object() && entry->contains("meta_override")) meta = field_text(*entry, "meta_override");
      else if (const Json* data = field_ptr(*agent, "agent_direction_data")) meta = field_text(*data, "meta_override");
    }
    Json outcome = Json::object();
    outcome["side"] = attribution_first({attribution_text(field_ptr(snapshot, "side")), base::trim(fill.side)});
    const Json* realized = field_ptr(snapshot, "realized_pnl");
    // A realized profit of 0 counts as blank and falls to the fill's value. sync_close_fill sets
    // realized_pnl from that same fill, so a break-even trade still reports 0.
    outcome["pnl"] = is_blank(realized) ? fill.pnl : attribution_number(realized);
    outcome["meta_override"] = meta;
    core::record_trade_feedback_for_thresholds(outcome);
  } catch (...) {
    // Threshold feedback is advisory; the close is written whatever happens here.
    base::log_warning_once("[position_attribution] threshold feedback of a close failed");
  }
}

// Takes no lock itself: the caller must hold the LifecycleLock from before its read until this
// write, or a change made in between would be lost. The stamp goes into the caller's payload, so
// the map returned by the sync functions carries it too.
void attribution_write(Json& payload, const OptionalDir& data_dir) {
  payload["updated_at"] = attribution_now_iso();
  _write_position_lifecycle_unlocked(payload, data_dir);
}

}  // namespace

// Accepts any value for attribution and fallback and treats what is not a map as empty. The steps
// build on each other: overlay, action, owners, plain fields, contract defaults, then the regime
// audit, which reads the record filled so far.
Json normalize_position_attribution(const Json& attribution, std::string_view action, const Json& fallback) {
  static const Json kNoMap = Json::object();
  const Json& f = fallback.is_object() ? fallback : kNoMap;
  const Json& given = attribution.is_object() ? attribution : kNoMap;
  // The given map laid over the fallback; without a fallback, the given map
  // as it is (read in place).
  Json merged;
  if (!f.empty()) {
    merged = f;
    // A key in the given map wins even when its value is null or empty, so a blank can mask a
    // useful fallback value. Only the owner roles look into the fallback a second time.
    for (const auto& [key, value] : given.items()) merged[key] = value;
  }
  const Json& m = f.empty() ? given : merged;

  std::string act = base::to_upper(base::trim(action));
  // The action argument comes first and the map's own action is used only when the argument is
  // blank. It must be settled before the owners, because closing changes how they are chosen.
  if (act.empty()) act = base::to_upper(attribution_text(field_ptr(m, "action")));
  const std::optional<Action> act_value = action_from_text(act);
  // Text that is no known action leaves the optional empty, which equals neither value, so it is
  // handled as not closing. A partial reduce takes the same owner rules as a full close.
  const bool closing = act_value == Action::close || act_value == Action::reduce;

  const OwnerIds inst = attribution_owners(m, f, "instance", closing);
  const OwnerIds strat = attribution_owners(m, f, "strategy", closing);

  // Room for every key the record gets, made once: a map that grows copies
  // the members it has.
  Json r = Json::object();
  r.get_ref<Json::object_t&>().reserve(64);
  for (const char* key : {"decision_id", "signal_id", "trace_id"}) r[key] = attribution_text(field_ptr(m, key));
  // The plain ids name the entry owner, not the selected one. With strategy_id "s1" and
  // entry_owner_strategy_id "s2", strategy_id comes out as "s2" while selected_strategy_id is
  // "s1".
  r["strategy_id"] = attribution_first({strat.entry, attribution_text(field_ptr(m, "attributed_strategy_id")), strat.selected});
  r["instance_id"] = attribution_first({inst.entry, attribution_text(field_ptr(m, "attributed_instance_id")), inst.selected});
  r["selected_instance_id"] = inst.selected;
  r["selected_strategy_id"] = strat.selected;
  // An attributed id that is present but empty stays empty here; the selected id stands in only
  // when the key is absent.
  r["attributed_instance_id"] = attribution_else(m, "attributed_instance_id", inst.selected);
  r["attributed_strategy_id"] = attribution_else(m, "attributed_strategy_id", strat.selected);
  r["entry_owner_instance_id"] = inst.entry;
  r["entry_owner_strategy_id"] = strat.entry;
  r["current_manager_instance_id"] = inst.manager;
  r["current_manager_strategy_id"] = strat.manager;
  r["expected_exit_owner_instance_id"] = inst.expected;
  r["expected_exit_owner_strategy_id"] = strat.expected;
  r["exit_owner_instance_id"] = inst.exit;
  r["exit_owner_strategy_id"] = strat.exit;

  const Json* regime_in = field_else(m, {"selection_regime", "regime"});
  const std::string regime = market::normalize_regime_label(regime_in ? *regime_in : Json(""));
  // One normalized label goes under both keys, so a map whose two regime fields differ does not
  // pass that difference on to the audit below.
  r["regime"] = regime;
  r["selection_regime"] = regime;
  r["regime_source"] = base::to_upper(attribution_text(field_ptr(m, "regime_source")));
  // Rounded to four decimals, for example 0.71236 to 0.7124. The plain confidence further down is
  // kept unrounded.
  r["regime_confidence"] = base::round_half_even(attribution_number(field_ptr(m, "regime_confidence")), 4);
  r["route_family"] = base::to_lower(attribution_text(field_ptr(m, "route_family")));
  r["agent_direction"] = attribution_text(field_ptr(m, "agent_direction"));
  // Without a binding_direction key the agent's direction is used in upper case: agent_direction
  // "long" gives "LONG" here but keeps its own case in its own field. A key that is present but
  // empty stays empty.
  r["binding_direction"] = base::to_upper(attribution_else(m, "binding_direction", attribution_text(field_ptr(m, "agent_direction"))));
  r["macro_authority"] = base::to_upper(attribution_text(field_ptr(m, "macro_authority")));
  r["allowed_side"] = base::to_upper(attribution_text(field_ptr(m, "allowed_side")));
  for (const char* key : {"session", "interpreter"}) {
    const Json* v = field_ptr(m, key);
    // Anything but a map is replaced by an empty map, so code that reads the record can look up
    // keys in both without testing the type.
    r[key] = v && v->is_object() ? *v : Json::object();
  }
  r["confidence"] = attribution_number(field_ptr(m, "confidence"));
  r["action"] = act;
  {
    std::string side = base::to_upper(attribution_text(field_ptr(m, "side")));
    r["side"] = side.empty() ? std::string(to_text(Side::none)) : side;
    std::string symbol = attribution_text(field_ptr(m, "symbol"));
    r["symbol"] = symbol.empty() ? std::string("XAUUSD") : symbol;
  }
  r["volume_lots"] = attribution_number(field_else(m, {"volume_lots", "volume"}));

  // The execution-contract fields: what the record left empty takes M's
  // non-empty value (this brings writer_owner / execution_owner_mode along).
  bridge::apply_execution_contract_defaults(r, m);

  // The regime audit over the record (it carries no session or volatility
  // readings, so those audit fields take their defaults).
  Json audit = market::build_regime_audit_payload(r);
  // Audit values replace record fields of the same name, so a field set above is final only if the
  // audit does not carry it.
  for (auto& [key, value] : audit.items()) r[key] = std::move(value);
  // Has to follow the audit loop, which can write regime_source again; testing earlier could let
  // an empty source through.
  if (attribution_text(field_ptr(r, "regime_source")).empty()) r["regime_source"] = "UNKNOWN";

  const Json* list = field_ptr(m, "contributors");
  // Contributors and risk decision come from the merged map and are written after the audit, so
  // they are not part of what the audit sees.
  r["contributors"] = list ? position_attribution_contributors(*list) : Json::array();
  const Json* risk = field_ptr(m, "risk_decision");
  r["risk_decision"] = risk && risk->is_object() ? *risk : Json::object();
  return r;
}

// Gives an empty array for anything but an array and skips entries that are not maps, so the
// result can be shorter than the input: one map, a number and a null give one row.
Json position_attribution_contributors(const Json& list) {
  Json rows = Json::array();
  if (!list.is_array()) return rows;
  rows.get_ref<Json::array_t&>().reserve(list.size());
  for (const auto& entry : list)
    if (entry.is_object()) rows.push_back(attribution_contributor(entry));
  return rows;
}

// Normalizes its input first, so raw maps may be passed. The whole record goes under
// position_attribution and its main fields are repeated with the position_ prefix;
// position_attribution_fallback_from_state maps those names back, so a field added here usually
// needs an entry there.
Json position_state_fields_from_attribution(const Json& attribution, std::string_view action, const Json& fallback) {
  const Json a = normalize_position_attribution(attribution, action, fallback);
  // Gives an empty string for an absent key. That matters for fields such as writer_owner, which
  // normalization does not set itself but leaves to the contract defaults.
  auto get = [&](std::string_view key) { return a.contains(key) ? a.at(std::string(key)) : Json(""); };
  Json s = Json::object();
  s["position_strategy_id"] = get("strategy_id");
  s["position_signal_id"] = get("signal_id");
  s["position_decision_id"] = get("decision_id");
  s["position_trace_id"] = get("trace_id");
  s["position_confidence"] = attribution_number(field_ptr(a, "confidence"));
  s["position_regime"] = get("regime");
  s["position_selection_regime"] = get("selection_regime");
  s["position_regime_source"] = get("regime_source");
  s["position_regime_confidence"] = get("regime_confidence");
  s["position_route_family"] = get("route_family");
  s["position_writer_owner"] = get("writer_owner");
  s["position_execution_owner_mode"] = get("execution_owner_mode");
  // Indexing a const map needs the key to exist. Normalization writes session, interpreter and
  // contributors on each call, which is what makes the plain index valid here.
  s["position_session_info"] = a["session"];
  s["position_session_metrics"] = a["session"];
  s["position_interpreter"] = a["interpreter"];
  s["position_attribution"] = a;
  s["position_agent_direction"] = get("agent_direction");
  s["position_binding_direction"] = get("binding_direction");
  s["position_macro_authority"] = get("macro_authority");
  s["position_allowed_side"] = get("allowed_side");
  for (const char* role : {"entry_owner", "current_manager", "expected_exit_owner", "exit_owner"})
    for (const char* kind : {"instance", "strategy"}) {
      // Joins role and kind into the record's key, for example "entry_owner_instance_id", which is
      // stored as "position_entry_owner_instance_id".
      const std::string key = std::string(role) + "_" + kind + "_id";
      s["position_" + key] = get(key);
    }
  s["position_contributors"] = a["contributors"];
  return s;
}

Json sync_open_request(const Json& attribution, const OptionalDir& data_dir, std::string_view reason) {
  LifecycleLock lock(data_dir);
  Json payload = _read_position_lifecycle_unlocked(data_dir);
  const Json base = attribution_base_for_open(payload["current"]);
  // No fallback is passed, so the updates come from the request alone; what a still live record
  // holds enters through the merge below.
  Json updates = attribution_with_status(normalize_position_attribution(attribution, to_text(Action::open)),
                                         LifecycleStatus::opening);
  updates["reason"] = std::string(reason);
  payload["current"] = _merge_lifecycle_current(base, updates);
  attribution_write(payload, data_dir);
  return payload;
}

Json sync_open_fill(const Json& attribution, const OpenFill& fill, const OptionalDir& data_dir) {
  LifecycleLock lock(data_dir);
  Json payload = _read_position_lifecycle_unlocked(data_dir);
  const Json base = attribution_base_for_open(payload["current"]);
  // The base serves as fallback, so a fill report with few fields keeps the ids and owners written
  // when the open was requested.
  const Json a = normalize_position_attribution(attribution, to_text(Action::open), base);
  // Both values are needed. A ticket of 123 with an entry price of 0 stays in opening, and the
  // ticket is stored as 0 until a fill with both arrives.
  const bool confirmed = fill.ticket > 0 && fill.entry_price > 0;
  Json updates = attribution_with_status(a, confirmed ? LifecycleStatus::open : LifecycleStatus::opening);
  {
    std::string side = base::to_upper(attribution_first({base::trim(fill.side), attribution_text(field_ptr(a, "side"))}));
    updates["side"] = side.empty() ? std::string(to_text(Side::none)) : side;
  }
  // A fill volume of exactly 0 means none was reported, and the attribution's lot size is used.
  updates["volume"] = fill.volume != 0.0 ? fill.volume : attribution_number(field_ptr(a, "volume_lots"));
  updates["sl"] = fill.sl;
  updates["tp"] = fill.tp;
  updates["source"] = fill.source;
  {
    std::string symbol = attribution_first({base::trim(fill.symbol), attribution_text(field_ptr(a, "symbol"))});
    updates["symbol"] = symbol.empty() ? std::string("XAUUSD") : symbol;
  }
  if (confirmed) {
    updates["ticket"] = fill.ticket;
    updates["entry_price"] = fill.entry_price;
    // Repeated confirmations of one position keep its first open time.
    const Json* opened = field_ptr(base, "opened_at");
    updates["opened_at"] = is_blank(opened) ? Json(attribution_now_iso()) : *opened;
  } else {
    updates["ticket"] = 0;
    // A negative price is stored as 0, so an unconfirmed record does not show a price below zero.
    updates["entry_price"] = std::max(0.0, fill.entry_price);
    updates["reason"] = "waiting_fill_confirm";
  }
  payload["current"] = _merge_lifecycle_current(base, updates);
  attribution_write(payload, data_dir);
  return payload;
}

// Marks the record as closing and does no more: history, learning store and profit wait for
// sync_close_fill. The current record is the fallback, so a close request that names few fields
// keeps the position's ids.
Json sync_close_request(const Json& attribution, long long ticket, const OptionalDir& data_dir, std::string_view reason) {
  LifecycleLock lock(data_dir);
  Json payload = _read_position_lifecycle_unlocked(data_dir);
  const Json current = payload["current"];
  Json updates = attribution_with_status(normalize_position_attribution(attribution, to_text(Action::close), current),
                                         LifecycleStatus::closing);
  // A ticket of 0 means the caller does not know it, and the recorded ticket is kept.
  updates["ticket"] = ticket != 0 ? ticket : field_whole(current, "ticket");
  updates["reason"] = std::string(reason);
  payload["current"] = _merge_lifecycle_current(current, updates);
  attribution_write(payload, data_dir);
  return payload;
}

Json sync_close_fill(const Json& attribution, const CloseFill& fill, const OptionalDir& data_dir) {
  LifecycleLock lock(data_dir);
  Json payload = _read_position_lifecycle_unlocked(data_dir);
  const Json current = payload["current"];
  const Json a = normalize_position_attribution(attribution, to_text(Action::close), current);
  Json updates = attribution_with_status(a, LifecycleStatus::closed);
  updates["ticket"] = fill.ticket != 0 ? fill.ticket : field_whole(current, "ticket");
  {
    std::string side = base::trim(fill.side);
    if (side.empty()) {
      const Json* own = field_ptr(current, "side");
      // Once the fill names no side, a side key in the current record decides even if it is null
      // or empty, which ends as the none text. The normalized side is read only when the current
      // record has no such key.
      side = own ? (own->is_null() ? std::string() : base::trim(value_text(*own))) : field_text(a, "side");
    }
    side = base::to_upper(side);
    updates["side"] = side.empty() ? std::string(to_text(Side::none)) : side;
  }
  updates["exit_price"] = fill.exit_price;
  updates["realized_pnl"] = fill.pnl;
  updates["closed_at"] = attribution_now_iso();
  updates["reason"] = fill.reason;
  updates["source"] = fill.source;
  Json snapshot = _merge_lifecycle_current(current, updates);
  // Must run before the history append and the assignment to current, because it writes
  // brain_synced and brain_trade_id onto the snapshot that both of them store.
  attribution_record_closed(snapshot, data_dir);
  attribution_threshold_feedback(snapshot, fill, data_dir);
  _append_lifecycle_history(payload, snapshot);
  // The closed record stays in place as current. The next open finds it closed and starts from an
  // empty record, so no cleanup is needed here.
  payload["current"] = snapshot;
  attribution_write(payload, data_dir);
  return payload;
}

// Used when the account is found flat without a close fill. A record that was still live is closed
// into the history first, with no exit price or profit set by this step and no threshold feedback
// sent.
Json sync_flat_recovery(const OptionalDir& data_dir, std::string_view reason, std::string_view source) {
  LifecycleLock lock(data_dir);
  Json payload = _read_position_lifecycle_unlocked(data_dir);
  const Json current = payload["current"];
  const std::string why = reason.empty() ? std::string("bridge_state_confirms_flat") : std::string(reason);
  const std::string from = source.empty() ? std::string("runtime_reconcile") : std::string(source);
  const LifecycleStatus status = attribution_status_of(current);
  // Flat and closed records are skipped, so calling this after sync_close_fill, or twice in a row,
  // does not book the same trade again.
  if (current.is_object() && !current.empty() && status != LifecycleStatus::flat && status != LifecycleStatus::closed) {
    Json updates = attribution_with_status(Json::object(), LifecycleStatus::closed);
    updates["closed_at"] = attribution_now_iso();
    updates["reason"] = why;
    updates["source"] = from;
    Json snapshot = _merge_lifecycle_current(current, updates);
    attribution_record_closed(snapshot, data_dir);
    _append_lifecycle_history(payload, snapshot);
  }
  // Built new instead of merged, so no id, ticket or owner of the last position remains in
  // current.
  Json flat = attribution_with_status(Json::object(), LifecycleStatus::flat);
  flat["updated_at"] = attribution_now_iso();
  flat["reason"] = why;
  flat["source"] = from;
  payload["current"] = std::move(flat);
  attribution_write(payload, data_dir);
  return payload;
}

// Copies the whole state and adds the plain names that normalization reads. A plain key already in
// the state wins over its mirror: position_regime becomes regime only if the state has no regime.
Json position_attribution_fallback_from_state(const Json& state) {
  Json out = state.is_object() ? state : Json::object();
  static const char* const kMirrored[] = {
      "strategy_id", "signal_id", "decision_id", "trace_id", "confidence", "regime", "selection_regime",
      "regime_source", "regime_confidence", "route_family", "writer_owner", "execution_owner_mode",
      "agent_direction", "binding_direction", "macro_authority", "allowed_side", "interpreter", "contributors",
      "entry_owner_instance_id", "entry_owner_strategy_id", "current_manager_instance_id",
      "current_manager_strategy_id", "expected_exit_owner_instance_id", "expected_exit_owner_strategy_id",
      "exit_owner_instance_id", "exit_owner_strategy_id"};
  for (const char* key : kMirrored) {
    const Json* v = field_ptr(out, std::string("position_") + key);
    if (v && !out.contains(key)) out[key] = *v;
  }
  // Handled apart from the list because the mirrored name is position_session_info, not the plain
  // key with the prefix.
  if (const Json* v = field_ptr(out, "position_session_info"); v && !out.contains("session")) out["session"] = *v;
  return out;
}

Json position_attribution_from_state(const Json& state, std::string_view action) {
  const Json* stored = field_ptr(state, "position_attribution");
  // The stored record is laid over the mirrored fields. With none stored a null goes in, which
  // normalization reads as empty, so the record is rebuilt from the state's fields alone.
  return normalize_position_attribution(stored ? *stored : Json(), action, position_attribution_fallback_from_state(state));
}

}  // namespace pelmora::positions
