/*
 * Reads the ledger as one JSON value per line, keeps the finished closes and works out how far the
 * reading has got. In both capture functions a line goes through parse_ledger_line, which relies
 * on classify_ledger_event, and a row that passes is then tested by its time. get_new_trade_events
 * starts from what load_cursor returns and only proposes the next position; the caller has to hand
 * that to save_cursor, or the next call returns the same rows again. get_all_trade_events ignores
 * the cursor, and get_upload_status only counts. Nothing is held in memory between calls.
 */
#include "control/upload/event_capture.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"

namespace pelmora::control::upload {

namespace {

// The zone of an ISO text: minutes east of UTC, or absent without one.
std::optional<int> iso_offset_minutes(const std::string& s) {
  // This test must come first, because back() on an empty string is undefined.
  if (s.empty()) return std::nullopt;
  if (s.back() == 'Z' || s.back() == 'z') return 0;
  // The search starts at index 10, just past a YYYY-MM-DD date, and the sign is looked for only
  // after the separator, so the dashes inside the date are not taken for a negative offset.
  const auto t = s.find_first_of("Tt ", 10);
  if (t == std::string::npos) return std::nullopt;
  const auto sign = s.find_first_of("+-", t);
  if (sign == std::string::npos) return std::nullopt;
  const std::string digits = [&] {
    std::string d;
    for (char c : s.substr(sign + 1))
      if (c != ':') d += c;
    return d;
  }();
  if (digits.size() != 2 && digits.size() != 4) return std::nullopt;
  const auto hours = base::integer_from_text(digits.substr(0, 2));
  const auto minutes = digits.size() == 4 ? base::integer_from_text(digits.substr(2, 2)) : std::optional<long long>(0);
  if (!hours || !minutes) return std::nullopt;
  // "+05:30" leaves the digits 0530 and gives 5 * 60 + 30 = 330; "-03" has no minutes part and
  // gives -180.
  const int total = static_cast<int>(*hours * 60 + *minutes);
  return s[sign] == '-' ? -total : total;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The ledger text as the capture numbers it: trimmed, split at line feeds.
std::vector<std::string> ledger_lines(const std::string& text) {
  // Trimming removes the final line feed, which would otherwise yield an empty last line. Cursor
  // line numbers are positions in this trimmed list, so a change to the split would shift every
  // saved cursor.
  const std::string trimmed = base::trim(text);
  if (trimmed.empty()) return {};
  return base::split(trimmed, '\n');
}

bool is_realized_status(const Json& row) {
  const std::string status = base::json_upper_or(row, "status");
  if (status.empty()) return true;
  const auto parsed = core::report_status_from_text(status);
  return parsed == core::ReportStatus::filled || parsed == core::ReportStatus::reconciled;
}

Json empty_cursor() { return Json{{"last_synced_ts", nullptr}, {"last_synced_line", 0}}; }

}  // namespace

std::optional<LedgerTime> parse_ledger_time(const Json& value) {
  if (value.is_null()) return std::nullopt;
  const std::string s = base::trim(base::json_text(value));
  if (s.empty()) return std::nullopt;
  std::size_t dashes = std::count(s.begin(), s.end(), '-');
  // A plain date already holds two dashes, so a third one points to a negative offset, as in
  // 2024-05-01T10:00:00-05:00.
  if (s.back() == 'Z' || s.back() == 'z' || s.find('+') != std::string::npos || dashes > 2) {
    const auto t = base::parse_iso(s);
    if (!t) return std::nullopt;
    return LedgerTime{*t, iso_offset_minutes(s)};
  }
  if (all_digits(s)) {
    const auto n = base::number_from_text(s);
    if (!n) return std::nullopt;
    // 1700000000 is taken as seconds; 1700000000000 is above 1e12 and is divided down to the same
    // instant.
    const double seconds = *n > 1e12 ? *n / 1000.0 : *n;
    if (seconds > 253402300799.0) return std::nullopt;  // past year 9999
    return LedgerTime{base::from_epoch(seconds), 0};
  }
  const auto t = base::parse_iso(s);
  if (!t) return std::nullopt;
  return LedgerTime{*t, std::nullopt};
}

// Status matters only for a close: an open row is an open_event whatever its status says.
LedgerEventKind classify_ledger_event(const Json& value) {
  if (!value.is_object()) return LedgerEventKind::invalid;
  const auto action = core::action_from_text(base::json_upper_or(value, "action"));
  if (action == core::Action::close)
    return is_realized_status(value) ? LedgerEventKind::realized_close : LedgerEventKind::close_nonfinal;
  if (action == core::Action::open) return LedgerEventKind::open_event;
  return LedgerEventKind::other;
}

std::optional<Json> parse_ledger_line(std::string_view line) {
  auto row = base::parse_json(base::trim(line));
  if (!row || classify_ledger_event(*row) != LedgerEventKind::realized_close) return std::nullopt;
  return row;
}

const Json* row_time_value(const Json& row) {
  if (const Json* ts = base::json_find_set(row, "ts")) return ts;
  return base::json_find_set(row, "timestamp");
}

Json load_cursor(const fs::path& path) {
  auto cursor = base::read_json(path);
  if (!cursor || !cursor->is_object()) return empty_cursor();
  // Other stored fields survive; only the two fields that callers use without checking are
  // repaired. A line of -4 or a line stored as text becomes 0, while a stored last_synced_ts is
  // kept and still filters rows by time.
  Json out = *cursor;
  if (!out.contains("last_synced_ts")) out["last_synced_ts"] = nullptr;
  const Json* line = base::json_find(out, "last_synced_line");
  if (!line || !line->is_number_integer() || line->get<long long>() < 0) out["last_synced_line"] = 0;
  return out;
}

void save_cursor(const fs::path& path, const Json& cursor) {
  fs::create_directories(path.parent_path());
  if (!base::atomic_write_text(path, base::dump_line(cursor)))
    throw std::runtime_error("cannot write the upload cursor " + path.string());
}

CaptureResult get_new_trade_events(const fs::path& ledger, const fs::path& cursor_file, std::size_t batch_size) {
  CaptureResult out;
  const Json cursor = load_cursor(cursor_file);
  if (!fs::exists(ledger)) {
    out.cursor_update = Json{{"last_synced_ts", nullptr}, {"last_synced_line", 0}, {"error", "ledger_not_found"}};
    return out;
  }
  const auto text = base::read_text(ledger);
  if (!text) {
    out.cursor_update = Json{{"last_synced_ts", nullptr}, {"last_synced_line", 0}, {"error", "ledger_unreadable"}};
    return out;
  }
  const long long start = cursor.value("last_synced_line", 0LL);
  Json last_ts = cursor["last_synced_ts"];
  long long last_line = start;
  const auto cursor_time = parse_ledger_time(last_ts);
  const auto lines = ledger_lines(*text);
  // A cursor line of 10 means that ten lines are done, so reading resumes at index 10, the
  // eleventh line.
  for (std::size_t i = static_cast<std::size_t>(std::max(0LL, start)); i < lines.size(); ++i) {
    // Tested before the line is parsed, so the line after a full batch is left for the next call.
    if (out.rows.size() >= batch_size) break;
    auto row = parse_ledger_line(lines[i]);
    if (!row) continue;
    const Json* time_value = row_time_value(*row);
    // Rows are compared with the cursor time read at the start, not with rows taken earlier in
    // this call, so rows out of time order within one batch do not push each other out. A row
    // whose time is missing or unreadable is judged by its line alone.
    if (time_value && cursor_time) {
      const auto row_time = parse_ledger_time(*time_value);
      if (row_time && row_time->instant <= cursor_time->instant) continue;
    }
    if (time_value) last_ts = *time_value;
    // Moves only when a row is taken: after a row at index 12 it is 13, and lines passed over
    // behind the last taken row are read again next time.
    last_line = static_cast<long long>(i) + 1;
    out.rows.push_back(std::move(*row));
  }
  out.cursor_update = Json{{"last_synced_ts", last_ts},
                           {"last_synced_line", last_line},
                           {"events_captured", out.rows.size()},
                           {"cursor_updated_at", base::fmt_iso_utc(base::now())}};
  return out;
}

std::vector<Json> get_all_trade_events(const fs::path& ledger, const Json& since, const Json& until) {
  std::vector<Json> out;
  const auto text = base::read_text(ledger);
  if (!text) return out;
  const auto from = parse_ledger_time(since);
  const auto to = parse_ledger_time(until);
  for (const auto& line : ledger_lines(*text)) {
    if (base::trim(line).empty()) continue;
    auto row = parse_ledger_line(line);
    if (!row) continue;
    const Json* time_value = row_time_value(*row);
    const auto t = time_value ? parse_ledger_time(*time_value) : std::nullopt;
    // Both comparisons are strict, so a row exactly at either bound is kept.
    if (t && ((from && t->instant < from->instant) || (to && t->instant > to->instant))) continue;
    out.push_back(std::move(*row));
  }
  return out;
}

double cursor_lag_seconds(const Json& cursor) {
  const auto t = parse_ledger_time(cursor.value("last_synced_ts", Json()));
  // 0.0 therefore also stands for a cursor that has never synced, not just for one that is up to
  // date.
  if (!t) return 0.0;
  return base::round_half_even(base::to_epoch(base::now()) - base::to_epoch(t->instant), 1);
}

Json get_upload_status(const fs::path& ledger, const fs::path& cursor_file) {
  const Json cursor = load_cursor(cursor_file);
  long long total = 0, realized = 0, opens = 0, nonfinal = 0, filtered = 0;
  if (const auto text = base::read_text(ledger)) {
    for (const auto& line : base::split(*text, '\n')) {
      if (base::trim(line).empty()) continue;
      ++total;
      const auto row = base::parse_json(base::trim(line));
      // Text that does not parse is counted as invalid instead of being left out, and the default
      // branch gathers it with the other actions, so the four counters add up to the total.
      switch (row ? classify_ledger_event(*row) : LedgerEventKind::invalid) {
        case LedgerEventKind::realized_close:
          ++realized;
          break;
        case LedgerEventKind::close_nonfinal:
          ++nonfinal;
          break;
        case LedgerEventKind::open_event:
          ++opens;
          break;
        default:
          ++filtered;
          break;
      }
    }
  }
  return Json{{"last_synced_ts", cursor["last_synced_ts"]},
              {"last_synced_line", cursor.value("last_synced_line", 0LL)},
              {"freshness_lag_sec", cursor_lag_seconds(cursor)},
              {"ledger_total_lines", total},
              {"realized_close_lines", realized},
              {"open_event_lines", opens},
              {"nonfinal_close_lines", nonfinal},
              {"filtered_event_lines", filtered},
              {"ledger_exists", fs::exists(ledger)},
              {"cursor_path", cursor_file.string()}};
}

}  // namespace pelmora::control::upload
