/*
 * Stands between outside chat requests and the shared command module. normalize_webhook() reduces
 * a channel's request to role, channel, tenant, text and approval, which are the inputs
 * apply_chat_command() takes; that function checks channel and role against the rules before
 * handing the command on. Both find their configuration through control_config_file() and read it
 * afresh on each call, so no state is kept here. Expected refusals come back as reasons, while
 * unusable configuration throws.
 */
#include "control/chat_tuning.hpp"

#include <iostream>
#include <optional>

#include "base/bounded_json.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/tenant_manager.hpp"
#include "ops/chat_command.hpp"

namespace pelmora::control {

namespace fs = std::filesystem;

namespace {

// The grants that allow an intent.
std::vector<std::string> grants_for(const std::string& intent) {
  // Holding one of the listed grants is enough. An intent not named here gets an empty list, so
  // apply_chat_command() denies it to every role; a new intent must be added here before it can be
  // used.
  if (intent == "SET_MAX_RISK_PER_TRADE" || intent == "SET_DAILY_LOSS_LIMIT" || intent == "EMERGENCY_STOP")
    return {"TUNE_HIGH", "STOP"};
  if (intent == "SET_MIN_CONFIDENCE" || intent == "SWITCH_DECISION_MODE") return {"TUNE_LOW"};
  return {};
}

// Valid JSON that is not an object, such as an array, is refused like a damaged file, so callers
// can look up keys at once.
Json read_object_file(const fs::path& path, const char* what) {
  auto parsed = base::read_bounded_json(path);
  if (!parsed.value || !parsed.value->is_object())
    throw ChatTuningError(std::string(what) + " " + path.string() + " is missing or damaged: " + parsed.error);
  return std::move(*parsed.value);
}

Json refused(const char* reason) { return Json{{"ok", false}, {"reason", reason}}; }

bool in_list(const Json& list, const Json& value) {
  // A list that is not an array contains nothing, so a malformed channel or grant list refuses
  // rather than allows.
  if (!list.is_array()) return false;
  for (const auto& v : list)
    if (v == value) return true;
  return false;
}

// The first value of the profile's paths that is present and not blank text.
const Json* first_present(const Json& paths, const Json& body, const std::map<std::string, std::string>& headers,
                          Json& header_holder) {
  // The result points into `body` or at `header_holder`, so both must outlive its use. Values such
  // as false or 0 count as present and end the search; only null and blank text fall through to
  // the next path.
  if (!paths.is_array()) return nullptr;
  for (const auto& p : paths) {
    if (!p.is_string()) continue;
    const std::string path = p.get<std::string>();
    const Json* found = nullptr;
    if (path.starts_with("header:")) {
      // Header names are matched exactly as the profile spells them. A missing header becomes
      // empty text, which the blank test below skips.
      auto it = headers.find(path.substr(7));
      header_holder = it == headers.end() ? std::string() : it->second;
      found = &header_holder;
    } else {
      const Json* node = &body;
      // The path "a.b" reads body["a"]["b"]. A step into something that is not an object ends the
      // walk with nothing found.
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
  // An error while looking counts as absent and leads to the installation's copy.
  if (fs::exists(root / rel, ec)) return root / rel;
  return core::code_root() / rel;
}

Json apply_chat_command(const fs::path& root, std::string_view role, std::string_view channel, std::string_view text,
                        bool approved, std::string_view tenant_id) {
  const auto paths = core::tenant_paths(root, tenant_id);
  // Loaded before the text is parsed, so unusable rules raise even for a sentence that is no
  // command.
  const Json rules = ops::load_chat_command_rules(control_config_file(root, "ops/chat_command_rules.json"));
  const auto command = ops::parse_command(text);
  if (!command) return refused("UNRECOGNIZED_COMMAND");
  if (!in_list(base::json_at(rules, "channels"), Json(std::string(channel)))) return refused("CHANNEL_NOT_ALLOWED");
  const Json role_grants = base::json_at(base::json_at(rules, "roles"), role);
  bool allowed = false;
  for (const auto& g : grants_for(command->intent)) allowed = allowed || in_list(role_grants, Json(g));
  if (!allowed) return refused("PERMISSION_DENIED");
  // `approved` is not tested here; it travels with the caller's details to the rule application.
  return ops::apply_command_rule(
      rules, *command, ops::ChatCaller{std::string(role), std::string(channel), std::string(tenant_id), approved},
      ops::chat_target_files(paths));
}

std::pair<bool, Json> normalize_webhook(const fs::path& root, std::string_view channel, const Json& body,
                                        const std::map<std::string, std::string>& headers) {
  const Json profiles = read_object_file(control_config_file(root, "config/webhook_profiles.json"), "webhook profiles");
  const Json& profile = base::json_at(profiles, channel);
  if (!profile.is_object()) return {false, Json{{"reason", "WEBHOOK_PROFILE_NOT_FOUND"}}};
  const Json& fields = base::json_at(profile, "field_paths");
  // One holder per field, because a header value found for one field would otherwise be
  // overwritten by the search for the next.
  Json h1, h2, h3;
  const Json* tenant = first_present(base::json_at(fields, "tenant_id"), body, headers, h1);
  const Json* text = first_present(base::json_at(fields, "text"), body, headers, h2);
  const Json* approved = first_present(base::json_at(fields, "approved"), body, headers, h3);
  Json text_value = text ? *text : Json(nullptr);
  if (text_value.is_string()) {
    // Some text fields carry a JSON object as a string: {"text": "stop"} inside the string yields
    // "stop". Only one level is unwrapped, and text that does not parse as an object with that key
    // stays as it is.
    auto inner = base::parse_bounded_json(text_value.get<std::string>());
    if (inner.value && inner.value->is_object() && inner.value->contains("text")) text_value = (*inner.value)["text"];
  }
  const std::string text_out = text_value.is_null() ? "" : base::trim(base::json_text(text_value));
  if (text_out.empty()) return {false, Json{{"reason", "WEBHOOK_TEXT_MISSING"}}};
  // Approval defaults to false and stays so for a missing value, an object or an array. The number
  // 1 and the word "Yes" approve; the word "ok" does not.
  bool approved_out = false;
  if (approved) {
    if (approved->is_boolean())
      approved_out = approved->get<bool>();
    else if (approved->is_number())
      approved_out = approved->get<double>() != 0.0;
    else if (approved->is_string())
      approved_out = truthy_word(approved->get<std::string>());
  }
  // The role comes from the profile alone, never from the request, and falls back to "viewer".
  const std::string role = base::json_text_or(profile, "default_role", "viewer");
  const std::string out_channel = base::json_text_or(profile, "default_channel", channel);
  return {true, Json{{"role", role},
                     {"channel", out_channel},
                     {"tenant_id", tenant ? base::trim(base::json_text(*tenant)) : std::string()},
                     {"text", text_out},
                     {"approved", approved_out}}};
}

}  // namespace pelmora::control
