/*
 * Holds recent conversation turns per session id and renders them as prompt text. A caller gets a
 * session from the manager's map, appends turns to it and reads them back as context. Each added
 * turn refreshes last_active, the time that decides expiry both on lookup and in the cleanup pass.
 */
#include "llm/cognitive/dialogue_memory.hpp"

#include <memory>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::llm::cognitive {

void DialogueSession::add_turn(const std::string& turn_role, const std::string& content) {
  const double now = base::now_epoch();
  turns.push_back(DialogueTurn{turn_role, content, now});
  const std::size_t keep = 2 * MAX_TURNS;
  // Erases from the front, so the oldest turns go first: with MAX_TURNS at 10, the 21st turn drops
  // the first.
  if (turns.size() > keep) turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(keep));
  last_active = now;
}

std::string DialogueSession::get_context(int max_turns) const {
  // A negative max_turns counts as 0 and gives an empty string. With 20 turns stored, 6 asks for
  // 12, so output starts at index 8.
  const std::size_t want = static_cast<std::size_t>(std::max(0, max_turns)) * 2;
  const std::size_t from = turns.size() > want ? turns.size() - want : 0;
  std::vector<std::string> lines;
  for (std::size_t i = from; i < turns.size(); ++i)
    lines.push_back("[" + turns[i].role + "]: " + base::utf8_truncate(turns[i].content, 500));
  return base::join(lines, "\n");
}

bool DialogueSession::is_expired() const { return base::now_epoch() - last_active > SESSION_TTL_SEC; }

DialogueManager::DialogueManager(const std::optional<std::filesystem::path>& store_dir)
    : store_dir_(store_dir ? *store_dir : core::get_app_dir() / "data" / "dialogues") {
  std::error_code ec;
  std::filesystem::create_directories(store_dir_, ec);
}

DialogueSession& DialogueManager::get_or_create(const std::string& session_id, const std::string& role) {
  auto it = sessions_.find(session_id);
  if (it != sessions_.end() && !it->second.is_expired()) return it->second;
  DialogueSession fresh;
  fresh.session_id = session_id;
  fresh.role = role;
  fresh.created_at = fresh.last_active = base::now_epoch();
  // Assignment reuses the map slot of an expired session, so references handed out earlier then
  // see the fresh one.
  return sessions_[session_id] = std::move(fresh);
}

void DialogueManager::end_session(const std::string& session_id) { sessions_.erase(session_id); }

int DialogueManager::cleanup_expired() {
  return static_cast<int>(std::erase_if(sessions_, [](const auto& entry) { return entry.second.is_expired(); }));
}

DialogueManager& get_dialogue_manager() {
  static std::mutex mutex;
  static std::unique_ptr<DialogueManager> manager;
  std::lock_guard<std::mutex> g(mutex);
  if (!manager) manager = std::make_unique<DialogueManager>();
  return *manager;
}

}  // namespace pelmora::llm::cognitive
