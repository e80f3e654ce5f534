/*
 * Turns raw trade events into cleaned NDJSON lines and a JSON report of what was kept, dropped or
 * failed. clean_trades drives the work: it reads the input file, hands the events to
 * DataCleaner::clean_batch, appends the result and then writes the report. The batch first fits
 * the outlier detector on raw events and then cleans them one by one; without a fit no event is
 * flagged. A DataCleaner carries state from call to call: the detector's samples and the keys of
 * events accepted lately. The command-line entry wraps clean_trades and turns failures into exit
 * codes.
 */
#include "control/consume/data_cleaner.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::control::consume {

namespace {

constexpr double kDedupWindowSec = 60.0;
// Must not be shorter than the dedup window, or a key would be forgotten while it should still
// block repeats.
constexpr double kDedupForgetSec = 120.0;
constexpr std::size_t kFitSample = 200;
// volume and pnl are rounded fields too, so numeric text in them is a number by the time of the
// outlier check. Text in spread_pips or execution_latency_ms is not converted and makes is_outlier
// throw once that field has bounds.
const char* const kOutlierFields[] = {"volume", "pnl", "spread_pips", "execution_latency_ms"};
const char* const kRoundedFields[] = {"volume", "entry", "exit", "pnl"};
const char* const kRequiredFields[] = {"ts", "side", "symbol", "volume"};

std::string field_text(const Json& event, const char* key) {
  const Json* v = base::json_find(event, key);
  return v ? base::json_text(*v) : std::string();
}

// The result refers into `value`, so it is valid only as long as that Json lives unchanged.
const std::string& required_text(const Json& value, const char* key) {
  if (!value.is_string()) throw std::runtime_error(std::string(key) + " is not text");
  return value.get_ref<const std::string&>();
}

// A time with a zone (the upload keeps the trade's own) is turned to UTC;
// one without is UTC already.
std::string clean_ts(const Json& value) {
  const std::string& text = required_text(value, "ts");
  // The first 19 characters decide whether the time is readable; the rest matters only for a zone
  // or fraction. "2024-05-01T10:00:00+02:00" becomes 08:00:00Z, while a tail that parse_iso cannot
  // read leaves 10:00:00 taken as UTC.
  auto t = read_fixed_utc(text, true);
  if (t && text.size() > 19) {
    if (const auto zoned = base::parse_iso(text)) t = zoned;
  }
  return base::fmt_utc_z(t ? std::chrono::floor<std::chrono::seconds>(*t) : base::now());
}

// Does not reject an unknown side; validate_side is the test that tells one from a real sell.
std::string clean_side(const Json& value) {
  const std::string upper = base::to_upper(required_text(value, "side"));
  const bool buy = core::side_from_text(upper) == core::Side::buy || upper == "LONG";
  return std::string(core::to_text(buy ? core::Side::buy : core::Side::sell));
}

// A number field to 3 decimals; text that is no number stays as it came.
void round_number_field(Json& event, const char* key) {
  // The contains test comes first because [] on a mutable Json object would insert a null under a
  // missing key.
  Json* v = event.contains(key) ? &event[key] : nullptr;
  if (!v || v->is_null()) return;
  std::optional<double> x;
  if (v->is_number()) x = v->get<double>();
  else if (v->is_string()) x = base::finite_number_from_text(v->get_ref<const std::string&>());
  // A number that is not finite is left as it is, like text that is no number.
  if (x && std::isfinite(*x)) *v = base::round_half_even(*x, 3);
}

void fill_default(Json& event, const char* key, const Json& value) {
  if (!event.contains(key) || event[key].is_null()) event[key] = value;
}

}  // namespace

Json CleaningReport::to_json() const {
  return Json{{"input_count", input_count},
              {"output_count", output_count},
              {"duplicates_removed", duplicates_removed},
              {"invalid_schema", invalid_schema},
              {"outliers_removed", outliers_removed},
              {"nulls_filled", nulls_filled},
              {"duration_sec", duration_sec},
              {"errors", errors}};
}

