/*
 * Builds daily and weekly trading reports as single HTML pages from the decision ledger and the
 * trading ledger. The two readers bring their rows into one event shape (timestamp, category,
 * payload) and filter them by day, so the statistics and tables need not know the source.
 * compute_trade_stats then sums up the closed trades, and the generators turn the figures into
 * tiles and table rows that page() wraps. The command-line entry picks one generator and prints
 * its page or saves it under the reports folder.
 */
#include "maintenance/html_report.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_memory.hpp"
#include "core/trading_types.hpp"

namespace pelmora::maintenance {

namespace {

// Embedded in the page so that a saved report needs no second file. The names profit, loss and
// neutral must match what class_of returns.
constexpr std::string_view kPageStyle = R"(
body { font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
  max-width: 800px; margin: 0 auto; padding: 40px 20px; background: #fff; color: #1f2937; }
.header { text-align: center; border-bottom: 3px solid #d4a017; padding-bottom: 16px; margin-bottom: 24px; }
.header h1 { font-size: 28px; font-weight: bold; margin: 0; }
.header .sub { font-size: 14px; color: #6b7280; margin-top: 6px; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(160px, 1fr)); gap: 12px; margin-bottom: 24px; }
.tile { background: #f8f8f8; border-radius: 8px; padding: 14px; text-align: center; }
.tile .value { font-size: 28px; font-weight: bold; }
.tile .label { font-size: 11px; color: #6b7280; text-transform: uppercase; margin-top: 4px; }
.profit { color: #16a34a; }
.loss { color: #dc2626; }
.neutral { color: #6b7280; }
h2 { font-size: 16px; border-bottom: 1px solid #e5e7eb; padding-bottom: 6px; }
table { width: 100%; border-collapse: collapse; font-size: 13px; }
th { background: #f5f5f5; color: #6b7280; text-transform: uppercase; text-align: left; padding: 8px; }
td { padding: 8px; border-bottom: 1px solid #f0f0f0; }
tr:hover td { background: #fafafa; }
.disclaimer { background: #fef3c7; color: #92400e; font-size: 11px; padding: 12px; border-radius: 6px; margin-top: 24px; }
.footer { text-align: center; font-size: 11px; color: #9ca3af; margin-top: 24px; }
@media print { body { padding: 20px; } .grid { grid-template-columns: repeat(4, 1fr); } }
)";

constexpr std::string_view kDisclaimer =
    "<div class=\"disclaimer\"><strong>Disclaimer:</strong> This report is for informational purposes only. Past "
    "performance does not guarantee future results. Trading involves substantial risk of loss.</div>";

std::string esc(std::string_view s) { return base::html_escape(s); }

// `payload.pnl`; absent, empty or unreadable counts as 0.
double event_pnl(const Json& event) {
  const Json& payload = base::json_at(event, "payload");
  const Json* pnl = base::json_find(payload, "pnl");
  if (base::json_blank(pnl)) return 0.0;
  return base::json_to_number(*pnl, false).value_or(0.0);
}

// Asks whether the field is filled, not whether it is a number: for unreadable text this is true
// while event_pnl gives 0.
bool has_pnl(const Json& event) {
  const Json& payload = base::json_at(event, "payload");
  return !base::json_blank(base::json_find(payload, "pnl"));
}

// A negative number brings its own minus, and 0 gets no sign: 12.5 becomes "+12.50", -3 becomes
// "-3.00".
std::string signed2(double x) { return (x > 0 ? "+" : "") + base::format_fixed(x, 2); }
std::string class_of(double x) { return x > 0 ? "profit" : (x < 0 ? "loss" : "neutral"); }
std::string percent0(double ratio) { return base::format_fixed(ratio * 100.0, 0) + "%"; }

// The first ten characters of an ISO timestamp are its day. No time zone is applied, and a missing
// timestamp gives an empty day.
std::string event_date(const Json& event) { return base::json_text_or(event, "timestamp").substr(0, 10); }

// Accepts exactly YYYY-MM-DD, apart from surrounding spaces, and throws ReportDateError otherwise.
std::chrono::sys_days parse_day(const std::string& text) {
  const auto t = base::trim(text);
  // Tests the length before reading, so short text gives no value instead of an access past the
  // end; signs and spaces inside a number are refused.
  auto digits = [&](std::size_t from, std::size_t n) -> std::optional<int> {
    if (t.size() < from + n) return std::nullopt;
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  // The length test must come first, since it shields the direct reads of positions 4 and 7.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !y || !m || !d) {
    throw ReportDateError("Invalid isoformat string: '" + text + "'");
  }
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  // Catches text of the right shape that is no calendar day, such as 2024-02-30.
  if (!ymd.ok()) throw ReportDateError("Invalid isoformat string: '" + text + "'");
  return std::chrono::sys_days{ymd};
}

// The zero padding matters: read_range compares days as text, which matches date order only while
// the fields have a fixed width.
std::string day_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::vector<Json> read_both_ledgers(const std::string& first, const std::string& last) {
  const fs::path logs = core::frozen_path::logs_dir();
  auto events = read_ledger_range(logs / "decision_ledger.ndjson", first, last);
  auto trades = read_trading_ledger_range(logs / "trading_ledger.ndjson", first, last);
  // Trading events are appended after the decision events, not merged by time. The drawdown and
  // the activity list follow this order.
  events.insert(events.end(), trades.begin(), trades.end());
  return events;
}

// Value and label go into the page as they are, so the caller passes text that is already valid
// HTML.
std::string tile(const std::string& value, const std::string& label, const std::string& cls = "") {
  return "<div class=\"tile\"><div class=\"value" + (cls.empty() ? "" : " " + cls) + "\">" + value +
         "</div><div class=\"label\">" + label + "</div></div>";
}

// Inserts its arguments unescaped, because body is markup; ledger or user text has to go through
// esc() before it gets here.
std::string page(const std::string& title, const std::string& heading, const std::string& sub,
                 const std::string& body) {
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title><style>";
  out += kPageStyle;
  out += "</style></head><body>\n<div class=\"header\"><h1>" + heading + "</h1><div class=\"sub\">" + sub +
         "</div></div>\n";
  out += body;
  out += std::string(kDisclaimer) + "\n";
  // Nineteen characters keep the date and the time down to the second and drop what follows, so
  // the zone is named in words.
  out += "<div class=\"footer\">Generated " + base::fmt_iso_utc(base::now()).substr(0, 19) +
         " UTC — Pelmora</div>\n</body></html>\n";
  return out;
}

// The payload's signal object takes precedence; the payload itself is the fallback, as for trading
// rows, which are the payload as a whole.
std::string nested_text(const Json& payload, const char* key) {
  const Json& signal = base::json_at(payload, "signal");
  const std::string inner = base::json_text_or(signal, key);
  return inner.empty() ? base::json_text_or(payload, key) : inner;
}

}  // namespace

// Works on trade_close events, while total_events counts the others too. For closes of +50, -20,
// -10 and +30 it gives 2 wins, 2 losses, net 50, win rate 0.5, profit factor 80/30 = 2.67, average
// win 40 and average loss 15. The running sum goes 50, 30, 20, 50, so the maximum drawdown is 50 -
// 20 = 30. Drawdown depends on the order of the events; the other figures do not.
TradeStats compute_trade_stats(const std::vector<Json>& events) {
  TradeStats s;
  s.total_events = static_cast<int>(events.size());
  // The peak starts at 0 rather than at the first result, so an opening loss of 20 already counts
  // as a drawdown of 20.
  double running = 0.0, peak = 0.0;
  for (const auto& e : events) {
    if (base::json_text_or(e, "category") != "trade_close") continue;
    const double pnl = event_pnl(e);
    if (pnl > 0) {
      ++s.wins;
      s.gross_profit += pnl;
    } else {
      // A result of 0 lands here as well, including a close whose pnl is missing or unreadable; it
      // lowers the win rate and the average loss.
      ++s.losses;
      s.gross_loss += -pnl;
    }
    s.net_pnl += pnl;
    running += pnl;
    peak = std::max(peak, running);
    s.max_drawdown = std::max(s.max_drawdown, peak - running);
  }
  s.total_trades = s.wins + s.losses;
  // The lower bounds in these divisions keep an empty ledger at 0 instead of dividing by zero.
  s.win_rate = static_cast<double>(s.wins) / std::max(1, s.total_trades);
  // With no losses the divisor is 0.01, so a gross profit of 80 shows as 8000 and not as infinity.
  s.profit_factor = s.gross_profit / std::max(0.01, s.gross_loss);
  s.avg_win = s.gross_profit / std::max(1, s.wins);
  s.avg_loss = s.gross_loss / std::max(1, s.losses);
  return s;
}

namespace {

// The ledger's events within [first, last] (days, empty for open ends), each
// object line made an event by `to_event`: blank and non-JSON lines are
// skipped, a JSON line of another kind ends the ledger.
std::vector<Json> read_range(const fs::path& path, const std::string& first, const std::string& last,
                             const std::function<Json(Json)>& to_event) {
  std::vector<Json> events;
  const auto text = base::read_text(path);
  // A ledger that cannot be read counts as empty, so the report still appears, with whatever the
  // other ledger holds.
  if (!text) return events;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (base::trim(line).empty()) continue;
    auto row = base::parse_json(line);
    if (!row) continue;
    if (!row->is_object()) break;
    // Conversion precedes the day filter, because the filter reads the event's timestamp and
    // trading rows keep theirs under another key.
    Json event = to_event(std::move(*row));
    const std::string day = event_date(event);
    // Both ends are inclusive. An event without a timestamp has an empty day, which sorts before
    // any date: a lower bound drops it, while an open start keeps it. Skipping instead of stopping
    // means the ledger need not be sorted by day.
    if (!first.empty() && day < first) continue;
    if (!last.empty() && day > last) continue;
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace

// Decision rows already have the event shape and pass through unchanged.
std::vector<Json> read_ledger_range(const fs::path& path, const std::string& first, const std::string& last) {
  return read_range(path, first, last, [](Json event) { return event; });
}

std::vector<Json> read_trading_ledger_range(const fs::path& path, const std::string& first, const std::string& last) {
  return read_range(path, first, last, [](Json row) {
    Json event = Json::object();
    event["timestamp"] = base::json_text_or(row, "ts");
    const std::optional<Action> action = action_field(row, "action");
    // The closed test comes first, so a row that passes it is a close whatever its action says.
    // Rows of the plain "trade" kind reach the activity table but not the win and loss figures.
    event["category"] = core::is_closed_trade_row(row) ? "trade_close"
                        : action == Action::open       ? "trade_open"
                                                       : "trade";
    // Moved last, since the lines above still read the row.
    event["payload"] = std::move(row);
    return event;
  });
}

// The date serves as both bounds and is compared as text without being parsed. A day that matches
// no event gives a page of zeros and an empty table.
std::string generate_daily_report(const std::string& date) {
  const auto events = read_both_ledgers(date, date);
  const TradeStats s = compute_trade_stats(events);
  const std::string net_class = class_of(s.net_pnl);
  std::string body = "<div class=\"grid\">";
  body += tile(signed2(s.net_pnl), "Net P&amp;L", net_class);
  body += tile(std::to_string(s.total_trades), "Trades");
  body += tile(percent0(s.win_rate), "Win Rate");
  body += tile(base::format_fixed(s.profit_factor, 2), "Profit Factor");
  body += tile(base::format_fixed(s.max_drawdown, 2), "Max Drawdown", net_class);
  body += tile(base::format_fixed(s.avg_win, 2), "Avg Win");
  body += tile(base::format_fixed(s.avg_loss, 2), "Avg Loss");
  body += tile(std::to_string(s.total_events), "Total Events");
  body +=
      "</div>\n<h2>Recent Activity</h2>\n<table><thead><tr><th>Time</th><th>Category</th><th>Symbol</th>"
      "<th>Action</th><th>P&amp;L</th></tr></thead><tbody>\n";
  const std::size_t shown = std::min<std::size_t>(20, events.size());
  for (std::size_t i = 0; i < shown; ++i) {
    // Walks back from the end of the list: of 25 events it shows indexes 24 down to 5. The row
    // count never exceeds the list size, so the index cannot wrap below zero, even for an empty
    // list.
    const Json& e = events[events.size() - 1 - i];
    const Json& payload = base::json_at(e, "payload");
    const double pnl = event_pnl(e);
    std::string result = "-";
    // A result of exactly 0 is shown as "-", just like a missing one.
    if (has_pnl(e) && pnl != 0.0) {
      result = "<span class=\"" + std::string(pnl > 0 ? "profit" : "loss") + "\">" + (pnl > 0 ? "+" : "") +
               base::format_fixed(pnl, 2) + "</span>";
    }
    // The timestamp is cut before it is escaped; the other way round the cut could split an HTML
    // entity.
    body += "<tr><td>" + esc(base::json_text_or(e, "timestamp").substr(0, 19)) + "</td><td>" +
            esc(base::json_text_or(e, "category")) + "</td><td>" + esc(nested_text(payload, "symbol")) + "</td><td>" +
            esc(nested_text(payload, "action")) + "</td><td>" + result + "</td></tr>\n";
  }
  body += "</tbody></table>\n";
  const std::string d = esc(date);
  return page("Daily Report " + d, "Daily Trading Report", d + " — Pelmora", body);
}

// The start may be any weekday; the report covers it and the six days after it. A start of
// 2024-02-26 runs to 2024-03-03. Unlike the daily report this parses its date, since it has to
// calculate with it, and throws on an invalid one.
std::string generate_weekly_report(const std::string& start_date) {
  const auto start = parse_day(start_date);
  const std::string first = day_text(start);
  const std::string last = day_text(start + std::chrono::days{6});
  const auto events = read_both_ledgers(first, last);
  const TradeStats s = compute_trade_stats(events);
  std::map<std::string, std::vector<Json>> by_day;
  // The map's text order is date order for these keys, so the table rows come out by day. A day
  // without events gets no row, while one with events but no closed trade shows 0 trades.
  for (const auto& e : events) by_day[event_date(e)].push_back(e);

  std::string body = "<div class=\"grid\">";
  body += tile(signed2(s.net_pnl), "Net P&amp;L", class_of(s.net_pnl));
  body += tile(std::to_string(s.total_trades), "Trades");
  body += tile(percent0(s.win_rate), "Win Rate");
  body += tile(base::format_fixed(s.profit_factor, 2), "Profit Factor");
  body +=
      "</div>\n<h2>Daily Breakdown</h2>\n<table><thead><tr><th>Date</th><th>Trades</th><th>Win Rate</th>"
      "<th>P&amp;L</th></tr></thead><tbody>\n";
  for (const auto& [day, day_events] : by_day) {
    const TradeStats d = compute_trade_stats(day_events);
    body += "<tr><td>" + esc(day) + "</td><td>" + std::to_string(d.total_trades) + "</td><td>" + percent0(d.win_rate) +
            "</td><td class=\"" + class_of(d.net_pnl) + "\">" + signed2(d.net_pnl) + "</td></tr>\n";
  }
  body += "</tbody></table>\n";
  return page("Weekly Report " + first, "Weekly Trading Report", first + " → " + last + " — Pelmora", body);
}

// Expects the name without its ending: "week9" becomes week9.html. A rejected name throws before
// the folder is created, and a failed write throws too, so a returned path means the write was
// reported as done.
fs::path save_report(const std::string& html, const std::string& name) {
  if (!base::is_safe_name(name)) throw std::invalid_argument("report name is not a plain file name: " + name);
  const fs::path dir = core::frozen_path::app_root() / "reports";
  fs::create_directories(dir);
  const fs::path path = dir / (name + ".html");
  if (!base::atomic_write_text(path, html)) throw std::runtime_error("cannot write " + path.string());
  return path;
}

// Returns 0 on success, 2 for wrong usage and 1 when generating or saving fails.
int html_report_tool_main(const std::vector<std::string>& argv) {
  std::string daily, weekly, save;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // An option standing last has no value and falls through to the usage message. Otherwise the
    // next argument is taken as the value whatever it looks like, and a repeated option overrides
    // the earlier one.
    const bool has_value = i + 1 < argv.size();
    if (argv[i] == "--daily" && has_value) {
      daily = argv[++i];
    } else if (argv[i] == "--weekly" && has_value) {
      weekly = argv[++i];
    } else if (argv[i] == "--save" && has_value) {
      save = argv[++i];
    } else {
      std::cerr << "usage: html_report --daily <YYYY-MM-DD> | --weekly <YYYY-MM-DD> [--save <name>]\n";
      return 2;
    }
  }
  // Equal means both were given or neither was; exactly one kind of report must be asked for. An
  // empty value counts as not given.
  if (daily.empty() == weekly.empty()) {
    std::cerr << "usage: html_report --daily <YYYY-MM-DD> | --weekly <YYYY-MM-DD> [--save <name>]\n";
    return 2;
  }
  try {
    const std::string html = daily.empty() ? generate_weekly_report(weekly) : generate_daily_report(daily);
    // Standard output carries just the page or the saved path, and messages go to standard error,
    // so the output can be redirected or piped.
    if (save.empty()) {
      std::cout << html;
    } else {
      std::cout << save_report(html, save).string() << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "html_report: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace pelmora::maintenance
