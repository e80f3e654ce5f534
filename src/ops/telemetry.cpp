#include "ops/telemetry.hpp"

#include <cxxabi.h>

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
constexpr std::size_t kTracebackChars = 2000;
constexpr std::size_t kEchoChars = 100;
constexpr std::size_t kStatsWindow = 1000;
constexpr double kStartupTimeoutS = 5.0;

std::mutex& telemetry_mutex() {
  static std::mutex m;
  return m;
}

std::size_t cap_from_env(const char* name, std::size_t fallback) {
  const auto text = base::get_env_nonblank(name);
  if (!text) return fallback;
  const auto n = base::number_from_text(*text);
  if (!n || !(*n >= 1.0) || *n > 1e9 || *n != static_cast<double>(static_cast<long long>(*n))) {
    base::log_warning_once(std::string("[telemetry] ") + name + " is not a whole number above 0; default kept");
    return fallback;
  }
  return static_cast<std::size_t>(*n);
}

TelemetryCaps caps_from_env() {
  TelemetryCaps c;
  c.errors = cap_from_env("PMR_TELEMETRY_MAX_ERRORS", c.errors);
  c.crashes = cap_from_env("PMR_TELEMETRY_MAX_CRASHES", c.crashes);
  c.metrics = cap_from_env("PMR_TELEMETRY_MAX_METRICS", c.metrics);
  return c;
}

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
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(pos);
}

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && out ? std::string(out.get()) : std::string(mangled);
  // An error thrown with std::throw_with_nested is named after the error it wraps.
  constexpr std::string_view kNestedWrapper = "std::_Nested_exception<";
  if (name.rfind(kNestedWrapper, 0) == 0 && name.back() == '>')
    name = name.substr(kNestedWrapper.size(), name.size() - kNestedWrapper.size() - 1);
  return name;
}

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
  for (int depth = 0; current && depth < 16; ++depth) {
    std::string type, text;
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      type = demangle(typeid(e).name());
      text = e.what();
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        next = std::current_exception();
      }
    } catch (...) {
      const std::type_info* t = abi::__cxa_current_exception_type();
      type = t ? demangle(t->name()) : "Unknown";
    }
    if (depth == 0) {
      f.type = type;
      f.message = text;
    }
    chain.push_back(text.empty() ? type : type + ": " + text);
    current = next;
  }
  f.traceback = base::join(chain, "\n  caused by ");
  return f;
}

void append_capped(const fs::path& path, const Json& record, std::size_t cap) {
  std::lock_guard lock(telemetry_mutex());
  base::append_ndjson(path, record);
  try {
    const std::vector<Json> all = base::read_ndjson(path);
    if (all.size() <= cap) return;
    std::string text;
    for (std::size_t i = all.size() - cap; i < all.size(); ++i) {
      text += base::dump_line(all[i]);
      text += '\n';
    }
    // The atomic writer keeps the old file whole when it cannot replace it.
    if (!base::atomic_write_text(path, text))
      base::log_warning_once("[telemetry] could not trim " + path.filename().string() + "; kept as it was");
  } catch (const std::exception& e) {
    // Recording runs inside error handlers: a failed trim keeps the file and goes no further.
    base::log_warning_once(std::string("[telemetry] trim failed: ") + e.what());
  }
}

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
  if (!error) error = std::current_exception();
  if (!error) return Json{{"ok", false}, {"reason", "no active exception"}};
  try {
    ErrorFacts f = facts_of(error);
    with_context(f, context);
    const Json record = error_record(f, context, metadata);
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
    if (const std::exception_ptr error = std::current_exception()) {
      f = facts_of(error);
      with_context(f, context);
    } else {
      f.message = "No error details";
      f.traceback = "unknown";
    }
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
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  return kept;
}

Json get_error_stats() {
  const std::vector<Json> records = get_error_report(kStatsWindow);
  const std::string today = base::fmt_utc(base::now(), "%Y-%m-%d");
  Json by_type = Json::object();
  long long recent = 0;
  for (const Json& r : records) {
    std::string type = base::json_str(r, "type");
    if (!base::json_find(r, "type")) type = "Unknown";
    by_type[type] = by_type.value(type, 0) + 1;
    if (base::json_str(r, "timestamp").rfind(today, 0) == 0) ++recent;
  }
  return Json{{"total", records.size()}, {"by_type", by_type}, {"recent_24h", recent}};
}

bool report_startup(const std::string& version, const std::string& platform) {
  try {
    if (base::get_env("PMR_TELEMETRY_ENABLED").value_or("1") == "0") return false;
    const auto server = base::get_env_nonblank("PMR_UPDATE_SERVER_URL");
    if (!server) return false;
    std::string base_url = *server;
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    base::HttpRequest req;
    req.method = "POST";
    req.url = base_url + "/api/telemetry/startup";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = base::dump_line(Json{{"version", version}, {"platform", platform.empty() ? platform_text() : platform}});
    req.timeout_s = kStartupTimeoutS;
    req.max_body_bytes = 64 * 1024;
    req.cut_at_limit = true;
    const base::HttpResponse r = base::http_request(req);
    return r.transport_ok && r.status == 200;
  } catch (const std::exception& e) {
    // The start-up report is optional: no failure reaches the caller.
    base::log_warning_once(std::string("[telemetry] start-up report failed: ") + e.what());
    return false;
  }
}

}  // namespace pelmora::ops
