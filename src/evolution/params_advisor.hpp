#pragma once
// The rule-based parameter adviser: eight fixed rules (P01 to P08) over the
// parallel analysis report, thresholds from the baseline rules file, and the
// suggestion file `params_suggestion.json` written with the same text to the
// storage root's `config/` and `logs/`. Every suggestion is a proposal
// (`auto_apply` false); the parameter flow puts one into effect on approval.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "base/json.hpp"

namespace pelmora::evolution {

struct AdviserThresholds {
  double base_confidence = 0.68;
  double ranging_confidence = 0.75;
  double confidence_loss3 = 0.78;
  double confidence_loss4 = 0.82;
  double max_lots = 0.2;
  double sim_stage_max = 0.1;
  double loss_rate_max_lots = 0.05;
  double consecutive_loss_halve = 3;
  double max_consecutive_losses = 4;
  double spread_kill = 70;
  double sl_normal = 1.5;
  double sl_wide_spread = 1.8;
  double tp_base = 2.0;
  double tp_london = 2.4;
  double tp_new_york = 4.0;
  bool bb_upper_block = true;
  bool bb_lower_block = true;
  double rsi_long_block_trending = 70;
  double rsi_short_block_trending = 30;
  double rsi_long_block_ranging = 70;
  double rsi_short_block_ranging = 30;
  double trend_adx_threshold = 25;
  std::string trend_mode_short_filter = "ALLOW";
};
// From the baseline rules map (non-maps and missing keys give the defaults).
AdviserThresholds adviser_thresholds(const Json& rules);

// The eight rule names listed in every suggestion file.
Json adviser_rule_names();

// The de-duplicated suggestion entries of an analysis report's `results`.
Json advise(const Json& results, const AdviserThresholds& t);

// The suggestion report of the analysis report at `report_path`, or absent
// when that report is missing, damaged or has no `results`.
std::optional<Json> generate_suggestions(const std::filesystem::path& report_path, const AdviserThresholds& t);

// The analysis report's path: <logs>/parallel_analysis_latest.json.
std::filesystem::path analysis_report_path();

// Reads the report and the rules, writes the suggestion to both folders and
// prints the summary; 1 without a usable report (nothing written).
int params_advisor_main(std::ostream& out);

}  // namespace pelmora::evolution
