#pragma once
// The log-driven self-healer: one pass reads the error lines the daemon log
// (`core::gold_trader_daemon_log_path()`) gained since the previous pass,
// asks a language model for a root cause and one of four fixed actions, and
// carries out only an action from that table.
//
// Files, in the data folder: `self_healer_cursor.txt` (the log's size at the
// previous pass, decimal) and `healing_history.json` (the last 50 repair
// records {timestamp, date, rca, action}, two-space indented, ASCII escapes).
// The blackboard namespace `Local_Patrol` carries status, last_updated, rca,
// action and "HEAL" log entries.
//
// The model is asked first at the local model server (settings
// `local_patrol_llm_url`, `local_patrol_llm_model`, `local_patrol_llm_token`;
// no token by default: no Authorization header is sent), then through the
// role-routed cloud call. Its reply is data only: the action must equal one
// of the four action words exactly; any other text is refused (printed,
// logged, recorded in the history, nothing done). No text of the reply ever
// reaches a command line or a path.
//
// Every action but NOTHING ends in the shared daemon restart
// (daemon_restart.hpp): never while the user's manual-stop marker or a kill
// switch stands, and at most 3 times per hour, counted from the history;
// past that the diagnosis is only recorded. CLEAR_CONFIG_CACHE first copies
// `app_config.json` to `app_config.json.corrupted.<YYYYmmdd_HHMMSS>`, then
// replaces it with an empty object.
//
// Errors reading the log or writing the cursor or the history throw
// std::runtime_error; the caller reports them.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ops/daemon_restart.hpp"

namespace pelmora::ops {

enum class HealingAction { restart_daemon, clear_config_cache, clear_db_locks, nothing };

// "RESTART_DAEMON", "CLEAR_CONFIG_CACHE", "CLEAR_DB_LOCKS", "NOTHING".
std::string_view to_text(HealingAction a);
// The action whose word is exactly `text`; absent for anything else
// (other case, blanks, other words).
std::optional<HealingAction> parse_healing_action(std::string_view text);

inline constexpr std::size_t kHealingHistoryKeep = 50;
inline constexpr std::size_t kPromptContextChars = 2000;
inline constexpr int kRestartsPerHour = 3;

// The error context gathered since the cursor (and the cursor moved on);
// empty when the log is missing or gained no marked line.
std::string read_new_errors();

// The diagnosis prompt around the first 2000 characters of `context`.
std::string build_healing_prompt(std::string_view context);

// The JSON object of a model reply (whole text through the bounded reader,
// else a fenced block or the span between braces); absent when none parses
// to an object or the reply is longer than 64 KiB.
std::optional<Json> diagnosis_object(std::string_view reply);

// The local model server's reply text; empty on any failure (printed).
std::string ask_local_llm(const std::string& prompt, std::ostream& out);

struct SelfHealerServices {
  // The cloud fallback: the reply text; throws on failure.
  std::function<std::string(const std::string& prompt)> cloud_llm;
  DaemonStarter starter;
  double stop_grace_s = 5.0;
};

// call_llm in the role "本地巡查(兜底)" (temperature 0.1, 500 tokens, 60 s)
// and the real daemon starter.
SelfHealerServices default_self_healer_services();

enum class HealerOutcome {
  healthy,          // no new error
  invalid_reply,    // no object with `action`
  nothing,          // the model said NOTHING
  refused,          // an action outside the table: recorded, not carried out
  restart_limited,  // 3 restarts in the last hour: recorded only
  healed,           // carried out (the restart may still have been skipped)
};

struct HealerPass {
  HealerOutcome outcome = HealerOutcome::healthy;
  std::string rca;
  std::string action;
  std::optional<DaemonRestart> restart;
};

// One pass; progress printed to `out`.
HealerPass run_self_healer(const SelfHealerServices& services, std::ostream& out);

}  // namespace pelmora::ops
