#pragma once
// The engine's JSON type, named once. Every file that speaks of the type
// names it `pelmora::Json` (this header, or base/json.hpp for the whole
// library); nothing else names the JSON library's value types.
//
// A map keeps its members in the order they were added, in one vector of
// (key, value) pairs searched one by one: records are small, and files we
// rewrite keep their layout. The pair's key is not const, so the pair moves
// without throwing and a growing vector moves its members instead of copying
// each one (a const key forces the copy). The library's iterators still hand
// the key out read-only; code that reaches the vector itself keeps the keys
// as they are.
//
// Behaviour on a key already present: `emplace`, `insert` and `operator[]`
// keep the member that is there (its place and its value); a parsed text
// with a repeated key therefore keeps the first place and the last value.

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The map lives in a namespace of its own that holds nothing else: a
// namespace of the JSON type's template arguments is searched for every
// unqualified call taking a JSON value (argument-dependent lookup), so it
// must add no functions to those calls.
namespace pelmora::json_storage {

// A key a map can be searched by: anything its stored key compares equal to
// (text, a view of text, a literal), never an iterator.
template <class Probe, class Key>
concept JsonMapProbe = requires(const Key& stored, const Probe& probe) {
  { stored == probe } -> std::convertible_to<bool>;
};

// The map type the JSON library stores objects in. The library passes an
// ordering and an allocator of const-key pairs; the ordering is never used
// (members stay in insertion order) and the pairs are our own.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class IgnoredAllocator = std::allocator<std::pair<const Key, T>>>
struct JsonObjectMap : std::vector<std::pair<Key, T>> {
  using Container = std::vector<std::pair<Key, T>>;
  using key_type = Key;
  using mapped_type = T;
  using value_type = typename Container::value_type;
  using size_type = typename Container::size_type;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using key_compare = std::equal_to<>;  // what the library asks lookups by

  JsonObjectMap() noexcept = default;
  template <class InputIt>
  JsonObjectMap(InputIt first, InputIt last) : Container(first, last) {}
  JsonObjectMap(std::initializer_list<value_type> init) : Container(init) {}

  template <JsonMapProbe<Key> K>
  iterator find(const K& key) {
    return this->begin() + (probe_index(key));
  }
  template <JsonMapProbe<Key> K>
  const_iterator find(const K& key) const {
    return this->begin() + (probe_index(key));
  }
  template <JsonMapProbe<Key> K>
  size_type count(const K& key) const {
    return find(key) == this->end() ? 0 : 1;
  }
  template <JsonMapProbe<Key> K>
  bool contains(const K& key) const {
    return find(key) != this->end();
  }

  // Appends (key, value) unless the key is there; the member with the key.
  template <JsonMapProbe<Key> K>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    if (auto it = find(key); it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), std::move(value));
    return {std::prev(this->end()), true};
  }
  template <JsonMapProbe<Key> K>
  std::pair<iterator, bool> emplace(K&& key, const T& value) {
    if (auto it = find(key); it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), value);
    return {std::prev(this->end()), true};
  }
  std::pair<iterator, bool> insert(value_type&& member) {
    if (auto it = find(member.first); it != this->end()) return {it, false};
    Container::push_back(std::move(member));
    return {std::prev(this->end()), true};
  }
  std::pair<iterator, bool> insert(const value_type& member) {
    if (auto it = find(member.first); it != this->end()) return {it, false};
    Container::push_back(member);
    return {std::prev(this->end()), true};
  }
  template <std::input_iterator InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) insert(*first);
  }

  template <JsonMapProbe<Key> K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <JsonMapProbe<Key> K>
  const T& operator[](const K& key) const {
    return at(key);
  }
  template <JsonMapProbe<Key> K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <JsonMapProbe<Key> K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  // Removing keeps the order of the members left.
  template <JsonMapProbe<Key> K>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    Container::erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return Container::erase(pos); }
  iterator erase(const_iterator pos) { return Container::erase(pos); }
  iterator erase(iterator first, iterator last) { return Container::erase(first, last); }
  iterator erase(const_iterator first, const_iterator last) { return Container::erase(first, last); }

 private:
  // Where the member with the key stands, the size when none has it. A key
  // given as text (a literal, a string, a view) is taken as a view once, so
  // each member is passed over on its length alone unless the lengths agree;
  // comparing a string with a bare literal would measure the literal and
  // compare bytes for every member.
  template <class K>
  typename Container::difference_type probe_index(const K& key) const {
    const auto first = this->begin();
    const auto end = this->end();
    auto it = first;
    if constexpr (std::is_convertible_v<const Key&, std::string_view> &&
                  std::is_convertible_v<const K&, std::string_view>) {
      const std::string_view wanted(key);
      for (; it != end; ++it)
        if (std::string_view(it->first) == wanted) break;
    } else {
      for (; it != end; ++it)
        if (it->first == key) break;
    }
    return it - first;
  }
};

}  // namespace pelmora::json_storage

namespace pelmora {
using Json = nlohmann::basic_json<json_storage::JsonObjectMap>;
}
