/*
 * Decides whether the engine may start and in which runtime mode, by gathering small JSON check
 * records and folding them into one result. Both gates resolve the application folder first, since
 * without it there is only a bare failure, then append records for processes, parameters and
 * advisor deployment. The full gate adds state files, bridge folders, code comparison, contract
 * rules and, in commercial mode, the risk disclosure. summarize_checks then derives mode and
 * permissions from the failed records, where the prefix of a check's id decides how severe its
 * failure is. Running a gate is not read-only: the advisor step can create folders and copy
 * advisor sources into terminals.
 */
#include "ops/startup_gate.hpp"

#include <algorithm>
#include <iostream>
#include <set>

#include "base/bounded_json.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/bridge_paths.hpp"
#include "core/advisor_presence.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/mt5_discovery.hpp"
#include "core/process_list.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/trading_types.hpp"
#include "ops/compliance.hpp"
#include "ops/runtime_topology.hpp"

namespace pelmora::ops {

namespace {

// Shared with the core advisor presence code, so the gate uses the same limit for a stale
// heartbeat instead of a number of its own.
constexpr double kHeartbeatStaleSec = core::kAdvisorHeartbeatStaleSeconds;
constexpr double kExecReportStaleSec = 300.0;
// The "mt5_bridge/" prefix matters: bridge_related matches it, so a failed deployment restricts
// the mode instead of being fatal. collect_self_heal_actions also finds the deployment record by
// this exact id.
constexpr std::string_view kEaCheck = "mt5_bridge/ea_autodeploy";
constexpr std::string_view kPass = "PASS";
constexpr std::string_view kFail = "FAIL";
constexpr std::string_view kSkip = "SKIP";

// The advisors shipped for the terminal, in deployment order.
constexpr std::string_view kEaSources[] = {"PelmoraBridgeEA.mq5", "PositionReporterEA.mq5"};
// The critical code files compared against the release copy.
constexpr std::string_view kCriticalFiles[] = {"bridge/gold_trader.tool",       "src/pipeline.tool",
                                               "bridge/commander_client.tool",  "src/mt5_execution.tool",
                                               "bridge/exit_optimizer.tool",    "src/position_lifecycle.tool"};
// Compared with a lower-cased file name, so entries here must be lower case. The match is on the
// whole name, not on a prefix.
constexpr std::string_view kTerminalNames[] = {"terminal64", "terminal", "terminal64.exe", "terminal.exe"};
// Folders beside the terminals' data folders that are not terminals themselves. Entries must be
// lower case, as the folder name is lowered before the comparison.
constexpr std::string_view kSkippedTerminalDirs[] = {"help", "common", "community"};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Splits failures into two classes for summarize_checks: a bridge failure leaves a restricted mode
// possible, any other failure is fatal. The match is on the start of the id, so
// "code_integrity/bridge/gold_trader.tool" is not a bridge check. Renaming a check can therefore
// change the runtime mode.
bool bridge_related(std::string_view check) {
  return starts_with(check, "bridge/") || starts_with(check, "mt5_bridge/");
}

// Base shape of a check record. The text goes under "reason" for FAIL and SKIP and under "detail"
// for PASS; summarize_checks reads only "reason", and only from failed records.
Json record(std::string_view check, std::string_view status) {
  Json r = Json::object();
  r["check"] = check;
  r["status"] = status;
  return r;
}

Json failed(std::string_view check, const std::string& reason) {
  Json r = record(check, kFail);
  r["reason"] = reason;
  return r;
}

Json passed(std::string_view check, const std::string& detail) {
  Json r = record(check, kPass);
  r["detail"] = detail;
  return r;
}

Json skipped(std::string_view check, const std::string& reason) {
  Json r = record(check, kSkip);
  r["reason"] = reason;
  return r;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Works for paths that do not exist yet, because weakly_canonical resolves the existing part and
// normalises the rest. If that fails, the path is only tidied as text, so links in it stay
// unresolved.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// Seconds since the file was last modified, never below 0; absent when the
// file is missing.
std::optional<double> file_age(const fs::path& p) {
  auto age = base::file_age_seconds(p);
  // A file stamped slightly in the future, for example by a clock that differs, counts as just
  // written.
  if (age && *age < 0) return 0.0;
  return age;
}

// The terminal's common files folder; empty when it cannot be found.
fs::path mt5_files_dir() {
  try {
    return core::get_mt5_dir();
  } catch (const std::exception& e) {
    // No terminal folder: the gate sees no bridge files.
    base::log_warning_once(std::string("[startup_gate] terminal folder unavailable: ") + e.what());
    return {};
  }
}

// The advisor's heartbeat file in the terminal's common files folder; empty
// when there is none or the folder cannot be found.
fs::path heartbeat_file() {
  const fs::path mt5 = mt5_files_dir();
  if (mt5.empty()) return {};
  const fs::path bridge_dir = core::terminal_bridge_dir();
  // The order is the priority: the bridge folder before the files folder, and the status file
  // before the snapshot in each. The first file that exists is taken whatever its age, so
  // freshness is judged on that one file alone.
  for (const fs::path& file : {bridge_dir / "terminal_status.json", bridge_dir / "market_snapshot.json",
                               mt5 / "terminal_status.json", mt5 / "market_snapshot.json"})
    if (is_file(file)) return file;
  return {};
}

// Takes the result of json_find directly, so a null pointer is fine. An empty array, or one
// holding only numbers or strings, counts as no entry.
bool has_map_entry(const Json* v) {
  if (!v || !v->is_array()) return false;
  return std::any_of(v->begin(), v->end(), [](const Json& e) { return e.is_object(); });
}

// Any one sign is enough. The flag counts only as a real boolean true, not as 1 or "true", and a
// false flag does not overrule a position listed in either array.
bool shows_open_position(const Json& doc) {
  if (!doc.is_object()) return false;
  const Json* open = base::json_find(doc, "position_open");
  if (open && open->is_boolean() && open->get<bool>()) return true;
  return has_map_entry(base::json_find(doc, "positions_all")) || has_map_entry(base::json_find(doc, "positions"));
}

// A fatal failure outranks everything, so a failed state file together with a failed
// "bridge/to_ea" gives BOOTSTRAP_REPAIR. With bridge failures alone, an open position plus a fresh
// heartbeat or report gives MANAGE_ONLY, otherwise SAFE_OBSERVE. Health is looked at only after a
// bridge check has failed; stale files by themselves do not lower the mode here.
std::string derive_runtime_mode(bool fatal, bool bridge_failures, const Json& health) {
  if (fatal) return "BOOTSTRAP_REPAIR";
  if (bridge_failures) {
    bool manage = base::json_bool(health, "position_open") && base::json_bool(health, "management_signal_ok");
    return manage ? "MANAGE_ONLY" : "SAFE_OBSERVE";
  }
  return "FULL_TRADING";
}

bool nonempty_list(const Json& meta, std::string_view key) {
  const Json* v = base::json_find(meta, key);
  return v && v->is_array() && !v->empty();
}

// Turns finished check records into short action codes, in the order they first occur. It only
// reports and repairs nothing itself.
Json collect_self_heal_actions(const Json& checks) {
  Json actions = Json::array();
  // Keeps each code unique: failures of both "bridge/to_ea" and "bridge/from_ea" yield one
  // "bridge_layout_repair_needed".
  auto add = [&](const char* code) {
    for (const auto& a : actions)
      if (a == code) return;
    actions.push_back(code);
  };
  for (const auto& c : checks) {
    const std::string id = base::json_str(c, "check");
    const std::string status = base::json_str(c, "status");
    if (id == kEaCheck) {
      const Json* meta = base::json_find(c, "metadata");
      // Must be a named object that outlives m, because m is a reference to either the metadata or
      // this fallback.
      const Json empty = Json::object();
      const Json& m = meta && meta->is_object() ? *meta : empty;
      if (nonempty_list(m, "bridge_dirs_created")) add("bridge_dirs_seeded");
      if (status == kPass && nonempty_list(m, "copied")) add("ea_sources_synced");
    }
    // Matches "bridge/" only, so a failed advisor deployment under "mt5_bridge/" does not ask for
    // a layout repair.
    if (status == kFail && starts_with(id, "bridge/")) add("bridge_layout_repair_needed");
  }
  return actions;
}

// The first source that answers wins: the caller's folder, then the environment variable, then the
// core lookup. An empty optional means none did, and the gates turn that into no_app_dir_result.
std::optional<fs::path> resolve_app_dir(const fs::path& given) {
  if (!given.empty()) return given;
  if (auto v = base::get_env_nonblank("CASKELT_APP_DIR")) return fs::path(base::trim(*v));
  try {
    fs::path p = core::get_app_dir();
    if (!p.empty()) return p;
  } catch (const std::exception& e) {
    // The gate reports the missing folder as its result.
    base::log_warning_once(std::string("[startup_gate] application folder unavailable: ") + e.what());
  }
  return std::nullopt;
}

// Carries only ok, checks and failures. There is no runtime_mode, permissions or bridge_health
// here, so a caller must look at ok before reading those.
Json no_app_dir_result() {
  Json r = Json::object();
  r["ok"] = false;
  r["checks"] = Json::array();
  r["failures"] = Json::array({"APP_DIR not resolved"});
  return r;
}

// ---- the process and parameter checks of both gates ----

void add_topology_checks(Json& checks, const fs::path& project_root, std::optional<long> current_pid) {
  std::optional<pid_t> pid;
  if (current_pid) pid = static_cast<pid_t>(*current_pid);
  const Json report = inspect_runtime_processes(project_root, pid);
  // Tracks whether anything was reported, so that the single PASS record appears only when there
  // is no conflict at all. Every new failure added below must set it too.
  bool any = false;
  // Every topology issue becomes a failure whatever its level, unlike the parameter issues in
  // add_config_checks. The ids lie outside the bridge prefixes, so each one is fatal for the mode.
  for (const auto& issue : report["issues"]) {
    const std::string reason = base::json_text_or(issue, "message", "runtime topology issue");
    checks.push_back(failed("runtime_topology/" + base::json_str(issue, "code", "unknown"), reason));
    any = true;
  }
  const Json& counts = report["process_counts"];
  if (base::json_int(counts, "pipeline_live_trade") > 0) {
    checks.push_back(failed("runtime_topology/existing_live_pipeline",
                            "another live pipeline process is still running; clear stale runtime before starting"));
    any = true;
  }
  if (base::json_int(counts, "gold_trader") > 0) {
    checks.push_back(failed("runtime_topology/existing_gold_trader",
                            "another gold_trader process is still running; clear stale runtime before starting"));
    any = true;
  }
  if (!any) checks.push_back(passed("runtime_topology", "no conflicting runtime processes detected"));
}

void add_config_checks(Json& checks, const fs::path& project_root) {
  const Json report = inspect_runtime_config(project_root);
  const Json* issues = base::json_find(report, "issues");
  if (!issues || !issues->is_array() || issues->empty()) {
    checks.push_back(passed("runtime_config/required_params", "required live params are explicitly configured"));
    return;
  }
  for (const auto& issue : *issues) {
    const std::string id = "runtime_config/" + base::json_str(issue, "code", "unknown");
    // Only level ERROR blocks the start. Any other level is recorded as PASS but still carries its
    // message under "reason", so a warning shows up in the checks without lowering the mode.
    Json r = record(id, base::json_str(issue, "level") == "ERROR" ? kFail : kPass);
    r["reason"] = base::json_text_or(issue, "message", "runtime config issue");
    checks.push_back(std::move(r));
  }
}

// ---- the full gate's file checks ----

Json check_state_file(const fs::path& path) {
  // The id is the bare file name, so agent_state.json is not a bridge check although it lies in a
  // bridge folder: when it is missing or broken, the failure is fatal.
  const std::string id = path.filename().string();
  const base::BoundedJson doc = base::read_bounded_json(path);
  if (doc.value) return passed(id, path.string());
  // Missing, unreadable and malformed are told apart so the reason points at the right remedy;
  // whatever is neither of the first two is reported as invalid JSON.
  if (doc.fault == base::JsonFault::missing) return failed(id, "file missing: " + path.string());
  if (doc.fault == base::JsonFault::unreadable) return failed(id, doc.error);
  return failed(id, "invalid JSON: " + doc.error);
}

void add_bridge_folder_checks(Json& checks) {
  bridge::BridgeLayout layout;
  try {
    layout = bridge::resolve_bridge_layout();
  } catch (const std::exception& e) {
    // Without a layout there are no folders to test, so this one record replaces both folder
    // records. Its prefix keeps the failure in the bridge class.
    checks.push_back(failed("bridge/layout", e.what()));
    return;
  }
  for (const auto& [id, dir] : {std::pair<std::string_view, fs::path>{"bridge/to_ea", layout.to_ea},
                                {"bridge/from_ea", layout.from_ea}}) {
    if (is_dir(dir)) checks.push_back(passed(id, dir.string()));
    else checks.push_back(failed(id, "directory missing or inaccessible: " + dir.string()));
  }
}

// Returns the digest uncut. The caller compares whole digests and shortens them to 8 characters
// for the message only.
std::string digest8(const fs::path& p) {
  auto bytes = base::read_text(p);
  if (!bytes) throw std::runtime_error("cannot read " + p.string());
  return base::md5_hex(*bytes);
}

void add_code_integrity_checks(Json& checks, const fs::path& project_root, const std::optional<fs::path>& release) {
  if (!release) {
    // Having no release copy is normal for this check, so it yields one SKIP instead of a failure
    // per file.
    checks.push_back(skipped("code_integrity", "no release_root available"));
    return;
  }
  for (auto rel : kCriticalFiles) {
    const std::string id = "code_integrity/" + std::string(rel);
    const fs::path src = project_root / rel;
    const fs::path dst = *release / rel;
    try {
      // The two sides are not treated alike: a file absent from the project is skipped, while a
      // file present there but absent from the release fails. The catch sits inside the loop, so
      // one unreadable file does not stop the others from being compared.
      if (!is_file(src)) {
        checks.push_back(skipped(id, "source missing"));
      } else if (!is_file(dst)) {
        checks.push_back(failed(id, "release file missing: " + dst.string()));
      } else {
        const std::string a = digest8(src), b = digest8(dst);
        if (a == b) checks.push_back(record(id, kPass));
        else checks.push_back(failed(id, "hash mismatch src=" + a.substr(0, 8) + " rel=" + b.substr(0, 8)));
      }
    } catch (const std::exception& e) {
      checks.push_back(failed(id, e.what()));
    }
  }
}

void add_risk_disclosure_check(Json& checks, const fs::path& app_dir) {
  constexpr std::string_view id = "commercial/risk_disclosure";
  try {
    if (should_block_live_trading(app_dir))
      checks.push_back(failed(id, "Risk disclosure not accepted. Live trading blocked."));
    else
      checks.push_back(record(id, kPass));
  } catch (const std::exception& e) {
    // An error while asking counts as a refusal. The id is outside the bridge prefixes, so the
    // failure is fatal.
    checks.push_back(failed(id, e.what()));
  }
}

// ---- advisor deployment ----

bool skipped_terminal_dir(const fs::path& dir) {
  const std::string name = base::to_lower(dir.filename().string());
  return std::any_of(std::begin(kSkippedTerminalDirs), std::end(kSkippedTerminalDirs),
                     [&](std::string_view s) { return name == s; });
}

// Collects direct subfolders only. A folder that is missing or cannot be listed gives an empty
// list, and an error midway ends the walk with what was found so far.
std::vector<fs::path> subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2)) out.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the discovery order, and so the
  // reports built from it, repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Ordered set of advisor target folders. Several discovery routes often reach the same terminal,
// so folders are compared by their resolved path, while the path kept is the one first given.
// Without this a file could be deployed twice to one place.
class ExpertsDirs {
 public:
  void add(const fs::path& experts) {
    const std::string key = resolved(experts).string();
    if (seen_.insert(key).second) dirs_.push_back(experts);
  }
  // Moves the list out while the seen keys stay behind, so call it once, after the last add.
  std::vector<fs::path> take() { return std::move(dirs_); }

