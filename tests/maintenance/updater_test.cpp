// The application updater against a fake update server on 127.0.0.1 and a
// scratch install folder: check, verified download into staging, promotion
// with a backup, restart, rollback, the start-up swap, the configuration
// sync, and the refusals that keep an update from writing anything unsafe.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/file_io.hpp"
#include "base/gzip.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "maintenance/legacy_updater.hpp"
#include "maintenance/install_tree.hpp"
#include "maintenance/update_package.hpp"
#include "maintenance/update_steps.hpp"
#include "maintenance/updater.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"
#include "support/zip_builder.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

using testing::write_file;
using testing::zip_dir;
using testing::zip_file;
using testing::ZipMember;

// Drives an update through its life on real files: a package built in memory is served over
// loopback, run_auto stages it, promote_candidate puts it live with a backup, first_run_init swaps
// the executable in, and rollback_to_previous undoes it. The Updater fixture keeps an installation
// in a scratch folder and, apart from it, a data folder with version, state, lock, journal and
// restart flag. Many tests compare folder snapshots taken before and after a step, so a refusal
// must leave the bytes as they were. Child processes hold locks or work on small disks.
constexpr const char* kManifestPath = "/api/update/manifest";
// Stand-ins for the engine's executable: each answers `--help` as the engine
// does (an update checks that a new executable starts) and says who it is
// otherwise.
constexpr const char* kOldEngine =
    "#!/bin/sh\n[ \"$1\" = --help ] && echo 'Usage: PelmoraEngine (1.0.15)' && exit 0\necho old engine\n";
// Its help text names 1.0.16 and its last line differs from the old script, so both running it and
// comparing its bytes tell which of the two is in place.
constexpr const char* kNewEngine =
    "#!/bin/sh\n[ \"$1\" = --help ] && echo 'Usage: PelmoraEngine (1.0.16)' && exit 0\necho new engine\n";
// The default package address in the manifest and the path the fake server answers on. Tests count
// the requests for it to show that a refusal came before any download.
constexpr const char* kPackagePath = "/pkg/Pelmora-1.0.16.zip";

// The package of version 1.0.16 the way the release tooling lays it out.
std::vector<ZipMember> release_members() {
  // The two JSON files also exist in the installation with other content, which shows whose copy
  // survives a promotion. The executable stays the last member, because a later test replaces
  // members.back() to change its mode. The single top folder is what the updater expects of an
  // archive.
  return {zip_dir("Pelmora-1.0.16/"),
          zip_file("Pelmora-1.0.16/VERSION", "1.0.16\n"),
          zip_file("Pelmora-1.0.16/lib/module.txt", "new module\n"),
          zip_file("Pelmora-1.0.16/app_config.json", R"({"from": "package"})"),
          zip_file("Pelmora-1.0.16/path_cache.json", R"({"from": "package"})"),
          zip_file("Pelmora-1.0.16/PelmoraEngine", kNewEngine, 0100755)};
}

// Every entry under a folder with its bytes: a file's content, "<dir>" for a
// folder, "-> target" for a link; hidden names included.
std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  // Two snapshots compare equal when names, kinds and bytes agree; permissions are not part of
  // them. The walk uses error codes, so a root that does not exist gives an empty map instead of
  // an exception.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // Links are asked about first, because is_directory follows a link and would report one to a
    // folder as the folder itself.
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = testing::read_file(it->path());
  }
  return out;
}

// Names in a folder (not below) that only an interrupted step leaves.
std::vector<std::string> leftovers(const fs::path& dir) {
  // The marks are looked for anywhere in the name, since the names continue with a random or
  // process-specific part. Snapshots miss such files in the folder beside the installation, so
  // tests ask for them separately.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const char* mark : {".partial-", ".stale-", ".update_work-", ".tmp"})
      if (name.find(mark) != std::string::npos) out.push_back(name);
  }
  return out;
}

std::string sign_ed25519(EVP_PKEY* key, const std::string& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null type, and is signed in one call over the
  // whole message.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  // An Ed25519 signature is always 64 bytes long, so the buffer needs no first call that asks for
  // the size.
  std::size_t len = 64;
  std::string sig(64, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return base::base64_encode(sig);
}

// A fresh key pair for each object, which owns it and frees it at the end. It must not be copied:
// both copies would free the same key.
struct TestKey {
  EVP_PKEY* key = nullptr;
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestKey() { EVP_PKEY_free(key); }
  std::string public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own memory, so the text is copied into a string before the
    // BIO is freed.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  }
};

class Updater : public ::testing::Test {
 protected:
  // Lays out version 1.0.15 in the installation and in the data folder. The variables that could
  // redirect the updater are cleared first, so settings of the machine cannot decide a test. The
  // files beyond the program itself (configuration, logs, data, an older backup) are there for the
  // tests of what a backup and a promotion leave alone.
  void SetUp() override {
    for (const char* v : {"PMR_UPDATE_MANIFEST_URL", "PMR_UPDATE_PUBLIC_KEY", "PMR_UPDATE_EDITION"})
      fx.env().unset(v);
    // The base address alone is set; the updater adds the manifest path itself, as the recorded
    // manifest source in the check test shows.
    fx.env().set("PMR_UPDATE_SERVER_URL", server.base_url());
    fs::create_directories(install() / "resources");
    write_file(install() / "resources/VERSION", "1.0.15\n");
    write_file(install() / "PelmoraEngine", kOldEngine);
    fs::permissions(install() / "PelmoraEngine", static_cast<fs::perms>(0755));
    write_file(install() / "lib/module.txt", "old module\n");
    write_file(install() / "app_config.json", R"({"from": "install"})");
    write_file(install() / "path_cache.json", R"({"from": "install"})");
    write_file(install() / "logs/run.log", "log\n");
    write_file(install() / "data/state.json", "{}");
    write_file(install() / ".backup_v1.0.1/old.txt", "older backup");
    write_file(data() / "VERSION", "1.0.15\n");
    UpdaterLayout l;
    l.install_dir = install();
    l.data_dir = data();
    l.builtin_version_file = install() / "resources/VERSION";
    // Naming the installed file as the running program is what makes a promotion stage the new
    // executable as ".new" and ask for a restart, instead of writing over it.
    l.running_executable = install() / "PelmoraEngine";
    l.restart_command = {"/bin/true"};
    set_updater_layout(l);
  }
  // Layout, exit hook and exit delay belong to the process, not to the fixture, and would
  // otherwise reach into the next test.
  void TearDown() override {
    set_updater_layout(std::nullopt);
    set_process_exit(nullptr);
    set_restart_exit_delay(3.0);
  }

  // The installation is a subfolder of the scratch folder because backups are made beside it; the
  // scratch folder is thus the place to look for them and for their leftovers.
  fs::path install() const { return scratch.path() / "Pelmora"; }
  fs::path data() const { return fx.app_dir(); }
  fs::path staging() const { return data() / "staging"; }

  // Serves a manifest offering version 1.0.16 with the given package bytes.
  std::string serve_release(const std::vector<ZipMember>& members, const std::string& sha_override = "",
                            const std::string& url = kPackagePath) {
    return serve_release_bytes(testing::build_zip(members), sha_override, url);
  }
  std::string serve_release_bytes(const std::string& zip, const std::string& sha_override = "",
                                  const std::string& url = kPackagePath) {
    // The bytes are served at the fixed path whatever url the manifest names, so size and checksum
    // stay right when a test changes the address alone.
    server.set_response(kPackagePath, {200, zip, "application/zip"});
    Json platform = Json::object();
    platform["url"] = url;
    platform["size"] = zip.size();
    // An empty override means the right checksum. A test that wants the manifest to carry none
    // passes a blank, which is not empty and so reaches the manifest as it is.
    platform["sha256"] = sha_override.empty() ? base::sha256_hex(zip) : sha_override;
    Json manifest = {{"version", "1.0.16"},
                     {"changelog", "Faster fills"},
                     {"release_date", "2026-12-01"},
                     {"packages", {{"standard", {{"version", "1.0.16"}, {"platforms", {{"windows", platform}}}}}}}};
    // The text returned is byte for byte the text served. Signature tests sign it, and one changed
    // blank would spoil the signature.
    const std::string text = manifest.dump(2);
    server.set_response(kManifestPath, {200, text});
    return text;
  }

  // A staging folder that was never made counts as empty, so the check also fits updates that
  // ended before anything was downloaded.
  bool staging_empty() const {
    std::error_code ec;
    return !fs::exists(staging(), ec) || fs::is_empty(staging(), ec);
  }

  testing::AppDirFixture fx;
  testing::TempDir scratch;
  testing::FakeHttpServer server;
};

TEST(UpdaterVersions, TheVersionRuleComparesIntegerPartsOnly) {
  // Parts compare as numbers, so 1.0.10 is above 1.0.9, and when one version continues the other
  // the longer wins: 1.0.0 is above 1.0. A "-pro" suffix changes nothing in either direction.
  // "1.x.2" is above "1.1" because the part without a number is passed over, giving 1, 2 against
  // 1, 1; read as 0 it would lose.
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {{"1.0.10", "1.0.9", true},       {"1.0.9", "1.0.10", false}, {"1.0.0", "1.0", true},
               {"1.0", "1.0.0", false},         {"1.0.15-pro", "1.0.15", false}, {"1.0.15", "1.0.15-pro", false},
               {"1.0.16-pro", "1.0.15", true},  {"0.0.0", "", true},        {"", "0.0.0", false},
               {"1.x.2", "1.1", true},          {"2", "1.99.99", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(version_newer(c.a, c.b), c.newer);
  }
}

TEST(UpdaterAddresses, OnlyHttpsOrLoopbackHttpIsFetched) {
  // The decision is about the host, not about text that looks like one: a loopback name that
  // merely begins a longer host name is refused, and in front of an @ it is user information, so
  // the host after the @ counts. The scheme is compared without regard to case, and an address
  // without a host is refused even with https.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {{"https://update.example.com/m.json", true}, {"HTTPS://update.example.com/", true},
               {"http://127.0.0.1:8080/m", true},          {"http://127.9.9.9/m", true},
               {"http://localhost/m", true},               {"http://[::1]:99/m", true},
               {"http://10.0.0.1/p.zip", false},           {"http://update.example.com/m", false},
               {"http://127.0.0.1.evil.example/m", false}, {"http://localhost.evil.example/m", false},
               {"http://evil.example@127.0.0.1/m", true},  {"http://127.0.0.1@evil.example/m", false},
               {"ftp://127.0.0.1/m", false},               {"file:///etc/passwd", false},
               {"https:///nohost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(!refuse_web_address(c.url).has_value(), c.allowed);
  }
}

TEST_F(Updater, PackageLocationsResolveAgainstTheManifest) {
  // The query takes no part in resolving. A leading slash replaces the whole path, a bare name
  // replaces the last segment "manifest", and ".." goes up one more from "update" to "api".
  const std::string web = "https://up.example.com/api/update/manifest?x=1";
  EXPECT_EQ(resolve_download_source(web, "/pkg/a.zip"), "https://up.example.com/pkg/a.zip");
  EXPECT_EQ(resolve_download_source(web, "a.zip"), "https://up.example.com/api/update/a.zip");
  EXPECT_EQ(resolve_download_source(web, "../x/a.zip"), "https://up.example.com/api/x/a.zip");
  EXPECT_EQ(resolve_download_source(web, "https://cdn.example.com/a.zip"), "https://cdn.example.com/a.zip");
  EXPECT_EQ(resolve_download_source(web, "  "), "");
  // A local manifest: a relative package lies beside it, a leading slash dropped.
  write_file(scratch / "feed/manifest.json", "{}");
  // Nothing is opened at the package's place: the file is never made, and the answer is still its
  // path.
  EXPECT_EQ(resolve_download_source((scratch / "feed/manifest.json").string(), "/p/a.zip"),
            (scratch / "feed/p/a.zip").string());
}

TEST_F(Updater, DisplayVersionPrefersTheNewerBuiltInAndFallsBackToZeros) {
  // Both files are removed before each case, so a null pointer really means no file. An empty file
  // counts as no version, just as a missing one does, and ends at 0.0.0.
  struct Case {
    const char* local;    // nullptr: no file
    const char* builtin;  // nullptr: no file
    const char* shown;
  } cases[] = {{"1.0.15", "1.0.16", "1.0.16"}, {"1.0.17", "1.0.16", "1.0.17"}, {nullptr, "1.0.16", "1.0.16"},
               {"1.0.15", nullptr, "1.0.15"},  {nullptr, nullptr, "0.0.0"},     {"", "", "0.0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local ? c.local : "-") + "/" + (c.builtin ? c.builtin : "-"));
    fs::remove(data() / "VERSION");
    fs::remove(install() / "resources/VERSION");
    if (c.local) write_file(data() / "VERSION", c.local);
    if (c.builtin) write_file(install() / "resources/VERSION", c.builtin);
    EXPECT_EQ(load_display_version(), c.shown);
  }
}

TEST_F(Updater, CheckOffersTheNewerVersionAndRecordsIt) {
  serve_release(release_members());
  const Json r = run_check();
  EXPECT_EQ(r["status"], "update_available");
  EXPECT_EQ(r["current_version"], "1.0.15");
  EXPECT_EQ(r["target_version"], "1.0.16");
  EXPECT_EQ(r["update_available"], true);
  EXPECT_EQ(r["changelog"], "Faster fills");
  EXPECT_EQ(r["package_type"], "archive");
  EXPECT_GT(r["file_size"].get<long long>(), 0);
  // Without blockers the update may be switched to; the open-position test shows the same flag
  // turned to false.
  EXPECT_EQ(r["quality"], Json({{"blockers", Json::array()}, {"safe_to_switch", true}}));
  const Json state = read_update_state();
  EXPECT_EQ(state["status"], "update_available");
  // The state keeps the address as the manifest wrote it, still relative; it is resolved against
  // the manifest source recorded next to it.
  EXPECT_EQ(state["download_url"], kPackagePath);
  EXPECT_EQ(state["manifest_source"], server.base_url() + kManifestPath);
  EXPECT_EQ(server.count(kPackagePath), 0u);  // a check downloads nothing

  // The same version with an edition suffix is not newer.
  write_file(data() / "VERSION", "1.0.16-pro");
  // Both versions are read as 1, 0, 16, and equal numbers are not newer.
  EXPECT_EQ(run_check()["status"], "up_to_date");
  // No server: no manifest, and the state says why.
  const Json none = run_check("http://127.0.0.1:1/api/update/manifest");
  EXPECT_EQ(none["status"], "no_manifest");
  EXPECT_EQ(read_update_state()["error"], "Cannot reach update server");
}

TEST_F(Updater, DownloadStagesPromotionGoesLiveAndRollbackRestores) {
  // An upper-case checksum matches the computed one.
  const std::string zip = testing::build_zip(release_members());
  // The same members are built into a zip a second time here; the checksum fits because the
  // builder gives the same bytes for the same members.
  serve_release(release_members(), base::to_upper(base::sha256_hex(zip)));
  const Json staged = run_auto();
  ASSERT_EQ(staged["status"], "candidate_ready") << staged.dump();
  EXPECT_EQ(staged["version"], "1.0.16");
  // Taken from the state file and not from the answer, since promote_candidate is called without
  // arguments and finds its candidate there.
  const Json candidate = read_update_state()["candidate"];
  EXPECT_TRUE(fs::exists(fs::path(candidate["path"].get<std::string>()) / "lib/module.txt"));
  EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "old module\n");  // nothing live yet
  EXPECT_FALSE(fs::exists(data() / ".update_lock"));

  const Json promoted = promote_candidate();
  ASSERT_EQ(promoted["status"], "promoted") << promoted.dump();
  EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "new module\n");
  // The package carried its own copy of both files; the installation's copies win, because they
  // hold the user's settings.
  EXPECT_EQ(testing::read_file(install() / "app_config.json"), R"({"from": "install"})");
  EXPECT_EQ(testing::read_file(install() / "path_cache.json"), R"({"from": "install"})");
  // The running executable is staged beside itself, not overwritten.
  EXPECT_EQ(testing::read_file(install() / "PelmoraEngine"), kOldEngine);
  EXPECT_EQ(testing::read_file(install() / "PelmoraEngine.new"), kNewEngine);
  // The list names the targets that could not be replaced now, not the staged ".new" files; the
  // next start finds those by adding the suffix.
  EXPECT_EQ(promoted["skipped_files"], Json::array({(install() / "PelmoraEngine").string()}));
  EXPECT_EQ(promoted["restart_required"], true);
  // The version changes together with the executable, at the next start.
  EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
  // The backup is named after the version being left, not the one arriving, and lies beside the
  // installation.
  const fs::path backup = scratch.path() / ".backup_v1.0.15";
  EXPECT_EQ(promoted["backup_dir"], backup.string());
  EXPECT_EQ(testing::read_file(backup / "lib/module.txt"), "old module\n");
  // User data, logs, local configuration and earlier backups stay out of the backup, so a later
  // rollback cannot bring old copies of them back.
  EXPECT_FALSE(fs::exists(backup / "logs"));
  EXPECT_FALSE(fs::exists(backup / "data"));
  EXPECT_FALSE(fs::exists(backup / "app_config.json"));
  EXPECT_FALSE(fs::exists(backup / ".backup_v1.0.1"));
  EXPECT_TRUE(staging_empty());
  // This flag is the promotion's message to the next start: which staged file goes to which place,
  // and which version becomes valid with it.
  const Json flag = testing::read_json_file(data() / ".restart_required");
  EXPECT_EQ(flag["target_exe"], (install() / "PelmoraEngine").string());
  EXPECT_EQ(flag["new_exe"], (install() / "PelmoraEngine.new").string());
  EXPECT_EQ(flag["version"], "1.0.16");
  EXPECT_EQ(load_update_state()["status"], "installed");
  EXPECT_EQ(load_update_state()["restart_required"], true);

  // The restart: a helper waits for this process, the process ends itself.
  std::atomic<int> exit_code{-1};
  // The hook takes the place of the real exit, which would end the test program. The code is
  // atomic because the call may come from another thread while this one polls.
  set_process_exit([&](int code) { exit_code = code; });
  set_restart_exit_delay(0.0);
  EXPECT_EQ(schedule_restart()["status"], "restarting");
  EXPECT_TRUE(testing::wait_until([&] { return exit_code.load() == 0; }, 10.0));
  const std::string script = testing::read_file(data() / "logs/restart_helper.sh");
  // The helper asks with signal 0 whether this process still exists; no signal is delivered by
  // that.
  EXPECT_NE(script.find("kill -0 " + std::to_string(::getpid())), std::string::npos);
  EXPECT_NE(script.find("exec '/bin/true'"), std::string::npos);
  EXPECT_EQ(static_cast<unsigned>(fs::status(data() / "logs/restart_helper.sh").permissions()) & 0777u, 0755u);

  // Rolling back copies the backup over the install folder and restores VERSION.
  const Json back = rollback_to_previous();
  ASSERT_EQ(back["status"], "rolled_back") << back.dump();
  EXPECT_EQ(back["version"], "1.0.15");
  EXPECT_EQ(back["from_version"], "1.0.16");
  EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "old module\n");
  EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
  // The promotion's entry is taken out of the history with the rollback, which is why a second
  // rollback has nothing to go back to.
  EXPECT_EQ(read_update_state()["history"], Json::array());
  EXPECT_EQ(rollback_to_previous()["status"], "no_backup");

  // The dashboard's next start swaps the staged files in; once the new
  // program answered, the old copies go (the backup holds the old version).
  write_file(install() / "PelmoraEngine.new", kNewEngine);
  write_file(install() / "lib/module.txt.new", "busy module\n");
  base::atomic_write_text(data() / ".restart_required",
                          base::dump_line(Json{{"new_exe", (install() / "PelmoraEngine.new").string()},
                                               {"target_exe", (install() / "PelmoraEngine").string()},
                                               {"skipped_files", Json::array({(install() / "lib/module.txt").string()})},
                                               {"timestamp", "2026-12-15T00:00:00Z"}}));
  // The path returned is that of the executable now in place; an empty answer would mean that
  // nothing was swapped.
  EXPECT_EQ(first_run_init(), install() / "PelmoraEngine");
  EXPECT_EQ(testing::read_file(install() / "PelmoraEngine"), kNewEngine);
  EXPECT_FALSE(fs::exists(install() / "PelmoraEngine.old"));
  EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "busy module\n");
  EXPECT_FALSE(fs::exists(install() / "lib/module.txt.old"));
  EXPECT_FALSE(fs::exists(data() / ".restart_required"));
  // The start removed the flag, and without it there is nothing to restart for.
  EXPECT_EQ(schedule_restart()["status"], "no_restart_needed");
}

