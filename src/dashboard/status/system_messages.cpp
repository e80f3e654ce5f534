// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "dashboard/status/system_messages.hpp"

#include "base/clock.hpp"
#include "base/ndjson.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard {

namespace {

std::string or_default(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

}  // namespace

Json system_message_record(const SystemMessage& m) {
  Json r = Json::object();
  r["timestamp"] = base::now_epoch();
  r["kind"] = or_default(m.kind, "system");
  r["title"] = or_default(m.title, "系统消息");
  r["desc"] = m.desc;
  r["color"] = or_default(m.color, "primary");
  r["source"] = or_default(m.source, "system");
  r["metadata"] = m.metadata.is_object() ? m.metadata : Json::object();
  return r;
}

void record_system_message(const SystemMessage& message) {
  try {
    base::append_journal_text(runtime_folders().logs_dir / "system_messages.ndjson",
                              base::dump_line(system_message_record(message)) + "\n");
  } catch (...) {
    // Silent by design: recording a message never fails the caller.
  }
}

}  // namespace pelmora::dashboard
