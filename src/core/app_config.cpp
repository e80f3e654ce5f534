#include "core/app_config.hpp"

#include <stdexcept>

#include "core/app_paths.hpp"
#include "core/file_io.hpp"

namespace pelmora::core {

Json load_app_config() {
  auto j = read_json(get_app_config_path());
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

void save_app_config(const Json& data) {
  Json cur = load_app_config();
  for (auto it = data.begin(); it != data.end(); ++it) cur[it.key()] = it.value();
  if (!atomic_write_json(get_app_config_path(), cur))
    throw std::runtime_error("save_app_config failed for " + get_app_config_path().string());
}

}  // namespace pelmora::core
