// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "dashboard/status/runtime_health.hpp"

#include <cmath>
#include <mutex>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "bridge/bridge_paths.hpp"
#include "core/trading_types.hpp"
#include "core/mt5_discovery.hpp"
#include "dashboard/status/arbitration.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/execution_chain.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/terminal_status.hpp"

namespace pelmora::dashboard {

namespace {

// Guards `installed_facts`. Never destroyed, so a late caller during shutdown still finds a valid
// mutex.
std::mutex& facts_lock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Holds an empty function until `set_health_facts_provider` is called. Read or write it only while
// holding `facts_lock`, since a `std::function` may not be copied while another thread assigns it.
HealthFactsProvider& installed_facts() {
  static HealthFactsProvider* p = new HealthFactsProvider();
  return *p;
}

// Returns a copy, and an empty array when the key is absent or holds something else, so callers
// can loop over the result or take its size without a check.
Json health_list(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && v->is_array() ? *v : Json::array();
}

Json health_map(const Json& obj, std::string_view key) { return base::json_map_at(obj, key); }

// Trimmed and upper-cased, so that state, action and status words compare regardless of case and
// outer spaces.
std::string upper_text(const Json& obj, std::string_view key) {
  return base::to_upper(base::trim(base::json_text(base::json_at(obj, key))));
}

bool flag(const Json& obj, std::string_view key) { return base::json_truthy(base::json_at(obj, key)); }

// The number of files in a folder whose names end in `suffix` (0 when it
// cannot be read).
long long files_ending_in(const fs::path& dir, std::string_view suffix) {
  long long n = 0;
  std::error_code ec;
  // The error-code overloads keep a folder that vanishes from throwing. A failure while moving on
  // ends the loop with the count so far. An error from the file type test does not end it, because
  // `increment` sets `ec` anew before the condition looks at it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(suffix) && it->is_regular_file(ec)) ++n;
  return n;
}

// `status` has to be ok, warn or danger: `_health_status_rank` treats any other word as ok when
// the overall verdict is formed.
Json check(const char* code, const char* title, const char* status, std::string detail, const char* action) {
  return Json{{"code", code}, {"title", title}, {"status", status}, {"detail", std::move(detail)}, {"action", action}};
}

}  // namespace

// Recent rows feed blocked and timed_out, active rows feed retrying, delayed and pending_exit. The
// groups do not exclude each other: an active close with a retry reason and an old time stamp
// lands in three of them.
Json _bridge_focus_groups(const Json& rows, double now) {
  const Json active = health_list(rows, "active");
  const Json recent = health_list(rows, "recent");
  Json groups{{"blocked", Json::array()},
              {"delayed", Json::array()},
              {"retrying", Json::array()},
              {"timed_out", Json::array()},
              {"pending_exit", Json::array()}};
  for (const Json& r : recent) {
    if (!r.is_object()) continue;
    const std::string state = upper_text(r, "state");
    const auto order = core::order_status_from_text(state);
    // VETOED is compared as text next to the parsed order status, so both a veto and a rejection
    // count as blocked.
    if (state == "VETOED" || order == core::OrderStatus::rejected) groups["blocked"].push_back(r);
    if (order == core::OrderStatus::timeout) groups["timed_out"].push_back(r);
  }
  for (const Json& r : active) {
    if (!r.is_object()) continue;
    // Matches "retry" anywhere in the reason, in any case, so "Retrying send" counts.
    if (base::to_lower(base::json_text(base::json_at(r, "reason"))).find("retry") != std::string::npos)
      groups["retrying"].push_back(r);
    // A missing or unreadable time reads as 0, the start of the epoch, which makes the row count
    // as delayed rather than drop out of sight.
    const double ts = base::json_to_number(base::json_at(r, "latestTs"), false).value_or(0.0);
    // The limit is inclusive: with latestTs 1000, a row is delayed from now = 1045 on.
    if (now - ts >= kBridgeDelayedAfterSec) groups["delayed"].push_back(r);
    // Closing and reducing both shrink a position, so both count as waiting to exit.
    const auto action = core::action_from_text(upper_text(r, "action"));
    if (action == core::Action::close || action == core::Action::reduce) groups["pending_exit"].push_back(r);
  }
  Json focus = Json::array(), counts = Json::object();
  // This list fixes the order of the focus entries. `counts` gets each kind even at 0, which lets
  // the snapshot read `pending_exit` without a check, while `focus` skips empty kinds.
  for (const char* kind : {"blocked", "delayed", "retrying", "timed_out", "pending_exit"}) {
    const Json& items = groups[kind];
    counts[kind] = items.size();
    if (items.empty()) continue;
    Json head = Json::array();
    // Only the first three rows are shown, but `count` keeps the full number: 5 delayed rows give
    // count 5 with 3 items.
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) head.push_back(items[i]);
    focus.push_back(Json{{"kind", kind}, {"count", items.size()}, {"items", head}});
  }
  return Json{{"focus", focus}, {"counts", counts}};
}

