#pragma once
// The user's side of live trading: whether the risk disclosure was accepted
// and trade confirmations are wanted (the accepted-disclosure file), the
// disclosure and confirmation texts, and per-user data-consent records with
// an audit journal.
//
// Everything lives under `<application folder>/data/compliance`: the
// accepted-disclosure file `accepted_disclaimers.json` and the consent store
// (`consent_<first 12 hex of MD5(user id)>.json`, `audit.ndjson`). An empty
// `app_dir` argument means the configured application folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

extern const std::string_view RISK_DISCLOSURE_V1;

fs::path compliance_dir(const fs::path& app_dir = {});
fs::path accepted_disclaimers_path(const fs::path& app_dir = {});

// The accepted-disclosure file; {disclaimers: {}, trade_confirmations_enabled:
// true} when it is missing, unreadable or damaged.
Json load_compliance_records(const fs::path& app_dir = {});

bool has_accepted_risk_disclosure(const fs::path& app_dir = {});
// Records `risk_v1` {accepted_at, version "1.0"} and saves the file (other
// content kept); write errors propagate.
void accept_risk_disclosure(const fs::path& app_dir = {});
bool is_trade_confirmation_required(const fs::path& app_dir = {});
bool should_block_live_trading(const fs::path& app_dir = {});
// {risk_disclosure_accepted, trade_confirmations_enabled, live_trading_blocked}
Json get_compliance_status(const fs::path& app_dir = {});

// The confirmation text shown before a live trade.
std::string format_trade_confirmation(std::string_view symbol, std::string_view action, double volume,
                                      double sl_price = 0.0, double tp_price = 0.0, double confidence = 0.8,
                                      double current_price = 0.0);

// Per-user consent records in one store folder (created on construction).
class DataConsent {
 public:
  explicit DataConsent(fs::path store_dir = {});
  const fs::path& store_dir() const { return dir_; }
  Json record_consent(const std::string& user_id, const std::vector<std::string>& purposes,
                      const std::string& ip_hash = "");
  bool check_consent(const std::string& user_id, const std::string& purpose) const;
  bool revoke_consent(const std::string& user_id);
  Json delete_user_data(const std::string& user_id);
  void audit_log(const std::string& action, const std::string& user_id, const std::string& details = "");
  fs::path record_path(const std::string& user_id) const;

 private:
  fs::path dir_;
};

}  // namespace pelmora::ops
