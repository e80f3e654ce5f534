#include "strategy/plugin_host_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "strategy/builtin_registry.hpp"
#include "strategy/dynamic_registry.hpp"

namespace pelmora::strategy {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLine = 64u << 20;

using SteadyClock = std::chrono::steady_clock;

int remaining_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

SteadyClock::time_point deadline_in(double seconds) {
  return SteadyClock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

std::string seconds_text(double s) { return base::format_fixed(s, 3) + " s"; }

std::string reply_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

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
  if (options_.host_path.empty()) options_.host_path = find_plugin_host();
}

PluginHostClient::~PluginHostClient() { kill_host(); }

void PluginHostClient::spawn() {
  // A write to a host that just died must fail with EPIPE, not end the engine.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw PluginHostFailure(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    throw PluginHostFailure(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Only the two pipes and the error stream reach the host: every other
  // descriptor of the engine (inherited or opened without close-on-exec) is
  // closed in the child.
  int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string path = options_.host_path;
  char* argv[] = {path.data(), nullptr};
  std::vector<std::string> env_text = host_environment();
  std::vector<char*> envp;
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]);
    throw PluginHostFailure("Plug-in host " + path + " could not be started: " + std::strerror(rc) +
                            "; plug-ins do not run");
  }
  pid_ = pid;
  to_host_ = in[1];
  from_host_ = out[0];
  ::fcntl(to_host_, F_SETFL, ::fcntl(to_host_, F_GETFL) | O_NONBLOCK);
  ::fcntl(from_host_, F_SETFL, ::fcntl(from_host_, F_GETFL) | O_NONBLOCK);

  std::string hello = read_line(options_.start_timeout_s, "start-up");
  auto j = base::parse_json(hello);
  if (!j || !j->is_object() || !j->contains("ready")) fail("start-up reply is not the host's greeting");
  if (!base::json_truthy(j->at("ready"))) {
    std::string why = j->contains("error") ? reply_text(j->at("error")) : "unknown reason";
    kill_host();
    dead_reason_ = "the host could not lock itself down";
    throw PluginHostFailure("Plug-in host lock-down failed: " + why + "; plug-ins do not run");
  }
}

void PluginHostClient::kill_host() {
  if (to_host_ >= 0) ::close(to_host_), to_host_ = -1;
  if (from_host_ >= 0) ::close(from_host_), from_host_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  buffer_.clear();
}

void PluginHostClient::fail(const std::string& why) {
  kill_host();
  dead_reason_ = why;
  base::log_warning("Plug-in host for " + entrypoint_ + " killed: " + why);
  throw PluginHostFailure("Plug-in " + entrypoint_ + " failed: " + why + "; plug-in host killed");
}

std::string PluginHostClient::read_line(double timeout_s, const std::string& what) {
  auto deadline = deadline_in(timeout_s);
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (buffer_.size() > kMaxLine) fail(what + " reply is too long");
    pollfd p{from_host_, POLLIN, 0};
    int ms = remaining_ms(deadline);
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) fail(what + " exceeded the time limit of " + seconds_text(timeout_s));
    char chunk[65536];
    ssize_t n = ::read(from_host_, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      int status = 0;
      std::string how = "the host ended";
      // The host closed its end: it is ending; give it a moment to be reaped.
      pid_t done = 0;
      for (int tries = 0; pid_ > 0 && tries < 200 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++tries)
        ::usleep(1000);
      if (done == pid_) {
        pid_ = -1;
        if (WIFSIGNALED(status)) how = "the host was ended by signal " + std::to_string(WTERMSIG(status));
        else if (WIFEXITED(status)) how = "the host exited with status " + std::to_string(WEXITSTATUS(status));
      }
      fail(how + " during " + what);
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void PluginHostClient::write_all(const std::string& data, double timeout_s, const std::string& what) {
  auto deadline = deadline_in(timeout_s);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(to_host_, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{to_host_, POLLOUT, 0};
      int rc = ::poll(&p, 1, remaining_ms(deadline));
      if (rc == 0) fail(what + " exceeded the time limit of " + seconds_text(timeout_s));
      continue;
    }
    fail("the host stopped reading during " + what);
  }
}

Json PluginHostClient::call(const Json& request) {
  const std::string op = reply_text(request.value("op", Json("")));
  if (pid_ <= 0)
    throw PluginHostFailure("Plug-in " + entrypoint_ + " is not running (" +
                            (dead_reason_.empty() ? std::string("host not started") : dead_reason_) + ")");
  write_all(request.dump() + "\n", options_.call_timeout_s, op);
  std::string line = read_line(options_.call_timeout_s, op);
  auto reply = base::parse_json(line);
  if (!reply || !reply->is_object() || !reply->contains("ok")) fail(op + " reply breaks the protocol");
  if (reply->at("ok") == true) return reply->value("result", Json(nullptr));
  throw PluginError(reply_text(reply->value("error_type", Json("Exception"))), reply_text(reply->value("error", Json(""))));
}

std::shared_ptr<PluginHostClient> PluginHostClient::start(const std::string& entrypoint, const std::string& source,
                                                          const Json& params, PluginHostOptions options,
                                                          const std::function<void()>& module_ran,
                                                          PluginLookup lookup) {
  std::shared_ptr<PluginHostClient> c(new PluginHostClient(entrypoint, std::move(options)));
  c->spawn();
  c->call({{"op", "load"}, {"module", entrypoint}, {"source", source}});
  if (module_ran) module_ran();
  Json cls = c->call({{"op", "create"},
                      {"params", params.is_object() ? params : Json::object()},
                      {"lookup", lookup == PluginLookup::FirstClass ? "first_class" : "module_class"}});
  c->plugin_class_ = cls.is_string() ? cls.get<std::string>() : "";
  return c;
}

namespace {

template <class T>
T decode(const Json& result, const std::string& entrypoint, const char* op) {
  try {
    return T::from_json(result);
  } catch (const std::exception& e) {
    throw PluginError("TypeError", "Plug-in " + entrypoint + " " + op + "() returned an unusable result: " + e.what());
  }
}

}  // namespace

StrategyManifest PluginHostClient::manifest() {
  return decode<StrategyManifest>(call({{"op", "manifest"}}), entrypoint_, "manifest");
}

void PluginHostClient::initialize(const StrategyInitContext& ctx) { call({{"op", "initialize"}, {"ctx", ctx.to_json()}}); }

StrategyIntent PluginHostClient::on_market_snapshot(const MarketSnapshot& snapshot) {
  return decode<StrategyIntent>(call({{"op", "on_market_snapshot"}, {"snapshot", snapshot.to_json()}}), entrypoint_,
                                "on_market_snapshot");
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
    fs::path dir = core::get_app_dir() / "strategies";
    fs::path file = dir / (id + ".py");
    std::error_code ec;
    fs::path real = fs::weakly_canonical(file, ec);
    fs::path real_dir = fs::weakly_canonical(dir, ec);
    auto text = base::read_text(file);
    if (!text || ec || real.parent_path() != real_dir)
      throw PluginError("ModuleNotFoundError", "No module named '" + entrypoint + "'");
    source = *text;
  }
  // The code counts as loaded only once its top-level code ran in a host: a
  // module that failed to compile or raised (or a host that never got that
  // far) is read afresh next time, so a fixed file loads.
  auto remember = [&] {
    if (known) return;
    std::lock_guard lk(g_sources_mu);
    g_sources.emplace(entrypoint, source);
  };
  return PluginHostClient::start(entrypoint, source, params, {}, remember, lookup);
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
