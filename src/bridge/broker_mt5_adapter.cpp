/*
 * Carries orders, cancels and queries between the broker-neutral interface and the MetaTrader 5
 * terminal. The mode fixed at construction picks the route for send_order and cancel_order: the
 * direct path, or one JSON file per call written into `to_ea`. The readers open their file in the
 * bridge folder afresh on each call. The strict field helpers throw on a bad value, and the public
 * readers turn that throw into their neutral answer. The account query also turns to the terminal
 * itself when the file gives no positive balance and equity.
 */
#include "bridge/broker_mt5_adapter.hpp"
#include "core/trading_types.hpp"

#include <cmath>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "bridge/bridge_paths.hpp"
#include "bridge/direct_order_path.hpp"
#include "bridge/intent.hpp"
#include "core/app_paths.hpp"
#include "platform/terminal.hpp"

namespace pelmora::bridge::broker {

namespace {

// The advisor's status files are rewritten often and stay small; a larger
// file is not the advisor's.
constexpr std::uintmax_t kAdapterStatusMaxBytes = 32u << 20;

// A value that cannot be converted the way the adapter reads its fields.
class AdapterFieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A path that is no regular file gives nullopt, while a file that is too large, unreadable or not
// JSON throws. Callers therefore need a catch around this call as well as a test of the result.
std::optional<Json> adapter_read_json(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // The size is tested before the read so that an oversized file is never loaded. A failed size
  // query sets `ec` and is refused the same way.
  if (fs::file_size(path, ec) > kAdapterStatusMaxBytes || ec) throw AdapterFieldError("status file too large");
  auto text = base::read_text(path);
  if (!text) throw AdapterFieldError("cannot read " + path.filename().string());
  auto doc = base::parse_json(*text);
  if (!doc) throw AdapterFieldError(path.filename().string() + " is not JSON");
  return doc;
}

// A real as the adapter reads one: numbers and booleans as they are, texts
// holding one number; `fallback` when the key is missing; anything else
// (null among them) is a conversion failure.
double adapter_real(const Json& map, const char* key, double fallback = 0.0) {
  auto it = map.find(key);
  if (it == map.end()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  // A text that yields no number falls through both conditions to the throw below, so it fails
  // instead of reading as 0.
  if (it->is_string())
    if (auto v = base::number_from_text(it->get<std::string>())) return *v;
  throw AdapterFieldError(std::string("field ") + key + " is not a number");
}

// The same, with null also reading as `fallback`.
double adapter_real_or(const Json& map, const char* key, double fallback) {
  // Null has to be caught here, because adapter_real treats a null that is present as a conversion
  // failure.
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return fallback;
  return adapter_real(map, key, fallback);
}

// Reads a whole number, with `fallback` only for a missing key; null throws. A JSON real is cut
// toward zero, so 100.7 gives 100, but the text "100.7" is refused.
long long adapter_integer(const Json& map, const char* key, long long fallback) {
  auto it = map.find(key);
  if (it == map.end()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  double v = 0.0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    std::string t = base::trim(it->get<std::string>());
    auto n = base::number_from_text(t);
    // The character test refuses texts that parse as numbers but are not written as whole ones,
    // such as "1e2" or "5.0".
    if (!n || t.find_first_of(".eE") != std::string::npos) throw AdapterFieldError(std::string(key) + " is not a whole number");
    v = *n;
  } else {
    throw AdapterFieldError(std::string(key) + " is not a whole number");
  }
  // Casting a NaN, an infinity or a real beyond the range of long long is undefined behaviour, so
  // this test must come before the cast. The limit also lies just below 2^53 (about 9.007e15), up
  // to which a double holds each whole number exactly.
  if (!std::isfinite(v) || std::fabs(v) > 9.0e15) throw AdapterFieldError(std::string(key) + " is out of range");
  return static_cast<long long>(v);
}

// Text of a field: empty when missing or null, the value's own text otherwise.
std::string adapter_text(const Json& map, const char* key, const std::string& fallback = "") {
  auto it = map.find(key);
  // Null counts as missing here, so a null `currency` in the account reads as the caller's "USD"
  // and not as the text of a null.
  if (it == map.end() || it->is_null()) return fallback;
  return base::py_str(*it);
}

// Maps the `type` of a position to a side. Zero, false, the text "0" and a text that
// order_side_from_text reads as buy give buy; whatever else is found, a missing or null type
// included, gives sell.
OrderSide adapter_position_side(const Json& entry) {
  auto it = entry.find("type");
  if (it == entry.end() || it->is_null()) return OrderSide::sell;
  if (it->is_boolean()) return it->get<bool>() ? OrderSide::sell : OrderSide::buy;
  // The fraction is dropped before the comparison: 0.0 and 0.4 are buy, 1.0 is sell.
  if (it->is_number()) return std::trunc(it->get<double>()) == 0.0 ? OrderSide::buy : OrderSide::sell;
  if (it->is_string()) {
    std::string t = base::to_upper(base::trim(it->get<std::string>()));
    return order_side_from_text(t) == OrderSide::buy || t == "0" ? OrderSide::buy : OrderSide::sell;
  }
  return OrderSide::sell;
}

// Only the broker and the id are set; the other fields keep the defaults of AccountInfo. Callers
// recognise a failed query by the id "unknown".
AccountInfo adapter_unknown_account() {
  AccountInfo a;
  a.broker = "mt5";
  a.account_id = "unknown";
  return a;
}

// For requests turned away before anything is written or sent; the error code lets a caller tell
// the reasons apart without reading the message.
OrderResult adapter_refused(const std::string& order_id, const char* code, const std::string& message) {
  OrderResult r;
  r.ok = false;
  r.order_id = order_id;
  r.status = OrderStatus::rejected;
  r.error_code = code;
  r.error_message = message;
  return r;
}

// The status `error` keeps an attempt that broke down apart from the `rejected` of
// adapter_refused, and no error code is set.
OrderResult adapter_failed(const std::string& order_id, const std::string& message) {
  OrderResult r;
  r.ok = false;
  r.order_id = order_id;
  r.status = OrderStatus::error;
  r.error_message = message;
  return r;
}

// In bridge mode send_order and cancel_order call this outside any try block, so the exception
// reaches their caller and does not become an OrderResult.
void adapter_write_file(const fs::path& path, const Json& payload) {
  if (!base::write_text(path, base::dump_line(payload))) throw std::runtime_error("cannot write " + path.string());
}

// ---- direct mode: the three operations the adapter binds to the direct path ----

Json adapter_direct_send(const std::string& symbol, const std::string& action, double volume, double sl, double tp,
                 const std::string& signal_id) {
  // Here `action` is always the open action and the direction travels in `side`. The file payload
  // in send_order differs: it puts the direction in `action`.
  Json signal{{"signal_id", signal_id}, {"action", to_text(Action::open)}, {"side", action},
              {"volume_lots", volume}, {"sl_price", sl},    {"tp_price", tp}};
  DirectOrderPath path(&get_mt5_conn(), &intent_store());
  const ExecutionReport sent = path.send(signal, symbol).report;
  // Only a filled report counts as success. The whole report is kept in the answer, so the details
  // of any other outcome are still there for the caller.
  const bool ok = sent.status == ReportStatus::filled;
  Json report = sent.to_json();
  Json answer{{"ok", ok}, {"order_id", report.contains("order_id") ? base::py_str(report["order_id"]) : ""}};
  answer["report"] = report;
  return answer;
}

// Answers in the same shape as adapter_direct_send, with an `ok` flag, so cancel_order can read it
// the same way. The order id plays no part in the answer.
Json adapter_direct_cancel(const std::string& /*order_id*/) {
  return Json{{"ok", false}, {"error", "the direct order path sends market deals only; there is no order to cancel"}};
}

}  // namespace

AccountInfo direct_account_query() {
  try {
    auto mt5 = platform::load_terminal();
    if (!mt5->initialize()) return adapter_unknown_account();
    auto info = mt5->account_info();
    if (!info) return adapter_unknown_account();
    AccountInfo a;
    a.broker = "mt5";
    // Zero or empty values from the terminal are replaced: login 0 becomes "unknown", an empty
    // currency "USD" and leverage 0 becomes 100.
    a.account_id = info->login != 0 ? std::to_string(info->login) : "unknown";
    a.balance = info->balance;
    a.equity = info->equity;
    a.margin = info->margin;
    a.margin_free = info->margin_free;
    a.margin_level = info->margin_level;
    a.currency = info->currency.empty() ? "USD" : info->currency;
    a.leverage = info->leverage != 0 ? info->leverage : 100;
    // True because the terminal has just answered, whatever the adapter's own flag says;
    // get_account_info reports that flag when it reads from the file.
    a.connected = true;
    return a;
  } catch (const std::exception&) {
    return adapter_unknown_account();  // Silent by design: the documented answer of a terminal that cannot be asked.
  }
}

MT5BrokerAdapter::MT5BrokerAdapter(const Json& options) {
  if (options.is_object()) {
    auto it = options.find("mode");
    // The type is tested before the text is taken, since get<std::string>() throws on a value of
    // another type. A `mode` that is not a string therefore leaves bridge mode on.
    direct_ = it != options.end() && it->is_string() && it->get<std::string>() == to_text(ExecutionMode::direct);
  }
}

fs::path MT5BrokerAdapter::bridge_folder() {
  try {
    BridgeLayout layout = resolve_bridge_layout();
    // An empty root counts as no result and leads to the fixed folder without a warning. The
    // folder returned is the parent of `from_ea`, because callers append `to_ea`, `from_ea` or a
    // status file name themselves.
    if (!layout.root.empty()) return layout.from_ea.parent_path();
  } catch (const std::exception& e) {
    // The folder discovery cannot be used: the fixed folder below.
    base::log_warning_once(std::string("[mt5_adapter] bridge folder discovery failed, fixed folder used: ") + e.what());
  }
  const fs::path tail = fs::path("MetaQuotes") / "Terminal" / "Common" / "Files" / "pelmora" / "bridge";
  if (core::current_platform() == core::Platform::Windows)
    return fs::path(base::get_env("APPDATA").value_or("")) / tail;
  return fs::path(base::home_dir()) / "Library" / "Application Support" / "net.metaquotes.wine.metatrader5" /
         "drive_c" / "users" / "user" / "AppData" / "Roaming" / tail;
}

bool MT5BrokerAdapter::connect() {
  if (direct_) {
    try {
      connected_ = get_mt5_conn().connect();
    } catch (const std::exception&) {
      connected_ = false;  // Silent by design: connect answers false on any failure.
    }
    return connected_;
  }
  // Bridge mode opens nothing; it stores whether the folders exist at this moment.
  // get_account_info later reports this stored value, while is_connected looks at the disk again.
  connected_ = is_connected();
  return connected_;
}

bool MT5BrokerAdapter::is_connected() {
  // Direct mode answers with the result of the last connect or disconnect and does not ask the
  // terminal.
  if (direct_) return connected_;
  fs::path bridge = bridge_folder();
  std::error_code ec;
  return fs::is_directory(bridge / "to_ea", ec) && fs::is_directory(bridge / "from_ea", ec);
}

OrderResult MT5BrokerAdapter::send_order(const OrderRequest& request) {
  // The pre-trade check comes first, so a blocked request returns its result before an id is made
  // or a file is touched.
  if (auto blocked = pre_trade_check(request)) return *blocked;
  // A request without an id gets one from the clock in milliseconds, for example
  // "sig_1700000000000".
  std::string signal_id = request.signal_id.empty() ? "sig_" + std::to_string(base::now_epoch_ms()) : request.signal_id;
  // The id becomes a file name, so both the bare id and the name with its extension must pass. The
  // test stands before the branch and thus covers direct mode too.
  if (!base::is_safe_name(signal_id) || !base::is_safe_name(signal_id + ".json"))
    return adapter_refused(signal_id, "SIGNAL_ID_INVALID", "signal id is not a plain file name: '" + signal_id + "'");

  if (direct_) {
    try {
      Json answer = adapter_direct_send(request.symbol, std::string(to_text(request.side)), request.volume, request.sl_price,
                                request.tp_price, signal_id);
      OrderResult r;
      r.ok = answer.value("ok", false);
      r.order_id = answer.value("order_id", "");
      // Any report status other than filled is mapped to rejected here; the exact status can be
      // read from the report in `broker_raw`.
      r.status = r.ok ? OrderStatus::filled : OrderStatus::rejected;
      r.broker_raw = answer;
      return r;
    } catch (const std::exception& e) {
      return adapter_failed(signal_id, e.what());
    }
  }

  fs::path to_ea = bridge_folder() / "to_ea";
  std::error_code ec;
  // A missing folder is reported, not created. The order id stays empty because no order file
  // exists that it could name.
  if (!fs::is_directory(to_ea, ec)) return adapter_failed("", "Bridge to_ea directory not found");
  Json payload{{"signal_id", signal_id},
               {"action", to_text(request.side)},
               {"symbol", request.symbol},
               {"volume", request.volume},
               {"sl_price", request.sl_price},
               {"tp_price", request.tp_price},
               {"comment", request.comment},
               {"timestamp", base::fmt_iso_utc(base::now())}};
  fs::path file = to_ea / (signal_id + ".json");
  adapter_write_file(file, payload);
  OrderResult r;
  r.ok = true;
  // The signal id doubles as the order id, so a later cancel_order with it names the same order.
  r.order_id = signal_id;
  r.status = OrderStatus::created;  // written, but not a file the advisor takes
  r.broker_raw = Json{{"mode", to_text(ExecutionMode::ea_bridge)}, {"signal_path", file.string()}};
  return r;
}

OrderResult MT5BrokerAdapter::cancel_order(const std::string& order_id) {
  if (!base::is_safe_name(order_id) || !base::is_safe_name("cancel_" + order_id + ".json"))
    return adapter_refused(order_id, "ORDER_ID_INVALID", "order id is not a plain file name: '" + order_id + "'");
  if (direct_) {
    try {
      Json answer = adapter_direct_cancel(order_id);
      OrderResult r;
      r.ok = answer.value("ok", false);
      r.order_id = order_id;
      // The explanation for the refused cancel travels in `broker_raw` under `error`.
      r.broker_raw = answer;
      return r;
    } catch (const std::exception& e) {
      return adapter_failed(order_id, e.what());
    }
  }
  // Cancelling "sig_17" writes `cancel_sig_17.json` beside the order's own `sig_17.json`; the
  // prefix keeps the two from overwriting each other.
  fs::path file = bridge_folder() / "to_ea" / ("cancel_" + order_id + ".json");
  adapter_write_file(file, Json{{"action", "CANCEL"}, {"order_id", order_id}});
  OrderResult r;
  r.ok = true;
  r.order_id = order_id;
  r.status = OrderStatus::created;  // written, but not a file the advisor takes
  r.broker_raw = Json{{"mode", to_text(ExecutionMode::ea_bridge)}, {"cancel_path", file.string()}};
  return r;
}

// The list is all or nothing: one entry that is not a map, or one unreadable number in a wanted
// entry, throws and empties the whole answer.
std::vector<Position> MT5BrokerAdapter::get_positions(const std::string& symbol) {
  try {
    auto status = adapter_read_json(bridge_folder() / "terminal_status.json");
    if (!status) return {};
    if (!status->is_object()) throw AdapterFieldError("status is not a map");
    auto it = status->find("positions");
    if (it == status->end()) return {};
    if (!it->is_array()) throw AdapterFieldError("positions is not a list");
    std::vector<Position> out;
    for (const Json& entry : *it) {
      if (!entry.is_object()) throw AdapterFieldError("position is not a map");
      Position p;
      p.symbol = adapter_text(entry, "symbol");
      // The filter is an exact, case-sensitive match and runs before the numbers are read, so a
      // bad number in another symbol's entry does not spoil the result.
      if (!symbol.empty() && p.symbol != symbol) continue;
      p.ticket = adapter_text(entry, "ticket");
      p.side = adapter_position_side(entry);
      // These reals read as 0 when the key is missing, but a null throws.
      p.volume = adapter_real(entry, "volume");
      p.open_price = adapter_real(entry, "open_price");
      p.current_price = adapter_real(entry, "current_price");
      p.sl = adapter_real(entry, "sl");
      p.tp = adapter_real(entry, "tp");
      p.profit = adapter_real(entry, "profit");
      p.swap = adapter_real(entry, "swap");
      p.commission = adapter_real(entry, "commission");
      p.open_time = adapter_text(entry, "open_time");
      out.push_back(std::move(p));
    }
    return out;
  } catch (const std::exception&) {
    return {};  // Silent by design: a damaged status file reads as no positions.
  }
}

AccountInfo MT5BrokerAdapter::get_account_info() {
  try {
    auto status = adapter_read_json(bridge_folder() / "terminal_status.json");
    if (!status) return adapter_unknown_account();
    if (!status->is_object()) throw AdapterFieldError("status is not a map");
    auto it = status->find("account");
    // A missing `account` becomes an empty map, whose balance then reads as 0 and leads to the
    // terminal query below.
    Json account = it == status->end() ? Json::object() : *it;
    if (!account.is_object()) return direct_account_query();
    // Balance and equity accept null as 0, so a null leads to the terminal query and not to the
    // unknown account.
    double balance = adapter_real_or(account, "balance", 0.0);
    double equity = adapter_real_or(account, "equity", 0.0);
    // Both must be positive for the file to count: balance 1000 with equity 0 still asks the
    // terminal.
    if (balance <= 0 || equity <= 0) return direct_account_query();
    AccountInfo a;
    a.broker = "mt5";
    a.account_id = adapter_text(account, "login");
    a.balance = balance;
    a.equity = equity;
    // From here on a null or unreadable number throws and gives the unknown account, with no
    // terminal query.
    a.margin = adapter_real(account, "margin");
    a.margin_free = adapter_real(account, "margin_free");
    a.margin_level = adapter_real(account, "margin_level");
    a.currency = adapter_text(account, "currency", "USD");
    a.leverage = adapter_integer(account, "leverage", 100);
    a.connected = connected_;
    return a;
  } catch (const std::exception&) {
    return adapter_unknown_account();  // Silent by design: a damaged status file reads as the unknown account.
  }
}

std::optional<TickData> MT5BrokerAdapter::get_tick(const std::string& symbol) {
  try {
    // The advisor writes its snapshot into the bridge folder itself.
    auto snapshot = adapter_read_json(bridge_folder() / "market_snapshot.json");
    if (!snapshot) return std::nullopt;
    if (!snapshot->is_object()) return std::nullopt;
    Json quotes = snapshot->value("quotes", Json::object());
    if (!quotes.is_object()) return std::nullopt;
    // A symbol absent from the quotes becomes an empty map, so the answer is a tick with bid, ask
    // and spread 0, not nullopt.
    Json entry = quotes.value(symbol, Json::object());
    if (!entry.is_object()) return std::nullopt;
    TickData t;
    t.symbol = symbol;
    t.bid = adapter_real(entry, "bid");
    t.ask = adapter_real(entry, "ask");
    t.spread = adapter_real(entry, "spread");
    // The snapshot's volume is not read; the tick carries a fixed 0.
    t.volume = 0;
    return t;
  } catch (const std::exception&) {
    return std::nullopt;  // Silent by design: an unreadable snapshot answers no quote.
  }
}

namespace {
// The adapter registers itself as broker `mt5` when its module is part of the program.
const bool kMt5BrokerRegistered = [] {
  // Runs during static initialization, so register_broker must work that early. The constant
  // exists only to make the lambda run, and each call of the factory builds a new adapter.
  register_broker("mt5", [](const Json& options) { return std::make_unique<MT5BrokerAdapter>(options); });
  return true;
}();
}  // namespace

}  // namespace pelmora::bridge::broker
