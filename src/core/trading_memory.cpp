/*
 * Keeps the trading history as one JSON object per line in separate ledgers, with position
 * snapshots as whole files beside them. Appends build a record, stamp its time as the last key and
 * write it; closes instead go through edit_close_row, which looks for the ticket's existing row
 * first, so booking and correcting meet in one locked edit. Queries read a ledger, drop rows
 * outside the time window, filter by text and then cut to the last rows, in that order. The
 * summary is built entirely from those queries.
 */
#include "core/trading_memory.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "base/clock.hpp"
#include "core/data_layer.hpp"
#include "core/kept_files.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

namespace {

// Rounds a real to `n` decimals (half to even); whole numbers stay whole.
Json round_json(const Json& v, int n) {
  if (v.is_number_float()) return base::round_half_even(v.get<double>(), n);
  return v;
}

// A positive whole number, else 0.
Json normalize_ticket(const Json& v) {
  // The unsigned test comes first because the library also reports unsigned values as integers,
  // and one beyond the signed range would look negative in the second test. Text such as "123", a
  // real such as 12.0 and a boolean all give 0.
  if (v.is_number_unsigned() && v.get<unsigned long long>() > 0) return v;
  if (v.is_number_integer() && v.get<long long>() > 0) return v;
  return 0;
}

// Sets `ts` last: the given time, else the record's own, else now.
void stamp(Json& record, const std::optional<std::string>& ts) {
  Json value;
  // The value is settled before the erase below, since the record's own ts may be the one that is
  // kept. Erasing and setting it again moves the key to the end.
  if (ts && !ts->empty()) value = *ts;
  else if (auto it = record.find("ts"); it != record.end() && base::json_truthy(*it)) value = *it;
  else value = base::fmt_iso_utc(base::now());
  record.erase("ts");
  record["ts"] = value;
}

std::vector<Json> last_n(std::vector<Json> rows, std::optional<long long> limit) {
  // An absent, zero or negative limit means all rows. Those cases must be ruled out before the
  // cast, which would turn a negative limit into a huge count.
  if (!limit || *limit <= 0 || static_cast<std::size_t>(*limit) >= rows.size()) return rows;
  return std::vector<Json>(rows.end() - *limit, rows.end());
}

template <class Pred>
std::vector<Json> filter(std::vector<Json> rows, Pred keep) {
  // Rows are taken by value and the kept ones are moved out, so a caller that still needs its
  // vector must pass a copy.
  std::vector<Json> out;
  for (auto& r : rows)
    if (keep(r)) out.push_back(std::move(r));
  return out;
}

bool equals_text(const Json& row, const char* key, const std::optional<std::string>& want) {
  // An absent or empty filter lets every row through. Otherwise the match is exact, including
  // case, and a row without the key, or with a value that is not text, fails.
  if (!want || want->empty()) return true;
  auto it = row.find(key);
  return it != row.end() && it->is_string() && it->get<std::string>() == *want;
}

double number_or_zero(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

// Sum of a numeric column; whole when every value is whole (as the ledger
// holds them), so an all-integer column sums to an integer.
Json sum_column(const std::vector<Json>& rows, const char* key) {
  // Both sums run side by side because a real may turn up after whole numbers: 1, 2 and 0.5 give
  // 3.5 from dsum, while 1 and 2 alone give the integer 3. Rows without a number are skipped, and
  // no rows give 0.
  bool all_int = true;
  long long isum = 0;
  double dsum = 0.0;
  for (const auto& r : rows) {
    auto it = r.find(key);
    if (it == r.end() || !it->is_number()) continue;
    if (it->is_number_integer()) isum += it->get<long long>();
    else all_int = false;
    dsum += it->get<double>();
  }
  if (all_int) return isum;
  return dsum;
}

Json extreme_column(const std::vector<Json>& rows, const char* key, bool largest) {
  Json best;
  for (const auto& r : rows) {
    auto it = r.find(key);
    // A row without a number takes part as 0 here, unlike in sum_column. Values of -5 and -3 have
    // the largest value -3, but a third row lacking the key makes it 0.
    Json v = (it != r.end() && it->is_number()) ? *it : Json(0);
    if (best.is_null() || (largest ? v.get<double>() > best.get<double>() : v.get<double>() < best.get<double>()))
      best = v;
  }
  return best.is_null() ? Json(0) : best;
}

std::string today_utc(const char* pattern) { return base::fmt_utc(base::now(), pattern); }

// A whole close row of `ticket`: action CLOSE (or none), not a partial close.
bool is_ticket_close_row(const Json& row, long long ticket) {
  if (!row.is_object() || ticket <= 0) return false;
  const Json* t = base::json_find(row, "ticket");
  if (!t || !t->is_number_integer() || t->get<long long>() != ticket) return false;
  // The action is compared in upper case, so "close" and "CLOSE" both match. A partial close
  // shares the ticket with the final one and must not be taken for it.
  const std::string action = base::json_upper_or(row, "action");
  if (!action.empty() && action != to_text(Action::close)) return false;
  const Json* partial = base::json_find(row, "partial");
  return !(partial && base::json_truthy(*partial));
}

// The source a row names for its figure; a row that names none (an older
// row) counts as an estimate.
CloseFigureSource row_figure_source(const Json& row) {
  return close_figure_source_from_text(base::json_text_or(row, "pnl_source")).value_or(CloseFigureSource::engine_estimate);
}

bool figure_differs(const Json& row, double exit_price, double pnl) {
  // Half a cent of profit or half a thousandth of price is the least that counts as a change. A
  // profit of 12.304 against a booked 12.30 differs by 0.004 and leaves the row alone, which
  // avoids rewriting the ledger over rounding.
  return std::fabs(base::json_num(row, "pnl") - pnl) >= 0.005 || std::fabs(base::json_num(row, "exit") - exit_price) >= 0.0005;
}

// The row with another figure: exit, profit, the stop and target hits at that
// exit, the figure's source, and the first figure it replaced. `ts` stays last.
Json with_close_figure(Json row, double exit_price, double pnl, CloseFigureSource source) {
  // Has to run before exit and pnl are overwritten. On a second correction the key already exists,
  // so corrected_from still shows the very first figure rather than the one in between.
  if (!row.contains("corrected_from")) {
    Json was{{"exit", row.value("exit", Json(0))}, {"pnl", row.value("pnl", Json(0))}};
    if (const Json* src = base::json_find(row, "pnl_source")) was["pnl_source"] = *src;
    row["corrected_from"] = std::move(was);
  }
  row["exit"] = exit_price;
  row["pnl"] = pnl;
  const std::optional<Side> side = side_field(row, "side");
  const double sl = base::json_num(row, "sl_price"), tp = base::json_num(row, "tp_price");
  // A hit needs the sign of the profit and the price to agree. A buy with its stop at 2340 that
  // exits at 2339.5 with a loss is a stop hit; the same exit with a profit is not. A stop or
  // target of 0 means none was set, and a row whose side cannot be read gets no hit at all.
  row["sl_hit"] = pnl < 0 && sl > 0 && ((side == Side::buy && exit_price <= sl) || (side == Side::sell && exit_price >= sl));
  row["tp_hit"] = pnl > 0 && tp > 0 && ((side == Side::buy && exit_price >= tp) || (side == Side::sell && exit_price <= tp));
  row["pnl_source"] = to_text(source);
  if (auto ts = row.find("ts"); ts != row.end()) {
    Json kept = *ts;
    row.erase("ts");
    row["ts"] = std::move(kept);
  }
  return row;
}

// Books or corrects the close row of `ticket` in the ledger at `path`, in
// one hold of its lock. `fresh` is the row to append when the ticket has
// none (absent: nothing is appended).
CloseRowBooking edit_close_row(const fs::path& path, long long ticket, const std::optional<Json>& fresh,
                               double exit_price, double pnl, CloseFigureSource source) {
  CloseRowBooking out;
  const std::string needle = std::to_string(ticket);
  // The search and the change happen in one callback over the ledger's current text. Were they
  // separate steps, another writer could book the same ticket in between and leave two close rows.
  const bool done = base::edit_journal(path, [&](const std::string& current) {
    std::vector<std::string> lines = base::split(current, '\n');
    // A ledger ending in a newline splits into one extra empty piece. Dropping it keeps the
    // rewrite below from adding a blank line each time.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // A cheap text search that spares parsing most lines. It can match too much, as 123 is also
      // found inside 41235, so the parsed row decides.
      if (lines[i].find(needle) == std::string::npos) continue;
      if (auto row = base::parse_json(base::trim(lines[i])); row && is_ticket_close_row(*row, ticket)) {
        // The loop does not stop at the first match, so with several close rows for one ticket the
        // last one is compared and corrected.
        at = i;
        out.before = std::move(*row);
      }
    }
    if (!at) {
      if (!fresh) {
        out.outcome = CloseRowBooking::Outcome::kept;
        return base::JournalEdit::leave_as_is();
      }
      out.outcome = CloseRowBooking::Outcome::appended;
      out.row = *fresh;
      return base::JournalEdit::append_lines(base::dump_line(*fresh) + "\n");
    }
    const Json& held = *out.before;
    // An estimate never replaces a booked row. An account figure replaces an estimate even when
    // the numbers agree, because the source itself changes, but it replaces another account figure
    // only when the numbers differ. Booking the same close twice therefore changes nothing.
    const bool replace = is_account_figure(source) &&
                         (!is_account_figure(row_figure_source(held)) || figure_differs(held, exit_price, pnl));
    if (!replace) {
      out.outcome = CloseRowBooking::Outcome::kept;
      out.row = held;
      return base::JournalEdit::leave_as_is();
    }
    out.outcome = CloseRowBooking::Outcome::corrected;
    out.row = with_close_figure(held, exit_price, pnl, source);
    lines[*at] = base::dump_line(out.row);
    // The corrected row keeps its place among the others, so the whole text is written again with
    // one newline after each line.
    std::string whole;
    for (const auto& line : lines) {
      whole += line;
      whole += '\n';
    }
    return base::JournalEdit::rewrite_to(std::move(whole));
  });
  // The callback may have filled in a row and an outcome before the write failed. They are cleared
  // so that the caller does not take an unsaved booking for a real one.
  if (!done) {
    out.outcome = CloseRowBooking::Outcome::failed;
    out.row = Json();
    out.before.reset();
  }
  return out;
}

}  // namespace

