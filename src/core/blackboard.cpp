#include "core/blackboard.hpp"

#include "base/clock.hpp"
#include "core/data_layer.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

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

// Takes what `into` lacks from `from`; where both hold maps, the same inside.
void fold(Json& into, const Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    auto mine = into.find(it.key());
    if (mine == into.end()) into[it.key()] = it.value();
    else if (mine->is_object() && it.value().is_object()) fold(*mine, it.value());
  }
}

}  // namespace

fs::path blackboard_lock_path(const fs::path& file) {
  fs::path p = file;
  p += ".lock";
  return p;
}

Blackboard::Blackboard(std::optional<fs::path> file_path) : file_path_(std::move(file_path)) {
  if (!file_path_) return;
  try {
    if (auto doc = read_board(*file_path_)) data_ = std::move(*doc);
  } catch (...) {
    // Silent by design: no blackboard operation reports a file error; an
    // unreadable file loads as the empty blackboard.
    data_ = Json::object();
  }
}

Json& Blackboard::namespace_map(const std::string& ns) {
  Json& slot = data_[ns];
  if (!slot.is_object()) slot = Json::object();
  return slot;
}

bool Blackboard::update(const std::string& ns, const std::string& key, const Json& value) {
  std::lock_guard lk(mu_);
  namespace_map(ns)[key] = value;
  persist();
  return true;
}

bool Blackboard::update_many(const std::vector<BlackboardEntry>& entries) {
  std::lock_guard lk(mu_);
  for (const auto& e : entries) namespace_map(e.ns)[e.key] = e.value;
  if (!entries.empty()) persist();
  return true;
}

void Blackboard::add_log(const std::string& role, const std::string& msg_type, const std::string& text) {
  std::lock_guard lk(mu_);
  Json& space = namespace_map(role);
  Json& logs = space["_logs"];
  if (!logs.is_array()) logs = Json::array();
  logs.push_back(Json{{"ts", base::now_epoch()}, {"type", msg_type}, {"text", text}});
  if (logs.size() > kMaxLogs) logs.erase(logs.begin(), logs.begin() + static_cast<long>(logs.size() - kMaxLogs));
  persist();
}

void Blackboard::persist() {
  if (!file_path_) return;
  const fs::path& path = *file_path_;
  try {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // The read-fold-replace runs under the file's lock, so a concurrent
    // writer in another process cannot replace the file between our read
    // and our rename and lose the keys it just wrote (or we ours).
    base::FileLock lock(blackboard_lock_path(path));
    try {
      lock.acquire();
    } catch (...) {
      // Without the lock we still fold and write, as a lone writer would.
      base::log_warning_once("[blackboard] file lock unavailable; writing without it");
    }
    try {
      if (auto on_disk = read_board(path)) fold(data_, *on_disk);
    } catch (...) {
      // Silent by design: the other writers' keys are folded in when they can be read.
    }
    base::atomic_write_text(path, base::dump_line(data_));
  } catch (...) {
    // Silent by design: no blackboard operation reports a file error; the
    // change stands in memory.
  }
}

Json Blackboard::get_snapshot(bool include_logs) const {
  std::lock_guard lk(mu_);
  Json copy = data_;
  if (!include_logs)
    for (auto& [ns, value] : copy.items())
      if (value.is_object() && value.contains("_logs")) value.erase("_logs");
  return copy;
}

std::optional<Json> Blackboard::get(const std::string& ns) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(ns);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool Blackboard::contains(const std::string& ns) const {
  std::lock_guard lk(mu_);
  return data_.contains(ns);
}

std::size_t Blackboard::size() const {
  std::lock_guard lk(mu_);
  return data_.size();
}

std::vector<std::string> Blackboard::namespaces() const {
  std::lock_guard lk(mu_);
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
