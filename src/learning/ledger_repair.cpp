/*
 * Rebuilds missing closes in the trading ledger, a file of one JSON record per line, from three
 * sources: a terminal's HTML report, saved position snapshots and a history export requested
 * through bridge files. Report and export deals are grouped by position, folded into one close
 * record each and merged inside a rewrite_journal callback, which turns the ledger's current text
 * into its new text. The snapshot path instead compares neighbouring snapshots and appends the
 * closes it infers, with zero exit and pnl because snapshots hold no result. A ticket ties the
 * paths together: a history export replaces a ledger line whose pnl is zero, while the report path
 * only adds positions the ledger lacks. The tool functions at the end choose the paths, print
 * progress and return exit codes.
 */
#include "learning/ledger_repair.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <set>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/mt5_discovery.hpp"
#include "core/trading_types.hpp"
#include "learning/html_tables.hpp"

namespace pelmora::learning {

namespace fs = std::filesystem;

namespace {

// A terminal's report is a few megabytes at most.
constexpr std::uintmax_t kReportMaxBytes = std::uintmax_t{64} << 20;
// Terminal report times are at UTC+3.
constexpr auto kTerminalOffset = std::chrono::hours(3);
// Marks where a record came from: under "_source" in the parsed deals, under "source" in the
// records that reach the ledger.
constexpr const char* kReportSource = "mt5_html_report";
// Names both the request file and the answer file and is the signal_id inside the request, so the
// three must change together.
constexpr const char* kHistoryRequestId = "history_sync";

std::string word(core::Side s) { return std::string(core::to_text(s)); }
std::string close_word() { return std::string(core::to_text(core::Action::close)); }
std::string open_word() { return std::string(core::to_text(core::Action::open)); }
std::string filled_word() { return std::string(core::to_text(core::ReportStatus::filled)); }

// Non-numeric and non-finite values all give the fallback, so one bad field cannot turn a whole
// pnl sum into NaN.
double number_or(const Json& value, double fallback) {
  auto n = base::json_to_number(value, false);
  return n && std::isfinite(*n) ? *n : fallback;
}

// The same rule for table cells, which arrive as text: spaces around the number are trimmed, and
// text that is not a finite number gives the fallback.
double cell_number_or(std::string_view text, double fallback) {
  auto n = base::finite_number_from_text(base::trim(text));
  return n ? *n : fallback;
}

// The first header containing any of `wants` (and none of `unless`); -1 without one.
int column_of(const std::vector<std::string>& headers, std::initializer_list<std::string_view> wants,
              std::string_view unless = {}) {
  // Headers form the outer loop, so the leftmost matching header wins, not the first word in
  // `wants`. With headers Time, Type, Side and wants Side, Action, Type the answer is 1, the Type
  // column. Matching is case-sensitive and by substring.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string& h = headers[i];
    if (!unless.empty() && h.find(unless) != std::string::npos) continue;
    for (auto w : wants)
      if (h.find(w) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// Turns the -1 of column_of into "None" for the printed column map.
std::string column_text(int index) { return index < 0 ? "None" : std::to_string(index); }

// A column that was not found (-1) and a row that is too short both read as an empty cell, so
// callers need no bounds checks of their own.
std::string cell(const std::vector<std::string>& row, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < row.size() ? row[static_cast<std::size_t>(index)] : "";
}

// Both ledger rewrites serialise records through this one helper, so their lines have the same
// form.
std::string line_text(const Json& record) { return base::dump_line(record); }

// The ledger's lines: (text, parsed record when the line is JSON).
struct LedgerLine {
  // The raw line, untrimmed, so that joined_lines can write an untouched line back as it was.
  std::string text;
  // Empty when the line is not JSON or is JSON but not an object; such a line still keeps its
  // text.
  std::optional<Json> record;
};

// Blank lines are dropped here and nothing else is: each other line gets an entry, readable or
// not, in file order.
std::vector<LedgerLine> ledger_lines(const std::string& content) {
  std::vector<LedgerLine> lines;
  for (auto& raw : base::split(content, '\n')) {
    std::string t = base::trim(raw);
    if (t.empty()) continue;
    LedgerLine l{raw, base::parse_json(t)};
    // Later code looks up keys in the record, so a bare number, text or array counts as
    // unreadable.
    if (l.record && !l.record->is_object()) l.record.reset();
    lines.push_back(std::move(l));
  }
  return lines;
}

// Writes the stored texts, not the records. Code that changes a record must also set its text, or
// the change is lost.
std::string joined_lines(const std::vector<LedgerLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l.text;
    out += '\n';
  }
  return out;
}

// A record without a ts gives empty text, which sorts ahead of any time.
std::string ts_text(const Json& record) {
  const Json* ts = base::json_find_set(record, "ts");
  return ts ? base::json_text(*ts) : std::string();
}

// Zero stands for "no ticket": a missing, non-numeric, non-finite or unconvertible value all end
// there. Callers must test for zero before matching, or unrelated records without tickets would
// count as the same trade.
long long ticket_of(const Json& record) {
  const Json* t = base::json_find_set(record, "ticket");
  if (!t) return 0;
  auto n = base::json_to_number(*t, false);
  if (!n || !std::isfinite(*n)) return 0;
  return base::whole_part(*n).value_or(0);
}

std::string fmt2(double x) { return base::format_fixed(x, 2); }

}  // namespace

// ---------------------------------------------------------------- report

DecodedReport decode_report_bytes(std::string_view bytes) {
  // Refuses a body with an odd byte count, since UTF-16 units are two bytes wide. An empty result
  // lets the caller go on to the next guess instead of failing.
  auto utf16 = [&](std::string_view body, const char* enc) -> std::optional<DecodedReport> {
    if (body.size() % 2 != 0) return std::nullopt;
    auto text = base::convert_encoding(body, enc, "UTF-8");
    if (!text) return std::nullopt;
    return DecodedReport{*text, "utf-16"};
  };
  if (bytes.size() >= 2) {
    // The casts matter where char is signed: there the byte 0xFF would be -1 and never equal the
    // mark.
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE)
      if (auto d = utf16(bytes.substr(2), "UTF-16LE")) return *d;
    if (b0 == 0xFE && b1 == 0xFF)
      if (auto d = utf16(bytes.substr(2), "UTF-16BE")) return *d;
    // Without a mark: ASCII markup in UTF-16 has a zero in every other byte.
    std::size_t odd_zero = 0, even_zero = 0, pairs = std::min<std::size_t>(bytes.size() / 2, 64);
    // Looks at no more than the first 64 byte pairs. The text "<htm" in little-endian UTF-16 is 3C
    // 00 68 00 74 00 6D 00, which gives odd_zero 4 and even_zero 0.
    for (std::size_t i = 0; i < pairs; ++i) {
      if (bytes[2 * i] == '\0') ++even_zero;
      if (bytes[2 * i + 1] == '\0') ++odd_zero;
    }
    // At least three quarters of the pairs must have their zero on the same side, and none on the
    // other. With 64 pairs that means 48 zeros; with 4 pairs, 3. Shorter input is too little to
    // judge by.
    if (pairs >= 4 && odd_zero * 4 >= pairs * 3 && even_zero == 0)
      if (auto d = utf16(bytes, "UTF-16LE")) return *d;
    if (pairs >= 4 && even_zero * 4 >= pairs * 3 && odd_zero == 0)
      if (auto d = utf16(bytes, "UTF-16BE")) return *d;
  }
  // Must come before the Latin-1 step, which accepts any byte sequence and would turn valid UTF-8
  // letters into wrong ones.
  if (base::utf8_valid(bytes)) {
    std::string_view body = bytes;
    // The byte order mark is not part of the text, so it is cut off before the HTML is read.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    return {std::string(body), "utf-8"};
  }
  return {base::convert_encoding(bytes, "ISO-8859-1", "UTF-8").value_or(std::string()), "latin-1"};
}

// Case and outer spaces do not matter, and the codes "0" and "1" count as buy and sell. Limit
// orders get the side word with "_LIMIT" added. Other text comes back trimmed but otherwise
// unchanged, so callers can receive words that are not sides.
std::string report_side(std::string_view text) {
  const std::string t = base::to_lower(base::trim(text));
  const std::string buy = base::to_lower(word(core::Side::buy));
  const std::string sell = base::to_lower(word(core::Side::sell));
  if (t.empty()) return "UNKNOWN";
  if (t == buy || t == "0") return word(core::Side::buy);
  if (t == sell || t == "1") return word(core::Side::sell);
  if (t == buy + " limit") return word(core::Side::buy) + "_LIMIT";
  if (t == sell + " limit") return word(core::Side::sell) + "_LIMIT";
  return std::string(base::trim(text));
}

// Turns a report time into UTC: "2024.03.05 14:30:00" becomes "2024-03-05T14:30:00", and taking
// off the terminal's three hours gives 11:30 on the same day. Near midnight the date moves back as
// well: 01:00 becomes 22:00 of the day before.
std::optional<std::string> report_time_utc(std::string_view cell_text) {
  std::string t(base::trim(cell_text));
  std::replace(t.begin(), t.end(), '.', '-');
  std::replace(t.begin(), t.end(), ' ', 'T');
  const auto parts = base::split(t, 'T');
  // Only the first two pieces are used, so text after a further space is ignored.
  if (parts.size() < 2) return std::nullopt;
  const std::string iso = parts[0] + "T" + parts[1];
  // A time without seconds or date alone is not a deal time.
  if (parts[0].size() != 10 || parts[1].size() < 5) return std::nullopt;
  auto at = base::parse_iso(iso);
  if (!at) return std::nullopt;
  return base::fmt_iso_utc_short(*at - kTerminalOffset);
}

// Finds the deal table, maps its columns by header words and turns each usable row into one
// record. Every row is marked as a filled close, even one that opened a position; only
// "_direction" or the side tells them apart later. An unreadable file or a missing table throws
// ReportError, while a bad row is just skipped.
std::vector<Json> parse_mt5_html_report(const fs::path& path, std::ostream& out) {
  auto bytes = base::read_text_capped(path, kReportMaxBytes);
  if (!bytes) throw ReportError("cannot read the report " + path.string());
  const DecodedReport decoded = decode_report_bytes(*bytes);
  const auto tables = html_tables(decoded.text);
  out << "Successfully parsed with encoding: " << decoded.encoding << "\n";

  // Points into `tables`, which must therefore stay alive and unchanged until the rows are read.
  const HtmlTable* deals = nullptr;
  for (const auto& t : tables)
    if (t.id == "deal_table") {
      deals = &t;
      break;
    }
  // Without the known id, the first table whose first row has a cell that is exactly "Ticket" or
  // "Deal" is taken. Unlike column_of, this is no substring match.
  if (!deals) {
    for (const auto& t : tables) {
      if (t.rows.empty()) continue;
      const auto& h = t.rows.front();
      if (std::find(h.begin(), h.end(), "Ticket") != h.end() || std::find(h.begin(), h.end(), "Deal") != h.end()) {
        deals = &t;
        break;
      }
    }
  }
  if (!deals) throw ReportError("ERROR: Could not find deal table in HTML report");

  // A table without rows gives no headers, and the row loop, which starts at 1, then does not run.
  const std::vector<std::string> headers = deals->rows.empty() ? std::vector<std::string>{} : deals->rows.front();
  Json header_list = Json::array();
  for (const auto& h : headers) header_list.push_back(h);
  out << "Table headers: " << base::py_repr(header_list) << "\n";
  const int c_time = column_of(headers, {"Time", "Date"});
  const int c_ticket = column_of(headers, {"Ticket", "Deal"});
  const int c_symbol = column_of(headers, {"Symbol"});
  const int c_side = column_of(headers, {"Side", "Action", "Type"});
  const int c_volume = column_of(headers, {"Volume", "Lots"});
  // A header that contains both "Price" and "Action" is passed over, so it cannot be taken for the
  // price column.
  const int c_price = column_of(headers, {"Price"}, "Action");
  const int c_profit = column_of(headers, {"Profit", "P/L", "PL"});
  const int c_comment = column_of(headers, {"Comment"});
  const int c_position = column_of(headers, {"Position"});
  // The terminal's deal report states in and out in a column of its own.
  const int c_direction = column_of(headers, {"Direction"});
  out << "Columns: time=" << column_text(c_time) << ", ticket=" << column_text(c_ticket)
      << ", symbol=" << column_text(c_symbol) << ", side=" << column_text(c_side)
      << ", volume=" << column_text(c_volume) << ", price=" << column_text(c_price)
      << ", profit=" << column_text(c_profit) << ", comment=" << column_text(c_comment)
      << ", pos_id=" << column_text(c_position) << "\n";

  std::vector<Json> records;
  for (std::size_t r = 1; r < deals->rows.size(); ++r) {
    const auto& row = deals->rows[r];
    // A row with fewer cells than the header cannot be matched to the columns by position, so it
    // is not read as a deal.
    if (row.size() < headers.size()) continue;
    const std::string time_text = cell(row, c_time);
    if (time_text.empty()) continue;
    auto ts = report_time_utc(time_text);
    if (!ts) {
      out << "Warning: could not parse time '" << time_text << "': not a time\n";
      continue;
    }
    std::string profit_text = cell(row, c_profit);
    // Separators and the currency sign would stop the number from being read: "$1,234.50" becomes
    // "1234.50" and then 1234.5.
    std::erase(profit_text, ',');
    std::erase(profit_text, '$');
    const double profit = cell_number_or(profit_text, 0.0);
    const auto ticket = base::integer_from_text(base::trim(cell(row, c_ticket)));
    // Profit is stored under two names, "profit" for summing the deals of a position and "pnl" as
    // the ledger's own key. Volume and price stay text here and become numbers in
    // fix_ledger_with_report.
    Json rec{{"ts", *ts},
             {"ticket", ticket.value_or(0)},
             {"pos_id", cell(row, c_position)},
             {"symbol", cell(row, c_symbol)},
             {"comment", cell(row, c_comment)},
             {"side", report_side(cell(row, c_side))},
             {"action", close_word()},
             {"status", filled_word()},
             {"profit", profit},
             {"pnl", profit},
             {"volume", cell(row, c_volume)},
             {"price", cell(row, c_price)},
             {"_source", kReportSource},
             {"_recovered_from_ea", true}};
    // Set only when the report has the column. Its absence is what makes fix_ledger_with_report
    // look at the side text instead.
    if (c_direction >= 0) rec["_direction"] = cell(row, c_direction);
    records.push_back(std::move(rec));
  }
  return records;
}

// Works in two stages: the deals are first folded into one record per position, then merged with
// the ledger's content inside the rewrite callback. A failed parse throws before the ledger is
// touched.
void fix_ledger_with_report(const fs::path& report, const fs::path& ledger, std::ostream& out) {
  out << "\n=== Parsing MT5 HTML report: " << report.string() << " ===\n";
  const std::vector<Json> deals = parse_mt5_html_report(report, out);
  out << "Found " << deals.size() << " deal records in report\n";

  // Keeps the positions in the order the report lists them, since the map alone would sort the ids
  // as text.
  std::vector<std::string> order;
  // Holds pointers into `deals`, which is const and outlives the groups.
  std::map<std::string, std::vector<const Json*>> groups;
  for (const Json& d : deals) {
    const std::string pid = base::json_str(d, "pos_id");
    if (!groups.count(pid)) order.push_back(pid);
    groups[pid].push_back(&d);
  }
  out << "Unique positions in report: " << order.size() << "\n";

  auto direction = [](const Json& d) {
    return base::to_upper(d.contains("_direction") ? base::json_str(d, "_direction") : base::json_str(d, "side"));
  };
  std::vector<Json> fresh;
  for (const std::string& pid : order) {
    const auto& g = groups[pid];
    const Json* opening = nullptr;
    const Json* closing = nullptr;
    for (const Json* d : g) {
      // The first match of each kind is kept. A direction of "in/out" contains both words, so that
      // one deal can serve as opening and closing.
      if (!opening && direction(*d).find("IN") != std::string::npos) opening = d;
      if (!closing && direction(*d).find("OUT") != std::string::npos) closing = d;
    }
    std::string side = opening ? base::json_str(*opening, "side")
                               : closing ? base::json_str(*closing, "side") : word(core::Side::buy);
    // A position whose opening deal is not in the report gets an entry of 0. The exit falls back
    // to the last deal of the group when none is marked as out.
    const double entry = opening ? cell_number_or(base::json_str(*opening, "price"), 0.0) : 0.0;
    const double exit = cell_number_or(base::json_str(closing ? *closing : *g.back(), "price"), 0.0);
    double pnl = 0.0;
    // Sums over all deals of the position, so partial closes add up: 12.50 and -2.25 give a pnl of
    // 10.25.
    for (const Json* d : g) pnl += base::json_num(*d, "profit");
    // The ledger ticket is the position id, not the ticket of a single deal. An id with any other
    // character gives 0, which the merge below treats as no ticket.
    const bool all_digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
    fresh.push_back(Json{{"ticket", all_digits ? base::integer_from_text(pid).value_or(0) : 0},
                         {"pos_id", pid},
                         {"ts", base::json_str(*g.back(), "ts")},
                         {"side", side},
                         {"entry", entry},
                         {"exit", exit},
                         {"pnl", base::round_half_even(pnl, 2)},
                         {"volume", cell_number_or(base::json_str(*g.front(), "volume"), 0.01)},
                         {"action", close_word()},
                         {"status", filled_word()},
                         {"_recovered_from_ea", true},
                         {"_deal_count", g.size()},
                         {"source", kReportSource}});
  }
  // These times all come from report_time_utc in one format, so comparing the texts puts them in
  // time order.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const Json& a, const Json& b) { return ts_text(a) < ts_text(b); });

  std::vector<Json> all;
  std::size_t damaged = 0;
  const bool written = base::rewrite_journal(ledger, [&](const std::string& current) -> std::optional<std::string> {
    std::vector<std::string> kept_damaged;
    // `all` lives outside the callback because the totals below need it, so each run of the
    // callback has to start from an empty list.
    all.clear();
    for (auto& l : ledger_lines(current)) {
      if (l.record)
        all.push_back(std::move(*l.record));
      else
        kept_damaged.push_back(l.text);
    }
    damaged = kept_damaged.size();
    out << "Existing ledger records: " << all.size() << "\n";
    // Filled from the ledger's own records before anything is added. Empty position ids and zero
    // tickets stay out, as they would match unrelated records.
    std::set<std::string> pos_ids;
    std::set<long long> tickets;
    for (const Json& r : all) {
      if (const Json* p = base::json_find_set(r, "pos_id"); p && !base::json_text(*p).empty())
        pos_ids.insert(base::json_text(*p));
      if (long long t = ticket_of(r); t != 0) tickets.insert(t);
    }
    std::size_t added = 0;
    for (const Json& r : fresh) {
      // Either key is enough to skip a position. This is what lets the same report be applied
      // again without booking its identified positions twice.
      if (pos_ids.count(base::json_str(r, "pos_id")) || (ticket_of(r) != 0 && tickets.count(ticket_of(r)))) continue;
      all.push_back(r);
      ++added;
    }
    out << "Added " << added << " new records from MT5 report\n";
    out << "Total ledger after fix: " << all.size() << " records\n";
    out << "\nNew entries from report:\n";
    for (const Json& r : fresh)
      out << "  " << ts_text(r) << " ticket=" << ticket_of(r) << " pos_id=" << base::json_str(r, "pos_id")
          << " pnl=" << base::shortest_repr(base::json_num(r, "pnl")) << " side=" << base::json_str(r, "side") << "\n";
    std::stable_sort(all.begin(), all.end(), [](const Json& a, const Json& b) {
      // Records without a time go first, the rest by time text. The sort is stable, so records
      // with equal times keep their order and the added ones come after those already there.
      const bool ha = base::json_find_set(a, "ts") != nullptr, hb = base::json_find_set(b, "ts") != nullptr;
      if (ha != hb) return !ha;
      return ts_text(a) < ts_text(b);
    });
    // Lines that are not records stay, ahead of the records: a damaged line
    // is kept for a person to look at, never silently dropped.
    std::string text;
    for (const auto& d : kept_damaged) text += d + "\n";
    // All records are serialised again from their parsed form, not only the new ones, unlike
    // process_history_data, which keeps untouched lines as they were.
    for (const Json& r : all) text += line_text(r) + "\n";
    return text;
  });
  if (!written) throw ReportError("could not rewrite the ledger " + ledger.string());
  out << "\nLedger saved to " << ledger.string() << "\n";
  double total = 0.0;
  std::size_t wins = 0, losses = 0;
  for (const Json& r : all) {
    const double p = number_or(base::json_at(r, "pnl"), 0.0);
    total += p;
    // A pnl of exactly zero is neither a win nor a loss but still counts as a trade: 3 wins, 1
    // loss and 1 zero give a win rate of 60.0%.
    if (p > 0) ++wins;
    if (p < 0) ++losses;
  }
  out << "Total: " << all.size() << " trades, PnL=" << fmt2(total) << ", Wins=" << wins << ", Losses=" << losses
      << "\n";
  out << "Win rate: "
      << (all.empty() ? std::string("N/A") : base::format_fixed(100.0 * static_cast<double>(wins) / all.size(), 1) + "%")
      << "\n";
  (void)damaged;
}

// ------------------------------------------------------------- snapshots

std::vector<Json> load_snapshots(const fs::path& snapshot_dir, std::string_view date) {
  std::vector<Json> out;
  // The date must have the form YYYY-MM-DD. "2024-03-05" becomes "20240305", so the files looked
  // for start with "snapshot_20240305_". Any other form gives an empty list, just as a day without
  // snapshots does.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return out;
  std::string day = std::string(date.substr(0, 4)) + std::string(date.substr(5, 2)) + std::string(date.substr(8, 2));
  if (day.find_first_not_of("0123456789") != std::string::npos) return out;
  const std::string prefix = "snapshot_" + day + "_";
  std::vector<fs::path> files;
  // With an error code the iterator does not throw: a missing directory gives an empty list, and
  // an error midway ends the loop with the files found so far.
  std::error_code ec;
  for (fs::directory_iterator it(snapshot_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".json")
      files.push_back(it->path());
  }
  // Directory order is unspecified, while recover_trades compares neighbours and needs them in
  // time order. Sorting by name gives that as long as the part after the date sorts by time.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto read = base::read_bounded_json(f);
    // An unreadable snapshot is left out, so its two neighbours are then compared with each other
    // directly.
    if (read.value && read.value->is_object()) out.push_back(std::move(*read.value));
  }
  return out;
}

