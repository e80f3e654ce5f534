/*
 * Serves cached dashboard views as JSON or as text, and builds the lightweight status and the
 * setup checklist. A read takes a snapshot of the record under the shared lock and answers from
 * that snapshot. When the value is too old or was built on another basis, the read calls the
 * scheduler, which claims the record by setting `refreshing` and starts the worker. The worker
 * builds with the lock released, then stores the value and releases the claim in one locked step.
 * Basis functions and builders run outside the lock, so a slow view does not hold up readers of
 * other records.
 */
#include "dashboard/status/response_cache.hpp"

#include <cmath>
#include <mutex>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/mt5_discovery.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard {

namespace {

// The mutex is allocated once and not destroyed, so a refresh thread still running while statics
// are torn down can lock it. It is not recursive: code holding it must not call a function here
// that takes it again.
std::mutex& aux_lock() {  // _AUX_RESPONSE_CACHE_LOCK
  static std::mutex* mu = new std::mutex();
  return *mu;
}

bool mt5_folder_exists() {
  try {
    std::error_code ec;
    const fs::path dir = core::get_mt5_dir();
    return !dir.empty() && fs::is_directory(dir, ec);
  } catch (...) {
    return false;  // a folder that cannot be resolved counts as absent
  }
}

// A key present with null counts like a missing one; other values go by their truthiness.
bool json_bool_or(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = base::json_find(obj, key);
  return v && !v->is_null() ? base::json_truthy(*v) : fallback;
}

}  // namespace

// Thread body of a refresh. Whether the build succeeds, throws or yields a non-object, the last
// lines clear `refreshing`; left set, it would stop the scheduler from starting another rebuild of
// this record.
void _refresh_aux_payload_cache_worker(AuxResponseCache& cache, const ViewBuilder& builder) {
  std::shared_ptr<const Json> built;
  std::function<std::string()> basis_of;
  {
    std::lock_guard lk(aux_lock());
    basis_of = cache.basis;
  }
  std::string basis;
  const double started = base::monotonic();
  try {
    // Taken before the build: a change during it makes the next read rebuild.
    if (basis_of) basis = basis_of();
    Json v = builder();
    // Readers add the stale marks by key, which needs an object, so a result of another type is
    // dropped like a failed build.
    if (v.is_object()) built = std::make_shared<const Json>(std::move(v));
  } catch (...) {
    // A failed build keeps the previous value; the next read schedules again.
  }
  const double done = base::monotonic();
  std::lock_guard lk(aux_lock());
  if (built) {
    cache.value = std::move(built);
    // The text was written from the value just replaced; if kept, fresh reads would go on
    // answering the old content.
    cache.text.reset();
    cache.ts = done;
    cache.build_sec = done - started;
    cache.built_basis = std::move(basis);
  }
  cache.refreshing = false;
  cache.thread.clear();
}

// Only the timestamp moves. Value and text stay, so a later read still has something to answer
// besides the warming payload.
void _expire_aux_payload_cache(AuxResponseCache& cache) {
  std::lock_guard lk(aux_lock());
  cache.ts = 0.0;
}

// The check and the claim happen under one lock, so of two readers that both saw `refreshing`
// unset, only the first starts a thread and the second gets false.
bool _schedule_aux_payload_refresh(AuxResponseCache& cache, const ViewBuilder& builder,
                                   const std::string& thread_name) {
  std::lock_guard lk(aux_lock());
  if (cache.refreshing) return false;
  auto& registry = base::ThreadRegistry::instance();
  if (registry.find_alive(thread_name)) {
    cache.refreshing = true;  // adopt the running rebuild
    cache.thread = thread_name;
    return false;
  }
  cache.refreshing = true;
  cache.thread = thread_name;
  // The thread holds the record by reference and the builder by copy: the record must outlive the
  // thread, while the caller's builder may go out of scope.
  registry.start(thread_name,
                 [&cache, builder](base::StopEvent&) { _refresh_aux_payload_cache_worker(cache, builder); });
  return true;
}

