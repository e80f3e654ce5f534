// The bottom bar's actions: one panic job at a time, the named actions
// answering only what they did, and archive downloads that never leave the
// diagnostics folder.
#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "dashboard/server/action_routes.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

using testing::TempDir;
using testing::write_file;

// Runs a request through the router without a socket. Targets are given raw, so percent escapes
// such as %2F pass through parse_target before the dispatch.
HttpResponse call(const Router& r, const std::string& method, const std::string& target) {
  HttpRequest req;
  req.method = method;
  req.target = target;
  parse_target(req);
  return r.dispatch(req);
}

// The hooks capture this, and the panic hook runs in the background reading release, so an Actions
// object must stay in place and outlive any job it started.
struct Actions {
  TempDir tmp;
  std::atomic<bool> release{false};
  Router router;
  Actions() {
    ActionHooks h;
    // Holds the job in "running" until the test sets release; the second request then meets a live
    // job whatever the thread timing.
    h.panic = [this] {
      while (!release.load()) base::sleep_for(0.01);
      return Json{{"success", true}, {"message", "closed"}};
    };
    // The false comes back as "restarted" in the answer to repair, whose "success" stays true.
    h.restart_terminal = [] { return false; };
    // Throws so that the export routes show how they report a failed hook.
    h.create_bundle = [](const std::string&, const std::string&) -> Json { throw std::runtime_error("no bundles"); };
    h.diagnostics_dir = [this] { return tmp / "data" / "diagnostics"; };
    mount_action_routes(router, h);
  }
};

TEST(ActionRoutes, OnePanicJobAtATime) {
  Actions a;
  // The answer arrives while the hook is still waiting on release, so success here means that the
  // job was started, not that it ended.
  const Json first = Json::parse(call(a.router, "POST", "/api/action/panic").body);
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["message"], "紧急阻断已触发，正在后台执行");
  const Json second = Json::parse(call(a.router, "POST", "/api/action/panic").body);
  EXPECT_EQ(second["success"], false);
  EXPECT_EQ(second["message"], "阻断任务正在执行");
  EXPECT_EQ(second["panic_status"]["status"], "running");
  a.release = true;
  // panic_action_state is a free function and takes no router, so the wait looks at state outside
  // the fixture.
  ASSERT_TRUE(testing::wait_until([] { return panic_action_state()["status"] == "completed"; }, 10.0));
  EXPECT_EQ(panic_action_state()["message"], "closed");
  // Once it ended, a new request starts a new job.
  EXPECT_EQ(Json::parse(call(a.router, "POST", "/api/action/panic").body)["success"], true);
  // The second job also reads release through the captured pointer, so it has to end before a goes
  // out of scope. release is still true, so it ends without help.
  ASSERT_TRUE(testing::wait_until([] { return panic_action_state()["status"] == "completed"; }, 10.0));
}

TEST(ActionRoutes, NamedActionsAnswerWhatTheyDid) {
  Actions a;
  struct Case {
    std::string type;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"install", Json{{"success", true}, {"message", "运行环境已就绪，无需安装依赖"}}},
      {"repair", Json{{"success", true}, {"message", "MT5 及网络连接已尝试修复"}, {"restarted", false}}},
      {"import", Json{{"success", false}, {"message", "配置导入暂不支持，当前设置未改变"}}},
      {"reboot", Json{{"success", false}, {"message", "未知的操作类型"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Json::parse(call(a.router, "POST", "/api/action/" + c.type).body), c.expected) << c.type;
  // The two export routes report the same exception differently: this one with status 500, the
  // next with a body that carries the exception's text.
  EXPECT_EQ(call(a.router, "POST", "/api/action/export").status, 500);
  const Json exported = Json::parse(call(a.router, "POST", "/api/diagnostics/export").body);
  EXPECT_EQ(exported, (Json{{"success", false}, {"message", "诊断包生成失败: no bundles"}}));
}

TEST(ActionRoutes, DownloadsStayInTheDiagnosticsFolder) {
  Actions a;
  const auto dir = a.tmp / "data" / "diagnostics";
  // The length is passed because the text is bytes, not words: P, K, 3, 4, z, i, p make the 7
  // checked against the body below. The last escape ends at z, which is no hex digit.
  write_file(dir / "diagnostics_1.zip", std::string("PK\x03\x04zip", 7));
  write_file(dir / "summary.json", "{}");
  write_file(a.tmp / "data" / "outside.zip", "secret");
  // The link has a good name and sits in the folder, so a check of the name alone would let it
  // through; its target has to be looked at.
  std::filesystem::create_symlink(a.tmp / "data" / "outside.zip", dir / "link.zip");
  struct Case {
    std::string name;
    int status;
  };
  // A refused name gives 400 and a good name without a file 404. No sub folder is made, yet that
  // name gives 400, so the separator itself is refused before the file is looked for.
  const std::vector<Case> cases = {
      {"summary.json", 400},       {"..%2Foutside.zip", 400}, {"..", 400},
      {"sub%2Fdiagnostics_1.zip", 400}, {"link.zip", 400},   {"missing.zip", 404},
      {"diagnostics_1.zip", 200},
  };
  for (const auto& c : cases) {
    const HttpResponse r = call(a.router, "GET", "/api/diagnostics/download/" + c.name);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Checked for each name beside the status, so an error body that quoted the outside file would
    // fail as well.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.name;
  }
  const HttpResponse ok = call(a.router, "GET", "/api/diagnostics/download/diagnostics_1.zip");
  EXPECT_EQ(ok.content_type, "application/zip");
  EXPECT_EQ(ok.body.size(), 7u);
  ASSERT_EQ(ok.headers.size(), 1u);
  EXPECT_EQ(ok.headers[0].second, "attachment; filename=\"diagnostics_1.zip\"");
  EXPECT_EQ(Json::parse(call(a.router, "GET", "/api/diagnostics/download/summary.json").body)["detail"],
            "Invalid archive path");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
