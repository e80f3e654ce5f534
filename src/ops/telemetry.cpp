/*
 * Turns errors, crashes and metrics into single JSON lines and keeps each target file within its
 * cap. capture_exception, capture_crash and track_metric each build a record and pass it to
 * append_capped, which holds telemetry_mutex while it appends the line and has keep_to_cap count
 * or trim the file. A per-file tally remembers the last known size and record count, so most
 * appends need no read. The caps live behind the same mutex, so they must be fetched before
 * append_capped takes it. The reports read the error file back, and report_startup works apart
 * from all this with its own mutex and an installed address reader.
 */
#include "ops/telemetry.hpp"

#include <cxxabi.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "ops/health_report.hpp"

namespace pelmora::ops {

namespace {

constexpr std::size_t kMessageChars = 500;
// Counted in code points from the end of the text by last_chars; crash records do not use this
// limit.
constexpr std::size_t kTracebackChars = 2000;
constexpr std::size_t kEchoChars = 100;
constexpr std::size_t kStatsWindow = 1000;
constexpr double kStartupTimeoutS = 5.0;

// Guards the tallies and the caps slot. It is not recursive: code that already holds it, such as
// keep_to_cap, must not call telemetry_caps or append_capped.
std::mutex& telemetry_mutex() {
  static std::mutex m;
  return m;
}

// Accepts whole numbers from 1 to 1e9. "250" gives 250, while "0", "2.5" or plain words give the
// fallback and a warning.
std::size_t cap_from_env(const char* name, std::size_t fallback) {
  const auto text = base::get_env_nonblank(name);
  if (!text) return fallback;
  const auto n = base::number_from_text(*text);
  // The order of the tests matters: !(*n >= 1.0) also catches NaN, and the upper bound comes
  // before the cast to long long, which is undefined for values that do not fit.
  if (!n || !(*n >= 1.0) || *n > 1e9 || *n != static_cast<double>(static_cast<long long>(*n))) {
    base::log_warning_once(std::string("[telemetry] ") + name + " is not a whole number above 0; default kept");
    return fallback;
  }
  return static_cast<std::size_t>(*n);
}

// Starts from the struct's own defaults and passes each one in as its fallback, so one bad setting
// does not disturb the others.
TelemetryCaps caps_from_env() {
  TelemetryCaps c;
  c.errors = cap_from_env("PMR_TELEMETRY_MAX_ERRORS", c.errors);
  c.crashes = cap_from_env("PMR_TELEMETRY_MAX_CRASHES", c.crashes);
  c.metrics = cap_from_env("PMR_TELEMETRY_MAX_METRICS", c.metrics);
  return c;
}

// Separate from telemetry_mutex, so installing or copying the reader does not wait for a file
// append or trim.
std::mutex& server_reader_mutex() {
  static std::mutex m;
  return m;
}
TelemetryServerReader& server_reader() {
  static TelemetryServerReader reader;
  return reader;
}

// Empty until the caps are first asked for. Touch it only with telemetry_mutex held.
std::optional<TelemetryCaps>& caps_slot() {
  static std::optional<TelemetryCaps> caps;
  return caps;
}

// The last `n` code points of a UTF-8 text.
std::string last_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  std::size_t pos = text.size();
  while (pos > 0 && count < n) {
    --pos;
    // Bytes of the form 10xxxxxx continue a character, so only the other bytes are counted and the
    // cut lands on the start of a character. For "aé" (bytes 61 C3 A9) and n = 1, the walk skips
    // A9, counts C3 and returns "é".
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(pos);
}

std::string demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. When it
  // reports a failure the mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && out ? std::string(out.get()) : std::string(mangled);
  // An error thrown with std::throw_with_nested is named after the error it wraps.
  constexpr std::string_view kNestedWrapper = "std::_Nested_exception<";
  // Strips the prefix and the closing bracket: "std::_Nested_exception<std::runtime_error>"
  // becomes "std::runtime_error".
  if (name.rfind(kNestedWrapper, 0) == 0 && name.back() == '>')
    name = name.substr(kNestedWrapper.size(), name.size() - kNestedWrapper.size() - 1);
  return name;
}

// The defaults are what a record shows when there is no error to look at, as in capture_crash
// outside a handler.
struct ErrorFacts {
  std::string type = "Unknown";
  std::string message;
  std::string traceback;
};

// Type, text and the chain of nested causes of one error.
ErrorFacts facts_of(const std::exception_ptr& error) {
  ErrorFacts f;
  std::vector<std::string> chain;
  std::exception_ptr current = error;
  // An exception_ptr can only be inspected by rethrowing it, so each round throws one link of the
  // chain and catches it again. The limit of 16 bounds the work on long chains; a null pointer
  // skips the loop and leaves the defaults.
  for (int depth = 0; current && depth < 16; ++depth) {
    std::string type, text;
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      type = demangle(typeid(e).name());
      text = e.what();
      // rethrow_if_nested returns quietly when there is no cause, which leaves `next` null and
      // ends the loop. Otherwise the cause lands in the inner catch and becomes the next link.
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        next = std::current_exception();
      }
    } catch (...) {
      // Reached for thrown values outside std::exception. `throw 42` gives the type "int" with no
      // text, and the chain ends there because no cause can be read from it.
      const std::type_info* t = abi::__cxa_current_exception_type();
      type = t ? demangle(t->name()) : "Unknown";
    }
    // Type and message describe the outermost error only; the causes appear in the traceback
    // alone.
    if (depth == 0) {
      f.type = type;
      f.message = text;
    }
    chain.push_back(text.empty() ? type : type + ": " + text);
    current = next;
  }
  // A runtime_error "load" that wraps a logic_error "bad" gives "std::runtime_error: load", then
  // on the next line "  caused by std::logic_error: bad".
  f.traceback = base::join(chain, "\n  caused by ");
  return f;
}

