#pragma once
// Short-term memory of multi-turn conversations with a model, in process
// memory only: at most 20 turns per session, a session expiring 3600 s after
// its last activity (engine clock, epoch seconds).

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::llm::cognitive {

struct DialogueTurn {
  std::string role;
  std::string content;
  double ts = 0;
};

struct DialogueSession {
  static constexpr int MAX_TURNS = 10;  // exchanges of two turns
  static constexpr double SESSION_TTL_SEC = 3600.0;

  std::string session_id;
  std::string role = "analyst";
  std::vector<DialogueTurn> turns;
  double created_at = 0;
  double last_active = 0;

  // Appends a turn, keeps the newest 20, marks the session active.
  void add_turn(const std::string& turn_role, const std::string& content);
  // The newest 2 * max_turns turns, oldest first, one per line as
  // "[<role>]: <first 500 characters>".
  std::string get_context(int max_turns = 6) const;
  bool is_expired() const;
};

class DialogueManager {
 public:
  // The store folder (default `data/dialogues` of the application folder) is
  // created, never written.
  explicit DialogueManager(const std::optional<std::filesystem::path>& store_dir = std::nullopt);
  // The stored session when it has not expired; otherwise a new one under
  // that id.
  DialogueSession& get_or_create(const std::string& session_id, const std::string& role = "analyst");
  void end_session(const std::string& session_id);
  // Removes the expired sessions; how many.
  int cleanup_expired();
  const std::filesystem::path& store_dir() const { return store_dir_; }

 private:
  std::filesystem::path store_dir_;
  std::map<std::string, DialogueSession> sessions_;
};

DialogueManager& get_dialogue_manager();

}  // namespace pelmora::llm::cognitive