// Blank action and status fields are accepted, so a row lacking both counts as a closed trade. A
// value that is present has to be close for the action and filled or reconciled for the status; an
// unknown word is refused.
bool is_closed_trade_row(const Json& row) {
  if (!row.is_object()) return false;
  if (!base::json_blank(base::json_find_set(row, "action"))) {
    const auto action = action_field(row, "action");
    if (action != Action::close) return false;
  }
  if (!base::json_blank(base::json_find_set(row, "status"))) {
    const auto status = report_status_field(row, "status");
    if (status != ReportStatus::filled && status != ReportStatus::reconciled) return false;
  }
  return true;
}

bool ts_within(const Json& ts, double cutoff_epoch) {
  if (!ts.is_string()) return false;
  std::string s = base::trim(ts.get<std::string>());
  // Only times that say which zone they are in count; a naive time is dropped.
  if (s.size() <= 10) return false;
  // The zone is looked for only after the ten characters of the date, whose own hyphens would
  // otherwise pass for a negative offset. A time ending in +00:00 or Z counts, and the same time
  // without either is dropped.
  std::string_view rest = std::string_view(s).substr(10);
  if (rest.find_first_of("Zz+-") == std::string_view::npos) return false;
  auto t = base::parse_iso(s);
  if (!t) return false;
  return base::to_epoch(*t) >= cutoff_epoch;
}

