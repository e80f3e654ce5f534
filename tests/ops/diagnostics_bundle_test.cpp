#include "ops/diagnostics_bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "base/subprocess.hpp"
#include "ops/ops_fixture.hpp"
#include "ops/telemetry.hpp"
#include "support/test_support.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing_world::GateTest;

// Every entry of a zip: name -> bytes.
std::map<std::string, std::string> read_zip(const fs::path& zip) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 65536), ARCHIVE_OK) << zip;
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
    out[archive_entry_pathname(e)] = data;
  }
  archive_read_free(a);
  return out;
}

void age(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Redaction, KeysByContainmentAndValuesByKind) {
  struct Case {
    Json in;
    Json want;
  } cases[] = {
      {Json{{"Authorization", "Bearer abcdefghij"}}, Json{{"Authorization", "Bea***ij"}}},
      {Json{{"db_password", "hunter2"}}, Json{{"db_password", "<redacted>"}}},
      {Json{{"accessToken", "abcdefghijklm"}}, Json{{"accessToken", "abc***lm"}}},
      {Json{{" API_KEY ", 12345}}, Json{{" API_KEY ", "<redacted-number>"}}},
      {Json{{"secret", true}}, Json{{"secret", "<redacted-number>"}}},
      {Json{{"token", ""}}, Json{{"token", ""}}},
      {Json{{"token", "12345678"}}, Json{{"token", "<redacted>"}}},
      {Json{{"token", "123456789"}}, Json{{"token", "123***89"}}},
      {Json{{"token", "密码密码密码密码密码"}}, Json{{"token", "密码密***密码"}}},
      {Json{{"apikey", {{"a", 1}}}}, Json{{"apikey", "<redacted>"}}},
      {Json{{"tokens", {"a", "b"}}}, Json{{"tokens", "<redacted>"}}},
      {Json{{"secret_key", nullptr}}, Json{{"secret_key", "<redacted>"}}},
      // Whole objects in a list under an ordinary key are redacted item by item.
      {Json{{"providers", Json::array({{{"name", "x"}, {"apiKey", "sk-1234567890"}}, {{"ok", true}}})}},
       Json{{"providers", Json::array({{{"name", "x"}, {"apiKey", "sk-***90"}}, {{"ok", true}}})}}},
      {Json{{"usage", {{"ok", true}, {"tokens_used", 1200}}}},
       Json{{"usage", {{"ok", true}, {"tokens_used", "<redacted-number>"}}}}},
      // Keys beyond the six tokens.
      {Json{{"smtp_pass", "mailpassword1"}, {"X-Api-Key", "k"}, {"session_scheduler", {{"asia", true}}}},
       Json{{"smtp_pass", "mai***d1"}, {"X-Api-Key", "<redacted>"}, {"session_scheduler", {{"asia", true}}}}},
      {Json{{"ssh_passwd", "p"}, {"private_key", "-----BEGIN"}, {"aws_access_key", "AKIA0000"}},
       Json{{"ssh_passwd", "<redacted>"}, {"private_key", "---***IN"}, {"aws_access_key", "<redacted>"}}},
      {Json::array({1, "plain"}), Json::array({1, "plain"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(redact_sensitive_data(c.in), c.want);
  }
  EXPECT_EQ(redact_sensitive_data("text", "password"), "<redacted>");
  EXPECT_FALSE(is_sensitive_key(""));
}

TEST(Redaction, KeysByTheWordsTheyAreMadeOf) {
  struct Case {
    const char* key;
    bool sensitive;
  } cases[] = {
      {"investor_pwd", true},     {"passphrase", true},    {"session", true},         {"signing_key", true},
      {"investorPwd", true},      {"signingKey", true},    {"X-Session", true},       {"session_id", true},
      {"mail_pass", true},        {"db_credentials", true}, {"cookie", true},         {"otp", true},
      {"session_scheduler", false}, {"keyword", false},    {"bypass_count", false},   {"symbol", false},
      {"key_levels", false},      {"trading_session_name", false},
      // Secrets named by a scheme, a format or a store, not by a key word.
      {"bearer", true},           {"Bearer_Value", true},  {"jwt", true},             {"id_jwt", true},
      {"privatekey", true},       {"PRIVATE_KEY", true},   {"PrivateKey", true},      {"private-key", true},
      {"dbpass", true},           {"DB_PASS", true},       {"smtppass", true},        {"rootpwd", true},
      {"credential", true},       {"awsCredential", true}, {"mycredentials", true},   {"auth", true},
      {"auth_header", true},      {"authHeader", true},    {"oauth", true},           {"X-Auth", true},
      // Ordinary words that only look like them.
      {"author", false},          {"authored_by", false},  {"authority", false},      {"compass_heading", false},
      {"surpass_count", false},   {"passenger", false},    {"passage", false},        {"jewel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_sensitive_key(c.key), c.sensitive);
  }
}

TEST(Redaction, LinesOfLogsLoseTheirSecrets) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"connect api_key=sk-abcdefghijkl done", "connect api_key=sk-***kl done"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.x", "Authorization: Bearer eyJ***.x"},
      {"smtp_pass = 'short'", "smtp_pass = '<redacted>'"},
      {R"(cfg {"password": "hunter2hunter2", "user": "bob"})", R"(cfg {"password": "hun***r2", "user": "bob"})"},
      {R"({"ts": "x", "payload": {"token": "abcdefghijk", "n": 1}})",
       R"({"ts": "x", "payload": {"token": "abc***jk", "n": 1}})"},
      {"session_scheduler=asia tokens_used=15", "session_scheduler=asia tokens_used=<redacted>"},
      {"nothing to hide here", "nothing to hide here"},
      // A quoted value is masked whole, blanks and all, in either quote.
      {R"(open passphrase="alpha SECRET omega" ok)", R"(open passphrase="alp***ga" ok)"},
      {"open passphrase='alpha SECRET omega' ok", "open passphrase='alp***ga' ok"},
      {R"(open password="it's SECRET omega")", R"(open password="it'***ga")"},
      {R"(cfg {"token": "alpha \"SECRET\" omega", "n": 1})", R"(cfg {"token": "alp***ga", "n": 1})"},
      {R"(hdr authorization="Bearer alpha SECRET omega")", R"(hdr authorization="Bearer alp***ga")"},
      {R"(open passphrase="alpha SECRET omega)", R"(open passphrase="alp***ga)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_log_line(c.in), c.want);
  }
}

// A secret written as `name=value` or `name: value` inside a text is masked
// wherever the text stands: a plain log line, a JSON log line's message, a
// text anywhere in a JSON file; an ordinary text stays as it is.
TEST(Redaction, SecretsInsideTextsOfJsonAreMaskedAsInPlainLines) {
  struct Case {
    Json in;
    Json want;
  } cases[] = {
      {Json{{"msg", "login password=hunter2hunter2 ok"}}, Json{{"msg", "login password=hun***r2 ok"}}},
      {Json{{"msg", "retry with dbpass: s3cr3t-value"}}, Json{{"msg", "retry with dbpass: s3c***ue"}}},
      {Json{{"detail", {{"lines", {"PRIVATE_KEY=-----BEGIN-RSA-KEY", "fine"}}}}},
       Json{{"detail", {{"lines", {"PRIVATE_KEY=---***EY", "fine"}}}}}},
      {Json{{"url", "https://x.example/cb?jwt=eyJhbGciOiJIUzI1NiJ9&n=1"}},
       Json{{"url", "https://x.example/cb?jwt=eyJ***J9&n=1"}}},
      {Json{{"header", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.x"}},
       Json{{"header", "Authorization: Bearer eyJ***.x"}}},
      {Json{{"author", "alice"}, {"note", "the author: alice, ratio=1.5"}},
       Json{{"author", "alice"}, {"note", "the author: alice, ratio=1.5"}}},
      {Json{{"msg", "open passphrase='alpha SECRET omega' ok"}}, Json{{"msg", "open passphrase='alp***ga' ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(redact_sensitive_data(c.in), c.want);
  }
  // A JSON log line's message loses its secret as the same plain line does.
  EXPECT_EQ(redact_log_line("12:00 login password=hunter2hunter2"), "12:00 login password=hun***r2");
  EXPECT_EQ(redact_log_line(R"({"ts": "12:00", "msg": "login password=hunter2hunter2"})"),
            R"({"ts": "12:00", "msg": "login password=hun***r2"})");
}

TEST(BundleCopies, TailsAreBoundedAndEmptyOrListSourcesCountAsMissing) {
  testing::TempDir tmp;
  std::string big;
  int n = 0;
  while (big.size() < 10u * 1024 * 1024) big += "line " + std::to_string(++n) + "\n";
  testing::write_file(tmp / "big.log", big);
  ASSERT_TRUE(copy_text_tail(tmp / "big.log", tmp / "out/big.log"));
  const std::string tail = testing::read_file(tmp / "out/big.log");
  const auto lines = base::split(tail.substr(0, tail.size() - 1), '\n');
  EXPECT_EQ(lines.size(), 1600u);
  EXPECT_EQ(lines.back(), "line " + std::to_string(n));
  EXPECT_EQ(tail.back(), '\n');

  testing::write_file(tmp / "bad.log", std::string("ok\xff\xfe\r\nnext\rlast"));
  ASSERT_TRUE(copy_text_tail(tmp / "bad.log", tmp / "out/bad.log"));
  EXPECT_EQ(testing::read_file(tmp / "out/bad.log"), "ok\xEF\xBF\xBD\xEF\xBF\xBD\nnext\nlast\n");
  EXPECT_FALSE(copy_text_tail(tmp / "absent.log", tmp / "out/absent.log"));

  for (const char* text : {"{}", "[1, 2]", "{broken", "\"text\""}) {
    SCOPED_TRACE(text);
    testing::write_file(tmp / "state.json", text);
    EXPECT_FALSE(copy_redacted_json(tmp / "state.json", tmp / "out/state.json"));
    EXPECT_FALSE(fs::exists(tmp / "out/state.json"));
  }
}

TEST(BundleCopies, RetentionDeletesTheOldestBundlesWithTheirSidecars) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "diagnostics";
  auto id_of = [](int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "diagnostics_20270101_%06d", i);
    return std::string(buf);
  };
  for (int i = 0; i < 26; ++i) {
    for (const char* ext : {".zip", ".summary.json", ".summary.md", ".bundle.json"})
      testing::write_file(dir / (id_of(i) + ext), "x");
    age(dir / (id_of(i) + ".bundle.json"), 1000 - i);
  }
  testing::write_file(dir / "diagnostics_20270101_000000" / "left.txt", "staging");
  testing::write_file(dir / "unrelated.txt", "kept");
  prune_diagnostic_bundles(dir, 24);
  for (const char* ext : {".zip", ".summary.json", ".summary.md", ".bundle.json"}) {
    EXPECT_FALSE(fs::exists(dir / (id_of(0) + ext)));
    EXPECT_FALSE(fs::exists(dir / (id_of(1) + ext)));
    EXPECT_TRUE(fs::exists(dir / (id_of(2) + ext)));
  }
  EXPECT_FALSE(fs::exists(dir / "diagnostics_20270101_000000"));
  EXPECT_TRUE(fs::exists(dir / "unrelated.txt"));
}

TEST(BundleVersion, TheUpdatersSnapshotOrWhyNot) {
  const auto previous = set_version_snapshot_reader({});
  EXPECT_EQ(version_snapshot_section(),
            (Json{{"display_version", "unknown"}, {"error", "version_snapshot_failed: no application updater installed"}}));
  set_version_snapshot_reader([]() -> Json { throw std::runtime_error("manifest damaged"); });
  EXPECT_EQ(version_snapshot_section()["error"], "version_snapshot_failed: manifest damaged");
  set_version_snapshot_reader([] {
    return Json{{"display_version", "2.1.0"}, {"current_release", "r7"}, {"candidate_release", nullptr},
                {"update_state", "idle"}, {"extra", 1}};
  });
  EXPECT_EQ(version_snapshot_section(), (Json{{"display_version", "2.1.0"}, {"current_release", "r7"},
                                              {"candidate_release", nullptr}, {"update_state", "idle"}}));
  set_version_snapshot_reader(previous);
}

// Two runtime roots: the application folder and the folder above the
// caller's data, logs and configuration folders.
class Bundle : public GateTest {
 protected:
  fs::path other() const { return root() / "other"; }
  BundleFolders folders() const { return {app(), other() / "data", other() / "logs", other() / "config"}; }
  fs::path diagnostics() const { return other() / "data" / "diagnostics"; }
};

TEST_F(Bundle, WritesTheZipWithTheFreshestCopiesAndNoSecretInAnyFile) {
  const std::string secrets[] = {"sk-live-SECRET0001", "hunter2-SECRET0002", "tok-SECRET0003", "Bear-SECRET0004",
                                 "mail-SECRET0005",    "acct-SECRET0006",    "ledger-SECRET0007", "crash-SECRET0008",
                                 // Keys no list names: the terminal's investor password, passphrase
                                 // and session, and an instance's signing key.
                                 "inv-SECRET0009", "phrase-SECRET0010", "sess-SECRET0011", "sign-SECRET0012",
                                 // Keys named by a scheme, a format or a store, and secrets
                                 // inside a JSON line's message and a state file's text.
                                 "jwt-SECRET0013", "pk-SECRET0014", "db-SECRET0015", "msg-SECRET0016",
                                 "note-SECRET0017",
                                 // Quoted values with blanks inside.
                                 "SECRET0018", "SECRET0019"};
  // Configuration and a state file under both roots; the other root's copy is newer.
  testing::write_file(app() / "app_config.json",
                      R"({"llm": {"api_key": "sk-live-SECRET0001"}, "smtp_pass": "mail-SECRET0005", "theme": "dark"})");
  testing::write_file(app() / "data/execution_state.json", R"({"who": "app", "account_password": "hunter2-SECRET0002"})");
  testing::write_file(other() / "data/execution_state.json",
                      R"({"who": "other", "auth_token": "tok-SECRET0003", "PrivateKey": "pk-SECRET0014",)"
                      R"( "dbpass": "db-SECRET0015", "last_error": "connect failed, dsn host=db credential: note-SECRET0017"})");
  age(app() / "data/execution_state.json", 600);
  testing::write_file(other() / "logs/runtime.log",
                      "start\nheaders Authorization: Bearer Bear-SECRET0004\nconnect account_password=acct-SECRET0006\n"
                      "unlock passphrase=\"alpha SECRET0018 omega\"\nunlock passphrase='alpha SECRET0019 omega'\n");
  testing::write_file(other() / "logs/trading_ledger.ndjson",
                      R"({"ts": "t", "payload": {"broker_secret": "ledger-SECRET0007", "pnl": 1.5}})" "\n"
                      R"({"ts": "t", "msg": "broker login password=msg-SECRET0016 done", "jwt": "jwt-SECRET0013"})" "\n");
  testing::write_file(other() / "logs/effective_params.json", "{}");
  // The instance ledger (every order) and the advisor's fresh status in the
  // terminal's bridge folder.
  testing::write_file(app() / "logs/instance_ledger.ndjson",
                      R"({"signal_id": "s1", "status": "FILLED", "api_key": "sk-live-SECRET0001", "signing_key": "sign-SECRET0012"})" "\n");
  fx.env().set("EA_BRIDGE_FILES_DIR", common_files().string());
  testing::write_file(common_files() / "pelmora/bridge/terminal_status.json",
                      R"({"connected": true, "account_password": "hunter2-SECRET0002", "investor_pwd": "inv-SECRET0009",)"
                      R"( "passphrase": "phrase-SECRET0010", "session": "sess-SECRET0011"})");
  testing::write_file(app() / "data/bridge/archive/s1.request.json", R"({"id": "s1", "apiKey": "sk-live-SECRET0001"})");
  testing::write_file(app() / "data/bridge/archive/s1.report.json", R"({"id": "s1", "ok": true})");
  testing::write_file(app() / "data/bridge/archive/.hidden.request.json", R"({"id": "h"})");
  try {
    throw std::runtime_error("login failed");
  } catch (...) {
    capture_exception(nullptr, "login", Json{{"token", "tok-SECRET0003"}});
    capture_crash("main", Json{{"password", "crash-SECRET0008"}});
  }

  testing::ClockGuard clock(base::SysTime(std::chrono::seconds(1'800'000'000)));
  const Json record = create_diagnostic_bundle(folders(), "after the gap", "manual");
  const std::string id = "diagnostics_20270115_080000";
  EXPECT_EQ(record["bundle_id"], id);
  EXPECT_EQ(record["archive_name"], id + ".zip");
  EXPECT_EQ(record["archive_path"], (diagnostics() / (id + ".zip")).string());
  EXPECT_GT(record["archive_size"].get<long long>(), 0);
  EXPECT_EQ(record["recent_artifacts"], (Json{{"bridge_requests", {"s1.request.json"}}, {"bridge_reports", {"s1.report.json"}}}));
  for (const char* ext : {".zip", ".summary.json", ".summary.md", ".bundle.json"}) {
    SCOPED_TRACE(ext);
    ASSERT_TRUE(fs::exists(diagnostics() / (id + ext)));
    EXPECT_EQ(mode_of(diagnostics() / (id + ext)), 0600u);
  }
  EXPECT_FALSE(fs::exists(diagnostics() / id));  // the staging folder is gone

  const auto zip = read_zip(diagnostics() / (id + ".zip"));
  for (const auto& [name, bytes] : zip) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::path(name).is_absolute());
    EXPECT_EQ(name.find(".."), std::string::npos);
    for (const std::string& s : secrets) EXPECT_EQ(bytes.find(s), std::string::npos) << s;
  }
  for (const char* ext : {".summary.json", ".summary.md", ".bundle.json"})
    for (const std::string& s : secrets) EXPECT_EQ(testing::read_file(diagnostics() / (id + ext)).find(s), std::string::npos);

  const Json manifest = Json::parse(zip.at("manifest.json"));
  EXPECT_EQ(manifest["note"], "after the gap");
  EXPECT_EQ(manifest["resolved_sources"]["state/execution_state.json"],
            (fs::weakly_canonical(other() / "data/execution_state.json")).string());
  EXPECT_EQ(Json::parse(zip.at("state/execution_state.json"))["who"], "other");
  const Json exported = manifest["exported_files"];
  const Json missing = manifest["missing_files"];
  auto has = [](const Json& list, const std::string& name) {
    return std::find(list.begin(), list.end(), Json(name)) != list.end();
  };
  for (const char* name : {"app_config", "logs/runtime.log", "logs/trading_ledger.ndjson", "logs/instance_ledger.ndjson",
                           "state/terminal_status.json", "telemetry/errors.ndjson",
                           "telemetry/crashes.ndjson", "bridge_archive/s1.request.json", "bridge_archive/s1.report.json"})
    EXPECT_TRUE(has(exported, name)) << name;
  for (const char* name : {"logs/effective_params.json", "strategy_rules_v3", "logs/caskelt_trader.log"})
    EXPECT_TRUE(has(missing, name)) << name;
  EXPECT_EQ(exported.size() + missing.size(), 30u);
  EXPECT_EQ(Json::parse(zip.at("state/terminal_status.json"))["connected"], true);
  EXPECT_NE(zip.at("logs/instance_ledger.ndjson").find("FILLED"), std::string::npos)
      << zip.at("logs/instance_ledger.ndjson");
  EXPECT_EQ(zip.count("config/app_config.redacted.json"), 1u);
  EXPECT_EQ(Json::parse(zip.at("config/app_config.redacted.json"))["theme"], "dark");
  EXPECT_EQ(zip.at("logs/runtime.log").substr(0, 6), "start\n");
  EXPECT_EQ(zip.count("summary.md"), 1u);
  EXPECT_NE(zip.at("summary.md").find("- bundle_id: " + id + "\n"), std::string::npos);
  EXPECT_NE(zip.at("summary.md").find("- archived_requests: 1\n"), std::string::npos);
  const Json summary = Json::parse(zip.at("summary.json"));
  EXPECT_EQ(summary["version"]["display_version"], "unknown");
  EXPECT_EQ(summary["telemetry"]["stats"]["total"], 1);
  EXPECT_EQ(summary["paths"]["runtime_roots"].size(), 2u);
}

// A line nested far past the readers' depth in every journal and log the
// bundle copies is a damaged line: copied as masked text, the lines around
// it redacted as ever, and the bundle written; a state file nested so is
// left out as a damaged file.
TEST_F(Bundle, ALineNestedTooDeepInAnyJournalIsCopiedAsADamagedLine) {
  const std::string nested = std::string(60'000, '[') + std::string(60'000, ']');
  const std::string journal = R"({"n": 1, "password": "p-SECRET0020"})" "\n" + nested + "\n" R"({"n": 2})" "\n";
  const char* journals[] = {"logs/runtime.log",          "logs/decision_ledger.ndjson",
                            "logs/trading_ledger.ndjson", "logs/instance_ledger.ndjson",
                            "logs/risk_events.ndjson",    "logs/system_bus.ndjson",
                            "logs/gold_trader.daemon.log", "data/telemetry/errors.ndjson",
                            "data/telemetry/crashes.ndjson", "data/telemetry/metrics.ndjson"};
  for (const char* name : journals) testing::write_file(app() / name, journal);
  testing::write_file(app() / "data/execution_state.json", "{\"orders\": " + nested + "}");
  const Json record = create_diagnostic_bundle(folders(), "", "manual");
  const auto zip = read_zip(record["archive_path"].get<std::string>());
  const std::string copies[] = {"logs/runtime.log",          "logs/decision_ledger.ndjson",
                                "logs/trading_ledger.ndjson", "logs/instance_ledger.ndjson",
                                "logs/risk_events.ndjson",    "logs/system_bus.ndjson",
                                "logs/gold_trader.daemon.log", "telemetry/errors.ndjson",
                                "telemetry/crashes.ndjson",   "telemetry/metrics.ndjson"};
  for (const std::string& entry : copies) {
    SCOPED_TRACE(entry);
    ASSERT_EQ(zip.count(entry), 1u);
    const std::string& text = zip.at(entry);
    EXPECT_EQ(text.find("p-SECRET0020"), std::string::npos);
    EXPECT_EQ(text.find(R"({"n": 1, "password": "p-S***20"})" "\n" + nested + "\n" R"({"n": 2})" "\n"), 0u)
        << text.substr(0, 80);
  }
  const Json manifest = Json::parse(zip.at("manifest.json"));
  EXPECT_NE(std::find(manifest["missing_files"].begin(), manifest["missing_files"].end(),
                      Json("state/execution_state.json")),
            manifest["missing_files"].end());
}

TEST_F(Bundle, RunningEnginesAddTheirWorkingFolders) {
  // Without a process list the roots are the caller's folders and their storage roots only.
  processes = [] { return std::optional<std::vector<core::ProcessInfo>>(); };
  const auto plain = collect_runtime_roots(folders());
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0], fs::weakly_canonical(app()));
  EXPECT_EQ(plain[1], fs::weakly_canonical(other()));
  const fs::path release = root() / "managed" / "managed_app" / "releases" / "v7";
  fs::create_directories(release);
  const auto managed = collect_runtime_roots({release, other() / "data", other() / "logs", other() / "config"});
  ASSERT_EQ(managed.size(), 3u);
  EXPECT_EQ(managed[1], fs::weakly_canonical(root() / "managed"));

  // An engine executable run from a working folder of its own.
  const fs::path bin = root() / "bin" / "PelmoraEngine";
  fs::create_directories(bin.parent_path());
  fs::copy_file("/bin/sleep", bin);
  fs::permissions(bin, fs::perms::owner_all);
  const fs::path work = root() / "engine-work";
  fs::create_directories(work);
  fs::create_directories(bin.parent_path() / "PelmoraData");
  base::SpawnOptions o;
  o.cwd = work;
  base::Child child = base::popen({bin.string(), "30"}, o);
  const pid_t pid = child.pid();
  only_system_processes([pid](const core::ProcessInfo& p) { return p.pid == pid; });
  std::vector<fs::path> roots;
  testing::wait_until([&] {
    roots = collect_runtime_roots(folders());
    return roots.size() >= 3;
  }, 10.0);
  child.kill();
  child.wait();
  ASSERT_GE(roots.size(), 3u);
  EXPECT_EQ(roots[2], fs::weakly_canonical(work));
  for (const fs::path& engine_root : {bin.parent_path(), bin.parent_path() / "PelmoraData"})
    EXPECT_NE(std::find(roots.begin(), roots.end(), fs::weakly_canonical(engine_root)), roots.end()) << engine_root;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
