// The gate that decides whether a document rewritten every cycle has to
// reach its file: its content (stamps aside, marks masked) changed, its
// heartbeat passed, or its file is not the one it wrote.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/change_gate.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using pelmora::testing::ClockGuard;
using pelmora::testing::TempDir;

const ChangeRule kRule{.stamps = {"ts", "signal_id"},
                       .marks = {"price"},
                       .numbers_are_marks = false,
                       .counted = {},
                       .heartbeat_s = 60.0};

TEST(ChangeGate, ContentLeavesStampsOutAndMasksMarks) {
  struct Case {
    const char* name;
    Json a, b;
    bool same;
  } cases[] = {
      {"a stamp moved", Json{{"ts", 1}, {"action", "HOLD"}}, Json{{"ts", 2}, {"action", "HOLD"}}, true},
      {"a stamp deep down", Json{{"x", {{"signal_id", "s1"}}}}, Json{{"x", {{"signal_id", "s2"}}}}, true},
      {"a mark moved", Json{{"pos", Json::array({{{"price", 1.5}}})}}, Json{{"pos", Json::array({{{"price", 2.5}}})}},
       true},
      {"a mark's whole value is one mark", Json{{"price", Json::array({1, 2})}}, Json{{"price", Json::array({1})}},
       true},
      {"a word changed", Json{{"action", "HOLD"}}, Json{{"action", "OPEN"}}, false},
      {"a number changed", Json{{"volume", 0.1}}, Json{{"volume", 0.2}}, false},
      {"a key came", Json{{"a", 1}}, Json{{"a", 1}, {"b", 1}}, false},
      {"keys in another order", Json{{"a", 1}, {"b", 1}}, Json{{"b", 1}, {"a", 1}}, false},
      {"70 and 70.0, written apart", Json{{"volume", 70}}, Json{{"volume", 70.0}}, false},
      {"a quote inside a text is not two texts", Json{{"w", Json::array({"a\",\"b"})}},
       Json{{"w", Json::array({"a", "b"})}}, false},
      {"a text is not a number", Json{{"v", "1"}}, Json{{"v", 1}}, false},
      {"a flag, a null", Json{{"v", true}}, Json{{"v", nullptr}}, false},
  };
  // The gate's look without making the content tells the same, either way
  // round (a content that is the start of another is not the same).
  const auto same_both_ways = [](const Json& a, const Json& b, const ChangeRule& rule) {
    const bool made = content_of(a, rule) == content_of(b, rule);
    EXPECT_EQ(content_is({&a}, rule, content_of(b, rule)), made);
    EXPECT_EQ(content_is({&b}, rule, content_of(a, rule)), made);
    // The two documents walked side by side tell the same.
    EXPECT_EQ(same_content(a, b, rule), made);
    EXPECT_EQ(same_content(b, a, rule), made);
    return made;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_both_ways(c.a, c.b, kRule), c.same);
  }
  // Numbers as marks: every figure, also the digits written into a text, but
  // not a counted key's.
  ChangeRule market = kRule;
  market.numbers_are_marks = true;
  market.counted = {"ticket"};
  struct MarketCase {
    const char* name;
    Json a, b;
    bool same;
  } market_cases[] = {
      {"a confidence", Json{{"conf", 0.71}}, Json{{"conf", 0.72}}, true},
      {"figures in a text", Json{{"flags", {"adx=41", "eff=0.29"}}}, Json{{"flags", {"adx=38", "eff=0.31"}}}, true},
      {"a price in a reason", Json{{"r", "OPEN_BUY_2695.29_ema"}}, Json{{"r", "OPEN_BUY_2701.5_ema"}}, true},
      {"a figure with thousands", Json{{"r", "3 bars"}}, Json{{"r", "3,000 bars"}}, true},
      {"a point that ends a figure", Json{{"r", "at 2695. Then"}}, Json{{"r", "at 7. Then"}}, true},
      {"a point between words", Json{{"r", "a.b"}}, Json{{"r", "a.c"}}, false},
      {"a word in a text", Json{{"flags", {"adx=41", "vol_expanding"}}}, Json{{"flags", {"adx=41", "vol_falling"}}},
       false},
      {"a list grew", Json{{"flags", {"a"}}}, Json{{"flags", {"a", "b"}}}, false},
      {"an order's ticket", Json{{"report", {{"ticket", 100}}}}, Json{{"report", {{"ticket", 101}}}}, false},
      {"a flag", Json{{"open", false}}, Json{{"open", true}}, false},
  };
  for (const auto& c : market_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_both_ways(c.a, c.b, market), c.same);
  }
  EXPECT_EQ(digits_masked("adx=41 at 2695.29, 3 bars"), "adx=# at #, # bars");
  // Documents looked at as one: their contents joined by newlines; the same
  // two documents the other way round, or one of them alone, are another.
  const Json record{{"ts", 1}, {"events", {"a"}}};
  const Json doc{{"action", "HOLD"}, {"price", 2.0}};
  const std::string joined = joined_content_of({&record, &doc}, kRule);
  EXPECT_EQ(joined, content_of(record, kRule) + '\n' + content_of(doc, kRule));
  EXPECT_TRUE(content_is({&record, &doc}, kRule, joined));
  EXPECT_FALSE(content_is({&doc, &record}, kRule, joined));
  EXPECT_FALSE(content_is({&record}, kRule, joined));
  EXPECT_FALSE(content_is({&record, &doc, &doc}, kRule, joined));
  // The second document's content given as made: the same look.
  EXPECT_TRUE(content_is({&record}, kRule, content_of(doc, kRule), joined));
  EXPECT_FALSE(content_is({&record}, kRule, content_of(record, kRule), joined));
  EXPECT_FALSE(content_is({&doc}, kRule, content_of(record, kRule), joined));
}

