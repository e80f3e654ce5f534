/*
 * Checks how a trading parameter gets its value from several layers: the override file, the
 * effective runtime file, the baseline file, the built-in schema defaults and last the caller's
 * default. The tests write small JSON files into a temporary application folder, ask for a
 * parameter, and compare both the value and the source named for it. Further tests cover the alias
 * table, the layouts of the effective file, the typed getters and the snapshot. The file reader is
 * tested for what it remembers: one look is shared inside a cycle, changes are seen outside it,
 * and damaged files are retried on the manual clock, whose slept total shows the cost.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "core/effective_params.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::write_file;

// A storage root with the three parameter files (an empty baseline, so the
// copy shipped in the code folder never takes part).
class ParamFiles : public ::testing::Test {
 protected:
  AppDirFixture app;
  // Retries sleep on this clock, so the tests measure waiting through slept_total without really
  // waiting.
  ClockGuard clk;

  ParamFiles() { write_file(app.app_dir() / "config/strategy_rules_v3.json", "{}"); }
  // Replaces the whole file, so keys from an earlier call are gone after the next one. It writes
  // the file directly and does not tell the parameter code, which is what the cycle tests rely on.
  void override_file(const std::string& text) { write_file(app.app_dir() / "config/risk_governor_rules.json", text); }
  void effective_file(const std::string& text) { write_file(app.app_dir() / "logs/effective_params.json", text); }
  void baseline_file(const std::string& text) { write_file(app.app_dir() / "config/strategy_rules_v3.json", text); }
};

// One lookup with the files it sees and the answer it must give. A null default_value stands for a
// caller without a default, and a null want_value means that the answer itself is null.
struct SourceCase {
  const char* what;
  const char* override_json;  // nullptr: no file
  const char* effective_json;
  // Unlike the two above, nullptr here writes an empty map rather than leaving the file out, so
  // the shipped baseline stays out of play.
  const char* baseline_json;
  const char* name;
  Json default_value;
  Json want_value;
  const char* want_source;
};

TEST_F(ParamFiles, EachSourceAndItsOrder) {
  // A layer is tried under all the parameter's names before the next layer is asked, so
  // max_positions 3 in the override beats the effective file's own max_open_positions 5. Null is
  // treated by layer: in the override or as an applied value it is the answer, but in the baseline
  // it falls through, here to the schema's 4. The schema also beats the caller's default, so a
  // default of 2 still yields 4.
  const std::vector<SourceCase> cases = {
      {"override alias beats effective own name", R"({"max_positions": 3})",
       R"({"params": {"max_open_positions": 5}})", nullptr, "max_open_positions", nullptr, 3, "override_config"},
      {"override null does not fall through", R"({"min_confidence_threshold": null})",
       R"({"params": {"min_confidence_threshold": 0.8}})", nullptr, "min_confidence_threshold", 0.7, nullptr,
       "override_config"},
      {"baseline dotted path", nullptr, nullptr, R"({"risk_governor": {"max_positions": 6}})", "max_positions",
       nullptr, 6, "baseline_config"},
      {"baseline literal dotted key", nullptr, nullptr, R"({"position_sizing.base_lots": 0.07})", "base_lots",
       nullptr, 0.07, "baseline_config"},
      {"baseline null falls to schema", nullptr, nullptr, R"({"risk_governor": {"max_positions": null}})",
       "max_positions", 2, 4, "schema_default"},
      {"_mult_trend stripped last", nullptr, nullptr, R"({"sl_atr": 1.7})", "sl_atr_mult_trend", 1.5, 1.7,
       "baseline_config"},
      {"suggested value counts as applied", nullptr,
       R"({"suggestions": [{"param": "sl_pips", "suggested_value": 35}]})", nullptr, "sl_pips", 50, 35,
       "effective_runtime"},
      {"explicit applied null stays null", nullptr,
       R"({"suggestions": [{"param": "sl_pips", "applied_value": null, "suggested_value": 35}]})", nullptr,
       "sl_pips", 50, nullptr, "effective_runtime"},
      {"current params beat top-level params", nullptr,
       R"({"params": {"tp_pips": 80}, "current": {"params": {"tp_pips": 90}}})", nullptr, "tp_pips", nullptr, 90,
       "effective_runtime"},
      {"effective beats baseline", nullptr, R"({"params": {"sl_pips": 33}})", R"({"sl_pips": 44})", "sl_pips",
       nullptr, 33, "effective_runtime"},
      {"schema default through an alias", nullptr, nullptr, nullptr, "max_positions", 2, 4, "schema_default"},
      {"schema default keeps its whole-number form", nullptr, nullptr, nullptr, "spread_kill", nullptr, 70,
       "schema_default"},
      {"caller default", nullptr, nullptr, nullptr, "sl_pips", 50, 50, "caller_default"},
      {"nothing anywhere", nullptr, nullptr, nullptr, "no_such_param", nullptr, nullptr, "caller_default"},
      {"override list file counts as empty", "[1, 2]", nullptr, nullptr, "sl_pips", 12, 12, "caller_default"},
      {"first alias in table order wins", R"({"max_position_size": 0.3, "position_sizing.max_lots": 0.2})",
       nullptr, nullptr, "max_open_lots", nullptr, 0.2, "override_config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // An override left from the case before would win over the layers this case is about;
    // max_positions 3 from the first case would hide the baseline's 6.
    fs::remove(app.app_dir() / "config/risk_governor_rules.json", ec);
    fs::remove(app.app_dir() / "logs/effective_params.json", ec);
    if (c.override_json) override_file(c.override_json);
    if (c.effective_json) effective_file(c.effective_json);
    baseline_file(c.baseline_json ? c.baseline_json : "{}");
    EffectiveParam r = get_effective_param_with_source(c.name, c.default_value);
    EXPECT_EQ(r.value, c.want_value);
    // JSON numbers compare equal across kinds, 70 and 70.0 alike, so the whole-number form needs a
    // check of its own.
    EXPECT_EQ(r.value.is_number_float(), c.want_value.is_number_float()) << r.value.dump();
    EXPECT_EQ(r.source, c.want_source);
    EXPECT_EQ(get_effective_param(c.name, c.default_value), c.want_value);
  }
  // Missing files count as empty at once; the retry waits are spent on damaged files only.
  EXPECT_EQ(clk.clock().slept_total(), 0.0);
}

TEST_F(ParamFiles, FilePaths) {
  EXPECT_EQ(baseline_config_path(), app.app_dir() / "config/strategy_rules_v3.json");
  EXPECT_EQ(override_config_path(), app.app_dir() / "config/risk_governor_rules.json");
  EXPECT_EQ(effective_config_path(), app.app_dir() / "logs/effective_params.json");
}

// The asked name comes first, followed by its aliases in table order, and that order decides
// between two keys in one file. The suffix _mult_trend is cut off as the last candidate, so
// sl_atr_mult_trend also tries sl_atr; a name made of the suffix alone yields no empty key. A name
// without aliases, such as risk_level, gives just itself.
TEST(ParamAliases, CandidateKeysInOrder) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"base_lots", {"base_lots", "position_sizing.base_lots"}},
      {"max_open_lots", {"max_open_lots", "position_sizing.max_lots", "max_position_size"}},
      {"max_position_size", {"max_position_size", "position_sizing.max_lots"}},
      {"max_positions", {"max_positions", "risk_governor.max_positions"}},
      {"max_open_positions", {"max_open_positions", "risk_governor.max_positions", "max_positions"}},
      {"post_close_cooldown_sec", {"post_close_cooldown_sec", "risk_governor.post_close_cooldown_sec"}},
      {"min_confidence", {"min_confidence", "risk_governor.min_confidence", "min_confidence_threshold"}},
      {"min_confidence_threshold", {"min_confidence_threshold", "risk_governor.min_confidence", "min_confidence"}},
      {"sl_pips", {"sl_pips", "risk_governor.sl_pips"}},
      {"tp_pips", {"tp_pips", "risk_governor.tp_pips"}},
      {"max_consecutive_losses", {"max_consecutive_losses", "risk_governor.max_consecutive_losses"}},
      {"spread_kill", {"spread_kill", "risk_governor.spread_kill"}},
      {"kelly_enabled", {"kelly_enabled", "position_sizing.kelly_enabled"}},
      {"kelly_fraction", {"kelly_fraction", "position_sizing.kelly_fraction"}},
      {"kelly_min_samples", {"kelly_min_samples", "position_sizing.kelly_min_samples"}},
      {"kelly_max_fraction", {"kelly_max_fraction", "position_sizing.kelly_max_fraction"}},
      {"kelly_loss_streak_discount", {"kelly_loss_streak_discount", "position_sizing.kelly_loss_streak_discount"}},
      {"sl_atr_mult_trend", {"sl_atr_mult_trend", "sl_atr"}},
      {"_mult_trend", {"_mult_trend"}},
      {"risk_level", {"risk_level"}},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(param_candidate_keys(name), want) << name;
}

// Whatever layout comes in, the result has params, suggestions, updated_at and source in one form;
// a payload that is no map becomes an empty map.
TEST(EffectivePayload, NormalisesTheThreeLayouts) {
  EXPECT_EQ(normalize_effective_runtime_payload(Json::array({1})), Json::object());

  // Training layout: current params, method as record id, times from current.
  Json training = Json::parse(R"({"current": {"params": {"tp_pips": 90, "sl_pips": 30}, "method": "bayes",
      "auto_apply": true, "synced_at": "", "applied_at": "2026-01-02T00:00:00Z", "source": "trainer"},
      "suggestions": [{"param": " sl_pips ", "value": 31}, {"param": "  "}, 7],
      "history": [], "runtime_scheduler": {"mode": "single"}})");
  // The blank name and the bare 7 are dropped, and the one usable suggestion has its value 31
  // copied to applied_value and suggested_value. Two records made from the current params follow
  // it, for three in all. The empty synced_at is passed over in favour of applied_at, and the
  // method bayes becomes the id BAYES.
  Json t = normalize_effective_runtime_payload(training);
  EXPECT_EQ(t["runtime_scheduler"], Json({{"mode", "single"}}));
  EXPECT_EQ(t["updated_at"], "2026-01-02T00:00:00Z");
  EXPECT_EQ(t["source"], "trainer");
  // Names are kept with their spaces: the suggestion's " sl_pips " is a key of its own beside
  // sl_pips, which stays 30.
  EXPECT_EQ(t["params"], Json::parse(R"({"tp_pips": 90, "sl_pips": 30, " sl_pips ": 31})"));
  ASSERT_EQ(t["suggestions"].size(), 3u);
  EXPECT_EQ(t["suggestions"][0], Json::parse(R"({"param": " sl_pips ", "value": 31, "applied_value": 31,
      "suggested_value": 31})"));
  EXPECT_EQ(t["suggestions"][1], Json::parse(R"({"id": "BAYES", "param": "tp_pips", "applied_value": 90,
      "suggested_value": 90, "applied": true, "auto_apply": true, "source": "trainer"})"));
  EXPECT_EQ(t["suggestions"][2]["param"], "sl_pips");

  // Runtime layout: offline params laid over (private keys left out), records
  // only for the own params, updated_at from timestamp.
  Json runtime = Json::parse(R"({"params": {"a": 1, "b": 2}, "offline_params": {"b": 3, "_x": 4,
      "review_pending": true, "c": 5}, "timestamp": "T1"})");
  // The overlay changes params but not the records: b reads 3 in params, while its record keeps 2
  // from the payload's own params. The added c gets no record, which leaves two.
  Json r = normalize_effective_runtime_payload(runtime);
  EXPECT_EQ(r["params"], Json::parse(R"({"a": 1, "b": 3, "c": 5})"));
  EXPECT_EQ(r["updated_at"], "T1");
  ASSERT_EQ(r["suggestions"].size(), 2u);
  EXPECT_EQ(r["suggestions"][1], Json::parse(R"({"id": "EFFECTIVE_PARAMS", "param": "b", "applied_value": 2,
      "suggested_value": 2, "applied": true, "auto_apply": false, "source": "effective_params"})"));

  // Current without method or source: default id and source, applied from auto_apply.
  Json bare = normalize_effective_runtime_payload(Json::parse(R"({"current": {"params": {"x": 1}}})"));
  EXPECT_EQ(bare["suggestions"][0]["id"], "EFFECTIVE_CURRENT");
  EXPECT_EQ(bare["suggestions"][0]["source"], "effective_current");
  EXPECT_EQ(bare["suggestions"][0]["applied"], false);
  // A time or source that is nowhere given is an empty text in the result, not null and not a
  // missing key.
  EXPECT_EQ(bare["updated_at"], "");
  EXPECT_EQ(bare["source"], "");
}

// Values above 1 are taken as percentages and the result is held between 0.5 and 0.95: 65 gives
// 0.65, 99 gives 0.99 and then 0.95, 0.3 is raised to 0.5. Exactly 1.0 is a fraction, so it ends
// at 0.95; read as one percent it would end at 0.5. Null gives 0.7, and numeric text is read as
// its number.
TEST(ConfidenceThreshold, NormalisesPercentagesAndClamps) {
  const std::vector<std::pair<Json, double>> cases = {
      {65, 0.65}, {99, 0.95}, {0.3, 0.5}, {nullptr, 0.7}, {0.8, 0.8}, {"72", 0.72}, {1.0, 0.95}, {true, 0.95}};
  for (const auto& [in, want] : cases) EXPECT_DOUBLE_EQ(normalize_min_confidence_threshold(in), want) << in.dump();
  // Text that is no number, or a list, raises an error instead of quietly becoming the default.
  EXPECT_THROW(normalize_min_confidence_threshold("abc"), ParamValueError);
  EXPECT_THROW(normalize_min_confidence_threshold(Json::array()), ParamValueError);
}

// The value found goes through the same percentage rule and limits, whichever alias held it. An
// override null leads to the caller's default, which is normalised too, so 80 gives 0.8. With an
// empty override the schema's 0.68 comes before the caller's 0.7.
TEST_F(ParamFiles, EffectiveConfidenceThreshold) {
  const std::vector<std::tuple<const char*, double, double>> cases = {
      {R"({"min_confidence_threshold": 65})", 0.7, 0.65},
      {R"({"min_confidence": 99})", 0.7, 0.95},
      {R"({"risk_governor.min_confidence": 0.3})", 0.7, 0.5},
      {R"({"min_confidence_threshold": null})", 0.7, 0.7},
      {R"({"min_confidence_threshold": null})", 80, 0.8},
      {"{}", 0.7, 0.68},  // the schema's risk_governor.min_confidence
  };
  for (const auto& [file, dflt, want] : cases) {
    override_file(file);
    EXPECT_DOUBLE_EQ(get_effective_min_confidence_threshold(dflt), want) << file;
  }
  override_file(R"({"min_confidence_threshold": "high"})");
  EXPECT_THROW(get_effective_min_confidence_threshold(), ParamValueError);
}

TEST_F(ParamFiles, TypedGettersDefaultRules) {
  // No file at all: every default.
  EXPECT_EQ(get_execution_cooldown_params().to_json(), Json::parse(R"({"ack_retry_cooldown_sec": 20.0,
      "timeout_retry_cooldown_sec": 30.0, "pending_entry_open_limit_sec": 1800, "pending_entry_arm_wait_sec": 1200,
      "max_timeout_retries": 3})"));
  EXPECT_EQ(get_falling_knife_thresholds().to_json(),
            Json::parse(R"({"high_m3": 0.25, "high_weighted": 0.35, "medium_m3": 0.12, "medium_weighted": 0.18})"));
  EXPECT_EQ(get_macro_authority_thresholds().to_json(), Json::parse(R"({"high": 0.7, "medium": 0.45, "low": 0.25})"));
  EXPECT_EQ(get_scoring_floors().to_json(), Json::parse(R"({"trending": {"conf_floor": 0.7, "struct_floor": 0.65},
      "ranging": {"conf_floor": 0.64, "struct_floor": 0.55}})"));
  EXPECT_DOUBLE_EQ(get_interpreter_fallback_confidence(), 0.55);

  // Empty values (null, false, an empty text or list) and mostly zero as well take the default:
  // ack_retry_sec 0 gives 20, and medium_weighted_pct 0.0 gives 0.18. Numeric text is accepted, so
  // "45" gives 45, and whole-number fields drop the fraction, so 900.9 gives 900.
  override_file(R"({"execution": {"cooldown": {"ack_retry_sec": 0, "timeout_retry_sec": "45",
      "pending_entry_open_limit_sec": 900.9, "pending_entry_arm_wait_sec": null, "max_timeout_retries": ""}},
      "falling_knife": {"high_m3_pct": false, "high_weighted_pct": 0.5, "medium_m3_pct": [], "medium_weighted_pct": 0.0},
      "macro_authority": {"high": 0.9},
      "scoring": {"interpreter_fallback_confidence": 0, "conf_floor_trending": 0.75, "struct_floor_ranging": 0}})");
  ExecutionCooldownParams c = get_execution_cooldown_params();
  EXPECT_DOUBLE_EQ(c.ack_retry_cooldown_sec, 20.0);
  EXPECT_DOUBLE_EQ(c.timeout_retry_cooldown_sec, 45.0);
  EXPECT_EQ(c.pending_entry_open_limit_sec, 900);
  EXPECT_EQ(c.pending_entry_arm_wait_sec, 1200);
  EXPECT_EQ(c.max_timeout_retries, 3);
  FallingKnifeThresholds f = get_falling_knife_thresholds();
  EXPECT_DOUBLE_EQ(f.high_m3, 0.25);
  EXPECT_DOUBLE_EQ(f.high_weighted, 0.5);
  EXPECT_DOUBLE_EQ(f.medium_m3, 0.12);
  EXPECT_DOUBLE_EQ(f.medium_weighted, 0.18);
  EXPECT_DOUBLE_EQ(get_macro_authority_thresholds().high, 0.9);
  EXPECT_DOUBLE_EQ(get_macro_authority_thresholds().low, 0.25);
  // The exception to the zero rule: a zero here is kept as a real setting, while the zero
  // struct_floor_ranging below falls back to 0.55.
  EXPECT_DOUBLE_EQ(get_interpreter_fallback_confidence(), 0.0);
  EXPECT_DOUBLE_EQ(get_scoring_floors().trending.conf_floor, 0.75);
  EXPECT_DOUBLE_EQ(get_scoring_floors().ranging.struct_floor, 0.55);

  // Sections of the wrong kind count as empty; values that are no numbers raise.
  override_file(R"({"execution": {"cooldown": [1]}, "scoring": "x"})");
  EXPECT_EQ(get_execution_cooldown_params().max_timeout_retries, 3);
  EXPECT_DOUBLE_EQ(get_interpreter_fallback_confidence(), 0.55);
  // A list with content raises, whereas the empty list used for medium_m3_pct above took the
  // default. Each bad value stops the getter that reads it.
  override_file(R"({"execution": {"cooldown": {"max_timeout_retries": "many"}}, "macro_authority": {"low": [1]},
      "scoring": {"interpreter_fallback_confidence": "x"}})");
  EXPECT_THROW(get_execution_cooldown_params(), ParamValueError);
  EXPECT_THROW(get_macro_authority_thresholds(), ParamValueError);
  EXPECT_THROW(get_interpreter_fallback_confidence(), ParamValueError);
}

TEST_F(ParamFiles, SnapshotRecordsValuesAndSources) {
  override_file(R"({"risk_level": "aggressive"})");
  // The caller's map does two jobs: it supplies the default for a listed parameter, as sl_pips 50,
  // and it adds names outside the fixed list, as lot_step, which is appended after the others.
  Json s = get_effective_params_snapshot(Json{{"sl_pips", 50}, {"lot_step", 0.01}});
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "sources", "risk_level", "max_position_size",
                                            "max_positions", "sl_pips", "tp_pips", "human_in_the_loop",
                                            "min_confidence_threshold", "account_total_loss_stop_pct", "base_lots",
                                            "max_open_lots", "post_close_cooldown_sec", "lot_step"}));
  // Holds exactly because the manual clock does not move between the snapshot and this line.
  EXPECT_EQ(s["generated_at"], base::fmt_iso_utc(base::now()));
  EXPECT_EQ(s["risk_level"], "aggressive");
  EXPECT_EQ(s["sources"]["risk_level"], "override_config");
  EXPECT_EQ(s["sl_pips"], 50);
  EXPECT_EQ(s["sources"]["sl_pips"], "caller_default");
  EXPECT_EQ(s["max_positions"], 4);
  EXPECT_EQ(s["sources"]["max_positions"], "schema_default");
  EXPECT_EQ(s["post_close_cooldown_sec"], 180);
  EXPECT_EQ(s["min_confidence_threshold"], 0.68);
  EXPECT_EQ(s["account_total_loss_stop_pct"], 30.0);
  // The comparison above would also accept a whole 30, so the decimal form is checked separately.
  EXPECT_TRUE(s["account_total_loss_stop_pct"].is_number_float());
  EXPECT_EQ(s["lot_step"], 0.01);
  EXPECT_EQ(s["sources"]["lot_step"], "caller_default");
}

TEST_F(ParamFiles, ChangesAreSeenByTheNextLookup) {
  override_file(R"({"sl_pips": 10})");
  EXPECT_EQ(get_effective_param("sl_pips"), 10);
  // A reader that trusted size and a time in whole seconds would still answer 10 here.
  override_file(R"({"sl_pips": 20})");  // same size, same second
  EXPECT_EQ(get_effective_param("sl_pips"), 20);
  effective_file(R"({"params": {"tp_pips": 1}})");
  EXPECT_EQ(get_effective_param("tp_pips"), 1);
  effective_file(R"({"params": {"tp_pips": 2}})");
  EXPECT_EQ(get_effective_param("tp_pips"), 2);
}

// Inside a cycle the generators share one look at the files; the next cycle,
// an ask outside any cycle, or a rewrite by this process looks again.
TEST_F(ParamFiles, OneLookPerCycle) {
  override_file(R"({"sl_pips": 10})");
  {
    const ParamCycleScope cycle;
    // The snapshot is kept by the test, so later calls can be compared with it: equal means the
    // very same object, not just the same values.
    const auto first = cycle_param_snapshot();
    EXPECT_EQ(first->get("sl_pips"), 10);
    override_file(R"({"sl_pips": 20})");
    // The direct rewrite to 20 goes unnoticed inside the cycle, so every generator works from the
    // same 10.
    EXPECT_EQ(cycle_param_snapshot(), first);
    EXPECT_EQ(cycle_param_snapshot()->get("sl_pips"), 10);
    {
      const ParamCycleScope nested;  // a cycle run from inside another keeps its look
      EXPECT_EQ(cycle_param_snapshot(), first);
    }
    // The end of the nested scope must not end the outer look, or the rest of the cycle would run
    // on other values.
    EXPECT_EQ(cycle_param_snapshot(), first);
    // A write through update_effective_file drops the shared look. The next snapshot reads all the
    // files again, so it shows the new tp_pips 7 and also the sl_pips 20 that was held back until
    // now.
    ASSERT_TRUE(update_effective_file([](Json& f) { f["params"] = Json{{"tp_pips", 7}}; }));
    EXPECT_EQ(cycle_param_snapshot()->get("sl_pips"), 20);
    EXPECT_EQ(cycle_param_snapshot()->get("tp_pips"), 7);
  }
  override_file(R"({"sl_pips": 30})");
  EXPECT_EQ(cycle_param_snapshot()->get("sl_pips"), 30);
  // Outside a cycle each call builds a new snapshot, so two calls give different objects even with
  // unchanged files.
  EXPECT_NE(cycle_param_snapshot(), cycle_param_snapshot());
  const ParamCycleScope next;
  EXPECT_EQ(cycle_param_snapshot()->get("sl_pips"), 30);
}

// The cycle's stages look up parameters through the same one look: a file
// changed mid-cycle is seen by the next cycle, and outside a cycle at once.
TEST_F(ParamFiles, LookupsInsideACycleShareItsLook) {
  override_file(R"({"sl_pips": 10, "scoring": {"interpreter_fallback_confidence": 0.6}})");
  {
    const ParamCycleScope cycle;
    EXPECT_EQ(get_effective_param("sl_pips"), 10);
    EXPECT_EQ(get_interpreter_fallback_confidence(), 0.6);
    override_file(R"({"sl_pips": 20, "scoring": {"interpreter_fallback_confidence": 0.7}})");
    // The plain lookup, the lookup with its source and the typed getter must agree within a cycle;
    // one that read the file itself would mix 20 with the others' 10.
    EXPECT_EQ(get_effective_param("sl_pips"), 10);
    EXPECT_EQ(get_effective_param_with_source("sl_pips").source, kSourceOverride);
    EXPECT_EQ(get_interpreter_fallback_confidence(), 0.6);
    // The explicit notice for files changed behind the reader's back: it ends the shared look, and
    // the running cycle continues with the new values.
    note_param_files_changed();
    EXPECT_EQ(get_effective_param("sl_pips"), 20);
    EXPECT_EQ(get_interpreter_fallback_confidence(), 0.7);
    override_file(R"({"sl_pips": 30})");
  }
  EXPECT_EQ(get_effective_param("sl_pips"), 30);
  // The last rewrite holds no scoring section, so the getter is back at its default instead of
  // keeping 0.7.
  EXPECT_EQ(get_interpreter_fallback_confidence(), 0.55);
}

// Damage may be a write in progress, so text that does not parse is read again after a wait. Valid
// JSON of the wrong kind is complete and counts as empty at once, even the list nested 200000
// deep, which must not exhaust the stack either.
TEST_F(ParamFiles, DamagedFilesNeverCrashAndRetryAtMostFiveTimes) {
  struct Case {
    const char* what;
    std::string text;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"half-written", R"({"sl_pips": 1)", true},
      {"not JSON", "garbage", true},
      {"invalid UTF-8", "{\"sl_pips\": \"\xff\xfe\"}", true},
      {"empty", "", true},
      {"a JSON list", "[1]", false},
      {"a JSON text", "\"x\"", false},
      {"deeply nested, cut", std::string(200000, '['), true},
      {"deeply nested list", std::string(200000, '[') + std::string(200000, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    double before = clk.clock().slept_total();
    override_file(c.text);
    EffectiveParam r = get_effective_param_with_source("sl_pips", 9);
    EXPECT_EQ(r.value, 9);
    EXPECT_EQ(r.source, "caller_default");
    double spent = clk.clock().slept_total() - before;
    if (c.retried) {
      EXPECT_NEAR(spent, 1.2, 1e-9);  // five reads, four waits of 0.3 s
    } else {
      EXPECT_EQ(spent, 0.0);
    }
    // The same damaged bytes again: known, no further waits.
    before = clk.clock().slept_total();
    // Goes through many parameters and then a typed getter; with waits at each lookup this would
    // cost 1.2 s again and again.
    get_effective_params_snapshot();
    EXPECT_EQ(get_execution_cooldown_params().max_timeout_retries, 3);
    EXPECT_EQ(clk.clock().slept_total(), before);
  }
  // Past the reader's size limit (sparse, no disk taken): not read, and
  // counted as empty at once every time, since no wait shrinks it.
  override_file(R"({"sl_pips": 4})");
  std::filesystem::resize_file(app.app_dir() / "config/risk_governor_rules.json", (std::uintmax_t{64} << 20) + 1);
  double before = clk.clock().slept_total();
  // Asked twice to show that the second look at the oversized file costs no wait either.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get_effective_param_with_source("sl_pips", 9).source, "caller_default");
  EXPECT_EQ(clk.clock().slept_total(), before);

  // Repaired: read at once.
  override_file(R"({"sl_pips": 5})");
  // The earlier failures must not delay a good file, so the repaired text is taken on the first
  // read.
  before = clk.clock().slept_total();
  EXPECT_EQ(get_effective_param("sl_pips"), 5);
  EXPECT_EQ(clk.clock().slept_total(), before);

  // A damaged effective or baseline file costs the same and no more.
  effective_file("{");
  baseline_file("{");
  // Both files are read for tp_pips, since the sound override lacks it: 1.2 s for each gives 2.4
  // s.
  before = clk.clock().slept_total();
  EXPECT_EQ(get_effective_param_with_source("tp_pips", 1).source, "caller_default");
  EXPECT_NEAR(clk.clock().slept_total() - before, 2.4, 1e-9);
  // The params map is there even when the file is unusable, so callers can index it without a
  // check.
  EXPECT_EQ(load_effective_runtime_config()["params"], Json::object());
}

TEST_F(ParamFiles, ByteOrderMarkIsSkipped) {
  // The mark is passed over before parsing. If it were taken as damage, the lookup would give no 7
  // and the waits would show in slept_total below.
  override_file("\xEF\xBB\xBF{\"sl_pips\": 7}");
  EXPECT_EQ(get_effective_param("sl_pips"), 7);
  EXPECT_EQ(load_override_config(), Json({{"sl_pips", 7}}));
  EXPECT_EQ(clk.clock().slept_total(), 0.0);
}

// Text is read strictly as a decimal number: outer spaces and exponents are allowed, hexadecimal,
// nan and trailing characters are not. What cannot be read gives no value instead of 0, so a
// caller can tell it from a real zero.
TEST(ParamNumbers, ReadAsNumber) {
  EXPECT_EQ(param_to_number(3), 3.0);
  EXPECT_EQ(param_to_number(true), 1.0);
  EXPECT_EQ(param_to_number(" 0.5 "), 0.5);
  EXPECT_EQ(param_to_number("1e2"), 100.0);
  EXPECT_FALSE(param_to_number("0x10"));
  EXPECT_FALSE(param_to_number("nan"));
  EXPECT_FALSE(param_to_number(""));
  EXPECT_FALSE(param_to_number("1.2.3"));
  EXPECT_FALSE(param_to_number(nullptr));
  EXPECT_FALSE(param_to_number(Json::array()));
}
}  // namespace PELMORA_UNITY_ID
