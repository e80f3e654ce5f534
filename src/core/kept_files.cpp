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

// A journal cut to its last `keep` bytes (at most `lines` lines) past `max`.
base::JournalBound cut(std::uintmax_t max, std::uintmax_t keep, std::size_t lines = 0) {
  return base::JournalBound{.max_bytes = max, .keep_bytes = keep, .max_lines = lines};
}
// A journal rotated past `max` into `parts` numbered parts.
base::JournalBound rotated(std::uintmax_t max, std::size_t parts) {
  return base::JournalBound{.max_bytes = max, .generations = parts};
}

KeptFile journal(std::string_view pattern, base::JournalBound bound, std::string_view how) {
  return KeptFile{pattern, KeptFileKind::journal, bound.max_bytes + kJournalRecordBytes, bound.generations + 1, bound,
                  how};
}

std::vector<KeptFile> build_table() {
  base::JournalBound runtime_log = rotated(16 * kMiB, 3);
  runtime_log.naming = base::JournalBound::Naming::stamped;
  return {
      // ---- the daemon's journals ----
      journal("logs/runtime.log", runtime_log,
              "each cycle's envelope when its decision changed, else once a minute; rotated into 3 "
              "runtime.<UTC stamp>.log archives"),
      journal("logs/decision_ledger.ndjson", cut(16 * kMiB, 8 * kMiB, 10000),
              "the cycles' ledger events as the runtime log writes them, and the trading states' moves"),
      journal("logs/selection_trace.ndjson", cut(8 * kMiB, 4 * kMiB, 5000), "the route's selections of each cycle"),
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
      journal("data/strategy_routing.log", cut(512 * kKiB, 256 * kKiB, 2000), "one line per change of the route"),
      journal("logs/swarm/*.jsonl", cut(2 * kMiB, 1 * kMiB, 5000), "the agents' message journals"),
      journal("data/learning/strategy_feedback.ndjson", cut(8 * kMiB, 4 * kMiB, 20000),
              "one line per closed trade for the strategy weights"),
      journal("data/learning/events/*.jsonl", cut(8 * kMiB, 4 * kMiB, 20000), "learning events by type"),
      journal("tenants/*/logs/system_events.ndjson", cut(8'000'000, 4'000'000, 20000),
              "the system bus's events (the kill switch's among them)"),
      journal("logs/system_events.ndjson", cut(8'000'000, 4'000'000, 20000), "the system bus's events"),
  };
}

// Whether the last names of `names` match the pattern's names, one by one.
bool tail_matches(const std::vector<std::string>& names, const std::vector<std::string>& pattern) {
  if (pattern.size() > names.size()) return false;
  const std::size_t offset = names.size() - pattern.size();
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (::fnmatch(pattern[i].c_str(), names[offset + i].c_str(), 0) != 0) return false;
  return true;
}

std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> out;
  for (auto& name : base::split(std::string(path), '/'))
    if (!name.empty() && name != ".") out.push_back(std::move(name));
  return out;
}

// The names a journal's kept part stands for: its journal's.
std::vector<std::string> as_journal(std::vector<std::string> names, const KeptFile& entry) {
  if (names.empty() || entry.kind != KeptFileKind::journal || entry.journal.generations == 0) return names;
  const auto pattern = names_of(entry.pattern);
  const std::string& last = names.back();
  if (entry.journal.naming == base::JournalBound::Naming::numbered) {
    const auto dot = last.rfind('.');
    if (dot != std::string::npos && dot + 1 < last.size() &&
        last.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
      names.back() = last.substr(0, dot);
    }
    return names;
  }
  // Stamped: <stem>.<stamp>.<ext> stands for <stem>.<ext>.
  const fs::path live(pattern.back());
  const std::string stem = live.stem().string(), ext = live.extension().string();
  if (last.size() > stem.size() + ext.size() + 1 && last.starts_with(stem + ".") && last.ends_with(ext))
    names.back() = stem + ext;
  return names;
}

}  // namespace

const std::vector<KeptFile>& kept_files() {
  static const std::vector<KeptFile> table = build_table();
  return table;
}

const KeptFile* kept_file_for(std::string_view relative) {
  const auto names = names_of(relative);
  for (const KeptFile& entry : kept_files()) {
    const auto pattern = names_of(entry.pattern);
    if (tail_matches(names, pattern) || tail_matches(as_journal(names, entry), pattern)) return &entry;
  }
  return nullptr;
}

const KeptFile* kept_file_for(const fs::path& path) { return kept_file_for(std::string_view(path.generic_string())); }

base::JournalBound journal_bound_for(const fs::path& path) {
  const std::string text = path.generic_string();
  const auto names = names_of(text);
  for (const KeptFile& entry : kept_files())
    if (entry.kind == KeptFileKind::journal && tail_matches(names, names_of(entry.pattern))) return entry.journal;
  return base::kAnyJournalBound;
}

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

const base::ChangeRule& cycle_change_rule() {
  static const base::ChangeRule rule{
      .stamps = {"timestamp", "ts", "time", "generated_at", "updated_at", "updated_ts", "valid_until", "disempower_ts",
                 "last_auto_actions_emitted_at", "snapshot_id", "canonical_snapshot_id", "signal_id", "_base_signal_id",
                 "trace_id", "decision_id", "cooldown_remaining_sec"},
      // An instance's raw reading ("ema20_gt_ema50 | macd_gt_signal") moves
      // with the quote as its figures do.
      .marks = {"raw_reason"},
      .numbers_are_marks = true,
      .counted = {"ticket", "deal_id", "order_id", "position_ticket", "active_ticket"},
      .heartbeat_s = cycle_heartbeat_seconds(),
  };
  return rule;
}

const base::ChangeRule& position_view_change_rule() {
  static const base::ChangeRule rule{
      .stamps = {"updated_at", "tier_updated_ts", "ts", "timestamp"},
      .marks = {"current_price", "price_current", "pnl", "profit", "floating_pnl", "equity", "margin", "free_margin",
                "margin_free", "margin_level"},
      .heartbeat_s = cycle_heartbeat_seconds(),
  };
  return rule;
}

base::ChangeGate& view_gate() {
  static base::ChangeGate gate;
  return gate;
}

bool append_kept_journal(const fs::path& path, std::string_view text) {
  return base::append_journal_text(path, text, journal_bound_for(path));
}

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
        if (pattern[i].find('*') == std::string::npos) {
          next.push_back(dir / pattern[i]);
          continue;
        }
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code kind;
          if (it->is_directory(kind) && ::fnmatch(pattern[i].c_str(), it->path().filename().c_str(), 0) == 0)
            next.push_back(it->path());
        }
      }
      dirs = std::move(next);
    }
    for (const auto& dir : dirs) {
      std::vector<fs::path> files;
      if (pattern.back().find('*') == std::string::npos) {
        files.push_back(dir / pattern.back());
      } else {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
          if (::fnmatch(pattern.back().c_str(), it->path().filename().c_str(), 0) == 0) files.push_back(it->path());
      }
      for (const auto& file : files) {
        const base::JournalRotation done = base::rotate_journal_if_over(file, entry.journal);
        if (done == base::JournalRotation::rotated || done == base::JournalRotation::cut) ++bounded;
        if (done == base::JournalRotation::failed)
          base::log_warning_once("[kept_files] journal not kept to its bound: " + file.string());
      }
    }
  }
  return bounded;
}

}  // namespace pelmora::core
