// The start-up check and backup tools on the built executable, each run in a
// test folder of its own: HOME, PELMORA_APP_DIR and the working folder
// inside it, APPDATA unset.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

struct ArchivedEntry {
  std::string path;
  unsigned mode = 0;
  bool dir = false;
  std::string content;
};

std::vector<ArchivedEntry> read_archive(const fs::path& file) {
  std::vector<ArchivedEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 1 << 16), ARCHIVE_OK) << file;
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ArchivedEntry x;
    x.path = archive_entry_pathname(e);
    x.mode = archive_entry_perm(e);
    x.dir = archive_entry_filetype(e) == AE_IFDIR;
    char buf[1 << 16];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) x.content.append(buf, static_cast<std::size_t>(n));
    out.push_back(std::move(x));
  }
  archive_read_free(a);
  return out;
}

std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) out.insert(fs::relative(it->path(), root).generic_string());
  return out;
}

class HealthTools : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {home(), app(), work(), files() / "pelmora/bridge"}) fs::create_directories(d);
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", home().string()},
           {"PELMORA_APP_DIR", app().string()},
           {"EA_BRIDGE_FILES_DIR", files().string()},
           {"PMR_DIAG_MODELS_BASE_URL", models.base_url()}};
    models.set_fallback({500, R"({"error": "down"})"});
  }
  fs::path home() const { return tmp / "home"; }
  fs::path app() const { return tmp / "app"; }
  fs::path work() const { return tmp / "work"; }
  fs::path files() const { return tmp / "files"; }

  base::CompletedProcess tool(const std::string& name, const std::vector<std::string>& args = {}) {
    base::EnvMap e = env;
    e["PMR_SUBPROCESS"] = "1";
    std::vector<std::string> argv{PELMORA_ENGINE_PATH, name + ".tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &e;
    o.cwd = work();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120.0;
    return base::run(argv, o);
  }

  void write_rules() {
    testing::write_file(app() / "config/risk_governor_rules.json", R"({"risk_governor": {"min_confidence": 0.7}})");
    testing::write_file(app() / "config/strategy_rules_v3.json", R"({"strategies": {}})");
  }

  Json manifest() const { return testing::read_json_file(app() / "data/backups/manifest.json"); }

  testing::TempDir tmp;
  testing::FakeHttpServer models;
  base::EnvMap env;
};

TEST_F(HealthTools, StartupCheckPassesOnAPreparedFixtureAndWritesOnlyWhereItShould) {
  write_rules();
  const std::set<std::string> before = files_under(tmp.path());
  const auto r = tool("startup_check");
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
  const std::string version = base::trim(testing::read_file(fs::path(PELMORA_ENGINE_PATH).parent_path() / "resources/VERSION"));
  EXPECT_NE(r.out.find(std::string(60, '=') + "\nPelmora - System Health Check\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nRuntime: " + version + " ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nAppData: N/A\n"), std::string::npos);
  for (const char* name : {"data_dir", "mt5_bridge", "symbol", "network", "state", "config", "runtime"})
    EXPECT_NE(r.out.find(std::string("  [") + name + "]... OK\n"), std::string::npos) << name << "\n" << r.out;
  EXPECT_NE(r.out.find("Result: 7 passed, 0 failed"), std::string::npos);
  EXPECT_EQ(r.out.find("TROUBLESHOOTING"), std::string::npos);

  // No gateway file could be read: one probe of the model list, whatever it answered.
  const auto requests = models.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].header("user-agent"), "PMR-Diag");

  // New files only under ~/Pelmora and the application folder.
  EXPECT_TRUE(fs::is_empty(work()));
  for (const auto& f : files_under(tmp.path())) {
    if (before.count(f)) continue;
    EXPECT_TRUE(f.rfind("home/Pelmora/", 0) == 0 || f.rfind("app/", 0) == 0) << f;
  }
  EXPECT_EQ(testing::read_file(app() / "data/execution_state.json"), R"({"signals":{}})");
  EXPECT_FALSE(fs::exists(home() / "Pelmora/.write_test"));
}

