/*
 * Gathers evidence on a strategy from the trading ledger and the arena state, judges it against
 * configured limits, and lowers its trust level on request. evaluate only reports; downgrade and
 * retire do not consult it and act through change_level, which updates the manifest, the journal,
 * the in-memory log and the retired list. The level is read from the manifest again for each call,
 * while retired_ is loaded once by the constructor and written back whole.
 */
#include "authoring/strategy_retirement.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <optional>

#include "authoring/code_generator.hpp"
#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "strategy/plugin_files.hpp"

namespace pelmora::authoring {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRetired = "retired";

// The id becomes part of a file name, so callers check id_forms_paths first.
fs::path manifest_path(const std::string& id) {
  return core::get_project_dir() / "strategies" / (id + ".manifest.json");
}
fs::path retired_path() { return core::get_logs_dir() / "retired_strategies.json"; }
fs::path journal_path() { return core::get_logs_dir() / "retirement_downgrades.ndjson"; }

base::JsonLimits line_limits() {
  base::JsonLimits l;
  l.max_bytes = std::size_t{1} << 20;
  return l;
}

// A missing, null or unreadable pnl counts as 0.0, which gather treats as not a win: it lowers the
// win rate and lengthens the losing streak.
double pnl_of(const Json& row) {
  const Json* v = base::json_find(row, "pnl");
  if (!v || v->is_null()) return 0.0;
  return base::json_to_number(*v, false).value_or(0.0);
}

std::string time_text(const Json& row) {
  const std::string t = base::json_text_or(row, "timestamp");
  return t.empty() ? base::json_text_or(row, "ts") : t;
}

// Whole days from a row's time to now; 0 when the time is absent or unreadable.
long long days_since(const std::string& text) {
  if (text.empty()) return 0;
  const auto t = base::parse_iso(text, false);
  if (!t) return 0;
  const double secs = base::to_epoch(base::now()) - base::to_epoch(*t);
  return static_cast<long long>(std::floor(secs / 86400.0));
}

std::string number_text(double x) { return base::shortest_repr(x); }

struct Evidence {
  long long total = 0;
  double win_rate = 0.0;
  double drawdown = 0.0;
  long long streak = 0;
  long long days = 0;
  long long arena = 0;
};

// Rows come back in ledger order, which the drawdown relies on. A ledger that cannot be opened
// gives no rows.
std::vector<Json> live_rows(const std::string& id) {
  std::vector<Json> rows;
  std::ifstream in(core::trading_ledger_path());
  std::string line;
  while (std::getline(in, line)) {
    if (base::trim(line).empty()) continue;
    base::BoundedJson row = base::parse_bounded_json(line, line_limits());
    if (!row.value || !row.value->is_object()) break;  // the rows before a damaged line count
    const Json& r = *row.value;
    if (base::json_text_or(r, "strategy_id") != id) continue;
    std::string mode = base::json_text_or(r, "mode");
    if (mode.empty()) mode = base::json_text_or(r, "trade_type");
    if (mode == "live") rows.push_back(r);
  }
  return rows;
}

long long arena_streak(const std::string& id) {
  base::JsonLimits l;
  l.max_bytes = std::size_t{8} << 20;
  const base::BoundedJson doc = base::read_bounded_json(core::get_logs_dir() / "arena_state.json", l);
  if (!doc.value || !doc.value->is_object()) return 0;
  const Json* standings = base::json_find(*doc.value, "standings");
  if (!standings || !standings->is_object()) return 0;
  const Json* entry = base::json_find(*standings, id);
  if (!entry || !entry->is_object()) return 0;
  const Json* streak = base::json_find(*entry, "bottom_streak");
  if (!streak) return 0;
  const auto n = base::json_to_number(*streak, false);
  // The range check comes before the cast, since converting a NaN or an out-of-range double to an
  // integer is undefined behaviour.
  if (!n || !std::isfinite(*n) || std::fabs(*n) > 1e9) return 0;
  return static_cast<long long>(*n);
}

Evidence gather(const std::string& id) {
  Evidence e;
  const std::vector<Json> rows = live_rows(id);
  e.total = static_cast<long long>(rows.size());
  if (!rows.empty()) {
    long long wins = 0;
    double sum = 0.0, peak = 0.0, worst = 0.0;
    for (const Json& r : rows) {
      const double p = pnl_of(r);
      if (p > 0) ++wins;
      sum += p;
      // Drawdown compares the running profit with its highest point so far. Rows of +100, -30, +50
      // and -60 give sums 100, 70, 120 and 60, so the worst drop is (120 - 60) / 120 = 50%. Until
      // the sum has been above zero there is no peak to divide by, and no drawdown is recorded.
      peak = std::max(peak, sum);
      if (peak > 0) worst = std::max(worst, (peak - sum) / peak * 100.0);
    }
    e.win_rate = static_cast<double>(wins) / static_cast<double>(rows.size()) * 100.0;
    e.drawdown = base::round_half_even(worst, 2);
    // These pointers refer into rows, which must not change while they are in use.
    std::vector<const Json*> newest(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) newest[i] = &rows[i];
    // Newest first, comparing times as text: this is time order only while the rows share one
    // timestamp format and zone. Rows with no time sort last.
    std::stable_sort(newest.begin(), newest.end(),
                     [](const Json* a, const Json* b) { return time_text(*a) > time_text(*b); });
    for (const Json* r : newest) {
      if (pnl_of(*r) > 0) break;
      ++e.streak;
    }
    const Json* last_win = nullptr;
    for (const Json* r : newest)
      if (pnl_of(*r) > 0) {
        last_win = r;
        break;
      }
    // Without a win the days are counted from the last sorted row, the oldest.
    e.days = days_since(time_text(last_win ? *last_win : *newest.back()));
  }
  e.arena = arena_streak(id);
  return e;
}

}  // namespace

