/*
 * Plants good and bad files in a temporary strategies folder and checks how the plugin code treats
 * them, from the bottom up: the file and manifest readers, the two registries that scan the
 * folder, the module loader, and the writer of a manifest's trust level. Helpers create pipes,
 * links, sparse files and oversized objects; reads that could block on a pipe run through
 * `finishes_by_itself`. The scan and loader tests share a fixture that collects warnings, and
 * log-once memory and caches have to be reset around them, or an earlier test could swallow a
 * warning that a later one counts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "strategy/builtin_registry.hpp"
#include "strategy/dynamic_registry.hpp"
#include "strategy/plugin_files.hpp"
#include "strategy/plugin_host_client.hpp"
#include "strategy/unified_state.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::strategy;
using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::EnvGuard;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

// --- planting files --------------------------------------------------------------

void plant_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }

// A file of `bytes` bytes that holds no data on disk.
void plant_sparse(const fs::path& p, std::uintmax_t bytes) {
  // The ASSERT below returns from this helper only, not from the calling test, and gtest allows it
  // here because the function returns void.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  // Extending an empty file sets its length without writing data, so a 256 MiB file is planted at
  // once and takes up almost no disk space.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  ::close(fd);
}

// `p` as a second name of a file kept next to the strategies folder.
void plant_hard_link(const fs::path& p, const std::string& text) {
  // Two levels up is outside the scanned folder, so the other name is never a candidate itself.
  // The link raises the file's link count to 2, which is what the reader reports.
  const fs::path outside = p.parent_path().parent_path() / ("outside-" + p.filename().string());
  write_file(outside, text);
  fs::create_hard_link(outside, p);
}

// The target holds acceptable text, so the link itself is the only ground for refusing `p`.
void plant_symlink(const fs::path& p, const std::string& text) {
  const fs::path outside = p.parent_path().parent_path() / ("target-" + p.filename().string());
  write_file(outside, text);
  fs::create_symlink(outside, p);
}

// An object of `keys` distinct keys of at most three characters.
std::string object_with_keys(std::size_t keys) {
  // The 62 characters serve as digits of a base-62 number written lowest digit first: 0 is "a", 61
  // is "9" and 62 is "ab". No number ends in a padding "a", so the keys are distinct, and three
  // digits suffice up to 238,328 keys.
  static const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    std::string key;
    for (std::size_t n = i;; n /= kAlphabet.size()) {
      key += kAlphabet[n % kAlphabet.size()];
      if (n < kAlphabet.size()) break;
    }
    // An entry with a three-character key takes 8 bytes including its comma. 120,000 keys
    // therefore come to about 956,000 bytes, under the 1,048,576 cap, and 150,000 to about
    // 1,196,000, over it.
    out += (i ? ",\"" : "\"") + key + "\":0";
  }
  return out + "}";
}

// Bytes this thread has asked the kernel to read so far.
std::uint64_t bytes_read_by_this_thread() {
  // The kernel keeps these counters per thread, so work done on another thread does not show up
  // here. Reading this file adds to the count as well. The result is 0 if the entry cannot be
  // found.
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Runs `work` on another thread and says whether it finished by itself. Only
// a named pipe can hold it (code that opens one for reading without
// O_NONBLOCK waits for a writer forever): after a minute every pipe in
// `fifos` is opened at both ends and closed again, which ends such a wait,
// so a regression fails the row instead of hanging the suite.
bool finishes_by_itself(const std::function<void()>& work, const std::vector<fs::path>& fifos) {
  // The explicit async policy matters: a deferred task would start only at `get()`, and the loop
  // below would wait for a "ready" that never comes.
  auto done = std::async(std::launch::async, work);
  bool by_itself = done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  // Repeats every 100 ms because the work may open a pipe more than once, and each open can block
  // anew. When the work has already finished, the loop body does not run.
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    for (const auto& f : fifos) {
      // Opening for both reading and writing supplies the missing writer without blocking here.
      // Nothing is created or truncated, so ordinary files in the list keep their content.
      int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  // Joins the work before returning, which keeps the callers' by-reference captures valid, and
  // rethrows an exception that `work` let escape.
  done.get();
  return by_itself;
}

// --- the reader --------------------------------------------------------------------

TEST(PluginFiles, ReadsOnlyOneRegularFileWithinItsCap) {
  AppDirFixture fx;
  const fs::path dir = fx.app_dir() / "strategies";
  fs::create_directories(dir);
  // The cap is inclusive: a file of exactly 1,048,576 bytes is read, one byte more is refused.
  const std::uintmax_t cap = kPluginModuleMaxBytes;
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> plant;
    PluginFileFault want;
    const char* says;
  } rows[] = {
      {"plain", [](const fs::path& p) { write_file(p, "X = 1\n"); }, PluginFileFault::none, ""},
      {"empty", [](const fs::path& p) { write_file(p, ""); }, PluginFileFault::none, ""},
      {"at_the_cap", [&](const fs::path& p) { write_file(p, std::string(cap, '#')); }, PluginFileFault::none, ""},
      {"past_the_cap", [&](const fs::path& p) { write_file(p, std::string(cap + 1, '#')); },
       PluginFileFault::too_large, "larger than 1048576 bytes"},
      {"sparse_256_mib", [](const fs::path& p) { plant_sparse(p, std::uintmax_t{256} << 20); },
       PluginFileFault::too_large, "larger than 1048576 bytes"},
      {"fifo", plant_fifo, PluginFileFault::not_regular, "a named pipe, not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, PluginFileFault::not_regular,
       "a folder, not a regular file"},
      {"symlink", [](const fs::path& p) { plant_symlink(p, "X = 1\n"); }, PluginFileFault::symbolic_link,
       "a symbolic link"},
      {"hard_link", [](const fs::path& p) { plant_hard_link(p, "X = 1\n"); }, PluginFileFault::hard_linked,
       "a file with 2 hard links"},
      {"missing", [](const fs::path&) {}, PluginFileFault::missing, "no such file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path p = dir / (std::string(r.name) + ".py");
    r.plant(p);
    PluginFileRead got;
    // Each row goes through the guarded runner, though only the pipe can block; `got` is read
    // after the other thread has ended.
    EXPECT_TRUE(finishes_by_itself([&] { got = read_plugin_file(p, cap); }, {p})) << "waited on " << p;
    EXPECT_EQ(got.fault, r.want);
    // An empty `says` is found in any text, so for the accepted rows this line checks nothing.
    EXPECT_NE(got.why.find(r.says), std::string::npos) << got.why;
    if (r.want == PluginFileFault::none) {
      // Stops the test here if there is no text, since the next line dereferences it.
      ASSERT_TRUE(got.text);
      EXPECT_EQ(*got.text, pelmora::testing::read_file(p));
    } else {
      EXPECT_FALSE(got.text);
    }
  }
  // A file refused by its size is not read at all (the reading happened on
  // another thread above; here it is measured on this one).
  const std::uint64_t before = bytes_read_by_this_thread();
  EXPECT_EQ(read_plugin_file(dir / "sparse_256_mib.py", cap).fault, PluginFileFault::too_large);
  // The margin of 4096 covers the reads of the counter file itself. Reading even a small part of
  // the 256 MiB up to the cap would exceed it.
  EXPECT_LT(bytes_read_by_this_thread() - before, std::uint64_t{4096});
}

TEST(PluginFiles, ManifestsParseWithinTheManifestLimits) {
  AppDirFixture fx;
  const fs::path dir = fx.app_dir() / "strategies";
  fs::create_directories(dir);
  struct Row {
    const char* name;
    std::string text;
    PluginFileFault want;
    const char* says;
  } rows[] = {
      {"plain", R"({"strategy_id": "plain", "entrypoint": "strategies.plain"})", PluginFileFault::none, ""},
      {"byte_order_mark", "\xEF\xBB\xBF{\"strategy_id\": \"bom\"}", PluginFileFault::none, ""},
      {"keys_at_the_cap", object_with_keys(1'000), PluginFileFault::none, ""},
      // 150,000 distinct keys do not fit in the size cap; 120,000 do and
      // meet the key cap.
      {"keys_150000", object_with_keys(150'000), PluginFileFault::too_large, "larger than 1048576 bytes"},
      {"keys_120000", object_with_keys(120'000), PluginFileFault::invalid, "an object has more than 1000 keys"},
      {"nested_100000", std::string(100'000, '['), PluginFileFault::invalid, "nested deeper than 64 levels"},
      {"long_string", "{\"description\": \"" + std::string(100'000, 'x') + "\"}", PluginFileFault::invalid,
       "longer than 65536 bytes"},
      {"not_json", "{nope", PluginFileFault::invalid, "not valid JSON"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path p = dir / (std::string(r.name) + ".manifest.json");
    write_file(p, r.text);
    PluginManifestRead got = read_plugin_manifest(p);
    EXPECT_EQ(got.fault, r.want);
    EXPECT_NE(got.why.find(r.says), std::string::npos) << got.why;
    // A value is present exactly when there is no fault, so callers may test either one.
    EXPECT_EQ(got.value.has_value(), r.want == PluginFileFault::none);
  }
  // The byte order mark is dropped before parsing and does not end up in the first key.
  EXPECT_EQ(read_plugin_manifest(dir / "byte_order_mark.manifest.json").value, Json({{"strategy_id", "bom"}}));
}

// --- the registries' scans ----------------------------------------------------------

class PluginFolderScanTest : public ::testing::Test {
 protected:
  // Clearing the cache and the memory of logged warnings makes a test independent of those before
  // it; a warning already logged once would otherwise not reach the sink again.
  void SetUp() override {
    invalidate_cache();
    base::forget_logged_warnings();
    base::set_log_sink([this](base::LogLevel level, const std::string& line) {
      if (level == base::LogLevel::warning) warnings.push_back(line);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it must be removed before the fixture and its
    // `warnings` are destroyed.
    base::set_log_sink(nullptr);
    base::forget_logged_warnings();
    invalidate_cache();
  }
  fs::path dir() const { return fx.app_dir() / "strategies"; }
  // The id fills both fields: "good" gives the entrypoint "strategies.good", which is the module
  // name the loader reports when it finds no module.
  static std::string manifest_of(const std::string& id) {
    return R"({"strategy_id": ")" + id + R"(", "entrypoint": "strategies.)" + id + R"("})";
  }
  // Enough for tests that only list ids, where no module has to be loaded.
  static PluginModuleLoader stub_loader() {
    return [](const std::string&, const Json&) -> StrategyPluginPtr { return nullptr; };
  }

  AppDirFixture fx;
  ClockGuard clock;
  std::vector<std::string> warnings;
};

// Each bad manifest sits next to a good one: both registries skip it with
// one warning naming it and why (the same line, logged once), and the good
// one joins.
TEST_F(PluginFolderScanTest, BothRegistriesSkipABadManifestAndGoOn) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* says;
  } rows[] = {
      {"fifo", plant_fifo, "a named pipe, not a regular file"},
      {"keys_150000", [](const fs::path& p) { write_file(p, object_with_keys(150'000)); }, "larger than"},
      {"keys_120000", [](const fs::path& p) { write_file(p, object_with_keys(120'000)); }, "more than 1000 keys"},
      {"sparse_256_mib", [](const fs::path& p) { plant_sparse(p, std::uintmax_t{256} << 20); }, "larger than"},
      {"hard_link", [](const fs::path& p) { plant_hard_link(p, manifest_of("bad")); }, "2 hard links"},
      {"symlink", [](const fs::path& p) { plant_symlink(p, manifest_of("bad")); }, "a symbolic link"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row plants the same name, and creating a pipe or a link fails if that name is taken,
    // so the folder is emptied first.
    fs::remove_all(dir());
    fs::create_directories(dir());
    write_file(dir() / "good.manifest.json", manifest_of("good"));
    const fs::path bad = dir() / "bad.manifest.json";
    r.plant(bad);
    warnings.clear();
    // The path is the same in each row, and two rows are refused for their size, so their lines
    // can be identical; without this the second would be suppressed as already logged.
    base::forget_logged_warnings();

    std::vector<std::string> dynamic_ids;
    std::vector<std::string> builtin_ids;
    EXPECT_TRUE(finishes_by_itself(
        [&] {
          dynamic_ids = DynamicStrategyRegistry(stub_loader()).list_ids();
          for (const auto& m : StrategyRegistry().list_manifests()) builtin_ids.push_back(m.strategy_id);
        },
        {bad}))
        << "waited on " << bad;
    // This registry lists just what the folder holds, so the whole list is compared. The other one
    // also has its built-in strategies, so it is only searched for the two names.
    EXPECT_EQ(dynamic_ids, (std::vector<std::string>{"good"}));
    EXPECT_NE(std::find(builtin_ids.begin(), builtin_ids.end(), "good"), builtin_ids.end());
    EXPECT_EQ(std::find(builtin_ids.begin(), builtin_ids.end(), "bad"), builtin_ids.end());
    // Two registries scan the folder but one line is expected, because the repeat of an identical
    // warning is dropped. The ASSERT also protects the indexing below.
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0].find("Skipping strategy manifest " + bad.string() + ": "), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(r.says), std::string::npos) << warnings[0];
  }
}

// --- the module loader ----------------------------------------------------------------

// A module file that is not one regular file of the folder within its cap is
// not loaded: the module counts as missing, one warning names the file and
// why, and a good module beside it loads.
TEST_F(PluginFolderScanTest, LoaderSkipsABadModuleFileAndGoodOnesLoad) {
  EnvGuard env;
  // Points the loader at the host program built for the tests; the good module is run through it.
  env.set("PELMORA_PLUGIN_HOST", PELMORA_PLUGIN_HOST_PATH);
  // The smallest plugin that can be instantiated. Its class name is checked at the end to show
  // that this very file was loaded.
  const std::string code =
      "from strategy_sdk import StrategyPlugin, StrategyManifest, StrategyIntent\n"
      "class Planted(StrategyPlugin):\n"
      "    def __init__(self, params): pass\n"
      "    def manifest(self): return StrategyManifest('p', 'P', '1', 'signal', 'strategies.p')\n"
      "    def initialize(self, ctx): pass\n"
      "    def on_market_snapshot(self, s): return StrategyIntent('p', '1', 'r', 'i', 'HOLD', '', 0.0)\n"
      "    def on_risk_check(self, i, p): return None\n"
      "    def shutdown(self): pass\n";
  fs::create_directories(dir());
  write_file(dir() / "files_good.py", code);
  write_file(dir() / "files_good.manifest.json", manifest_of("files_good"));
  struct Row {
    const char* id;
    std::function<void(const fs::path&)> plant;
    const char* says;
  } rows[] = {
      {"files_fifo", plant_fifo, "a named pipe, not a regular file"},
      {"files_huge", [](const fs::path& p) { plant_sparse(p, std::uintmax_t{256} << 20); },
       "larger than 1048576 bytes"},
      {"files_hard_link", [&](const fs::path& p) { plant_hard_link(p, code); },
       "a file with 2 hard links (a file of the folder has one name)"},
      {"files_symlink", [&](const fs::path& p) { plant_symlink(p, code); }, "a symbolic link"},
  };
  // Unlike the scan test, the folder is not emptied between rows: ids differ, so neither the files
  // nor the warning lines collide.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    const fs::path bad = dir() / (std::string(r.id) + ".py");
    r.plant(bad);
    // The manifest is sound and is written before the registry is built, so the strategy is known
    // and the refusal can come only from its module file.
    write_file(dir() / (std::string(r.id) + ".manifest.json"), manifest_of(r.id));
    warnings.clear();
    DynamicStrategyRegistry reg(load_plugin_module);
    // Placeholders that match no expected text, so a call that throws nothing fails the
    // comparisons below.
    std::string type = "<none>";
    std::string error = "<no error>";
    EXPECT_TRUE(finishes_by_itself(
        [&] {
          try {
            reg.instantiate(r.id);
          } catch (const PluginError& e) {
            type = e.type();
            error = e.what();
          }
        },
        {bad}))
        << "waited on " << bad;
    EXPECT_EQ(type, "ModuleNotFoundError");
    EXPECT_EQ(error, "No module named 'strategies." + std::string(r.id) + "'");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    // The whole line is compared, so the reason in the table must be the complete text and not
    // just a part of it.
    EXPECT_EQ(warnings[0], "Skipping strategy module " + bad.string() + ": " + r.says);
    // Uses the same registry right after the failure, which shows that a refused module does not
    // spoil later loads. The cast also checks that the plugin is a host client.
    auto good = std::dynamic_pointer_cast<PluginHostClient>(reg.instantiate("files_good"));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->plugin_class(), "Planted");
  }
}

// The one writer of a manifest's trust level: only that key changes, the
// others keep their place and text; a manifest it cannot read is left alone.
TEST(ManifestTrustLevel, ReplacesOnlyThatKey) {
  AppDirFixture fx;
  const fs::path dir = fx.app_dir() / "strategies";
  fs::create_directories(dir);
  // The sample tests what a rewrite could disturb: a key after the changed one, a non-ASCII name
  // that must not be escaped, and 2.0, which must not become 2. The file is written back with
  // two-space indentation.
  write_file(dir / "a.manifest.json", R"({"strategy_id": "a", "name": "金", "trust_level": "sandbox", "z": [1, 2.0]})");
  ASSERT_TRUE(set_manifest_trust_level(dir / "a.manifest.json", "paper"));
  EXPECT_EQ(pelmora::testing::read_file(dir / "a.manifest.json"),
            "{\n  \"strategy_id\": \"a\",\n  \"name\": \"金\",\n  \"trust_level\": \"paper\",\n  \"z\": [\n    1,\n    2.0\n  ]\n}");
  // Without an existing trust level the key is added.
  write_file(dir / "b.manifest.json", R"({"strategy_id": "b"})");
  ASSERT_TRUE(set_manifest_trust_level(dir / "b.manifest.json", "canary"));
  EXPECT_EQ(pelmora::testing::read_json_file(dir / "b.manifest.json"), (Json{{"strategy_id", "b"}, {"trust_level", "canary"}}));

  write_file(dir / "list.manifest.json", "[1]");
  write_file(dir / "bad.manifest.json", "{");
  fs::create_symlink(dir / "b.manifest.json", dir / "link.manifest.json");
  // Four ways to be refused: no file, valid JSON that is not an object, broken JSON, and a
  // symbolic link to a good manifest.
  for (const char* name : {"missing.manifest.json", "list.manifest.json", "bad.manifest.json", "link.manifest.json"}) {
    SCOPED_TRACE(name);
    // Looks at the link itself rather than its target, so the same check works for the link and
    // for the missing file, which must not be created.
    const bool existed = fs::exists(fs::symlink_status(dir / name));
    const std::string before = existed ? pelmora::testing::read_file(dir / name) : "";
    EXPECT_FALSE(set_manifest_trust_level(dir / name, "paper"));
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / name)), existed);
    // Reading through the link returns the target's text, so for that row this compares the linked
    // manifest.
    if (existed) EXPECT_EQ(pelmora::testing::read_file(dir / name), before);
  }
  // Still the value set earlier, so the refused call on the link did not write through to its
  // target.
  EXPECT_EQ(pelmora::testing::read_json_file(dir / "b.manifest.json")["trust_level"], "canary");
}

}  // namespace PELMORA_UNITY_ID
