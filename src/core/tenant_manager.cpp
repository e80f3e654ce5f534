/*
 * Turns a tenant id into a folder of working files and keeps that folder's runtime state. Path
 * lookups go through ensure_tenant_workspace, which checks the id and fills in missing files, so
 * merely asking for a tenant's path can write to disk and can throw. Reading the runtime state
 * takes no lock, while a change reads, mutates and replaces the file under one file lock. Both go
 * through the same settings memo, so a process need not read back what it wrote itself.
 */
#include "core/tenant_manager.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/settings_file.hpp"

namespace pelmora::core {

// The template choice below compares against these same literals, and the path functions spell the
// names again, so a renamed entry has to change in all of those places.
const std::vector<std::string> TENANT_FILES = {"config/risk_governor_rules.json", "ops/release_gates.json",
                                               "ops/runtime_state.json"};

Json min_release_gates_template() {
  Json gates = Json::object();
  gates["version"] = "1.0.0";
  gates["runtime_mode"] = "ai_filter";
  gates["promotion_flow"] = Json::array({"shadow", "paper", "canary_10pct", "full"});
  // Each gate key joins two neighbouring stages of promotion_flow, as shadow_to_paper joins the
  // first two, so a renamed or added stage needs its key changed as well.
  Json promo = Json::object();
  promo["shadow_to_paper"] = {{"min_shadow_signals", 300}, {"max_schema_validation_error_rate_pct", 0.5}};
  promo["paper_to_canary_10pct"] = {{"min_paper_trades", 0}, {"max_drawdown_pct", 3.0}, {"min_profit_factor", 1.15}};
  promo["canary_10pct_to_full"] = {
      {"min_canary_trades", 80}, {"max_reject_rate_pct", 8.0}, {"max_p95_e2e_latency_ms", 1800}};
  gates["promotion_gates"] = std::move(promo);
  gates["rollback_triggers"] = Json::array();
  return gates;
}

Json min_runtime_state_template() {
  Json st = Json::object();
  st["pending_auto_actions"] = Json::array();
  st["last_auto_actions_emitted_at"] = "";
  return st;
}

void check_tenant_id(std::string_view tenant_id) {
  if (tenant_id.empty()) return;
  if (!base::is_safe_name(tenant_id)) throw std::invalid_argument("invalid tenant_id: " + std::string(tenant_id));
}

fs::path ensure_tenant_workspace(const fs::path& project_root, std::string_view tenant_id) {
  // The id becomes a folder name below, so it has to be checked before it is joined to a path.
  check_tenant_id(tenant_id);
  if (tenant_id.empty()) return project_root;
  fs::path ws = project_root / "tenants" / std::string(tenant_id);
  for (const auto& rel : TENANT_FILES) {
    fs::path target = ws / rel;
    std::error_code ec;
    // A file already present is left alone even if the root's copy has changed since, which lets a
    // tenant's own edits survive repeated calls.
    if (fs::exists(target, ec)) continue;
    fs::create_directories(target.parent_path());
    fs::path source = project_root / rel;
    // A root copy that is missing, not a regular file or unreadable falls through to the template.
    if (fs::is_regular_file(source, ec)) {
      if (auto text = base::read_text(source)) {
        if (!base::atomic_write_text(target, *text)) throw std::runtime_error("cannot write " + target.string());
        continue;
      }
    }
    // The risk rules have no template of their own and start as an empty object.
    Json tmpl = rel == "ops/release_gates.json"   ? min_release_gates_template()
                : rel == "ops/runtime_state.json" ? min_runtime_state_template()
                                                  : Json::object();
    if (!base::atomic_write_json(target, tmpl, 2)) throw std::runtime_error("cannot write " + target.string());
  }
  return ws;
}

// The audit path is only named: it is not among TENANT_FILES, so neither the journal nor its logs
// folder is created here.
std::map<std::string, fs::path> tenant_paths(const fs::path& project_root, std::string_view tenant_id) {
  fs::path base = ensure_tenant_workspace(project_root, tenant_id);
  return {{"risk", base / "config" / "risk_governor_rules.json"},
          {"release", base / "ops" / "release_gates.json"},
          {"runtime", base / "ops" / "runtime_state.json"},
          {"audit", base / "logs" / "chat_tuning_audit.ndjson"}};
}

fs::path runtime_state_path(const fs::path& project_root, std::string_view tenant_id) {
  // The workspace is ensured on every call (it may have been removed); the
  // names joined to it are made again only when it is another folder. One
  // entry per thread.
  const fs::path workspace = ensure_tenant_workspace(project_root, tenant_id);
  thread_local fs::path t_workspace;
  thread_local fs::path t_runtime;
  // The flag is needed because an empty root without a tenant gives an empty workspace, which
  // equals the untouched t_workspace; the comparison alone would then return an empty path.
  thread_local bool t_named = false;
  if (!t_named || t_workspace.native() != workspace.native()) {
    t_runtime = workspace / "ops" / "runtime_state.json";
    t_workspace = workspace;
    t_named = true;
  }
  return t_runtime;
}

namespace {
// A tenant's runtime state is a small map of switches and limits.
constexpr std::size_t kRuntimeStateBytes = 1 << 20;
constexpr base::JsonLimits kRuntimeStateLimits{.max_bytes = kRuntimeStateBytes};
}  // namespace

// Takes no lock and moves nothing aside, so the result is a copy that may be out of date once
// returned. A change based on it belongs in update_runtime_state, which reads again.
Json load_runtime_state(const fs::path& project_root, std::string_view tenant_id) {
  const fs::path path = runtime_state_path(project_root, tenant_id);
  // Through the settings memo: read when another process changed the file,
  // not on every cycle (the update below keeps what it wrote).
  const std::shared_ptr<const base::SettingsFile> read = base::read_settings_file(path, kRuntimeStateLimits);
  if (const Json* map = read->object()) return *map;
  if (read->parsed.fault == base::JsonFault::missing) return Json::object();
  // Empty (a view not synced before a power loss) or damaged reads as absent.
  auto data = base::read_view_json(path);
  if (!data) return Json::object();
  return std::move(*data);
}

// Unclear values count as a control being held, so the state is synced rather than risked. A
// kill_switch holding the text "false" counts as on, because only boolean false, zero and blank
// values are off.
bool runtime_state_holds_controls(const Json& state) {
  if (!state.is_object()) return false;
  if (const Json* kill = base::json_find(state, "kill_switch"); kill && !base::json_blank(kill)) {
    const bool off = (kill->is_boolean() && !kill->get<bool>()) || (kill->is_number() && kill->get<double>() == 0.0);
    if (!off) return true;
  }
  // A non-blank value that is neither an object nor an array also counts as held; only an empty
  // container is let through as nothing.
  for (const char* key : {"incident_controls", "pending_auto_actions"}) {
    const Json* block = base::json_find(state, key);
    if (block && !base::json_blank(block) && !((block->is_object() || block->is_array()) && block->empty()))
      return true;
  }
  return false;
}

RuntimeStateUpdate update_runtime_state(const fs::path& project_root, std::string_view tenant_id,
                                        const std::function<bool(Json& state, bool damaged)>& mutate,
                                        base::Durability durability) {
  fs::path path = runtime_state_path(project_root, tenant_id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The lock must be taken before the read below. Taken later, two writers could start from the
  // same state and the second would drop the first one's keys.
  base::FileLock lock(base::companion_lock_path(path));
  RuntimeStateUpdate out;
  // Read within bounds and only from a regular file (the kill switch comes
  // through here and must answer whatever lies in the folder), through the
  // settings memo: the file this process wrote last is not read back.
  const std::shared_ptr<const base::SettingsFile> read = base::read_settings_file(path, kRuntimeStateLimits);
  if (read->parsed.fault != base::JsonFault::missing) {
    if (const Json* map = read->object()) {
      // The memo's object is shared and const, so mutate gets its own copy to change.
      out.state = *map;
    } else {
      out.was_damaged = true;
      out.moved_aside = base::move_aside_corrupt(path);
      base::log_warning_once("[tenant] damaged or empty runtime state read as absent: " + path.string() +
                             (out.moved_aside ? " (moved to " + out.moved_aside->string() + ")" : std::string()));
    }
  }
  // Runs with the lock still held, so other writers wait for it. On false the result carries the
  // state as mutate left it, with saved still false, just as after a failed write; a damaged file
  // has already been moved aside by then.
  if (!mutate(out.state, out.was_damaged)) return out;
  // Judged on the state after mutate, so the write that first sets a control is already synced.
  // Durability is only ever raised here, never lowered.
  if (durability == base::Durability::view && runtime_state_holds_controls(out.state))
    durability = base::Durability::synced;
  std::string text = base::dump_pretty(out.state, 2, false);
  out.saved = base::replace_whole_file(path, text, durability);
  // Still under the lock every writer takes: the file is the one just written.
  if (out.saved) base::keep_written_settings_file(path, kRuntimeStateLimits, std::move(text));
  return out;
}

// Names come straight from the folder and are not passed through check_tenant_id. Sorting is
// needed because directory iteration has no defined order.
std::vector<std::string> list_tenants(const fs::path& project_root) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::path dir = project_root / "tenants";
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_directory(ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Goes through tenant_paths, so it also creates the tenant's missing workspace files.
fs::path get_audit_path(const fs::path& project_root, std::string_view tenant_id) {
  return tenant_paths(project_root, tenant_id)["audit"];
}

}  // namespace pelmora::core