// Only computes paths; the folders are made when a TradingMemory is constructed from them.
TradingMemoryPaths TradingMemoryPaths::under(const fs::path& app_dir, const fs::path& ledger_dir) {
  TradingMemoryPaths p;
  p.app_dir = app_dir;
  p.ledger_dir = ledger_dir;
  p.memory_dir = app_dir / "memory";
  p.archive_dir = ledger_dir / "archive";
  p.snapshot_dir = ledger_dir / "position_snapshots";
  return p;
}

TradingMemoryPaths TradingMemoryPaths::from_environment() {
  // The data layer answers the settings layer's folders, else the code root's.
  fs::path app = core::app_dir();
  fs::path ledger;
  // The variable moves the ledgers, the archive and the snapshots, all of which hang off
  // ledger_dir. The memory folder stays under the application folder.
  if (auto v = base::get_env_nonblank("PELMORA_LOGS_DIR")) ledger = fs::path(*v);
  else ledger = core::logs_dir();
  return under(app, ledger);
}

// Folder errors are swallowed, so construction succeeds even where a folder could not be made.
TradingMemory::TradingMemory(TradingMemoryPaths paths) : paths_(std::move(paths)) {
  std::error_code ec;
  for (const auto& dir : {paths_.ledger_dir, paths_.memory_dir, paths_.archive_dir, paths_.snapshot_dir})
    fs::create_directories(dir, ec);
}

