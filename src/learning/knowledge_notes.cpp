/*
 * Turns trades, strategy statistics, patterns and lessons into Markdown pages with front matter,
 * and builds an index over them. Each writer reads its JSON leniently through the small readers at
 * the top, assembles the full text, derives a file name and hands both to write_note, the one
 * place that touches the page on disk. Pages refer to each other through double-bracket links made
 * from folder and name. The index is made from what lies in the folders when it is rebuilt, so it
 * follows the notes only when rebuild_index is called after them.
 */
#include "learning/knowledge_notes.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"

namespace pelmora::learning {

namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 code point at `i` (advancing it); an invalid byte reads
// as U+FFFD and moves one byte on.
char32_t notes_next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 starts two bytes, 0xE4 three, 0xF0 four.
  // A stray continuation byte such as 0x80 matches none and gets 0.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text counts as invalid too, so the loop below never reads
  // past the end.
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The first byte gives its payload bits, then each further byte adds six: 0xC3 0xA9 gives 0x03,
  // then 0x03 << 6 | 0x29 = 0xE9.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // Moving on by one byte instead of the claimed length lets the byte that broke the sequence be
    // decoded afresh, so a valid character after a damaged one survives.
    if ((b >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Letters and digits of the scripts a note name meets: Latin with its
// accents, Greek, Cyrillic, Hebrew, Arabic, the Indic scripts, Thai, Hangul,
// kana and the CJK ideographs, full-width letters and digits. Punctuation,
// symbols, arrows and mathematical signs are none of these.
bool notes_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Inclusive ranges. U+FFFD lies in none of them, so bytes that do not decode end up as hyphens
  // in a slug.
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0xAA, 0xAA},     {0xB5, 0xB5},     {0xBA, 0xBA},     {0xC0, 0xD6},     {0xD8, 0xF6},
      {0xF8, 0x2AF},    {0x370, 0x3FF},   {0x400, 0x52F},   {0x5D0, 0x5EA},   {0x620, 0x64A},
      {0x660, 0x669},   {0x671, 0x6D3},   {0x900, 0x97F},   {0xE01, 0xE30},   {0xE50, 0xE59},
      {0x1100, 0x11FF}, {0x1E00, 0x1FFF}, {0x3041, 0x3096}, {0x30A1, 0x30FA}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFF10, 0xFF19}, {0xFF21, 0xFF3A},
      {0xFF41, 0xFF5A}, {0x20000, 0x2FA1F}};
  for (const auto& [lo, hi] : kRanges)
    if (c >= lo && c <= hi) return c != 0xD7 && c != 0xF7;  // × and ÷ are signs
  return false;
}

std::string notes_utf8(char32_t c) {
  std::string out;
  base::append_utf8(out, c);
  return out;
}

// Local time, taken at the moment of writing; pages carry it as their updated or discovered stamp.
std::string notes_now_local() { return base::fmt_local_iso(base::now()); }

std::string notes_flag(bool v) { return v ? "True" : "False"; }

// A value read as a number (text through the one reader), else `fallback`.
double notes_number(const Json& obj, std::string_view key, double fallback) {
  const Json* v = base::json_find_set(obj, key);
  if (!v) return fallback;
  const auto n = base::json_to_number(*v);
  return n && std::isfinite(*n) ? *n : fallback;
}

// A field's value, or the number `fallback` when absent or null.
Json notes_value(const Json& obj, std::string_view key, double fallback) {
  const Json* v = base::json_find_set(obj, key);
  if (!v || v->is_string() || v->is_structured()) {
    if (v && v->is_string()) {
      if (auto n = base::finite_number_from_text(v->get<std::string>())) return *n;
    }
    return fallback;
  }
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return *v;
}

// Text of blanks only counts as missing, since the trim comes before the test.
std::string notes_text(const Json& obj, std::string_view key, std::string_view fallback) {
  std::string t = base::trim(base::json_text_or(obj, key));
  return t.empty() ? std::string(fallback) : t;
}