// Infers trades from the difference between neighbouring snapshots: a ticket that appears is an
// open, one that disappears is a close. Snapshots holding {A}, {A, B}, {B} give open A, open B,
// close A. Positions in the first snapshot count as opened then, and those still present in the
// last one get no close.
std::vector<Json> recover_trades(const std::vector<Json>& snapshots) {
  std::vector<Json> events;
  std::vector<std::string> previous;
  // The open event of each ticket not yet closed. A close is built from it, because the snapshot
  // that shows the close no longer lists the position.
  std::map<std::string, Json> opened;
  for (const Json& snap : snapshots) {
    // Events carry the time of the snapshot that first shows the change, so the real trade
    // happened at or before it, after the previous snapshot.
    const Json stamp = base::json_at(snap, "timestamp");
    std::vector<std::string> current;
    std::vector<const Json*> positions;
    if (const Json* list = base::json_find(snap, "positions"); list && list->is_array())
      for (const Json& p : *list)
        if (p.is_object()) {
          current.push_back(base::json_text(base::json_at(p, "ticket")));
          positions.push_back(&p);
        }
    // Tickets gone since the previous snapshot are closed before new ones are opened, so closes
    // come first among events with the same stamp.
    for (const std::string& t : previous) {
      if (std::find(current.begin(), current.end(), t) != current.end()) continue;
      auto it = opened.find(t);
      // A ticket listed twice in the previous snapshot closes once: the first pass erases it from
      // `opened`, and the second finds nothing.
      if (it == opened.end()) continue;
      // Has to be a copy, since the entry it comes from is erased a few lines below.
      Json close = it->second;
      close["type"] = close_word();
      close["timestamp"] = stamp;
      events.push_back(close);
      opened.erase(it);
    }
    for (const Json* p : positions) {
      const std::string t = base::json_text(base::json_at(*p, "ticket"));
      // The look into `opened` also stops a ticket that one snapshot lists twice from being opened
      // twice.
      if (std::find(previous.begin(), previous.end(), t) != previous.end() || opened.count(t)) continue;
      Json open{{"type", open_word()},
                {"ticket", base::json_at(*p, "ticket")},
                {"side", base::json_at(*p, "side")},
                {"entry", base::json_at(*p, "entry")},
                {"volume", base::json_at(*p, "volume")},
                {"sl", base::json_at(*p, "sl")},
                {"tp", base::json_at(*p, "tp")},
                {"timestamp", stamp}};
      opened[t] = open;
      events.push_back(std::move(open));
    }
    previous = std::move(current);
  }
  return events;
}

