#pragma once
// The pending-entry registry (`data/pending_entry_intents.json`) as the
// cycle hands it on: its entries (the stored entry maps, passed on whole),
// when it was last updated, and the keys it does not model, written back in
// the order it listed them.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::pipeline {

struct PendingEntryRegistry {
  Json entries = Json::array();
  std::optional<std::string> updated_at;  // a text; another value rides in `extra`
  Json extra = Json::object();            // keys not modelled
  std::vector<std::string> key_order;     // the map's key order when read

  // The record of a registry map, its values moved out of it (anything but
  // a map reads as an empty registry).
  static PendingEntryRegistry from_json(Json map);
  Json to_json() const &;
  Json to_json() &&;
};

}  // namespace pelmora::pipeline
