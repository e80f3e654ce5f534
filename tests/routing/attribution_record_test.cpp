#include "routing/attribution_record.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

// A stored or hand-made attribution: unknown keys between modelled ones, ids
// and counts in other forms than the engine writes, a word outside the
// vocabulary, whole and fractional numbers.
Json odd_attribution() {
  return Json::parse(R"({"plugin_tag": {"a": 1}, "action": "OPEN_MARKET", "side": "BUY",
      "volume_lots": 1, "instance_id": 42, "decision_id": "d-1", "writer_owner": "ea",
      "transition_count": 2.5, "regime_confidence": 0.35, "contributors": [{"x": 1}],
      "attributed_strategy_id": null, "tail": "last"})");
}

TEST(AttributionRecord, AMapComesBackAsItWasWritten) {
  const Json in = odd_attribution();
  const SignalAttribution record = SignalAttribution::from_json(in);
  EXPECT_EQ(base::dump_line(record.to_json()), base::dump_line(in));
  // Typed where the value has the field's form; the rest rides along.
  EXPECT_EQ(record.decision_id, "d-1");
  EXPECT_DOUBLE_EQ(record.regime_confidence, 0.35);
  EXPECT_EQ(record.instance_id, "");  // 42 is not an id text: kept as written, the field unset
  EXPECT_TRUE(record.has("instance_id"));
  EXPECT_EQ(record.value_of("instance_id"), Json(42));
  EXPECT_EQ(record.action, "OPEN_MARKET");
  EXPECT_FALSE(record.action_value());  // not a word of the vocabulary
  EXPECT_EQ(record.side_value(), Side::buy);
  EXPECT_FALSE(record.has("falling_knife"));
  EXPECT_FALSE(record.value_of("falling_knife"));
  EXPECT_TRUE(SignalAttribution::from_json(Json::array()).to_json().empty());
}

TEST(AttributionRecord, SetKeepsEachKeyInItsPlace) {
  SignalAttribution record = SignalAttribution::from_json(odd_attribution());
  record.set("volume_lots", 0.02);                           // a modelled field, in place
  record.set("instance_id", "i-1");                          // the id becomes a text: the field takes the key's place
  record.set("decision_id", 7);                              // leaves its field's form: stays in place
  record.set("writer_owner", "engine");                      // an unknown key, in place
  record.set("falling_knife", Json{{"risk_level", "LOW"}});  // new: last
  record.set("late", true);                                  // new and unknown: last
  EXPECT_EQ(record.instance_id, "i-1");
  EXPECT_EQ(record.decision_id, "");  // the field no longer speaks for the key
  EXPECT_EQ(record.value_of("decision_id"), Json(7));
  const Json expected = Json::parse(R"({"plugin_tag": {"a": 1}, "action": "OPEN_MARKET", "side": "BUY",
      "volume_lots": 0.02, "instance_id": "i-1", "decision_id": 7, "writer_owner": "engine",
      "transition_count": 2.5, "regime_confidence": 0.35, "contributors": [{"x": 1}],
      "attributed_strategy_id": null, "tail": "last", "falling_knife": {"risk_level": "LOW"}, "late": true})");
  EXPECT_EQ(base::dump_line(record.to_json()), base::dump_line(expected));

  // Written onto a report: its own keys keep their place, the skipped one its value.
  Json report = Json::parse(R"({"signal_id": "s-1", "status": "FILLED", "side": "SELL"})");
  SignalAttribution small = SignalAttribution::from_json(Json::parse(R"({"side": "BUY", "signal_id": "", "x": 1})"));
  small.write_into(report, "signal_id");
  EXPECT_EQ(base::dump_line(report), R"({"signal_id": "s-1", "status": "FILLED", "side": "BUY", "x": 1})");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
