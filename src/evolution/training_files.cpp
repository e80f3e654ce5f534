/*
 * Writes training JSON by whole-file replacement and reads it back with a size limit and a few
 * retries, so its callers treat a busy or damaged file alike. Both directions share the attempt
 * count and the first pause. The stamp helpers turn a stored last_updated into the age in days
 * that the stale checks compare.
 */
#include "evolution/training_files.hpp"

#include <cctype>
#include <cmath>

#include "base/bounded_json.hpp"
#include "base/file_io.hpp"
#include "core/app_paths.hpp"

namespace pelmora::evolution {

namespace {

constexpr int kAttempts = 5;
constexpr double kFirstPauseS = 0.05;
constexpr std::size_t kMaxTrainingFileBytes = std::size_t(64) * 1024 * 1024;

// True when `text` has the digits and separators of `shape` ('9' a digit).
bool has_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '9') {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    } else if (text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

fs::path default_training_dir() { return core::get_data_dir() / "offline"; }
fs::path app_training_dir() { return core::get_app_dir() / "data" / "offline"; }

Json json_holdable(const Json& value) {
  // Strings replace NaN and infinities at any depth, so a later reader that asks is_number() gets
  // false for such a value.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return value;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = json_holdable(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(json_holdable(v));
    return out;
  }
  return value;
}

bool write_training_json(const fs::path& path, const Json& data) {
  return base::atomic_write_text_backoff(path, base::dump_pretty(json_holdable(data)), {kAttempts, kFirstPauseS});
}

std::optional<Json> read_object(const fs::path& path) {
  base::JsonLimits limits;
  limits.max_bytes = kMaxTrainingFileBytes;
  for (int k = 0; k < kAttempts; ++k) {
    base::BoundedJson r = base::read_bounded_json(path, limits);
    // Unreadable is the one fault tried again; damaged content or a non-object returns at once.
    // The pauses are 0.05, 0.1, 0.2 and 0.4 s, with none after the last attempt.
    if (r.fault == base::JsonFault::unreadable) {
      if (k + 1 < kAttempts) base::sleep_for(kFirstPauseS * std::pow(2.0, k));
      continue;
    }
    if (r.value && r.value->is_object()) return std::move(*r.value);
    return std::nullopt;
  }
  return std::nullopt;
}

Json read_object_or_empty(const fs::path& path) { return read_object(path).value_or(Json::object()); }

std::optional<base::SysTime> parse_local_stamp(std::string_view text) {
  if (text.size() >= 19 && has_shape(text.substr(0, 19), "9999-99-99T99:99:99")) {
    if (auto t = base::parse_iso(text.substr(0, 19), /*naive_is_local=*/true)) return t;
  }
  // Reached also when the time part does not fit: "2024-05-01 08:30:00" has a blank instead of T,
  // so it counts from local midnight.
  if (text.size() >= 10 && has_shape(text.substr(0, 10), "9999-99-99")) {
    if (auto t = base::parse_iso(std::string(text.substr(0, 10)) + "T00:00:00", /*naive_is_local=*/true)) return t;
  }
  return std::nullopt;
}

long long whole_days_between(base::SysTime then, base::SysTime now) {
  const auto d = std::chrono::duration_cast<std::chrono::microseconds>(now - then).count();
  // Rounds down rather than towards zero: 36 hours give 1, and a stamp one hour ahead gives -1
  // instead of 0.
  return static_cast<long long>(std::floor(static_cast<double>(d) / 86'400e6));
}

}  // namespace pelmora::evolution
