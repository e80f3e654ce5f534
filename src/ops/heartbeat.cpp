/*
 * Probes the local services, terminal processes and bridge files, gathers the results in one JSON
 * report, scores it and prints it. get_system_summary runs the probes in sequence: the backend
 * comes before the engine, whose check uses the backend's is_running field, and scoring comes last
 * because it reads the finished services and bridge sections. Failed probes appear as status text
 * or null fields. After printing, heartbeat_main uses the bridge file age to decide whether to run
 * the watchdog command it was given.
 */
#include "ops/heartbeat.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/http_client.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/mt5_discovery.hpp"
#include "core/process_list.hpp"
#include "ops/daemon_restart.hpp"
#include "ops/proc_stat.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWarnTag = "[WARN]\xEF\xB8\x8F";
// Upper limit for a service reply body, 4194304 bytes.
constexpr std::size_t kServiceReplyBytes = 4 * 1024 * 1024;

// Accepts 1 to 65535; an unset or blank variable, text that is not an integer, 0 and 65536 all
// give the fallback.
int port_setting(const char* name, int fallback) {
  auto text = base::get_env_nonblank(name);
  if (!text) return fallback;
  auto n = base::integer_from_text(base::trim(*text));
  return n && *n > 0 && *n < 65536 ? static_cast<int>(*n) : fallback;
}

// An ok result with an empty body object is a valid reply without content, so callers must test ok
// and not the body.
struct Fetched {
  bool ok = false;
  Json body = Json::object();
  std::string error;
};

// Reports the first stage that fails: the transport, then the HTTP status, then the JSON parse.
// Each failure leaves body as an empty object, so later lookups find nothing.
Fetched get_json(const std::string& url, double timeout_s, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  base::HttpRequest req;
  req.url = url;
  req.timeout_s = timeout_s;
  req.follow_redirects = false;
  req.max_body_bytes = kServiceReplyBytes;
  req.headers = headers;
  const auto resp = base::http_request(req);
  Fetched f;
  if (!resp.transport_ok) {
    f.error = resp.error;
    return f;
  }
  if (!resp.ok()) {
    f.error = "HTTP " + std::to_string(resp.status);
    return f;
  }
  if (base::trim(resp.body).empty()) {
    f.ok = true;  // an empty body counts as an empty object
    return f;
  }
  auto parsed = base::parse_bounded_json(resp.body);
  if (!parsed.value) {
    f.error = parsed.error;
    return f;
  }
  f.ok = true;
  f.body = *parsed.value;
  return f;
}

// No value means the stat entry could not be read, for instance because the process ended after
// the list was taken.
std::optional<double> process_age_s(pid_t pid) {
  if (auto st = read_proc_stat(pid)) return st->age_s;
  return std::nullopt;
}

// Hours and minutes, with the seconds dropped and hours running past 24: 93784 seconds give
// "26:03". An unknown age gives empty text.
std::string uptime_text(std::optional<double> age) {
  if (!age) return "";
  const long long s = static_cast<long long>(*age);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", s / 3600, (s % 3600) / 60);
  return buf;
}

// The most recently started of `procs` (the smallest age).
const core::ProcessInfo* newest(const std::vector<core::ProcessInfo>& procs, std::optional<double>& age) {
  // The first process is accepted even without a known age, so a non-empty list yields a non-null
  // result. A later one wins with a smaller age, or with any known age when the current best has
  // none. The pointer refers into procs, which must outlive it.
  const core::ProcessInfo* best = nullptr;
  for (const auto& p : procs) {
    const auto a = process_age_s(p.pid);
    if (!best || (a && (!age || *a < *age))) {
      best = &p;
      age = a;
    }
  }
  return best;
}

// Leaves out ended processes and this program itself, so the heartbeat cannot count itself as an
// engine. An unreadable list becomes an empty one, which callers report as nothing running.
std::vector<core::ProcessInfo> processes() {
  auto list = core::read_process_list();
  std::vector<core::ProcessInfo> out;
  if (!list) return out;
  for (auto& p : *list)
    if (!p.ended && p.pid != ::getpid()) out.push_back(std::move(p));
  return out;
}