Json TradingMemory::ndjson_append(const fs::path& file, Json record, const std::optional<std::string>& ts,
                                  bool synced) {
  // A record that is not an object becomes an empty one, so the line written still holds a ts.
  if (!record.is_object()) record = Json::object();
  stamp(record, ts);
  if (synced) base::append_ndjson_synced(file, record);
  else base::append_ndjson(file, record);
  return record;
}

// Appends without looking for an earlier row of the same ticket; book_close is the path that keeps
// a close from being entered twice.
Json TradingMemory::append_trade(const TradeRow& row) {
  // A trade line records a fill or a close: it is money, synced.
  return ndjson_append(trading_ledger(), trade_record(row), row.ts, /*synced=*/true);
}

// Builds the row without a time, which the callers stamp afterwards. The ticket is also written as
// order_id and the action as action_type, so a change to one has to reach its twin.
Json TradingMemory::trade_record(const TradeRow& row) {
  Json ticket = normalize_ticket(row.ticket);
  Json r = Json::object();
  r["ticket"] = ticket;
  r["order_id"] = ticket;
  r["side"] = row.side;
  r["entry"] = row.entry;
  r["exit"] = row.exit_price;
  r["pnl"] = row.pnl;
  r["volume"] = row.volume;
  r["duration_min"] = row.duration_min;
  r["session"] = row.session;
  r["regime"] = row.regime;
  r["confidence"] = row.confidence;
  r["strategy"] = row.strategy;
  r["sl_hit"] = row.sl_hit;
  r["tp_hit"] = row.tp_hit;
  r["sl_price"] = row.sl_price;
  r["tp_price"] = row.tp_price;
  r["action"] = row.action;
  r["action_type"] = row.action;
  r["status"] = row.status;
  // Extra keys are copied last and so override the fields above when the names match. book_close
  // relies on this step to get pnl_source into the record.
  if (row.extra.is_object())
    for (const auto& [k, v] : row.extra.items()) r[k] = v;
  return r;
}

CloseRowBooking TradingMemory::book_close(const TradeRow& row, CloseFigureSource source) {
  // Works on a copy because the source is added to its extra fields. Extra that is not an object
  // is replaced first, as it could not take the key.
  TradeRow booked = row;
  if (!booked.extra.is_object()) booked.extra = Json::object();
  booked.extra["pnl_source"] = to_text(source);
  const Json ticket = normalize_ticket(booked.ticket);
  // A close of no position is nobody's close: it never reaches the books.
  if (ticket.get<long long>() <= 0) return CloseRowBooking{CloseRowBooking::Outcome::refused, Json(), std::nullopt};
  Json record = trade_record(booked);
  stamp(record, booked.ts);
  // Taken from the finished record rather than from the row, since an extra key may have replaced
  // exit or pnl. The comparison with a booked row then uses the figures that would be written;
  // what cannot be read as a number compares as 0.
  const double exit_price = base::json_to_number(record["exit"], false).value_or(0.0);
  const double pnl = base::json_to_number(record["pnl"], false).value_or(0.0);
  return edit_close_row(trading_ledger(), ticket.get<long long>(), record, exit_price, pnl, source);
}

