/*
 * Holds one table of path patterns with size bounds, answers which entry a path falls under, and
 * keeps journals to those bounds. A lookup splits path and pattern into names, compares them one
 * by one with fnmatch and takes the first entry that fits, so table order decides between
 * overlapping patterns. Appends find their bound through the same table, while the sweep goes the
 * other way and expands the journal patterns against the disk. The change rules, the heartbeat and
 * the gate do not use the table. They are built on first use and then stay fixed in place for the
 * life of the process.
 */
#include "core/kept_files.hpp"

#include <fnmatch.h>

#include <system_error>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kKiB = 1024;
constexpr std::uintmax_t kMiB = 1024 * 1024;
// A pattern with one file a day may match as many files as there are days kept, so this follows
// kKeptDays and changes with it.
constexpr std::size_t kDayFilesKept = kKeptDays;

// A journal cut to its last `keep` bytes (at most `lines` lines) past `max`.
base::JournalBound cut(std::uintmax_t max, std::uintmax_t keep, std::size_t lines = 0) {
  return base::JournalBound{.max_bytes = max, .keep_bytes = keep, .max_lines = lines};
}
// A journal rotated past `max` into `parts` numbered parts.
base::JournalBound rotated(std::uintmax_t max, std::size_t parts) {
  return base::JournalBound{.max_bytes = max, .generations = parts};
}

// The stated size is the rotation limit plus one full record, because an append may carry a
// journal past its limit: 16 MiB + 256 KiB = 17,039,360 bytes for the runtime log. The file count
// covers the live file and its parts, so 3 archives give 1 * (3 + 1) = 4 files. `files` counts
// live files, for patterns that match more than one.
KeptFile journal(std::string_view pattern, base::JournalBound bound, std::string_view how,
                 std::size_t files = 1) {
  return KeptFile{pattern, KeptFileKind::journal, bound.max_bytes + kJournalRecordBytes,
                  files * (bound.generations + 1), bound, how};
}

// An entry of any kind but journal carries a default JournalBound. Its max_bytes and max_files are
// stated figures that nothing in these functions enforces: the sweep and journal_bound_for pass
// over such entries by their kind.
KeptFile other(std::string_view pattern, KeptFileKind kind, std::uintmax_t max_bytes, std::size_t files,
               std::string_view how) {
  return KeptFile{pattern, kind, max_bytes, files, base::JournalBound{}, how};
}

