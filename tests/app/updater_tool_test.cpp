// The older command-line updater as the built executable runs it, over a
// scratch installation (the built executable linked in beside a copy of its
// resources) and a fake update server on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/env.hpp"
#include "base/gzip.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "maintenance/update_package.hpp"
#include "maintenance/updater.hpp"
#include "support/engine_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"
#include "support/zip_builder.hpp"

namespace pelmora {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Fixture that runs the engine executable as a child process and judges it by exit code, printed
// text and the files left on disk. SetUp lays out an installation and publishes version 99.0.0 on
// the fake server. The tests then start the program through tool() for the command line or
// dashboard_start() for the dashboard. Everything hangs off tmp: the installation, the application
// folder in tmp/data, and the backups, which land beside the installation.
class UpdaterTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path built = PELMORA_ENGINE_PATH;
    fs::create_directories(install());
    std::error_code ec;
    // A second name for the built file: the update replaces names, never
    // the built file's bytes.
    fs::create_hard_link(built, engine(), ec);
    // A hard link cannot cross file systems, so when the temporary folder lies on another one the
    // executable is copied. Only the link reports through ec; a failing copy throws and fails
    // SetUp.
    if (ec) fs::copy_file(built, engine());
    // Copied, not linked, so an update that writes into resources/ cannot reach the build folder.
    fs::copy(built.parent_path() / "resources", install() / "resources", fs::copy_options::recursive);
    testing::write_file(install() / "lib/module.txt", "old module\n");
    // The package holds one top folder named after the version, a changed module and a VERSION,
    // but no executable. An update from it therefore shows in lib/module.txt, whose text goes from
    // "old module" to "new module", while the running program keeps its file.
    const std::string zip = testing::build_zip({testing::zip_dir("Pelmora-99.0.0/"),
                                                testing::zip_file("Pelmora-99.0.0/lib/module.txt", "new module\n"),
                                                testing::zip_file("Pelmora-99.0.0/VERSION", "99.0.0\n")});
    server.set_response("/pkg/Pelmora-99.0.0.zip", {200, zip, "application/zip"});
    // The address is a path without a host, which the tool has to complete from the server's own
    // address. Size and SHA-256 are computed from the very bytes served, so changing the zip above
    // keeps the manifest valid.
    Json platform = {{"url", "/pkg/Pelmora-99.0.0.zip"}, {"size", zip.size()}, {"sha256", base::sha256_hex(zip)}};
    // The package is listed under "windows" alone, and the updates in these tests install from
    // that entry. The nested braces build JSON objects because each inner list is a pair that
    // starts with a string.
    Json manifest = {{"version", "99.0.0"},
                     {"release_date", "2026-12-01"},
                     {"packages", {{"standard", {{"changelog", "Big one"}, {"platforms", {{"windows", platform}}}}}}}};
    server.set_response("/api/update/manifest", {200, manifest.dump()});
  }

  // One level below tmp, so that a sibling such as tmp/.backup_v1.0.15 still lies inside the
  // scratch folder.
  fs::path install() const { return tmp / "Pelmora"; }
  fs::path engine() const { return install() / "PelmoraEngine"; }

  // Runs `PelmoraEngine updater.tool <args>` to its end, or for at most 120 seconds, with both
  // outputs captured. PMR_SUBPROCESS=1 marks the start as a tool's and not the dashboard's, which
  // is what keeps a staged executable from being swapped in.
  base::CompletedProcess tool(const std::vector<std::string>& args, const std::string& server_url,
                              const base::EnvMap& extra = {}) {
    base::EnvMap e = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                      {"HOME", (tmp / "home").string()},
                      {"PELMORA_APP_DIR", (tmp / "data").string()},
                      {"PMR_UPDATE_SERVER_URL", server_url},
                      {"PMR_SUBPROCESS", "1"}};
    // Applied last, so an entry in extra replaces the default of the same name: a test can move
    // PELMORA_APP_DIR into the installation this way.
    for (const auto& [k, v] : extra) e[k] = v;
    std::vector<std::string> argv{engine().string(), "updater.tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    // The options hold only a pointer to the map, so e has to live until run() returns. The same
    // holds wherever o.env is set in this fixture.
    o.env = &e;
    o.cwd = tmp.path();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120.0;
    return base::run(argv, o);
  }

  // The installation's dashboard started as the watchdog starts it; a
  // stand-in that replaced it ends it.
  base::CompletedProcess dashboard_start() {
    // PMR_SUBPROCESS is left out here, unlike in tool(): this start has to count as the
    // dashboard's own. A free port is picked for each call so that it does not collide with a
    // dashboard already running on the machine, and the models address points at loopback to keep
    // the start off the network.
    base::EnvMap e = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                      {"HOME", (tmp / "home").string()},
                      {"PELMORA_APP_DIR", (tmp / "data").string()},
                      {"GUI_HOST", "127.0.0.1"},
                      {"GUI_PORT", std::to_string(testing::free_port())},
                      {"PMR_DIAG_MODELS_BASE_URL", "http://127.0.0.1:9"}};
    base::SpawnOptions o;
    o.env = &e;
    o.cwd = tmp.path();
    o.in = base::Stdio::null();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120.0;
    return base::run({engine().string(), "--engine-instance"}, o);
  }

  testing::TempDir tmp;
  testing::FakeHttpServer server;
};

