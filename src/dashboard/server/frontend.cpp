/*
 * Locates the built web interface, checks it against the design lock and serves its pages, static
 * files and build information. assemble_frontend_setup fills one FrontendSetup, which
 * mount_frontend_routes then shares read-only with its handlers. Folders and the lock verdict are
 * therefore fixed at assembly, while the files are read again on each request. The index, hall,
 * training and runtime routes answer through fe_safe_response, which picks the warming page, the
 * rejection page or the real one. The setup must be assembled before it is mounted.
 */
#include "dashboard/server/frontend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard {

namespace {

bool fe_readable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), R_OK) == 0;
}

// Search permission is required besides read permission: without it the names could be listed but
// no entry opened.
bool fe_readable_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && ::access(p.c_str(), R_OK | X_OK) == 0;
}

std::string fe_lower_ext(const fs::path& p) { return base::to_lower(p.extension().string()); }

bool fe_is_html(const fs::path& p) {
  const std::string e = fe_lower_ext(p);
  return e == ".html" || e == ".htm";
}

// Modification time in local time with its UTC offset, whole seconds; empty
// for a missing path.
std::string fe_mtime_text(const fs::path& p) {
  const auto t = base::file_mtime_epoch(p);
  if (!t) return {};
  return base::fmt_local_iso_offset(base::from_epoch(std::floor(*t)));
}

