#pragma once
// The system-message journal `logs/system_messages.ndjson` of the storage
// root: every part of the dashboard tells the user about guards, repairs,
// deployments and start failures through it.
//
// One record per line, keys in this order: timestamp (epoch seconds with
// fraction), kind ("system" when empty), title ("系统消息" when empty), desc,
// color ("primary" when empty), source ("system" when empty), metadata (an
// empty map when not given or not a map).

#include <string>

#include "base/json.hpp"

namespace pelmora::dashboard {

struct SystemMessage {
  std::string kind;
  std::string title;
  std::string desc;
  std::string color = "primary";
  std::string source = "system";
  Json metadata = Json::object();
};

// The record as written (defaults applied, stamped now).
Json system_message_record(const SystemMessage& message);

// Appends the record in one write. Recording never fails its caller: any
// error is dropped.
void record_system_message(const SystemMessage& message);

}  // namespace pelmora::dashboard
