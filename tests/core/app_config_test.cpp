/*
 * Checks how the settings file and the path cache are read, replaced and protected. Each test
 * works in a temporary app folder from AppDirFixture, goes through the load and save calls, then
 * looks at the bytes on disk or the captured log. Together they fix three outcomes for bad
 * settings: damaged JSON is moved aside and read as empty, an unreadable file makes load and save
 * throw, and data that cannot be serialised is logged with the file untouched.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <sys/stat.h>

#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "settings_fixtures.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::LogCapture;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

// Sorted because directory_iterator gives no fixed order, and the caller picks entries by index.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AppConfig, MissingOrBlankGivesEmpty) {
  AppDirFixture fx;
  EXPECT_EQ(load_app_config(), Json::object());
  write_file(fx.app_dir() / "app_config.json", " \n\t ");
  EXPECT_EQ(load_app_config(), Json::object());
  EXPECT_TRUE(fs::exists(fx.app_dir() / "app_config.json"));  // blank is not damage
}

TEST(AppConfig, DamagedFileIsMovedAsideOnceThenWithTimeStamp) {
  AppDirFixture fx;
  ClockGuard clock;
  const fs::path cfg = fx.app_dir() / "app_config.json";
  struct Case {
    const char* text;
    const char* log;
  };
  const Case cases[] = {
      {"{not json", "app_config.json is corrupted and cannot be parsed."},
      {"[1, 2]", "app_config.json is not a JSON object (type=list)."},
      {"\"text\"", "app_config.json is not a JSON object (type=str)."},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    write_file(cfg, c.text);
    EXPECT_EQ(load_app_config(), Json::object()) << c.text;
    EXPECT_FALSE(fs::exists(cfg)) << c.text;
    EXPECT_TRUE(logs.contains(c.log)) << c.text;
    // The stamps count whole seconds, so two files moved aside in the same second would get the
    // same name.
    clock.clock().advance(1.0);
  }
  // The first went to `app_config.corrupted`, the others got time stamps.
  auto names = names_in(fx.app_dir());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "app_config.corrupted");
  EXPECT_EQ(read_file(fx.app_dir() / "app_config.corrupted"), "{not json");
  // The loop moves the clock on after its last case too, so the third file was moved one second
  // before now.
  const std::string stamp = base::fmt_local(base::now() - std::chrono::seconds(1), "%Y%m%d_%H%M%S");
  EXPECT_EQ(read_file(fx.app_dir() / ("app_config.corrupted." + stamp)), "\"text\"");
}

TEST(AppConfig, ByteOrderMarkIsNotDamage) {
  AppDirFixture fx;
  write_file(fx.app_dir() / "app_config.json", "\xEF\xBB\xBF{\"gui_port\": 1}");
  EXPECT_EQ(load_app_config()["gui_port"], 1);
}

TEST(AppConfig, UnreadableFileIsNeverReplaced) {
  AppDirFixture fx;
  const fs::path cfg = fx.app_dir() / "app_config.json";
  // The bytes FF and FE never occur in UTF-8, so this is text that cannot be decoded, as opposed
  // to JSON that cannot be parsed; it must throw, not be moved aside.
  const std::string undecodable = "{\"name\": \"\xFF\xFE\", \"keep\": 1}";
  struct Case {
    const char* what;
    fs::perms mode;
  } cases[] = {{"not UTF-8", fs::perms::owner_read | fs::perms::owner_write}, {"no access", fs::perms::none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(cfg, undecodable);
    fs::permissions(cfg, c.mode, fs::perm_options::replace);
    if (c.mode == fs::perms::none && ::access(cfg.c_str(), R_OK) == 0) continue;  // privileged user reads anyway
    EXPECT_THROW(load_app_config(), std::runtime_error);
    try {
      save_app_config({{"gui_port", 18791}});
      FAIL() << "the save went ahead";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "save_app_config failed for " + cfg.string());
    }
    // Access must come back first, or the mode-none case could not read the file to compare it.
    fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    EXPECT_EQ(read_file(cfg), undecodable);  // the settings are all still there
    EXPECT_FALSE(fs::exists(fx.app_dir() / "app_config.json.bak"));
  }
}

TEST(AppConfig, SavingOneKeyKeepsTheOthersAndLeavesABackup) {
  AppDirFixture fx;
  const fs::path cfg = fx.app_dir() / "app_config.json";
  const std::string before = "{\n  \"mt5_data_dir\": \"C:/x\",\n  \"gui_port\": 18790,\n  \"名字\": \"黄金\"\n}";
  write_file(cfg, before);
  // Merges one key into the file: key order, two-space indent and the unescaped Chinese text all
  // survive, and the backup gets the earlier bytes unchanged.
  save_app_config({{"gui_port", 18791}});
  EXPECT_EQ(read_file(cfg), "{\n  \"mt5_data_dir\": \"C:/x\",\n  \"gui_port\": 18791,\n  \"名字\": \"黄金\"\n}");
  EXPECT_EQ(read_file(fx.app_dir() / "app_config.json.bak"), before);
  save_app_config({{"weekend_guard", true}});
  EXPECT_EQ(read_json_file(cfg)["weekend_guard"], true);
  // The backup follows the last save: it now holds the result of the first one, 18791, not the
  // original 18790.
  EXPECT_EQ(read_json_file(fx.app_dir() / "app_config.json.bak")["gui_port"], 18791);
}

TEST(AppConfig, UnserialisableDataWritesNothing) {
  AppDirFixture fx;
  const fs::path cfg = fx.app_dir() / "app_config.json";
  write_file(cfg, R"({"gui_port": 1})");
  LogCapture logs;
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it, so serialising fails. The call
  // returns without throwing; only the log tells.
  save_app_config({{"bad", std::string("\xC3\x28")}});
  EXPECT_EQ(read_file(cfg), R"({"gui_port": 1})");
  EXPECT_FALSE(fs::exists(fx.app_dir() / "app_config.json.bak"));
  EXPECT_TRUE(logs.contains("save_app_config: data cannot be serialized to JSON"));
}

TEST(AppConfig, FailedFinalWriteRaisesWithThePath) {
  AppDirFixture fx;
  ClockGuard clock;  // the writer's retry pauses
  const std::string refused = "save_app_config failed for " + (fx.app_dir() / "app_config.json").string();
  {
    // Every replacement of the file refused.
    base::set_atomic_rename_hook([](const fs::path&, const fs::path&) { return EACCES; });
    LogCapture logs;
    try {
      save_app_config({{"gui_port", 1}});
      // ADD_FAILURE lets the test run on to the line that removes the hook; FAIL would return here
      // and leave later tests with refused renames.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
    base::set_atomic_rename_hook(nullptr);
    EXPECT_TRUE(logs.contains("save app config: atomic write failed for"));
    EXPECT_FALSE(fs::exists(fx.app_dir() / "app_config.json"));
  }
  // A folder where the file belongs is no settings file: refused before any
  // write, with the same message.
  fs::create_directories(fx.app_dir() / "app_config.json");
  LogCapture logs;
  try {
    save_app_config({{"gui_port", 1}});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), refused);
  }
  // The message shows that the save stopped at reading, ahead of the write step that failed above.
  EXPECT_TRUE(logs.contains("save_app_config: cannot read the current settings"));
}

TEST(PathCache, RoundTripAndToleratesDamage) {
  AppDirFixture fx;
  EXPECT_EQ(_load_path_cache(), Json::object());
  _save_path_cache({{"mt5_data_dir", "/x"}});
  EXPECT_EQ(_path_cache_path(), fx.app_dir() / "config" / "path_cache.json");
  EXPECT_EQ(_load_path_cache()["mt5_data_dir"], "/x");
  // Valid JSON of the wrong type and broken JSON both read as an empty object.
  for (const char* text : {"[1]", "{bad", "\"s\""}) {
    write_file(_path_cache_path(), text);
    EXPECT_EQ(_load_path_cache(), Json::object()) << text;
  }
}
}  // namespace PELMORA_UNITY_ID