// The pnl with its sign as the notes show money: "+$12.50", "$-12.50".
std::string notes_money(double pnl) { return (pnl > 0 ? "+$" : "$") + base::format_fixed(pnl, 2); }

// Zero takes a plus sign here, "+0.00", whereas notes_money shows it as "$0.00".
std::string notes_signed(double x, int decimals) { return (x >= 0 ? "+" : "") + base::format_fixed(x, decimals); }

}  // namespace

// A sibling of the data folder, not a child: a data folder /srv/app/data gives /srv/app/memory.
fs::path knowledge_dir() { return core::get_data_dir().parent_path() / "memory"; }

// The error code is dropped, so a returned path does not prove that the folder exists.
fs::path ensure_knowledge_subdir(std::string_view name) {
  const fs::path dir = knowledge_dir() / std::string(name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// Works on code points, not bytes, so max_chars never cuts a multi-byte character in half. Each
// character that is not a letter, digit or underscore becomes its own hyphen, and runs are not
// merged: " ADX > 25 " gives "ADX---25". Text without a usable character gives an empty slug.
std::string note_slug(std::string_view text, std::size_t max_chars) {
  std::vector<std::string> points;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = notes_next_code_point(text, i);
    points.push_back(notes_letter_or_digit(c) || c == '_' ? notes_utf8(c) : std::string("-"));
  }
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && points[first] == "-") ++first;
  while (last > first && points[last - 1] == "-") --last;
  std::string out;
  // Hyphens at the ends are trimmed before the cut, so the cut itself can leave one at the end:
  // "ab cd" with a limit of 3 gives "ab-". Callers that pass a limit run the result through a
  // second slug to remove it.
  for (std::size_t i = first; i < last && i - first < max_chars; ++i) out += points[i];
  return out;
}

// The fallback is returned as given, without being turned into a slug, so it must already suit a
// file name.
std::string note_component(std::string_view text, std::string_view fallback) {
  std::string slug = note_slug(text);
  return slug.empty() ? std::string(fallback) : slug;
}

// Every page written here passes through this function. The returned path means the text was
// published; an unsuitable name, a target resolving outside the folder or a failed write gives
// nullopt.
std::optional<fs::path> write_note(const fs::path& folder, const std::string& file_name, std::string_view text) {
  if (!base::is_safe_name(file_name)) return std::nullopt;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path target = folder / file_name;
  // The file must lie directly inside its folder.
  const fs::path parent = fs::weakly_canonical(target, ec).parent_path();
  // The path is resolved with symbolic links followed, so a file that links elsewhere shows a
  // different parent and is refused. The first ec reports on resolving the target, the last on
  // resolving the folder, which happens during the comparison; the order of the three tests
  // matters.
  if (ec || parent != fs::weakly_canonical(folder, ec) || ec) return std::nullopt;
  // A page is rebuilt from the store whenever it is due: replaced whole by
  // rename, without forcing it to the disk.
  if (!base::publish_view_text(target, text)) return std::nullopt;
  return target;
}

// Yields a number as text for any input: numeric text is parsed, booleans become 1 or 0, and null,
// lists, objects or other text become "0". Front matter fields built with it therefore stay
// numeric.
std::string note_plain(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return base::shortest_repr(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_string())
    if (auto n = base::finite_number_from_text(value.get<std::string>())) return base::shortest_repr(*n);
  return "0";
}

