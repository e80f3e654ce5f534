// A promoted update as the installed engine meets it at its next starts: only
// the dashboard's own start swaps the new executable in (a tool started
// meanwhile leaves it staged and the status says a restart is pending), a new
// executable unpacked without its execute bit runs, and one that does not
// start is put back with the version before it.
#include <gtest/gtest.h>

#include "app/update_installation.hpp"
#include "maintenance/install_tree.hpp"
#include "maintenance/updater.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

using namespace update_test;

class UpdateRestart : public ::testing::Test {
 protected:
  void SetUp() override { inst.lay_out(); }
  void TearDown() override { maintenance::set_updater_layout(std::nullopt); }

  // Promotes the staged candidate in this process, as the dashboard's
  // promote route does.
  Json promote() {
    maintenance::set_updater_layout(inst.layout());
    testing::EnvGuard env;
    env.set("PELMORA_APP_DIR", inst.data().string()).set("HOME", inst.home().string());
    const Json r = maintenance::promote_candidate();
    maintenance::set_updater_layout(std::nullopt);
    return r;
  }

  base::CompletedProcess tool(const std::vector<std::string>& args) {
    base::EnvMap env = inst.env();
    env["PMR_SUBPROCESS"] = "1";
    base::SpawnOptions o;
    o.env = &env;
    o.cwd = inst.root();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120.0;
    std::vector<std::string> argv{inst.engine().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::run(argv, o);
  }

  testing::TempDir tmp;
  Installation inst{tmp.path()};
};

TEST_F(UpdateRestart, OnlyTheDashboardsOwnStartSwapsTheNewExecutableIn) {
  inst.stage_candidate(newer_engine());
  const auto old_tree = inst.tree();
  {
    // The dashboard runs the old program while the update is promoted.
    Dashboard running(inst, "running");
    ASSERT_TRUE(running.update_status().has_value());
    const Json promoted = promote();
    ASSERT_EQ(promoted["status"], "promoted") << promoted.dump();
    ASSERT_EQ(promoted["restart_required"], true);
    const auto staged_tree = inst.tree();

    // A tool of the installation (as the dashboard starts its children)
    // leaves the staged executable where it is.
    const auto ran = tool({"updater.tool", "--status"});
    EXPECT_EQ(ran.returncode, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind("Current version: v1.0.15\n", 0), 0u) << ran.out;
    EXPECT_EQ(inst.tree(), staged_tree);
    EXPECT_TRUE(fs::exists(inst.data() / ".restart_required"));
    EXPECT_EQ(base::trim(testing::read_file(inst.data() / "VERSION")), kOldVersion);

    const auto status = running.update_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["version"], kOldVersion);
    EXPECT_EQ((*status)["updateState"]["restart_required"], true) << status->dump();
  }
  // The dashboard's restart swaps the new executable in and becomes it.
  Dashboard restarted(inst, "restarted");
  const auto status = restarted.update_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["version"], kNewVersion);
  EXPECT_EQ((*status)["updateState"]["restart_required"], false) << status->dump();
  EXPECT_EQ(bytes_of(inst.engine()), bytes_of(newer_engine()));
  EXPECT_EQ(restarted.program(), inst.engine());  // the running dashboard is the new program
  EXPECT_NE(inst.tree(), old_tree);
  EXPECT_EQ(update_leftovers(inst.install()), std::vector<std::string>{});
}


TEST_F(UpdateRestart, ANewExecutableUnpackedWithoutItsExecuteBitRunsAfterTheRestart) {
  // As a zip made without Unix modes unpacks it.
  inst.stage_candidate(newer_engine(), 0644);
  const Json promoted = promote();
  ASSERT_EQ(promoted["status"], "promoted") << promoted.dump();
  {
    Dashboard restarted(inst);
    const auto status = restarted.update_status();
    ASSERT_TRUE(status.has_value()) << testing::read_file(inst.root() / "dashboard.stderr.log");
    EXPECT_EQ((*status)["version"], kNewVersion);
    EXPECT_EQ((*status)["updateState"]["restart_required"], false);
    EXPECT_EQ(restarted.program(), inst.engine());
  }
  EXPECT_EQ(static_cast<unsigned>(fs::status(inst.engine()).permissions()) & 0777u, 0755u);
  EXPECT_EQ(bytes_of(inst.engine()), bytes_of(newer_engine()));
  // Every later start runs, a tool's included.
  const auto ran = tool({"updater.tool", "--status"});
  EXPECT_EQ(ran.returncode, 0) << ran.err;
  EXPECT_EQ(ran.out.rfind("Current version: v1.0.16\n", 0), 0u) << ran.out;
}

