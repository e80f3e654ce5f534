#include "positions/trade_request.hpp"

#include <gtest/gtest.h>

#include "positions/positions_fixture.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;
using testing_world::PositionsTest;

class TradeRequestWriter : public PositionsTest {
 protected:
  fs::path request_file(const std::string& id) const { return bridge_dir / "to_ea" / (id + ".request.json"); }
  std::vector<Json> links() const {
    std::vector<Json> out;
    for (const auto& line : base::split(base::read_text(logs() / "decision_signal_links.ndjson").value_or(""), '\n'))
      if (!line.empty()) out.push_back(*base::parse_json(line));
    return out;
  }
  std::string local_stamp() const { return base::fmt_local(base::now(), "%Y-%m-%dT%H:%M:%SZ"); }
};

TEST_F(TradeRequestWriter, CloseIsWrittenInFileOrderAndLinked) {
  TradeRequest close;
  close.action = "close";
  close.side = "SELL";
  close.vol = 0.015;
  close.decision_id = "kill_switch_7";
  close.ticket = 7;
  const auto id = write_trade_request(close);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->rfind("sig_" + base::fmt_local(base::now(), "%Y%m%d_%H%M%S"), 0), 0u) << *id;

  const Json req = read_json_file(request_file(*id));
  std::vector<std::string> keys;
  for (const auto& [k, v] : req.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"signal_id", "decision_id", "action", "side", "symbol", "volume",
                                            "entry_price", "sl_price", "tp_price", "reason", "confidence",
                                            "timestamp", "ticket", "request_origin", "legacy_fallback",
                                            "intent_id"}));
  EXPECT_EQ(req["decision_id"], "kill_switch_7");
  EXPECT_EQ(req["action"], "CLOSE");
  EXPECT_EQ(req["side"], "SELL");
  EXPECT_EQ(req["symbol"], "XAUUSD");
  EXPECT_EQ(req["volume"], 0.02);
  EXPECT_EQ(req["reason"], "auto");
  EXPECT_EQ(req["confidence"], 0.8);
  EXPECT_EQ(req["timestamp"], local_stamp());
  EXPECT_EQ(req["ticket"], 7);
  EXPECT_EQ(req["request_origin"], "bridge_legacy");
  EXPECT_EQ(req["legacy_fallback"], false);
  EXPECT_EQ(req["intent_id"], *id + "_unknown_CLOSE_SELL_0_0_" + std::to_string(base::now_epoch_ms()));

  const auto ledger = links();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["signal_id"], *id);
  EXPECT_EQ(ledger[0]["decision_id"], "kill_switch_7");
  EXPECT_EQ(ledger[0]["action"], "close");  // as the caller passed it
  EXPECT_EQ(ledger[0]["ticket"], 7);
  EXPECT_EQ(ledger[0]["source"], "write_trade_request");
  EXPECT_EQ(ledger[0]["intent_id"], req["intent_id"]);
  EXPECT_NE(daemon_log().find("Request: CLOSE SELL @0.0"), std::string::npos) << daemon_log();
}

TEST_F(TradeRequestWriter, GivenIdsAndNoTicket) {
  TradeRequest modify;
  modify.action = "MODIFY_TP";
  modify.side = "BUY";
  modify.tp = 2010.5;
  modify.sig_id = "tp_1";
  modify.stable_id = "st_1";
  modify.intent_id = "  intent-9 ";
  modify.request_origin = "sl_confirmed_tp_release";
  ASSERT_EQ(write_trade_request(modify), "tp_1");
  const Json req = read_json_file(request_file("tp_1"));
  EXPECT_EQ(req["decision_id"], "tp_1");
  EXPECT_EQ(req["tp_price"], 2010.5);
  EXPECT_EQ(req["stable_id"], "st_1");
  EXPECT_FALSE(req.contains("ticket"));
  EXPECT_EQ(req["intent_id"], "intent-9");
  EXPECT_EQ(req["request_origin"], "sl_confirmed_tp_release");
}

