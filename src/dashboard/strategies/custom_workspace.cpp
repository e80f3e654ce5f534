/*
 * Keeps the workspace in two places, the `custom_workspace` block of the unified strategy state
 * and a mirror JSON file. Loading prefers the unified block and reads the mirror only when that
 * block is empty or cannot be loaded. Saving merges into the unified block under the market
 * transaction, then writes the mirror while still holding it. The two generated-history functions
 * load the workspace, edit its history and save it again only if something changed. The runtime
 * evaluation history is a separate file with its own load, overlay and write cycle.
 */
#include "dashboard/strategies/custom_workspace.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "base/bounded_json.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/marketplace_stages.hpp"
#include "strategy/unified_state.hpp"

namespace pelmora::dashboard {

namespace {

constexpr const char* kCustomMirrorName = "strategy_custom_state.json";

std::string cw_text(const Json& obj, std::string_view key) {
  return base::trim(base::json_text(base::json_at(obj, key)));
}

// Lays the file's top-level keys over the defaults, so a mirror that lacks a key still yields a
// full workspace. A file that parses to something other than an object is ignored and left in
// place.
Json cw_load_from_mirror() {
  Json ws = default_custom_workspace();
  const auto path = _strategy_custom_state_file();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto read = base::read_bounded_json(path);
    if (read.value && read.value->is_object()) {
      for (const auto& [key, value] : read.value->items()) ws[key] = value;
    } else if (!read.value) {
      _recover_corrupt_json_file(path, default_custom_workspace(),
                                 std::string("strategy_custom_state_invalid_json:") +
                                     (read.fault == base::JsonFault::invalid ? "JSONDecodeError" : "OSError"));
    }
  }
  // A stored key of the wrong type has replaced its default by now, so the shapes are put right
  // here. The draft comes first because the next line indexes into it.
  if (!base::json_at(ws, "draft").is_object()) ws["draft"] = default_custom_workspace()["draft"];
  if (!base::json_at(ws["draft"], "workflowMeta").is_object()) ws["draft"]["workflowMeta"] = Json::object();
  if (!base::json_at(ws, "generatedHistory").is_array()) ws["generatedHistory"] = Json::array();
  return ws;
}

}  // namespace

Json default_custom_workspace() { return strategy::normalize_custom_workspace(Json::object()); }

std::filesystem::path _strategy_custom_state_file() {
  if (auto p = _resolve_runtime_artifact(ArtifactScope::config, kCustomMirrorName)) return *p;
  return runtime_folders().config_dir / kCustomMirrorName;
}

Json _load_strategy_custom_state() {
  try {
    const Json unified = strategy::load_unified_state(std::nullopt, /*use_cache=*/false);
    Json ws = strategy::get_custom_workspace(unified);
    // An empty block counts as no workspace and falls through to the mirror, just as an exception
    // does.
    if (ws.is_object() && !ws.empty()) return ws;
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[custom workspace] unified strategy state unusable, reading the mirror: ") +
                           e.what());
  }
  return cw_load_from_mirror();
}

void _save_strategy_custom_state(const Json& workspace) {
  const Json given = workspace.is_object() ? workspace : Json::object();
  // Held to the end of the function, so the mirror write is covered as well as the unified load,
  // merge and save.
  StrategyMarketTransaction txn;
  try {
    strategy::invalidate_cache();
    Json unified = strategy::load_unified_state(std::nullopt, /*use_cache=*/false);
    Json ws = strategy::get_custom_workspace(unified);
    // Merges at the top level only: a key missing from the given map keeps its stored value, while
    // a given `draft` replaces the stored draft whole, nested keys included.
    for (const auto& [key, value] : given.items()) ws[key] = value;
    unified["custom_workspace"] = std::move(ws);
    if (!strategy::save_unified_state(unified))
      base::log_warning_once("[custom workspace] the unified strategy state was not written");
  } catch (const std::exception& e) {
    // The mirror still takes the workspace (documented); the next unified
    // save carries the block again.
    base::log_warning_once(std::string("[custom workspace] unified save failed: ") + e.what());
  }
  const auto path = _strategy_custom_state_file();
  std::error_code ec;
  // The error code is not looked at: a directory that could not be made shows up as a failed write
  // just below, which throws.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (!base::atomic_write_text(path, base::dump_pretty(given) + "\n"))
    throw std::runtime_error("custom workspace mirror not written: " + path.string());
}

std::filesystem::path _runtime_ai_evaluation_file() {
  return runtime_folders().data_dir / "runtime_ai_evaluation_history.json";
}

Json _load_runtime_ai_evaluation_state() {
  Json out{{"lastEvaluation", Json::object()}, {"history", Json::array()}, {"updatedAt", ""}};
  auto read = base::read_bounded_json(_runtime_ai_evaluation_file());
  if (read.value && read.value->is_object())
    for (const auto& [key, value] : read.value->items()) out[key] = value;
  // A file may hold these keys with other types, so each is reset to its default type before the
  // record is handed out.
  if (!out["lastEvaluation"].is_object()) out["lastEvaluation"] = Json::object();
  if (!out["history"].is_array()) out["history"] = Json::array();
  if (!out["updatedAt"].is_string()) out["updatedAt"] = "";
  return out;
}

Json _save_runtime_ai_evaluation_state(const Json& payload) {
  Json out = _load_runtime_ai_evaluation_state();
  if (payload.is_object())
    for (const auto& [key, value] : payload.items()) out[key] = value;
  // Stamped after the overlay, so an `updatedAt` in the payload does not survive.
  out["updatedAt"] = market_now_iso();
  if (!base::atomic_write_json(_runtime_ai_evaluation_file(), out))
    base::log_warning_once("[runtime evaluation] history not written: " + _runtime_ai_evaluation_file().string());
  return out;
}

void _sync_generated_history_entry(std::string_view strategy_id, const Json& row, std::string_view lifecycle_stage) {
  const std::string sid = base::trim(strategy_id);
  if (sid.empty()) return;
  Json ws = _load_strategy_custom_state();
  // A reference into `ws`, so edits to the entries below are part of what gets saved.
  Json& history = ws["generatedHistory"];
  if (!history.is_array() || history.empty()) return;
  // The stage comes from the argument, then from the row, then falls back to `marketplace`. With
  // an empty argument and a row stage of "Live", the entry gets "live".
  std::string stage = base::trim(lifecycle_stage);
  if (stage.empty()) stage = cw_text(row, "lifecycle_stage");
  stage = base::to_lower(stage);
  if (stage.empty()) stage = "marketplace";
  std::string review = base::to_lower(cw_text(row, "review_status"));
  if (review.empty()) review = "pending";
  Json promotion = base::json_map_at(row, "promotion_state");
  // The row's own promotion state may carry another stage or review status; both are overwritten
  // so that the three fields written to the entry agree.
  promotion["stage"] = stage;
  promotion["review_status"] = review;

  bool changed = false;
  for (Json& entry : history) {
    if (!entry.is_object() || cw_text(entry, "strategy_id") != sid) continue;
    for (auto& [key, value] : {std::pair<const char*, Json>{"lifecycle_stage", stage},
                               std::pair<const char*, Json>{"review_status", review},
                               std::pair<const char*, Json>{"promotion_state", promotion}}) {
      // A missing key counts as a change even where the new value would compare equal to null.
      if (!entry.contains(key) || entry[key] != value) {
        entry[key] = value;
        changed = true;
      }
    }
    break;
  }
  if (changed) _save_strategy_custom_state(ws);
}

void _remove_generated_history_entry(std::string_view strategy_id) {
  const std::string sid = base::trim(strategy_id);
  if (sid.empty()) return;
  Json ws = _load_strategy_custom_state();
  const Json& history = base::json_at(ws, "generatedHistory");
  if (!history.is_array() || history.empty()) return;
  Json kept = Json::array();
  for (const Json& entry : history)
    if (cw_text(entry, "strategy_id") != sid) kept.push_back(entry);
  // `history` refers into `ws`, so the sizes must be compared before the filtered list is moved
  // over it.
  if (kept.size() == history.size()) return;
  ws["generatedHistory"] = std::move(kept);
  _save_strategy_custom_state(ws);
}

}  // namespace pelmora::dashboard
