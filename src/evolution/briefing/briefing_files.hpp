#pragma once
// The briefing layer's stored briefs as other parts read them: the last
// governance brief of a kind (`logs/dozuza_training_brief.json` for the
// approval chain, `logs/dozuza_governance_brief.json` for any other kind) and
// the system design contract (`data/project_state/system_design_contract.json`
// of the application folder, read only). A missing, damaged or non-map file
// reads as an empty map.

#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::evolution::briefing {

std::filesystem::path governance_brief_path(const std::string& kind);
Json load_governance_brief(const std::string& kind);
Json load_system_design_contract();

}  // namespace pelmora::evolution::briefing
