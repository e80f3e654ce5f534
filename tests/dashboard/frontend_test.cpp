// The pages' serving: the design lock, the safe answer with its no-cache
// headers, the catch-all that never leaves the front-end folder, and the
// build information's version and fingerprint; then the shipped bundle in
// the built executable.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "dashboard/server/frontend.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

using testing::TempDir;
using testing::write_file;

// Build info takes the asset names from this page, and the tests recognise the index by its page
// marker.
constexpr const char* kIndex =
    R"(<html><link rel="stylesheet" href="/assets/site-1.css"><script type="module" src="/assets/main-1.js"></script>)"
    R"(<body data-pelmora-page="main"></body></html>)";

// resources/ (lock, console page) and resources/gui_react/dist with its
// assets; `outside.txt` beside dist, and a link in assets pointing to it.
struct Bundle {
  // Members are initialised in this order, and res and dist are built from tmp, so it has to come
  // first.
  TempDir tmp;
  fs::path res = tmp / "res";
  fs::path dist = res / "gui_react" / "dist";
  // draw-candles stands only in main-1.js, not in the index, so a lock that accepts the default
  // bundle has to search the assets too.
  Bundle(const std::vector<std::string>& markers = {"data-pelmora-page=\"main\"", "draw-candles"}) {
    write_file(dist / "index.html", kIndex);
    write_file(dist / "assets" / "main-1.js", "function drawCandles(){} // draw-candles");
    write_file(dist / "assets" / "site-1.css", "body{}");
    write_file(res / "gui_react" / "outside.txt", "secret");
    // The link's own path lies inside dist and only its target is outside, so checking the
    // requested path alone would not stop it.
    fs::create_symlink(res / "gui_react" / "outside.txt", dist / "assets" / "link.txt");
    write_file(res / "locales" / "en.json", R"({"a":"b"})");
    write_file(res / "ops" / "ui_design_lock.json", Json{{"dist", {{"required_markers", markers}}}}.dump());
  }
  // The lock is judged here, from the files as they are at the time of the call, so a test that
  // wants a broken bundle alters it first. The app and release paths are only named, not created.
  FrontendSetup setup() const {
    FrontendSetup s;
    s.installed = true;
    s.resource_dir = res;
    s.app_dir = tmp / "app";
    s.release_root = tmp / "release";
    return assemble_frontend_setup(s);
  }
};

// The routes hold their own copy of the setup: later changes to s do not reach them, but changes
// to files on disk can.
Router routes_of(const FrontendSetup& s) {
  Router r;
  mount_frontend_routes(r, std::make_shared<const FrontendSetup>(s));
  return r;
}

// Sends a raw target through parse_target and the router with no socket, so escapes such as %2e
// are given as a client would send them.
HttpResponse get(const Router& r, const std::string& target) {
  HttpRequest req;
  req.method = "GET";
  req.target = target;
  parse_target(req);
  return r.dispatch(req);
}

// Header names are compared with exact case, and the first Cache-Control found decides.
bool has_no_cache(const HttpResponse& a) {
  for (const auto& [k, v] : a.headers)
    if (k == "Cache-Control") return v == "no-store, no-cache, must-revalidate, max-age=0";
  return false;
}

