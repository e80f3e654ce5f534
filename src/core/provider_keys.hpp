#pragma once
// The language-model provider key store, and the one way the provider and
// binding files are changed.
//
// `config/llm_providers.json` (storage root) keeps each provider's key as
// `apiKey` of its entry in the `providers` map; the outside agent gateway's
// `openclaw.json` mirrors it under `models.providers.<name>.apiKey`, and
// `config/custom_providers.json` holds the user's own providers with theirs.
// These files and their `.bak` copies hold keys in plain text, so every write
// leaves them readable and writable by the current user only (0600).
//
// Every change of a provider or binding file (the key files above and
// `config/agent_models.json`) is a read-modify-write under an exclusive lock
// on the companion file `<file>.lock`, taken across processes: the content is
// read again inside the lock, changed, its previous bytes copied to
// `<file>.bak` and the file replaced atomically. Two processes that change
// one file at once therefore both land, one after the other. A failed write
// leaves the file as it was.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::core {

// Permission of the files that hold keys, and of their backups.
inline constexpr unsigned kKeyFileMode = 0600;
// Permission of the binding file, which holds no key.
inline constexpr unsigned kSettingsFileMode = 0644;

// Reads a settings file inside the lock: absent when the file is missing;
// throws std::runtime_error when it exists but cannot be used.
using SettingsReader = std::function<std::optional<Json>(const std::filesystem::path&)>;
// Changes the content read (absent for a missing file); true asks for the
// content to be written (it must then hold a value). May throw.
using SettingsChange = std::function<bool(std::optional<Json>& content)>;

struct SettingsUpdate {
  // `busy`: the file's lock stayed held elsewhere past the wait (the
  // thread's bound on lock waits, or 30 s); nothing was read or written.
  enum class Outcome { unchanged, written, read_failed, change_failed, write_failed, busy };
  Outcome outcome = Outcome::unchanged;
  std::string error;  // why, for the failures
  std::filesystem::path busy_lock;  // the lock file, when busy
  bool written() const { return outcome == Outcome::written; }
};

// The strict reader: the bounded JSON reader; a file that is unreadable or
// not JSON throws.
std::optional<Json> read_settings_strict(const std::filesystem::path& path);

// One locked read-modify-write of `path` (see the header comment). `mode` is
// the permission of the file and of its `.bak` (kKeyFileMode for files with
// keys); `backup` false skips the `.bak`. The lock waits up to 30 s. Never
// throws: failures come back in the outcome.
SettingsUpdate update_settings_file(const std::filesystem::path& path, const SettingsReader& read,
                                    const SettingsChange& change, unsigned mode, bool backup = true);

// Stores the key; the key store's outcome (the mirror's does not count):
// written when it was stored. Never throws. A damaged key store is left
// untouched (read_failed) while the mirror is still updated; a key store
// whose lock is held elsewhere past the wait is `busy`, and the mirror is
// then left alone too.
SettingsUpdate save_provider_api_key(const std::string& provider, const std::string& api_key);

}  // namespace pelmora::core
