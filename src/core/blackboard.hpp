#pragma once
// The shared blackboard: a map of namespaces, one per agent role
// (`Macro_Commander`, `Market_Interpreter`, ...), through which the roles
// publish their latest view for each other and for the dashboard.
//
// It is persisted as one compact JSON file shared by several processes.
// Every write re-reads the file under its companion lock and lays over it
// only the keys (and log lines) this process wrote since: every other key
// keeps the file's value, so no process writes back its old copy of a key
// another one changed. Every read first re-reads the file when it changed
// (size, modification time or inode), so a process sees the others' latest
// values. Each namespace keeps its last 200 log entries in `_logs`.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/change_gate.hpp"
#include "base/file_identity.hpp"
#include "base/json.hpp"

namespace pelmora::core {

// One key of one namespace, for writes of several keys at once.
struct BlackboardEntry {
  std::string ns;
  std::string key;
  Json value;
  // When set, the value is this one instead (`value` is not read): a value
  // the caller keeps alive through the write, copied into the board only
  // where the board does not already hold it as it stands.
  const Json* source = nullptr;
  const Json& written() const { return source ? *source : value; }
};

// One log line for `Blackboard::add_logs`.
struct BlackboardLogLine {
  std::string role;
  std::string msg_type;
  std::string text;
};

class Blackboard {
 public:
  static constexpr std::size_t kMaxLogs = 200;
  // The longest text a log line keeps (characters).
  static constexpr std::size_t kMaxLogChars = 1000;
  // The type of a routine report (a quote, a heartbeat): such lines alone do
  // not make the file new before the heartbeat.
  static constexpr std::string_view kRoutineLogType = "REPORT";
  // How many of a namespace's last lines of a type a new line of that type is
  // compared with to tell news from a repeat.
  static constexpr std::size_t kRecentLinesCompared = 8;
  ~Blackboard();
  Blackboard(const Blackboard&) = delete;
  Blackboard& operator=(const Blackboard&) = delete;

  // Without a path the blackboard lives in memory only. With one, the file
  // is loaded when it holds a JSON object; anything else gives an empty board.
  explicit Blackboard(std::optional<std::filesystem::path> file_path = std::nullopt);

  // Sets one key of one namespace (a namespace that is not a map becomes an
  // empty map first) and persists. Always true: a failed save keeps the
  // change in memory. A file that already holds the value, written the same
  // way, and has not changed since this board read or wrote it is left alone.
  bool update(const std::string& ns, const std::string& key, const Json& value);
  // The same for several keys, in order, persisted once. Always true. Given
  // entries the caller gives up, their values are moved in, not copied.
  bool update_many(const std::vector<BlackboardEntry>& entries);
  bool update_many(std::vector<BlackboardEntry>&& entries);
  // Appends {ts, type, text} to the namespace's `_logs` (keeping the last
  // 200) and persists.
  void add_log(const std::string& role, const std::string& msg_type, const std::string& text);
  // The same for several lines, in order, persisted once (nothing is written
  // for none).
  void add_logs(const std::vector<BlackboardLogLine>& lines);
  // A copy of the whole map; without logs every namespace lacks `_logs`.
  Json get_snapshot(bool include_logs = true) const;
  Blackboard& ensure() { return *this; }

  // What the file held at this look: nothing there (`missing`, also for a
  // board in memory only), read (`readable`: the board now holds its keys)
  // or empty or damaged (`unreadable`: the board keeps its last view).
  enum class FileState { missing, readable, unreadable };
  // One namespace as the file holds it now (with this process's unsaved keys
  // laid over it); the file is read again only when it changed since this
  // board last read or wrote it.
  struct FileNamespace {
    FileState file = FileState::missing;
    std::optional<Json> ns;  // absent when the file lacks it (or is not readable)
  };
  FileNamespace read_file_namespace(const std::string& ns) const;

  // Map reads.
  std::optional<Json> get(const std::string& ns) const;
  bool contains(const std::string& ns) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::vector<std::string> namespaces() const;
  const std::optional<std::filesystem::path>& file_path() const { return file_path_; }

 private:
  Json& namespace_map(const std::string& ns);
  // Sets one key; the value is copied in (or moved, from `movable`, the
  // same value given up) only where the board does not already hold it as
  // it stands.
  void set_locked(const std::string& ns, const std::string& key, const Json& value, Json* movable);
  bool unchanged_locked(const std::vector<BlackboardEntry>& entries);
  void overlay_mine(Json& base) const;
  // Re-reads the file when its identity changed since the last read or write.
  FileState refresh_locked();
  // True when nothing of this process waits to be saved and the file, as the
  // board holds it, has `value` under `ns`/`key` written the same way.
  bool file_holds_locked(const std::string& ns, const std::string& key, const Json& value) const;
  void append_log_locked(const std::string& role, const std::string& msg_type, const std::string& text);
  void persist();
  // `cycle`: the publication at the end of a cycle's writes, which waits
  // for a change of content or the heartbeat.
  void write_file_locked(bool cycle = false);
  friend class BlackboardCycleWrites;

  std::optional<std::filesystem::path> file_path_;
  bool held_ = false;  // a write waits for the end of the cycle's writes
  Json data_ = Json::object();
  // What this process wrote and has not yet saved: the keys of each
  // namespace in the order first written (their values are the board's
  // own), and ns -> [log lines].
  std::vector<std::pair<std::string, std::vector<std::string>>> mine_;
  Json pending_logs_ = Json::object();
  bool urgent_logs_ = false;  // a pending log line that is not a routine report
  std::optional<base::FileIdentity> seen_;  // the file as last read or written
  // The content the change gate made of `data_` at its last look, while
  // `data_` still has that content (none once a change may have altered it).
  std::shared_ptr<const std::string> looked_;
  mutable std::mutex mu_;
};

// While one is alive on a thread, the boards that thread writes hold their
// file writes, and each such board is written once when the outermost one
// ends: a daemon's poll publishes its board once, with every key and log
// line of the poll in the order they were set, and only when the board's
// content changed (its stamps and figures aside: core::cycle_change_rule,
// the logs standing as one mark) or a message other than a routine report
// (type REPORT) came, else once a minute (core::kCycleHeartbeatSeconds).
// Reads of a board see its held changes.
class BlackboardCycleWrites {
 public:
  BlackboardCycleWrites();
  ~BlackboardCycleWrites();
  BlackboardCycleWrites(const BlackboardCycleWrites&) = delete;
  BlackboardCycleWrites& operator=(const BlackboardCycleWrites&) = delete;
};

// The lock file that serialises the read-fold-replace of one blackboard file.
std::filesystem::path blackboard_lock_path(const std::filesystem::path& file);

// The process-wide blackboard on `<data>/bridge/state/blackboard_state.json`
// (falling back to ~/.pelmora/blackboard_state.json), created on first use.
Blackboard& global_blackboard();

// The runtime blackboard `<application folder>/blackboard_state.json` of the
// pipeline daemon and the position book; made again when the application
// folder changes.
std::shared_ptr<Blackboard> runtime_blackboard();

}  // namespace pelmora::core