// The look without making the content reads texts, keys and lists a span
// at a time: every kind of change is still seen, at any depth, and the
// content it is held against is the one content_of writes.
TEST(ChangeGate, EveryKindOfChangeIsSeenAtAnyDepth) {
  ChangeRule rule = kRule;
  rule.numbers_are_marks = true;
  rule.counted = {"ticket"};
  const Json base = Json::parse(R"({
    "ts": "2026-01-02T03:04:05Z", "action": "HOLD", "reason": "adx=41 at 2695.29",
    "quoted": "say \"no\" \\ here", "empty": "", "flag": false, "none": null,
    "route": {"family": "range", "signal_id": "s-1", "price": [1, 2],
              "instances": [{"id": "inst_1", "ticket": 7, "weights": [0.5, 0.25]},
                            {"id": "inst_2", "ticket": 8, "weights": []}]},
    "list": ["a", "b", "c"], "nested": [[["deep"]]]})");
  EXPECT_EQ(content_of(base, rule),
            R"({"action":"HOLD","reason":"adx=# at #","quoted":"say \"no\" \\ here","empty":"","flag":f,)"
            R"("none":n,"route":{"family":"range","price":#,"instances":[{"id":"inst_#","ticket":u7,)"
            R"("weights":[#,#,],},{"id":"inst_#","ticket":u8,"weights":[],},],},"list":["a","b","c",],)"
            R"("nested":[[["deep",],],],})");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool same;
  } cases[] = {
      {"nothing", [](Json&) {}, true},
      {"a stamp", [](Json& d) { d["ts"] = "2026-01-02T03:05:05Z"; }, true},
      {"a stamp deep down", [](Json& d) { d["route"]["signal_id"] = "s-2"; }, true},
      {"a mark", [](Json& d) { d["route"]["price"] = Json::array({3}); }, true},
      {"a figure", [](Json& d) { d["route"]["instances"][0]["weights"][1] = 0.75; }, true},
      {"figures in a text", [](Json& d) { d["reason"] = "adx=38 at 2701.5"; }, true},
      {"a word", [](Json& d) { d["action"] = "OPEN"; }, false},
      {"a word deep down", [](Json& d) { d["nested"][0][0][0] = "deeq"; }, false},
      {"a word's last letter", [](Json& d) { d["route"]["family"] = "rangf"; }, false},
      {"a word grew", [](Json& d) { d["list"][2] = "cc"; }, false},
      {"a word emptied", [](Json& d) { d["list"][0] = ""; }, false},
      {"an empty text filled", [](Json& d) { d["empty"] = "x"; }, false},
      {"an escaped text", [](Json& d) { d["quoted"] = "say \"no\" \\ hers"; }, false},
      {"a quote unescaped", [](Json& d) { d["quoted"] = "say \\no\" \\ here"; }, false},
      {"a key renamed", [](Json& d) { d["route"]["instances"][1].erase("id"); d["route"]["instances"][1]["ix"] = "inst_2"; }, false},
      {"a key came", [](Json& d) { d["route"]["extra"] = 1; }, false},
      {"a key went", [](Json& d) { d.erase("none"); }, false},
      {"a stamp came", [](Json& d) { d["route"]["instances"][0]["ts"] = 1; }, true},
      {"a list grew", [](Json& d) { d["list"].push_back("d"); }, false},
      {"a list shrank", [](Json& d) { d["route"]["instances"].erase(1); }, false},
      {"a list of figures grew", [](Json& d) { d["route"]["instances"][1]["weights"].push_back(1); }, false},
      {"a ticket", [](Json& d) { d["route"]["instances"][1]["ticket"] = 9; }, false},
      {"a flag", [](Json& d) { d["flag"] = true; }, false},
      {"a null became a text", [](Json& d) { d["none"] = "n"; }, false},
      {"a text became a number", [](Json& d) { d["action"] = 1; }, false},
      {"a word became a figure inside a text", [](Json& d) { d["route"]["family"] = "range2"; }, false},
      {"a text became a list", [](Json& d) { d["list"][1] = Json::array({"b"}); }, false},
  };
  const std::string before = content_of(base, rule);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json after = base;
    c.change(after);
    EXPECT_EQ(content_of(after, rule) == before, c.same);
    EXPECT_EQ(content_is({&after}, rule, before), c.same);
    // Held against the content of the changed document, the first one is
    // told apart the same way.
    EXPECT_EQ(content_is({&base}, rule, content_of(after, rule)), c.same);
    // Walked side by side with the first one, either way round.
    EXPECT_EQ(same_content(base, after, rule), c.same);
    EXPECT_EQ(same_content(after, base, rule), c.same);
    // As one member of a larger document: the same, unless a stamp or a
    // mark on the way to it hides any change.
    const Json outer_before{{"ns", {{"key", base}}}}, outer_after{{"ns", {{"key", after}}}};
    EXPECT_EQ(same_member_content({"ns", "key"}, base, after, rule),
              content_of(outer_before, rule) == content_of(outer_after, rule));
    EXPECT_EQ(same_member_content({"ns", "key"}, base, after, rule), c.same);
    EXPECT_TRUE(same_member_content({"ns", "price"}, base, after, rule));
    EXPECT_TRUE(same_member_content({"ts", "key"}, base, after, rule));
    // With one top-level member set aside in both: as if neither had it; a
    // member of that name inside them still counts.
    for (const char* member : {"route", "none", "family", "absent"}) {
      SCOPED_TRACE(member);
      Json base_without = base, after_without = after;
      base_without.erase(member);
      after_without.erase(member);
      const bool same_without = content_of(base_without, rule) == content_of(after_without, rule);
      EXPECT_EQ(same_content_apart_from(base, after, rule, member), same_without);
      EXPECT_EQ(same_content_apart_from(after, base, rule, member), same_without);
    }
    EXPECT_EQ(same_content_apart_from(base, after, rule, "family"), c.same);
  }
  // A counted member's figures are content, elsewhere they are marks.
  EXPECT_FALSE(same_member_content({"report", "ticket"}, Json(7), Json(8), rule));
  EXPECT_TRUE(same_member_content({"report", "volume"}, Json(7), Json(8), rule));
  EXPECT_FALSE(same_member_content({"report", "ticket"}, Json(7), Json(7.0), rule));
}

