#include "control/chat_tuning.hpp"

#include <boost/regex.hpp>
#include <iostream>
#include <optional>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/tenant_manager.hpp"

namespace pelmora::control {

namespace fs = std::filesystem;

namespace {

struct Intent {
  std::string name;
  Json value;
};

struct Pattern {
  const char* intent;
  const char* regex;
  bool numeric;
};

// Searched in this order; the first that matches wins.
const Pattern kPatterns[] = {
    {"SET_MAX_RISK_PER_TRADE", "单笔风险.*?([0-9]+(?:\\.[0-9]+)?)%", true},
    {"SET_DAILY_LOSS_LIMIT", "日亏损.*?([0-9]+(?:\\.[0-9]+)?)%", true},
    {"SET_MIN_CONFIDENCE", "最小置信度.*?([0-9]+(?:\\.[0-9]+)?)", true},
    {"SWITCH_DECISION_MODE", "切换.*?(legacy_only|ai_filter|hybrid|ai_primary)", false},
};
constexpr const char* kEmergencyStop = "EMERGENCY_STOP";

std::optional<Intent> parse_chat_text(const std::string& text) {
  for (const auto& p : kPatterns) {
    static thread_local std::map<const char*, boost::regex> compiled;
    auto it = compiled.find(p.regex);
    if (it == compiled.end()) it = compiled.emplace(p.regex, boost::regex(p.regex, boost::regex::perl)).first;
    boost::smatch m;
    if (boost::regex_search(text, m, it->second, boost::match_default | boost::match_not_dot_newline)) {
      const std::string captured = m[1].str();
      if (p.numeric) return Intent{p.intent, base::number_from_text(captured).value_or(0.0)};
      return Intent{p.intent, captured};
    }
  }
  if (text.find("紧急停止") != std::string::npos || text.find("紧急停机") != std::string::npos)
    return Intent{kEmergencyStop, true};
  return std::nullopt;
}

// The grants that allow an intent.
std::vector<std::string> grants_for(const std::string& intent) {
  if (intent == "SET_MAX_RISK_PER_TRADE" || intent == "SET_DAILY_LOSS_LIMIT" || intent == kEmergencyStop)
    return {"TUNE_HIGH", "STOP"};
  if (intent == "SET_MIN_CONFIDENCE" || intent == "SWITCH_DECISION_MODE") return {"TUNE_LOW"};
  return {};
}

Json read_object_file(const fs::path& path, const char* what) {
  auto parsed = base::read_bounded_json(path);
  if (!parsed.value || !parsed.value->is_object())
    throw ChatTuningError(std::string(what) + " " + path.string() + " is missing or damaged: " + parsed.error);
  return std::move(*parsed.value);
}

Json refused(const char* reason) { return Json{{"ok", false}, {"reason", reason}}; }

bool in_list(const Json& list, const Json& value) {
  if (!list.is_array()) return false;
  for (const auto& v : list)
    if (v == value) return true;
  return false;
}

std::string replace_all(std::string s, const std::string& what) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, what.size());
  return s;
}

// Sets `value` at the dotted path, creating (or replacing) the maps on the
// way; returns the old value (null when there was none).
Json patch_path(Json& doc, const std::string& key_path, const Json& value) {
  const auto keys = base::split(key_path, '.');
  Json* node = &doc;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    Json& next = (*node)[keys[i]];
    if (!next.is_object()) next = Json::object();
    node = &next;
  }
  const std::string& last = keys.back();
  Json old = node->contains(last) ? (*node)[last] : Json(nullptr);
  (*node)[last] = value;
  return old;
}

// The first value of the profile's paths that is present and not blank text.
const Json* first_present(const Json& paths, const Json& body, const std::map<std::string, std::string>& headers,
                          Json& header_holder) {
  if (!paths.is_array()) return nullptr;
  for (const auto& p : paths) {
    if (!p.is_string()) continue;
    const std::string path = p.get<std::string>();
    const Json* found = nullptr;
    if (path.starts_with("header:")) {
      auto it = headers.find(path.substr(7));
      header_holder = it == headers.end() ? std::string() : it->second;
      found = &header_holder;
    } else {
      const Json* node = &body;
      for (const auto& key : base::split(path, '.')) {
        node = node->is_object() ? base::json_find(*node, key) : nullptr;
        if (!node) break;
      }
      found = node;
    }
    if (!found || found->is_null()) continue;
    if (found->is_string() && base::trim(found->get<std::string>()).empty()) continue;
    return found;
  }
  return nullptr;
}

}  // namespace