TEST_F(UpdaterTool, StatusCheckAndUpdateAgainstTheFakeServer) {
  const auto status = tool({"--status"}, server.base_url());
  EXPECT_EQ(status.returncode, 0) << status.err;
  // Read from the build's resources, not the installation's, so the expected version does not
  // depend on a folder the update may write to. SetUp's copy makes both equal at the start.
  const std::string version =
      base::trim(testing::read_file(fs::path(PELMORA_ENGINE_PATH).parent_path() / "resources/VERSION"));
  EXPECT_EQ(status.out, "Current version: v" + version + "\nInstall path:    " + install().string() +
                            "\nUpdate server:   " + server.base_url() + "/api/update/manifest\n");

  const auto check = tool({"--check"}, server.base_url());
  EXPECT_EQ(check.returncode, 0) << check.err;
  EXPECT_NE(check.out.find("Latest version:  v99.0.0\nUpdate available!\n  Changelog: Big one\n"), std::string::npos)
      << check.out;

  // The backup checked below is named after the version being replaced, not the new one, and has
  // to hold the module as it was before. The last check reads the build's own VERSION to show that
  // the update stayed within the scratch installation.
  const auto update = tool({"--update"}, server.base_url());
  EXPECT_EQ(update.returncode, 0) << update.out << update.err;
  EXPECT_NE(update.out.find("  [OK] SHA256 verified\n"), std::string::npos) << update.out;
  EXPECT_NE(update.out.find("  [OK] Updated to v99.0.0\n"), std::string::npos) << update.out;
  EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "new module\n");
  EXPECT_EQ(testing::read_file(tmp / (".backup_v" + version) / "lib/module.txt"), "old module\n");
  EXPECT_EQ(testing::read_file(fs::path(PELMORA_ENGINE_PATH).parent_path() / "resources/VERSION").find("99.0.0"),
            std::string::npos);
}

// Every entry under a folder with its size and SHA-256 ("<dir>" for a
// folder); `skip` (a top-level name) left out.
std::map<std::string, std::string> hashed_tree(const fs::path& root, const std::string& skip) {
  // The iterator throws when root does not exist, so callers create the folder first. Results are
  // keyed by relative path with forward slashes, which lets trees taken at different times be
  // compared with ==.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // The slash keeps the match to whole names: skipping "PelmoraData" drops "PelmoraData/logs"
    // but not "PelmoraData2". An empty skip leaves nothing out, because a relative path here is
    // neither empty nor begins with a slash.
    if (rel == skip || rel.rfind(skip + "/", 0) == 0) continue;
    out[rel] = it->is_directory() ? "<dir>"
                                  : std::to_string(it->file_size()) + " " +
                                        maintenance::sha256_file_hex(it->path()).value_or("unreadable");
  }
  return out;
}

