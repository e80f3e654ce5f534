// Cost of preparing 10,000 closed trades for the data server: anonymising
// the ledger rows (one reserved run of sequence numbers), then cutting the
// records into chunks of 100 with their checksums and gzip + Base64 bodies,
// as the chunked engine does before it sends. Goal: under 200 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/gzip.hpp"
#include "base/json.hpp"
#include "control/upload/anonymizer.hpp"
#include "control/upload/async_uploader.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

namespace {
// The process id in the folder name keeps two bench processes apart. The benchmark library may
// call a benchmark function several times while it settles the iteration count, and each call
// builds and removes this folder again.
struct Root {
  fs::path dir = fs::temp_directory_path() / ("pelmora-upload-bench-" + std::to_string(::getpid()));
  Root() {
    fs::create_directories(dir);
    setenv("PELMORA_APP_DIR", dir.c_str(), 1);
    setenv("ANON_SALT", "bench-salt", 1);
    // Must follow the setenv calls: a folder or setting cached earlier would otherwise outlive the
    // new values.
    core::reset_app_dir_cache();
    core::refresh_config_cache();
  }
  ~Root() { fs::remove_all(dir); }
};

// Rows differ by index, so the batch is not one record repeated: row 1 is a SELL with ticket
// 100001, entry 2345.688 and pnl 12.342. The pnl falls by 0.003 a row and is negative from row
// 4116 on.
std::vector<Json> ledger_rows(int n) {
  std::vector<Json> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i)
    rows.push_back(Json{{"ticket", 100000 + i},
                        {"side", i % 2 ? "SELL" : "BUY"},
                        {"entry", 2345.678 + i * 0.01},
                        {"exit", 2350.125 - i * 0.01},
                        {"pnl", 12.345 - i * 0.003},
                        {"volume", 0.0123},
                        {"session", "LONDON"},
                        {"regime", "trend_up"},
                        {"confidence", 0.8765},
                        {"strategy", "key_level"},
                        {"symbol", "XAUUSD"},
                        {"action", "CLOSE"},
                        {"status", "FILLED"},
                        {"signal_id", "sig-" + std::to_string(i)},
                        {"execution_latency_ms", 2.5},
                        {"ts", "2026-03-05T14:37:59.123+00:00"}});
  return rows;
}
}  // namespace

static void BM_AnonymiseAndChunk10k(benchmark::State& s) {
  Root r;
  // Built before the timed loop, so making the JSON rows does not count towards the result.
  const auto rows = ledger_rows(10000);
  for (auto _ : s) {
    const auto records = control::upload::anonymize_batch(rows, "default");
    std::size_t bytes = 0;
    for (const auto& chunk : control::upload::cut_chunks(records, 100)) {
      const auto encoded = control::upload::encode_chunk_text(control::upload::chunk_text(chunk));
      // Summing the sizes gives every encoded chunk a use, which DoNotOptimize below then keeps
      // alive.
      bytes += encoded.sha256.size() + encoded.events_data.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  // Reports trades per second; the 200 ms goal corresponds to 50,000.
  s.SetItemsProcessed(s.iterations() * 10000);
}
BENCHMARK(BM_AnonymiseAndChunk10k)->Unit(benchmark::kMillisecond);

// The first stage alone on the same rows; the gap to the benchmark above is roughly the cost of
// chunking and encoding.
static void BM_Anonymise10k(benchmark::State& s) {
  Root r;
  const auto rows = ledger_rows(10000);
  for (auto _ : s) benchmark::DoNotOptimize(control::upload::anonymize_batch(rows, "default"));
}
BENCHMARK(BM_Anonymise10k)->Unit(benchmark::kMillisecond);