 private:
  std::set<std::string> seen_;
  std::vector<fs::path> dirs_;
};

void add_roaming_terminals(ExpertsDirs& out, const fs::path& roaming) {
  const fs::path terminals = roaming / "MetaQuotes" / "Terminal";
  if (!is_dir(terminals)) return;
  for (const auto& sub : subfolders(terminals)) {
    if (skipped_terminal_dir(sub)) continue;
    // Added without checking that it exists; deploy_into creates the folder when needed.
    out.add(sub / "MQL5" / "Experts");
    // The trimmed content of origin.txt is taken as the path of an installation folder, which then
    // gets its own Experts entry beside the data folder's. It is used only if that folder exists.
    const fs::path origin = sub / "origin.txt";
    if (!is_file(origin)) continue;
    auto text = base::read_text(origin);
    if (!text) continue;  // an unreadable origin.txt names nothing
    const fs::path install = base::trim(*text);
    if (!install.empty() && is_dir(install)) out.add(install / "MQL5" / "Experts");
  }
}

bool is_terminal_name(const std::string& name) {
  const std::string low = base::to_lower(name);
  return std::any_of(std::begin(kTerminalNames), std::end(kTerminalNames), [&](std::string_view n) { return low == n; });
}

// Finds terminals through the process list, which covers installations outside the known folders.
// If the list cannot be read nothing is added, and the other discovery routes still count.
void add_running_terminals(ExpertsDirs& out) {
  auto all = core::read_process_list();
  if (!all) return;
  for (const auto& p : *all) {
    // The name as started (a link keeps its own name) or as the system gives it.
    std::vector<fs::path> exes;
    // A relative first argument is ignored because it would be resolved against this process's
    // working directory, not the terminal's.
    if (!p.args.empty() && fs::path(p.args[0]).is_absolute() && is_terminal_name(fs::path(p.args[0]).filename()))
      exes.push_back(p.args[0]);
    if (is_terminal_name(p.name) && !p.executable.empty()) exes.push_back(p.executable);
    for (const auto& exe : exes) {
      const fs::path folder = exe.parent_path();
      // MQL5 may lie beside the executable or one level up: for /opt/mt5/bin/terminal64 the second
      // test looks at /opt/mt5/MQL5. The break keeps the first candidate path that leads to a
      // folder, so the other path of the same process is not tried.
      if (is_dir(folder / "MQL5")) {
        out.add(folder / "MQL5" / "Experts");
        break;
      }
      if (is_dir(folder.parent_path() / "MQL5")) {
        out.add(folder.parent_path() / "MQL5" / "Experts");
        break;
      }
    }
  }
}

// Outcome summed over all target folders. The first two lists hold target paths; failed holds
// "path: error" texts, which deployment_check puts into its reason.
struct Deployment {
  Json copied = Json::array();
  Json unchanged = Json::array();
  Json failed = Json::array();
};

// Errors are caught per file, so one locked or unwritable target does not keep the other files and
// folders from being served.
void deploy_into(const fs::path& experts, const std::vector<fs::path>& sources, Deployment& d) {
  for (const auto& src : sources) {
    const fs::path target = experts / src.filename();
    try {
      fs::create_directories(experts);
      auto bytes = base::read_text(src);
      if (!bytes) throw std::runtime_error("cannot read " + src.string());
      if (fs::exists(target)) {
        auto existing = base::read_text(target);
        // Equal content leaves the target untouched, which makes repeated starts harmless to an
        // up-to-date terminal. A target that exists but cannot be read is treated as different and
        // gets overwritten.
        if (existing && base::sha256_hex(*existing) == base::sha256_hex(*bytes)) {
          d.unchanged.push_back(target.string());
          continue;
        }
      }
      fs::copy_file(src, target, fs::copy_options::overwrite_existing);
      // Copying does not carry the modification time over, so the source's time is set on the
      // target afterwards.
      fs::last_write_time(target, fs::last_write_time(src));
      d.copied.push_back(target.string());
    } catch (const std::exception& e) {
      d.failed.push_back(target.string() + ": " + e.what());
    }
  }
}

Json paths_json(const std::vector<fs::path>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// No advisor source ships with the engine: a fresh heartbeat of a running
// advisor stands for a deployed one. A refusal names the source files it
// looked for and what it found of the advisor: no folder, no heartbeat file,
// or a heartbeat too old (the advisor stopped).
Json running_advisor_check(const fs::path& code_root) {
  const fs::path hb = heartbeat_file();
  // The file may vanish between being found and being measured; the age is then absent and the
  // check fails with "cannot be read". An age exactly at the limit still passes.
  const std::optional<double> read_age = hb.empty() ? std::nullopt : file_age(hb);
  const bool have_age = read_age.has_value();
  const double age = read_age.value_or(0.0);
  if (!have_age || age > kHeartbeatStaleSec) {
    std::string why = "bundled EA source files are missing (" + (code_root / "bridge" / kEaSources[0]).string() +
                      ", " + std::string(kEaSources[1]) + ") and ";
    // Picks the most basic cause first, since a missing files folder also explains a missing
    // heartbeat, and a missing heartbeat leaves no age to report.
    const fs::path mt5 = mt5_files_dir();
    if (mt5.empty() || !is_dir(mt5)) {
      why += "no terminal files folder exists" + (mt5.empty() ? std::string() : " (" + mt5.string() + ")");
    } else if (hb.empty()) {
      why += "no advisor heartbeat: " + (core::terminal_bridge_dir() / "terminal_status.json").string() +
             " is missing (is the advisor attached to a chart?)";
    } else if (!have_age) {
      why += "the advisor heartbeat " + hb.string() + " cannot be read";
    } else {
      why += "the advisor heartbeat " + hb.string() + " is " + base::format_fixed(age, 1) + " s old (limit " +
             base::format_fixed(kHeartbeatStaleSec, 0) + " s): the advisor is not running";
    }
    return failed(kEaCheck, why);
  }
  Json r = passed(kEaCheck, "bundled EA sources not shipped; running advisor heartbeat fresh (" +
                                base::format_fixed(age, 1) + "s), taken as deployed");
  r["metadata"] = Json{{"action", "advisor_running"}, {"heartbeat_path", hb.string()}, {"heartbeat_age_sec", age}};
  return r;
}

// Three outcomes are possible once the sources are known: no source means judging a running
// advisor instead, no Experts folder means a pending or skipped record, and otherwise the files
// are deployed and the result is summed up.
Json deployment_check(bool include_deep_scan, const fs::path& code_root) {
  std::vector<fs::path> sources;
  // Only sources that exist are deployed. If one of the two is absent the other still goes out;
  // the heartbeat fallback applies only when both are absent.
  for (auto name : kEaSources)
    if (is_file(code_root / "bridge" / name)) sources.push_back(code_root / "bridge" / name);
  if (sources.empty()) return running_advisor_check(code_root);

  Json created = Json::array();
  const fs::path mt5 = mt5_files_dir();
  if (!mt5.empty() && is_dir(mt5)) {
    const fs::path bridge = mt5 / "pelmora" / "bridge";
    for (const fs::path& dir : {bridge, bridge / "to_ea", bridge / "from_ea"}) {
      // A folder that cannot be created does not throw here; add_bridge_folder_checks in the full
      // gate tests the bridge folders separately and before this step.
      std::error_code ec;
      fs::create_directories(dir, ec);
      created.push_back(dir.string());
    }
  }

  const std::vector<fs::path> experts = discover_mt5_experts_dirs(include_deep_scan);
  // Finding no Experts folder is not a failure. It gives PASS with the deployment pending when a
  // terminal files folder exists, and SKIP otherwise, so neither case lowers the runtime mode.
  if (experts.empty()) {
    Json r;
    if (!created.empty()) {
      r = record(kEaCheck, kPass);
      r["reason"] = "";
      r["detail"] = "bridge directories created, EA deploy pending MT5 Experts discovery";
    } else {
      r = skipped(kEaCheck, "no MT5 Experts directories detected");
      r["detail"] = "no MT5 Experts directories detected";
    }
    r["metadata"] = Json{{"bridge_dirs_created", created}};
    return r;
  }

  Deployment d;
  for (const auto& dir : experts) deploy_into(dir, sources, d);
  if (!d.failed.empty()) {
    // The reason names at most three failures to stay readable; the metadata keeps the full list.
    std::vector<std::string> first;
    for (const auto& f : d.failed) {
      if (first.size() == 3) break;
      first.push_back(f.get<std::string>());
    }
    Json r = failed(kEaCheck, base::join(first, "; "));
    r["metadata"] =
        Json{{"copied", d.copied}, {"unchanged", d.unchanged}, {"failed", d.failed}, {"bridge_dirs_created", created}};
    return r;
  }
  const std::string m = std::to_string(experts.size());
  const bool any = !d.copied.empty();
  Json r = passed(kEaCheck, any ? "copied " + std::to_string(d.copied.size()) + " file(s) into " + m +
                                      " MT5 Experts dir(s)"
                                : "already synchronized across " + m + " MT5 Experts dir(s)");
  r["metadata"] = Json{{"action", any ? "copied" : "already_synced"},
                       {"copied", d.copied},
                       {"unchanged", d.unchanged},
                       {"bridge_dirs_created", created},
                       {"experts_dirs", paths_json(experts)},
                       {"source_files", paths_json(sources)}};
  return r;
}

// ---- contract invariants ----

std::string upper_or(const Json& macro, std::string_view key, std::string_view fallback) {
  return base::json_upper_or(macro, key, fallback);
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

// ---- release folders ----

std::optional<std::vector<long long>> version_numbers(const std::string& name) {
  // Splits a folder name such as "1.10.2" into 1, 10, 2 so versions compare as numbers. A name
  // like "1.2-rc" gives nothing, because every part must be digits only.
  std::vector<long long> out;
  for (const auto& part : base::split(name, '.')) {
    // The cap of 15 digits keeps std::stoll within the range of long long, so it cannot throw on
    // an overlong part.
    if (part.empty() || part.size() > 15 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    out.push_back(std::stoll(part));
  }
  // A single number such as "7" is not accepted as a version.
  if (out.size() < 2) return std::nullopt;
  return out;
}

}  // namespace

// Starts from refusal: SAFE_OBSERVE, BOOTSTRAP_REPAIR and any unknown mode text get alerts only.
// The strings must match those of derive_runtime_mode exactly, or a mode silently loses its
// rights.
Json permissions_for_runtime_mode(std::string_view mode) {
  bool full = mode == "FULL_TRADING";
  bool manage = full || mode == "MANAGE_ONLY";
  Json p = Json::object();
  p["can_open_new_position"] = full;
  p["can_close_position"] = manage;
  p["can_modify_sl_tp"] = manage;
  p["can_sync_positions"] = manage;
  p["can_emit_alerts"] = true;
  return p;
}

// A missing file has no age and is never fresh. Both limits are inclusive: a report 300.0 s old is
// still fresh, one 300.1 s old is not.
BridgeFreshness bridge_freshness(const std::optional<fs::path>& terminal_status, const fs::path& execution_report) {
  BridgeFreshness f;
  if (terminal_status && !terminal_status->empty()) f.heartbeat_age = file_age(*terminal_status);
  f.report_age = file_age(execution_report);
  f.heartbeat_ok = f.heartbeat_age && *f.heartbeat_age <= kHeartbeatStaleSec;
  f.report_ok = f.report_age && *f.report_age <= kExecReportStaleSec;
  return f;
}

// Either source is enough. The lifecycle file is read only when the guard state shows nothing
// open, and if it cannot be read or parsed it simply adds no evidence.
bool positions_shown_open(const fs::path& app_dir) {
  if (shows_open_position(core::load_runtime_open_guard_state(app_dir))) return true;
  const base::BoundedJson lifecycle = base::read_bounded_json(app_dir / "data" / "position_lifecycle.json");
  return lifecycle.value && shows_open_position(*lifecycle.value);
}

// Gathers the facts that derive_runtime_mode needs after a bridge failure. Ages of missing files
// appear as null, while the matching flags are false.
Json collect_bridge_health(const fs::path& app_dir) {
  const fs::path heartbeat = heartbeat_file();
  const fs::path report = app_dir / "data" / "inbox" / "execution_report.json";
  const BridgeFreshness fresh =
      bridge_freshness(heartbeat.empty() ? std::nullopt : std::optional<fs::path>(heartbeat), report);
  const std::optional<double> heartbeat_age = fresh.heartbeat_age;
  const std::optional<double> report_age = fresh.report_age;
  const bool heartbeat_ok = fresh.heartbeat_ok;
  const bool report_ok = fresh.report_ok;
  const bool position_open = positions_shown_open(app_dir);
  Json h = Json::object();
  h["terminal_status_path"] = heartbeat.string();
  h["execution_report_path"] = report.string();
  h["heartbeat_ok"] = heartbeat_ok;
  h["heartbeat_age_sec"] = base::json_or_null(heartbeat_age);
  h["execution_report_ok"] = report_ok;
  h["execution_report_age_sec"] = base::json_or_null(report_age);
  h["position_open"] = position_open;
  // One fresh signal suffices: with no heartbeat file but a report 120 s old this is true, so an
  // open position can still be managed when a bridge check failed.
  h["management_signal_ok"] = heartbeat_ok || report_ok;
  h["full_trading_ready"] = heartbeat_ok || report_ok;
  return h;
}

// Reduces the records to counts, mode and permissions. With ten checks, one skipped and only
// "bridge/to_ea" failed, it gives 8 passed, ok false and, with no open position, SAFE_OBSERVE. A
// skipped check does not spoil ok, so ok false means at least one FAIL, not that every action is
// forbidden.
Json summarize_checks(const Json& checks, const fs::path& app_dir) {
  int passed_n = 0, failed_n = 0, skipped_n = 0;
  bool fatal = false, bridge_failures = false;
  Json issues = Json::array();
  Json failures = Json::array();
  for (const auto& c : checks) {
    const std::string status = base::json_str(c, "status");
    if (status == kPass) ++passed_n;
    if (status == kSkip) ++skipped_n;
    if (status != kFail) continue;
    ++failed_n;
    const std::string id = base::json_str(c, "check");
    // Sets exactly one of the two flags per failure; together they are all that the mode
    // derivation learns about the checks.
    const bool bridge = bridge_related(id);
    (bridge ? bridge_failures : fatal) = true;
    const std::string reason = base::json_str(c, "reason");
    Json issue = Json::object();
    issue["check"] = id;
    issue["reason"] = reason;
    issue["bridge_related"] = bridge;
    issues.push_back(issue);
    failures.push_back(id + ": " + (reason.empty() ? "unknown" : reason));
  }
  const Json health = collect_bridge_health(app_dir);
  const std::string mode = derive_runtime_mode(fatal, bridge_failures, health);
  Json r = Json::object();
  r["ok"] = failed_n == 0;
  r["total_checks"] = checks.size();
  r["passed"] = passed_n;
  r["failed"] = failed_n;
  r["skipped"] = skipped_n;
  r["runtime_mode"] = mode;
  r["permissions"] = permissions_for_runtime_mode(mode);
  r["issues"] = issues;
  r["self_heal_actions"] = collect_self_heal_actions(checks);
  r["bridge_health"] = health;
  r["checks"] = checks;
  r["failures"] = failures;
  return r;
}

// Adds candidates from the settings, the terminal files folder, the roaming profile and the
// running processes, in that order. ExpertsDirs drops repeats, so the configured folder comes
// first when there is one.
std::vector<fs::path> discover_mt5_experts_dirs(bool include_deep_scan) {
  (void)include_deep_scan;  // the deep scan searches Windows program folders only
  ExpertsDirs out;
  try {
    const Json config = core::load_app_config();
    const std::string configured = base::trim(base::json_text_or(config, "mt5_experts_dir"));
    if (!configured.empty()) out.add(fs::path(configured));
  } catch (const std::exception& e) {
    // Without the settings there is nothing to discover from.
    base::log_warning_once(std::string("[startup_gate] settings unavailable for terminal discovery: ") + e.what());
    return {};
  }
  const fs::path mt5 = mt5_files_dir();
  // For a path ending in Terminal/Common/Files, two levels up is the folder that holds the
  // terminals' data folders as siblings of Common. Common itself is left out by
  // skipped_terminal_dir. Any other shape of path says nothing about where the terminals are.
  if (!mt5.empty() && base::to_lower(mt5.filename().string()) == "files" &&
      base::to_lower(mt5.parent_path().filename().string()) == "common") {
    const fs::path terminals = mt5.parent_path().parent_path();
    if (is_dir(terminals))
      for (const auto& sub : subfolders(terminals))
        if (!skipped_terminal_dir(sub)) out.add(sub / "MQL5" / "Experts");
  }
  // Both variables usually lead to the same roaming folder; the second is there for an environment
  // that has only one of them, and repeats are dropped.
  if (auto appdata = base::get_env_nonblank("APPDATA")) add_roaming_terminals(out, fs::path(*appdata));
  if (auto profile = base::get_env_nonblank("USERPROFILE"))
    add_roaming_terminals(out, fs::path(*profile) / "AppData" / "Roaming");
  add_running_terminals(out);
  return out.take();
}

// Returns an array holding exactly one record, so the gates can append it like any other list of
// checks. An exception becomes a failed record instead of ending the gate.
Json ensure_mt5_bridge_ea_ready(bool include_deep_scan, const fs::path& code_root) {
  const fs::path root = code_root.empty() ? core::code_root() : code_root;
  Json r;
  try {
    r = deployment_check(include_deep_scan, root);
  } catch (const std::exception& e) {
    r = failed(kEaCheck, e.what());
  }
  return Json::array({r});
}

// Picks the highest version folder by number, so 1.10.0 beats 1.9.0, which a comparison as text
// would get wrong. When one version is the beginning of another, the longer one ranks higher:
// 1.2.0 over 1.2. Hidden folders and names that are no version are passed over.
std::optional<fs::path> resolve_release_root(const fs::path& app_dir) {
  const fs::path releases = app_dir / "managed_app" / "releases";
  if (!is_dir(releases)) return std::nullopt;
  std::optional<fs::path> best;
  std::vector<long long> best_numbers;
  std::error_code ec;
  for (fs::directory_iterator it(releases, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_directory(ec2)) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    auto numbers = version_numbers(name);
    if (!numbers) continue;
    // Above 0.0.0, and strictly above the best so far (the first met wins a tie).
    const std::vector<long long> zero(3, 0);
    if (!std::lexicographical_compare(zero.begin(), zero.end(), numbers->begin(), numbers->end())) continue;
    if (best && !std::lexicographical_compare(best_numbers.begin(), best_numbers.end(), numbers->begin(),
                                              numbers->end()))
      continue;
    best = it->path();
    best_numbers = *numbers;
  }
  return best;
}

Json check_contract_invariants(const fs::path& app_dir) {
  Json checks = Json::array();
  const fs::path path = app_dir / "data" / "agent_decision_contract.json";
  if (!fs::exists(path)) {
    // Only the invariants are skipped here; the full gate reports the missing contract as a
    // failure through check_state_file.
    checks.push_back(skipped("contract_invariant", "contract file missing"));
    return checks;
  }
  const base::BoundedJson doc = base::read_bounded_json(path);
  if (!doc.value) {
    checks.push_back(failed("contract_invariant", doc.error));
    return checks;
  }
  const Json* found = base::json_find(*doc.value, "macro");
  // A missing macro, or one that is not an object, is read as empty. The defaults below then
  // apply: direction NEUTRAL, confidence 0 and degraded true, which pass all three invariants.
  const Json macro = found && found->is_object() ? *found : Json::object();

  const std::string direction = upper_or(macro, "direction", "NEUTRAL");
  if (direction == "LONG" || direction == "SHORT" || direction == "NEUTRAL")
    checks.push_back(record("invariant/macro_direction_valid", kPass));
  else
    checks.push_back(failed("invariant/macro_direction_valid", "invalid direction: " + direction));

  const Json* conf = base::json_find_set(macro, "confidence");
  // An absent confidence or an empty string counts as 0 and passes. The optional becomes empty
  // only through the conversion below, which needs conf to be set, so the message may then
  // dereference conf.
  std::optional<double> confidence = 0.0;
  if (conf && !(conf->is_string() && conf->get<std::string>().empty())) confidence = base::json_to_number(*conf, true);
  // Both ends are allowed: 0.75 and 1.0 pass, 1.2 fails. A NaN fails as well, since its
  // comparisons are false.
  if (confidence && *confidence >= 0.0 && *confidence <= 1.0)
    checks.push_back(record("invariant/confidence_range", kPass));
  else
    // A value that is no number is reported as stored.
    checks.push_back(failed("invariant/confidence_range",
                            "confidence out of range: " + (confidence ? base::py_str(Json(*confidence))
                                                                      : base::json_text(*conf))));

  const std::string binding = upper_or(macro, "binding_direction", "NEUTRAL");
  const std::string allowed = upper_or(macro, "allowed_side", "BOTH");
  const Json* deg = base::json_find(macro, "degraded");
  // A missing flag counts as degraded, so the side rule is enforced only when the contract
  // explicitly says it is not degraded.
  const bool degraded = deg ? base::json_truthy(*deg) : true;
  if (!degraded && (binding == "LONG" || binding == "SHORT")) {
    // LONG must go with the buy side and SHORT with the sell side; BOTH satisfies either. Taking
    // the text from core keeps the expected word the same as the engine's own name for the side.
    const std::string expected(core::to_text(binding == "LONG" ? core::Side::buy : core::Side::sell));
    if (allowed == expected || allowed == "BOTH")
      checks.push_back(record("invariant/binding_allowed_side", kPass));
    else
      checks.push_back(failed("invariant/binding_allowed_side", "binding=" + binding + " but allowed_side=" + allowed +
                                                                     " (expected " + expected + ")"));
  } else {
    checks.push_back(passed("invariant/binding_allowed_side", "degraded=" + py_bool(degraded) + " binding=" + binding));
  }
  return checks;
}

// The shorter gate: processes, parameters and advisor deployment only. State files, bridge
// folders, the release comparison and the contract are left to run_startup_gate.
Json evaluate_runtime_startup_gate(const fs::path& project_root, const std::optional<fs::path>& app_dir,
                                   std::optional<long> current_pid) {
  if (!app_dir || app_dir->empty()) return no_app_dir_result();
  Json checks = Json::array();
  add_topology_checks(checks, project_root, current_pid);
  add_config_checks(checks, project_root);
  for (const auto& c : ensure_mt5_bridge_ea_ready(false)) checks.push_back(c);
  return summarize_checks(checks, *app_dir);
}

Json run_runtime_startup_gate(const fs::path& project_root, const fs::path& app_dir, std::optional<long> current_pid) {
  const fs::path root = project_root.empty() ? core::code_root() : project_root;
  return evaluate_runtime_startup_gate(root, resolve_app_dir(app_dir), current_pid);
}

Json run_startup_gate(const fs::path& project_root, const std::optional<fs::path>& release_root,
                      const fs::path& app_dir) {
  const fs::path root = project_root.empty() ? core::code_root() : project_root;
  const std::optional<fs::path> app = resolve_app_dir(app_dir);
  if (!app || app->empty()) return no_app_dir_result();
  // A release folder given by the caller is used as it is; otherwise the highest version under the
  // application folder is taken, and with none the code comparison is skipped.
  const std::optional<fs::path> release = release_root ? release_root : resolve_release_root(*app);
  Json checks = Json::array();
  add_topology_checks(checks, root, std::nullopt);
  add_config_checks(checks, root);
  // All four files must exist and parse. Their ids carry no bridge prefix, so one missing file is
  // enough for BOOTSTRAP_REPAIR.
  for (const fs::path& file : {*app / "data" / "bridge" / "state" / "agent_state.json",
                               *app / "data" / "execution_state.json", *app / "data" / "position_lifecycle.json",
                               *app / "data" / "agent_decision_contract.json"})
    checks.push_back(check_state_file(file));
  add_bridge_folder_checks(checks);
  for (const auto& c : ensure_mt5_bridge_ea_ready(true)) checks.push_back(c);
  add_code_integrity_checks(checks, root, release);
  for (const auto& c : check_contract_invariants(*app)) checks.push_back(c);
  // Outside commercial mode the disclosure check leaves no record at all, not even a SKIP, so
  // total_checks differs between the two.
  if (base::env_is_one("PMR_COMMERCIAL_MODE")) add_risk_disclosure_check(checks, *app);
  return summarize_checks(checks, *app);
}

// Ignores its arguments and runs the full gate with default folders. The exit code follows ok and
// not the mode, so a MANAGE_ONLY result also exits with 1.
int startup_gate_tool_main(const std::vector<std::string>&) {
  const Json result = run_startup_gate();
  std::cout << base::dump_pretty(result, 2, false) << std::endl;
  return base::json_bool(result, "ok") ? 0 : 1;
}

}  // namespace pelmora::ops