std::vector<KeptFile> build_table() {
  base::JournalBound runtime_log = rotated(16 * kMiB, 3);
  // as_journal reads this field to tell how an archive's name leads back to the live one: a stamp
  // sits inside the name, a part number at its end.
  runtime_log.naming = base::JournalBound::Naming::stamped;
  using K = KeptFileKind;
  return {
      // ---- the daemon's journals ----
      journal("logs/runtime.log", runtime_log,
              "each cycle's envelope when its decision changed, else once a minute; rotated into 3 "
              "runtime.<UTC stamp>.log archives"),
      journal("logs/decision_ledger.ndjson", cut(16 * kMiB, 8 * kMiB, 10000),
              "the cycles' ledger events as the runtime log takes them, and the trading states' moves"),
      journal("logs/selection_trace.ndjson", cut(8 * kMiB, 4 * kMiB, 5000),
              "the route's selections of a cycle when they changed, else once a minute"),
      journal("logs/trading_ledger.ndjson", cut(8 * kMiB, 4 * kMiB, 10000), "every fill and close, synced"),
      journal("logs/instance_ledger.ndjson", cut(16 * kMiB, 8 * kMiB, 10000), "every order of an instance"),
      journal("logs/restart_fingerprint.ndjson", cut(2 * kMiB, 1 * kMiB, 2000), "one line per start"),
      journal("logs/signal_ledger.ndjson", cut(4 * kMiB, 2 * kMiB, 5000), "signals sent"),
      journal("logs/risk_events.ndjson", cut(4 * kMiB, 2 * kMiB, 5000), "risk refusals and alerts"),
      journal("logs/decision_signal_links.ndjson", cut(4 * kMiB, 2 * kMiB, 5000), "decision to signal links"),
      journal("logs/shadow_learner_decisions.ndjson", cut(4 * kMiB, 2 * kMiB, 5000), "the shadow learner's picks"),
      journal("logs/live_learner_selections.ndjson", cut(4 * kMiB, 2 * kMiB, 5000), "the live learner's picks"),
      journal("logs/autonomy_loop_history.ndjson", cut(2 * kMiB, 1 * kMiB, 2000), "one line per autonomy cycle"),
      journal("logs/shadow_closes.ndjson", cut(4 * kMiB, 2 * kMiB, 5000), "closes the shadow book saw"),
      journal("logs/paper_trading_ledger.ndjson", cut(4 * kMiB, 2 * kMiB, 10000), "one line per paper trade"),
      journal("logs/mt5_exec_stats.*.ndjson", cut(8 * kMiB, 4 * kMiB), "one line per order, a file a day",
              kDayFilesKept),
      journal("logs/gold_trader.daemon.log", rotated(16 * kMiB, 1),
              "the daemon's text log, its standard output when the watchdog restarted it; one part .1"),
      journal("logs/pipeline_stdout.log", rotated(16 * kMiB, 1),
              "the daemon's standard output when the dashboard started it; one part .1"),
      journal("logs/pipeline_stderr.log", rotated(16 * kMiB, 1),
              "the daemon's standard error when the dashboard started it; one part .1"),
      journal("logs/gold_trader.*.log", cut(16 * kMiB, 8 * kMiB),
              "the position book's daily trader log, a file a day", kDayFilesKept),
      journal("logs/agent_decisions/decision_*.ndjson", cut(4 * kMiB, 2 * kMiB),
              "the macro commander's decisions, a file a day", kDayFilesKept),
      journal("logs/swarm/*.jsonl", cut(2 * kMiB, 1 * kMiB, 5000), "the agents' message journals", 64),
      journal("data/strategy_routing.log", cut(512 * kKiB, 256 * kKiB, 2000), "one line per change of the route"),
      journal("data/learning/strategy_feedback.ndjson", cut(8 * kMiB, 4 * kMiB, 20000),
              "one line per closed trade for the strategy weights"),
      journal("data/learning/events/*.jsonl", cut(8 * kMiB, 4 * kMiB, 20000), "learning events by type", 16),
      journal("tenants/*/logs/system_events.ndjson", cut(8'000'000, 4'000'000, 20000),
              "the system bus's events (the kill switch's among them)", 64),
      journal("logs/system_events.ndjson", cut(8'000'000, 4'000'000, 20000), "the system bus's events"),

      // ---- views, rewritten whole when their content changed ----
      other("blackboard_state.json", K::view, 4 * kMiB, 1,
            "the runtime board: its keys, and at most 200 log lines of 1000 characters a namespace"),
      other("logs/runtime_scheduler_snapshot.json", K::view, 1 * kMiB, 1, "the cycle's routing picture"),
      other("data/outbox/signal.json", K::view, 1 * kMiB, 1, "the cycle's envelope"),
      other("data/agent_decision_contract.json", K::view, 1 * kMiB, 1, "the macro and interpreter contract"),
      other("data/execution_state.unsent.json", K::view, 256 * kKiB, 1,
            "the runs of outcomes that never reached the terminal, at most 20"),
      other("data/runtime_open_guard.json", K::state, 1 * kMiB, 1, "the open guard; its closures list is bounded"),
      other("data/bridge/state/agent_state.json", K::view, 16 * kMiB, 1, "the trader-state mirror"),
      other("logs/garch_volatility_cache.json", K::view, 64 * kKiB, 1, "the volatility model's cache"),
      other("logs/exit_tp_peak.json", K::view, 64 * kKiB, 1, "the exit pass's peaks"),
      other("logs/trailing_telemetry_latest.json", K::view, 64 * kKiB, 1, "the exit pass's trailing telemetry"),
      other("logs/dozuza_*.json", K::view, 1 * kMiB, 8, "the briefings' snapshots"),
      other("logs/effective_params.json", K::view, 1 * kMiB, 1, "the effective parameters"),
      other("logs/performance_factors.json", K::view, 1 * kMiB, 1, "the live performance factors"),
      other("logs/agent_decisions/direction_*.json", K::view, 64 * kKiB, kDayFilesKept,
            "the macro direction of a day, a file a day"),
      other("data/learning/meta_decision_thresholds.json", K::state, 1 * kMiB, 1, "the self-calibrating thresholds"),
      other("data/learning/brain_scheduler_state.json", K::state, 64 * kKiB, 1, "the learning scheduler's times"),
      other("data/learning/reflection_cursor.txt", K::state, 4 * kKiB, 1, "the reflector's cursor"),
      other("data/learning/factor_decay_state.json", K::state, 1 * kMiB, 1, "the factors' decay"),
      other("data/market_structure_*.json", K::view, 1 * kMiB, 2, "the market structure and its memory"),

      // ---- state ----
      other("data/execution_state.json", K::state, 10 * kMiB, 1,
            "the orders that reached the terminal; past 400 final entries the newest 200 stay"),
      other("data/position_lifecycle.json", K::state, 4 * kMiB, 1, "the position's lifecycle"),
      other("data/pending_entry_intents.json", K::state, 1 * kMiB, 1, "entries waiting for their price"),
      other("data/entry_pause.json", K::view, 4 * kKiB, 1, "why new entries are paused (a write that failed), or when they resumed"),
      other("data/entry_pause.reserve", K::state, 512 * kKiB, 1, "room kept to say why entries pause on a full disk"),
      other("data/bridge/state/pending_close.json", K::state, 1 * kMiB, 1, "closes waiting for the terminal"),
      other("tenants/*/ops/runtime_state.json", K::state, 1 * kMiB, 64, "the tenant's controls and cycle keys"),
      other("tenants/*/logs/system_state.json", K::state, 4 * kMiB, 64, "the system bus's sections"),
      other("logs/pipeline.*.lock.owner", K::marker, 4 * kKiB, 8, "the pipeline lock's owner line"),

      // ---- databases ----
      other("data/bridge/state/agent_state.db", K::database, 16 * kMiB, 1, "the position book's rows (one a key)"),
      other("data/learning/trading_brain.db", K::database, 256 * kMiB, 1,
            "the learning store: rows per trade and judgment, not per poll"),
      other("**/*.db-wal", K::database, 16 * kMiB, 4, "SQLite's write-ahead log, checkpointed every 1000 pages"),
      other("**/*.db-shm", K::database, 1 * kMiB, 4, "SQLite's shared memory index"),

      // ---- one file per order, trade or day ----
      other("data/bridge/archive/*.json", K::record, 1 * kMiB, 1200,
            "each order's request and report, the 1200 newest kept"),
      other("data/order_intents/*.json", K::record, 64 * kKiB, 1000, "live order intents; spent ones pruned"),
      other("memory/trades/*.md", K::record, 64 * kKiB, 20000, "one note per closed trade"),
      other("memory/*.md", K::record, 256 * kKiB, 16, "the knowledge notes' index"),
      other("memory/*/*.md", K::record, 256 * kKiB, 20000,
            "the notes the learning store derives from the trades: factors, lessons, patterns, strategies"),
      other("memory/hypotheses/*.json", K::record, 1 * kMiB, 64, "the hypotheses' registry"),

      // ---- settings, written by the first start, the user or the dashboard ----
      other("VERSION", K::settings, 4 * kKiB, 1, "the seeded version"),
      other("app_config.json", K::settings, 1 * kMiB, 1, "the application's settings"),
      other("config/*.json", K::settings, 4 * kMiB, 64, "rules and settings"),
      other("ops/*.json", K::settings, 1 * kMiB, 16, "operating rules"),
      other("tenants/*/config/*.json", K::settings, 1 * kMiB, 256, "a tenant's rules"),
      other("tenants/*/ops/*.json", K::settings, 1 * kMiB, 256, "a tenant's gates"),

      // ---- lock files: empty, one beside each shared file ----
      other("**/*.lock", K::marker, 4 * kKiB, 64, "flock files, never written"),
  };
}

