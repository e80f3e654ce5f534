/*
 * Turns the accepted-disclosure file and the per-user consent files into yes-or-no answers for
 * live trading. Nothing is cached: the disclosure queries go through load_compliance_records and
 * check_consent reads the user's own file, so a change on disk shows at the next call. A missing
 * or damaged file reads as "not accepted" and "confirmations wanted", the stricter answer in both
 * cases. Records are saved by replacing the whole file, and a failed save throws; the audit
 * journal instead grows by one line per call.
 */
#include "ops/compliance.hpp"

#include <cmath>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::ops {

namespace {

// The key under `disclaimers` that marks the disclosure as accepted. Acceptance is looked up by
// this key alone, so changing it makes stored acceptances stop counting.
constexpr std::string_view kRiskId = "risk_v1";
constexpr std::string_view kVersion = "1.0";

std::string number_text(double v) { return base::py_str(Json(v)); }

Json default_records() {
  return Json{{"disclaimers", Json::object()}, {"trade_confirmations_enabled", true}};
}

}  // namespace

const std::string_view RISK_DISCLOSURE_V1 =
    "\n"
    "RISK DISCLOSURE AND DISCLAIMER\n"
    "\n"
    "PELMORA IS AN AUTOMATED TRADING TOOL. BY USING THIS SOFTWARE, YOU ACKNOWLEDGE:\n"
    "\n"
    "1. HIGH RISK: Trading gold (XAUUSD) and other financial instruments carries a\n"
    "   substantial risk of loss. You may lose some or all of your invested capital.\n"
    "\n"
    "2. NO GUARANTEES: Past performance, backtests, and simulations do not guarantee\n"
    "   future results. The trading algorithms and AI models may fail under certain\n"
    "   market conditions.\n"
    "\n"
    "3. NOT FINANCIAL ADVICE: Pelmora is a software tool, not a financial\n"
    "   advisor. All trading decisions are ultimately your responsibility.\n"
    "\n"
    "4. TECHNICAL RISKS: Software bugs, connectivity issues, broker API failures,\n"
    "   and market data delays can cause unexpected losses.\n"
    "\n"
    "5. REGULATORY COMPLIANCE: You are responsible for ensuring your use of this\n"
    "   software complies with the laws and regulations of your jurisdiction.\n"
    "\n"
    "6. NO LIABILITY: The developers and distributors of Pelmora assume no\n"
    "   liability for any financial losses incurred through the use of this software.\n"
    "\n"
    "7. DEMO FIRST: You should thoroughly test the software in a demo/paper trading\n"
    "   environment before using it with real funds.\n"
    "\n"
    "BY CLICKING \"I ACCEPT\" OR USING THIS SOFTWARE, YOU CONFIRM THAT YOU HAVE READ,\n"
    "UNDERSTOOD, AND AGREE TO THESE TERMS. IF YOU DO NOT AGREE, DO NOT USE THIS\n"
    "SOFTWARE WITH REAL FUNDS.\n";

fs::path compliance_dir(const fs::path& app_dir) {
  return (app_dir.empty() ? core::get_app_dir() : app_dir) / "data" / "compliance";
}

fs::path accepted_disclaimers_path(const fs::path& app_dir) {
  return compliance_dir(app_dir) / "accepted_disclaimers.json";
}

Json load_compliance_records(const fs::path& app_dir) {
  auto doc = base::read_json(accepted_disclaimers_path(app_dir));
  // JSON of another type, such as an array, falls back to the defaults too, so callers can look up
  // keys without checking the type first.
  if (!doc || !doc->is_object()) return default_records();
  return *doc;
}

bool has_accepted_risk_disclosure(const fs::path& app_dir) {
  Json records = load_compliance_records(app_dir);
  const Json* d = base::json_find(records, "disclaimers");
  if (!d || !d->is_object()) return false;
  const Json* risk = base::json_find(*d, kRiskId);
  // Only the truthiness of the entry decides; the stored version and time are not compared with
  // anything.
  return risk && base::json_truthy(*risk);
}

void accept_risk_disclosure(const fs::path& app_dir) {
  Json records = load_compliance_records(app_dir);
  // A missing or wrongly typed `disclaimers` becomes an empty map first, so the entry below has a
  // map to go into. Other keys loaded from the file are saved back with it.
  if (!records.contains("disclaimers") || !records["disclaimers"].is_object())
    records["disclaimers"] = Json::object();
  records["disclaimers"][std::string(kRiskId)] =
      Json{{"accepted_at", base::fmt_iso_utc(base::now())}, {"version", kVersion}};
  const fs::path path = accepted_disclaimers_path(app_dir);
  fs::create_directories(path.parent_path());
  if (!base::atomic_write_json(path, records, 2))
    throw std::runtime_error("could not save " + path.string());
}

bool is_trade_confirmation_required(const fs::path& app_dir) {
  Json records = load_compliance_records(app_dir);
  const Json* v = base::json_find(records, "trade_confirmations_enabled");
  // An absent setting means confirmations are wanted; only a stored falsy value turns them off.
  return v ? base::json_truthy(*v) : true;
}