bool tcp_reachable(int port, double timeout_s) {
  // A non-blocking socket lets poll bound the wait, where a blocking connect would follow the
  // system's own timeout.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // The connection is under way; the socket becomes writable when it completes or fails. A
    // timeout of 1.5 seconds becomes 1500 milliseconds.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // Writable alone does not prove success, as a refused connection also wakes poll; SO_ERROR
      // tells the two apart.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Lists the folders where bridge files may lie, the configured one first. The result has at least
// that entry, which check_bridge needs when it falls back to the front.
std::vector<fs::path> bridge_roots() {
  std::vector<fs::path> candidates = {core::terminal_bridge_dir(), core::code_root() / "bridge/Files/pelmora/bridge"};
  if (auto appdata = base::get_env_nonblank("APPDATA"))
    candidates.push_back(fs::path(*appdata) / "MetaQuotes/Terminal/Common/Files/pelmora/bridge");
  std::vector<fs::path> out;
  std::set<std::string> seen;
  // Paths are compared after normalising and lowercasing, so two spellings of one folder that
  // differ in case or in "a/../" parts are searched once. The first spelling is kept.
  for (const auto& c : candidates)
    if (seen.insert(base::to_lower(c.lexically_normal().string())).second) out.push_back(c);
  return out;
}

// Looks at this folder without descending. A missing folder sets ec and yields an end iterator, so
// the count is 0.
long long count_json_files(const fs::path& dir) {
  std::error_code ec;
  long long n = 0;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json" && e.is_regular_file(ec)) ++n;
  return n;
}

std::string info_text(const Json& service) {
  const Json* info = base::json_find(service, "info");
  if (!info) return "";
  return base::py_str(*info);
}

}  // namespace

// RUNNING requires all three endpoints to answer; a single failure gives STOPPED with that error.
Json check_backend() {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_setting("GUI_PORT", 18790));
  const Fetched ping = get_json(base + "/api/ping", 3.0);
  // Each request is sent once the previous one has succeeded, so a backend that is down costs one
  // timeout of 3 seconds and not three in a row. Skipped requests stay at the default, which is
  // not ok.
  const Fetched status = ping.ok ? get_json(base + "/api/status", 5.0) : Fetched{};
  const Fetched build = ping.ok && status.ok ? get_json(base + "/api/runtime/build-info", 3.0) : Fetched{};
  if (!ping.ok || !status.ok || !build.ok) {
    // Picks the earliest failure, since the later results are then mere placeholders without an
    // error text.
    const std::string error = !ping.ok ? ping.error : !status.ok ? status.error : build.error;
    return Json{{"status", "STOPPED"}, {"info", Json{{"error", error}}}};
  }
  // A status body that is not an object is treated as an empty one, so the fields below become
  // null.
  const Json& st = status.body.is_object() ? status.body : Json::object();
  std::string version;
  if (const Json* b = base::json_find(build.body, "backend"); b && b->is_object()) version = base::json_text_or(*b, "appVersion");
  // The version from the build info is preferred, and the ping reply fills in when that is missing
  // or empty.
  if (version.empty()) version = base::json_text_or(ping.body, "appVersion");
  Json info = Json::object();
  info["ping_ok"] = true;
  // Missing fields are written as null, so a reader finds the same keys in each RUNNING report.
  for (const char* k : {"is_running", "mt5_online", "bridge_ok", "light", "price_source", "price_age", "bid", "ask"})
    info[k] = st.contains(k) ? st[k] : Json(nullptr);
  info["app_version"] = version;
  info["runtime_mode"] = st.contains("runtime_mode") ? st["runtime_mode"] : Json(nullptr);
  info["frontend_entry_asset"] = base::json_find(build.body, "frontend_entry_asset") ? build.body["frontend_entry_asset"] : Json(nullptr);
  info["frontend_index_mtime"] = base::json_find(build.body, "frontend_index_mtime") ? build.body["frontend_index_mtime"] : Json(nullptr);
  return Json{{"status", "RUNNING"}, {"info", info}};
}