CloseRowBooking TradingMemory::correct_close(long long ticket, double exit_price, double pnl, CloseFigureSource source) {
  if (ticket <= 0) return CloseRowBooking{CloseRowBooking::Outcome::kept, Json(), std::nullopt};
  // Passing no fresh row means a ticket without a close row stays unbooked and comes back as kept,
  // with an empty row. The source still has to be an account figure for anything to change.
  return edit_close_row(trading_ledger(), ticket, std::nullopt, exit_price, pnl, source);
}

Json TradingMemory::append_signal(const SignalRow& row) {
  Json r = Json::object();
  r["signal_id"] = row.signal_id;
  r["action"] = row.action;
  r["side"] = row.side;
  r["regime"] = row.regime;
  r["confidence"] = row.confidence;
  r["session"] = row.session;
  r["agent_direction"] = row.agent_direction;
  r["governor"] = row.governor;
  r["result"] = row.result;
  r["duration_sec"] = row.duration_sec;
  r["indicators"] = row.indicators.is_null() ? Json::object() : row.indicators;
  r["sl"] = row.sl;
  r["tp"] = row.tp;
  r["entry"] = row.entry;
  // No time is passed and the record has none, so stamp uses the current time.
  return ndjson_append(signal_ledger(), std::move(r));
}

Json TradingMemory::append_risk_event(const RiskEventRow& row) {
  Json r = Json::object();
  r["type"] = row.event_type;
  r["reason"] = row.reason;
  r["price_bid"] = row.price_bid;
  r["price_ask"] = row.price_ask;
  r["spread"] = row.spread;
  r["threshold"] = row.threshold;
  r["action"] = row.action;
  r["details"] = row.details;
  return ndjson_append(risk_ledger(), std::move(r));
}

Json TradingMemory::append_strategy_stat(const StrategyStatRow& row) {
  Json r = Json::object();
  // An empty date means today in UTC, whereas a caller summing up an earlier day has to name it.
  // The ts added on append is still the time of writing.
  r["date"] = row.date.empty() ? today_utc("%Y-%m-%d") : row.date;
  r["regime"] = row.regime;
  r["total_signals"] = row.total_signals;
  r["approved"] = row.approved;
  r["blocked"] = row.blocked;
  r["total_trades"] = row.total_trades;
  r["wins"] = row.wins;
  r["losses"] = row.losses;
  r["win_rate"] = round_json(row.win_rate, 3);
  r["total_pnl"] = round_json(row.total_pnl, 2);
  r["avg_confidence"] = round_json(row.avg_confidence, 3);
  r["avg_spread"] = round_json(row.avg_spread, 1);
  r["max_win"] = round_json(row.max_win, 2);
  r["max_loss"] = round_json(row.max_loss, 2);
  return ndjson_append(stats_ledger(), std::move(r));
}

Json TradingMemory::append_agent_decision(const AgentDecisionRow& row) {
  // The clock is read once, so the file name, the date and the ts agree even when the call falls
  // on midnight. The record bypasses ndjson_append for that reason and sets its own ts last.
  base::SysTime t = base::now();
  std::string day = base::utc_day(t);
  Json r = Json::object();
  r["direction"] = row.direction;
  r["reason"] = row.reason;
  r["confidence"] = row.confidence;
  r["indicators"] = row.indicators.is_null() ? Json::object() : row.indicators;
  r["date"] = day;
  r["ts"] = base::fmt_iso_utc(t);
  base::append_ndjson(agent_dir() / ("decision_" + day + ".ndjson"), r);
  return r;
}

fs::path TradingMemory::save_position_snapshot(const Json& positions, const Json& equity, const Json& balance) {
  base::SysTime t = base::now();
  // Names go down to the minute, so two snapshots within one minute share a path. The year-first
  // digits make name order the same as time order, which query_position_snapshots depends on.
  fs::path path = paths_.snapshot_dir / ("snapshot_" + base::fmt_utc(t, "%Y%m%d_%H%M") + ".json");
  Json doc = Json::object();
  doc["timestamp"] = base::fmt_iso_utc(t);
  doc["positions"] = positions;
  doc["equity"] = equity;
  doc["balance"] = balance;
  // A failed write throws, so a returned path means the snapshot was written.
  if (!base::atomic_write_json(path, doc, 2)) throw std::runtime_error("could not write " + path.string());
  return path;
}