// Snapshots show neither exit price nor result, so these stay 0 and session and strategy say
// "RECOVERED". The zero pnl also matters later: process_history_data replaces a line with this
// ticket only while its pnl is 0.
Json recovered_close_record(const Json& e) {
  return Json{{"ticket", base::json_at(e, "ticket")},
              {"side", base::json_at(e, "side")},
              {"entry", base::json_at(e, "entry")},
              {"exit", 0},
              {"pnl", 0},
              {"volume", base::json_at(e, "volume")},
              {"duration_min", 0},
              {"session", "RECOVERED"},
              {"regime", "UNKNOWN"},
              {"confidence", 0},
              {"strategy", "RECOVERED"},
              {"sl_hit", false},
              {"tp_hit", false},
              {"sl_price", base::json_at(e, "sl")},
              {"tp_price", base::json_at(e, "tp")},
              {"ts", base::json_at(e, "timestamp")},
              {"_recovered", true}};
}

namespace {

// The same close: same ticket, and the same close time (read as instants
// when both texts are times, else compared as texts).
bool same_close(const Json& a, const Json& b) {
  if (base::json_text(base::json_at(a, "ticket")) != base::json_text(base::json_at(b, "ticket"))) return false;
  const std::string ta = ts_text(a), tb = ts_text(b);
  if (ta == tb) return true;
  auto ia = base::parse_iso(ta), ib = base::parse_iso(tb);
  return ia && ib && *ia == *ib;
}

}  // namespace

