#include "bridge/direct_order_path.hpp"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "bridge/execution_report.hpp"
#include "bridge/intent.hpp"
#include "bridge/pending_close.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace pelmora::bridge {

namespace {

constexpr int kRetryable[] = {10027, 10030, 10031, 10032, 10033, 10034, 10035,
                              10036, 10038, 10039, 10040, 10041, 10042};

// A signal's number: numbers and numeric texts; anything else is 0.
double signal_number(const Json& signal, const char* key) {
  const Json* v = base::json_find_set(signal, key);
  if (!v) return 0.0;
  return base::json_to_number(*v, /*booleans=*/false).value_or(0.0);
}

int constant_or(platform::Terminal& mt5, const char* name, int fallback) {
  auto v = mt5.constant(name);
  return v ? *v : fallback;
}

std::string error_type(const std::exception& e) {
  if (dynamic_cast<const platform::TerminalUnavailable*>(&e)) return "TerminalUnavailable";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  if (dynamic_cast<const std::logic_error*>(&e)) return "LogicError";
  return "Exception";
}

// The reason of a dispatch that found no terminal: the name of the outcome.
const std::string kReasonInitFailed{to_text(ReportStatus::init_failed)};

// Thrown when the interface has no tick for the symbol.
struct MissingTick : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

bool is_retryable_code(int retcode) {
  return std::find(std::begin(kRetryable), std::end(kRetryable), retcode) != std::end(kRetryable);
}

double exponential_backoff(int attempt) { return std::min(BACKOFF_BASE_S * std::pow(2.0, attempt), BACKOFF_MAX_S); }

bool MT5Conn::connect(bool force) {
  if (healthy_ && !force) return true;
  if (handle_) {
    try {
      handle_->shutdown();
    } catch (...) {
      // Silent by design: a connection being replaced is dropped whatever
      // its shutdown says.
    }
    handle_.reset();
    healthy_ = false;
  }
  for (int attempt = 0; attempt < INIT_RETRIES; ++attempt) {
    auto mt5 = platform::load_terminal();  // a missing library reaches the caller
    bool ok = false;
    try {
      ok = mt5->initialize();
    } catch (const platform::TerminalUnavailable&) {
      throw;
    } catch (const std::exception& e) {
      // A failed start counts as a failed attempt: the loop retries after its
      // pause, and a connect that never starts answers false.
      base::log_warning(std::string("[mt5_direct] initialize failed: ") + e.what());
    }
    if (ok) {
      handle_ = std::move(mt5);
      last_connect_ = base::now_epoch();
      healthy_ = true;
      return true;
    }
    if (attempt < INIT_RETRIES - 1) base::sleep_for(INIT_BACKOFF_S * (attempt + 1));
  }
  healthy_ = false;
  return false;
}

void MT5Conn::close() {
  if (handle_) {
    try {
      handle_->shutdown();
    } catch (...) {
      // Silent by design: a closed connection is gone whatever its shutdown says.
    }
  }
  handle_.reset();
  healthy_ = false;
}

namespace {
std::unique_ptr<MT5Conn> g_conn;
}

MT5Conn& get_mt5_conn() {
  if (!g_conn) g_conn = std::make_unique<MT5Conn>();
  return *g_conn;
}

void reset_mt5_conn() { g_conn.reset(); }

DealNumbers read_deal_numbers(const Json& signal) {
  return {signal_number(signal, "volume_lots"), signal_number(signal, "sl_price"), signal_number(signal, "tp_price")};
}

SendOutcome send_order_impl(platform::Terminal& mt5, const OrderSignal& order, const DealNumbers& deal,
                            const std::string& symbol) {
  const std::optional<Side> side = order.side;
  std::optional<platform::Tick> tick = mt5.symbol_info_tick(symbol);
  if (!side || !is_entry_side(*side)) return {false, -1, "INVALID_SIDE", std::nullopt};
  if (!tick) throw MissingTick("no tick for " + symbol);
  const double volume = deal.volume_lots;
  if (volume <= 0) return {false, -2, "INVALID_VOLUME", std::nullopt};

  platform::TradeRequest req;
  req.action = constant_or(mt5, "TRADE_ACTION_DEAL", platform::TRADE_ACTION_DEAL);
  req.symbol = symbol;
  req.volume = volume;
  const bool buy = *side == Side::buy;
  req.type = buy ? constant_or(mt5, "ORDER_TYPE_BUY", platform::ORDER_TYPE_BUY)
                 : constant_or(mt5, "ORDER_TYPE_SELL", platform::ORDER_TYPE_SELL);
  req.price = buy ? tick->ask : tick->bid;
  req.sl = deal.sl_price > 0 ? deal.sl_price : 0.0;
  req.tp = deal.tp_price > 0 ? deal.tp_price : 0.0;
  req.deviation = 10;
  req.type_time = constant_or(mt5, "ORDER_TIME_GTC", platform::ORDER_TIME_GTC);
  req.type_filling = 0;
  for (const char* name : {"ORDER_FILLING_IOC", "ORDER_FILLING_FOK", "ORDER_FILLING_RETURN"}) {
    if (auto v = mt5.constant(name)) {
      req.type_filling = *v;
      break;
    }
  }
  req.comment = !order.intent_id.empty() ? order.intent_id : order.signal_id;

  std::optional<platform::TradeResult> result = mt5.order_send(req);
  if (!result) return {false, -99, "ORDER_SEND_NONE", std::nullopt};
  int code = result->retcode;
  if (code == RETCODE_INVALID_FILL) {
    if (auto ret = mt5.constant("ORDER_FILLING_RETURN")) req.type_filling = *ret;
    if (auto second = mt5.order_send(req)) {
      result = second;
      code = second->retcode;
    }
  }
  int done = constant_or(mt5, "TRADE_RETCODE_DONE", platform::TRADE_RETCODE_DONE);
  if (code == done) return {true, code, "ORDER_FILLED", result};
  if (is_retryable_code(code)) return {false, code, "MT5_RETCODE_RETRY_" + std::to_string(code), result};
  return {false, code, "MT5_RETCODE_" + std::to_string(code), result};
}

Json reconcile_receipt(const std::string& /*signal_id*/, const platform::TradeResult& result,
                       const std::string& /*symbol*/, platform::Terminal& mt5) {
  long long deal = result.deal, order = result.order;
  bool ok = false;
  if (deal != 0) {
    try {
      base::SysTime now = base::now();
      auto midnight = std::chrono::floor<std::chrono::days>(now);
      if (auto deals = mt5.history_deals_get(base::SysTime(midnight.time_since_epoch()), now)) {
        for (const auto& d : *deals)
          if (d.ticket == deal) {
            ok = true;
            break;
          }
      }
    } catch (const std::exception& e) {
      // The fill stands; only its confirmation against the day's deals is missing.
      base::log_warning_once(std::string("[mt5_direct] deal history unavailable, fill left unconfirmed: ") + e.what());
      ok = false;
    }
  }
  Json r = Json::object();
  r["ticket"] = deal != 0 ? deal : order;
  r["order_id"] = order;
  r["deal_id"] = deal;
  r["deal_volume"] = result.volume;
  r["deal_price"] = result.price;
  r["reconciliation_ok"] = ok;
  return r;
}

DirectOrderPath::DirectOrderPath(MT5Conn* shared_connection, IntentStore* shared_intents)
    : own_connection_(shared_connection ? nullptr : std::make_unique<MT5Conn>()),
      connection_(shared_connection ? *shared_connection : *own_connection_),
      own_intents_(shared_intents ? nullptr : std::make_unique<IntentStore>()),
      intents_(shared_intents ? *shared_intents : *own_intents_) {}

DirectOrderPath::~DirectOrderPath() = default;

bool DirectOrderPath::take_back(const Json&, const std::optional<std::string>&) { return false; }

namespace {

// The day file's line of a filled deal, and its report.
ExecutionReport filled(const OrderSignal& order, const SendOutcome& sent, const Json& receipt, int retries,
                       long long start_ms, const fs::path& project_root) {
  const std::string& sid = order.signal_id;
  long long latency = base::now_epoch_ms() - start_ms;
  Json stat = Json::object();
  stat["signal_id"] = sid;
  stat["status"] = to_text(ReportStatus::filled);
  stat["reason"] = "ORDER_FILLED";
  stat["retcode"] = sent.retcode;
  stat["order_id"] = receipt["order_id"];
  stat["deal_id"] = receipt["deal_id"];
  stat["reconciliation_ok"] = receipt["reconciliation_ok"];
  stat["latencies_ms"] = Json::array({latency});
  stat["retries"] = retries;
  stat["ts"] = base::fmt_iso_utc(base::now());
  log_exec_stat(project_root, stat);
  ExecutionReport r = ExecutionReport::made(ReportStatus::filled, sid, "ORDER_FILLED", start_ms);
  r.ticket = receipt["ticket"].get<long long>();
  r.order_id = receipt["order_id"].get<long long>();
  r.deal_id = receipt["deal_id"].get<long long>();
  r.reconciliation_ok = receipt["reconciliation_ok"].get<bool>();
  r.retries = retries;
  r.retcode = sent.retcode;
  return r;
}

// The day file's line of the last failed attempt, and its report: a
// terminal that did not start or a send that failed as a whole is TIMEOUT,
// retryable codes that ran out are RETRY_EXHAUSTED, the rest REJECTED.
ExecutionReport failed(const OrderSignal& order, int last_code, const std::string& last_reason, int retries,
                       long long start_ms, const fs::path& project_root) {
  ReportStatus status;
  std::string reason;
  if (last_reason.find("INIT") != std::string::npos || last_code == -99 || last_code == -98) {
    status = ReportStatus::timeout;
    reason = last_reason.find("INIT") != std::string::npos ? kReasonInitFailed : last_reason;
  } else if (last_reason.rfind("MT5_RETCODE_RETRY_", 0) == 0) {
    status = ReportStatus::retry_exhausted;
    reason = last_reason;
  } else {
    status = ReportStatus::rejected;
    reason = last_reason;
  }
  long long latency = base::now_epoch_ms() - start_ms;
  Json stat = Json::object();
  stat["signal_id"] = order.signal_id;
  stat["status"] = to_text(status);
  stat["reason"] = reason;
  stat["retcode"] = last_code;
  stat["latencies_ms"] = Json::array({latency});
  stat["retries"] = retries;
  stat["ts"] = base::fmt_iso_utc(base::now());
  log_exec_stat(project_root, stat);
  ExecutionReport r = ExecutionReport::made(status, order.signal_id, reason, start_ms);
  r.retries = retries;
  r.retcode = last_code;
  return r;
}

// A terminal that cannot be started: the day file's line, then a TIMEOUT.
ExecutionReport terminal_not_started(const OrderSignal& order, long long start_ms, const fs::path& project_root) {
  Json stat = Json::object();
  stat["signal_id"] = order.signal_id;
  stat["status"] = to_text(ReportStatus::init_failed);
  stat["reason"] = "MT5_INIT_FAILED";
  stat["ts"] = base::fmt_iso_utc(base::now());
  stat["retries"] = 0;
  log_exec_stat(project_root, stat);
  return ExecutionReport::made(ReportStatus::timeout, order.signal_id, kReasonInitFailed, start_ms);
}

// Up to MAX_RETRIES sends with back-off; a retryable code or a send that
// failed as a whole is tried again, after a reconnect when the connection
// went bad.
ExecutionReport send_with_retries(MT5Conn& conn, const OrderSignal& order, const DealNumbers& deal,
                                  const std::string& symbol, long long start_ms, const fs::path& project_root) {
  int last_code = 0;
  std::string last_reason;
  int retries = 0;
  for (int n = 0; n < MAX_RETRIES; ++n) {
    retries = n;
    try {
      // A forced reconnect after an error may have failed and left no
      // handle: that attempt fails like any other send error.
      if (!conn.mt5()) throw std::runtime_error("terminal not connected");
      SendOutcome sent = send_order_impl(*conn.mt5(), order, deal, symbol);
      if (sent.ok) {
        Json receipt = reconcile_receipt(order.signal_id, *sent.result, symbol, *conn.mt5());
        return filled(order, sent, receipt, n, start_ms, project_root);
      }
      last_code = sent.retcode;
      last_reason = sent.reason;
      if (!base::starts_with_ci(sent.reason, "MT5_RETCODE_RETRY_")) break;
    } catch (const platform::TerminalUnavailable&) {
      throw;
    } catch (const std::exception& e) {
      // The send failed as a whole: counted as this attempt's outcome, and
      // the connection is made again before the next one.
      last_reason = "EXCEPTION:" + error_type(e) + ":" + e.what();
      last_code = -98;
      conn.mark_unhealthy();
      conn.connect(true);
    }
    if (n < MAX_RETRIES - 1) {
      base::sleep_for(exponential_backoff(n));
      if (!conn.is_healthy()) conn.connect(true);
    }
  }
  return failed(order, last_code, last_reason, retries, start_ms, project_root);
}

}  // namespace

OrderOutcome DirectOrderPath::send(const Json& dispatched, const std::string& symbol,
                                   const std::optional<std::string>& given_intent) {
  OrderOutcome out;
  Json signal = dispatched;  // an OPEN's snapshot goes into the path's own copy
  const OrderSignal order = read_order_signal(signal, given_intent);
  const DealNumbers deal = read_deal_numbers(signal);
  const std::string& sid = order.signal_id;
  const std::string& intent = order.intent_id;
  auto [start, cached] = intents_.try_start(intent);
  if (start == IntentStart::duplicate_completed) {
    out.report = ExecutionReport::from_json(*cached);
    return out;
  }
  if (start == IntentStart::duplicate_pending) {
    out.report = intent_pending_report(intent);
    return out;
  }

  const fs::path project_root = project_root_from_signal(signal);
  try {
    const long long start_ms = base::now_epoch_ms();
    const std::optional<Action> action = order.action;
    const bool is_open = order.opens();
    Json snapshot;
    if (is_open) {
      snapshot = ensure_effective_param_snapshot(signal);
      out.param_snapshot = snapshot;
    }

    // `sent`: a send was attempted, so the report carries the snapshot.
    auto finish = [&](ExecutionReport r, bool sent) {
      if (is_open && !snapshot.is_null() && sent) r.effective_param_snapshot = snapshot;
      r.intent_id = intent;
      intents_.complete(intent, r.to_json(), true);
      out.report = std::move(r);
      return out;
    };

    if (action == Action::hold)
      return finish(ExecutionReport::made(ReportStatus::reconciled, sid, "HOLD_NO_ORDER", start_ms), false);
    if (action != Action::open && action != Action::close && action != Action::modify)
      return finish(ExecutionReport::made(ReportStatus::rejected, sid, "UNSUPPORTED_ACTION", start_ms), false);

    // One live close per position: a CLOSE claims its position's ticket
    // for as long as its send lasts; while another road's close of it waits
    // for its report, it is not sent and says so.
    long long claimed = 0;
    if (action == Action::close) {
      const long long ticket = close_claim_ticket(signal);
      const auto held = claim_close(ticket, sid, "order_path");
      // A claim of this very signal was left by its own earlier send.
      if (held && held->signal_id != sid) {
        ExecutionReport r = close_pending_report(sid, intent, *held, start_ms);
        intents_.complete(intent, r.to_json(), false);
        out.report = std::move(r);
        return out;
      }
      claimed = ticket;
    }
    struct LetGo {
      long long ticket;
      ~LetGo() {
        if (ticket > 0) release_close(ticket);
      }
    } let_go{claimed};
    MT5Conn& conn = connection_;
    if (!conn.connect()) {
      conn.mark_unhealthy();
      return finish(terminal_not_started(order, start_ms, project_root), false);
    }
    return finish(send_with_retries(conn, order, deal, symbol, start_ms, project_root), true);
  } catch (...) {
    intents_.complete(intent, Json::object(), false);
    throw;
  }
}

}  // namespace pelmora::bridge
