/*
 * Works out a strategy's stage from files on disk and moves it along a fixed table; no stage is
 * held in memory, so each call reads afresh. A move runs in a set order: check the id, read the
 * current stage, look up the target, write the lifecycle file, then copy the stage to the unified
 * state. The named moves take the same path and touch the manifest last. The lifecycle file is the
 * write that must succeed: when a later copy reports failure, that is logged and the move stands.
 */
#include "authoring/lifecycle_stages.hpp"

#include <algorithm>
#include <stdexcept>

#include "authoring/code_generator.hpp"
#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "strategy/plugin_files.hpp"
#include "strategy/unified_state.hpp"

namespace pelmora::authoring {

namespace fs = std::filesystem;

namespace {

// The match is exact, so "Paper" in a lifecycle file is no stage and get_stage falls back to the
// manifest.
bool is_stage(std::string_view s) {
  return std::find(kLifecycleStages.begin(), kLifecycleStages.end(), s) != kLifecycleStages.end();
}

// 8 << 20 is 8,388,608 bytes (8 MiB). get_stage and transition share these limits, so both judge a
// lifecycle file by the same bound.
base::JsonLimits lifecycle_limits() {
  base::JsonLimits l;
  l.max_bytes = std::size_t{8} << 20;
  return l;
}

}  // namespace

std::vector<std::string> allowed_moves(std::string_view from) {
  // Built once, on the first call; std::less<> lets find take the string_view as it is. No stage
  // lists itself, so a move to the current stage is refused.
  static const std::map<std::string, std::vector<std::string>, std::less<>> moves = {
      {"sandbox", {"marketplace"}},
      {"marketplace", {"paper", "sandbox"}},
      {"paper", {"canary", "marketplace"}},
      {"canary", {"full", "paper"}},
      {"full", {"canary"}}};
  auto it = moves.find(from);
  return it == moves.end() ? std::vector<std::string>{} : it->second;
}

// Several levels fold into one stage: "LIVE_REDUCED" becomes "full". A level not listed here, the
// empty text included, gives "sandbox".
std::string stage_for_trust_level(std::string_view trust_level) {
  const std::string t = base::to_lower(trust_level);
  for (const char* full : {"builtin", "proven", "live_full", "live_reduced", "full"})
    if (t == full) return "full";
  if (t == "paper" || t == "canary" || t == "marketplace") return t;
  return "sandbox";
}

StrategyLifecycle::StrategyLifecycle(std::optional<fs::path> root) : root_(root ? *root : core::get_app_dir()) {}

fs::path StrategyLifecycle::lifecycle_path(const std::string& strategy_id) const {
  return root_ / "strategies" / strategy_id / "lifecycle.json";
}

fs::path StrategyLifecycle::manifest_path(const std::string& strategy_id) const {
  return root_ / "strategies" / (strategy_id + ".manifest.json");
}

std::string StrategyLifecycle::get_stage(const std::string& strategy_id) const {
  if (!id_forms_paths(strategy_id)) return "sandbox";
  // The lifecycle file comes before the manifest: once it names a valid stage, a different trust
  // level in the manifest has no effect here.
  const base::BoundedJson doc = base::read_bounded_json(lifecycle_path(strategy_id), lifecycle_limits());
  if (doc.value && doc.value->is_object()) {
    const Json* stage = base::json_find(*doc.value, "stage");
    if (stage && stage->is_string() && is_stage(stage->get<std::string>())) return stage->get<std::string>();
  }
  const strategy::PluginManifestRead manifest = strategy::read_plugin_manifest(manifest_path(strategy_id));
  if (manifest.value && manifest.value->is_object()) {
    const Json* level = base::json_find(*manifest.value, "trust_level");
    // A missing or non-text level is passed on as empty text and so gives "sandbox".
    return stage_for_trust_level(level && level->is_string() ? level->get<std::string>() : "");
  }
  return "sandbox";
}

Json StrategyLifecycle::transition(const std::string& strategy_id, const std::string& to_stage,
                                   const std::string& reason, const Json& metrics) {
  if (!id_forms_paths(strategy_id))
    return Json{{"ok", false}, {"error", "Invalid strategy id: " + base::py_repr(Json(strategy_id))}};
  // Without a lifecycle file the move starts from the manifest: trust level "proven" counts as
  // "full", and "canary" is then the one move open. Refusals return before anything is written.
  const std::string current = get_stage(strategy_id);
  const std::vector<std::string> allowed = allowed_moves(current);
  if (std::find(allowed.begin(), allowed.end(), to_stage) == allowed.end())
    return Json{{"ok", false},
                {"error", "Invalid transition: " + current + " \xE2\x86\x92 " + to_stage +
                              " (allowed: " + base::py_repr(Json(allowed)) + ")"}};

  const std::string now = base::fmt_iso_utc(base::now());
  const Json entry{{"strategy_id", strategy_id},
                   {"stage", to_stage},
                   {"previous_stage", current},
                   {"transitioned_at", now},
                   {"reason", reason},
                   {"metrics_at_transition", metrics.is_object() ? metrics : Json::object()}};
  const fs::path path = lifecycle_path(strategy_id);
  Json doc;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    const base::BoundedJson read = base::read_bounded_json(path, lifecycle_limits());
    // A damaged file counts as an empty one: the move starts it afresh.
    doc = read.value && read.value->is_object() ? *read.value : Json::object();
    // Keys other than the stage and the history stay as they were read, so created_at survives
    // later moves.
    doc["stage"] = to_stage;
    Json history = doc.contains("history") && doc["history"].is_array() ? doc["history"] : Json::array();
    history.push_back(entry);
    // The oldest entries go first. With 50 stored moves the push makes 51, and 51 - 50 = 1 is
    // erased from the front.
    if (history.size() > kLifecycleHistoryMax)
      history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kLifecycleHistoryMax));
    doc["history"] = std::move(history);
  } else {
    // The first move may have to make the strategy's folder, since a manifest lies beside it and
    // not in it. This overload throws on failure, before any file is written.
    fs::create_directories(path.parent_path());
    doc = Json{{"strategy_id", strategy_id}, {"stage", to_stage}, {"created_at", now}, {"history", Json::array({entry})}};
  }
  if (!base::atomic_write_text(path, base::dump_pretty(doc, 2, true)))
    throw std::runtime_error("cannot write " + path.string());
  // Runs once the lifecycle file is on disk, so a failed write above leaves the unified state at
  // the old stage.
  mirror_to_unified_state(strategy_id, to_stage);
  return Json{{"ok", true}, {"from", current}, {"to", to_stage}, {"reason", reason}};
}