std::vector<Json> TradingMemory::read_ledger(const fs::path& path, std::optional<double> since_days) const {
  std::vector<Json> rows = filter(base::read_ndjson(path), [](const Json& r) { return r.is_object(); });
  // A window of 0 is the same as none and keeps every row. Otherwise rows lacking a usable ts are
  // dropped too; a window of 7 days sets the cutoff 604800 seconds back, and fractions of a day
  // work.
  if (since_days && *since_days != 0.0) {
    double cutoff = base::now_epoch() - *since_days * 86400.0;
    rows = filter(std::move(rows), [&](const Json& r) {
      auto it = r.find("ts");
      return it != r.end() && ts_within(*it, cutoff);
    });
  }
  return rows;
}

std::vector<Json> TradingMemory::query_trades(std::optional<long long> limit, std::optional<double> since_days,
                                              const std::optional<std::string>& side,
                                              const std::optional<std::string>& strategy) const {
  // Filtering comes before the cut, so a limit of 10 with a side gives the last 10 trades of that
  // side and not those among the last 10 trades. The rows stay in ledger order, oldest first.
  auto rows = filter(read_ledger(trading_ledger(), since_days), [&](const Json& r) {
    return equals_text(r, "side", side) && equals_text(r, "strategy", strategy);
  });
  return last_n(std::move(rows), limit);
}

std::vector<Json> TradingMemory::query_signals(std::optional<long long> limit, std::optional<double> since_days,
                                               const std::optional<std::string>& result) const {
  auto rows = filter(read_ledger(signal_ledger(), since_days),
                     [&](const Json& r) { return equals_text(r, "result", result); });
  return last_n(std::move(rows), limit);
}

std::vector<Json> TradingMemory::query_risk_events(std::optional<long long> limit, std::optional<double> since_days,
                                                   const std::optional<std::string>& event_type) const {
  auto rows = filter(read_ledger(risk_ledger(), since_days),
                     [&](const Json& r) { return equals_text(r, "type", event_type); });
  return last_n(std::move(rows), limit);
}

std::vector<Json> TradingMemory::query_strategy_stats(std::optional<long long> limit,
                                                      std::optional<double> since_days) const {
  // There is no text filter here, so rows of different regimes come back mixed.
  return last_n(read_ledger(stats_ledger(), since_days), limit);
}

std::vector<Json> TradingMemory::query_agent_decisions(std::optional<long long> limit,
                                                       std::optional<double> since_days) const {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error code form keeps a missing folder from throwing: the loop does not start and the
  // result is empty. An error midway ends the loop with the files found so far.
  for (fs::directory_iterator it(agent_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The prefix and suffix take 9 and 7 characters, so a length above 16 means something stands
    // between them.
    if (name.rfind("decision_", 0) == 0 && name.size() > 16 && name.substr(name.size() - 7) == ".ndjson")
      files.push_back(it->path());
  }
  // Directory order is undefined. Sorting by name puts the daily files in sequence, so the limit
  // below keeps rows from the last ones.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<Json> rows;
  for (const auto& f : files)
    for (auto& r : read_ledger(f, since_days)) rows.push_back(std::move(r));
  return last_n(std::move(rows), limit);
}

std::vector<Json> TradingMemory::query_position_snapshots(std::optional<long long> limit) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(paths_.snapshot_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("snapshot_", 0) == 0 && name.size() > 14 && name.substr(name.size() - 5) == ".json")
      names.push_back(name);
  }
  // Sorting through reverse iterators puts the newest name first, so shrinking the list keeps the
  // newest snapshots. Results come back newest first, the reverse of the ledger queries.
  std::sort(names.rbegin(), names.rend());
  if (limit && *limit > 0 && static_cast<std::size_t>(*limit) < names.size()) names.resize(*limit);
  std::vector<Json> out;
  for (const auto& n : names)
    if (auto doc = base::read_json(paths_.snapshot_dir / n)) out.push_back(std::move(*doc));
  return out;
}