// Asks for the model list, sending the bearer header when a key is configured. A failure puts its
// reason into the status text itself, which is why score_summary compares by prefix.
Json check_oml_server() {
  std::vector<std::pair<std::string, std::string>> headers;
  if (auto key = base::get_env_nonblank("OMLX_API_KEY")) headers.emplace_back("Authorization", "Bearer " + base::trim(*key));
  const Fetched f = get_json("http://127.0.0.1:8000/v1/models", 3.0, headers);
  if (!f.ok) return Json{{"status", "STOPPED: " + f.error}, {"models", Json::array()}};
  Json models = Json::array();
  if (const Json* data = base::json_find(f.body, "data"); data && data->is_array())
    for (const auto& m : *data)
      if (m.is_object() && m.contains("id")) models.push_back(m["id"]);
  return Json{{"status", "RUNNING"}, {"models", models}};
}

// Counts terminal processes and describes the most recently started one.
Json check_mt5() {
  std::vector<core::ProcessInfo> terminals;
  for (const auto& p : processes()) {
    const std::string name = base::to_lower(p.name);
    // The editor is excluded by name or command line before the terminal test, so it is not
    // counted as a running terminal.
    if (name.find("metaeditor") != std::string::npos || base::to_lower(p.command_text()).find("metaeditor") != std::string::npos)
      continue;
    if (name.find("terminal64") != std::string::npos || name == "terminal.exe") terminals.push_back(p);
  }
  if (terminals.empty()) return Json{{"status", "STOPPED"}, {"info", Json{{"count", 0}}}};
  std::optional<double> age;
  const auto* p = newest(terminals, age);
  return Json{{"status", "RUNNING"},
              {"info", Json{{"count", terminals.size()}, {"pid", p->pid}, {"uptime", uptime_text(age)}, {"name", p->name}}}};
}

// The engine counts as running if a matching process exists or if the backend says so. When the
// backend is stopped, its info holds an error and no is_running, so the processes decide.
Json check_engine(const Json& backend_info) {
  std::vector<core::ProcessInfo> engines;
  for (const auto& p : processes()) {
    const std::string cmd = base::to_lower(p.command_text());
    if (base::to_lower(p.name).find("pelmoraengine") != std::string::npos || is_daemon_role_command_line(p.args) ||
        cmd.find("gui_backend.py") != std::string::npos || cmd.find("gold_trader.py") != std::string::npos)
      engines.push_back(p);
  }
  const bool backend_running = base::json_bool(backend_info, "is_running");
  if (engines.empty() && !backend_running) return Json{{"status", "DEAD"}, {"info", Json{{"count", 0}}}};
  Json info{{"count", engines.size()}};
  if (!engines.empty()) {
    std::optional<double> age;
    const auto* p = newest(engines, age);
    info["pid"] = p->pid;
    info["uptime"] = uptime_text(age);
  } else {
    // Running on the backend's word alone: there is no process to describe, so the pid is null and
    // the count 0.
    info["pid"] = nullptr;
    info["uptime"] = "";
  }
  info["backend_running"] = backend_running;
  return Json{{"status", "RUNNING"}, {"info", info}};
}

// Tests that something accepts a connection on the port, without exchanging any data with it.
Json check_gateway() {
  return Json{{"status", tcp_reachable(port_setting("OPENCLAW_GATEWAY_PORT", 18789), 1.5) ? "RUNNING" : "STOPPED"}};
}