std::string fe_content_type(const fs::path& p) {
  const std::string e = fe_lower_ext(p);
  if (e == ".html" || e == ".htm") return "text/html; charset=utf-8";
  if (e == ".js" || e == ".mjs") return "text/javascript; charset=utf-8";
  if (e == ".css") return "text/css; charset=utf-8";
  if (e == ".json") return "application/json";
  if (e == ".svg") return "image/svg+xml";
  if (e == ".png") return "image/png";
  if (e == ".ico") return "image/x-icon";
  if (e == ".txt") return "text/plain; charset=utf-8";
  if (e == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// Reads one character at a time and writes to a separate string, so the ampersands of entities it
// has produced are not escaped again.
std::string fe_html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

HttpResponse fe_send_file(const fs::path& p) {
  HttpResponse r;
  r.content_type = fe_content_type(p);
  auto text = base::read_text(p);
  // Callers test the file beforehand, but it can vanish or become unreadable before this read.
  if (!text) return HttpResponse::detail(404, "Not Found");
  r.body = std::move(*text);
  return r;
}

// The page reloads itself every 2 seconds, so a waiting browser moves on once the route answers
// with something else. `inner` is inserted as it stands, so callers escape variable text first.
std::string fe_page(const char* width, const char* align, const std::string& inner) {
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"2\">"
                     "<title>Pelmora</title><style>body{margin:0;min-height:100vh;display:flex;align-items:center;"
                     "justify-content:center;background:#0b1020;color:#e5e7eb;font-family:sans-serif}"
                     "main{max-width:") +
         width + ";text-align:" + align + ";padding:24px}p{color:#94a3b8}</style></head><body><main>" + inner +
         "</main></body></html>";
}

HttpResponse fe_warming() {
  HttpResponse r;
  r.status = 503;
  r.content_type = "text/html; charset=utf-8";
  r.body = fe_page("520px", "center",
                   "<h1>Pelmora is starting</h1><p>The web UI is warming up. This page will retry automatically.</p>");
  return r;
}

HttpResponse fe_regression(const std::vector<std::string>& errors, const fs::path& dist) {
  std::string items;
  // At most eight errors are listed: with 12 missing markers the page shows the first 8.
  for (std::size_t i = 0; i < errors.size() && i < 8; ++i) items += "<li>" + fe_html_escape(errors[i]) + "</li>";
  HttpResponse r;
  r.status = 503;
  r.content_type = "text/html; charset=utf-8";
  r.body = fe_page("720px", "left",
                   "<h1>Frontend design lock rejected this runtime bundle</h1><p>The running UI bundle is missing "
                   "approved design markers, so Pelmora refuses to serve a regressed interface.</p><ul>" +
                       items + "</ul><code>" + fe_html_escape(dist.string()) + "</code>");
  return r;
}

// The order of the tests matters: a missing index also produces a lock error, but an unreadable
// page is answered as warming up before the lock is looked at. Only HTML is held back by lock
// errors.
HttpResponse fe_safe_response(const FrontendSetup& s, const fs::path& p) {
  if (!fe_readable_file(p)) return fe_warming();
  const bool html = fe_is_html(p);
  if (html && !s.lock_errors.empty()) return fe_regression(s.lock_errors, s.dist);
  HttpResponse r = fe_send_file(p);
  // HTML must not be cached, because it names the asset files and a stale copy would keep pointing
  // at those of an earlier build. A 404 from a file that vanished after the test gets no such
  // headers.
  if (html && r.status == 200) {
    r.headers.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    r.headers.emplace_back("Pragma", "no-cache");
    r.headers.emplace_back("Expires", "0");
  }
  return r;
}

// The file `rel` below `root`, when it is a readable file whose real path
// (links followed) stays inside the root's real path.
std::optional<fs::path> fe_inside(const fs::path& root, std::string_view rel) {
  // relative_path() drops a leading slash; without that, joining an absolute path would replace
  // the root altogether.
  fs::path joined = (root / fs::path(std::string(rel)).relative_path()).lexically_normal();
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters, so with the root `/srv/dist` the path
  // `/srv/dist-old/a.js` is outside. The file is inside only when every component of the root has
  // been matched.
  const auto [rit, pit] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  if (rit != real_root.end()) return std::nullopt;
  if (!fe_readable_file(real)) return std::nullopt;
  // Returns the resolved path, so the caller opens the path that was checked rather than following
  // the links anew.
  return real;
}

// Static files below a folder; anything else 404.
void fe_mount_static(Router& router, const std::string& prefix, const fs::path& root) {
  Route r;
  r.method = "GET";
  r.pattern = prefix + "/{rest:path}";
  r.run = RouteRun::blocking;
  // The root is captured by value because the handler outlives this call.
  r.handler = [root](const HttpRequest& req) {
    const std::string rel = req.arg("rest").get<std::string>();
    if (auto p = fe_inside(root, rel)) return fe_send_file(*p);
    return HttpResponse::detail(404, "Not Found");
  };
  router.add(std::move(r));
}

// The rest of the first double-quoted value of `attr` that begins with
// `/assets/` (and, for a style sheet, ends with `.css`).
std::string fe_asset_attr(const std::string& html, const std::string& attr, bool css) {
  const std::string needle = attr + "=\"";
  for (std::size_t pos = html.find(needle); pos != std::string::npos; pos = html.find(needle, pos + 1)) {
    // Skips longer attribute names that merely end in the wanted one, such as `data-src` when
    // looking for `src`.
    if (pos > 0 && (std::isalnum(static_cast<unsigned char>(html[pos - 1])) || html[pos - 1] == '-')) continue;
    const std::size_t start = pos + needle.size();
    const std::size_t end = html.find('"', start);
    if (end == std::string::npos) break;
    const std::string value = html.substr(start, end - start);
    if (!value.starts_with("/assets/")) continue;
    // Other links under the same folder, such as a preloaded script, are passed over and the
    // search goes on.
    if (css && !value.ends_with(".css")) continue;
    // The prefix `/assets/` is 8 characters long, so `/assets/index-a1.js` gives `index-a1.js`.
    // The caller joins this name to the dist's assets folder.
    return base::trim(value.substr(8));
  }
  return {};
}

}  // namespace

// Outside an installed build, a readable `resources` folder under the code root is preferred, and
// the code root itself stands in when there is none.
fs::path frontend_resource_dir() {
  if (core::is_installed_build()) return core::resource_dir();
  const fs::path root = core::code_root();
  return fe_readable_dir(root / "resources") ? root / "resources" : root;
}

