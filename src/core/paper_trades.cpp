/*
 * Keeps the paper trading ledger, a journal with one JSON record per line, in which the ticket
 * identifies a trade. `paper_trade_record` builds a record without a ticket, `book_paper_trade`
 * adds the ticket and appends the line once, and `correct_paper_trade` later replaces the result
 * in that line. Both edits look the ticket up in the text handed to their callback, so decision
 * and change rest on the same content.
 */
#include "core/paper_trades.hpp"

#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::core {

namespace {

// The index of the line holding the paper trade of `ticket`, with its record.
std::optional<std::pair<std::size_t, Json>> paper_line_of(const std::vector<std::string>& lines, long long ticket) {
  const std::string needle = std::to_string(ticket);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A cheap filter before parsing. Ticket 12 also matches inside 3125 or a price, so the parsed
    // number is compared below.
    if (lines[i].find(needle) == std::string::npos) continue;
    auto record = base::parse_json(base::trim(lines[i]));
    if (!record || !record->is_object()) continue;
    const Json* t = base::json_find(*record, "ticket");
    if (t && t->is_number_integer() && t->get<long long>() == ticket) return std::make_pair(i, std::move(*record));
  }
  return std::nullopt;
}

std::vector<std::string> paper_lines(const std::string& text) {
  std::vector<std::string> lines = base::split(text, '\n');
  // Text ending in a newline splits into one extra empty piece. Blank lines further up stay, so a
  // rewrite keeps them.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

std::filesystem::path paper_trading_ledger_path() { return get_logs_dir() / "paper_trading_ledger.ndjson"; }

Json paper_trade_record(const std::string& strategy_id, const std::string& action, const std::string& side,
                        double entry, double exit_price, double pnl, long long entry_bar, long long exit_bar,
                        double confidence) {
  // The outcome is judged on the rounded amount: a pnl of 0.004 becomes 0 and is booked as LOSS.
  const double rounded = base::round_half_even(pnl, 2);
  return Json{{"strategy_id", strategy_id},
              {"mode", "paper"},
              {"action", action},
              {"side", side},
              {"entry", entry},
              {"exit", exit_price},
              {"pnl", rounded},
              {"outcome", rounded > 0 ? "WIN" : "LOSS"},
              {"entry_bar", entry_bar},
              {"exit_bar", exit_bar},
              {"confidence", confidence},
              {"timestamp", base::fmt_iso_utc(base::now())}};
}

bool book_paper_trade(Json trade, long long ticket) {
  if (ticket <= 0 || !trade.is_object()) return false;
  trade["ticket"] = ticket;
  return base::edit_journal(paper_trading_ledger_path(), [&](const std::string& current) {
    if (paper_line_of(paper_lines(current), ticket)) return base::JournalEdit::leave_as_is();
    return base::JournalEdit::append_lines(base::dump_line(trade) + "\n");
  });
}

bool correct_paper_trade(long long ticket, double exit_price, double pnl) {
  if (ticket <= 0) return false;
  // Tells a real correction from a ticket that was not found, where the edit leaves the journal as
  // it is.
  bool corrected = false;
  const std::filesystem::path path = paper_trading_ledger_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  const bool done = base::edit_journal(path, [&](const std::string& current) {
    std::vector<std::string> lines = paper_lines(current);
    auto found = paper_line_of(lines, ticket);
    if (!found) return base::JournalEdit::leave_as_is();
    Json& trade = found->second;
    // Rounded as in `paper_trade_record`, so pnl and outcome follow the same rule; the remaining
    // keys, the timestamp included, stay as booked.
    const double rounded = base::round_half_even(pnl, 2);
    trade["exit"] = exit_price;
    trade["pnl"] = rounded;
    trade["outcome"] = rounded > 0 ? "WIN" : "LOSS";
    lines[found->first] = base::dump_line(trade);
    std::string whole;
    for (const auto& line : lines) whole += line + "\n";
    corrected = true;
    return base::JournalEdit::rewrite_to(std::move(whole));
  });
  return done && corrected;
}

}  // namespace pelmora::core
