// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "dashboard/status/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/entry_pause.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/arbitration.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/strategy_status.hpp"

namespace pelmora::dashboard {

namespace {

// The number passed to the directory scans and to the NDJSON tail reads alike, so one long journal
// cannot crowd the other sources out of the list.
constexpr std::size_t kFilesPerSource = 8;
// Lines of the execution chain: a run of alike rows is one line.
constexpr std::size_t kTimelineExecutionRuns = 10;
// Marks a record that still waits for a decision. The scans test the whole suffix, so a decided
// record, renamed to plain `.json`, no longer matches.
constexpr std::string_view kReviewSuffix = ".review.json";

// Guards the cached payload, its time and the macro reader. It is not recursive and
// `_build_timeline_payload` takes it to copy the reader, so a caller must not hold it while
// building.
std::mutex g_timeline_mu;
double g_timeline_ts = 0.0;
// JSON null means nothing is cached; the time next to it counts only when this is not null.
Json g_timeline_payload = nullptr;
using JsonReader = std::function<Json()>;
// Empty until a service installs one; the macro_refresh source then adds nothing.
JsonReader g_macro_reader;

// Rounds to one decimal for display, so 72.46 becomes "72.5". The bounded print cuts a huge value
// to the buffer instead of overrunning it.
std::string timeline_one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A confidence shown as a percentage: fractions up to 1.0 are scaled.
// Text that does not read as a number throws (it ends the source there).
std::string percent(const Json& v) {
  // A value that is neither number nor text, such as null, stays 0 and reads "0.0%".
  double n = 0.0;
  if (v.is_number()) {
    n = v.get<double>();
  } else if (v.is_string()) {
    const auto parsed = base::number_from_text(v.get<std::string>());
    if (!parsed) throw std::invalid_argument("confidence is not a number");
    n = *parsed;
  }
  // The bound is inclusive: 0.85 gives "85.0%" and 1 gives "100.0%", while 72 is taken as a
  // percentage already and gives "72.0%".
  if (n <= 1.0) n *= 100.0;
  return timeline_one_decimal(n) + "%";
}

std::string text_or(const Json& obj, std::string_view key, std::string_view fallback) {
  return base::json_text_or(obj, key, fallback);
}

bool ends_with(std::string_view s, std::string_view tail) {
  // The length test has to come first: with a shorter `s` the subtraction would wrap around and
  // `substr` would throw. An empty tail matches any name.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Files of `dir` whose names start with `prefix` and end with `suffix`,
// most recently modified first, at most `limit`.
std::vector<std::pair<fs::path, double>> newest_files(const fs::path& dir, std::string_view prefix,
                                                      std::string_view suffix, std::size_t limit) {
  std::vector<std::pair<fs::path, double>> out;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing: the loop does not run and the caller
  // gets an empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // `rfind` from position 0 can match only at the start, so this is a prefix test; an empty
    // prefix accepts every name. Folders are passed over, which keeps the decided records under
    // the review folder's subfolders out.
    if (name.rfind(prefix, 0) != 0 || !ends_with(name, suffix) || !it->is_regular_file(ec)) continue;
    if (const auto m = base::file_mtime_epoch(it->path())) out.emplace_back(it->path(), *m);
  }
  // Sorted before the cut, or the limit would keep whatever the directory listed first. Files of
  // equal time stay in directory order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::optional<fs::path> first_log_candidate(const std::string& name) {
  // The order of the candidates decides: the first readable one wins, even if a later one is
  // newer.
  for (const fs::path& p : _runtime_log_candidates(name))
    if (_is_readable_file(p)) return p;
  return std::nullopt;
}

std::optional<double> first_time(std::initializer_list<Json> values) {
  // A time of 0 counts as not set and the next value is tried. With none left the result is empty,
  // which callers replace by the file's time or, through `_timeline_event`, by the present.
  for (const Json& v : values)
    if (auto t = _parse_timestamp_value(v); t && *t != 0.0) return t;
  return std::nullopt;
}

// Runs one source of the timeline. Since each body is a lambda, a `return` inside it ends that
// source only, and the build goes on with the next one.
void guarded(const char* source, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // The source keeps what it pushed; the others are unaffected.
    base::log_warning_once(std::string("[timeline] source ") + source + " failed: " + e.what());
  }
}

// Asked for on each call, so the timeline, the queue and the decisions all follow the runtime
// folders as they are at that moment.
fs::path review_dir() { return runtime_folders().logs_dir / "review_pending"; }

// An execution run's line: the signal, its side, its strategy and why it
// ended where it did (or, for a pending entry, how it waits), each only when
// known; a run of several alike rows (the same refusal every cycle) shows
// how many and from when to when instead of one signal's id.
std::string execution_run_content(const Json& run) {
  // The pieces are collected in display order and joined at the end, so an unknown one leaves no
  // doubled separator. A single refused entry may read "Signal s1 · BUY · strategy=x · spread too
  // wide".
  std::vector<std::string> parts;
  // A count that gives no number is taken as 1, so the run is shown as a single row.
  const auto count = static_cast<long long>(base::json_to_number(base::json_at(run, "count"), false).value_or(1.0));
  const std::string signal = base::json_text(base::json_at(run, "signalId"));
  if (count <= 1 && !signal.empty()) parts.push_back("Signal " + signal);
  std::string side = base::trim(base::json_text(base::json_at(run, "side")));
  if (const Json* close = base::json_find(run, "close"); close && close->is_object()) {
    // A close: the position's side, its exit price and its profit; the
    // bookkeeping reason after the fill says nothing to the reader.
    char figures[96];
    // The `+` flag prints the sign of gains too: a pnl of 12.3 shows as "+12.30" and -4 as
    // "-4.00". The temporary price text lives until the call ends, so its pointer is valid here.
    std::snprintf(figures, sizeof figures, " at %s, profit %+.2f",
                  base::shortest_repr(base::json_num(*close, "exit")).c_str(), base::json_num(*close, "pnl"));
    parts.push_back("closed" + (side.empty() ? std::string() : " " + side) + figures);
    parts.push_back("strategy=" + text_or(run, "strategyId", "unknown"));
    // Returning here leaves out the reason, cooldown and repeat count that the other rows get.
    return base::join(parts, " · ");
  }
  if (!side.empty()) parts.push_back(std::move(side));
  parts.push_back("strategy=" + text_or(run, "strategyId", "unknown"));
  if (std::string reason = base::trim(base::json_text(base::json_at(run, "reason"))); !reason.empty())
    parts.push_back(std::move(reason));
  // A cooldown takes the place of the pending kind, as the two share one if/else chain. The
  // seconds come from the in-force view and not from the stored entry, giving for example
  // "cooldown 300s, 120s left".
  if (const Json* cooldown = base::json_find(run, "cooldown")) {
    const Json view = _cooldown_in_force_view(*cooldown);
    parts.push_back("cooldown " + std::to_string(base::json_int(view, "inForceSec")) + "s, " +
                    std::to_string(base::json_int(view, "leftSec")) + "s left");
  }
  else if (std::string kind = base::to_upper(base::json_text(base::json_at(run, "materializedAction")));
           kind == "OPEN_LIMIT" || kind == "ARM_WAIT_CONFIRMATION")
    parts.push_back(std::move(kind));  // a pending entry waiting: which kind
  // Only a run of several rows gets this piece, the counterpart of the signal id shown for a
  // single one. Three rows read "×3 (10:00:05–10:02:05)", or just "×3" when either end is unknown.
  if (count > 1) {
    const std::string first = base::json_text(base::json_at(run, "firstTime"));
    const std::string last = base::json_text(base::json_at(run, "latestTime"));
    std::string times = "×" + std::to_string(count);
    if (!first.empty() && !last.empty()) times += " (" + first + "–" + last + ")";
    parts.push_back(std::move(times));
  }
  return base::join(parts, " · ");
}

// A ledger row's title: a close names the position it closed, its exit
// price and its profit; another row its side and volume.
std::string ledger_line_title(const Json& rec) {
  const std::string side = text_or(rec, "side", "UNKNOWN");
  const std::string volume = text_or(rec, "volume", "");
  const std::string exit = text_or(rec, "exit", "");
  const auto pnl = base::json_to_number(base::json_at(rec, "pnl"), false);
  // Upper-cased before the lookup, so the letter case in the ledger does not decide whether a row
  // counts as a close.
  const bool close = core::action_from_text(base::to_upper(text_or(rec, "action", ""))) == core::Action::close;
  // The close title needs volume, exit and a finite pnl together; a close lacking one of them
  // falls back to the side and volume title. With BUY, 0.1, 2650 and 3.2 the line ends in "+3.20".
  if (close && !volume.empty() && !exit.empty() && pnl && std::isfinite(*pnl)) {
    char profit[64];
    std::snprintf(profit, sizeof profit, "%+.2f", *pnl);
    return "交易账本记录: 平仓 " + side + " " + volume + "，平仓价 " + exit + "，盈亏 " + profit;
  }
  return "交易账本记录: " + side + (volume.empty() ? "" : " " + volume);
}

// Gives null for a record that cannot be read within the bound or is not an object, so callers
// need the one `is_object` test.
Json read_record(const fs::path& p) {
  const base::BoundedJson r = base::read_bounded_json(p);
  return r.value && r.value->is_object() ? *r.value : Json(nullptr);
}

}  // namespace

