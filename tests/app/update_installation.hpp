#pragma once
// A scratch installation of the built engine for the update tests: the
// built executable (stripped of its debug sections, so that backups and
// checks stay quick) with a copy of its resources at version 1.0.15, its
// application folder `PelmoraData` beside it, a candidate of version 1.0.16
// that changes the executable (the same program with other bytes), a page
// file and a resource and adds a page file, and the dashboard started from
// the installation on a free loopback port.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "maintenance/updater.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::app::update_test {

namespace fs = std::filesystem;

inline constexpr const char* kOldVersion = "1.0.15";
inline constexpr const char* kNewVersion = "1.0.16";

// The built engine without its debug sections, made once per test program
// (a plain copy where `strip` is missing).
inline const fs::path& small_engine() {
  static testing::TempDir dir;
  static const fs::path engine = [] {
    const fs::path out = dir / "PelmoraEngine";
    base::SpawnOptions o;
    o.out = base::Stdio::null();
    o.err = base::Stdio::null();
    int code = -1;
    try {
      code = base::run({"strip", "--strip-debug", "-o", out.string(), PELMORA_ENGINE_PATH}, o).returncode;
    } catch (const std::exception&) {
      code = -1;  // no strip on this machine
    }
    if (code != 0) fs::copy_file(PELMORA_ENGINE_PATH, out, fs::copy_options::overwrite_existing);
    fs::permissions(out, static_cast<fs::perms>(0755));
    return out;
  }();
  return engine;
}

// The same program with other bytes: a tag appended after its end.
inline const fs::path& newer_engine() {
  static testing::TempDir dir;
  static const fs::path engine = [] {
    const fs::path out = dir / "PelmoraEngine";
    fs::copy_file(small_engine(), out);
    base::append_text(out, std::string("\npelmora ") + kNewVersion + "\n");
    fs::permissions(out, static_cast<fs::perms>(0755));
    return out;
  }();
  return engine;
}

// A file's bytes as a tree compares them: small files as they are, large
// ones (an executable) by size and SHA-256, so a difference prints short.
inline std::string bytes_of(const fs::path& file) {
  const std::string bytes = testing::read_file(file);
  if (bytes.size() <= 4096) return bytes;
  return std::to_string(bytes.size()) + " bytes, SHA-256 " + base::sha256_hex(bytes);
}

// Every entry under a folder (hidden ones too) with its bytes, "<dir>" for a
// folder; `skip` (a top-level name) left out.
inline std::map<std::string, std::string> tree_of(const fs::path& root, const std::string& skip = "") {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (!skip.empty() && (rel == skip || rel.rfind(skip + "/", 0) == 0)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_directory() ? "<dir>" : bytes_of(it->path());
  }
  return out;
}

// Names anywhere below `dir` that only an interrupted update leaves.
inline std::vector<std::string> update_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    for (const char* mark : {".partial-", ".stale-", ".update_work-", ".update_journal", ".old"})
      if (name.find(mark) != std::string::npos) out.push_back(it->path().lexically_relative(dir).string());
  }
  return out;
}

// A second name for big files, a copy for the rest: folders of this kind
// are copied for every run, and no update writes a file in place.
inline void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) {
    const fs::path target = to / e.path().filename();
    if (e.is_directory() && !e.is_symlink())
      copy_tree(e.path(), target);
    else if (e.is_regular_file() && e.file_size() > (1u << 20))
      fs::create_hard_link(e.path(), target);
    else
      fs::copy(e.path(), target, fs::copy_options::copy_symlinks);
  }
}

// An installation under `root`: `Pelmora/` with the engine, resources of
// version 1.0.15 and `PelmoraData/` (or an application folder elsewhere), `home/`, and the candidate of 1.0.16
// staged as a download leaves it (the state names it).
class Installation {
 public:
  // `app_dir`: an application folder elsewhere (as PELMORA_APP_DIR of a shell
  // or a service unit names one); empty: `PelmoraData` beside the engine.
  explicit Installation(fs::path root, fs::path app_dir = {}) : root_(std::move(root)), app_dir_(std::move(app_dir)) {}
  const fs::path& root() const { return root_; }
  fs::path install() const { return root_ / "Pelmora"; }
  fs::path data() const { return app_dir_.empty() ? install() / "PelmoraData" : app_dir_; }
  fs::path engine() const { return install() / "PelmoraEngine"; }
  fs::path home() const { return root_ / "home"; }
  fs::path candidate() const { return data() / "staging" / "vtest" / "extracted" / "Pelmora-1.0.16"; }

  void lay_out() const {
    fs::create_directories(install());
    fs::create_directories(home());
    fs::create_hard_link(small_engine(), engine());
    fs::copy(fs::path(PELMORA_ENGINE_PATH).parent_path() / "resources", install() / "resources",
             fs::copy_options::recursive);
    testing::write_file(install() / "resources/VERSION", std::string(kOldVersion) + "\n");
    testing::write_file(data() / "VERSION", std::string(kOldVersion) + "\n");
  }