// A text with nothing to escape or mask is compared in one piece: whichever
// character stands wherever in it, the text goes into the content escaped
// and (where figures are marks) masked just as digits_masked writes it.
TEST(ChangeGate, EveryCharacterAnywhereInATextIsEscapedOrMasked) {
  const auto escaped = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  ChangeRule figures = kRule;
  figures.numbers_are_marks = true;
  const std::string plain = "abcdefghijklmnopqrstu";  // 21: two runs of eight and a tail
  for (int byte = 1; byte < 256; ++byte) {
    for (std::size_t at = 0; at < plain.size(); ++at) {
      std::string text = plain;
      text[at] = static_cast<char>(byte);
      const Json doc{{"k", text}};
      for (const ChangeRule* rule : {&kRule, static_cast<const ChangeRule*>(&figures)}) {
        const std::string shown = rule->numbers_are_marks ? digits_masked(text) : text;
        const std::string expected = "{\"k\":\"" + escaped(shown) + "\",}";
        if (content_of(doc, *rule) != expected || !content_is({&doc}, *rule, expected) ||
            content_is({&doc}, *rule, "{\"k\":\"" + plain + "\",}") != (expected == "{\"k\":\"" + plain + "\",}"))
          ADD_FAILURE() << "byte " << byte << " at " << at << (rule->numbers_are_marks ? " (figures)" : "");
      }
    }
  }
}

