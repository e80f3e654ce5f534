/*
 * Runs a gold-trading loop from command line to order: trading_agent_tool_main fills the options,
 * main pings the advisor and then repeats run_cycle. A cycle loads the state, takes a quote, forms
 * one signal and has it judged; only an approved signal is executed. Commands to the advisor all
 * pass through exchange. The steps hand Json objects to one another, so a key renamed in one step
 * must be renamed in those that read it. Trading state lives in the state file rather than in the
 * object, so position and loss streak survive a restart.
 */
#include "maintenance/legacy_agent.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "bridge/legacy_commands.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/trading_types.hpp"
#include "maintenance/message_numbers.hpp"

namespace pelmora::maintenance {

namespace {

// Waits in seconds, handed to exchange. They add up within a cycle: an open asks for account and
// positions (10 s each) before its order (25 s), so 45 s pass if nothing answers.
constexpr double kAgentPingTimeoutS = 5.0;
constexpr double kAgentQueryTimeoutS = 10.0;
constexpr double kAgentOrderTimeoutS = 25.0;
constexpr double kAgentMinConfidence = 0.68;
constexpr int kAgentMaxConsecutiveLosses = 4;
constexpr double kAgentMaxDailyLoss = 2.5;
constexpr double kAgentMaxSpreadPoints = 2.0;
// compute_indicators writes this word and generate_signal compares with it; an open needs the two
// to match.
constexpr const char* kAgentTrendRegime = "TREND";

// These overloads give the words that are written into results and later compared in run_cycle, so
// both sides of a comparison come from the same source.
std::string word(core::Action a) { return std::string(core::to_text(a)); }
std::string word(core::Side s) { return std::string(core::to_text(s)); }
std::string word(core::OrderStatus s) { return std::string(core::to_text(s)); }

std::string agent_value_text(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return "";
  return base::py_str(*it);
}

Json agent_rejected(const std::string& reason) {
  return Json{{"status", word(core::OrderStatus::rejected)}, {"reason", reason}};
}

}  // namespace

// Built on the first call and then shared by reference. position_sl and position_tp have no
// default here; the agent adds them with a filled open.
const Json& legacy_agent_state_defaults() {
  static const Json defaults = {
      {"position_open", false},    {"position_ticket", 0}, {"position_side", nullptr},  {"position_price", 0},
      {"consecutive_losses", 0},   {"daily_loss", 0},      {"last_signal_id", nullptr}, {"last_run", nullptr},
      {"consecutive_timeouts", 0}, {"total_cycles", 0},    {"kill_switch", false},
  };
  return defaults;
}

LegacyTradingAgent::LegacyTradingAgent(LegacyAgentOptions options, std::ostream& out)
    : opt_(std::move(options)), out_(out) {
  // Errors in making the folders are dropped, so they do not stop the agent from being
  // constructed.
  std::error_code ec;
  if (!opt_.files_dir.empty()) fs::create_directories(opt_.files_dir, ec);
  if (!opt_.log_file.empty()) fs::create_directories(opt_.log_file.parent_path(), ec);
}

void LegacyTradingAgent::log(const std::string& level, const std::string& msg, const Extras& extras) {
  std::string line = "[" + base::fmt_utc(base::now(), "%H:%M:%S") + "] [" + level + "] " + msg;
  for (const auto& [k, v] : extras) line += " " + k + "=" + v;
  line = base::trim(line);
  out_ << line << "\n" << std::flush;
  // The log file copies what is printed; a full disk must not stop trading decisions being shown.
  if (!opt_.log_file.empty()) base::append_text(opt_.log_file, line + "\n");
}

// Each command uses the same two files in files_dir, so exchanges have to run one after another.
// An empty optional means no usable exchange took place, and each caller picks its own substitute
// for it.
std::optional<Json> LegacyTradingAgent::exchange(const Json& cmd, double timeout) {
  try {
    return bridge::send_ea_command(cmd, opt_.files_dir / bridge::kLegacyCommandFile,
                                   opt_.files_dir / bridge::kLegacyAnswerFile, timeout, opt_.poll_s);
  } catch (const bridge::LegacyCommandError& e) {
    // A command that cannot be written is an advisor that did not answer.
    log("WARN", std::string("MT5 command not sent: ") + e.what());
    return std::nullopt;
  }
}

bool LegacyTradingAgent::mt5_ping() {
  auto r = exchange(Json{{"action", "ping"}}, kAgentPingTimeoutS);
  return r && base::json_bool(*r, "success");
}

// No answer, an answer without success and a positions value of another type all become an empty
// array, so governor_check can call empty() on the result directly.
Json LegacyTradingAgent::mt5_get_positions() {
  auto r = exchange(Json{{"action", "positions"}}, kAgentQueryTimeoutS);
  if (r && base::json_bool(*r, "success")) {
    auto it = r->find("positions");
    if (it != r->end() && it->is_array()) return *it;
  }
  return Json::array();
}

Json LegacyTradingAgent::mt5_get_account() {
  auto r = exchange(Json{{"action", "account"}}, kAgentQueryTimeoutS);
  return r ? *r : Json::object();
}

// The lower-cased side is itself the command's action, so BUY is sent as buy. Without an answer
// the result is shaped like a refusal by the advisor, and MT5_TIMEOUT becomes the rejection reason
// in execute_signal.
Json LegacyTradingAgent::mt5_order(const std::string& side, double volume, double sl, double tp) {
  Json cmd{{"action", base::to_lower(side)}, {"symbol", "XAUUSD"}, {"volume", volume}, {"sl", sl}, {"tp", tp}};
  auto r = exchange(cmd, kAgentOrderTimeoutS);
  return r ? *r : Json{{"success", false}, {"message", "MT5_TIMEOUT"}};
}

Json LegacyTradingAgent::mt5_close(long long ticket) {
  Json cmd{{"action", base::to_lower(word(core::Action::close))}, {"ticket", ticket}};
  auto r = exchange(cmd, kAgentOrderTimeoutS);
  return r ? *r : Json{{"success", false}, {"message", "MT5_TIMEOUT"}};
}

// Only absent keys are filled from the defaults; a key stored as null stays null. Without a state
// file each call starts from the defaults, so counters do not carry over between cycles.
Json LegacyTradingAgent::load_state() {
  Json state = opt_.state_file.empty() ? Json::object() : core::load_agent_state_mirror(opt_.state_file);
  if (!state.is_object()) state = Json::object();
  for (const auto& [k, v] : legacy_agent_state_defaults().items())
    if (!state.contains(k)) state[k] = v;
  return state;
}

// Keys are overwritten one by one, so dropping a key from state does not remove it from the file.
// To clear a value, store a new one, as the close does with position_ticket 0.
void LegacyTradingAgent::save_state(const Json& state) {
  if (opt_.state_file.empty()) return;
  // The mirror is shared with the position book: the agent's whole map goes
  // over the file's map under the mirror's lock.
  core::update_agent_state_mirror(opt_.state_file, [&](Json& file) {
    for (const auto& [k, v] : state.items()) file[k] = v;
  });
}

std::optional<Json> LegacyTradingAgent::get_live_price() {
  const Json q = core::live_xauusd_price();
  if (!base::json_bool(q, "success")) {
    log("WARN", "Price fetch failed: the quote feed gave no valid quote");
    return std::nullopt;
  }
  const double bid = base::json_num(q, "bid");
  const double ask = base::json_num(q, "ask");
  // The spread is in hundredths of the price unit: bid 2400.00 and ask 2400.02 give mid 2400.01
  // and spread 2.0, the widest that governor_check lets through.
  return Json{{"bid", bid},
              {"ask", ask},
              {"mid", (bid + ask) / 2.0},
              {"spread", base::round_half_even((ask - bid) * 100.0, 1)},
              {"success", true}};
}

// An rsi of 50 lies between the close limits 30 and 70, and a confidence of 0.5 lies below
// kAgentMinConfidence, so with these values and no open position generate_signal returns a hold.
Json LegacyTradingAgent::compute_indicators(double price_mid) {
  return Json{{"ema_fast", price_mid},       {"ema_slow", price_mid}, {"rsi", 50.0}, {"macd", 0},
              {"regime", kAgentTrendRegime}, {"confidence", 0.5}};
}

// position_open picks the branch: an open position is closed or held, and a new one is considered
// only without it. Each returned map has signal_id, action, side, reason and volume, which later
// steps read by name.
Json LegacyTradingAgent::generate_signal(const Json& price, const Json& state, const Json& indicators) {
  const std::string signal_id = "sig_" + base::fmt_utc(base::now(), "%Y%m%d_%H%M%S");
  const double mid = base::json_num(price, "mid");
  if (base::json_bool(state, "position_open")) {
    const std::string side = base::json_text_or(state, "position_side");
    const double rsi = base::json_num(indicators, "rsi", 50.0);
    std::string reason;
    if (rsi > 70)
      reason = "RSI_overbought";
    else if (rsi < 30)
      reason = "RSI_oversold";
    const double tp = base::json_num(state, "position_tp", 0.0);
    // The target counts as reached within 0.5 percent: with position_tp 2045 a buy closes from
    // 2034.775 up. This test comes last, so TP_hit replaces an RSI reason, and run_cycle adjusts
    // the loss streak by that text.
    if ((side == word(core::Side::buy) && mid >= tp * 0.995) || (side == word(core::Side::sell) && mid <= tp * 1.005))
      reason = "TP_hit";
    // The close goes by the ticket from the state; volume is not sent with it.
    if (!reason.empty())
      return Json{{"signal_id", signal_id}, {"action", word(core::Action::close)},
                  {"side", side},           {"reason", reason},
                  {"volume", 0.01},         {"position_ticket", base::json_int(state, "position_ticket", 0)}};
    return Json{{"signal_id", signal_id},
                {"action", word(core::Action::hold)},
                {"side", side},
                {"reason", "position_held"},
                {"volume", 0.01}};
  }
  const double confidence = base::json_num(indicators, "confidence", 0.0);
  if (confidence >= kAgentMinConfidence && base::json_text_or(indicators, "regime") == kAgentTrendRegime) {
    // The stop lies 1.5 percent below mid and the target 1.5 times that distance above: mid 2000
    // gives a distance of 30, a stop at 1970 and a target at 2045.
    const double stop = mid * 0.015;
    return Json{{"signal_id", signal_id},
                {"action", word(core::Action::open)},
                {"side", word(core::Side::buy)},
                {"reason", "TREND_confirmed"},
                {"volume", 0.01},
                {"sl_price", base::round_half_even(mid - stop, 3)},
                {"tp_price", base::round_half_even(mid + 1.5 * stop, 3)},
                {"entry_price", base::round_half_even(mid, 3)},
                {"confidence", confidence}};
  }
  // The confidence appears only inside the reason, as in confidence=0.50; with no key of its own
  // it is logged as an empty value.
  return Json{{"signal_id", signal_id},
              {"action", word(core::Action::hold)},
              {"side", word(core::Side::none)},
              {"reason", "confidence=" + base::format_fixed(confidence, 2)},
              {"volume", 0.01}};
}

// The first failing rule gives the reason. The streak, daily loss and spread rules look at every
// action, the other three only at an open. Four losses are refused, while a daily loss of exactly
// 2.5 still passes.
Json LegacyTradingAgent::governor_check(const Json& signal, const Json& state, const Json& price) {
  mt5_get_account();
  auto refuse = [](const std::string& reason) { return Json{{"approved", false}, {"reason", reason}}; };
  const bool open = base::json_text_or(signal, "action") == word(core::Action::open);
  if (base::json_num(state, "consecutive_losses") >= kAgentMaxConsecutiveLosses)
    return refuse("COOLDOWN_consecutive_losses");
  if (base::json_num(state, "daily_loss") > kAgentMaxDailyLoss) return refuse("CIRCUIT_BREAKER_daily_loss");
  if (base::json_num(price, "spread") > kAgentMaxSpreadPoints) return refuse("LOW_LIQUIDITY_spread");
  // A missing confidence reads as 1.0 and passes, but a missing sl_price reads as 0 and is refused
  // by the next rule, so an open must bring its stop.
  if (open && base::json_num(signal, "confidence", 1.0) < kAgentMinConfidence) return refuse("LOW_CONFIDENCE");
  if (open && base::json_num(signal, "sl_price", 0.0) <= 0) return refuse("NO_STOP_LOSS");
  // Asked only after the rules above pass, which spares the exchange on a refusal. The advisor's
  // list can hold a position that the state does not know.
  const Json positions = mt5_get_positions();
  if (open && !positions.empty()) return refuse("POSITION_ALREADY_OPEN");
  return Json{{"approved", true}, {"reason", base::to_lower(core::to_text(core::GovernorStatus::approved))}};
}

Json LegacyTradingAgent::execute_signal(const Json& signal) {
  const std::string action = base::json_text_or(signal, "action");
  const std::string side = base::json_text_or(signal, "side");
  const std::string reason = base::json_text_or(signal, "reason");
  log("INFO", "Executing: " + action + " " + side, {{"reason", reason}});
  // A hold sends nothing. Its status matches neither the filled nor the rejected branch of
  // run_cycle, so position, loss streak and timeout counter stay as they are.
  if (action == word(core::Action::hold))
    return Json{{"status", word(core::OrderStatus::reconciled)},
                {"reason", reason.empty() ? word(core::Action::hold) : reason}};
  if (action == word(core::Action::close)) {
    const Json r = mt5_close(base::json_int(signal, "position_ticket", 0));
    if (base::json_bool(r, "success"))
      return Json{{"status", word(core::OrderStatus::filled)},
                  {"reason", word(core::Action::close) + " " + reason},
                  {"deal_id", r.contains("deal_id") ? r["deal_id"] : Json(0)}};
    return agent_rejected(base::json_text_or(r, "message", "CLOSE_FAILED"));
  }
  if (action == word(core::Action::open)) {
    const Json r = mt5_order(side, base::json_num(signal, "volume", 0.01), base::json_num(signal, "sl_price", 0.0),
                             base::json_num(signal, "tp_price", 0.0));
    // Both ids are present even if the answer lacks them, then as 0, because run_cycle reads
    // deal_id from a const result without checking for the key.
    if (base::json_bool(r, "success"))
      return Json{{"status", word(core::OrderStatus::filled)},
                  {"reason", word(core::Action::open) + " " + side + " " + reason},
                  {"order_id", r.contains("order_id") ? r["order_id"] : Json(0)},
                  {"deal_id", r.contains("deal_id") ? r["deal_id"] : Json(0)}};
    return agent_rejected(base::json_text_or(r, "message", "ORDER_FAILED"));
  }
  return agent_rejected("UNKNOWN_ACTION: " + action);
}

// Each return path saves the state first, so total_cycles and last_run advance even when nothing
// is traded. A part of the summary that is still null shows where the cycle stopped. An exception
// before the save leaves the file as it was.
Json LegacyTradingAgent::run_cycle() {
  Json state = load_state();
  state["total_cycles"] = base::json_int(state, "total_cycles") + 1;
  state["last_run"] = base::fmt_iso_utc(base::now());
  // position_open is taken before the cycle trades and is not changed if this cycle opens or
  // closes.
  Json summary{{"cycle", state["total_cycles"]},
               {"timestamp", state["last_run"]},
               {"position_open", base::json_bool(state, "position_open")},
               {"price_fetch", false},
               {"signal", nullptr},
               {"governor", nullptr},
               {"execution", nullptr},
               {"state_updated", false}};
  const auto price = get_live_price();
  if (!price) {
    log("WARN", "Cycle skipped: no price data");
    save_state(state);
    return summary;
  }
  summary["price_fetch"] = true;
  summary["bid"] = (*price)["bid"];
  summary["ask"] = (*price)["ask"];
  summary["spread"] = (*price)["spread"];
  const Json indicators = compute_indicators(base::json_num(*price, "mid"));
  const Json signal = generate_signal(*price, state, indicators);
  summary["signal"] = signal;
  const std::string action = base::json_text_or(signal, "action");
  log("INFO",
      "Signal: " + action + " " + base::json_text_or(signal, "side") + " " + base::json_text_or(signal, "reason"),
      {{"confidence", agent_value_text(signal, "confidence")}});
  const Json verdict = governor_check(signal, state, *price);
  summary["governor"] = verdict;
  // After a refusal last_signal_id keeps its old value, and state_updated stays false although the
  // cycle counter is saved.
  if (!base::json_bool(verdict, "approved")) {
    log("INFO", "Governor REJECTED: " + base::json_text_or(verdict, "reason"), {{"action", action}});
    save_state(state);
    return summary;
  }
  const Json result = execute_signal(signal);
  summary["execution"] = result;
  const std::string status = base::json_text_or(result, "status");
  log("INFO", "Execution: " + status, {{"reason", base::json_text_or(result, "reason")}});
  const std::string reason = base::json_text_or(signal, "reason");
  // Opens and closes both report filled, so the signal's action has to tell them apart.
  if (status == word(core::OrderStatus::filled) && action == word(core::Action::open)) {
    const double mid = base::json_num(*price, "mid");
    state["position_open"] = true;
    state["position_side"] = signal["side"];
    state["position_price"] = mid;
    state["position_ticket"] = result["deal_id"];
    state["position_sl"] = signal["sl_price"];
    state["position_tp"] = signal["tp_price"];
    state["consecutive_timeouts"] = 0;
    log("INFO", "Position OPENED: " + base::json_text_or(signal, "side") + " @" + base::format_fixed(mid, 3),
        {{"SL", agent_value_text(signal, "sl_price")}, {"TP", agent_value_text(signal, "tp_price")}});
  } else if (status == word(core::OrderStatus::filled) && action == word(core::Action::close)) {
    // Side, price, stop and target stay in the map; generate_signal does not read them while
    // position_open is false.
    state["position_open"] = false;
    state["position_ticket"] = 0;
    state["consecutive_timeouts"] = 0;
    // The streak follows the reason text, not a realised profit: RSI_overbought and TP_hit reset
    // it, RSI_oversold adds one.
    if (reason == "RSI_overbought" || reason == "TP_hit")
      state["consecutive_losses"] = 0;
    else
      state["consecutive_losses"] = base::json_int(state, "consecutive_losses") + 1;
    log("INFO", "Position CLOSED: " + reason);
  } else if (status == word(core::OrderStatus::rejected)) {
    // Counts each rejected execution, whatever its reason. A fill resets the count, a hold leaves
    // it, and the warning repeats at each rejection from the third on.
    const long long timeouts = base::json_int(state, "consecutive_timeouts") + 1;
    state["consecutive_timeouts"] = timeouts;
    if (timeouts >= 3) log("WARN", "3 consecutive timeouts - possible MT5 issue");
  }
  state["last_signal_id"] = signal["signal_id"];
  summary["state_updated"] = true;
  save_state(state);
  return summary;
}

// The start-up ping only informs; the loop begins either way, and a failed cycle does not change
// the exit code.
int LegacyTradingAgent::main() {
  log("INFO", "Gold Trading Agent starting",
      {{"cycles", std::to_string(opt_.cycles)}, {"interval", message_number_text(opt_.interval)}});
  if (!mt5_ping())
    log("WARN", "MT5 not responding on startup - will retry each cycle");
  else
    log("INFO", "MT5 connection verified");
  for (long k = 1;; ++k) {
    log("INFO", "=== Cycle " + std::to_string(k) + " ===");
    try {
      const Json s = run_cycle();
      auto field_word = [&](const char* part, const char* key) {
        auto it = s.find(part);
        // An absent part shows as the word for "no side".
        if (it == s.end() || !it->is_object()) return word(core::Side::none);
        const std::string w = base::json_text_or(*it, key);
        return w.empty() ? word(core::Side::none) : w;
      };
      log("INFO", "Cycle " + std::to_string(k) + " done",
          {{"price", base::json_bool(s, "price_fetch") ? "True" : "False"},
           {"signal", field_word("signal", "action")},
           {"exec", field_word("execution", "status")}});
    } catch (const std::exception& e) {
      // One failed cycle is logged; the next one runs as planned.
      log("ERROR", std::string("Cycle failed: ") + e.what(), {{"exc", base::utf8_truncate(e.what(), 200)}});
    }
    // Checked before the wait, so three cycles sleep twice and the run ends without a last pause.
    // With cycles 0 the loop goes on until the wait below reports an interrupt.
    if (opt_.cycles > 0 && k >= opt_.cycles) {
      log("INFO", "Done. Ran " + std::to_string(opt_.cycles) + " cycles.");
      break;
    }
    log("INFO", "Sleeping " + message_number_text(opt_.interval) + "s...");
    if (base::wait_unless_interrupted(opt_.interval)) break;
  }
  return 0;
}

int trading_agent_tool_main(const std::vector<std::string>& argv) {
  const std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  LegacyAgentOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option given last, without its value, fails this test and ends in the usage text.
    if (args[i] == "--cycles" && i + 1 < args.size()) {
      const auto n = base::integer_from_text(args[++i]);
      if (!n || *n < 0) {
        std::cerr << "trading_agent: --cycles needs a whole number, got " << args[i] << "\n";
        return 2;
      }
      o.cycles = static_cast<long>(*n);
    } else if (args[i] == "--interval" && i + 1 < args.size()) {
      const auto v = base::finite_number_from_text(args[++i]);
      if (!v || *v < 0) {
        std::cerr << "trading_agent: --interval needs a number of seconds, got " << args[i] << "\n";
        return 2;
      }
      o.interval = *v;
    } else {
      std::cerr << "usage: trading_agent [--cycles N] [--interval SECONDS]\n";
      return 2;
    }
  }
  o.files_dir = core::mt5_dir();
  o.state_file = core::agent_state_path();
  // The day is fixed here, so a run that passes midnight UTC keeps its first file.
  o.log_file = core::frozen_path::logs_dir() / ("trading_agent." + base::utc_day(base::now()) + ".log");
  base::InterruptGuard guard;
  LegacyTradingAgent agent(o, std::cout);
  return agent.main();
}

}  // namespace pelmora::maintenance