// One call moves one step: "live_full" gives "live_reduced", "paper" gives "retired", and
// "retired" stays. "sandbox" is not on the path and gives "retired".
std::string retirement_step_down(const std::string& level) {
  static const std::vector<std::string> path = {"proven", "live_full", "live_reduced", "paper", kRetired};
  auto it = std::find(path.begin(), path.end(), level);
  if (it != path.end()) return it + 1 == path.end() ? *it : *(it + 1);
  // Off the path: an executable level steps to paper; a level below paper
  // (or one this engine does not know) is retired, never lifted to paper.
  if (level == "full" || level == "canary" || level == "builtin") return "paper";
  return kRetired;
}

AutonomousRetirement::AutonomousRetirement(RetirementConfig config) : config_(config) {
  base::JsonLimits l;
  l.max_bytes = std::size_t{16} << 20;
  const base::BoundedJson doc = base::read_bounded_json(retired_path(), l);
  // A file that is absent or not an object leaves retired_ as it was initialised. Entries loaded
  // here survive later retirements because change_level writes the whole map back.
  if (doc.value && doc.value->is_object()) retired_ = *doc.value;
}

// "builtin" means no manifest, or an id that cannot form a path. A manifest that is present but
// unreadable, or has no text trust_level, counts as "sandbox", so a following downgrade retires
// the strategy.
std::string AutonomousRetirement::current_level(const std::string& strategy_id) const {
  if (!id_forms_paths(strategy_id)) return "builtin";
  const strategy::PluginManifestRead m = strategy::read_plugin_manifest(manifest_path(strategy_id));
  if (m.fault == strategy::PluginFileFault::missing) return "builtin";
  if (!m.value || !m.value->is_object()) return "sandbox";
  const Json* level = base::json_find(*m.value, "trust_level");
  return level && level->is_string() ? level->get<std::string>() : "sandbox";
}

Json AutonomousRetirement::evaluate(const std::string& strategy_id) const {
  const Evidence e = gather(strategy_id);
  const std::string level = current_level(strategy_id);
  Json reasons = Json::array();
  // These three rules wait for min_live_trades. The days rule has its own floor of more than 10
  // trades, and the arena rule needs none, so it can give a reason without live trades.
  if (e.total >= config_.min_live_trades) {
    if (e.win_rate < config_.min_win_rate_pct)
      reasons.push_back("win rate " + base::format_fixed(e.win_rate, 1) + "% below " +
                        number_text(config_.min_win_rate_pct) + "% over " + std::to_string(e.total) + " live trades");
    if (e.drawdown > config_.max_drawdown_pct)
      reasons.push_back("max drawdown " + base::format_fixed(e.drawdown, 1) + "% exceeds " +
                        number_text(config_.max_drawdown_pct) + "%");
    if (e.streak >= config_.max_consecutive_losses)
      reasons.push_back(std::to_string(e.streak) +
                        " consecutive losses (threshold: " + std::to_string(config_.max_consecutive_losses) + ")");
  }
  if (e.days > config_.max_days_since_last_win && e.total > 10)
    reasons.push_back(std::to_string(e.days) + " days since last winning trade");
  if (e.arena >= config_.arena_bottom_streak)
    reasons.push_back("arena bottom streak " + std::to_string(e.arena) +
                      " >= " + std::to_string(config_.arena_bottom_streak));
  // Retirement is advised only from "paper" with two or more reasons. A live level gets the
  // downgrade flag however many reasons there are; paper with a single reason gets it too, and
  // downgrade() then steps it to "retired".
  const bool retire = level == "paper" && reasons.size() >= 2;
  const bool down = level != kRetired && !reasons.empty() && !retire;
  Json out = Json::object();
  out["strategy_id"] = strategy_id;
  out["current_trust_level"] = level;
  out["should_retire"] = retire;
  out["should_downgrade"] = down;
  out["reasons"] = reasons;
  out["evidence"] = Json{{"total_trades", e.total},        {"win_rate", base::round_half_even(e.win_rate, 2)},
                         {"max_drawdown_pct", e.drawdown}, {"consecutive_losses", e.streak},
                         {"days_since_last_win", e.days},  {"arena_bottom_streak", e.arena}};
  out["evaluated_at"] = base::fmt_iso_utc(base::now());
  return out;
}

