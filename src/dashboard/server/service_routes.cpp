/*
 * Registers the service endpoints: ping, price probe, restart and interface language. A restart
 * passes through three steps that must keep their order: the script is written, the launch hook
 * starts it, and only then is the end of this process scheduled; the script waits for that end
 * before it starts the new one. A failed write or a launch that throws answers 500 and leaves this
 * process running. Launch and end come in as hooks, so the caller decides what they do.
 */
#include "dashboard/server/service_routes.hpp"

#include <csignal>
#include <unistd.h>

#include <thread>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/subprocess.hpp"
#include "core/app_paths.hpp"
#include "core/lang_manager.hpp"
#include "positions/terminal_view.hpp"

namespace pelmora::dashboard {

namespace {

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string sr_single_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

constexpr const char* kRestartMessage = "引擎将在3-5秒后重启，请刷新页面";
// Leaves time for the answer to go out first. With the script polling every 2 seconds, a prompt
// exit at 3 s is noticed by about 5 s, which agrees with the range in the message.
constexpr double kRestartExitDelayS = 3.0;

}  // namespace

std::pair<bool, std::string> probe_price_freshness() {
  const bridge::HubPrice price = positions::get_price();
  if (price.source == "error" || !price.bid || !price.ask) {
    base::log_info("[health] price probe: no quote from the terminal bridge");
    return {false, "MT5_NONE"};
  }
  base::log_info("[health] price probe: quote present");
  return {true, "OK_0.0pts"};
}

std::string restart_script_text(const RestartPlan& p) {
  const std::string pid = sr_single_quoted(std::to_string(p.pid));
  // kill -0 sends no signal and only tests that the pid exists. If the folder cannot be entered,
  // the script stops without starting anything; otherwise exec puts the new program in place of
  // the shell.
  return "#!/bin/sh\n"
         "# Waits for the old dashboard to end, then starts the new one.\n"
         "while kill -0 " + pid + " 2>/dev/null; do sleep 2; done\n"
         "cd " + sr_single_quoted(p.folder.string()) + " || exit 1\n"
         "exec " + sr_single_quoted(p.executable.string()) + " " + sr_single_quoted("--engine-instance") + "\n";
}

ServiceHooks default_service_hooks() {
  ServiceHooks h;
  h.launch = [](const fs::path& script) {
    base::SpawnOptions o;
    // A new session and null streams cut the child off from this process's terminal, so it can
    // outlast it.
    o.new_session = true;
    o.in = base::Stdio::null();
    o.out = base::Stdio::null();
    o.err = base::Stdio::null();
    auto child = std::make_shared<base::Child>(base::popen({"/bin/sh", script.string()}, std::move(o)));
    // Reaped while this process lives; it outlives us by design.
    std::thread([child] { child->wait(); }).detach();
  };
  h.end_process = [] { ::kill(::getpid(), SIGTERM); };
  return h;
}

void mount_service_routes(Router& router, std::shared_ptr<const FrontendSetup> setup, ServiceHooks hooks) {
  // The version this process serves is read once: an update that writes a
  // new VERSION takes effect at the restart it asks for.
  router.get("/api/ping", [version = resolve_app_version(*setup).first](const HttpRequest&) {
    return HttpResponse::json(Json{{"ok", true}, {"ts", base::now_epoch()}, {"appVersion", version}});
  });
  router.get(
      "/api/price_probe",
      [](const HttpRequest&) {
        const auto [ok, detail] = probe_price_freshness();
        return HttpResponse::json(Json{{"ok", ok}, {"detail", detail}, {"timestamp", base::fmt_utc_z(base::now())}});
      },
      {}, RouteRun::blocking);
  router.post(
      "/api/system/restart",
      [hooks](const HttpRequest&) {
        RestartPlan plan;
        plan.folder = core::is_installed_build() ? core::executable_dir() : fs::current_path();
        plan.executable = core::executable_path();
        plan.pid = static_cast<long long>(::getpid());
        plan.script = core::get_logs_dir() / "_restart.sh";
        if (!base::atomic_write_text(plan.script, restart_script_text(plan), 0755))
          return HttpResponse::detail(500, "restart script could not be written: " + plan.script.string());
        try {
          hooks.launch(plan.script);
        } catch (const std::exception& e) {
          return HttpResponse::detail(500, std::string("restart could not start: ") + e.what());
        }
        // Runs on its own thread because waiting here would hold back the answer; it owns a copy
        // of the hook, so it needs nothing from the handler once that has returned.
        std::thread([end = hooks.end_process] {
          base::sleep_for(kRestartExitDelayS);
          end();
        }).detach();
        return HttpResponse::json(Json{{"ok", true}, {"message", kRestartMessage}});
      },
      BodyShape::none, RouteRun::blocking);
  // Only the languages whose locale file ships are offered, and only they
  // can be switched to.
  router.get("/api/i18n/languages", [](const HttpRequest&) {
    core::LangManager& lm = core::get_lang_manager();
    return HttpResponse::json(Json{{"languages", lm.shipped_languages()}, {"current", lm.current_language()}});
  });
  // The switch takes its code from the query; only a shipped one switches.
  Route sw;
  // Built by hand, as the post shorthand takes no query parameters.
  sw.method = "POST";
  sw.pattern = "/api/i18n/switch";
  sw.query = {QueryParam{"lang", ParamType::text, "zh-CN"}};
  sw.handler = [](const HttpRequest& r) {
    core::LangManager& lm = core::get_lang_manager();
    const std::string lang = r.arg("lang").get<std::string>();
    // An unshipped code stops at the first test and set_language is not called; the answer is
    // still 200, with ok false and the language in force.
    const bool ok = lm.shipped_languages().contains(lang) && lm.set_language(lang);
    return HttpResponse::json(Json{{"ok", ok}, {"language", lm.current_language()}});
  };
  router.add(std::move(sw));
  router.get(
      "/api/i18n/translate",
      [](const HttpRequest& r) {
        core::LangManager& lm = core::get_lang_manager();
        const std::string key = r.arg("key").get<std::string>();
        std::string lang = r.arg("lang").get<std::string>();
        // An empty lang means the current one, and the answer names the language used.
        if (lang.empty()) lang = lm.current_language();
        return HttpResponse::json(Json{{"key", key}, {"lang", lang}, {"text", key.empty() ? "" : lm.translate(key, lang)}});
      },
      {QueryParam{"key", ParamType::text, ""}, QueryParam{"lang", ParamType::text, ""}}, RouteRun::blocking);
}

}  // namespace pelmora::dashboard
