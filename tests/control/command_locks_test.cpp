// A command whose file lock another process holds past the command's wait
// answers 503 with the lock's name and changes nothing.
#include <gtest/gtest.h>

#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "control/auth/accounts.hpp"
#include "control/control_server.hpp"
#include "core/app_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

TEST(CommandLocks, TheKeyStoreLockedElsewhereAnswers503AndStoresNothing) {
  testing::AppDirFixture fx;
  testing::ClockGuard clock;
  auto accounts = std::shared_ptr<auth::AccountStore>(
      auth::make_sqlite_account_store(fx.app_dir() / "data" / "auth" / "accounts.db"));
  ControlSettings settings;
  settings.token = "control-token";
  ControlHandler handler(settings, fx.app_dir(), accounts);
  dashboard::HttpRequest store;
  store.method = "POST";
  store.target = store.path = "/config/api-key";
  store.headers["host"] = "127.0.0.1:8787";
  store.headers["content-type"] = "application/json";
  store.headers["x-api-key"] = "control-token";
  store.body = R"({"api_key": "sk-0123456789abcdef"})";
  const fs::path key_store = core::get_config_dir() / "llm_providers.json";
  {
    // Another holder of the key store's lock (flock: another open file
    // description conflicts as another process's would).
    const base::FileLock held(fs::path(key_store.string() + ".lock"));
    const dashboard::HttpResponse busy = handler.handle(store);
    EXPECT_EQ(busy.status, 503) << busy.body;
    const Json answer = base::parse_json(busy.body).value_or(Json());
    EXPECT_EQ(answer["reason"], "LOCK_BUSY") << busy.body;
    EXPECT_NE(busy.body.find("llm_providers.json.lock"), std::string::npos) << busy.body;
    EXPECT_FALSE(fs::exists(key_store));
  }
  const dashboard::HttpResponse stored = handler.handle(store);
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_TRUE(fs::exists(key_store));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