TEST_F(UpdateRestart, ANewProgramThatDoesNotStartAtTheRestartLeavesTheOldVersionInFull) {
  inst.stage_candidate(newer_engine());
  const auto old_tree = inst.tree();
  ASSERT_EQ(promote()["status"], "promoted");
  // What started at promotion no longer does by the restart (a disk error,
  // a library gone).
  testing::write_file(inst.install() / "PelmoraEngine.new", "\x7f" "ELF cut short");
  Dashboard restarted(inst);
  const auto status = restarted.update_status();
  ASSERT_TRUE(status.has_value()) << testing::read_file(inst.root() / "dashboard.stderr.log");
  EXPECT_EQ((*status)["version"], kOldVersion);
  EXPECT_EQ((*status)["updateState"]["status"], "rolled_back");
  EXPECT_EQ((*status)["updateState"]["restart_required"], false);
  const std::string error = (*status)["updateState"]["error"].get<std::string>();
  EXPECT_EQ(error.rfind("Version 1.0.16 was not swapped in: the new program did not start (", 0), 0u) << error;
  EXPECT_NE(error.find("; 1.0.15 was put back"), std::string::npos) << error;
  EXPECT_EQ(inst.tree(), old_tree);
  EXPECT_EQ(restarted.program(), inst.engine());
  EXPECT_EQ(update_leftovers(inst.install()), std::vector<std::string>{});
}

TEST_F(UpdateRestart, ADamagedJournalIsShownRefusedAndSettledThroughTheDashboard) {
  // A backup of this very version beside the installation, as a promotion
  // from it leaves one.
  maintenance::set_updater_layout(inst.layout());
  ASSERT_EQ(maintenance::ensure_verified_backup(inst.install(), inst.root() / ".backup_v1.0.15", inst.data()), "");
  maintenance::set_updater_layout(std::nullopt);
  const fs::path journal = inst.data() / ".update_journal.json";
  testing::write_file(journal, R"({"step": "promotion", "version": "1.0.)");
  const auto tree = inst.tree();
  Dashboard dashboard(inst);
  const auto status = dashboard.update_status();
  ASSERT_TRUE(status.has_value()) << testing::read_file(inst.root() / "dashboard.stderr.log");
  EXPECT_EQ((*status)["updateState"]["status"], "unsettled") << status->dump();
  const std::string error = (*status)["updateState"]["error"].get<std::string>();
  EXPECT_NE(error.find("is damaged ("), std::string::npos) << error;
  EXPECT_NE(error.find("POST /api/update/settle"), std::string::npos) << error;
  // Apply refuses as promote does: no candidate is staged that promote
  // would refuse.
  const auto apply = dashboard.post("/api/update/apply");
  ASSERT_TRUE(apply.has_value());
  EXPECT_EQ((*apply)["success"], false);
  EXPECT_EQ((*apply)["status"], "apply_failed");
  EXPECT_NE(base::json_str(*apply, "error").find("POST /api/update/settle"), std::string::npos) << apply->dump();
  EXPECT_FALSE(fs::exists(inst.data() / "staging"));
  // The installation equals its backup: that version is there in full.
  const auto settled = dashboard.post("/api/update/settle", "");
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ((*settled)["success"], true) << settled->dump();
  EXPECT_EQ((*settled)["status"], "settled");
  EXPECT_EQ((*settled)["version"], kOldVersion);
  EXPECT_FALSE(fs::exists(journal));
  const auto after = dashboard.update_status();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE((*after)["updateState"]["status"], "unsettled") << after->dump();
  EXPECT_EQ((*after)["version"], kOldVersion);
  EXPECT_EQ(inst.tree(), tree);
}

