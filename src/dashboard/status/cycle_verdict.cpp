/*
 * Turns the daemon's envelope into a CycleVerdict, and that into the JSON for the pages. The file
 * reader checks the envelope's age before parsing it, then hands the value to cycle_verdict_of,
 * which picks the refusal text, compares it with the market data codes and searches two sections
 * for a session hold. A check that fails on the way returns a default verdict, whose present flag
 * stays false and which to_json turns into null.
 */
#include "dashboard/status/cycle_verdict.hpp"

#include <cctype>
#include <string_view>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "core/kept_files.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "market/session_clock.hpp"

namespace pelmora::dashboard {

namespace {

// The envelope is a few kilobytes; past this it is not the daemon's.
constexpr std::size_t kEnvelopeMaxBytes = 4 * 1024 * 1024;
// Two of the daemon's polls past its write heartbeat.
constexpr double kVerdictGraceSec = 4.0;
constexpr std::string_view kSessionMismatch = "runtime_session_mismatch:";
constexpr std::string_view kDataRefusals[] = {"MARKET_DATA_DELAY_GATE", "MARKET_DATA_STALE"};

// The session named by the first "runtime_session_mismatch:<SESSION>" in the
// envelope's texts (a regime gate's blocked reason, wherever the cycle
// recorded it), searched to a bounded depth.
std::string held_session_in(const Json& v, int depth) {
  // The section passed in counts as depth 0, so text up to eight levels below it is still read.
  if (depth > 8) return {};
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    const auto at = text.find(kSessionMismatch);
    if (at == std::string::npos) return {};
    std::string word;
    // The word ends at the first character that is neither alphanumeric nor an underscore:
    // "runtime_session_mismatch:asia; wait" gives ASIA. An empty word counts as not found, so the
    // search goes on to the next sibling.
    for (char c : text.substr(at + kSessionMismatch.size())) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) break;
      word += c;
    }
    return base::to_upper(word);
  }
  if (v.is_array() || v.is_object())
    for (const Json& child : v)
      if (std::string found = held_session_in(child, depth + 1); !found.empty()) return found;
  return {};
}

}  // namespace

bool refuses_entries_for_market_data(std::string_view refusal) {
  for (std::string_view code : kDataRefusals)
    if (refusal == code) return true;
  return false;
}

Json CycleVerdict::to_json() const {
  if (!present) return nullptr;
  Json hold = nullptr;
  if (!held_session.empty()) {
    hold = Json{{"session", held_session},
                {"until", held_until ? Json(base::fmt_utc(base::from_epoch(*held_until), "%H:%M UTC")) : Json(nullptr)},
                {"untilTs", held_until ? Json(*held_until) : Json(nullptr)}};
  }
  return Json{{"refusal", refusal}, {"entriesRefused", entries_refused}, {"sessionHold", hold}};
}

CycleVerdict cycle_verdict_of(const Json& envelope) {
  CycleVerdict v;
  if (!envelope.is_object()) return v;
  v.present = true;
  const Json& report = base::json_at(envelope, "execution_report");
  const Json& signal = base::json_at(envelope, "signal");
  v.refusal = base::trim(base::json_text_or(report, "reason"));
  // Trimming comes first, so a reason of blanks also falls back to the signal's.
  if (v.refusal.empty()) v.refusal = base::trim(base::json_text_or(signal, "reject_reason"));
  // Only the compared copy is upper-cased. The whole text must equal a code; extra words prevent a
  // match.
  v.entries_refused = refuses_entries_for_market_data(base::to_upper(v.refusal));
  v.held_session = held_session_in(signal, 0);
  if (v.held_session.empty()) v.held_session = held_session_in(base::json_at(envelope, "aggregated"), 0);
  // The end is worked out from the clock at reading time, not from the session's name. Without
  // one, the hold is still reported with null times.
  if (!v.held_session.empty())
    if (const auto ends = market::session_ends(base::now())) v.held_until = base::to_epoch(*ends);
  return v;
}

CycleVerdict read_cycle_verdict() {
  const auto path = _resolve_runtime_artifact(ArtifactScope::data, fs::path("outbox") / "signal.json");
  if (!path) return {};
  const auto age = base::file_age_seconds(*path);
  if (!age || *age > core::cycle_heartbeat_seconds() + kVerdictGraceSec) return {};
  const base::BoundedJson read = base::read_bounded_json(*path, base::JsonLimits{.max_bytes = kEnvelopeMaxBytes});
  if (!read.value) return {};
  return cycle_verdict_of(*read.value);
}

}  // namespace pelmora::dashboard
