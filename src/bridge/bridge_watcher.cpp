/*
 * Turns request files into command exchanges with the legacy advisor and writes a report for each
 * outcome. scan collects the requests in to_ea, skips those already reported, and passes the rest
 * one at a time to process_request, which validates the request, builds the command and maps the
 * answer to a status and reason. scan then stamps and writes the report before it moves the
 * request to the archive, because the report is what marks a request as done. announce uses the
 * same exchange for a ping at start-up.
 */
#include "bridge/bridge_watcher.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/execution_report.hpp"
#include "bridge/legacy_commands.hpp"
#include "core/app_paths.hpp"
#include "core/mt5_discovery.hpp"
#include "core/trading_types.hpp"

namespace pelmora::bridge {

namespace {

// Requests are a few hundred bytes; a file far larger is not one.
constexpr std::uintmax_t kWatcherRequestMaxBytes = 4u << 20;

// A number field of a request map: `fallback` when missing or null; absent
// when it holds something that is not a number.
std::optional<double> watcher_number(const Json& map, const char* key, double fallback) {
  // Besides plain numbers, true and false count as 1 and 0, and text goes through
  // number_from_text. An array or object gives an absent value, which process_request answers with
  // a rejection.
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_string()) return base::number_from_text(it->get<std::string>());
  return std::nullopt;
}

// The common shape of all reports; scan adds `ts` just before writing.
Json watcher_report(const std::string& signal_id, ReportStatus status, const std::string& reason) {
  return Json{{"signal_id", signal_id}, {"status", to_text(status)}, {"reason", reason}};
}

// The position ticket a CLOSE names: the request's own `ticket`, else the
// signal's; 0 when neither holds a positive whole number.
long long watcher_close_ticket(const Json& request, const Json& signal) {
  // The request comes first. If it has no ticket, the default 0 fails the range test and the
  // signal is tried, so a ticket of 51234 in the signal alone is still found.
  for (const Json* m : {&request, &signal}) {
    auto v = watcher_number(*m, "ticket", 0.0);
    // The upper bound keeps the cast within long long, which ends near 9.22e18. NaN fails the
    // comparisons, and a fraction is cut off.
    if (v && *v >= 1 && *v < 9.2e18) return static_cast<long long>(*v);
  }
  return 0;
}

}  // namespace

// The output stream is held by reference, so it must outlive the watcher.
BridgeWatcher::BridgeWatcher(fs::path base, EaBridgePaths layout, std::ostream& out, bool verbose)
    : base_(std::move(base)), layout_(std::move(layout)), out_(out), verbose_(verbose) {}

BridgeWatcher BridgeWatcher::from_settings(std::ostream& out, bool verbose) {
  // The one terminal folder of every reader and writer; the archive lives in
  // the application folder, never in the installation.
  return BridgeWatcher(core::get_mt5_dir(), ea_bridge_paths(core::get_app_dir()), out, verbose);
}

// Both legacy files lie directly in the base folder, not in the served bridge folders. Callers
// treat an absent answer as a timeout and catch LegacyCommandError themselves.
std::optional<Json> BridgeWatcher::legacy_exchange(const Json& cmd, double timeout) {
  return send_ea_command(cmd, base_ / kLegacyCommandFile, base_ / kLegacyAnswerFile, timeout);
}