// --------------------------------------------------------- history export

std::pair<int, int> process_history_data(const Json& answer, const fs::path& ledger, std::ostream& out) {
  // Folds the exported deals into one close per position and merges them by ticket. Returns the
  // counts of added and updated lines. An answer without a deal array throws, while an empty array
  // returns zeros and leaves the ledger alone.
  const Json* deals = base::json_find(answer, "deals");
  if (!deals || !deals->is_array()) throw ReportError("the answer holds no deal list");
  out << "共获取到 " << deals->size() << " 条原始成交记录。\n";
  if (deals->empty()) return {0, 0};

  std::vector<std::string> order;
  std::map<std::string, std::vector<Json>> groups;
  for (const Json& d : *deals) {
    if (!d.is_object()) continue;
    const std::string pid = base::json_text(base::json_at(d, "position_id"));
    if (!groups.count(pid)) order.push_back(pid);
    groups[pid].push_back(d);
  }
  out << "原始记录涉及 " << order.size() << " 个 Position ID。\n";

  std::vector<Json> fresh;
  for (const std::string& pid : order) {
    auto g = groups[pid];
    // The deals need not arrive in time order, and the choice of opening and closing deal below
    // depends on it. A missing time counts as 0 and sorts first.
    std::stable_sort(g.begin(), g.end(), [](const Json& a, const Json& b) {
      return number_or(base::json_at(a, "time"), 0) < number_or(base::json_at(b, "time"), 0);
    });
    auto entry_code = [](const Json& d) { return base::json_text(base::json_at(d, "entry_type")); };
    // Without a deal of entry_type "0" the earliest deal stands in as the opening one, and its
    // type, volume and price are used.
    const Json* opening = &g.front();
    for (const Json& d : g)
      if (entry_code(d) == "0") {
        opening = &d;
        break;
      }
    const Json* closing = nullptr;
    // There is no break here on purpose of the result: the last closing deal wins, so a position
    // closed in parts gets the time and price of its final part.
    for (const Json& d : g)
      if (entry_code(d) == "1" || entry_code(d) == "3") closing = &d;
    // No closing deal means the position is still open, so there is nothing to book yet.
    if (!closing) continue;
    const std::string type = base::json_text(base::json_at(*opening, "type"));
    const std::string side = type == "0" ? word(core::Side::buy) : type == "1" ? word(core::Side::sell) : "UNKNOWN";
    double pnl = 0.0;
    for (const Json& d : g) pnl += number_or(base::json_at(d, "profit"), 0.0);
    const double when = number_or(base::json_at(*closing, "time"), 0.0);
    fresh.push_back(Json{{"ts", base::fmt_utc_z(base::from_epoch(when))},
                         {"action", close_word()},
                         {"side", side},
                         {"volume", number_or(base::json_at(*opening, "volume"), 0.0)},
                         {"entry", number_or(base::json_at(*opening, "price"), 0.0)},
                         {"exit", number_or(base::json_at(*closing, "price"), 0.0)},
                         {"pnl", base::round_half_even(pnl, 2)},
                         {"ticket", base::integer_from_text(pid).value_or(0)},
                         {"status", filled_word()},
                         {"_recovered_from_ea", true}});
  }
  // Returns before the rewrite, so the ledger stays untouched, and prints up to five raw deals to
  // show why none could be paired.
  if (fresh.empty()) {
    out << "没有提取到符合开平仓逻辑的完整记录。\n";
    out << "调试信息 - 前5条成交记录详情:\n";
    for (std::size_t i = 0; i < deals->size() && i < 5; ++i) {
      const Json& d = (*deals)[i];
      out << "  " << i << ": pos_id=" << base::json_text(base::json_at(d, "position_id"))
          << ", entry_type=" << base::json_text(base::json_at(d, "entry_type"))
          << ", type=" << base::json_text(base::json_at(d, "type"))
          << ", profit=" << base::json_text(base::json_at(d, "profit")) << "\n";
    }
    return {0, 0};
  }
  out << "重构出 " << fresh.size() << " 笔完整订单记录。\n";

  int added = 0, updated = 0;
  std::size_t total = 0;
  const bool written = base::rewrite_journal(ledger, [&](const std::string& current) -> std::optional<std::string> {
    // The counts are set afresh inside the callback, so they describe only the run that produced
    // the returned text.
    added = updated = 0;
    auto lines = ledger_lines(current);
    std::map<long long, std::size_t> by_ticket;  // the last line of each ticket
    // Later lines overwrite earlier ones in the map, so with several lines for one ticket only the
    // last can be updated.
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].record)
        if (long long t = ticket_of(*lines[i].record); t != 0) by_ticket[t] = i;
    for (const Json& r : fresh) {
      const long long t = ticket_of(r);
      auto it = t != 0 ? by_ticket.find(t) : by_ticket.end();
      if (it == by_ticket.end()) {
        lines.push_back({line_text(r), r});
        // Indexes the new line too, so a second fresh record with the same ticket meets this one
        // instead of being appended again.
        if (t != 0) by_ticket[t] = lines.size() - 1;
        ++added;
        continue;
      }
      // This reference stays valid only because nothing is pushed to `lines` after it within the
      // same pass.
      LedgerLine& old = lines[it->second];
      // A result already booked is never overwritten. With an exported pnl of 10.25, a line
      // holding 0 or no pnl is replaced, while one holding 8.00 stays as it is.
      if (number_or(base::json_at(*old.record, "pnl"), 0.0) != 0.0) continue;
      // The whole line is replaced, not merged, so fields found only in the old record go. Text
      // and record are set together because joined_lines writes the text.
      old = {line_text(r), r};
      ++updated;
    }
    total = lines.size();
    return joined_lines(lines);
  });
  if (!written) throw ReportError("could not rewrite the ledger " + ledger.string());
  out << "同步完成：新增 " << added << " 笔，更新 " << updated << " 笔损坏记录（共 " << total << " 笔）\n";
  return {added, updated};
}

