// A record type of its own, spelled past the engine's JSON type.
#include <nlohmann/json.hpp>

using Record = nlohmann::ordered_json;