// Whether `names` match the pattern's names, one by one; a leading `**`
// stands for any number of folders.
bool whole_matches(const std::vector<std::string>& names, const std::vector<std::string>& pattern) {
  if (!pattern.empty() && pattern.front() == "**") {
    const std::vector<std::string> rest(pattern.begin() + 1, pattern.end());
    // Without this check the subtraction below would step before the start of `names`.
    if (rest.size() > names.size()) return false;
    const std::vector<std::string> tail(names.end() - static_cast<std::ptrdiff_t>(rest.size()), names.end());
    return whole_matches(tail, rest);
  }
  if (pattern.size() != names.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (::fnmatch(pattern[i].c_str(), names[i].c_str(), 0) != 0) return false;
  return true;
}

// Whether the last names of `names` match the pattern's names, one by one.
bool tail_matches(const std::vector<std::string>& names, const std::vector<std::string>& pattern) {
  // Leaves the front of a longer path unchecked, which lets absolute paths be looked up without
  // knowing the application folder. For `/home/u/app/logs/runtime.log` there are 5 names against a
  // pattern of 2, so the comparison starts at offset 3, with `logs`.
  if (pattern.size() > names.size()) return false;
  const std::size_t offset = names.size() - pattern.size();
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (::fnmatch(pattern[i].c_str(), names[offset + i].c_str(), 0) != 0) return false;
  return true;
}

// Empty names and `.` are dropped, so `/a//b/./c` gives {a, b, c} and a leading slash makes no
// difference. `..` is kept as a name and not resolved. Paths and patterns both go through here,
// which keeps their counts comparable.
std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> out;
  for (auto& name : base::split(std::string(path), '/'))
    if (!name.empty() && name != ".") out.push_back(std::move(name));
  return out;
}

