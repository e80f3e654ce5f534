#pragma once
// Weekly ledger-driven tuning of the baseline strategy rules
// (`config/strategy_rules_v3.json`): seven fixed rules over the last seven
// days of the trading and signal ledgers give suggestions; applying writes
// the high-priority ones into the rules file (only when it exists), a
// timestamped copy `config/backups/strategy_<YYYYMMDD_HHMM>.json` (UTC) and
// one line of `logs/strategy_evolution_log.jsonl`.
//
// The rules file's read, change and write hold its companion lock
// (`config/strategy_rules_v3.json.lock`, the one the dashboard's and the
// updater's writers of the file take), waiting at most 30 s for it (then
// LockTimeout and nothing is written); the rules and the copy are replaced
// atomically. Ledger rows whose `ts` is missing, malformed or without a
// time-zone offset are outside the window. A damaged rules file is an error
// (RulesError) and nothing is written.

#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::evolution {

class RulesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StrategyEvolution {
 public:
  // Folders under `root`: logs/, config/ and config/backups/ (created).
  explicit StrategyEvolution(const std::filesystem::path& root);

  std::vector<Json> load_trading_ledger(int days = 7) const;
  std::vector<Json> load_signal_ledger(int days = 7) const;
  std::vector<Json> load_risk_events(int days = 7) const;
  // The rules file, or the built-in rules when it is missing. Throws RulesError.
  Json load_strategy_config() const;
  // The built-in rules.
  static Json default_rules();

  static Json analyze(const std::vector<Json>& trades, const std::vector<Json>& signals,
                      const std::vector<Json>& risk_events);
  // Applies the high-priority suggestions; the applied change texts.
  std::vector<std::string> apply_suggestions(const Json& suggestions) const;
  // {analysis, applied_changes, timestamp}.
  Json run_evolution() const;

  std::filesystem::path rules_path() const { return config_ / "strategy_rules_v3.json"; }
  std::filesystem::path backups_dir() const { return config_ / "backups"; }
  std::filesystem::path log_path() const { return logs_ / "strategy_evolution_log.jsonl"; }

 private:
  std::vector<Json> load_window(const std::filesystem::path& path, int days) const;

  std::filesystem::path logs_;
  std::filesystem::path config_;
};

// The `weekly_rule_evolution` tool: `--apply` runs and reports, otherwise the
// analysis is printed as JSON.
int weekly_rule_evolution_tool_main(const std::vector<std::string>& args);
void print_evolution_report(const Json& result, std::ostream& out);

}  // namespace pelmora::evolution