// An installed build has a single location. Otherwise the first readable folder wins, in the order
// release root, app folder, resource folder. When none is readable the release root's path is
// still returned, so the result is never empty and later checks have a path to test and report.
fs::path resolve_frontend_dist(const FrontendSetup& s) {
  if (s.installed) return s.resource_dir / "gui_react" / "dist";
  const std::vector<fs::path> candidates = {s.release_root / "gui_react" / "dist", s.app_dir / "gui_react" / "dist",
                                            s.resource_dir / "gui_react" / "dist"};
  for (const auto& c : candidates)
    if (!c.empty() && fe_readable_dir(c)) return c;
  return candidates.front();
}

// A lock file without a usable `dist.required_markers` array gives an empty list, and
// validate_frontend_dist then checks only that the index exists.
std::vector<std::string> load_design_lock_markers(const fs::path& resource_dir) {
  std::vector<std::string> out;
  const base::BoundedJson lock = base::read_bounded_json(resource_dir / "ops" / "ui_design_lock.json");
  if (!lock.value || !lock.value->is_object()) return out;
  const Json* dist = base::json_find(*lock.value, "dist");
  if (!dist || !dist->is_object()) return out;
  const Json* markers = base::json_find(*dist, "required_markers");
  if (!markers || !markers->is_array()) return out;
  for (const Json& m : *markers) {
    // A marker that is not a string is searched for as its JSON text, so the number 42 becomes
    // `42`. Trimming only serves to discard blank markers; the others keep their surrounding
    // spaces, which must then match too.
    const std::string text = m.is_string() ? m.get<std::string>() : m.dump();
    if (!base::trim(text).empty()) out.push_back(text);
  }
  return out;
}

// Returns one message per problem, and an empty list means the bundle is accepted. A marker may
// sit in any of the text files, since they are all joined before the search, which is a plain,
// case-sensitive one.
std::vector<std::string> validate_frontend_dist(const fs::path& dist, const std::vector<std::string>& markers) {
  const fs::path index = dist / "index.html";
  if (!fe_readable_file(index)) return {"missing index shell: " + index.string()};
  if (markers.empty()) return {};
  std::string joined;
  std::error_code ec;
  // An error while walking ends the loop, and the markers are then judged on the text gathered so
  // far.
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string e = fe_lower_ext(it->path());
    if (e != ".js" && e != ".css" && e != ".svg" && e != ".txt" && e != ".html") continue;
    if (!fe_readable_file(it->path())) continue;
    if (auto text = base::read_text(it->path())) {
      joined += base::decode_utf8_lossy(*text, base::BadUtf8::drop);
      // The line break keeps a marker from matching across the end of one file and the start of
      // the next.
      joined += '\n';
    }
  }
  std::vector<std::string> errors;
  for (const auto& m : markers)
    if (joined.find(m) == std::string::npos) errors.push_back("missing required dist marker: " + m);
  return errors;
}

// Fills only what the caller left empty, so preset paths and a preset start time survive. The dist
// has to be resolved before the lock check that reads it, and `resource_dir` must already be set
// because the defaults derive from it.
FrontendSetup assemble_frontend_setup(FrontendSetup s) {
  if (s.dist.empty()) s.dist = resolve_frontend_dist(s);
  if (s.locales_dir.empty()) s.locales_dir = s.resource_dir / "locales";
  if (s.prototype_index.empty()) s.prototype_index = s.resource_dir / "gui_prototype" / "index.html";
  // The verdict is taken here once: a bundle replaced later keeps it until a setup is assembled
  // again. A dist folder that cannot be read adds no errors; its pages are answered as warming up
  // instead.
  if (fe_readable_dir(s.dist)) s.lock_errors = validate_frontend_dist(s.dist, load_design_lock_markers(s.resource_dir));
  if (s.started_epoch == 0.0) s.started_epoch = base::now_epoch();
  return s;
}

