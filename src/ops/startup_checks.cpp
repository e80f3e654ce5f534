/*
 * Runs a table of named checks on the installation, either all of them or the one picked with
 * `--check`, and prints a verdict for each with a hint on failure. A check reports failure by
 * returning false or by throwing; run_startup_check handles both, so one failure does not stop the
 * rest. Checks may change the disk: the data folder gets a short-lived probe file, and a missing
 * execution state file is created. Those that depend on the application folder call use_app_folder
 * before anything else.
 */
#include "ops/startup_checks.hpp"

#include <sqlite3.h>
#include <sys/utsname.h>

#include <iostream>
#include <thread>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/mt5_discovery.hpp"
#include "ops/health_report.hpp"
#include "ops/onboarding.hpp"

namespace pelmora::ops {

namespace {

// Holds no path: check_network appends "/v1/models" itself.
constexpr std::string_view kDefaultModelsBase = "https://api.deepseek.com";

// The installation's folder (the storage root its daemon uses).
fs::path user_folder() { return core::get_storage_root(); }

// Every check that reads the application folder's settings asks for the
// folder first: one never used before is filled from the installation then,
// as on any first use (a settings read that came first would leave it empty).
void use_app_folder() { (void)core::get_app_dir(); }

// Returns true or throws, so a failure always prints its cause. Creating the folder is not proof
// enough, since an existing folder may refuse writes; hence the probe file, whose removal must
// succeed too.
bool check_data_dir() {
  const fs::path dir = user_folder();
  fs::create_directories(dir);
  const fs::path probe = dir / ".write_test";
  if (!base::write_text(probe, "ok")) throw std::runtime_error("cannot write " + probe.string());
  fs::remove(probe);
  return true;
}

// The folder that marks a terminal's file area as set up for the bridge; a file system error
// counts as no.
bool holds_bridge(const fs::path& files) {
  std::error_code ec;
  return fs::is_directory(files / "pelmora" / "bridge", ec);
}

// `<prefix>/**/MetaQuotes/Terminal/*/Common/Files`, a few levels deep at most.
void wine_common_files(const fs::path& prefix, std::vector<fs::path>& out) {
  std::error_code ec;
  if (!fs::is_directory(prefix, ec)) return;
  constexpr int kMaxDepth = 10;
  // Stepping with increment(ec) keeps an unreadable entry from throwing; an error ends the walk
  // and the matches found so far stay in `out`.
  for (auto it = fs::recursive_directory_iterator(prefix, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Direct children of the prefix have depth 0, so depth 9 is the last one examined. In
    // drive_c/users/u/AppData/Roaming/MetaQuotes/Terminal/X/Common/Files, the last folder sits
    // exactly there; lowering the limit would lose it.
    if (it.depth() >= kMaxDepth) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path& p = it->path();
    if (p.filename() == "Files" && p.parent_path().filename() == "Common" &&
        p.parent_path().parent_path().parent_path().filename() == "Terminal" &&
        p.parent_path().parent_path().parent_path().parent_path().filename() == "MetaQuotes")
      out.push_back(p);
  }
}

bool check_mt5_bridge() {
  use_app_folder();
  if (auto raw = base::get_env_nonblank("EA_BRIDGE_FILES_DIR")) {
    std::string dir = base::trim(*raw);
    // The file system library does not expand "~", so "~/x" is turned into the home folder
    // followed by "/x" here.
    if (!dir.empty() && dir[0] == '~') dir = base::home_dir() + dir.substr(1);
    std::error_code ec;
    // A folder named by the variable only has to exist, while the candidates below must also
    // contain pelmora/bridge. When it does not exist, the search goes on instead of failing.
    if (fs::is_directory(dir, ec)) return true;
  }
  const fs::path home = base::home_dir();
  std::vector<fs::path> candidates{core::get_mt5_dir(), home / "AppData/Roaming/MetaQuotes/Terminal/Common/Files",
                                   "C:/Program Files/MetaTrader 5/MQL5/Files"};
  // Both walks finish before a candidate is tested, so a large prefix costs time even when the
  // first candidate would match.
  wine_common_files(home / "Library/Application Support/net.metaquotes.wine.metatrader5", candidates);
  wine_common_files(home / ".wine", candidates);
  for (const auto& c : candidates)
    if (holds_bridge(c)) return true;
  return false;
}

std::optional<std::string> snapshot_symbol(const fs::path& file) {
  const auto r = base::read_bounded_json(file);
  if (!r.value || !r.value->is_object()) return std::nullopt;
  const std::string symbol = base::json_text_or(*r.value, "symbol");
  // The snapshot's own `symbol` wins. Otherwise the first instrument whose upper-cased key
  // contains XAU or GOLD is returned in upper case: "xauusd.m" gives "XAUUSD.M".
  if (!symbol.empty()) return symbol;
  if (r.value->contains("instruments") && (*r.value)["instruments"].is_object()) {
    for (auto it = (*r.value)["instruments"].begin(); it != (*r.value)["instruments"].end(); ++it) {
      const std::string key = base::to_upper(it.key());
      if (key.find("XAU") != std::string::npos || key.find("GOLD") != std::string::npos) return key;
    }
  }
  return std::nullopt;
}

// Looks for the traded symbol in the bridge snapshots; a first installation
// has none, so this never fails.
bool check_symbol() {
  use_app_folder();
  const fs::path user = user_folder();
  std::vector<fs::path> files{user / "data/bridge/market_snapshot.json",
                              user.parent_path() / "bridge/market_snapshot.json",
                              core::terminal_bridge_dir() / "market_snapshot.json"};
  const fs::path home = base::home_dir();
  for (const fs::path& common : {home / "AppData/Roaming/MetaQuotes/Terminal/Common/Files",
                                 fs::path("C:/Program Files/MetaTrader 5/MQL5/Files")}) {
    std::error_code ec;
    // Only the first of these folders that exists adds its snapshot; the other is then not
    // considered.
    if (fs::exists(common, ec)) {
      files.push_back(common / "pelmora/bridge/market_snapshot.json");
      break;
    }
  }
  for (const auto& f : files)
    if (snapshot_symbol(f)) break;
  return true;
}

// Probes the model service when a key is configured (or a gateway file could
// not be read); whatever it answers, a missing key is normal on a first
// installation, so this never fails.
bool check_network() {
  bool key_found = false, all_read = true;
  for (const fs::path& f : {user_folder() / "llm_config/openclaw.json",
                            fs::path(base::home_dir()) / ".openclaw/openclaw.json"}) {
    auto names = gateway_providers_with_keys(f);
    // No list means the file could not be read, which leaves open whether a key exists; the probe
    // is then sent anyway.
    if (!names) all_read = false;
    else if (!names->empty()) key_found = true;
  }
  if (!key_found && all_read) return true;
  base::HttpRequest req;
  req.url = diag_models_base_url() + "/v1/models";
  // The probe carries no key, only this header, so it tests whether the service can be reached and
  // not whether a key is valid.
  req.headers = {{"User-Agent", "PMR-Diag"}};
  // The time limit and the 1 MiB cap on the body (2^20 bytes) keep a slow or endless answer from
  // holding up the remaining checks.
  req.timeout_s = 5.0;
  req.max_body_bytes = std::size_t{1} << 20;
  (void)base::http_request(req);
  return true;
}

bool check_state() {
  use_app_folder();
  const fs::path file = core::execution_state_path();
  fs::create_directories(file.parent_path());
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // Written only when the file is absent, so recorded signals are kept. An existing file is
    // neither opened nor parsed by this check.
    if (!base::atomic_write_text(file, R"({"signals":{}})")) throw std::runtime_error("cannot write " + file.string());
  }
  return true;
}

bool parses(const fs::path& file) {
  const auto r = base::read_bounded_json(file);
  return r.value.has_value();
}

// Both rule files must be readable JSON; their contents are not examined. A bad file gives false
// rather than a throw, so the tool prints a bare FAIL with the hint.
bool check_config() {
  use_app_folder();
  const fs::path config = core::get_storage_root() / "config";
  return parses(config / "risk_governor_rules.json") && parses(config / "strategy_rules_v3.json");
}

bool check_runtime() {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The query runs only if the open succeeded. The close below runs either way, because a failed
  // open can still leave a handle to release, and closing a null one does nothing.
  const bool sqlite_ok = rc == SQLITE_OK && sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!sqlite_ok) throw std::runtime_error("SQLite cannot open an in-memory database");
  bool ran = false;
  // The join orders the thread's write before the read below, so a plain bool is enough.
  std::thread([&ran] { ran = true; }).join();
  if (!ran) throw std::runtime_error("a thread did not run");
  if (Json::parse(R"({"ok": [1, 2.5, "x"]})")["ok"].size() != 3) throw std::runtime_error("JSON does not parse");
  // Only the length of the formatted time is tested, not its value.
  if (base::fmt_utc_z(base::now()).size() != 20) throw std::runtime_error("the clock does not answer");
  std::error_code ec;
  (void)fs::current_path(ec);
  // If no temporary folder can be found, the call returns an empty path, which is not a directory,
  // so that case throws too.
  if (ec || !fs::is_directory(fs::temp_directory_path(ec))) throw std::runtime_error("the folders do not answer");
  struct utsname u {};
  if (::uname(&u) != 0) throw std::runtime_error("the operating system does not answer");
  return true;
}

// Answers "unknown" where check_runtime would throw, because the banner calls it outside the try
// block of run_startup_check.
std::string os_text() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + "-" + u.release + "-" + u.machine;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// order of the rows is the order of running and printing, and the names are the words `--check`
// accepts.
const std::vector<StartupCheckEntry>& startup_check_table() {
  static const std::vector<StartupCheckEntry> table = {
      {"data_dir", check_data_dir, "数据目录无法创建。请以管理员身份运行一次。"},
      {"mt5_bridge", check_mt5_bridge,
       "首次安装需在 设置→MT5路径 中配置 MT5 终端路径。系统将自动创建桥接目录并部署 EA 文件。"},
      {"symbol", check_symbol,
       "桥接数据尚未产生。请确认 MT5 已运行且 Bridge EA 已加载到 XAUUSD 图表。首次使用属正常现象。"},
      {"network", check_network,
       "AI API Key 未配置或网络受限。请在 设置→大模型配置 中添加 API Key。纯技术分析模式仍可正常交易。"},
      {"state", check_state, "执行状态文件无法写入。请检查磁盘权限。"},
      {"config", check_config, "配置文件缺失或损坏。请重新从安装包复制 config/ 目录。"},
      {"runtime", check_runtime, "运行环境不完整。请重新安装程序以修复运行环境。"},
  };
  return table;
}

// Strips all trailing slashes, so that appending "/v1/models" does not double one.
std::string diag_models_base_url() {
  std::string base = base::get_env_nonblank("PMR_DIAG_MODELS_BASE_URL").value_or(std::string(kDefaultModelsBase));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool run_startup_check(const StartupCheckEntry& entry, const std::string& label) {
  // Flushed before the check starts, so a slow check already shows its name while it runs.
  std::cout << "  [" << label << "]... " << std::flush;
  try {
    if (entry.check()) {
      std::cout << "OK\n";
      return true;
    }
    std::cout << "FAIL\n";
  } catch (const std::exception& e) {
    std::cout << "FAIL (" << e.what() << ")\n";
  }
  // Reached both after a false result and after an exception; success has returned above.
  if (!entry.fix.empty()) std::cout << "    → " << entry.fix << "\n";
  return false;
}

// Exit codes: 0 when what ran passed, 1 when a check failed, 2 for wrong usage or an unknown name.
int startup_check_tool_main(const std::vector<std::string>& argv) {
  // Drops the program name; the test for an empty list avoids stepping past its end.
  const std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  const auto& table = startup_check_table();
  if (!args.empty()) {
    if (args[0] != "--check" || args.size() != 2) {
      std::cerr << "usage: startup_check [--check <name>]\n";
      return 2;
    }
    for (const auto& entry : table)
      if (entry.name == args[1]) return run_startup_check(entry, entry.name) ? 0 : 1;
    std::cerr << "unknown check: " << args[1] << "\n";
    return 2;
  }
  const std::string rule(60, '=');
  std::cout << rule << "\nPelmora - System Health Check\n" << rule << "\n";
  std::cout << "OS: " << os_text() << "\n";
  std::cout << "Runtime: " << runtime_version() << "\n";
  std::cout << "AppData: " << base::get_env("APPDATA").value_or("N/A") << "\n\n";
  int passed = 0, failed = 0;
  // The conditional selects one of the two counters itself, so each entry raises exactly one of
  // them.
  for (const auto& entry : table) (run_startup_check(entry, entry.name) ? passed : failed) += 1;
  std::cout << "\nResult: " << passed << " passed, " << failed << " failed\n";
  if (failed > 0) {
    std::cout << "\nTROUBLESHOOTING:\n"
              << "  1. 确保以管理员身份运行\n"
              << "  2. 确保 MT5 已打开且 Bridge EA 在图表上\n"
              << "  3. 检查防火墙和网络连接\n"
              << "  4. 检查 DeepSeek API Key 是否已配置\n";
  }
  std::cout << std::flush;
  return failed == 0 ? 0 : 1;
}

}  // namespace pelmora::ops