TEST_F(Updater, FailedDownloadsEndAsApplyFailedWithStagingRemoved) {
  // The answer to the caller and the error kept in the state are listed apart, because for archive
  // refusals the state names the offending member while the answer stays general. An empty sha or
  // url takes the right value. The member declared too large claims 629145601 bytes, 600 MiB plus
  // one, and really holds four.
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    std::string sha;  // empty: the right one
    std::string url;  // empty: the fake's package
    const char* answer;
    const char* state_error;
  };
  const std::vector<Case> cases = {
      {"checksum", release_members(), std::string(64, 'a'), "", "SHA256 mismatch", "SHA256 mismatch"},
      {"two top folders", {zip_file("a/x", "1"), zip_file("b/y", "2")}, "", "", "Unexpected zip structure",
       "Unexpected zip structure"},
      {"one top file", {zip_file("VERSION", "1.0.16")}, "", "", "Unexpected zip structure",
       "Unexpected zip structure"},
      {"climbing member", {zip_file("P/ok", "1"), zip_file("P/../../evil", "x")}, "", "",
       "Security: invalid zip entry", "Security: path traversal in zip entry 'P/../../evil'"},
      {"sibling of the extraction folder", {zip_file("../extracted_evil/x", "x")}, "", "",
       "Security: invalid zip entry", "Security: path traversal in zip entry '../extracted_evil/x'"},
      {"absolute member", {zip_file("/tmp/pelmora_abs_member", "x")}, "", "", "Security: invalid zip entry",
       "Security: path traversal in zip entry '/tmp/pelmora_abs_member'"},
      {"symbolic link", {zip_dir("P/"), {"P/link", "/etc", 0120777, std::nullopt, false}}, "", "",
       "Security: invalid zip entry", "Security: path traversal in zip entry 'P/link'"},
      {"declared too large", {{"P/big", "tiny", 0100644, 629145601u, true}}, "", "", "Security: zip too large",
       "Security: zip bomb detected (too large)"},
      {"insecure address", release_members(), "", "http://10.0.0.1/pkg/Pelmora-1.0.16.zip",
       "Download failed: refused insecure address http://10.0.0.1/pkg/Pelmora-1.0.16.zip (https required)",
       "Download failed: refused insecure address http://10.0.0.1/pkg/Pelmora-1.0.16.zip (https required)"},
      {"no checksum", release_members(), " ", "", "Missing SHA256 checksum in manifest",
       "Missing SHA256 checksum in manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the recorded requests keeps the cases apart; the responses are set anew for each
    // one on the next line.
    server.clear_requests();
    serve_release(c.members, c.sha, c.url.empty() ? kPackagePath : c.url);
    const Json r = run_auto();
    EXPECT_EQ(r["status"], "apply_failed");
    EXPECT_EQ(r["error"], c.answer);
    const Json state = read_update_state();
    EXPECT_EQ(state["status"], "apply_failed");
    EXPECT_EQ(state["error"], c.state_error);
    // A refused package must not remain unpacked or half downloaded, whichever check stopped it.
    EXPECT_TRUE(staging_empty());
    EXPECT_FALSE(fs::exists("/tmp/pelmora_abs_member"));
    EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "old module\n");
  }
}

// Run in a child process by the lock test: holds the update lock of the data
// folder PELMORA_LOCK_HOLDER_DIR until it is killed. Skipped in an ordinary run.
TEST(UpdateLockHolder, HoldsTheLockUntilKilled) {
  const char* dir = std::getenv("PELMORA_LOCK_HOLDER_DIR");
  if (!dir) GTEST_SKIP() << "run by the lock test only";
  // Nothing but the data folder is given here, so unless the second variable names an installation
  // the holder takes no more than the lock of that folder.
  UpdaterLayout l;
  l.data_dir = dir;
  // Another application folder's holder of the same installation.
  if (const char* install = std::getenv("PELMORA_LOCK_HOLDER_INSTALL")) l.install_dir = install;
  set_updater_layout(l);
  UpdateLock lock;
  // Written only after the attempt to lock, so its appearance tells the parent that the outcome is
  // settled. The atomic write keeps the parent from reading half a word.
  base::atomic_write_text(fs::path(dir) / "holder.ready", lock.held() ? "held" : "refused");
  // The process never leaves by itself. A kill runs no destructors, so the lock file stays behind
  // while the system drops the lock on it.
  for (;;) ::pause();
}

