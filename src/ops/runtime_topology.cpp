/*
 * Builds two JSON reports on the live runtime. One reads the process list, keeps what
 * classify_runtime_process recognises, gives each process a code root and derives issues from the
 * collected records. The other resolves the storage folders and checks where required parameters
 * get their values. Both make their issues with build_issue and take their message from the first
 * one, so the order of adding decides what a reader sees first. An unavailable process list or a
 * failing configuration lookup becomes a report with status ERROR.
 */
#include "ops/runtime_topology.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "base/env.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "core/process_list.hpp"

namespace pelmora::ops {

namespace {

constexpr std::string_view kGuiBackend = "gui_backend";
constexpr std::string_view kGoldTrader = "gold_trader";
constexpr std::string_view kPipelineLive = "pipeline_live_trade";
constexpr std::array<std::string_view, 3> kRuntimeKinds{kGuiBackend, kGoldTrader, kPipelineLive};
constexpr std::array<std::string_view, 1> kRequiredExplicitParams{"post_close_cooldown_sec"};

// What a required parameter's value is, where it is not the figure in force.
std::string_view explicit_param_note(std::string_view name) {
  if (name == "post_close_cooldown_sec")
    return ", the base of the post-close cooldown: the cooldown in force after a close is scaled from it by the "
           "regime, the close and the losses, and an order it refuses names it with the time left";
  return "";
}

// The tool file name of the pipeline and the file ending of a tool.
constexpr std::string_view kPipelineScript = "pipeline.tool";
constexpr std::string_view kScriptSuffix = ".tool";

bool topo_has_part(const std::vector<std::string>& parts, std::string_view p) {
  return std::find(parts.begin(), parts.end(), p) != parts.end();
}

// Compares file names, so /opt/app/src/pipeline.tool matches like a bare pipeline.tool, while
// my_pipeline.tool does not.
bool topo_names_pipeline_script(const std::vector<std::string>& parts) {
  for (const auto& p : parts)
    if (fs::path(p).filename() == kPipelineScript) return true;
  return false;
}

// weakly_canonical also accepts a path whose last parts do not exist and follows symbolic links in
// the part that does, so two spellings of one folder compare equal. On an error the path is only
// normalised as text.
fs::path topo_resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// Only null and empty strings, arrays and objects count as empty; 0 and false carry meaning and
// stay in an issue.
bool topo_empty_extra(const Json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty()) ||
         (v.is_object() && v.empty());
}

// The code root a runtime process runs from: a script path that fits its
// kind, else (a pipeline) this process's CASKELT_APP_DIR, else its working
// folder.
std::string topo_infer_code_root(const core::ProcessInfo& p, std::string_view kind) {
  for (const auto& part : p.args) {
    if (!base::ends_with_ci(part, kScriptSuffix)) continue;
    fs::path script = part;
    // A relative script is relative to the inspected process's own folder, not to this one's. With
    // cwd /srv/app the part src/pipeline.tool becomes /srv/app/src/pipeline.tool, and for a
    // pipeline the folder above src gives the root /srv/app. Without a known cwd the part is
    // passed over.
    if (script.is_relative()) {
      if (p.cwd.empty()) continue;
      script = p.cwd / script;
    }
    script = topo_resolved(script);
    if (kind == kPipelineLive && script.filename() == kPipelineScript && script.parent_path().filename() == "src")
      return script.parent_path().parent_path().string();
  }
  if (kind == kPipelineLive)
    if (auto app = base::get_env_nonblank("CASKELT_APP_DIR")) return topo_resolved(base::trim(*app)).string();
  return p.cwd.empty() ? std::string() : topo_resolved(p.cwd).string();
}

std::string topo_root_text(const fs::path& project_root) { return topo_resolved(project_root).string(); }

}  // namespace

