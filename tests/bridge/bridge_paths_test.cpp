/*
 * Checks which folders are used to exchange files with the terminal, given an environment
 * variable, the data folder in app_config.json and a path cache. Each test sets up some of these
 * sources under the fixture's home and app folders, then compares the resolved paths. Resolving
 * the layout leaves the disk untouched, while ea_bridge_paths also creates folders, so several
 * tests look at the disk as well. The variable outranks the settings and has to be cleared before
 * each test.
 */
#include <gtest/gtest.h>

#include "bridge/bridge_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

using testing::write_file;

class BridgePathsTest : public ::testing::Test {
 protected:
  // files is only a path at this point. Tests that skip choose_files_dir therefore run with no
  // terminal folder at all.
  void SetUp() override {
    app.env().unset("EA_BRIDGE_FILES_DIR");
    files = app.home() / "terminal" / "Common" / "Files";
  }
  void choose_files_dir(const fs::path& dir) {
    fs::create_directories(dir);
    write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", dir.string()}}.dump());
  }
  testing::AppDirFixture app;
  fs::path files;
};

TEST_F(BridgePathsTest, LayoutFollowsTheSettingsAndCreatesNothing) {
  choose_files_dir(files);
  auto l = resolve_bridge_layout();
  EXPECT_EQ(l.root, files);
  EXPECT_EQ(l.bridge_root, files / "pelmora" / "bridge");
  EXPECT_EQ(l.to_ea, files / "pelmora" / "bridge" / "to_ea");
  EXPECT_EQ(l.from_ea, files / "pelmora" / "bridge" / "from_ea");
  EXPECT_FALSE(fs::exists(l.bridge_root));
  // EA_BRIDGE_FILES_DIR moves the layout with every other exchange.
  app.env().set("EA_BRIDGE_FILES_DIR", (app.home() / "elsewhere").string());
  // The folder must exist before the next call, because a variable naming a missing folder can be
  // ignored in favour of the settings.
  fs::create_directories(app.home() / "elsewhere");
  l = resolve_bridge_layout();
  EXPECT_EQ(l.root, app.home() / "elsewhere");
  EXPECT_EQ(l.to_ea, app.home() / "elsewhere" / "pelmora" / "bridge" / "to_ea");
  EXPECT_EQ(mt5_files_dir(), app.home() / "elsewhere");
  EXPECT_FALSE(fs::exists(l.bridge_root));
}

TEST_F(BridgePathsTest, WithoutSettingsTheFilesFolderLiesBesideTheAppFolder) {
  EXPECT_EQ(mt5_files_dir(), app.app_dir().parent_path() / "bridge" / "Files");
}

TEST_F(BridgePathsTest, EnvFolderNamingTheBridgeFolderItselfIsTheRoot) {
  fs::path direct = app.home() / "direct";
  // The to_ea subfolder marks direct as the bridge folder itself, so nothing is appended to the
  // root. from_ea is not made here, so finding it later proves that the call created it.
  fs::create_directories(direct / "to_ea");
  app.env().set("EA_BRIDGE_FILES_DIR", direct.string());
  auto p = ea_bridge_paths(app.app_dir());
  EXPECT_EQ(p.root, direct);
  EXPECT_EQ(p.from_ea, direct / "from_ea");
  EXPECT_TRUE(fs::is_directory(p.from_ea));
  // The archive stays under the app folder even when the exchange folder lies elsewhere.
  EXPECT_EQ(p.archive, app.app_dir() / "data" / "bridge" / "archive");
  EXPECT_TRUE(fs::is_directory(p.archive));
}

TEST_F(BridgePathsTest, EnvFolderThatDoesNotExistIsIgnored) {
  choose_files_dir(files);
  app.env().set("EA_BRIDGE_FILES_DIR", (app.home() / "missing").string());
  auto p = ea_bridge_paths(app.app_dir());
  EXPECT_EQ(p.root, files / "pelmora" / "bridge");
  EXPECT_TRUE(fs::is_directory(p.to_ea));
}

TEST_F(BridgePathsTest, EnvFolderWithTildeIsExpanded) {
  fs::create_directories(app.home() / "mt5files");
  // Surrounding blanks are dropped before the tilde is replaced, so this text gives mt5files under
  // the home folder.
  app.env().set("EA_BRIDGE_FILES_DIR", "  ~/mt5files ");
  EXPECT_EQ(wine_mql5_files_dir(), app.home() / "mt5files");
}

TEST_F(BridgePathsTest, NoTerminalFolderFallsBackToTheAppFolder) {
  auto p = ea_bridge_paths(app.app_dir());
  EXPECT_EQ(p.root, app.app_dir() / "data" / "bridge");
  EXPECT_EQ(p.to_ea, app.app_dir() / "data" / "bridge" / "to_ea");
  EXPECT_TRUE(fs::is_directory(p.archive));
}

TEST_F(BridgePathsTest, ConstantsDeriveFromTheFolders) {
  choose_files_dir(files);
  // The constants are computed from the settings, so the reload has to follow the write of
  // app_config.json.
  reload_bridge_constants();
  const auto& c = bridge_constants();
  EXPECT_EQ(c.BRIDGE_TO_EA, files / "pelmora/bridge/to_ea");
  EXPECT_EQ(c.ARCHIVE_DIR, app.app_dir() / "data/bridge/archive");
  EXPECT_EQ(c.STATE_FILE, app.app_dir() / "data/bridge/state/agent_state.json");
  EXPECT_EQ(c.DECISION_LINK_FILE, app.app_dir() / "logs/decision_signal_links.ndjson");
  EXPECT_EQ(c.TRAILING_TELEMETRY_FILE, app.app_dir() / "logs/trailing_telemetry_latest.json");
}

TEST_F(BridgePathsTest, LiveBridgeFilesInThePathCacheBeatAPlainUserChoice) {
  choose_files_dir(files);
  fs::path cached = app.home() / "cached";
  // The status file is what makes the cached folder win: the user's folder exists too, but holds
  // no bridge files.
  write_file(cached / "pelmora/bridge/terminal_status.json", "{}");
  write_file(app.app_dir() / "config/path_cache.json", Json{{"mt5_data_dir", cached.string()}}.dump());
  EXPECT_EQ(mt5_files_dir(), cached);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
