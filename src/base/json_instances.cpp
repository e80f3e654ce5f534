// The one place where the JSON type's members are compiled (see json.hpp).
#include "base/json.hpp"

template class nlohmann::basic_json<pelmora::json_storage::JsonObjectMap>;
template class nlohmann::detail::serializer<pelmora::Json>;