TEST(ChangeGate, DueOnAChangeTheHeartbeatOrAnotherWritersFile) {
  TempDir tmp;
  ClockGuard clock;
  ChangeGate gate;
  const fs::path file = tmp / "view.json";
  const auto write = [&](const Json& doc) {
    ASSERT_TRUE(atomic_write_json(file, doc));
    gate.written(file);
  };
  using Due = ChangeGate::Due;
  const Json first{{"ts", 1}, {"action", "HOLD"}, {"price", 1.0}};
  EXPECT_EQ(gate.check(file, first, kRule), Due::content);  // nothing written yet
  write(first);
  clock.clock().advance(2);
  EXPECT_EQ(gate.check(file, Json{{"ts", 2}, {"action", "HOLD"}, {"price", 1.5}}, kRule), Due::no);
  EXPECT_EQ(gate.check(file, Json{{"ts", 2}, {"action", "OPEN"}, {"price", 1.5}}, kRule), Due::content);
  write(Json{{"ts", 2}, {"action", "OPEN"}, {"price", 1.5}});
  clock.clock().advance(59);
  EXPECT_EQ(gate.check(file, Json{{"ts", 3}, {"action", "OPEN"}, {"price", 1.7}}, kRule), Due::no);
  clock.clock().advance(1);
  EXPECT_EQ(gate.check(file, Json{{"ts", 4}, {"action", "OPEN"}, {"price", 1.7}}, kRule), Due::heartbeat);
  write(Json{{"ts", 4}, {"action", "OPEN"}, {"price", 1.7}});
  // Another writer replaced the file, or it went: ours goes back at once.
  ASSERT_TRUE(atomic_write_json(file, Json{{"other", true}}));
  EXPECT_EQ(gate.check(file, Json{{"ts", 5}, {"action", "OPEN"}, {"price", 1.7}}, kRule), Due::file);
  write(Json{{"ts", 5}, {"action", "OPEN"}, {"price", 1.7}});
  fs::remove(file);
  EXPECT_EQ(gate.check(file, Json{{"ts", 6}, {"action", "OPEN"}, {"price", 1.7}}, kRule), Due::file);
  // A journal's gate looks at the content and the heartbeat alone.
  EXPECT_EQ(gate.check(tmp / "journal", first, kRule, /*for_file=*/false), Due::content);
  gate.written(tmp / "journal");
  EXPECT_EQ(gate.check(tmp / "journal", first, kRule, /*for_file=*/false), Due::no);
  // A journal that records a file's document joins the content that file's
  // look made: a change the file's look saw is the journal's change too.
  const fs::path records = tmp / "records";
  const Json line{{"ts", 9}, {"events", {"a"}}};
  std::shared_ptr<const std::string> made;
  EXPECT_EQ(gate.check(file, first, kRule, /*for_file=*/true, made), Due::content);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, content_of(first, kRule));
  EXPECT_EQ(gate.check_joined(records, {&line}, *made, kRule, /*for_file=*/false), Due::content);
  gate.written(records);
  EXPECT_EQ(gate.check(file, Json{{"ts", 7}, {"action", "HOLD"}, {"price", 9.0}}, kRule, true, made), Due::content);
  EXPECT_EQ(gate.check_joined(records, {&line}, *made, kRule, /*for_file=*/false), Due::no);
  // (The file is gone, so its look is due all the same; what it made is
  // the content last written there.)
  EXPECT_EQ(gate.check(file, Json{{"ts", 7}, {"action", "OPEN"}, {"price", 9.0}}, kRule, true, made), Due::file);
  EXPECT_EQ(gate.check_joined(records, {&line}, *made, kRule, /*for_file=*/false), Due::content);
}

}  // namespace PELMORA_UNITY_ID
