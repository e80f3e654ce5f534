#pragma once
// The user settings file `app_config.json` of the storage root.

#include "core/json.hpp"

namespace pelmora::core {

// The settings object; empty when the file is missing, blank or damaged (a
// damaged file is moved aside as `app_config.corrupted`).
Json load_app_config();
// Merges the given top-level keys into the file; throws std::runtime_error
// "save_app_config failed for <path>" when the final write fails.
void save_app_config(const Json& data);

}  // namespace pelmora::core