// Finds the most recently modified status file among the bridge folders and reports its age,
// prices and the number of waiting files.
Json check_bridge() {
  const auto roots = bridge_roots();
  std::optional<fs::path> status_file, status_root;
  double newest_mtime = 0;
  for (const auto& root : roots) {
    for (const fs::path& f : {root / "terminal_status.json", root / "from_ea" / "terminal_status.json"}) {
      const auto m = base::file_mtime_epoch(f);
      // The strict comparison keeps the earlier candidate on equal times, so the configured folder
      // wins a tie.
      if (m && (!status_file || *m > newest_mtime)) {
        status_file = f;
        status_root = root;
        newest_mtime = *m;
      }
    }
  }
  // Requests and responses are counted in the folder that holds the chosen status file, or in the
  // first folder when none was found.
  const fs::path counted = status_root.value_or(roots.front());
  Json b = Json::object();
  b["terminal_status_exists"] = status_file.has_value();
  b["terminal_status_path"] = status_file ? Json(status_file->string()) : Json(nullptr);
  b["last_update"] = nullptr;
  b["file_age_seconds"] = nullptr;
  b["pending_requests"] = count_json_files(counted / "to_ea");
  b["pending_responses"] = count_json_files(counted / "from_ea");
  b["bid"] = nullptr;
  b["ask"] = nullptr;
  if (status_file) {
    base::LenientOptions decode;
    auto doc = base::read_bounded_json(*status_file, base::JsonLimits{4 * 1024 * 1024}, decode);
    if (!doc.value || !doc.value->is_object()) {
      // A file that exists but cannot be parsed is marked here, while its age, bid and ask stay
      // null.
      b["last_update"] = "PARSE_ERROR";
    } else {
      b["last_update"] = doc.value->contains("updated") ? (*doc.value)["updated"] : Json("?");
      // The age comes from the file's modification time and not from its "updated" field. A time
      // in the future gives 0, and the result has one decimal.
      b["file_age_seconds"] = base::round_half_even(std::max(0.0, base::now_epoch() - newest_mtime), 1);
      b["bid"] = doc.value->contains("bid") ? (*doc.value)["bid"] : Json(nullptr);
      b["ask"] = doc.value->contains("ask") ? (*doc.value)["ask"] : Json(nullptr);
    }
  }
  return b;
}

// Starts at 100 and subtracts for each problem: a stopped backend and engine leave 100 - 35 - 25 =
// 40. The report is written after the last use of sv and br, which refer into it.
void score_summary(Json& report) {
  int score = 100;
  Json issues = Json::array(), warnings = Json::array();
  const Json& sv = report["services"];
  auto status_of = [&](const char* k) { return base::json_text_or(sv[k], "status"); };
  if (status_of("Backend_API") != "RUNNING") score -= 35, issues.push_back("后台接口未启动");
  if (status_of("Trade_Engine") != "RUNNING") score -= 25, issues.push_back("交易引擎未运行");
  if (status_of("MT5_Terminal") != "RUNNING") score -= 25, issues.push_back("MT5未运行");
  const Json& br = report["bridge"];
  // A missing file and an old one exclude each other, so the bridge costs at most 15 points here.
  // A null age costs nothing.
  if (!base::json_bool(br, "terminal_status_exists")) {
    score -= 15, issues.push_back("MT5状态文件不存在（EA可能未加载）");
  } else if (const Json* age = base::json_find(br, "file_age_seconds"); age && age->is_number() && age->get<double>() > 60) {
    score -= 15, issues.push_back("EA响应延迟: " + base::shortest_repr(age->get<double>()) + "秒未更新");
  }
  // Five waiting requests pass; six cost 5 points and add a warning, not an issue.
  if (const long long pending = base::json_int(br, "pending_requests", 0); pending > 5)
    score -= 5, warnings.push_back("待处理请求偏多: " + std::to_string(pending));
  // The gateway and the model server add warnings without lowering the score.
  if (status_of("OpenClaw_Gateway") != "RUNNING") warnings.push_back("OpenClaw Gateway未运行");
  if (status_of("oMLX_server").rfind("RUNNING", 0) != 0) warnings.push_back("oMLX服务器未运行");
  report["issues"] = issues;
  report["warnings"] = warnings;
  // With all deductions the sum is 100 - 105 = -5, so it is raised to 0.
  report["health_score"] = std::max(0, score);
}

