#include "core/runtime_rules.hpp"

#include <exception>
#include <mutex>
#include <string>

#include "base/bounded_json.hpp"
#include "base/file_memo.hpp"
#include "base/log.hpp"
#include "core/app_paths.hpp"

namespace pelmora::core {

namespace {
std::mutex g_runtime_rules_mu;
RuntimeRulesLoader g_runtime_rules_loader;

Json runtime_rules_from_file() {
  const auto read = read_runtime_rules_file();
  if (read->value && read->value->is_object()) return *read->value;
  if (read->fault != base::JsonFault::missing && read->fault != base::JsonFault::none)
    base::log_warning_once("[runtime_rules] stored rules unreadable, none apply: " + read->error);
  return Json::object();
}

// The risk check reads the rules on every evaluation; the file changes a few
// times a day.
base::DerivedFileMemo<base::BoundedJson> g_rules_files{4};
}  // namespace

std::shared_ptr<const base::BoundedJson> read_runtime_rules_file() {
  const std::filesystem::path path = runtime_rules_path();
  const base::JsonLimits limits;
  auto kept = g_rules_files.get(
      path,
      [&](const std::string& bytes) {
        base::BoundedJson r = base::parse_bounded_json(bytes, limits);
        if (!r.value) r.error = path.string() + ": " + r.error;
        return r;
      },
      limits.max_bytes);
  if (kept) return kept;
  // Missing, unreadable or too large: the reader's own answer says which.
  return std::make_shared<const base::BoundedJson>(base::read_bounded_json(path, limits));
}

std::filesystem::path runtime_rules_path() { return get_logs_dir() / "dozuza_runtime_rules.json"; }

Json load_runtime_rules(bool force_refresh) {
  RuntimeRulesLoader loader;
  {
    std::lock_guard lk(g_runtime_rules_mu);
    loader = g_runtime_rules_loader;
  }
  try {
    if (!loader) return runtime_rules_from_file();
    Json rules = loader(force_refresh);
    return rules.is_object() ? rules : Json::object();
  } catch (const std::exception& e) {
    // No rules is the documented failure answer: the risk manager then
    // judges without the briefing layer's adjustments.
    base::log_warning_once(std::string("[runtime_rules] loading failed, none apply: ") + e.what());
    return Json::object();
  }
}

RuntimeRulesLoader set_runtime_rules_loader(RuntimeRulesLoader loader) {
  std::lock_guard lk(g_runtime_rules_mu);
  auto prev = std::move(g_runtime_rules_loader);
  g_runtime_rules_loader = std::move(loader);
  return prev;
}

}  // namespace pelmora::core