// What the last append left: the file (device, inode), its size and its
// records, so that the next append by this process needs no read of the
// file to know whether it passed its cap. Another process's append or trim
// changes the size or the inode, and the file is counted again.
struct FileTally {
  dev_t dev = 0;
  ino_t ino = 0;
  // A size of -1 means that nothing is known about the file, which forces the next keep_to_cap to
  // count it.
  off_t size = -1;
  std::size_t records = 0;
  bool clean = false;  // every line is a JSON record this process wrote or checked
};

// Keyed by the path text. Access needs telemetry_mutex, which append_capped holds around each use.
std::map<std::string, FileTally>& tallies() {
  static std::map<std::string, FileTally> t;
  return t;
}

bool blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, so
// "a\nb\n" gives two lines, but an empty line in the middle is kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Keeps the file to its last `cap` records. The count comes from the tally
// when the file is as this process left it plus `appended` bytes; a file
// over its cap is replaced (atomically) by its last `cap` records, lines
// that are not JSON dropped. A file that cannot be read or replaced stays as
// it was.
void keep_to_cap(const fs::path& path, std::size_t appended, std::size_t cap) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  FileTally& tally = tallies()[path.string()];
  std::optional<std::string> text;
  std::size_t records = 0;
  // With a tally of 900 bytes and an append of 100, a size of 1000 on the same inode proves that
  // nobody else wrote, so the count just grows by one. Had another process added 80 bytes, the
  // size would be 1080 and the file would be counted again.
  const bool as_left = tally.size >= 0 && tally.dev == st.st_dev && tally.ino == st.st_ino &&
                       tally.size + static_cast<off_t>(appended) == st.st_size;
  const bool clean = as_left && tally.clean;
  if (as_left) {
    records = tally.records + 1;
  } else {
    text = base::read_text(path);
    if (!text) return;
    for (std::string_view line : split_lines(*text))
      if (!blank_line(line)) ++records;
  }
  if (records <= cap) {
    // `clean` survives only while the tally matched. A fresh count looks for non-blank lines and
    // does not parse them, so it cannot vouch for their being JSON.
    tally = FileTally{st.st_dev, st.st_ino, st.st_size, records, clean};
    return;
  }
  // Still unread when the count came from the tally; only a trim needs the content then.
  if (!text) text = base::read_text(path);
  if (!text) return;
  std::string out;
  std::size_t kept_count = 0;
  if (clean) {
    // Every line is a record: the oldest ones are cut from the front as text.
    std::size_t drop = records - cap, pos = 0;
    // Each non-blank line passed is one record dropped. With 4 records and a cap of 3, drop is 1
    // and pos ends just after the first newline.
    while (drop > 0 && pos < text->size()) {
      std::size_t end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      if (!blank_line(std::string_view(*text).substr(pos, end - pos))) --drop;
      pos = end + 1;
    }
    // When the last line has no newline, pos can end one past the text's size, and substr would
    // throw without the min.
    out = text->substr(std::min(pos, text->size()));
    kept_count = cap;
  } else {
    // Walks from the newest line back, so it parses no more lines than it needs to fill the cap.
    // The second loop restores file order. Fewer than `cap` records may remain when many lines are
    // not JSON.
    const std::vector<std::string_view> lines = split_lines(*text);
    std::vector<std::string_view> kept;
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < cap; ++it)
      if (!blank_line(*it) && Json::accept(*it)) kept.push_back(*it);
    out.reserve(text->size());
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      out += *it;
      out += '\n';
    }
    kept_count = kept.size();
  }
  // The atomic replace keeps the old file whole when it cannot be written.
  if (!base::publish_view_text(path, out)) {
    base::log_warning_once("[telemetry] could not trim " + path.filename().string() + "; kept as it was");
    // Forgetting the tally makes the next append count the file and try the trim again.
    tally = FileTally{};
    return;
  }
  // The replacement is a new file with its own inode and size, so the tally has to be taken from a
  // second stat to match on the next append.
  struct stat after {};
  tally = ::stat(path.c_str(), &after) == 0 ? FileTally{after.st_dev, after.st_ino, after.st_size, kept_count, true}
                                             : FileTally{};
}