Json TradingMemory::get_memory_summary(long long days) const {
  std::optional<double> window = static_cast<double>(days);
  // A limit of 0 takes every trade in the window, so the trade totals are complete. Signals, risk
  // events and decisions are capped, which means their counts and the average confidence cover at
  // most the last 20, 10 and 5 rows. With days at 0 there is no time window at all.
  auto trades = query_trades(0, window);
  auto signals = query_signals(20, window);
  auto risks = query_risk_events(10, window);
  auto decisions = query_agent_decisions(5, window);

  long long wins = 0, losses = 0, sl_hits = 0, tp_hits = 0;
  for (const auto& t : trades) {
    double pnl = number_or_zero(t, "pnl");
    // A trade with zero profit, or without a numeric one, is neither a win nor a loss but still
    // counts in the total that win_rate divides by.
    if (pnl > 0) ++wins;
    if (pnl < 0) ++losses;
    if (base::json_truthy(t.value("sl_hit", Json(false)))) ++sl_hits;
    if (base::json_truthy(t.value("tp_hit", Json(false)))) ++tp_hits;
  }
  long long approved = 0, blocked = 0;
  double conf_sum = 0.0;
  for (const auto& s : signals) {
    // The words exactly as the ledger writes them.
    const std::string result = base::json_str(s, "result");
    if (written_exactly(report_status_from_text(result), result) == ReportStatus::filled ||
        written_exactly(governor_status_from_text(result), result) == GovernorStatus::approved)
      ++approved;
    // Blocked is judged by the governor field and approved by the result field, so the two counts
    // need not add up to the number of signals. A signal without a governor text counts as
    // blocked.
    auto g = s.find("governor");
    if (g == s.end() || !g->is_string() ||
        written_exactly(governor_status_from_text(g->get_ref<const std::string&>()), g->get_ref<const std::string&>()) !=
            GovernorStatus::approved)
      ++blocked;
    conf_sum += number_or_zero(s, "confidence");
  }

  Json out = Json::object();
  out["period_days"] = days;
  out["total_trades"] = trades.size();
  out["wins"] = wins;
  out["losses"] = losses;
  // Handled apart because the win rate would otherwise divide by zero.
  if (trades.empty()) {
    out["win_rate"] = 0;
    out["total_pnl"] = 0;
    out["max_win"] = 0;
    out["max_loss"] = 0;
  } else {
    // A fraction and not a percentage: 2 wins in 3 trades give 0.667.
    out["win_rate"] = base::round_half_even(static_cast<double>(wins) / static_cast<double>(trades.size()), 3);
    out["total_pnl"] = round_json(sum_column(trades, "pnl"), 2);
    out["max_win"] = round_json(extreme_column(trades, "pnl", true), 2);
    out["max_loss"] = round_json(extreme_column(trades, "pnl", false), 2);
  }
  out["sl_hits"] = sl_hits;
  out["tp_hits"] = tp_hits;
  out["approved_signals"] = approved;
  out["blocked_signals"] = blocked;
  out["avg_confidence"] =
      signals.empty() ? Json(0) : Json(base::round_half_even(conf_sum / static_cast<double>(signals.size()), 3));
  out["risk_events"] = risks.size();
  Json direction = "NEUTRAL";
  Json reason = "";
  if (!decisions.empty()) {
    // Decisions arrive oldest first, so the last row is the latest one.
    const Json& last = decisions.back();
    direction = last.value("direction", Json("NEUTRAL"));
    reason = last.value("reason", Json(""));
  }
  out["latest_agent_direction"] = direction;
  out["latest_agent_reason"] = reason;
  // The full lists were needed for the counts above; only their last five rows go into the
  // summary, oldest first.
  out["recent_trades"] = Json(last_n(trades, 5));
  out["recent_risks"] = Json(last_n(risks, 5));
  return out;
}

