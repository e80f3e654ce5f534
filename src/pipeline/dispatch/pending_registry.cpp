/*
 * Splits a registry map into typed fields and puts it back together, so a load and save keeps keys
 * this code knows nothing about. Reading notes each key in `key_order`; writing replays that order
 * and then adds whatever was set since.
 */
#include "pipeline/dispatch/pending_registry.hpp"

#include <algorithm>
#include <utility>

namespace pelmora::pipeline {

PendingEntryRegistry PendingEntryRegistry::from_json(Json map) {
  PendingEntryRegistry r;
  if (!map.is_object()) return r;
  for (auto it = map.begin(); it != map.end(); ++it) {
    r.key_order.push_back(it.key());
    // `entries` is taken whatever its type; a non-text `updated_at` falls through to `extra`.
    if (it.key() == "entries")
      r.entries = std::move(it.value());
    else if (it.key() == "updated_at" && it.value().is_string())
      r.updated_at = std::move(it.value().get_ref<std::string&>());
    else
      r.extra[it.key()] = std::move(it.value());
  }
  return r;
}

namespace {

// The registry's map: its keys in the order read, then what was set since.
template <class Registry>
Json pending_registry_map(Registry&& r) {
  // A const record is copied from, an expiring one is moved from, so each value may be passed only
  // once.
  auto pass = [](auto& value) -> decltype(auto) {
    if constexpr (std::is_const_v<std::remove_reference_t<Registry>>)
      return static_cast<const Json&>(value);
    else
      return std::move(value);
  };
  Json out = Json::object();
  bool entries_written = false, updated_written = false;
  auto put = [&](const std::string& key) {
    if (key == "entries") {
      if (!entries_written) out["entries"] = pass(r.entries);
      entries_written = true;
    } else if (key == "updated_at" && r.updated_at) {
      if (!updated_written) out["updated_at"] = *r.updated_at;
      updated_written = true;
    } else if (auto it = r.extra.find(key); it != r.extra.end() && !out.contains(key)) {
      out[key] = pass(*it);
    }
  };
  for (const std::string& key : r.key_order) put(key);
  // Keys already written are skipped: read as [version, entries], a record given an `updated_at`
  // writes version, entries, updated_at.
  put("entries");
  put("updated_at");
  for (auto it = r.extra.begin(); it != r.extra.end(); ++it) put(it.key());
  return out;
}

}  // namespace

Json PendingEntryRegistry::to_json() const& { return pending_registry_map(*this); }
Json PendingEntryRegistry::to_json() && { return pending_registry_map(std::move(*this)); }

}  // namespace pelmora::pipeline
