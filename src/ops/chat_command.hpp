#pragma once
// Chat tuning commands: a short sentence in Chinese or English ("把单笔风险调到1.5%",
// "set risk per trade to 1.5%", "切换到 hybrid", "紧急停机") read as an intent and a value, and the
// installation's command rules that turn an intent into a settings change.
//
// The rules file, `ops/chat_command_rules.json`, is a JSON object:
//   channels  list of channel names allowed to send commands
//   roles     map of role name to its grants (TUNE_HIGH, TUNE_LOW, STOP)
//   commands  list of rules {intent, target_path, requires_approval?,
//             allowed_range? [low, high], allowed_values? [...]}
// The channel and role checks belong to the caller (the control server
// checks them; the dashboard's own chat has its own login). Everything from
// "find the intent's rule" on is `apply_command_rule`.
//
// A target path names its file by its first step: "risk_governor_rules." the
// risk rules, "release_gates." the release gates, anything else the runtime
// state (a leading "runtime." is dropped). The remaining dotted steps are
// keys into that file's map; missing or non-map steps become empty maps. The
// risk rules and release gates must exist; a missing runtime state starts
// empty. Every rewrite is a locked read-modify-write replaced atomically
// (two-space JSON, non-ASCII kept), and each applied command appends one line
// to the audit journal.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

struct ChatCommand {
  std::string intent;  // SET_MAX_RISK_PER_TRADE, SET_DAILY_LOSS_LIMIT, SET_MIN_CONFIDENCE,
                       // SWITCH_DECISION_MODE, EMERGENCY_STOP
  Json value;          // the number (1.5), the mode name ("hybrid"), or true for a stop
};

// The command a chat text holds: the first of the five patterns that fits
// (per-trade risk "单笔风险…N%" or "risk per trade…N%"/"per-trade risk…N%",
// daily loss "日亏损…N%" or "daily loss…N%", minimum confidence "最小置信度…N"
// or "min(imum) confidence…N", mode switch "切换…<mode>" or "switch…<mode>",
// stop "紧急停止"/"紧急停机" or "emergency stop"; the English words in any
// case). The phrase and its number stand on one line. Absent when none fits.
std::optional<ChatCommand> parse_command(std::string_view text);

// A command value as a reply shows it: numbers in the shortest decimal form
// with at least one digit after the point (2 → "2.0"), texts as they are,
// true as "true".
std::string chat_value_text(const Json& value);

// `<root>/ops/chat_command_rules.json`.
fs::path chat_command_rules_path(const fs::path& root);

// The rules map. Throws std::runtime_error when the file is missing,
// unreadable, not JSON or not an object.
Json load_chat_command_rules(const fs::path& path);

// The files a rule may change and the journal its audit line goes to.
struct ChatTargetFiles {
  fs::path risk;     // risk rules
  fs::path release;  // release gates
  fs::path runtime;  // runtime state
  fs::path audit;    // chat tuning audit journal (NDJSON)
};
// From a tenant's paths map ({risk, release, runtime, audit}).
ChatTargetFiles chat_target_files(const std::map<std::string, fs::path>& tenant_paths);

// Who sent the command, for the approval check and the audit line.
struct ChatCaller {
  std::string role;
  std::string channel;
  std::string tenant_id;  // "" is written as "default"
  bool approved = false;
};

// Applies the intent's rule (the first rule of `commands` with that intent):
//   no rule                                  → {ok false, reason "RULE_NOT_FOUND"}
//   needs approval, not approved             → "APPROVAL_REQUIRED"
//   value outside allowed_range (true = 1)   → "VALUE_OUT_OF_RANGE"
//   value not among allowed_values           → "VALUE_NOT_ALLOWED"
// else patches the target, appends the audit line {timestamp, tenant_id,
// role, channel, intent, old_value, new_value, approved, target_file} and
// answers {ok true, audit}. A refusal changes nothing. Throws
// std::runtime_error for a rule without `target_path`, a malformed range, a
// range check on a value that is not a number, a missing or damaged risk
// rules or release gates file, a damaged runtime state, or a failed write.
Json apply_command_rule(const Json& rules, const ChatCommand& command, const ChatCaller& caller,
                        const ChatTargetFiles& files);

}  // namespace pelmora::ops
