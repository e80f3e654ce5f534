/*
 * Builds a status map of automatic governance from JSON files in one logs folder.
 * `governance_logs_dir` picks the folder by file freshness, then `load_auto_governance_snapshot`
 * uses the status file when it has content and otherwise falls back to the first usable artefact
 * in a fixed order. Files pass through a tolerant parser that accepts non-finite number tokens,
 * and an unreadable file becomes an empty map, so emptiness is the signal that moves the search
 * on. Nothing is written to disk.
 */
#include "evolution/governance_snapshot.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "core/app_paths.hpp"
#include "evolution/param_flow.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 5> kArtefacts = {"auto_governance_status_latest.json", "autonomy_loop_latest.json",
                                                   "live_learner_summary_latest.json", "shadow_learner_summary_latest.json",
                                                   "dozuza_governance_brief.json"};
constexpr std::size_t kMaxArtefactBytes = 8'000'000;

// The `error_code` overloads keep a file that vanishes between the two calls from throwing; it
// then counts as absent.
std::optional<fs::file_time_type> mtime(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

std::string file_time_text(const fs::path& p) {
  auto t = base::file_mtime_epoch(p);
  if (!t) return "";
  return base::fmt_iso_utc(base::from_epoch(*t));
}

// Callers test the result with `empty()`, so an unreadable file, a text that is not an object and
// a plain `{}` are all treated alike.
Json read_tolerant_map(const fs::path& p) {
  const auto text = base::read_text_capped(p, kMaxArtefactBytes);
  if (!text) return Json::object();
  auto v = parse_json_tolerant(*text);
  if (!v || !v->is_object()) return Json::object();
  return *v;
}

// The text of the first key present (a present key counts even when empty).
std::string first_present(const Json& m, std::initializer_list<const char*> keys, const std::string& fallback) {
  for (const char* k : keys) {
    const Json* v = base::json_find(m, k);
    if (!v) continue;
    const std::string t = base::json_text(*v);
    // The search stops at a present key even when its text is empty: a blank `status` beside a
    // filled `last_action` yields the fallback, not the action.
    return t.empty() ? fallback : t;
  }
  return fallback;
}

// The text of the first key with a non-empty value.
std::string first_nonempty(std::initializer_list<std::pair<const Json*, const char*>> refs, const std::string& fallback) {
  // Each key is paired with its own map, so one lookup can prefer a value from one artefact and
  // fall back to another.
  for (const auto& [m, k] : refs) {
    const Json* v = base::json_find_set(*m, k);
    if (!v) continue;
    const std::string t = base::json_text(*v);
    if (!t.empty()) return t;
  }
  return fallback;
}

// Serves both as the base that found values overwrite and as the complete answer after a failure,
// so readers find the same basic keys either way.
Json default_snapshot() {
  return Json{{"available", false},  {"phase", kPhaseLabel},       {"status", "NOOP"},     {"enabled", true},
              {"currentMode", "shadow"}, {"nextMode", ""},          {"lastAction", "NOOP"}, {"lastReason", ""},
              {"next_action", "NONE"},   {"recentActions", Json::array()}, {"timestamp", ""}};
}

}  // namespace

// The text is rewritten in one pass that tracks whether it is inside a string, then parsed as
// ordinary JSON, and the infinities are restored in the parsed tree. Text inside strings is copied
// unchanged, so a message containing the word NaN survives.
std::optional<Json> parse_json_tolerant(std::string_view text) {
  // Bare Infinity / -Infinity outside strings stand as the largest finite
  // number while parsing and become infinities after; NaN becomes null.
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // The escaped character is copied together with its backslash, otherwise an escaped quote
      // would be taken for the end of the string.
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (text.substr(i, 8) == "Infinity") {
      // A leading minus has already been copied, so `-Infinity` becomes the negative number
      // without a case of its own. The skip is one less than the token's length because the loop
      // adds the last step.
      out += "1.7976931348623157e308";
      i += 7;
    } else if (text.substr(i, 3) == "NaN") {
      out += "null";
      i += 2;
    } else {
      out += c;
    }
  }
  auto parsed = base::parse_bounded_json(out);
  if (!parsed.value) return std::nullopt;
  // The stand-in (the largest finite number) back to infinity.
  std::function<void(Json&)> walk = [&](Json& v) {
    // Exact equality works because the 17 significant digits written above parse back to precisely
    // this value. The sign decides which infinity is restored.
    if (v.is_number_float() && std::fabs(v.get<double>()) == std::numeric_limits<double>::max())
      v = v.get<double>() > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    else if (v.is_structured())
      for (auto& x : v) walk(x);
  };
  walk(*parsed.value);
  return parsed.value;
}

fs::path governance_logs_dir(const std::optional<fs::path>& app_dir) {
  std::vector<fs::path> candidates;
  auto add = [&](const fs::path& p) {
    // Normalising first lets two spellings of the same folder, such as `a/./logs` and `a/logs`,
    // count as one candidate.
    const fs::path n = p.lexically_normal();
    for (const auto& c : candidates)
      if (c == n) return;
    candidates.push_back(n);
  };
  if (app_dir && !app_dir->empty()) add(app_dir->filename() == "logs" ? *app_dir : *app_dir / "logs");
  try {
    add(core::get_logs_dir());
  } catch (const std::exception&) {
  }
  // With no candidate, the storage root's folder is asked for again outside the try block, so its
  // exception reaches the caller. Past this line the list has at least one entry and index 0 is
  // valid.
  if (candidates.empty()) return core::get_logs_dir();
  std::optional<fs::file_time_type> best_time;
  std::size_t best = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::optional<fs::file_time_type> newest;
    for (const char* a : kArtefacts)
      if (auto t = mtime(candidates[i] / a); t && (!newest || *t > *newest)) newest = t;
    // The strict comparison keeps the earlier candidate on equal times, which favours the folder
    // the caller named.
    if (newest && (!best_time || *newest > *best_time)) {
      best_time = newest;
      best = i;
    }
  }
  return candidates[best];
}

