#include "maintenance/legacy_agent.hpp"

#include <fstream>
#include <iostream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "bridge/legacy_commands.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/mt5_discovery.hpp"
#include "core/trading_types.hpp"

namespace pelmora::maintenance {

namespace {

namespace fs = std::filesystem;

constexpr double kMinConfidence = 0.68;
constexpr double kMaxSpread = 2.0;
constexpr double kMaxDailyLoss = 2.5;
constexpr int kLossCooldown = 4;
constexpr double kLegacyPoll = 0.5;

std::string word(core::Action a) { return std::string(core::to_text(a)); }
std::string word(core::Side s) { return std::string(core::to_text(s)); }
std::string word(core::ReportStatus s) { return std::string(core::to_text(s)); }

double state_num(const Json& obj, std::string_view key, double fallback) {
  const Json* v = base::json_find(obj, key);
  if (base::json_blank(v)) return fallback;
  return base::json_to_number(*v, false).value_or(fallback);
}

fs::path files_dir() { return core::get_mt5_dir(); }

std::string log_path_day() {
  static const std::string day = base::utc_day(base::now());
  return day;
}

void agent_log(const std::string& level, const std::string& msg,
               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string line = "[" + base::fmt_utc(base::now(), "%H:%M:%S") + "] [" + level + "] " + msg;
  for (const auto& [k, v] : extra) line += " " + k + "=" + v;
  line = base::trim(line);
  std::cout << line << std::endl;
  std::ofstream(core::frozen_path::logs_dir() / ("trading_agent." + log_path_day() + ".log"), std::ios::app)
      << line << "\n";
}

std::optional<Json> ea_command(const Json& cmd, double timeout) {
  const fs::path dir = files_dir();
  try {
    return bridge::send_ea_command(cmd, dir / bridge::kLegacyCommandFile, dir / bridge::kLegacyAnswerFile, timeout,
                                   kLegacyPoll);
  } catch (const std::exception& e) {
    agent_log("WARN", std::string("command failed: ") + e.what());
    return std::nullopt;
  }
}

bool succeeded(const std::optional<Json>& r) { return r && base::json_bool(*r, "success"); }

bool mt5_ping() { return succeeded(ea_command(Json{{"action", "ping"}}, 5.0)); }

Json mt5_get_positions() {
  const auto r = ea_command(Json{{"action", "positions"}}, 10.0);
  if (succeeded(r) && base::json_at(*r, "positions").is_array()) return (*r)["positions"];
  return Json::array();
}

Json mt5_get_account() {
  const auto r = ea_command(Json{{"action", "account"}}, 10.0);
  return succeeded(r) ? *r : Json::object();
}

Json timeout_answer() { return Json{{"success", false}, {"message", "MT5_TIMEOUT"}}; }

Json mt5_order(core::Side side, double volume, double sl, double tp) {
  const auto r = ea_command(
      Json{{"action", base::to_lower(word(side))}, {"symbol", "XAUUSD"}, {"volume", volume}, {"sl", sl}, {"tp", tp}},
      25.0);
  return r ? *r : timeout_answer();
}

Json mt5_close(const Json& ticket) {
  const auto r = ea_command(Json{{"action", base::to_lower(word(core::Action::close))}, {"ticket", ticket}}, 25.0);
  return r ? *r : timeout_answer();
}

// The state with the defaults that fill missing fields.
Json state_with_defaults(Json state) {
  if (!state.is_object()) state = Json::object();
  const Json defaults = {{"position_open", false},    {"position_ticket", 0},    {"position_side", nullptr},
                         {"position_price", 0},       {"consecutive_losses", 0}, {"daily_loss", 0},
                         {"last_signal_id", nullptr}, {"last_run", nullptr},     {"consecutive_timeouts", 0},
                         {"total_cycles", 0},         {"kill_switch", false}};
  for (const auto& [k, v] : defaults.items()) {
    if (!state.contains(k)) state[k] = v;
  }
  return state;
}

// Saves the agent's fields into the mirror under its lock; keys other
// writers keep there stay.
void save_state(const Json& state) {
  try {
    core::update_agent_state_mirror(core::agent_state_path(), [&](Json& file) {
      for (const auto& [k, v] : state.items()) file[k] = v;
    });
  } catch (const std::exception& e) {
    agent_log("ERROR", std::string("state not saved: ") + e.what());
  }
}

Json load_state() { return state_with_defaults(core::load_agent_state_mirror(core::agent_state_path())); }

std::string sig_id() { return "sig_" + base::fmt_utc(base::now(), "%Y%m%d_%H%M%S"); }

}  // namespace

std::optional<Json> legacy_live_price() {
  base::HttpRequest req;
  req.url = core::service_base_url("public_quote_base_url", core::kDefaultPublicQuoteBaseUrl) + core::kPublicQuotePath;
  req.headers = {{"User-Agent", "Mozilla/5.0"}};
  req.timeout_s = 8.0;
  req.max_body_bytes = 4 << 20;
  try {
    const auto resp = base::http_request(req);
    if (!resp.transport_ok) throw std::runtime_error(resp.error);
    if (!resp.ok()) throw std::runtime_error("HTTP " + std::to_string(resp.status));
    const auto parsed = base::parse_bounded_json(resp.body);
    if (!parsed.value || !parsed.value->is_array() || parsed.value->empty()) throw std::runtime_error("no quote");
    const Json& profiles = base::json_at((*parsed.value)[0], "spreadProfilePrices");
    if (!profiles.is_array() || profiles.empty()) throw std::runtime_error("no spread profile");
    const auto bid = base::json_to_number(base::json_at(profiles[0], "bid"), false);
    const auto ask = base::json_to_number(base::json_at(profiles[0], "ask"), false);
    if (!bid || !ask) throw std::runtime_error("no bid or ask");
    return Json{{"bid", *bid},
                {"ask", *ask},
                {"mid", (*bid + *ask) / 2.0},
                {"spread", base::round_half_even((*ask - *bid) * 100.0, 1)},
                {"success", true}};
  } catch (const std::exception& e) {
    agent_log("WARN", std::string("Price fetch failed: ") + e.what());
    return std::nullopt;
  }
}

Json legacy_indicators(double mid) {
  return Json{{"ema_fast", mid}, {"ema_slow", mid},   {"rsi", 50.0},
              {"macd", 0},       {"regime", "TREND"}, {"confidence", 0.5}};
}

Json legacy_generate_signal(const Json& price, const Json& state, const Json& indicators) {
  const double mid = state_num(price, "mid", 0.0);
  const double rsi = state_num(indicators, "rsi", 50.0);
  const double confidence = state_num(indicators, "confidence", 0.0);
  const std::string hold = word(core::Action::hold);
  if (base::json_bool(state, "position_open")) {
    std::string reason;
    if (rsi > 70)
      reason = "RSI_overbought";
    else if (rsi < 30)
      reason = "RSI_oversold";
    const double tp = state_num(state, "position_tp", 0.0);
    const auto side = core::side_field(state, "position_side");
    if ((side == core::Side::buy && mid >= tp * 0.995) || (side == core::Side::sell && mid <= tp * 1.005)) {
      reason = "TP_hit";
    }
    if (!reason.empty()) {
      return Json{{"signal_id", sig_id()},
                  {"action", word(core::Action::close)},
                  {"side", base::json_at(state, "position_side")},
                  {"reason", reason},
                  {"volume", 0.01},
                  {"position_ticket", base::json_at(state, "position_ticket")}};
    }
    return Json{{"signal_id", sig_id()},
                {"action", hold},
                {"side", word(core::Side::none)},
                {"reason", "position_held"},
                {"volume", 0}};
  }
  if (confidence >= kMinConfidence && base::json_text_or(indicators, "regime") == "TREND") {
    const double stop = mid * 0.015;
    return Json{{"signal_id", sig_id()},
                {"action", word(core::Action::open)},
                {"side", word(core::Side::buy)},
                {"reason", "TREND_confirmed"},
                {"volume", 0.01},
                {"sl_price", base::round_half_even(mid - stop, 3)},
                {"tp_price", base::round_half_even(mid + 1.5 * stop, 3)},
                {"entry_price", base::round_half_even(mid, 3)},
                {"confidence", confidence}};
  }
  return Json{{"signal_id", sig_id()},
              {"action", hold},
              {"side", word(core::Side::none)},
              {"reason", "confidence=" + base::format_fixed(confidence, 2)},
              {"volume", 0}};
}

Json legacy_governor_check(const Json& signal, const Json& state, const Json& price) {
  mt5_get_account();
  auto reject = [](const std::string& why) { return Json{{"approved", false}, {"reason", why}}; };
  const bool open = core::action_field(signal, "action") == core::Action::open;
  if (state_num(state, "consecutive_losses", 0) >= kLossCooldown) return reject("COOLDOWN_consecutive_losses");
  if (state_num(state, "daily_loss", 0) > kMaxDailyLoss) return reject("CIRCUIT_BREAKER_daily_loss");
  if (state_num(price, "spread", 0) > kMaxSpread) return reject("LOW_LIQUIDITY_spread");
  if (open && state_num(signal, "confidence", 1.0) < kMinConfidence) return reject("LOW_CONFIDENCE");
  if (open && state_num(signal, "sl_price", 0.0) <= 0) return reject("NO_STOP_LOSS");
  if (open && !mt5_get_positions().empty()) return reject("POSITION_ALREADY_OPEN");
  return Json{{"approved", true}, {"reason", "OK"}};
}

Json legacy_execute_signal(const Json& signal) {
  const std::string action = base::json_text_or(signal, "action");
  agent_log("INFO", "Executing: " + action + " " + base::json_text_or(signal, "side"),
            {{"reason", base::json_text_or(signal, "reason")}});
  const std::string filled = word(core::ReportStatus::filled), rejected = word(core::ReportStatus::rejected);
  const auto a = core::action_field(signal, "action");
  if (a == core::Action::hold) {
    return Json{{"status", word(core::ReportStatus::reconciled)},
                {"reason", base::json_text_or(signal, "reason", word(core::Action::hold))}};
  }
  if (a == core::Action::close) {
    const Json* t = base::json_find(signal, "position_ticket");
    const Json r = mt5_close(t && !t->is_null() ? *t : Json(0));
    if (base::json_bool(r, "success")) {
      return Json{{"status", filled},
                  {"reason", "CLOSE " + base::json_text_or(signal, "reason")},
                  {"deal_id", r.contains("deal_id") ? r["deal_id"] : Json(0)}};
    }
    return Json{{"status", rejected}, {"reason", base::json_text_or(r, "message", "CLOSE_FAILED")}};
  }
  if (a == core::Action::open) {
    const auto side = core::side_field(signal, "side").value_or(core::Side::buy);
    const Json r = mt5_order(side, state_num(signal, "volume", 0.01), state_num(signal, "sl_price", 0),
                             state_num(signal, "tp_price", 0));
    if (base::json_bool(r, "success")) {
      return Json{{"status", filled},
                  {"reason", "OPEN " + word(side) + " " + base::json_text_or(signal, "reason")},
                  {"order_id", r.contains("order_id") ? r["order_id"] : Json(0)},
                  {"deal_id", r.contains("deal_id") ? r["deal_id"] : Json(0)}};
    }
    return Json{{"status", rejected}, {"reason", base::json_text_or(r, "message", "ORDER_FAILED")}};
  }
  return Json{{"status", rejected}, {"reason", "UNKNOWN_ACTION: " + action}};
}

Json legacy_run_cycle() {
  Json state = load_state();
  state["total_cycles"] = static_cast<long long>(state_num(state, "total_cycles", 0)) + 1;
  state["last_run"] = base::fmt_iso_utc(base::now());
  Json summary = {{"cycle", state["total_cycles"]},
                  {"timestamp", state["last_run"]},
                  {"position_open", base::json_bool(state, "position_open")},
                  {"price_fetch", false},
                  {"signal", nullptr},
                  {"governor", nullptr},
                  {"execution", nullptr},
                  {"state_updated", false}};
  const auto price = legacy_live_price();
  if (!price) {
    agent_log("WARN", "Cycle skipped: no price data");
    save_state(state);
    return summary;
  }
  summary["price_fetch"] = true;
  summary["bid"] = (*price)["bid"];
  summary["ask"] = (*price)["ask"];
  summary["spread"] = (*price)["spread"];
  const double mid = state_num(*price, "mid", 0.0);
  const Json indicators = legacy_indicators(mid);
  const Json signal = legacy_generate_signal(*price, state, indicators);
  summary["signal"] = signal;
  const Json* conf = base::json_find(signal, "confidence");
  agent_log("INFO",
            "Signal: " + base::json_text_or(signal, "action") + " " + base::json_text_or(signal, "side") + " " +
                base::json_text_or(signal, "reason"),
            {{"confidence", conf ? base::py_str(*conf) : ""}});
  const Json verdict = legacy_governor_check(signal, state, *price);
  summary["governor"] = verdict;
  if (!base::json_bool(verdict, "approved")) {
    agent_log("INFO", "Governor REJECTED: " + base::json_text_or(verdict, "reason"),
              {{"action", base::json_text_or(signal, "action")}});
    save_state(state);
    return summary;
  }
  const Json result = legacy_execute_signal(signal);
  summary["execution"] = result;
  agent_log("INFO", "Execution: " + base::json_text_or(result, "status"),
            {{"reason", base::json_text_or(result, "reason")}});
  const bool filled = base::json_text_or(result, "status") == core::to_text(core::ReportStatus::filled);
  const auto action = core::action_field(signal, "action");
  if (filled && action == core::Action::open) {
    state["position_open"] = true;
    state["position_side"] = signal["side"];
    state["position_price"] = mid;
    state["position_ticket"] = result["deal_id"];
    state["position_sl"] = signal["sl_price"];
    state["position_tp"] = signal["tp_price"];
    state["consecutive_timeouts"] = 0;
    agent_log("INFO", "Position OPENED: " + base::json_text_or(signal, "side") + " @" + base::format_fixed(mid, 3),
              {{"SL", base::py_str(signal["sl_price"])}, {"TP", base::py_str(signal["tp_price"])}});
  } else if (filled && action == core::Action::close) {
    state["position_open"] = false;
    state["position_ticket"] = 0;
    state["consecutive_timeouts"] = 0;
    const std::string reason = base::json_text_or(signal, "reason");
    if (reason == "RSI_overbought" || reason == "TP_hit") {
      state["consecutive_losses"] = 0;
    } else {
      state["consecutive_losses"] = static_cast<long long>(state_num(state, "consecutive_losses", 0)) + 1;
    }
    agent_log("INFO", "Position CLOSED: " + reason);
  } else if (base::json_text_or(result, "status") == core::to_text(core::ReportStatus::rejected)) {
    state["consecutive_timeouts"] = static_cast<long long>(state_num(state, "consecutive_timeouts", 0)) + 1;
    if (state_num(state, "consecutive_timeouts", 0) >= 3)
      agent_log("WARN", "3 consecutive timeouts - possible MT5 issue");
  }
  state["last_signal_id"] = signal["signal_id"];
  summary["state_updated"] = true;
  save_state(state);
  return summary;
}

int trading_agent_tool_main(const std::vector<std::string>& argv) {
  long long cycles = 1;
  double interval = 30.0;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const bool has_value = i + 1 < argv.size();
    if (argv[i] == "--cycles" && has_value) {
      const auto n = base::integer_from_text(argv[++i]);
      if (!n || *n < 0) {
        std::cerr << "trading_agent: --cycles needs a whole number\n";
        return 2;
      }
      cycles = *n;
    } else if (argv[i] == "--interval" && has_value) {
      const auto s = base::finite_number_from_text(argv[++i]);
      if (!s || *s < 0 || *s > 86400) {
        std::cerr << "trading_agent: --interval needs seconds\n";
        return 2;
      }
      interval = *s;
    } else {
      std::cerr << "usage: trading_agent [--cycles N] [--interval SECONDS]\n";
      return 2;
    }
  }
  std::error_code ec;
  fs::create_directories(files_dir(), ec);
  agent_log("INFO", "Gold Trading Agent starting",
            {{"cycles", std::to_string(cycles)}, {"interval", base::shortest_repr(interval)}});
  if (mt5_ping()) {
    agent_log("INFO", "MT5 connection verified");
  } else {
    agent_log("WARN", "MT5 not responding on startup - will retry each cycle");
  }
  base::InterruptGuard guard;
  for (long long k = 1; !base::InterruptGuard::requested(); ++k) {
    agent_log("INFO", "=== Cycle " + std::to_string(k) + " ===");
    try {
      const Json summary = legacy_run_cycle();
      const Json& signal = base::json_at(summary, "signal");
      const Json& execution = base::json_at(summary, "execution");
      agent_log("INFO", "Cycle " + std::to_string(k) + " done",
                {{"price", base::json_bool(summary, "price_fetch") ? "True" : "False"},
                 {"signal", signal.is_object() ? base::json_text_or(signal, "action") : word(core::Side::none)},
                 {"exec", execution.is_object() ? base::json_text_or(execution, "status") : word(core::Side::none)}});
    } catch (const std::exception& e) {
      agent_log("ERROR", std::string("Cycle failed: ") + e.what(), {{"exc", base::utf8_truncate(e.what(), 200)}});
    }
    if (cycles > 0 && k >= cycles) {
      agent_log("INFO", "Done. Ran " + std::to_string(cycles) + " cycles.");
      break;
    }
    agent_log("INFO", "Sleeping " + base::shortest_repr(interval) + "s...");
    if (base::wait_unless_interrupted(interval)) break;
  }
  return 0;
}

}  // namespace pelmora::maintenance
