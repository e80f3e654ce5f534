/*
 * Turns the JSON files written by the advisor, and the market-data hub when it answers, into a
 * quote, a position state and an active symbol. File readings pass through two memos, one holding
 * whole documents and one holding just the members the position view needs, so unchanged content
 * is not parsed again. Quotes come from the hub first and from the status file when the hub
 * throws. Positions come from the first usable fresh file of a list of candidates, then from the
 * resolved status file with retries. The symbol memory and the log throttles share one mutex,
 * while the list of position candidates has its own.
 */
#include "positions/terminal_view.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/file_memo.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/advisor_looks.hpp"
#include "bridge/bridge_paths.hpp"
#include "bridge/terminal_clock.hpp"
#include "core/advisor_presence.hpp"
#include "core/mt5_discovery.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"
#include "core/symbol_resolver.hpp"
#include "core/trading_types.hpp"
#include "platform/terminal.hpp"
#include "positions/field_readers.hpp"
#include "positions/trader_log.hpp"

namespace pelmora::positions {

namespace {

// How long a detected symbol is reused before the terminal, the status file and the instance list
// are asked again.
constexpr double kViewSymbolCacheSeconds = 30.0;
constexpr double kViewStaleWarnInterval = 60.0;  // _STALE_WARN_INTERVAL
constexpr double kViewQuoteErrorInterval = 60.0;
// Age limit in seconds for a quote; get_price_truth and get_price both judge by it, so a change
// moves the stale marking and the stale log lines together.
constexpr double kViewStaleQuoteSeconds = 300.0;
// Lower bound for the age limit put on a bar's time: a caller asking for 60 s still has bars
// judged against 1800 s, while a limit above 1800 s is kept as given.
constexpr double kViewBarMaxAge = 1800.0;
// A bar time at or below this is not taken as a time in epoch seconds, so freshness is decided by
// the tick or the file's age instead.
constexpr double kViewBarTimeFloor = 1'000'000'000.0;
// The same kind of floor for tick times, which are in milliseconds: a value at or below it is
// passed over and the file's age decides.
constexpr double kViewTickMsFloor = 1'735'000'000'000.0;
// Readings of the status file per quote, with 0.05 s between them, so an unreadable file holds the
// caller for about 0.45 s of pauses.
constexpr int kViewQuoteAttempts = 10;
constexpr int kViewPositionAttempts = 8;

// Guards the three variables below. It is not recursive, so code that holds it must not call
// _detect_active_symbol, view_warn_stale or reset_terminal_view_caches, which lock it themselves.
std::mutex g_view_mu;
std::optional<std::pair<double, std::string>> g_view_symbol;  // (monotonic time, symbol)
// Keyed by path so that a stale file does not silence the warning about another one.
std::map<std::string, double> g_view_stale_warned;             // path -> monotonic time of the warning
// Shared by get_price_truth and get_price: an error line from one silences the other's for the
// interval, so an unreadable file seen through get_price gives one line, not two.
std::optional<double> g_view_last_quote_error;                 // monotonic time

// The advisor's status and snapshot files are read several times a tick and
// rewritten about once a second: each is parsed once per content.
base::DerivedFileMemo<base::BoundedJson> g_view_files{8};

// The limits and decoding every reading of an advisor file keeps.
base::JsonLimits advisor_file_limits() {
  base::JsonLimits limits;
  limits.max_bytes = kAdvisorFileMaxBytes;
  return limits;
}
const base::LenientOptions kAdvisorFileDecode{base::BadUtf8::drop, false};

// An advisor file's reading through `memo`, once per content: `parse` reads
// its bytes, and an error names the file. Null when the file is missing,
// unreadable or too large.
template <class Parse>
std::shared_ptr<const base::BoundedJson> memo_advisor_read(base::DerivedFileMemo<base::BoundedJson>& memo,
                                                           const fs::path& path, Parse parse) {
  return memo.get(
      path,
      [&](const std::string& bytes) {
        base::BoundedJson r = parse(bytes);
        // A failed parse is a reading too and is kept with its error, so broken content is not
        // parsed again until the file changes.
        if (!r.value) r.error = path.string() + ": " + r.error;
        return r;
      },
      kAdvisorFileMaxBytes);
}

// Never returns null, so callers dereference the result at once and test `value` instead. The
// fallback reading is not put in the memo, so a missing file is looked for again at each call.
std::shared_ptr<const base::BoundedJson> view_read(const fs::path& path) {
  auto kept = memo_advisor_read(g_view_files, path, [](const std::string& bytes) {
    return base::parse_bounded_json(bytes, advisor_file_limits(), kAdvisorFileDecode);
  });
  if (kept) return kept;
  // Missing, unreadable or too large: the reader's own answer says which.
  return std::make_shared<const base::BoundedJson>(
      base::read_bounded_json(path, advisor_file_limits(), kAdvisorFileDecode));
}

// The position view needs a handful of a status file's members, and of its
// bars only the last (how fresh the file is): each file is read that way,
// without building the rest, once per content. The look that found the file
// (`probe`) is the one the memo goes by. The view confirms what the advisor
// has just done (an open, a close): it looks and reads afresh at every call,
// never taking the cycle's earlier look.
bridge::AdvisorFileMemo<base::BoundedJson> g_position_files{8, false, bridge::ReadsInCycle::own};

// `probe` must come from a look at this same `path`, since it tells the memo which file the
// reading belongs to. The result is never null, because the fallback goes through view_read.
std::shared_ptr<const base::BoundedJson> position_read(const fs::path& path, const base::FileProbe& probe) {
  auto kept = g_position_files.get(
      path, probe,
      [&](const std::string& bytes) {
        // The list has to hold each member that snapshot_freshness and get_mt5_position_state look
        // up. One left out would seem absent from the file: without "tick", for example, a file
        // with no usable bar time would be judged by its file age alone.
        base::BoundedJson r = base::parse_bounded_json_members(
            bytes, advisor_file_limits(), kAdvisorFileDecode,
            {"bars", "tick", "positions_all", "positions", "positions_count", "count", "account", "balance", "equity"},
            {"bars"});
        if (!r.value) r.error = path.string() + ": " + r.error;
        return r;
      },
      kAdvisorFileMaxBytes);
  if (kept) return kept;
  // Missing, unreadable or too large: the whole reading's answer says which.
  return view_read(path);
}

bool view_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Tells whether a log line may go out now, and records the time when it may. The caller must hold
// the mutex that guards `last`, as the test and the update belong together. The first call passes,
// and a refused call leaves `last` alone, so steady errors still give a line once per interval.
bool view_throttle(std::optional<double>& last, double interval) {
  double now = base::monotonic();
  if (last && now - *last <= interval) return false;
  last = now;
  return true;
}

// The open shape from the first entry of a position list.
Json view_open_shape(const Json& positions, double balance, double equity, const std::string& source) {
  // The list must not be empty, which both callers check first. The position_* members describe
  // this first entry alone; further positions are found only in positions_all.
  const Json& first = positions.front();
  double entry = field_number_or(first, "entry");
  std::string side = base::to_upper(base::trim(field_text(first, "side")));
  // An entry without a side is reported as a buy.
  if (side.empty()) side = to_text(Side::buy);
  Json out = Json::object();
  out["position_open"] = true;
  out["position_ticket"] = field_whole(first, "ticket");
  out["position_side"] = side;
  out["position_entry"] = entry;
  // No current price is read here, so position_price repeats the entry price.
  out["position_price"] = entry;
  out["position_sl"] = field_number_or(first, "sl");
  out["position_tp"] = field_number_or(first, "tp");
  out["position_vol"] = field_number_or(first, "volume");
  out["positions_all"] = positions;
  out["balance"] = balance;
  out["equity"] = equity;
  if (!source.empty()) out["_source"] = source;
  return out;
}

// positions_all is present and empty on purpose: listed_tickets reads that as a confirmed flat
// account, while a view without the member counts as unreadable.
Json view_flat_shape(double balance, double equity, const std::string& source) {
  Json out = Json::object();
  out["position_open"] = false;
  out["positions_all"] = Json::array();
  out["balance"] = balance;
  out["equity"] = equity;
  if (!source.empty()) out["_source"] = source;
  return out;
}

// Seconds since the advisor's `updated` text (the terminal's local wall
// time), negative when it lies ahead of our clock.
std::optional<double> view_updated_age(const Json& doc) {
  auto it = doc.find("updated");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return bridge::terminal_text_age(it->get<std::string>());
}

// Logs at most one stale warning per path and interval. The lock covers just the throttle, so the
// file look and the logging below run without holding up other threads. `doc` should be the whole
// reading, because the bar count is taken from it and the member reading keeps only the last bar.
void view_warn_stale(const fs::path& path, const Json& doc, StampFreshness judged) {
  {
    std::lock_guard lk(g_view_mu);
    double now = base::monotonic();
    auto it = g_view_stale_warned.find(path.string());
    if (it != g_view_stale_warned.end() && now - it->second <= kViewStaleWarnInterval) return;
    g_view_stale_warned[path.string()] = now;
  }
  std::size_t count = 0;
  std::string last_bar = "None";
  // Stays INVALID when there is no last bar or its time is not above the floor, so that no
  // meaningless age is logged.
  std::string age = "INVALID";
  auto bars = doc.find("bars");
  if (bars != doc.end() && bars->is_array()) {
    count = bars->size();
    if (!bars->empty() && bars->back().is_object()) {
      auto t = bars->back().find("time");
      if (t != bars->back().end()) {
        last_bar = base::py_str(*t);
        if (auto bt = read_number(*t); bt && *bt > kViewBarTimeFloor)
          age = std::to_string(static_cast<long long>(base::now_epoch() - *bt));
      }
    }
  }
  std::string file_age = "INVALID";
  if (auto a = base::file_age_seconds(path)) file_age = std::to_string(static_cast<long long>(*a));
  core::daemon_log("[MT5_STATE] stale snapshot: bars=" + std::to_string(count) + " last_bar=" + last_bar +
                       " age_sec=" + age + " file_age=" + file_age + "s path=" + path.filename().string(),
                   "WARN");
  if (judged == StampFreshness::clock_ahead)
    core::daemon_log("[MT5_STATE] stale snapshot reason=" + std::string(to_text(judged)) +
                         ": its bar or tick time lies ahead of this machine's clock path=" + path.filename().string(),
                     "WARN");
}

// Doubles the pause with each attempt, caps it at 1.6 s and then varies it by up to a quarter
// either way. Attempt 0 gives 0.075 to 0.125 s, attempt 3 gives 0.6 to 1.0 s, and from attempt 4
// on it is 1.2 to 2.0 s.
double view_retry_pause(int attempt) {
  // One generator per thread, so drawing a number needs no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(-0.25, 0.25);
  double base_pause = std::min(0.1 * std::pow(2.0, attempt), 1.6);
  return std::max(0.02, base_pause * (1.0 + jitter(rng)));
}

// Returns the upper-case symbol, or an empty string for any failure, which makes
// _detect_active_symbol move on to the next source. `marketSymbol` counts only when `symbol` is
// blank.
std::string view_symbol_from_status() {
  auto path = _resolve_mt5_terminal_status_file();
  if (!path) return {};
  auto doc = view_read(*path);
  if (!doc->value || !doc->value->is_object()) return {};
  std::string s = base::to_upper(base::trim(field_text(*doc->value, "symbol")));
  if (s.empty()) s = base::to_upper(base::trim(field_text(*doc->value, "marketSymbol")));
  return s;
}

std::string view_symbol_from_instances() {
  auto doc = base::read_json(core::get_config_dir() / "active_instances.json");
  if (!doc || !doc->is_object()) return {};
  // The first entry with a non-blank symbol wins; entries that are not objects are skipped rather
  // than ending the search.
  for (const auto& [id, inst] : doc->items()) {
    if (!inst.is_object()) continue;
    std::string s = base::to_upper(base::trim(field_text(inst, "symbol")));
    if (!s.empty()) return s;
  }
  return {};
}

std::string view_symbol_from_terminal() {
  try {
    auto t = platform::terminal();
    if (!t->available() || !t->initialize()) return {};
    auto s = t->chart_symbol();
    return s ? base::to_upper(base::trim(*s)) : std::string();
  } catch (...) {
    // Silent by design: any failure of the terminal step passes on silently
    // to the next source of the symbol.
    return {};
  }
}

}  // namespace

// ---- folders ----

fs::path _get_mt5_files_dir() { return bridge::mt5_files_dir(); }
fs::path _refresh_mt5_bridge_dirs() { return _get_mt5_files_dir(); }
fs::path _bridge_to_ea_dir() { return core::terminal_bridge_dir() / "to_ea"; }
fs::path _bridge_from_ea_dir() { return core::terminal_bridge_dir() / "from_ea"; }

// The order is the priority, since _resolve_mt5_terminal_status_file takes the first path that
// exists: the resolved bridge layout, then the terminal bridge folder, then the common files
// folder. A path may appear twice when folders coincide, which costs only a second look.
std::vector<fs::path> terminal_status_candidates() {
  std::vector<fs::path> out;
  try {
    auto layout = bridge::resolve_bridge_layout();
    out.push_back(layout.bridge_root / "from_ea" / "terminal_status.json");
    out.push_back(layout.root / "terminal_status.json");
  } catch (const std::exception& e) {
    // Without the bridge layout the fixed folders below are still tried.
    _log(std::string("Failed to resolve bridge layout: ") + e.what(), "WARN");
  }
  const fs::path bridge_dir = core::terminal_bridge_dir();
  out.push_back(bridge_dir / "from_ea" / "terminal_status.json");
  out.push_back(bridge_dir / "terminal_status.json");
  // The Windows folder of the terminal's common files: only when APPDATA
  // names an existing folder, never resolved against the working folder.
  if (auto appdata = base::get_env_nonblank("APPDATA")) {
    fs::path root(*appdata);
    std::error_code ec;
    if (root.is_absolute() && fs::is_directory(root, ec)) {
      fs::path files = root / "MetaQuotes" / "Terminal" / "Common" / "Files" / "pelmora" / "bridge";
      out.push_back(files / "from_ea" / "terminal_status.json");
      out.push_back(files / "terminal_status.json");
    }
  }
  return out;
}

// Existence alone decides here; whether the file can be read or is recent is left to the callers.
// They resolve again on each attempt, so a file that appears or moves between attempts is picked
// up.
std::optional<fs::path> _resolve_mt5_terminal_status_file() {
  for (const auto& c : terminal_status_candidates())
    if (view_exists(c)) return c;
  return std::nullopt;
}

// ---- quote ----

Json get_price_truth(std::string_view preferred_symbol) {
  const std::string preferred =
      core::normalize_symbol(preferred_symbol.empty() ? _detect_active_symbol() : std::string(preferred_symbol));
  Json rec = Json::object();
  rec["ok"] = false;
  rec["marketSymbol"] = preferred;
  rec["bid"] = nullptr;
  rec["ask"] = nullptr;
  rec["spread"] = nullptr;
  rec["quoteOrigin"] = "invalid";
  rec["quoteSymbol"] = "";
  rec["topLevelSymbol"] = "";
  rec["sourcePath"] = "";
  rec["schemaState"] = "invalid";
  rec["reason"] = "";
  rec["ageSeconds"] = nullptr;
  rec["source"] = "error";

  std::optional<fs::path> path;
  std::optional<Json> doc;
  for (int attempt = 0; attempt < kViewQuoteAttempts; ++attempt) {
    path = _resolve_mt5_terminal_status_file();
    // A missing file ends the search at once, with no retry; only a file that exists but cannot be
    // read or parsed is tried again.
    if (!path) {
      rec["reason"] = "EA_NOT_DEPLOYED";
      rec["help"] = kEaNotDeployedHelp;
      return rec;
    }
    auto read = view_read(*path);
    if (read->value) {
      doc = read->value;
      break;
    }
    if (attempt + 1 < kViewQuoteAttempts) base::sleep_for(0.05);
  }
  rec["sourcePath"] = path->string();
  if (!doc) {
    // The throttle is asked under the lock and the line written after it is released, so logging
    // does not hold up other users of the mutex.
    bool log_it;
    {
      std::lock_guard lk(g_view_mu);
      log_it = view_throttle(g_view_last_quote_error, kViewQuoteErrorInterval);
    }
    if (log_it)
      _log("[ERROR] MT5 terminal_status.json not found in " + path->parent_path().string() +
               " (Make sure EA is attached to chart)",
           "ERROR");
    rec["reason"] = "TERMINAL_STATUS_UNREADABLE";
    rec["help"] = kEaNotConnectedHelp;
    return rec;
  }
  if (!doc->is_object()) {
    rec["reason"] = "TERMINAL_STATUS_INVALID_JSON";
    return rec;
  }
  const Json& d = *doc;
  const std::string top_symbol = core::normalize_symbol(field_text(d, "symbol"), "");
  rec["topLevelSymbol"] = top_symbol;

  std::string schema = "legacy";
  std::string reason = "MISSING_XAUUSD_QUOTE";
  std::optional<double> bid, ask;
  // Starts as JSON null and stays so when the quote has no spread, so a missing spread does not
  // pass for zero.
  Json spread;
  std::string origin, quote_symbol;

  auto instruments = d.find("instruments");
  const bool has_map = instruments != d.end() && instruments->is_object() && !instruments->empty();
  if (has_map) {
    // Kept even if the root quote is used in the end, so schemaState tells the file's form while
    // quoteOrigin tells where the price came from.
    schema = "instrument_map";
    auto best = core::pick_best_instrument(*instruments, preferred);
    if (best) {
      auto b = field_number(best->second, "bid");
      auto a = field_number(best->second, "ask");
      if (b && a && *b > 0 && *a > 0) {
        bid = b;
        ask = a;
        if (auto s = field_number(best->second, "spread")) spread = *s;
        origin = "instrument:" + best->first;
        quote_symbol = best->first;
        reason = "";
      } else {
        reason = "XAUUSD_QUOTE_INVALID";
      }
    } else {
      reason = "XAUUSD_MISSING_IN_INSTRUMENTS";
    }
  }
  // The root quote is tried when the map gave none, and only if the root's symbol matches the
  // preferred one, so that another instrument's price is not passed off as the wanted one. A
  // mismatch replaces the map's reason; a root without a valid quote leaves that reason standing.
  if (!bid) {
    auto b = field_number(d, "bid");
    auto a = field_number(d, "ask");
    if (b && a && *b > 0 && *a > 0) {
      if (core::symbol_matches_preferred(top_symbol, preferred)) {
        bid = b;
        ask = a;
        if (auto s = field_number(d, "spread")) spread = *s;
        origin = "root";
        quote_symbol = top_symbol.empty() ? preferred : top_symbol;
        reason = "";
        if (schema != "instrument_map") schema = "root_only";
      } else {
        reason = "ROOT_SYMBOL_MISMATCH:" + (top_symbol.empty() ? std::string("UNKNOWN") : top_symbol);
      }
    } else if (!has_map) {
      reason = "LEGACY_SCHEMA_NO_QUOTES";
    }
  }
  auto age = view_updated_age(d);
  rec["schemaState"] = schema;
  rec["reason"] = reason;
  // Cut to whole seconds toward zero, so 12.9 becomes 12; null means the file had no usable
  // `updated` text. The freshness below is judged from the uncut age.
  rec["ageSeconds"] = age ? Json(static_cast<long long>(*age)) : Json();
  if (!bid) return rec;

  rec["ok"] = true;
  rec["marketSymbol"] = base::to_upper(quote_symbol.empty() ? preferred : quote_symbol);
  rec["bid"] = *bid;
  rec["ask"] = *ask;
  rec["spread"] = spread;
  rec["quoteOrigin"] = origin;
  rec["quoteSymbol"] = quote_symbol;
  // Without an age there is nothing to judge, and the quote counts as fresh.
  const StampFreshness judged =
      age ? bridge::judge_terminal_age(*age, kViewStaleQuoteSeconds) : StampFreshness::fresh;
  const bool stale = judged != StampFreshness::fresh;
  // A stamp ahead of our clock tells no age: the quote is stale and says why.
  if (judged == StampFreshness::clock_ahead) rec["reason"] = to_text(judged);
  // A root quote gives "mt5" or "stale"; one from the map adds its origin, as in
  // "mt5:instrument:XAUUSD" or "stale:instrument:XAUUSD".
  if (origin == "root") rec["source"] = stale ? "stale" : "mt5";
  else rec["source"] = (stale ? "stale:" : "mt5:") + origin;
  return rec;
}

// Asks the hub first and returns its answer unchanged; only an exception leads to the status file.
// A rejected quote or a failure while reading the record gives the error price, with no bid or
// ask. A stale quote is still returned, with its source and age telling the caller so.
bridge::HubPrice get_price() {
  const bridge::HubPrice error{std::nullopt, std::nullopt, std::nullopt, "error", std::nullopt};
  try {
    return bridge::hub().get_price();
  } catch (...) {
    // The hub could not be asked: the price truth of the status file answers.
    base::log_warning_once("[terminal_view] market-data hub unavailable; the price comes from the status file");
  }
  const std::string symbol = _detect_active_symbol();
  try {
    Json rec = get_price_truth(symbol);
    if (!base::json_bool(rec, "ok")) {
      bool log_it;
      {
        std::lock_guard lk(g_view_mu);
        log_it = view_throttle(g_view_last_quote_error, kViewQuoteErrorInterval);
      }
      if (log_it)
        _log("[ERROR] MT5 quote rejected for " + symbol + ": reason=" + base::json_str(rec, "reason") +
                 " path=" + base::json_str(rec, "sourcePath"),
             "ERROR");
      return error;
    }
    // A record without an age is passed on as 0.0 s, in line with get_price_truth treating it as
    // fresh.
    double age = rec["ageSeconds"].is_number() ? rec["ageSeconds"].get<double>() : 0.0;
    const StampFreshness judged = bridge::judge_terminal_age(age, kViewStaleQuoteSeconds);
    if (judged == StampFreshness::stale)
      _log("[WARN] MT5 price stale: " + std::to_string(static_cast<long long>(age)) +
               "s old (bid=" + base::py_str(rec["bid"]) + ")",
           "INFO");
    else if (judged == StampFreshness::clock_ahead)
      _log("[WARN] MT5 price stale: reason=" + std::string(to_text(judged)) + " stamped " +
               std::to_string(static_cast<long long>(-age)) + "s ahead (bid=" + base::py_str(rec["bid"]) + ")",
           "INFO");
    return bridge::HubPrice{rec["bid"].get<double>(), rec["ask"].get<double>(),
                            rec["spread"].is_number() ? std::optional<double>(rec["spread"].get<double>())
                                                      : std::nullopt,
                            base::json_str(rec, "source"), age};
  } catch (const std::exception& e) {
    // The documented error record; the trader log says why.
    _log(std::string("[ERROR] get_price failed: ") + e.what(), "ERROR");
    return error;
  }
}

// ---- positions ----

StampFreshness snapshot_freshness(const Json& snapshot, const fs::path& path, double max_age) {
  const double now = base::now_epoch();
  if (snapshot.is_object()) {
    auto bars = snapshot.find("bars");
    if (bars != snapshot.end() && bars->is_array() && !bars->empty()) {
      auto t = field_number(bars->back(), "time");
      if (t && *t > kViewBarTimeFloor) return bridge::judge_terminal_age(now - *t, std::max(max_age, kViewBarMaxAge));
    }
    auto tick = snapshot.find("tick");
    if (tick != snapshot.end()) {
      // The tick is stamped in milliseconds, so the difference is brought to seconds before it is
      // judged. Unlike a bar, it gets the caller's limit without the 1800 s minimum.
      auto ms = field_number(*tick, "time_msc");
      if (ms && *ms > kViewTickMsFloor) return bridge::judge_terminal_age((now * 1000.0 - *ms) / 1000.0, max_age);
    }
  }
  // The file's time is this machine's own clock, not the terminal's.
  auto age = base::file_age_seconds(path);
  // An age equal to the limit is still fresh, and a file whose age cannot be read is stale.
  return age && *age <= max_age ? StampFreshness::fresh : StampFreshness::stale;
}

bool snapshot_is_fresh(const Json& snapshot, const fs::path& path, double max_age) {
  return snapshot_freshness(snapshot, path, max_age) == StampFreshness::fresh;
}

// Separates "no positions" (an empty list) from "cannot tell" (no value), which wait_until_flat
// relies on to avoid confirming a close from a failed reading.
std::optional<std::vector<long long>> listed_tickets(const Json& view) {
  const Json* all = base::json_find(view, "positions_all");
  if (!all || !all->is_array() || view.contains("error")) return std::nullopt;
  std::vector<long long> out;
  // An entry that is not an object still adds a ticket of 0, so the list keeps its length and such
  // a position cannot make the account look flat.
  for (const auto& p : *all) out.push_back(p.is_object() ? field_whole(p, "ticket") : 0);
  return out;
}

// Polls `view` until it shows an empty position list, the advisor is no longer live or the time is
// up. The view is read before the deadline is tested, so even `seconds` = 0 gets one reading. The
// wait can run past the deadline by the last pause and the calls after it.
FlatCheck wait_until_flat(const std::function<Json()>& view, double seconds, double poll) {
  FlatCheck out;
  const double deadline = base::monotonic() + seconds;
  for (;;) {
    const auto tickets = listed_tickets(view());
    out.readable = tickets.has_value();
    // Empty for an unreadable view as well, so `open` means something only together with
    // `readable`.
    out.open = tickets.value_or(std::vector<long long>{});
    if (tickets && tickets->empty()) {
      out.flat = true;
      out.why.clear();
      return out;
    }
    // Checked only after the view failed to show a flat account, so a confirmed close is reported
    // even when the advisor has stopped since.
    const core::AdvisorPresence advisor = core::advisor_presence();
    if (!advisor.live) {
      out.why = "the advisor does not answer (" + advisor.cause + ")";
      return out;
    }
    if (base::monotonic() >= deadline) {
      out.why = "no close confirmed within " + std::to_string(static_cast<long long>(seconds)) + " s";
      return out;
    }
    base::sleep_for(poll);
  }
}

namespace {

// The files the position view tries, in order: made again only when a
// folder they lie in is another one than at the last call. The folders are
// looked up at every call, except within one base::FileLookScope round,
// whose calls take the list its first call found (a round with an
// unresolved bridge layout looks again at every call); the next round looks
// again.
struct PositionCandidates {
  // No value when the layout could not be resolved; that is part of the comparison, so losing or
  // regaining the layout makes a new list.
  std::optional<std::pair<std::string, std::string>> layout;  // bridge root, files root
  std::string data, app;
  std::shared_ptr<const std::vector<fs::path>> paths;
  std::uint64_t round = 0;  // the look round that found them (0: none)
};

std::mutex g_position_candidates_mu;
std::optional<PositionCandidates> g_position_candidates;

// Returns a shared list that is not changed once stored, so a caller can walk it without the lock
// while another thread installs a new one.
std::shared_ptr<const std::vector<fs::path>> position_candidates() {
  const std::uint64_t round = base::file_look_round();
  if (round != 0) {
    std::lock_guard lk(g_position_candidates_mu);
    // Round 0 means no look round is open, so it must not match the 0 kept for a list that has no
    // round.
    if (g_position_candidates && g_position_candidates->round == round) return g_position_candidates->paths;
  }
  std::optional<bridge::BridgeLayout> layout;
  std::optional<fs::path> layout_data;
  try {
    layout = bridge::resolve_bridge_layout();
    layout_data = core::get_data_dir();
  } catch (const std::exception& e) {
    // Without the bridge layout the data folder and the snapshot are still tried.
    layout.reset();
    _log(std::string("Failed to resolve bridge layout: ") + e.what(), "WARN");
  }
  const fs::path data = layout_data ? *layout_data : core::get_data_dir();
  const fs::path app = core::frozen_path::app_root();
  std::optional<std::pair<std::string, std::string>> key;
  if (layout) key.emplace(layout->bridge_root.native(), layout->root.native());
  // Taken only now, after the folder lookups, so other threads are not blocked by them. Two
  // threads may both look; whichever comes second reuses the list if the folders agree.
  std::lock_guard lk(g_position_candidates_mu);
  // Recording 0 for an unresolved layout keeps the early return above from serving this list again
  // in the same round.
  const std::uint64_t found_in = key ? round : 0;
  if (g_position_candidates && g_position_candidates->layout == key && g_position_candidates->data == data.native() &&
      g_position_candidates->app == app.native()) {
    // Same folders as before: the list is kept and only marked as found in this round, so the
    // round's later calls skip the lookups.
    g_position_candidates->round = found_in;
    return g_position_candidates->paths;
  }
  auto made = std::make_shared<std::vector<fs::path>>();
  std::vector<fs::path>& candidates = *made;
  if (layout) {
    // Order is priority here too: get_mt5_position_state answers from the first file that is fresh
    // and conclusive, so status files stand ahead of snapshots.
    candidates.push_back(layout->bridge_root / "terminal_status.json");
    candidates.push_back(data / "bridge" / "terminal_status.json");
    candidates.push_back(layout->root / "market_snapshot.json");
  } else {
    candidates.push_back(data / "bridge" / "terminal_status.json");
  }
  candidates.push_back(data / "bridge" / "market_snapshot.json");
  candidates.push_back(app / "bridge" / "market_snapshot.json");
  g_position_candidates = PositionCandidates{std::move(key), data.native(), app.native(), made, found_in};
  return made;
}

}  // namespace

// Goes through the candidates and passes over any that is absent, unreadable, stale or
// contradictory. The first one left decides between the open and the flat shape. If none does, the
// status file is read with retries, and an object with just `error` is returned when that fails
// too; listed_tickets takes it as unreadable, not as flat.
Json get_mt5_position_state() {
  const auto candidates = position_candidates();
  for (const auto& path : *candidates) {
    // One look tells whether anything is there and who the file is.
    const base::FileProbe probe = base::probe_file(path);
    if (!probe.identity) continue;
    auto read = position_read(path, probe);
    if (!read->value || !read->value->is_object()) continue;
    const Json& d = *read->value;
    if (const StampFreshness judged = snapshot_freshness(d, path); judged != StampFreshness::fresh) {
      // The warning counts the file's bars: it reads the whole file.
      const auto whole = view_read(path);
      // The file may have changed or gone between the two readings, so the first reading stands in
      // when the second is not an object.
      view_warn_stale(path, whole->value && whole->value->is_object() ? *whole->value : d, judged);
      // Only snapshot files are deleted; a stale status file stays in place and is merely skipped.
      if (path.filename().string().find("market_snapshot") != std::string::npos) {
        std::error_code ec;
        const bool removed = fs::remove(path, ec);
        // Drops the remembered look, so later readers do not go by a file that has just been
        // removed.
        bridge::forget_advisor_look(path);
        if (removed) core::daemon_log("[MT5_STATE] deleted stale snapshot: " + path.string(), "WARN");
      }
      continue;
    }
    // The kept reading's list itself: the open shape copies it once, into the view.
    const Json* positions = nullptr;
    auto all = d.find("positions_all");
    auto plain = d.find("positions");
    // An empty `positions_all` does not settle the matter: `positions` is then consulted and may
    // still list an open position.
    if (all != d.end() && all->is_array() && !all->empty()) positions = &*all;
    else if (plain != d.end() && plain->is_array()) positions = &*plain;
    std::optional<double> count = field_number(d, "positions_count");
    // `count` stands in only when `positions_count` is absent; one that is present but not a
    // number leaves no count at all.
    if (!d.contains("positions_count")) count = field_number(d, "count");

    double balance = 0.0, equity = 0.0;
    auto account = d.find("account");
    if (account != d.end()) {
      if (account->is_object()) {
        balance = field_number_or(*account, "balance");
        equity = field_number_or(*account, "equity");
      } else {
        balance = field_number_or(d, "balance");
        equity = field_number_or(d, "equity");
      }
    }
    const std::string source =
        path.string().find("terminal_status") != std::string::npos ? "terminal_status" : "market_snapshot";
    if (positions && !positions->empty()) return view_open_shape(*positions, balance, equity, source);
    // A positive count without a list means positions exist but their details are missing.
    // Reporting flat would be wrong, so the next candidate is tried.
    if (count && *count > 0) {
      core::daemon_log("[MT5_STATE] " + source + " missing position details despite positions_count=" +
                           std::to_string(static_cast<long long>(*count)) + "; falling back to terminal_status",
                       "WARN");
      continue;
    }
    return view_flat_shape(balance, equity, source);
  }

  // The last resort: the resolved status file, read a few times.
  std::string kind = "read_failed";
  std::string error = "no terminal_status.json found";
  // Up to 8 readings with growing pauses, about 6.3 s in all before the random variation, so a
  // caller can be held that long when no file is readable.
  for (int attempt = 0; attempt < kViewPositionAttempts; ++attempt) {
    auto path = _resolve_mt5_terminal_status_file();
    if (!path) {
      kind = "read_failed";
      error = "no terminal_status.json found";
    } else {
      auto read = view_read(*path);
      if (read->value && read->value->is_object()) {
        const Json& d = *read->value;
        double balance = field_number_or(d, "balance");
        double equity = field_number_or(d, "equity");
        auto positions = d.find("positions");
        if (positions != d.end() && positions->is_array() && !positions->empty())
          return view_open_shape(*positions, balance, equity, "terminal_status");
        // Carries no `_source`, which tells this flat answer from one given by the loop above.
        return view_flat_shape(balance, equity, "");
      }
      // Not found, not JSON, or anything else (too large, not a map, I/O).
      if (read->fault == base::JsonFault::missing) kind = "file_missing";
      else if (read->fault == base::JsonFault::too_large || read->fault == base::JsonFault::unreadable)
        kind = "read_failed";
      else if (read->fault != base::JsonFault::none) kind = "json_parse_failed";
      else kind = "read_failed";
      error = read->value ? "status file is not a JSON object" : read->error;
    }
    if (attempt + 1 < kViewPositionAttempts) base::sleep_for(view_retry_pause(attempt));
  }
  // A file that vanished between being found and being read is not logged; other failures leave
  // the last attempt's error in the trader log.
  if (kind != "file_missing") _log("[DEBUG] get_mt5_position_state error: " + error, "DEBUG");
  return Json{{"error", kind}};
}

// ---- active symbol ----

std::string _detect_active_symbol() {
  {
    std::lock_guard lk(g_view_mu);
    if (g_view_symbol && base::monotonic() - g_view_symbol->first < kViewSymbolCacheSeconds)
      return g_view_symbol->second;
  }
  std::string s = view_symbol_from_terminal();
  if (s.empty()) s = view_symbol_from_status();
  if (s.empty()) s = view_symbol_from_instances();
  if (s.empty()) return "XAUUSD";  // the last resort is not kept
  std::lock_guard lk(g_view_mu);
  g_view_symbol = {base::monotonic(), s};
  return s;
}

// Clears the kept symbol and the log throttles, so the next call detects anew and may log at once.
// The file memos and the list of position candidates are left as they are.
void reset_terminal_view_caches() {
  std::lock_guard lk(g_view_mu);
  g_view_symbol.reset();
  g_view_stale_warned.clear();
  g_view_last_quote_error.reset();
}

}  // namespace pelmora::positions
