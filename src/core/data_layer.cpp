#include "core/data_layer.hpp"

#include "core/kept_files.hpp"

#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/kept_files.hpp"
#include "base/clock.hpp"
#include "base/bounded_json.hpp"
#include "base/change_gate.hpp"
#include "base/env.hpp"
#include "base/file_lock.hpp"
#include "base/file_memo.hpp"
#include "base/file_io.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "core/mt5_discovery.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace {

constexpr double kFolderTtl = 60.0;
constexpr double kQuoteTtl = 5.0;

struct Folders {
  fs::path mt5, app, data, logs, llm;
};

std::mutex g_folders_mu;
Folders g_folders;
std::optional<double> g_folders_at;  // monotonic time of the last refresh

fs::path ask(const std::function<fs::path()>& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    // A folder that cannot be found reads as none; callers fall back.
    base::log_warning(std::string("data layer: folder lookup failed: ") + e.what());
    return {};
  }
}

Folders folders() {
  {
    std::lock_guard lk(g_folders_mu);
    if (g_folders_at && base::monotonic() - *g_folders_at < kFolderTtl) return g_folders;
  }
  Folders f;
  f.mt5 = ask(get_mt5_dir);
  f.app = ask(get_app_dir);
  f.data = ask(get_data_dir);
  f.logs = ask(get_logs_dir);
  f.llm = ask(get_llm_config_dir);
  std::lock_guard lk(g_folders_mu);
  g_folders = f;
  g_folders_at = base::monotonic();
  return f;
}

// One folder of the kept set: only that path is copied (a path copy copies
// its parts), and its fallback is made only when the folder is not known.
template <typename Fallback>
fs::path folder_or(fs::path Folders::*member, Fallback&& fallback) {
  fs::path p;
  bool kept = false;
  {
    std::lock_guard lk(g_folders_mu);
    if (g_folders_at && base::monotonic() - *g_folders_at < kFolderTtl) {
      p = g_folders.*member;
      kept = true;
    }
  }
  if (!kept) p = folders().*member;
  if (p.empty()) return fallback();
  return p;
}

void require_plain_name(std::string_view value, const char* what) {
  if (!base::is_safe_name(value)) throw std::invalid_argument(std::string("unsafe ") + what + ": '" + std::string(value) + "'");
}

// Quote cache.
std::mutex g_quote_mu;
std::optional<Json> g_quote;
double g_quote_at = 0.0;

std::string quote_base_url() { return service_base_url("public_quote_base_url", kDefaultPublicQuoteBaseUrl); }

std::optional<double> as_real(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return base::number_from_text(v.get<std::string>());
  return std::nullopt;
}

// Digits after the decimal point of the shortest round-trip text; 2 without one.
int decimals_of(double x) {
  std::string t = base::shortest_repr(x);
  auto dot = t.find('.');
  if (dot == std::string::npos) return 2;
  int n = 0;
  for (std::size_t i = dot + 1; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ++n;
  return n;
}

// A feed that drops a trailing zero (2345.5 for 2345.50) still quotes gold
// in cents: fewer than two decimals count as two, so the spread of 2345.5 /
// 2345.8 is 30 pips, not 300.
double pip_size(double bid, double ask) {
  int d = std::max(decimals_of(bid), decimals_of(ask));
  if (d >= 4) return 0.0001;
  if (d == 3) return 0.001;
  return 0.01;
}

Json failed_quote() {
  Json r = Json::object();
  r["source"] = "swissquote";
  r["symbol"] = "XAUUSD";
  r["bid"] = 0.0;
  r["ask"] = 0.0;
  r["spread"] = 0.0;
  r["spread_pips"] = 0.0;
  r["timestamp"] = base::fmt_iso_utc(base::now());
  r["success"] = false;
  return r;
}

void fetch_into(Json& r, const std::string& base_url) {
  base::HttpRequest req;
  req.url = base_url + kPublicQuotePath;
  req.headers = {{"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)"}, {"Accept", "application/json"}};
  req.timeout_s = 10.0;
  base::HttpResponse resp = http_request(req);
  if (!resp.ok()) return;
  auto body = base::parse_json(resp.body);
  if (!body || !body->is_array() || body->empty()) return;
  const Json& first = (*body)[0];
  if (!first.is_object()) return;
  auto prices = first.find("spreadProfilePrices");
  if (prices == first.end() || !prices->is_array() || prices->empty() || !(*prices)[0].is_object()) return;
  const Json& p = (*prices)[0];
  auto b = p.find("bid");
  auto a = p.find("ask");
  if (b == p.end() || a == p.end()) return;
  auto bid = as_real(*b);
  auto ask = as_real(*a);
  if (!bid || !ask || !(*bid > 0.0) || !(*ask > 0.0)) return;
  r["bid"] = *bid;
  r["ask"] = *ask;
  r["spread"] = base::round_half_even(*ask - *bid, 5);
  r["spread_pips"] = base::round_half_even((*ask - *bid) / pip_size(*bid, *ask), 1);
  r["success"] = true;
}

}  // namespace

