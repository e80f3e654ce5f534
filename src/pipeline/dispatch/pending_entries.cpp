/*
 * Parks limit and confirmation entries in a JSON registry under the project's data folder and
 * turns at most one per sweep back into a market signal. Registration builds a record from the
 * cycle's signal, replaces the waiting one of the same key and saves. Promotion loads the
 * registry, sweeps it against the current quote and signal, saves what still waits, and only then
 * rechecks the chosen entry before it takes over ctx.signal. A refused recheck turns the cycle's
 * signal into a HOLD instead. Loads and saves share one copy per process, used in place of the
 * file while the file's identity is unchanged.
 */
#include "pipeline/dispatch/pending_entries.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/change_gate.hpp"
#include "base/file_identity.hpp"
#include "core/effective_params.hpp"
#include "core/kept_files.hpp"
#include "core/trading_types.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "pipeline/stage_numbers.hpp"
#include "routing/signal_attribution.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::pipeline {

namespace {

std::mutex g_pending_settings_mu;
// Empty until the first lookup and after a reset; guarded by the mutex above.
std::optional<core::ExecutionCooldownParams> g_pending_settings;

// Reads the settings once and answers a copy, so callers use the result without holding the lock.
core::ExecutionCooldownParams pending_settings() {
  std::lock_guard lk(g_pending_settings_mu);
  if (!g_pending_settings) {
    try {
      g_pending_settings = core::get_execution_cooldown_params();
    } catch (const std::exception& e) {
      // A cooldown setting that is not a number: the built-in lifetimes keep
      // pending entries working.
      base::log_warning_once(std::string("[pending_entries] execution cooldown settings unreadable: ") + e.what());
      // The fallback is kept like a good read, so the settings are not read again until
      // reset_pending_entry_settings clears them.
      g_pending_settings = core::ExecutionCooldownParams{};
    }
  }
  return *g_pending_settings;
}


// The signal's requested price: `entry_price`, else `price`.
double pending_requested_price(const Json& signal) {
  // The key's presence decides, not its value: an `entry_price` of 0 is taken as it is and `price`
  // is not consulted.
  if (signal.contains("entry_price")) return dispatch_number(&signal["entry_price"]);
  return dispatch_number(base::json_find(signal, "price"));
}

// Looks in the signal's own `risk_flags`, then in those of its `trace`. List items are trimmed and
// upper-cased but `flag` is not, so callers must pass it in upper case: " falling_knife_hard " in
// the list matches "FALLING_KNIFE_HARD".
bool pending_has_flag(const Json& signal, std::string_view flag) {
  auto in_list = [&](const Json* list) {
    if (list == nullptr || !list->is_array()) return false;
    for (const auto& f : *list)
      if (f.is_string() && base::to_upper(base::trim(f.get<std::string>())) == flag) return true;
    return false;
  };
  if (!signal.is_object()) return false;
  if (in_list(base::json_find(signal, "risk_flags"))) return true;
  const Json* trace = base::json_find(signal, "trace");
  return trace && trace->is_object() && in_list(base::json_find(*trace, "risk_flags"));
}

// Reads the signal stored in the entry, so this is the flag as it stood at registration; the
// present risk comes from the detector service.
bool pending_hard_flag(const Json& entry) {
  const Json* s = base::json_find(entry, "signal");
  return s && pending_has_flag(*s, "FALLING_KNIFE_HARD");
}
bool pending_soft_flag(const Json& entry) {
  const Json* s = base::json_find(entry, "signal");
  return s && pending_has_flag(*s, "FALLING_KNIFE_SOFT");
}

// A verdict without the key counts as no rejection.
bool pending_detector_rejects(const Json& verdict) {
  const Json* v = base::json_find(verdict, "should_reject_open");
  return v && base::json_truthy(*v);
}

std::string pending_now_iso() { return base::fmt_iso_utc(base::now()); }

// The cycle's signal turned into a HOLD by a refused promotion; the first
// instance signal is the same record and follows.
void pending_hold_current_signal(PipelineRunContext& ctx, const std::string& reason) {
  const std::string id = base::json_text_or(ctx.signal, "signal_id");
  auto hold = [&](Json& s) {
    s["action"] = to_text(Action::hold);
    s["side"] = to_text(Side::none);
    s["reject_reason"] = reason;
  };
  // Only a first signal with the cycle signal's id is changed; a list headed by another signal
  // stays as it is.
  if (!ctx.signals.empty() && ctx.signals.doc[0].is_object() && ctx.signals.heads[0].signal_id == id) {
    Json first = ctx.signals.doc[0];
    hold(first);
    ctx.signals.set(0, std::move(first));
  }
  // The assignments in `hold` need an object to write keys into.
  if (!ctx.signal.is_object()) ctx.signal = Json::object();
  hold(ctx.signal);
}

}  // namespace

// The kind is upper-cased but not trimmed. Kinds other than the two named here get the fixed
// default, whatever the settings say.
long long pending_entry_ttl_seconds(const std::string& materialized_action) {
  const std::string kind = base::to_upper(materialized_action);
  const auto settings = pending_settings();
  if (kind == "OPEN_LIMIT") return settings.pending_entry_open_limit_sec;
  if (kind == "ARM_WAIT_CONFIRMATION") return settings.pending_entry_arm_wait_sec;
  return kPendingEntryDefaultTtlSec;
}

// Makes the next lifetime lookup read the settings again. Entries already registered keep the
// `expire_ts` they were given.
void reset_pending_entry_settings() {
  std::lock_guard lk(g_pending_settings_mu);
  g_pending_settings.reset();
}

std::filesystem::path _pending_entry_registry_path(const std::filesystem::path& project_root) {
  return project_root / "data" / "pending_entry_intents.json";
}

namespace {

// The registry this process saved last, while its file is still the one it
// wrote: a save that only refreshes an entry (its ids, times and prices, as
// each cycle's signal re-registers its limit) is held here for the
// heartbeat instead of a synced write every poll, and this process's loads
// read it from here.
struct SavedRegistry {
  // Held for the whole of a save and for the lookup part of a load, so path, registry and identity
  // are seen as one set.
  std::mutex mu;
  std::string path;
  // May be newer than the file, because held refreshes land here first.
  Json registry;
  std::optional<base::FileIdentity> identity;  // the file as last written
};
SavedRegistry& saved_registry() {
  static auto* saved = new SavedRegistry();  // never destroyed: a cycle may still run while the process exits
  return *saved;
}

// Registering the same entry again gives it a new id, creation time and expiry. Adding these keys
// to the cycle rule's stamps is what lets such a save pass as a refresh rather than a change.
const base::ChangeRule& pending_registry_rule() {
  static const base::ChangeRule rule = [] {
    base::ChangeRule r = core::cycle_change_rule();
    r.stamps.insert(r.stamps.end(), {"created_ts", "expire_ts", "pending_entry_id"});
    return r;
  }();
  return rule;
}

}  // namespace

// Answers a copy that the caller may edit freely; edits count only once saved. `entries` is an
// array in every result: a file that cannot be read, or that holds something other than an object,
// gives an empty registry.
Json _load_pending_entry_registry(const std::filesystem::path& project_root) {
  const auto path = _pending_entry_registry_path(project_root);
  {
    SavedRegistry& saved = saved_registry();
    std::lock_guard lk(saved.mu);
    if (saved.path == path.string() && saved.identity) {
      const base::FileProbe probe = base::probe_file(path);
      // If another writer has replaced the file, the identities differ and the held copy gives way
      // to what is on disk.
      if (probe.identity && *probe.identity == *saved.identity) return saved.registry;
    }
  }
  std::optional<Json> data = base::read_json(path);
  Json registry = data && data->is_object() ? *data : Json::object();
  if (!registry.contains("entries") || !registry["entries"].is_array()) registry["entries"] = Json::array();
  return registry;
}

// Brings the payload into the shape loads rely on, then writes it or only holds it in memory.
// Throws std::runtime_error when the write fails, which ends the registration, drop or promotion
// that called it.
void _save_pending_entry_registry(const std::filesystem::path& project_root, const Json& payload) {
  Json registry = payload.is_object() ? payload : Json{{"entries", Json::array()}};
  if (!registry.contains("entries") || !registry["entries"].is_array()) registry["entries"] = Json::array();
  const auto path = _pending_entry_registry_path(project_root);
  SavedRegistry& saved = saved_registry();
  std::lock_guard lk(saved.mu);
  base::ChangeGate& gate = core::view_gate();
  const bool due = gate.due(path, registry, pending_registry_rule());
  // The path test forces a real write on the first save for a path and after a failed one, since a
  // failure clears `saved.path`.
  if (saved.path == path.string() && !due) {
    // Only refreshed: written with the next change or the heartbeat.
    saved.registry = std::move(registry);
    return;
  }
  if (!base::atomic_write_json(path, registry, 2)) {
    // Forgetting the gate's state and clearing the path make the next load go to disk and the next
    // save try the write again, so a registry that never reached the file is not served from
    // memory.
    gate.forget(path);
    saved.path.clear();
    throw std::runtime_error("pending entry registry could not be written: " + path.string());
  }
  gate.written(path);
  saved.path = path.string();
  saved.registry = std::move(registry);
  // Probed after the write, so that it describes the new file. If the probe finds no identity,
  // loads read the disk.
  saved.identity = base::probe_file(path).identity;
}

MarketQuote _market_bid_ask(const Json& mt5_snapshot) {
  MarketQuote q;
  const Json* market = base::json_find(mt5_snapshot, "market");
  if (market && market->is_object()) {
    q.bid = dispatch_number(base::json_find(*market, "bid"));
    q.ask = dispatch_number(base::json_find(*market, "ask"));
  }
  // Both prices must be positive; a quote with only one side is not valid, even though that side's
  // number is still filled in.
  q.valid = q.bid > 0.0 && q.ask > 0.0;
  return q;
}

// ARM_WAIT_CONFIRMATION is left out on purpose of the rule it serves: one armed wait cannot
// confirm another.
bool _is_executable_materialized_action(const std::string& action) {
  const std::string a = base::to_upper(base::trim(action));
  return a == "OPEN_LIMIT" || a == "OPEN_PROBE" || a == "OPEN_MARKET";
}

// Sets a limit some way behind the market, scaled by ATR. Buy with ask 2000, ATR 10, regime
// RANGING: the factor is 0.45 and the fallback 1995.5; a requested 1998 gives 1995.5, a requested
// 1990 stays 1990. A sell mirrors this from the bid: with bid 2000 the fallback is 2004.5, and a
// requested 2010 stays.
double _resolve_pullback_entry_price(const Json& signal, const Json& mt5_snapshot, const Json& market_context) {
  const double requested = pending_requested_price(signal);
  const auto side = side_field(signal, "side");
  if (!side || !is_entry_side(*side)) return requested;
  const MarketQuote q = _market_bid_ask(mt5_snapshot);
  const double current = side == Side::buy ? q.ask : q.bid;
  const Json* momentum = base::json_find(market_context, "momentum");
  const double atr = momentum ? dispatch_number(base::json_find(*momentum, "atr")) : 0.0;
  const std::string regime = base::json_upper_or(market_context, "regime");
  // Without a valid quote the requested price goes back unchanged, even when it is not positive;
  // registration then refuses the entry.
  if (!q.valid || current == 0.0) return requested;
  // Without an ATR there is no distance to apply, so a missing request falls back to the current
  // price, and such a limit triggers as soon as a sweep sees the quote at or beyond it.
  if (atr <= 0.0) return requested > 0.0 ? requested : current;
  double factor = regime == "RANGING" || regime == "TRANSITION" ? 0.45 : 0.6;
  // The hard flag wins over the soft one and they do not add up. Ranging or transition gives 0.45,
  // 0.60 with soft and 0.75 with hard; other regimes give 0.60, 0.75 and 0.90.
  if (pending_has_flag(signal, "FALLING_KNIFE_HARD"))
    factor += 0.3;
  else if (pending_has_flag(signal, "FALLING_KNIFE_SOFT"))
    factor += 0.15;
  const double fallback = side == Side::buy ? current - atr * factor : current + atr * factor;
  double price = fallback;
  // The request counts only when it lies further from the market than the fallback, so it can
  // deepen the pullback but not shorten it.
  if (requested > 0.0) price = side == Side::buy ? std::min(requested, fallback) : std::max(requested, fallback);
  return base::round_half_even(price, 3);
}

Json _build_pending_entry_record(const PipelineRunContext& ctx, const Json& market_context) {
  const Json& signal = ctx.signal;
  const double now = base::now_epoch();
  std::string id = base::trim(base::json_text_or(signal, "signal_id"));
  // A signal without an id still needs one for the report and the resolution record, so the
  // current epoch second stands in.
  if (id.empty()) id = "pending_" + std::to_string(base::now_epoch_s());
  const std::string kind = base::json_upper_or(signal, "materialized_action");
  Json record = Json::object();
  record["pending_entry_id"] = id;
  record["materialized_action"] = kind;
  record["entry_style"] = base::json_upper_or(signal, "entry_style", "MARKET");
  record["side"] = base::json_upper_or(signal, "side", to_text(Side::none));
  // Only a limit gets the pullback price. A confirmation keeps the requested price, which later
  // serves as its price trigger.
  record["entry_price"] = kind == "OPEN_LIMIT" ? _resolve_pullback_entry_price(signal, ctx.market.doc, market_context)
                                               : pending_requested_price(signal);
  {
    // A confidence set in the trace goes before the signal's own.
    const Json* trace = base::json_find(signal, "trace");
    const Json* conf = trace ? base::json_find_set(*trace, "confidence") : nullptr;
    if (!conf) conf = base::json_find_set(signal, "confidence");
    record["confidence"] = dispatch_number(conf);
  }
  // A selected id that is present wins even when it is empty; the plain id is used only when the
  // key is missing. The same goes for the instance below.
  record["strategy_id"] = signal.contains("selected_strategy_id") ? base::json_text(signal["selected_strategy_id"])
                                                                  : base::json_text_or(signal, "strategy_id");
  record["instance_id"] = signal.contains("selected_instance_id") ? base::json_text(signal["selected_instance_id"])
                                                                  : base::json_text_or(signal, "instance_id");
  record["created_ts"] = now;
  // The lifetime runs from this registration, so registering the same entry again extends it.
  record["expire_ts"] = now + static_cast<double>(pending_entry_ttl_seconds(kind));
  record["market_context"] = market_context.is_object() ? market_context : Json::object();
  // The whole signal is kept because promotion rebuilds the market signal from it and the sweep
  // reads its risk flags.
  record["signal"] = signal;
  return record;
}

// Answers a report in both outcomes: REJECTED without a price, ACKED once saved. ACKED here means
// that the entry is waiting, not that an order was sent.
Json _register_pending_entry(PipelineRunContext& ctx, const DispatchServices& services) {
  const Json market_context = services.resolve_market_context(ctx.agent_context, ctx.engine_request, ctx.market.doc);
  Json record = _build_pending_entry_record(ctx, market_context);
  const std::string kind = base::json_text(record["materialized_action"]);
  const std::string entry_style = base::json_text(record["entry_style"]);
  // Checked before the registry is loaded, so a refused entry leaves an older one of the same key
  // waiting. It applies to confirmations too.
  if (dispatch_number(&record["entry_price"]) <= 0.0)
    return _build_execution_report(ctx.signal_id, ReportStatus::rejected, "PENDING_ENTRY_NO_PRICE",
                                   {{"materialized_action", kind}, {"entry_style", entry_style}});

  Json registry = _load_pending_entry_registry(ctx.project_root);
  Json kept = Json::array();
  // Keys missing on both sides compare as equal, so two entries without an instance match each
  // other. Kind and side ignore case; strategy and instance ids do not.
  auto same_text = [](const Json& a, const Json& b, std::string_view key, bool upper) {
    std::string x = base::trim(base::json_text_or(a, key));
    std::string y = base::trim(base::json_text_or(b, key));
    if (upper) {
      x = base::to_upper(x);
      y = base::to_upper(y);
    }
    return x == y;
  };
  for (const auto& entry : registry["entries"]) {
    if (!entry.is_object()) continue;
    // Kind, strategy, side and instance form the key, and the newest registration replaces the
    // earlier one. Price is not part of it: a buy limit at 1990 gives way to the same strategy's
    // and instance's buy limit at 1995.
    if (same_text(entry, record, "materialized_action", true) && same_text(entry, record, "strategy_id", false) &&
        same_text(entry, record, "side", true) && same_text(entry, record, "instance_id", false))
      continue;
    kept.push_back(entry);
  }
  // Taken before the record is moved into the list; the report below needs it.
  const std::string pending_id = base::json_text(record["pending_entry_id"]);
  kept.push_back(std::move(record));
  registry["entries"] = std::move(kept);
  registry["updated_at"] = pending_now_iso();
  _save_pending_entry_registry(ctx.project_root, registry);

  return _build_execution_report(
      ctx.signal_id, ReportStatus::acked, kind == "OPEN_LIMIT" ? "SOFT_LIMIT_REGISTERED" : "WAIT_CONFIRMATION_ARMED",
      {{"pending_entry_id", pending_id},
       {"pending_entry_kind", kind},
       {"entry_style", entry_style},
       {"materialized_action", kind}});
}