FrontendSetup assemble_frontend_setup() {
  FrontendSetup s;
  const RuntimeFolders f = runtime_folders();
  s.installed = core::is_installed_build();
  s.resource_dir = frontend_resource_dir();
  s.app_dir = f.app_dir;
  s.release_root = f.repo_root;
  return assemble_frontend_setup(std::move(s));
}

// The first folder with a non-blank VERSION file wins, in the order app folder, release root,
// resource folder. Blank or unreadable files are passed over. The fallback version comes with an
// empty file name, which build_info_payload turns into an empty modification time.
std::pair<std::string, std::string> resolve_app_version(const FrontendSetup& s) {
  for (const fs::path& dir : {s.app_dir, s.release_root, s.resource_dir}) {
    if (dir.empty()) continue;
    const fs::path p = dir / "VERSION";
    auto text = fe_readable_file(p) ? base::read_text_capped(p, 4096) : std::nullopt;
    if (text && !base::trim(*text).empty()) return {base::trim(*text), p.string()};
  }
  return {"1.0.0", ""};
}

// Apart from the setup's fixed values, everything is read afresh on each call, so a replaced index
// shows up without a restart.
Json build_info_payload(const FrontendSetup& s) {
  const auto [version, version_file] = resolve_app_version(s);
  const fs::path index = s.dist / "index.html";
  Json fe = {{"distPath", s.dist.string()},  {"indexPath", index.string()},
             {"indexExists", fe_readable_file(index)}, {"indexMtime", fe_mtime_text(index)},
             {"entryAsset", ""}, {"cssAsset", ""}, {"entryAssetPath", ""}, {"entryAssetMtime", ""},
             {"cssAssetPath", ""}, {"cssAssetMtime", ""}};
  std::string entry, css;
  if (fe_readable_file(index)) {
    if (auto html = base::read_text(index)) {
      const std::string text = base::decode_utf8_lossy(*html, base::BadUtf8::drop);
      entry = fe_asset_attr(text, "src", false);
      css = fe_asset_attr(text, "href", true);
    }
  }
  // Fills three keys from one name: `entryAsset` also sets `entryAssetPath` and `entryAssetMtime`.
  // With no name found, the empty strings set above remain, so the keys are present either way.
  auto put = [&](const std::string& name, const char* key) {
    if (name.empty()) return;
    const fs::path p = s.dist / "assets" / name;
    fe[std::string(key)] = name;
    fe[std::string(key) + "Path"] = p.string();
    fe[std::string(key) + "Mtime"] = fe_mtime_text(p);
  };
  put(entry, "entryAsset");
  put(css, "cssAsset");

  const std::string port_text = base::trim(base::get_env("GUI_PORT").value_or("18790"));
  const auto port = base::number_from_text(port_text);
  // Text that is not a number, or one with a fraction such as 80.5, makes the whole payload throw
  // instead of reporting a wrong port.
  if (!port || *port != std::floor(*port)) throw std::runtime_error("GUI_PORT is not an integer: " + port_text);

  std::string family, revision;
  try {
    const FamilyToken t = _current_runtime_family_token();
    family = t.kind;
    revision = t.identity;
  } catch (const std::exception&) {
    // Left empty: the pages only compare it.
  }
  // Twelve hex digits that change with the version, either asset name or the app folder. File
  // contents are not part of it, so a rebuild that keeps all of these keeps the fingerprint.
  const std::string fingerprint =
      base::sha256_hex(version + "|" + entry + "|" + css + "|" + s.app_dir.string()).substr(0, 12);
  // Uptime is clamped because the clock may be set back: a start at 103.5 and a reading of 100.0
  // give floor(-3.5) = -4, reported as 0.
  const double now = base::now_epoch();
  const std::string version_mtime = version_file.empty() ? std::string() : fe_mtime_text(version_file);
  return Json{{"ok", true},
              {"backend",
               {{"appVersion", version},
                {"versionFile", version_file},
                {"versionFileMtime", version_mtime},
                {"runtimeMode", s.installed ? "frozen" : "source"},
                {"pid", static_cast<long long>(::getpid())},
                {"startedAt", base::fmt_local_iso_offset(base::from_epoch(std::floor(s.started_epoch)))},
                {"uptimeSec", static_cast<long long>(std::max(0.0, std::floor(now - s.started_epoch)))},
                {"appDir", s.app_dir.string()},
                {"releaseRoot", s.release_root.string()}}},
              {"frontend", fe},
              {"runtime",
               {{"guiPort", static_cast<long long>(*port)},
                {"runtimeFamily", family},
                {"runtimeRevision", revision},
                {"fingerprint", fingerprint}}}};
}

