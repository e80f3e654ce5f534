#pragma once
// The dashboard's chat with its assistant: a tuning command, a few keywords,
// else a short answer from the DeepSeek chat model. A reply that announces a
// change is sent only when the change was made; otherwise the reply says
// that nothing changed and why, with `applied` false.

#include <optional>
#include <string>

#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

struct ChatCommand {
  std::string intent;  // SET_MAX_RISK_PER_TRADE, SET_DAILY_LOSS_LIMIT, ...
  std::string value;   // the number as printed ("3.0"), or the mode name
  double number = 0.0;
};
// The tuning command a chat text holds, if any (the first pattern that fits).
std::optional<ChatCommand> parse_chat_command(const std::string& text);

void mount_chat_routes(Router& router);

}  // namespace pelmora::dashboard
