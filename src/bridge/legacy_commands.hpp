#pragma once
// The legacy single-file command protocol: before the per-request bridge
// folder, the engine spoke to the legacy advisor (`MT5TradeServer`) through
// one command file `mt5_cmd.json` and one answer file `mt5_rsp.json` in the
// terminal files folder, one exchange at a time and without a lock (two
// writers at once overwrite each other). Here: the exchange routine, the
// command-line client `MT5Client` (tool `mt5_client`) and the trigger that
// files a history-export command (tool `trigger_ea_data_export`).
//
// The answer file is written by a program outside the engine: an answer is
// taken only when it parses as a non-empty JSON map of bounded size; anything
// else is read again at the next poll until the time limit.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

inline constexpr const char* kLegacyCommandFile = "mt5_cmd.json";
inline constexpr const char* kLegacyAnswerFile = "mt5_rsp.json";
inline constexpr double kLegacyTimeoutS = 15.0;
inline constexpr double kLegacyPollS = 0.2;

// The command file could not be written; the exchange did not start.
class LegacyCommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One exchange: (with `create_folders`) creates both files' folders, deletes
// an old answer (errors ignored), writes the command as one line of JSON
// (non-ASCII kept) and polls for the answer every `poll_interval` seconds
// (each pause is a bridge wait, see ea_files.hpp). The answer map, or absent
// after `timeout` seconds; the answer file stays until the next exchange
// deletes it. Throws LegacyCommandError when the command cannot be written.
std::optional<Json> send_ea_command(const Json& cmd, const fs::path& cmd_file, const fs::path& rsp_file,
                                    double timeout = kLegacyTimeoutS, double poll_interval = kLegacyPollS,
                                    bool create_folders = true);

// The command-line client of the legacy advisor. Every call is one exchange
// with the client's time limit (5 s for ping) and creates no folder.
class MT5Client {
 public:
  // Files in `files_dir`; empty means the data layer's terminal files folder.
  explicit MT5Client(double timeout = kLegacyTimeoutS, fs::path files_dir = {});

  // {success true, message (the answer's, default "pong")} or
  // {success false, message "MT5 EA not responding"}.
  Json ping();
  // The answer, else {success false, positions []}.
  Json get_positions();
  // The answer, else {success false}.
  Json get_account();
  Json get_quote(const std::string& symbol = "XAUUSD");
  // {account, positions, quote}: the three answers above (quote of XAUUSD).
  Json show_status();
  // The answer (with success false when it lacks `success`), else
  // {success false, message "MT5 EA timeout"}.
  Json buy(const std::string& symbol = "XAUUSD", double volume = 0.01, double sl = 0, double tp = 0);
  Json sell(const std::string& symbol = "XAUUSD", double volume = 0.01, double sl = 0, double tp = 0);
  // Ticket 0 closes every position.
  Json close(long long ticket = 0);
  Json close_all() { return close(0); }

  const fs::path& files_dir() const { return dir_; }

 private:
  std::optional<Json> exchange(const Json& cmd, double timeout);
  Json trade_answer(const Json& cmd);

  double timeout_;
  fs::path dir_;
};

// Tool `mt5_client`: first argument (any case) none or `ping`, `status`,
// `buy [volume]`, `sell [volume]`, `close` (closes all), `quote`; anything
// else prints the usage line. args[0] is the tool's path. Exit code 0.
int mt5_client_tool_main(const std::vector<std::string>& args);
int mt5_client_tool_run(const std::vector<std::string>& args, std::ostream& out, MT5Client& client);

// Files `<code root>/bridge/to_ea/cmd_export_<epoch s>.json` holding
// {action "EXPORT_HISTORY", days, timestamp (local time, no zone)}, creating
// the folder, and prints "指令已下发: <file>". The file lies in the code
// tree and is not a `.request.json` file. Returns the file written; throws
// std::runtime_error when it cannot be written.
fs::path trigger_ea_data_export(int days, std::ostream& out);

// Tool `trigger_ea_data_export`: files the command for 60 days.
int trigger_ea_data_export_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::bridge