TEST_F(HealthTools, StartupCheckNamesTheFixForADamagedBaselineFile) {
  write_rules();
  testing::write_file(app() / "config/strategy_rules_v3.json", "{\"strategies\": ");
  auto r = tool("startup_check");
  EXPECT_EQ(r.returncode, 1);
  EXPECT_NE(r.out.find("  [config]... FAIL\n    → 配置文件缺失或损坏。请重新从安装包复制 config/ 目录。\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Result: 6 passed, 1 failed\n\nTROUBLESHOOTING:\n"
                       "  1. 确保以管理员身份运行\n"
                       "  2. 确保 MT5 已打开且 Bridge EA 在图表上\n"
                       "  3. 检查防火墙和网络连接\n"
                       "  4. 检查 DeepSeek API Key 是否已配置\n"),
            std::string::npos)
      << r.out;

  struct Case {
    const char* check;
    int code;
    const char* line;
  } cases[] = {{"config", 1, "  [config]... FAIL\n"}, {"state", 0, "  [state]... OK\n"}, {"symbol", 0, "  [symbol]... OK\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    r = tool("startup_check", {"--check", c.check});
    EXPECT_EQ(r.returncode, c.code);
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
  }
  EXPECT_EQ(tool("startup_check", {"--check", "tutorial"}).returncode, 2);
}

TEST_F(HealthTools, BackupArchivesEveryPresentSourceUnderOneTopFolder) {
  testing::write_file(app() / "config/risk_governor_rules.json", "{}");
  testing::write_file(app() / "config/personas/trader.json", R"({"role": "x"})");
  testing::write_file(app() / "logs/decision_ledger.ndjson", "{\"category\": \"a\"}\n");
  testing::write_file(app() / "data/compliance/accepted_disclaimers.json", R"({"disclaimers": {}})");
  testing::write_file(app() / "logs/unrelated.log", "not backed up\n");
  const auto r = tool("auto_backup", {"--label", "nightly"});
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  ASSERT_EQ(r.out.rfind("Backup created: backup_", 0), 0u) << r.out;
  const std::string id = r.out.substr(16, r.out.find('\n') - 16);

  const Json m = manifest();
  ASSERT_EQ(m["backups"].size(), 1u);
  const Json e = m["backups"][0];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "archive", "created_at", "label", "file_count", "uncompressed_size",
                                            "compressed_size", "compression_ratio"}));
  EXPECT_EQ(e["id"], id);
  EXPECT_EQ(e["archive"], id + ".tar.gz");
  EXPECT_EQ(e["label"], "nightly");
  EXPECT_EQ(e["file_count"], 4);
  const fs::path archive = app() / "data/backups" / (id + ".tar.gz");
  EXPECT_EQ(e["compressed_size"], fs::file_size(archive));
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::map<std::string, std::string> files;
  std::set<std::string> tops;
  long long total = 0;
  for (const auto& x : read_archive(archive)) {
    tops.insert(x.path.substr(0, x.path.find('/')));
    EXPECT_EQ(x.mode, x.dir ? 0700u : 0600u) << x.path;
    if (!x.dir) {
      files[x.path.substr(id.size() + 1)] = x.content;
      total += static_cast<long long>(x.content.size());
    }
  }
  EXPECT_EQ(tops, std::set<std::string>{id});
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"config/risk_governor_rules.json", "{}"},
                       {"config/personas/trader.json", R"({"role": "x"})"},
                       {"logs/decision_ledger.ndjson", "{\"category\": \"a\"}\n"},
                       {"data/compliance/accepted_disclaimers.json", R"({"disclaimers": {}})"}}));
  EXPECT_EQ(e["uncompressed_size"], total);
  EXPECT_EQ(e["compression_ratio"],
            static_cast<long long>(std::nearbyint(100.0 * e["compressed_size"].get<double>() / total)));
  EXPECT_FALSE(fs::exists(app() / "data/backups" / id)) << "the staging folder is removed";

  const auto list = tool("auto_backup", {"--list"});
  EXPECT_NE(list.out.find(std::string(90, '-')), std::string::npos);
  EXPECT_NE(list.out.find(id), std::string::npos);
  EXPECT_NE(list.out.find("nightly"), std::string::npos);
}