fs::path project_root() { return code_root(); }
fs::path mt5_dir() { return folder_or(&Folders::mt5, [] { return code_root() / "test_mt5_files"; }); }
fs::path app_dir() { return folder_or(&Folders::app, [] { return code_root(); }); }
fs::path data_dir() { return folder_or(&Folders::data, [] { return code_root() / "data"; }); }
fs::path logs_dir() { return folder_or(&Folders::logs, [] { return code_root() / "logs"; }); }
std::optional<fs::path> llm_config_dir() {
  fs::path p = folder_or(&Folders::llm, [] { return fs::path(); });
  if (p.empty()) return std::nullopt;
  return p;
}

fs::path bridge_to_ea_dir() { return terminal_bridge_dir() / "to_ea"; }
fs::path bridge_from_ea_dir() { return terminal_bridge_dir() / "from_ea"; }
fs::path bridge_archive_dir() { return data_dir() / "bridge" / "archive"; }
fs::path blackboard_state_path() { return data_dir() / "bridge" / "state" / "blackboard_state.json"; }
fs::path agent_state_path() { return data_dir() / "bridge" / "state" / "agent_state.json"; }
fs::path agent_state_db_path() { return data_dir() / "bridge" / "state" / "agent_state.db"; }
fs::path agent_state_lock_path(const fs::path& state_file) {
  fs::path lock = state_file;
  lock += ".lock";
  return lock;
}

