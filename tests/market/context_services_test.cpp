/*
 * Checks the free functions around the installed context services: with no services, or with
 * services that throw, they answer with an error document or an empty list in place of an
 * exception. The services are global, so the first test needs none installed and the second
 * removes its own at the end.
 */
#include <gtest/gtest.h>

#include "market/context_services.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

TEST(ContextServices, FailureAnswersUntilServicesAreInstalled) {
  Json a = analyze_all_sessions();
  EXPECT_TRUE(a.contains("error"));
  EXPECT_TRUE(a["sessions"].empty());
  // A failed analysis becomes a HOLD whose reason repeats the error text.
  EXPECT_EQ(get_strategy_recommendation(a), (Json{{"action", "HOLD"}, {"reason", a["error"]}}));
  Json v = get_vol_multiplier(true);
  EXPECT_EQ(v["status"], "error");
  EXPECT_EQ(v["regime"], "UNKNOWN");
  EXPECT_EQ(v["multiplier"], 1.0);
  EXPECT_TRUE(v.contains("error"));
  EXPECT_FALSE(v.contains("bars"));
  EXPECT_EQ(fetch_single_country_calendar("US"), Json::array());
  // Services that keep no reading share the analysis they answer.
  const std::shared_ptr<const Json> shared = context_services().shared_session_analysis("");
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, a);
}

struct Throwing : MarketContextServices {
  Json analyze_all_sessions(std::string_view) override { throw std::runtime_error("feed down"); }
  Json get_vol_multiplier(bool) override { throw std::runtime_error("fit failed"); }
  Json fetch_single_country_calendar(const std::string&) override { throw std::runtime_error("x"); }
};

TEST(ContextServices, FailuresOfInstalledServicesBecomeFailureAnswers) {
  auto prev = set_context_services(std::make_shared<Throwing>());
  EXPECT_EQ(analyze_all_sessions()["error"], "feed down");
  // This call goes to the services object itself, so the exception reaches the caller.
  EXPECT_THROW(context_services().shared_session_analysis(""), std::runtime_error);  // as the analysis throws
  EXPECT_EQ(get_vol_multiplier()["error"], "fit failed");
  EXPECT_EQ(fetch_single_country_calendar("US"), Json::array());
  set_context_services(nullptr);
  // Without services the standing error text is back, not the last failure.
  EXPECT_EQ(analyze_all_sessions()["error"], "no live quote or bars available");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