// One lock spans the append and the trim, so the tally describes the file as this process's
// threads left it.
void append_capped(const fs::path& path, const Json& record, std::size_t cap) {
  std::lock_guard lock(telemetry_mutex());
  // The newline is part of line.size(), which keep_to_cap adds to the old size to recognise the
  // file.
  const std::string line = base::dump_line(record) + "\n";
  // A failed append loses the record, as the journal writer's callers accept.
  if (!base::append_journal_text(path, line)) return;
  try {
    keep_to_cap(path, line.size(), cap);
  } catch (const std::exception& e) {
    // Recording runs inside error handlers: a failed trim keeps the file and goes no further.
    tallies().erase(path.string());
    base::log_warning_once(std::string("[telemetry] trim failed: ") + e.what());
  }
}

// The traceback is cut from the front, so what survives in a long one is the deepest causes and
// the context label that with_context put at the end. An error without a traceback falls back to
// its message.
Json error_record(const ErrorFacts& f, const std::string& context, const Json& metadata) {
  return Json{{"timestamp", base::fmt_iso_utc(base::now())},
              {"type", f.type},
              {"message", base::utf8_truncate(f.message, kMessageChars)},
              {"context", context},
              {"traceback", last_chars(f.traceback.empty() ? f.message : f.traceback, kTracebackChars)},
              {"metadata", metadata.is_object() ? metadata : Json::object()}};
}

void with_context(ErrorFacts& f, const std::string& context) {
  if (!context.empty()) f.traceback += "\n  in " + context;
}

}  // namespace

// Hands out a copy made under the lock, so a later reload does not change what the caller holds.
TelemetryCaps telemetry_caps() {
  std::lock_guard lock(telemetry_mutex());
  auto& slot = caps_slot();
  if (!slot) slot = caps_from_env();
  return *slot;
}

void reload_telemetry_caps() {
  std::lock_guard lock(telemetry_mutex());
  caps_slot() = caps_from_env();
}

fs::path telemetry_dir() { return core::get_app_dir() / "data" / "telemetry"; }

std::string error_type_name(const std::exception_ptr& error) {
  return error ? facts_of(error).type : std::string("Unknown");
}

Json capture_exception(std::exception_ptr error, const std::string& context, const Json& metadata) {
  // current_exception is null outside a catch block, which leads to the refusal on the next line.
  if (!error) error = std::current_exception();
  if (!error) return Json{{"ok", false}, {"reason", "no active exception"}};
  try {
    ErrorFacts f = facts_of(error);
    with_context(f, context);
    const Json record = error_record(f, context, metadata);
    // The caps argument is evaluated before append_capped locks the mutex. append_capped returns
    // nothing, so the `ok` below does not prove that the line reached the disk.
    append_capped(telemetry_dir() / "errors.ndjson", record, telemetry_caps().errors);
    std::fprintf(stderr, "[TELEMETRY] %s: %s\n", f.type.c_str(), base::utf8_truncate(f.message, kEchoChars).c_str());
    return Json{{"ok", true}, {"recorded", f.type}};
  } catch (const std::exception& e) {
    // Recording never fails the error handler it runs in.
    base::log_warning_once(std::string("[telemetry] capture failed: ") + e.what());
    return Json{{"ok", false}, {"reason", std::string("capture failed: ") + e.what()}};
  }
}

Json capture_crash(const std::string& context, const Json& metadata) {
  try {
    ErrorFacts f;
    // Only the error being handled is considered, so a caller has to be inside a catch block for
    // its details to be recorded.
    if (const std::exception_ptr error = std::current_exception()) {
      f = facts_of(error);
      with_context(f, context);
    } else {
      f.message = "No error details";
      f.traceback = "unknown";
    }
    // Built here and not through error_record, because that one shortens the traceback.
    Json record{{"timestamp", base::fmt_iso_utc(base::now())},
                {"type", f.type},
                {"message", base::utf8_truncate(f.message, kMessageChars)},
                {"context", context},
                {"traceback", f.traceback.empty() ? f.message : f.traceback},
                {"metadata", metadata.is_object() ? metadata : Json::object()},
                {"platform", platform_text()},
                {"runtime_version", runtime_version()}};
    append_capped(telemetry_dir() / "crashes.ndjson", record, telemetry_caps().crashes);
    return Json{{"ok", true}, {"recorded", f.type}};
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[telemetry] crash capture failed: ") + e.what());
    return Json{{"ok", false}, {"reason", std::string("capture failed: ") + e.what()}};
  }
}

