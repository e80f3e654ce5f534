#include "evolution/briefing/briefing_files.hpp"

#include "base/bounded_json.hpp"
#include "core/app_paths.hpp"

namespace pelmora::evolution::briefing {

namespace {

Json read_brief_map(const std::filesystem::path& p) {
  auto read = base::read_bounded_json(p);
  if (!read.value || !read.value->is_object()) return Json::object();
  return *read.value;
}

}  // namespace

std::filesystem::path governance_brief_path(const std::string& kind) {
  return core::get_logs_dir() / (kind == "approval_chain" ? "dozuza_training_brief.json" : "dozuza_governance_brief.json");
}

Json load_governance_brief(const std::string& kind) { return read_brief_map(governance_brief_path(kind)); }

Json load_system_design_contract() {
  return read_brief_map(core::get_app_dir() / "data" / "project_state" / "system_design_contract.json");
}

}  // namespace pelmora::evolution::briefing
