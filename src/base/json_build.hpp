#pragma once
// Building JSON maps in bulk, for records made in great numbers every cycle
// (the bars of a snapshot): members appended in the order they are to be
// written, without the map's own search for an earlier member of the same
// name (its insertion compares every key already there).

#include <string>
#include <utility>

#include "base/json.hpp"

namespace pelmora::base {

// Appends `key` to the map `obj` without looking for it first. `obj` must be
// a map that does not hold `key` (keys known to be distinct).
inline void json_append_new_member(Json& obj, std::string key, Json value) {
  static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>()).emplace_back(std::move(key),
                                                                                        std::move(value));
}

}  // namespace pelmora::base
