#pragma once
// Building JSON maps in bulk, for records made in great numbers every cycle
// (the bars of a snapshot): members appended in the order they are to be
// written, without the map's own search for an earlier member of the same
// name (its insertion compares every key already there).

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::base {

// Appends `key` to the map `obj` without looking for it first. `obj` must be
// a map that does not hold `key` (keys known to be distinct).
inline void json_append_new_member(Json& obj, std::string key, Json value) {
  static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>()).emplace_back(std::move(key),
                                                                                        std::move(value));
}

// One bar as the snapshots and the bar feed hand it on: time, open, high,
// low, close, tick_volume, built key by key into room made for all six (a
// nested initialiser list copies every value twice; a growing map moves its
// keys again).
inline Json json_bar_record(long long time, double open, double high, double low, double close,
                            double tick_volume) {
  Json bar = Json::object();
  bar.get_ref<Json::object_t&>().reserve(6);
  json_append_new_member(bar, "time", Json(time));
  json_append_new_member(bar, "open", Json(open));
  json_append_new_member(bar, "high", Json(high));
  json_append_new_member(bar, "low", Json(low));
  json_append_new_member(bar, "close", Json(close));
  json_append_new_member(bar, "tick_volume", Json(tick_volume));
  return bar;
}

// A list of bar records by time: the rows as they came (every source writes
// its bars in time order), stably sorted only when they are not.
inline Json json_bars_by_time(std::vector<std::pair<long long, Json>>& rows) {
  const auto earlier = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(rows.begin(), rows.end(), earlier)) std::stable_sort(rows.begin(), rows.end(), earlier);
  Json out = Json::array();
  Json::array_t& list = out.get_ref<Json::array_t&>();
  list.reserve(rows.size());
  for (auto& r : rows) list.push_back(std::move(r.second));
  return out;
}

}  // namespace pelmora::base
