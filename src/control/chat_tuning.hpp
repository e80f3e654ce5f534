#pragma once
// Chat tuning from outside: the channel and role checks in front of the
// shared chat command module (ops/chat_command: the sentence parser and the
// rule application with its audit line), and the normaliser of webhook
// requests, which turns a channel's request into role, channel, tenant, text
// and approval by the channel's profile (`config/webhook_profiles.json`).
//
// Rule and profile files are read from the control root (where an operator
// edits them), else from the installation's copy. A missing or damaged
// rules or profiles file, and the rule application's own errors, raise.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::control {

// A missing or damaged profiles file.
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
