#pragma once
// The terminal broker adapter: the MetaTrader 5 terminal behind the
// broker-neutral interface, registered as broker `mt5` (construction option
// `mode`: "direct" for the direct terminal order path, anything else for the
// bridge mode). In both modes positions, account and quote come from the
// advisor's files in the bridge folder (`terminal_status.json`,
// `market_snapshot.json`); those are outside input and a reader never fails
// (an empty list, the `unknown` account, an absent quote).
//
// Bridge mode writes order and cancel files that the advisor does not take
// (it reads only `<id>.request.json`), so nothing is claimed to have reached
// the terminal: a written order file answers `ok` true with status CREATED
// (not SENT), a written cancel file `ok` true with status CREATED (not
// CANCELLED). An order id that is not a plain file name is refused (status
// REJECTED, error code SIGNAL_ID_INVALID or ORDER_ID_INVALID) before any file
// is written. A file that cannot be written raises std::runtime_error.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/broker_interface.hpp"

namespace pelmora::bridge::broker {

namespace fs = std::filesystem;

class MT5BrokerAdapter : public AbstractBroker {
 public:
  // Options: `mode` ("ea_bridge" by default); others are accepted and ignored.
  explicit MT5BrokerAdapter(const Json& options = Json::object());

  std::string_view broker_id() const override { return "mt5"; }
  bool direct_mode() const { return direct_; }

  bool connect() override;
  void disconnect() override { connected_ = false; }
  // Bridge mode: both bridge folders exist now (the flag is not consulted).
  bool is_connected() override;
  OrderResult send_order(const OrderRequest& request) override;
  OrderResult cancel_order(const std::string& order_id) override;
  std::vector<Position> get_positions(const std::string& symbol = "") override;
  AccountInfo get_account_info() override;
  std::optional<TickData> get_tick(const std::string& symbol) override;

  // The bridge folder the adapter uses now: `<terminal files>/pelmora/bridge`,
  // or when the folder discovery cannot be used `%APPDATA%/MetaQuotes/Terminal/
  // Common/Files/pelmora/bridge` on Windows and the terminal's Wine prefix
  // under `~/Library/Application Support` elsewhere. Resolved on every call.
  static fs::path bridge_folder();

 private:
  bool direct_ = false;
  bool connected_ = false;
};

// The account read through the terminal's programming interface
// (`initialize`, `account_info`; no shutdown); the `unknown` account on any
// failure.
AccountInfo direct_account_query();

}  // namespace pelmora::bridge::broker