// Takes the entry record in e and the outcome record in o. Missing fields fall back to neutral
// values rather than stopping the note, and an exception from the JSON access ends in nullopt. The
// file name comes from date, side and ticket, so writing the same trade again replaces its page.
std::optional<fs::path> write_trade_note(const Json& e, const Json& o) {
  try {
    // The ticket goes through a double, so the bound of 9e15, just below 2^53, keeps whole numbers
    // exact and the cast in range. Zero then stands for "no usable ticket" and shows as "unknown"
    // in the file name and "?" in the heading.
    const double ticket_value = notes_number(e, "ticket", 0.0);
    const long long ticket = std::isfinite(ticket_value) && std::abs(ticket_value) < 9e15
                                 ? static_cast<long long>(ticket_value)
                                 : 0;
    const std::string side = base::to_upper(notes_text(e, "side", core::to_text(core::Side::buy)));
    const std::string opened_at = notes_text(e, "opened_at", "");
    const std::string strategy = notes_text(e, "strategy_id", "unknown");
    const std::string regime = base::to_upper(notes_text(e, "regime", "UNKNOWN"));
    const std::string session = base::to_upper(notes_text(e, "session", "UNKNOWN"));
    const std::string agent = base::to_upper(notes_text(e, "agent_direction", "NEUTRAL"));
    const bool aligned = base::json_truthy(e.value("agent_aligned", Json(0)));
    const Json entry = notes_value(e, "entry_price", 0);
    // The pnl is read twice: this value keeps the stored form for the front matter, the double
    // beside it feeds the rounded money text.
    const Json pnl = notes_value(o, "pnl", 0);
    const double pnl_num = notes_number(o, "pnl", 0.0);
    const double pnl_atr = notes_number(o, "pnl_atr", 0.0);
    // Win or loss follows the stored flag, not the sign of the pnl; without the flag the trade is
    // shown as a loss.
    const bool is_win = base::json_truthy(o.value("is_win", Json(0)));
    const std::string exit_reason = notes_text(o, "exit_reason", "");
    const double capture = notes_number(o, "capture_ratio", 0.0);
    // The first ten characters of an ISO stamp are its date. Without an opening time the current
    // local date is used.
    const std::string date = opened_at.empty() ? base::fmt_local(base::now(), "%Y-%m-%d")
                                               : base::utf8_truncate(opened_at, 10);
    const std::string ticket_text = ticket == 0 ? std::string("unknown") : std::to_string(ticket);
    // The date is stored text and may hold slashes or colons, so it goes through the slug before
    // it enters the name. Side "buy" and ticket 12345 give a name ending in "-BUY-12345.md".
    const std::string file = note_component(date, "undated") + "-" + note_component(side, "SIDE") + "-" +
                             ticket_text + ".md";
    const std::string strategy_link = "[[strategies/" + strategy + "]]";
    const std::string regime_link = "[[regimes/" + regime + "]]";
    const std::string session_link = "[[" + session + "]]";
    const std::string agent_link = "[[agents/" + agent + "]]";
    // A missing exit price repeats the entry price instead of showing 0.
    const Json exit_price = base::json_find_set(o, "exit_price") ? notes_value(o, "exit_price", 0) : entry;
    std::vector<std::string> tags{"trade", is_win ? "win" : "loss", base::to_lower(strategy), base::to_lower(regime),
                                  base::to_lower(session), aligned ? "agent-aligned" : "counter-agent"};
    std::string t;
    t += "---\n";
    t += "ticket: " + std::to_string(ticket) + "\n";
    t += "date: " + (opened_at.empty() ? date : opened_at) + "\n";
    t += "strategy: \"" + strategy_link + "\"\n";
    t += "side: " + side + "\n";
    t += "regime: \"" + regime_link + "\"\n";
    t += "session: \"" + session_link + "\"\n";
    t += "entry: " + note_plain(entry) + "\n";
    t += "sl: " + note_plain(notes_value(e, "sl_price", 0)) + "\n";
    t += "tp: " + note_plain(notes_value(e, "tp_price", 0)) + "\n";
    t += "exit_price: " + note_plain(exit_price) + "\n";
    t += "pnl: " + note_plain(pnl) + "\n";
    t += "pnl_atr: " + note_plain(notes_value(o, "pnl_atr", 0)) + "\n";
    t += "is_win: " + notes_flag(is_win) + "\n";
    t += "confidence: " + note_plain(notes_value(e, "confidence", 0)) + "\n";
    t += "agent_direction: \"" + agent_link + "\"\n";
    t += "agent_aligned: " + notes_flag(aligned) + "\n";
    t += "adx: " + note_plain(notes_value(e, "adx_value", 0)) + "\n";
    t += "vol_ratio: " + note_plain(notes_value(e, "vol_ratio", 1.0)) + "\n";
    t += "duration_min: " + note_plain(notes_value(o, "duration_min", 0)) + "\n";
    t += "exit_reason: \"" + exit_reason + "\"\n";
    t += "capture_ratio: " + note_plain(notes_value(o, "capture_ratio", 0)) + "\n";
    t += "tags: [" + base::join(tags, ", ") + "]\n";
    t += "---\n\n";
    t += "# Trade " + date + " " + side + " #" + (ticket == 0 ? std::string("?") : std::to_string(ticket)) + "\n\n";
    t += "## Outcome\n";
    // A pnl of 12.5 and a pnl_atr of 0.8 read "+$12.50 (+0.80 ATR)".
    t += std::string(is_win ? "- **WIN**: " : "- **LOSS**: ") + notes_money(pnl_num) + " (" +
         notes_signed(pnl_atr, 2) + " ATR)\n";
    t += "- Duration: " + note_plain(notes_value(o, "duration_min", 0)) + "min | Exit: " +
         (exit_reason.empty() ? std::string("unknown") : exit_reason) + "\n";
    // The target is tested first, so an outcome with both flags set is shown as a target hit.
    t += base::json_truthy(o.value("tp_hit", Json(0)))   ? "- TP hit\n"
         : base::json_truthy(o.value("sl_hit", Json(0))) ? "- SL hit\n"
                                                         : "- Manual/Time exit\n";
    t += "- Capture ratio: " + base::format_fixed(capture * 100.0, 0) + "%\n";
    t += "\n## Context\n";
    t += "- Strategy: " + strategy_link + " in " + regime_link + " regime\n";
    t += "- Session: " + session_link + " | ADX: " + base::format_fixed(notes_number(e, "adx_value", 0.0), 1) +
         " | Vol ratio: " + base::format_fixed(notes_number(e, "vol_ratio", 1.0), 2) + "\n";
    t += "- AI direction: " + agent_link + (aligned ? " (aligned)" : " (counter)") + "\n";
    t += "- Confidence: " + base::format_fixed(notes_number(e, "confidence", 0.0), 2) + "\n";
    t += "\n## Execution\n";
    t += "- Entry: " + note_plain(entry) + " | SL: " + note_plain(notes_value(e, "sl_price", 0)) +
         " | TP: " + note_plain(notes_value(e, "tp_price", 0)) + "\n";
    return write_note(ensure_knowledge_subdir("trades"), file, t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One page per strategy, overwritten with the latest statistics. Numbers that are missing or
// unreadable appear as zero.
std::optional<fs::path> update_strategy_page(std::string_view strategy_id, const Json& stats) {
  try {
    // The id is refused rather than turned into a slug, because other pages link to strategies/
    // followed by the raw id; a changed file name would break those links.
    const bool plain_id = !strategy_id.empty() && std::all_of(strategy_id.begin(), strategy_id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    });
    if (!plain_id) return std::nullopt;
    const std::string id(strategy_id);
    const Json win_rate = notes_value(stats, "win_rate", 0);
    const Json pf = notes_value(stats, "profit_factor", 0);
    const Json trades = notes_value(stats, "total_trades", 0);
    const Json streak = notes_value(stats, "loss_streak", 0);
    std::string t = "---\nstrategy_id: " + id + "\nwin_rate: " + note_plain(win_rate) + "\nprofit_factor: " +
                    note_plain(pf) + "\ntotal_trades: " + note_plain(trades) + "\nloss_streak: " +
                    note_plain(streak) + "\nupdated: " + notes_now_local() + "\ntags: [strategy, " + id + "]\n---\n\n";
    t += "# " + id + "\n\n## Performance\n";
    // The front matter holds the fraction and this line the percentage, so 0.525 reads 52.5%.
    t += "- Win rate: " + base::format_fixed(notes_number(stats, "win_rate", 0.0) * 100.0, 1) + "% (" +
         note_plain(trades) + " trades)\n";
    t += "- Profit factor: " + base::format_fixed(notes_number(stats, "profit_factor", 0.0), 2) + "\n";
    t += "- Current loss streak: " + note_plain(streak) + "\n";
    t += "\n## Related\n- Patterns: see [[patterns/]]\n- Lessons: see [[lessons/]]\n- Back to [[INDEX]]\n";
    return write_note(ensure_knowledge_subdir("strategies"), id + ".md", t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The name is derived from the conditions, so finding the same pattern again refreshes its page
// instead of adding one.
std::optional<fs::path> write_pattern_note(const Json& pattern) {
  try {
    std::vector<std::string> parts;
    std::string conditions;
    const Json* list = base::json_find(pattern, "conditions");
    if (list && list->is_array()) {
      for (const Json& c : *list) {
        const std::string f = base::json_text_or(c, "feature");
        const std::string op = base::json_text_or(c, "op", "=");
        const std::string v = base::json_text_or(c, "value");
        // Conditions adx > 25 and session = LONDON join to "WIN-adx>25-session=LONDON", which the
        // slug turns into "WIN-adx-25-session-LONDON".
        parts.push_back(f + op + v);
        conditions += "- `" + f + " " + op + " " + v + "`\n";
      }
    }
    // The inner call applies the default limit, the outer one trims a hyphen left by that cut and
    // then limits the name to 50 characters. Without conditions "WIN-" shrinks to "WIN".
    const std::string name = note_slug(note_slug("WIN-" + base::join(parts, "-")), 50);
    std::string title = name;
    std::replace(title.begin(), title.end(), '-', ' ');
    const double wr = notes_number(pattern, "win_rate", 0.0);
    std::string t = "---\npattern_type: win\nwin_rate: " + note_plain(notes_value(pattern, "win_rate", 0)) +
                    "\nsample_size: " + note_plain(notes_value(pattern, "sample_size", 0)) + "\nconfidence: " +
                    note_plain(notes_value(pattern, "confidence", 0)) + "\ndiscovered: " + notes_now_local() +
                    "\ntags: [pattern, win, high-win-rate]\n---\n\n";
    t += "# Win Pattern: " + title + "\n\n## Conditions\n" + conditions;
    t += "\n## Stats\n- Win rate: " + base::format_fixed(wr * 100.0, 1) + "% (n=" +
         note_plain(notes_value(pattern, "sample_size", 0)) + ")\n- Confidence: " +
         base::format_fixed(notes_number(pattern, "confidence", 0.0), 2) + "\n";
    t += "\n## Action\nWhen these conditions are met, signals from [[strategies/]] aligned with this pattern\n"
         "should receive a confidence boost.\n";
    t += "\n## Related\n- Back to [[INDEX]]\n- See all [[patterns/]]\n";
    // Passing the name through the slug once more removes a hyphen that the cut at 50 may have
    // left at its end.
    return write_note(ensure_knowledge_subdir("patterns"), note_component(name, "WIN") + ".md", t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One page per lesson type: a newer lesson of the same type replaces the older text, whatever its
// label says.
std::optional<fs::path> write_lesson_note(const Json& lesson) {
  try {
    const std::string type = notes_text(lesson, "lesson_type", "unknown");
    // A type without any letter, digit or underscore has an empty slug, so its page is named
    // "unknown".
    const std::string slug = note_component(note_slug(type, 50), "unknown");
    const bool applied = base::json_truthy(lesson.value("applied", Json(0)));
    std::string t = "---\nlesson_type: " + type + "\nwin_rate: " + note_plain(notes_value(lesson, "win_rate", 0)) +
                    "\nloss_count: " + note_plain(notes_value(lesson, "loss_count", 0)) + "\ntotal_pnl: " +
                    note_plain(notes_value(lesson, "total_pnl", 0)) + "\napplied: " + notes_flag(applied) +
                    "\ndiscovered: " + notes_now_local() + "\ntags: [lesson, loss, avoid, " + slug + "]\n---\n\n";
    // The label is for display only; without one the heading shows the type.
    t += "# Lesson: " + notes_text(lesson, "label", type) + "\n";
    t += "\n## Stats\n- Win rate: " + base::format_fixed(notes_number(lesson, "win_rate", 0.0) * 100.0, 1) + "%\n";
    t += "- Cumulative loss: $" + base::format_fixed(notes_number(lesson, "total_pnl", 0.0), 2) + " (" +
         note_plain(notes_value(lesson, "loss_count", 0)) + " losses)\n";
    t += applied ? "- Status: ACTIVE — auto-avoiding\n" : "- Status: PENDING — needs review\n";
    t += "\n## Rule\n> " + base::json_text_or(lesson, "avoidance_rule") + "\n";
    t += "\n## Related\n- Back to [[INDEX]]\n- See all [[lessons/]]\n";
    return write_note(ensure_knowledge_subdir("lessons"), slug + ".md", t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads the folders, not the store, so the counts match the files present at this moment. Sections
// keep the fixed order of the table below, and the whole index is replaced on each call.
std::optional<fs::path> rebuild_index() {
  try {
    const fs::path root = knowledge_dir();
    std::error_code ec;
    fs::create_directories(root, ec);
    static constexpr std::pair<std::string_view, std::string_view> kSections[] = {
        {"strategies", "策略表现追踪"}, {"trades", "交易记录"}, {"patterns", "高胜率模式"},
        {"lessons", "亏损教训"},        {"regimes", "市况知识"}, {"agents", "AI判断记录"},
        {"daily", "每日总结"},          {"weekly", "每周复盘"}};
    std::vector<std::string> lines{"---", "updated: " + notes_now_local(), "system: Pelmora",
                                   "purpose: Knowledge Base Index (MOC)", "---", "", "# Pelmora 交易知识库", "",
                                   "> 自动维护 | 本地文件 | [[双向链接]] | Git 可版本控制", "", "## 快速导航", ""};
    std::vector<std::pair<fs::file_time_type, std::string>> trades;
    for (const auto& [folder, description] : kSections) {
      const fs::path dir = root / std::string(folder);
      // A missing folder is listed without a link. It is not created here; the writers do that
      // when they store their first page.
      if (!fs::is_directory(dir, ec)) {
        lines.push_back("- " + std::string(folder) + "/ — " + std::string(description) + " (待生成)");
        continue;
      }
      long long count = 0;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        // Only Markdown files directly in the folder count; other files and the contents of
        // subfolders do not.
        if (entry.path().extension() != ".md") continue;
        ++count;
        // If the time cannot be read, the call returns the smallest time value, which puts that
        // note last in the sort below.
        if (folder == "trades") trades.emplace_back(entry.last_write_time(ec), entry.path().stem().string());
      }
      lines.push_back("- [[" + std::string(folder) + "/]] — " + std::string(description) + " (" +
                      std::to_string(count) + " 条记录)");
    }
    lines.insert(lines.end(), {"", "## 最新条目", ""});
    // Newest first by the time the file was written, not by trade date, so rewriting an old
    // trade's note moves it up. The list is cut to five after sorting; the section count above
    // still covers all notes.
    std::stable_sort(trades.begin(), trades.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (trades.size() > 5) trades.resize(5);
    for (const auto& [when, name] : trades) lines.push_back("- [[trades/" + name + "]]");
    if (trades.empty()) lines.push_back("_系统开始运行后，此区域自动更新最新交易和发现。_");
    return write_note(root, "INDEX.md", base::join(lines, "\n"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pelmora::learning