TEST_F(UpdaterTool, TheRollbackItPrintsPutsTheVersionBeforeBackAndKeepsTheUsersData) {
  // An installed build keeps its application folder and the user's data in
  // the installation, where no backup holds them.
  const base::EnvMap installed = {{"PELMORA_APP_DIR", (install() / "PelmoraData").string()}};
  testing::write_file(install() / "data/execution_state.json", R"({"positions": []})");
  testing::write_file(install() / "logs/run.log", "a day of trading\n");
  testing::write_file(install() / "app_config.json", R"({"mt5_data_dir": "/terminal"})");
  testing::write_file(install() / "PelmoraData/data/runtime_open_guard.json", R"({"position_open": false})");
  const std::string version =
      base::trim(testing::read_file(fs::path(PELMORA_ENGINE_PATH).parent_path() / "resources/VERSION"));
  testing::write_file(install() / "PelmoraData/VERSION", version + "\n");
  // Taken after the user's files are written, so data/, logs/ and app_config.json are part of the
  // comparison. PelmoraData is left out because the updater keeps its own records there; the files
  // that matter in it are checked one by one below.
  const auto before = hashed_tree(install(), "PelmoraData");

  const auto update = tool({"--update"}, server.base_url(), installed);
  ASSERT_EQ(update.returncode, 0) << update.out << update.err;
  EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "new module\n");
  const std::string mark = "  To rollback: ";
  const auto at = update.out.find(mark);
  ASSERT_NE(at, std::string::npos) << update.out;
  // Cuts the rest of the line after the mark. The mark is 15 characters long: found at 100 with
  // the line ending at 160, the command starts at 115 and is 160 - 100 - 15 = 45 characters long.
  const std::string command = update.out.substr(at + mark.size(), update.out.find('\n', at) - at - mark.size());
  // The quotes keep a path with spaces in one piece, and the PMR_SUBPROCESS=1 in front makes it a
  // tool's start even from a plain shell.
  EXPECT_EQ(command, "PMR_SUBPROCESS=1 '" + engine().string() + "' updater.tool --rollback");

  // Followed literally, from wherever the user stands.
  base::EnvMap e = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                    {"HOME", (tmp / "home").string()},
                    {"PELMORA_APP_DIR", (install() / "PelmoraData").string()}};
  base::SpawnOptions o;
  o.env = &e;
  o.cwd = tmp / "home";
  // Has to exist before run(), which starts the shell in it. Being outside the installation, it
  // shows that the printed command does not depend on the current folder.
  fs::create_directories(tmp / "home");
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 120.0;
  // A shell is needed: the command begins with a variable assignment and quotes its path, neither
  // of which means anything when passed as plain arguments. The environment above leaves
  // PMR_SUBPROCESS unset, so it comes from the command alone.
  const auto back = base::run({"/bin/sh", "-c", command}, o);
  EXPECT_EQ(back.returncode, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("  [OK] Rolled back to v" + version), std::string::npos) << back.out;
  EXPECT_EQ(hashed_tree(install(), "PelmoraData"), before);
  EXPECT_EQ(testing::read_file(install() / "PelmoraData/data/runtime_open_guard.json"), R"({"position_open": false})");
  EXPECT_EQ(base::trim(testing::read_file(install() / "PelmoraData/VERSION")), version);
  EXPECT_FALSE(fs::exists(install() / "PelmoraData/.update_journal.json"));

  // Nothing older beside it: a second rollback says so and changes nothing.
  const auto again = base::run({"/bin/sh", "-c", command}, o);
  EXPECT_EQ(again.returncode, 1) << again.out;
  EXPECT_NE(again.out.find("ERROR: No backup of a version before v" + version), std::string::npos) << again.out;
  EXPECT_EQ(hashed_tree(install(), "PelmoraData"), before);
}

