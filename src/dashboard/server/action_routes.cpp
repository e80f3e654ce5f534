// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "dashboard/server/action_routes.hpp"

#include <mutex>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/named_thread.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "dashboard/server/macro_refresh.hpp"
#include "core/app_paths.hpp"
#include "ops/diagnostics_bundle.hpp"
#include "positions/terminal_process.hpp"
#include "positions/trade_request.hpp"

namespace pelmora::dashboard {

namespace {

constexpr const char* kPanicThread = "panic-action-worker";
constexpr const char* kPanicSlot = "dashboard.panic_action";

// The last panic job's outcome, shared by the worker and the request threads. `state` is replaced
// whole under `mu`, and each value has the same four keys, so readers can take `result` without
// testing for it.
struct PanicState {
  std::mutex mu;
  Json state = Json{{"status", "idle"}, {"message", ""}, {"updated_at", ""}, {"result", Json::object()}};
};

PanicState& panic_state() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static PanicState s;
  return s;
}

void set_panic_state(const std::string& status, const std::string& message, Json result) {
  PanicState& s = panic_state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.state = Json{{"status", status},
                 {"message", message},
                 {"updated_at", base::fmt_local_micros(base::now())},
                 {"result", std::move(result)}};
}

// (ok, message, state copy).
std::tuple<bool, std::string, Json> spawn_panic_action(const std::function<Json()>& panic) {
  auto& reg = base::ThreadRegistry::instance();
  auto holder = reg.slot(kPanicSlot);
  // Looks both in the slot and by thread name, so a live worker found either way refuses a second
  // start. The refusal carries the current state, which leaves the running job's record untouched.
  if ((holder && holder->alive()) || reg.find_alive(kPanicThread)) return {false, "阻断任务正在执行", panic_action_state()};
  const std::string started = "紧急阻断已触发，正在后台执行";
  // Must come before the thread starts: a quick worker could otherwise write its final state first
  // and have it overwritten with "running".
  set_panic_state("running", started, Json::object());
  reg.clear_slot(kPanicSlot);
  // The worker outlives this call, so it holds its own copy of `panic`. Its catch turns a thrown
  // std::exception into "failed"; without it the state would stay at "running".
  reg.ensure_singleton(kPanicSlot, kPanicThread, [panic](base::StopEvent&) {
    try {
      Json result = panic();
      // Only a JSON boolean true counts as success: {"success": 1}, a missing key or a result that
      // is no object all end as "failed".
      const bool ok = result.is_object() && base::json_find(result, "success") &&
                      base::json_find(result, "success")->is_boolean() && result["success"].get<bool>();
      std::string message = result.is_object() ? base::json_text_or(result, "message") : std::string();
      if (message.empty()) message = "阻断指令已下发";
      set_panic_state(ok ? "completed" : "failed", message, result.is_object() ? result : Json::object());
    } catch (const std::exception& e) {
      set_panic_state("failed", std::string("阻断执行失败: ") + e.what(), Json::object());
    }
  });
  // The state is read after the start, so it may already say "completed" or "failed" while the
  // message still says the job has begun.
  return {true, started, panic_action_state()};
}

// The link is built from the bundle's `archive_name`, the same name that `download` looks up in
// the diagnostics folder.
HttpResponse export_answer(const Json& bundle, const std::string& message) {
  const std::string name = base::json_text_or(bundle, "archive_name");
  return HttpResponse::json(Json{{"success", true},
                                 {"message", message},
                                 {"bundle", bundle},
                                 {"downloadUrl", "/api/diagnostics/download/" + name}});
}

HttpResponse download(const ActionHooks& hooks, const std::string& name) {
  const fs::path dir = hooks.diagnostics_dir();
  const bool zip = base::to_lower(fs::path(name).extension().string()) == ".zip";
  // A quote is refused because the name is placed inside a quoted string in Content-Disposition
  // below. The extension is compared in lower case, so `a.ZIP` passes.
  if (!base::is_safe_name(name) || name.find('"') != std::string::npos || !zip)
    return HttpResponse::detail(400, "Invalid archive path");
  const fs::path target = dir / name;
  std::error_code ec;
  // symlink_status looks at the entry itself; plain status would follow a link and report its
  // target, and the link test below would never match.
  const fs::file_status link = fs::symlink_status(target, ec);
  if (ec || !fs::exists(link)) return HttpResponse::detail(404, "Diagnostic archive not found");
  if (fs::is_symlink(link)) return HttpResponse::detail(400, "Invalid archive path");
  // A folder named `a.zip` passes the name checks and ends here.
  if (!fs::is_regular_file(link)) return HttpResponse::detail(404, "Diagnostic archive not found");
  auto bytes = base::read_text(target);
  // Covers a file that disappears or becomes unreadable after the checks above.
  if (!bytes) return HttpResponse::detail(404, "Diagnostic archive not found");
  HttpResponse r;
  r.content_type = "application/zip";
  r.body = std::move(*bytes);
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return r;
}

}  // namespace

