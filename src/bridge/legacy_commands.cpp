/*
 * Sends commands to the legacy MT5 advisor through a pair of files: the command goes into one as
 * JSON, and the other is polled until it holds a usable answer or the time runs out. The client's
 * methods build the commands, share one exchange function and turn a timeout or an unwritable
 * command file into a JSON object with `success` false. Answers are not matched to commands, so
 * exchanges on the same two files must not overlap. A command-line tool prints the client's
 * results as text. The history export at the end works differently: it drops a file into `to_ea`
 * and waits for no answer.
 */
#include "bridge/legacy_commands.hpp"

#include <iostream>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "bridge/ea_files.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/mt5_discovery.hpp"
#include "core/trading_types.hpp"

namespace pelmora::bridge {

namespace {

// An answer file larger than this is not an answer of the legacy advisor.
constexpr std::uintmax_t kLegacyAnswerMaxBytes = 1 << 20;

// None means "nothing usable yet", whatever the cause, so the polling caller simply tries again. A
// file caught half written normally fails to parse and is read again on the next poll.
std::optional<Json> read_legacy_answer(const fs::path& rsp_file) {
  std::error_code ec;
  if (!fs::is_regular_file(rsp_file, ec)) return std::nullopt;
  std::uintmax_t size = fs::file_size(rsp_file, ec);
  // The size is checked before the read, so an oversized file is never loaded. The limit is
  // 1048576 bytes, and a file of exactly that size still passes.
  if (ec || size > kLegacyAnswerMaxBytes) return std::nullopt;
  auto text = base::read_text(rsp_file);
  if (!text) return std::nullopt;
  auto answer = base::parse_json(*text);
  // A missing or empty answer counts as no answer; so does anything but a map.
  if (!answer || !answer->is_object() || answer->empty()) return std::nullopt;
  return answer;
}

std::string legacy_utc_now() { return base::fmt_iso_utc(base::now()); }

// An answer without `success` counts as failed.
bool answer_succeeded(const Json& answer) {
  auto it = answer.find("success");
  return it != answer.end() && base::json_truthy(*it);
}

// "[HH:MM:SS] text", the time of day in UTC.
void legacy_log_line(std::ostream& out, const std::string& text) {
  out << "[" << base::fmt_utc(base::now(), "%H:%M:%S") << "] " << text << "\n";
}

std::string answer_text(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it == answer.end() ? std::string() : base::py_str(*it);
}

// Accepts a number sent as text too: both 12.5 and "12.5" give 12.5. A missing key, another type
// or text that is no number gives 0.
double answer_number(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return base::number_from_text(it->get<std::string>()).value_or(0.0);
  return 0.0;
}

}  // namespace

// Throws LegacyCommandError when the command cannot be written; returns none on a timeout or when
// the thread is stopping. With a timeout of 0 the command is still written, but no answer is read.
std::optional<Json> send_ea_command(const Json& cmd, const fs::path& cmd_file, const fs::path& rsp_file,
                                    double timeout, double poll_interval, bool create_folders) {
  std::error_code ec;
  if (create_folders) {
    if (cmd_file.has_parent_path()) fs::create_directories(cmd_file.parent_path(), ec);
    if (rsp_file.has_parent_path()) fs::create_directories(rsp_file.parent_path(), ec);
  }
  // Must come before the command is written: done afterwards, it could delete a quick answer, and
  // without it an earlier command's answer could be taken for this one's.
  fs::remove(rsp_file, ec);  // errors ignored: a stale answer that stays is read as the new one's absence below
  if (!base::write_text(cmd_file, base::dump_line(cmd)))
    throw LegacyCommandError("cannot write the command file " + cmd_file.string());
  const double start = base::monotonic();
  // Looks before it waits, so an answer already there returns at once. The time is tested only
  // between waits, so a call can outlast `timeout` by about one poll interval.
  while (base::monotonic() - start < timeout) {
    if (auto answer = read_legacy_answer(rsp_file)) return answer;
    if (bridge_wait(poll_interval)) break;  // this thread is stopping: as a timeout
  }
  return std::nullopt;
}

// ---- client ----

MT5Client::MT5Client(double timeout, fs::path files_dir) : timeout_(timeout), dir_(std::move(files_dir)) {
  if (dir_.empty()) dir_ = core::mt5_dir();
}

// Creates no folders: the client's folder is expected to exist.
std::optional<Json> MT5Client::exchange(const Json& cmd, double timeout) {
  return send_ea_command(cmd, dir_ / kLegacyCommandFile, dir_ / kLegacyAnswerFile, timeout, kLegacyPollS, false);
}

Json MT5Client::ping() {
  std::optional<Json> answer;
  try {
    // Uses a fixed 5 seconds, not the client's own timeout.
    answer = exchange(Json{{"action", "ping"}, {"ts", legacy_utc_now()}}, 5.0);
  } catch (const LegacyCommandError& e) {
    return Json{{"success", false}, {"message", e.what()}};
  }
  if (!answer) return Json{{"success", false}, {"message", "MT5 EA not responding"}};
  // Any usable answer shows that the advisor responds, so its own `success` is not consulted; a
  // missing or null message becomes "pong".
  auto it = answer->find("message");
  Json message = it != answer->end() && !it->is_null() ? *it : Json("pong");
  return Json{{"success", true}, {"message", message}};
}

// Both failure results carry an empty `positions` array, so a caller can loop over it without
// checking first. A real answer is passed on unchanged.
Json MT5Client::get_positions() {
  try {
    if (auto answer = exchange(Json{{"action", "positions"}}, timeout_)) return *answer;
  } catch (const LegacyCommandError& e) {
    return Json{{"success", false}, {"positions", Json::array()}, {"message", e.what()}};
  }
  return Json{{"success", false}, {"positions", Json::array()}};
}

Json MT5Client::get_account() {
  try {
    if (auto answer = exchange(Json{{"action", "account"}}, timeout_)) return *answer;
  } catch (const LegacyCommandError& e) {
    return Json{{"success", false}, {"message", e.what()}};
  }
  return Json{{"success", false}};
}

Json MT5Client::get_quote(const std::string& symbol) {
  try {
    if (auto answer = exchange(Json{{"action", "quote"}, {"symbol", symbol}}, timeout_)) return *answer;
  } catch (const LegacyCommandError& e) {
    return Json{{"success", false}, {"message", e.what()}};
  }
  return Json{{"success", false}};
}

// The three queries run one after another and a failed one does not stop the rest. With a silent
// advisor each waits its full timeout: at 10 s, about 30 s in all.
Json MT5Client::show_status() {
  Json status = Json::object();
  status["account"] = get_account();
  status["positions"] = get_positions();
  status["quote"] = get_quote("XAUUSD");
  return status;
}

// A timeout says only that no answer was read. The command file is not withdrawn, so the trade may
// still be carried out, and a caller should not resend blindly.
Json MT5Client::trade_answer(const Json& cmd) {
  std::optional<Json> answer;
  try {
    answer = exchange(cmd, timeout_);
  } catch (const LegacyCommandError& e) {
    return Json{{"success", false}, {"message", e.what()}};
  }
  if (!answer) return Json{{"success", false}, {"message", "MT5 EA timeout"}};
  Json out = *answer;
  // Callers can rely on `success` being present; an answer that leaves it out is reported as
  // failed.
  if (!out.contains("success")) out["success"] = false;
  return out;
}

Json MT5Client::buy(const std::string& symbol, double volume, double sl, double tp) {
  return trade_answer(Json{{"action", base::to_lower(to_text(Side::buy))},
                           {"symbol", symbol},
                           {"volume", volume},
                           {"sl", sl},
                           {"tp", tp},
                           {"ts", legacy_utc_now()}});
}

Json MT5Client::sell(const std::string& symbol, double volume, double sl, double tp) {
  return trade_answer(Json{{"action", base::to_lower(to_text(Side::sell))},
                           {"symbol", symbol},
                           {"volume", volume},
                           {"sl", sl},
                           {"tp", tp},
                           {"ts", legacy_utc_now()}});
}

Json MT5Client::close(long long ticket) {
  return trade_answer(
      Json{{"action", base::to_lower(to_text(Action::close))}, {"ticket", ticket}, {"ts", legacy_utc_now()}});
}

// ---- client tool ----

namespace {

void print_trade_result(std::ostream& out, const char* head, const Json& r) {
  legacy_log_line(out, std::string(head) + (answer_succeeded(r) ? "[OK] " : "[FAIL] ") + answer_text(r, "message"));
}

void print_status(std::ostream& out, MT5Client& client) {
  const Json status = client.show_status();
  // show_status sets these three keys even when a query fails, so the lookups on the const object
  // find them.
  const Json& account = status["account"];
  const Json& positions = status["positions"];
  const Json& quote = status["quote"];
  const std::string rule(40, '=');
  out << rule << "\n";
  out << "  MT5 Status (" << base::fmt_utc(base::now(), "%H:%M:%S") << ")\n";
  out << rule << "\n";
  if (answer_succeeded(account)) {
    out << "  Balance: $" << base::format_fixed(answer_number(account, "balance"), 2) << "\n";
    out << "  Equity:  $" << base::format_fixed(answer_number(account, "equity"), 2) << "\n";
    out << "  Profit:  $" << base::format_fixed(answer_number(account, "profit"), 2) << "\n";
  }
  if (answer_succeeded(quote))
    out << "  XAUUSD:  " << answer_text(quote, "bid") << " / " << answer_text(quote, "ask") << "\n";
  if (answer_succeeded(positions)) {
    auto it = positions.find("positions");
    if (it != positions.end() && it->is_array()) {
      for (const Json& p : *it) {
        if (!p.is_object()) continue;
        out << "  #" << answer_text(p, "ticket") << " " << answer_text(p, "symbol") << " " << answer_text(p, "type")
            << " v=" << answer_text(p, "volume") << " PnL=$" << base::format_fixed(answer_number(p, "pnl"), 2)
            << "\n";
      }
    }
  } else {
    out << "  Positions: none\n";
  }
  out << rule << "\n";
}

// The volume is the third argument, after the program name and the command: "buy" alone gives
// 0.01, "buy 0.05" gives 0.05, and text that is no number gives none.
std::optional<double> volume_argument(const std::vector<std::string>& args) {
  if (args.size() < 3) return 0.01;
  return base::number_from_text(args[2]);
}

}  // namespace

// Without a command it pings. The exit code is 2 for an invalid volume and 0 otherwise, so a
// failed trade shows only in the printed text.
int mt5_client_tool_run(const std::vector<std::string>& args, std::ostream& out, MT5Client& client) {
  std::string command = args.size() >= 2 ? base::to_lower(args[1]) : "ping";
  // The trading commands are the vocabulary's words in lower case.
  const std::optional<Side> side = side_from_text(command);
  if (command == "ping") {
    Json r = client.ping();
    legacy_log_line(out, std::string(answer_succeeded(r) ? "[OK] " : "[FAIL] ") + answer_text(r, "message"));
  } else if (command == "status") {
    print_status(out, client);
  } else if (side && is_entry_side(*side)) {
    auto volume = volume_argument(args);
    // Written as a negated comparison so that NaN is rejected along with zero and negatives. The
    // default of 0.01 passes, so `args[2]` exists whenever the message below uses it.
    if (!volume || !(*volume > 0)) {
      legacy_log_line(out, "[FAIL] invalid volume: " + args[2]);
      out.flush();
      return 2;
    }
    if (side == Side::buy) {
      print_trade_result(out, "[UP] BUY ", client.buy("XAUUSD", *volume));
    } else {
      print_trade_result(out, "[DOWN] SELL ", client.sell("XAUUSD", *volume));
    }
  } else if (action_from_text(command) == Action::close) {
    print_trade_result(out, "[END] CLOSE ", client.close_all());
  } else if (command == "quote") {
    out << base::dump_pretty(client.get_quote("XAUUSD"), 2) << "\n";
  } else {
    out << "Usage: mt5_client [ping|status|buy [volume]|sell [volume]|close|quote]\n";
  }
  out.flush();
  return 0;
}

int mt5_client_tool_main(const std::vector<std::string>& args) {
  MT5Client client;
  return mt5_client_tool_run(args, std::cout, client);
}

// ---- history-export trigger ----

fs::path trigger_ea_data_export(int days, std::ostream& out) {
  fs::path folder = core::terminal_bridge_dir() / "to_ea";
  std::error_code ec;
  // The error is not checked here, since a folder that could not be made shows up as a failed
  // write below, which throws.
  fs::create_directories(folder, ec);
  fs::path file = folder / ("cmd_export_" + std::to_string(base::now_epoch_s()) + ".json");
  // This stamp is local time, unlike the UTC `ts` of the client's commands.
  Json cmd{{"action", "EXPORT_HISTORY"}, {"days", days}, {"timestamp", base::fmt_local_iso(base::now())}};
  if (!base::write_text(file, base::dump_pretty(cmd, 2)))
    throw std::runtime_error("cannot write the history-export command " + file.string());
  out << "指令已下发: " << file.string() << "\n";
  out.flush();
  return file;
}

int trigger_ea_data_export_tool_main(const std::vector<std::string>& /*args*/) {
  trigger_ea_data_export(60, std::cout);
  return 0;
}

}  // namespace pelmora::bridge