void set_timeline_macro_refresh_reader(std::function<Json()> reader) {
  // A build copies the reader under this same lock, so one already running goes on with the reader
  // it copied.
  std::lock_guard lock(g_timeline_mu);
  g_macro_reader = std::move(reader);
}

Json _timeline_event(std::string_view source, std::optional<double> ts, std::string_view role,
                     std::string_view event_type, std::string_view title, std::string_view content, const Json& data) {
  // A missing or zero time becomes the present, which puts an undated event at the top of the
  // newest-first list.
  const double t = ts && *ts != 0.0 ? *ts : base::now_epoch();
  Json e = Json::object();
  e["source"] = source;
  e["time"] = base::fmt_local(base::from_epoch(t), "%H:%M:%S");
  // The clock text in `time` is for display; the sort in `_build_timeline_payload` reads this
  // field as a double, so it has to stay a number.
  e["timestamp"] = t;
  e["role"] = role;
  e["type"] = event_type;
  e["title"] = title;
  e["content"] = content;
  // Anything but an object becomes an empty one, so a reader can look up keys in `data` without
  // testing its type.
  e["data"] = data.is_object() ? data : Json::object();
  return e;
}

// Runs the sources one after another, each pushing into the shared `events` and `counts`, then
// sorts, cuts to `limit` and adds the totals. No event is carried over from an earlier build.
Json _build_timeline_payload(std::size_t limit) {
  const RuntimeFolders folders = runtime_folders();
  const double now = base::now_epoch();
  std::vector<Json> events;
  // A map ordered by source id; that order later settles ties between sources with equal counts.
  std::map<std::string, long long> counts;
  // The way every source adds an event, so that list and counts agree. The source id is read
  // before the event is moved away.
  const auto push = [&](Json e) {
    std::string src = base::json_text(e["source"]);
    ++counts[src.empty() ? std::string("other") : src];
    events.push_back(std::move(e));
  };

  guarded("direction", [&] {
    for (const auto& [path, mtime] : newest_files(folders.logs_dir / "agent_decisions", "direction_", ".json", kFilesPerSource)) {
      const Json d = _read_json_file(path);
      if (!d.is_object() || d.empty()) continue;
      // The file's time is the default. The time stored inside replaces it only when both lie
      // within an hour of each other, in either direction: 10:00 stored in a file written at 10:05
      // is used, one from three hours before is not.
      double t = mtime;
      if (auto stored = first_time({base::json_at(d, "timestamp"), base::json_at(d, "updated")});
          stored && std::fabs(*stored - mtime) <= 3600.0)
        t = *stored;
      // Skips instead of ending the loop: the files are ordered by modification time, but the age
      // is taken from the chosen time, so a later file can still be recent enough.
      if (now - t > kTimelineDirectionMaxAgeSec) continue;
      push(_timeline_event("direction", t, "Data_Analyst", "analyze",
                           "生成趋势预测: " + text_or(d, "direction", "未知"), text_or(d, "reason", "无趋势解读"),
                           Json{{"Confidence", percent(base::json_at(d, "confidence"))}}));
    }
  });
  guarded("review_pending", [&] {
    for (const auto& [path, mtime] : newest_files(review_dir(), "", kReviewSuffix, kFilesPerSource)) {
      const Json r = _read_json_file(path);
      if (!r.is_object() || r.empty()) continue;
      // The requested confidence is the final figure, and the raw one stands in when it is not
      // set. Both are read as fractions: 0.55 requested and 0.8 raw show "55.0% / 原始 80.0%", and
      // 0.8 alone shows 80.0% twice.
      const Json* req = base::json_find_set(r, "requested_confidence");
      const Json& raw = base::json_at(r, "confidence");
      const double final_c = base::json_to_number(req ? *req : raw, false).value_or(0.0) * 100.0;
      const double raw_c = base::json_to_number(raw, false).value_or(0.0) * 100.0;
      push(_timeline_event("review_pending", mtime, "Risk_Manager", "warning", "触发风控拦截",
                           "系统拦截了一笔待执行请求，最终置信度 " + timeline_one_decimal(final_c) + "% / 原始 " +
                               timeline_one_decimal(raw_c) + "%。原因: " + text_or(r, "reason", "未知"),
                           Json{{"Action", base::json_at(r, "action")},
                                {"Side", base::json_at(r, "side")},
                                {"Entry", base::json_at(r, "entry")}}));
    }
  });
  guarded("execution_state", [&] {
    // The rows arrive already grouped into runs, so a refusal repeated every cycle takes one of
    // the ten places and not all of them.
    const Json runs = _collect_execution_signal_runs(kTimelineExecutionRuns);
    for (const Json& run : runs) {
      const std::string state = base::json_text(base::json_at(run, "state"));
      // A filled order is shown as a trade, every other state as analysis. A run whose `latestTs`
      // gives no time is dated to the build.
      push(_timeline_event("execution_state", first_time({base::json_at(run, "latestTs")}), "Execution_State",
                           state == core::to_text(core::OrderStatus::filled) ? "trade" : "analyze",
                           "执行链状态更新: " + state, execution_run_content(run),
                           Json{{"TraceId", base::json_at(run, "traceId")},
                                {"Reason", base::json_at(run, "reason")},
                                {"Action", base::json_at(run, "action")},
                                {"Entry", base::json_at(run, "entry")},
                                {"Strategy", base::json_at(run, "strategyId")},
                                {"Side", base::json_at(run, "side")},
                                {"Count", base::json_at(run, "count")}}));
    }
  });
  // Two sources share this guard, the archived reports and the ledger rows after them. If a report
  // throws, the ledger rows of this build are left out as well.
  guarded("bridge_archive", [&] {
    for (const auto& [path, mtime] :
         newest_files(folders.data_dir / "bridge" / "archive", "", ".report.json", kFilesPerSource)) {
      const Json r = _read_json_file(path);
      if (!r.is_object() || r.empty()) continue;
      // The terminal's answer only when it gave one: a line never ends in an empty field.
      const std::string message = base::trim(text_or(r, "message", ""));
      // The message is added only after trimming, so one made of blanks counts as no answer.
      std::string content = "执行状态: " + text_or(r, "status", "未知");
      if (!message.empty()) content += "。返回信息: " + message;
      push(_timeline_event("bridge_archive", mtime, "Trend_Strategy_v2", "trade",
                           "执行交易动作: " + text_or(r, "action", "未知"), content,
                           Json{{"Action", base::json_at(r, "action")},
                                {"Ticket", base::json_at(r, "ticket")},
                                {"Volume", base::json_at(r, "volume")}}));
    }
    if (const auto ledger = first_log_candidate("trading_ledger.ndjson")) {
      // Stands in for rows whose `ts` gives no time; they then share the ledger's last write time.
      const auto mtime = base::file_mtime_epoch(*ledger);
      for (const Json& rec : _read_ndjson_tail(*ledger, kFilesPerSource)) {
        std::optional<double> t = first_time({base::json_at(rec, "ts")});
        const std::string volume = text_or(rec, "volume", "");
        const std::string ticket = text_or(rec, "ticket", "");
        const std::string strategy = "策略: " + text_or(rec, "strategy", "unknown");
        // The event names its own source, so ledger rows are counted apart from `bridge_archive`
        // although they are gathered in its guard.
        push(_timeline_event("trading_ledger", t ? t : mtime, "Trade_Ledger", "trade", ledger_line_title(rec),
                             ticket.empty() ? strategy : "Ticket: " + ticket + ", " + strategy,
                             Json{{"Price", base::json_at(rec, "price")},
                                  {"SL", base::json_at(rec, "sl")},
                                  {"TP", base::json_at(rec, "tp")}}));
      }
    }
  });
  guarded("risk_events", [&] {
    const fs::path path = folders.logs_dir / "risk_events.ndjson";
    const auto mtime = base::file_mtime_epoch(path);
    for (const Json& rec : _read_ndjson_tail(path, kFilesPerSource)) {
      const std::string name = text_or(rec, "event_type", "risk_event");
      std::optional<double> t = first_time({base::json_at(rec, "ts"), base::json_at(rec, "timestamp")});
      std::string content = text_or(rec, "reason", "");
      // The first text that is not empty wins: reason, then summary, then message, then a fixed
      // phrase, so the line has content whatever the writer filled in.
      if (content.empty()) content = text_or(rec, "summary", "");
      if (content.empty()) content = text_or(rec, "message", "risk event");
      // The style depends on the letters "pass" anywhere in the event type: "gate_pass" is shown
      // as analysis, and the default "risk_event" as a warning.
      push(_timeline_event("risk_events", t ? t : mtime, "Risk_Commissar",
                           name.find("pass") != std::string::npos ? "analyze" : "warning", "风险事件: " + name, content,
                           Json{{"Action", base::json_at(rec, "action")},
                                {"Side", base::json_at(rec, "side")},
                                {"TraceId", base::json_at(rec, "trace_id")}}));
    }
  });
  guarded("entry_pause", [&] {
    // The daemon's pause of new entries (a write that failed), or its end.
    const std::optional<Json> pause = core::read_entry_pause();
    // Without a readable pause record there is nothing to tell, neither a pause nor an end.
    if (!pause) return;
    const bool paused = base::json_truthy(base::json_at(*pause, "paused"));
    const std::string reason = text_or(*pause, "reason", "");
    // The flag picks which moment dates the event: the start for a pause in force, the end for one
    // that is over.
    std::optional<double> t = first_time({base::json_at(*pause, paused ? "since" : "resumed_at")});
    push(_timeline_event("entry_pause", t, "Risk_Commissar", paused ? "warning" : "analyze",
                         paused ? "新开仓暂停: " + reason : "新开仓已恢复: " + reason, reason,
                         Json{{"Path", base::json_at(*pause, "path")},
                              {"Since", base::json_at(*pause, "since")},
                              {"ResumedAt", base::json_at(*pause, "resumed_at")}}));
  });
  guarded("closure_events", [&] {
    const fs::path rel = fs::path("learning") / "events" / "closures.jsonl";
    // The app folder's path is only the default; a file found through the artifact lookup replaces
    // it.
    fs::path path = folders.app_dir / rel;
    if (auto p = _resolve_runtime_artifact(ArtifactScope::data, rel)) path = *p;
    const auto mtime = base::file_mtime_epoch(path);
    for (const Json& rec : _read_ndjson_tail(path, kFilesPerSource)) {
      const Json body = base::json_map_at(rec, "payload");
      std::optional<double> t = first_time({base::json_at(rec, "event_time")});
      const Json& recovered = base::json_at(body, "recovered");
      // A boolean is taken as it is. Any other value counts as recovered unless it is null or 0,
      // so 1 gives "True" and an absent field gives "False".
      const bool rec_flag = recovered.is_boolean() ? recovered.get<bool>() : !recovered.is_null() && recovered != Json(0);
      push(_timeline_event("closure_events", t ? t : mtime, "Closure_Audit", "trade",
                           "平仓归档: " + text_or(body, "done_reason", "closed"),
                           "ticket=" + text_or(body, "ticket", "0") + " · pnl=" + text_or(body, "realized_pnl", "0.0") +
                               " · recovered=" + (rec_flag ? "True" : "False"),
                           Json{{"DecisionId", base::json_at(rec, "decision_id")},
                                {"RecoverySource", base::json_at(body, "recovery_source")}}));
    }
  });
  guarded("macro_refresh", [&] {
    std::function<Json()> reader;
    {
      // Only the copy is made under the lock. The call itself runs after it is released, so a slow
      // reader does not block requests that the cache could answer.
      std::lock_guard lock(g_timeline_mu);
      reader = g_macro_reader;
    }
    if (!reader) return;
    const Json m = reader();
    if (!m.is_object() || m.empty()) return;
    // The last update dates the event if there is one, then the start, then the end of the
    // refresh.
    push(_timeline_event("macro_refresh",
                         first_time({base::json_at(m, "updated_at"), base::json_at(m, "started_at"),
                                     base::json_at(m, "finished_at")}),
                         "Macro_Commander", "analyze", "宏观刷新状态: " + text_or(m, "status", "unknown"),
                         text_or(m, "message", "宏观方向刷新状态更新"),
                         Json{{"Pid", base::json_at(m, "pid")}, {"Status", base::json_at(m, "status")}}));
  });
  guarded("strategy_runtime", [&] {
    const Json s = _runtime_strategy_status_payload();
    const Json active = base::json_map_at(s, "active");
    // A status without an active strategy gives no event, even if strategies are loaded or
    // registered.
    if (active.empty()) return;
    // Anything but an array becomes an empty one, here and for `registered`, so the sizes printed
    // below count entries and not an object's keys.
    const Json loaded = base::json_at(s, "loaded").is_array() ? base::json_at(s, "loaded") : Json::array();
    const Json registered = base::json_at(s, "registered").is_array() ? base::json_at(s, "registered") : Json::array();
    std::optional<double> t;
    // The status stamps milliseconds while events carry seconds: 1500 becomes 1.5. Without a
    // number the event is dated to the build.
    if (const Json& ms = base::json_at(s, "ts_ms"); ms.is_number()) t = ms.get<double>() / 1000.0;
    const std::string revision = text_or(active, "config_revision", "");
    push(_timeline_event("strategy_runtime", t, "Strategy_Runtime", "analyze",
                         "策略运行时快照: " + text_or(active, "strategy_id", "unknown"),
                         "loaded=" + std::to_string(loaded.size()) + " · registered=" + std::to_string(registered.size()) +
                             (revision.empty() ? "" : " · revision=" + revision),
                         Json{{"Loaded", loaded}, {"Registered", registered}}));
  });
  guarded("autonomy_loop", [&] {
    const fs::path path = folders.logs_dir / "autonomy_loop_latest.json";
    const Json a = _read_json_file(path);
    if (!a.is_object() || a.empty()) return;
    std::optional<double> t = first_time({base::json_at(a, "ts")});
    // The notice is preferred, then the governance action, then a fixed phrase.
    std::string content = text_or(a, "notice", "");
    if (content.empty()) content = text_or(a, "governance_action", "自治闭环已刷新");
    push(_timeline_event("autonomy_loop", t ? t : base::file_mtime_epoch(path), "Autonomy_Loop", "analyze",
                         "自治闭环动作: " + text_or(a, "next_action", "UNKNOWN"), content,
                         Json{{"GovernanceAction", base::json_at(a, "governance_action")},
                              {"TenantId", base::json_at(a, "tenant_id")}}));
  });
  guarded("morning_briefing", [&] {
    const auto path = first_log_candidate("morning_briefing_latest.md");
    if (!path) return;
    const auto mtime = base::file_mtime_epoch(*path);
    // Shown only on the local calendar day the file was written, compared as date text: a briefing
    // from 23:50 is gone at 00:00. Without a file time the day is unknown and it stays out.
    if (!mtime || base::fmt_local(base::from_epoch(*mtime), "%Y-%m-%d") != base::fmt_local(base::now(), "%Y-%m-%d"))
      return;
    // `1 << 20` is 1048576, the cap passed to the read. The text becomes the event's content in
    // full, unlike the report below.
    const auto text = base::read_text_capped(*path, 1 << 20);
    if (!text) return;
    push(_timeline_event("morning_briefing", mtime, "Agent", "analyze", "早间简报 (Morning Briefing)", *text,
                         Json{{"Status", "已送达"}}));
  });
  guarded("evolution_report", [&] {
    const auto path = first_log_candidate("evolution_llm_report_latest.txt");
    if (!path) return;
    const auto text = base::read_text_capped(*path, 1 << 20);
    if (!text) return;
    std::string content = base::utf8_truncate(*text, 300);
    // The sizes differ only if something was cut, so a short report gets no dots. There is no day
    // test here: an old report stays available under its old time.
    if (content.size() < text->size()) content += "...";
    push(_timeline_event("evolution_report", base::file_mtime_epoch(*path), "Evolution_Agent", "analyze",
                         "系统进化与训练诊断报告", content, Json{{"FullReport", "已生成"}}));
  });

  // Stable, so events of the same time keep the order in which the sources were pushed.
  std::stable_sort(events.begin(), events.end(), [](const Json& a, const Json& b) {
    return a["timestamp"].get<double>() > b["timestamp"].get<double>();
  });
  // Taken before the placeholder and the limit: with 50 events and a limit of 40 the page gets 40
  // rows and a total of 50.
  const std::size_t total = events.size();
  // The placeholder does not go through `push`, so an empty timeline has one event, a total of 1
  // and no sources.
  if (events.empty())
    events.push_back(_timeline_event("system", std::nullopt, "System", "analyze", "系统启动并等待数据",
                                     "正在监控行情和 AI Agent 的分析报告，稍后将在这里展示复盘流..."));
  std::vector<std::pair<std::string, long long>> by_count(counts.begin(), counts.end());
  // Busiest source first. Ties keep the map's order by id, so counts a=2, b=5, c=2 come out as b,
  // a, c. They cover all gathered events, also those beyond the limit.
  std::stable_sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json sources = Json::array();
  for (const auto& [id, n] : by_count) sources.push_back(Json{{"id", id}, {"count", n}});
  Json list = Json::array();
  // Cutting after the sort is what makes these the newest events.
  for (std::size_t i = 0; i < events.size() && i < limit; ++i) list.push_back(events[i]);
  return Json{{"success", true}, {"events", list}, {"sources", sources},
              {"totalEvents", total == 0 ? events.size() : total}};
}

