/*
 * Keeps two separate setup records, each in its own JSON file: an onboarding checklist of six
 * steps and a first-run wizard of four. Functions that change a record load it, edit it in memory,
 * save it and return a status computed from that same copy. An onboarding step is complete only
 * when a caller has recorded it. Wizard steps are worked out afresh on each request from the
 * terminal folder, the bridge folder and the gateway configuration, then merged with what was
 * saved; asking for the status writes nothing.
 */
#include "ops/onboarding.hpp"

#include <cmath>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/mt5_discovery.hpp"

namespace pelmora::ops {

namespace {

// A missing file, an unreadable one and one whose top level is not an object all give the
// fallback, so a first run needs no special case.
Json read_object_or(const fs::path& path, Json fallback) {
  const auto r = base::read_bounded_json(path);
  if (r.value && r.value->is_object()) return *r.value;
  return fallback;
}

// Throws when the file cannot be written, so a caller that gets a status back knows that the
// change was stored.
void save_state(const fs::path& path, const Json& state) {
  fs::create_directories(path.parent_path());
  if (!base::atomic_write_json(path, state, 2))
    throw std::runtime_error("cannot write " + path.string());
}

// Rounds to the nearest whole number, with halves going to the even one in the default rounding
// mode: 1 of 6 gives 17, 5 of 6 gives 83. A whole of 0 gives 0.
long long percent(long long part, long long whole) {
  return whole <= 0 ? 0 : static_cast<long long>(std::nearbyint(100.0 * static_cast<double>(part) / whole));
}

// ---- onboarding ----

Json default_onboarding() { return Json{{"steps", Json::object()}, {"started_at", nullptr}, {"completed_at", nullptr}}; }

// Fills in whatever an older or hand-edited file lacks. progress_of and step_completed index these
// keys on a const object, where a missing key must not occur, so states should reach them through
// this function.
Json load_onboarding() {
  Json s = read_object_or(onboarding_state_path(), default_onboarding());
  if (!s.contains("steps") || !s["steps"].is_object()) s["steps"] = Json::object();
  if (!s.contains("started_at")) s["started_at"] = nullptr;
  if (!s.contains("completed_at")) s["completed_at"] = nullptr;
  return s;
}

// The type is tested before the field is read, so a malformed entry counts as not completed.
bool step_completed(const Json& state, const char* id) {
  const Json& steps = state["steps"];
  return steps.contains(id) && steps[id].is_object() && base::json_bool(steps[id], "completed");
}

// Lists the steps of the fixed table, not those of the file: a step never touched still appears,
// and a saved id that is not in the table is ignored.
Json progress_of(const Json& state) {
  Json steps = Json::array();
  long long done = 0;
  for (const auto& s : onboarding_steps()) {
    const bool completed = step_completed(state, s.id);
    done += completed ? 1 : 0;
    const Json saved = state["steps"].contains(s.id) && state["steps"][s.id].is_object() ? state["steps"][s.id]
                                                                                          : Json::object();
    Json data = saved.contains("data") && saved["data"].is_object() ? saved["data"] : Json::object();
    steps.push_back(Json{{"id", s.id},
                         {"label", s.label},
                         {"order", s.order},
                         {"completed", completed},
                         {"completed_at", base::json_text_or(saved, "completed_at")},
                         {"data", std::move(data)}});
  }
  const long long total = static_cast<long long>(onboarding_steps().size());
  Json out;
  out["steps"] = std::move(steps);
  out["completed"] = done;
  out["total"] = total;
  out["pct"] = percent(done, total);
  out["started_at"] = state["started_at"];
  // Comes from the stored completion time, whereas ready_for_live is counted from the steps. The
  // two can differ: if a seventh step joined the table, a finished user would keep finished true
  // but have ready_for_live false.
  out["finished"] = !state["completed_at"].is_null();
  out["ready_for_live"] = done == total;
  return out;
}

// ---- first-run wizard ----

Json default_wizard() { return Json{{"steps", Json::object()}, {"started", false}, {"completed", false}}; }

// Gives the same guarantee as load_onboarding: `steps` is an object and both flags exist, so the
// wizard functions can index them directly.
Json load_wizard() {
  Json s = read_object_or(wizard_state_path(), default_wizard());
  if (!s.contains("steps") || !s["steps"].is_object()) s["steps"] = Json::object();
  if (!s.contains("started")) s["started"] = false;
  if (!s.contains("completed")) s["completed"] = false;
  return s;
}

// Empty means nothing usable was saved, which derived_step treats differently from a saved
// failure.
std::optional<Json> saved_step(const Json& state, const char* id) {
  if (state["steps"].contains(id) && state["steps"][id].is_object()) return state["steps"][id];
  return std::nullopt;
}

bool saved_done(const std::optional<Json>& step) {
  return step && base::json_text_or(*step, "status") == "done";
}

// The fields are copied last, so a saved field named id, name or icon would replace the fixed one.
Json shown(const char* id, const char* name, const char* icon, Json fields) {
  Json out{{"id", id}, {"name", name}, {"icon", icon}};
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
  return out;
}

// A derived step: done when the machine satisfies it (unless saved done),
// pending with the detail when nothing is saved, else the saved step.
Json derived_step(const char* id, const char* name, const char* icon, const std::optional<Json>& saved, bool ready,
                  const std::string& detail, Json pending_extra = Json::object()) {
  // A saved failure gives way as soon as the machine satisfies the step. A step saved as done
  // keeps its own detail and time, and stays done even if the machine no longer satisfies it.
  if (!saved_done(saved) && ready) return shown(id, name, icon, Json{{"status", "done"}, {"detail", detail}});
  if (!saved) {
    Json f{{"status", "pending"}, {"detail", detail}};
    for (auto it = pending_extra.begin(); it != pending_extra.end(); ++it) f[it.key()] = it.value();
    return shown(id, name, icon, std::move(f));
  }
  // Reached for a step saved as done, or for a saved failure whose condition is still not met; the
  // reason stored with the failure is then shown.
  return shown(id, name, icon, *saved);
}

struct BridgeState {
  bool ready = false;
  std::string detail;
};

BridgeState bridge_state(const fs::path& folder) {
  try {
    // The deeper folder is tested first because it implies the outer one; in the other order this
    // message would never appear. Either folder makes the step ready, only the text differs. These
    // exists calls can throw, for example on denied access, hence the handler.
    if (fs::exists(folder / "pelmora" / "bridge" / "to_ea")) return {true, "桥接目录已就绪"};
    if (fs::exists(folder / "pelmora" / "bridge")) return {true, "桥接目录已创建，等待 EA 编译并附加到图表"};
    return {false, "桥接目录未创建。配置 MT5 路径后将自动创建。"};
  } catch (const std::exception&) {
    // The folder could not be looked at: its state is unknown, not ready.
    return {false, "桥接状态未知"};
  }
}

// Returns the providers of the first file that has at least one key; the files are not merged. A
// file that is missing or holds no keys passes the search on to the next, and failing to find the
// configuration folder still leaves the one under the home folder.
std::optional<std::vector<std::string>> first_keyed_providers() {
  std::vector<fs::path> files;
  try {
    files.push_back(core::get_llm_config_dir() / "openclaw.json");
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[wizard] agent gateway folder unknown: ") + e.what());
  }
  files.push_back(fs::path(base::home_dir()) / ".openclaw" / "openclaw.json");
  for (const auto& f : files) {
    auto names = gateway_providers_with_keys(f);
    if (names && !names->empty()) return names;
  }
  return std::nullopt;
}

// Builds the four steps in display order. Each probe turns its failure into a step that is not
// ready, so a missing terminal does not hide the state of the other steps.
Json wizard_steps(const Json& state) {
  Json steps = Json::array();
  fs::path mt5;
  bool mt5_found = false;
  try {
    mt5 = core::get_mt5_dir();
    std::error_code ec;
    // The error_code overload reports an unreadable path as not found instead of throwing.
    mt5_found = !mt5.empty() && fs::exists(mt5, ec);
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[wizard] terminal files folder unknown: ") + e.what());
  }
  const auto saved_mt5 = saved_step(state, "mt5_detect");
  const std::string mt5_detail = mt5_found ? "已检测到 MT5: " + mt5.string() : "未检测到 MT5，请在 设置→MT5路径 中手动配置";
  steps.push_back(derived_step("mt5_detect", "MT5 安装检测", "search", saved_mt5, mt5_found, mt5_detail,
                               mt5_found ? Json::object() : Json{{"mt5_path", mt5.string()}}));

  const BridgeState bridge = bridge_state(mt5);
  steps.push_back(
      derived_step("bridge_deploy", "桥接部署", "link", saved_step(state, "bridge_deploy"), bridge.ready, bridge.detail));

  const auto keyed = first_keyed_providers();
  const std::string key_detail =
      keyed ? "已配置: " + base::join(*keyed, ", ") : "未配置 API Key。请在 设置→大模型配置 中添加。";
  steps.push_back(derived_step("api_key", "AI 大模型配置", "key", saved_step(state, "api_key"), keyed.has_value(),
                               key_detail));

  // Must run before the health step is appended, since the count is out of the three steps above.
  int done = 0;
  for (const auto& s : steps) done += base::json_text_or(s, "status") == "done" ? 1 : 0;
  const bool ready = base::json_bool(state, "completed") || done == 3;
  const std::string health_detail = done == 3 ? "全部就绪 (" + std::to_string(done) + "/3 通过)"
                                              : std::to_string(done) + "/3 项就绪，继续完成剩余步骤";
  // A saved health step is shown as it is, even a failed one while all three others are done. This
  // differs from derived_step, where a ready machine overrides a saved failure.
  if (auto saved = saved_step(state, "health")) {
    steps.push_back(shown("health", "系统就绪", "check", *saved));
  } else {
    steps.push_back(
        shown("health", "系统就绪", "check", Json{{"status", ready ? "done" : "pending"}, {"detail", health_detail}}));
  }
  return steps;
}

// Progress counts all four steps, so with two done and health pending it is 50. The completed flag
// comes from the saved state alone: steps merely detected as done can bring progress to 100 while
// completed is still false.
Json wizard_status_of(const Json& state) {
  Json steps = wizard_steps(state);
  long long done = 0;
  for (const auto& s : steps) done += base::json_text_or(s, "status") == "done" ? 1 : 0;
  const bool completed = base::json_bool(state, "completed");
  return Json{{"started", base::json_bool(state, "started")},
              {"completed", completed},
              {"steps", steps},
              {"progress", percent(done, static_cast<long long>(steps.size()))},
              {"ready", completed}};
}

}  // namespace

fs::path onboarding_state_path() { return core::get_data_dir() / "onboarding" / "state.json"; }

// The ids are the keys in the state file, so renaming one makes a recorded completion invisible.
// The array order is the order shown; `order` is only passed along.
const std::vector<OnboardingStep>& onboarding_steps() {
  static const std::vector<OnboardingStep> steps = {
      {"risk_disclosure", "Accept Risk Disclosure", 1}, {"api_key", "Configure AI Provider", 2},
      {"mt5_connect", "Connect MT5 Terminal", 3},      {"risk_profile", "Configure Risk Profile", 4},
      {"paper_trade", "Paper Trading Validation", 5},  {"go_live", "Ready for Live Trading", 6},
  };
  return steps;
}

// Calling it again keeps the first start time; only a null or empty one is set.
Json start_onboarding() {
  Json state = load_onboarding();
  if (state["started_at"].is_null() || (state["started_at"].is_string() && state["started_at"].get<std::string>().empty()))
    state["started_at"] = base::fmt_iso_utc(base::now());
  save_state(onboarding_state_path(), state);
  return progress_of(state);
}

Json get_onboarding_progress() { return progress_of(load_onboarding()); }

// An unknown id returns an error object and leaves the file untouched, while success returns the
// progress record, which has no "ok" field. Steps may be completed in any order, and repeating one
// replaces its data and time.
Json complete_onboarding_step(const std::string& step_id, const Json& data) {
  bool known = false;
  for (const auto& s : onboarding_steps()) known = known || step_id == s.id;
  if (!known) return Json{{"ok", false}, {"error", "Invalid step: " + step_id}};
  Json state = load_onboarding();
  const std::string at = base::fmt_iso_utc(base::now());
  state["steps"][step_id] =
      Json{{"completed", true}, {"completed_at", at}, {"data", data.is_object() ? data : Json::object()}};
  // Checks the state in memory, which already includes the step just recorded, so the last missing
  // step sets the completion time in the same save.
  bool all = true;
  for (const auto& s : onboarding_steps()) all = all && step_completed(state, s.id);
  if (all) state["completed_at"] = at;
  save_state(onboarding_state_path(), state);
  return progress_of(state);
}

// Removing a file that is not there is no error, and the next load starts from the defaults.
void reset_onboarding() {
  std::error_code ec;
  fs::remove(onboarding_state_path(), ec);
}

bool is_onboarding_complete() { return base::json_bool(get_onboarding_progress(), "ready_for_live"); }

// Copies six named fields and drops any others. Something that is not an object counts as an empty
// profile, so the step is then completed with the defaults given here, such as 0.05 for the
// position size and 3 losses in a row.
Json save_risk_profile(const Json& profile) {
  const Json p = profile.is_object() ? profile : Json::object();
  Json data;
  data["max_position_size"] = base::json_num(p, "max_position_size", 0.05);
  data["max_daily_loss_pct"] = base::json_num(p, "max_daily_loss_pct", 2.0);
  data["max_consecutive_losses"] = base::json_int(p, "max_consecutive_losses", 3);
  data["risk_per_trade_pct"] = base::json_num(p, "risk_per_trade_pct", 1.0);
  data["experience_level"] = base::json_text_or(p, "experience_level", "beginner");
  data["trading_style"] = base::json_text_or(p, "trading_style", "conservative");
  return complete_onboarding_step("risk_profile", data);
}

// Stores the provider's name and the time; the key itself is not a parameter and does not reach
// the state file.
Json save_api_key_config(const std::string& provider) {
  return complete_onboarding_step("api_key",
                                  Json{{"provider", provider}, {"configured_at", base::fmt_iso_utc(base::now())}});
}

// The per-user folder is used both when the lookup throws and when it returns an empty path, which
// would otherwise make the result relative to the working directory.
fs::path wizard_state_path() {
  fs::path app;
  try {
    app = core::get_app_dir();
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[wizard] no application folder, using the per-user folder: ") + e.what());
  }
  if (app.empty()) app = core::windows_user_root();
  return app / "data" / "wizard_state.json";
}

Json get_wizard_status() { return wizard_status_of(load_wizard()); }

// Sets the start time anew on every call, unlike start_onboarding. Saved steps and the completed
// flag are kept.
Json start_wizard() {
  Json state = load_wizard();
  state["started"] = true;
  state["started_at"] = base::fmt_utc_z(base::now());
  save_state(wizard_state_path(), state);
  return wizard_status_of(state);
}

// The completed flag needs all four ids saved as done; a step that is only detected as done on the
// machine does not count towards it. Nothing here sets the flag back, so it survives a later
// failure.
Json mark_step_done(const std::string& step_id, const std::string& detail) {
  Json state = load_wizard();
  state["steps"][step_id] = Json{{"status", "done"}, {"detail", detail}, {"completed_at", base::fmt_utc_z(base::now())}};
  bool all = true;
  for (const char* id : {"health", "api_key", "mt5_detect", "bridge_deploy"}) all = all && saved_done(saved_step(state, id));
  if (all) state["completed"] = true;
  save_state(wizard_state_path(), state);
  return wizard_status_of(state);
}

// Replaces an earlier done entry. For a step derived from the machine the failure shows only until
// its condition is met; for health it stays until the step is marked again.
Json mark_step_failed(const std::string& step_id, const std::string& reason) {
  Json state = load_wizard();
  state["steps"][step_id] = Json{{"status", "failed"}, {"reason", reason}, {"failed_at", base::fmt_utc_z(base::now())}};
  save_state(wizard_state_path(), state);
  return wizard_status_of(state);
}

// An absent result means the file could not be used, an empty list that it was read but no
// provider has a key. Only the provider names are returned, never the keys.
std::optional<std::vector<std::string>> gateway_providers_with_keys(const fs::path& openclaw_file) {
  const auto r = base::read_bounded_json(openclaw_file);
  if (!r.value || !r.value->is_object()) return std::nullopt;
  std::vector<std::string> names;
  const Json& root = *r.value;
  if (root.contains("models") && root["models"].is_object() && root["models"].contains("providers") &&
      root["models"]["providers"].is_object()) {
    for (auto it = root["models"]["providers"].begin(); it != root["models"]["providers"].end(); ++it) {
      if (it.value().is_object() && !base::json_text_or(it.value(), "apiKey").empty()) names.push_back(it.key());
    }
  }
  return names;
}

}  // namespace pelmora::ops
