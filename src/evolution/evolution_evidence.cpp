/*
 * Condenses learning-store statistics and closed ledger rows into a list of evidence items and one
 * verdict on their mean win rate. The store is read first and the ledger second, in separate try
 * blocks that append to the same array and raise the same `cycles` maximum, so a failure in one
 * source does not cost the other's items. The verdict comes last because it is computed from
 * whatever items were collected.
 */
#include "evolution/evolution_evidence.hpp"

#include <cmath>

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/learning_store.hpp"
#include "core/trading_types.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

// An OPEN row that carries a close time also passes here, since the time alone is enough. The
// goal-target reader therefore drops OPEN rows itself before calling this.
bool evidence_row_closed(const Json& row) {
  if (!row.is_object()) return false;
  const auto action = core::action_from_text(base::json_upper_or(row, "action"));
  if (action == core::Action::close) return true;
  return !base::trim(base::json_text_or(row, "closed_at")).empty() ||
         !base::trim(base::json_text_or(row, "close_time")).empty();
}

Json build_evolution_evidence_report(const fs::path&, const std::string&, int) {
  // The whole store and the whole ledger of the storage root: neither source
  // is narrowed by tenant or date.
  Json evidence = Json::array();
  long long cycles = 0;
  try {
    auto& brain = core::get_brain();
    const Json groups = brain.query_by_regime_session();
    if (groups.is_array())
      for (const auto& g : groups) {
        const long long n = base::json_int(g, "n");
        // A group with fewer than five samples is left out of the items, and so of the verdict's
        // mean and of `cycles`.
        if (n < 5) continue;
        evidence.push_back(Json{{"source", "learning_brain"},
                                {"type", "regime_session_performance"},
                                {"regime", base::json_at(g, "regime")},
                                {"session", base::json_at(g, "session")},
                                {"n", n},
                                {"win_rate", base::round_half_even(base::json_num(g, "win_rate"), 4)},
                                {"avg_pnl", base::round_half_even(base::json_num(g, "avg_pnl"), 2)}});
        cycles = std::max(cycles, n);
      }
    const Json acc = brain.query_judgment_accuracy();
    // This item carries `accuracy` but no `win_rate`, so it is reported without moving the
    // verdict.
    if (base::json_int(acc, "n") >= 3)
      evidence.push_back(Json{{"source", "learning_brain"},
                              {"type", "agent_judgment_accuracy"},
                              {"n", base::json_int(acc, "n")},
                              {"accuracy", base::round_half_even(base::json_num(acc, "accuracy"), 4)},
                              {"avg_confidence", base::round_half_even(base::json_num(acc, "avg_confidence"), 4)}});
  } catch (const std::exception& e) {
    // The store's part ends here; what it gave stays.
    base::log_warning_once(std::string("[evidence] learning store unreadable: ") + e.what());
  }

  try {
    const auto text = base::read_text(core::get_logs_dir() / "trading_ledger.ndjson");
    if (text) {
      long long total = 0, wins = 0;
      std::size_t pos = 0;
      while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        const std::string_view line(text->data() + pos, end - pos);
        // After a last line without a newline this passes the end of the text, which ends the
        // loop.
        pos = end + 1;
        if (base::trim(line).empty()) continue;
        auto row = base::parse_json(line);
        if (!row || !evidence_row_closed(*row)) continue;
        double pnl = 0.0;
        if (const Json* v = base::json_find(*row, "pnl"); v && !v->is_null()) {
          auto n = base::json_to_number(*v, false);
          // The throw leaves the whole loop, so one unreadable P&L discards the ledger item even
          // when earlier rows were counted. An absent or null P&L instead counts as a trade with
          // 0, which is not a win.
          if (!n) throw std::runtime_error("pnl is not a number");
          pnl = *n;
        }
        ++total;
        if (pnl > 0) ++wins;
      }
      if (total > 0) {
        evidence.push_back(Json{{"source", "trading_ledger"},
                                {"type", "overall_performance"},
                                {"total_trades", total},
                                {"wins", wins},
                                {"win_rate", base::round_half_even(static_cast<double>(wins) / total, 4)}});
        cycles = std::max(cycles, total);
      }
    }
  } catch (const std::exception& e) {
    // The ledger's item is skipped.
    base::log_warning_once(std::string("[evidence] trading ledger unreadable: ") + e.what());
  }

  Json verdict{{"status", "INSUFFICIENT_EVIDENCE"}, {"reason", "no_data"}};
  double sum = 0;
  int count = 0;
  // The mean is not weighted by sample size. A five-trade group at 0.80 and a ledger of 500 trades
  // at 0.40 average 0.60, which gives SIGNIFICANT_OUTPERFORM.
  for (const auto& e : evidence)
    if (e.contains("win_rate")) sum += e["win_rate"].get<double>(), ++count;
  if (count > 0) {
    const double mean = sum / count;
    const char* status = mean >= 0.55 ? "SIGNIFICANT_OUTPERFORM" : mean < 0.35 ? "SIGNIFICANT_UNDERPERFORM" : "MIXED_PERFORMANCE";
    verdict = Json{{"status", status}, {"reason", "avg_win_rate=" + base::format_fixed(mean * 100.0, 0) + "%"}};
  }
  return Json{{"available", !evidence.empty()},
              {"cycles", cycles},
              {"last_cycle_ts", nullptr},
              {"evidence", evidence},
              {"verdict", verdict}};
}

}  // namespace pelmora::evolution
