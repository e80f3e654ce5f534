/*
 * Pulls tuned parameters and risk alerts from the data server and leaves them in local files. The
 * parameter sync fetches, filters against the schema, compares with the server's baseline and
 * merges the result into the effective configuration under that file's lock. Alerts of high level
 * become an emergency file holding an action. The fetching functions turn their failures into
 * return values, so a cycle goes on to the alerts after a failed sync. The same steps run once
 * from the command line or repeatedly as a daemon.
 */
#include "control/insight_sync.hpp"

#include <iostream>
#include <set>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/http_client.hpp"
#include "base/interrupt.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "control/upload/upload_files.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "core/param_schema.hpp"
#include "core/param_validation.hpp"
#include "core/trading_types.hpp"

namespace pelmora::control {

namespace {

namespace fs = std::filesystem;
// Marks the suggestions, the `current` block and the effective file as a whole as coming from this
// sync.
constexpr const char* kSource = "server_insights";

// The console line carries the message alone; the members of `extra` go to the ndjson file only. A
// member named ts, level or msg would replace the standard one.
void journal(const std::string& level, const std::string& msg, const Json& extra = Json::object()) {
  const std::string ts = base::fmt_utc_z(base::now());
  std::cout << "[" << ts << "] [" << level << "] " << msg << std::endl;
  Json line{{"ts", ts}, {"level", level}, {"msg", msg}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) line[it.key()] = it.value();
  base::append_ndjson(core::get_logs_dir() / "strategy_sync.ndjson", line);
}

// Does not judge the answer: callers must look at `transport_ok` first and then at `status`. The
// request is limited to 10 seconds and the body to 16 << 20, or 16777216 bytes.
base::HttpResponse pull(const std::string& path) {
  const auto settings = upload::DataServerSettings::from_environment();
  base::HttpRequest req;
  req.url = settings.insight_base_url + path;
  if (!settings.api_key.empty()) req.headers.emplace_back("X-Api-Key", settings.api_key);
  req.timeout_s = 10.0;
  req.ca_file = settings.ca_file;
  req.max_body_bytes = 16 << 20;
  return base::http_request(req);
}

// Shapes the results that apply nothing. `key` names the member that explains why: "error" for a
// fault, "note" for a normal outcome with status "ok", such as no data yet.
Json failure(const std::string& status, const std::string& source, const std::string& key, const std::string& text) {
  return Json{{"status", status}, {"params", Json::object()}, {"applied", false}, {"source", source}, {key, text}};
}

// The server's parameters the schema knows and accepts; the others with why.
Json accepted_params(const Json& server, Json& dropped) {
  // Unknown names are taken out first, so the batch validation sees only parameters the schema
  // defines.
  Json known = Json::object();
  for (auto it = server.begin(); it != server.end(); ++it) {
    if (!core::get_param_def(it.key())) {
      dropped[it.key()] = "unknown_parameter";
      continue;
    }
    known[it.key()] = it.value();
  }
  // The current local values are passed along so that a rule across several parameters can be
  // checked when the server sends only some of them.
  const Json problems = core::validate_params_batch(known, core::current_values_for_cross_rules());
  std::set<std::string> refused;
  for (auto it = problems.begin(); it != problems.end(); ++it) {
    // A problem is keyed either by a parameter's name or by a rule's id; this branch handles the
    // first kind.
    if (known.contains(it.key())) {
      refused.insert(it.key());
      dropped[it.key()] = it.value();
      continue;
    }
    // A broken rule does not say which input is at fault, so the inputs the server sent are all
    // refused. If a rule joins a and b and the server sent only a, then a is dropped and b keeps
    // its local value. An input caught by several problems keeps the last reason.
    for (const auto& rule : core::cross_param_rules()) {
      if (rule.id != it.key()) continue;
      for (const auto& input : rule.inputs)
        if (known.contains(input)) {
          refused.insert(input);
          dropped[input] = it.value();
        }
    }
  }
  Json out = Json::object();
  for (auto it = known.begin(); it != known.end(); ++it)
    if (!refused.count(it.key())) out[it.key()] = it.value();
  return out;
}

// new minus baseline, as the numbers are written (whole stays whole).
Json delta_of(const Json& to, const Json& from) {
  // Two whole numbers give a whole difference: 12 against 10 is 2, while 0.5 against 1 is -0.5 by
  // the lines below.
  if (to.is_number_integer() && from.is_number_integer()) return to.get<long long>() - from.get<long long>();
  const auto a = base::json_to_number(to);
  const auto b = base::json_to_number(from);
  // Thrown before the effective file is touched, so one value that is not a number fails the whole
  // sync and leaves the file as it was.
  if (!a || !b) throw std::runtime_error("cannot subtract " + base::py_repr(from) + " from " + base::py_repr(to));
  return *a - *b;
}

// The file is replaced atomically so a reader does not meet half an action. A failed write throws,
// and process_alerts passes that on to its caller.
void write_emergency(const Json& content) {
  const auto path = core::get_logs_dir() / "risk_emergency.json";
  if (!base::atomic_write_json(path, content, 2)) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Returns an object with a `status` in each outcome. Exceptions from the steps below end in the
// catch at the bottom, which reports the `source` known so far, hence its declaration outside the
// try.
Json sync_params() {
  std::string source = "unknown";
  try {
    journal("INFO", "Fetching strategy params from server...");
    const auto resp = pull("/api/data/insights/params");
    // An unreachable server has its own status, "network_error", apart from "error" for a server
    // that answered badly.
    if (!resp.transport_ok) {
      journal("WARN", "Cannot reach server: " + resp.error);
      return failure("network_error", "", "error", resp.error);
    }
    if (resp.status != 200) {
      // Only the start of the body is logged, since an error page can be long.
      journal("WARN", "Server returned " + std::to_string(resp.status) + ": " + base::utf8_truncate(resp.body, 200));
      return failure("error", "", "error", "HTTP " + std::to_string(resp.status));
    }
    const auto answer = base::parse_json(resp.body);
    if (!answer || !answer->is_object()) throw std::runtime_error("the answer is not a JSON object");
    source = base::json_text_or(*answer, "source", "unknown");
    const Json server_params = answer->value("params", Json());
    // The order of these two tests matters: a filled value that is not an object is an error,
    // whereas an absent or empty one means the server has no data yet. Past both, `server_params`
    // is an object with content.
    if (base::json_truthy(server_params) && !server_params.is_object()) {
      journal("WARN", "Server params refused: not an object");
      return failure("error", source, "error", "params is not an object");
    }
    if (!base::json_truthy(server_params)) {
      journal("INFO", "No params from server (no data yet)");
      return failure("ok", source, "note", "no_data");
    }
    Json dropped = Json::object();
    const Json params = accepted_params(server_params, dropped);
    // Each dropped name came from the server's own object, so looking it up in the const
    // `server_params` finds it; nlohmann's const operator[] requires an existing key.
    for (auto it = dropped.begin(); it != dropped.end(); ++it)
      journal("WARN", "Server param dropped: " + it.key(),
              Json{{"param", it.key()}, {"value", server_params[it.key()]}, {"reason", it.value()}});
    // Stops before the effective file is opened. The status is still "ok", and `dropped` tells the
    // caller why nothing was left.
    if (params.empty()) {
      journal("INFO", "No acceptable params from server");
      Json r = failure("ok", source, "note", "no_valid_params");
      r["dropped"] = dropped;
      return r;
    }
    const Json baseline = answer->value("baseline", Json::object());
    const long long event_count = base::json_int(*answer, "event_count", 0);
    Json changes = Json::object();
    for (auto it = params.begin(); it != params.end(); ++it) {
      const Json* base_value = base::json_find_set(baseline, it.key());
      // Without a baseline value there is nothing to compare, and an equal value is no change;
      // neither is listed. Both are still merged into the file below. A baseline of 10 and a value
      // of 12 are listed as from 10, to 12, delta 2.
      if (!base_value || *base_value == it.value()) continue;
      changes[it.key()] = Json{{"from", *base_value}, {"to", it.value()}, {"delta", delta_of(it.value(), *base_value)}};
    }
    // Taken once, so `synced_at`, `updated_at` and the `last_sync` marker carry the same time.
    const std::string now = base::fmt_iso_utc(base::now());
    const auto path = core::effective_config_path();
    // Read, merged and replaced under the effective file's lock, beside the
    // dashboard's, the parameter flow's and training's edits of it.
    const bool written = core::update_effective_file([&](Json& file) {
      // New values are laid over those already in the file: {a: 1, b: 2} with {b: 3} from the
      // server becomes {a: 1, b: 3}. A `params` that is not an object is started afresh.
      Json merged = file.value("params", Json::object());
      if (!merged.is_object()) merged = Json::object();
      for (auto it = params.begin(); it != params.end(); ++it) merged[it.key()] = it.value();
      Json suggestions = Json::array();
      for (auto it = merged.begin(); it != merged.end(); ++it)
        suggestions.push_back(Json{{"id", "SERVER_INSIGHT"},
                                   {"param", it.key()},
                                   {"applied_value", it.value()},
                                   {"suggested_value", it.value()},
                                   {"applied", true},
                                   {"auto_apply", false},
                                   {"source", kSource}});
      // Carried over as it is; only a missing or malformed history is replaced by an empty list.
      Json history = file.value("history", Json::array());
      if (!history.is_array()) history = Json::array();
      file["params"] = merged;
      file["suggestions"] = suggestions;
      file["current"] = Json{{"source", kSource},
                             {"generated_at", answer->value("generated_at", Json(""))},
                             {"event_count", answer->value("event_count", Json(0))},
                             {"win_rate", answer->value("win_rate", Json(0))},
                             {"insights", answer->value("insights", Json::object())},
                             {"changes", changes},
                             {"params", merged},
                             {"synced_at", now},
                             {"ttl_sec", answer->value("ttl_sec", Json(300))}};
      file["history"] = history;
      file["updated_at"] = now;
      file["source"] = kSource;
    });
    // Leaves before the success entry and the last-sync marker, so neither can claim a sync that
    // did not reach the file.
    if (!written) throw std::runtime_error("cannot write " + path.string());
    journal("INFO", "Params synced: " + std::to_string(params.size()) + " params, " + std::to_string(changes.size()) +
                        " changes, source=" + source + ", events=" + std::to_string(event_count));
    // The write's result is not checked: the parameters are already in place, so a missing marker
    // does not fail the sync.
    base::atomic_write_json(core::get_logs_dir() / ".strategy_sync_last.json",
                            Json{{"last_sync", now},
                                 {"event_count", answer->value("event_count", Json(0))},
                                 {"win_rate", answer->value("win_rate", Json(0))}},
                            2);
    // `applied` tells whether something differs from the server's baseline. The file has been
    // written by now even when it is false.
    Json result{{"status", "ok"},   {"applied", !changes.empty()}, {"params", params}, {"changes", changes},
                {"source", source}, {"event_count", event_count}};
    if (!dropped.empty()) result["dropped"] = dropped;
    return result;
  } catch (const std::exception& e) {
    journal("ERROR", std::string("Sync failed: ") + e.what());
    return failure("error", source, "error", e.what());
  }
}

// Gives an empty list on failure as well as when there are no alerts, so an empty result does not
// prove the server was reached. Exceptions leave a DEBUG entry in the journal.
std::vector<Json> check_risk_alerts() {
  try {
    journal("DEBUG", "Checking risk alerts...");
    const auto resp = pull("/api/data/risk_alerts");
    if (!resp.transport_ok) throw std::runtime_error(resp.error);
    // A status other than 200 ends the check without an entry of its own.
    if (resp.status != 200) return {};
    const auto answer = base::parse_json(resp.body);
    if (!answer || !answer->is_object()) throw std::runtime_error("the answer is not a JSON object");
    const Json alerts = answer->value("alerts", Json::array());
    if (!alerts.is_array()) throw std::runtime_error("alerts is not a list");
    if (!alerts.empty()) journal("WARN", "Server alerts: " + std::to_string(alerts.size()), Json{{"alerts", alerts}});
    return std::vector<Json>(alerts.begin(), alerts.end());
  } catch (const std::exception& e) {
    journal("DEBUG", std::string("Alert check failed: ") + e.what());
    return {};
  }
}

// Writes the action to the emergency file and does not touch a position itself. FATAL and CRITICAL
// ask for closing everything, ERROR for smaller positions with a lot multiplier of 0.5; other
// levels do nothing.
void process_alerts(const std::vector<Json>& alerts) {
  for (const auto& alert : alerts) {
    const std::string level = base::json_upper_or(alert, "level", "INFO");
    const std::string ts = base::fmt_iso_utc(base::now());
    if (level == "FATAL" || level == "CRITICAL") {
      write_emergency(
          Json{{"action", core::to_text(core::Action::close_all)}, {"triggered_by", "server_risk_alert"}, {"ts", ts}});
      // Comes after the write, which throws on failure, so the entry appears only once the file is
      // there.
      journal("ERROR", "Risk alert: CLOSE_ALL triggered");
    } else if (level == "ERROR") {
      write_emergency(Json{{"action", "REDUCE_POSITION"},
                           {"triggered_by", "server_risk_alert"},
                           {"ts", ts},
                           {"max_lots_multiplier", 0.5}});
      journal("WARN", "Risk alert: REDUCE_POSITION triggered");
    }
  }
}

// The alerts are fetched whatever the sync returned. Without alerts the emergency file is left as
// it is, not cleared.
Json run_sync_cycle() {
  Json params = sync_params();
  const auto alerts = check_risk_alerts();
  if (!alerts.empty()) process_alerts(alerts);
  return Json{{"params", params}, {"alerts_count", alerts.size()}};
}

void daemon_mode() {
  base::InterruptGuard guard;
  journal("INFO", "Strategy sync daemon started");
  // Unset until the first cycle, which therefore runs at once instead of after a full interval.
  std::optional<double> last_cycle;
  while (!base::InterruptGuard::requested()) {
    // A monotonic clock keeps the interval right when the wall clock is set. The time is taken
    // before the cycle, so intervals count from start to start; with 300 seconds and a start at
    // 1000, the next cycle is due on the first pass at or after 1300.
    const double now = base::monotonic();
    if (!last_cycle || now - *last_cycle >= kSyncIntervalSec) {
      run_sync_cycle();
      last_cycle = now;
    }
    check_risk_alerts();
    // The wait ends early on an interrupt, so stopping does not take a whole alert interval. It
    // also paces the loop, so a due sync waits for the next pass.
    if (base::wait_unless_interrupted(kAlertIntervalSec)) break;
  }
  journal("INFO", "Strategy sync daemon stopped");
}

int strategy_sync_tool_main(const std::vector<std::string>& args) {
  bool daemon = false, alerts = false;
  // Starts at 1 because args[0] is the program's name. The whole line is checked before anything
  // runs, so an unknown argument after --daemon still ends with 2.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--daemon") {
      daemon = true;
    } else if (args[i] == "--alerts") {
      alerts = true;
    } else if (args[i] != "--sync") {
      std::cerr << "strategy_sync: unknown argument " << args[i] << "\n";
      return 2;
    }
  }
  // --daemon wins over --alerts when both are given; --sync, or no argument at all, falls through
  // to a single sync.
  if (daemon) {
    daemon_mode();
    return 0;
  }
  if (alerts) {
    // Lists the alerts only: process_alerts is not called, so this mode writes no emergency file.
    const auto list = check_risk_alerts();
    std::cout << base::dump_pretty(Json{{"alerts", list}, {"count", list.size()}}) << std::endl;
    return 0;
  }
  // The exit code is 0 whatever the sync returned; a script has to read `status` in the printed
  // result.
  std::cout << base::dump_pretty(sync_params()) << std::endl;
  return 0;
}

}  // namespace pelmora::control
