// The decision cycle's own cost as the daemon pays it every 2 seconds, with
// the stages of this build: one `run_once` on a file snapshot of 300 bars
// (snapshot read, envelope built, sanitised and replaced atomically, one
// runtime-log line, one ledger line), the emission alone, and the envelope's
// sanitising and serialising alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "pipeline/daemon/decision_cycle.hpp"
#include "pipeline/daemon/outcome_emission.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

namespace {

// Private home and app folders for one benchmark, removed when it goes out of scope. Declare it
// before anything that resolves an app path, and keep it until the timed loop has ended, since the
// paths handed to the pipeline lie inside it.
struct CycleFolder {
  fs::path root;
  CycleFolder() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer of its own;
    // the unique name keeps runs at the same time apart.
    std::string tmpl = (fs::temp_directory_path() / "pelmora-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    base::set_env("HOME", (root / "home").string());
    base::set_env("PELMORA_APP_DIR", (root / "app").string());
    fs::create_directories(root / "home");
    fs::create_directories(root / "app");
    // Benchmarks share one process, so a path cached by an earlier one would otherwise hide the
    // new PELMORA_APP_DIR.
    core::reset_app_dir_cache();
  }
  ~CycleFolder() {
    // With an error code the removal reports failure without throwing, as a filesystem error must
    // not leave a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Json snapshot_of(int bars) {
  Json list = Json::array();
  for (int i = 0; i < bars; ++i) {
    // Closes climb in steps of 0.35 and start over every 17 bars: bar 0 closes at 2650.0, bar 16
    // at 2655.6, bar 17 at 2650.0 again. The high and low offsets always enclose both open and
    // close.
    const double c = 2650.0 + (i % 17) * 0.35;
    list.push_back(Json{{"time", 1'800'000'000 + i * 300}, {"open", c - 0.2}, {"high", c + 0.9},
                        {"low", c - 1.1}, {"close", c}, {"tick_volume", 120 + i % 40}});
  }
  return Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}, {"bars", list},
              {"market", {{"bid", 2650.1}, {"ask", 2650.3}}}, {"account", {{"equity", 10000.0}}}};
}

// A signal as the aggregation will hand it on: nested trace and attribution.
Json rich_signal() {
  Json contributors = Json::array();
  // Nine equal weights of 0.111111 add up to 0.999999, about one whole.
  for (int i = 0; i < 9; ++i)
    contributors.push_back(Json{{"instance_id", "inst-" + std::to_string(i)}, {"strategy_id", "ema_macd"},
                                {"weight", 0.111111}, {"confidence", 0.64}, {"_original", {{"raw", i}}}});
  return Json{{"signal_id", "sig-1"}, {"action", "OPEN"}, {"side", "BUY"}, {"confidence", 0.72},
              {"trace", {{"evidence", {"ema_cross", "macd_up"}}, {"risk_flags", Json::array()}}},
              {"aggregated_intent", {{"contributors", contributors}}}};
}

pipeline::CycleArgs file_cycle_args(const fs::path& root) {
  pipeline::CycleArgs args;
  args.project_root = root;
  args.code_root = core::code_root();  // the shipped incident runbook
  args.source = "file";
  args.runtime_intent = "offline_train";
  args.execution_mode = "mock";
  args.input_path = root / "data/inbox/request.json";
  args.output_path = root / "data/outbox/signal.json";
  return args;
}

void BM_RunOnceFileSnapshot(benchmark::State& state) {
  CycleFolder folder;
  const auto args = file_cycle_args(folder.root / "app");
  fs::create_directories(args.input_path.parent_path());
  // Written once, before timing starts; each iteration then reads the same 300-bar request again.
  base::write_text(args.input_path, snapshot_of(300).dump());
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::run_once(args, nullptr));
}
BENCHMARK(BM_RunOnceFileSnapshot)->Unit(benchmark::kMicrosecond);

// Fills by hand the context and outcome that a cycle would otherwise produce, so that only the
// emission is timed. The signal and its id stay the same in every iteration.
void BM_EmitEnvelope(benchmark::State& state) {
  CycleFolder folder;
  pipeline::PipelineRunContext ctx;
  ctx.project_root = folder.root / "app";
  ctx.code_root = core::code_root();
  ctx.output_path = ctx.project_root / "data/outbox/signal.json";
  ctx.source = "ea_feed";
  ctx.runtime_intent = "live_trade";
  ctx.execution_mode = "ea_bridge";
  ctx.signal = rich_signal();
  pipeline::PipelineOutcome out;
  out.execution_report = pipeline::_make_execution_report("sig-1", "ACKED", "EA_ACK", {{"intent_id", "i-1"}});
  out.ledger_events = {"signal_envelope"};
  out.append_runtime_log = true;
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::_emit_pipeline_outcome(ctx, out));
}
BENCHMARK(BM_EmitEnvelope)->Unit(benchmark::kMicrosecond);

// Needs no folder, as it works in memory. Sanitising and serialising are timed together, and the
// constant envelope gives each iteration the same input.
void BM_SanitizeAndSerialize(benchmark::State& state) {
  const Json envelope = Json{{"timestamp", "2026-12-14T18:00:00.000000+00:00"}, {"signal", rich_signal()}};
  for (auto _ : state) benchmark::DoNotOptimize(base::dump_pretty(pipeline::_deep_sanitize_for_json(envelope)));
}
BENCHMARK(BM_SanitizeAndSerialize)->Unit(benchmark::kMicrosecond);

}  // namespace
