#pragma once
// The direct order path: market deals sent through the terminal's programming
// interface, with a process-wide connection, bounded retries, return-code
// classification and a check of the fill against the day's deal history.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/json.hpp"
#include "bridge/order_path.hpp"
#include "platform/terminal.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

inline constexpr int MAX_RETRIES = 3;
inline constexpr double BACKOFF_BASE_S = 0.5;
inline constexpr double BACKOFF_MAX_S = 4.0;
inline constexpr int INIT_RETRIES = 2;
inline constexpr double INIT_BACKOFF_S = 2.0;
inline constexpr int RETCODE_INVALID_FILL = 10030;

// Trade-server return codes that are tried again.
bool is_retryable_code(int retcode);
// min(0.5 * 2^attempt, 4.0) seconds.
double exponential_backoff(int attempt);

// A terminal connection. No lock: the daemon's decision thread is its only
// user.
class MT5Conn {
 public:
  // True when connected; loads the interface (a missing library raises
  // platform::TerminalUnavailable) and initialises it, up to 2 attempts.
  bool connect(bool force = false);
  void mark_unhealthy() { healthy_ = false; }
  void close();
  std::shared_ptr<platform::Terminal> mt5() const { return handle_; }
  bool is_healthy() const { return healthy_; }
  double last_connect() const { return last_connect_; }

 private:
  std::shared_ptr<platform::Terminal> handle_;
  double last_connect_ = 0.0;
  bool healthy_ = false;
};

// The connection shared by the direct paths that dispatch_execution picks
// for its callers, created on first use. A path built once for a daemon
// keeps its own.
MT5Conn& get_mt5_conn();
// Drops the shared connection (tests install a new terminal each time).
void reset_mt5_conn();

struct SendOutcome {
  bool ok = false;
  int retcode = 0;
  std::string reason;
  std::optional<platform::TradeResult> result;
};

// The numbers of a deal as the signal gives them, read once per send:
// numbers and numeric texts; anything else is 0.
struct DealNumbers {
  double volume_lots = 0.0;
  double sl_price = 0.0;
  double tp_price = 0.0;
};
DealNumbers read_deal_numbers(const Json& signal);

// One market deal for the order's side and `volume_lots`, commented with the
// intent id (the signal id when that is empty); errors raised by the
// interface (a missing tick among them) are raised to the caller.
SendOutcome send_order_impl(platform::Terminal& mt5, const OrderSignal& order, const DealNumbers& deal,
                            const std::string& symbol);

// {ticket, order_id, deal_id, deal_volume, deal_price, reconciliation_ok}.
Json reconcile_receipt(const std::string& signal_id, const platform::TradeResult& result, const std::string& symbol,
                       platform::Terminal& mt5);

// The direct order path: one market deal per intent, up to 3 sends with
// back-off, every outcome in the execution statistics day file. A market
// deal cannot be withdrawn: there is nothing to take back.
class DirectOrderPath final : public OrderPath {
 public:
  // Keeps its own connection and intent store unless shared ones are given.
  explicit DirectOrderPath(MT5Conn* shared_connection = nullptr, IntentStore* shared_intents = nullptr);
  ~DirectOrderPath() override;

  OrderOutcome send(const Json& signal, const std::string& symbol,
                    const std::optional<std::string>& intent_id = std::nullopt) override;
  bool take_back(const Json& signal, const std::optional<std::string>& intent_id = std::nullopt) override;

 private:
  std::unique_ptr<MT5Conn> own_connection_;
  MT5Conn& connection_;
  std::unique_ptr<IntentStore> own_intents_;
  IntentStore& intents_;
};

}  // namespace pelmora::bridge