// Leaves a request file in to_ea and waits for the answer in from_ea. The outcome is told only
// through `out`: nothing is returned, and failures become printed lines.
void sync_history(const fs::path& bridge_dir, const fs::path& ledger, std::ostream& out, double timeout_s) {
  try {
    const fs::path request = bridge_dir / "to_ea" / (std::string(kHistoryRequestId) + ".request.json");
    const fs::path answer = bridge_dir / "from_ea" / (std::string(kHistoryRequestId) + ".history.json");
    std::error_code ec;
    fs::create_directories(request.parent_path(), ec);
    const Json body{{"signal_id", kHistoryRequestId},
                    {"action", "EXPORT_HISTORY"},
                    {"timestamp", base::fmt_utc_z(base::now())},
                    {"days", 30}};
    if (!base::atomic_write_text(request, base::dump_line(body))) {
      out << "解析历史数据失败: cannot write " << request.string() << "\n";
      return;
    }
    // Flushed so the message is visible during the wait, which can last the full timeout.
    out << "已发送历史记录导出请求给 EA, 正在等待响应...\n" << std::flush;
    // One look every half second: a timeout of 10 gives 20 polls, which is 21 looks with 20 pauses
    // between them. At least one pause is kept even for a timeout under half a second.
    const int polls = std::max(1, static_cast<int>(timeout_s / 0.5));
    for (int i = 0; i <= polls; ++i) {
      if (fs::exists(answer, ec)) {
        out << "收到 EA 响应，开始处理数据...\n";
        // Has its own try so that the answer is removed below even when processing fails.
        // Otherwise the next call would find the same file and fail on it again.
        try {
          auto read = base::read_bounded_json(answer);
          if (!read.value) throw ReportError(read.error);
          process_history_data(*read.value, ledger, out);
        } catch (const std::exception& e) {
          out << "解析历史数据失败: " << e.what() << "\n";
        }
        fs::remove(answer, ec);
        return;
      }
      // No pause after the last look, as nothing would be checked after it.
      if (i < polls) base::sleep_for(0.5);
    }
    out << "超时：未能获取到 EA 的历史记录响应。请检查 EA 是否正常运行并已重新编译。\n";
  } catch (const std::exception& e) {
    // The export never raises to its caller.
    out << "解析历史数据失败: " << e.what() << "\n";
  }
}

