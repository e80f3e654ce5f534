#include "positions/trade_request.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "bridge/intent.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"
#include "core/effective_params.hpp"
#include "positions/field_readers.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trader_adapters.hpp"

namespace pelmora::positions {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kBlockedRequestOrigins = {
    "review_approved",       "legacy_signal_poll",      "soft_limit_trigger",
    "legacy_macro_escape",   "legacy_position_monitor", "legacy_post_fill_repair"};
constexpr std::array<std::string_view, 7> kGuardedRequestActions = {"OPEN",      "CLOSE",     "REDUCE",      "CLOSE_ALL",
                                                                    "MODIFY_SL", "MODIFY_TP", "CLOSE_TICKET"};
constexpr std::array<std::string_view, 7> kAcceptedRequestActions = {
    "OPEN", "CLOSE", "REDUCE", "MODIFY_SL", "MODIFY_TP", "CLOSE_TICKET", "CLOSE_PARTIAL"};
constexpr std::array<std::string_view, 2> kPipelineOpenOrigins = {"pipeline_dispatch", "pipeline_pending_promotion"};
constexpr double kDefaultLotStep = 0.01;

template <std::size_t N>
bool request_word_in(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Local wall-clock time with a literal "Z", the form the advisor's request
// files and the link ledger have always carried.
std::string request_local_stamp() { return base::fmt_local(base::now(), "%Y-%m-%dT%H:%M:%SZ"); }

double request_param_number(std::string_view name, double fallback) {
  const Json value = core::get_effective_param(name, Json(fallback));
  const auto number = core::param_to_number(value);
  if (!number || !std::isfinite(*number)) return fallback;
  return *number;
}

}  // namespace

bool _block_legacy_trade_request(std::string_view action, std::string_view request_origin,
                                 const std::string& decision_id, std::string_view side) {
  const std::string action_upper = base::to_upper(base::trim(action));
  std::string origin = base::to_lower(base::trim(request_origin));
  if (origin.empty()) origin = std::string(kDefaultRequestOrigin);
  if (!request_word_in(kGuardedRequestActions, action_upper) || !request_word_in(kBlockedRequestOrigins, origin))
    return false;
  core::daemon_log("[PIPELINE_OWNER] blocked legacy trade request origin=" + origin + " action=" + action_upper);
  if (!decision_id.empty()) {
    try {
      _transition_decision_state(decision_id, "REJECTED",
                                 "PIPELINE_SINGLE_TRACK_BLOCK:" + origin + ":" + action_upper,
                                 Json{{"request_origin", origin},
                                      {"request_action", action_upper},
                                      {"request_side", base::to_upper(side)}});
    } catch (const std::exception& e) {
      // The request stays refused; the failed bookkeeping is only reported.
      core::daemon_log(std::string("[PIPELINE_OWNER] transition reject failed: ") + e.what());
    }
  }
  return true;
}

std::string _build_trade_request_intent_id(const Json& request, std::string_view existing_intent_id) {
  const std::string given = base::trim(existing_intent_id);
  if (!given.empty()) return given;
  Json signal = Json::object();
  signal["signal_id"] = base::json_text(request.value("signal_id", Json("")));
  signal["action"] = base::json_text_or(request, "action", "HOLD");
  signal["side"] = base::json_text_or(request, "side", "NONE");
  signal["entry_price"] = base::json_to_number(request.value("entry_price", Json(0.0)), false).value_or(0.0);
  return bridge::generate_intent_id(signal, base::now_epoch_ms());
}

double round_request_volume(double volume) {
  if (!std::isfinite(volume) || volume <= 0) return volume == 0 ? 0.0 : base::round_half_even(volume, 2);
  double step = request_param_number("lot_step", kDefaultLotStep);
  if (!(step > 0)) step = kDefaultLotStep;
  const double min_lot = request_param_number("min_lot", step);
  // The step count is read to 9 decimals before it is rounded, so a volume
  // that lies on a half step in decimal (0.015 lots) counts as that half.
  const double steps = base::round_half_even(base::round_half_even(volume / step, 9), 0);
  double v = base::round_half_even(steps * step, 2);
  v = std::max(min_lot, v);
  return base::round_half_even(v, 2);
}

std::string next_generated_signal_id() {
  static std::mutex mutex;
  static std::string last_base;
  static int repeat = 0;
  const std::string stem = "sig_" + base::fmt_local(base::now(), "%Y%m%d_%H%M%S");
  std::lock_guard<std::mutex> lock(mutex);
  if (stem == last_base) return stem + "_" + std::to_string(++repeat);
  last_base = stem;
  repeat = 1;
  return stem;
}

void _append_decision_link(const std::string& signal_id, const std::string& decision_id, const std::string& action,
                           const std::string& stable_id, long long ticket, const std::string& source,
                           const std::string& request_origin, bool legacy_fallback, const std::string& intent_id) {
  if (signal_id.empty() || decision_id.empty()) return;
  try {
    const Json line = {{"ts", request_local_stamp()},     {"signal_id", signal_id},
                       {"decision_id", decision_id},      {"action", action},
                       {"stable_id", stable_id},          {"ticket", ticket},
                       {"source", source},                {"request_origin", request_origin},
                       {"legacy_fallback", legacy_fallback}, {"intent_id", intent_id}};
    const fs::path path = core::get_logs_dir() / "decision_signal_links.ndjson";
    if (!base::append_text(path, base::dump_line(line) + "\n"))
      throw std::runtime_error("cannot append to " + path.string());
  } catch (const std::exception& e) {
    // A missing link never undoes a written request: the failure is only
    // recorded in the daemon log.
    core::daemon_log(std::string("append decision link failed: ") + e.what());
  }
}

std::optional<std::string> write_trade_request(const TradeRequest& request) {
  const std::string sig_id = request.sig_id ? *request.sig_id : next_generated_signal_id();
  const std::string decision_id = request.decision_id ? *request.decision_id : sig_id;
  const std::string action_upper = base::to_upper(request.action);
  const std::string origin = request.request_origin.empty() ? std::string(kDefaultRequestOrigin) : request.request_origin;

  if (_block_legacy_trade_request(action_upper, origin, decision_id, request.side)) return std::nullopt;
  const std::string origin_key = base::to_lower(base::trim(origin));
  if (action_upper == "OPEN" && !request_word_in(kPipelineOpenOrigins, origin_key)) {
    core::daemon_log("[PIPELINE_OWNER] blocked non-pipeline OPEN request origin=" + origin + " sig=" + sig_id);
    return std::nullopt;
  }
  if (!request_word_in(kAcceptedRequestActions, action_upper)) {
    core::daemon_log("[AUDIT] write_trade_request skipped: unsupported action=" + action_upper + " sig=" + sig_id);
    return std::nullopt;
  }
  if (action_upper == "OPEN") {
    // Entries reach the advisor through the pipeline's dispatch; this writer
    // writes none until it runs the entry checks itself.
    core::daemon_log("[PIPELINE_OWNER] OPEN request refused: entry checks unavailable origin=" + origin +
                     " sig=" + sig_id);
    return std::nullopt;
  }

  try {
    // The signal id names the file the advisor reads.
    if (!base::is_safe_name(sig_id)) throw std::invalid_argument("signal id is not a plain file name: " + sig_id);
    Json record = Json::object();
    record["signal_id"] = sig_id;
    record["decision_id"] = decision_id;
    record["action"] = action_upper;
    record["side"] = request.side;
    record["symbol"] = _detect_active_symbol();
    record["volume"] = round_request_volume(request.vol);
    record["entry_price"] = request.entry;
    record["sl_price"] = request.sl;
    record["tp_price"] = request.tp;
    record["reason"] = "auto";
    record["confidence"] = 0.8;
    record["timestamp"] = request_local_stamp();
    if (request.stable_id && !request.stable_id->empty()) record["stable_id"] = *request.stable_id;
    if (request.ticket != 0) record["ticket"] = request.ticket;
    record["request_origin"] = origin;
    record["legacy_fallback"] = request.legacy_fallback;
    const std::string intent_id = _build_trade_request_intent_id(record, request.intent_id);
    record["intent_id"] = intent_id;

    const fs::path to_ea = _bridge_to_ea_dir();
    fs::create_directories(to_ea);
    const fs::path target = to_ea / (sig_id + ".request.json");
    // A request the advisor will never see is a failure, whatever the writer's
    // last resort reported.
    std::error_code ec;
    if (!base::atomic_write_json(target, record) || !fs::is_regular_file(target, ec))
      throw std::runtime_error("request file not written: " + target.string());
    _append_decision_link(sig_id, decision_id, request.action, request.stable_id.value_or(""), request.ticket,
                          "write_trade_request", origin, request.legacy_fallback, intent_id);
    core::daemon_log("Request: " + action_upper + " " + request.side + " @" + base::py_str(Json(request.entry)));
    return sig_id;
  } catch (const std::exception& e) {
    // The caller learns of the failure from the missing signal id.
    core::daemon_log(std::string("Write req failed: ") + e.what());
    return std::nullopt;
  }
}

std::string _resolve_decision_id(const std::optional<std::string>& signal_id, long long ticket) {
  constexpr std::size_t kLinkLookupLines = 500;
  const fs::path path = core::get_logs_dir() / "decision_signal_links.ndjson";
  const auto text = base::read_text(path);
  if (!text) return {};
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::size_t first = lines.size() > kLinkLookupLines ? lines.size() - kLinkLookupLines : 0;
  for (std::size_t i = lines.size(); i-- > first;) {
    const std::string line = base::trim(lines[i]);
    if (line.empty()) continue;
    const auto record = base::parse_json(line);
    if (!record || !record->is_object()) {
      // A damaged line must not hide the older links behind it.
      base::log_warning_once("resolve decision link: skipped a damaged line of " + path.string());
      continue;
    }
    const Json* sig = field_ptr(*record, "signal_id");
    const bool by_signal = signal_id && !signal_id->empty() && sig && !sig->is_null() && value_text(*sig) == *signal_id;
    const bool by_ticket = ticket != 0 && field_whole(*record, "ticket") == ticket;
    if (by_signal || by_ticket) {
      const Json* d = field_ptr(*record, "decision_id");
      return d && !d->is_null() ? base::trim(value_text(*d)) : std::string();
    }
  }
  return {};
}

}  // namespace pelmora::positions
