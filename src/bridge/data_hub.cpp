/*
 * Turns the advisor's JSON file into answers about price, symbol, positions, account, bars and
 * instruments, with one cached reading behind them. `cached_reading` reuses the last reading or
 * calls `read_snapshot`; `get_price` stops at the small quote part, while the other getters go
 * through `cached_snapshot`, which parses the rest once and shares it. `mu_` guards the reading:
 * the public path takes it, and the two inner readers expect it held. A failed read turns into
 * empty or error answers, and `is_connected` goes by the file's age without the cache.
 */
#include "bridge/data_hub.hpp"
#include "core/mt5_discovery.hpp"

#include <algorithm>

#include "bridge/bridge_paths.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "platform/terminal.hpp"
#include "base/log.hpp"

namespace pelmora::bridge {

namespace {
std::optional<fs::path> bridge_folder() {
  try {
    fs::path files = mt5_files_dir();
    std::error_code ec;
    // The error-code overload makes a folder that cannot be examined count as missing instead of
    // throwing.
    if (files.empty() || !fs::is_directory(files, ec)) return std::nullopt;
    return core::terminal_bridge_dir();
  } catch (const std::exception& e) {
    // No terminal folder: the hub reads no status and reports the terminal gone.
    base::log_warning_once(std::string("[data_hub] terminal files folder unavailable: ") + e.what());
    return std::nullopt;
  }
}

// An absent or null member counts as 0.0 and a value of another type as no number; `get_price`
// refuses both, since it wants prices above zero.
std::optional<double> number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0.0;
  if (it->is_number()) return it->get<double>();
  return std::nullopt;
}
}  // namespace

// Only the status file counts here: prices may still come from `market_snapshot.json` while this
// answers false.
bool MT5DataHub::is_connected() const {
  auto bridge = bridge_folder();
  if (!bridge) return false;
  auto age = base::file_age_seconds(*bridge / "terminal_status.json");
  return age && *age < kConnectedSeconds;
}

namespace {
// Every parse of the file's bytes shares these options, so the whole content is read by the same
// rules as the quote taken from it.
constexpr base::LenientOptions kHubReading{base::BadUtf8::replace, false};

std::shared_ptr<const Json> no_content() {
  static const auto kNoContent = std::make_shared<const Json>(Json::object());
  return kNoContent;
}
}  // namespace

std::shared_ptr<MT5DataHub::Reading> MT5DataHub::read_snapshot() {
  auto bridge = bridge_folder();
  if (!bridge) return nullptr;
  fs::path path = *bridge / "terminal_status.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) path = *bridge / "market_snapshot.json";
  // Counted before the read, so a failed read counts too.
  ++reads_;
  auto bytes = base::read_text(path);
  if (!bytes) return nullptr;
  auto reading = std::make_shared<Reading>();
  auto quote = base::parse_lenient_json_members(*bytes, {"bid", "ask", "_ts"}, kHubReading);
  if (!quote || !quote->is_object()) return nullptr;
  if (quote->empty()) {
    // No quote member: only the whole content tells an empty map (no
    // content) from one with other members.
    auto whole = base::parse_lenient_json(*bytes, kHubReading);
    if (!whole || !whole->is_object() || whole->empty()) return nullptr;
    // Kept because it is already parsed; `cached_snapshot` then skips its own parse.
    reading->whole = std::make_shared<const Json>(std::move(*whole));
  }
  reading->quote = std::move(*quote);
  // Moved last, since both parses above still need the bytes.
  reading->bytes = std::move(*bytes);
  return reading;
}

// Call with `mu_` held. A reading taken at 100.0 is handed back at 101.9, and at 102.0 the file is
// read again.
std::shared_ptr<MT5DataHub::Reading> MT5DataHub::cached_reading(bool force) {
  double now = base::now_epoch();
  if (!force && cache_ && now - cache_time_ < kTtlSeconds) return cache_;
  auto fresh = read_snapshot();
  if (fresh) {
    cache_ = std::move(fresh);
    cache_time_ = now;
    return cache_;
  }
  // The old content is not served again: the next call reads the file.
  cache_.reset();
  return nullptr;
}