TEST_F(HealthTools, BackupWithoutSourcesHoldsAnEmptyTopFolder) {
  const auto r = tool("auto_backup");
  ASSERT_EQ(r.returncode, 0) << r.err;
  const Json e = manifest()["backups"][0];
  EXPECT_EQ(e["label"], "manual");
  EXPECT_EQ(e["file_count"], 0);
  EXPECT_EQ(e["uncompressed_size"], 0);
  EXPECT_EQ(e["compression_ratio"], e["compressed_size"].get<long long>() * 100);
  const auto entries = read_archive(app() / "data/backups" / e["archive"].get<std::string>());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].dir);
  EXPECT_EQ(entries[0].path, e["id"].get<std::string>() + "/");
}

TEST_F(HealthTools, PruneKeepsTheNewestAndDropsEntriesWhoseArchiveIsGone) {
  Json backups = Json::array();
  for (const char* stamp : {"20260101_020000", "20260102_020000", "20260103_020000"}) {
    const std::string id = std::string("backup_") + stamp;
    backups.push_back(Json{{"id", id}, {"archive", id + ".tar.gz"},
                           {"created_at", std::string("2026-01-0") + stamp[7] + "T02:00:00.000000+00:00"},
                           {"label", "manual"}, {"file_count", 0}, {"uncompressed_size", 0},
                           {"compressed_size", 10}, {"compression_ratio", 1000}});
  }
  testing::write_file(app() / "data/backups/manifest.json", Json{{"backups", backups}}.dump(2));
  testing::write_file(app() / "data/backups/backup_20260102_020000.tar.gz", "x");
  testing::write_file(app() / "data/backups/backup_20260103_020000.tar.gz", "x");

  auto r = tool("auto_backup", {"--prune", "5"});
  EXPECT_EQ(r.out, "Pruned 0 old backup(s), kept 5.\n");
  r = tool("auto_backup", {"--prune", "1"});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.out,
            "Pruned 2 old backup(s), kept 1.\n  Deleted: backup_20260101_020000\n  Deleted: backup_20260102_020000\n");
  EXPECT_FALSE(fs::exists(app() / "data/backups/backup_20260102_020000.tar.gz"));
  EXPECT_TRUE(fs::exists(app() / "data/backups/backup_20260103_020000.tar.gz"));
  const Json m = manifest();
  ASSERT_EQ(m["backups"].size(), 1u);
  EXPECT_EQ(m["backups"][0]["id"], "backup_20260103_020000");
}

// A writer that commits numbered rows to a write-ahead-log database until it
// is killed.
pid_t start_writer(const fs::path& db_path) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) ::_exit(3);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
  const std::string payload(1500, 'p');
  for (;;) {
    const std::string sql = "INSERT INTO accounts(payload) VALUES('" + payload + "')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
}

long long committed_rows(const fs::path& db_path) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM accounts", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

std::string integrity(const fs::path& db_path) {
  sqlite3* db = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

TEST_F(HealthTools, LiveWalDatabaseIsArchivedWholeWhileAnotherProcessWrites) {
  const fs::path db_path = app() / "data/auth/accounts.db";
  fs::create_directories(db_path.parent_path());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    // Checkpoints only by hand: committed rows stay in the log, as they do
    // between a busy engine's checkpoints.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE accounts(id INTEGER PRIMARY KEY, payload TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const pid_t writer = start_writer(db_path);
  ASSERT_GT(writer, 0);
  ASSERT_TRUE(testing::wait_until([&] { return committed_rows(db_path) > 50; }));
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const long long before = committed_rows(db_path);
    const auto r = tool("auto_backup", {"--label", "live" + std::to_string(run)});
    ASSERT_EQ(r.returncode, 0) << r.err;
    const std::string id = r.out.substr(16, r.out.find('\n') - 16);
    const fs::path archive = app() / "data/backups" / (id + ".tar.gz");
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    bool found = false;
    for (const auto& x : read_archive(archive)) {
      if (x.path != id + "/data/auth/accounts.db") continue;
      found = true;
      EXPECT_EQ(x.mode, 0600u);
      const fs::path copy = tmp / ("copy" + std::to_string(run) + ".db");
      testing::write_file(copy, x.content);
      EXPECT_EQ(integrity(copy), "ok");
      EXPECT_GE(committed_rows(copy), before);
    }
    EXPECT_TRUE(found);
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