Json _get_timeline_payload_cached(std::size_t limit) {
  {
    std::lock_guard lock(g_timeline_mu);
    if (!g_timeline_payload.is_null() && base::now_epoch() - g_timeline_ts <= kTimelineCacheTtlSec)
      return g_timeline_payload;
  }
  // Built with the lock released, because the build takes the same one. Two requests may therefore
  // build at once, and the one that finishes last leaves its payload in the cache.
  Json payload = _build_timeline_payload(limit);
  std::lock_guard lock(g_timeline_mu);
  g_timeline_payload = payload;
  // Stamped after the build, so the time the build took does not shorten the cache's life.
  g_timeline_ts = base::now_epoch();
  return payload;
}

void reset_timeline_cache() {
  std::lock_guard lock(g_timeline_mu);
  // A null payload forces the next request to build. The macro reader stays installed.
  g_timeline_payload = nullptr;
  g_timeline_ts = 0.0;
}

Json _pending_signals_payload() {
  Json rows = Json::array();
  const fs::path dir = review_dir();
  std::error_code ec;
  // Rows come in directory order and without a limit, unlike the few newest that the timeline
  // shows. A missing folder gives an empty queue.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!ends_with(name, kReviewSuffix)) continue;
    const Json r = read_record(it->path());
    if (!r.is_object()) continue;
    // Takes the suffix off: "abc.review.json" gives "abc", which serves as the id when the record
    // has no `stable_id`.
    const std::string stem = name.substr(0, name.size() - kReviewSuffix.size());
    const std::string id = text_or(r, "stable_id", stem);
    const Json* req = base::json_find_set(r, "requested_confidence");
    const Json* conf = base::json_find_set(r, "confidence");
    Json row = Json::object();
    row["id"] = id;
    row["stable_id"] = id;
    row["signal_id"] = text_or(r, "signal_id", "");
    row["action"] = base::json_at(r, "action");
    row["side"] = base::json_at(r, "side");
    row["entry"] = base::json_at(r, "entry");
    // The requested figure if set, else the record's own, else 0; `confidenceRaw` skips the first
    // step, so the two differ only where a confidence was requested.
    row["confidence"] = req ? *req : conf ? *conf : Json(0);
    row["confidenceRaw"] = conf ? *conf : Json(0);
    row["reason"] = text_or(r, "reason", "低置信度需复核");
    rows.push_back(row);
  }
  // Counts the rows listed, so a file that could not be read as a record is not included.
  return Json{{"success", true}, {"signalReviewPendingCount", rows.size()}, {"signals", rows}};
}

