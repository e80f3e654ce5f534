#pragma once
// One incident of a cycle: a detector of the incident runbook that fired on
// the cycle's runtime metrics. The envelope lists them as
// {detector_id, severity, metric, value, threshold}.

#include <string>

#include "base/json.hpp"

namespace pelmora::pipeline {

struct Incident {
  Json detector_id = "";  // the detector's `id` as the runbook writes it; "" when it has none
  Json severity;          // as the runbook writes it; null when it has none
  std::string metric;
  double value = 0.0;      // the metric's value
  double threshold = 0.0;  // the detector's threshold (0 when it has none)

  // The id as text, the form the runbook's auto-actions name it in.
  std::string detector_text() const;
  Json to_json() const;
};

}  // namespace pelmora::pipeline