namespace {

base::JsonFileMemo& mirror_memo() {
  static base::JsonFileMemo memo;
  return memo;
}

// The mirror's map as it is on disk (through the memo), shared, or null
// with the reason: missing, or anything else that gives no map.
// A read for a change under the mirror's lock looks at the file afresh;
// any other read once per cycle (a missing file drops the kept value).
std::shared_ptr<const Json> read_mirror_shared(const fs::path& state_file, base::JsonFault& fault,
                                               bool for_change = false) {
  const base::FileProbe probe =
      for_change ? mirror_memo().look_again(state_file) : mirror_memo().probe(state_file);
  fault = base::JsonFault::none;
  if (probe.missing) {
    fault = base::JsonFault::missing;
    return nullptr;
  }
  if (auto kept = mirror_memo().find_shared(state_file, probe)) return kept;
  base::JsonLimits limits;
  limits.max_bytes = kAgentStateMirrorMaxBytes;
  base::BoundedJson read = base::read_bounded_json(state_file, limits);
  if (!read.value || !read.value->is_object()) {
    mirror_memo().forget(state_file);
    fault = read.value ? base::JsonFault::invalid : read.fault;
    return nullptr;
  }
  mirror_memo().keep_read(state_file, probe, *read.value);
  return std::make_shared<const Json>(std::move(*read.value));
}

// The content (under the position view's change rule) of a mirror as this
// process read it, known to be the content last written there: the map is
// the memo's shared value, so the very same pointer means the very same
// file. Kept after a change that was held back (its content was the written
// one's), so the next change of marks alone is told from the members it
// touched instead of a walk over the whole map. Bound: kKnownMirrorPaths
// mirrors (a new one beyond them starts afresh).
constexpr std::size_t kKnownMirrorPaths = 8;
struct KnownMirrorContent {
  std::shared_ptr<const Json> doc;  // held, so its address names no other map
  std::shared_ptr<const std::string> content;
};
struct KnownMirrorContents {
  std::mutex mu;
  std::unordered_map<std::string, KnownMirrorContent> by_path;
};
KnownMirrorContents& known_mirror_contents() {
  static auto* known = new KnownMirrorContents();  // never destroyed: writes may run while the process exits
  return *known;
}

std::shared_ptr<const std::string> known_mirror_content(const fs::path& state_file,
                                                        const std::shared_ptr<const Json>& doc) {
  KnownMirrorContents& known = known_mirror_contents();
  std::lock_guard lk(known.mu);
  const auto at = known.by_path.find(state_file.string());
  if (at == known.by_path.end() || at->second.doc != doc) return nullptr;
  return at->second.content;
}

void keep_mirror_content(const fs::path& state_file, std::shared_ptr<const Json> doc,
                         std::shared_ptr<const std::string> content) {
  KnownMirrorContents& known = known_mirror_contents();
  std::lock_guard lk(known.mu);
  std::string key = state_file.string();
  if (known.by_path.size() >= kKnownMirrorPaths && !known.by_path.contains(key)) known.by_path.clear();
  known.by_path[std::move(key)] = KnownMirrorContent{std::move(doc), std::move(content)};
}

void forget_mirror_content(const fs::path& state_file) {
  KnownMirrorContents& known = known_mirror_contents();
  std::lock_guard lk(known.mu);
  known.by_path.erase(state_file.string());
}

// How a changed map stands to the map it was made from.
struct MirrorChange {
  bool alike = false;         // written alike (base::json_written_alike): nothing to write
  bool same_content = false;  // only members whose content (under `rule`) stayed changed
};
MirrorChange compare_mirror_maps(const Json& before, const Json& after, const base::ChangeRule& rule) {
  MirrorChange out;
  if (!before.is_object() || !after.is_object()) {
    out.alike = base::json_written_alike(before, after);
    return out;
  }
  // The members as the ordered pairs they are, as json_written_alike walks them.
  const Json::object_t::Container& x = before.get_ref<const Json::object_t&>();
  const Json::object_t::Container& y = after.get_ref<const Json::object_t&>();
  if (x.size() != y.size()) return out;
  bool alike = true;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].first != y[i].first) return out;
    if (base::json_written_alike(x[i].second, y[i].second)) continue;
    alike = false;
    if (!base::same_member_content({x[i].first}, x[i].second, y[i].second, rule)) return out;
  }
  out.alike = alike;
  out.same_content = true;
  return out;
}

// The same as a value of the caller's own.
std::optional<Json> read_mirror_map(const fs::path& state_file, base::JsonFault& fault) {
  std::shared_ptr<const Json> map = read_mirror_shared(state_file, fault);
  if (!map) return std::nullopt;
  return *map;
}

}  // namespace

Json load_agent_state_mirror(const fs::path& state_file) {
  base::JsonFault fault = base::JsonFault::none;
  std::optional<Json> map = read_mirror_map(state_file, fault);
  return map ? std::move(*map) : Json::object();
}

std::shared_ptr<const Json> load_agent_state_mirror_shared(const fs::path& state_file) {
  base::JsonFault fault = base::JsonFault::none;
  return read_mirror_shared(state_file, fault);
}