int TradingMemory::auto_archive() const {
  // Ninety days are 7776000 seconds. Age is taken from the file's modification time and not from
  // the time in its name, so a snapshot touched later stays longer.
  double cutoff = base::now_epoch() - 90.0 * 86400.0;
  fs::path dest = paths_.archive_dir / "positions";
  std::error_code ec;
  fs::create_directories(dest, ec);
  int moved = 0;
  // Paths are gathered before anything is moved, so the folder does not change while it is being
  // iterated.
  std::vector<fs::path> files;
  for (fs::directory_iterator it(paths_.snapshot_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("snapshot_", 0) == 0 && name.size() > 14 && name.substr(name.size() - 5) == ".json")
      files.push_back(it->path());
  }
  for (const auto& f : files) {
    std::error_code e;
    auto mtime = fs::last_write_time(f, e);
    // A file whose time cannot be read is left in place, and one that cannot be moved is not
    // counted, so a single bad file does not stop the rest.
    if (e) continue;
    // The file clock may count from a different starting point than the system clock, so the time
    // is converted before it is compared with the cutoff.
    auto sys = std::chrono::file_clock::to_sys(mtime);
    double epoch = std::chrono::duration<double>(sys.time_since_epoch()).count();
    if (epoch >= cutoff) continue;
    // Moved snapshots leave the folder query_position_snapshots reads, so they no longer appear in
    // its results.
    fs::rename(f, dest / f.filename(), e);
    if (!e) ++moved;
  }
  return moved;
}

TradingMemory& trading_memory() {
  // Created on the first call and shared from then on, so the environment is read only once and a
  // later change to it has no effect here.
  static TradingMemory memory = TradingMemory::from_environment();
  return memory;
}

std::vector<Json> read_ledger_tail(const fs::path& path, std::size_t max_lines) {
  std::vector<Json> rows;
  if (max_lines == 0) return rows;
  // Never more of the file than the bound it is kept to: a ledger grown past
  // it (or a line without end) is read only that far back from its end.
  const std::uintmax_t bound = kept_file_bound(path).value_or(base::kAnyJournalBound.max_bytes);
  // The window doubles until it holds enough lines, covers the file or
  // reaches the bound, so the reading stays linear in what is kept.
  constexpr std::uintmax_t kFirstWindow = 64 * 1024;
  // Windows grow as 64, 128 and 256 KiB, each read anew from the end. Together these three make
  // 448 KiB, less than twice the last one.
  std::uintmax_t window = std::min(kFirstWindow, bound);
  std::string text;
  // The views point into text, so it must outlive them, and both are replaced together in each
  // round.
  std::vector<std::string_view> lines;
  while (true) {
    std::error_code ec;
    // Asked for again in each round because the ledger may grow between reads.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return rows;
    auto tail = base::read_journal_tail(path, window);
    if (!tail) return rows;
    text = std::move(*tail);
    lines.clear();
    // Newest first; the first piece of a window is whole only when the
    // window covers the file's start (the tail reader drops it otherwise).
    std::size_t end = text.size();
    while (end > 0 && lines.size() < max_lines) {
      // The end mark sits just past a line's newline, so the search starts two back to skip it.
      // For "a\nb\n" it starts at 4, finds the newline at 1 and yields "b", then moves to 2 and
      // yields "a". The test for more than 1 keeps the subtraction from wrapping around.
      const std::size_t nl = end > 1 ? text.rfind('\n', end - 2) : std::string::npos;
      const std::size_t from = nl == std::string::npos ? 0 : nl + 1;
      const std::string_view line(text.data() + from, end - 1 - from);
      // Blank lines do not count towards max_lines, but a damaged line does, as it is parsed only
      // at the end. The result can therefore hold fewer rows than asked for even when older ones
      // exist.
      if (!base::trim(line).empty()) lines.push_back(line);
      end = from;
    }
    if (lines.size() >= max_lines || window >= size || window >= bound) break;
    window = std::min(window * 2, bound);
  }
  // Lines were collected newest first, so walking them backwards returns the rows in ledger order.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto parsed = base::parse_json(*it);
    if (parsed && parsed->is_object()) rows.push_back(std::move(*parsed));
  }
  return rows;
}

}  // namespace pelmora::core