Json _get_cached_aux_payload(AuxResponseCache& cache, double ttl_sec, const ViewBuilder& builder,
                             const std::string& thread_name, const Json& warming_payload, bool force_refresh) {
  if (force_refresh) {
    std::function<std::string()> basis_of;
    {
      std::lock_guard lk(aux_lock());
      basis_of = cache.basis;
    }
    std::string basis = basis_of ? basis_of() : std::string();
    Json v = builder();
    // A non-object result still goes back to the caller but is not stored, so later reads keep the
    // previous value.
    if (v.is_object()) {
      auto stored = std::make_shared<const Json>(v);
      std::lock_guard lk(aux_lock());
      cache.value = std::move(stored);
      cache.text.reset();
      cache.ts = base::monotonic();
      cache.built_basis = std::move(basis);
    }
    return v;
  }
  std::function<std::string()> basis_of;
  {
    std::lock_guard lk(aux_lock());
    basis_of = cache.basis;
  }
  // Called without the lock, because the basis is the view's own code and may be slow or read a
  // cached record itself.
  const std::string basis = basis_of ? basis_of() : std::string();
  std::shared_ptr<const Json> value;
  double age = 0.0;
  bool refreshing = false;
  bool same_basis = true;
  {
    std::lock_guard lk(aux_lock());
    value = cache.value;
    age = base::monotonic() - cache.ts;
    refreshing = cache.refreshing;
    // A value built on "7" is stale as soon as the view reports "8", even when it is one second
    // old.
    same_basis = !basis_of || basis.empty() || cache.built_basis.empty() || basis == cache.built_basis;
  }
  // The snapshot shares ownership, so the payload stays alive through this copy even if a worker
  // replaces `cache.value` meanwhile.
  if (value && age < ttl_sec && same_basis) return *value;
  if (!refreshing) _schedule_aux_payload_refresh(cache, builder, thread_name);
  if (value) {
    // The marks go on a copy because other readers may hold the same stored object. An age of
    // 42.37 s is reported as 42.4.
    Json stale = *value;
    stale["stale"] = true;
    stale["cacheAgeSec"] = base::round_half_even(std::max(0.0, age), 1);
    return stale;
  }
  Json warming = warming_payload.is_object() ? warming_payload : Json::object();
  warming["warming"] = true;
  warming["stale"] = true;
  return warming;
}

std::shared_ptr<const std::string> _get_cached_aux_text(AuxResponseCache& cache, double ttl_sec,
                                                        const ViewBuilder& builder, const std::string& thread_name,
                                                        const std::function<Json()>& warming_payload,
                                                        bool force_refresh, double poll_sec) {
  const auto as_text = [](const Json& v) { return std::make_shared<const std::string>(base::dump_pretty(v, -1)); };
  if (force_refresh) return as_text(_get_cached_aux_payload(cache, ttl_sec, builder, thread_name, Json(), true));
  std::function<std::string()> basis_of;
  {
    std::lock_guard lk(aux_lock());
    basis_of = cache.basis;
  }
  const std::string basis = basis_of ? basis_of() : std::string();
  std::shared_ptr<const Json> value;
  std::shared_ptr<const std::string> text;
  double age = 0.0;
  double build_sec = 0.0;
  bool refreshing = false;
  bool same_basis = true;
  {
    std::lock_guard lk(aux_lock());
    value = cache.value;
    text = cache.text;
    age = base::monotonic() - cache.ts;
    build_sec = cache.build_sec;
    refreshing = cache.refreshing;
    same_basis = !basis_of || basis.empty() || cache.built_basis.empty() || basis == cache.built_basis;
  }
  if (value && age < ttl_sec && same_basis) {
    // With a time-to-live of 30 s, a poll every 5 s and a last build of 2 s, the rebuild starts
    // from age 23 s on, while the stored value is still answered as fresh.
    if (!refreshing && poll_sec > 0.0 && age >= ttl_sec - poll_sec - build_sec)
      _schedule_aux_payload_refresh(cache, builder, thread_name);
    if (text) return text;
    text = as_text(*value);
    std::lock_guard lk(aux_lock());
    // A rebuild may have replaced the value while the text was being written outside the lock.
    // Without this pointer check the old text would be attached to the new value.
    if (cache.value == value) cache.text = text;
    return text;
  }
  if (!refreshing) _schedule_aux_payload_refresh(cache, builder, thread_name);
  if (value) {
    Json stale = *value;
    stale["stale"] = true;
    stale["cacheAgeSec"] = base::round_half_even(std::max(0.0, age), 1);
    return as_text(stale);
  }
  Json warming = warming_payload ? warming_payload() : Json::object();
  if (!warming.is_object()) warming = Json::object();
  warming["warming"] = true;
  warming["stale"] = true;
  return as_text(warming);
}

