// The older command-line updater as the built executable runs it, over a
// scratch installation (the built executable linked in beside a copy of its
// resources) and a fake update server on 127.0.0.1.
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"
#include "support/zip_builder.hpp"

namespace pelmora {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class UpdaterTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path built = PELMORA_ENGINE_PATH;
    fs::create_directories(install());
    std::error_code ec;
    // A second name for the built file: the update replaces names, never
    // the built file's bytes.
    fs::create_hard_link(built, engine(), ec);
    if (ec) fs::copy_file(built, engine());
    fs::copy(built.parent_path() / "resources", install() / "resources", fs::copy_options::recursive);
    testing::write_file(install() / "lib/module.txt", "old module\n");
    const std::string zip = testing::build_zip({testing::zip_dir("Pelmora-99.0.0/"),
                                                testing::zip_file("Pelmora-99.0.0/lib/module.txt", "new module\n"),
                                                testing::zip_file("Pelmora-99.0.0/VERSION", "99.0.0\n")});
    server.set_response("/pkg/Pelmora-99.0.0.zip", {200, zip, "application/zip"});
    Json platform = {{"url", "/pkg/Pelmora-99.0.0.zip"}, {"size", zip.size()}, {"sha256", base::sha256_hex(zip)}};
    Json manifest = {{"version", "99.0.0"},
                     {"release_date", "2026-12-01"},
                     {"packages", {{"standard", {{"changelog", "Big one"}, {"platforms", {{"windows", platform}}}}}}}};
    server.set_response("/api/update/manifest", {200, manifest.dump()});
  }

  fs::path install() const { return tmp / "Pelmora"; }
  fs::path engine() const { return install() / "PelmoraEngine"; }

  base::CompletedProcess tool(const std::vector<std::string>& args, const std::string& server_url) {
    base::EnvMap e = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                      {"HOME", (tmp / "home").string()},
                      {"PELMORA_APP_DIR", (tmp / "data").string()},
                      {"PMR_UPDATE_SERVER_URL", server_url},
                      {"PMR_SUBPROCESS", "1"}};
    std::vector<std::string> argv{engine().string(), "updater.tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &e;
    o.cwd = tmp.path();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120.0;
    return base::run(argv, o);
  }

  testing::TempDir tmp;
  testing::FakeHttpServer server;
};

TEST_F(UpdaterTool, StatusCheckAndUpdateAgainstTheFakeServer) {
  const auto status = tool({"--status"}, server.base_url());
  EXPECT_EQ(status.returncode, 0) << status.err;
  const std::string version =
      base::trim(testing::read_file(fs::path(PELMORA_ENGINE_PATH).parent_path() / "resources/VERSION"));
  EXPECT_EQ(status.out, "Current version: v" + version + "\nInstall path:    " + install().string() +
                            "\nUpdate server:   " + server.base_url() + "/api/update/manifest\n");

  const auto check = tool({"--check"}, server.base_url());
  EXPECT_EQ(check.returncode, 0) << check.err;
  EXPECT_NE(check.out.find("Latest version:  v99.0.0\nUpdate available!\n  Changelog: Big one\n"), std::string::npos)
      << check.out;

  const auto update = tool({"--update"}, server.base_url());
  EXPECT_EQ(update.returncode, 0) << update.out << update.err;
  EXPECT_NE(update.out.find("  [OK] SHA256 verified\n"), std::string::npos) << update.out;
  EXPECT_NE(update.out.find("  [OK] Updated to v99.0.0\n"), std::string::npos) << update.out;
  EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "new module\n");
  EXPECT_EQ(testing::read_file(tmp / (".backup_v" + version) / "lib/module.txt"), "old module\n");
  EXPECT_EQ(testing::read_file(fs::path(PELMORA_ENGINE_PATH).parent_path() / "resources/VERSION").find("99.0.0"),
            std::string::npos);
}

TEST_F(UpdaterTool, AClosedPortPrintsTheFailureAndExitsOne) {
  for (const char* mode : {"--update", "--check"}) {
    SCOPED_TRACE(mode);
    const auto r = tool({mode}, "http://127.0.0.1:1");
    EXPECT_EQ(r.returncode, 1);
    EXPECT_NE(r.out.find("  [FAIL] Cannot reach update server: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error: Cannot reach server\n"), std::string::npos) << r.out;
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora
