// The built executable's settings routes: the stored and masked model key,
// the terminal folder, and the updater's buttons against an update server
// that cannot be reached.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "support/engine_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/socket_clients.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::http_call;

// A raw header line, so it carries its own CRLF.
const std::string kJson = "Content-Type: application/json\r\n";

// A status other than 200 is recorded as a failure and gives a null Json, so the test carries on
// and its own checks fail as well. Refusals that answer 200 with "success" false can go through
// here; expected 4xx answers need http_call directly.
Json post(const EngineProcess& e, const std::string& path, const std::string& body) {
  const auto answer = http_call(e.port(), "POST", path, kJson, body);
  EXPECT_EQ(answer.status, 200) << path << " " << answer.body;
  return answer.status == 200 ? Json::parse(answer.body) : Json();
}

// An update route's answer once no other process holds the installation's
// update lock: every engine started from this build (the tests beside this
// one) takes it for a moment at its start, and the route then rightly
// answers "locked".
Json post_update(const EngineProcess& e, const std::string& path, const std::string& body) {
  // The steady clock keeps the 60-second limit independent of changes to the system time. Once it
  // has passed, the last "locked" answer is returned and the caller's status check fails.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Json answer = post(e, path, body);
  // post returns null after a failed request, and value() may only be called on an object, so
  // is_object has to be tested first.
  while (answer.is_object() && answer.value("status", "") == "locked" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answer = post(e, path, body);
  }
  return answer;
}

Json get(const EngineProcess& e, const std::string& path) {
  const auto answer = http_call(e.port(), "GET", path);
  EXPECT_EQ(answer.status, 200) << path << " " << answer.body;
  return answer.status == 200 ? Json::parse(answer.body) : Json();
}

// Reads the file on disk, so a check sees what was really stored and not just what a route
// reports.
Json read_json(const fs::path& p) { return Json::parse(testing::read_file(p)); }

TEST(SettingsRoutesProcess, KeysAreStoredTrimmedAndOnlyShownMasked) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const fs::path store = e.app() / "config" / "llm_providers.json";

  // Refusals store nothing.
  const std::string before = fs::exists(store) ? testing::read_file(store) : std::string();
  // The three bodies cover a missing field, a key of spaces only, and an empty key under the other
  // accepted spelling, "apiKey". All get the same refusal with status 200.
  for (const char* body : {R"({})", R"({"api_key": "   "})", R"({"apiKey": "", "provider": "openai"})"}) {
    EXPECT_EQ(post(e, "/api/settings/apikey", body), (Json{{"success", false}, {"error", "api_key is required"}}))
        << body;
  }
  // A missing file reads as empty text on both sides, so the comparison works whether or not the
  // engine created the store at its start.
  EXPECT_EQ(fs::exists(store) ? testing::read_file(store) : std::string(), before);

  const std::string key = "sk-0123456789abcdef";
  // Sent with http_call because the whole raw body is searched for the key, not just the masked
  // field. The spaces around the key must be gone from the stored value.
  const auto raw = http_call(e.port(), "POST", "/api/settings/apikey", kJson, R"({"apiKey": "  )" + key + R"(  "})");
  EXPECT_EQ(raw.body.find(key), std::string::npos) << raw.body;
  const Json saved = Json::parse(raw.body);
  EXPECT_EQ(saved["success"], true);
  // The request named no provider, so this is the default.
  EXPECT_EQ(saved["provider"], "deepseek");
  // The mask keeps the first four and last four characters with four stars between, whatever the
  // key's length.
  EXPECT_EQ(saved["masked_key"], "sk-0****cdef");
  EXPECT_EQ(saved["saved_to"], "llm_providers");
  // Masking applies to answers only; the store holds the whole trimmed key.
  EXPECT_EQ(read_json(store)["providers"]["deepseek"]["apiKey"], key);
  struct stat st{};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // The 0777 mask strips the file type bits from st_mode, leaving the permissions: read and write
  // for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A short key keeps only its head; the provider is lower-cased.
  const Json shorter = post(e, "/api/settings/apikey", R"({"api_key": "abc12345", "provider": " OpenAI "})");
  // Eight characters show only the first four, since head and tail together would reveal the
  // entire key.
  EXPECT_EQ(shorter["masked_key"], "abc1****");
  EXPECT_EQ(shorter["provider"], "openai");
  EXPECT_EQ(read_json(store)["providers"]["openai"]["apiKey"], "abc12345");

  // A store that cannot be read as a map is not overwritten, and the answer
  // says the key was not saved.
  testing::write_file(store, "{damaged");
  const Json refused = post(e, "/api/settings/apikey", R"({"api_key": "sk-zzzz9999zzzz"})");
  EXPECT_EQ(refused["success"], false) << refused;
  EXPECT_FALSE(refused.contains("saved_to"));
  EXPECT_EQ(testing::read_file(store), "{damaged");

  // The status never carries a whole key.
  const auto status = http_call(e.port(), "GET", "/api/settings/apikey");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.find(key), std::string::npos);
  EXPECT_EQ(Json::parse(status.body)["success"], true);
  // The key must not reach the engine's log either, which by now covers the saves, the refusal and
  // the status request.
  EXPECT_EQ(testing::read_file(e.root() / "engine.stderr.log").find(key), std::string::npos);
  EXPECT_EQ(e.stop(30.0), 0);
}

// The key status is the agent gateway's view (its openclaw.json in the
// model folder, ~/.openclaw here), the local model server aside; a saved key
// is mirrored there and shows, masked.
TEST(SettingsRoutesProcess, TheKeyStatusIsTheGatewaysMaskedView) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  // Without a gateway file the answer is still a success, with an empty providers object.
  EXPECT_EQ(get(e, "/api/settings/apikey"),
            (Json{{"success", true}, {"configured", false}, {"providers", Json::object()}}));

  const fs::path gateway = e.home() / ".openclaw" / "openclaw.json";
  // The file is written while the engine runs, so the next request has to read it afresh and not
  // reuse the empty answer above. The "omlx" entry has a key but must not be listed, and "other"
  // is there to show later that unrelated content survives.
  testing::write_file(gateway, R"({"models": {"providers": {"deepseek": {"apiKey": ""}, "omlx": {"apiKey": "local-1"},
                                   "openai": {"apiKey": "sk-open-42"}}}, "other": true})");
  // One provider with a key is enough for the top-level "configured", although the other listed
  // one has an empty key. The ten characters of "sk-open-42" are enough to show both head and
  // tail.
  EXPECT_EQ(get(e, "/api/settings/apikey"),
            (Json{{"success", true},
                  {"configured", true},
                  {"providers",
                   {{"deepseek", {{"configured", false}, {"masked_key", ""}, {"has_key", false}}},
                    {"openai", {{"configured", true}, {"masked_key", "sk-o****n-42"}, {"has_key", true}}}}}}));

  const std::string key = "sk-deep-0123456789";
  // This save goes to the engine's own store and must also replace the empty key in the gateway's
  // file, which is where the status below comes from.
  EXPECT_EQ(post(e, "/api/settings/apikey", R"({"api_key": ")" + key + R"("})")["success"], true);
  const auto status = http_call(e.port(), "GET", "/api/settings/apikey");
  EXPECT_EQ(status.body.find(key), std::string::npos);
  EXPECT_EQ(Json::parse(status.body)["providers"]["deepseek"],
            (Json{{"configured", true}, {"masked_key", "sk-d****6789"}, {"has_key", true}}));
  // The mirror has to change the existing file in place; writing only the providers would lose the
  // rest of its content.
  EXPECT_EQ(read_json(gateway)["other"], true);
  EXPECT_EQ(e.stop(30.0), 0);
}

TEST(SettingsRoutesProcess, TheTerminalFolderMustBeAnExistingAbsoluteFolder) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const fs::path config = e.app() / "app_config.json";
  // The config file may not exist yet; empty text then stands for its absence in the comparison
  // after the refusals.
  const std::string before = fs::exists(config) ? testing::read_file(config) : std::string();
  // The name contains a space, so the trimming checked later has to leave inner spaces alone.
  const fs::path folder = e.root() / "terminal files";
  fs::create_directories(folder);
  testing::write_file(e.root() / "a_file", "x");

  struct Case {
    std::string value;
    std::string error;
  };
  // The rows are a blank value, a relative name, a path that does not exist and a regular file.
  // The relative name matches a folder that does exist under the test's root, yet it must be
  // refused.
  const Case cases[] = {
      {"   ", "mt5_data_dir is required"},
      {"terminal files", "mt5_data_dir must be an existing folder"},
      {(e.root() / "missing").string(), "mt5_data_dir must be an existing folder"},
      {(e.root() / "a_file").string(), "mt5_data_dir must be an existing folder"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post(e, "/api/settings/mt5path", Json{{"mt5_data_dir", c.value}}.dump()),
              (Json{{"success", false}, {"error", c.error}}))
        << c.value;
  }
  // None of the four refusals may have touched the config file, and the route still reports no
  // folder.
  EXPECT_EQ(fs::exists(config) ? testing::read_file(config) : std::string(), before);
  EXPECT_EQ(get(e, "/api/settings/mt5path"), (Json{{"success", true}, {"mt5_data_dir", ""}}));

  // The spaces around the path are trimmed, so the stored value equals the folder's exact path.
  EXPECT_EQ(post(e, "/api/settings/mt5path", Json{{"mt5_data_dir", " " + folder.string() + " "}}.dump()),
            (Json{{"success", true}}));
  EXPECT_EQ(get(e, "/api/settings/mt5path")["mt5_data_dir"], folder.string());
  EXPECT_EQ(read_json(config)["mt5_data_dir"], folder.string());
  const Json messages = get(e, "/api/system_messages");
  // The change must also appear among the system messages. The list is searched because its order
  // and its other entries are not fixed here.
  bool recorded = false;
  for (const Json& m : messages["messages"])
    if (base::json_text_or(m, "kind") == "settings" && m.dump().find(folder.string()) != std::string::npos)
      recorded = true;
  EXPECT_TRUE(recorded) << messages.dump();
  EXPECT_EQ(e.stop(30.0), 0);
}

TEST(SettingsRoutesProcess, UpdateButtonsUseOnlyTheConfiguredSource) {
  // A manifest a request names is served, but must never be fetched.
  testing::FakeHttpServer elsewhere;
  // The version is far above any installed one, so an engine that did follow the named manifest
  // would find an update and the statuses below would differ.
  elsewhere.set_response("/manifest.json", {200, R"({"version": "99.0.0"})"});
  EngineProcess e;
  // Nothing listens on this port, so a connection to the configured source fails at once and needs
  // no timeout.
  const std::uint16_t closed = testing::free_port();
  e.env()["PMR_UPDATE_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(closed);
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");

  const std::string named = R"({"manifest": ")" + elsewhere.base_url() + R"(/manifest.json"})";
  const Json check = post_update(e, "/api/update/check", named);
  // An unreachable source is not an error of the route: "success" stays true and the status tells
  // that no manifest was found.
  EXPECT_EQ(check["success"], true);
  EXPECT_EQ(check["status"], "no_manifest");
  const Json apply = post_update(e, "/api/update/apply", named);
  EXPECT_EQ(apply["success"], true);
  EXPECT_EQ(apply["status"], "no_manifest");
  // The statuses alone would not prove that the named address was left alone; the server's request
  // log does.
  EXPECT_TRUE(elsewhere.requests().empty());
  // The check also accepts a request with no body and no content type.
  EXPECT_EQ(http_call(e.port(), "POST", "/api/update/check").status, 200);

  // In a new installation there is nothing to restart into, promote or roll back to. Each button
  // answers with its own status and "success" false, under HTTP 200.
  const Json restart = post_update(e, "/api/update/restart", "");
  EXPECT_EQ(restart["success"], false);
  EXPECT_EQ(restart["status"], "no_restart_needed");
  const Json promote = post_update(e, "/api/update/promote", "{}");
  EXPECT_EQ(promote["success"], false);
  EXPECT_EQ(promote["status"], "no_candidate");
  const Json rollback = post_update(e, "/api/update/rollback", "");
  EXPECT_EQ(rollback["success"], false);
  EXPECT_EQ(rollback["status"], "no_backup");
  // Nothing is unsettled: nothing to settle, and no backup is put back.
  EXPECT_EQ(post_update(e, "/api/update/settle", ""),
            (Json{{"success", true}, {"status", "settled"}, {"message", "No update is unsettled"}}));
  // Naming a backup asks for that one to be used, so a missing backup is a failure, while the
  // request without a name just above succeeds.
  const Json by_name = post_update(e, "/api/update/settle", R"({"backup": ".backup_v1.0.0"})");
  EXPECT_EQ(by_name["success"], false);
  EXPECT_EQ(by_name["status"], "settle_failed");

  // The address is trimmed before it is stored and returned. A blank one, sent next, clears the
  // setting and is not refused, unlike a blank key or folder.
  EXPECT_EQ(post_update(e, "/api/update/config", R"({"update_manifest_url": " http://127.0.0.1:1/m.json "})"),
            (Json{{"success", true}, {"update_manifest_url", "http://127.0.0.1:1/m.json"}}));
  EXPECT_EQ(post_update(e, "/api/update/config", R"({"update_manifest_url": "   "})"),
            (Json{{"success", true}, {"update_manifest_url", ""}}));
  EXPECT_EQ(get(e, "/api/update/config"), (Json{{"success", true}, {"update_manifest_url", ""}}));
  // A value of the wrong type fails with 422, so this cannot go through post.
  EXPECT_EQ(http_call(e.port(), "POST", "/api/update/config", kJson, R"({"update_manifest_url": 3})").status, 422);

  const Json status = get(e, "/api/update/status");
  EXPECT_EQ(status["success"], true);
  // No quality report exists yet, so the defaults below are sent together with the stale flag:
  // empty sections, no blockers and safe_to_switch true.
  EXPECT_EQ(status["qualityStale"], true);
  EXPECT_EQ(status["quality"], (Json{{"runtime", Json::object()},
                                     {"learning", Json::object()},
                                     {"blockers", Json::array()},
                                     {"safe_to_switch", true}}));
  // The state still holds the result of the check and apply above; the refused restart, promote,
  // rollback and settle did not replace it.
  EXPECT_EQ(status["updateState"]["status"], "no_manifest");
  EXPECT_EQ(post(e, "/api/config/sync", ""), (Json{{"success", true}, {"status", "sync_started"}}));
  EXPECT_EQ(get(e, "/api/config/check_sync")["success"], false);
  EXPECT_EQ(e.stop(30.0), 0);
}

TEST(SettingsRoutesProcess, WithASigningKeyTheUpdateButtonsRefuseAnUnsignedManifest) {
  testing::FakeHttpServer server;
  // The digest has the 64 hex digits of a SHA-256 but matches no real file. That does not matter,
  // as the package must never be downloaded.
  const Json platform = {{"url", "/pkg/p.zip"}, {"size", 10}, {"sha256", std::string(64, 'a')}};
  // Only the manifest gets a response. The request for its signature finds nothing and receives
  // the 404 quoted in the reason below.
  server.set_response("/api/update/manifest",
                      {200, Json{{"version", "99.0.0"},
                                 {"packages", {{"standard", {{"platforms", {{"windows", platform}}}}}}}}
                                .dump()});
  EngineProcess e;
  // Both variables have to be set before start, because a process receives its environment when it
  // is launched.
  e.env()["PMR_UPDATE_SERVER_URL"] = server.base_url();
  e.env()["PMR_UPDATE_PUBLIC_KEY"] =
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA3yKWllBUNzW+tXCx/2OVgzT1qKuu018+mJP7gQmE040=\n-----END PUBLIC KEY-----\n";
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  // The signature is looked for at the manifest's own address with ".sig" added, and the message
  // names that address and the HTTP status.
  const std::string reason = "Signature verification failed: no signature " + server.base_url() +
                             "/api/update/manifest.sig (HTTP 404)";
  const Json check = post_update(e, "/api/update/check", "{}");
  // To the check, a manifest that fails verification counts as no manifest, with the reason in
  // "error". Apply reports the same reason as a failure of its own, unlike the unreachable source
  // in the test above, where it succeeds with "no_manifest".
  EXPECT_EQ(check["status"], "no_manifest");
  EXPECT_EQ(check["error"], reason);
  const Json apply = post_update(e, "/api/update/apply", "{}");
  EXPECT_EQ(apply["success"], false);
  EXPECT_EQ(apply["status"], "apply_failed");
  EXPECT_EQ(apply["error"], reason);
  // Verification comes before the download, so the package address is never requested.
  EXPECT_EQ(server.count("/pkg/p.zip"), 0u);
  // The reason is kept in the update state, so a later status request still shows why the update
  // was refused.
  EXPECT_EQ(get(e, "/api/update/status")["updateState"]["error"], reason);
  EXPECT_EQ(e.stop(30.0), 0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