// The tallies come from the ledger rows, but `pending` is passed through from the caller, so the
// summary figures need not add up to the number of requests.
Json _ledger_request_entries(const std::vector<Json>& ledger_rows, std::size_t pending) {
  long long acked = 0, filled = 0, rejected = 0, timeout = 0;
  Json requests = Json::array();
  for (const Json& row : ledger_rows) {
    if (!row.is_object()) continue;
    const std::string status = upper_text(row, "status");
    using core::ReportStatus;
    // An unknown status is read as success, which has no case of its own and falls to the default.
    // Such a row is still listed among the requests but adds to no tally.
    switch (core::report_status_from_text(status).value_or(ReportStatus::success)) {
      case ReportStatus::acked: ++acked; break;
      case ReportStatus::filled: ++filled; break;
      // Failed initialisation and exhausted retries are counted as rejections: one rejected, one
      // init_failed and one retry_exhausted row give rejected = 3.
      case ReportStatus::rejected:
      case ReportStatus::init_failed:
      case ReportStatus::retry_exhausted: ++rejected; break;
      case ReportStatus::timeout: ++timeout; break;
      default: break;
    }
    const auto volume = base::json_to_number(base::json_at(row, "volume"), false);
    // `strategy` is preferred over `strategy_id`, and `reason` over `message`. The price is passed
    // on as stored, whereas the volume is always a finite number.
    requests.push_back(Json{
        {"ts", base::json_text(base::json_at(row, "ts"))},
        {"instanceId", base::json_text(base::json_at(row, "instance_id"))},
        {"strategyId", base::json_text_or(row, "strategy", base::json_text(base::json_at(row, "strategy_id")))},
        {"action", upper_text(row, "action")},
        {"side", upper_text(row, "side")},
        {"status", status},
        {"ticket", base::json_text(base::json_at(row, "ticket"))},
        {"volume", volume && std::isfinite(*volume) ? *volume : 0.0},
        {"price", base::json_at(row, "price")},
        {"reason", base::json_text_or(row, "reason", base::json_text(base::json_at(row, "message")))}});
  }
  return Json{{"requests", requests},
              {"summary",
               Json{{"acked", acked}, {"filled", filled}, {"rejected", rejected}, {"timeout", timeout}, {"pending", pending}}}};
}

Json _build_bridge_runtime_snapshot(const Json& status_payload) {
  Json status = status_payload;
  // Called without a status, or with an empty one, the snapshot obtains its own.
  if (!status.is_object() || status.empty()) status = _status_for_view_build();
  // One clock reading serves both the delay test and the heartbeat age, so the two agree within a
  // snapshot.
  const double now = base::now_epoch();
  const Json rows = _collect_execution_signal_rows(24);
  const Json groups = _bridge_focus_groups(rows, now);

  // Null means that no heartbeat could be read, which differs from an age of 0 seconds.
  Json heartbeat = nullptr;
  std::string status_file;
  try {
    const fs::path mt5_dir = core::get_mt5_dir();
    if (!mt5_dir.empty()) {
      if (const auto file = _resolve_terminal_status_file(mt5_dir)) {
        if (const auto mtime = base::file_mtime_epoch(*file)) {
          // The heartbeat is the age of the terminal status file by its modification time, to one
          // decimal: a file written 12.34 seconds ago gives 12.3. The path is reported only
          // together with an age.
          heartbeat = base::round_half_even(now - *mtime, 1);
          status_file = file->string();
        }
      }
    }
  } catch (const std::exception&) {
    // The age may already be set when converting the path throws, so both are reset to keep them
    // in step.
    heartbeat = nullptr;
    status_file.clear();
  }

  // The bridge's own folders: requests waiting for the advisor, reports
  // waiting for the pipeline.
  long long to_ea = 0, from_ea = 0;
  try {
    const bridge::BridgeLayout layout = bridge::resolve_bridge_layout();
    // Only the advisor's reports await the pipeline: its status and
    // snapshot files in the same folder are no report.
    to_ea = files_ending_in(layout.to_ea, ".json");
    from_ea = files_ending_in(layout.from_ea, ".report.json");
  } catch (const std::exception&) {
    // If anything throws, both depths return to 0, so a count from one folder is never shown
    // beside a failed one.
    to_ea = from_ea = 0;
  }

  // The number of active signals is used twice, as `activeSignals` in the queue and as `pending`
  // in the request summary.
  const std::size_t active = health_list(rows, "active").size();
  std::vector<Json> ledger;
  // The first candidate that is a regular file wins, even if it yields no rows. Ledgers are not
  // merged, so the order of the candidates decides which one is shown.
  for (const fs::path& p : _runtime_log_candidates("trading_ledger.ndjson")) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    ledger = _read_ndjson_tail(p, 10);
    break;
  }
  const Json entries = _ledger_request_entries(ledger, active);
  // `bridgeOk` and `mt5Online` are taken from the status and not derived from the heartbeat, so an
  // old heartbeat does not change them here.
  return Json{{"focus", groups["focus"]},
              {"queue",
               {{"toEaDepth", to_ea},
                {"fromEaDepth", from_ea},
                {"activeSignals", active},
                {"pendingExit", groups["counts"]["pending_exit"]}}},
              {"health",
               {{"bridgeOk", flag(status, "bridgeOk")},
                {"mt5Online", flag(status, "mt5Online")},
                {"heartbeatAgeSec", heartbeat},
                {"terminalStatusFile", status_file},
                {"requestSummary", entries["summary"]}}},
              {"requests", entries["requests"]}};
}

// ---- health center ----

void set_health_facts_provider(HealthFactsProvider provider) {
  std::lock_guard lk(facts_lock());
  installed_facts() = std::move(provider);
}

HealthCenterFacts _health_center_facts() {
  // The provider is copied under the lock and called after its release. A slow provider then
  // blocks nobody, and one that calls `set_health_facts_provider` does not deadlock on the
  // non-recursive mutex.
  HealthFactsProvider p;
  {
    std::lock_guard lk(facts_lock());
    p = installed_facts();
  }
  // Calling an empty `std::function` would throw, so without a provider the default facts are
  // returned: no channel, no build information, no key.
  return p ? p() : HealthCenterFacts{};
}

// Orders the status words so that the worst can be picked: danger 3, warn 2, everything else 1,
// including ok, empty and unknown texts.
int _health_status_rank(std::string_view status) {
  const std::string s = base::to_lower(base::trim(status));
  if (s == "danger") return 3;
  if (s == "warn") return 2;
  return 1;
}

bool _instance_unhealthy(const Json& card) {
  const Json health = health_map(card, "health");
  // The score the instance's card shows: the risk protocol's runtime score
  // where it has one (not 0), else the instance's own.
  const auto number = [&](std::string_view key) {
    // An absent score and one that is not a number both read as 0, the value that makes the lines
    // below fall back to the instance's own score.
    const Json* v = base::json_find_set(health, key);
    return v ? base::json_to_number(*v, false).value_or(0.0) : 0.0;
  };
  const double runtime_score = number("runtimeScore");
  const double score = runtime_score != 0.0 ? runtime_score : number("score");
  const std::string risk = base::to_lower(base::trim(base::json_text(base::json_at(health_map(card, "risk"), "status"))));
  // A card with no score at all ends at 0 and is therefore unhealthy. A score of exactly 60
  // passes, unless the risk status alone condemns it.
  return score < kUnhealthyInstanceScore || risk == "danger" || risk == "blocked";
}

Json _build_runtime_health_center_payload(const Json& status, const Json& observability, const Json& marketplace,
                                          const Json& bridge_runtime, const Json& instances,
                                          const HealthCenterFacts& facts) {
  // The verdict rests on the arguments alone; only `checkedAt` reads the clock. Each check turns
  // its facts into a status, a detail text and a hint, and the worst status becomes the overall
  // one.
  const Json strategies = health_list(marketplace, "strategies");
  long long pending_reviews = 0;
  for (const Json& s : strategies) {
    // Only strategies in the marketplace stage can await review. A missing review status is taken
    // as pending, and any status other than approved counts.
    if (!s.is_object() || base::json_text(base::json_at(s, "_lifecycle_stage")) != "marketplace") continue;
    if (base::to_lower(base::json_text_or(s, "review_status", "pending")) != "approved") ++pending_reviews;
  }
  const bool running = flag(status, "isRunning");
  const bool mt5 = flag(status, "mt5Online");
  const bool bridge_ok = flag(status, "bridgeOk");
  // Anything but an array is treated as no instances, which gives a warning below rather than an
  // error.
  const Json cards = instances.is_array() ? instances : Json::array();
  long long unhealthy = 0;
  for (const Json& c : cards)
    if (c.is_object() && _instance_unhealthy(c)) ++unhealthy;

  Json checks = Json::array();
  // The status and the detail text repeat the same conditions in the same order. Change both
  // together, or the text will contradict the status.
  checks.push_back(check("realtime_comm", "实时沟通",
                         !running                  ? "danger"
                         : facts.realtime_channel ? "ok"
                                                  : "warn",
                         !running                  ? "后台未运行，实时沟通不可用。"
                         : facts.realtime_channel ? "实时双向沟通已就绪。"
                                                  : "后台在线，但实时通信能力未完全就绪，可先使用 HTTP 回退。",
                         "若异常，先检查后台是否在线，再看 WebSocket 是否可用。"));
  // A missing key only warns, because the other functions go on without it.
  checks.push_back(check("ai_service", "AI 服务", facts.provider_key_configured ? "ok" : "warn",
                         facts.provider_key_configured ? "已检测到可用 AI Provider Key。"
                                                       : "尚未配置 AI Provider Key，AI 策略开发师会降级。",
                         "未配置时先补 API Key，再重试互动开发。"));
  checks.push_back(check("marketplace", "策略集市", strategies.empty() ? "warn" : "ok",
                         strategies.empty() ? std::string("当前未读取到策略集市资产，请检查策略状态文件。")
                                            : "策略集市已加载，共 " + std::to_string(strategies.size()) +
                                                  " 个策略，待处理审核 " + std::to_string(pending_reviews) + " 个。",
                         "如果资产为空，先检查策略状态文件和集市接口。"));
  // Danger arises only here and in `realtime_comm`, both times because the backend is not running.
  // With it running, an offline terminal or bridge brings the overall verdict no lower than warn.
  checks.push_back(check("deploy_chain", "部署链路",
                         !running                ? "danger"
                         : !(mt5 && bridge_ok) ? "warn"
                                                 : "ok",
                         !running                ? "后台主链路未运行，当前无法完成部署或执行。"
                         : !(mt5 && bridge_ok) ? "后台已运行，但 MT5 或执行桥未完全就绪，部署链路需要先恢复。"
                                                 : "后台、MT5 和执行桥都在线，可继续推进运行链路。",
                         "先恢复后台、MT5 和执行桥，再继续晋级或部署。"));
  // One unhealthy instance is enough for a warning, and so is having no instances at all.
  checks.push_back(check("runtime_instances", "运行实例", cards.empty() || unhealthy > 0 ? "warn" : "ok",
                         cards.empty() ? std::string("当前没有运行实例，可先从策略集市部署后再观察。")
                                       : "当前运行实例 " + std::to_string(cards.size()) + " 个，异常实例 " +
                                             std::to_string(unhealthy) + " 个。",
                         "异常实例较多时，优先处理风险阻断和实例健康分。"));
  // Both the front-end asset name and the back-end version must be present. They are not compared
  // with each other; the check only tells whether both are known.
  const bool build_known = !facts.entry_asset.empty() && !base::trim(facts.app_version).empty();
  checks.push_back(check("version_consistency", "版本一致性", build_known ? "ok" : "warn",
                         build_known ? "前端包 " + facts.entry_asset + "，后端版本 " + facts.app_version + "。"
                                     : std::string("构建信息不完整，可能存在运行态与页面不一致风险。"),
                         "如果构建信息缺失，先重建前端并重新打包。"));

  // Starts at the best status and only moves up in rank, so ok, warn, danger, warn ends at danger
  // whatever the order of the checks.
  std::string overall = "ok";
  for (const Json& c : checks) {
    const std::string s = c["status"].get<std::string>();
    if (_health_status_rank(s) > _health_status_rank(overall)) overall = s;
  }
  const char* headline = overall == "ok" ? "系统健康正常" : overall == "warn" ? "系统存在待处理风险" : "系统当前存在阻断";
  const Json contract = health_map(health_map(observability, "gateway"), "decisionContract");
  // The heartbeat age is copied from the bridge snapshot for display, null included; no check
  // above depends on it.
  return Json{{"overallStatus", overall},
              {"headline", headline},
              {"checkedAt", base::fmt_local_iso_offset(base::from_epoch(base::now_epoch()))},
              {"bridgeHeartbeatAgeSec", base::json_at(health_map(bridge_runtime, "health"), "heartbeatAgeSec")},
              {"checks", checks},
              {"summary",
               Json{{"strategyCount", strategies.size()},
                {"pendingReviewCount", pending_reviews},
                {"runningInstanceCount", cards.size()},
                {"unhealthyInstanceCount", unhealthy},
                {"daemonRunning", running},
                {"mt5Online", mt5},
                {"bridgeOk", bridge_ok},
                {"decisionContractHealth", base::json_text(base::json_at(contract, "healthStatus"))}}}};
}