TEST(FrontendServing, ServesTheIndexFilesAndTheCatchAll) {
  Bundle b;
  const FrontendSetup s = b.setup();
  EXPECT_TRUE(s.lock_errors.empty());
  const Router r = routes_of(s);
  struct Case {
    std::string target;
    int status;
    std::string body_has;
    bool no_cache;
  };
  // A path that climbs out of the bundle gets the index from the catch-all, but 404 below /assets,
  // whether the dots are plain or written as %2e. no_cache tells two ways to the index apart: the
  // page routes send the headers, /index.html by name does not. An unknown /api path answers null
  // and not a page.
  const std::vector<Case> cases = {
      {"/", 200, "data-pelmora-page", true},
      {"/dashboard/settings", 200, "data-pelmora-page", true},
      {"/index.html", 200, "data-pelmora-page", false},
      {"/assets/main-1.js", 200, "drawCandles", false},
      {"/locales/en.json", 200, "\"a\"", false},
      {"/api/foo", 200, "null", false},
      {"/../outside.txt", 200, "data-pelmora-page", true},
      {"/assets/../../outside.txt", 404, "Not Found", false},
      {"/%2e%2e/outside.txt", 200, "data-pelmora-page", true},
      {"/assets/link.txt", 404, "Not Found", false},
      {"/assets/%2e%2e/%2e%2e/outside.txt", 404, "Not Found", false},
      {"/ops-console", 200, "data-pelmora-page", true},  // no console page: the index
  };
  for (const auto& c : cases) {
    const HttpResponse a = get(r, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << c.target << ": " << a.body;
    EXPECT_EQ(has_no_cache(a), c.no_cache) << c.target;
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << c.target;
  }
  // Written after the routes were mounted: the console page is looked up at request time, so the
  // same router now finds it.
  write_file(b.res / "gui_prototype" / "index.html", "<html>console</html>");
  EXPECT_EQ(get(r, "/ops-console").body, "<html>console</html>");
}

TEST(FrontendServing, LockAndWarmingPagesAndNoFrontEnd) {
  {
    // The blank marker is skipped and the first is present, so exactly one error is left.
    Bundle b({"data-pelmora-page=\"main\"", "  ", "data-pelmora-chart"});
    const FrontendSetup s = b.setup();
    ASSERT_EQ(s.lock_errors, std::vector<std::string>{"missing required dist marker: data-pelmora-chart"});
    const Router r = routes_of(s);
    for (const char* target : {"/", "/dashboard/settings"}) {
      const HttpResponse a = get(r, target);
      EXPECT_EQ(a.status, 503);
      EXPECT_NE(a.body.find("Frontend design lock rejected this runtime bundle"), std::string::npos);
      EXPECT_NE(a.body.find("missing required dist marker: data-pelmora-chart"), std::string::npos);
    }
    EXPECT_EQ(get(r, "/index.html").status, 200);  // by name: sent as it is
  }
  {
    Bundle b;
    // Without the index the lock reports an error too, yet the answer is the starting page, which
    // reloads every 2 seconds, and not the rejection page.
    fs::remove(b.dist / "index.html");
    const FrontendSetup s = b.setup();
    EXPECT_EQ(s.lock_errors.size(), 1u);
    const HttpResponse a = get(routes_of(s), "/");
    EXPECT_EQ(a.status, 503);
    EXPECT_NE(a.body.find("Pelmora is starting"), std::string::npos);
    EXPECT_NE(a.body.find("http-equiv=\"refresh\" content=\"2\""), std::string::npos);
  }
  {
    Bundle b;
    // With no dist folder the catch-all is absent, so even /api/foo is 404 instead of null; build
    // info is still served.
    fs::remove_all(b.dist);
    const Router r = routes_of(b.setup());
    EXPECT_EQ(get(r, "/api/foo").status, 404);
    EXPECT_EQ(get(r, "/").status, 404);
    EXPECT_EQ(get(r, "/api/runtime/build-info").status, 200);
  }
}

TEST(FrontendBuildInfo, VersionAssetsAndFingerprint) {
  Bundle b;
  FrontendSetup s = b.setup();
  const Json base = build_info_payload(s);
  EXPECT_EQ(base["backend"]["appVersion"], "1.0.0");
  EXPECT_EQ(base["backend"]["versionFile"], "");
  EXPECT_EQ(base["backend"]["runtimeMode"], "frozen");
  EXPECT_EQ(base["frontend"]["entryAsset"], "main-1.js");
  EXPECT_EQ(base["frontend"]["cssAsset"], "site-1.css");
  EXPECT_EQ(base["frontend"]["entryAssetPath"], (b.dist / "assets" / "main-1.js").string());
  EXPECT_EQ(base["runtime"]["guiPort"].get<long long>() > 0, true);
  const std::string fp = base["runtime"]["fingerprint"];
  ASSERT_EQ(fp.size(), 12u);
  EXPECT_EQ(build_info_payload(s)["runtime"]["fingerprint"], fp);  // nothing changed

  // Each change moves the fingerprint; a change elsewhere does not.
  struct Change {
    std::string what;
    std::function<void()> apply;
    bool moves;
  };
  std::string last = fp;
  // The steps build on each other, and each is compared with the one before, not with the first
  // fingerprint. Rewriting the index with the same bytes must not count, so its modification time
  // cannot be an input.
  const std::vector<Change> changes = {
      {"unrelated file", [&] { write_file(b.dist / "assets" / "other.js", "x"); }, false},
      {"version", [&] { write_file(b.res / "VERSION", " 2.1.0\n"); }, true},
      {"same index rewritten", [&] { write_file(b.dist / "index.html", kIndex); }, false},
      {"entry asset name",
       [&] {
         std::string html = kIndex;
         // 9 is the length of main-1.js; replace would throw if the name were not found.
         html.replace(html.find("main-1.js"), 9, "main-2.js");
         write_file(b.dist / "index.html", html);
       },
       true},
      {"style sheet",
       [&] {
         // Reads the page back from disk to keep the main-2.js of the step before; starting from
         // kIndex would change both names at once.
         std::string html = testing::read_file(b.dist / "index.html");
         html.replace(html.find("site-1.css"), 10, "site-2.css");
         write_file(b.dist / "index.html", html);
       },
       true},
      {"application folder", [&] { s.app_dir = b.tmp / "app2"; }, true},
  };
  for (const auto& c : changes) {
    c.apply();
    const Json info = build_info_payload(s);
    const std::string now = info["runtime"]["fingerprint"];
    EXPECT_EQ(now != last, c.moves) << c.what;
    last = now;
  }
  const Json info = build_info_payload(s);
  EXPECT_EQ(info["backend"]["appVersion"], "2.1.0");
  EXPECT_EQ(info["backend"]["versionFile"], (b.res / "VERSION").string());
  testing::EnvGuard env;
  // A port that is no number makes the call throw instead of falling back to a default. It comes
  // last because further calls would meet the same value.
  env.set("GUI_PORT", "abc");
  EXPECT_THROW(build_info_payload(s), std::runtime_error);
}

// The shipped bundle in the built executable passes its lock.
TEST(FrontendProcess, ServesTheShippedPages) {
  // Unlike Bundle, the shipped files have a console page and assets called app.js and app.css.
  testing::EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const auto index = testing::http_call(e.port(), "GET", "/");
  EXPECT_EQ(index.status, 200) << index.body;
  EXPECT_NE(index.body.find("data-pelmora-page=\"main\""), std::string::npos);
  const auto settings = testing::http_call(e.port(), "GET", "/dashboard/settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.headers.at("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(settings.headers.at("pragma"), "no-cache");
  EXPECT_EQ(settings.headers.at("expires"), "0");
  EXPECT_FALSE(testing::http_call(e.port(), "GET", "/index.html").has("pragma"));
  EXPECT_EQ(testing::http_call(e.port(), "GET", "/api/foo").body, "null");
  EXPECT_EQ(testing::http_call(e.port(), "GET", "/assets/app.js").status, 200);
  EXPECT_EQ(testing::http_call(e.port(), "GET", "/locales/en.json").status, 200);
  EXPECT_NE(testing::http_call(e.port(), "GET", "/ops-console").body.find("data-pelmora-page=\"console\""),
            std::string::npos);
  const Json info = Json::parse(testing::http_call(e.port(), "GET", "/api/runtime/build-info").body);
  EXPECT_EQ(info["frontend"]["entryAsset"], "app.js");
  EXPECT_EQ(info["frontend"]["cssAsset"], "app.css");
  EXPECT_EQ(info["runtime"]["guiPort"], e.port());
  EXPECT_EQ(e.stop(30.0), 0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