// The names a journal's kept part stands for: its journal's.
std::vector<std::string> as_journal(std::vector<std::string> names, const KeptFile& entry) {
  // Entries that keep no parts have nothing to map back, so the names return unchanged and the
  // caller's second comparison repeats the first.
  if (names.empty() || entry.kind != KeptFileKind::journal || entry.journal.generations == 0) return names;
  const auto pattern = names_of(entry.pattern);
  const std::string& last = names.back();
  if (entry.journal.naming == base::JournalBound::Naming::numbered) {
    // A numbered part ends in a dot and digits: `gold_trader.daemon.log.1` becomes
    // `gold_trader.daemon.log`. The size check refuses a name that ends in the dot, and a suffix
    // with any other character leaves the name as it is.
    const auto dot = last.rfind('.');
    if (dot != std::string::npos && dot + 1 < last.size() &&
        last.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
      names.back() = last.substr(0, dot);
    }
    return names;
  }
  // Stamped: <stem>.<stamp>.<ext> stands for <stem>.<ext>.
  const fs::path live(pattern.back());
  // Stem and extension come from the pattern's own last name, taken literally, so a stamped entry
  // needs a plain file name there and no `*`.
  const std::string stem = live.stem().string(), ext = live.extension().string();
  // The size test asks for at least one character between the two dots. For `runtime` and `.log`
  // the sum is 7 + 4 + 1 = 12, so the live `runtime.log` with 11 characters is left alone, while
  // `runtime.<stamp>.log` is longer and becomes `runtime.log`. What the stamp looks like is not
  // examined.
  if (last.size() > stem.size() + ext.size() + 1 && last.starts_with(stem + ".") && last.ends_with(ext))
    names.back() = stem + ext;
  return names;
}

}  // namespace