TEST_F(Updater, TheLockRefusesALiveHolderAndIsTakenOverAtOnceWhenItsHolderIsGone) {
  serve_release(release_members());
  // A live process that is no updater: a pid a killed holder left, reused.
  struct Sleeper {
    // The destructor ends and collects the child on every way out of the test, including a failed
    // ASSERT.
    base::Child child = base::popen({"/bin/sleep", "60"});
    ~Sleeper() {
      child.kill();
      child.wait();
    }
  } unrelated;
  // Goes through the calls that take the lock: download, promotion, rollback and the start-up
  // swap. The last has no status to report and answers with nothing.
  const auto refused_everywhere = [&] {
    const Json r = run_auto();
    EXPECT_EQ(r["status"], "locked");
    EXPECT_EQ(r["error"], "Another update is in progress");
    EXPECT_EQ(promote_candidate()["status"], "locked");
    EXPECT_EQ(rollback_to_previous()["error"], "Another operation is in progress");
    EXPECT_FALSE(first_run_init().has_value());
  };
  // A pid that is surely gone: a finished child of ours.
  const pid_t dead = [] {
    base::Child c = base::popen({"/bin/true"});
    const pid_t pid = c.pid();
    // Waiting collects the child, so its pid no longer belongs to a process; an uncollected child
    // would still count as existing.
    c.wait();
    return pid;
  }();
  // Whatever pid a lock file nobody locks names, it is no holder: the flock
  // alone decides.
  struct Case {
    std::string pid;  // what the lock file holds; nobody locks it
    int age_s;
  } cases[] = {{std::to_string(dead), 5},
               {std::to_string(dead), 900},
               {"not a pid", 5},
               {std::to_string(unrelated.child.pid()), 5},
               {std::to_string(unrelated.child.pid()), 900},
               {std::to_string(::getpid()), 5},  // this process's own, as pid 1 of a container finds it
               {std::to_string(::getpid()), 900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid + " aged " + std::to_string(c.age_s));
    // Staged files and the candidate of the previous case are removed, so "candidate_ready" has to
    // be earned by a new download.
    fs::remove_all(staging());
    write_state({{"candidate", Json::object()}});
    write_file(data() / ".update_lock", c.pid);
    fs::last_write_time(data() / ".update_lock",
                        fs::file_time_type::clock::now() - std::chrono::seconds(c.age_s));
    EXPECT_EQ(run_auto()["status"], "candidate_ready");
    EXPECT_FALSE(fs::exists(data() / ".update_lock"));
  }

  // A live holder refuses everything; killed, it is taken over at once.
  base::EnvMap env = base::current_environment();
  // The child inherits the whole environment with this one variable added, which both names the
  // folder and keeps the holder test from skipping.
  env["PELMORA_LOCK_HOLDER_DIR"] = data().string();
  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::null();
  o.err = base::Stdio::null();
  base::Child holder = base::popen(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=UpdateLockHolder.HoldsTheLockUntilKilled"}, o);
  // The wait is generous because the child has to start the complete test program before it
  // reaches the lock.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(data() / "holder.ready"); }, 60.0));
  ASSERT_EQ(testing::read_file(data() / "holder.ready"), "held");
  // The holder leaves its pid in the file as information; the lock itself is what refuses the
  // others.
  EXPECT_EQ(base::trim(testing::read_file(data() / ".update_lock")), std::to_string(holder.pid()));
  fs::remove_all(staging());
  refused_everywhere();
  holder.kill();
  holder.wait();
  EXPECT_TRUE(fs::exists(data() / ".update_lock"));  // left by the killed holder
  EXPECT_EQ(run_auto()["status"], "candidate_ready");
  EXPECT_FALSE(fs::exists(data() / ".update_lock"));

  // A dashboard that finds its own pid in the lock a killed promotion left
  // swaps the staged executable in at its start.
  ASSERT_EQ(promote_candidate()["status"], "promoted");
  // The flag has to exist at this point, or the start below would have nothing to swap and would
  // prove nothing about the lock.
  ASSERT_TRUE(is_restart_required());
  write_file(data() / ".update_lock", std::to_string(::getpid()));
  EXPECT_EQ(first_run_init(), install() / "PelmoraEngine");
  EXPECT_EQ(testing::read_file(install() / "PelmoraEngine"), kNewEngine);
  EXPECT_FALSE(is_restart_required());
  EXPECT_FALSE(fs::exists(data() / ".update_lock"));
}

TEST_F(Updater, TwoApplicationFoldersOfOneInstallationShareItsUpdateLock) {
  serve_release(release_members());
  ASSERT_EQ(run_auto()["status"], "candidate_ready");
  // A dashboard with another PELMORA_APP_DIR holds the lock of the same
  // installation.
  const fs::path other = scratch / "other_app";
  fs::create_directories(other);
  base::EnvMap env = base::current_environment();
  env["PELMORA_LOCK_HOLDER_DIR"] = other.string();
  // Data folder and installation are passed separately: the holder shares the installation with
  // this test but not the application folder.
  env["PELMORA_LOCK_HOLDER_INSTALL"] = install().string();
  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::null();
  o.err = base::Stdio::null();
  base::Child holder = base::popen(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=UpdateLockHolder.HoldsTheLockUntilKilled"}, o);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(other / "holder.ready"); }, 60.0));
  ASSERT_EQ(testing::read_file(other / "holder.ready"), "held");
  // A second lock file lies in the installation itself, and that is the one two application
  // folders have in common.
  EXPECT_EQ(base::trim(testing::read_file(install() / ".update_lock")), std::to_string(holder.pid()));
  // Taken while the holder runs, so the snapshot includes its lock file; a refused call must not
  // touch that either.
  const auto tree = tree_snapshot(install());
  EXPECT_EQ(promote_candidate()["status"], "locked");
  EXPECT_EQ(rollback_to_previous()["status"], "locked");
  EXPECT_EQ(settle_update()["status"], "locked");
  EXPECT_EQ(tree_snapshot(install()), tree);
  EXPECT_FALSE(fs::exists(data() / ".update_lock"));  // this folder's lock is let go with the refusal
  holder.kill();
  holder.wait();
  // Its holder gone, the installation's lock is taken over at once.
  EXPECT_EQ(promote_candidate()["status"], "promoted");
  EXPECT_FALSE(fs::exists(install() / ".update_lock"));
}

TEST_F(Updater, AnOpenPositionBlocksDownloadAndPromotion) {
  serve_release(release_members());
  // The candidate has to be staged before the position opens, since the download itself is refused
  // afterwards.
  ASSERT_EQ(run_auto()["status"], "candidate_ready");
  write_file(data() / "data/runtime_open_guard.json", R"({"position_open": true})");
  const Json promote = promote_candidate();
  EXPECT_EQ(promote["status"], "promotion_blocked");
  EXPECT_EQ(promote["blockers"], Json::array({"open_positions"}));
  EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "old module\n");
  const Json download = run_auto();
  EXPECT_EQ(download["status"], "blocked");
  EXPECT_EQ(download["blockers"], Json::array({"open_positions"}));
  // The reason is also kept in the state, so it can be shown later without repeating the check.
  EXPECT_EQ(read_update_state()["safe_to_switch"], false);
  // The lifecycle file alone counts too, and a forced download goes on.
  fs::remove(data() / "data/runtime_open_guard.json");
  write_file(data() / "data/position_lifecycle.json", R"({"positions": [{"ticket": 7}]})");
  EXPECT_EQ(check_quality_gates()["blockers"], Json::array({"open_positions"}));
  // The second argument forces the download past the gate. The state still says that switching is
  // not advised, and the promotion needs a force of its own.
  EXPECT_EQ(run_auto(std::nullopt, true)["status"], "candidate_ready");
  EXPECT_EQ(read_update_state()["safe_to_switch"], false);
  EXPECT_EQ(promote_candidate(true)["status"], "promoted");
}

TEST_F(Updater, WithASigningKeyBothRoadsRefuseAManifestWithoutItsSignature) {
  TestKey key;
  fx.env().set("PMR_UPDATE_PUBLIC_KEY", key.public_pem());
  // The text is kept because the signature covers the exact bytes of the manifest, not its parsed
  // content.
  const std::string manifest = serve_release(release_members());
  const auto before = tree_snapshot(install());
  // The order matters twice. "missing" comes first, because a signature once served stays served,
  // and "right" comes last, because there the older tool really installs the package and the
  // installation no longer equals the snapshot.
  struct Case {
    const char* what;
    std::optional<std::string> sig;  // absent: no .sig served
    const char* key;                 // a key in place of the good one; nullptr: the good one
    const char* reason;              // a part of the refusal's reason; nullptr: accepted
  } cases[] = {{"missing", std::nullopt, nullptr, "no signature"},
               {"of other bytes", sign_ed25519(key.key, manifest + " "), nullptr, "does not match the manifest"},
               {"not base64", std::string("%%%"), nullptr, "is not a Base64 Ed25519 signature"},
               {"unusable key", sign_ed25519(key.key, manifest),
                "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n", "not a readable Ed25519"},
               {"right", sign_ed25519(key.key, manifest), nullptr, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing is set for the case without a signature, so the server still has no answer for that
    // address.
    if (c.sig)
      server.set_response(std::string(kManifestPath) + ".sig", {200, *c.sig, "text/plain"});
    fx.env().set("PMR_UPDATE_PUBLIC_KEY", c.key ? std::string(c.key) : key.public_pem());
    server.clear_requests();
    const Json check = run_check();
    const Json download = run_auto();
    std::ostringstream legacy_out;
    const bool legacy = legacy_apply_update(legacy_out);
    // Without an expected reason the case is the accepted one, and all three roads have to go
    // through.
    if (!c.reason) {
      EXPECT_EQ(check["status"], "update_available");
      EXPECT_EQ(download["status"], "candidate_ready");
      EXPECT_TRUE(legacy) << legacy_out.str();
      continue;
    }
    const std::string prefix = "Signature verification failed: ";
    EXPECT_EQ(check["status"], "no_manifest");
    EXPECT_EQ(check["error"].get<std::string>().rfind(prefix, 0), 0u) << check.dump();
    EXPECT_NE(check["error"].get<std::string>().find(c.reason), std::string::npos) << check.dump();
    EXPECT_EQ(download["status"], "apply_failed");
    EXPECT_EQ(download["error"], check["error"]);
    EXPECT_FALSE(legacy);
    EXPECT_NE(legacy_out.str().find("  [FAIL] " + prefix), std::string::npos) << legacy_out.str();
    EXPECT_NE(legacy_out.str().find(c.reason), std::string::npos) << legacy_out.str();
    // No request for the package: the signature is settled before a single byte of the download.
    EXPECT_EQ(server.count(kPackagePath), 0u);
    EXPECT_TRUE(staging_empty());
    EXPECT_EQ(tree_snapshot(install()), before);
    EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
  }
}

TEST_F(Updater, PromotionKeepsTenHistoryEntriesAndReusesItsBackup) {
  // Eleven promotions, one more than the history keeps. Every candidate has a folder of its own
  // and carries no executable, so it takes effect at once and needs no restart.
  for (int i = 1; i <= 11; ++i) {
    const std::string version = "2.0." + std::to_string(i);
    const fs::path cand = scratch / ("cand" + std::to_string(i)) / "Pelmora";
    write_file(cand / "lib/module.txt", version);
    write_file(cand / "config/app_config.json", "{}");
    // The candidate is put straight into the state, without a download; promotion needs no more
    // than its version and path.
    write_state({{"candidate", {{"version", version}, {"path", cand.string()}}}});
    // The second promotion already made a backup named 2.0.1. Setting the version back makes the
    // third one want the same name, while the installed module says 2.0.2 by now.
    if (i == 3) write_file(data() / "VERSION", "2.0.1");  // promote twice from the same version
    const Json r = promote_candidate();
    ASSERT_EQ(r["status"], "promoted") << r.dump();
    EXPECT_EQ(r["restart_required"], false);
    if (i == 3) {
      // The backup of 2.0.1 no longer matches what is installed, so it is
      // built again from the installation, never trusted as it was.
      EXPECT_EQ(testing::read_file(scratch.path() / ".backup_v2.0.1/lib/module.txt"), "2.0.2");
      EXPECT_FALSE(fs::exists(scratch.path() / ".backup_v2.0.1/config/app_config.json"));
    }
  }
  const Json history = read_update_state()["history"];
  // The first promotion has dropped out of the list, so it runs from 2.0.2 to 2.0.11.
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front()["version"], "2.0.2");
  EXPECT_EQ(history.back()["version"], "2.0.11");
  // A successful promotion uses its candidate up; the next one needs a new download.
  EXPECT_EQ(promote_candidate()["status"], "no_candidate");
}

TEST_F(Updater, AnInstallerCandidateCannotBePromotedHere) {
  write_file(scratch / "setup.exe", "MZ");
  // The package type alone decides here; the file is never run.
  write_state({{"candidate",
                {{"version", "1.0.16"}, {"path", (scratch / "setup.exe").string()}, {"package_type", "installer"}}}});
  const Json r = promote_candidate();
  EXPECT_EQ(r["status"], "promotion_failed");
  EXPECT_EQ(r["error"], "Installer upgrade is only supported on Windows");
}

TEST_F(Updater, ADataFolderInsideTheInstallFolderIsNeitherBackedUpNorRolledBack) {
  // The installed build keeps its application folder beside the executable.
  UpdaterLayout l = updater_layout();
  // From here on the data folder lies below the folder that a backup copies and a rollback writes,
  // so it has to be recognised by its place.
  l.data_dir = install() / "PelmoraData";
  set_updater_layout(l);
  write_file(l.data_dir / "VERSION", "1.0.15");
  write_file(l.data_dir / "config/risk_governor_rules.json", R"({"risk": "before"})");
  serve_release(release_members());
  ASSERT_EQ(run_auto()["status"], "candidate_ready");
  ASSERT_EQ(promote_candidate()["status"], "promoted");
  EXPECT_FALSE(fs::exists(scratch.path() / ".backup_v1.0.15/PelmoraData"));
  // Changed after the promotion, so a rollback that took the data folder along would either lose
  // this edit or put an older file in its place.
  write_file(l.data_dir / "config/risk_governor_rules.json", R"({"risk": "changed after"})");
  ASSERT_EQ(rollback_to_previous()["status"], "rolled_back");
  EXPECT_EQ(testing::read_file(l.data_dir / "config/risk_governor_rules.json"), R"({"risk": "changed after"})");
}

TEST_F(Updater, AFinishedInstallerUpgradeIsMarkedInstalledOnTheNextStatusRead) {
  // The state an installer start leaves behind: the update is under way in another program, and
  // this one can see the result only by its own version.
  write_whole_state({{"status", "installer_started"},
                     {"pending_installer_version", "1.0.16"},
                     {"previous_version", "1.0.15"},
                     {"history", Json::array()}});
  EXPECT_EQ(load_update_state()["status"], "installer_started");  // 1.0.16 is not running yet
  write_file(data() / "VERSION", "1.0.16");
  EXPECT_EQ(load_update_state()["status"], "installed");
  const Json history = read_update_state()["history"];
  // The entry is made on the status read, from the pending and previous version kept in the state.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["install_mode"], "windows_installer");
  EXPECT_EQ(history[0]["from_version"], "1.0.15");
  // An installer run made no backup folder here, so the history entry gives a rollback nothing to
  // restore.
  EXPECT_EQ(rollback_to_previous()["status"], "no_backup");
}

TEST(UpdaterRestart, TheHelperQuotesEveryElementForTheShell) {
  testing::TempDir tmp;
  // A blank, a single quote and, in the last argument below, a command substitution: each would be
  // split or run by the shell if the element were not quoted.
  const fs::path odd = tmp / "dir with blank/it's here";
  fs::create_directories(odd.parent_path());
  // With a pid that is already gone the helper's wait ends at once and the script goes on to its
  // command.
  const pid_t gone = [] {
    base::Child c = base::popen({"/bin/true"});
    const pid_t pid = c.pid();
    c.wait();
    return pid;
  }();
  const std::string script =
      restart_helper_script(gone, {"/usr/bin/touch", odd.string(), (tmp / "$(reboot)").string()});
  write_file(tmp / "helper.sh", script);
  base::SpawnOptions o;
  // Running in the scratch folder keeps any file made from a badly split name inside it.
  o.cwd = tmp.path();
  EXPECT_EQ(base::run({"/bin/sh", (tmp / "helper.sh").string()}, o).returncode, 0);
  EXPECT_TRUE(fs::exists(odd));
  // A file of that literal name exists only if the shell took the text as it stands.
  EXPECT_TRUE(fs::exists(tmp / "$(reboot)"));
}

TEST(UpdaterExtraction, OnlyPlainMembersInsideTheFolderWithinTheLimit) {
  // 4096 bytes, equal to the limit used below: the member fits exactly, and one more letter goes
  // over.
  const std::string kib(4096, 'z');
  // An absent limit leaves the extraction to its default. The lying members declare 10 bytes and
  // unpack to 65536, once compressed and once stored, so the limit has to hold for the bytes
  // written and not for the sizes declared.
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    std::optional<std::uintmax_t> limit;
    ExtractFault fault;
  };
  const std::vector<Case> cases = {
      {"plain", {zip_dir("P/"), zip_file("P/a", "1"), zip_file("P/sub/b", "2")}, 1024, ExtractFault::none},
      {"absolute", {zip_file("/etc/x", "1")}, std::nullopt, ExtractFault::unsafe_member},
      {"drive letter", {zip_file("C:/x", "1")}, std::nullopt, ExtractFault::unsafe_member},
      {"climbing", {zip_file("P/../../x", "1")}, std::nullopt, ExtractFault::unsafe_member},
      {"climbing with backslashes", {zip_file("P\\..\\..\\x", "1")}, std::nullopt, ExtractFault::unsafe_member},
      {"symbolic link", {{"P/l", "../../x", 0120777, std::nullopt, false}}, std::nullopt,
       ExtractFault::unsafe_member},
      {"character device", {{"P/d", "", 0020644, std::nullopt, false}}, std::nullopt, ExtractFault::unsafe_member},
      {"declared exactly at the limit", {zip_file("P/a", kib)}, 4096, ExtractFault::none},
      {"declared one byte past", {zip_file("P/a", kib + "z")}, 4096, ExtractFault::too_large},
      {"declared sizes that lie", {{"P/a", std::string(64 * 1024, 'z'), 0100644, 10u, true}}, 4096,
       ExtractFault::too_large},
      {"lying, stored", {{"P/a", std::string(64 * 1024, 'z'), 0100644, 10u, false}}, 4096,
       ExtractFault::too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    testing::write_zip(tmp / "p.zip", c.members);
    const ExtractResult r = extract_zip_guarded(tmp / "p.zip", tmp / "out", c.limit);
    EXPECT_EQ(r.fault, c.fault) << r.detail;
    // Holds for refused archives too: extraction stops before it goes past the limit, not after.
    if (c.limit) EXPECT_LE(r.bytes_written, *c.limit);
    // This is where the climbing members would land, since P/../../x counted from the "out" folder
    // is x beside it.
    EXPECT_FALSE(fs::exists(tmp / "x"));
    std::error_code ec;
    // Whatever was unpacked before a refusal may be folders and plain files only. The error code
    // covers archives refused before the output folder was made.
    for (auto it = fs::recursive_directory_iterator(tmp / "out", ec); it != fs::recursive_directory_iterator();
         ++it)
      EXPECT_TRUE(it->is_directory() || it->is_regular_file()) << it->path();
  }
}

// ---- damaged packages, full disks, backups, rollbacks, the next start ----

// A zip whose member `lib/module.txt` is stored and has one byte flipped
// after its checksum was written: the archive is whole, the member is not.
std::string zip_with_flipped_byte() {
  // The member is stored without compression, so its text can be found and changed directly in the
  // archive; in a compressed member the change could break the stream instead of the checksum.
  std::string zip = testing::build_zip({zip_dir("Pelmora-1.0.16/"),
                                        {"Pelmora-1.0.16/lib/module.txt", "new module\n", 0100644, std::nullopt, false},
                                        zip_file("Pelmora-1.0.16/PelmoraEngine", "#!/bin/sh\necho new\n", 0100755)});
  const auto at = zip.find("new module\n");
  zip[at] = 'N';
  return zip;
}

TEST(UpdaterExtraction, AMemberFailingItsOwnChecksumIsDamaged) {
  testing::TempDir tmp;
  write_file(tmp / "p.zip", zip_with_flipped_byte());
  // The result names the first member that fails, which is how a caller can tell a damaged package
  // from one with forbidden names.
  const ExtractResult r = extract_zip_guarded(tmp / "p.zip", tmp / "out");
  EXPECT_EQ(r.fault, ExtractFault::damaged) << r.detail;
  EXPECT_EQ(r.member, "Pelmora-1.0.16/lib/module.txt");
}

TEST_F(Updater, ADamagedPackageIsRefusedOnBothRoadsAndNothingIsStaged) {
  const auto before = tree_snapshot(install());
  serve_release_bytes(zip_with_flipped_byte());  // the checksum is the damaged file's own
  const Json r = run_auto();
  EXPECT_EQ(r["status"], "apply_failed");
  EXPECT_EQ(r["error"].get<std::string>().rfind("Damaged package: ", 0), 0u) << r.dump();
  EXPECT_EQ(read_update_state()["status"], "apply_failed");
  EXPECT_EQ(read_update_state()["candidate"], nullptr);
  // The refused download left no candidate in the state, so there is nothing a promotion could
  // pick up by mistake.
  EXPECT_EQ(promote_candidate()["status"], "no_candidate");
  std::ostringstream out;
  EXPECT_FALSE(legacy_apply_update(out));
  EXPECT_NE(out.str().find("ERROR: Unsafe or damaged package"), std::string::npos) << out.str();
  // The older tool must not report success after its error either.
  EXPECT_EQ(out.str().find("[OK] Updated"), std::string::npos);
  EXPECT_TRUE(staging_empty());
  EXPECT_EQ(tree_snapshot(install()), before);
  EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
  // The refusal comes before the backup step, so not even a backup folder appears.
  EXPECT_FALSE(fs::exists(scratch.path() / ".backup_v1.0.15"));
}

// How a test runs out of space: a small tmpfs mounted over the test's folder
// in a mount namespace of its own, or a limit on the size of any file.
enum class SmallDisk { tmpfs, file_size_limit };

constexpr std::uintmax_t kSmallDiskBytes = 1024 * 1024;     // the tmpfs
constexpr rlim_t kFileSizeLimitBytes = 256 * 1024;          // the file-size limit

// Mounts a tmpfs of kSmallDiskBytes over `at` for this (single-threaded,
// forked) process only; the reason when the machine does not allow it.
std::optional<std::string> mount_small_tmpfs(const fs::path& at) {
  // Read before unshare, because inside a new user namespace the ids have no mapping yet and would
  // come back as the overflow id.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // A privileged process gets a mount namespace directly. Otherwise a user namespace is made with
  // it, in which the process counts as root and may mount.
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "no mount namespace: " + std::string(std::strerror(errno));
    // An unprivileged process may write the group map only after setgroups has been denied, so
    // this line has to come first.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Mounts are often shared between namespaces; made private, the tmpfs stays invisible to the
  // parent and to the rest of the machine.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make the mounts private: " + std::string(std::strerror(errno));
  const std::string options = "size=" + std::to_string(kSmallDiskBytes);
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return "cannot mount a tmpfs: " + std::string(std::strerror(errno));
  return std::nullopt;
}

// Runs `prepare` and then `run` in a child process on a small disk at
// `root`: a write past the space (ENOSPC) or past the size limit (EFBIG,
// its signal ignored) fails as on a full disk. The child's answer, or
// {"skip": reason}. Everything under a tmpfs goes with the child, so `run`
// reports what it finds there itself.
Json run_on_small_disk(SmallDisk how, const fs::path& root, const fs::path& answer,
                       const std::function<void()>& prepare, const std::function<Json()>& run) {
  // Both the mount and the size limit last as long as the process that sets them, so a fork
  // confines them and the test program goes on without them.
  const pid_t pid = ::fork();
  if (pid < 0) return Json{{"skip", "fork failed"}};
  if (pid == 0) {
    Json r;
    try {
      std::optional<std::string> refused;
      // The mount has to come before prepare, because it hides everything that already lies under
      // root.
      if (how == SmallDisk::tmpfs) refused = mount_small_tmpfs(root);
      if (!refused) prepare();
      // The limit is set after prepare, which may have to write files larger than it; from here on
      // a single file stops at 256 KiB.
      const rlimit lim{kFileSizeLimitBytes, kFileSizeLimitBytes};
      // Without ignoring the signal, the first write past the limit would kill the child instead
      // of returning an error.
      if (!refused && how == SmallDisk::file_size_limit &&
          (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &lim) != 0))
        refused = "this machine does not allow a file-size limit";
      r = refused ? Json{{"skip", *refused}} : run();
    } catch (const std::exception& e) {
      // An exception must not leave the child, or two copies of the test program would go on
      // running the tests.
      r = Json{{"thrown", e.what()}};
    }
    // The answer lies outside root and so outlives the tmpfs. The unnamed stream is closed at the
    // end of this statement, which is needed because _exit flushes nothing and runs no
    // destructors.
    std::ofstream(answer) << r.dump();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return Json{{"thrown", "the child ended abnormally"}};
  return testing::read_json_file(answer);
}

TEST_F(Updater, APromotionThatRunsOutOfSpaceFailsClearlyAndChangesNothing) {
  // The sizes pick the step that fails. An executable of 600 KiB fits the 1 MiB disk once but not
  // together with its backup, and a new file of 1200 KiB does not fit at all. Both are also above
  // the 256 KiB limit for one file.
  struct Case {
    const char* what;
    std::size_t engine_bytes;     // the installation's executable
    std::size_t candidate_bytes;  // a new file of the candidate; 0: none
    const char* error_start;
  } cases[] = {{"the backup fills the disk", 600 * 1024, 0, "Backup failed: "},
               {"the new files fill the disk", 64, 1200 * 1024, "Promotion failed: "}};
  for (const SmallDisk how : {SmallDisk::tmpfs, SmallDisk::file_size_limit}) {
    for (const Case& c : cases) {
      const std::string name = std::string(how == SmallDisk::tmpfs ? "tmpfs, " : "file-size limit, ") + c.what;
      SCOPED_TRACE(name);
      // Every combination gets a folder of its own, which serves as the mount point and so has to
      // exist before the child starts.
      const fs::path root = scratch / name;
      fs::create_directories(root);
      UpdaterLayout l = updater_layout();
      l.install_dir = root / "Pelmora";
      l.builtin_version_file = l.install_dir / "resources/VERSION";
      l.running_executable = l.install_dir / "PelmoraEngine";
      set_updater_layout(l);
      // The candidate lies outside root; under it the mount would hide the files to be promoted.
      const fs::path cand = scratch / ("cand of " + name) / "Pelmora";
      write_file(cand / "lib/module.txt", "new module\n");
      if (c.candidate_bytes) write_file(cand / "lib/big.bin", std::string(c.candidate_bytes, 'y'));
      write_whole_state({{"candidate", {{"version", "1.0.16"}, {"path", cand.string()}}}});
      const auto prepare = [&] {
        write_file(l.builtin_version_file, "1.0.15\n");
        write_file(l.running_executable, std::string(c.engine_bytes, 'x'));
        write_file(l.install_dir / "lib/module.txt", "old module\n");
      };
      const Json r = run_on_small_disk(how, root, scratch / (name + ".answer.json"), prepare, [&] {
        // Both snapshots are taken in the child, since on the tmpfs nothing remains to be compared
        // afterwards.
        const auto before = tree_snapshot(l.install_dir);
        Json out = promote_candidate();
        out["unchanged"] = tree_snapshot(l.install_dir) == before;
        out["leftovers"] = leftovers(l.install_dir);
        // Backups are built beside the installation, so unfinished copies are looked for in root
        // as well.
        for (const std::string& n : leftovers(root)) out["leftovers"].push_back(n);
        out["backup_made"] = fs::exists(root / ".backup_v1.0.15");
        out["capacity"] = fs::space(root).capacity;
        return out;
      });
      if (r.contains("skip")) {
        // A printed note and not a gtest skip: what the machine does not allow affects this
        // combination, and the others still have to run.
        std::cout << "[ SKIPPED  ] " << name << ": " << r["skip"].get<std::string>() << "\n";
        continue;
      }
      // Proves that the small disk was really in place and the run did not happen on the ordinary
      // one.
      if (how == SmallDisk::tmpfs) EXPECT_LE(r["capacity"].get<std::uintmax_t>(), kSmallDiskBytes);
      EXPECT_EQ(r["status"], "promotion_failed") << r.dump();
      EXPECT_EQ(base::json_str(r, "error").rfind(c.error_start, 0), 0u) << r.dump();
      EXPECT_EQ(r["unchanged"], true);
      EXPECT_EQ(r["leftovers"], Json::array());
      // Checked only for the case that fails in the backup; when the new files are what does not
      // fit, a finished backup may well remain.
      if (c.engine_bytes > c.candidate_bytes) EXPECT_EQ(r["backup_made"], false);
      EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
      EXPECT_EQ(read_update_state()["candidate"]["version"], "1.0.16");  // still there to try again
    }
  }
}

TEST_F(Updater, AnExistingBackupThatDoesNotMatchTheInstallationIsBuiltAgain) {
  const auto before = tree_snapshot(install());
  const fs::path backup = scratch.path() / ".backup_v1.0.15";
  // A backup as an interrupted copy might leave it: one right file, one cut short, and
  // resources/VERSION absent. It has the right name, so only a comparison with the installation
  // can reveal it.
  write_file(backup / "lib/module.txt", "old module\n");
  write_file(backup / "PelmoraEngine", "#!/bin");  // cut short
  const fs::path cand = scratch / "cand/Pelmora";
  write_file(cand / "lib/module.txt", "new module\n");
  write_whole_state({{"candidate", {{"version", "1.0.16"}, {"path", cand.string()}}}});
  const Json r = promote_candidate();
  ASSERT_EQ(r["status"], "promoted") << r.dump();
  EXPECT_EQ(testing::read_file(backup / "PelmoraEngine"), kOldEngine);
  EXPECT_EQ(testing::read_file(backup / "resources/VERSION"), "1.0.15\n");
  EXPECT_TRUE(fs::exists(backup / ".backup_manifest.json"));
  EXPECT_EQ(leftovers(scratch.path()), std::vector<std::string>{});
  ASSERT_EQ(rollback_to_previous()["status"], "rolled_back");
  // The way back uses the rebuilt backup, so an equal tree proves that it was complete.
  EXPECT_EQ(tree_snapshot(install()), before);
}

TEST_F(Updater, RollbackChecksTheBackupFirstAndAnswersOnlyWhatItRestored) {
  // Each harm is done to a finished backup after the promotion that made it, and the reason is the
  // part of the answer that has to name the file or the record at fault.
  struct Case {
    const char* what;
    std::function<void(const fs::path& backup)> harm;
    const char* reason;  // nullptr: the rollback goes through
  };
  const std::vector<Case> cases = {
      {"a file cut short", [](const fs::path& b) { write_file(b / "PelmoraEngine", "#!/bin"); }, "differs PelmoraEngine"},
      {"a file missing", [](const fs::path& b) { fs::remove(b / "lib/module.txt"); }, "missing lib/module.txt"},
      {"a file too many", [](const fs::path& b) { write_file(b / "lib/stray.txt", "x"); }, "unexpected lib/stray.txt"},
      {"no record", [](const fs::path& b) { fs::remove(b / ".backup_manifest.json"); }, "cannot be verified"},
      {"a record of the older rules",
       [](const fs::path& b) {
         Json record = testing::read_json_file(b / ".backup_manifest.json");
         // Takes the format mark out of the record and leaves the rest, so the file list still
         // fits and the mark alone is the difference.
         record.erase("format");
         write_file(b / ".backup_manifest.json", record.dump());
       },
       "recorded by an older updater"},
      {"a whole backup", [](const fs::path&) {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own installation and backup, so harm done in one cannot reach the next.
    const fs::path root = scratch / c.what;
    UpdaterLayout l = updater_layout();
    l.install_dir = root / "Pelmora";
    l.builtin_version_file = l.install_dir / "resources/VERSION";
    l.running_executable = l.install_dir / "PelmoraEngine";
    set_updater_layout(l);
    write_file(l.builtin_version_file, "1.0.15\n");
    write_file(l.running_executable, kOldEngine);
    write_file(l.install_dir / "lib/module.txt", "old module\n");
    write_file(l.install_dir / "app_config.json", "{}");
    write_file(l.install_dir / "logs/run.log", "log\n");
    write_file(data() / "VERSION", "1.0.15\n");
    fs::remove(data() / ".restart_required");  // each case is an installation of its own
    const fs::path cand = root / "cand/Pelmora";
    write_file(cand / "lib/module.txt", "new module\n");
    // This file and the folder below are new in the candidate; a rollback has to remove them, as
    // copying the backup over the installation would leave them there.
    write_file(cand / "lib/added.txt", "added\n");
    write_file(cand / "newdir/x.txt", "x\n");
    write_file(cand / "PelmoraEngine", kNewEngine);
    write_whole_state({{"candidate", {{"version", "1.0.16"}, {"path", cand.string()}}}});
    const auto before = tree_snapshot(l.install_dir);
    const Json promotion = promote_candidate();
    ASSERT_EQ(promotion["status"], "promoted") << promotion.dump();
    c.harm(root / ".backup_v1.0.15");
    // Taken after the harm and before the rollback: a refused rollback must leave the promoted
    // state, not the old one.
    const auto promoted = tree_snapshot(l.install_dir);
    const Json r = rollback_to_previous();
    if (c.reason) {
      EXPECT_EQ(r["status"], "no_backup") << r.dump();
      EXPECT_NE(base::json_str(r, "error").find(c.reason), std::string::npos) << r.dump();
      EXPECT_EQ(tree_snapshot(l.install_dir), promoted);
      // A refused rollback keeps its history entry, so it can be tried again.
      EXPECT_EQ(read_update_state()["history"].size(), 1u);
    } else {
      EXPECT_EQ(r["status"], "rolled_back") << r.dump();
      EXPECT_EQ(tree_snapshot(l.install_dir), before);  // added files gone, the staged executable too
      EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
      EXPECT_FALSE(fs::exists(data() / ".restart_required"));
    }
    EXPECT_EQ(leftovers(l.install_dir), std::vector<std::string>{});
  }
}

TEST_F(Updater, TheStagedExecutableAndItsVersionArriveTogetherAtTheNextStart) {
  std::vector<ZipMember> members = release_members();
  // The installation's own version file, which the display reads. It must wait with the
  // executable, or the old program would show the new number until the restart.
  members.push_back(zip_file("Pelmora-1.0.16/resources/VERSION", "1.0.16\n"));
  serve_release(members);
  ASSERT_EQ(run_auto()["status"], "candidate_ready");
  // Promotion holds back both the executable and this version file, as the checks before the start
  // show.
  const Json promoted = promote_candidate();
  ASSERT_EQ(promoted["status"], "promoted") << promoted.dump();
  EXPECT_EQ(promoted["restart_required"], true);
  // Until the next start the old executable runs, and the old version shows.
  EXPECT_EQ(testing::read_file(install() / "PelmoraEngine"), kOldEngine);
  EXPECT_EQ(testing::read_file(install() / "resources/VERSION"), "1.0.15\n");
  EXPECT_EQ(load_display_version(), "1.0.15");

  const auto swapped = first_run_init();
  ASSERT_TRUE(swapped.has_value());
  EXPECT_EQ(*swapped, install() / "PelmoraEngine");
  EXPECT_EQ(testing::read_file(install() / "PelmoraEngine"), kNewEngine);
  EXPECT_FALSE(fs::exists(install() / "PelmoraEngine.old"));
  // The owner's execute bit: a swapped file without it could not be started the next time.
  EXPECT_NE(static_cast<unsigned>(fs::status(install() / "PelmoraEngine").permissions()) & 0100u, 0u);
  EXPECT_EQ(testing::read_file(install() / "resources/VERSION"), "1.0.16\n");
  EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.16");
  // The data folder's version and the built-in one now agree, so it no longer matters which the
  // display prefers.
  EXPECT_EQ(load_display_version(), "1.0.16");
  EXPECT_FALSE(fs::exists(data() / ".restart_required"));
  EXPECT_FALSE(first_run_init().has_value());  // once
}

TEST_F(Updater, ARestartFlagNamingAnythingElseIsIgnored) {
  write_file(scratch / "elsewhere/PelmoraEngine", "other");
  write_file(scratch / "elsewhere/PelmoraEngine.new", "evil");
  write_file(scratch / "outside.txt", "outside");
  write_file(scratch / "outside.txt.new", "evil");
  // A proper staged executable is present for every flag, so nothing but the names in the flag can
  // be the reason for the refusal.
  write_file(install() / "PelmoraEngine.new", kNewEngine);
  const std::string exe = (install() / "PelmoraEngine").string();
  const std::string other = (scratch / "elsewhere/PelmoraEngine").string();
  // The first flag points to another folder altogether, the second adds one file outside to an
  // otherwise right list, and the third takes the new program from a file that is not the target's
  // own ".new".
  const Json flags[] = {
      {{"new_exe", other + ".new"}, {"target_exe", other}, {"skipped_files", Json::array({other})}},
      {{"new_exe", exe + ".new"}, {"target_exe", exe}, {"skipped_files", Json::array({exe, (scratch / "outside.txt").string()})}},
      {{"new_exe", (scratch / "outside.txt.new").string()}, {"target_exe", exe}, {"skipped_files", Json::array({exe})}},
  };
  for (const Json& flag : flags) {
    SCOPED_TRACE(flag.dump());
    base::atomic_write_text(data() / ".restart_required", flag.dump());
    EXPECT_FALSE(first_run_init().has_value());
    // A refused flag is removed, so later starts do not meet it again.
    EXPECT_FALSE(fs::exists(data() / ".restart_required"));
    EXPECT_EQ(testing::read_file(install() / "PelmoraEngine"), kOldEngine);
    EXPECT_EQ(testing::read_file(scratch / "elsewhere/PelmoraEngine"), "other");
    EXPECT_EQ(testing::read_file(scratch / "outside.txt"), "outside");
  }
  // Every start reads the flag, `--help` too: a named pipe in its place, or a
  // flag past 64 KiB, is dropped unread, and nothing is swapped.
  const Json good{{"new_exe", exe + ".new"}, {"target_exe", exe}, {"skipped_files", Json::array({exe})},
                  {"padding", std::string(64 * 1024, 'x')}};
  // Opening a pipe that nobody writes to would block a start for good. The other flag names the
  // right files and is refused for its size alone, as its padding already fills the 64 KiB.
  const std::function<void()> plant[] = {
      [&] { ASSERT_EQ(::mkfifo((data() / ".restart_required").c_str(), 0600), 0); },
      [&] { base::atomic_write_text(data() / ".restart_required", good.dump()); },
  };
  for (const auto& planted : plant) {
    planted();
    EXPECT_FALSE(first_run_init().has_value());
    EXPECT_FALSE(fs::exists(data() / ".restart_required"));
    EXPECT_EQ(testing::read_file(install() / "PelmoraEngine"), kOldEngine);
  }
}

TEST_F(Updater, ARollbackRestoresEveryFileAPromotionWroteAtAnyDepth) {
  // Folders an older backup left out at every depth: pages under dist,
  // packages under node_modules, an environment under .venv.
  write_file(install() / "resources/gui_react/dist/index.html", "<html>1.0.15</html>");
  write_file(install() / "resources/gui_react/dist/assets/app.js", "old app");
  write_file(install() / "resources/node_modules/left/index.js", "old left");
  write_file(install() / ".venv/lib/site.py", "old site");
  // A folder called logs below the top belongs to the program and is updated and restored; only
  // the one at the top is the user's.
  write_file(install() / "lib/logs/format.txt", "old format");
  const auto before = tree_snapshot(install());
  const fs::path cand = scratch / "cand/Pelmora-1.0.16";
  write_file(cand / "resources/gui_react/dist/index.html", "<html>1.0.16</html>");
  // New in this version and deep in the tree, so the final comparison also covers the removal of
  // added files there.
  write_file(cand / "resources/gui_react/dist/assets/added.js", "added");
  write_file(cand / "resources/node_modules/left/index.js", "new left");
  write_file(cand / ".venv/lib/site.py", "new site");
  write_file(cand / "lib/logs/format.txt", "new format");
  // The user's data at the top is no update's: a package's copy is passed over.
  write_file(cand / "data/state.json", R"({"from": "package"})");
  write_file(cand / "logs/run.log", "package log\n");
  write_whole_state({{"candidate", {{"version", "1.0.16"}, {"path", cand.string()}}}});
  const Json promoted = promote_candidate();
  ASSERT_EQ(promoted["status"], "promoted") << promoted.dump();
  EXPECT_EQ(testing::read_file(install() / "resources/gui_react/dist/index.html"), "<html>1.0.16</html>");
  EXPECT_EQ(testing::read_file(install() / "resources/gui_react/dist/assets/added.js"), "added");
  EXPECT_EQ(testing::read_file(install() / "data/state.json"), "{}");
  EXPECT_EQ(testing::read_file(install() / "logs/run.log"), "log\n");
  const fs::path backup = scratch.path() / ".backup_v1.0.15";
  EXPECT_EQ(testing::read_file(backup / "resources/gui_react/dist/index.html"), "<html>1.0.15</html>");
  EXPECT_EQ(testing::read_file(backup / ".venv/lib/site.py"), "old site");
  EXPECT_FALSE(fs::exists(backup / "data"));
  EXPECT_FALSE(fs::exists(backup / "logs"));

  const Json back = rollback_to_previous();
  ASSERT_EQ(back["status"], "rolled_back") << back.dump();
  // Equality with the first snapshot covers restored files, removed additions and the user's
  // untouched data in one check.
  EXPECT_EQ(tree_snapshot(install()), before);
}

TEST_F(Updater, WhileARestartIsPendingNothingIsPromotedOverTheStagedFiles) {
  serve_release(release_members());
  ASSERT_EQ(run_auto()["status"], "candidate_ready");
  ASSERT_EQ(promote_candidate()["status"], "promoted");
  ASSERT_TRUE(is_restart_required());
  // Includes the waiting ".new" executable, which a second promotion could otherwise mix with
  // files of another version.
  const auto staged = tree_snapshot(install());
  const fs::path cand = scratch / "cand/Pelmora-1.0.17";
  write_file(cand / "lib/module.txt", "newer module\n");
  // Version 1.0.17 brings no executable and would not need a restart itself; the pending one is
  // what stands in its way.
  write_state({{"candidate", {{"version", "1.0.17"}, {"path", cand.string()}}}});
  const Json r = promote_candidate();
  EXPECT_EQ(r["status"], "promotion_failed");
  EXPECT_NE(base::json_str(r, "error").find("A restart is pending"), std::string::npos) << r.dump();
  EXPECT_EQ(tree_snapshot(install()), staged);
  // Rolling the staged promotion back needs no restart: the staged copies go.
  const Json back = rollback_to_previous();
  ASSERT_EQ(back["status"], "rolled_back") << back.dump();
  EXPECT_FALSE(fs::exists(install() / "PelmoraEngine.new"));
  EXPECT_FALSE(is_restart_required());
  write_state({{"candidate", {{"version", "1.0.17"}, {"path", cand.string()}}}});
  // The same candidate goes through once the flag is gone, so the refusal was about the restart
  // and not about the candidate.
  EXPECT_EQ(promote_candidate()["status"], "promoted");
}

TEST_F(Updater, ANewExecutableWithoutItsExecuteBitIsSwappedInExecutable) {
  // A zip made without Unix modes: every member unpacks 0644.
  std::vector<ZipMember> members = release_members();
  // Replaces the executable, the last member, with the same bytes under mode 0644.
  members.back() = zip_file("Pelmora-1.0.16/PelmoraEngine", kNewEngine, 0100644);
  serve_release(members);
  ASSERT_EQ(run_auto()["status"], "candidate_ready");
  const fs::path unpacked = fs::path(read_update_state()["candidate"]["path"].get<std::string>()) / "PelmoraEngine";
  // Staging keeps the mode as unpacked; the execute bit is added when the file is promoted.
  EXPECT_EQ(static_cast<unsigned>(fs::status(unpacked).permissions()) & 0777u, 0644u);
  const Json promoted = promote_candidate();
  ASSERT_EQ(promoted["status"], "promoted") << promoted.dump();
  EXPECT_EQ(static_cast<unsigned>(fs::status(install() / "PelmoraEngine.new").permissions()) & 0777u, 0755u);
  ASSERT_EQ(first_run_init(), install() / "PelmoraEngine");
  EXPECT_EQ(static_cast<unsigned>(fs::status(install() / "PelmoraEngine").permissions()) & 0777u, 0755u);
  // Runs the swapped file directly, which would fail without the execute bit whatever its content.
  const auto ran = base::run({(install() / "PelmoraEngine").string(), "--help"}, {});
  EXPECT_EQ(ran.returncode, 0);
  EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.16");
}

TEST_F(Updater, ANewExecutableThatDoesNotStartIsNeverPutInPlace) {
  const auto before = tree_snapshot(install());
  // An exit code of 0 is not enough: the second program ends well but does not answer as the
  // engine does. The last text is split in two because the E after \x7f would otherwise be read as
  // another hex digit.
  struct Case {
    const char* what;
    const char* program;
    const char* reason;
  } cases[] = {{"a program that fails", "#!/bin/sh\necho broken >&2\nexit 3\n", "ended with code 3: broken"},
               {"a program that answers something else", "#!/bin/sh\necho hello\n", "ended with code 0: hello"},
               {"no program at all", "\x7f" "ELF garbage", "Exec format error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // At promotion, and on the older tool's road, the new executable must
    // start before anything is renamed.
    serve_release({zip_dir("Pelmora-1.0.16/"), zip_file("Pelmora-1.0.16/lib/module.txt", "new module\n"),
                   zip_file("Pelmora-1.0.16/PelmoraEngine", c.program, 0100755)});
    // The download succeeds, since the archive itself is in order; whether the program starts is
    // tested at promotion.
    ASSERT_EQ(run_auto()["status"], "candidate_ready");
    const Json r = promote_candidate();
    EXPECT_EQ(r["status"], "promotion_failed");
    EXPECT_NE(base::json_str(r, "error").find("the new executable does not start"), std::string::npos) << r.dump();
    EXPECT_NE(base::json_str(r, "error").find(c.reason), std::string::npos) << r.dump();
    std::ostringstream out;
    EXPECT_FALSE(legacy_apply_update(out));
    EXPECT_NE(out.str().find("the new executable does not start"), std::string::npos) << out.str();
    // Also proves that the other file of the package, lib/module.txt, was held back together with
    // the executable.
    EXPECT_EQ(tree_snapshot(install()), before);
    EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
    EXPECT_EQ(leftovers(install()), std::vector<std::string>{});
  }
}

TEST_F(Updater, ASwapWhoseNewProgramDoesNotStartPutsTheOldVersionBackInFull) {
  std::vector<ZipMember> members = release_members();
  members.push_back(zip_file("Pelmora-1.0.16/resources/VERSION", "1.0.16\n"));
  serve_release(members);
  ASSERT_EQ(run_auto()["status"], "candidate_ready");
  // Taken before the promotion, because the failed start has to undo the promotion too and not
  // merely the swap.
  const auto before = tree_snapshot(install());
  ASSERT_EQ(promote_candidate()["status"], "promoted");
  // What started at promotion no longer does by the restart.
  write_file(install() / "PelmoraEngine.new", "#!/bin/sh\nexit 3\n");
  // An empty answer: the program that goes on running is the old one.
  EXPECT_FALSE(first_run_init().has_value());
  EXPECT_EQ(tree_snapshot(install()), before);
  EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
  EXPECT_FALSE(is_restart_required());
  const Json state = load_update_state();
  EXPECT_EQ(state["status"], "rolled_back");
  EXPECT_EQ(state["error"],
            "Version 1.0.16 was not swapped in: the new program did not start (ended with code 3); 1.0.15 was put back");
  // The entry of the undone promotion is removed, so a later rollback does not try to undo it a
  // second time.
  EXPECT_EQ(read_update_state()["history"], Json::array());
  EXPECT_EQ(load_display_version(), "1.0.15");
}

TEST_F(Updater, WhatAKilledUpdateLeftIsRemovedAtTheNextStart) {
  const pid_t dead = [] {
    base::Child c = base::popen({"/bin/true"});
    const pid_t pid = c.pid();
    c.wait();
    return pid;
  }();
  // The temporary names carry the writer's pid; a dead and a running one are planted to show that
  // both kinds are cleared.
  const std::string gone = std::to_string(dead);
  const std::string alive = std::to_string(::getpid());
  const fs::path parent = scratch.path();
  write_file(parent / ".backup_v1.0.15.partial-0a1b2c3d4e5f/PelmoraEngine", "half a copy");
  write_file(parent / ".backup_v1.0.14.stale-0a1b2c3d4e5f/PelmoraEngine", "an old backup moved aside");
  write_file(install() / ".update_work-0a1b2c3d4e5f/0", "a copy never renamed");
  write_file(staging() / "v1234/update-v1.0.16.zip", "a download cut short");
  write_file(staging() / "vcand/extracted/Pelmora-1.0.16/lib/module.txt", "the staged candidate");
  // The candidate's tmpdir is what tells the staging folder still in use from the abandoned one
  // beside it.
  write_state({{"candidate", {{"version", "1.0.16"},
                              {"path", (staging() / "vcand/extracted/Pelmora-1.0.16").string()},
                              {"tmpdir", (staging() / "vcand").string()}}}});
  write_file(data() / ("VERSION.0a1b2c3d." + gone + ".17.tmp"), "1.0.1");
  write_file(data() / (".update_journal.json.0a1b2c3d." + gone + ".17.tmp"), "{");
  // Pids that run (this process, pid 1 of a container): no update holds the
  // lock this start takes, so nobody writes them.
  write_file(data() / ("VERSION.0a1b2c3d." + alive + ".17.tmp"), "left by a process whose pid was reused");
  write_file(data() / ".restart_required.0a1b2c3d.1.17.tmp", "{");
  // A backup under its final name, which the clearing of ".partial-" and ".stale-" copies must not
  // take along.
  write_file(parent / ".backup_v1.0.15/kept.txt", "a backup");
  first_run_init();
  std::vector<std::string> left;
  // Lists the four folders where such remains can lie, one level deep; the files that have to stay
  // are checked by path further down.
  for (const fs::path& dir : {parent, install(), staging(), data()})
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().lexically_relative(parent).string());
  std::sort(left.begin(), left.end());
  const std::string data_rel = data().lexically_relative(parent).string();
  for (const std::string& name : left) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.find(".partial-"), std::string::npos);
    EXPECT_EQ(name.find(".stale-"), std::string::npos);
    EXPECT_EQ(name.find(".update_work-"), std::string::npos);
    EXPECT_EQ(name.find("v1234"), std::string::npos);
    EXPECT_EQ(name.find("." + gone + "."), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(staging() / "vcand/extracted/Pelmora-1.0.16/lib/module.txt"));
  // Its pid is that of this very process, so the name alone does not protect the file.
  EXPECT_FALSE(fs::exists(data() / ("VERSION.0a1b2c3d." + alive + ".17.tmp")));
  EXPECT_FALSE(fs::exists(data() / ".restart_required.0a1b2c3d.1.17.tmp"));
  EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
  EXPECT_TRUE(fs::exists(parent / ".backup_v1.0.15/kept.txt"));
}

// ---- journals that name other places, damaged journals ----

// The journal's own names in the data folder that were set aside as `kind`.
std::vector<std::string> set_aside(const fs::path& data, const std::string& kind) {
  // Sorted because a directory listing has no fixed order, so that a test may take the first name.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".update_journal.json." + kind + "-", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The data folder without the updater's own records of what it did.
std::map<std::string, std::string> data_snapshot(const fs::path& data) {
  // Leaves out what a refusal is expected to change: the journals, the state file under
  // data/bridge and the restart flag. The rest of the data folder has to stay the same.
  std::map<std::string, std::string> out;
  for (const auto& [path, bytes] : tree_snapshot(data))
    if (path.rfind(".update_journal", 0) != 0 && path.rfind("data/bridge/state", 0) != 0 && path != "data" &&
        path != "data/bridge" && path != ".restart_required")
      out[path] = bytes;
  return out;
}

TEST_F(Updater, AJournalNamingAPlaceThatIsNotThisInstallationsIsSetAsideAndNothingOutsideIsTouched) {
  // Another installation's folders, as an application folder copied from it
  // names them, with a whole backup its updater made.
  testing::TempDir elsewhere;
  // A complete installation with a backup that would pass every check of content, so the place it
  // lies in is all that can be held against it.
  const fs::path other = elsewhere / "Other";
  write_file(other / "PelmoraEngine", kOldEngine);
  write_file(other / "lib/module.txt", "the other installation's module\n");
  write_file(other / "resources/VERSION", "1.0.15\n");
  const fs::path foreign = elsewhere / ".backup_v1.0.15";
  // An empty answer means the backup was made and verified.
  ASSERT_EQ(ensure_verified_backup(other, foreign, {}), "");
  // The same backup beside this installation under a name no backup has, and
  // inside the installation.
  ASSERT_EQ(ensure_verified_backup(other, scratch / "copied_backup", {}), "");
  fs::copy(foreign, install() / ".backup_v1.0.15", fs::copy_options::recursive);
  write_file(elsewhere / "precious/keep.txt", "precious");
  write_file(data() / "precious/keep.txt", "precious too");
  // A staged candidate.
  write_file(staging() / "vcand/extracted/Pelmora-1.0.16/lib/module.txt", "new module\n");
  const Json candidate = {{"version", "1.0.16"},
                          {"path", (staging() / "vcand/extracted/Pelmora-1.0.16").string()},
                          {"tmpdir", (staging() / "vcand").string()}};
  // Files with ".old" and ".new" copies ready beside them: a swap that trusted these names would
  // find everything it needs to rename, and the snapshots would show it.
  for (const fs::path& f :
       {elsewhere / "outside.txt", scratch / "outside.txt", install() / "data/state.json", data() / "VERSION"}) {
    write_file(f.string() + ".old", "the .old copy of " + f.filename().string());
    write_file(f.string() + ".new", "the .new copy of " + f.filename().string());
  }
  write_file(elsewhere / "outside.txt", "outside");
  write_file(scratch / "outside.txt", "beside");
  // The path through this link begins inside the installation and ends outside, so looking at its
  // text alone would not be enough.
  fs::create_directory_symlink(elsewhere.path(), install() / "linkdir");
  write_file(install() / "PelmoraEngine.new", "#!/bin/sh\nexit 3\n");  // a new program that does not start

  const Json entry = {{"version", "1.0.16"},
                      {"from_version", "1.0.15"},
                      {"promoted_at", "2026-12-15T00:00:00Z"},
                      {"backup_dir", (scratch / ".backup_v1.0.15").string()},
                      {"restart_required", false}};
  // Writes the state that belongs to the journal. With its entry already in the history the
  // promotion was finished and only the work folder is left to remove; without it the promotion
  // was cut short and has to be undone from the backup.
  const auto promotion = [&](bool recorded, const fs::path& backup, const fs::path& tmpdir) {
    UpdateJournal j;
    j.step = UpdateStep::promotion;
    j.version = "1.0.16";
    j.from_version = "1.0.15";
    j.backup_dir = backup.string();
    j.entry = entry;
    j.tmpdir = tmpdir.string();
    write_whole_state({{"history", recorded ? Json::array({entry}) : Json::array()}, {"candidate", candidate}});
    return j;
  };
  // One entry, counted in history_size, is still in the history, so this rollback was interrupted
  // before it was done and would copy the backup again.
  const auto rollback = [&](const fs::path& backup) {
    UpdateJournal j;
    j.step = UpdateStep::rollback;
    j.version = "1.0.15";
    j.from_version = "1.0.16";
    j.backup_dir = backup.string();
    j.entry = entry;
    j.history_size = 1;
    write_whole_state({{"history", Json::array({entry})}, {"candidate", candidate}});
    return j;
  };
  // The phase chooses the way a start would go on: finish the renames, clear up after them, or put
  // the old files back.
  const auto swap = [&](SwapPhase phase, const fs::path& target) {
    UpdateJournal j;
    j.step = UpdateStep::swap;
    j.phase = phase;
    j.files = {target.string()};
    j.reason = "the new program did not start";
    write_whole_state({{"candidate", candidate}});
    return j;
  };
  // An empty journal function marks the one case that is planted as a restart flag instead.
  struct Case {
    const char* what;
    std::function<UpdateJournal()> journal;  // or, when empty, the restart flag below
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a finished promotion's work folder elsewhere",
       [&] { return promotion(true, scratch / ".backup_v1.0.15", elsewhere / "precious"); }, "the work folder"},
      {"a work folder climbing out of staging",
       [&] { return promotion(true, scratch / ".backup_v1.0.15", staging() / ".." / "precious"); }, "climbs with .."},
      {"the staging folder itself", [&] { return promotion(true, scratch / ".backup_v1.0.15", staging()); },
       "is not a staging folder"},
      {"a cut promotion's backup elsewhere", [&] { return promotion(false, foreign, ""); }, "is not a backup beside"},
      {"a cut promotion's backup beside under another name",
       [&] { return promotion(false, scratch / "copied_backup", ""); }, "is not a backup beside"},
      {"a rollback's backup elsewhere", [&] { return rollback(foreign); }, "is not a backup beside"},
      {"a rollback's backup inside the installation", [&] { return rollback(install() / ".backup_v1.0.15"); },
       "is not a backup beside"},
      {"a swap under way renaming a file elsewhere", [&] { return swap(SwapPhase::swapping, elsewhere / "outside.txt"); },
       "lies outside the installation"},
      {"a finished swap naming a file elsewhere", [&] { return swap(SwapPhase::swapped, elsewhere / "outside.txt"); },
       "lies outside the installation"},
      {"a swap being put back naming a file elsewhere",
       [&] { return swap(SwapPhase::reverting, elsewhere / "outside.txt"); }, "lies outside the installation"},
      {"a swap climbing out of the installation",
       [&] { return swap(SwapPhase::swapping, install() / ".." / "outside.txt"); }, "climbs with .."},
      {"a finished swap through a link out", [&] { return swap(SwapPhase::swapped, install() / "linkdir/outside.txt"); },
       "lies outside the installation"},
      {"a swap of the user's data in the installation",
       [&] { return swap(SwapPhase::swapping, install() / "data/state.json"); }, "is none an update writes"},
      {"a swap of the application folder's files", [&] { return swap(SwapPhase::reverting, data() / "VERSION"); },
       "lies outside the installation"},
      {"a restart flag whose undo backup lies elsewhere", nullptr, "is not a backup beside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Journals refused in earlier cases are removed, so exactly one is found after this start.
    for (const std::string& name : set_aside(data(), "refused")) fs::remove(data() / name);
    Json planted;
    if (c.journal) {
      const UpdateJournal j = c.journal();
      write_journal(updater_layout(), j);
      planted = j.to_json();
    } else {
      // Undone from that backup should the new program not start.
      const std::string exe = (install() / "PelmoraEngine").string();
      // The flag names this installation's own executable, and the staged program beside it does
      // not start, so the start would turn to the backup, which lies elsewhere.
      write_whole_state({{"history", Json::array({entry})}, {"candidate", candidate}});
      base::atomic_write_text(data() / ".restart_required",
                              Json{{"new_exe", exe + ".new"},
                                   {"target_exe", exe},
                                   {"skipped_files", Json::array({exe})},
                                   {"version", "1.0.16"},
                                   {"from_version", "1.0.15"},
                                   {"backup_dir", foreign.string()},
                                   {"operation", "promotion"},
                                   {"entry", entry}}
                                  .dump());
    }
    // The snapshots follow the planting, so they hold the state just before the start. The third
    // covers the folder around the installation, where backups would appear.
    const auto outside = tree_snapshot(elsewhere.path());
    const auto installed = tree_snapshot(install());
    const auto beside = tree_snapshot(scratch.path());
    const auto kept = data_snapshot(data());
    EXPECT_FALSE(first_run_init().has_value());
    EXPECT_EQ(tree_snapshot(elsewhere.path()), outside);
    EXPECT_EQ(tree_snapshot(install()), installed);
    EXPECT_EQ(tree_snapshot(scratch.path()), beside);
    EXPECT_EQ(data_snapshot(data()), kept);
    EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
    EXPECT_FALSE(fs::exists(data() / ".update_journal.json"));
    EXPECT_FALSE(fs::exists(data() / ".restart_required"));
    const std::string error = base::json_str(load_update_state(), "error");
    // The refusal is kept in the state, where the dashboard's status read finds it, together with
    // the name of the journal set aside.
    EXPECT_NE(error.find(" was refused: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    if (c.journal) {
      // Set aside whole, for whoever looks into it.
      const auto aside = set_aside(data(), "refused");
      ASSERT_EQ(aside.size(), 1u);
      // The content is unchanged, so what was refused can still be read in full.
      EXPECT_EQ(testing::read_json_file(data() / aside.front()), planted);
      EXPECT_NE(error.find(aside.front()), std::string::npos) << error;
    }
  }
  // Set-aside journals are kept five at most.
  for (int i = 0; i < 7; ++i) {
    write_journal(updater_layout(), cases.front().journal());
    first_run_init();
  }
  // Seven more refusals leave five files: the oldest make room.
  EXPECT_EQ(set_aside(data(), "refused").size(), 5u);
  // The state's history came along too: a rollback restores only from a
  // backup beside this installation.
  write_whole_state({{"history", Json::array({{{"version", "1.0.16"},
                                               {"from_version", "1.0.15"},
                                               {"backup_dir", foreign.string()}}})}});
  const auto installed = tree_snapshot(install());
  const Json back = rollback_to_previous();
  EXPECT_EQ(back["status"], "no_backup") << back.dump();
  // The refusal names the foreign path at its start, before anything is copied.
  EXPECT_EQ(base::json_str(back, "error").rfind("Backup refused: the backup " + foreign.string(), 0), 0u)
      << back.dump();
  EXPECT_EQ(tree_snapshot(install()), installed);
}

TEST_F(Updater, ADamagedJournalIsShownRefusedByEveryRoadAndSettledThroughTheSettleRoute) {
  serve_release(release_members());
  const fs::path journal = data() / ".update_journal.json";
  const auto before = tree_snapshot(install());
  const fs::path cand = scratch / "cand/Pelmora-1.0.16";
  write_file(cand / "lib/module.txt", "new module\n");
  write_file(cand / "lib/added.txt", "added\n");
  const Json candidate = {{"version", "1.0.16"}, {"path", cand.string()}};
  // Every road has to give the same text: what is damaged, and the request that settles it. Only
  // the status differs, so the caller passes it.
  const auto expect_way_out = [&](const Json& answer, const char* status) {
    EXPECT_EQ(answer["status"], status) << answer.dump();
    const std::string error = base::json_str(answer, "error");
    EXPECT_EQ(error.rfind("An interrupted update is unsettled: the update journal " + journal.string() +
                              " is damaged (",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("POST /api/update/settle"), std::string::npos) << error;
  };
  // Cut short, emptied, overwritten, or a step nobody takes.
  const char* damaged[] = {R"({"step": "promotion", "version": "1.0.)", "", "not json", R"({"step": "dance"})",
                           "[1, 2]"};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    write_file(journal, text);
    write_whole_state({{"status", "candidate_ready"}, {"candidate", candidate}});
    expect_way_out(load_update_state(), "unsettled");
    expect_way_out(run_auto(), "apply_failed");  // nothing is staged that promote would refuse
    EXPECT_TRUE(staging_empty());
    // The journal is checked before the network is used, so the package is never asked for.
    EXPECT_EQ(server.count(kPackagePath), 0u);
    expect_way_out(promote_candidate(), "promotion_failed");
    expect_way_out(rollback_to_previous(), "rollback_failed");
    std::ostringstream out;
    EXPECT_FALSE(legacy_apply_update(out));
    EXPECT_NE(out.str().find("ERROR: An interrupted update is unsettled: "), std::string::npos) << out.str();
    EXPECT_EQ(tree_snapshot(install()), before);
    // None of the refused calls removes the journal; that is left to the settle call or to a
    // person.
    EXPECT_TRUE(fs::exists(journal));
    // No backup beside the installation to check it against: the answer
    // says so and names the file and when to remove it.
    const Json settle = settle_update();
    // Nothing beside the installation could prove it whole, so even the settle call changes
    // nothing here.
    EXPECT_EQ(settle["status"], "unsettled") << settle.dump();
    EXPECT_NE(base::json_str(settle, "error").find("there is none beside it"), std::string::npos) << settle.dump();
    EXPECT_NE(base::json_str(settle, "error").find(", remove " + journal.string()), std::string::npos)
        << settle.dump();
    EXPECT_TRUE(fs::exists(journal));
    fs::remove(journal);
  }
  // Promoted: the installation is 1.0.16, its backup holds 1.0.15.
  write_whole_state({{"candidate", candidate}});
  // The candidate has no executable, so the promotion is complete at once and no restart flag
  // disturbs what follows.
  ASSERT_EQ(promote_candidate()["status"], "promoted");
  const auto promoted = tree_snapshot(install());
  write_file(journal, "{\"step\": ");
  const Json check = settle_update();
  EXPECT_EQ(check["status"], "unsettled") << check.dump();
  // With a backup present the answer lists it by name, and that name is what the next request has
  // to send back.
  EXPECT_EQ(check["backups"], Json::array({".backup_v1.0.15"}));
  EXPECT_NE(base::json_str(check, "error").find(R"(POST /api/update/settle {"backup": ".backup_v1.0.15"})"),
            std::string::npos)
      << check.dump();
  // The installation differs from its backup by the file the promotion added, which is why the
  // check alone cannot settle it.
  EXPECT_NE(base::json_str(check, "error").find("unexpected lib/added.txt"), std::string::npos) << check.dump();
  EXPECT_EQ(tree_snapshot(install()), promoted);
  // A name that is no backup beside the installation is refused.
  for (const char* name : {"../Pelmora", "lib", ".backup_v9.9.9", ".backup_v1.0.15/../.backup_v1.0.15"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(settle_update(name)["status"], "settle_failed");
    EXPECT_EQ(tree_snapshot(install()), promoted);
    EXPECT_TRUE(fs::exists(journal));
  }
  // The backup named: that version in full, the journal set aside.
  const Json restored = settle_update(".backup_v1.0.15");
  EXPECT_EQ(restored["status"], "settled") << restored.dump();
  EXPECT_EQ(restored["version"], "1.0.15");
  // The added file is gone as well, so the backup was restored in full and not merely copied over.
  EXPECT_EQ(tree_snapshot(install()), before);
  EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
  EXPECT_FALSE(fs::exists(journal));
  ASSERT_EQ(set_aside(data(), "damaged").size(), 1u);
  EXPECT_EQ(testing::read_file(data() / set_aside(data(), "damaged").front()), "{\"step\": ");
  EXPECT_NE(load_update_state()["status"], "unsettled");
  // Damaged again over an installation equal to its backup: settled by the check alone.
  write_file(journal, "");
  // A wrong version is planted, so the check has to correct it from the backup that the
  // installation equals.
  write_file(data() / "VERSION", "1.0.16\n");
  const Json equal = settle_update();
  EXPECT_EQ(equal["status"], "settled") << equal.dump();
  EXPECT_EQ(equal["version"], "1.0.15");
  EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.15");
  EXPECT_FALSE(fs::exists(journal));
  // The earlier damaged journal is still kept beside the new one.
  EXPECT_EQ(set_aside(data(), "damaged").size(), 2u);
  EXPECT_EQ(tree_snapshot(install()), before);
  // Nothing damaged: nothing to settle, and no backup is put back.
  EXPECT_EQ(settle_update()["status"], "settled");
  // Naming a backup is refused when no journal is damaged, so this call cannot serve as a second
  // kind of rollback.
  EXPECT_EQ(settle_update(".backup_v1.0.15")["status"], "settle_failed");
  EXPECT_EQ(tree_snapshot(install()), before);
}

TEST_F(Updater, NothingIsAppliedWhereThereIsNoInstallation) {
  serve_release(release_members());
  write_file(scratch / "build/PelmoraEngine", "#!/bin/sh\n");
  // The first case changes only the layout, while the second deletes a folder on disk and never
  // puts it back, so it has to stay last.
  struct Case {
    const char* what;
    std::function<void(UpdaterLayout&)> change;
    const char* reason;
  } cases[] = {
      {"the source tree of a development run",
       [&](UpdaterLayout& l) { l.running_executable = scratch / "build/PelmoraEngine"; }, "does not hold the running executable"},
      {"no resources beside the executable", [&](UpdaterLayout&) { fs::remove_all(install() / "resources"); },
       "has no resources/ folder"},
  };
  // Each case starts from this copy, so the executable set in the first does not carry over to the
  // second.
  const UpdaterLayout installed = updater_layout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdaterLayout l = installed;
    c.change(l);
    set_updater_layout(l);
    const auto before = tree_snapshot(install());
    const Json apply = run_auto();
    EXPECT_EQ(apply["status"], "apply_failed");
    EXPECT_NE(base::json_str(apply, "error").find(c.reason), std::string::npos) << apply.dump();
    EXPECT_EQ(base::json_str(apply, "error").rfind("Not an installation: ", 0), 0u);
    const fs::path cand = scratch / "cand/Pelmora";
    write_file(cand / "lib/module.txt", "new module\n");
    // Candidate and history are both present, so promotion and rollback cannot answer that there
    // is nothing to do; the missing installation has to be the reason.
    write_whole_state({{"candidate", {{"version", "1.0.16"}, {"path", cand.string()}}},
                       {"history", Json::array({{{"version", "1.0.15"}, {"from_version", "1.0.14"},
                                                 {"backup_dir", (install() / ".backup_v1.0.1").string()}}})}});
    const Json promote = promote_candidate();
    EXPECT_EQ(promote["status"], "promotion_failed");
    EXPECT_NE(base::json_str(promote, "error").find(c.reason), std::string::npos) << promote.dump();
    const Json back = rollback_to_previous();
    EXPECT_EQ(back["status"], "rollback_failed");
    EXPECT_NE(base::json_str(back, "error").find(c.reason), std::string::npos) << back.dump();
    std::ostringstream out;
    EXPECT_FALSE(legacy_apply_update(out));
    EXPECT_NE(out.str().find("ERROR: Not an installation: "), std::string::npos) << out.str();
    // The place is judged before the download, on both roads.
    EXPECT_EQ(server.count(kPackagePath), 0u);
    EXPECT_EQ(tree_snapshot(install()), before);
    EXPECT_FALSE(fs::exists(scratch.path() / ".backup_v1.0.15"));
    EXPECT_TRUE(staging_empty());
  }
}

// ---- configuration sync ----

class ConfigSync : public Updater {
 protected:
  void serve_rules(const Json& strategy_content) {
    server.set_response("/api/update/config/strategy_rules_v3.json",
                        {200, Json{{"content", strategy_content}}.dump()});
    // Offers 0.8 for a value the test holds locally as 0.7, and one section the local file lacks,
    // so a single answer shows both rules of the merge.
    server.set_response("/api/update/config/risk_governor_rules.json",
                        {200, R"({"content": {"risk_governor": {"min_confidence": 0.8}, "new_section": {"on": true}}})"});
    server.set_response("/api/update/config/agent_orchestration_rules.json", {200, R"({"content": {}})"});
  }
};

TEST_F(ConfigSync, LocalValuesWinNewKeysArriveAndThreeBackupsStay) {
  testing::ClockGuard clock;
  EXPECT_EQ(get_config_version(), "e3b0c44298fc1c14");  // no rule files
  write_file(data() / "config/risk_governor_rules.json", R"({"risk_governor": {"min_confidence": 0.7}})");
  serve_rules(Json{{"strategies", {{"ema", true}}}});
  const std::string before = get_config_version();
  Json r;
  for (int i = 0; i < 4; ++i) {
    // The clock stands still by itself; two seconds between the runs let each backup have a time
    // of its own in its name.
    clock.clock().advance(2.0);
    r = sync_config();
  }
  // Partial because the orchestration rules arrive as an empty object, which is counted as failed
  // while the other two files are applied.
  EXPECT_EQ(r["status"], "partial");
  EXPECT_EQ(r["applied"], Json::array({"strategy_rules_v3.json", "risk_governor_rules.json"}));
  EXPECT_EQ(r["failed"], Json::array({"agent_orchestration_rules.json"}));
  EXPECT_NE(r["new_version"], before);
  const Json risk = testing::read_json_file(data() / "config/risk_governor_rules.json");
  EXPECT_EQ(risk["risk_governor"]["min_confidence"], 0.7);
  EXPECT_EQ(risk["new_section"]["on"], true);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(data() / "config"))
    if (e.path().filename().string().rfind("risk_governor_rules.json.backup.", 0) == 0) ++backups;
  // Four syncs ran over this file, and the oldest backups beyond three were removed.
  EXPECT_EQ(backups, 3);

  server.set_response("/api/update/config_version", {200, R"({"config_version": "ffffffffffffffff"})"});
  EXPECT_EQ(check_config_sync()["status"], "update_available");
  // The server repeats the local version, and equality is what counts; the versions are hashes and
  // have no order.
  server.set_response("/api/update/config_version", {200, Json{{"config_version", get_config_version()}}.dump()});
  EXPECT_EQ(check_config_sync()["status"], "up_to_date");
  server.set_response("/api/update/config_version", {500, "{}"});
  EXPECT_EQ(check_config_sync()["status"], "error");
}

TEST_F(ConfigSync, ContentThatIsNotAnObjectLeavesTheFileUntouched) {
  // Both values are valid JSON, a string and a list, so parsing succeeds and the kind of the
  // content has to be checked by itself.
  for (const Json& content : {Json("drop all limits"), Json::array({1, 2})}) {
    SCOPED_TRACE(content.dump());
    write_file(data() / "config/strategy_rules_v3.json", R"({"strategies": {"kept": 1}})");
    serve_rules(content);
    const Json r = sync_config();
    // The message is the first in the list because the strategy rules are the first file handled.
    EXPECT_EQ(r["failed"][0], "strategy_rules_v3.json: content is not a JSON object");
    EXPECT_EQ(testing::read_file(data() / "config/strategy_rules_v3.json"), R"({"strategies": {"kept": 1}})");
  }
  // An insecure server address is refused before any request.
  fx.env().set("PMR_UPDATE_SERVER_URL", "http://10.0.0.1");
  EXPECT_EQ(check_config_sync()["status"], "error");
  EXPECT_EQ(sync_config()["status"], "failed");
}

// ---- the older command-line updater, in-process ----

TEST_F(Updater, OlderUpdaterComparesTheChecksumLetterForLetterAndFailsWithoutAServer) {
  const std::string zip = testing::build_zip(release_members());
  // The same upper-case checksum that run_auto accepts in the download test is refused here.
  serve_release(release_members(), base::to_upper(base::sha256_hex(zip)));
  std::ostringstream out;
  EXPECT_FALSE(legacy_apply_update(out));
  EXPECT_NE(out.str().find("  [FAIL] SHA256 mismatch!"), std::string::npos) << out.str();
  EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "old module\n");

  serve_release(release_members());
  std::ostringstream ok;
  EXPECT_TRUE(legacy_apply_update(ok)) << ok.str();
  EXPECT_EQ(testing::read_file(install() / "lib/module.txt"), "new module\n");
  // The older tool sets the new version itself, without waiting for a start.
  EXPECT_EQ(base::trim(testing::read_file(data() / "VERSION")), "1.0.16");
  EXPECT_TRUE(fs::exists(scratch.path() / ".backup_v1.0.15/lib/module.txt"));

  // A package with a link is refused by the same guard.
  write_file(data() / "VERSION", "1.0.15");
  serve_release({zip_dir("P/"), {"P/link", "/etc", 0120777, std::nullopt, false}});
  std::ostringstream bad;
  EXPECT_FALSE(legacy_apply_update(bad));
  EXPECT_FALSE(fs::exists(install() / "link"));

  // Nobody listens on that port, so the connection is refused at once and the test needs no
  // timeout.
  fx.env().set("PMR_UPDATE_SERVER_URL", "http://127.0.0.1:1");
  std::ostringstream down;
  EXPECT_FALSE(legacy_apply_update(down));
  EXPECT_NE(down.str().find("  [FAIL] Cannot reach update server: "), std::string::npos);
  EXPECT_NE(down.str().find("Error: Cannot reach server"), std::string::npos);
}

TEST(AutoUpdater, ExtractsIntoTheApplicationFolderAndRestoresInternalOnFailure) {
  testing::AppDirFixture fx;
  testing::TempDir tmp;
  const fs::path app = tmp / "app";
  // This older module takes its folder from the variable and does not use the layout that the
  // other tests set.
  fx.env().set("PMR_APP_DIR", app.string());
  write_file(app / "_internal/lib.so", "old");
  testing::write_zip(tmp / "good.zip", {zip_file("_internal/lib.so", "new")});
  EXPECT_TRUE(auto_updater_apply_update(tmp / "good.zip", tmp / "bk"));
  EXPECT_EQ(testing::read_file(app / "_internal/lib.so"), "new");
  // The backup holds the library as it was before the extraction.
  EXPECT_EQ(testing::read_file(tmp / "bk/_internal/lib.so"), "old");

  // The first member is in order and the second climbs out, so the failure may come when the
  // library is already overwritten.
  testing::write_zip(tmp / "bad.zip", {zip_file("_internal/lib.so", "half"), zip_file("../escape", "x")});
  EXPECT_FALSE(auto_updater_apply_update(tmp / "bad.zip", tmp / "bk2"));
  // Neither "half" nor absent: whatever the failed run did to the folder, the state before it is
  // back.
  EXPECT_EQ(testing::read_file(app / "_internal/lib.so"), "new");
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_FALSE(auto_updater_apply_update(tmp / "missing.zip", tmp / "bk3"));

  write_file(tmp / "st/update_state.json", R"({"status": "idle"})");
  EXPECT_EQ(auto_updater_get_update_state(tmp / "st")["status"], "idle");
  // No state file gives an empty object, so a caller can look up keys without asking first.
  EXPECT_EQ(auto_updater_get_update_state(tmp / "none"), Json::object());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