void StrategyLifecycle::mirror_to_unified_state(const std::string& strategy_id, const std::string& stage) const {
  try {
    // The whole state is written back below, so the cache is dropped first; saving a stale copy
    // could undo newer changes to other rows.
    strategy::invalidate_cache();
    Json state = strategy::load_unified_state(root_);
    Json* rows = state.is_object() && state.contains("strategies") ? &state["strategies"] : nullptr;
    if (!rows || !rows->is_object() || !rows->contains(strategy_id) || !(*rows)[strategy_id].is_object()) return;
    (*rows)[strategy_id]["lifecycle_stage"] = stage;
    if (!strategy::save_unified_state(state, root_))
      base::log_warning("[lifecycle] stage of " + strategy_id + " not saved in the unified strategy state");
  } catch (const std::exception& e) {
    // The move stands; the mirror is best effort.
    base::log_warning("[lifecycle] unified strategy state not updated for " + strategy_id + ": " + e.what());
  }
}

Json StrategyLifecycle::named_move(const std::string& strategy_id, const std::string& to_stage,
                                   const std::string& reason, const Json& metrics) {
  Json result = transition(strategy_id, to_stage, reason, metrics);
  // The manifest follows a successful move alone, so a refused one leaves the trust level as it
  // was.
  if (result.value("ok", false) && !strategy::set_manifest_trust_level(manifest_path(strategy_id), to_stage))
    base::log_warning("[lifecycle] manifest of " + strategy_id + " not set to " + to_stage);
  return result;
}

Json StrategyLifecycle::approve_to_marketplace(const std::string& strategy_id, const std::string& reviewer,
                                               const std::string& notes) {
  // Reviewer and notes are kept twice: joined in the reason, as in "approved_by:human | looks
  // fine", and as separate metrics in the history entry.
  std::string reason = "approved_by:" + reviewer;
  if (!notes.empty()) reason += " | " + notes;
  return named_move(strategy_id, "marketplace", reason, Json{{"reviewer", reviewer}, {"notes", notes}});
}

Json StrategyLifecycle::deploy_to_paper(const std::string& strategy_id, const std::string& reason) {
  return named_move(strategy_id, "paper", reason, nullptr);
}

Json StrategyLifecycle::reject_to_sandbox(const std::string& strategy_id, const std::string& reason) {
  return named_move(strategy_id, "sandbox", reason, nullptr);
}

Json StrategyLifecycle::list_strategies_by_stage() const {
  Json out = Json::object();
  for (std::string_view s : kLifecycleStages) out[std::string(s)] = Json::array();
  const fs::path folder = root_ / "strategies";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_directory(ec) && !e.is_symlink(ec)) ids.push_back(e.path().filename().string());
  std::sort(ids.begin(), ids.end());
  // get_stage gives one of the five stages on every path, so no sixth key appears. A folder whose
  // name cannot form paths is listed under "sandbox".
  for (const std::string& id : ids) out[get_stage(id)].push_back(id);
  return out;
}

std::vector<Json> StrategyLifecycle::list_marketplace_strategies() const {
  std::vector<Json> out;
  const fs::path folder = root_ / "strategies";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  std::vector<fs::path> files;
  const std::string suffix = ".manifest.json";
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    // The strict comparison drops a file named just ".manifest.json", which would leave an empty
    // id.
    if (name.size() > suffix.size() && name.ends_with(suffix)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    strategy::PluginManifestRead read = strategy::read_plugin_manifest(file);
    if (!read.value || !read.value->is_object()) continue;
    Json m = std::move(*read.value);
    std::string id = base::json_text_or(m, "strategy_id", "");
    if (id.empty()) {
      const std::string name = file.filename().string();
      // "foo.manifest.json" has 17 characters and the suffix 14, so the first 3, "foo", become the
      // id.
      id = name.substr(0, name.size() - suffix.size());
    }
    // Both added keys go into the returned copy; the manifest file is not written.
    m["_lifecycle_stage"] = get_stage(id);
    m["_manifest_path"] = file.string();
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace pelmora::authoring
