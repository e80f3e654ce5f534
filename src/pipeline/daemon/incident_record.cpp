/*
 * Gives an incident its two outward forms: the id text used to look up auto-actions, and the
 * envelope's map.
 */
#include "pipeline/daemon/incident_record.hpp"

namespace pelmora::pipeline {

std::string Incident::detector_text() const { return base::json_text(detector_id); }

Json Incident::to_json() const {
  return Json{{"detector_id", detector_id},
              {"severity", severity},
              {"metric", metric},
              {"value", value},
              {"threshold", threshold}};
}

}  // namespace pelmora::pipeline