// ---- agent diagnostics ----

Json _build_agent_diagnostics(const Json& instances, const Json& marketplace, const Json& arbitration,
                              const Json& observability) {
  // Three independent passes follow: suppressed contributors, configuration warnings, and
  // instances that differ from their template. Missing sections read as empty, so an incomplete
  // payload may add warnings but does not stop the diagnosis.
  Json suppressions = Json::array();
  for (const Json& c : health_list(arbitration, "contributors")) {
    if (!c.is_object() || !flag(c, "wasSuppressed")) continue;
    // `reason` always has a text to show, while `rawReason` keeps the value as it came, so a
    // reader can tell a given reason from the fallback.
    suppressions.push_back(Json{{"instanceId", base::json_at(c, "instanceId")},
                                {"strategyId", base::json_at(c, "strategyId")},
                                {"reason", base::json_text_or(c, "suppressionReason", "suppressed")},
                                {"rawReason", base::json_at(c, "suppressionReason")}});
  }
  Json warnings = Json::array();
  if (health_list(health_map(marketplace, "current"), "activeInstanceIds").empty())
    warnings.push_back(Json{{"kind", "scheduler"}, {"message", "当前没有运行实例，调度层无法产出实盘候选"}});
  const Json policy = health_map(marketplace, "decisionPolicy");
  const Json* profile_v = base::json_find(policy, "profile");
  // An absent profile becomes "unknown" and so raises the profile warning as well, with that word
  // in its message.
  const std::string profile = profile_v ? base::json_text(*profile_v) : "unknown";
  if (base::trim(profile) != "agent_guided_multi_strategy")
    warnings.push_back(Json{{"kind", "policy_profile"},
                            {"message", "当前 profile 为 `" + profile + "`，未使用多 agent 多策略统一协议"}});
  const Json lineage = health_map(health_map(health_map(observability, "gateway"), "decisionContract"), "lineage");
  // Each missing source gives its own warning, so a contract without any lineage adds three.
  for (const char* key : {"macro", "interpreter", "decision_policy"})
    if (base::trim(base::json_text(base::json_at(lineage, key))).empty())
      warnings.push_back(Json{{"kind", "contract_lineage"},
                              {"message", std::string("统一合同缺少 `") + key + "` 来源，可能仍有旧链路回退"}});
  Json overrides = Json::array();
  if (instances.is_array())
    for (const Json& card : instances) {
      if (!card.is_object()) continue;
      const Json summary = health_map(health_map(card, "templateDiff"), "summary");
      const double count = base::json_to_number(base::json_at(summary, "overrideCount"), false).value_or(0.0);
      const double changed = base::json_to_number(base::json_at(summary, "changedKeys"), false).value_or(0.0);
      // Either figure is enough: no overrides but 2 changed keys is still reported. The parsed
      // numbers serve only this test, and the entry carries the original values.
      if (count > 0 || changed > 0)
        overrides.push_back(Json{{"instanceId", base::json_at(card, "instanceId")},
                                 {"strategyId", base::json_at(card, "strategyId")},
                                 {"overrideCount", base::json_at(summary, "overrideCount")},
                                 {"changedKeys", base::json_at(summary, "changedKeys")},
                                 {"message", "实例已偏离市场默认模板，需确认是否保留覆写"}});
    }
  // `profileWarningCount` covers the scheduler and lineage warnings too, not just the profile one.
  // `_build_runtime_ai_evaluation` looks for a `suppressionCount` in a diagnostics summary, so
  // keep that key name.
  return Json{{"summary",
               {{"suppressionCount", suppressions.size()},
                {"profileWarningCount", warnings.size()},
                {"overrideWarningCount", overrides.size()}}},
              {"suppressions", suppressions},
              {"profileWarnings", warnings},
              {"overrideWarnings", overrides}};
}

}  // namespace pelmora::dashboard