TEST_F(UpdaterTool, TheRollbackKeepsEveryUserFileWhenTheApplicationFolderIsElsewhere) {
  // The application folder in use lies outside the installation (the
  // fixture's PELMORA_APP_DIR); the installation's own PelmoraData/ is the
  // folder it falls back to without the variable, and holds the user's state.
  const std::string version =
      base::trim(testing::read_file(fs::path(PELMORA_ENGINE_PATH).parent_path() / "resources/VERSION"));
  testing::write_file(tmp / "data/VERSION", version + "\n");
  testing::write_file(install() / "PelmoraData/logs/trading_ledger.ndjson", "{\"ticket\": 1}\n");
  testing::write_file(install() / "app_config.json", R"({"mt5_data_dir": "/terminal"})");
  // Nothing is skipped, so this also lists app_config.json and PelmoraData; they are taken out
  // again before the comparison at the end.
  const auto program_before = hashed_tree(install(), "");

  const auto update = tool({"--update"}, server.base_url());
  ASSERT_EQ(update.returncode, 0) << update.out << update.err;
  ASSERT_EQ(testing::read_file(install() / "lib/module.txt"), "new module\n");
  // What the user writes after the update: new files in every data folder,
  // and a file of PelmoraData/ changed since the backup was made.
  testing::write_file(install() / "PelmoraData/state.json", "mine\n");
  testing::write_file(install() / "PelmoraData/logs/trading_ledger.ndjson", "{\"ticket\": 1}\n{\"ticket\": 2}\n");
  testing::write_file(install() / "data/state.json", "mine\n");
  testing::write_file(install() / "logs/run.log", "a day of trading\n");
  testing::write_file(install() / "app_config.json", R"({"mt5_data_dir": "/elsewhere"})");
  testing::write_file(tmp / "data/logs/mine.log", "the folder in use\n");
  // One snapshot of all the user owns, taken before and after the rollback. The three folders have
  // to exist by then, which the writes above see to. The "in use: " prefix keeps the file of the
  // outer application folder apart from the installation's own logs/.
  const auto users = [&] {
    std::map<std::string, std::string> out;
    for (const char* dir : {"PelmoraData", "data", "logs"})
      for (const auto& [rel, bytes] : hashed_tree(install() / dir, "")) out[std::string(dir) + "/" + rel] = bytes;
    out["app_config.json"] = testing::read_file(install() / "app_config.json");
    out["in use: logs/mine.log"] = testing::read_file(tmp / "data/logs/mine.log");
    return out;
  };
  const auto users_before = users();

  const auto back = tool({"--rollback"}, server.base_url());
  EXPECT_EQ(back.returncode, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("  [OK] Rolled back to v" + version), std::string::npos) << back.out;
  EXPECT_EQ(users(), users_before);
  // The program's files are those of the version before.
  auto program_after = hashed_tree(install(), "");
  for (auto it = program_after.begin(); it != program_after.end();) {
    const std::string& rel = it->first;
    const bool user = rel == "app_config.json" || rel.rfind("PelmoraData", 0) == 0 || rel.rfind("data", 0) == 0 ||
                      rel.rfind("logs", 0) == 0;
    // The reference rel dies with the erased entry, so the decision is stored in user first.
    // erase() returns the next entry, which keeps the loop valid.
    it = user ? program_after.erase(it) : std::next(it);
  }
  auto program_expected = program_before;
  // Folders are entries of their own in hashed_tree, so PelmoraData and PelmoraData/logs are
  // erased along with the file. data/ and logs/ need no mention, as they did not exist when
  // program_before was taken.
  for (const char* rel : {"app_config.json", "PelmoraData", "PelmoraData/logs", "PelmoraData/logs/trading_ledger.ndjson"})
    program_expected.erase(rel);
  EXPECT_EQ(program_after, program_expected);
}