// Blank parts are dropped first, so the executable test looks at the first part with content. That
// test ignores case and accepts pelmora anywhere in the path, while flags must match whole parts
// exactly: --runtime-intent=live_trade as one part is not recognised.
std::optional<std::string> classify_runtime_process(const std::vector<std::string>& command) {
  std::vector<std::string> parts;
  for (const auto& c : command)
    if (!base::trim(c).empty()) parts.push_back(c);
  if (parts.empty()) return std::nullopt;
  if (base::to_lower(parts[0]).find("pelmora") == std::string::npos) return std::nullopt;
  if (topo_names_pipeline_script(parts) && topo_has_part(parts, "--runtime-intent") && topo_has_part(parts, "live_trade"))
    return std::string(kPipelineLive);
  if (topo_has_part(parts, "--daemon-pipeline")) return std::string(kPipelineLive);
  return std::nullopt;
}

// Normalises the level (a padded lowercase error becomes ERROR, a blank one WARNING) and replaces
// an empty code by unknown. Extras are written last, so one named level, code or message would
// replace the field set before it; extras that are not an object are ignored.
Json build_issue(const std::string& level, const std::string& code, const std::string& message, const Json& extras) {
  Json issue = Json::object();
  std::string lv = base::to_upper(base::trim(level));
  issue["level"] = lv.empty() ? "WARNING" : lv;
  issue["code"] = code.empty() ? "unknown" : code;
  issue["message"] = base::trim(message);
  if (extras.is_object())
    for (const auto& [k, v] : extras.items())
      if (!topo_empty_extra(v)) issue[k] = v;
  return issue;
}

Json inspect_runtime_processes(const fs::path& project_root, std::optional<pid_t> current_pid) {
  Json counts = Json::object();
  for (auto k : kRuntimeKinds) counts[std::string(k)] = 0;
  // Fills in the keys up front so the early return for an unreadable process list has the same
  // shape as a full report.
  Json report = Json::object();
  report["status"] = "OK";
  report["project_root"] = topo_root_text(project_root);
  report["process_counts"] = counts;
  report["processes"] = Json::array();
  report["code_roots"] = Json::array();
  report["issues"] = Json::array();
  report["message"] = "";

  auto all = core::read_process_list();
  if (!all) {
    const std::string msg = "process list unavailable: the running processes could not be read";
    report["status"] = "ERROR";
    report["issues"].push_back(build_issue("ERROR", "process_list_unavailable", msg));
    report["message"] = msg;
    return report;
  }

  // A set keeps each root once and in sorted order, so code_roots does not depend on the order of
  // the process list and the set's size tells whether roots are mixed.
  std::set<std::string> roots;
  Json processes = Json::array();
  for (const auto& p : *all) {
    // A caller that is itself a runtime process passes its own pid so that it does not count as a
    // duplicate.
    if (current_pid && p.pid == *current_pid) continue;
    auto kind = classify_runtime_process(p.args);
    if (!kind) continue;
    std::string root = topo_infer_code_root(p, *kind);
    // An unknown root is left out, otherwise it would count as a second root beside a known one.
    if (!root.empty()) roots.insert(root);
    counts[*kind] = counts[*kind].get<int>() + 1;
    Json rec = Json::object();
    rec["pid"] = p.pid;
    rec["ppid"] = p.ppid;
    rec["kind"] = *kind;
    rec["cwd"] = p.cwd.string();
    rec["code_root"] = root;
    rec["command"] = base::trim(base::join(p.args, " "));
    // Parent 1 means init started the process or adopted it after its parent ended.
    rec["orphan"] = p.ppid == 1;
    processes.push_back(std::move(rec));
  }

  Json issues = Json::array();
  // One issue per kind, whatever the count: three pipelines give a single
  // duplicate_pipeline_live_trade with count 3.
  for (auto k : kRuntimeKinds) {
    const int n = counts[std::string(k)].get<int>();
    if (n > 1)
      issues.push_back(build_issue("ERROR", "duplicate_" + std::string(k),
                                   "Detected " + std::to_string(n) + " concurrent " + std::string(k) + " processes",
                                   Json{{"count", n}, {"kind", k}}));
  }
  for (const auto& rec : processes) {
    const std::string kind = rec["kind"].get<std::string>();
    if (!rec["orphan"].get<bool>() || (kind != kGoldTrader && kind != kPipelineLive)) continue;
    issues.push_back(build_issue("WARNING", "orphan_" + kind,
                                 kind + " PID " + std::to_string(rec["pid"].get<long>()) + " is orphaned (ppid=1)",
                                 Json{{"pid", rec["pid"]}, {"kind", kind}, {"code_root", rec["code_root"]}}));
  }
  Json root_list = Json::array();
  for (const auto& r : roots) root_list.push_back(r);
  if (roots.size() > 1)
    issues.push_back(build_issue("ERROR", "mixed_code_roots",
                                 "Detected runtime processes started from multiple code roots",
                                 Json{{"code_roots", root_list}}));

  // One ERROR outweighs any number of warnings: a lone orphan gives WARNING, an orphan beside a
  // duplicate gives ERROR.
  bool any_error = false;
  for (const auto& i : issues) any_error = any_error || i["level"] == "ERROR";
  report["status"] = any_error ? "ERROR" : (issues.empty() ? "OK" : "WARNING");
  report["process_counts"] = counts;
  report["processes"] = processes;
  report["code_roots"] = root_list;
  // With no issue and no process the message stays empty although the status is OK, so an idle
  // machine is not described as a healthy topology.
  report["message"] = !issues.empty()  ? issues[0]["message"].get<std::string>()
                      : processes.empty() ? std::string()
                                          : std::string("Runtime process topology looks healthy");
  report["issues"] = issues;
  return report;
}

