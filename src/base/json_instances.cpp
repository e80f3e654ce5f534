// The one place where the JSON type's members are compiled (see json.hpp).
#include "base/json.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<pelmora::Json>;
