#pragma once
// The language-model provider key store.
//
// `config/llm_providers.json` (storage root) keeps each provider's key as
// `apiKey` of its entry in the `providers` map; the outside agent gateway's
// `openclaw.json` mirrors it under `models.providers.<name>.apiKey`. Both
// files and their `.json.bak` copies hold keys in plain text, so every write
// here leaves them readable and writable by the current user only (0600).

#include <string>

namespace pelmora::core {

// Stores the key; true when the key store was written (the mirror's outcome
// does not count). Never throws. A damaged key store is left untouched (false)
// while the mirror is still updated.
bool save_provider_api_key(const std::string& provider, const std::string& api_key);

}  // namespace pelmora::core