bool truthy_word(std::string_view text) {
  const std::string t = base::to_lower(base::trim(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

fs::path control_config_file(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  if (fs::exists(root / rel, ec)) return root / rel;
  return core::code_root() / rel;
}

Json apply_chat_command(const fs::path& root, std::string_view role, std::string_view channel, std::string_view text,
                        bool approved, std::string_view tenant_id) {
  const auto paths = core::tenant_paths(root, tenant_id);
  const Json rules = read_object_file(control_config_file(root, "ops/chat_command_rules.json"), "chat-command rules");
  const auto intent = parse_chat_text(std::string(text));
  if (!intent) return refused("UNRECOGNIZED_COMMAND");
  if (!in_list(base::json_at(rules, "channels"), Json(std::string(channel)))) return refused("CHANNEL_NOT_ALLOWED");
  const Json role_grants = base::json_at(base::json_at(rules, "roles"), role);
  bool allowed = false;
  for (const auto& g : grants_for(intent->name)) allowed = allowed || in_list(role_grants, Json(g));
  if (!allowed) return refused("PERMISSION_DENIED");
  const Json* rule = nullptr;
  const Json& commands = base::json_at(rules, "commands");
  if (commands.is_array()) {
    for (const auto& c : commands) {
      if (c.is_object() && base::json_text(base::json_at(c, "intent")) == intent->name) {
        rule = &c;
        break;
      }
    }
  }
  if (!rule) return refused("RULE_NOT_FOUND");
  if (base::json_truthy(base::json_at(*rule, "requires_approval")) && !approved) return refused("APPROVAL_REQUIRED");
  if (const Json* range = base::json_find_set(*rule, "allowed_range")) {
    const auto value = base::json_to_number(intent->value, /*booleans=*/true);
    if (!range->is_array() || range->size() != 2 || !value || intent->value.is_string())
      throw ChatTuningError("allowed_range of " + intent->name + " cannot be checked");
    const auto low = base::json_to_number((*range)[0], false);
    const auto high = base::json_to_number((*range)[1], false);
    if (!low || !high) throw ChatTuningError("allowed_range of " + intent->name + " is not two numbers");
    if (!(*low <= *value && *value <= *high)) return refused("VALUE_OUT_OF_RANGE");
  }
  if (const Json* values = base::json_find_set(*rule, "allowed_values")) {
    if (!in_list(*values, intent->value)) return refused("VALUE_NOT_ALLOWED");
  }
  const Json* target = base::json_find_set(*rule, "target_path");
  if (!target || !target->is_string() || target->get<std::string>().empty())
    throw ChatTuningError("the rule of " + intent->name + " has no target_path");
  const std::string target_path = target->get<std::string>();

  std::string file_key = "runtime";
  std::string key_path;
  if (target_path.starts_with("risk_governor_rules.")) {
    file_key = "risk";
    key_path = replace_all(target_path, "risk_governor_rules.");
  } else if (target_path.starts_with("release_gates.")) {
    file_key = "release";
    key_path = replace_all(target_path, "release_gates.");
  } else {
    key_path = replace_all(target_path, "runtime.");
  }
  const fs::path file = paths.at(file_key);
  Json old_value;
  if (file_key == "runtime") {
    std::error_code ec;
    if (fs::exists(file, ec)) (void)read_object_file(file, "runtime state");  // a damaged file is an error here
    const auto update = core::update_runtime_state(root, tenant_id, [&](Json& state, bool) {
      old_value = patch_path(state, key_path, intent->value);
      return true;
    });
    if (!update.saved) throw ChatTuningError("runtime state " + file.string() + " could not be written");
  } else {
    Json doc = read_object_file(file, "settings file");
    old_value = patch_path(doc, key_path, intent->value);
    if (!base::atomic_write_text(file, base::dump_pretty(doc)))
      throw ChatTuningError("settings file " + file.string() + " could not be written");
  }
  Json audit{{"timestamp", base::fmt_iso_utc(base::now())},
             {"tenant_id", tenant_id.empty() ? std::string("default") : std::string(tenant_id)},
             {"role", std::string(role)},
             {"channel", std::string(channel)},
             {"intent", intent->name},
             {"old_value", old_value},
             {"new_value", intent->value},
             {"approved", approved},
             {"target_file", file.string()}};
  const fs::path audit_path = paths.at("audit");
  fs::create_directories(audit_path.parent_path());
  base::append_ndjson(audit_path, audit);
  return Json{{"ok", true}, {"audit", audit}};
}

std::pair<bool, Json> normalize_webhook(const fs::path& root, std::string_view channel, const Json& body,
                                        const std::map<std::string, std::string>& headers) {
  const Json profiles = read_object_file(control_config_file(root, "config/webhook_profiles.json"), "webhook profiles");
  const Json& profile = base::json_at(profiles, channel);
  if (!profile.is_object()) return {false, Json{{"reason", "WEBHOOK_PROFILE_NOT_FOUND"}}};
  const Json& fields = base::json_at(profile, "field_paths");
  Json h1, h2, h3;
  const Json* tenant = first_present(base::json_at(fields, "tenant_id"), body, headers, h1);
  const Json* text = first_present(base::json_at(fields, "text"), body, headers, h2);
  const Json* approved = first_present(base::json_at(fields, "approved"), body, headers, h3);
  Json text_value = text ? *text : Json(nullptr);
  if (text_value.is_string()) {
    auto inner = base::parse_bounded_json(text_value.get<std::string>());
    if (inner.value && inner.value->is_object() && inner.value->contains("text")) text_value = (*inner.value)["text"];
  }
  const std::string text_out = text_value.is_null() ? "" : base::trim(base::json_text(text_value));
  if (text_out.empty()) return {false, Json{{"reason", "WEBHOOK_TEXT_MISSING"}}};
  bool approved_out = false;
  if (approved) {
    if (approved->is_boolean())
      approved_out = approved->get<bool>();
    else if (approved->is_number())
      approved_out = approved->get<double>() != 0.0;
    else if (approved->is_string())
      approved_out = truthy_word(approved->get<std::string>());
  }
  const std::string role = base::json_text_or(profile, "default_role", "viewer");
  const std::string out_channel = base::json_text_or(profile, "default_channel", channel);
  return {true, Json{{"role", role},
                     {"channel", out_channel},
                     {"tenant_id", tenant ? base::trim(base::json_text(*tenant)) : std::string()},
                     {"text", text_out},
                     {"approved", approved_out}}};
}

}  // namespace pelmora::control