// Checks run from the file inwards: size, JSON, action, numbers, side. The advisor is contacted
// only after all of them pass, and each refusal is returned as a report, so the sender gets an
// answer.
Json BridgeWatcher::process_request(const fs::path& file, const std::string& file_id) {
  Json request;
  try {
    std::error_code ec;
    // On failure file_size returns the largest possible value, which would look like an oversized
    // file; testing ec leaves that case to the read below and its own message. The limit is 4 ×
    // 1,048,576 = 4,194,304 bytes.
    if (fs::file_size(file, ec) > kWatcherRequestMaxBytes && !ec) throw std::runtime_error("request file too large");
    auto text = base::read_text(file);
    if (!text) throw std::runtime_error("cannot read " + file.filename().string());
    request = Json::parse(*text);
  } catch (const std::exception& e) {
    return watcher_report(file_id, ReportStatus::rejected, std::string("INVALID_JSON:") + e.what());
  }
  if (!request.is_object()) return watcher_report(file_id, ReportStatus::rejected, "INVALID_JSON:not an object");

  auto sig_it = request.find("signal");
  // A missing or malformed signal becomes an empty map, so the lookups below fall back to their
  // defaults: XAUUSD, 0.01 lots and prices of 0.
  const Json signal = sig_it != request.end() && sig_it->is_object() ? *sig_it : Json::object();
  std::string signal_id = signal_id_of(request);
  // Without an id in the request the file's own id is used, so the report can still be matched.
  if (signal_id.empty()) signal_id = file_id;
  // The words as the signal wrote them, upper-cased: the reasons quote them.
  const std::string action_word = signal_action_of(signal);
  const auto action = action_from_text(action_word);
  const auto side = side_from_text(signal_side_of(signal));
  std::string symbol = base::json_str(signal, "symbol", "XAUUSD");
  if (symbol.empty()) symbol = "XAUUSD";

  // HOLD is settled before the numbers are read, so a bad volume or price does not turn it into a
  // rejection.
  if (action == Action::hold) return watcher_report(signal_id, ReportStatus::reconciled, "HOLD_NO_ORDER");
  if (action != Action::open && action != Action::close)
    return watcher_report(signal_id, ReportStatus::rejected, "UNSUPPORTED_ACTION:" + action_word);
  const bool is_open = action == Action::open;

  auto volume = watcher_number(signal, "volume_lots", 0.01);
  auto sl = watcher_number(signal, "sl_price", 0.0);
  auto tp = watcher_number(signal, "tp_price", 0.0);
  // These checks cover CLOSE as well, although its command sends sl and tp as 0.
  if (!volume) return watcher_report(signal_id, ReportStatus::rejected, "INVALID_VOLUME");
  if (!sl) return watcher_report(signal_id, ReportStatus::rejected, "INVALID_SL_PRICE");
  if (!tp) return watcher_report(signal_id, ReportStatus::rejected, "INVALID_TP_PRICE");

  // Only OPEN needs a side. The reason quotes the action word, giving UNHANDLED:OPEN.
  if (is_open && !(side && is_entry_side(*side)))
    return watcher_report(signal_id, ReportStatus::rejected, "UNHANDLED:" + action_word);

  // An OPEN is sent under the name of its side: OPEN BUY of 0.02 lots becomes action buy with
  // volume 0.02, price 0 and the signal's sl and tp.
  Json cmd = Json::object();
  if (is_open) {
    // The advisor's legacy commands spell the words in lower case.
    cmd["action"] = base::to_lower(to_text(*side));
    cmd["symbol"] = symbol;
    cmd["volume"] = *volume;
    cmd["price"] = 0;
    cmd["sl"] = *sl;
    cmd["tp"] = *tp;
  } else {
    cmd["action"] = base::to_lower(to_text(Action::close));
    cmd["symbol"] = symbol;
    cmd["volume"] = *volume;
    cmd["price"] = 0;
    cmd["sl"] = 0;
    cmd["tp"] = 0;
    // The key is left out when no ticket was found, so a ticket of 0 is not sent.
    if (long long ticket = watcher_close_ticket(request, signal); ticket > 0) cmd["ticket"] = ticket;
  }
  cmd["ts"] = base::fmt_iso_utc(base::now());

  std::optional<Json> answer;
  try {
    answer = legacy_exchange(cmd, kWatcherOrderTimeoutS);
  } catch (const LegacyCommandError& e) {
    return watcher_report(signal_id, ReportStatus::rejected, e.what());
  }
  // No answer and an answer without a true `success` both count as failure; only the message tells
  // them apart.
  const bool ok = answer && base::json_truthy(answer->value("success", Json(false)));
  if (is_open) {
    if (ok) {
      Json r = watcher_report(signal_id, ReportStatus::filled, "ORDER_FILLED");
      r["order_id"] = answer->contains("order_id") ? (*answer)["order_id"] : Json(0);
      r["deal_id"] = answer->contains("deal_id") ? (*answer)["deal_id"] : Json(0);
      return r;
    }
    // The second fallback is needed because json_str's default does not cover a message that is
    // present but empty.
    std::string message = answer ? base::json_str(*answer, "message", "ORDER_FAILED") : "MT5 EA timeout";
    return watcher_report(signal_id, ReportStatus::rejected, message.empty() ? "ORDER_FAILED" : message);
  }
  if (ok) return watcher_report(signal_id, ReportStatus::filled, "CLOSED");
  std::string message = answer ? base::json_str(*answer, "message", "CLOSE_FAILED") : "MT5 EA timeout";
  return watcher_report(signal_id, ReportStatus::rejected, message.empty() ? "CLOSE_FAILED" : message);
}