namespace {

// The mirror's change under its lock, from `on_disk` (the map read under
// it; null with `fault` when it gave none).
bool change_mirror_locked(const fs::path& state_file, const std::shared_ptr<const Json>& on_disk,
                          base::JsonFault fault, const std::function<void(Json&)>& change) {
  if (!on_disk && fault != base::JsonFault::missing) {
    // An empty (unsynced before a power loss) or damaged mirror reads as
    // absent; it is set aside once and rebuilt from what the change writes.
    const auto moved = base::move_aside_corrupt(state_file);
    base::log_warning_once("[agent_state] damaged or empty mirror read as absent: " + state_file.string() +
                           (moved ? " (moved to " + moved->string() + ")" : std::string()));
  }
  Json state = on_disk ? *on_disk : Json::object();
  change(state);
  const base::ChangeRule& rule = position_view_change_rule();
  // Compared as written: 70 and 70.0 differ in the file.
  MirrorChange changed;
  if (on_disk) {
    changed = compare_mirror_maps(*on_disk, state, rule);
    if (changed.alike) return false;
  }
  // A change of the positions' marks alone (current price, floating profit,
  // equity) waits for the heartbeat; anything else is written at once. A map
  // whose content is known (the file's, when only members of the same
  // content changed) is not walked again for it.
  base::ChangeGate& gate = view_gate();
  std::shared_ptr<const std::string> content =
      changed.same_content ? known_mirror_content(state_file, on_disk) : nullptr;
  const base::ChangeGate::Due due = content ? gate.check_content(state_file, content, rule)
                                            : gate.check(state_file, state, rule, /*for_file=*/true, content);
  if (on_disk && due == base::ChangeGate::Due::no) {
    // Held back: the file keeps the content last written, which is this map's.
    keep_mirror_content(state_file, on_disk, std::move(content));
    return false;
  }
  forget_mirror_content(state_file);
  // A published view of the trader state: replaced whole, not synced.
  if (!base::publish_view_json(state_file, state, 2)) {
    mirror_memo().forget(state_file);
    gate.forget(state_file);
    throw std::runtime_error("cannot write " + state_file.string());
  }
  mirror_memo().keep_written(state_file, std::move(state));
  gate.written(state_file);
  return true;
}

}  // namespace

bool update_agent_state_mirror(const fs::path& state_file, const std::function<void(Json&)>& change) {
  std::error_code ec;
  fs::create_directories(state_file.parent_path(), ec);
  base::FileLock lock(agent_state_lock_path(state_file), {.blocking = false, .timeout = kAgentStateLockWaitSeconds});
  base::JsonFault fault = base::JsonFault::none;
  // The kept map is shared, not copied: the change works on one copy.
  const std::shared_ptr<const Json> on_disk = read_mirror_shared(state_file, fault, /*for_change=*/true);
  return change_mirror_locked(state_file, on_disk, fault, change);
}

bool lay_over_agent_state_mirror(const fs::path& state_file, const Json& fields) {
  // The mirror lists the fields' keys in their order (they were laid over it
  // in that order): each key is looked for where the last one was found
  // before the whole map is searched, and a value already written alike is
  // left as it is (the file's text is the same).
  const auto lay_over = [&](Json& merged) {
    auto next = merged.end();
    for (const auto& [key, value] : fields.items()) {
      auto at = next != merged.end() && next.key() == key ? next : merged.find(key);
      if (at == merged.end()) {
        merged[key] = value;
        next = merged.end();
        continue;
      }
      if (!base::json_written_alike(*at, value)) *at = value;
      next = std::next(at);
    }
  };
  std::error_code ec;
  fs::create_directories(state_file.parent_path(), ec);
  base::FileLock lock(agent_state_lock_path(state_file), {.blocking = false, .timeout = kAgentStateLockWaitSeconds});
  base::JsonFault fault = base::JsonFault::none;
  const std::shared_ptr<const Json> on_disk = read_mirror_shared(state_file, fault, /*for_change=*/true);
  if (on_disk && fields.is_object()) {
    // Told from the fields alone, without the merged copy: nothing to lay
    // over, or members whose content stays on a map whose content is known
    // and held back by the gate.
    const base::ChangeRule& rule = position_view_change_rule();
    bool alike = true;
    bool same_content = true;
    auto next = on_disk->end();
    for (const auto& [key, value] : fields.items()) {
      const auto at = next != on_disk->end() && next.key() == key ? next : on_disk->find(key);
      if (at == on_disk->end()) {
        alike = same_content = false;
        break;
      }
      if (!base::json_written_alike(*at, value)) {
        alike = false;
        if (!base::same_member_content({key}, *at, value, rule)) {
          same_content = false;
          break;
        }
      }
      next = std::next(at);
    }
    if (alike) return false;
    if (same_content) {
      if (std::shared_ptr<const std::string> known = known_mirror_content(state_file, on_disk);
          known && view_gate().check_content(state_file, known, rule) == base::ChangeGate::Due::no)
        return false;
    }
  }
  return change_mirror_locked(state_file, on_disk, fault, lay_over);
}