// Clears what a fill has made pointless and answers how many entries went. Kind is not compared,
// so limits and confirmations of the same strategy, instance and side go together.
std::size_t _drop_pending_entries_served_by_fill(const std::filesystem::path& project_root,
                                                 const std::string& strategy_id, const std::string& instance_id,
                                                 const std::string& side) {
  const std::string wanted_side = base::to_upper(base::trim(side));
  // Blank values would match entries that lack these fields, so they drop nothing. A blank
  // instance is allowed and matches only entries without one.
  if (wanted_side.empty() || base::trim(strategy_id).empty()) return 0;
  Json registry = _load_pending_entry_registry(project_root);
  Json kept = Json::array();
  std::size_t dropped = 0;
  for (const auto& entry : registry["entries"]) {
    const bool served = entry.is_object() && base::json_upper_or(entry, "side") == wanted_side &&
                        base::trim(base::json_text_or(entry, "strategy_id")) == base::trim(strategy_id) &&
                        base::trim(base::json_text_or(entry, "instance_id")) == base::trim(instance_id);
    if (served) {
      ++dropped;
      continue;
    }
    kept.push_back(entry);
  }
  // Nothing matched, so the registry and its `updated_at` stay untouched.
  if (dropped == 0) return 0;
  registry["entries"] = std::move(kept);
  registry["updated_at"] = pending_now_iso();
  _save_pending_entry_registry(project_root, registry);
  return dropped;
}

bool _pending_entry_triggered(const Json& entry, const Json& mt5_snapshot) {
  const auto side = side_field(entry, "side");
  if (!side || !is_entry_side(*side)) return false;
  const double price = dispatch_number(base::json_find(entry, "entry_price"));
  if (price <= 0.0) return false;
  const MarketQuote q = _market_bid_ask(mt5_snapshot);
  if (!q.valid) return false;
  // A buy is measured on the ask and a sell on the bid, the sides they would fill at. Touching is
  // enough: a buy at 1995.5 triggers at ask 1995.5.
  return side == Side::buy ? q.ask <= price : q.bid >= price;
}

// The cycle's signal confirms an entry when it is an executable open on the same side. Strategy
// and instance are not compared, so another strategy's signal can confirm it. The check for an
// empty side keeps two missing sides from matching.
bool _pending_confirmation_resolved(const Json& entry, const Json& current_signal) {
  if (!current_signal.is_object()) return false;
  return action_field(current_signal, "action") == Action::open &&
         base::json_upper_or(current_signal, "side") == base::json_upper_or(entry, "side") &&
         !base::json_upper_or(entry, "side").empty() &&
         _is_executable_materialized_action(base::json_text_or(current_signal, "materialized_action"));
}

