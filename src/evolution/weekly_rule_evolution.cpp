/*
 * Reads recent ledger rows, derives suggestions from them by fixed thresholds and can merge the
 * high-priority ones into the strategy rules. The loaders filter rows by time, analyze computes
 * purely in memory, and apply_suggestions does the locked file work; run_evolution chains the
 * three. The suggestion map is the contract between the steps: its priority decides whether it is
 * applied, its field selects the rule to change. The tool entry point prints either the bare
 * analysis or the report of an applied run.
 */
#include "evolution/weekly_rule_evolution.hpp"

#include <cmath>
#include <iostream>
#include <map>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotEnoughData = "无足够数据进行分析";
// The same 0.68 stands as a literal in default_rules and in the confidence suggestion's current
// value, so a change here must be carried to both.
constexpr double kMinConfidence = 0.68;

std::string whole_percent(double x) { return base::format_fixed(x * 100.0, 0) + "%"; }

// The fallback also covers values that are no number or not finite; a single NaN would otherwise
// spread through every sum in analyze.
double num(const Json& row, std::string_view key, double fallback = 0.0) {
  const Json* v = base::json_find_set(row, key);
  if (!v) return fallback;
  auto n = base::json_to_number(*v, false);
  return n && std::isfinite(*n) ? *n : fallback;
}

// Strict on type: a 1 or a "true" text counts as false.
bool flag(const Json& row, std::string_view key) {
  const Json* v = base::json_find(row, key);
  return v && v->is_boolean() && v->get<bool>();
}

// True when an ISO time text carries a zone: a trailing Z or an offset
// after the time of day.
bool has_offset(const std::string& ts) {
  // The sign search starts at the time separator, because the hyphens of the date would otherwise
  // pass for an offset. In a text ending in T10:00:00+08:00 the search skips the date and finds
  // the plus.
  const auto t = ts.find('T') != std::string::npos ? ts.find('T') : ts.find(' ');
  if (t == std::string::npos) return false;
  if (!ts.empty() && (ts.back() == 'Z' || ts.back() == 'z')) return true;
  return ts.find_first_of("+-", t) != std::string::npos;
}

// Callers of apply_suggestions get a rule changed only for priority "high" and a field that one of
// its branches knows; other suggestions just appear in the output.
Json suggestion(const char* type, const char* priority, const std::string& field, Json current, Json suggested,
                const std::string& reason) {
  return Json{{"type", type},          {"priority", priority},   {"field", field},
              {"current", current},    {"suggested", suggested}, {"reason", reason}};
}

// The map under `key` of `parent`, created when missing; RulesError when the
// key holds something else.
Json& section(Json& parent, const std::string& key) {
  // Indexing a map with a missing key inserts null, so an absent key and an explicit null both
  // become an empty map. The result refers into parent, so assignments through it change the rules
  // being edited.
  Json& s = parent[key];
  if (s.is_null()) s = Json::object();
  if (!s.is_object()) throw RulesError("the rules' '" + key + "' is not a map");
  return s;
}

}  // namespace

StrategyEvolution::StrategyEvolution(const fs::path& root) : logs_(root / "logs"), config_(root / "config") {
  std::error_code ec;
  // The error_code overloads keep a folder that cannot be created from throwing out of the
  // constructor.
  fs::create_directories(logs_, ec);
  fs::create_directories(config_ / "backups", ec);
}