bool should_block_live_trading(const fs::path& app_dir) { return !has_accepted_risk_disclosure(app_dir); }

Json get_compliance_status(const fs::path& app_dir) {
  const bool accepted = has_accepted_risk_disclosure(app_dir);
  return Json{{"risk_disclosure_accepted", accepted},
              {"trade_confirmations_enabled", is_trade_confirmation_required(app_dir)},
              {"live_trading_blocked", !accepted}};
}

std::string format_trade_confirmation(std::string_view symbol, std::string_view action, double volume,
                                      double sl_price, double tp_price, double confidence, double current_price) {
  const double distance = std::fabs(current_price - sl_price);
  // With a price of 2400, a stop of 2390 and a volume of 0.1, the distance is 10, the risk is 10 *
  // 0.1 * 100 = 100.00 and the percentage is 10 / 2400 * 100, shown as 0.4. A price or stop of 0
  // counts as not given and makes the risk 0; a price of 0 also avoids the division below.
  const double risk = (current_price != 0.0 && sl_price != 0.0) ? distance * volume * 100.0 : 0.0;
  const double percent = current_price != 0.0 ? distance / current_price * 100.0 : 0.0;
  std::string out = "\nTRADE CONFIRMATION\n\n";
  out += "You are about to execute a trade with the following details:\n\n";
  out += "  Symbol:     " + std::string(symbol) + "\n";
  out += "  Action:     " + std::string(action) + "\n";
  out += "  Volume:     " + number_text(volume) + " lots\n";
  out += "  Stop Loss:  " + number_text(sl_price) + "\n";
  out += "  Take Profit: " + number_text(tp_price) + "\n";
  // Confidence is a fraction: 0.8 is shown as "80%".
  out += "  Confidence: " + base::format_fixed(confidence * 100.0, 0) + "%\n\n";
  out += "Estimated risk: $" + base::format_fixed(risk, 2) + " (" + base::format_fixed(percent, 1) +
         "% of SL distance)\n\n";
  out += "This action will be executed on your LIVE trading account.\n";
  out += "Are you sure you want to proceed?\n";
  return out;
}

// Creating the folder may throw, so a store that was constructed had its folder at that moment.
DataConsent::DataConsent(fs::path store_dir) : dir_(store_dir.empty() ? compliance_dir() : std::move(store_dir)) {
  fs::create_directories(dir_);
}

fs::path DataConsent::record_path(const std::string& user_id) const {
  // The name is built from a hash, so characters in the user id, such as a slash, cannot change
  // the path, and the same id leads to the same file each time.
  return dir_ / ("consent_" + base::md5_hex(user_id).substr(0, 12) + ".json");
}

Json DataConsent::record_consent(const std::string& user_id, const std::vector<std::string>& purposes,
                                 const std::string& ip_hash) {
  // The record replaces the user's earlier one whole. Purposes are not merged: consent to "a"
  // followed by a record for "b" leaves only "b".
  Json record = Json::object();
  record["user_id"] = user_id;
  record["purposes"] = purposes;
  record["ip_hash"] = ip_hash;
  record["consented_at"] = base::now_epoch();
  record["version"] = kVersion;
  if (!base::atomic_write_text(record_path(user_id), base::dump_pretty(record, 2, true)))
    throw std::runtime_error("could not save the consent record of " + user_id);
  return record;
}

bool DataConsent::check_consent(const std::string& user_id, const std::string& purpose) const {
  auto doc = base::read_json(record_path(user_id));
  if (!doc || !doc->is_object()) return false;
  const Json* purposes = base::json_find(*doc, "purposes");
  if (!purposes || !purposes->is_array()) return false;
  // Purposes match as exact, case-sensitive text; entries that are not strings are skipped.
  for (const auto& p : *purposes)
    if (p.is_string() && p.get<std::string>() == purpose) return true;
  return false;
}

bool DataConsent::revoke_consent(const std::string& user_id) {
  std::error_code ec;
  // False covers both a record that did not exist and one that could not be removed, since the
  // error code is dropped.
  return fs::remove(record_path(user_id), ec);
}

Json DataConsent::delete_user_data(const std::string& user_id) {
  const std::string key = base::md5_hex(user_id).substr(0, 12);
  int deleted = 0;
  std::error_code ec;
  // Matches are collected before the first removal, so the folder does not change while it is
  // being listed. The count goes up only for files that were really removed.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(key) != std::string::npos) doomed.push_back(it->path());
  for (const auto& p : doomed) {
    std::error_code rm;
    if (fs::remove(p, rm)) ++deleted;
  }
  return Json{{"user_id", user_id}, {"deleted_files", deleted}, {"timestamp", base::now_epoch()}};
}

void DataConsent::audit_log(const std::string& action, const std::string& user_id, const std::string& details) {
  Json line{{"ts", base::now_epoch()}, {"action", action}, {"user_id", user_id}, {"details", details}};
  base::append_text(dir_ / "audit.ndjson", base::dump_line(line, true) + "\n");
}

}  // namespace pelmora::ops
