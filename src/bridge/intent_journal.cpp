#include "bridge/intent_journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <mutex>
#include <map>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace pelmora::bridge {

namespace {

// File times on some file systems trail the clock by a tick or two.
constexpr double kReportTimeMarginS = 0.01;

double journal_number(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

JournalIntent journal_entry_of(const Json& e) {
  JournalIntent j;
  j.intent_id = base::json_str(e, "intent_id");
  j.signal_id = base::json_str(e, "signal_id");
  j.completed = base::json_str(e, "state") == "completed";
  j.started_at = journal_number(e, "started_at");
  j.completed_at = journal_number(e, "completed_at");
  j.owner_pid = base::json_int(e, "owner_pid");
  j.reports_from = journal_number(e, "reports_from");
  j.staged = base::json_str(e, "staged");
  j.withdrawing = base::json_str(e, "withdrawing");
  if (auto r = e.find("report"); r != e.end() && r->is_object()) j.report = *r;
  return j;
}

// This boot of the machine: the monotonic clock counts from it, so two
// readings compare only within one boot. Empty when it cannot be read.
const std::string& journal_boot_id() {
  static const std::string id = base::trim(base::read_text("/proc/sys/kernel/random/boot_id").value_or(""));
  return id;
}

// A record's age on the clock that does not step: the monotonic clock of
// the boot that wrote it (shared by every process of that boot). A record of
// another boot, or one without those fields, ages on the wall clock: its
// owner is gone either way.
double journal_entry_age(const Json& e) {
  const bool completed = base::json_str(e, "state") == "completed";
  const char* mono_key = completed ? "completed_mono" : "started_mono";
  const std::string& boot = journal_boot_id();
  if (!boot.empty() && base::json_str(e, "boot_id") == boot && e.contains(mono_key) && e[mono_key].is_number())
    return base::monotonic() - e[mono_key].get<double>();
  return base::now_epoch() - journal_number(e, completed ? "completed_at" : "started_at");
}

bool journal_entry_live(const Json& e, double ttl) {
  if (!e.is_object()) return false;
  return journal_entry_age(e) <= ttl;
}

// Stamps the moment of `key` (started or completed) on both clocks.
void journal_stamp(Json& e, const char* wall_key, const char* mono_key) {
  e[wall_key] = base::now_epoch();
  e[mono_key] = base::monotonic();
  if (const std::string& boot = journal_boot_id(); !boot.empty()) e["boot_id"] = boot;
}

void journal_release_later(int fd) {
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: the replaced record is let go here instead, which
    // only costs this caller the wait.
    base::log_warning_once(std::string("[intents] replaced record released in place: ") + e.what());
    ::close(fd);
  }
}

std::optional<Json> journal_read(const fs::path& file) {
  auto j = base::read_json(file);
  if (j && j->is_object()) return j;
  return std::nullopt;
}

// Records read before, by file: each record is replaced whole (a new
// inode), so an unchanged identity is an unchanged record. The scan of a
// send reads only the records that changed since the last one.
struct JournalCachedRecord {
  base::FileIdentity identity;
  Json record;
};
std::mutex g_journal_cache_mu;
std::map<std::string, JournalCachedRecord>& journal_cache() {
  static std::map<std::string, JournalCachedRecord> cache;
  return cache;
}

std::optional<Json> journal_read_cached(const fs::path& file) {
  const base::FileProbe probe = base::probe_file(file);
  if (!probe.identity) return journal_read(file);
  const std::string key = file.string();
  {
    std::lock_guard lk(g_journal_cache_mu);
    if (auto it = journal_cache().find(key); it != journal_cache().end() && it->second.identity == *probe.identity)
      return it->second.record;
  }
  std::optional<Json> e = journal_read(file);
  if (e) {
    std::lock_guard lk(g_journal_cache_mu);
    journal_cache()[key] = JournalCachedRecord{*probe.identity, *e};
  }
  return e;
}

// Drops the cached records of `folder` whose files a scan did not see.
void journal_cache_keep_only(const fs::path& folder, const std::set<std::string>& seen) {
  const std::string prefix = (folder / "").string();
  std::lock_guard lk(g_journal_cache_mu);
  auto& cache = journal_cache();
  for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.starts_with(prefix);)
    it = seen.count(it->first) ? std::next(it) : cache.erase(it);
}

}  // namespace

namespace {
// A day's orders at most: the oldest note goes first.
constexpr std::size_t kUnrecordedTakesMax = 200;
std::mutex g_unrecorded_mu;
std::vector<UnrecordedTake>& unrecorded_list() {
  static std::vector<UnrecordedTake> list;
  return list;
}
}  // namespace

void note_unrecorded_take(UnrecordedTake take) {
  std::lock_guard lk(g_unrecorded_mu);
  auto& list = unrecorded_list();
  std::erase_if(list, [&](const UnrecordedTake& t) { return t.intent_id == take.intent_id; });
  if (list.size() >= kUnrecordedTakesMax) list.erase(list.begin());
  list.push_back(std::move(take));
}

std::vector<UnrecordedTake> unrecorded_takes() {
  std::lock_guard lk(g_unrecorded_mu);
  return unrecorded_list();
}

void forget_unrecorded_take(const std::string& intent_id) {
  std::lock_guard lk(g_unrecorded_mu);
  std::erase_if(unrecorded_list(), [&](const UnrecordedTake& t) { return t.intent_id == intent_id; });
}

fs::path intent_journal_path(const fs::path& project_root) { return project_root / "data" / "order_intents"; }

