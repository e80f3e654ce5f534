/*
 * Turns a chat message into one settings change and applies it under a rule list. parse_command
 * extracts an intent and a value, and apply_command_rule looks up that intent's rule, checks
 * approval, range and allowed values, then writes the value at the rule's target path in the risk,
 * release or runtime file. Refusals come back as a record with ok false and a reason, while broken
 * rules and failed file work throw. The audit record is built only after the settings write has
 * succeeded.
 */
#include "ops/chat_command.hpp"

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/provider_keys.hpp"

namespace pelmora::ops {

namespace {

constexpr std::string_view kRiskPrefix = "risk_governor_rules.";
constexpr std::string_view kReleasePrefix = "release_gates.";
constexpr std::string_view kRuntimePrefix = "runtime.";

// Every occurrence of `what` removed from `text`.
std::string erase_all(std::string text, std::string_view what) {
  // The search resumes at the erase position because the following text has moved there. `what`
  // must not be empty: it would match forever.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// The value as a number for a range check; true counts as 1.
double value_as_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  throw std::runtime_error("range check on a value that is not a number: " + base::dump_line(value));
}

// Numbers compare as doubles, so an integer 2 in the rules matches a parsed 2.0. Other kinds must
// agree in type, so the text "2" does not match the number.
bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

}  // namespace

std::optional<ChatCommand> parse_command(std::string_view text) {
  // ECMAScript: "." does not cross a line break, so a phrase and its number
  // must share a line. Each command reads its Chinese wording and its English
  // one ("set risk per trade to 0.5%", "daily loss limit 2%", "minimum
  // confidence 0.7", "switch to hybrid", "emergency stop"), English in any case.
  constexpr auto icase = std::regex::ECMAScript | std::regex::icase;
  // The lazy gap stops at the first number that a percent sign follows: "risk per trade from 1 to
  // 0.5%" gives 0.5. The value stays in percent and is not divided by 100.
  static const std::regex risk("(?:单笔风险|\\b(?:risk per trade|per[- ]trade risk)\\b).*?([0-9]+(?:\\.[0-9]+)?)\\s*%",
                               icase);
  static const std::regex daily("(?:日亏损|\\bdaily loss\\b).*?([0-9]+(?:\\.[0-9]+)?)\\s*%", icase);
  static const std::regex confidence("(?:最小置信度|\\bmin(?:imum)? confidence\\b).*?([0-9]+(?:\\.[0-9]+)?)", icase);
  static const std::regex mode("(?:切换|\\bswitch\\b).*?(legacy_only|ai_filter|hybrid|ai_primary)");
  static const std::regex stop("紧急停止|紧急停机|\\bemergency stop\\b", icase);
  // The match object keeps iterators into this string, so it must outlive every read of m.
  const std::string s(text);
  std::smatch m;
  // Reads the first group of the latest search, so it must be called right after its own match. A
  // number that cannot be read ends the parse without trying the later patterns.
  const auto numeric = [&](const char* intent) -> std::optional<ChatCommand> {
    const auto v = base::number_from_text(m[1].str());
    if (!v) return std::nullopt;
    return ChatCommand{intent, Json(*v)};
  };
  // The first pattern that matches wins, so a text naming both a risk and a confidence yields only
  // the risk command.
  if (std::regex_search(s, m, risk)) return numeric("SET_MAX_RISK_PER_TRADE");
  if (std::regex_search(s, m, daily)) return numeric("SET_DAILY_LOSS_LIMIT");
  if (std::regex_search(s, m, confidence)) return numeric("SET_MIN_CONFIDENCE");
  if (std::regex_search(s, m, mode)) return ChatCommand{"SWITCH_DECISION_MODE", Json(m[1].str())};
  if (std::regex_search(s, stop)) return ChatCommand{"EMERGENCY_STOP", Json(true)};
  return std::nullopt;
}

std::string chat_value_text(const Json& value) {
  if (value.is_number()) return base::shortest_repr(value.get<double>());
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return base::dump_line(value);
}

fs::path chat_command_rules_path(const fs::path& root) { return root / "ops" / "chat_command_rules.json"; }

// Throws on a missing, unreadable or non-object file, so a caller never receives an empty rule set
// in place of a failed load.
Json load_chat_command_rules(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw std::runtime_error("chat command rules not found: " + path.string());
  base::BoundedJson read = base::read_bounded_json(path);
  if (!read.value || !read.value->is_object())
    throw std::runtime_error("chat command rules unreadable: " + path.string() +
                             (read.error.empty() ? std::string() : " (" + read.error + ")"));
  return std::move(*read.value);
}

// A key the tenant lacks becomes an empty path. apply_command_rule throws when the target file's
// path is empty, but skips the journal when the audit path is.
ChatTargetFiles chat_target_files(const std::map<std::string, fs::path>& tenant_paths) {
  const auto at = [&](const char* key) {
    auto it = tenant_paths.find(key);
    return it == tenant_paths.end() ? fs::path() : it->second;
  };
  return ChatTargetFiles{at("risk"), at("release"), at("runtime"), at("audit")};
}

Json apply_command_rule(const Json& rules, const ChatCommand& command, const ChatCaller& caller,
                        const ChatTargetFiles& files) {
  const Json* rule = nullptr;
  // The first rule with the intent is used; later duplicates are ignored.
  if (const Json* list = base::json_find(rules, "commands"); list && list->is_array())
    for (const Json& r : *list)
      if (r.is_object() && base::json_text_or(r, "intent") == command.intent) {
        rule = &r;
        break;
      }
  if (!rule) return Json{{"ok", false}, {"reason", "RULE_NOT_FOUND"}};

  const Json* approval = base::json_find(*rule, "requires_approval");
  if (approval && approval->is_boolean() && approval->get<bool>() && !caller.approved)
    return Json{{"ok", false}, {"reason", "APPROVAL_REQUIRED"}};

  if (const Json* range = base::json_find(*rule, "allowed_range"); range && !range->is_null()) {
    if (!range->is_array() || range->size() != 2 || !(*range)[0].is_number() || !(*range)[1].is_number())
      throw std::runtime_error("allowed_range of " + command.intent + " is not two numbers");
    const double v = value_as_number(command.value);
    // Both ends are inclusive: with [0.1, 1.0], 1.0 passes and 1.5 is refused. The negated form
    // also refuses NaN, for which both comparisons are false.
    if (!((*range)[0].get<double>() <= v && v <= (*range)[1].get<double>()))
      return Json{{"ok", false}, {"reason", "VALUE_OUT_OF_RANGE"}};
  }
  if (const Json* values = base::json_find(*rule, "allowed_values"); values && values->is_array()) {
    // An empty list therefore refuses every value.
    bool found = false;
    for (const Json& v : *values) found = found || same_value(v, command.value);
    if (!found) return Json{{"ok", false}, {"reason", "VALUE_NOT_ALLOWED"}};
  }

  const Json* target_field = base::json_find(*rule, "target_path");
  if (!target_field || !target_field->is_string() || target_field->get<std::string>().empty())
    throw std::runtime_error("rule of " + command.intent + " has no target_path");
  const std::string target = target_field->get<std::string>();
  fs::path file;
  std::string key_path;
  bool must_exist = true;
  // The prefix selects the file and the rest is the key path inside it: "release_gates.a.b" means
  // a.b in the release file. A target with neither of the first two prefixes goes to the runtime
  // file, the only one that may be created here.
  if (target.rfind(kRiskPrefix, 0) == 0) {
    file = files.risk;
    key_path = erase_all(target, kRiskPrefix);
  } else if (target.rfind(kReleasePrefix, 0) == 0) {
    file = files.release;
    key_path = erase_all(target, kReleasePrefix);
  } else {
    file = files.runtime;
    key_path = erase_all(target, kRuntimePrefix);
    must_exist = false;
  }
  if (file.empty()) throw std::runtime_error("no file for target " + target);
  if (!must_exist) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
  }

