/*
 * Gives tests a controlled world: a private folder, saved and restored environment variables, a
 * manual clock, canned market data and polling for other processes. The guards work by lifetime,
 * the constructor installing and the destructor undoing, so a test holds them as locals or fixture
 * members. `AppDirFixture` builds on two of them: it makes its folders, points the variables at
 * them and then drops the cached application folder and configuration. The file writers share
 * `write_file`, which creates missing parent folders first.
 */
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "base/env.hpp"
#include "base/text.hpp"

namespace pelmora::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string
  // that outlives the call.
  std::string tmpl = (fs::temp_directory_path() / "pelmora-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = fs::path(p);
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal there instead of throwing, which in a
  // destructor would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

EnvGuard::~EnvGuard() {
  for (auto& [name, value] : saved_) {
    if (value) base::set_env(name.c_str(), *value);
    else base::unset_env(name.c_str());
  }
}

void EnvGuard::remember(const std::string& name) {
  // The first value met is the one kept. A variable at A that is set to B and then to C goes back
  // to A, and one that did not exist is stored as an empty optional and unset again.
  if (!saved_.count(name)) saved_[name] = base::get_env(name.c_str());
}

EnvGuard& EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  base::set_env(name.c_str(), value);
  return *this;
}

EnvGuard& EnvGuard::unset(const std::string& name) {
  remember(name);
  base::unset_env(name.c_str());
  return *this;
}

AppDirFixture::AppDirFixture() {
  app_ = tmp_.path() / "app";
  home_ = tmp_.path() / "home";
  fs::create_directories(app_);
  fs::create_directories(home_);
  env_.set("PELMORA_APP_DIR", app_.string());
  env_.unset("PELMORA_STORAGE_ROOT");
  env_.set("HOME", home_.string());
  env_.unset("CASKELT_APP_DIR");
  // Dropped after the variables are set, so that the next lookup is made from the new values and
  // not from what an earlier test left.
  core::reset_app_dir_cache();
  core::refresh_config_cache();
}

AppDirFixture::~AppDirFixture() {
  core::reset_app_dir_cache();
  core::refresh_config_cache();
}

ClockGuard::ClockGuard(base::SysTime start) : clock_(std::make_shared<base::ManualClock>(start)) {
  prev_ = base::set_clock(clock_);
}
ClockGuard::~ClockGuard() { base::set_clock(prev_); }

void write_file(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

Json rising_flank_bars() {
  Json bars = Json::array();
  constexpr int kBars = 300;
  double previous = 0.0;
  for (int i = 0; i < kBars; ++i) {
    // The phase counts back from the last bar, where it is 0. Bar 289 lies ten bars before the
    // end: phase -pi/2, sine -1, an odd index, so its close is 2400 - 8 + 2 = 2394.
    const double phase = -2.0 * std::numbers::pi * (kBars - 1 - i) / 40.0;
    const double close = 2400.0 + 8.0 * std::sin(phase) + (i % 2 ? 2.0 : -2.0);
    // Each bar opens at the close before it; the first has none and opens at its own close.
    const double open = i == 0 ? close : previous;
    bars.push_back(Json{{"time", 0},
                        {"open", base::round_half_even(open, 2)},
                        {"high", base::round_half_even(std::max(open, close) + 0.6, 2)},
                        {"low", base::round_half_even(std::min(open, close) - 0.6, 2)},
                        {"close", base::round_half_even(close, 2)},
                        {"tick_volume", 150 + (i * 37) % 90}});
    previous = close;
  }
  return bars;
}

void advisor_heartbeat(const fs::path& bridge_dir, const std::string& symbol) {
  const fs::path status = bridge_dir / "terminal_status.json";
  write_file(status, Json{{"symbol", symbol}}.dump());
  // The file system stamped the file with the real time; this puts it on the engine's clock, which
  // a test may have replaced.
  base::set_file_mtime(status, base::now());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json read_json_file(const fs::path& p) { return Json::parse(read_file(p)); }

bool wait_for_command_line(int pid, const std::string& needle, double seconds) {
  const fs::path cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  // The arguments in this file are separated by NUL bytes, so `needle` must lie within one
  // argument. A process that is already gone reads as empty text and the wait goes on.
  return wait_until([&] { return read_file(cmdline).find(needle) != std::string::npos; }, seconds, 5);
}

bool wait_until(const std::function<bool()>& done, double seconds, int poll_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  // Asked once more after the deadline, so a wait of 0 seconds still checks one time.
  return done();
}

Json permissive_session_policy(const std::vector<std::string>& strategy_ids) {
  const Json session = {{"enabled", true},
                        {"allow_new_entry", true},
                        {"allow_add_position", true},
                        {"allow_reduce_only", true},
                        {"risk_scale", 1.0},
                        {"entry_mode", "normal"},
                        {"allowed_strategy_groups", {"mean_reversion", "trend", "hybrid"}},
                        {"allowed_strategy_ids", strategy_ids},
                        {"soft_score_bias", 0.0},
                        {"min_confidence_override", 0.6}};
  Json policies = Json::object();
  for (const char* name : {"ASIA", "LONDON", "NEW_YORK", "OVERLAP"}) policies[name] = session;
  return Json{{"session_scheduler",
               {{"enabled", false},
                {"allowed_sessions", {"ASIA", "LONDON", "NEW_YORK", "OVERLAP"}},
                {"policies", policies}}}};
}

void pin_asian_session_reading(const fs::path& app_dir) {
  write_file(app_dir / "data/learning/meta_decision_thresholds.json",
             Json{{"noise_weight_threshold", {{"current", 4.0}, {"history", Json::array()}}}}.dump());
}

fs::path faketime_library() {
  std::error_code ec;
  // The library sits one folder below /usr/lib, in a folder named after the architecture, so each
  // entry is tried. The calls with an error code end the search quietly when the folder cannot be
  // read.
  for (fs::directory_iterator it("/usr/lib", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path lib = it->path() / "faketime" / "libfaketime.so.1";
    if (fs::exists(lib, ec)) return lib;
  }
  return {};
}

}  // namespace pelmora::testing
