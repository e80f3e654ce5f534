// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "dashboard/server/dashboard_app.hpp"

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "dashboard/server/daemon_control.hpp"
#include "dashboard/server/dashboard_files.hpp"
#include "dashboard/server/frontend.hpp"
#include "dashboard/server/macro_refresh.hpp"
#include "dashboard/server/action_routes.hpp"
#include "dashboard/server/runtime_routes.hpp"
#include "dashboard/server/service_routes.hpp"
#include "dashboard/server/chat_routes.hpp"
#include "dashboard/server/provider_routes.hpp"
#include "dashboard/server/settings_routes.hpp"
#include "dashboard/server/training_actions.hpp"
#include "dashboard/server/training_autopilot.hpp"
#include "dashboard/server/training_routes.hpp"
#include "dashboard/server/live_channel.hpp"
#include "dashboard/status/chart_bars.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/log_panes.hpp"
#include "dashboard/status/mailbox.hpp"
#include "dashboard/status/response_cache.hpp"
#include "dashboard/status/risk_feeds.hpp"
#include "dashboard/status/runtime_observability.hpp"
#include "dashboard/status/runtime_operations.hpp"
#include "dashboard/status/system_messages.hpp"
#include "dashboard/status/trading_safety.hpp"
#include "dashboard/strategies/custom_draft_routes.hpp"
#include "dashboard/strategies/decision_policy_routes.hpp"
#include "dashboard/strategies/interactive_builder.hpp"
#include "dashboard/strategies/lifecycle_routes.hpp"
#include "dashboard/strategies/marketplace_payload.hpp"
#include "dashboard/strategies/review_routes.hpp"
#include "dashboard/strategies/strategy_params_routes.hpp"
#include "dashboard/strategies/runtime_params.hpp"
#include "dashboard/status/timeline.hpp"
#include "ops/startup_gate.hpp"
#include "strategy/unified_state_migration.hpp"

namespace pelmora::dashboard {

namespace {

constexpr std::string_view kEaCheck = "mt5_bridge/ea_autodeploy";

// The status text an I/O thread found in memory for the request it is
// answering: set by the route's check, taken by its handler on the same
// thread. A worker's is always empty.
std::shared_ptr<const std::string>& status_text_found() {
  thread_local std::shared_ptr<const std::string> text;
  return text;
}

// Runs one start-up step: a missing hook is skipped and traced; a failure is
// logged and the next step runs.
void step(const char* name, const std::function<void()>& hook) {
  if (!hook) {
    append_startup_trace("startup_step_skipped", Json{{"step", name}});
    return;
  }
  try {
    hook();
  } catch (const std::exception& e) {
    // Every start-up step is isolated: the next one runs.
    base::log_warning(std::string("[startup] ") + name + " failed: " + e.what());
  }
}

std::string trimmed_text(const Json& record, const char* key) {
  const Json* v = base::json_find(record, key);
  return v && v->is_string() ? base::trim(v->get<std::string>()) : std::string();
}

}  // namespace

StartupHooks default_startup_hooks() {
  StartupHooks h;
  h.ensure_ea_ready = [](bool deep) { return ops::ensure_mt5_bridge_ea_ready(deep); };
  h.cleanup_corrupt_backups = [] { _cleanup_corrupt_backups(); };
  h.kick_training_autopilot = [] { _kick_training_autopilot(); };
  h.emit_runtime_health_warnings = [] { _emit_runtime_health_warnings(); };
  h.ensure_daemon_running = [] { daemon_control()->ensure_daemon_running_at_startup(); };
  h.schedule_status_refresh = [] {
    // Start and stop empty the live status caches and rebuild them.
    install_status_cache_invalidation([] { _invalidate_runtime_status_caches(true); });
    _schedule_status_cache_refresh();
  };
  h.prewarm_strategy_marketplace = [] { prewarm_strategy_marketplace(); };
  h.prewarm_runtime_instances = [] { prewarm_runtime_instances(); };
  h.prewarm_strategy_workbench = [] { prewarm_strategy_workbench(); };
  h.start_trading_safety_patrol = [] {
    set_trading_safety_patrol_hooks(PatrolHooks{[] { _schedule_status_cache_refresh(); },
                                                 [] { _schedule_runtime_observability_refresh(); }});
    _ensure_trading_safety_patrol_thread();
  };
  h.macro_watchdog = [](base::StopEvent& stop) { macro_watchdog_loop(stop); };
  h.mount_provider_routes = [](Router& router) { return mount_v2_provider_routes(router); };
  h.ensure_unified_state = [] {
    try {
      strategy::ensure_unified_state();
      base::log_info("[lifespan] Unified strategy state ready");
    } catch (const std::exception& e) {
      // The loaders keep answering from the older files until it succeeds.
      base::log_warning(std::string("[lifespan] Unified state migration skipped — will fall back to legacy: ") +
                        e.what());
    }
  };
  return h;
}

bool background_autopilot_enabled() {
  const std::string v = base::to_lower(base::trim(base::get_env("GUI_BACKGROUND_AUTOPILOT").value_or("0")));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

Router assemble_dashboard_routes(const std::shared_ptr<LiveChannel>& live) {
  Router router;
  // The pages' folder and design-lock verdict are fixed here, once.
  const auto frontend = std::make_shared<const FrontendSetup>(assemble_frontend_setup());
  // Ping, price probe, restart and languages.
  mount_service_routes(router, frontend);
  LiveChannel::mount(router, live);
  // Start and stop of the pipeline daemon.
  mount_daemon_routes(router);
  // The forced macro refresh; panic, diagnostic bundles and the bottom bar's actions.
  mount_macro_routes(router);
  // The training loop's buttons and governance views (ahead of the generic
  // action route); the autopilot's switch is read once, here.
  configure_training_autopilot(background_autopilot_enabled());
  mount_training_action_routes(router);
  mount_action_routes(router);
  // The settings page: keys, the terminal folder, the updater and the configuration sync.
  mount_settings_routes(router);
  // The assistant chat.
  mount_chat_routes(router);
  // The live status, its lightweight form and the symbol the dashboard shows.
  // The served status is shared and immutable, its text written once per answer.
  {
    // Answered on the I/O thread from the text memory holds (the last answer,
    // or the previous one while the answer thread makes the next); any build,
    // patch or first answer runs on the worker pool. The text found by the
    // check that keeps a request on its I/O thread is the one that answers
    // it there: nothing changed in between can make that thread build.
    Route status;
    status.method = "GET";
    status.pattern = "/api/status";
    status.run = RouteRun::inline_io;
    status.blocking_when = [](const HttpRequest&) {
      status_text_found() = status_text_from_memory();
      return !status_text_found();
    };
    status.handler = [](const HttpRequest&) {
      std::shared_ptr<const std::string> text = std::move(status_text_found());
      if (!text) text = get_status_text();  // a worker (or a server without workers) makes it
      return HttpResponse::json_text(*text);
    };
    router.add(std::move(status));
  }
  router.get("/api/lightweight-status",
             [](const HttpRequest&) { return HttpResponse::json(*_build_lightweight_status_payload()); }, {},
             RouteRun::inline_io);
  // The chart's bars: the last M5 bars the advisor publishes.
  router.get("/api/chart/bars", [](const HttpRequest&) { return HttpResponse::json(_chart_bars_payload()); }, {},
             RouteRun::blocking);
  router.get("/api/settings/active_symbol", [](const HttpRequest&) { return HttpResponse::json(_active_symbol_payload()); },
             {}, RouteRun::blocking);
  // The decision hall's feeds: newest risk events and repairs, and the
  // dashboard's own messages.
  router.get("/api/alerts", [](const HttpRequest&) { return HttpResponse::json(_alerts_payload()); }, {},
             RouteRun::blocking);
  router.get(
      "/api/system_messages",
      [](const HttpRequest& r) { return HttpResponse::json(_system_messages_payload(r.arg("limit").get<long long>())); },
      {QueryParam{"limit", ParamType::integer, "80"}}, RouteRun::blocking);
  // The system and daemon log panes, and the decision hall's mailbox (never
  // cached: the browser must not keep it either).
  router.get(
      "/api/logs/{log_type}",
      [](const HttpRequest& r) {
        return HttpResponse::json(_logs_payload(r.arg("log_type").get<std::string>(), r.arg("lines").get<long long>()));
      },
      {QueryParam{"lines", ParamType::integer, "50"}}, RouteRun::blocking);
  router.get(
      "/api/mailbox",
      [](const HttpRequest&) {
        HttpResponse response = HttpResponse::json(_mailbox_payload());
        response.headers.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
        response.headers.emplace_back("Pragma", "no-cache");
        response.headers.emplace_back("Expires", "0");
        return response;
      },
      {}, RouteRun::blocking);
  // The setup checklist of the start-up screen.
  router.get("/api/setup_status", [](const HttpRequest&) { return HttpResponse::json(_setup_status_payload()); }, {},
             RouteRun::blocking);
  // The model panels and the learning page (only beside a front end).
  {
    std::error_code ec;
    mount_provider_and_learning_routes(router, std::filesystem::exists(frontend->dist, ec));
  }
  // Strategy management: lifecycle, the risk panel's parameters and the
  // decision policy.
  mount_strategy_lifecycle_routes(router);
  mount_runtime_params_routes(router);
  mount_decision_policy_routes(router);
  // The marketplace and its review decisions (beside a front end only), the
  // per-strategy parameters and presets; the status views embed the
  // marketplace payload.
  {
    std::error_code ec;
    mount_strategy_review_routes(router, std::filesystem::exists(frontend->dist, ec));
    // The interactive strategy builder and its WebSocket (beside a front end only).
    mount_interactive_builder_routes(router, std::filesystem::exists(frontend->dist, ec));
  }
  mount_strategy_params_routes(router);
  // Custom strategy drafts: save, optimise, evaluate, article imports, generate.
  mount_custom_draft_routes(router);
  install_marketplace_payload_provider();
  mount_training_routes(router);
  mount_runtime_routes(router);
  install_runtime_health_facts(frontend, live != nullptr);
  // The review timeline and the manual signal review queue; the timeline
  // shows the forced macro refresh's status file.
  set_timeline_macro_refresh_reader([] { return read_macro_refresh_status(); });
  router.get("/api/timeline", [](const HttpRequest&) { return HttpResponse::json(_get_timeline_payload_cached(40)); }, {},
             RouteRun::blocking);
  router.get("/api/pending_signals", [](const HttpRequest&) { return HttpResponse::json(_pending_signals_payload()); },
             {}, RouteRun::blocking);
  router.post(
      "/api/signals/{signal_id}/{action}",
      [](const HttpRequest& r) {
        return HttpResponse::json(
            _decide_pending_signal(r.arg("signal_id").get<std::string>(), r.arg("action").get<std::string>()));
      },
      BodyShape::none, RouteRun::blocking);
  // Build information, then the pages (chosen and checked once, here).
  mount_frontend_routes(router, frontend);
  return router;
}

void run_mt5_bridge_autodeploy(const std::function<Json(bool)>& ensure_ea_ready, bool include_deep_scan) {
  try {
    const Json checks = ensure_ea_ready(include_deep_scan);
    if (!checks.is_array()) return;
    for (const Json& record : checks) {
      if (!record.is_object() || base::json_text_or(record, "check") != kEaCheck) continue;
      const std::string status = base::to_upper(base::json_text_or(record, "status"));
      std::string detail = trimmed_text(record, "detail");
      if (detail.empty()) detail = trimmed_text(record, "reason");
      const Json* meta = base::json_find(record, "metadata");
      const Json* copied = meta && meta->is_object() ? base::json_find(*meta, "copied") : nullptr;
      const bool any_copied = copied && copied->is_array() && !copied->empty();
      SystemMessage m;
      m.kind = "mt5_bridge";
      m.source = "mt5_bridge_autodeploy";
      m.metadata = Json{{"check", record}};
      if (status == "PASS" && any_copied) {
        m.title = "MT5桥接EA已自动同步";
        m.desc = detail.empty() ? "已自动复制桥接EA到 MT5 Experts 目录。" : detail;
        m.color = "success";
      } else if (status == "FAIL") {
        m.title = "MT5桥接EA自动同步失败";
        m.desc = detail.empty() ? "自动复制桥接EA失败，请检查 MT5 数据目录权限。" : detail;
        m.color = "danger";
      } else {
        continue;
      }
      record_system_message(m);
    }
  } catch (const std::exception& e) {
    SystemMessage m;
    m.kind = "mt5_bridge";
    m.title = "MT5桥接EA自动同步异常";
    m.desc = e.what();
    m.color = "warning";
    m.source = "mt5_bridge_autodeploy";
    record_system_message(m);
  }
}

void run_startup_sequence(Router& router, const StartupHooks& hooks, bool autopilot) {
  step("mt5_bridge_autodeploy", hooks.ensure_ea_ready ? std::function<void()>([&] {
    run_mt5_bridge_autodeploy(hooks.ensure_ea_ready);
  }) : std::function<void()>());

  step("cleanup_corrupt_backups", hooks.cleanup_corrupt_backups);
  if (autopilot) {
    step("training_autopilot", hooks.kick_training_autopilot);
    step("macro_watchdog", hooks.macro_watchdog ? std::function<void()>([&] {
      base::ThreadRegistry::instance().ensure_singleton(kMacroWatchdogSlot, "macro-watchdog", hooks.macro_watchdog);
    }) : std::function<void()>());
  }
  step("preload_runtime_bindings", hooks.preload_runtime_bindings);
  step("runtime_health_warnings", hooks.emit_runtime_health_warnings);
  step("ensure_daemon_running", hooks.ensure_daemon_running);
  step("status_cache_refresh", hooks.schedule_status_refresh);
  step("prewarm_strategy_marketplace", hooks.prewarm_strategy_marketplace);
  step("prewarm_runtime_instances", hooks.prewarm_runtime_instances);
  step("prewarm_strategy_workbench", hooks.prewarm_strategy_workbench);

  step("trading_safety_patrol", hooks.start_trading_safety_patrol);
  step("unified_state", hooks.ensure_unified_state);

  bool mounted = false;
  if (hooks.mount_provider_routes) {
    try {
      mounted = hooks.mount_provider_routes(router);
    } catch (const std::exception& e) {
      // Silent by design: the provider routes are optional; the warning below says they are missing.
      (void)e;
    }
  }
  if (mounted)
    base::log_info("[lifespan] Provider routes mounted successfully");
  else
    base::log_warning("[lifespan] Provider routes NOT mounted — app may not have been available at import time");
}

}  // namespace pelmora::dashboard