bool agent_state_mirror_holds(const fs::path& state_file, const Json& fields) {
  if (!fields.is_object()) return false;
  const base::FileProbe probe = base::probe_file(state_file);
  if (probe.missing) return false;
  const std::shared_ptr<const Json> kept = mirror_memo().find_shared(state_file, probe);
  if (!kept || !kept->is_object()) return false;
  for (const auto& [key, value] : fields.items()) {
    const Json* held = base::json_find(*kept, key);
    if (!held || !base::json_written_alike(*held, value)) return false;
  }
  return true;
}

fs::path runtime_state_path(std::string_view tenant_id) {
  if (tenant_id.empty()) return code_root() / "ops" / "runtime_state.json";
  require_plain_name(tenant_id, "tenant id");
  return code_root() / "tenants" / std::string(tenant_id) / "ops" / "runtime_state.json";
}

fs::path execution_state_path() { return data_dir() / "execution_state.json"; }
fs::path runtime_log_path() { return logs_dir() / "runtime.log"; }
fs::path decision_ledger_path() { return logs_dir() / "decision_ledger.ndjson"; }
fs::path trading_ledger_path() { return logs_dir() / "trading_ledger.ndjson"; }
fs::path signal_ledger_path() { return logs_dir() / "signal_ledger.ndjson"; }
fs::path risk_ledger_path() { return logs_dir() / "risk_events.ndjson"; }

fs::path gold_trader_log_path(std::string_view date_str) {
  std::string date = date_str.empty() ? base::local_day(base::now()) : std::string(date_str);
  require_plain_name(date, "log date");
  return logs_dir() / ("gold_trader." + date + ".log");
}

fs::path gold_trader_daemon_log_path() { return logs_dir() / "gold_trader.daemon.log"; }
fs::path gold_trader_pid_path() { return logs_dir() / "gold_trader.pid"; }

std::optional<fs::path> openclaw_config_path() {
  std::vector<fs::path> candidates;
  if (auto dir = llm_config_dir()) candidates.push_back(*dir / "openclaw.json");
  candidates.push_back(fs::path(base::home_dir()) / ".openclaw" / "openclaw.json");
  candidates.push_back(code_root() / "openclaw.json");
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::exists(c, ec)) return c;
  }
  return std::nullopt;
}

void refresh_config_cache() {
  std::lock_guard lk(g_folders_mu);
  g_folders_at.reset();
}

Json live_xauusd_price() {
  {
    std::lock_guard lk(g_quote_mu);
    if (g_quote && base::json_bool(*g_quote, "success") && base::now_epoch() - g_quote_at < kQuoteTtl) return *g_quote;
  }
  Json record = failed_quote();
  try {
    fetch_into(record, quote_base_url());
  } catch (const std::exception&) {
    // Silent by design: the quote functions never raise; the failure is the
    // record's `success` false. A partly filled record stays failed.
    Json failed = failed_quote();
    failed["timestamp"] = record["timestamp"];
    record = failed;
  }
  std::lock_guard lk(g_quote_mu);
  g_quote = record;
  g_quote_at = base::now_epoch();
  return record;
}

std::optional<std::pair<double, double>> get_live_bid_ask() {
  Json q = live_xauusd_price();
  if (!base::json_bool(q, "success")) return std::nullopt;
  return std::make_pair(base::json_num(q, "bid"), base::json_num(q, "ask"));
}