Json get_system_summary() {
  Json report = Json::object();
  report["timestamp"] = base::fmt_utc_z(base::now());
  Json services = Json::object();
  services["Backend_API"] = check_backend();
  services["MT5_Terminal"] = check_mt5();
  services["Trade_Engine"] = check_engine(base::json_map_at(services["Backend_API"], "info"));
  services["OpenClaw_Gateway"] = check_gateway();
  services["oMLX_server"] = check_oml_server();
  report["services"] = services;
  report["bridge"] = check_bridge();
  score_summary(report);
  return report;
}

// Expects a report as get_system_summary builds it, with services, bridge and issues present,
// because these are read without a test.
std::string heartbeat_text(const Json& r) {
  std::string t = "=== 系统健康检查报告 ===\n";
  t += "时间: " + base::json_text_or(r, "timestamp") + "\n";
  t += "健康评分: " + std::to_string(base::json_int(r, "health_score", 0)) + "/100\n\n";
  for (const auto& [name, sv] : r["services"].items()) {
    const std::string status = base::json_text_or(sv, "status");
    // A service with a models field shows that list in place of its info.
    const std::string info = sv.contains("models") ? base::py_str(sv["models"]) : info_text(sv);
    t += std::string("  ") + (status == "RUNNING" ? "[OK]" : "[FAIL]") + " " + name + ": " + status + " " + info + "\n";
  }
  const Json& br = r["bridge"];
  t += std::string("  Bridge: terminal_status=") + (base::json_bool(br, "terminal_status_exists") ? "[OK]" : "[FAIL]") +
       " | last_update=" + (br.contains("last_update") ? base::py_str(br["last_update"]) : "None") +
       " | pending_req=" + std::to_string(base::json_int(br, "pending_requests", 0)) + "\n";
  // Decided by the issues alone; warnings appear in the JSON output and not in this text.
  if (!r["issues"].empty()) {
    t += std::string("\n") + kWarnTag + "  问题:\n";
    for (const auto& i : r["issues"]) t += "  - " + base::json_text(i) + "\n";
  } else {
    t += "\n[OK] 所有服务运行正常\n";
  }
  return t;
}

// With --json the report part is pure JSON; otherwise the text is followed by a marker line and
// the same report on one line.
int heartbeat_main(const std::vector<std::string>& args, const std::vector<std::string>& watchdog_command,
                   std::ostream& out) {
  const bool json_only = std::find(args.begin(), args.end(), "--json") != args.end();
  const Json report = get_system_summary();
  if (json_only) {
    out << base::dump_pretty(report) << "\n";
  } else {
    out << heartbeat_text(report) << "\n---JSON---\n" << base::dump_line(report) << "\n";
  }
  const Json* age = base::json_find(report["bridge"], "file_age_seconds");
  // Runs the watchdog for a status file older than 60 seconds. A missing or unparsable file has a
  // null age and does not trigger it.
  if (age && age->is_number() && age->get<double>() > 60) {
    out << "\n[AUTO-HEAL] 检测到 EA 无响应，触发自动修复...\n";
    if (watchdog_command.empty()) {
      out << "[AUTO-HEAL] health_watchdog 未找到，请手动检查\n";
      return 0;
    }
    base::SpawnOptions o;
    o.in = base::Stdio::null();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    // Limits the watchdog run to 30 seconds; its output is captured so that just the tail is
    // shown.
    o.timeout = 30.0;
    o.cwd = core::code_root();
    const auto done = base::run(watchdog_command, o);
    // A final newline leaves an empty last element after the split, so trailing empty entries are
    // dropped before the tail is chosen.
    auto lines = base::split(done.out, '\n');
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Shows the last five lines: with 12 lines, from is 7 and indexes 7 to 11 are printed. The
    // size test matters because an unsigned subtraction below zero would wrap.
    const std::size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
    for (std::size_t i = from; i < lines.size(); ++i) out << "  " << lines[i] << "\n";
  }
  return 0;
}

}  // namespace pelmora::ops
