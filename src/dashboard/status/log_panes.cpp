/*
 * Builds the text shown in two live log panes. Each reader takes a bounded tail of its candidate
 * files, runs the lines through a marker filter, adds lines built from the current pipeline state,
 * and ends with ordered_once and last_lines, so order, uniqueness and the size limit are settled
 * last. _logs_payload picks the reader by pane name and wraps its source text and lines as JSON.
 * Both readers share the position-monitor ring, which synthetic_lines writes before they read it
 * back.
 */
#include "dashboard/status/log_panes.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "base/text.hpp"
#include "dashboard/status/decision_log.hpp"
#include "dashboard/status/log_files.hpp"

namespace pelmora::dashboard {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSystemTargetTailBytes = 500000;
constexpr std::size_t kDaemonFileTailBytes = 300000;
// No tail holds more lines than its bytes; a larger request only risks
// overflowing the tail sizes.
constexpr long long kMaxPaneLines = 1'000'000;

constexpr std::array<std::string_view, 17> kSystemEventMarkers{
    "监控 #", "高频监控:", "[OK] POSITION OPENED", "自动执行:", "Signal 仓位调整", "[MarketInterpreter]",
    "[Gate]", "[DynamicAdj]", "EA report:", "FILLED OPEN", "OPEN timeout pending confirm", "Fallback",
    "Signal:", "BREAKOUT BUY", "BREAKOUT SELL", "持仓", "仓位"};

// "[WARN]" is followed by the variation selector U+FE0F before the blank.
constexpr std::array<std::string_view, 32> kExecutionMarkers{
    "EA report:", "[OK] POSITION OPENED", "[OK] PARTIAL CLOSED:", "[OK] CLOSED:", "EA REJECTED:",
    "[WARN]\xEF\xB8\x8F PARTIAL_CLOSE 被拒", "[GREEN] 持仓监控启动", "[RED] 持仓退出", "出场完成，已平仓",
    "EA 响应延迟", "to_ea积压", "MODIFY_SL", "pending confirm", "confirmed by MT5", "Signal poll deferred:",
    "OPEN timeout pending confirm", "Skip duplicate OPEN:", "无法读取 MT5 持仓状态", "MT5持仓存在但entry=0",
    "监控退出：已平仓", "监控循环异常", "Review request:", "Reconciliation:", "Potential ghost ticket=",
    "Waiting for MT5 sync", "ticket=", "position", "positions_count", "terminal_status", "agent_state", "持仓",
    "仓位"};

// Matched against the lowercased line, so "Reconciliation" and "RECONCILIATION" both pass; a word
// added here with a capital letter could not match.
constexpr std::array<std::string_view, 7> kExecutionLowerWords{
    "reconciliation", "ghost ticket=", "mt5 sync", "position", "positions_count", "terminal_status", "agent_state"};

// These tags shut a line out of the daemon pane even when it also holds an execution marker.
// "[MarketInterpreter]" is a system-pane marker too, so such lines can show there.
constexpr std::array<std::string_view, 3> kPipelineOwnTags{"[Pipeline]", "[MarketInterpreter]", "[DirectionGate]"};

template <std::size_t N>
bool pane_contains_any(std::string_view line, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return line.find(n) != std::string_view::npos; });
}

void append_lines(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Time-of-day order (stable), then each trimmed text once, at its first place.
std::vector<std::string> ordered_once(std::vector<std::string> lines) {
  // Bracketed times (class 0) sort ahead of dated lines (class 1) and the rest (class 2). The key
  // ends with the trimmed text, so only lines equal after trimming tie, and stability then keeps
  // the copy merged first.
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return _extract_log_line_sort_key(a) < _extract_log_line_sort_key(b);
  });
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& line : lines) {
    std::string key = base::trim(line);
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> last_lines(std::vector<std::string> lines, long long wanted) {
  // Raising the count to 1 before the cast keeps a negative request from becoming a huge unsigned
  // number; zero also yields one line.
  const auto n = static_cast<std::size_t>(std::max<long long>(wanted, 1));
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

// The synthetic lines: the position-monitor line and the open-context line,
// each remembered in the ring.
std::vector<std::string> synthetic_lines(bool& monitor_found) {
  std::vector<std::string> out;
  const auto monitor = _build_pipeline_position_snapshot_line();
  monitor_found = monitor.has_value();
  // Without a monitor line the context line is not built either, and nothing enters the ring.
  if (!monitor) return out;
  _remember_position_monitor_line(*monitor);
  out.push_back(*monitor);
  if (auto context = _build_pipeline_open_context_line()) {
    _remember_position_monitor_line(*context);
    out.push_back(*context);
  }
  return out;
}

}  // namespace

std::vector<std::string> _filter_system_event_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::optional<std::string> last;
  for (const auto& line : lines) {
    const std::string t = base::trim(line);
    if (t.empty()) continue;
    if (base::to_lower(line).find("mallocstacklogging") != std::string::npos) continue;
    // `last` is the last kept line, so dropped lines in between do not hide a repeat: A, noise, A
    // gives one A, while A, B, A with B kept gives all three.
    if (last && *last == t) continue;
    if (!pane_contains_any(line, kSystemEventMarkers)) continue;
    kept.push_back(line);
    last = t;
  }
  return kept;
}

