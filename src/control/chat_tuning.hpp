#pragma once
// Chat tuning: a short chat sentence changes one risk or decision setting of
// a tenant. The sentence is parsed into an intent and a value, tested against
// the chat-command rules (`ops/chat_command_rules.json`: channels, role
// grants, the target path of each intent with its range, allowed values and
// approval), written into the tenant's file by a dotted path and recorded in
// the tenant's audit trail. Webhook requests are first normalised by the
// channel's profile (`config/webhook_profiles.json`) into role, channel,
// tenant, text and approval.
//
// Rule and profile files are read from the control root (where an operator
// edits them), else from the installation's copy. A missing or damaged
// rules or profiles file, a damaged target file, a rule without
// `target_path` or a range check on a value that is not a number raises
// ChatTuningError. Settings files are replaced atomically; the runtime state
// through core's locked writer.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::control {

class ChatTuningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The installation file `rel` under the control root, else under the code root.
std::filesystem::path control_config_file(const std::filesystem::path& root, const std::string& rel);

// {ok true, audit} or {ok false, reason}; refused commands change no file.
Json apply_chat_command(const std::filesystem::path& root, std::string_view role, std::string_view channel,
                        std::string_view text, bool approved, std::string_view tenant_id = "");

// (true, {role, channel, tenant_id, text, approved}) or (false, {reason}).
std::pair<bool, Json> normalize_webhook(const std::filesystem::path& root, std::string_view channel, const Json& body,
                                        const std::map<std::string, std::string>& headers);

// "1", "on", "yes", "true" in any case.
bool truthy_word(std::string_view text);

// The `chat_tuning` tool: prints the result, exit 0 when ok, else 1.
int chat_tuning_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::control