// Samples add up over calls: a second fit extends the earlier values instead of replacing them,
// and the sorted copy is rebuilt from the whole. Text and nulls are passed over here without an
// error.
void OutlierDetector::fit(const std::vector<Json>& events) {
  for (const auto& e : events) {
    for (const char* f : kOutlierFields) {
      const Json* v = base::json_find(e, f);
      if (v && v->is_number()) samples_[f].push_back(v->get<double>());
    }
  }
  // The samples change only here: sort them once for every later bound.
  sorted_ = samples_;
  for (auto& [f, values] : sorted_) std::sort(values.begin(), values.end());
  fitted_ = true;
}

const std::vector<double>& OutlierDetector::sample(const std::string& field) const {
  static const std::vector<double> empty;
  auto it = samples_.find(field);
  return it == samples_.end() ? empty : it->second;
}

std::optional<OutlierBounds> OutlierDetector::bounds(const std::string& field, double k) const {
  auto it = sorted_.find(field);
  if (it == sorted_.end() || it->second.size() < 4) return std::nullopt;
  const std::vector<double>& s = it->second;
  // Quartiles are picked by index without interpolation. For the sorted sample 1, 2, 3, 4 the
  // indexes are 1 and 3, so q1 = 2 and q3 = 4, and k = 3 gives the bounds -4 and 10. The factor
  // 0.75 keeps the index below the size.
  const double q1 = s[static_cast<std::size_t>(std::floor(s.size() * 0.25))];
  const double q3 = s[static_cast<std::size_t>(std::floor(s.size() * 0.75))];
  return OutlierBounds{q1 - k * (q3 - q1), q3 + k * (q3 - q1)};
}

bool OutlierDetector::is_outlier(const Json& event, double k) const {
  if (!fitted_) return false;
  for (const char* f : kOutlierFields) {
    const Json* v = base::json_find(event, f);
    if (!v || v->is_null()) continue;
    const auto b = bounds(f, k);
    // A field with fewer than 4 sampled numbers has no bounds and cannot make an event an outlier;
    // text in it does not throw either.
    if (!b) continue;
    if (!v->is_number())
      throw std::runtime_error(std::string(f) + " is compared with the outlier bounds but is not a number: " +
                               base::json_text(*v));
    const double x = v->get<double>();
    // A value equal to a bound is still inside. When the quartiles are equal both bounds are that
    // one value, and every other value counts as outside.
    if (x < b->lower || x > b->upper) return true;
  }
  return false;
}

void DataCleaner::fit(const std::vector<Json>& events) {
  const std::size_t n = std::min(events.size(), kFitSample);
  detector_.fit(std::vector<Json>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n)));
}

bool DataCleaner::is_duplicate(const Json& event) {
  // An uploaded event names its tenant by hash and carries its per-tenant
  // number: two trades of one minute and side are two events, not one.
  const std::string tenant =
      base::json_find(event, "tenant_id") ? field_text(event, "tenant_id") : field_text(event, "tenant_id_hash");
  // Built from the raw fields, before normalising, so "gold" and "XAUUSD" give different keys.
  std::string key = tenant + ":" + field_text(event, "symbol") + ":" + field_text(event, "side") + ":" +
                    field_text(event, "ts");
  if (base::json_find(event, "seq_id")) key += ":" + field_text(event, "seq_id");
  const double now = base::monotonic();
  // A refused repeat does not renew the time: with a key accepted at 0 s, a repeat at 50 s is
  // dropped and one at 65 s is accepted.
  if (auto it = seen_.find(key); it != seen_.end() && now - it->second < kDedupWindowSec) return true;
  seen_[key] = now;
  accepted_.emplace_back(now, key);
  // Forget keys accepted 120 s ago or more, oldest first; a key accepted
  // again since keeps its newer time.
  while (!accepted_.empty() && now - accepted_.front().first >= kDedupForgetSec) {
    const auto& [when, old] = accepted_.front();
    // The times are compared because a key can be queued twice. Accepted at 0 s and again at 70 s,
    // its first entry is dropped at 120 s while seen_ holds 70 and stays. The erase must precede
    // pop_front, since `old` refers into the front entry.
    if (auto it = seen_.find(old); it != seen_.end() && it->second == when) seen_.erase(it);
    accepted_.pop_front();
  }
  return false;
}

