// The diagnostics export through the dashboard's own routes over loopback:
// the export writes a real bundle into the data folder's `diagnostics`, the
// download serves it as a zip and refuses its sidecars and any other path.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "core/app_paths.hpp"
#include "core/process_list.hpp"
#include "dashboard/server/action_routes.hpp"
#include "dashboard/server/http_transport.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::http_call;

class DiagnosticsExport : public ::testing::Test {
 protected:
  DiagnosticsExport() {
    // No other engine's folders: the bundle reads this test's application folder only.
    previous_ = core::set_process_list_reader([] { return std::optional<std::vector<core::ProcessInfo>>(); });
    Router router;
    mount_action_routes(router);
    ServerOptions o;
    o.io_threads = 1;
    o.worker_threads = 2;
    server_ = std::make_unique<HttpServer>(std::move(router), nullptr, o);
    server_->listen("127.0.0.1", 0);
    thread_ = std::thread([this] { server_->run(); });
  }
  ~DiagnosticsExport() override {
    server_->stop();
    thread_.join();
    server_.reset();
    core::set_process_list_reader(previous_);
  }
  std::uint16_t port() const { return server_->port(); }

  testing::AppDirFixture fx;

 private:
  core::ProcessListReader previous_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST_F(DiagnosticsExport, ABundleIsWrittenAndOnlyItsZipIsServed) {
  testing::write_file(fx.app_dir() / "app_config.json", R"({"smtp_pass": "mail-SECRET-1234", "theme": "dark"})");
  const auto reply = http_call(port(), "POST", "/api/diagnostics/export", "Content-Type: application/json\r\n",
                               R"({"note": "orders stuck", "label": "support"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = Json::parse(reply.body);
  ASSERT_EQ(answer["success"], true) << reply.body;
  const std::string name = answer["bundle"]["archive_name"];
  EXPECT_EQ(answer["bundle"]["label"], "support");
  EXPECT_EQ(answer["downloadUrl"], "/api/diagnostics/download/" + name);
  const fs::path dir = core::get_data_dir() / "diagnostics";
  ASSERT_TRUE(fs::exists(dir / name));

  const auto zip = http_call(port(), "GET", answer["downloadUrl"].get<std::string>());
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.headers.at("content-type"), "application/zip");
  EXPECT_EQ(zip.body, testing::read_file(dir / name));
  EXPECT_EQ(zip.body.substr(0, 2), "PK");
  EXPECT_EQ(zip.body.find("mail-SECRET-1234"), std::string::npos);

  // A zip inside a subfolder of the diagnostics folder is not served either.
  testing::write_file(dir / "sub" / "inner.zip", "PK");
  const std::string stem = name.substr(0, name.size() - 4);
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {stem + ".summary.json", 400},
      {stem + ".bundle.json", 400},
      {"..%2F..%2Fapp_config.json", 400},
      {"..", 400},
      {"sub%2Finner.zip", 400},
      {"diagnostics_19990101_000000.zip", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(http_call(port(), "GET", "/api/diagnostics/download/" + c.target).status, c.status);
  }

  // The bottom bar's one-click export writes a bundle of its own label.
  const auto action = http_call(port(), "POST", "/api/action/export");
  ASSERT_EQ(action.status, 200) << action.body;
  EXPECT_EQ(Json::parse(action.body)["bundle"]["label"], "action_export");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