// Returns a copy made under the lock, so the caller can read it freely while the worker moves on.
// The mutex is not recursive: do not call this while holding it.
Json panic_action_state() {
  PanicState& s = panic_state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.state;
}

// The folders are looked up inside the lambdas, at each call, not when the routes are mounted.
ActionHooks default_action_hooks() {
  ActionHooks h;
  h.panic = [] { return positions::trigger_panic_close_and_block("MANUAL_PANIC_GUI", "gui"); };
  h.restart_terminal = [] { return positions::restart_mt5(); };
  h.create_bundle = [](const std::string& note, const std::string& label) -> Json {
    const ops::BundleFolders folders{core::get_app_dir(), core::get_data_dir(), core::get_logs_dir(),
                                     core::get_config_dir()};
    return ops::create_diagnostic_bundle(folders, note, label);
  };
  h.diagnostics_dir = [] { return core::get_data_dir() / "diagnostics"; };
  return h;
}

void mount_action_routes(Router& router, ActionHooks hooks) {
  // Shared by the panic route and the named-action route. The hooks are captured by value, so the
  // handlers stay valid after this function returns.
  auto act = [hooks](const std::string& type) -> HttpResponse {
    if (type == "panic") {
      try {
        // `ok` is false when a job is already running; the answer then shows that job's state. The
        // catch below covers a failure to start, since errors inside the job go to its state
        // instead.
        auto [ok, message, state] = spawn_panic_action(hooks.panic);
        return HttpResponse::json(
            Json{{"success", ok}, {"message", message}, {"result", state["result"]}, {"panic_status", state}});
      } catch (const std::exception& e) {
        return HttpResponse::json(Json{{"success", false}, {"message", std::string("紧急平仓失败: ") + e.what()}});
      }
    }
    // Nothing needs installing: the engine ships whole.
    if (type == "install") return HttpResponse::json(Json{{"success", true}, {"message", "运行环境已就绪，无需安装依赖"}});
    if (type == "repair") {
      // `restarted` carries the hook's outcome; `success` is true either way.
      const bool restarted = hooks.restart_terminal();
      return HttpResponse::json(
          Json{{"success", true}, {"message", "MT5 及网络连接已尝试修复"}, {"restarted", restarted}});
    }
    // Importing a configuration is not offered: say so instead of claiming it.
    if (type == "import")
      return HttpResponse::json(Json{{"success", false}, {"message", "配置导入暂不支持，当前设置未改变"}});
    if (type == "export") {
      // Errors reach the caller as a server error.
      const Json bundle = hooks.create_bundle("", "action_export");
      return export_answer(bundle, "诊断包已导出: " + base::json_text_or(bundle, "archive_path"));
    }
    if (type == "refresh_macro") return HttpResponse::json(macro_refresh_answer());
    return HttpResponse::json(Json{{"success", false}, {"message", "未知的操作类型"}});
  };
  // The panic only starts its own thread: answered on the thread that took
  // the request, so a pool of workers waiting on other processes never
  // keeps it waiting.
  router.post("/api/action/panic", [act](const HttpRequest&) { return act("panic"); }, BodyShape::none,
              RouteRun::inline_io);
  router.post(
      "/api/diagnostics/export",
      [hooks](const HttpRequest& r) {
        // Without a JSON object the note is empty and the label "manual"; a body with only a note
        // keeps that label too.
        std::string note, label = "manual";
        if (r.json && r.json->is_object()) {
          note = base::json_text_or(*r.json, "note");
          if (base::json_find(*r.json, "label")) label = base::json_text_or(*r.json, "label");
        }
        // Unlike the "export" action, a failure here becomes an ordinary answer with `success`
        // false and the reason.
        try {
          return export_answer(hooks.create_bundle(note, label), "诊断包已生成");
        } catch (const std::exception& e) {
          return HttpResponse::json(Json{{"success", false}, {"message", std::string("诊断包生成失败: ") + e.what()}});
        }
      },
      BodyShape::optional_object, RouteRun::blocking);
  router.get(
      "/api/diagnostics/download/{archive_name:path}",
      [hooks](const HttpRequest& r) { return download(hooks, r.arg("archive_name").get<std::string>()); }, {},
      RouteRun::blocking);
  // Runs as blocking because "repair" and "export" do their work before answering. A type that
  // `act` does not know gets its closing answer, with `success` false.
  router.post(
      "/api/action/{action_type}",
      [act](const HttpRequest& r) { return act(r.arg("action_type").get<std::string>()); }, BodyShape::none,
      RouteRun::blocking);
}

}  // namespace pelmora::dashboard