// Build information is mounted before the dist is looked at, so it is available even without a
// bundle. The shared pointer captured by each handler keeps the setup alive for as long as the
// routes exist.
void mount_frontend_routes(Router& router, std::shared_ptr<const FrontendSetup> setup) {
  router.get("/api/runtime/build-info", [setup](const HttpRequest&) { return HttpResponse::json(build_info_payload(*setup)); },
             {}, RouteRun::blocking);
  std::error_code ec;
  // Without a dist folder no page, static or catch-all route is added. This is decided at mount
  // time, so a folder that appears later is not picked up by itself.
  if (!fs::exists(setup->dist, ec)) return;
  if (fe_readable_dir(setup->dist / "assets")) fe_mount_static(router, "/assets", setup->dist / "assets");
  if (fe_readable_dir(setup->locales_dir)) fe_mount_static(router, "/locales", setup->locales_dir);
  const fs::path index = setup->dist / "index.html";
  router.get("/", [setup, index](const HttpRequest&) { return fe_safe_response(*setup, index); }, {},
             RouteRun::blocking);
  router.get(
      "/ops-console",
      [setup, index](const HttpRequest&) {
        // Tested on each request, so the route falls back to the main index whenever the prototype
        // page is absent.
        if (fe_readable_file(setup->prototype_index)) return fe_send_file(setup->prototype_index);
        return fe_safe_response(*setup, index);
      },
      {}, RouteRun::blocking);
  // The decision hall: its own page beside the main one.
  const fs::path hall = setup->dist / "hall.html";
  router.get("/dashboard/hall", [setup, hall](const HttpRequest&) { return fe_safe_response(*setup, hall); }, {},
             RouteRun::blocking);
  // The training page: status, data sets, jobs and the approval chain.
  const fs::path training = setup->dist / "training.html";
  router.get("/dashboard/training", [setup, training](const HttpRequest&) { return fe_safe_response(*setup, training); },
             {}, RouteRun::blocking);
  // The runtime page: health center, instance cards, bridge queue and the
  // combination evaluation.
  const fs::path runtime = setup->dist / "runtime.html";
  router.get("/dashboard/runtime", [setup, runtime](const HttpRequest&) { return fe_safe_response(*setup, runtime); },
             {}, RouteRun::blocking);
  Route fallback;
  fallback.method = "GET";
  fallback.pattern = "/{catchall:path}";
  fallback.run = RouteRun::blocking;
  // This pattern takes any GET path, so more specific routes have to be matched ahead of it.
  fallback.catch_all = true;
  fallback.handler = [setup, index](const HttpRequest& req) {
    const std::string rel = req.arg("catchall").get<std::string>();
    // An unknown API path gets JSON null; the index page would reach a client that expects JSON as
    // HTML.
    if (rel.starts_with("api/")) return HttpResponse::json(nullptr);
    if (auto p = fe_inside(setup->dist, rel)) return fe_send_file(*p);
    // A path that names no file in the dist gets the index page, so that an address handled by the
    // page's own script still loads when opened directly.
    return fe_safe_response(*setup, index);
  };
  router.add(std::move(fallback));
}

}  // namespace pelmora::dashboard