Json _build_lightweight_payload_from_status(const Json& status, std::optional<double> cache_age_sec, bool refreshing,
                                            std::optional<double> now) {
  const Json s = status.is_object() ? status : Json::object();
  const bool running = json_bool_or(s, "isRunning", true);
  const bool mt5 = json_bool_or(s, "mt5Online", false);
  const bool bridge = json_bool_or(s, "bridgeOk", false);
  std::string light = base::json_text_or(s, "light");
  // A light given by the status wins. Otherwise a running system with terminal and bridge is
  // GREEN, an online terminal lacking either of the others is YELLOW, and an offline terminal is
  // RED whatever the rest says.
  if (light.empty()) light = running && mt5 && bridge ? "GREEN" : mt5 ? "YELLOW" : "RED";
  // -1 stands for no reading; a missing, non-finite or zero latency keeps it. Fractions are cut,
  // so 12.9 becomes 12.
  long long latency = -1;
  if (const Json* stats = base::json_find(s, "system_stats"))
    if (const Json* v = base::json_find(*stats, "mt5_latency"))
      if (auto n = base::json_to_number(*v, false); n && std::isfinite(*n) && *n != 0.0)
        latency = static_cast<long long>(std::trunc(*n));
  const bool folder = mt5_folder_exists();
  Json actions = Json::array();
  // Attaching the EA is asked for only once the terminal is online, so an offline terminal yields
  // launch_mt5 without attach_ea. The path action is independent and can accompany either.
  if (!mt5) actions.push_back("launch_mt5");
  if (mt5 && !bridge) actions.push_back("attach_ea");
  if (!folder) actions.push_back("configure_mt5_path");
  Json guidance = Json::object();
  guidance["mt5Required"] = true;
  guidance["mt5Running"] = mt5;
  guidance["bridgeReady"] = bridge;
  guidance["mt5PathConfigured"] = folder;
  guidance["actions"] = actions;
  // The texts for all three actions are sent each time; `actions` names the ones that apply now.
  guidance["steps"] =
      Json{{"launch_mt5", {{"title", "启动 MT5 终端"}, {"desc", "请打开 MetaTrader 5 (WeTrade) 并登录交易账户"}}},
           {"attach_ea",
            {{"title", "附加 EA 到图表"},
             {"desc", "在 MT5 中打开 XAUUSD M5 图表，将 PelmoraBridgeEA 拖入图表，启用 DLL 导入"}}},
           {"configure_mt5_path", {{"title", "配置 MT5 路径"}, {"desc", "在 设置→MT5路径 中指定 MT5 数据目录"}}}};
  Json out = Json::object();
  out["ok"] = true;
  out["backendStarted"] = true;
  out["isRunning"] = running;
  out["mt5Online"] = mt5;
  out["bridgeOk"] = bridge;
  out["light"] = light;
  out["mt5Latency"] = latency;
  out["priceSource"] = base::json_text_or(s, "priceSource", "unknown");
  const Json* price_age = base::json_find(s, "priceAge");
  out["priceAge"] = price_age ? base::json_to_number(*price_age, false).value_or(0.0) : 0.0;
  out["priceUpdatedAt"] = base::json_at(s, "priceUpdatedAt");
  out["statusRefreshing"] = refreshing;
  out["statusCacheAgeSec"] = cache_age_sec ? Json(base::round_half_even(std::max(0.0, *cache_age_sec), 3)) : Json();
  // True when no status object was given; the fields above then hold their defaults, such as
  // running true and light RED.
  out["warmingUp"] = !status.is_object();
  out["startupGuidance"] = guidance;
  out["ts"] = now ? *now : base::now_epoch();
  return out;
}

Json _setup_status_payload() {
  bool key = false;
  try {
    const base::BoundedJson gateway = base::read_bounded_json(core::get_llm_config_dir() / "openclaw.json");
    if (gateway.value)
      if (const Json* models = base::json_find(*gateway.value, "models"))
        if (const Json* providers = base::json_find(*models, "providers"); providers && providers->is_object())
          for (const auto& [name, record] : providers->items())
            if (!base::json_text_or(record, "apiKey").empty()) key = true;
  } catch (...) {
    // An unreadable gateway configuration leaves the key step to the settings.
  }
  // The settings are consulted only when no gateway provider has a non-empty apiKey; one key in
  // either place is enough.
  if (!key) {
    try {
      key = !base::json_text_or(core::load_app_config(), "DEEPSEEK_API_KEY").empty();
    } catch (...) {
      // Unreadable settings: no key.
    }
  }
  // With an error code, a failed lookup counts as an absent state file instead of throwing, and
  // the step shows as pending.
  std::error_code ec;
  const bool agent = fs::exists(runtime_folders().data_dir / "bridge/state/agent_state.json", ec);
  std::string version = "1.0.0";
  try {
    if (auto text = base::read_text_capped(core::get_app_dir() / "VERSION", 4096)) {
      const std::string v = base::trim(*text);
      if (!v.empty()) version = v;
    }
  } catch (...) {
    // No version file: the default stands.
  }
  auto step = [](const char* id, const char* title, const char* desc, const char* status) {
    return Json{{"id", id}, {"title", title}, {"desc", desc}, {"status", status}};
  };
  Json steps = Json::array();
  steps.push_back(
      step("apikey", "AI 模型 API Key", "配置大模型供应商 API Key 以启用 AI 决策", key ? "success" : "warning"));
  steps.push_back(step("env", "环境与依赖检测", "检测运行环境与基础依赖库", "success"));
  steps.push_back(step("mt5", "MT5 终端连接", "检测是否已找到 MT5 数据目录并允许 DLL 桥接",
                       mt5_folder_exists() ? "success" : "warning"));
  steps.push_back(step("deps", "量化组件加载", "离线数据计算组件已安装", "success"));
  steps.push_back(step("agent", "策略引擎初始化", "启动后台守护进程与风控大脑", agent ? "success" : "pending"));
  return Json{{"appVersion", version}, {"steps", steps}};
}

}  // namespace pelmora::dashboard