TEST_F(UpdaterTool, TheManifestComesFromTheSettingsAndAnAbsolutePackageAddressIsUsedAsItIs) {
  // The server's own manifest names nothing; the configured one names its
  // package by a full address.
  server.set_response("/api/update/manifest", {200, Json{{"version", "0.0.1"}}.dump()});
  const std::string zip = testing::build_zip({testing::zip_dir("Pelmora-98.0.0/"),
                                              testing::zip_file("Pelmora-98.0.0/lib/module.txt", "configured\n")});
  server.set_response("/files/Pelmora-98.0.0.zip", {200, zip, "application/zip"});
  const Json platform = {
      {"url", server.base_url() + "/files/Pelmora-98.0.0.zip"}, {"size", zip.size()}, {"sha256", base::sha256_hex(zip)}};
  const Json manifest = {{"version", "98.0.0"},
                         {"packages", {{"standard", {{"changelog", "Configured"}, {"platforms", {{"windows", platform}}}}}}}};
  server.set_response("/configured/manifest.json", {200, manifest.dump()});
  const std::string configured = server.base_url() + "/configured/manifest.json";

  struct Case {
    const char* what;
    base::EnvMap env;
  } cases[] = {{"the environment", {{"PMR_UPDATE_MANIFEST_URL", configured}}}, {"app_config.json", {}}};
  // Each pass starts from the same state: the old module back in place and an empty application
  // folder. Without that reset, the second pass could succeed on files or settings the first one
  // left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(install() / "lib/module.txt", "old module\n");
    fs::remove_all(tmp / "data");
    fs::create_directories(tmp / "data");
    // An empty env marks the case that takes the address from the settings file in the application
    // folder, so exactly one source names it in each pass.
    if (c.env.empty()) testing::write_file(tmp / "data/app_config.json", Json{{"update_manifest_url", configured}}.dump());
    server.clear_requests();
    const auto status = tool({"--status"}, server.base_url(), c.env);
    EXPECT_NE(status.out.find("Update server:   " + configured + "\n"), std::string::npos) << status.out;
    const auto update = tool({"--update"}, server.base_url(), c.env);
    EXPECT_EQ(update.returncode, 0) << update.out << update.err;
    EXPECT_NE(update.out.find("  From: " + server.base_url() + "/files/Pelmora-98.0.0.zip\n"), std::string::npos)
        << update.out;
    EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "configured\n");
    // The requests were cleared in this pass, so the counts are its own: the server's default
    // manifest is not asked for, and the package is fetched once, from the address as written.
    EXPECT_EQ(server.count("/api/update/manifest"), 0u);
    EXPECT_EQ(server.count("/files/Pelmora-98.0.0.zip"), 1u);
    // Backups lie beside the installation, out of reach of the reset at the top of the loop, so
    // they are removed here before the next pass makes its own.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().rfind(".backup_v", 0) == 0) fs::remove_all(e.path());
  }
}

TEST_F(UpdaterTool, AClosedPortPrintsTheFailureAndExitsOne) {
  // Nothing is expected to listen on port 1, so the connection is refused at once. Both modes have
  // to fetch the manifest first and so fail the same way.
  for (const char* mode : {"--update", "--check"}) {
    SCOPED_TRACE(mode);
    const auto r = tool({mode}, "http://127.0.0.1:1");
    EXPECT_EQ(r.returncode, 1);
    EXPECT_NE(r.out.find("  [FAIL] Cannot reach update server: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error: Cannot reach server\n"), std::string::npos) << r.out;
  }
}

TEST_F(UpdaterTool, WithASigningKeyAnUnsignedManifestIsRefusedBeforeAnyDownload) {
  // A public key whose private half signed nothing served here.
  const std::string key =
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA3yKWllBUNzW+tXCx/2OVgzT1qKuu018+mJP7gQmE040=\n-----END PUBLIC KEY-----\n";
  struct Case {
    const char* what;
    std::optional<std::string> sig;
    const char* reason;
  } cases[] = {{"no signature", std::nullopt, "no signature"},
               {"a wrong signature", base::base64_encode(std::string(64, 'x')), "does not match the manifest"}};
  // The order matters: the case without a signature runs first, because nothing takes the
  // signature file off the server once the second case has set it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sig) server.set_response("/api/update/manifest.sig", {200, *c.sig, "text/plain"});
    server.clear_requests();
    const auto r = tool({"--update"}, server.base_url(), {{"PMR_UPDATE_PUBLIC_KEY", key}});
    EXPECT_EQ(r.returncode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("  [FAIL] Signature verification failed: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[OK] Updated"), std::string::npos) << r.out;
    // No request for the package and an unchanged module together show that the refusal came
    // before the download, not merely before the install.
    EXPECT_EQ(server.count("/pkg/Pelmora-99.0.0.zip"), 0u);
    EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "old module\n");
    EXPECT_FALSE(fs::exists(tmp / ".backup_v99.0.0"));
  }
  // The installation still runs.
  EXPECT_EQ(tool({"--status"}, server.base_url()).returncode, 0);
}

// A stand-in for a new executable: answers `--help` as the engine does (a
// swap waits for that) and otherwise says it ran, with its arguments.
constexpr const char* kStandIn =
    "#!/bin/sh\n[ \"$1\" = --help ] && echo 'Usage: PelmoraEngine (stand-in)' && exit 0\necho \"new engine $*\"\n";