// Rows come back in file order, which the losing-streak count in analyze relies on. The window is
// a span of 24-hour blocks, not calendar days: 7 means the last 168 hours, with a row exactly on
// the cutoff kept.
std::vector<Json> StrategyEvolution::load_window(const fs::path& path, int days) const {
  std::vector<Json> out;
  const auto since = base::now() - std::chrono::hours(24) * days;
  for (Json& row : base::read_ndjson(path)) {
    if (!row.is_object()) continue;
    const Json* ts = base::json_find(row, "ts");
    if (!ts || !ts->is_string()) continue;
    const std::string text = ts->get<std::string>();
    // A time without a zone cannot be placed against the cutoff, so this test comes before
    // parsing.
    if (!has_offset(text)) continue;
    auto at = base::parse_iso(text);
    if (!at || *at < since) continue;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<Json> StrategyEvolution::load_trading_ledger(int days) const {
  return load_window(logs_ / "trading_ledger.ndjson", days);
}
std::vector<Json> StrategyEvolution::load_signal_ledger(int days) const {
  return load_window(logs_ / "signal_ledger.ndjson", days);
}
std::vector<Json> StrategyEvolution::load_risk_events(int days) const {
  return load_window(logs_ / "risk_events.ndjson", days);
}

// Holds no regime_settings map; apply_suggestions creates it when it first switches a regime.
Json StrategyEvolution::default_rules() {
  return Json{{"trend", {{"ema_confluence_weight", 0.75}, {"min_adx", 25}, {"rsi_overbought", 70}, {"rsi_oversold", 30}}},
              {"range", {{"bb_std_dev", 2.0}, {"rsi_oversold", 35}, {"rsi_overbought", 65}}},
              {"exit", {{"tp_coverage_exit", 0.85}, {"momentum_divergence_conf", 0.8}, {"partial_close_threshold", 0.7}}},
              {"risk", {{"max_consecutive_losses", 4}, {"max_daily_trades", 10}, {"min_confidence", 0.68}}}};
}

Json StrategyEvolution::load_strategy_config() const {
  std::error_code ec;
  if (!fs::exists(rules_path(), ec)) return default_rules();
  auto read = base::read_bounded_json(rules_path());
  // A file that exists but cannot be read must not fall back to the built-in rules, since
  // apply_suggestions would then write those over the user's settings.
  if (!read.value) throw RulesError("cannot read " + rules_path().string() + ": " + read.error);
  if (!read.value->is_object()) throw RulesError(rules_path().string() + " is not a map");
  return *read.value;
}

Json StrategyEvolution::analyze(const std::vector<Json>& trades, const std::vector<Json>& signals,
                                const std::vector<Json>& /*risk_events*/) {
  // Returning here also protects the divisions by n below. The summary is a text in this case and
  // a map otherwise, and print_evolution_report tells the two apart by type.
  if (trades.empty()) return Json{{"summary", kNotEnoughData}, {"suggestions", Json::array()}};
  const double n = static_cast<double>(trades.size());
  double win_sum = 0, loss_sum = 0;
  int wins = 0, losses = 0, tp = 0, sl = 0;
  for (const Json& t : trades) {
    const double p = num(t, "pnl");
    // A zero or missing pnl counts as a loss of size 0. For pnl 10, 0 and -4 that makes one win
    // and two losses, an average loss of 2 and a profit_factor of 5.
    if (p > 0) {
      ++wins;
      win_sum += p;
    } else {
      ++losses;
      loss_sum += p;
    }
    if (flag(t, "tp_hit")) ++tp;
    if (flag(t, "sl_hit")) ++sl;
  }
  const double win_rate = wins / n;
  // Without wins or without losses the average is taken as 1.0, and the 0.01 floor avoids dividing
  // by zero when all losses are 0. The factor compares averages, not totals: wins of 10, 20 and 30
  // against one loss of 10 give 2, not 6.
  const double avg_win = wins ? win_sum / wins : 1.0;
  const double avg_loss = losses ? std::fabs(loss_sum) / losses : 1.0;
  const double profit_factor = avg_win / std::max(avg_loss, 0.01);
  const double tp_rate = tp / n, sl_rate = sl / n;

  Json s = Json::array();
  // Both bounds are strict, so rates of exactly 0.3 or 0.8 suggest nothing. Two hits in ten trades
  // give 0.2 and a high-priority cut to 0.75, which can be applied; the raise to 0.9 is medium and
  // stays a proposal.
  if (tp_rate < 0.3)
    s.push_back(suggestion("EXIT_OPTIMIZE", "high", "exit.tp_coverage_exit", 0.85, 0.75,
                           "TP命中率仅" + whole_percent(tp_rate) + "，建议降低TP目标（85%→75%），让利润更早落袋"));
  if (tp_rate > 0.8)
    s.push_back(suggestion("EXIT_OPTIMIZE", "medium", "exit.tp_coverage_exit", 0.85, 0.9,
                           "TP命中率" + whole_percent(tp_rate) + "，TP设置保守，可以适当拉远TP追求更大利润"));
  int overbought = 0, low_confidence = 0;
  for (const Json& sig : signals) {
    // The fallbacks 50 and 1.0 lie on the harmless side of both tests, so a signal without an RSI
    // or a confidence is not counted. Low confidence matters only for signals that were filled.
    if (num(base::json_map_at(sig, "indicators"), "rsi14", 50.0) > 65) ++overbought;
    if (num(sig, "confidence", 1.0) < kMinConfidence &&
        base::json_str(sig, "result") == core::to_text(core::ReportStatus::filled))
      ++low_confidence;
  }
  if (overbought > 3)
    s.push_back(suggestion("ENTRY_OPTIMIZE", "medium", "range.rsi_overbought", 65, 70,
                           "RSI超买区间(>65)入场" + std::to_string(overbought) + "次，建议提高到70减少假信号"));
  if (low_confidence > 2)
    s.push_back(suggestion("CONFIDENCE_ADJUST", "medium", "risk.min_confidence", 0.68, 0.72,
                           std::to_string(low_confidence) + "次低置信度信号被批准后亏损，建议提高最低置信度门槛"));
  int run = 0, longest = 0;
  for (const Json& t : trades) {
    // A trade with zero pnl ends the streak although it was counted among the losses above: -1,
    // -2, 0, -3 gives four losses but a longest run of 2.
    run = num(t, "pnl") < 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // At least one win is required, so a window made up entirely of losses does not produce this
  // suggestion.
  if (losses > 2 && wins >= 1 && longest >= 3)
    s.push_back(suggestion("RISK_TIGHTEN", "high", "risk.max_consecutive_losses", 4, 3,
                           "出现" + std::to_string(longest) + "连亏，建议降低连亏上限触发Kill Switch"));
  double sl_sum = 0;
  int sl_count = 0;
  // Trades without a positive sl stay out of the average instead of pulling it down: 60, 120 and a
  // missing value average 90 over two trades, which is above 80.
  for (const Json& t : trades)
    if (num(t, "sl") > 0) {
      sl_sum += num(t, "sl");
      ++sl_count;
    }
  if (sl_count > 0 && sl_sum / sl_count > 80)
    s.push_back(suggestion("SL_OPTIMIZE", "medium", "trend.sl_atr_multiplier", 1.5, 1.2,
                           "平均止损距离" + base::format_fixed(sl_sum / sl_count, 0) + "点过大，建议收紧止损（1.5→1.2倍ATR）"));

  // The vector keeps the regimes in order of first appearance, since the std::map sorts by name;
  // the suggestions below follow that order.
  std::vector<std::string> regimes;
  std::map<std::string, std::pair<int, int>> per_regime;  // trades, wins
  for (const Json& t : trades) {
    const std::string regime = base::json_text_or(t, "regime", "UNKNOWN");
    if (!per_regime.count(regime)) regimes.push_back(regime);
    auto& [count, won] = per_regime[regime];
    ++count;
    if (num(t, "pnl") > 0) ++won;
  }
  Json performance = Json::object();
  for (const auto& regime : regimes) {
    const auto [count, won] = per_regime[regime];
    const double share = static_cast<double>(won) / count;
    performance[regime] = Json{{"trades", count}, {"win_rate", base::round_half_even(share, 3)}};
    // The count test keeps a single losing trade from disabling a regime. One win in four trades
    // gives 0.25 and a suggestion; three in ten gives 0.3 and none. The unrounded share is
    // compared.
    if (count >= 2 && share < 0.3)
      s.push_back(suggestion("REGIME_DISABLE", "high", "regime." + regime + ".enabled", true, false,
                             regime + "模式胜率仅" + whole_percent(share) + "，建议暂时禁用"));
  }
  double total = 0;
  for (const Json& t : trades) total += num(t, "pnl");
  // Rounding happens here, after the decisions, so it cannot tip a threshold. The 7 is fixed and
  // matches the loaders' default window; rows loaded for another span would still be labelled 7
  // days.
  Json summary{{"period_days", 7},
               {"total_trades", trades.size()},
               {"win_rate", base::round_half_even(win_rate, 3)},
               {"total_pnl", base::round_half_even(total, 2)},
               {"profit_factor", base::round_half_even(profit_factor, 2)},
               {"tp_rate", base::round_half_even(tp_rate, 3)},
               {"sl_rate", base::round_half_even(sl_rate, 3)},
               {"avg_win", base::round_half_even(avg_win, 2)},
               {"avg_loss", base::round_half_even(avg_loss, 2)}};
  return Json{{"summary", summary}, {"suggestions", s}, {"regime_performance", performance}};
}

// Edits the rules in memory and writes after the loop, so an exception raised by a suggestion
// leaves the files as they were.
std::vector<std::string> StrategyEvolution::apply_suggestions(const Json& suggestions) const {
  // The rules file's companion lock, held across read, change and write.
  base::FileLock lock(base::companion_lock_path(rules_path()), {.blocking = false, .timeout = 30.0});
  Json rules = load_strategy_config();
  Json last_changes = Json::array();
  std::vector<std::string> texts;
  const auto changed = [](const Json& s, const char* label) {
    return std::string(label) + ": " + base::py_str(base::json_at(s, "current")) + "→" +
           base::py_str(base::json_at(s, "suggested"));
  };
  for (const Json& s : suggestions) {
    // Filters by priority itself, so a caller may pass the full suggestion list of analyze.
    if (!s.is_object() || base::json_str(s, "priority") != "high") continue;
    const std::string field = base::json_str(s, "field");
    const Json& value = base::json_at(s, "suggested");
    if (field == "exit.tp_coverage_exit") {
      section(rules, "exit")["tp_coverage_exit"] = value;
      texts.push_back(changed(s, "TP早退阈值"));
    } else if (field == "risk.min_confidence") {
      section(rules, "risk")["min_confidence"] = value;
      texts.push_back(changed(s, "最低置信度"));
    } else if (field == "risk.max_consecutive_losses") {
      // Stored as a whole number: 3.0 becomes 3, and a fraction is cut toward zero.
      section(rules, "risk")["max_consecutive_losses"] = static_cast<long long>(num(s, "suggested"));
      texts.push_back(changed(s, "连亏上限"));
    } else if (field == "exit.partial_close_threshold") {
      section(rules, "exit")["partial_close_threshold"] = value;
      texts.push_back(changed(s, "部分平仓阈值"));
    } else if (field.find("regime.") != std::string::npos) {
      // The second dot-separated part names the regime: regime.TREND.enabled sets
      // regime_settings.TREND.enabled.
      const auto parts = base::split(field, '.');
      const std::string regime = parts.size() > 1 ? parts[1] : "";
      section(section(rules, "regime_settings"), regime)["enabled"] = value;
      texts.push_back((value.is_boolean() && !value.get<bool>() ? "禁用" : "启用") + regime + "模式");
    }
    last_changes.push_back(Json{{"field", field},
                                {"old", base::json_at(s, "current")},
                                {"new", value},
                                {"reason", base::json_at(s, "reason")}});
  }
  // With no recognised change nothing is written: no rules, no copy, no log line, and the previous
  // _last_changes stays.
  if (texts.empty()) return texts;
  // Replaces the record of the previous run; the log file is where the entries accumulate.
  rules["_last_changes"] = last_changes;
  const std::string text = base::dump_pretty(rules, 2, true);
  // The copy receives the new text, not the earlier content of the rules file. Its name is precise
  // to the minute, so two runs within one minute share a file.
  const fs::path copy = backups_dir() / ("strategy_" + base::fmt_utc(base::now(), "%Y%m%d_%H%M") + ".json");
  std::error_code ec;
  // When the rules file is missing, the edited built-in rules go to the copy alone. The rules are
  // written first, so a failure there throws before the copy or the log can record a change that
  // did not land.
  if (fs::exists(rules_path(), ec) && !base::atomic_write_text(rules_path(), text))
    throw RulesError("cannot write " + rules_path().string());
  if (!base::atomic_write_text(copy, text)) throw RulesError("cannot write " + copy.string());
  base::append_ndjson(log_path(), Json{{"ts", base::fmt_iso_utc(base::now())},
                                       {"reason", base::join(texts, "; ")},
                                       {"changes", last_changes}});
  return texts;
}

Json StrategyEvolution::run_evolution() const {
  const Json analysis = analyze(load_trading_ledger(), load_signal_ledger(), load_risk_events());
  Json high = Json::array();
  // This const lookup needs the key to exist, so analyze must set suggestions on both of its
  // return paths, even when there are no trades.
  for (const Json& s : analysis["suggestions"])
    if (base::json_str(s, "priority") == "high") high.push_back(s);
  Json applied = Json::array();
  for (const auto& t : apply_suggestions(high)) applied.push_back(t);
  return Json{{"analysis", analysis}, {"applied_changes", applied}, {"timestamp", base::fmt_iso_utc(base::now())}};
}

void print_evolution_report(const Json& result, std::ostream& out) {
  const Json& analysis = base::json_at(result, "analysis");
  const Json& summary = base::json_at(analysis, "summary");
  out << "=== 策略进化报告 ===\n分析周期: 最近7天\n";
  // A map passed here must hold total_trades and profit_factor, which are read by const indexing;
  // the figures read through num fall back to 0 instead.
  if (summary.is_object()) {
    out << "总交易: " << base::json_text(summary["total_trades"]) << " | 胜率: " << whole_percent(num(summary, "win_rate"))
        << " | 总Pnl: $" << base::format_fixed(num(summary, "total_pnl"), 2) << "\n";
    out << "TP命中率: " << whole_percent(num(summary, "tp_rate")) << " | SL触发率: " << whole_percent(num(summary, "sl_rate")) << "\n";
    out << "盈亏比: " << base::py_str(summary["profit_factor"]) << "\n";
  } else {
    out << base::json_text(summary) << "\n";
  }
  const Json& suggestions = base::json_at(analysis, "suggestions");
  out << "\n建议数量: " << (suggestions.is_array() ? suggestions.size() : 0) << "\n";
  if (suggestions.is_array())
    for (const Json& s : suggestions)
      out << "  [" << base::json_str(s, "priority") << "] " << base::json_str(s, "field") << ": "
          << base::py_str(base::json_at(s, "current")) << "→" << base::py_str(base::json_at(s, "suggested")) << " | "
          << base::json_str(s, "reason") << "\n";
  out << "\n";
  // These are the texts from apply_suggestions, so the count can be smaller than the number of
  // suggestions listed above.
  const Json& applied = base::json_at(result, "applied_changes");
  if (applied.is_array() && !applied.empty()) {
    out << "已自动应用 " << applied.size() << " 项高优先级变更:\n";
    for (const Json& t : applied) out << "  [OK] " << base::json_text(t) << "\n";
  } else {
    out << "无高优先级变更需要自动应用\n";
  }
}

int weekly_rule_evolution_tool_main(const std::vector<std::string>& args) {
  try {
    StrategyEvolution evo(core::frozen_path::app_root());
    // The element before the flag is skipped as the program or tool name. Without --apply in
    // second place the rules, copy and log stay untouched, though the constructor still creates
    // its folders.
    if (args.size() > 1 && args[1] == "--apply") {
      print_evolution_report(evo.run_evolution(), std::cout);
      return 0;
    }
    const Json analysis =
        StrategyEvolution::analyze(evo.load_trading_ledger(), evo.load_signal_ledger(), evo.load_risk_events());
    std::cout << base::dump_pretty(analysis, 2) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "weekly_rule_evolution: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pelmora::evolution
