/*
 * Pins the rules that turn loosely written regime and session values into a fixed vocabulary, and
 * the routing and audit records built on it. A label is normalised first and its family follows
 * from the result; a session label is reduced to a bucket, which sets the lowest ATR ratio at
 * which a range may be traded as one. The route family combines these with the subtype and the
 * loosening result, and the audit record gathers them all with defaults for whatever the payload
 * lacks. Inputs are mostly Json, so null, booleans and numbers go through the same paths as text.
 * Audit records are compared in written form, which makes number kinds count as well as values.
 */
#include "market/regime_vocabulary.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

// The input is Json so that one table can hold text, null, booleans and numbers; label is the
// normalised form and family the group that form belongs to.
struct LabelCase {
  Json input;
  std::string label;
  std::string family;
};

// Normalising trims, upper-cases and turns hyphens and spaces into underscores before the alias
// lookup: " weak-trend " becomes WEAK_TREND, and "Shock Repricing" becomes SHOCK_REPRICING, then
// VOLATILITY_SPIKE. Null, false, zero and blank text all read as UNKNOWN, while true and 12 are
// turned into text. A label with no alias, such as ASIA_NOISE, is kept rather than replaced by
// UNKNOWN, but its family is unknown.
TEST(RegimeVocabulary, NormalisesLabelsAndAssignsFamilies) {
  const std::vector<LabelCase> cases = {
      {" weak-trend ", "WEAK_TREND", "trend"},
      {"Shock Repricing", "VOLATILITY_SPIKE", "defensive"},
      {"range", "RANGING", "range"},
      {"", "UNKNOWN", "unknown"},
      {nullptr, "UNKNOWN", "unknown"},
      {false, "UNKNOWN", "unknown"},
      {0, "UNKNOWN", "unknown"},
      {0.0, "UNKNOWN", "unknown"},
      {"   ", "UNKNOWN", "unknown"},
      {"ASIA_NOISE", "ASIA_NOISE", "unknown"},
      {"neutral", "RANGING", "range"},
      {"trending", "WEAK_TREND", "trend"},
      {"normal trend", "WEAK_TREND", "trend"},
      {"breakout", "STRONG_TREND", "trend"},
      {"extreme-trend", "STRONG_TREND", "trend"},
      {"consolidation", "RANGING", "range"},
      {"wide range", "RANGING", "range"},
      {"sideways", "RANGING", "range"},
      {"low_volatility", "RANGING", "range"},
      {"uncertain", "TRANSITION", "defensive"},
      {"drifting", "TRANSITION", "defensive"},
      {"stealth_trend", "STEALTH_TREND", "trend"},
      {"EXTREME", "EXTREME", "defensive"},
      {"fake trend", "FAKE_TREND", "defensive"},
      {"UNKNOWN", "UNKNOWN", "unknown"},
      {true, "TRUE", "unknown"},
      {12, "12", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(normalize_regime_label(c.input), c.label);
    EXPECT_EQ(regime_family(c.input), c.family);
    // The three predicates must agree with the family, so at most one holds for a label; for the
    // unknown family all three are false.
    EXPECT_EQ(is_trend_regime(c.input), c.family == "trend");
    EXPECT_EQ(is_range_regime(c.input), c.family == "range");
    EXPECT_EQ(is_defensive_regime(c.input), c.family == "defensive");
  }
}

// A string literal, std::string and std::string_view must give the same answers as the Json form,
// including UNKNOWN for empty text.
TEST(RegimeVocabulary, TextOverloadsAgreeWithValueOverloads) {
  EXPECT_EQ(normalize_regime_label(" weak-trend "), "WEAK_TREND");
  EXPECT_EQ(normalize_regime_label(std::string("sideways")), "RANGING");
  EXPECT_EQ(normalize_regime_label(std::string_view("")), "UNKNOWN");
  EXPECT_TRUE(is_range_regime("NEUTRAL"));
  EXPECT_FALSE(is_trend_regime("UNKNOWN"));
  EXPECT_FALSE(is_range_regime("UNKNOWN"));
  EXPECT_FALSE(is_defensive_regime("UNKNOWN"));
}

// Walks the alias table itself, so a new alias is covered without a new row. Its label must come
// out unchanged and belong to a known family, otherwise the alias would lead to a label that
// cannot be routed.
TEST(RegimeVocabulary, EveryAliasMapsToACanonicalLabel) {
  for (const auto& [alias, label] : REGIME_ALIASES) {
    EXPECT_EQ(normalize_regime_label(alias), label);
    EXPECT_NE(regime_family(alias), "unknown") << alias;
  }
}

// The input is raw session text or null, and bucket is the reduced name that the ATR floors are
// looked up by.
struct SessionCase {
  Json input;
  std::string bucket;
};

// Overlap has to be tested before the single sessions: ASIA_LONDON_OVERLAP also starts with ASIA,
// and london_new_york_overlap with LONDON. ASIAN stays a name of its own and is not folded into
// ASIA. Names outside the known sessions, such as WEEKEND_CLOSED and ALL, pass through in upper
// case, while null and blank text become NORMAL.
TEST(RegimeVocabulary, ReducesSessionLabelsToBuckets) {
  const std::vector<SessionCase> cases = {
      {"asia", "ASIA"},
      {"ASIAN", "ASIAN"},
      {"ASIA_NOISE", "ASIA"},
      {"asia_defensive", "ASIA"},
      {"ASIA_LONDON_OVERLAP", "OVERLAP"},
      {"LONDON_NY_OVERLAP", "OVERLAP"},
      {"london_new_york_overlap", "OVERLAP"},
      {"NY", "NEW_YORK"},
      {"NY_CLOSE", "NEW_YORK"},
      {"new_york_pm", "NEW_YORK"},
      {"london_open", "LONDON"},
      {" London ", "LONDON"},
      {"WEEKEND_CLOSED", "WEEKEND_CLOSED"},
      {"all", "ALL"},
      {"", "NORMAL"},
      {"  ", "NORMAL"},
      {nullptr, "NORMAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(normalize_session_bucket(c.input), c.bucket);
    // The text overload is checked on the same rows; the null row has no text form, so it is
    // skipped here.
    if (c.input.is_string()) EXPECT_EQ(normalize_session_bucket(c.input.get<std::string>()), c.bucket);
  }
}

// One call to the router: regime, subtype and bucket are raw labels, an atr_ratio of zero or less
// means no reading, and loosening is the map form of a loosening result, or null when there is
// none.
struct RouteCase {
  Json regime;
  Json subtype;
  Json bucket;
  double atr_ratio;
  Json loosening;
  std::string route;
};

// The regime decides before the subtype does. FAKE_TREND is blocked and the other defensive labels
// are uncertain, even with a trend subtype; a trend regime routes to trend whatever its ATR ratio.
// A range has to pass its floor first and may then become range_loosening. Only a regime of
// unknown family looks to its subtype, and only a trend subtype helps: UNKNOWN with BREAKOUT is
// trend, UNKNOWN with RANGING stays uncertain.
TEST(RegimeVocabulary, ResolvesRouteFamilies) {
  // The direction is carried along but not needed: a map holding just loosening 1 also gives
  // range_loosening. The text "false", a missing key and a list all count as no.
  const Json yes = {{"loosening", true}, {"direction", "BULLISH"}};
  const std::vector<RouteCase> cases = {
      // The range floor per bucket: strictly below it is too quiet, 0 is no reading.
      {"RANGING", "", "OVERLAP", 0.0009, nullptr, "uncertain"},
      {"RANGING", "", "OVERLAP", 0.00095, nullptr, "range"},
      {"RANGING", "", "OVERLAP", 0.001, nullptr, "range"},
      {"RANGING", "", "OVERLAP", 0.0, nullptr, "range"},
      {"RANGING", "", "london_ny_overlap", 0.0009, nullptr, "uncertain"},
      {"RANGING", "", "ASIA", 0.0003, nullptr, "uncertain"},
      {"RANGING", "", "ASIA_NOISE", 0.0004, nullptr, "range"},
      {"RANGING", "", "LONDON", 0.0007, nullptr, "uncertain"},
      {"RANGING", "", "LONDON", 0.0008, nullptr, "range"},
      {"RANGING", "", "NY", 0.0007, nullptr, "uncertain"},
      {"RANGING", "", "NEW_YORK", 0.0008, nullptr, "range"},
      {"RANGING", "", "NORMAL", 0.0004, nullptr, "uncertain"},
      {"RANGING", "", "NORMAL", 0.0006, nullptr, "range"},
      {"RANGING", "", "WEEKEND_CLOSED", 0.0004, nullptr, "uncertain"},
      {"RANGING", "", nullptr, 0.0004, nullptr, "uncertain"},
      {"sideways", "", "ASIA", 0.0, nullptr, "range"},
      {"RANGING", "", "NORMAL", -0.1, nullptr, "range"},
      // Loosening applies only after the floor, and only when it says yes.
      {"RANGING", "", "OVERLAP", 0.001, yes, "range_loosening"},
      {"RANGING", "", "OVERLAP", 0.0, yes, "range_loosening"},
      {"RANGING", "", "OVERLAP", 0.0009, yes, "uncertain"},
      {"RANGING", "", "NORMAL", 0.0, {{"loosening", false}}, "range"},
      {"RANGING", "", "NORMAL", 0.0, {{"loosening", "false"}}, "range"},
      {"RANGING", "", "NORMAL", 0.0, {{"loosening", 1}}, "range_loosening"},
      {"RANGING", "", "NORMAL", 0.0, {{"direction", "BULLISH"}}, "range"},
      {"RANGING", "", "NORMAL", 0.0, Json::array({true}), "range"},
      {"WEAK_TREND", "", "NORMAL", 0.0, yes, "trend"},
      // Defensive labels.
      {"FAKE_TREND", "", "NORMAL", 0.0, nullptr, "blocked"},
      {"fake-trend", "BREAKOUT", "LONDON", 0.01, yes, "blocked"},
      {"EXTREME", "", "NORMAL", 0.0, nullptr, "uncertain"},
      {"EXTREME", "BREAKOUT", "NORMAL", 0.0, nullptr, "uncertain"},
      {"VOLATILITY_SPIKE", "", "NORMAL", 0.0, nullptr, "uncertain"},
      {"shock repricing", "", "NORMAL", 0.0, nullptr, "uncertain"},
      {"TRANSITION", "STRONG_TREND", "NORMAL", 0.0, nullptr, "uncertain"},
      {"uncertain", "", "NORMAL", 0.0, nullptr, "uncertain"},
      // Trends ignore the ATR ratio; a trend subtype lifts an unfamiliar regime.
      {"STRONG_TREND", "", "OVERLAP", 0.00001, nullptr, "trend"},
      {"weak trend", "", "ASIA", 0.0001, nullptr, "trend"},
      {"STEALTH_TREND", "", "NORMAL", 0.0, nullptr, "trend"},
      {"breakout", "", "NORMAL", 0.0, nullptr, "trend"},
      {"UNKNOWN", "BREAKOUT", "NORMAL", 0.0, nullptr, "trend"},
      {nullptr, "trending", "NORMAL", 0.0, nullptr, "trend"},
      {"ASIA_NOISE", "STEALTH_TREND", "ASIA", 0.0, nullptr, "trend"},
      {"RANGING", "STRONG_TREND", "OVERLAP", 0.0009, nullptr, "uncertain"},
      {"UNKNOWN", "", "NORMAL", 0.0, nullptr, "uncertain"},
      {"ASIA_NOISE", "ASIA_NOISE", "ASIA", 0.0, nullptr, "uncertain"},
      {"UNKNOWN", "RANGING", "NORMAL", 0.0, nullptr, "uncertain"},
  };
  for (const auto& c : cases) {
    // The trace prints all five inputs, since many rows differ in a single one and the route alone
    // would not tell which row failed.
    SCOPED_TRACE(c.regime.dump() + " " + c.subtype.dump() + " " + c.bucket.dump() + " " +
                 std::to_string(c.atr_ratio) + " " + c.loosening.dump());
    EXPECT_EQ(resolve_route_family(c.regime, c.subtype, c.bucket, c.atr_ratio, c.loosening), c.route);
  }
}

// With only a regime given, the ATR ratio counts as no reading and loosening as absent, so a bare
// RANGING passes the floor and routes to range.
TEST(RegimeVocabulary, RouteFamilyDefaults) {
  EXPECT_EQ(resolve_route_family("RANGING"), "range");
  EXPECT_EQ(resolve_route_family("NEUTRAL"), "range");
  EXPECT_EQ(resolve_route_family(nullptr), "uncertain");
  EXPECT_EQ(resolve_route_family("UNKNOWN", "breakout"), "trend");
  // Default bucket NORMAL: floor 0.0005.
  EXPECT_EQ(resolve_route_family("RANGING", "", "NORMAL", 0.00049), "uncertain");
  // Floors are looked up by bucket, so asia_trend is reduced to ASIA and gets 0.00035, between the
  // 0.0003 and 0.0004 rows above. Buckets without a floor of their own, such as ALL, share the
  // NORMAL value of 0.0005.
  EXPECT_DOUBLE_EQ(range_min_atr_ratio("asia_trend"), 0.00035);
  EXPECT_DOUBLE_EQ(range_min_atr_ratio("ASIA_LONDON_OVERLAP"), 0.00095);
  EXPECT_DOUBLE_EQ(range_min_atr_ratio("ALL"), 0.0005);
  EXPECT_DOUBLE_EQ(range_min_atr_ratio(nullptr), 0.0005);
}

// The record that carries nothing but defaults. Fields are added in the order the builder writes
// them, and the kinds matter: regime_confidence and atr_ratio are doubles, transition_count is an
// integer. Change this together with the builder, as it is compared as text.
Json empty_audit_record() {
  Json r = Json::object();
  r["regime"] = "UNKNOWN";
  r["selection_regime"] = "UNKNOWN";
  r["regime_source"] = "UNKNOWN";
  r["regime_confidence"] = 0.0;
  r["regime_4d"] = "UNKNOWN";
  r["interpreter_regime"] = "UNKNOWN";
  r["regime_subtype"] = "UNKNOWN";
  r["regime_family"] = "unknown";
  r["route_family"] = "uncertain";
  r["session_mode"] = "NORMAL";
  r["session_bucket"] = "NORMAL";
  r["atr_ratio"] = 0.0;
  r["regime_flags"] = Json::array();
  r["transition_count"] = 0;
  return r;
}

TEST(RegimeVocabulary, AuditRecordOfAnEmptyOrForeignPayload) {
  const std::string expected = base::dump_line(empty_audit_record());
  // Null, bare text, a list and a number are handled like an empty map. Even "RANGING" on its own
  // is not taken as a regime, so a payload of the wrong shape gives the defaults and does not
  // throw.
  for (const Json& payload : {Json::object(), Json(), Json("RANGING"), Json::array({"RANGING"}), Json(5)}) {
    SCOPED_TRACE(payload.dump());
    // The written form pins field order and number kinds (0.0 vs 0).
    EXPECT_EQ(base::dump_line(build_regime_audit_payload(payload)), expected);
  }
}

// The payload lists its keys in another order than the record, so the fixed output order must come
// from the builder. selection_regime "sideways" beats regime STRONG_TREND and fills both fields
// with RANGING. There is no session_bucket, so OVERLAP is derived from session_mode; the ratio
// 0.00123 lies above that bucket's floor of 0.00095, which gives the route range.
TEST(RegimeVocabulary, AuditRecordOfAFullPayload) {
  const Json payload = {
      {"transition_count", 3},
      {"regime_flags", Json::array({"range_test", "adx=14.2"})},
      {"selection_regime", "sideways"},
      {"regime", "STRONG_TREND"},
      {"regime_source", "4d"},
      {"regime_confidence", 0.123456},
      {"regime_4d", "consolidation"},
      {"interpreter_regime", "wide-range"},
      {"regime_subtype", "asia noise"},
      {"session_mode", " asia_london_overlap "},
      {"atr_ratio", 0.00123456789},
  };
  const Json record = build_regime_audit_payload(payload);
  const Json expected = {
      {"regime", "RANGING"},
      {"selection_regime", "RANGING"},
      {"regime_source", "4d"},
      {"regime_confidence", 0.1235},
      {"regime_4d", "RANGING"},
      {"interpreter_regime", "RANGING"},
      {"regime_subtype", "ASIA_NOISE"},
      {"regime_family", "range"},
      {"route_family", "range"},
      {"session_mode", "ASIA_LONDON_OVERLAP"},
      {"session_bucket", "OVERLAP"},
      {"atr_ratio", 0.001235},
      {"regime_flags", Json::array({"range_test", "adx=14.2"})},
      {"transition_count", 3},
  };
  EXPECT_EQ(base::dump_line(record), base::dump_line(expected));
}

// expected lists just the fields a case is about; the others are not compared, so a row stays
// valid when an unrelated default changes.
struct AuditCase {
  std::string name;
  Json payload;
  Json expected;  // the fields this case pins
};

TEST(RegimeVocabulary, AuditRecordFields) {
  // NaN is still of number type in Json, so a type check alone would let it into the record; it
  // has to be turned into 0.0 separately.
  const Json nan = std::numeric_limits<double>::quiet_NaN();
  // A route already in the payload is copied as written, even when it contradicts the regime;
  // empty or blank text means it is resolved afresh. For the bucket, presence is what counts: an
  // empty session_bucket gives NORMAL and does not fall back to session_mode LONDON. Numbers must
  // be of number type, so "0.7" and true become zero. A transition count of 2.9 is cut to 2, and
  // an atr_ratio of 2.5e-7 vanishes when rounded to six decimals.
  const std::vector<AuditCase> cases = {
      {"given route passes verbatim", {{"selection_regime", "RANGING"}, {"route_family", "trend"}},
       {{"route_family", "trend"}, {"regime_family", "range"}}},
      {"given route kept as written", {{"selection_regime", "FAKE_TREND"}, {"route_family", "Range"}},
       {{"route_family", "Range"}}},
      {"empty route resolved", {{"selection_regime", "FAKE_TREND"}, {"route_family", ""}}, {{"route_family", "blocked"}}},
      {"blank route resolved", {{"selection_regime", "WEAK_TREND"}, {"route_family", "  "}}, {{"route_family", "trend"}}},
      {"route under the overlap floor",
       {{"selection_regime", "RANGING"}, {"session_bucket", "OVERLAP"}, {"atr_ratio", 0.0009}},
       {{"route_family", "uncertain"}, {"atr_ratio", 0.0009}}},
      {"route over the overlap floor",
       {{"selection_regime", "RANGING"}, {"session_bucket", "OVERLAP"}, {"atr_ratio", 0.001}},
       {{"route_family", "range"}}},
      {"route from the raw subtype", {{"regime", "UNKNOWN"}, {"regime_subtype", "breakout"}},
       {{"route_family", "trend"}, {"regime_subtype", "STRONG_TREND"}, {"regime_family", "unknown"}}},
      {"selection falls back to regime", {{"regime", "fake trend"}},
       {{"regime", "FAKE_TREND"}, {"selection_regime", "FAKE_TREND"}, {"regime_4d", "FAKE_TREND"},
        {"route_family", "blocked"}, {"regime_family", "defensive"}}},
      {"selection wins over regime", {{"selection_regime", "EXTREME"}, {"regime", "RANGING"}},
       {{"regime", "EXTREME"}, {"route_family", "uncertain"}}},
      {"4-D label kept apart", {{"selection_regime", "TRANSITION"}, {"regime_4d", "STRONG_TREND"}},
       {{"regime", "TRANSITION"}, {"regime_4d", "STRONG_TREND"}}},
      {"bucket from session mode", {{"session_mode", "ny_close"}},
       {{"session_mode", "NY_CLOSE"}, {"session_bucket", "NEW_YORK"}}},
      {"bucket key wins over mode", {{"session_mode", "LONDON"}, {"session_bucket", "asia"}},
       {{"session_mode", "LONDON"}, {"session_bucket", "ASIA"}}},
      {"present empty bucket is NORMAL", {{"session_mode", "LONDON"}, {"session_bucket", ""}},
       {{"session_bucket", "NORMAL"}}},
      {"bucket key alone", {{"session_bucket", "london_open"}},
       {{"session_mode", "NORMAL"}, {"session_bucket", "LONDON"}}},
      {"blank source", {{"regime_source", "  "}}, {{"regime_source", "UNKNOWN"}}},
      {"source kept in its case", {{"regime_source", "loosening_l2"}}, {{"regime_source", "loosening_l2"}}},
      {"numbers in text are not numbers",
       {{"regime_confidence", "0.7"}, {"atr_ratio", "0.002"}, {"transition_count", "4"}},
       {{"regime_confidence", 0.0}, {"atr_ratio", 0.0}, {"transition_count", 0}}},
      {"not-a-number readings", {{"regime_confidence", nan}, {"atr_ratio", nan}},
       {{"regime_confidence", 0.0}, {"atr_ratio", 0.0}}},
      {"booleans are not numbers", {{"regime_confidence", true}, {"transition_count", true}},
       {{"regime_confidence", 0.0}, {"transition_count", 0}}},
      {"rounded to 4 and 6 decimals", {{"regime_confidence", 0.12345}, {"atr_ratio", 2.5e-7}},
       {{"regime_confidence", 0.1235}, {"atr_ratio", 0.0}}},
      {"whole confidence stays a double", {{"regime_confidence", 1}}, {{"regime_confidence", 1.0}}},
      {"fractional transition count", {{"transition_count", 2.9}}, {{"transition_count", 2}}},
      {"flags not a list", {{"regime_flags", "range_test"}}, {{"regime_flags", Json::array()}}},
      {"empty flags list", {{"regime_flags", Json::array()}}, {{"regime_flags", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json record = build_regime_audit_payload(c.payload);
    // The record has the same 14 fields whatever the payload holds, so readers need not test for a
    // missing key.
    ASSERT_EQ(record.size(), 14u);
    for (const auto& [key, value] : c.expected.items()) {
      ASSERT_TRUE(record.contains(key)) << key;
      // Compared as text because Json equality treats 1 and 1.0 as equal, which would hide a
      // confidence that had turned into an integer.
      EXPECT_EQ(base::dump_line(record[key]), base::dump_line(value)) << key;
    }
  }
}

// The head read alone is the head of the whole record, for every form of
// payload the record reads.
TEST(RegimeVocabulary, AuditHeadIsTheRecordsHead) {
  // The rows aim at places where two separate readings could drift apart. With asia_london_overlap
  // as session_mode and a ratio of 0.0009, for example, the head must derive the OVERLAP bucket
  // and apply its 0.00095 floor to reach uncertain, although it returns neither the bucket nor the
  // ratio. Other rows give a route that is not text, a selection that is a number or true, and a
  // negative zero confidence.
  const std::vector<Json> payloads = {
      Json(), Json::object(), Json("RANGING"), Json::array({"RANGING"}),
      {{"selection_regime", "RANGING"}, {"route_family", "trend"}},
      {{"selection_regime", "FAKE_TREND"}, {"route_family", "  "}},
      {{"selection_regime", "RANGING"}, {"session_bucket", "OVERLAP"}, {"atr_ratio", 0.0009}},
      {{"selection_regime", "RANGING"}, {"session_mode", "asia_london_overlap"}, {"atr_ratio", 0.0009}},
      {{"regime", "UNKNOWN"}, {"regime_subtype", "breakout"}},
      {{"regime", " fake trend "}, {"regime_source", " 4d "}, {"regime_confidence", 0.123456}},
      {{"selection_regime", ""}, {"regime", "EXTREME"}, {"regime_source", "  "}},
      {{"regime_confidence", "0.7"}, {"route_family", 5}},
      {{"regime_confidence", std::numeric_limits<double>::quiet_NaN()}, {"selection_regime", 3}},
      {{"regime_confidence", -0.0}, {"selection_regime", true}, {"route_family", "Range"}},
  };
  for (const Json& payload : payloads) {
    SCOPED_TRACE(payload.dump());
    const Json record = build_regime_audit_payload(payload);
    const RegimeAuditHead head = regime_audit_head(payload);
    // The record holds the chosen regime under two keys, and the head's single field has to match
    // both.
    EXPECT_EQ(head.selection_regime, record["regime"].get<std::string>());
    EXPECT_EQ(head.selection_regime, record["selection_regime"].get<std::string>());
    EXPECT_EQ(head.regime_source, record["regime_source"].get<std::string>());
    EXPECT_EQ(head.route_family, record["route_family"].get<std::string>());
    // The text form also tells -0.0 from 0.0, which compare equal as doubles.
    EXPECT_EQ(base::dump_line(Json(head.regime_confidence)), base::dump_line(record["regime_confidence"]));
  }
}

TEST(RegimeVocabulary, AuditRecordCopiesFlagsWithoutSharing) {
  Json payload = {{"regime_flags", Json::array({"a"})}};
  const Json record = build_regime_audit_payload(payload);
  // The payload is changed after the record was built; the record must own its list, or a caller
  // reusing the payload would alter an audit entry already made.
  payload["regime_flags"].push_back("b");
  EXPECT_EQ(record["regime_flags"], Json::array({"a"}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