// ------------------------------------------------------------------ tools

int parse_mt5_report_tool_main(const std::vector<std::string>& args) {
  // Drops the program name; the check keeps the iterator in range when the list is empty.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (rest.empty()) {
    std::cout << "Usage:\n  parse_mt5_report <report.html>\n  parse_mt5_report --fix-ledger <report.html>\n";
    return 1;
  }
  const bool fix = std::find(rest.begin(), rest.end(), "--fix-ledger") != rest.end();
  const fs::path report = rest.back();
  try {
    // A lone argument takes this path too and rewrites the ledger. The listing below is reached
    // only with two or more arguments and no --fix-ledger.
    if (fix || rest.size() == 1) {
      fix_ledger_with_report(report, core::trading_ledger_path(), std::cout);
      return 0;
    }
    const auto deals = parse_mt5_html_report(report, std::cout);
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Json*>> groups;
    for (const Json& d : deals) {
      const std::string pid = base::json_str(d, "pos_id");
      if (!groups.count(pid)) order.push_back(pid);
      groups[pid].push_back(&d);
    }
    std::cout << "\nTotal deals: " << deals.size() << "\nUnique positions: " << order.size() << "\n";
    // Orders positions by the time of their first deal in the report. The lookups insert nothing,
    // since each id in `order` already has a group.
    std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
      return base::json_str(*groups[a].front(), "ts") < base::json_str(*groups[b].front(), "ts");
    });
    for (std::size_t i = 0; i < order.size() && i < 10; ++i) {
      const auto& g = groups[order[i]];
      double pnl = 0.0;
      for (const Json* d : g) pnl += base::json_num(*d, "profit");
      std::cout << "  pos_id=" << order[i] << " deals=" << g.size() << " pnl=" << fmt2(pnl)
                << " first=" << base::json_str(*g.front(), "ts") << " last=" << base::json_str(*g.back(), "ts")
                << "\n";
    }
    return 0;
  } catch (const ReportError& e) {
    std::cout << e.what() << "\n";
    return 1;
  }
}

