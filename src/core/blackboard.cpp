#include "core/blackboard.hpp"

#include <algorithm>
#include <cmath>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/file_look.hpp"
#include "base/file_lock.hpp"
#include "base/file_memo.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "core/kept_files.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

namespace {

std::optional<Json> read_board(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = base::read_text(path);
  if (!text || base::trim(*text).empty()) return std::nullopt;
  auto doc = base::parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

// The board's rule: the cycle views' rule, with the namespaces' logs as
// marks (a log line of its own kind decides at once; see append_log_locked).
const base::ChangeRule& board_change_rule() {
  static const base::ChangeRule rule = [] {
    base::ChangeRule r = cycle_change_rule();
    r.marks.push_back("_logs");
    return r;
  }();
  return rule;
}

}  // namespace

fs::path blackboard_lock_path(const fs::path& file) {
  fs::path p = file;
  p += ".lock";
  return p;
}

Blackboard::Blackboard(std::optional<fs::path> file_path) : file_path_(std::move(file_path)) {
  if (!file_path_) return;
  std::lock_guard lk(mu_);
  refresh_locked();
}

Json& Blackboard::namespace_map(const std::string& ns) {
  // Looked up before it is made: a write names a namespace the board holds.
  auto found = data_.find(ns);
  Json& slot = found != data_.end() ? *found : data_[ns];
  if (!slot.is_object()) {
    slot = Json::object();
    looked_.reset();
  }
  return slot;
}

namespace {

// Whether `held` is `value` as it stands: the same types (the kinds of
// number too), texts, flags, keys in the same order and numbers of the
// same bits as written. Such a value says what the held one said under any
// rule, and the board keeps the one it holds.
bool board_identical(const Json& held, const Json& value) {
  if (held.type() != value.type()) return false;
  switch (held.type()) {
    case Json::value_t::object: {
      const Json::object_t::Container& x = held.get_ref<const Json::object_t&>();
      const Json::object_t::Container& y = value.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !board_identical(x[i].second, y[i].second)) return false;
      return true;
    }
    case Json::value_t::array: {
      const Json::array_t& x = held.get_ref<const Json::array_t&>();
      const Json::array_t& y = value.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!board_identical(x[i], y[i])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = held.get<double>(), y = value.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Json::value_t::string:
    case Json::value_t::boolean:
    case Json::value_t::null:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return held == value;
    default:
      return false;
  }
}

// Makes `held` what `value` is, changing in place the parts of the same
// shape (members of the same keys in the same order, lists of the same
// length) and replacing the rest: a value that moved only in a few leaves
// (a stamp, a figure) is not copied whole nor let go whole.
void board_assign(Json& held, const Json& value) {
  if (held.type() == value.type()) {
    if (held.is_object()) {
      Json::object_t::Container& x = held.get_ref<Json::object_t&>();
      const Json::object_t::Container& y = value.get_ref<const Json::object_t&>();
      bool same_keys = x.size() == y.size();
      for (std::size_t i = 0; same_keys && i < x.size(); ++i) same_keys = x[i].first == y[i].first;
      if (same_keys) {
        for (std::size_t i = 0; i < x.size(); ++i) board_assign(x[i].second, y[i].second);
        return;
      }
    } else if (held.is_array()) {
      Json::array_t& x = held.get_ref<Json::array_t&>();
      const Json::array_t& y = value.get_ref<const Json::array_t&>();
      if (x.size() == y.size()) {
        for (std::size_t i = 0; i < x.size(); ++i) board_assign(x[i], y[i]);
        return;
      }
    } else if (held.is_string()) {
      std::string& x = held.get_ref<std::string&>();
      const std::string& y = value.get_ref<const std::string&>();
      if (x != y) x = y;
      return;
    } else {
      // A leaf of the same kind takes the new bits where it is (most leaves
      // of a value that moved are ones that did not).
      switch (held.type()) {
        case Json::value_t::null:
          return;
        case Json::value_t::boolean:
          held.get_ref<Json::boolean_t&>() = value.get_ref<const Json::boolean_t&>();
          return;
        case Json::value_t::number_integer:
          held.get_ref<Json::number_integer_t&>() = value.get_ref<const Json::number_integer_t&>();
          return;
        case Json::value_t::number_unsigned:
          held.get_ref<Json::number_unsigned_t&>() = value.get_ref<const Json::number_unsigned_t&>();
          return;
        case Json::value_t::number_float:
          held.get_ref<Json::number_float_t&>() = value.get_ref<const Json::number_float_t&>();
          return;
        default:
          break;
      }
    }
  }
  held = value;
}

}  // namespace

void Blackboard::set_locked(const std::string& ns, const std::string& key, const Json& value, Json* movable) {
  Json& members = namespace_map(ns);
  const auto take = [&] { return movable ? std::move(*movable) : value; };
  // A key whose new value says what the old one said (its stamps and
  // figures aside) leaves the board's content as the gate last saw it; a
  // new key does not. A value the board already holds as it stands is kept.
  auto held = members.find(key);
  if (held == members.end()) {
    looked_.reset();
    members[key] = take();
  } else if (!board_identical(*held, value)) {
    if (looked_ && !base::same_member_content({ns, key}, *held, value, board_change_rule())) looked_.reset();
    if (movable)
      *held = std::move(*movable);
    else
      board_assign(*held, value);
  }
  auto space = std::find_if(mine_.begin(), mine_.end(), [&](const auto& m) { return m.first == ns; });
  if (space == mine_.end()) space = mine_.insert(mine_.end(), {ns, {}});
  if (std::find(space->second.begin(), space->second.end(), key) == space->second.end()) space->second.push_back(key);
}

// This process's unsaved keys (as the board holds them) and log lines laid
// over `base`.
void Blackboard::overlay_mine(Json& base) const {
  for (const auto& [ns, keys] : mine_) {
    const Json* held = base::json_find(data_, ns);
    if (!held || !held->is_object()) continue;
    Json& space = base[ns];
    if (!space.is_object()) space = Json::object();
    for (const auto& key : keys)
      if (const Json* value = base::json_find(*held, key)) space[key] = *value;
  }
  for (const auto& [ns, lines] : pending_logs_.items()) {
    Json& space = base[ns];
    if (!space.is_object()) space = Json::object();
    Json& logs = space["_logs"];
    if (!logs.is_array()) logs = Json::array();
    for (const auto& line : lines) logs.push_back(line);
    if (logs.size() > kMaxLogs) logs.erase(logs.begin(), logs.begin() + static_cast<long>(logs.size() - kMaxLogs));
  }
}

Blackboard::FileState Blackboard::refresh_locked() {
  if (!file_path_) return FileState::missing;
  try {
    // Once per decision cycle (this process's own writes renew the look);
    // a write looks afresh under the file's lock.
    const base::FileProbe probe = base::look_at_file(*file_path_);
    if (probe.identity && seen_ && *probe.identity == *seen_) return FileState::readable;
    if (probe.missing) {
      seen_.reset();
      return FileState::missing;  // nothing written yet: the board is what this process holds
    }
    auto doc = read_board(*file_path_);
    if (!doc) return FileState::unreadable;  // being replaced, damaged: keep the last view
    overlay_mine(*doc);
    data_ = std::move(*doc);
    looked_.reset();
    seen_ = probe.identity;
    return probe.identity ? FileState::readable : FileState::unreadable;
  } catch (...) {
    // Silent by design: no blackboard operation reports a file error; the
    // last view stands.
    return FileState::unreadable;
  }
}

bool Blackboard::file_holds_locked(const std::string& ns, const std::string& key, const Json& value) const {
  if (!mine_.empty() || !pending_logs_.empty()) return false;
  const Json* space = base::json_find(data_, ns);
  const Json* held = space && space->is_object() ? base::json_find(*space, key) : nullptr;
  return held && base::json_written_alike(*held, value);
}

bool Blackboard::update(const std::string& ns, const std::string& key, const Json& value) {
  std::lock_guard lk(mu_);
  // Unchanged content is not written again (the file stays as it is).
  if (refresh_locked() == FileState::readable && file_holds_locked(ns, key, value)) return true;
  set_locked(ns, key, value, nullptr);
  persist();
  return true;
}

// Unchanged content is not written again (the file stays as it is).
bool Blackboard::unchanged_locked(const std::vector<BlackboardEntry>& entries) {
  return refresh_locked() == FileState::readable &&
         std::all_of(entries.begin(), entries.end(),
                     [&](const BlackboardEntry& e) { return file_holds_locked(e.ns, e.key, e.written()); });
}

bool Blackboard::update_many(const std::vector<BlackboardEntry>& entries) {
  std::lock_guard lk(mu_);
  if (entries.empty() || unchanged_locked(entries)) return true;
  for (const auto& e : entries) set_locked(e.ns, e.key, e.written(), nullptr);
  persist();
  return true;
}

bool Blackboard::update_many(std::vector<BlackboardEntry>&& entries) {
  std::lock_guard lk(mu_);
  if (entries.empty() || unchanged_locked(entries)) return true;
  for (auto& e : entries) set_locked(e.ns, e.key, e.written(), e.source ? nullptr : &e.value);
  persist();
  return true;
}

void Blackboard::add_log(const std::string& role, const std::string& msg_type, const std::string& text) {
  std::lock_guard lk(mu_);
  append_log_locked(role, msg_type, text);
  persist();
}

void Blackboard::add_logs(const std::vector<BlackboardLogLine>& lines) {
  if (lines.empty()) return;
  std::lock_guard lk(mu_);
  for (const auto& line : lines) append_log_locked(line.role, line.msg_type, line.text);
  persist();
}

void Blackboard::append_log_locked(const std::string& role, const std::string& msg_type, const std::string& text) {
  // A line's text is kept to kMaxLogChars characters: with kMaxLogs lines a
  // namespace, the board's logs stay within their bound whatever is logged.
  const Json line{{"ts", base::now_epoch()},
                  {"type", msg_type},
                  {"text", text.size() > kMaxLogChars ? base::utf8_truncate(text, kMaxLogChars) : text}};
  Json& space = namespace_map(role);
  Json& logs = space["_logs"];
  // The logs stand as one mark in the board's content: a line added to
  // them leaves it as it was, a list made anew does not.
  if (!logs.is_array()) {
    logs = Json::array();
    looked_.reset();
  }
  // A line that says what one of the namespace's last lines of its type said
  // (its figures aside) is no news, so a message flapping between two texts
  // from poll to poll (a reason whose indicator crosses back and forth) waits
  // for the heartbeat; a new message other than a routine report is news.
  bool repeated = false;
  const std::string masked = base::digits_masked(line["text"].get<std::string>());
  std::size_t looked = 0;
  for (auto it = logs.rbegin(); it != logs.rend() && looked < kRecentLinesCompared && !repeated; ++it) {
    if (!it->is_object() || base::json_text_or(*it, "type") != msg_type) continue;
    ++looked;
    repeated = base::digits_masked(base::json_text_or(*it, "text")) == masked;
  }
  if (msg_type != kRoutineLogType && !repeated) urgent_logs_ = true;
  logs.push_back(line);
  if (logs.size() > kMaxLogs) logs.erase(logs.begin(), logs.begin() + static_cast<long>(logs.size() - kMaxLogs));
  Json& pending = pending_logs_[role];
  if (!pending.is_array()) pending = Json::array();
  pending.push_back(line);
  // Lines waiting for the file beyond what the file keeps would be dropped
  // by the write anyway.
  if (pending.size() > kMaxLogs) pending.erase(pending.begin(), pending.begin() + static_cast<long>(pending.size() - kMaxLogs));
}

namespace {

// The cycle writes of this thread, and the boards holding a write for them.
thread_local int t_cycle_write_depth = 0;
std::mutex g_held_mutex;
std::vector<Blackboard*>& held_boards() {
  static std::vector<Blackboard*> boards;
  return boards;
}

}  // namespace

BlackboardCycleWrites::BlackboardCycleWrites() { ++t_cycle_write_depth; }

BlackboardCycleWrites::~BlackboardCycleWrites() {
  if (--t_cycle_write_depth > 0) return;
  std::vector<Blackboard*> boards;
  {
    std::lock_guard g(g_held_mutex);
    boards.swap(held_boards());
  }
  for (Blackboard* board : boards) {
    std::lock_guard lk(board->mu_);
    if (!board->held_) continue;
    board->held_ = false;
    board->write_file_locked(/*cycle=*/true);
  }
}

Blackboard::~Blackboard() {
  std::lock_guard g(g_held_mutex);
  auto& boards = held_boards();
  if (std::find(boards.begin(), boards.end(), this) == boards.end()) return;
  boards.erase(std::remove(boards.begin(), boards.end(), this), boards.end());
  // A board that goes away with a held write writes it now.
  std::lock_guard lk(mu_);
  if (held_) {
    held_ = false;
    write_file_locked();
  }
}

void Blackboard::persist() {
  if (!file_path_) {
    mine_.clear();
    pending_logs_ = Json::object();
    return;
  }
  if (t_cycle_write_depth > 0) {
    if (!held_) {
      held_ = true;
      std::lock_guard g(g_held_mutex);
      held_boards().push_back(this);
    }
    return;
  }
  write_file_locked();
}

void Blackboard::write_file_locked(bool cycle) {
  const fs::path& path = *file_path_;
  try {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // The read-merge-replace runs under the file's lock, so a concurrent
    // writer in another process cannot replace the file between our read
    // and our rename and lose the keys it just wrote (or we ours).
    std::optional<base::FileLock> lock;
    try {
      lock.emplace(blackboard_lock_path(path));
    } catch (...) {
      // Without the lock we still merge and write, as a lone writer would.
      base::log_warning_once("[blackboard] file lock unavailable; writing without it");
    }
    // A file still as this board last read or wrote it needs no reading:
    // the board holds its keys with this process's changes laid over them.
    const base::FileProbe probe = base::probe_file(path);
    if (!(probe.identity && seen_ && *probe.identity == *seen_)) {
      // The file's value of every key, with only the keys this process wrote
      // (and the log lines it added) laid over it: a key another process
      // changed since our last read is never written back with our old copy.
      Json merged = Json::object();
      bool read = false;
      try {
        if (auto on_disk = read_board(path)) {
          merged = std::move(*on_disk);
          read = true;
        }
      } catch (...) {
        // Silent by design: an unreadable file is replaced by what we hold.
      }
      if (!read && base::probe_file(path).identity) {
        // Damaged or empty (a view not synced before a power loss): set aside
        // once for inspection and replaced by our whole view.
        merged = data_;
        const auto moved = base::move_aside_corrupt(path);
        base::log_warning_once("[blackboard] damaged or empty board read as absent: " + path.string() +
                               (moved ? " (moved to " + moved->string() + ")" : std::string()));
      }
      overlay_mine(merged);
      data_ = std::move(merged);
      looked_.reset();
    }
    // A view the daemon publishes again every cycle: replaced whole, not
    // synced. A cycle's publication goes to the file only when the board's
    // content changed (a key's words, a new message other than a routine
    // report), else once a minute: its stamps, its figures and the cycle's
    // routine reports wait for the heartbeat, held here meanwhile (this
    // process reads them at once). A write outside a cycle goes at once.
    base::ChangeGate& gate = view_gate();
    // A board whose content is still that of the gate's last look at it
    // (only stamps, figures and log lines changed since) is not read again.
    const base::ChangeGate::Due due = looked_ ? gate.check_content(path, looked_, board_change_rule())
                                              : gate.check(path, data_, board_change_rule(), true, looked_);
    if (cycle && due == base::ChangeGate::Due::no && !urgent_logs_) return;
    // The very bytes this process last wrote, still in place, are not
    // written again.
    static base::WrittenFileMemo written_boards;
    if (base::replace_whole_file_unless_held(written_boards, path, base::dump_line(data_),
                                             base::Durability::cycle_view)) {
      mine_.clear();
      pending_logs_ = Json::object();
      urgent_logs_ = false;
      seen_ = base::probe_file(path).identity;
      gate.written(path);
    }
  } catch (...) {
    // Silent by design: no blackboard operation reports a file error; the
    // change stands in memory and is written with the next one.
  }
}

Json Blackboard::get_snapshot(bool include_logs) const {
  std::lock_guard lk(mu_);
  const_cast<Blackboard*>(this)->refresh_locked();
  Json copy = data_;
  if (!include_logs)
    for (auto& [ns, value] : copy.items())
      if (value.is_object() && value.contains("_logs")) value.erase("_logs");
  return copy;
}

Blackboard::FileNamespace Blackboard::read_file_namespace(const std::string& ns) const {
  std::lock_guard lk(mu_);
  FileNamespace out;
  out.file = const_cast<Blackboard*>(this)->refresh_locked();
  if (out.file != FileState::readable) return out;
  if (auto it = data_.find(ns); it != data_.end()) out.ns = *it;
  return out;
}

std::optional<Json> Blackboard::get(const std::string& ns) const {
  std::lock_guard lk(mu_);
  const_cast<Blackboard*>(this)->refresh_locked();
  auto it = data_.find(ns);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool Blackboard::contains(const std::string& ns) const {
  std::lock_guard lk(mu_);
  const_cast<Blackboard*>(this)->refresh_locked();
  return data_.contains(ns);
}

std::size_t Blackboard::size() const {
  std::lock_guard lk(mu_);
  const_cast<Blackboard*>(this)->refresh_locked();
  return data_.size();
}

std::vector<std::string> Blackboard::namespaces() const {
  std::lock_guard lk(mu_);
  const_cast<Blackboard*>(this)->refresh_locked();
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

Blackboard& global_blackboard() {
  static Blackboard board([]() -> fs::path {
    try {
      fs::path p = blackboard_state_path();
      fs::create_directories(p.parent_path());
      return p;
    } catch (const std::exception& e) {
      base::log_warning_once(std::string("[blackboard] data folder unavailable, using ~/.pelmora: ") + e.what());
      return fs::path(base::home_dir()) / ".pelmora" / "blackboard_state.json";
    }
  }());
  return board;
}

std::shared_ptr<Blackboard> runtime_blackboard() {
  static std::mutex mu;
  static std::shared_ptr<Blackboard> board;
  static fs::path bound_dir;
  fs::path app = app_dir();
  std::lock_guard lk(mu);
  if (!board || app != bound_dir) {
    board = std::make_shared<Blackboard>(app / "blackboard_state.json");
    bound_dir = app;
  }
  return board;
}

}  // namespace pelmora::core