std::shared_ptr<const Json> MT5DataHub::cached_snapshot(bool force) {
  std::lock_guard lk(mu_);
  auto reading = cached_reading(force);
  if (!reading) return no_content();
  if (!reading->whole) {
    // The bytes read before were a map: they read the same way again.
    auto whole = base::parse_lenient_json(reading->bytes, kHubReading);
    // Stored in the shared reading under the lock, so later callers get this same object until the
    // next read.
    reading->whole = std::make_shared<const Json>(whole ? std::move(*whole) : Json::object());
  }
  return reading->whole;
}

HubPrice MT5DataHub::get_price() {
  HubPrice err{std::nullopt, std::nullopt, std::nullopt, "error", std::nullopt};
  Json c;
  double cache_time;
  {
    // Quote and cache time are copied under one lock, so the age below belongs to the same
    // reading.
    std::lock_guard lk(mu_);
    auto reading = cached_reading(false);
    if (!reading) return err;
    c = reading->quote;
    cache_time = cache_time_;
  }
  auto bid = number(c, "bid");
  auto ask = number(c, "ask");
  if (!bid || !ask || *bid <= 0 || *ask <= 0) return err;
  double now = base::now_epoch();
  double age = now - cache_time;
  // The advisor's own stamp wins over the cache time: `_ts` 1000 at 1003.5 gives 3.5, however
  // recently the file was read.
  if (auto ts = c.find("_ts"); ts != c.end() && ts->is_number()) age = now - ts->get<double>();
  age = std::min(age, 999.0);
  return HubPrice{*bid, *ask, base::round_half_even(*ask - *bid, 5), "mt5", age};
}

std::string MT5DataHub::get_symbol() {
  // The named pointer keeps the content alive while `c` refers to it, even if another thread's
  // refresh replaces the cache.
  const auto snapshot = cached_snapshot(false);
  const Json& c = *snapshot;
  std::string s = base::to_upper(base::trim(base::json_str(c, "symbol")));
  return s.empty() ? std::string("XAUUSD") : s;
}

Json MT5DataHub::get_positions() {
  const auto snapshot = cached_snapshot(false);
  const Json& c = *snapshot;
  if (c.empty()) return Json::array();
  auto it = c.find("positions_all");
  // The fallback depends on the key alone: a `positions_all` that is present but no list gives an
  // empty list without trying `positions`.
  if (it == c.end()) it = c.find("positions");
  if (it == c.end() || !it->is_array()) return Json::array();
  return *it;
}

Json MT5DataHub::get_account() {
  const auto snapshot = cached_snapshot(false);
  const Json& c = *snapshot;
  if (c.empty()) return Json::object();
  std::string login = "0";
  if (auto it = c.find("account"); it != c.end() && base::json_truthy(*it)) {
    const Json& acc = *it;
    const Json* v = &acc;
    // An account map without `login` leaves the pointer null, so the login stays "0".
    if (acc.is_object()) v = acc.contains("login") ? &acc["login"] : nullptr;
    if (v && base::json_truthy(*v)) login = v->is_string() ? v->get<std::string>() : base::py_str(*v);
  }
  // The terminal call runs outside the hub's lock.
  double equity = platform::terminal_equity_or_zero();
  return Json{{"login", login}, {"equity", equity}};
}

Json MT5DataHub::get_bars(int count) {
  const auto snapshot = cached_snapshot(false);
  const Json& c = *snapshot;
  auto it = c.find("bars");
  if (it == c.end() || !it->is_array()) return Json::array();
  // A count of zero or less still gives the newest bar. With 300 bars and a count of 200, indexes
  // 100 to 299 are returned.
  std::size_t n = static_cast<std::size_t>(std::max(1, count));
  if (it->size() <= n) return *it;
  return Json(std::vector<Json>(it->end() - static_cast<std::ptrdiff_t>(n), it->end()));
}

Json MT5DataHub::get_instruments() {
  const auto snapshot = cached_snapshot(false);
  const Json& c = *snapshot;
  auto it = c.find("instruments");
  if (it == c.end() || !it->is_object()) return Json::object();
  return *it;
}

// The caller gets its own copy. A failed forced read also drops the cached reading, so the answer
// is then an empty map.
Json MT5DataHub::refresh() { return *cached_snapshot(true); }

void MT5DataHub::reset() {
  std::lock_guard lk(mu_);
  cache_.reset();
  cache_time_ = 0.0;
  reads_ = 0;
}

MT5DataHub& hub() {
  static MT5DataHub instance;
  return instance;
}

}  // namespace pelmora::bridge