Json _decide_pending_signal(std::string_view signal_id, std::string_view action) {
  // The accepted words are also the names of the target folders below, so this test has to come
  // before a path is built from the action.
  if (action != "approve" && action != "reject")
    return Json{{"success", false}, {"message", "不支持的操作: " + std::string(action)}};
  const Json gone = Json{{"success", false}, {"message", "信号已过期或不存在"}};
  // An id is a plain name: separators and ".." match no record.
  if (!base::is_safe_name(signal_id)) return gone;
  const fs::path dir = review_dir();
  std::string resolved(signal_id);
  // The id is first tried as the file's stem, which needs no record to be opened; the scan below
  // is for callers that pass the record's `signal_id`.
  fs::path source = dir / (resolved + std::string(kReviewSuffix));
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    // From here an empty path means that nothing was found. The scan takes the first record whose
    // `signal_id` matches, in directory order.
    source.clear();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!ends_with(name, kReviewSuffix)) continue;
      const Json r = read_record(it->path());
      if (!r.is_object() || base::json_text(base::json_at(r, "signal_id")) != signal_id) continue;
      source = it->path();
      // The id becomes the file's own stem, so the moved file and the answer carry that name and
      // not the `signal_id` that was asked for.
      resolved = name.substr(0, name.size() - kReviewSuffix.size());
      break;
    }
  }
  if (source.empty()) return gone;
  const fs::path target_dir = dir / std::string(action);
  // Its error is not tested by itself: without the folder the rename fails, and that call sets
  // `ec` anew.
  fs::create_directories(target_dir, ec);
  // Moving the file is the decision: "abc.review.json" becomes "approve/abc.json" and so leaves
  // both the queue and the timeline's scan. A rename within the folder tree is one step, so no
  // half-written copy is left behind.
  fs::rename(source, target_dir / (resolved + ".json"), ec);
  if (ec) return gone;  // moved by another process meanwhile
  return Json{{"success", true}, {"message", "信号已 " + std::string(action)}, {"id", resolved}};
}

}  // namespace pelmora::dashboard