int BridgeWatcher::scan() {
  std::vector<fs::path> requests;
  std::error_code ec;
  // A missing to_ea folder sets ec, so the loop is skipped and the scan returns 0. Paths are
  // collected first because the loop below moves files out of this folder.
  for (fs::directory_iterator it(layout_.to_ea, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_request_file_name(name)) requests.push_back(it->path());
  }
  std::sort(requests.begin(), requests.end());
  int processed = 0;
  for (const fs::path& file : requests) {
    const std::string name = file.filename().string();
    const std::string id = request_id_of(name);
    fs::path report_path;
    try {
      report_path = response_path(layout_.from_ea, id, "report");
    } catch (const std::invalid_argument&) {
      // A name that could climb out of the inbox is never answered.
      base::log_warning("bridge watcher: skipped a request whose name is not a plain file name: " + name);
      continue;
    }
    // A request whose archive move failed still lies in to_ea; its report keeps the order from
    // being sent a second time.
    if (fs::exists(report_path, ec)) continue;
    if (verbose_) out_ << "[BridgeWatcher] → Processing " << name << std::endl;
    Json result = process_request(file, id);
    if (verbose_)
      out_ << "[BridgeWatcher] ← " << base::json_str(result, "status") << " (" << base::json_str(result, "reason") << ")"
           << std::endl;
    result["ts"] = base::fmt_iso_utc(base::now());
    if (!base::atomic_write_text(report_path, base::dump_line(result))) {
      // The request stays in to_ea and is answered at a later scan.
      base::log_warning("bridge watcher: cannot write " + report_path.string());
      continue;
    }
    // A failed move is only logged, and the request still counts as processed, since its report is
    // already out.
    if (!archive_move_report(file, layout_.archive))
      base::log_warning("bridge watcher: answered " + name + " but could not move it to the archive");
    ++processed;
  }
  return processed;
}

void BridgeWatcher::announce() {
  out_ << "[BridgeWatcher] MT5 Files: " << base_.string() << "\n";
  out_ << "[BridgeWatcher] to_ea:   " << layout_.to_ea.string() << "\n";
  out_ << "[BridgeWatcher] from_ea: " << layout_.from_ea.string() << "\n";
  out_ << "[BridgeWatcher] archive: " << layout_.archive.string() << "\n";
  // Flushed before the ping so the folders are visible while it waits for up to 5 seconds.
  out_.flush();
  std::optional<Json> answer;
  std::string message = "MT5 EA not responding";
  try {
    answer = legacy_exchange(Json{{"action", "ping"}}, 5.0);
  } catch (const LegacyCommandError& e) {
    message = e.what();
  }
  // Any answer counts as connected; its `success` field is not looked at.
  if (answer) {
    out_ << "[BridgeWatcher] [OK] MT5TradeServer EA connected\n";
  } else {
    out_ << "[BridgeWatcher] [WARN]\uFE0F  EA not responding: " << message << "\n";
    out_ << "[BridgeWatcher] (If EA is loaded, this is normal on first run)\n";
  }
  out_.flush();
}

}  // namespace pelmora::bridge