// Built on the first call and not changed afterwards, so pointers and references into the table
// stay valid until the process ends.
const std::vector<KeptFile>& kept_files() {
  static const std::vector<KeptFile> table = build_table();
  return table;
}

// Each entry is tried with the name as given and then with the name its journal would have, before
// the next entry gets a turn. An archive `logs/runtime.<stamp>.log` therefore finds the
// `logs/runtime.log` entry. The returned pointer refers into the static table and must not be
// freed.
const KeptFile* kept_file_for(std::string_view relative) {
  const auto names = names_of(relative);
  for (const KeptFile& entry : kept_files()) {
    const auto pattern = names_of(entry.pattern);
    if (whole_matches(names, pattern) || whole_matches(as_journal(names, entry), pattern)) return &entry;
  }
  return nullptr;
}

std::optional<std::uintmax_t> kept_file_bound(const fs::path& path) {
  const auto names = names_of(path.generic_string());
  for (const KeptFile& entry : kept_files()) {
    auto pattern = names_of(entry.pattern);
    // Matching on the last names already allows any folders in front. Left in, `**` would be
    // compared as an ordinary name and ask for at least one folder before the file.
    if (!pattern.empty() && pattern.front() == "**") pattern.erase(pattern.begin());
    if (tail_matches(names, pattern) || tail_matches(as_journal(names, entry), pattern)) return entry.max_bytes;
  }
  return std::nullopt;
}

// Compares the live name alone, without as_journal, so an archive such as
// `logs/runtime.<stamp>.log` does not get its journal's bound here. An entry of another kind is
// passed over even when its pattern fits.
base::JournalBound journal_bound_for(const fs::path& path) {
  const std::string text = path.generic_string();
  const auto names = names_of(text);
  for (const KeptFile& entry : kept_files())
    if (entry.kind == KeptFileKind::journal && tail_matches(names, names_of(entry.pattern))) return entry.journal;
  return base::kAnyJournalBound;
}

// The value is worked out on the first call, so a later change of the environment has no effect.
// Both ends of the range are allowed: 0 and 3600 are used as given, while 3601, a negative number
// or text that is no number logs a warning and gives 60. An unset or blank variable gives 60
// without a warning.
double cycle_heartbeat_seconds() {
  static const double seconds = [] {
    const auto raw = base::get_env_nonblank("PELMORA_WRITE_HEARTBEAT_SECONDS");
    if (!raw) return kCycleHeartbeatSeconds;
    const auto n = base::finite_number_from_text(*raw);
    if (!n || *n < 0 || *n > 3600) {
      base::log_warning_once("[kept_files] PELMORA_WRITE_HEARTBEAT_SECONDS is not a number of seconds from 0 to "
                             "3600; the default heartbeat of a minute stands");
      return kCycleHeartbeatSeconds;
    }
    return *n;
  }();
  return seconds;
}

// Since numbers wait for the heartbeat by default here, a new numeric id that must be written at
// once has to be named in `counted`. A new time or per-cycle id held as text has to be named in
// `stamps`, or it would count as changed content in each cycle.
const base::ChangeRule& cycle_change_rule() {
  static const base::ChangeRule rule{
      .stamps = {"timestamp", "ts", "time", "generated_at", "updated_at", "updated_ts", "valid_until", "disempower_ts",
                 "last_auto_actions_emitted_at", "snapshot_id", "canonical_snapshot_id", "signal_id", "_base_signal_id",
                 "trace_id", "_strategy_trace_id", "decision_id", "cooldown_remaining_sec"},
      // An instance's raw reading ("ema20_gt_ema50 | macd_gt_signal") moves
      // with the quote as its figures do.
      .marks = {"raw_reason"},
      .numbers_are_marks = true,
      .counted = {"ticket", "deal_id", "order_id", "position_ticket", "active_ticket"},
      .heartbeat_s = cycle_heartbeat_seconds(),
  };
  return rule;
}

