#include "strategy/plugin_host_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "core/app_paths.hpp"
#include "base/bounded_json.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "strategy/builtin_registry.hpp"
#include "strategy/dynamic_registry.hpp"
#include "strategy/plugin_files.hpp"

namespace pelmora::strategy {

namespace fs = std::filesystem;

namespace {

// Replies: the longest line, and the bounded reader's limits for it.
constexpr size_t kMaxLine = 64u << 20;

base::JsonLimits reply_limits() {
  base::JsonLimits l;
  l.max_bytes = kMaxLine;
  l.max_depth = 64;
  l.max_object_keys = 10'000;
  l.max_string_bytes = 1u << 20;
  l.max_values = 1'000'000;
  return l;
}

using SteadyClock = std::chrono::steady_clock;

int remaining_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

SteadyClock::time_point deadline_in(double seconds) {
  return SteadyClock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

std::string seconds_text(double s) { return base::format_fixed(s, 3) + " s"; }

// The budget of the plug-in work on this thread: its end and its length.
thread_local std::optional<std::pair<SteadyClock::time_point, double>> t_plugin_budget;

std::string reply_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A text a plug-in chose (an error's class and message, a reason), as it may
// reach a log line or a file: controls escaped, at most 1,000 characters.
constexpr std::size_t kPluginTextMaxChars = 1000;
std::string plugin_text(const Json& v) {
  return base::utf8_truncate(base::printable_for_log(reply_text(v)), kPluginTextMaxChars);
}

std::string host_signal_text(int sig) {
  std::string text = "signal " + std::to_string(sig);
  if (sig == SIGSYS) return text + " (a system call outside its allow-list)";
  if (const char* d = ::sigdescr_np(sig)) return text + " (" + d + ")";
  return text;
}

// The host's whole environment: a UTF-8 locale and the host's own settings.
// Nothing else of the engine's environment (credentials, PYTHONPATH-style
// variables, paths) reaches plug-in code.
std::vector<std::string> host_environment() {
  std::vector<std::string> env = {"LANG=C.UTF-8"};
  for (const char* name : {"PELMORA_PLUGIN_HOST_CPU_SECONDS", "PELMORA_PLUGIN_HOST_MEMORY_MB",
                           "PELMORA_PLUGIN_HOST_SIMULATE_LOCKDOWN_FAILURE"})
    if (auto v = base::get_env_nonblank(name)) env.push_back(std::string(name) + "=" + *v);
  return env;
}

// Logs the walls around the hosts when they differ from the last ones
// logged (so once in a steady engine).
void log_walls(const Json& start) {
  static std::mutex mu;
  static std::string last;
  const Json walls = start.value("walls", Json::array());
  const Json missing = start.value("missing", Json::array());
  const std::string now = walls.dump() + missing.dump();
  std::lock_guard lk(mu);
  if (now == last) return;
  last = now;
  base::log_info("Plug-in hosts run behind: " + base::printable_for_log(walls.dump()));
  if (missing.is_array() && !missing.empty())
    base::log_warning("Plug-in host walls this system does not allow: " + base::printable_for_log(missing.dump()));
}

}  // namespace

std::string find_plugin_host() {
  if (auto v = base::get_env_nonblank("PELMORA_PLUGIN_HOST")) return *v;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "pelmora-plugin-host";
  return (self.parent_path() / "pelmora-plugin-host").string();
}

PluginHostClient::PluginHostClient(std::string entrypoint, PluginHostOptions options)
    : entrypoint_(std::move(entrypoint)), options_(std::move(options)) {
  budget_ = t_plugin_budget;
  if (options_.host_path.empty()) options_.host_path = find_plugin_host();
}

PluginHostClient::~PluginHostClient() { kill_host(); }

void PluginHostClient::spawn() {
  ++host_generation_;
  // A write to a host that just died must fail with EPIPE, not end the engine.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw PluginHostFailure(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    throw PluginHostFailure(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    throw PluginHostFailure(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Only the three pipes reach the host: every other descriptor of the
  // engine (inherited or opened without close-on-exec) is closed in the
  // child.
  int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // A session of its own (no controlling terminal, its own process group,
  // which kill_host ends as a whole), default signal handling and no
  // blocked signals, whatever the engine's thread had.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string path = options_.host_path;
  char* argv[] = {path.data(), nullptr};
  std::vector<std::string> env_text = host_environment();
  std::vector<char*> envp;
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    throw PluginHostFailure("Plug-in host " + path + " could not be started: " + std::strerror(rc) +
                            "; plug-ins do not run");
  }
  pid_ = pid;
  to_host_ = in[1];
  from_host_ = out[0];
  errors_from_host_ = err[0];
  buffer_.clear();
  for (int fd : {to_host_, from_host_, errors_from_host_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  double start_limit_s = 0.0;
  std::string start_what = "start-up";
  const Deadline deadline = bounded(options_.start_timeout_s, start_limit_s, start_what);
  std::string hello;
  try {
    hello = read_line(deadline, start_limit_s, start_what);
  } catch (...) {
    log_errors();
    throw;
  }
  log_errors();
  base::BoundedJson j = base::parse_bounded_json(hello, reply_limits());
  if (!j.value || !j.value->is_object() || !j.value->contains("ready")) fail("start-up reply is not the host's greeting");
  if (!base::json_truthy(j.value->at("ready"))) {
    std::string why = j.value->contains("error") ? reply_text(j.value->at("error")) : "unknown reason";
    kill_host();
    dead_reason_ = "the host could not lock itself down";
    throw PluginHostFailure("Plug-in host lock-down failed: " + why + "; plug-ins do not run");
  }
  start_line_ = std::move(*j.value);
  find_interpreter();
  log_walls(start_line_);
}

// Runs the module in the fresh host and builds the plug-in.
void PluginHostClient::load_module(const std::function<void()>& module_ran) {
  call({{"op", "load"}, {"module", entrypoint_}, {"source", source_}});
  if (module_ran) module_ran();
  Json cls = call({{"op", "create"},
                   {"params", params_.is_object() ? params_ : Json::object()},
                   {"lookup", lookup_ == PluginLookup::FirstClass ? "first_class" : "module_class"}});
  plugin_class_ = cls.is_string() ? cls.get<std::string>() : "";
}

void PluginHostClient::replace_host() {
  base::log_info("Plug-in " + entrypoint_ + ": starting a fresh host after: " + dead_reason_);
  try {
    spawn();
    load_module({});
    if (init_ctx_) call({{"op", "initialize"}, {"ctx", init_ctx_->to_json()}});
  } catch (...) {
    // A half-made host is not kept: the next call starts from scratch.
    if (pid_ > 0) {
      kill_host();
      dead_reason_ = "the fresh host did not come up";
    }
    throw;
  }
}

void PluginHostClient::find_interpreter() {
  if (interpreter_ >= 0) ::close(interpreter_), interpreter_ = -1;
  if (pid_ <= 0) return;
  const std::string me = std::to_string(pid_);
  const std::string children = base::trim(base::read_text("/proc/" + me + "/task/" + me + "/children").value_or(""));
  const auto child = base::finite_number_from_text(children.substr(0, children.find(' ')));
  if (!child || *child <= 0) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*child), 0));
  if (fd < 0) return;
  // Still the supervisor's child once held: the id was not reused meanwhile.
  const std::string stat = base::read_text("/proc/" + std::to_string(static_cast<long long>(*child)) + "/stat").value_or("");
  const auto close_paren = stat.rfind(')');
  std::vector<std::string> fields = base::split(close_paren == std::string::npos ? "" : stat.substr(close_paren + 2), ' ');
  if (fields.size() < 2 || fields[1] != me) {
    ::close(fd);
    return;
  }
  interpreter_ = fd;
}

void PluginHostClient::signal_interpreter(int sig) const {
  if (interpreter_ >= 0) ::syscall(SYS_pidfd_send_signal, interpreter_, sig, nullptr, 0);
}

void PluginHostClient::kill_host() {
  if (interpreter_ >= 0) ::close(interpreter_), interpreter_ = -1;
  // The host's process group: its supervisor and its interpreter.
  if (pid_ > 0 && ::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  if (to_host_ >= 0) ::close(to_host_), to_host_ = -1;
  if (from_host_ >= 0) ::close(from_host_), from_host_ = -1;
  if (errors_from_host_ >= 0) ::close(errors_from_host_), errors_from_host_ = -1;
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  buffer_.clear();
}

void PluginHostClient::fail(const std::string& why) {
  // Ended first, so what is left in its error stream is finite.
  if (pid_ > 0 && ::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  drain_errors(false);
  log_errors();
  kill_host();
  dead_reason_ = why;
  base::log_warning("Plug-in host for " + entrypoint_ + " killed: " + why);
  throw PluginHostFailure("Plug-in " + entrypoint_ + " failed: " + why + "; plug-in host killed");
}

// After the host closed its end: how it ended, once its supervisor is reaped
// (it ends right after the interpreter process).
std::string PluginHostClient::reap_reason() {
  int status = 0;
  pid_t done = 0;
  for (int tries = 0; pid_ > 0 && tries < 200 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++tries)
    ::usleep(1000);
  if (done != pid_) return "the host ended";
  pid_ = -1;
  if (WIFSIGNALED(status)) return "the host was ended by " + host_signal_text(WTERMSIG(status));
  if (WIFEXITED(status)) return "the host exited with status " + std::to_string(WEXITSTATUS(status));
  return "the host ended";
}

// Reads what the host's error stream holds now (or, with `wait_for_end`,
// until it closes or a short grace ends): kept up to kHostErrorLogBytes per
// call, the rest counted and dropped.
void PluginHostClient::drain_errors(bool wait_for_end) {
  char chunk[65536];
  const Deadline until = deadline_in(wait_for_end ? 0.2 : 0.0);
  // A bounded share per turn: a host that writes faster than it is read
  // must not keep the engine here past the call's time limit.
  for (int turns = 0; errors_from_host_ >= 0 && turns < 16; ++turns) {
    ssize_t n = ::read(errors_from_host_, chunk, sizeof chunk);
    if (n > 0) {
      size_t keep = std::min(static_cast<size_t>(n), kHostErrorLogBytes - std::min(kHostErrorLogBytes, errors_.size()));
      errors_.append(chunk, keep);
      errors_dropped_ += static_cast<size_t>(n) - keep;
      continue;
    }
    if (n == 0) {
      ::close(errors_from_host_), errors_from_host_ = -1;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_for_end) break;
    pollfd p{errors_from_host_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(until)) <= 0) break;
  }
}

void PluginHostClient::log_errors() {
  if (errors_.empty() && errors_dropped_ == 0) return;
  std::string line = "Plug-in " + entrypoint_ + " wrote: " + base::printable_for_log(errors_);
  if (errors_dropped_ > 0) line += " (" + std::to_string(errors_dropped_) + " more bytes left out)";
  errors_.clear();
  errors_dropped_ = 0;
  base::log_info(line);
}

std::string PluginHostClient::read_line(Deadline deadline, double timeout_s, const std::string& what) {
  size_t scanned = 0;
  for (;;) {
    size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    scanned = buffer_.size();
    if (buffer_.size() > kMaxLine) fail(what + " reply is too long");
    pollfd p[2] = {{from_host_, POLLIN, 0}, {errors_from_host_, POLLIN, 0}};
    int rc = ::poll(p, errors_from_host_ >= 0 ? 2 : 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) fail(what + " exceeded the time limit of " + seconds_text(timeout_s));
    if (errors_from_host_ >= 0 && p[1].revents) drain_errors(false);
    if (!p[0].revents) continue;
    char chunk[65536];
    ssize_t n = ::read(from_host_, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      drain_errors(true);
      fail(reap_reason() + " during " + what);
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void PluginHostClient::write_all(const std::string& data, Deadline deadline, double timeout_s,
                                 const std::string& what) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(to_host_, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p[2] = {{to_host_, POLLOUT, 0}, {errors_from_host_, POLLIN, 0}};
      int rc = ::poll(p, errors_from_host_ >= 0 ? 2 : 1, remaining_ms(deadline));
      if (rc == 0) fail(what + " exceeded the time limit of " + seconds_text(timeout_s));
      if (rc > 0 && errors_from_host_ >= 0 && p[1].revents) drain_errors(false);
      continue;
    }
    fail(reap_reason() + " before the " + what + " request was read");
  }
}

PluginBudgetScope::PluginBudgetScope(double seconds) : outer_(t_plugin_budget) {
  t_plugin_budget = std::make_pair(deadline_in(seconds), seconds);
}

PluginBudgetScope::~PluginBudgetScope() { t_plugin_budget = outer_; }

PluginHostClient::Deadline PluginHostClient::bounded(double timeout_s, double& limit_s, std::string& what) const {
  Deadline deadline = deadline_in(timeout_s);
  limit_s = timeout_s;
  if (budget_ && budget_->first < deadline) {
    deadline = budget_->first;
    limit_s = budget_->second;
    what += " (the plug-in's time for this run)";
  }
  return deadline;
}

Json PluginHostClient::call(const Json& request) {
  const std::string op = reply_text(request.value("op", Json("")));
  if (pid_ <= 0) {
    if (!options_.replace_failed_host || source_.empty())
      throw PluginHostFailure("Plug-in " + entrypoint_ + " is not running (" +
                              (dead_reason_.empty() ? std::string("host not started") : dead_reason_) + ")");
    replace_host();
  }
  double limit_s = 0.0;
  std::string what = op;
  const Deadline deadline = bounded(options_.call_timeout_s, limit_s, what);
  if (SteadyClock::now() >= deadline) fail(what + " exceeded the time limit of " + seconds_text(limit_s));
  // The plug-in runs only while it has a request: its interpreter is
  // stopped after each answer (the supervisor stays awake, so a host whose
  // engine ended still goes), so it spends no time of its own between calls.
  signal_interpreter(SIGCONT);
  // A line the host wrote out of turn (after its last reply) is read below
  // as the answer to this request and fails its id check; a host that died
  // while idle fails the write or the read.
  const long long id = ++next_id_;
  // The id goes first: {"id": N, <the request's own keys>}.
  std::string framed = request.dump();
  framed.replace(0, 1, "{\"id\": " + std::to_string(id) + (framed.size() > 2 ? ", " : ""));
  framed += '\n';
  write_all(framed, deadline, limit_s, what);
  std::string line = read_line(deadline, limit_s, what);
  base::BoundedJson parsed =
      base::parse_bounded_json(line, reply_limits(), [&] { return SteadyClock::now() >= deadline; });
  if (parsed.fault == base::JsonFault::interrupted) fail(what + " exceeded the time limit of " + seconds_text(limit_s));
  if (!parsed.value) fail(op + " reply breaks the protocol: " + parsed.error);
  const Json& reply = *parsed.value;
  if (!reply.is_object() || !reply.contains("ok")) fail(op + " reply breaks the protocol: not a reply");
  if (!reply.contains("id") || reply.at("id") != Json(id)) {
    const Json& got = reply.contains("id") ? reply.at("id") : Json();
    std::string answers = got.is_null()                                        ? "no request"
                          : got == Json(id + 1)                                ? "the next request"
                          : got.is_number_integer() && got.get<long long>() < id ? "an earlier request (a line out of turn)"
                                                                               : base::utf8_truncate(got.dump(), 40);
    fail(op + " reply breaks the protocol: it answers " + base::printable_for_log(answers) + ", not request " +
         std::to_string(id));
  }
  // One reply per request: a second line already here was written out of
  // turn (a reply forged ahead of the real one).
  if (!buffer_.empty()) fail("the host wrote more than one reply to " + op);
  // What the host wrote to its error stream before this reply was drained
  // while waiting for it (both pipes are polled together).
  log_errors();
  signal_interpreter(SIGSTOP);
  if (reply.at("ok") == true) return reply.value("result", Json(nullptr));
  throw PluginError(plugin_text(reply.value("error_type", Json("Exception"))), plugin_text(reply.value("error", Json(""))));
}

std::shared_ptr<PluginHostClient> PluginHostClient::start(const std::string& entrypoint, const std::string& source,
                                                          const Json& params, PluginHostOptions options,
                                                          const std::function<void()>& module_ran,
                                                          PluginLookup lookup) {
  std::shared_ptr<PluginHostClient> c(new PluginHostClient(entrypoint, std::move(options)));
  c->source_ = source;
  c->params_ = params;
  c->lookup_ = lookup;
  c->spawn();
  c->load_module(module_ran);
  return c;
}

Json PluginHostClient::outline_source(const std::string& source, PluginHostOptions options) {
  PluginHostClient host("source audit", std::move(options));
  host.spawn();
  Json outline = host.call({{"op", "outline"}, {"source", source}});
  if (!outline.is_object()) throw PluginError("TypeError", "the host's outline of the source is not a map");
  return outline;
}

namespace {

template <class T>
T decode(const Json& result, const std::string& entrypoint, const char* op) {
  try {
    T value = T::from_json(result);
    if constexpr (requires { value.reason; }) value.reason = plugin_text(Json(value.reason));
    return value;
  } catch (const std::exception& e) {
    throw PluginError("TypeError", "Plug-in " + entrypoint + " " + op + "() returned an unusable result: " + e.what());
  }
}

}  // namespace

StrategyManifest PluginHostClient::manifest() {
  return decode<StrategyManifest>(call({{"op", "manifest"}}), entrypoint_, "manifest");
}

void PluginHostClient::initialize(const StrategyInitContext& ctx) {
  call({{"op", "initialize"}, {"ctx", ctx.to_json()}});
  init_ctx_ = ctx;
}

StrategyIntent PluginHostClient::on_market_snapshot(const MarketSnapshot& snapshot) {
  return decode<StrategyIntent>(call({{"op", "on_market_snapshot"}, {"snapshot", snapshot.to_json()}}), entrypoint_,
                                "on_market_snapshot");
}

StrategyIntent PluginHostClient::on_run_step(const MarketSnapshot& snapshot, std::size_t kept) {
  const Json& bars = snapshot.bars;
  const std::size_t count = bars.is_array() ? bars.size() : 0;
  const bool append = kept > 0 && kept == run_held_ && kept <= count && run_host_ == host_generation_ && running();
  Json sent = Json::array();
  for (std::size_t i = append ? kept : 0; i < count; ++i) sent.push_back(bars[i]);
  // Until this step succeeds the host's copy counts as unknown: the next
  // step sends the whole list again.
  run_held_ = 0;
  const Json reply = call({{"op", "on_market_snapshot"},
                           {"snapshot", snapshot.to_json_with_bars(std::move(sent))},
                           {"bars", append ? "append" : "start"}});
  run_held_ = count;
  run_host_ = host_generation_;
  return decode<StrategyIntent>(reply, entrypoint_, "on_market_snapshot");
}

StrategyRiskOpinion PluginHostClient::on_risk_check(const StrategyIntent& intent, const PortfolioStateView& portfolio) {
  return decode<StrategyRiskOpinion>(
      call({{"op", "on_risk_check"}, {"intent", intent.to_json()}, {"portfolio", portfolio.to_json()}}), entrypoint_,
      "on_risk_check");
}

void PluginHostClient::shutdown() { call({{"op", "shutdown"}}); }

namespace {
std::mutex g_sources_mu;
std::map<std::string, std::string> g_sources;  // entrypoint -> code read first
}  // namespace

StrategyPluginPtr load_plugin_module_with(const std::string& entrypoint, const Json& params, PluginLookup lookup) {
  const std::string prefix = "strategies.";
  std::string id = entrypoint.rfind(prefix, 0) == 0 ? entrypoint.substr(prefix.size()) : "";
  if (id.empty() || !base::is_safe_name(id))
    throw PluginError("ImportError", "Refusing to load " + entrypoint +
                                         ": plug-in modules are strategies.<strategy_id> in the strategies folder");
  std::string source;
  bool known = false;
  {
    std::lock_guard lk(g_sources_mu);
    auto it = g_sources.find(entrypoint);
    if (it != g_sources.end()) source = it->second, known = true;
  }
  if (!known) {
    // The id is a safe name, so the file sits right in the folder; the
    // reader refuses a link, a named pipe and an oversized file (with one
    // warning) and the module is then not found.
    const fs::path file = core::get_app_dir() / "strategies" / (id + ".py");
    PluginFileRead read = read_plugin_file(file, kPluginModuleMaxBytes);
    if (!read.text) {
      warn_skipped_plugin_file("module", file, read.fault, read.why);
      throw PluginError("ModuleNotFoundError", "No module named '" + entrypoint + "'");
    }
    source = std::move(*read.text);
  }
  // The code counts as loaded only once its top-level code ran in a host: a
  // module that failed to compile or raised (or a host that never got that
  // far) is read afresh next time, so a fixed file loads.
  auto remember = [&] {
    if (known) return;
    std::lock_guard lk(g_sources_mu);
    g_sources.emplace(entrypoint, source);
  };
  PluginHostOptions options;
  options.replace_failed_host = true;
  return PluginHostClient::start(entrypoint, source, params, options, remember, lookup);
}

void forget_plugin_module(const std::string& entrypoint) {
  std::lock_guard lk(g_sources_mu);
  g_sources.erase(entrypoint);
}

StrategyPluginPtr load_plugin_module(const std::string& entrypoint, const Json& params) {
  return load_plugin_module_with(entrypoint, params, PluginLookup::ModuleClass);
}

StrategyPluginPtr load_builtin_plugin_module(const std::string& entrypoint, const Json& params) {
  return load_plugin_module_with(entrypoint, params, PluginLookup::FirstClass);
}

void install_plugin_host_loader() {
  set_plugin_module_loader(load_builtin_plugin_module);
  set_default_dynamic_loader(load_plugin_module);
}

}  // namespace pelmora::strategy
