/*
 * Judges the JSON state files of one application folder and folds the verdicts into a single
 * result. Each check takes its paths from smoke_inputs, answers SKIP when a file it needs is
 * absent, and does its reading and judging inside smoke_guarded, so a thrown error becomes that
 * check's own FAIL record. The checks share no state and load their files separately, so their
 * order decides only the order of the records. run_smoke_check settles the folder, tallies the
 * records by status and lists the failures; the tool prints that result and turns `ok` into the
 * exit code.
 */
#include "ops/smoke_check.hpp"

#include <cmath>
#include <functional>
#include <iostream>

#include "base/bounded_json.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"

namespace pelmora::ops {

namespace {

// The largest size that still passes: 1000 passes, 1001 fails. The failure message in
// check_dedupe_not_overflowing spells the number out, so the two must change together.
constexpr std::size_t kDedupeLimit = 1000;

// `key` names the field that holds the text: "detail" for a pass, "reason" for a failure or a
// skip. run_smoke_check reads "reason" back when it lists failures, so renaming it would turn
// those lines into "unknown".
Json smoke_record(std::string_view check, std::string_view status, std::string_view key, const std::string& text) {
  Json r = Json::object();
  r["check"] = check;
  r["status"] = status;
  r[std::string(key)] = text;
  return r;
}
Json smoke_pass(std::string_view check, const std::string& detail) { return smoke_record(check, "PASS", "detail", detail); }
Json smoke_fail(std::string_view check, const std::string& reason) { return smoke_record(check, "FAIL", "reason", reason); }
Json smoke_skip(std::string_view check, const std::string& reason) { return smoke_record(check, "SKIP", "reason", reason); }

// Filled by position in smoke_inputs, so the order of the fields must match the order of the paths
// there.
struct SmokeInputs {
  fs::path execution_state, agent_state, lifecycle, contract;
};

SmokeInputs smoke_inputs(const fs::path& app) {
  return SmokeInputs{app / "data" / "execution_state.json", app / "data" / "bridge" / "state" / "agent_state.json",
                app / "data" / "position_lifecycle.json", app / "data" / "agent_decision_contract.json"};
}

// The file as a map (anything else counts as an empty map); throws with the
// reader's message when it cannot be read or parsed.
Json smoke_load(const fs::path& p) {
  const base::BoundedJson doc = base::read_bounded_json(p);
  // The throw is meant for smoke_guarded, which copies the message into the FAIL record; call this
  // only inside a guarded body.
  if (!doc.value) throw std::runtime_error(doc.error);
  // A file holding `[]` therefore passes the signal checks with "0 total signals".
  return doc.value->is_object() ? *doc.value : Json::object();
}

// The error_code form keeps a file system error from throwing. That matters because the checks
// call this before entering smoke_guarded; such an error reads as an absent file and gives a SKIP.
bool smoke_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Runs a check; any error becomes its FAIL record.
Json smoke_guarded(std::string_view check, const std::function<Json()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return smoke_fail(check, e.what());
  }
}

// The signal records of the execution state: a map by id or a list.
std::vector<Json> smoke_signals_of(const Json& state) {
  std::vector<Json> out;
  const Json* s = base::json_find(state, "signals");
  if (!s) return out;
  if (s->is_object()) {
    // The map's keys are dropped, so a later message can name a signal only by fields inside its
    // record. Entries that are not objects are left out of the totals too.
    for (const auto& [id, v] : s->items())
      if (v.is_object()) out.push_back(v);
  } else if (s->is_array()) {
    for (const auto& v : *s)
      if (v.is_object()) out.push_back(v);
  }
  return out;
}

bool smoke_is_created(const Json& sig) {
  return base::json_upper_or(sig, "state") == core::to_text(core::OrderStatus::created);
}

// This test splits the CREATED signals between the two signal checks: a HOLD one counts in
// check_no_hold_created, another one in check_no_stale_created, none in both.
bool smoke_is_hold(const Json& sig) { return base::json_upper_or(sig, "action") == core::to_text(core::Action::hold); }

// Capitalised like the "None" of smoke_shown, so that messages keep one style.
std::string smoke_py_bool(bool b) { return b ? "True" : "False"; }

// A value as a message shows it: None for an absent one.
std::string smoke_shown(const Json* v) { return v ? base::py_str(*v) : "None"; }

bool smoke_agent_open(const Json& agent) {
  const Json* v = base::json_find(agent, "position_open");
  return v && base::json_truthy(*v);
}

// The first source that gives a folder wins: the argument, the environment variable, the
// configured folder. Whether the folder exists is not tested here; a wrong one shows up later as
// skipped checks.
std::optional<std::string> smoke_resolve_app(const fs::path& given) {
  if (!given.empty()) return given.string();
  if (auto v = base::get_env_nonblank("CASKELT_APP_DIR")) return base::trim(*v);
  try {
    fs::path p = core::get_app_dir();
    if (!p.empty()) return p.string();
  } catch (const std::exception& e) {
    // Reported as the result's failure.
    base::log_warning_once(std::string("[smoke_check] application folder unavailable: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace

Json check_no_hold_created(const fs::path& app) {
  constexpr std::string_view id = "smoke/no_hold_created";
  const fs::path path = smoke_inputs(app).execution_state;
  if (!smoke_exists(path)) return smoke_skip(id, "file missing");
  return smoke_guarded(id, [&] {
    const auto sigs = smoke_signals_of(smoke_load(path));
    std::size_t n = 0;
    // The product of the two tests is a bool, which adds 0 or 1.
    for (const auto& s : sigs) n += smoke_is_hold(s) && smoke_is_created(s);
    if (n) return smoke_fail(id, std::to_string(n) + " HOLD signals stuck in CREATED state");
    return smoke_pass(id, std::to_string(sigs.size()) + " total signals, 0 HOLD CREATED");
  });
}

Json check_no_stale_created(const fs::path& app) {
  constexpr std::string_view id = "smoke/no_stale_created";
  const fs::path path = smoke_inputs(app).execution_state;
  if (!smoke_exists(path)) return smoke_skip(id, "file missing");
  return smoke_guarded(id, [&] {
    const auto sigs = smoke_signals_of(smoke_load(path));
    std::vector<std::string> ids;
    for (const auto& s : sigs) {
      if (smoke_is_hold(s) || !smoke_is_created(s)) continue;
      // A signal without `id` is named by `signal_id`, and one with neither by "?", so each stuck
      // signal still adds one entry to the count.
      std::string sid = base::json_text_or(s, "id");
      if (sid.empty()) sid = base::json_text_or(s, "signal_id", "?");
      ids.push_back(sid);
    }
    if (ids.empty()) return smoke_pass(id, std::to_string(sigs.size()) + " total signals, 0 stale CREATED");
    std::string list = "[";
    // Quotes each id and puts the comma before all but the first: ids A and B give ['A', 'B'].
    // Only five are shown, while the count in the message covers all of them.
    for (std::size_t i = 0; i < ids.size() && i < 5; ++i) list += (i ? ", '" : "'") + ids[i] + "'";
    list += "]";
    return smoke_fail(id, std::to_string(ids.size()) + " non-HOLD signals stuck in CREATED (first 5: " + list + ")");
  });
}

Json check_balance_integrity(const fs::path& app) {
  constexpr std::string_view id = "smoke/balance_integrity";
  const fs::path path = smoke_inputs(app).agent_state;
  if (!smoke_exists(path)) return smoke_skip(id, "file missing");
  return smoke_guarded(id, [&] {
    const Json agent = smoke_load(path);
    // Without an open position the account figures are not looked at, so a zero balance passes
    // here.
    if (!smoke_agent_open(agent)) return smoke_pass(id, "no open position");
    const Json* balance = base::json_find_set(agent, "balance");
    const Json* equity = base::json_find_set(agent, "equity");
    if (!balance || !equity)
      return smoke_fail(id, "position_open=True but balance=" + smoke_shown(balance) + " equity=" + smoke_shown(equity));
    auto b = base::json_to_number(*balance, false);
    auto e = base::json_to_number(*equity, false);
    // Caught by smoke_guarded, so the record carries this text as its reason.
    if (!b) throw std::runtime_error("balance is not a number: " + base::py_str(*balance));
    if (!e) throw std::runtime_error("equity is not a number: " + base::py_str(*equity));
    // Zero fails as well as a negative figure. Balance is tested first, so when both figures are
    // bad only the balance is reported.
    if (*b <= 0) return smoke_fail(id, "balance=" + base::py_str(*balance) + " <= 0 with open position");
    if (*e <= 0) return smoke_fail(id, "equity=" + base::py_str(*equity) + " <= 0 with open position");
    return smoke_pass(id, "balance=" + base::py_str(*balance) + " equity=" + base::py_str(*equity));
  });
}

Json check_lifecycle_consistency(const fs::path& app) {
  constexpr std::string_view id = "smoke/lifecycle_consistency";
  const SmokeInputs in = smoke_inputs(app);
  // The check compares two files, so one of them missing is enough to skip it.
  if (!smoke_exists(in.agent_state) || !smoke_exists(in.lifecycle)) return smoke_skip(id, "file(s) missing");
  return smoke_guarded(id, [&] {
    const bool open = smoke_agent_open(smoke_load(in.agent_state));
    const Json lifecycle = smoke_load(in.lifecycle);
    const Json* current = base::json_find(lifecycle, "current");
    // Stays "flat" when the lifecycle has no `current` object, so an open agent position then
    // fails as orphaned.
    std::string state = "flat";
    if (current && current->is_object()) state = base::to_lower(base::json_text_or(*current, "status", "flat"));
    // Only two contradictions fail: open against "flat", and not open against "open". Another
    // status, say "closing", passes whatever the agent says.
    if (open && state == "flat") return smoke_fail(id, "agent says position_open but lifecycle is flat (orphaned)");
    if (!open && state == "open") return smoke_fail(id, "agent says no position but lifecycle says open");
    return smoke_pass(id, "agent_open=" + smoke_py_bool(open) + " lifecycle_state=" + state);
  });
}

Json check_binding_allowed_side(const fs::path& app) {
  constexpr std::string_view id = "smoke/binding_allowed_side";
  const fs::path path = smoke_inputs(app).contract;
  if (!smoke_exists(path)) return smoke_skip(id, "file missing");
  return smoke_guarded(id, [&] {
    const Json contract = smoke_load(path);
    const Json* found = base::json_find(contract, "macro");
    const Json macro = found && found->is_object() ? *found : Json::object();
    const Json* deg = base::json_find(macro, "degraded");
    // A missing flag counts as degraded. A contract without a `macro` object thus passes, since
    // there is no binding to enforce.
    const bool degraded = deg ? base::json_truthy(*deg) : true;
    const std::string authority = base::json_upper_or(macro, "macro_authority", "DISABLED");
    const std::string binding = base::json_upper_or(macro, "binding_direction", "NEUTRAL");
    const std::string allowed = base::json_upper_or(macro, "allowed_side", "BOTH");
    // The side is compared only for a macro that is not degraded, has authority HARD_BIND and
    // points LONG or SHORT; other combinations pass and just report their values.
    if (degraded || authority != "HARD_BIND" || (binding != "LONG" && binding != "SHORT"))
      return smoke_pass(id, "degraded=" + smoke_py_bool(degraded) + " authority=" + authority + " binding=" + binding);
    // LONG expects the buy side and SHORT the sell side. "BOTH" is accepted too, and is also the
    // default when `allowed_side` is absent.
    const std::string expected(core::to_text(binding == "LONG" ? core::Side::buy : core::Side::sell));
    if (allowed == expected || allowed == "BOTH")
      return smoke_pass(id, "authority=" + authority + " binding=" + binding + " allowed_side=" + allowed);
    return smoke_fail(id, "authority=" + authority + " binding=" + binding + " but allowed_side=" + allowed + " (expected " +
                        expected + ")");
  });
}

Json check_dedupe_not_overflowing(const fs::path& app) {
  constexpr std::string_view id = "smoke/dedupe_overflow";
  const fs::path path = smoke_inputs(app).agent_state;
  if (!smoke_exists(path)) return smoke_skip(id, "file missing");
  return smoke_guarded(id, [&] {
    const Json agent = smoke_load(path);
    const Json* dedupe = base::json_find(agent, "close_report_dedupe");
    if (!dedupe) return smoke_pass(id, "no dedupe field");
    // The field may be the list itself, measured by its length, or a number taken as the size.
    long long size = 0;
    if (dedupe->is_array()) {
      size = static_cast<long long>(dedupe->size());
    } else {
      auto v = base::json_to_number(*dedupe, true);
      // Infinity and NaN must be refused before the cast below, because converting them to an
      // integer is undefined behaviour.
      if (!v || !std::isfinite(*v)) throw std::runtime_error("close_report_dedupe is not a size: " + base::py_str(*dedupe));
      // The cast drops the fraction: 1000.9 becomes 1000 and still passes.
      size = static_cast<long long>(*v);
    }
    if (size > static_cast<long long>(kDedupeLimit))
      return smoke_fail(id, "close_report_dedupe size=" + std::to_string(size) + " > 1000 (possible unbounded growth)");
    return smoke_pass(id, "dedupe_size=" + std::to_string(size));
  });
}

Json run_smoke_check(const fs::path& app_dir) {
  const auto app = smoke_resolve_app(app_dir);
  // This early result has only `ok`, `checks` and `failures`; a reader of the counters must allow
  // for their absence.
  if (!app || app->empty()) {
    Json r = Json::object();
    r["ok"] = false;
    r["checks"] = Json::array();
    r["failures"] = Json::array({"APP_DIR not resolved"});
    return r;
  }
  const fs::path root = *app;
  // The elements of a braced list are evaluated left to right, so the checks run, and their
  // records appear, in the order written.
  Json checks = Json::array({check_no_hold_created(root), check_no_stale_created(root), check_balance_integrity(root),
                             check_lifecycle_consistency(root), check_binding_allowed_side(root),
                             check_dedupe_not_overflowing(root)});
  int passed = 0, failed = 0, skipped = 0;
  Json failures = Json::array();
  for (const auto& c : checks) {
    const std::string status = base::json_str(c, "status");
    if (status == "PASS") ++passed;
    if (status == "SKIP") ++skipped;
    // A skip never reaches the failure list. A folder with none of the state files ends with
    // skipped 6, failed 0 and `ok` true.
    if (status != "FAIL") continue;
    ++failed;
    failures.push_back(base::json_str(c, "check") + ": " + base::json_text_or(c, "reason", "unknown"));
  }
  Json r = Json::object();
  r["ok"] = failed == 0;
  r["total_checks"] = checks.size();
  r["passed"] = passed;
  r["failed"] = failed;
  r["skipped"] = skipped;
  r["checks"] = checks;
  r["failures"] = failures;
  return r;
}

// The arguments are ignored and no folder is passed on, so the tool works on the environment's
// folder or the configured one.
int smoke_check_tool_main(const std::vector<std::string>&) {
  const Json result = run_smoke_check();
  std::cout << base::dump_pretty(result, 2, false) << std::endl;
  return base::json_bool(result, "ok") ? 0 : 1;
}

}  // namespace pelmora::ops
