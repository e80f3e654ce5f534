#pragma once
// Helpers shared by every test suite.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "support/build_paths.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace pelmora::testing {

namespace fs = std::filesystem;

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets or unsets environment variables and restores them on destruction.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard& set(const std::string& name, const std::string& value);
  EnvGuard& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points PELMORA_APP_DIR and HOME at a temporary folder for one test and
// forgets the cached application folder before and after.
class AppDirFixture {
 public:
  AppDirFixture();
  ~AppDirFixture();
  const fs::path& app_dir() const { return app_; }
  const fs::path& home() const { return home_; }
  EnvGuard& env() { return env_; }

 private:
  TempDir tmp_;
  fs::path app_;
  fs::path home_;
  EnvGuard env_;
};

// Collects the log lines written while it lives (instead of standard error).
class LogCapture {
 public:
  LogCapture() {
    base::set_log_sink([this](base::LogLevel, const std::string& m) { lines_.push_back(m); });
  }
  ~LogCapture() { base::set_log_sink(nullptr); }
  bool contains(const std::string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Installs a ManualClock for the lifetime of the guard.
class ClockGuard {
 public:
  explicit ClockGuard(base::SysTime start = base::SysTime(std::chrono::seconds(1'800'000'000)));
  ~ClockGuard();
  base::ManualClock& clock() { return *clock_; }

 private:
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<base::Clock> prev_;
};

void write_file(const fs::path& p, const std::string& text);
// 300 M5 bars oscillating around 2400 (amplitude 8, period 40 bars, a +-2
// zigzag on top), ending on the rising flank: last close 2402.0, so the
// stand-in quotes 2402.00 / 2402.20. Times are 0: the stand-in lays them out.
Json rising_flank_bars();

// The sign of a running advisor in its bridge folder: a `terminal_status.json`
// without bars, stamped with the engine's clock (so the bars still come by
// request). Requests to the advisor wait for an answer only with one.
void advisor_heartbeat(const fs::path& bridge_dir, const std::string& symbol = "XAUUSD");
std::string read_file(const fs::path& p);
Json read_json_file(const fs::path& p);

// Polls `done` every `poll_ms` until it answers true or `seconds` have passed
// on the steady clock; the last answer after the deadline decides. For tests
// that watch another process; in-process waits use the manual clock.
bool wait_until(const std::function<bool()>& done, double seconds = 30.0, int poll_ms = 20);
// Waits until the process's command line holds `needle`: right after a
// spawn the child still shows its parent's until it has run its program.
bool wait_for_command_line(int pid, const std::string& needle, double seconds = 10.0);

// A decision policy whose session scheduler lets new entries in through all
// four sessions for the strategies named, so a fixture that expects an order
// does not depend on the hour: {"session_scheduler": {...}}.
Json permissive_session_policy(const std::vector<std::string>& strategy_ids);
// Pins the session analysis of a process test's market at the Asian hours
// (22:00-13:00 UTC: the Asian session and its overlap with London, which read
// the session's own bars once ten are in): the learned noise threshold in the
// application folder `app_dir` at 4.0, twice its default and the top of its
// calibration range, above the 3.8 weak points any reading can score. A
// market without a clear direction then reads ASIA_DEFENSIVE at worst, not
// ASIA_NOISE, whose risk (0.35, 0.45 in the overlap) is taken twice (in the
// interpreter's side multiplier and by the risk manager) and cuts a 0.05-lot
// entry below the minimum lot; the defensive reading leaves the minimum lot.
void pin_asian_session_reading(const fs::path& app_dir);

// libfaketime as Debian's faketime package lays it out, for preloading into
// a process whose clock a test or bench fixes; empty when absent.
fs::path faketime_library();

}  // namespace pelmora::testing