// Works in stages: defaults, then the status file, then the other artefacts. A status file with
// any key ends the search, so the artefacts are not read in that case.
Json load_auto_governance_snapshot(const std::optional<fs::path>& app_dir) {
  Json snap = default_snapshot();
  try {
    const fs::path logs = governance_logs_dir(app_dir);
    const fs::path status_path = logs / "auto_governance_status_latest.json";
    const Json status = read_tolerant_map(status_path);
    if (!status.empty()) {
      // All keys are copied first and the normalised ones set afterwards, so a derived value
      // replaces the raw one of the same name. Keys not set below, such as `enabled`, keep the
      // file's value when it has one.
      for (auto it = status.begin(); it != status.end(); ++it) snap[it.key()] = it.value();
      const std::string st = first_present(status, {"status", "auto_governance_status", "last_action"}, "NOOP");
      // The status text is the fallback for the last action, which in turn is the fallback for
      // `next_action`. A file holding just `{"status": "HOLD"}` therefore reports HOLD in all
      // three fields.
      const std::string last = first_present(status, {"lastAction", "last_action", "action"}, st);
      snap["status"] = st;
      snap["currentMode"] = first_present(status, {"currentMode", "current_mode", "last_mode"}, "shadow");
      snap["nextMode"] = first_present(status, {"nextMode", "next_mode"}, "");
      snap["lastAction"] = last;
      snap["lastReason"] = first_present(status, {"lastReason", "last_reason", "reason"}, "");
      snap["next_action"] = first_present(status, {"next_action", "nextAction"}, last);
      snap["timestamp"] = first_present(status, {"timestamp", "generated_at", "ts"}, file_time_text(status_path));
      snap["available"] = true;
      return snap;
    }
    const fs::path p_auto = logs / "autonomy_loop_latest.json", p_live = logs / "live_learner_summary_latest.json",
                   p_brief = logs / "dozuza_governance_brief.json", p_shadow = logs / "shadow_learner_summary_latest.json";
    const Json autonomy = read_tolerant_map(p_auto), live = read_tolerant_map(p_live),
               brief = read_tolerant_map(p_brief), shadow = read_tolerant_map(p_shadow);
    const Json* src = nullptr;
    // The order is the priority: the first non-empty map becomes the main source, and the maps are
    // not merged. `src` points at one of the local maps above.
    for (const Json* m : {&autonomy, &live, &brief, &shadow})
      if (!m->empty()) {
        src = m;
        break;
      }
    if (!src) return snap;
    std::string ftime;
    for (const fs::path& p : {p_auto, p_live, p_brief, p_shadow})
      if (mtime(p)) {
        ftime = file_time_text(p);
        break;
      }
    const std::string st = first_nonempty({{src, "status"}, {src, "auto_governance_status"}, {src, "governance_action"}}, "NOOP");
    const std::string last =
        first_nonempty({{src, "lastAction"}, {src, "last_action"}, {src, "governance_action"}}, st);
    snap["status"] = st;
    // The live summary has priority for the mode even when the autonomy file is the main source.
    snap["currentMode"] = first_nonempty({{&live, "currentMode"}, {src, "currentMode"}, {src, "current_mode"}}, "shadow");
    snap["nextMode"] = first_present(*src, {"nextMode", "next_mode"}, "");
    snap["lastAction"] = last;
    snap["lastReason"] = first_nonempty(
        {{src, "lastReason"}, {src, "last_reason"}, {src, "governance_reason"}, {src, "selection_reason"}}, "");
    snap["next_action"] = first_nonempty({{&autonomy, "next_action"}, {src, "next_action"}}, last);
    // Presence is enough here, so an empty list in the autonomy file is used and the main source's
    // selections are not consulted.
    if (const Json* ra = base::json_find(autonomy, "recentActions")) snap["recentActions"] = *ra;
    else if (const Json* rs = base::json_find(*src, "recentSelections")) snap["recentActions"] = *rs;
    snap["timestamp"] = first_nonempty({{src, "timestamp"}, {src, "generated_at"}, {src, "ts"}}, ftime);
    snap["available"] = true;
  } catch (const std::exception&) {
    // A fresh default is returned because `snap` may be half filled when the exception arrives.
    return default_snapshot();
  }
  return snap;
}

// The tenant does not influence which files are read; it is a label. Both labels are set last and
// replace keys of the same name copied from the status file.
Json run_auto_governance_cycle(const std::optional<fs::path>& app_dir, const std::string& tenant_id,
                               const std::string& source) {
  Json snap = load_auto_governance_snapshot(app_dir);
  snap["tenant_id"] = tenant_id.empty() ? std::string("default") : tenant_id;
  snap["source"] = source;
  return snap;
}

}  // namespace pelmora::evolution