// Returns 2 for wrong arguments and 0 otherwise, also when the day has no snapshots or no close
// was written.
int recover_ledger_from_snapshots_tool_main(const std::vector<std::string>& args) {
  std::optional<std::string> date;
  bool dry_run = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--dry-run") {
      // The date may be given as "--date X" or "--date=X". A "--date" at the very end has no value
      // to take and falls through to the unknown argument message.
      dry_run = true;
    } else if (args[i] == "--date" && i + 1 < args.size()) {
      date = args[++i];
    } else if (args[i].rfind("--date=", 0) == 0) {
      date = args[i].substr(7);
    } else {
      std::cerr << "recover_ledger_from_snapshots: unknown argument " << args[i] << "\n";
      return 2;
    }
  }
  if (!date) {
    std::cerr << "usage: recover_ledger_from_snapshots --date YYYY-MM-DD [--dry-run]\n"
                 "recover_ledger_from_snapshots: error: the following arguments are required: --date\n";
    return 2;
  }
  std::cout << "正在从快照重建 " << *date << " 的交易记录...\n";
  const auto snapshots = load_snapshots(core::get_logs_dir() / "position_snapshots", *date);
  std::cout << "加载了 " << snapshots.size() << " 个快照\n";
  const auto events = recover_trades(snapshots);
  std::size_t opens = 0, closes = 0;
  // recover_trades emits only open and close events, so whatever is not an open is a close.
  for (const Json& e : events) (base::json_str(e, "type") == open_word() ? opens : closes)++;
  std::cout << "重建结果: " << opens << " 笔开仓, " << closes << " 笔平仓\n";
  for (const Json& e : events) {
    std::string type = base::json_str(e, "type");
    // Pads the word to at least five characters so the columns after it line up.
    type.resize(std::max<std::size_t>(type.size(), 5), ' ');
    std::cout << "  [" << base::json_text(base::json_at(e, "timestamp")) << "] " << type
              << " ticket=" << base::json_text(base::json_at(e, "ticket")) << " "
              << base::json_text(base::json_at(e, "side")) << " entry=" << base::json_text(base::json_at(e, "entry"))
              << "\n";
  }
  // Leaves before the ledger is read or written, with the full list of events already printed.
  if (dry_run) {
    std::cout << "\n=== DRY RUN: 不写入 ===\n";
    return 0;
  }
  const fs::path ledger = core::trading_ledger_path();
  std::vector<Json> booked = base::read_ndjson(ledger);
  std::size_t written = 0;
  for (const Json& e : events) {
    // Only closes are booked; the open events serve the listing above.
    if (base::json_str(e, "type") != close_word()) continue;
    Json record = recovered_close_record(e);
    // A close the ledger already holds (booked, or recovered by an earlier
    // run) is not booked again.
    if (std::any_of(booked.begin(), booked.end(), [&](const Json& b) { return same_close(b, record); })) {
      std::cout << "  已存在, 跳过: ticket=" << base::json_text(record["ticket"]) << "\n";
      continue;
    }
    base::append_ndjson(ledger, record);
    // Added to the list in memory as well, so a repeat of the same close later in this run is
    // caught by the check above.
    booked.push_back(record);
    ++written;
    std::cout << "  写入 ledger: ticket=" << base::json_text(record["ticket"]) << "\n";
  }
  std::cout << "\n完成: " << written << " 笔记交易已写入 trading_ledger.ndjson\n";
  return 0;
}

// Takes no options. The exit code is 0 even after a timeout or a failed export, because
// sync_history reports those only as printed text.
int ledger_sync_mt5_history_tool_main(const std::vector<std::string>& /*args*/) {
  sync_history(core::terminal_bridge_dir(), core::trading_ledger_path(), std::cout);
  return 0;
}

}  // namespace pelmora::learning