// The records of one change share one time. The retired file is written last, and a failure there
// throws after the manifest, journal and log_ steps have run, so a caller that catches it must not
// assume nothing changed.
void AutonomousRetirement::change_level(const std::string& strategy_id, const std::string& from, const std::string& to,
                                        const std::string& action, const std::string& reason) {
  const std::string now = base::fmt_iso_utc(base::now());
  // A strategy without a manifest (built in) gets none written; a failed
  // manifest write is ignored, the change is still logged.
  if (from != "builtin" && id_forms_paths(strategy_id))
    strategy::set_manifest_trust_level(manifest_path(strategy_id), to, now);
  Json entry = Json::object();
  entry["strategy_id"] = strategy_id;
  entry["action"] = action;
  entry["from_level"] = from;
  entry["to_level"] = to;
  entry["reason"] = reason;
  entry["logged_at"] = now;
  base::append_ndjson(journal_path(), entry);
  log_.push_back(entry);
  if (to == kRetired) {
    retired_[strategy_id] =
        Json{{"strategy_id", strategy_id}, {"retired_at", now}, {"final_level", kRetired}, {"reason", reason}};
    if (!base::atomic_write_json(retired_path(), retired_))
      throw std::runtime_error("cannot write " + retired_path().string());
  }
}

// Takes one step down from the current level. An already retired strategy returns action "none"
// with nothing written or logged. The action reads "retire" when the step lands on retired, as it
// does from "paper".
Json AutonomousRetirement::downgrade(const std::string& strategy_id, const std::string& reason) {
  const std::string from = current_level(strategy_id);
  if (from == kRetired)
    return Json{{"strategy_id", strategy_id},
                {"action", "none"},
                {"from_level", from},
                {"new_level", kRetired},
                {"reason", "already retired"}};
  const std::string to = retirement_step_down(from);
  const std::string action = to == kRetired ? "retire" : "downgrade";
  change_level(strategy_id, from, to, action, reason);
  return Json{
      {"strategy_id", strategy_id}, {"action", action}, {"from_level", from}, {"new_level", to}, {"reason", reason}};
}

// Goes straight to retired from any level. Unlike downgrade it does not stop at an already retired
// strategy: a repeat is logged again and replaces the stored time and reason.
Json AutonomousRetirement::retire(const std::string& strategy_id, const std::string& reason) {
  const std::string from = current_level(strategy_id);
  change_level(strategy_id, from, kRetired, "retire", reason);
  return Json{{"strategy_id", strategy_id},
              {"action", "retire"},
              {"from_level", from},
              {"new_level", kRetired},
              {"reason", reason}};
}

// Searches log_, which change_level fills, so retirements are included. The constructor does not
// read the journal back, so changes from earlier runs do not appear.
std::vector<Json> AutonomousRetirement::get_downgrade_history(const std::string& strategy_id) const {
  std::vector<Json> out;
  for (const Json& e : log_)
    if (base::json_text_or(e, "strategy_id") == strategy_id) out.push_back(e);
  return out;
}

int strategy_retirement_tool_main(const std::vector<std::string>& args) {
  AutonomousRetirement r;
  Json out = Json::object();
  std::string reason;
  // The reason is looked up first so that it also applies to options placed before it; the last
  // one given wins. Testing i + 1 against the size avoids the wrap-around that size() - 1 would
  // have on empty args.
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--reason") reason = args[i + 1];
  bool acted = false;
  // Options act as they are read, so changes made before a bad option stay made, although the run
  // then ends with code 2 and prints no JSON. An action at the end without its id also reaches the
  // usage text.
  for (size_t i = 1; i < args.size(); ++i) {  // args[0] names the tool
    const std::string& a = args[i];
    if ((a == "--evaluate" || a == "--downgrade" || a == "--retire") && i + 1 < args.size()) {
      const std::string id = args[++i];
      acted = true;
      if (a == "--evaluate") out["evaluations"].push_back(r.evaluate(id));
      if (a == "--downgrade") out["changes"].push_back(r.downgrade(id, reason));
      if (a == "--retire") out["changes"].push_back(r.retire(id, reason));
    } else if (a == "--reason") {
      ++i;
    } else if (a == "--list") {
      acted = true;
      out["retired"] = r.get_retired();
    } else {
      std::cerr << "usage: strategy_retirement.tool [--evaluate ID] [--downgrade ID] [--retire ID] [--reason TEXT] "
                   "[--list]\n";
      return 2;
    }
  }
  if (!acted) out["retired"] = r.get_retired();
  std::cout << base::dump_pretty(out) << std::endl;
  return 0;
}

}  // namespace pelmora::authoring