std::vector<std::string> _filter_gold_trader_execution_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::optional<std::string> last;
  for (const auto& line : lines) {
    const std::string t = base::trim(line);
    if (t.empty()) continue;
    // Needed because a "[Pipeline] position ..." line would otherwise pass the marker test on the
    // word "position".
    if (pane_contains_any(line, kPipelineOwnTags)) continue;
    // A pipeline envelope (the JSON line of runtime.log, read when no trader
    // log exists) is the system pane's, rendered there as sentences.
    if (t.front() == '{') continue;
    const std::string lower = base::to_lower(line);
    if (!pane_contains_any(line, kExecutionMarkers) && !pane_contains_any(lower, kExecutionLowerWords)) continue;
    if (lower.find("failed to resolve bridge layout") != std::string::npos &&
        lower.find("src.ea_bridge_paths") != std::string::npos)
      continue;
    if (last && *last == t) continue;
    kept.push_back(line);
    last = t;
  }
  return kept;
}

std::pair<std::string, std::vector<std::string>> _read_system_event_lines(long long lines) {
  lines = std::min(lines, kMaxPaneLines);
  // Reads more than the request because the filters drop lines: 100 becomes 1200, while 50 gives
  // 600 and is raised to 800.
  const auto tail_lines = static_cast<std::size_t>(std::max<long long>(12 * lines, 800));
  const auto targets = _resolve_log_targets(LogPane::system);
  const auto decision_log = _resolve_signal_pipeline_log_file();

  std::vector<std::string> merged;
  std::vector<std::string> used;  // path texts, each once, in order of first use
  auto note_used = [&](const fs::path& p) {
    if (std::find(used.begin(), used.end(), p.string()) == used.end()) used.push_back(p.string());
  };
  if (decision_log) {
    // Rendered sentences still go through both filters, so one without an event marker does not
    // show. A request for 20 lines gives 120 and is raised to 180.
    const auto rendered = _format_pipeline_runtime_lines(*decision_log, std::max<long long>(6 * lines, 180));
    const auto events = _filter_log_lines("system", _filter_system_event_lines(rendered));
    if (!events.empty()) {
      append_lines(merged, events);
      note_used(*decision_log);
    }
  }
  for (const auto& target : targets) {
    // The decision log was already rendered above; reading it here would bring in its raw text.
    // The match is by path text.
    if (decision_log && target.string() == decision_log->string()) continue;
    // Filtering one target at a time keeps the repeat and banner rules within a file, so lines
    // from one log do not affect what is dropped from another.
    const auto events = _filter_log_lines(
        "system", _filter_system_event_lines(_read_tail_lines(target, kSystemTargetTailBytes, tail_lines)));
    if (events.empty()) continue;
    append_lines(merged, events);
    note_used(target);
  }
  merged = ordered_once(std::move(merged));

  bool monitor_found = false;
  const auto synthetic = synthetic_lines(monitor_found);
  // The ring is read only when a monitor line was built, unlike in the daemon pane. The second
  // ordered_once is needed because the added lines sit at the end and may repeat each other.
  if (monitor_found) {
    append_lines(merged, synthetic);
    append_lines(merged, _recent_position_monitor_lines(std::max<long long>(lines, 12)));
    merged = ordered_once(std::move(merged));
  }

  std::vector<std::string> source_parts;
  // The decision log is named even when it gave no lines, other files only if they did. With two
  // supplements the text reads "pipeline:P || supplement:A | B || snapshot:pipeline_status".
  if (decision_log) source_parts.push_back("pipeline:" + decision_log->string());
  std::vector<std::string> supplements;
  for (const auto& p : used)
    if (!decision_log || p != decision_log->string()) supplements.push_back(p);
  if (!supplements.empty()) source_parts.push_back("supplement:" + base::join(supplements, " | "));
  source_parts.push_back("snapshot:pipeline_status");
  return {base::join(source_parts, " || "), last_lines(std::move(merged), lines)};
}

std::pair<std::string, std::vector<std::string>> _read_gold_trader_bridge_progress_lines(long long lines) {
  lines = std::min(lines, kMaxPaneLines);
  std::vector<std::string> merged;
  std::vector<std::string> sources;
  for (const auto& file : _resolve_gold_trader_bridge_log_files()) {
    // Noted before reading, so a file without execution lines still makes the source non-empty;
    // _logs_payload picks its placeholder by that.
    sources.push_back(file.string());
    // A request for 100 lines reads 1000 from the daemon log and 800 from another file; 30 falls
    // to the floors of 500 and 400.
    const long long tail =
        file.filename() == "gold_trader.daemon.log" ? std::max<long long>(10 * lines, 500) : std::max<long long>(8 * lines, 400);
    append_lines(merged, _filter_gold_trader_execution_lines(
                             _read_tail_lines(file, kDaemonFileTailBytes, static_cast<std::size_t>(tail))));
  }
  bool monitor_found = false;
  append_lines(merged, synthetic_lines(monitor_found));
  append_lines(merged, _recent_position_monitor_lines(std::max<long long>(lines, 12)));
  return {base::join(sources, " | "), last_lines(ordered_once(std::move(merged)), lines)};
}

Json _logs_payload(std::string_view log_type, long long lines) {
  if (log_type != "system" && log_type != "daemon") return Json{{"success", false}, {"error", "Unknown log type"}};
  try {
    auto [source, shown] =
        log_type == "system" ? _read_system_event_lines(lines) : _read_gold_trader_bridge_progress_lines(lines);
    // An empty pane still answers success, with one placeholder line. For the daemon pane a
    // non-empty source means files were found but gave nothing to show, which has its own
    // sentence.
    if (shown.empty()) {
      if (log_type == "daemon" && !source.empty())
        shown.push_back("[gold_trader] 当前暂无新的 MT5 执行/回报事件。");
      else
        shown.push_back("[" + std::string(log_type) + "] Log file not found or not created yet.");
    }
    return Json{{"success", true}, {"source", source}, {"lines", shown}};
  } catch (const std::exception& e) {
    return Json{{"success", false}, {"error", e.what()}};
  }
}

}  // namespace pelmora::dashboard