// Numbers count as content under this rule, the reverse of the cycle rule. A new figure that moves
// with the quote must be named in `marks`, or each tick would cause a write. Free margin is listed
// under both of its spellings, because the match goes by key.
const base::ChangeRule& position_view_change_rule() {
  static const base::ChangeRule rule{
      .stamps = {"updated_at", "tier_updated_ts", "ts", "timestamp"},
      .marks = {"current_price", "price_current", "pnl", "profit", "floating_pnl", "equity", "margin", "free_margin",
                "margin_free", "margin_level"},
      .heartbeat_s = cycle_heartbeat_seconds(),
  };
  return rule;
}

// Returned as a mutable reference because callers record their writes in it. It lives in memory
// alone, so the first write after a start has nothing to be compared with.
base::ChangeGate& view_gate() {
  static base::ChangeGate gate;
  return gate;
}

// The bound is looked up anew for each append by walking the table. A path that no journal entry
// names is still appended to, under the bound for any other journal.
bool append_kept_journal(const fs::path& path, std::string_view text) {
  return base::append_journal_text(path, text, journal_bound_for(path));
}

// Works from the patterns to the files, so it finds journals that no append in this process has
// touched. A rotated journal's parts are not visited again: the rotated entries have plain names,
// and `gold_trader.daemon.log.1` does not fit `gold_trader.*.log` because of its ending.
std::size_t bound_kept_journals(const fs::path& root) {
  std::size_t bounded = 0;
  for (const KeptFile& entry : kept_files()) {
    if (entry.kind != KeptFileKind::journal) continue;
    const auto pattern = names_of(entry.pattern);
    // The folders the pattern names, then the journals in the last one.
    std::vector<fs::path> dirs{root};
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
      std::vector<fs::path> next;
      for (const auto& dir : dirs) {
        // A name without `*` is joined on without asking whether the folder exists.
        if (pattern[i].find('*') == std::string::npos) {
          next.push_back(dir / pattern[i]);
          continue;
        }
        std::error_code ec;
        // A folder that is missing or cannot be read sets `ec` and adds nothing, instead of
        // throwing and ending the whole sweep. The entry's type check below has its own error
        // code, so one unreadable entry does not stop the listing.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code kind;
          if (it->is_directory(kind) && ::fnmatch(pattern[i].c_str(), it->path().filename().c_str(), 0) == 0)
            next.push_back(it->path());
        }
      }
      dirs = std::move(next);
    }
    for (const auto& dir : dirs) {
      // The names are collected before any file is touched, because rotating creates and renames
      // files in the very folder being listed.
      std::vector<fs::path> files;
      if (pattern.back().find('*') == std::string::npos) {
        files.push_back(dir / pattern.back());
      } else {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
          if (::fnmatch(pattern.back().c_str(), it->path().filename().c_str(), 0) == 0) files.push_back(it->path());
      }
      for (const auto& file : files) {
        // `gold_trader.daemon.log` is reached twice, by its own entry and by `gold_trader.*.log`.
        // Its own comes first in the table, so it is rotated into `.1` before the daily entry's
        // cut, which has the same 16 MiB limit, looks at it.
        const base::JournalRotation done = base::rotate_journal_if_over(file, entry.journal);
        if (done == base::JournalRotation::rotated || done == base::JournalRotation::cut) ++bounded;
        // A failure is logged and not counted, and the sweep goes on with the next file.
        if (done == base::JournalRotation::failed)
          base::log_warning_once("[kept_files] journal not kept to its bound: " + file.string());
      }
    }
  }
  return bounded;
}

}  // namespace pelmora::core
