/*
 * Checks which folder the program takes for its data and what it puts there at a start. The folder
 * comes from environment overrides, the run kind and the platform; get_app_dir then seeds,
 * upgrades and cleans it and caches the answer, so tests call reset_app_dir_cache to play the next
 * start. The upgrade tests write shipped files under resources and user files in the app folder,
 * start, and compare the outcome. Tests without the fixture cover rules on their own: finding a
 * managed release root, spotting stale temporary names and merging shipped with existing settings.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/app_paths.hpp"
#include "base/file_memo.hpp"
#include "core/app_seed.hpp"
#include "base/json.hpp"
#include "settings_fixtures.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
using pelmora::testing::LogCapture;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

// RunEnvTest supplies the temporary install, resources, source, home and appdata folders and the
// environment setter. A test that calls neither use_installed nor use_development runs as a
// development run, as DevelopmentRunUsesTheCodeFolder shows.
class AppFolders : public pelmora::testing::RunEnvTest {};

// ---- environment overrides -------------------------------------------------

// A new override folder trades like the installed build's own first run: it
// is seeded from the installation. A folder already in use gets what it
// lacks and keeps every file it holds.
TEST_F(AppFolders, AnAppDirOverrideGetsWhatItLacksAndKeepsWhatItHolds) {
  make_resources(resources);
  use_installed(Platform::Linux);
  const fs::path fresh = tmp / "fresh" / "nested";
  // The blanks around the path must be trimmed, and the missing parent folder created as well.
  env.set("PELMORA_APP_DIR", "  " + fresh.string() + "  ");
  ASSERT_FALSE(fs::exists(fresh));
  EXPECT_EQ(get_app_dir(), fresh);
  EXPECT_EQ(get_storage_root(), fresh);
  EXPECT_EQ(get_logs_dir(), fresh / "logs");
  EXPECT_EQ(get_app_config_path(), fresh / "app_config.json");
  EXPECT_EQ(read_file(fresh / "VERSION"), "2.0.0\n");
  EXPECT_TRUE(fs::exists(fresh / "app_config.json"));
  EXPECT_TRUE(fs::exists(fresh / "config/risk_governor_rules.json"));
  EXPECT_TRUE(fs::is_directory(fresh / "memory/trades"));
  EXPECT_FALSE(fs::exists(install / "PelmoraData"));

  // A folder given its settings before the first start is still seeded
  // (the strategies and rules it trades with); the user's settings stay.
  const fs::path given = tmp / "given";
  // app_config.json alone does not mark a folder as used: VERSION and the rules still arrive, as
  // in an empty one.
  write_file(given / "app_config.json", R"({"mt5_data_dir": "/x"})");
  env.set("PELMORA_APP_DIR", given.string());
  reset_app_dir_cache();
  EXPECT_EQ(get_app_dir(), given);
  EXPECT_EQ(read_json_file(given / "app_config.json"), (Json{{"mt5_data_dir", "/x"}}));
  EXPECT_EQ(read_file(given / "VERSION"), "2.0.0\n");
  EXPECT_TRUE(fs::exists(given / "config/risk_governor_rules.json"));

  // A folder in use: the missing settings files arrive, the ones it holds
  // stay as they are (no merge), and nothing else is added.
  const fs::path used = tmp / "used";
  write_file(used / "app_config.json", R"({"mt5_data_dir": "/x"})");
  write_file(used / "VERSION", "1.0.0\n");
  // An installed later start would merge the shipped rules into this file; a named folder keeps
  // its 5.
  write_file(used / "config/risk_governor_rules.json", R"({"max_positions_per_strategy": 5})");
  // Added to the shipped files only now and missing from the used folder, so its arrival shows the
  // gap being filled.
  write_file(resources / "config/strategy_rules_v3.json", R"({"rules": []})");
  env.set("PELMORA_APP_DIR", used.string());
  reset_app_dir_cache();
  EXPECT_EQ(get_app_dir(), used);
  EXPECT_EQ(read_json_file(used / "app_config.json"), (Json{{"mt5_data_dir", "/x"}}));
  EXPECT_EQ(read_file(used / "VERSION"), "1.0.0\n");
  EXPECT_EQ(read_json_file(used / "config/risk_governor_rules.json"), (Json{{"max_positions_per_strategy", 5}}));
  EXPECT_EQ(read_json_file(used / "config/strategy_rules_v3.json"), (Json{{"rules", Json::array()}}));
  // Unlike at a first start, the shipped data file and the memory tree stay out.
  EXPECT_FALSE(fs::exists(used / "data/seed.json"));
  EXPECT_FALSE(fs::exists(used / "memory"));
  const auto seeded = fs::directory_iterator(used / "config");
  EXPECT_TRUE(std::none_of(fs::begin(seeded), fs::end(seeded),
                           [](const fs::directory_entry& e) { return e.path().extension() == ".tmp"; }))
      << "no temporary copy left";

  // A development run never seeds: its code folder is no installation.
  const fs::path dev = tmp / "dev";
  use_development();
  env.set("PELMORA_APP_DIR", dev.string());
  reset_app_dir_cache();
  EXPECT_EQ(get_app_dir(), dev);
  EXPECT_FALSE(fs::exists(dev / "config"));
}

// A look at where the folder is creates, seeds and remembers nothing.
TEST_F(AppFolders, TheFolderCanBeLocatedWithoutSettingItUp) {
  make_resources(resources);
  use_installed(Platform::Linux);
  EXPECT_EQ(app_dir_location(), install / "PelmoraData");
  EXPECT_FALSE(fs::exists(install / "PelmoraData"));
  const fs::path fresh = tmp / "fresh";
  // No cache reset before the next look: the new override counts at once, which shows that the
  // first look stored nothing.
  env.set("PELMORA_APP_DIR", fresh.string());
  EXPECT_EQ(app_dir_location(), fresh);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(get_app_dir(), fresh);  // the real look-up still sets it up
  EXPECT_TRUE(fs::exists(fresh / "app_config.json"));
  use_development();
  env.unset("PELMORA_APP_DIR");
  reset_app_dir_cache();
  EXPECT_EQ(app_dir_location(), source);
}

// An override of blanks only counts as unset, so the next variable, PELMORA_STORAGE_ROOT, decides
// for both folders.
TEST_F(AppFolders, BlankAppDirFallsToStorageRoot) {
  const fs::path root = tmp / "storage";
  env.set("PELMORA_APP_DIR", "   ").set("PELMORA_STORAGE_ROOT", root.string());
  EXPECT_EQ(get_app_dir(), root);
  EXPECT_EQ(get_storage_root(), root);
  EXPECT_EQ(get_data_dir(), root / "data");
  EXPECT_TRUE(fs::is_directory(root / "data"));
}

TEST_F(AppFolders, TildeNamesTheHomeFolderAndLinksAreResolved) {
  env.set("PELMORA_APP_DIR", "~/pm");
  // canonical on the expected side as well, since the temporary home may itself lie behind a link
  // and the result comes back resolved.
  EXPECT_EQ(get_app_dir(), fs::canonical(home) / "pm");
  reset_app_dir_cache();
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  env.set("PELMORA_APP_DIR", (tmp / "link").string());
  EXPECT_EQ(get_app_dir(), fs::canonical(tmp / "real"));
}

// Until the cache is reset the two can disagree: after the change to two, get_app_dir still says
// one while get_storage_root already reads two.
TEST_F(AppFolders, AppDirIsCachedStorageRootIsNot) {
  env.set("PELMORA_APP_DIR", (tmp / "one").string());
  EXPECT_EQ(get_app_dir(), tmp / "one");
  env.set("PELMORA_APP_DIR", (tmp / "two").string());
  EXPECT_EQ(get_app_dir(), tmp / "one");
  EXPECT_EQ(get_storage_root(), tmp / "two");
  reset_app_dir_cache();
  EXPECT_EQ(get_app_dir(), tmp / "two");
}

// The storage folders are made at every call; within one cycle (a file look
// scope) at its first call only, and a folder removed meanwhile is made again
// by the next cycle, so writes there never fail for good.
TEST_F(AppFolders, StorageFoldersRemovedAreMadeAgainByTheNextCycle) {
  env.set("PELMORA_APP_DIR", (tmp / "root").string());
  for (auto* folder : {&get_logs_dir, &get_data_dir, &get_config_dir}) {
    const fs::path dir = folder();
    SCOPED_TRACE(dir.string());
    ASSERT_TRUE(fs::is_directory(dir));
    fs::remove_all(dir);
    EXPECT_EQ(folder(), dir);
    EXPECT_TRUE(fs::is_directory(dir));  // outside a cycle: made at every call
    {
      const base::FileLookScope cycle;
      EXPECT_EQ(folder(), dir);
      // Removed after the cycle's first call, so the next call may skip the creation; only the
      // returned path is checked here.
      fs::remove_all(dir);
      EXPECT_EQ(folder(), dir);
    }
    {
      // The block above had to end first: its scope object closes the cycle, and the folder
      // removed there is what this one must bring back.
      const base::FileLookScope next_cycle;
      EXPECT_EQ(folder(), dir);
      EXPECT_TRUE(fs::is_directory(dir));
    }
  }
}

// ---- run kinds and platforms -----------------------------------------------

TEST_F(AppFolders, DevelopmentRunUsesTheCodeFolder) {
  EXPECT_EQ(get_app_dir(), source);
  EXPECT_TRUE(fs::is_directory(source));
  EXPECT_EQ(get_storage_root(), source);
  EXPECT_EQ(code_root(), source);
  EXPECT_EQ(frozen_path::app_root(), source);
  EXPECT_FALSE(fs::exists(source / "memory"));  // no runtime tree in a development run
}

// The tools' and modules' folders are the daemon's: PelmoraData beside the
// executable, or the override when one is set; never a second folder under
// the home folder.
TEST_F(AppFolders, InstalledOnLinuxUsesPelmoraDataForEveryFolder) {
  make_resources(resources);
  use_installed(Platform::Linux);
  const fs::path app = install / "PelmoraData";
  EXPECT_EQ(get_app_dir(), app);
  EXPECT_EQ(get_storage_root(), app);
  // Shipped files stay in resources while the data goes under PelmoraData, so code_root and the
  // app folder differ, unlike in a development run.
  EXPECT_EQ(code_root(), resources);
  EXPECT_EQ(frozen_path::app_root(), app);
  EXPECT_EQ(frozen_path::log_dir(), app / "logs");
  for (const char* sub : {"logs", "data", "config"}) EXPECT_TRUE(fs::is_directory(app / sub)) << sub;
  EXPECT_FALSE(fs::exists(home / "Pelmora"));
  const fs::path chosen = tmp / "chosen";
  env.set("PELMORA_APP_DIR", chosen.string());
  reset_app_dir_cache();
  EXPECT_EQ(frozen_path::app_root(), chosen);
  EXPECT_EQ(frozen_path::data_dir(), chosen / "data");
}

// PelmoraData given its settings before the first start is still seeded, the
// settings kept.
TEST_F(AppFolders, InstalledFolderGivenItsSettingsFirstIsSeeded) {
  make_resources(resources);
  use_installed(Platform::Linux);
  const fs::path app = install / "PelmoraData";
  // Writing this creates PelmoraData before the program does, so the mere existence of the folder
  // cannot be what marks a first start as done.
  write_file(app / "app_config.json", R"({"mt5_data_dir": "/x"})");
  EXPECT_EQ(get_app_dir(), app);
  EXPECT_EQ(read_json_file(app / "app_config.json"), (Json{{"mt5_data_dir", "/x"}}));
  EXPECT_TRUE(fs::exists(app / "config/risk_governor_rules.json"));
  EXPECT_EQ(read_file(app / "VERSION"), "2.0.0\n");
}

TEST_F(AppFolders, InstalledOnWindowsUsesAppDataOrHome) {
  use_installed(Platform::Windows);
  EXPECT_EQ(get_app_dir(), appdata / "Pelmora");
  EXPECT_EQ(frozen_path::app_root(), appdata / "Pelmora");
  // With APPDATA gone the folder moves under the home folder. The environment change alone is not
  // enough, as the earlier answer is cached.
  env.unset("APPDATA");
  use_installed(Platform::Windows);  // forgets both caches
  EXPECT_EQ(get_app_dir(), home / "Pelmora");
  EXPECT_EQ(frozen_path::config_dir(), home / "Pelmora" / "config");
}

// The per-user folder never falls back to the working folder.
TEST_F(AppFolders, WindowsUserRootIsAppDataElseHome) {
  // Reads APPDATA at each call and needs no Windows run: no cache is reset between the changes. A
  // blank value counts as missing.
  EXPECT_EQ(windows_user_root(), appdata / "Pelmora");
  env.set("APPDATA", "  ");
  EXPECT_EQ(windows_user_root(), home / "Pelmora");
  env.unset("APPDATA");
  EXPECT_EQ(windows_user_root(), home / "Pelmora");
}

TEST_F(AppFolders, ManagedReleaseMovesOnlyTheStorageRoot) {
  const fs::path p = tmp / "P";
  const fs::path release = p / "managed_app" / "releases" / "1.4.2";
  fs::create_directories(release / "resources");
  // The release folder lies two levels below managed_app, so the storage root becomes the folder
  // that holds managed_app. Logs and settings go there, while get_app_dir keeps to the APPDATA
  // folder.
  use_installed(Platform::Windows, release);
  EXPECT_EQ(get_logs_dir(), p / "logs");
  EXPECT_EQ(get_app_config_path(), p / "app_config.json");
  EXPECT_EQ(get_app_dir(), appdata / "Pelmora");
  EXPECT_EQ(frozen_path::app_root(), p);  // the tools follow the daemon's logs
}

TEST(ManagedRelease, NearestRootBelowReleases) {
  struct Case {
    const char* code;
    const char* want;  // "" = none
  };
  // The search climbs from the given path to the closest releases folder that sits directly in
  // managed_app, and returns managed_app's parent. With two such pairs the inner one wins:
  // /a/managed_app/releases/x/b, not /a. A path that ends at releases names no release and gives
  // nothing, and a differing folder name on either level gives nothing as well.
  const Case cases[] = {
      {"/srv/P/managed_app/releases/1.0/resources", "/srv/P"},
      {"/srv/P/managed_app/releases/1.0", "/srv/P"},
      {"/srv/P/managed_app/releases", ""},
      {"/a/managed_app/releases/x/b/managed_app/releases/y", "/a/managed_app/releases/x/b"},
      {"/srv/P/managed/releases/1.0", ""},
      {"/srv/P/managed_app/release/1.0", ""},
  };
  for (const auto& c : cases) {
    auto got = managed_release_root(c.code);
    if (*c.want == 0) EXPECT_FALSE(got) << c.code;
    else EXPECT_EQ(got.value_or(""), fs::path(c.want)) << c.code;
  }
}

// ---- first start and later starts ------------------------------------------

TEST_F(AppFolders, FirstStartCopiesTemplatesAndCreatesTheTree) {
  make_resources(resources);
  write_file(resources / "config/personas/analyst.json", "{}");
  use_installed(Platform::Linux);
  // This one call does the seeding: it copies the templates, nested folders included, and makes
  // the tree checked below.
  const fs::path app = get_app_dir();
  EXPECT_EQ(read_file(app / "VERSION"), "2.0.0\n");
  EXPECT_EQ(read_json_file(app / "app_config.json")["gui_port"], 18790);
  EXPECT_TRUE(fs::exists(app / "config/personas/analyst.json"));
  EXPECT_TRUE(fs::exists(app / "tenants/default/ops/runtime_state.json"));
  for (const char* d : {"logs", "data/bridge/archive", "data/inbox", "data/outbox", "data/auth", "data/compliance",
                        "data/learning", "data/bars_cache", "memory/trades", "memory/strategies", "memory/patterns",
                        "memory/lessons", "memory/daily", "memory/weekly", "memory/regimes", "memory/agents"})
    EXPECT_TRUE(fs::is_directory(app / d)) << d;
}

TEST_F(AppFolders, LaterStartRefreshesVersionAndMergesConfig) {
  make_resources(resources);
  use_installed(Platform::Linux);
  const fs::path app = get_app_dir();

  // The user changes things; a new release arrives.
  write_file(app / "app_config.json", R"({"gui_port": 18791})");
  // The shipped limit of 2 beats the user's 5 because the smaller positive limit wins; user_key
  // stays and new_rule comes in.
  write_file(app / "config/risk_governor_rules.json", R"({"max_positions_per_strategy": 5, "user_key": true})");
  write_file(app / "config/plain.json", "[1]");
  write_file(app / "data/seed.json", R"({"mine": 1})");
  write_file(resources / "VERSION", "2.1.0\n");
  write_file(resources / "config/risk_governor_rules.json",
             R"({"max_positions_per_strategy": 2, "new_rule": "on"})");
  write_file(resources / "config/plain.json", R"({"a": 1})");
  write_file(resources / "config/brand_new.json", R"({"b": 2})");
  write_file(resources / "config/readme.txt", "skip me");
  // Same name on both sides: data files are not merged, so the user's content stays whole, while
  // the missing extra.json is copied with its subfolder.
  write_file(resources / "data/seed.json", R"({"theirs": 1})");
  write_file(resources / "data/more/extra.json", "{}");

  reset_app_dir_cache();
  ASSERT_EQ(get_app_dir(), app);
  EXPECT_EQ(read_file(app / "VERSION"), "2.1.0\n");
  EXPECT_EQ(read_json_file(app / "app_config.json")["gui_port"], 18791);
  Json rules = read_json_file(app / "config/risk_governor_rules.json");
  EXPECT_EQ(rules, Json::parse(R"({"max_positions_per_strategy": 2, "new_rule": "on", "user_key": true})"));
  EXPECT_EQ(read_file(app / "config/plain.json"), "[1]");  // not an object: left alone
  EXPECT_TRUE(fs::exists(app / "config/brand_new.json"));
  EXPECT_FALSE(fs::exists(app / "config/readme.txt"));
  EXPECT_EQ(read_json_file(app / "data/seed.json"), Json::parse(R"({"mine": 1})"));
  EXPECT_TRUE(fs::exists(app / "data/more/extra.json"));
}

TEST_F(AppFolders, LaterStartSeedsMissingSettingsAndNewFolders) {
  make_resources(resources);
  use_installed(Platform::Linux);
  const fs::path app = get_app_dir();
  // The rest of the folder stays, so this is a later start with one settings file missing, not a
  // first start.
  fs::remove(app / "app_config.json");
  write_file(resources / "config/personas/a.json", R"({"p": 1})");
  reset_app_dir_cache();
  get_app_dir();
  EXPECT_TRUE(fs::exists(app / "app_config.json"));
  EXPECT_TRUE(fs::exists(app / "config/personas/a.json"));

  // An existing folder gets only its missing top-level `.json` files.
  write_file(app / "config/personas/a.json", R"({"p": "mine"})");
  // The personas folder exists by now, so it is filled file by file: b.json arrives, the text file
  // and the deeper folder do not.
  write_file(resources / "config/personas/b.json", "{}");
  write_file(resources / "config/personas/notes.txt", "x");
  write_file(resources / "config/personas/deeper/c.json", "{}");
  // This folder is new to the app folder like personas was, but a name with a leading dot keeps it
  // out.
  write_file(resources / "config/.hidden/d.json", "{}");
  LogCapture logs;
  reset_app_dir_cache();
  get_app_dir();
  EXPECT_EQ(read_json_file(app / "config/personas/a.json")["p"], "mine");
  EXPECT_TRUE(fs::exists(app / "config/personas/b.json"));
  EXPECT_FALSE(fs::exists(app / "config/personas/notes.txt"));
  EXPECT_FALSE(fs::exists(app / "config/personas/deeper"));
  EXPECT_FALSE(fs::exists(app / "config/.hidden"));
  EXPECT_TRUE(logs.contains("Config upgrade: copied new persona"));
}

// The shipped unified strategy state never stands in for the migration that
// builds it from the older strategy files a folder holds: whichever road
// seeds the folder (a named folder in use, an installed later start), it is
// left out while any older file is there, and seeded where none is.
TEST_F(AppFolders, TheUnifiedStrategyStateIsLeftToTheMigrationOfOlderFiles) {
  make_resources(resources);
  write_file(resources / "config/unified_strategy_state.json", R"({"schema_version": 2})");
  write_file(resources / "config/strategy_rules_v3.json", R"({"rules": []})");
  use_installed(Platform::Linux);
  const fs::path installed = get_app_dir();
  ASSERT_TRUE(fs::exists(installed / "config/unified_strategy_state.json")) << "a first start seeds it";

  struct Case {
    const char* older;  // an older strategy file in the folder, or none
    bool named;         // a named folder in use, else the installed folder's later start
    bool seeded;
  } cases[] = {
      {"active_instances.json", true, false},     {"strategy_market_state.json", true, false},
      {"strategy_custom_state.json", true, false}, {nullptr, true, true},
      {"active_instances.json", false, false},     {"strategy_market_state.json", false, false},
      {nullptr, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.older ? c.older : "no older file") + (c.named ? ", named folder" : ", installed"));
    fs::path app = installed;
    if (c.named) {
      app = tmp / ("named_" + std::to_string(n++));
      // This one file makes the folder count as in use, so missing settings arrive but no first
      // start runs.
      write_file(app / "config/risk_governor_rules.json", "{}");
      env.set("PELMORA_APP_DIR", app.string());
    } else {
      env.unset("PELMORA_APP_DIR");
      // The installed cases share one folder. Both the state seeded by the first start and the
      // older files left by the case before must go, or the last case would still find
      // strategy_market_state.json and not be seeded.
      fs::remove(app / "config/unified_strategy_state.json");
      for (const char* f : {"active_instances.json", "strategy_market_state.json", "strategy_custom_state.json"})
        fs::remove(app / "config" / f);
    }
    // The list inside is empty: the file's presence is enough to hold the state back, whatever it
    // contains.
    if (c.older) write_file(app / "config" / c.older, R"({"instances": []})");
    reset_app_dir_cache();
    ASSERT_EQ(get_app_dir(), app);
    EXPECT_EQ(fs::exists(app / "config/unified_strategy_state.json"), c.seeded);
    EXPECT_TRUE(fs::exists(app / "config/strategy_rules_v3.json")) << "the other settings still arrive";
  }
}

TEST_F(AppFolders, DamagedConfigFileIsLeftAloneAndLogged) {
  make_resources(resources);
  use_installed(Platform::Linux);
  const fs::path app = get_app_dir();
  // Not parseable, so the merge fails for this file. The user's text must stay byte for byte, and
  // the log tells of the failure.
  write_file(app / "config/risk_governor_rules.json", "{broken");
  LogCapture logs;
  reset_app_dir_cache();
  get_app_dir();
  EXPECT_EQ(read_file(app / "config/risk_governor_rules.json"), "{broken");
  EXPECT_TRUE(logs.contains("Config upgrade merge failed for"));
}

TEST_F(AppFolders, UnwritableConfigFolderSkipsTheUpgrade) {
  make_resources(resources);
  use_installed(Platform::Linux);
  const fs::path app = get_app_dir();
  // A plain file in place of the folder blocks writing for a privileged user too, which permission
  // bits would not.
  fs::remove_all(app / "config");
  write_file(app / "config", "not a folder");
  write_file(resources / "VERSION", "3.0.0\n");
  LogCapture logs;
  reset_app_dir_cache();
  EXPECT_EQ(get_app_dir(), app);  // the start goes on
  EXPECT_TRUE(logs.contains("Config upgrade skipped: runtime config dir is not writable: " + (app / "config").string()));
  // VERSION is refreshed even though the config step was skipped, since it lies outside config.
  EXPECT_EQ(read_file(app / "VERSION"), "3.0.0\n");
}

// ---- stale temporary files -------------------------------------------------

TEST(StaleTemp, NamePatterns) {
  struct Case {
    const char* name;
    bool stale;
  };
  // Three name forms count as stale: something before .tmp; a known settings prefix such as
  // app_config_ with text before .json; and a name holding .json_ with text on both sides before
  // the final .json. Case does not matter for the first two. An empty part rules a name out, so
  // app_config_.json, state.json_.json and .json_x.json stay, as do the .bak names.
  const Case cases[] = {
      {"x.tmp", true},
      {"state.json.a1b2.123.456.TMP", true},
      {".tmp", false},
      {"app_config_x.json", true},
      {"APP_CONFIG_backup.JSON", true},
      {"path_cache_1.json", true},
      {"llm_providers_old.json", true},
      {"openclaw_2.json", true},
      {"app_config_.json", false},
      {"app_config.json", false},
      {"app_config.json.bak", false},
      {"app_config_x.json.bak", false},
      {"state.json_abc.json", true},
      {"state.json_.json", false},
      {".json_x.json", false},
      {"notes.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stale_temp_name(c.name), c.stale) << c.name;
}

TEST_F(AppFolders, AtMostTwoHundredTemporariesPerStart) {
  make_resources(resources);
  use_installed(Platform::Linux);
  const fs::path app = get_app_dir();
  // With the two stale names below this makes 252 candidates. The limit of 200 leaves 52 for the
  // next start; the .bak file is not one of them.
  for (int i = 0; i < 250; ++i) write_file(app / "data" / ("f" + std::to_string(i) + ".tmp"), "");
  write_file(app / "config/app_config_x.json", "{}");
  write_file(app / "app_config.json.bak", "{}");
  write_file(app / "logs/deep/trade.json_1.json", "{}");

  EXPECT_EQ(_cleanup_stale_json_temp_files(app), 200);
  // `config` comes first, so its file went in this round.
  EXPECT_FALSE(fs::exists(app / "config/app_config_x.json"));
  EXPECT_TRUE(fs::exists(app / "app_config.json"));
  EXPECT_TRUE(fs::exists(app / "app_config.json.bak"));

  reset_app_dir_cache();
  get_app_dir();  // the next start takes the rest
  int left = 0;
  for (auto& e : fs::recursive_directory_iterator(app))
    if (e.is_regular_file() && is_stale_temp_name(e.path().filename().string())) ++left;
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(fs::exists(app / "data/seed.json"));
}

// ---- upgrade merge rule ----------------------------------------------------

TEST(MergeRuntimeConfig, RiskGovernorKeepsTheSmallerPositiveLimit) {
  struct Case {
    const char* installed;
    const char* existing;
    const char* want;
  };
  // The smaller limit wins when both are positive; a lone positive one wins over zero, non-numeric
  // text or a missing key; with none, the existing value stays, as the -1 shows. Numbers in text
  // are read and fractions cut: 6 against "4.9" gives 4. Keys without a limit rule keep the user's
  // value.
  const Case cases[] = {
      {R"({"max_positions_per_strategy": 2})", R"({"max_positions_per_strategy": 5})",
       R"({"max_positions_per_strategy": 2})"},
      {R"({"max_positions_per_strategy": 2})", R"({"max_positions_per_strategy": 0})",
       R"({"max_positions_per_strategy": 2})"},
      {R"({"max_positions_per_strategy": 2})", R"({})", R"({"max_positions_per_strategy": 2})"},
      {R"({"max_positions_per_strategy": 0})", R"({"max_positions_per_strategy": 5})",
       R"({"max_positions_per_strategy": 5})"},
      {R"({"max_same_side_per_strategy": "3"})", R"({"max_same_side_per_strategy": 4.9})",
       R"({"max_same_side_per_strategy": 3})"},
      {R"({"max_same_side_per_strategy": 6})", R"({"max_same_side_per_strategy": "4.9"})",
       R"({"max_same_side_per_strategy": 4})"},
      {R"({"max_same_side_per_strategy": 2})", R"({"max_same_side_per_strategy": "many"})",
       R"({"max_same_side_per_strategy": 2})"},
      {R"({"max_same_side_per_strategy": "x"})", R"({"max_same_side_per_strategy": -1})",
       R"({"max_same_side_per_strategy": -1})"},
      {R"({"max_positions_per_strategy": 2, "new_key": 1, "kept": "inst"})",
       R"({"kept": "user", "max_positions_per_strategy": 5, "own": true})",
       R"({"max_positions_per_strategy": 2, "new_key": 1, "kept": "user", "own": true})"},
  };
  for (const auto& c : cases) {
    Json got = _merge_runtime_config_dicts("risk_governor_rules.json", Json::parse(c.installed),
                                           Json::parse(c.existing));
    // Comparing the text also fixes the key order, shipped keys first and the user's own last, and
    // that a cut limit is written as 4, not 4.0.
    EXPECT_EQ(got.dump(), Json::parse(c.want).dump()) << c.installed << " + " << c.existing;
  }
  // Other files take the plain rule: the existing value wins.
  Json plain = _merge_runtime_config_dicts("other.json", Json::parse(R"({"max_positions_per_strategy": 2})"),
                                           Json::parse(R"({"max_positions_per_strategy": 5})"));
  EXPECT_EQ(plain["max_positions_per_strategy"], 5);
}

TEST(MergeRuntimeConfig, ProvidersMergeOneLevelUserRecordWholeWins) {
  Json installed = Json::parse(R"({"providers": {
      "openai": {"baseUrl": "https://new", "api": "openai", "models": ["m2"]},
      "deepseek": {"baseUrl": "https://ds", "apiKey": ""}}, "version": 2})");
  Json existing = Json::parse(R"({"providers": {
      "openai": {"baseUrl": "https://old", "apiKey": "sk-user"},
      "custom": {"baseUrl": "http://local"}}, "version": 1})");
  // Providers are matched by name: one on a single side is taken over, one on both keeps the
  // user's record whole. So openai keeps its old baseUrl and does not gain the shipped api and
  // models. Outside the map the existing value wins, hence version 1.
  Json got = _merge_runtime_config_dicts("llm_providers.json", installed, existing);
  EXPECT_EQ(got["providers"]["openai"], existing["providers"]["openai"]);  // no deeper merge
  EXPECT_EQ(got["providers"]["deepseek"], installed["providers"]["deepseek"]);
  EXPECT_EQ(got["providers"]["custom"], existing["providers"]["custom"]);
  EXPECT_EQ(got["version"], 1);
  // A file of another name replaces the whole map.
  Json other = _merge_runtime_config_dicts("x.json", installed, existing);
  // Under the plain rule the whole providers value is one entry, so the user's map wins and
  // deepseek does not appear.
  EXPECT_FALSE(other["providers"].contains("deepseek"));
}
}  // namespace PELMORA_UNITY_ID