TEST_F(UpdaterTool, OnlyTheDashboardsStartSwapsInTheStagedExecutableAndBecomesIt) {
  const std::uintmax_t built_size = fs::file_size(engine());
  testing::write_file(install() / "PelmoraEngine.new", kStandIn);
  fs::permissions(install() / "PelmoraEngine.new", static_cast<fs::perms>(0755));
  const Json flag = {{"new_exe", engine().string() + ".new"},
                     {"target_exe", engine().string()},
                     {"skipped_files", Json::array({engine().string()})},
                     {"timestamp", "2026-12-15T00:00:00Z"},
                     {"version", "99.0.0"}};
  testing::write_file(tmp / "data/.restart_required", flag.dump());

  // A tool runs the installed program as it is and leaves the swap waiting.
  const auto r = tool({"--status"}, server.base_url());
  EXPECT_EQ(r.returncode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Current version: v", 0), 0u) << r.out;
  EXPECT_EQ(fs::file_size(engine()), built_size);
  EXPECT_TRUE(fs::exists(install() / "PelmoraEngine.new"));
  EXPECT_TRUE(fs::exists(tmp / "data/.restart_required"));
  EXPECT_NE(base::trim(testing::read_file(tmp / "data/VERSION")), "99.0.0");

  // The dashboard's start swaps it in and becomes the new program.
  const auto started = dashboard_start();
  EXPECT_EQ(started.returncode, 0) << started.err;
  EXPECT_NE(started.out.find("new engine --engine-instance\n"), std::string::npos) << started.out;
  EXPECT_EQ(testing::read_file(engine()), kStandIn);
  EXPECT_FALSE(fs::exists(install() / "PelmoraEngine.new"));
  EXPECT_FALSE(fs::exists(install() / "PelmoraEngine.old"));
  EXPECT_FALSE(fs::exists(tmp / "data/.restart_required"));
  EXPECT_EQ(base::trim(testing::read_file(tmp / "data/VERSION")), "99.0.0");
}

TEST_F(UpdaterTool, APromotedExecutableRunsFromTheDashboardsNextStartWithItsVersion) {
  // The promotion runs here, over the scratch installation whose executable
  // is the built engine; the next start is the engine's own.
  const fs::path data = tmp / "data";
  testing::EnvGuard env;
  // promote_candidate() runs inside the test process and so reads this process's environment,
  // unlike the children, which get their own maps. The guard puts the variables back when the test
  // ends.
  env.set("PELMORA_APP_DIR", data.string()).set("HOME", (tmp / "home").string());
  maintenance::UpdaterLayout l;
  l.install_dir = install();
  l.data_dir = data;
  l.builtin_version_file = install() / "resources/VERSION";
  l.running_executable = engine();
  l.restart_command = {engine().string()};
  // The layout is shared by the whole process. It is cleared right after the promotion and before
  // the first ASSERT, which would leave the test at once and let later tests inherit it.
  maintenance::set_updater_layout(l);
  const std::string old_version = base::trim(testing::read_file(install() / "resources/VERSION"));
  testing::write_file(data / "VERSION", old_version + "\n");
  const fs::path cand = tmp / "cand/Pelmora";
  testing::write_file(cand / "PelmoraEngine", kStandIn);
  fs::permissions(cand / "PelmoraEngine", static_cast<fs::perms>(0755));
  testing::write_file(cand / "resources/VERSION", "99.0.0\n");
  // Records the candidate's version and folder in the updater's state, where promote_candidate()
  // finds what to promote, so this has to come after the layout is set.
  maintenance::write_whole_state({{"candidate", {{"version", "99.0.0"}, {"path", cand.string()}}}});
  const Json promoted = maintenance::promote_candidate();
  maintenance::set_updater_layout(std::nullopt);
  ASSERT_EQ(promoted["status"], "promoted") << promoted.dump();
  EXPECT_EQ(promoted["restart_required"], true);
  EXPECT_EQ(base::trim(testing::read_file(data / "VERSION")), old_version);  // not before the executable

  const auto r = dashboard_start();
  EXPECT_EQ(r.returncode, 0) << r.err;
  EXPECT_NE(r.out.find("new engine --engine-instance\n"), std::string::npos) << r.out;
  EXPECT_EQ(base::trim(testing::read_file(data / "VERSION")), "99.0.0");
  EXPECT_EQ(testing::read_file(install() / "resources/VERSION"), "99.0.0\n");
  EXPECT_FALSE(fs::exists(install() / "PelmoraEngine.old"));
  EXPECT_FALSE(fs::exists(data / ".restart_required"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora
