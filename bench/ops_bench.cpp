// One focused start-up gate, the daemon launch's check (goal: under 100 ms):
// the real process list, the parameter lookup and the advisor deployment
// into one terminal folder already synchronised, in a private folder.
// One full health report (goal: under 50 ms) on a folder whose decision
// ledger holds 10,000 lines, with the real process list.
// One recorded error (goal: under 1 ms) on a telemetry file of 10,000 lines,
// at its cap (each record rewrites the kept tail) and far below it (an
// append and a look at the file's size).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "core/runtime_open_guard.hpp"
#include "maintenance/email_notifier.hpp"
#include "maintenance/state_backup.hpp"
#include "ops/health_report.hpp"
#include "ops/startup_gate.hpp"
#include "ops/telemetry.hpp"
#include "ops/heartbeat.hpp"

using namespace pelmora;

static void BM_FocusedStartupGate(benchmark::State& s) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("pelmora-ops-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "app");
  fs::create_directories(root / "roaming/MetaQuotes/Terminal/T1");
  fs::create_directories(root / "bridge/Files");
  fs::create_directories(root / "code/bridge");
  base::write_text(root / "code/bridge/PelmoraBridgeEA.mq5", "// advisor\n");
  ::setenv("PELMORA_APP_DIR", (root / "app").c_str(), 1);
  ::setenv("CASKELT_APP_DIR", (root / "app").c_str(), 1);
  ::setenv("APPDATA", (root / "roaming").c_str(), 1);
  core::RunEnvironment env = core::detect_run_environment();
  env.kind = core::RunKind::development;
  env.source_dir = root / "code";
  core::set_run_environment(env);
  for (auto _ : s) benchmark::DoNotOptimize(ops::run_runtime_startup_gate(root / "code", root / "app", ::getpid()));
  core::set_run_environment(std::nullopt);
  fs::remove_all(root);
}
BENCHMARK(BM_FocusedStartupGate)->Unit(benchmark::kMillisecond);

static void BM_FullHealthReport(benchmark::State& s) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("pelmora-health-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "app/logs");
  fs::create_directories(root / "home");
  ::setenv("PELMORA_APP_DIR", (root / "app").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  std::string ledger;
  for (int i = 0; i < 10'000; ++i)
    ledger += R"({"timestamp": "2026-12-14T07:51:31.123456+00:00", "category": "signal_envelope", "payload": {"n": )" +
              std::to_string(i) + "}}\n";
  base::write_text(root / "app/logs/decision_ledger.ndjson", ledger);
  core::reset_app_dir_cache();
  ops::set_maintenance_probes({maintenance::backup_health_probe, maintenance::email_health_probe});
  for (auto _ : s) benchmark::DoNotOptimize(ops::get_full_health());
  fs::remove_all(root);
}
BENCHMARK(BM_FullHealthReport)->Unit(benchmark::kMillisecond);

static void BM_CaptureExceptionAtCap(benchmark::State& s) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("pelmora-telemetry-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "app/data/telemetry");
  ::setenv("PELMORA_APP_DIR", (root / "app").c_str(), 1);
  ::setenv("PMR_TELEMETRY_MAX_ERRORS", std::to_string(s.range(0)).c_str(), 1);
  core::reset_app_dir_cache();
  ops::reload_telemetry_caps();
  std::string lines;
  for (int i = 0; i < 10'000; ++i)
    lines += R"({"timestamp": "2026-12-14T07:51:31.123456+00:00", "type": "std::runtime_error", "message": "bar feed )" +
             std::to_string(i) + R"( stalled", "context": "cycle", "traceback": "std::runtime_error: bar feed stalled\n  in cycle", "metadata": {}})" "\n";
  base::write_text(root / "app/data/telemetry/errors.ndjson", lines);
  const std::exception_ptr error = std::make_exception_ptr(std::runtime_error("bar feed stalled"));
  for (auto _ : s) benchmark::DoNotOptimize(ops::capture_exception(error, "cycle"));
  fs::remove_all(root);
}
BENCHMARK(BM_CaptureExceptionAtCap)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
// One heartbeat report with its score: every check against a fixture bridge
// folder (a fresh status file, six pending requests), the dashboard, gateway
// and model ports closed, the system's own process list.
static void BM_HeartbeatScore(benchmark::State& s) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("pelmora-heartbeat-bench-" + std::to_string(::getpid()));
  const fs::path bridge = root / "common/pelmora/bridge";
  fs::create_directories(bridge / "to_ea");
  fs::create_directories(bridge / "from_ea");
  fs::create_directories(root / "home");
  base::write_text(bridge / "terminal_status.json", R"({"updated": "2026.12.15 10:00:00", "bid": 2400.5, "ask": 2400.8})");
  for (int i = 0; i < 6; ++i) base::write_text(bridge / "to_ea" / ("r" + std::to_string(i) + ".request.json"), "{}");
  ::setenv("PELMORA_APP_DIR", (root / "app").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("EA_BRIDGE_FILES_DIR", (root / "common").c_str(), 1);
  ::setenv("GUI_PORT", "1", 1);
  ::setenv("OPENCLAW_GATEWAY_PORT", "1", 1);
  core::reset_app_dir_cache();
  for (auto _ : s) benchmark::DoNotOptimize(ops::get_system_summary());
  ::unsetenv("EA_BRIDGE_FILES_DIR");
  fs::remove_all(root);
}
BENCHMARK(BM_HeartbeatScore)->Unit(benchmark::kMillisecond);
