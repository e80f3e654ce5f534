// The briefing layer's runtime rules, the runtime parameter payload, and the
// learning store's avoidance rules and win rates.
#include "core/runtime_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "core/learning_store.hpp"
#include "support/test_support.hpp"

namespace pelmora::core {
namespace PELMORA_UNITY_ID {

// With no loader installed, the rules come from the file itself, and only a map counts as an
// answer. A missing file, a list and text that does not parse each give an empty map instead of an
// exception.
TEST(RuntimeRules, TheStandInReadsTheStoredFile) {
  testing::AppDirFixture fx;
  EXPECT_EQ(load_runtime_rules(), Json::object());
  testing::write_file(runtime_rules_path(), R"({"session_rules": {"LONDON": {"confidence_delta": 0.02}}})");
  EXPECT_EQ(load_runtime_rules(true)["session_rules"]["LONDON"]["confidence_delta"], 0.02);
  // This rewrite and the next are read back without the force flag, so a changed file has to be
  // noticed on an ordinary call.
  testing::write_file(runtime_rules_path(), "[1, 2]");
  EXPECT_EQ(load_runtime_rules(), Json::object());
  testing::write_file(runtime_rules_path(), "{broken");
  EXPECT_EQ(load_runtime_rules(), Json::object());
}

// The file is parsed once per content: a settled file read again gives the
// same map, and a rewrite in place to the same size is still seen, as is
// the file's removal.
TEST(RuntimeRules, ARewriteInPlaceOfTheSameSizeIsSeen) {
  testing::AppDirFixture fx;
  testing::write_file(runtime_rules_path(), R"({"policy_mode": "aaaa"})");
  // Setting the write time back an hour makes the file look long settled. The later rewrite swaps
  // "aaaa" for "bbbb", so the size stays equal and cannot be what reveals the change.
  const auto past = std::filesystem::last_write_time(runtime_rules_path()) - std::chrono::hours(1);
  std::filesystem::last_write_time(runtime_rules_path(), past);
  EXPECT_EQ(load_runtime_rules()["policy_mode"], "aaaa");
  EXPECT_EQ(load_runtime_rules()["policy_mode"], "aaaa");
  testing::write_file(runtime_rules_path(), R"({"policy_mode": "bbbb"})");
  EXPECT_EQ(load_runtime_rules()["policy_mode"], "bbbb");
  std::filesystem::remove(runtime_rules_path());
  EXPECT_EQ(load_runtime_rules(), Json::object());
}

TEST(RuntimeRules, AnInstalledLoaderAnswersAndItsFailuresReadAsNone) {
  testing::AppDirFixture fx;
  bool forced = false;
  // Installing a loader returns the previous one, which has to be put back at the end because the
  // setting outlives the test. This lambda also holds a reference to the local flag, so it must
  // not stay installed after the test returns.
  auto prev = set_runtime_rules_loader([&](bool force) {
    forced = force;
    return Json{{"regime_rules", Json::object()}};
  });
  EXPECT_EQ(load_runtime_rules(true), (Json{{"regime_rules", Json::object()}}));
  EXPECT_TRUE(forced);
  // The exception has to be caught inside load_runtime_rules; the caller sees the same empty map
  // as for a missing file. A loader that returns a string instead of a map is treated alike.
  set_runtime_rules_loader([](bool) -> Json { throw std::runtime_error("briefing failed"); });
  EXPECT_EQ(load_runtime_rules(), Json::object());
  set_runtime_rules_loader([](bool) { return Json("not a map"); });
  EXPECT_EQ(load_runtime_rules(), Json::object());
  set_runtime_rules_loader(prev);
}

TEST(RuntimeParamPayload, NormalisedWithItsSourceFile) {
  testing::AppDirFixture fx;
  EXPECT_EQ(load_runtime_param_payload(), Json::object());
  testing::write_file(effective_config_path(), "{}");
  // An empty map in the file gives an empty payload, without even the _source_file key, so a
  // caller can still test for emptiness.
  EXPECT_EQ(load_runtime_param_payload(), Json::object());
  testing::write_file(effective_config_path(),
                      R"({"params": {"spread_kill": 60}, "suggestions": [{"param": "base_lots", "suggested_value": 0.03,
                          "auto_apply": true}]})");
  Json p = load_runtime_param_payload();
  EXPECT_EQ(p["params"]["spread_kill"], 60);
  EXPECT_EQ(p["suggestions"][0]["param"], "base_lots");
  EXPECT_EQ(p["_source_file"], effective_config_path().string());
}

// A null member is the switch for failure: the matching query throws while it is null and
// otherwise returns it as it stands. Both members start out null, so a new store fails on both
// queries until the test assigns answers.
struct AnsweringStore : LearningStore {
  Json rules;
  Json rate;
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  Json get_active_avoidance_rules() override {
    if (rules.is_null()) throw std::runtime_error("no such table");
    return rules;
  }
  Json query_win_rate(const Json&) override {
    if (rate.is_null()) throw std::runtime_error("no such table");
    return rate;
  }
};

// The free functions sit between callers and whichever store is installed. With none installed
// they still answer, with an empty list and a win rate whose n is 0.
TEST(LearningStoreLessons, AnswersWithFailuresReadAsNone) {
  EXPECT_EQ(get_active_avoidance_rules(), Json::array());
  EXPECT_EQ(query_win_rate(Json{{"strategy_id", "ema_macd"}})["n"], 0);
  auto store = std::make_shared<AnsweringStore>();
  // The test keeps its own pointer to the installed store, so it can change the answers while the
  // guard is in force.
  LearningStoreGuard guard(store);
  store->rules = Json::array({{{"lesson_type", "x"}}});
  store->rate = Json{{"n", 4}};
  EXPECT_EQ(get_active_avoidance_rules().size(), 1u);
  EXPECT_EQ(query_win_rate(Json::object())["n"], 4);
  store->rules = Json("oops");
  EXPECT_EQ(get_active_avoidance_rules(), Json::array());
  // Null makes both overrides throw, which must come out as the ordinary empty answers.
  store->rules = nullptr;
  store->rate = nullptr;
  EXPECT_EQ(get_active_avoidance_rules(), Json::array());
  EXPECT_EQ(query_win_rate(Json::object()), LearningStore::empty_win_rate());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::core
