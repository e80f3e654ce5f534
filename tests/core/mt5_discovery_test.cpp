/*
 * Runs the terminal folder lookup, the LLM config folder lookup and the saving of provider keys
 * against a temporary folder tree instead of the real machine. The fixture points the app folder,
 * process list, mount root and drive roots into that tree through an environment variable and
 * DiscoveryHooks, and counts how often processes and drives are asked for. A test builds folders,
 * perhaps writes settings or the path cache, then calls the lookup and compares the path, the scan
 * result or the cached entry. The hooks are global, so they are installed in SetUp, applied again
 * after a test changes them, and cleared in TearDown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/mt5_discovery.hpp"
#include "core/provider_keys.hpp"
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

// A registry holding the terminals a test gives it.
class FakeRegistry : public RegistryReader {
 public:
  std::map<std::string, std::vector<std::string>> keys;            // "<hive>|<key>" -> subkeys
  std::map<std::string, std::string> data_folders;                 // "<hive>|<key>\<sub>" -> DataFolder
  // The hive is part of the id, so the same key path under the two hives stays two separate
  // entries.
  static std::string id(RegistryHive h, const std::string& k) {
    return (h == RegistryHive::local_machine ? "HKLM|" : "HKCU|") + k;
  }
  std::optional<std::vector<std::string>> subkeys(RegistryHive h, const std::string& key) override {
    auto it = keys.find(id(h, key));
    // A key that is not there answers nullopt, which differs from a key that exists with an empty
    // list of subkeys.
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> text_value(RegistryHive h, const std::string& key, const std::string& name) override {
    // Other value names look absent, so a lookup that asks for the wrong name finds nothing.
    if (name != "DataFolder") return std::nullopt;
    auto it = data_folders.find(id(h, key));
    if (it == data_folders.end()) return std::nullopt;
    return it->second;
  }
};

class Mt5Discovery : public pelmora::testing::RunEnvTest {
 protected:
  void SetUp() override {
    RunEnvTest::SetUp();
    app = tmp / "app";
    env.set("PELMORA_APP_DIR", app.string());
    // The app folder may already be remembered from an earlier lookup, so the cache is dropped
    // after the variable is set; otherwise the new folder could go unnoticed.
    reset_app_dir_cache();
    // The lambda reads the member when it is called, so a test can fill the process list after
    // SetUp. The count lets a test prove that no walk took place.
    hooks.processes = [this] {
      ++process_walks;
      return processes;
    };
    hooks.mount_root = tmp / "mnt";
    // Drive C becomes drives/C under the temporary folder. The path is returned whether or not it
    // exists, and each lookup is counted, also for absent drives.
    hooks.drive_root = [this](char letter) {
      ++drive_lookups;
      return tmp / "drives" / std::string(1, letter);
    };
    apply_hooks();
  }
  void TearDown() override {
    // The lambdas hold a pointer to this fixture, so they must be removed before it is destroyed,
    // or a later lookup would call into a dead object.
    set_discovery_hooks(std::nullopt);
    RunEnvTest::TearDown();
  }
  void apply_hooks() { set_discovery_hooks(hooks); }

  // A common files folder; `bridge` adds pelmora/bridge, `live` a status file.
  fs::path files_folder(const fs::path& f, bool bridge, bool live = false) {
    fs::create_directories(f);
    if (bridge) fs::create_directories(f / "pelmora/bridge");
    if (live) write_file(f / "pelmora/bridge/from_ea/terminal_status.json", "{}");
    return f;
  }
  fs::path terminal(const std::string& id) { return appdata / "MetaQuotes/Terminal" / id / "Common/Files"; }
  // Reads as an empty string when nothing has been cached, which is what tests compare with to
  // show that a result was not stored.
  std::string cached_mt5() { return base::json_str(_load_path_cache(), "mt5_data_dir"); }

  fs::path app;
  DiscoveryHooks hooks;
  std::vector<ProcessEntry> processes;
  // Both counters start at zero for each test, because gtest builds a new fixture object every
  // time.
  int process_walks = 0;
  int drive_lookups = 0;
};

TEST_F(Mt5Discovery, LiveBridgeFilesAreAnyOfFour) {
  for (const char* rel : {"terminal_status.json", "from_ea/terminal_status.json", "market_snapshot.json",
                          "from_ea/market_snapshot.json"}) {
    // A fresh folder for each name keeps the file of one round from making the next one succeed.
    pelmora::testing::TempDir d;
    EXPECT_FALSE(_has_live_mt5_bridge_data(d.path()));
    write_file(d / (std::string("pelmora/bridge/") + rel), "{}");
    EXPECT_TRUE(_has_live_mt5_bridge_data(d.path())) << rel;
  }
  EXPECT_FALSE(_has_live_mt5_bridge_data(tmp / "missing"));
}

// The default lies beside the app folder, both directly under the temporary folder. It is returned
// although it does not exist and is not written to the cache, so a later lookup is free to find
// something better.
TEST_F(Mt5Discovery, LinuxWithNothingConfiguredUsesTheFolderBesideTheApp) {
  EXPECT_EQ(get_mt5_dir(), tmp / "bridge" / "Files");
  EXPECT_EQ(process_walks, 0);  // no scan
  EXPECT_EQ(cached_mt5(), "");
}

// Live files count for more than who named the folder: a cached folder with them beats a chosen
// one without. A folder that merely exists is used when no live one is found, a missing one is
// skipped, and the folder beside the app comes last.
TEST_F(Mt5Discovery, UserChoiceCacheAndFallbackOrder) {
  const fs::path user = files_folder(tmp / "user_files", false);
  const fs::path cached = files_folder(tmp / "cached_files", true, true);
  struct Case {
    const char* name;
    std::string user_dir;
    std::string cache_dir;
    fs::path want;
  };
  const Case cases[] = {
      {"cached live wins over user without bridge", user.string(), cached.string(), cached},
      {"user without bridge wins when nothing found", user.string(), "", user},
      {"user folder gone is ignored", (tmp / "gone").string(), "", tmp / "bridge" / "Files"},
      {"cache without live files is a fallback", "", user.string(), user},
  };
  for (const auto& c : cases) {
    // Both entries are written in each round, with an empty string where there is none, so a case
    // does not inherit the choice or the cached folder of the one before.
    save_app_config({{"mt5_data_dir", c.user_dir}});
    _save_path_cache({{"mt5_data_dir", c.cache_dir}});
    EXPECT_EQ(get_mt5_dir(), c.want) << c.name;
  }
  // A user folder with live files ends the lookup before the cache.
  const fs::path user_live = files_folder(tmp / "user_live", true, true);
  save_app_config({{"mt5_data_dir", user_live.string()}});
  _save_path_cache({{"mt5_data_dir", cached.string()}});
  EXPECT_EQ(get_mt5_dir(), user_live);
}

// EA_BRIDGE_FILES_DIR moves every exchange with the advisor: the files folder
// and the bridge folder all readers and writers start from.
TEST_F(Mt5Discovery, BridgeFilesVariableMovesTheOneTerminalFolder) {
  // This folder has live files and is the configured choice, so it is the answer whenever the
  // variable is unset, blank or names a missing folder.
  const fs::path configured = files_folder(tmp / "configured", true, true);
  save_app_config({{"mt5_data_dir", configured.string()}});
  const fs::path other = files_folder(tmp / "other files", false);
  const fs::path named_bridge = files_folder(tmp / "named", true) / "pelmora" / "bridge";
  fs::create_directories(named_bridge / "to_ea");
  const fs::path bare_bridge = tmp / "bare";
  // The from_ea folder marks "bare" as a bridge folder although its name says nothing, so it
  // serves as both files and bridge folder. "other files" has no such subfolder and gets
  // pelmora/bridge appended.
  fs::create_directories(bare_bridge / "from_ea");
  // The folder has to exist, because an override that names a missing folder is ignored and the
  // "~/mt5" case would then fall back to the configured one.
  fs::create_directories(home / "mt5");
  struct Case {
    const char* name;
    std::optional<std::string> value;
    fs::path files, bridge;
  };
  const Case cases[] = {
      {"unset", std::nullopt, configured, configured / "pelmora/bridge"},
      {"a files folder, blanks trimmed", "  " + other.string() + " ", other, other / "pelmora/bridge"},
      {"home folder expanded", std::string("~/mt5"), home / "mt5", home / "mt5/pelmora/bridge"},
      {"its pelmora/bridge folder", named_bridge.string(), tmp / "named", named_bridge},
      {"a bridge folder of another name", bare_bridge.string(), bare_bridge, bare_bridge},
      {"a folder that does not exist", (tmp / "gone").string(), configured, configured / "pelmora/bridge"},
      {"blank", std::string("   "), configured, configured / "pelmora/bridge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) env.set("EA_BRIDGE_FILES_DIR", *c.value);
    else env.unset("EA_BRIDGE_FILES_DIR");
    // Both sides are normalised, so a difference in spelling such as a trailing slash does not
    // fail the case.
    EXPECT_EQ(get_mt5_dir().lexically_normal(), c.files.lexically_normal());
    EXPECT_EQ(terminal_bridge_dir().lexically_normal(), c.bridge.lexically_normal());
  }
  // Both folders in one look give what the two getters give.
  std::vector<std::optional<std::string>> values;
  for (const auto& c : cases) values.push_back(c.value);
  // These add other spellings of the same bridge: a trailing slash, a step up and down again, and
  // the pelmora folder between files and bridge.
  values.push_back(named_bridge.string() + "/");
  values.push_back((named_bridge / ".." / "bridge").string());
  values.push_back((tmp / "named" / "pelmora").string());
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("unset"));
    if (value) env.set("EA_BRIDGE_FILES_DIR", *value);
    else env.unset("EA_BRIDGE_FILES_DIR");
    const auto both = override_bridge_folders();
    // Whether there is an override at all must agree first. Unset, blank and missing values give
    // none, and the loop then moves on before reading the folders.
    ASSERT_EQ(both.has_value(), bridge_files_override().has_value());
    if (!both) continue;
    // Nothing is normalised here, so the combined lookup has to return the same path spelling as
    // the two getters, not just the same place.
    EXPECT_EQ(both->files_dir, get_mt5_dir());
    EXPECT_EQ(both->bridge_dir, terminal_bridge_dir());
  }
}

TEST_F(Mt5Discovery, WindowsTerminalWithBridgeWinsAndIsCached) {
  use_development(Platform::Windows);
  // AAA comes first but has no bridge, so the winner is decided by the bridge folder and not by
  // position.
  files_folder(terminal("AAA"), false);
  const fs::path winner = files_folder(terminal("BBB"), true);
  const fs::path user = files_folder(tmp / "user_files", false);
  save_app_config({{"mt5_data_dir", user.string()}});  // automatic discovery beats it
  EXPECT_EQ(get_mt5_dir(), winner);
  EXPECT_EQ(cached_mt5(), winner.string());
  EXPECT_EQ(base::json_str(load_app_config(), "mt5_data_dir"), user.string());  // settings untouched

  Json scan = _scan_windows_mt5_dirs();
  EXPECT_EQ(scan["Common/Files"], winner.string());
  EXPECT_EQ(scan["bridge_dir"], (winner / "pelmora/bridge").string());
  // Folders without a bridge stay in the list too, in the order they were found, while
  // "Common/Files" names the one with the bridge.
  EXPECT_EQ(scan["instances"], Json::array({terminal("AAA").string(), winner.string()}));
}

// With three bridges present, the first one must be kept: neither the second terminal nor the
// brand folder of the later stage may replace it.
TEST_F(Mt5Discovery, FirstTerminalOfStageOneWinsAmongBridges) {
  use_development(Platform::Windows);
  const fs::path first = files_folder(terminal("A1"), true);
  files_folder(terminal("B2"), true);
  files_folder(appdata / "FTMO Global/x/Common/Files", true);  // stage 2, later
  EXPECT_EQ(get_mt5_dir(), first);
}

// With no bridge anywhere, the shared folder directly under Terminal comes before that of the
// terminal ZZZ. It is cached even though it has no bridge yet.
TEST_F(Mt5Discovery, WindowsWithoutBridgeTakesTheFirstFilesFolder) {
  use_development(Platform::Windows);
  const fs::path common = files_folder(appdata / "MetaQuotes/Terminal/Common/Files", false);
  files_folder(terminal("ZZZ"), false);
  EXPECT_EQ(get_mt5_dir(), common);
  EXPECT_EQ(cached_mt5(), common.string());
}

TEST_F(Mt5Discovery, BrokerBrandFoldersOfAppData) {
  use_development(Platform::Windows);
  const fs::path brand = files_folder(appdata / "WeTrade MT5/inst1/Common/Files", false);
  const fs::path term = files_folder(appdata / "Some Terminal/inst/Common/Files", false);
  files_folder(appdata / "Unrelated/inst/Common/Files", false);
  // The name contains "Trade", just as the accepted "WeTrade MT5" does, so this case shows the
  // exclusion beating the match.
  files_folder(appdata / "MetaQuotes Trade/inst/Common/Files", false);  // "metaquotes" is excluded
  Json scan = _scan_windows_mt5_dirs();
  std::vector<std::string> got = scan["instances"];
  // Both lists are sorted because this test is about which folders are accepted, not about the
  // order in which they turn up.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {term.string(), brand.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(Mt5Discovery, RegistryDataFolders) {
  use_development(Platform::Windows);
  auto reg = std::make_shared<FakeRegistry>();
  const std::string key = "SOFTWARE\\MetaQuotes\\Terminal";
  reg->keys[FakeRegistry::id(RegistryHive::current_user, key)] = {"T1", "T2", "T3"};
  const fs::path data1 = tmp / "regdata1";
  // The registry value names the data folder itself, and the scan has to add Common/Files to it.
  files_folder(data1 / "Common/Files", true);
  reg->data_folders[FakeRegistry::id(RegistryHive::current_user, key + "\\T1")] = data1.string();
  // T2 has an empty value and T3 names a folder that does not exist. Both have to be passed over,
  // which leaves T1 as the single instance.
  reg->data_folders[FakeRegistry::id(RegistryHive::current_user, key + "\\T2")] = "";
  reg->data_folders[FakeRegistry::id(RegistryHive::current_user, key + "\\T3")] = (tmp / "nope").string();
  hooks.registry = reg;
  // The hooks installed in SetUp had no registry, so they must be applied again before the scan
  // can see this one.
  apply_hooks();
  Json scan = _scan_windows_mt5_dirs();
  EXPECT_EQ(scan["Common/Files"], (data1 / "Common/Files").string());
  EXPECT_EQ(scan["instances"].size(), 1u);
}

TEST_F(Mt5Discovery, PortableInstallWithBridgeSkipsTheDriveScan) {
  use_development(Platform::Windows);
  const fs::path pf = tmp / "Program Files";
  env.set("ProgramFiles", pf.string());
  const fs::path portable = files_folder(pf / "MetaTrader 5 FTMO/MQL5/Files", true);
  files_folder(pf / "Notepad/MQL5/Files", true);  // not a terminal name
  // A drive scan would find this folder, so its absence from the instances below confirms that the
  // bridge in Program Files ended the search first.
  files_folder(tmp / "drives/C/Program Files/MetaTrader Other/MQL5/Files", false);
  EXPECT_EQ(get_mt5_dir(), portable);
  EXPECT_EQ(drive_lookups, 0);
  Json scan = _scan_windows_mt5_dirs();
  // The Notepad folder holds a bridge and is still absent, so the name test comes before the look
  // for a bridge.
  EXPECT_EQ(scan["instances"], Json::array({portable.string()}));
  EXPECT_EQ(scan["bridge_dir"], (portable / "pelmora/bridge").string());
}

TEST_F(Mt5Discovery, DriveScanFindsTerminalFolders) {
  use_development(Platform::Windows);
  const fs::path on_c = files_folder(tmp / "drives/C/Program Files/terminal64 broker/MQL5/Files", false);
  const fs::path on_d = files_folder(tmp / "drives/D/ProgramData/FTMO/MQL5/Files", true);
  Json scan = _scan_windows_mt5_dirs();
  // Checked right after the first scan, because the call to get_mt5_dir further down may look up
  // the drives again and raise the count.
  EXPECT_EQ(drive_lookups, 8);  // A..H
  // The first folder found stays here although only the one on D has a bridge. The scan reports
  // the two finds separately, and they need not belong to the same terminal.
  EXPECT_EQ(scan["Common/Files"], on_c.string());
  EXPECT_EQ(scan["bridge_dir"], (on_d / "pelmora/bridge").string());
  // get_mt5_dir prefers the folder that holds the bridge.
  EXPECT_EQ(get_mt5_dir(), on_d);
}

TEST_F(Mt5Discovery, RunningTerminalSuppliesTheFolder) {
  use_development(Platform::Windows);
  write_file(tmp / "t1/bin/terminal64.exe", "");
  const fs::path files = files_folder(tmp / "t1/MQL5/Files", true);  // beside the executable's parent
  write_file(tmp / "t2/terminal.exe", "");
  files_folder(tmp / "t2/MQL5/Files", false);
  // The first entry has the right path but the wrong program name and must be skipped. The second
  // matches once blanks are trimmed and case is ignored.
  processes = {{"explorer.exe", tmp / "t1/bin/terminal64.exe"},
               {"  Terminal64.EXE ", tmp / "t1/bin/terminal64.exe"},
               {"terminal.exe", tmp / "t2/terminal.exe"}};
  apply_hooks();
  Json scan = _scan_windows_mt5_dirs();
  EXPECT_EQ(scan["Common/Files"], files.string());
  EXPECT_EQ(scan["bridge_dir"], (files / "pelmora/bridge").string());
  // Had the walk gone on to the third process, the files folder of t2 would make this 2.
  EXPECT_EQ(scan["instances"].size(), 1u);  // the walk stopped at the first
}

TEST_F(Mt5Discovery, MountedWindowsDrivesOffWindows) {
  const fs::path bridge = tmp / "mnt/d/Users/me/AppData/MetaQuotes/Terminal/Common/Files/pelmora/bridge";
  fs::create_directories(bridge);
  // A drive without any match comes first by name, and it must not end the search before d is
  // reached.
  fs::create_directories(tmp / "mnt/c/empty");
  Json scan = _scan_windows_mt5_dirs();
  EXPECT_EQ(scan["bridge_dir"], bridge.string());
  // Going up twice, from bridge to pelmora and then to Files, gives the folder reported as
  // "Common/Files".
  EXPECT_EQ(scan["Common/Files"], bridge.parent_path().parent_path().string());
  // get_mt5_dir on Linux does not scan.
  EXPECT_EQ(get_mt5_dir(), tmp / "bridge" / "Files");
}

// A monotonic clock that moves one second each time it is read.
class RunningClock : public ManualClock {
 public:
  double monotonic() override {
    // Moving on before reading makes elapsed time depend on the number of reads, so a time limit
    // runs out the same way on a fast or a slow machine.
    advance(1.0);
    return ManualClock::monotonic();
  }
};

TEST_F(Mt5Discovery, MountedDriveSearchIsBoundedInDepthAndTime) {
  // Counted from the drive folder c, there are twelve single-letter levels, then pelmora at 13 and
  // bridge at 14. The default bound stops short of that, while the 20 set below leaves room.
  const fs::path deep = tmp / "mnt/c/a/b/c/d/e/f/g/h/i/j/k/l/pelmora/bridge";
  fs::create_directories(deep);
  EXPECT_FALSE(_scan_windows_mt5_dirs().contains("bridge_dir"));  // below the depth bound

  hooks.mount_search_max_depth = 20;
  apply_hooks();
  EXPECT_EQ(_scan_windows_mt5_dirs()["bridge_dir"], deep.string());

  // Out of time before the walk gets there.
  hooks.mount_search_seconds = 5;
  apply_hooks();
  auto previous = base::set_clock(std::make_shared<RunningClock>());
  const Json scan = _scan_windows_mt5_dirs();
  // The clock is global, so the previous one goes back as soon as the scan is done and later code
  // does not run on the fast one.
  base::set_clock(previous);
  EXPECT_FALSE(scan.contains("bridge_dir"));
}

TEST_F(Mt5Discovery, MacWinePrefix) {
  use_development(Platform::MacOS);
  env.set("USER", "alice");
  const fs::path users = home / "Library/Application Support/net.metaquotes.wine.metatrader5/drive_c/users";
  const fs::path files = users / "alice/AppData/Roaming/MetaQuotes/Terminal/Common/Files";
  fs::create_directories(files);
  // A second user folder stands beside that of alice, and the lookup must not settle on it. The
  // expected folder has no bridge and is still accepted and cached.
  fs::create_directories(users / "Public");
  EXPECT_EQ(get_mt5_dir(), files);
  EXPECT_EQ(cached_mt5(), files.string());
}

// Sources are added from the weakest to the strongest, home folder, cache, then settings, and the
// weaker ones stay in place. Each new answer therefore proves that the added source wins.
TEST_F(Mt5Discovery, LlmConfigDirOrder) {
  const fs::path home_cfg = home / ".openclaw";
  EXPECT_EQ(get_llm_config_dir(), home_cfg);  // returned though missing, not created
  EXPECT_FALSE(fs::exists(home_cfg));
  // A folder that does not exist yet is answered but not remembered. Once it has been created, the
  // next lookup caches it.
  EXPECT_FALSE(_load_path_cache().contains("llm_config_dir"));
  fs::create_directories(home_cfg);
  EXPECT_EQ(get_llm_config_dir(), home_cfg);
  EXPECT_EQ(base::json_str(_load_path_cache(), "llm_config_dir"), home_cfg.string());
  const fs::path cached = tmp / "cached_llm";
  fs::create_directories(cached);
  // This replaces the home folder that the previous lookup has just cached.
  _save_path_cache({{"llm_config_dir", cached.string()}});
  EXPECT_EQ(get_llm_config_dir(), cached);
  const fs::path chosen = tmp / "chosen_llm";
  fs::create_directories(chosen);
  save_app_config({{"llm_config_dir", chosen.string()}});
  EXPECT_EQ(get_llm_config_dir(), chosen);
}

// ---- provider key store ----------------------------------------------------

unsigned mode_of(const fs::path& p) {
  // The struct starts zeroed, so a failed stat reads as mode 0 and cannot pass for 0600. The mask
  // then drops the file type bits and keeps the permissions.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(Mt5Discovery, ProviderKeyGoesToBothFilesOwnerOnly) {
  const fs::path store = app / "config/llm_providers.json";
  const fs::path gw = home / ".openclaw/openclaw.json";
  // The other fields are there to show that only apiKey changes. The wide 0644 mode set next must
  // be narrowed by the save, since an existing file does not become owner-only by itself.
  write_file(store, R"({"providers": {"openai": {"baseUrl": "https://api", "apiKey": "old"}}, "x": 1})");
  ::chmod(store.c_str(), 0644);
  write_file(gw, R"({"gateway": {"port": 1}, "models": {"providers": {"openai": {"api": "openai"}}}})");
  EXPECT_TRUE(save_provider_api_key("openai", "sk-new").written());
  Json s = read_json_file(store);
  EXPECT_EQ(s["providers"]["openai"]["apiKey"], "sk-new");
  EXPECT_EQ(s["providers"]["openai"]["baseUrl"], "https://api");
  EXPECT_EQ(s["x"], 1);
  // The backup still holds the previous key, which is why its mode is checked along with that of
  // the main file.
  EXPECT_EQ(read_json_file(store.string() + ".bak")["providers"]["openai"]["apiKey"], "old");
  Json g = read_json_file(gw);
  // The gateway file nests its providers under "models", while the key store has them at the top
  // level.
  EXPECT_EQ(g["models"]["providers"]["openai"]["apiKey"], "sk-new");
  EXPECT_EQ(g["gateway"]["port"], 1);
  EXPECT_TRUE(fs::exists(gw.string() + ".bak"));
  for (const fs::path& p : {store, fs::path(store.string() + ".bak"), gw, fs::path(gw.string() + ".bak")})
    EXPECT_EQ(mode_of(p), 0600u) << p;
}

TEST_F(Mt5Discovery, ProviderKeyCreatesMissingFiles) {
  EXPECT_TRUE(save_provider_api_key("deepseek", "k1").written());
  // The whole document is compared, so an extra key added to a newly created file would fail.
  EXPECT_EQ(read_json_file(app / "config/llm_providers.json"),
            Json::parse(R"({"providers": {"deepseek": {"apiKey": "k1"}}})"));
  EXPECT_EQ(read_json_file(home / ".openclaw/openclaw.json"),
            Json::parse(R"({"models": {"providers": {"deepseek": {"apiKey": "k1"}}}})"));
  EXPECT_EQ(mode_of(app / "config/llm_providers.json"), 0600u);
  // There was no earlier content to keep, so no backup may appear.
  EXPECT_FALSE(fs::exists(app / "config/llm_providers.json.bak"));
}

TEST_F(Mt5Discovery, DamagedKeyStoreStillUpdatesTheGateway) {
  const fs::path store = app / "config/llm_providers.json";
  // The three forms fail at different depths: the text is not JSON, providers is a list, and the
  // provider entry is a string. In none of them may the save replace the content to make room for
  // the key.
  for (const char* damaged : {"{not json", R"({"providers": ["a"]})", R"({"providers": {"openai": "x"}})"}) {
    write_file(store, damaged);
    // The gateway file is removed in each round, so a key written by the round before cannot
    // satisfy the last check.
    fs::remove(home / ".openclaw/openclaw.json");
    LogCapture logs;
    // written() reports on the key store alone: it is false here although the gateway file
    // receives the key.
    EXPECT_FALSE(save_provider_api_key("openai", "sk-1").written()) << damaged;
    EXPECT_EQ(read_file(store), damaged);
    EXPECT_FALSE(fs::exists(store.string() + ".bak"));
    EXPECT_TRUE(logs.contains("Failed to save llm_providers.json"));
    EXPECT_EQ(read_json_file(home / ".openclaw/openclaw.json")["models"]["providers"]["openai"]["apiKey"], "sk-1");
  }
}

TEST_F(Mt5Discovery, DamagedGatewayFileIsNotOverwritten) {
  const fs::path gw = home / ".openclaw/openclaw.json";
  write_file(gw, "{gateway's own mess");
  LogCapture logs;
  // The reverse of the damaged store: the key store was written, so the result is a success and
  // the gateway failure shows up in the log alone.
  EXPECT_TRUE(save_provider_api_key("openai", "sk-1").written());
  EXPECT_EQ(read_file(gw), "{gateway's own mess");
  EXPECT_TRUE(logs.contains("Failed to update legacy openclaw.json"));
}
}  // namespace PELMORA_UNITY_ID
