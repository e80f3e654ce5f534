#include "ops/compliance.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "ops/ops_fixture.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

using testing_world::GateTest;

class Compliance : public GateTest {};

TEST_F(Compliance, NoDisclosureFileBlocksLiveTradingUntilAccepted) {
  EXPECT_TRUE(should_block_live_trading());
  EXPECT_TRUE(is_trade_confirmation_required());
  testing::write_file(accepted_disclaimers_path(), "{damaged");
  EXPECT_TRUE(should_block_live_trading());
  testing::write_file(accepted_disclaimers_path(), R"({"trade_confirmations_enabled": false, "note": "kept"})");
  accept_risk_disclosure();
  EXPECT_FALSE(should_block_live_trading());
  Json saved = testing::read_json_file(app() / "data/compliance/accepted_disclaimers.json");
  EXPECT_EQ(saved["note"], "kept");
  EXPECT_EQ(saved["disclaimers"]["risk_v1"]["version"], "1.0");
  EXPECT_EQ(get_compliance_status(), (Json{{"risk_disclosure_accepted", true},
                                           {"trade_confirmations_enabled", false},
                                           {"live_trading_blocked", false}}));
}

TEST(TradeConfirmation, RiskFromPriceAndStop) {
  const std::string text = format_trade_confirmation("XAUUSD", "BUY", 0.1, 1990, 0, 0.8, 2000);
  EXPECT_NE(text.find("\nEstimated risk: $100.00 (0.5% of SL distance)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  Confidence: 80%\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Volume:     0.1 lots\n"), std::string::npos);
  EXPECT_EQ(text.front(), '\n');
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(format_trade_confirmation("XAUUSD", "SELL", 1, 1990, 0, 0.5, 0).find("Estimated risk: $0.00 (0.0% of"),
            std::string::npos);
  EXPECT_NE(RISK_DISCLOSURE_V1.find("BY CLICKING \"I ACCEPT\" OR USING THIS SOFTWARE"), std::string::npos);
}

TEST_F(Compliance, ConsentRecordsLiveInTheApplicationFolder) {
  DataConsent consent;
  EXPECT_EQ(consent.store_dir(), app() / "data/compliance");
  consent.record_consent("u1", {"analytics"});
  EXPECT_EQ(consent.record_path("u1").filename(), "consent_" + base::md5_hex("u1").substr(0, 12) + ".json");
  EXPECT_TRUE(consent.check_consent("u1", "analytics"));
  EXPECT_FALSE(consent.check_consent("u1", "marketing"));
  consent.audit_log("record", "u1");
  testing::write_file(consent.record_path("u2"), "{bad");
  EXPECT_FALSE(consent.check_consent("u2", "analytics"));
  EXPECT_TRUE(consent.revoke_consent("u1"));
  EXPECT_FALSE(consent.revoke_consent("u1"));
  EXPECT_EQ(consent.delete_user_data("u2")["deleted_files"], 1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
