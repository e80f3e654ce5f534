/*
 * Shared ground for the consumer code: where its folders lie, how a tenant id becomes a salted
 * hash, and how event lines, times and numbers are read. Paths are all built from the application
 * folder. The line reader reports how far it got, so a caller can save that offset and resume
 * there. Unreadable lines are counted and unreadable times come back empty, while a value of the
 * wrong type throws.
 */
#include "control/consume/consumer_files.hpp"

#include <date/date.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/upload/anonymizer.hpp"
#include "control/upload/upload_files.hpp"
#include "core/app_paths.hpp"

namespace pelmora::control::consume {

namespace {

// One event line: small objects, shallow.
base::JsonLimits line_limits() {
  // Sizes are in bytes: 1 << 20 is 1 MiB for a line, 256 << 10 is 256 KiB for a string.
  base::JsonLimits l;
  l.max_bytes = std::size_t{1} << 20;
  l.max_depth = 16;
  l.max_object_keys = 1000;
  l.max_string_bytes = std::size_t{256} << 10;
  l.max_values = 20'000;
  return l;
}

// Does no bounds check: the caller must make sure that from + n lies within `s`.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Expects digits() to have passed for the same range. At most 4 digits are read here, which fits
// an int.
int number_at(std::string_view s, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

fs::path consumer_root() { return core::get_app_dir(); }
fs::path server_trades_dir() { return consumer_root() / "data" / "server" / "trades"; }
fs::path consumed_dir() { return consumer_root() / "data" / "consumed"; }
fs::path cleaned_dir() { return consumed_dir() / "cleaned"; }
fs::path consumer_db_path() { return consumed_dir() / "consumer.db"; }
fs::path consumer_logs_dir() { return consumer_root() / "logs"; }
fs::path consumer_reports_dir() { return consumer_root() / "reports"; }

std::string consumer_salt() {
  // A set but empty variable counts as unset. The salt has to stay the same between runs, or a
  // tenant's hash changes.
  if (auto salt = base::get_env("ANON_SALT"); salt && !salt->empty()) return *salt;
  fs::create_directories(consumed_dir());
  return upload::installation_salt(consumed_dir() / ".anon_salt");
}

std::string hash_tenant(std::string_view tenant_id) {
  // Keeps 10 hex characters, 40 bits of the hash.
  return base::sha256_hex(consumer_salt() + std::string(tenant_id)).substr(0, 10);
}

EventLines read_event_lines(const fs::path& path, std::uintmax_t offset, bool take_unfinished) {
  EventLines out;
  out.end_offset = offset;
  // Binary mode keeps line lengths equal to bytes in the file, which the offsets rely on.
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return out;
  const auto limits = line_limits();
  std::string line;
  std::uintmax_t pos = offset;
  while (std::getline(in, line)) {
    // getline reaches the end of file only when the line had no line feed. For a 3-byte line with
    // its line feed followed by a half-written one, end_offset stays at 3 unless take_unfinished
    // is set.
    const bool finished = !in.eof();
    if (!finished && !take_unfinished) break;
    pos += line.size() + (finished ? 1 : 0);
    // Moves on before the line is judged, so blank and bad lines are passed for good as well.
    out.end_offset = pos;
    if (base::trim(line).empty()) continue;
    auto parsed = base::parse_bounded_json(line, limits);
    if (!parsed.value || !parsed.value->is_object()) {
      ++out.bad_lines;
      continue;
    }
    out.events.push_back(std::move(*parsed.value));
  }
  return out;
}

std::optional<SysTime> read_fixed_utc(std::string_view text, bool space_too) {
  // Makes the fixed positions below valid to index; text after the 19th character is not looked
  // at.
  if (text.size() < 19) return std::nullopt;
  const char sep = text[10];
  if (!(sep == 'T' || (space_too && sep == ' '))) return std::nullopt;
  if (!digits(text, 0, 4) || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' || !digits(text, 8, 2) ||
      !digits(text, 11, 2) || text[13] != ':' || !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2))
    return std::nullopt;
  const date::year_month_day ymd{date::year{number_at(text, 0, 4)},
                                 date::month{static_cast<unsigned>(number_at(text, 5, 2))},
                                 date::day{static_cast<unsigned>(number_at(text, 8, 2))}};
  const int h = number_at(text, 11, 2), m = number_at(text, 14, 2), s = number_at(text, 17, 2);
  // ok() refuses days the calendar lacks, such as 2023-02-29; a leap second of 60 is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return SysTime(date::sys_days{ymd}) + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
}

double event_number(const Json& event, const char* key, double fallback) {
  const Json* v = base::json_find(event, key);
  if (!v || v->is_null()) return fallback;
  // A number sent as text, such as "5", throws rather than being converted.
  if (!v->is_number()) throw std::runtime_error(std::string(key) + " is not a number: " + base::json_text(*v));
  return v->get<double>();
}

// Uses the UTC month, zero-padded as in "2024-05", so that names sort by time.
std::string month_name(SysTime t) {
  const date::year_month_day ymd{date::floor<date::days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
  return buf;
}

void require_plain_tenant_name(std::string_view tenant_id) {
  if (!upload::is_plain_name(tenant_id))
    throw std::invalid_argument("tenant id is not a plain name: " + base::printable_for_log(tenant_id));
}

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Flushes at once, so a reader on a pipe gets the line without waiting for the buffer to fill.
  std::fflush(stdout);
}

}  // namespace pelmora::control::consume
