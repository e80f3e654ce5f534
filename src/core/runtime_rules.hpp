#pragma once
// The briefing layer's runtime rules: the map it stores in
// `logs/dozuza_runtime_rules.json` of the storage root, with `session_rules`
// (session name -> {confidence_delta, size_multiplier, auto_injected, and
// possibly action, block}) and `regime_rules` (regime label -> rule map).
//
// The layer that derives the rules lives in a higher area and installs itself
// here. Until then the stand-in returns the stored file whatever its age, or
// an empty map when the file is missing, damaged or not a map; it derives
// nothing, so a forced refresh reads the file too. No call throws.

#include <filesystem>
#include <functional>
#include <memory>

#include "base/bounded_json.hpp"
#include "base/json.hpp"

namespace pelmora::core {

// <storage>/logs/dozuza_runtime_rules.json
std::filesystem::path runtime_rules_path();

// The stored file as the bounded reader reads it; the text is parsed again
// only when the file's bytes changed (a missing, unreadable or too large file
// is asked of the reader each time, and its answer says which).
std::shared_ptr<const base::BoundedJson> read_runtime_rules_file();

// The rules as a map (empty when there are none).
Json load_runtime_rules(bool force_refresh = false);

// Installs the layer's loader (an empty function restores the stand-in);
// returns the previous one. The installed loader's exceptions and non-map
// answers read as an empty map.
using RuntimeRulesLoader = std::function<Json(bool force_refresh)>;
RuntimeRulesLoader set_runtime_rules_loader(RuntimeRulesLoader loader);

}  // namespace pelmora::core