std::optional<Json> DataCleaner::clean(const Json& event, CleanOutcome& outcome) {
  // Runs before the schema check, so a quick second copy of an event without a volume counts as a
  // duplicate, not as invalid.
  if (is_duplicate(event)) {
    outcome = CleanOutcome::duplicate;
    return std::nullopt;
  }
  // The reads of event["ts"], event["symbol"] and event["side"] below rely on this loop: [] on a
  // const Json needs the key to exist.
  for (const char* f : kRequiredFields) {
    const Json* v = base::json_find(event, f);
    if (!v || v->is_null()) {
      outcome = CleanOutcome::invalid_schema;
      return std::nullopt;
    }
  }
  Json out = event;
  out["ts"] = clean_ts(event["ts"]);
  out["symbol"] = normalize_symbol(required_text(event["symbol"], "symbol"));
  out["side"] = clean_side(event["side"]);
  if (out.contains("regime")) out["regime"] = market::normalize_regime_label(event["regime"]);
  // Rounding and defaults must precede is_extreme: it then sees numeric text as numbers, and it
  // compares the filled-in latency and spread like any other value.
  for (const char* f : kRoundedFields) round_number_field(out, f);
  fill_default(out, "confidence", 0.5);
  fill_default(out, "execution_latency_ms", 500);
  fill_default(out, "spread_pips", 15.0);
  if (detector_.is_extreme(out)) out["_flagged"] = "extreme_outlier";
  outcome = CleanOutcome::kept;
  return out;
}

std::pair<std::vector<Json>, CleaningReport> DataCleaner::clean_batch(const std::vector<Json>& events) {
  CleaningReport report;
  report.input_count = static_cast<long long>(events.size());
  const double started = base::monotonic();
  // Fitting takes the raw events, so numeric text that cleaning would convert does not enter the
  // samples.
  fit(events);
  std::vector<Json> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    try {
      CleanOutcome outcome = CleanOutcome::kept;
      auto cleaned = clean(e, outcome);
      // Each event ends in exactly one place, so input_count equals output_count plus
      // duplicates_removed, invalid_schema and the number of errors. `cleaned` holds a value only
      // for the outcome kept, which makes the dereference below valid.
      if (outcome == CleanOutcome::duplicate) ++report.duplicates_removed;
      else if (outcome == CleanOutcome::invalid_schema) ++report.invalid_schema;
      else out.push_back(std::move(*cleaned));
    } catch (const std::exception& ex) {
      // One event that cannot be cleaned is left out; the batch goes on and
      // the report names it.
      report.errors.push_back(ex.what());
    }
  }
  report.output_count = static_cast<long long>(out.size());
  report.duration_sec = base::round_half_even(base::monotonic() - started, 3);
  return {std::move(out), std::move(report)};
}

std::string normalize_symbol(std::string_view symbol) {
  std::string s = base::to_upper(base::trim(symbol));
  // Aliases match only after trimming and upper-casing, so " gold " becomes XAUUSD; other symbols
  // are only trimmed and upper-cased.
  if (s == "GOLD" || s == "XAUUSDUSD" || s == "XAUUSD.") return "XAUUSD";
  return s;
}

bool validate_side(std::string_view side) {
  const std::string s = base::to_upper(side);
  return core::side_from_text(s) == core::Side::buy || core::side_from_text(s) == core::Side::sell || s == "LONG" ||
         s == "SHORT";
}

