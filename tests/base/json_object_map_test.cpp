/*
 * Checks that a Json map keeps its members in the order they were added, whichever way it is
 * built, and that erasing, lookup, comparison, copying, moving and growth respect this. Many
 * checks compare dump() with a literal text, since that shows order and values at once. The tests
 * share no state beyond two small helpers, one that parses text and one that lists keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;

Json parsed(const char* text) { return Json::parse(text); }

// The keys of a map in the order they stand.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  // The loop uses iterators because the key is read from the iterator; a plain range-for would
  // yield the values alone.
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(JsonMapOrder, MembersStayInTheOrderTheyCameAndARepeatedKeyKeepsItsPlace) {
  struct Case {
    const char* name;
    Json built;
    const char* written;
  };
  Json assigned = Json::object();
  assigned["zeta"] = 1;
  assigned["alpha"] = 2;
  assigned["mid"] = 3;
  assigned["alpha"] = 4;  // the value changes, the place stays

  Json emplaced = Json::object();
  emplaced.emplace("b", 1);
  emplaced.emplace("a", 2);
  // emplace returns the member's place and whether it was added. "b" is there already, so the
  // place is the old one and the value stays 1, as the table below confirms.
  const auto [at, fresh] = emplaced.emplace("b", 9);  // the member there wins
  EXPECT_FALSE(fresh);
  EXPECT_EQ(at.key(), "b");

  Json merged = parsed(R"({"x":1,"y":2})");
  const Json more = parsed(R"({"y":20,"w":30})");
  // "y" stays 2 and "w" is added at the end.
  merged.insert(more.begin(), more.end());  // keys there keep their values

  Json updated = parsed(R"({"x":1,"y":2})");
  // "y" becomes 20 in its old place and "w" is added at the end.
  updated.update(more);  // keys there take the new values

  // Repeated keys differ by route. The initialiser list keeps the first value ("b" stays 1), while
  // parsing keeps the last ("a" ends as 3). In both, the key stands where it first appeared.
  const Case cases[] = {
      {"operator[]", assigned, R"({"zeta":1,"alpha":4,"mid":3})"},
      {"emplace", emplaced, R"({"b":1,"a":2})"},
      {"initialiser list", Json{{"b", 1}, {"a", 2}, {"b", 3}}, R"({"b":1,"a":2})"},
      {"parsed text", parsed(R"({"q":1,"p":{"d":1,"c":2},"o":[]})"), R"({"q":1,"p":{"d":1,"c":2},"o":[]})"},
      {"parsed repeated key", parsed(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})"},
      {"nested repeated key", parsed(R"({"m":{"k":1,"j":2,"k":{"z":0}}})"), R"({"m":{"k":{"z":0},"j":2}})"},
      {"insert of a range", merged, R"({"x":1,"y":2,"w":30})"},
      {"update", updated, R"({"x":1,"y":20,"w":30})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built.dump(), c.written) << c.name;
}

TEST(JsonMapOrder, ErasingKeepsTheOrderOfTheMembersLeft) {
  const Json start = parsed(R"({"a":1,"b":2,"c":3,"d":4,"e":5})");
  Json by_key = start;
  // Erasing by key returns how many members went: 1 when found, 0 when absent, with no error.
  EXPECT_EQ(by_key.erase("b"), 1u);
  EXPECT_EQ(by_key.erase("absent"), 0u);
  EXPECT_EQ(by_key.erase(std::string_view("d")), 1u);
  EXPECT_EQ(by_key.dump(), R"({"a":1,"c":3,"e":5})");

  Json by_place = start;
  // Erasing at an iterator returns the one after it, here "d", so a loop can go on from there.
  auto next = by_place.erase(by_place.find("c"));
  EXPECT_EQ(next.key(), "d");
  EXPECT_EQ(by_place.dump(), R"({"a":1,"b":2,"d":4,"e":5})");

  Json by_range = start;
  // The range is half open: "b", "c" and "d" go, and "e", where it ends, stays.
  by_range.erase(std::next(by_range.begin()), by_range.find("e"));
  EXPECT_EQ(by_range.dump(), R"({"a":1,"e":5})");

  // Keys added after an erase go to the end.
  by_key["b"] = 7;
  EXPECT_EQ(keys_of(by_key), (std::vector<std::string>{"a", "c", "e", "b"}));
}

TEST(JsonMapOrder, LookupsFindMembersByAnyFormOfTheirKey) {
  Json map = parsed(R"({"alpha":1,"beta":{"x":true}})");
  // The const reference selects the read-only lookups, which cannot add a missing member as
  // map["gamma"] would.
  const Json& read = map;
  const std::string beta = "beta";
  EXPECT_EQ(read.at("alpha"), 1);
  EXPECT_EQ(read.at(std::string_view("beta")).at("x"), true);
  EXPECT_EQ(read.count(beta), 1u);
  EXPECT_EQ(read.count("gamma"), 0u);
  EXPECT_TRUE(read.contains(std::string_view("alpha")));
  EXPECT_FALSE(read.contains("alph"));
  EXPECT_EQ(read.find("gamma"), read.end());
  EXPECT_EQ(read.value("alpha", 0), 1);
  EXPECT_EQ(read.value("gamma", 5), 5);
  EXPECT_THROW(read.at("gamma"), Json::out_of_range);
  EXPECT_EQ(read[Json::json_pointer("/beta/x")], true);
  // Writing through a pointer to an absent member creates it, at the end of the inner map.
  map[Json::json_pointer("/beta/y")] = 2;
  EXPECT_EQ(map.dump(), R"({"alpha":1,"beta":{"x":true,"y":2}})");

  // Keys that share a length, a prefix, or are empty or hold a zero byte are
  // told apart by every form of probe.
  Json near = Json::object();
  near["ab"] = 1;
  near["ba"] = 2;
  near["a"] = 3;
  near[""] = 4;
  near["abc"] = 5;
  // The length 3 is needed: without it the literal would end at the zero byte, and the key would
  // be "a", overwriting the 3 stored above.
  near[std::string("a\0b", 3)] = 6;
  const Json& near_read = near;
  const struct {
    std::string key;
    int want;  // 0: absent
  } probes[] = {{"ab", 1}, {"ba", 2}, {"a", 3}, {"", 4}, {"abc", 5}, {std::string("a\0b", 3), 6},
                {"b", 0},  {"abcd", 0}, {"aa", 0}, {std::string("a\0c", 3), 0}};
  for (const auto& p : probes) {
    const auto by_string = near_read.find(p.key);
    const auto by_view = near_read.find(std::string_view(p.key));
    ASSERT_EQ(by_string, by_view) << p.key;
    // An absent key must be dealt with first, because the end iterator may not be dereferenced
    // below.
    if (p.want == 0) {
      EXPECT_EQ(by_string, near_read.end()) << p.key;
      continue;
    }
    ASSERT_NE(by_string, near_read.end()) << p.key;
    EXPECT_EQ(*by_string, p.want) << p.key;
    EXPECT_EQ(by_string.key(), p.key);
  }
  EXPECT_EQ(near_read.value("ba", 0), 2);
  EXPECT_EQ(near_read.value("", 0), 4);
  EXPECT_FALSE(near_read.contains("b"));
}

TEST(JsonMapOrder, MapsCompareMemberByMemberInTheirOrder) {
  struct Case {
    const char* left;
    const char* right;
    bool equal;
    bool less;
  };
  // The first difference decides. In the second row the keys "a" and "b" are compared before the
  // values matter, so the left map is less. When one map is the beginning of the other, the
  // shorter is less. 70 and 70.0 count as equal although one is an integer.
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})", true, false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false, true},  // the same members in another order differ
      {R"({"b":2,"a":1})", R"({"a":1,"b":2})", false, false},
      {R"({"a":1})", R"({"a":2})", false, true},
      {R"({"a":1})", R"({"a":1,"b":0})", false, true},
      {R"({"a":1,"b":0})", R"({"a":1})", false, false},
      {R"({"a":70})", R"({"a":70.0})", true, false},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", false, true},
      {R"({})", R"({"a":null})", false, true},
  };
  for (const auto& c : cases) {
    const Json left = parsed(c.left);
    const Json right = parsed(c.right);
    EXPECT_EQ(left == right, c.equal) << c.left << " == " << c.right;
    EXPECT_EQ(left != right, !c.equal) << c.left << " != " << c.right;
    EXPECT_EQ(left < right, c.less) << c.left << " < " << c.right;
  }
}

TEST(JsonMapOrder, CopiesAreApartAndAMoveHandsTheMembersOver) {
  Json original = parsed(R"({"a":[1,2],"b":{"c":"d"}})");
  Json copy = original;
  // The change is made inside a nested map, so a copy that shared its inner values would show it
  // in the original too.
  copy["b"]["c"] = "changed";
  copy["e"] = 1;
  EXPECT_EQ(original.dump(), R"({"a":[1,2],"b":{"c":"d"}})");
  EXPECT_EQ(copy.dump(), R"({"a":[1,2],"b":{"c":"changed"},"e":1})");

  // The address is taken before the move. Finding the same array object at that address afterwards
  // proves that it was handed over.
  const Json::array_t* items = &original["a"].get_ref<const Json::array_t&>();
  Json moved = std::move(original);
  EXPECT_EQ(&moved["a"].get_ref<const Json::array_t&>(), items);  // nothing was copied
  EXPECT_EQ(moved.dump(), R"({"a":[1,2],"b":{"c":"d"}})");
}

// A growing map moves the members it holds into its new room: the text of a
// member keeps its buffer across every growth (a map that copied its members
// on growth would hand each a new buffer).
TEST(JsonMapOrder, GrowingAMapMovesItsMembersInsteadOfCopyingThem) {
  // This is far longer than a std::string stores inside itself, so data() points to a separate
  // buffer whose address can be followed.
  const std::string long_text(4096, 'x');
  Json map = Json::object();
  map["first"] = long_text;
  map["nested"] = Json::object({{"inner", long_text}});
  std::size_t growths = 0;
  for (int i = 0; i < 200; ++i) {
    // The addresses and the capacity are taken anew in each round, just before the one insertion
    // that may make the map grow.
    const char* first = map["first"].get_ref<const std::string&>().data();
    const char* inner = map["nested"]["inner"].get_ref<const std::string&>().data();
    const auto room = map.get_ref<const Json::object_t&>().capacity();
    map["k" + std::to_string(i)] = i;
    // A changed capacity is the sign that the members went into new room.
    if (map.get_ref<const Json::object_t&>().capacity() != room) ++growths;
    ASSERT_EQ(map["first"].get_ref<const std::string&>().data(), first) << "after member " << i;
    ASSERT_EQ(map["nested"]["inner"].get_ref<const std::string&>().data(), inner) << "after member " << i;
  }
  // Without several growths the address checks above would prove nothing.
  EXPECT_GT(growths, 3u);
  // The 200 numbered members plus "first" and "nested".
  EXPECT_EQ(map.size(), 202u);
  EXPECT_EQ(map["first"], long_text);
}

}  // namespace PELMORA_UNITY_ID