Json inspect_runtime_config(const fs::path& project_root) {
  Json report = Json::object();
  try {
    const fs::path app = core::get_app_dir();
    const fs::path config = core::get_config_dir();
    const fs::path data = core::get_data_dir();
    const fs::path logs = core::get_logs_dir();
    report["status"] = "OK";
    report["project_root"] = topo_root_text(project_root);
    report["app_dir"] = topo_resolved(app).string();
    report["config_dir"] = topo_resolved(config).string();
    report["data_dir"] = topo_resolved(data).string();
    report["logs_dir"] = topo_resolved(logs).string();
    report["running_from_project_root"] = topo_resolved(app) == topo_resolved(project_root);
    Json params = Json::array();
    Json issues = Json::array();
    for (auto name : kRequiredExplicitParams) {
      core::EffectiveParam p = core::get_effective_param_with_source(name);
      // Any source other than these two defaults counts as explicit, so a new kind of default in
      // the parameter lookup must be added here.
      const bool explicit_value = p.source != "caller_default" && p.source != "schema_default";
      params.push_back(Json{{"name", name}, {"value", p.value}, {"source", p.source}, {"explicit", explicit_value}});
      if (!explicit_value) {
        // The message names the file and the line to add, with the value in
        // force, so following it keeps the behaviour and ends the warning.
        const std::string value = p.value.is_null() ? std::string("<value>") : base::dump_line(p.value);
        issues.push_back(build_issue(
            "WARNING", "missing_explicit_" + std::string(name),
            std::string(name) + " is still using " + p.source + " (" + value + ")" + std::string(explicit_param_note(name)) +
                "; set it explicitly: add \"" + std::string(name) + "\": " + value + " to " +
                core::override_config_path().string(),
            Json{{"param", name}, {"source", p.source}, {"value", p.value}}));
      }
    }
    report["required_params"] = params;
    report["message"] = issues.empty() ? std::string("Runtime config looks healthy") : issues[0]["message"].get<std::string>();
    report["status"] = issues.empty() ? "OK" : "WARNING";
    report["issues"] = issues;
    // Keys in their documented order: issues before message.
    Json ordered = Json::object();
    for (const char* k : {"status", "project_root", "app_dir", "config_dir", "data_dir", "logs_dir",
                          "running_from_project_root", "required_params", "issues", "message"})
      ordered[k] = report[k];
    return ordered;
  } catch (const std::exception& e) {
    // This report holds just four keys, so readers cannot expect the folders or required_params
    // when the status is ERROR.
    const std::string msg = std::string("Failed to import config_manager: ") + e.what();
    Json failed = Json::object();
    failed["status"] = "ERROR";
    failed["project_root"] = topo_root_text(project_root);
    failed["issues"] = Json::array({build_issue("ERROR", "config_manager_import_failed", msg)});
    failed["message"] = msg;
    return failed;
  }
}

}  // namespace pelmora::ops
