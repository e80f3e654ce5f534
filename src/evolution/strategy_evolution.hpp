#pragma once
// Anti-overfitting parameter evolution: the latest offline training
// statistics and the trading ledger give a short list of parameter change
// suggestions (rules EV001 to EV007), each behind guards against overfitting
// a short history (cool-down, minimum samples, walk-forward validation, a cap
// on the size of a step). Nothing is applied: the run writes reports in the
// logs folder and a model in the M2 role writes an approval analysis.
//
// Files (logs folder, each replaced atomically):
//   evolution_report_latest.json      the report (no top-level `_` members)
//   evolution_llm_report_latest.txt   the approval analysis
//   evolution_applied.json            the newest 20 review records (ASCII)
//   paper_mode.json                   one paper-mode record
//
// Only closed ledger rows are trades (an entry row is not); a ledger with a
// line that does not parse counts as empty. An unbounded figure never
// reaches a file as a bare infinity.
//
// The trend and range figures are read under `by_regime` keys "TRENDING" and
// "RANGING", while the offline training keys its trend regime "WEAK_TREND"
// and carries no `win_rate` or `trades` per regime: fed by it, EV002 and
// EV005 do not fire.

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::evolution {

struct OverfitGuards {
  double min_trades_to_disable_direction = 50;
  double min_days_to_disable_direction = 30;
  double min_trades_to_change_confidence = 20;
  double min_days_to_change_confidence = 15;
  double min_trades_to_change_sl = 30;
  double min_improvement_pct = 2.0;
  double max_confidence_change = 0.05;
  double max_lots_change = 0.05;
  double max_sl_atr_change = 0.3;
  double max_tp_atr_change = 0.3;
  double max_params_per_change = 2;
  double cooldown_days = 7;
  double paper_mode_days = 3;
  double paper_pass_winrate = 45;
};
// The defaults with the rules file's `overfit_guards` laid over them.
OverfitGuards overfit_guards(const Json& rules);

// The rules file `config/strategy_rules_v3.json` of the application folder.
Json evolution_rules();

Json normalize_offline_stats(const Json& payload);
Json load_offline_stats();
// The pnl of every closed ledger row in file order; empty when any line does
// not parse (with `keep_before_damaged`: the rows before the first such line).
std::vector<double> load_ledger_pnls(bool keep_before_damaged = false);
// The review records of `logs/evolution_applied.json` (a list; empty when
// missing or unreadable).
Json load_applied_records();

double evo_pct(double n, double d);
Json walkforward_validate(const std::vector<double>& trades, double baseline_wr, const OverfitGuards& g);
std::pair<bool, std::string> check_min_requirements(const std::string& action, double trades, double days,
                                                    const OverfitGuards& g);
std::pair<bool, std::string> check_conservative_change(const std::string& action, const Json& current,
                                                       const Json& proposed, const OverfitGuards& g);
// True when the parameter may change (no recorded change within the
// cool-down); prints the cool-down line otherwise.
bool check_cooldown(const std::string& param, const Json& applied_records, const OverfitGuards& g, std::ostream& out);

// The report in memory (with `_applied_record`). `rules` and
// `applied_records` as read from their files.
Json generate_evolution_report(const Json& offline, const std::vector<double>& real_trades, const Json& rules,
                               const Json& applied_records, std::ostream& out);
// Appends one review record to `evolution_applied.json` (newest 20 kept).
Json apply_suggestions(const Json& report, std::ostream& out);
Json apply_with_paper_mode(Json suggestion, const OverfitGuards& g, std::ostream& out);

// The model call of the approval analysis (tests install a fake; empty
// restores the gateway's role-routed call).
struct EvolutionModelReply {
  std::string content, model;
  bool degraded = false;
  std::string degraded_reason;
};
using EvolutionModelCall =
    std::function<EvolutionModelReply(const std::string& system_prompt, const std::string& user_prompt)>;
void set_evolution_model_call(EvolutionModelCall call);
std::string evolution_user_prompt(const Json& report);
Json call_approval_analysis(const Json& report, std::ostream& out);

// The full run and the analysis alone; exit codes.
int strategy_evolution_main(std::ostream& out);
int run_analyze_only(std::ostream& out);
// The tool: `--analyze-only` selects the analysis alone.
int strategy_evolution_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::evolution