  // The candidate, as `run_auto` leaves it; `engine` its executable.
  void stage_candidate(const fs::path& engine_file, unsigned engine_mode = 0755) const {
    const fs::path c = candidate();
    fs::create_directories(c);
    fs::copy_file(engine_file, c / "PelmoraEngine");
    fs::permissions(c / "PelmoraEngine", static_cast<fs::perms>(engine_mode));
    testing::write_file(c / "resources/VERSION", std::string(kNewVersion) + "\n");
    testing::write_file(c / "resources/gui_react/dist/index.html",
                        testing::read_file(install() / "resources/gui_react/dist/index.html") + "<!-- 1.0.16 -->\n");
    testing::write_file(c / "resources/gui_react/dist/assets/release_notes.js", "// 1.0.16\n");
    const Json en = testing::read_json_file(install() / "resources/locales/en.json");
    Json changed = en;
    changed["update.release"] = "1.0.16";
    testing::write_file(c / "resources/locales/en.json", changed.dump(2));
    maintenance::UpdaterLayout l = layout();
    maintenance::set_updater_layout(l);
    maintenance::write_whole_state({{"status", "candidate_ready"},
                                    {"target_version", kNewVersion},
                                    {"candidate",
                                     {{"version", kNewVersion},
                                      {"path", c.string()},
                                      {"tmpdir", (data() / "staging" / "vtest").string()},
                                      {"stage_timestamp", "2026-12-15T00:00:00Z"}}}});
    maintenance::set_updater_layout(std::nullopt);
  }

  maintenance::UpdaterLayout layout() const {
    maintenance::UpdaterLayout l;
    l.install_dir = install();
    l.data_dir = data();
    l.builtin_version_file = install() / "resources/VERSION";
    l.running_executable = engine();
    l.restart_command = {engine().string()};
    return l;
  }

  // The environment of a process of this installation.
  base::EnvMap env() const {
    return {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
            {"HOME", home().string()},
            {"PELMORA_APP_DIR", data().string()},
            {"PMR_DIAG_MODELS_BASE_URL", "http://127.0.0.1:9"}};
  }

  // The installation without its application folder, nor the update lock's
  // file, which an update killed while holding the lock leaves behind (the
  // lock is its flock, gone with the process; the file is no program file).
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out = tree_of(install(), "PelmoraData");
    out.erase(".update_lock");
    return out;
  }

 private:
  fs::path root_;
  fs::path app_dir_;
};

// The dashboard of an installation, started as the watchdog starts it.
class Dashboard {
 public:
  explicit Dashboard(const Installation& inst, const std::string& tag = "dashboard")
      : port_(testing::free_port()) {
    base::EnvMap env = inst.env();
    env["GUI_HOST"] = "127.0.0.1";
    env["GUI_PORT"] = std::to_string(port_);
    base::SpawnOptions o;
    o.env = &env;
    o.cwd = inst.root();
    o.in = base::Stdio::null();
    o.out = base::Stdio::to_file(inst.root() / (tag + ".stdout.log"), true);
    o.err = base::Stdio::to_file(inst.root() / (tag + ".stderr.log"), true);
    child_.emplace(base::popen({inst.engine().string(), "--engine-instance"}, o));
  }
  ~Dashboard() { stop(); }
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // GET /api/update/status once the dashboard answers (absent when it ended
  // or did not answer within the time).
  std::optional<Json> update_status(double seconds = 90.0) {
    std::optional<Json> out;
    testing::wait_until(
        [&] {
          if (child_->poll()) return true;
          const auto reply = testing::http_call(port_, "GET", "/api/update/status");
          if (reply.status != 200) return false;
          out = base::parse_json(reply.body);
          return true;
        },
        seconds, 50);
    return out && out->is_object() ? out : std::nullopt;
  }
  // POST <target> with a JSON body; the answer's object (absent without a 200).
  std::optional<Json> post(const std::string& target, const std::string& body = "{}") {
    const auto reply = testing::http_call(port_, "POST", target, "Content-Type: application/json\r\n", body);
    if (reply.status != 200) return std::nullopt;
    const std::optional<Json> parsed = base::parse_json(reply.body);
    return parsed && parsed->is_object() ? parsed : std::nullopt;
  }
  pid_t pid() const { return child_->pid(); }
  // The program the process runs now (a replaced file shows " (deleted)").
  fs::path program() const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid()) + "/exe", ec);
  }
  // Ends it at once: what it had to do at its start is done.
  void stop() {
    if (!child_ || child_->poll()) return;
    child_->kill();
    child_->wait();
  }

 private:
  std::uint16_t port_;
  std::optional<base::Child> child_;
};

}  // namespace pelmora::app::update_test