namespace {

// The quote the tick reads: fetched off the calling thread, so a feed that
// does not answer costs the tick nothing. A success is asked for again after
// kQuoteTtl; a failure waits 10 s, then twice as long each time, at most
// 5 minutes. The fetching thread touches nothing but this state, which is
// never destroyed (no clock, no log): the next caller takes its answer and
// stamps it.
constexpr double kRecentQuoteMaxAge = 60.0;
constexpr double kQuoteBackoffFirst = 10.0;
constexpr double kQuoteBackoffMax = 300.0;

struct BackgroundQuote {
  std::mutex mu;
  std::optional<std::pair<double, double>> last;
  double last_at = 0.0;  // monotonic time of the last success
  bool in_flight = false;
  std::optional<std::optional<std::pair<double, double>>> answered;  // a finished fetch not yet taken
  double next_try = 0.0;  // monotonic
  double backoff = 0.0;
  long long generation = 0;  // a reset drops the answers of fetches begun before it
};

BackgroundQuote& background_quote() {
  static auto* q = new BackgroundQuote();
  return *q;
}

void background_fetch(std::string base_url, long long generation) {
  Json record = Json{{"success", false}};
  try {
    fetch_into(record, base_url);
  } catch (const std::exception&) {
    // Silent by design: the failure is the record's `success` false.
    record["success"] = false;
  }
  std::optional<std::pair<double, double>> answer;
  if (record.value("success", false)) answer = std::make_pair(record.value("bid", 0.0), record.value("ask", 0.0));
  BackgroundQuote& q = background_quote();
  std::lock_guard lk(q.mu);
  if (generation != q.generation) return;
  q.in_flight = false;
  q.answered = answer;
}

// A finished fetch's answer taken in, stamped with the caller's clock.
void take_answer(BackgroundQuote& q, double now) {
  if (!q.answered) return;
  if (*q.answered) {
    q.last = **q.answered;
    q.last_at = now;
    q.backoff = 0.0;
    q.next_try = now + kQuoteTtl;
  } else {
    q.backoff = q.backoff > 0.0 ? std::min(q.backoff * 2.0, kQuoteBackoffMax) : kQuoteBackoffFirst;
    q.next_try = now + q.backoff;
  }
  q.answered.reset();
}

}  // namespace

std::optional<std::pair<double, double>> recent_live_bid_ask() {
  BackgroundQuote& q = background_quote();
  long long generation = 0;
  std::optional<std::pair<double, double>> out;
  bool start = false;
  {
    std::lock_guard lk(q.mu);
    const double now = base::monotonic();
    take_answer(q, now);
    if (q.last && now - q.last_at <= kRecentQuoteMaxAge) out = q.last;
    if (!q.in_flight && now >= q.next_try && (!q.last || now - q.last_at >= kQuoteTtl)) {
      q.in_flight = true;
      start = true;
      generation = q.generation;
    }
  }
  if (start) {
    std::string base_url;
    try {
      base_url = quote_base_url();
    } catch (const std::exception& e) {
      // No settings, no feed address: the default feed is asked.
      base::log_warning_once(std::string("public quote: settings unreadable: ") + e.what());
      base_url = kDefaultPublicQuoteBaseUrl;
    }
    try {
      // A registered background thread: a process that ends while the fetch
      // is under way leaves without running the exit's destructors under it.
      base::ThreadRegistry::instance().start("quote-fetch", [base_url = std::move(base_url), generation](
                                                                base::StopEvent&) mutable {
        background_fetch(std::move(base_url), generation);
      });
    } catch (const std::exception& e) {
      // No thread to be had: no quote this time, and asked again later.
      base::log_warning_once(std::string("public quote: no fetch thread: ") + e.what());
      std::lock_guard lk(q.mu);
      q.in_flight = false;
      q.next_try = base::monotonic() + kQuoteBackoffFirst;
    }
  }
  return out;
}

bool recent_quote_fetch_in_flight() {
  BackgroundQuote& q = background_quote();
  std::lock_guard lk(q.mu);
  return q.in_flight;
}

void reset_quote_cache() {
  {
    std::lock_guard lk(g_quote_mu);
    g_quote.reset();
    g_quote_at = 0.0;
  }
  BackgroundQuote& q = background_quote();
  std::lock_guard lk(q.mu);
  q.last.reset();
  q.last_at = 0.0;
  q.in_flight = false;
  q.answered.reset();
  q.next_try = 0.0;
  q.backoff = 0.0;
  ++q.generation;
}

}  // namespace pelmora::core