bool error_context(const std::string& context, const std::function<void()>& work, bool capture_as_crash) {
  // The catch below takes any thrown type, and both recorders run inside it, which is what lets
  // capture_crash find the error through current_exception.
  try {
    work();
    return true;
  } catch (...) {
    // The error is recorded and stops here: the caller carries on after the block.
    if (capture_as_crash)
      capture_crash(context);
    else
      capture_exception(std::current_exception(), context);
    return false;
  }
}

void track_metric(const std::string& name, double value, const std::map<std::string, std::string>& tags) {
  try {
    // Starts as an object so that a metric without tags is written with {} and not null.
    Json t = Json::object();
    for (const auto& [k, v] : tags) t[k] = v;
    const Json record{{"timestamp", base::fmt_iso_utc(base::now())}, {"metric", name}, {"value", value}, {"tags", t}};
    append_capped(telemetry_dir() / "metrics.ndjson", record, telemetry_caps().metrics);
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[telemetry] metric not recorded: ") + e.what());
  }
}

std::vector<Json> get_error_report(std::size_t limit, const std::string& error_type) {
  std::vector<Json> kept;
  try {
    for (Json& r : base::read_ndjson(telemetry_dir() / "errors.ndjson")) {
      if (!r.is_object()) continue;
      if (!error_type.empty() && base::json_str(r, "type") != error_type) continue;
      kept.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[telemetry] error report unreadable: ") + e.what());
    return {};
  }
  // The limit applies after the type filter: three matches and a limit of 2 drop the oldest one,
  // and a limit of 0 leaves nothing.
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  return kept;
}

Json get_error_stats() {
  const std::vector<Json> records = get_error_report(kStatsWindow);
  // Taken once, so all records are compared with the same day. At 00:30 UTC a record stamped 23:50
  // the evening before is not counted.
  const std::string today = base::fmt_utc(base::now(), "%Y-%m-%d");
  Json by_type = Json::object();
  long long recent = 0;
  for (const Json& r : records) {
    std::string type = base::json_str(r, "type");
    // Separates a record without a type, counted as "Unknown", from one whose type is present.
    if (!base::json_find(r, "type")) type = "Unknown";
    by_type[type] = by_type.value(type, 0) + 1;
    if (base::json_str(r, "timestamp").rfind(today, 0) == 0) ++recent;
  }
  return Json{{"total", records.size()}, {"by_type", by_type}, {"recent_24h", recent}};
}

TelemetryServerReader set_telemetry_server_reader(TelemetryServerReader reader) {
  std::lock_guard lock(server_reader_mutex());
  // The swap leaves the previous reader in the parameter, which is then returned.
  std::swap(server_reader(), reader);
  return reader;
}

bool report_startup(const std::string& version, const std::string& platform) {
  try {
    if (base::get_env("PMR_TELEMETRY_ENABLED").value_or("1") == "0") return false;
    TelemetryServerReader reader;
    {
      std::lock_guard lock(server_reader_mutex());
      // The reader is copied under the lock and called after it is released, so a slow reader, or
      // one that installs another reader, does not block on this mutex.
      reader = server_reader();
    }
    if (!reader) return false;
    // Surrounding blanks and trailing slashes are removed so that the path below joins with a
    // single slash.
    std::string base_url = base::trim(reader());
    if (base_url.empty()) return false;
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    base::HttpRequest req;
    req.method = "POST";
    req.url = base_url + "/api/telemetry/startup";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = base::dump_line(Json{{"version", version}, {"platform", platform.empty() ? platform_text() : platform}});
    req.timeout_s = kStartupTimeoutS;
    // Only the status of the reply matters here, so its body is limited to 64 * 1024 = 65536
    // bytes.
    req.max_body_bytes = 64 * 1024;
    req.cut_at_limit = true;
    const base::HttpResponse r = base::http_request(req);
    // Other success codes, such as 204, also count as not reported.
    return r.transport_ok && r.status == 200;
  } catch (const std::exception& e) {
    // The start-up report is optional: no failure reaches the caller.
    base::log_warning_once(std::string("[telemetry] start-up report failed: ") + e.what());
    return false;
  }
}

}  // namespace pelmora::ops
