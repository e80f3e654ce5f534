/*
 * Gathers agent messages from several sources into one feed, newest first. Blackboard files, swarm
 * JSONL logs and the live signal file give groups of JSON entries; mb_remember stores them in a
 * process-wide ring guarded by a mutex and hands back a snapshot, which joins as the last group.
 * mb_combine then keeps one entry per key, _entry_sort_key orders them by instant, and
 * _mailbox_payload widens its time window until enough messages pass. The swarm loader has to set
 * _sort_ts first, since entries carrying only a time of day are sorted and judged by it.
 */
#include "dashboard/status/mailbox.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/decision_log.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/log_files.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/terminal_status.hpp"

namespace pelmora::dashboard {

namespace {

constexpr std::size_t kSwarmTailBytes = 131072;
constexpr std::size_t kSwarmEntriesMax = 200;
constexpr std::size_t kRingRepeatWindow = 10;
constexpr std::size_t kBlackboardEventTextChars = 80;
constexpr std::size_t kRejectReasonChars = 60;
constexpr double kNoWindow = -1.0;
constexpr long long kBlackboardMaxBytes = 2'097'152;

struct MailboxWindow {
  double seconds;  // kNoWindow: no limit
  std::size_t min_messages;
};
// Tried in order: 10 messages within 30 minutes, else 8 within 2 hours, else 5 within 6 hours,
// else one of any age. The unlimited window has to stay last, as the search stops at the first
// that fits.
constexpr std::array<MailboxWindow, 4> kMailboxWindows{{{1800.0, 10}, {7200.0, 8}, {21600.0, 5}, {kNoWindow, 1}}};

constexpr std::array<std::string_view, 6> kMailboxChatter{
    "Signal: HOLD", "Signal: OPEN", "Signal: CLOSE", "MT5 terminal_status.json not found", "MT5异常", "信号状态 |"};

std::string mb_trimmed(const Json& v) { return base::trim(base::json_text(v)); }

std::optional<double> mb_iso_instant(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = base::trim(v.get<std::string>());
  if (s.empty()) return std::nullopt;
  if (auto t = base::parse_iso(s, true)) return base::to_epoch(*t);
  return std::nullopt;
}

std::optional<Json> mb_read_object(const fs::path& path) {
  base::JsonLimits limits;
  limits.max_bytes = kBlackboardMaxBytes;
  const base::BoundedJson read = base::read_bounded_json(path, limits);
  if (!read.value || !read.value->is_object()) return std::nullopt;
  return *read.value;
}

// The local calendar date of an instant, at midnight.
std::tm mb_local_date(double ts) {
  const std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return tm;
}

// Takes the date by value, so the caller's running date stays put. 49530 splits into 13:45:30; an
// hour beyond 23, which _parse_hms_seconds lets through, is carried into the next day by mktime.
double mb_local_instant(std::tm date, long long seconds_of_day) {
  date.tm_hour = static_cast<int>(seconds_of_day / 3600);
  date.tm_min = static_cast<int>((seconds_of_day / 60) % 60);
  date.tm_sec = static_cast<int>(seconds_of_day % 60);
  date.tm_isdst = -1;
  return static_cast<double>(std::mktime(&date));
}

// ---- the ring ----

std::mutex& mb_ring_lock() {
  // Allocated once and not freed, so the lock and the ring stay usable while other statics are
  // destroyed at exit. Code touching mb_ring() must hold this lock.
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::deque<Json>& mb_ring() {
  static auto* r = new std::deque<Json>();
  return *r;
}

std::vector<Json> mb_remember(const std::vector<std::vector<Json>>& groups) {
  std::lock_guard lk(mb_ring_lock());
  auto& ring = mb_ring();
  for (const auto& group : groups)
    for (const Json& entry : group) {
      const std::string id = mb_trimmed(base::json_at(entry, "event_id"));
      if (id.empty()) continue;
      // Only the last ten ring entries are checked, and the start moves as the ring grows: with 25
      // stored, the search begins at index 15. An id further back is stored again, and mb_combine
      // later folds the copies into one.
      const std::size_t from = ring.size() > kRingRepeatWindow ? ring.size() - kRingRepeatWindow : 0;
      const bool recent = std::any_of(ring.begin() + static_cast<std::ptrdiff_t>(from), ring.end(),
                                      [&](const Json& r) { return mb_trimmed(base::json_at(r, "event_id")) == id; });
      if (!recent) ring.push_back(entry);
    }
  while (ring.size() > kSyntheticLogRingMax) ring.pop_front();
  return {ring.begin(), ring.end()};
}

// ---- sources ----

std::vector<std::vector<Json>> mb_blackboard_groups(std::string& last_candidate) {
  std::vector<std::vector<Json>> groups;
  for (const fs::path& candidate : _dedupe_paths(_runtime_root_candidates("blackboard_state.json"))) {
    // Set before the readability test, so it ends as the last path tried, whether or not that gave
    // entries.
    last_candidate = candidate.string();
    if (!_is_readable_file(candidate)) continue;
    const auto board = mb_read_object(candidate);
    if (!board) continue;
    const Json& swarm = base::json_at(*board, "Swarm_Logs");
    if (swarm.is_array() && !swarm.empty()) {
      std::vector<Json> group;
      for (const Json& e : swarm)
        if (e.is_object()) group.push_back(e);
      if (!group.empty()) groups.push_back(std::move(group));
    }
    std::vector<Json> group;
    for (const auto& [role, section] : board->items()) {
      const Json& logs = base::json_at(section, "_logs");
      if (!section.is_object() || !logs.is_array()) continue;
      for (const Json& record : logs) {
        const Json& ts = base::json_at(record, "ts");
        // Records without a numeric ts are left out, so each entry built here has an instant to
        // sort by.
        if (!record.is_object() || !ts.is_number()) continue;
        const std::string ts_text = base::json_text(ts);
        const std::string text = base::json_text(base::json_at(record, "text"));
        Json entry = Json::object();
        entry["role"] = role;
        entry["ts"] = ts;
        entry["timestamp"] = ts_text;
        entry["time"] = ts_text;
        entry["text"] = text;
        // Built from the record alone, so reading the same board again gives the same id and the
        // ring can recognise it. Records of one role and ts whose texts differ only after the
        // first 80 characters count as one.
        entry["event_id"] = role + "|" + ts_text + "|" + base::utf8_truncate(text, kBlackboardEventTextChars);
        group.push_back(std::move(entry));
      }
    }
    if (!group.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

// The advisor's quote: under APPDATA's common files folder when that is set
// and exists, else in the bridge folder the rest of the dashboard reads.
Json mb_quote_record() {
  std::optional<fs::path> files;
  if (auto appdata = base::get_env_nonblank("APPDATA")) {
    const fs::path common = fs::path(*appdata) / "MetaQuotes" / "Terminal" / "Common" / "Files";
    if (_is_readable_dir(common)) files = common;
  }
  auto [file, record] = _read_terminal_status_snapshot(files);
  return record ? *record : Json::object();
}

struct LiveSignal {
  std::vector<Json> entries;
  bool read = false;
};

// Turns the saved signal envelope into one status entry and, when a quote is at hand, one quote
// entry. Without a usable envelope it gives neither; the quote is not even looked up.
LiveSignal mb_live_signal() {
  LiveSignal out;
  const auto path = _resolve_runtime_artifact(ArtifactScope::data, fs::path("outbox") / "signal.json");
  if (!path) return out;
  const auto envelope = mb_read_object(*path);
  if (!envelope) return out;
  out.read = true;
  const Json& raw_ts = base::json_at(*envelope, "timestamp");
  // A timestamp that is absent or does not parse is replaced by the current time, so the entry
  // still has a numeric ts and passes the timestamp check.
  const double ts = mb_iso_instant(raw_ts).value_or(base::now_epoch());
  const Json signal = base::json_map_at(*envelope, "signal");
  std::string regime = mb_trimmed(base::json_at(base::json_map_at(*envelope, "regime_audit"), "regime"));
  if (regime.empty()) regime = "UNKNOWN";
  std::string route = mb_trimmed(base::json_at(base::json_map_at(*envelope, "route_audit"), "route_family"));
  if (route.empty()) route = "unknown";
  const Json policy = base::json_map_at(base::json_map_at(signal, "trace"), "policy");
  std::string macro = mb_trimmed(base::json_at(policy, "effective_macro_direction"));
  if (macro.empty()) macro = "NEUTRAL";
  const std::string action = base::json_upper_or(signal, "action", core::to_text(core::Action::hold));
  const std::string side = base::json_upper_or(signal, "side", core::to_text(core::Side::none));
  const std::string reject = mb_trimmed(base::json_at(signal, "reject_reason"));

  std::vector<std::string> parts{"行情=" + regime, "路由=" + route, "宏观=" + macro};
  if (action == core::to_text(core::Action::hold)) {
    if (!reject.empty()) parts.push_back("拦截=" + base::utf8_truncate(reject, kRejectReasonChars));
  } else {
    const double confidence = cycle_signal_confidence(signal);
    parts.push_back("信号=" + action + " " + side + " 置信度=" + base::format_fixed(confidence * 100.0, 0) + "%");
  }
  const std::string raw_text = raw_ts.is_string() ? raw_ts.get<std::string>() : std::string();
  const std::string stamp = !raw_text.empty() ? raw_text : base::json_text(Json(ts));
  Json entry = Json::object();
  entry["role"] = "Risk_Commissar";
  entry["ts"] = ts;
  entry["timestamp"] = stamp;
  entry["time"] = stamp;
  entry["text"] = "蜂群状态 | " + base::join(parts, " | ");
  // Regime, route and reject reason are not part of the id, so a change in those alone counts as
  // the same event.
  entry["event_id"] = "live_signal|" + raw_text + "|" + action + "|" + side;
  out.entries.push_back(std::move(entry));

  const Json quote = mb_quote_record();
  const double bid = base::json_to_number(base::json_at(quote, "bid"), false).value_or(0.0);
  const double ask = base::json_to_number(base::json_at(quote, "ask"), false).value_or(0.0);
  if (bid > 0.0 && ask > 0.0) {
    const double now = base::now_epoch();
    Json q = Json::object();
    q["role"] = "Micro_Sniper";
    q["ts"] = now;
    q["timestamp"] = base::json_text(Json(now));
    q["time"] = base::json_text(Json(now));
    q["text"] = "探明最新报价 " + base::format_fixed(bid, 2) + "/" + base::format_fixed(ask, 2) + "，当前环境: " + regime;
    // One decimal here against two in the text: bids 2650.12 and 2650.14 both give 2650.1, so with
    // a like ask they share an id. While that id is among the ring's last ten, the copy already
    // stored wins in mb_combine, and the entry keeps its earlier time and text instead of moving
    // up at each call.
    q["event_id"] = "live_quote|" + base::format_fixed(bid, 1) + "|" + base::format_fixed(ask, 1);
    out.entries.push_back(std::move(q));
  }
  return out;
}

// ---- the feed ----

std::string mb_combine_key(const Json& entry) {
  const std::string id = mb_trimmed(base::json_at(entry, "event_id"));
  if (!id.empty()) return id;
  return base::json_text(base::json_at(entry, "role")) + "|" + base::json_text(base::json_at(entry, "time")) + "|" +
         base::json_text(base::json_at(entry, "text"));
}

// Later copies replace earlier ones and take the last place.
std::vector<Json> mb_combine(const std::vector<std::vector<Json>>& groups) {
  // Emptying a slot instead of erasing it keeps the indices in `where` valid. For A, B, A the
  // first slot is cleared and the result is B, A.
  std::vector<std::optional<Json>> slots;
  std::unordered_map<std::string, std::size_t> where;
  for (const auto& group : groups)
    for (const Json& entry : group) {
      const std::string key = mb_combine_key(entry);
      if (auto it = where.find(key); it != where.end()) slots[it->second].reset();
      where[key] = slots.size();
      slots.emplace_back(entry);
    }
  std::vector<Json> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

bool mb_is_chatter(const Json& entry) {
  const std::string text = base::json_text(base::json_at(entry, "text"));
  for (std::string_view c : kMailboxChatter)
    if (text.find(c) != std::string::npos) return true;
  // These phrases count as chatter for this role only. The first two must occur together; the
  // other two count only at the start of the text.
  if (base::json_text(base::json_at(entry, "role")) == "Risk_Commissar") {
    if (text.find("本轮未受理") != std::string::npos && text.find("未进入审批链") != std::string::npos) return true;
    if (text.starts_with("本轮继续观望：") || text.starts_with("shadow 当前仅作离线观察与训练证据，")) return true;
  }
  return false;
}

Json mb_message(const Json& entry) {
  std::string sender = mb_trimmed(base::json_at(entry, "role"));
  if (sender.empty()) sender = "System";
  const std::string time = base::json_text(base::json_at(entry, "time"));
  std::string event_ts = base::json_text(base::json_at(entry, "timestamp"));
  if (event_ts.empty()) {
    const Json& sort = base::json_at(entry, "_sort_ts");
    if (sort.is_number()) event_ts = _utc_iso_from_ts(sort.get<double>());
  }
  const std::string text = base::json_text(base::json_at(entry, "text"));
  std::string event_id = base::json_text(base::json_at(entry, "event_id"));
  if (event_id.empty()) event_id = sender + "|" + (event_ts.empty() ? time : event_ts) + "|" + text;
  return Json{{"sender", sender}, {"timestamp", time}, {"eventTimestamp", event_ts}, {"eventId", event_id},
              {"content", text}};
}

// Keeps the order of its input, which _mailbox_payload relies on when it reverses the result. With
// kNoWindow the age test is skipped, but the timestamp and chatter tests still apply.
std::vector<Json> mb_collect(const std::vector<Json>& sorted, double anchor, double window) {
  std::vector<Json> out;
  for (const Json& entry : sorted) {
    if (!_has_trustworthy_mailbox_timestamp(entry)) continue;
    if (window != kNoWindow && !_is_event_fresh(_entry_event_ts(entry), anchor, window)) continue;
    if (mb_is_chatter(entry)) continue;
    out.push_back(mb_message(entry));
  }
  return out;
}

}  // namespace

std::optional<fs::path> _resolve_active_swarm_dir() {
  std::optional<fs::path> best;
  double best_mtime = 0.0;
  for (const fs::path& dir : _dedupe_paths(_runtime_root_candidates(fs::path("logs") / "swarm"))) {
    if (!_is_readable_dir(dir)) continue;
    const double m = _latest_mtime_in_dir(dir);
    // At equal times the greater path text wins, so the choice does not depend on the order of the
    // candidates.
    if (!best || m > best_mtime || (m == best_mtime && dir.string() > best->string())) {
      best = dir;
      best_mtime = m;
    }
  }
  return best;
}

std::vector<Json> _load_swarm_entries_with_inferred_ts(const fs::path& log_file, std::size_t max_lines) {
  std::vector<Json> entries;
  for (const auto& line : _read_tail_lines(log_file, kSwarmTailBytes, max_lines)) {
    if (base::trim(line).empty()) continue;
    const base::BoundedJson parsed = base::parse_bounded_json(line);
    if (parsed.value && parsed.value->is_object()) entries.push_back(std::move(*parsed.value));
  }
  // The last entry is taken to date from the day the file was last written, and the walk goes
  // backwards from there.
  std::tm date = mb_local_date(_file_mtime_ts(log_file));
  std::optional<long long> remembered;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    Json& entry = *it;
    const auto tod = _parse_hms_seconds(mb_trimmed(base::json_at(entry, "time")));
    // Going backwards, a later time of day than the one remembered means midnight was crossed. In
    // a file written on the 5th that ends with 23:59:50 and 00:00:10, the last line falls on the
    // 5th; then 86390 > 10 moves the date to the 4th.
    if (tod && remembered && *tod > *remembered) {
      date.tm_mday -= 1;
      date.tm_isdst = -1;
      std::mktime(&date);  // normalises the day before
    }
    // An explicit timestamp wins, then a numeric ts, then the time of day on the running date, and
    // last that date's midnight. _entry_sort_key ranks ts ahead of timestamp, so _sort_ts decides
    // the order only when neither gives an instant.
    if (auto iso = mb_iso_instant(base::json_at(entry, "timestamp"))) {
      entry["_sort_ts"] = *iso;
    } else if (const Json& ts = base::json_at(entry, "ts"); ts.is_number()) {
      entry["_sort_ts"] = ts.get<double>();
    } else if (tod) {
      entry["_sort_ts"] = mb_local_instant(date, *tod);
      remembered = tod;
    } else {
      entry["_sort_ts"] = mb_local_instant(date, 0);
    }
  }
  return entries;
}

std::vector<Json> _read_swarm_jsonl_logs(std::size_t limit) {
  const auto dir = _resolve_active_swarm_dir();
  if (!dir) return {};
  std::vector<std::pair<double, fs::path>> files;
  std::error_code ec;
  // With the error code, a folder that cannot be opened or listed further ends the loop instead of
  // throwing; files found until then are still used.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".jsonl" || !_is_readable_file(it->path())) continue;
    files.emplace_back(_file_mtime_ts(it->path()), it->path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.filename().string() < b.second.filename().string();
  });
  std::vector<Json> all;
  for (const auto& [mtime, file] : files)
    for (Json& e : _load_swarm_entries_with_inferred_ts(file, limit)) all.push_back(std::move(e));
  std::stable_sort(all.begin(), all.end(),
                   [](const Json& a, const Json& b) { return _entry_sort_key(a) < _entry_sort_key(b); });
  // The limit first bounds the lines read from each file and here the merged list; erasing from
  // the front keeps the newest.
  if (all.size() > limit) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(limit));
  return all;
}

// The second member breaks ties between equal instants. An entry with no usable instant gets minus
// infinity, so it sorts before dated ones, ordered by its time text.
std::pair<double, std::string> _entry_sort_key(const Json& entry) {
  const std::string id = base::json_text(base::json_at(entry, "event_id"));
  if (const Json& ts = base::json_at(entry, "ts"); ts.is_number()) return {ts.get<double>(), id};
  if (auto iso = mb_iso_instant(base::json_at(entry, "timestamp"))) return {*iso, id};
  if (const Json& sort = base::json_at(entry, "_sort_ts"); sort.is_number()) return {sort.get<double>(), id};
  if (auto iso = mb_iso_instant(base::json_at(entry, "_sort_ts"))) return {*iso, id};
  return {-std::numeric_limits<double>::infinity(), base::json_text(base::json_at(entry, "time"))};
}

// A numeric ts is enough. Otherwise a non-blank timestamp has to parse, and one that does not is
// refused even if the loader inferred a _sort_ts; the inferred value counts only where timestamp
// is blank.
bool _has_trustworthy_mailbox_timestamp(const Json& entry) {
  if (base::json_at(entry, "ts").is_number()) return true;
  const Json& stamp = base::json_at(entry, "timestamp");
  if (!mb_trimmed(stamp).empty()) return mb_iso_instant(stamp).has_value();
  return !base::json_at(entry, "_sort_ts").is_null();
}

Json _mailbox_payload() {
  // Declared outside the try so that the answer can be built after a throw: the source fields keep
  // what was set by then, and logs stays empty because feed is filled last.
  std::vector<std::vector<Json>> groups;
  std::string blackboard;
  std::string swarm_dir;
  Json anchor_value = 0.0;
  Json window_value = 1800;
  std::vector<Json> feed;
  try {
    groups = mb_blackboard_groups(blackboard);
    if (auto dir = _resolve_active_swarm_dir()) swarm_dir = dir->string();
    if (auto swarm = _read_swarm_jsonl_logs(kSwarmEntriesMax); !swarm.empty()) groups.push_back(std::move(swarm));
    if (LiveSignal live = mb_live_signal(); !live.entries.empty()) groups.push_back(std::move(live.entries));
    // The ring goes last, so its copies replace the same ids from the sources. Through it, events
    // that a source no longer holds can stay in the feed.
    if (auto ring = mb_remember(groups); !ring.empty()) groups.push_back(std::move(ring));

    std::vector<Json> sorted = mb_combine(groups);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Json& a, const Json& b) { return _entry_sort_key(a) < _entry_sort_key(b); });
    const double anchor = _runtime_activity_anchor_ts();
    anchor_value = anchor;
    std::optional<std::vector<Json>> chosen;
    for (const auto& w : kMailboxWindows) {
      auto collected = mb_collect(sorted, anchor, w.seconds);
      if (collected.size() >= w.min_messages) {
        chosen = std::move(collected);
        window_value = w.seconds == kNoWindow ? Json(nullptr) : Json(static_cast<long long>(w.seconds));
        break;
      }
    }
    // Reached only when even the unlimited window found no message, so the feed is empty and the
    // reported window stays 1800.
    if (!chosen) chosen = mb_collect(sorted, anchor, kNoWindow);
    const std::size_t from = chosen->size() > kMailboxFeedMax ? chosen->size() - kMailboxFeedMax : 0;
    // Copies from newest to oldest and stops before the first `from` entries: with five more than
    // kMailboxFeedMax, the five oldest are left out.
    feed.assign(chosen->rbegin(), chosen->rend() - static_cast<std::ptrdiff_t>(from));
  } catch (const std::exception& e) {
    // The feed answers with what it gathered so far.
    base::log_warning_once(std::string("[mailbox] gathering stopped: ") + e.what());
  }
  return Json{{"success", true},
              {"logs", feed},
              {"source",
               {{"blackboard", blackboard},
                {"swarmDir", swarm_dir},
                {"freshnessAnchorTs", anchor_value},
                {"freshnessWindowSec", window_value}}},
              {"generatedAt", base::fmt_utc_z(base::now())}};
}

// The ring outlives single requests, so remembered entries remain available until this clears them
// or newer ones push them out.
void reset_mailbox_ring() {
  std::lock_guard lk(mb_ring_lock());
  mb_ring().clear();
}

}  // namespace pelmora::dashboard