// The dashboard's roads that put a backup back, with the application folder
// in use outside the installation: the installation's own PelmoraData/ (the
// folder it falls back to without PELMORA_APP_DIR), data/, logs/ and the
// settings file are the user's, whatever a backup holds.
class UpdateUserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.lay_out();
    // A file of PelmoraData/ that exists when the backup is made.
    testing::write_file(inst.install() / "PelmoraData/logs/trading_ledger.ndjson", "{\"ticket\": 1}\n");
    testing::write_file(inst.install() / "app_config.json", R"({"mt5_data_dir": "/terminal"})");
    program_before = program_files();
    inst.stage_candidate(small_engine());
    maintenance::set_updater_layout(inst.layout());
    testing::EnvGuard env;
    env.set("PELMORA_APP_DIR", inst.data().string()).set("HOME", inst.home().string());
    ASSERT_EQ(maintenance::promote_candidate()["status"], "promoted");
    maintenance::set_updater_layout(std::nullopt);
  }
  void TearDown() override { maintenance::set_updater_layout(std::nullopt); }

  // What the user writes once the update is in: new files in every data
  // folder, and a file of PelmoraData/ changed since the backup was made.
  void write_user_files() const {
    testing::write_file(inst.install() / "PelmoraData/state.json", "mine\n");
    testing::write_file(inst.install() / "PelmoraData/logs/trading_ledger.ndjson", "{\"ticket\": 1}\n{\"ticket\": 2}\n");
    testing::write_file(inst.install() / "data/state.json", "mine\n");
    testing::write_file(inst.install() / "logs/run.log", "a day of trading\n");
    testing::write_file(inst.install() / "app_config.json", R"({"mt5_data_dir": "/elsewhere"})");
  }
  std::map<std::string, std::string> user_files() const {
    std::map<std::string, std::string> out;
    for (const char* dir : {"PelmoraData", "data", "logs"})
      for (const auto& [rel, bytes] : tree_of(inst.install() / dir)) out[std::string(dir) + "/" + rel] = bytes;
    out["app_config.json"] = testing::read_file(inst.install() / "app_config.json");
    return out;
  }
  // The installation's program files (the user's folders and settings left out).
  std::map<std::string, std::string> program_files() const {
    auto tree = inst.tree();
    for (auto it = tree.begin(); it != tree.end();) {
      const std::string& rel = it->first;
      const bool user = rel == "app_config.json" || rel == "data" || rel.rfind("data/", 0) == 0 || rel == "logs" ||
                        rel.rfind("logs/", 0) == 0;
      it = user ? tree.erase(it) : std::next(it);
    }
    return tree;
  }

  testing::TempDir tmp;
  Installation inst{tmp.path(), tmp.path() / "app"};
  std::map<std::string, std::string> program_before;
};

TEST_F(UpdateUserFiles, TheRollbackRouteKeepsThemAndPutsTheProgramBack) {
  Dashboard dashboard(inst);
  ASSERT_TRUE(dashboard.update_status().has_value()) << testing::read_file(inst.root() / "dashboard.stderr.log");
  ASSERT_NE(program_files(), program_before);
  write_user_files();
  const auto users = user_files();
  const auto back = dashboard.post("/api/update/rollback", "");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["status"], "rolled_back") << back->dump();
  EXPECT_EQ(user_files(), users);
  EXPECT_EQ(program_files(), program_before);
}

TEST_F(UpdateUserFiles, TheSettleRouteKeepsThemAndItsComparisonLeavesThemOut) {
  Dashboard dashboard(inst);
  ASSERT_TRUE(dashboard.update_status().has_value()) << testing::read_file(inst.root() / "dashboard.stderr.log");
  write_user_files();
  const auto users = user_files();
  const fs::path journal = inst.data() / ".update_journal.json";
  testing::write_file(journal, R"({"step": "promotion", "version": "1.0.)");
  const auto settled = dashboard.post("/api/update/settle", R"({"backup": ".backup_v1.0.15"})");
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ((*settled)["status"], "settled") << settled->dump();
  EXPECT_EQ(user_files(), users);
  EXPECT_EQ(program_files(), program_before);

  // The installation now equals its backup, whatever the user's folders
  // hold since: a damaged journal is settled by the comparison alone.
  testing::write_file(inst.install() / "PelmoraData/state.json", "changed again\n");
  testing::write_file(journal, R"({"step": "rollback", "ver)");
  const auto checked = dashboard.post("/api/update/settle", "");
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ((*checked)["status"], "settled") << checked->dump();
  EXPECT_EQ((*checked)["version"], kOldVersion);
  EXPECT_EQ(testing::read_file(inst.install() / "PelmoraData/state.json"), "changed again\n");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