bool validate_regime(std::string_view regime) {
  static const char* const known[] = {"EXTREME",    "RANGING",      "UNKNOWN",       "FAKE_TREND",      "TRANSITION",
                                      "WEAK_TREND", "STRONG_TREND", "STEALTH_TREND", "VOLATILITY_SPIKE"};
  // The label is normalised first, so a spelling that normalises to a listed name passes.
  const std::string n = market::normalize_regime_label(regime);
  return std::find(std::begin(known), std::end(known), n) != std::end(known);
}

fs::path write_cleaned_events(std::vector<Json>& events, std::string_view tenant_id,
                              const std::optional<fs::path>& output_dir) {
  // One reading of the clock serves both the month folder and the stamp, so they agree even when a
  // month ends during the call.
  const auto now = base::now();
  const fs::path folder = output_dir.value_or(cleaned_dir()) / month_name(now);
  fs::create_directories(folder);
  const fs::path path = folder / (hash_tenant(tenant_id) + ".ndjson");
  const std::string at = base::fmt_utc_z(now);
  std::string text;
  for (auto& e : events) {
    e["_cleaned"] = true;
    e["_cleaned_at"] = at;
    text += base::dump_line(e);
    text += '\n';
  }
  // With no events the folder is still created, but nothing is appended and the returned path may
  // not exist.
  if (!text.empty() && !base::append_journal_text(path, text))
    throw std::runtime_error("cannot append cleaned events to " + path.string());
  return path;
}

fs::path write_cleaning_report(const CleaningReport& report, std::string_view tenant_id) {
  // The tenant id goes unhashed into the file name here, unlike in write_cleaned_events, so it has
  // to be a plain name.
  require_plain_tenant_name(tenant_id);
  Json j = report.to_json();
  j["tenant_id"] = std::string(tenant_id);
  j["generated_at"] = base::fmt_utc_z(base::now());
  fs::create_directories(consumer_logs_dir());
  const fs::path path = consumer_logs_dir() / ("cleaning_report_" + std::string(tenant_id) + ".json");
  if (!base::atomic_write_text(path, base::dump_pretty(j)))
    throw std::runtime_error("cannot write the cleaning report " + path.string());
  return path;
}

CleaningReport clean_trades(const fs::path& input, std::string_view tenant_id,
                            const std::optional<fs::path>& output_dir) {
  // Checked before any work, so a bad tenant name fails before cleaned events are appended, not
  // later at the report.
  require_plain_tenant_name(tenant_id);
  if (!fs::is_regular_file(input)) throw std::runtime_error("Input file not found: " + input.string());
  const EventLines lines = read_event_lines(input);
  // A new cleaner for each call: duplicates and outlier samples are confined to this one file.
  DataCleaner cleaner;
  auto [cleaned, report] = cleaner.clean_batch(lines.events);
  if (!cleaned.empty()) write_cleaned_events(cleaned, tenant_id, output_dir);
  write_cleaning_report(report, tenant_id);
  return report;
}

int data_cleaner_tool_main(const std::vector<std::string>& args) {
  std::optional<fs::path> input, output_dir;
  std::string tenant = "default";
  // Starts at 1 to skip the program name. An option that comes last without its value falls
  // through to the error branch and gives 2; a failure during cleaning gives 1.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--input" && has_value) input = args[++i];
    else if (args[i] == "--tenant" && has_value) tenant = args[++i];
    else if (args[i] == "--output-dir" && has_value) output_dir = args[++i];
    else {
      std::cerr << "data_cleaner: unknown or incomplete argument " << args[i] << "\n";
      return 2;
    }
  }
  if (!input) {
    std::cerr << "data_cleaner: --input is required\n";
    return 2;
  }
  try {
    print_line(base::dump_pretty(clean_trades(*input, tenant, output_dir).to_json()));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pelmora::control::consume