TEST_F(TradeRequestWriter, RefusalsWriteNothing) {
  struct Case {
    const char* action;
    const char* origin;
    const char* log_line;
  } cases[] = {
      {"OPEN", "bridge_legacy", "[PIPELINE_OWNER] blocked non-pipeline OPEN request origin=bridge_legacy sig=r"},
      {"OPEN", "soft_limit_trigger", "[PIPELINE_OWNER] blocked legacy trade request origin=soft_limit_trigger action=OPEN"},
      {"MODIFY_SL", "Legacy_Post_Fill_Repair ",
       "[PIPELINE_OWNER] blocked legacy trade request origin=legacy_post_fill_repair action=MODIFY_SL"},
      {"CLOSE_ALL", "manual_panic", "[AUDIT] write_trade_request skipped: unsupported action=CLOSE_ALL sig=r"},
      {"OPEN", "pipeline_dispatch", "[PIPELINE_OWNER] OPEN request refused: entry checks unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.origin);
    TradeRequest r;
    r.action = c.action;
    r.side = "BUY";
    r.entry = 2000;
    r.sl = 1995;
    r.tp = 2010;
    r.sig_id = "r";
    r.request_origin = c.origin;
    EXPECT_FALSE(write_trade_request(r));
    EXPECT_FALSE(fs::exists(request_file("r")));
    EXPECT_NE(daemon_log().find(c.log_line), std::string::npos) << daemon_log();
  }
  // A partial close is not guarded: the same blocked origin passes.
  TradeRequest partial;
  partial.action = "CLOSE_PARTIAL";
  partial.side = "BUY";
  partial.sig_id = "p";
  partial.request_origin = "legacy_post_fill_repair";
  EXPECT_EQ(write_trade_request(partial), "p");
  EXPECT_TRUE(links().size() == 1u);
}

TEST_F(TradeRequestWriter, LotRounding) {
  struct Case {
    double in;
    double want;
  } cases[] = {{0.015, 0.02}, {0.025, 0.02}, {0.123, 0.12}, {0.0073, 0.01}, {0.0, 0.0}, {1.0, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_DOUBLE_EQ(round_request_volume(c.in), c.want);
  }
  write_file(app.app_dir() / "config/risk_governor_rules.json", Json{{"lot_step", 0.1}, {"min_lot", 0.2}}.dump());
  core::refresh_config_cache();
  EXPECT_DOUBLE_EQ(round_request_volume(0.15), 0.2);  // 2 steps, and the minimum
  EXPECT_DOUBLE_EQ(round_request_volume(0.46), 0.5);
}

TEST_F(TradeRequestWriter, GeneratedIdsStayDistinctWithinOneSecond) {
  TradeRequest close;
  close.action = "CLOSE";
  close.side = "BUY";
  const auto first = write_trade_request(close);
  const auto second = write_trade_request(close);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const std::string stem = "sig_" + base::fmt_local(base::now(), "%Y%m%d_%H%M%S");
  EXPECT_EQ(first->rfind(stem, 0), 0u) << *first;
  EXPECT_EQ(second->rfind(stem + "_", 0), 0u) << *second;
  EXPECT_TRUE(fs::exists(request_file(*first)));
  EXPECT_TRUE(fs::exists(request_file(*second)));
}

TEST_F(TradeRequestWriter, UnwritableOrUnsafeRequestIsNoSuccess) {
  fs::create_directories(request_file("blocked"));  // a folder where the file should go
  TradeRequest close;
  close.action = "CLOSE";
  close.side = "BUY";
  close.sig_id = "blocked";
  EXPECT_FALSE(write_trade_request(close));
  EXPECT_NE(daemon_log().find("Write req failed: request file not written"), std::string::npos) << daemon_log();

  close.sig_id = "../escape";
  EXPECT_FALSE(write_trade_request(close));
  EXPECT_FALSE(fs::exists(bridge_dir / "escape.request.json"));
  EXPECT_TRUE(links().empty());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
