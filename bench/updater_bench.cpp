// Verifying and unpacking an update package of 50 MiB: the SHA-256 of the
// file in 64 KiB blocks, and the guarded extraction of its members (goal:
// both together under 2 s).
#include <benchmark/benchmark.h>

#include <random>

#include "maintenance/update_package.hpp"
#include "support/test_support.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;

// 50 files of 1 MiB each under one top folder; half random bytes, half text,
// so the archive holds both incompressible and compressible members.
struct Package {
  pelmora::testing::TempDir dir;
  fs::path zip;
  Package() {
    std::mt19937_64 rng(75);
    std::vector<pelmora::testing::ZipMember> members{pelmora::testing::zip_dir("Pelmora-9.9.9/")};
    for (int i = 0; i < 50; ++i) {
      std::string data(1 << 20, '\0');
      if (i % 2 == 0) {
        for (char& c : data) c = static_cast<char>(rng());
      } else {
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>('a' + (k * 7 + i) % 26);
      }
      members.push_back(pelmora::testing::zip_file("Pelmora-9.9.9/lib/part" + std::to_string(i) + ".bin", data));
    }
    zip = dir / "update.zip";
    pelmora::testing::write_zip(zip, members);
  }
};

Package& package() {
  static Package p;
  return p;
}

void BM_VerifyPackage(benchmark::State& state) {
  const fs::path zip = package().zip;
  for (auto _ : state) benchmark::DoNotOptimize(pelmora::maintenance::sha256_file_hex(zip));
}
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond);

void BM_ExtractPackage(benchmark::State& state) {
  const fs::path zip = package().zip;
  int round = 0;
  for (auto _ : state) {
    const fs::path out = package().dir / ("out" + std::to_string(round++));
    const auto r = pelmora::maintenance::extract_zip_guarded(zip, out);
    if (!r.ok()) state.SkipWithError(r.detail.c_str());
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExtractPackage)->Unit(benchmark::kMillisecond);

void BM_VerifyAndExtractPackage(benchmark::State& state) {
  const fs::path zip = package().zip;
  int round = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelmora::maintenance::sha256_file_hex(zip));
    const fs::path out = package().dir / ("both" + std::to_string(round++));
    const auto r = pelmora::maintenance::extract_zip_guarded(zip, out);
    if (!r.ok()) state.SkipWithError(r.detail.c_str());
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_VerifyAndExtractPackage)->Unit(benchmark::kMillisecond);

}  // namespace