IntentJournal::IntentJournal(fs::path folder, double ttl_seconds) : folder_(std::move(folder)), ttl_(ttl_seconds) {}

fs::path IntentJournal::file_of(const std::string& intent_id) const {
  // Intent ids carry strategy ids and other free text: the file is named by
  // a digest, and the record names its intent.
  return folder_ / (base::sha256_hex(intent_id).substr(0, 40) + ".json");
}

std::optional<JournalIntent> IntentJournal::find(const std::string& intent_id) const {
  auto e = journal_read(file_of(intent_id));
  if (!e || base::json_str(*e, "intent_id") != intent_id || !journal_entry_live(*e, ttl_))
    return std::nullopt;
  return journal_entry_of(*e);
}

IntentJournal::Start IntentJournal::start(const std::string& intent_id, const std::string& signal_id,
                                          double reports_from, const std::string& staged,
                                          const std::function<bool()>& ready_to_link) {
  Json e = Json::object();
  e["intent_id"] = intent_id;
  e["signal_id"] = signal_id;
  e["state"] = "pending";
  journal_stamp(e, "started_at", "started_mono");
  e["owner_pid"] = static_cast<long long>(::getpid());
  e["reports_from"] = reports_from;
  if (!staged.empty()) e["staged"] = staged;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  const fs::path target = file_of(intent_id);
  // Written whole and synced under a name of its own, then linked into
  // place: the link fails when a record is there already.
  fs::path tmp = target;
  tmp += "." + std::to_string(::getpid()) + "." + base::random_hex(8) + ".tmp";
  const bool written = base::atomic_write_json(tmp, e);
  bool ready = true;
  try {
    if (ready_to_link) ready = ready_to_link();
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  if (!ready) {
    fs::remove(tmp, ec);
    return Start::abandoned;
  }
  if (!written) {
    fs::remove(tmp, ec);
    base::log_error("[intents] intent record not written: " + target.string());
    return Start::failed;
  }
  Start result = Start::recorded;
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    if (errno != EEXIST) {
      result = Start::failed;
    } else if (auto existing = journal_read(target);
               existing && base::json_str(*existing, "intent_id") == intent_id &&
               journal_entry_live(*existing, ttl_)) {
      result = Start::taken;
    } else {
      // A record past its time (or of another intent with the same digest
      // prefix, or damaged): replaced.
      fs::rename(tmp, target, ec);
      if (ec) result = Start::failed;
    }
  }
  fs::remove(tmp, ec);
  if (result == Start::failed) base::log_error("[intents] intent record not written: " + target.string());
  return result;
}

bool IntentJournal::complete(const std::string& intent_id, const Json& report) {
  const fs::path target = file_of(intent_id);
  Json e = Json::object();
  if (auto existing = journal_read(target); existing && base::json_str(*existing, "intent_id") == intent_id)
    e = *existing;
  e["intent_id"] = intent_id;
  if (!e.contains("signal_id")) e["signal_id"] = base::json_str(report, "signal_id");
  e["state"] = "completed";
  journal_stamp(e, "completed_at", "completed_mono");
  e["report"] = report.is_object() ? report : Json::object();
  e.erase("staged");
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // The record being replaced is held open across the replace and let go on
  // a thread of its own: freeing its blocks can wait on the disk, and the
  // order's caller need not wait for that.
  const int replaced = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  const bool written = base::atomic_write_json(target, e);
  if (replaced >= 0) journal_release_later(replaced);
  if (written) return true;
  base::log_error("[intents] intent record not completed: " + target.string());
  return false;
}

bool IntentJournal::mark_withdrawing(const std::string& intent_id, const std::string& archive_name) {
  const fs::path target = file_of(intent_id);
  auto e = journal_read(target);
  if (!e || base::json_str(*e, "intent_id") != intent_id || base::json_str(*e, "state") != "pending") return false;
  (*e)["withdrawing"] = archive_name;
  if (base::atomic_write_json(target, *e)) return true;
  base::log_error("[intents] take-back not recorded: " + target.string());
  return false;
}

bool IntentJournal::forget(const std::string& intent_id) {
  std::error_code ec;
  fs::remove(file_of(intent_id), ec);
  return !ec;
}

std::vector<JournalIntent> IntentJournal::pending_for_signal(const std::string& signal_id) const {
  std::vector<JournalIntent> out;
  std::set<std::string> seen;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    seen.insert(it->path().string());
    auto e = journal_read_cached(it->path());
    if (!e || base::json_str(*e, "state") != "pending" || base::json_str(*e, "signal_id") != signal_id) continue;
    if (journal_entry_live(*e, ttl_)) out.push_back(journal_entry_of(*e));
  }
  if (!ec) journal_cache_keep_only(folder_, seen);
  return out;
}

std::vector<std::string> IntentJournal::staged_files() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto e = journal_read(it->path());
    if (!e || !journal_entry_live(*e, ttl_) || base::json_str(*e, "state") != "pending") continue;
    if (std::string s = base::json_str(*e, "staged"); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

void IntentJournal::prune() const {
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto e = journal_read(it->path());
    // A record that cannot be read is kept: it may be being replaced.
    if (e && !journal_entry_live(*e, ttl_)) {
      std::error_code e2;
      fs::remove(it->path(), e2);
    }
  }
}

bool intent_owner_alive(long long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

double report_time_floor() {
  // File times come from the system's clock, not the engine's (which tests
  // may set): take the earlier of the two.
  const double system_now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::min(base::now_epoch(), system_now) - kReportTimeMarginS;
}

}  // namespace pelmora::bridge