namespace {

// What a sweep of the registry found: the entry to promote (the first one
// due) and why, and the entries that keep waiting.
struct PendingSweep {
  std::optional<Json> promoted;
  // Set together with `promoted` and empty without it; it also picks the suffix of the promoted
  // signal's id.
  std::string reason;
  Json remaining = Json::array();
};

// Expired entries go; the first confirmation resolved by the cycle's signal,
// or the first entry whose price was reached and that no knife flag or
// range-bound route holds, is promoted; confirmations resolved behind it go.
PendingSweep sweep_pending_registry(const PipelineRunContext& ctx, const DispatchServices& services,
                                    const Json& entries, const Json& market_context) {
  const std::string route_family = base::to_lower(base::trim(base::json_text_or(market_context, "route_family")));
  const double now = base::now_epoch();
  // Asks the live detector about the entry's side. In both conditions below it runs only after the
  // price was reached and the stored hard flag was found absent.
  auto detector_rejects = [&](const Json& entry) {
    return pending_detector_rejects(services.detect_falling_knife_risk(ctx, base::json_upper_or(entry, "side")));
  };
  auto promote = [](PendingSweep& sweep, const Json& entry, const char* reason) {
    sweep.promoted = entry;
    sweep.reason = reason;
  };
  PendingSweep sweep;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    // An entry whose expiry equals the present moment is already gone. Expired entries are simply
    // not copied to `remaining`.
    if (dispatch_number(base::json_find(entry, "expire_ts")) <= now) continue;
    const std::string kind = base::json_upper_or(entry, "materialized_action");
    if (kind == "ARM_WAIT_CONFIRMATION") {
      // Tested before the price, and without knife flags, age or route: here the signal itself is
      // the confirmation. The live detector still gets its say in _apply_pending_entry_promotions.
      if (_pending_confirmation_resolved(entry, ctx.signal)) {
        if (!sweep.promoted) promote(sweep, entry, "CONFIRMATION_RESOLVED");
        continue;  // promoted, or dropped behind the one promoted already
      }
      // The price can stand in for a confirming signal only once the entry has reached the minimum
      // age. Registering it again renews `created_ts`, so the wait starts over.
      if (!sweep.promoted && dispatch_number(base::json_find(entry, "entry_price")) > 0.0 &&
          now - dispatch_number(base::json_find(entry, "created_ts")) >= kPendingConfirmationMinAgeSec &&
          _pending_entry_triggered(entry, ctx.market.doc)) {
        // A held entry falls through to `remaining` and is tried again on later sweeps until it
        // expires.
        const bool held = pending_hard_flag(entry) || detector_rejects(entry) ||
                          (pending_soft_flag(entry) && (route_family == "range" || route_family == "uncertain" ||
                                                        route_family == "range_loosening"));
        if (!held) {
          promote(sweep, entry, "CONFIRMATION_PRICE_TRIGGERED");
          continue;
        }
      }
    } else if (kind == "OPEN_LIMIT") {
      if (!sweep.promoted && _pending_entry_triggered(entry, ctx.market.doc)) {
        // Unlike the confirmation case, a soft flag does not hold a limit on the "range_loosening"
        // route.
        const bool held = pending_hard_flag(entry) || detector_rejects(entry) ||
                          (pending_soft_flag(entry) && (route_family == "range" || route_family == "uncertain"));
        if (!held) {
          promote(sweep, entry, "SOFT_LIMIT_TRIGGERED");
          continue;
        }
      }
    }
    // Also reached by limits whose price was hit after another entry was promoted: they wait for a
    // later sweep.
    sweep.remaining.push_back(entry);
  }
  return sweep;
}

// The promoted entry as a market signal of its own id, at the current quote.
Json promoted_market_signal(const PipelineRunContext& ctx, const Json& entry, const std::string& reason) {
  const Json* stored = base::json_find(entry, "signal");
  Json promoted = stored && stored->is_object() ? *stored : Json::object();
  std::string origin = base::trim(base::json_text_or(promoted, "signal_id"));
  // The stored signal's id is preferred, so that the promoted order can be traced to the signal it
  // came from.
  if (origin.empty()) origin = base::trim(base::json_text_or(entry, "pending_entry_id"));
  if (origin.empty()) origin = "pending";
  const char* suffix = reason == "CONFIRMATION_PRICE_TRIGGERED" ? "__price_triggered"
                       : reason == "SOFT_LIMIT_TRIGGERED"        ? "__soft_limit_trigger"
                                                                 : "__confirmation_resolved";
  // A new id sets the promoted signal apart from the one that registered it: "abc" becomes
  // "abc__soft_limit_trigger", while `origin_signal_id` keeps "abc".
  promoted["signal_id"] = origin + suffix;
  promoted["origin_signal_id"] = origin;
  promoted["materialized_action"] = "OPEN_MARKET";
  promoted["materialized_reason"] = reason;
  promoted["pending_entry_id"] = base::json_text_or(entry, "pending_entry_id");
  const MarketQuote q = _market_bid_ask(ctx.market.doc);
  const auto side = side_field(promoted, "side");
  const double price = side == Side::buy ? q.ask : side == Side::sell ? q.bid : 0.0;
  // Without a usable price the stored signal's own `entry_price` stays, if it has one; the entry's
  // pullback price is not copied over.
  if (price > 0.0) promoted["entry_price"] = price;
  return promoted;
}