  Json old_value;
  const auto done = core::update_settings_file(
      file, core::read_settings_strict,
      [&](std::optional<Json>& content) {
        if (!content) {
          if (must_exist) throw std::runtime_error("target file missing: " + file.string());
          content = Json::object();
        }
        if (!content->is_object()) throw std::runtime_error("target file is not a JSON object: " + file.string());
        const std::vector<std::string> steps = base::split(key_path, '.');
        Json* node = &*content;
        // Walks to the parent of the last key, creating objects on the way. For a.b.c, a and b
        // become objects if they are absent or hold another kind of value.
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
          Json& next = (*node)[steps[i]];
          if (!next.is_object()) next = Json::object();
          node = &next;
        }
        const Json* old = base::json_find(*node, steps.back());
        // Copied before the assignment below overwrites it; a key that was absent is recorded as
        // null.
        old_value = old ? *old : Json();
        (*node)[steps.back()] = command.value;
        return true;
      },
      core::kSettingsFileMode, /*backup=*/false);
  if (!done.written()) throw std::runtime_error(done.error.empty() ? "cannot write " + file.string() : done.error);

  Json audit = Json::object();
  audit["timestamp"] = base::fmt_iso_utc(base::now());
  audit["tenant_id"] = caller.tenant_id.empty() ? std::string("default") : caller.tenant_id;
  audit["role"] = caller.role;
  audit["channel"] = caller.channel;
  audit["intent"] = command.intent;
  audit["old_value"] = old_value;
  audit["new_value"] = command.value;
  audit["approved"] = caller.approved;
  audit["target_file"] = file.string();
  if (!files.audit.empty()) {
    std::error_code ec;
    fs::create_directories(files.audit.parent_path(), ec);
    // The settings are already stored at this point, so a throw here means the journal line
    // failed, not that the change was undone.
    if (!base::append_journal_text(files.audit, base::dump_line(audit) + "\n"))
      throw std::runtime_error("cannot append to " + files.audit.string());
  }
  return Json{{"ok", true}, {"audit", audit}};
}

}  // namespace pelmora::ops