// The promoted strategy under the current regime: the refusal's reason, or
// absent when it still suits.
std::optional<std::string> promotion_regime_refusal(const PipelineRunContext& ctx, const Json& promoted,
                                                    const Json& market_context) {
  const std::string strategy_key = promoted.contains("strategy_id")
                                       ? base::json_text(promoted["strategy_id"])
                                       : base::json_text_or(promoted, "_selected_strategy");
  const std::string strategy = strategy::canonical_strategy_id(strategy_key);
  std::string regime;
  // A `regime` key in the market context settles it, even when empty. Only without the key are the
  // agent context and then the aggregated record asked, with UNKNOWN last.
  if (market_context.contains("regime")) {
    regime = base::json_text(market_context["regime"]);
  } else {
    regime = base::json_text_or(ctx.agent_context, "regime");
    if (regime.empty()) regime = base::json_text_or(ctx.aggregated.doc, "regime");
    if (regime.empty()) regime = "UNKNOWN";
  }
  // The effective confidence, when set, goes before the plain one.
  const Json* conf = base::json_find_set(market_context, "effective_regime_confidence");
  if (!conf) conf = base::json_find_set(market_context, "regime_confidence");
  const double confidence = dispatch_number(conf);
  std::string session = market_context.contains("session_bucket") ? base::json_text(market_context["session_bucket"])
                                                                   : base::json_text_or(market_context, "session_mode");
  const auto verdict = strategy::is_strategy_regime_compatible(strategy, regime, confidence, base::to_upper(session));
  if (verdict.ok) return std::nullopt;
  return verdict.reason;
}

}  // namespace

// Answers true only when ctx.signal was replaced by a promoted entry. False covers an empty
// registry, nothing due and a refused promotion; in the last case the cycle's own signal has been
// turned into a HOLD.
bool _apply_pending_entry_promotions(PipelineRunContext& ctx, const DispatchServices& services) {
  Json registry = _load_pending_entry_registry(ctx.project_root);
  // Leaves before any write, so neither the file nor ctx.pending_registry_update changes.
  if (registry["entries"].empty()) return false;
  const Json market_context = services.resolve_market_context(ctx.agent_context, ctx.engine_request, ctx.market.doc);
  PendingSweep sweep = sweep_pending_registry(ctx, services, registry["entries"], market_context);

  registry["entries"] = std::move(sweep.remaining);
  registry["updated_at"] = pending_now_iso();
  // Saved before the rechecks and the swap of signals, so a write that throws ends the call with
  // nothing promoted. It also means that an entry refused below is already out of the registry and
  // is not tried again.
  _save_pending_entry_registry(ctx.project_root, registry);
  ctx.pending_registry_update = PendingEntryRegistry::from_json(std::move(registry));
  if (!sweep.promoted) return false;

  const Json& entry = *sweep.promoted;
  Json promoted = promoted_market_signal(ctx, entry, sweep.reason);
  // 5.1 The live falling-knife detector on the promoted side.
  const Json knife = services.detect_falling_knife_risk(ctx, base::json_upper_or(promoted, "side"));
  // For a confirmation resolved by the signal this is the first look at the detector;
  // price-triggered entries have already passed it once in the sweep.
  if (pending_detector_rejects(knife)) {
    pending_hold_current_signal(ctx, "PENDING_PROMOTION_FALLING_KNIFE:" + base::json_text_or(knife, "reason"));
    return false;
  }
  // 5.2 The promoted strategy under the current regime.
  if (auto refusal = promotion_regime_refusal(ctx, promoted, market_context)) {
    pending_hold_current_signal(ctx, "PENDING_PROMOTION_RECHECK:" + *refusal);
    return false;
  }
  // 5.3 The promoted signal becomes the cycle's signal.
  ctx.signal = std::move(promoted);
  // Read from ctx.signal because `promoted` has been moved from.
  ctx.signal_id = base::json_text(ctx.signal["signal_id"]);
  if (!ctx.aggregated.doc.is_object()) ctx.aggregated.doc = Json::object();
  // Must come before the attribution below, which is given the aggregated record as well as the
  // new signal.
  ctx.aggregated.doc["pending_entry_resolution"] =
      Json{{"reason", sweep.reason}, {"pending_entry_id", base::json_text_or(entry, "pending_entry_id")}};
  ctx.signal_attribution =
      routing::signal_attribution_metadata(ctx.signal, ctx.aggregated.doc, services.hold_diagnostics_summary);
  return true;
}

}  // namespace pelmora::pipeline
