/*
 * Sends signals through the dispatcher and checks the report and every trace it leaves. The
 * fixture answers for the risk manager, position tier, breaker bars and order layer from its own
 * fields, while the guard, execution state, lifecycle, pending entries and ledger are read back
 * from files. A signal first meets the fingerprint, throttle and cap checks, then its side is
 * marked in flight, then the risk manager, tier and breaker judge it before an order goes out.
 * Fingerprints and open times persist between calls, so a later signal in a test needs another
 * price or side, a later clock or a fresh fixture.
 */
#include "pipeline/dispatch/order_dispatch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "core/learning_store.hpp"
#include "core/runtime_open_guard.hpp"
#include "learning/brain_fixture.hpp"
#include "learning/learning_rings.hpp"
#include "learning/trading_brain.hpp"
#include "pipeline/dispatch/execution_side_effects.hpp"
#include "pipeline/dispatch/pending_entries.hpp"
#include "positions/position_lifecycle.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::write_file;

// The service lambdas capture this fixture by pointer and read its fields when they are called. A
// test can therefore change a field after construction, even between two dispatches, but the
// fixture must not be copied or moved. Services that the constructor does not replace keep their
// defaults.
struct DispatchFixture {
  AppDirFixture app;
  ClockGuard clock;
  PipelineRunContext ctx;
  DispatchServices services = default_dispatch_services();
  std::vector<Json> orders;  // signals handed to the order layer
  std::vector<std::string> mailbox;
  Json risk_payload = Json{{"risk_checks", Json::array({Json{{"check", "spread_filter"}, {"result", "PASS"}}})}};
  bool risk_throws = false;
  Json last_risk_context;
  risk::PositionTierDecision tier{"NORMAL", 0.05, "TIER_NORMAL", "normal", {}, {}, Json::object()};
  Json breaker_bars = Json::array();
  // The opening price of 2345.1 differs from the signal's entry of 2345.5 on purpose of the
  // checks, so a test can tell whether the fill or the wish was recorded.
  Json order_report = Json{{"status", "FILLED"}, {"reason", "DONE"}, {"ticket", 7001}, {"deal_id", 0},
                           {"price_open", 2345.1}};

  DispatchFixture() {
    ctx.project_root = app.app_dir();
    ctx.state_path = app.app_dir() / "data" / "execution_state.json";
    ctx.execution_mode = "ea_bridge";
    ctx.symbol = "XAUUSD";
    ctx.market.doc = Json{{"market", {{"bid", 2345.00}, {"ask", 2345.35}}}};
    ctx.agent_context = Json{{"regime", "STRONG_TREND"}, {"session_bucket", "LONDON"}};
    services.resolve_market_context = [](const Json&, const Json&, const Json&) {
      return Json{{"regime", "STRONG_TREND"}, {"route_family", "trend"}};
    };
    services.detect_falling_knife_risk = [](const PipelineRunContext&, const std::string&) {
      return Json{{"should_reject_open", false}};
    };
    // Each message is flattened to role, kind and text, joined by a bar, so that one string
    // comparison covers all three.
    services.mailbox_emit = [this](const std::filesystem::path&, const std::string& role, const std::string& kind,
                                   const std::string& text, const std::string&, double) {
      mailbox.push_back(role + "|" + kind + "|" + text);
    };
    services.evaluate_risk = [this](const Json&, const Json& rctx) {
      // The context is stored before the throw, so it can be inspected for a failing risk manager
      // as well.
      last_risk_context = rctx;
      if (risk_throws) throw std::runtime_error("risk model down");
      return Json{{"payload", risk_payload}};
    };
    services.evaluate_position_tier = [this](const risk::PositionTierContext&) { return tier; };
    services.read_breaker_bars = [this](int, const std::string&) { return breaker_bars; };
    services.load_trader_state = [] { return Json::object(); };
    // The signal is copied as it stands at the hand-over, after all cuts to its size. The report
    // is a copy too, so the ids written into it do not leak into the next dispatch.
    services.dispatch_execution = [this](Json& signal, const std::string&, const std::string&,
                                         const std::optional<std::filesystem::path>&, const std::string& intent) {
      orders.push_back(signal);
      Json r = order_report;
      r["signal_id"] = base::json_text_or(signal, "signal_id");
      r["intent_id"] = intent;
      return r;
    };
    // With a point of 0.01 the quote of 2345.00 to 2345.35 is a spread of 35 points, the figure
    // the risk context is checked against.
    services.get_point = [](const std::string&) { return 0.01; };
  }

  // Action, side, entry price and strategy make up the fingerprint, while the signal id is no part
  // of it. Two calls that differ only in their id are duplicates within the sixty seconds.
  Json signal(const std::string& id, const std::string& side = "BUY", double entry = 2345.5, double lots = 0.01) {
    return Json{{"signal_id", id},         {"action", "OPEN"},     {"side", side},
                {"strategy_id", "ema_macd"}, {"instance_id", "i-1"}, {"entry_price", entry},
                {"volume_lots", lots},     {"materialized_action", "OPEN_MARKET"}};
  }
  // The signal is placed in the context, where the dispatcher changes it in place. After a refusal
  // a test therefore reads the HOLD action and the reject reason from ctx.signal and not from the
  // object it passed in.
  Json dispatch(Json s) {
    ctx.signal = std::move(s);
    ctx.signal_id = base::json_text_or(ctx.signal, "signal_id");
    return _dispatch_signal(ctx, services).report;
  }
  Json guard() { return core::load_runtime_open_guard_state(ctx.project_root); }
  void set_guard(Json g) { core::save_runtime_open_guard_state(ctx.project_root, std::move(g)); }
  // Returns the states in the order they were reached, without the initial CREATED, and an empty
  // list for an id the state file does not know. The state path must be set, since it is
  // dereferenced here.
  std::vector<std::string> states(const std::string& id) {
    std::vector<std::string> out;
    auto entry = bridge::get_signal_state(*ctx.state_path, id);
    if (entry)
      for (const auto& h : (*entry)["history"])
        if (h["state"] != "CREATED") out.push_back(h["state"].get<std::string>());
    return out;
  }
  // The ledger holds one JSON document per line. A missing file reads as no rows, so a test can
  // assert an empty ledger without checking for the file first.
  std::vector<Json> ledger() {
    std::vector<Json> out;
    for (const auto& line : base::split(base::read_text(instance_ledger_path(ctx.project_root)).value_or(""), '\n'))
      if (!line.empty()) out.push_back(*base::parse_json(line));
    return out;
  }
  std::string lifecycle_status() {
    return base::json_text_or(positions::_read_position_lifecycle_unlocked(ctx.project_root / "data")["current"],
                              "status");
  }
  // The limits are read from this file, so it has to be written before the dispatch it should
  // affect.
  void settings(const std::string& json) { write_file(app.app_dir() / "config" / "risk_governor_rules.json", json); }
};

TEST(OrderDispatch, MarketOrderFillsAndIsBookedEverywhere) {
  DispatchFixture f;
  const Json report = f.dispatch(f.signal("sig-1"));
  ASSERT_EQ(f.orders.size(), 1u);
  EXPECT_EQ(report["status"], "FILLED");
  EXPECT_EQ(report["signal_id"], "sig-1");
  EXPECT_EQ(report["attributed_strategy_id"], "ema_macd");
  EXPECT_FALSE(report["execution_ts"].get<std::string>().empty());
  EXPECT_FALSE(f.orders[0]["intent_id"].get<std::string>().empty());
  // The quote reaches the risk manager as points.
  EXPECT_DOUBLE_EQ(f.last_risk_context["spread"].get<double>(), 35.0);
  EXPECT_DOUBLE_EQ(f.last_risk_context["price_bid"].get<double>(), 2345.0);
  EXPECT_EQ(f.last_risk_context["selection_regime"], "STRONG_TREND");

  EXPECT_EQ(f.states("sig-1"), (std::vector<std::string>{"VALIDATED", "SENT", "FILLED"}));
  const Json g = f.guard();
  EXPECT_EQ(g["_position_strategy_map"]["7001"], "ema_macd");
  ASSERT_EQ(g["positions_all"].size(), 1u);
  // The guard records the price of the fill, 2345.1, and not the entry the signal asked for.
  EXPECT_DOUBLE_EQ(g["positions_all"][0]["entry"].get<double>(), 2345.1);
  EXPECT_EQ(g["positions_all"][0]["ticket"], 7001);
  // A filled order ends the in-flight phase, so its marks are gone while the position and the open
  // time stay. From here on the caps and the throttle hold the next order back.
  EXPECT_TRUE(g["dispatch_state"]["pending_sides"].empty());
  EXPECT_GT(g["dispatch_state"]["last_open_time_by_strategy"]["ema_macd"].get<double>(), 0.0);
  EXPECT_EQ(f.lifecycle_status(), "open");
  const auto ledger = f.ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["status"], "FILLED");
  EXPECT_EQ(ledger[0]["ts"], report["execution_ts"]);
  // The time is the first key of a ledger line. This relies on Json keeping the order of
  // insertion, as sorted keys would put status before it.
  EXPECT_EQ(ledger[0].begin().key(), "ts");
  EXPECT_EQ(ledger[0]["strategy_id"], "ema_macd");
}

TEST(OrderDispatch, RejectedOrderReleasesMarksAndDeduplicationHoldsSixtySeconds) {
  DispatchFixture f;
  f.order_report = Json{{"status", "REJECTED"}, {"reason", "EA_REJECTED:10019"}};
  EXPECT_EQ(f.dispatch(f.signal("sig-1"))["status"], "REJECTED");
  const Json g = f.guard();
  EXPECT_FALSE(g["dispatch_state"]["pending_sides"].contains("BUY"));
  EXPECT_FALSE(g["dispatch_state"]["pending_sides"].contains("ema_macd:BUY"));
  EXPECT_EQ(f.ledger().size(), 1u);

  // Same side, price and strategy under a new id. The rejected order released its in-flight marks
  // but left its fingerprint, so this one is refused before it reaches the order layer.
  const Json dup = f.dispatch(f.signal("sig-2"));
  EXPECT_EQ(dup["reason"], "DEDUP_REJECTED:OPEN_BUY_2345.5_ema_macd");
  EXPECT_EQ(f.ctx.signal["action"], "HOLD");
  EXPECT_EQ(f.states("sig-2"), (std::vector<std::string>{"REJECTED"}));
  ASSERT_EQ(f.mailbox.size(), 1u);
  EXPECT_EQ(f.mailbox[0], "Signal_Dedup|WARN|Dedup block: OPEN_BUY_2345.5_ema_macd (0s ago)");
  EXPECT_EQ(f.orders.size(), 1u);

  // At 61 seconds the fingerprint has run out. The throttle does not step in either, because a
  // rejected order is not recorded as an open.
  f.clock.clock().advance(61);
  f.order_report = Json{{"status", "ACKED"}, {"reason", "PENDING_FILL"}};
  EXPECT_EQ(f.dispatch(f.signal("sig-3"))["status"], "ACKED");
  EXPECT_EQ(f.orders.size(), 2u);
}

TEST(OrderDispatch, OpenThrottle) {
  DispatchFixture f;
  const double now = base::now_epoch();
  // Of the default 120 seconds 100.4 have passed. The remaining 19.6 are reported as 19, cut and
  // not rounded.
  f.set_guard(Json{{"dispatch_state", {{"last_open_time_by_strategy", {{"ema_macd", now - 100.4}}}}}});
  EXPECT_EQ(f.dispatch(f.signal("sig-1"))["reason"], "OPEN_THROTTLE:19s_remaining");
  // The throttled signal refreshed its fingerprint: 30 s later it is a duplicate.
  f.clock.clock().advance(30);
  // The last open is now 130.4 seconds back, beyond the 120 of the throttle, so only the
  // fingerprint left by the refused signal can stop this one.
  EXPECT_EQ(f.dispatch(f.signal("sig-2"))["reason"], "DEDUP_REJECTED:OPEN_BUY_2345.5_ema_macd");

  // A strategy that never opened is throttled by the global last open.
  DispatchFixture g;
  g.set_guard(Json{{"dispatch_state", {{"last_open_time", base::now_epoch() - 10.0}}}});
  // The strategy has no open time of its own, so the global one of 10 seconds ago is used: 120 -
  // 10 = 110.
  EXPECT_EQ(g.dispatch(g.signal("sig-1"))["reason"], "OPEN_THROTTLE:110s_remaining");
  EXPECT_TRUE(g.orders.empty());
}

TEST(OrderDispatch, CapsOfTheRuntimeOpenGuard) {
  auto position = [](int ticket, const char* side, const char* strategy, double volume) {
    return Json{{"ticket", ticket}, {"side", side}, {"strategy_id", strategy}, {"volume", volume}};
  };
  // Each case starts from a guard with given positions and sends one signal. Where two limits
  // would apply the reason shows which is checked first: with one position allowed per strategy, a
  // second BUY is refused by the strategy limit and not by the same-side limit.
  struct Case {
    const char* name;
    const char* settings;
    Json positions;
    // Maps tickets to strategies. The overall same-side cap counts from the positions alone, so
    // its case leaves this map empty.
    Json map;
    const char* side;
    double lots;
    const char* report_reason;  // "" when the order goes out
    // The signal's reason also carries the figures behind the refusal, such as 1>=1 or 4>=4. The
    // report keeps the shorter form, except that the exposure cap shows its sum in both: 0.04 +
    // 0.02 is more than 0.05.
    const char* signal_reason;
  } cases[] = {
      {"same side, one strategy", R"({"max_positions_per_strategy": 2})",
       Json::array({position(1, "BUY", "ema_macd", 0.01)}), Json{{"1", "ema_macd"}}, "BUY", 0.01,
       "SAME_SIDE_PER_STRATEGY_LIMIT:ema_macd:BUY", "SAME_SIDE_PER_STRATEGY_LIMIT:ema_macd:BUY:1>=1"},
      {"other side passes", R"({"max_positions_per_strategy": 2})", Json::array({position(1, "BUY", "ema_macd", 0.01)}),
       Json{{"1", "ema_macd"}}, "SELL", 0.01, "", ""},
      {"per strategy", R"({"max_positions_per_strategy": 1})", Json::array({position(1, "BUY", "ema_macd", 0.01)}),
       Json{{"1", "ema_macd"}}, "BUY", 0.01, "STRATEGY_POSITION_LIMIT:ema_macd", "STRATEGY_POSITION_LIMIT:ema_macd:1>=1"},
      {"same side overall", "{}",
       Json::array({position(1, "SELL", "wyckoff", 0.01), position(2, "SELL", "grid_osc", 0.01),
                    position(3, "SELL", "key_level", 0.01), position(4, "SELL", "boll_band", 0.01)}),
       Json::object(), "SELL", 0.01, "SAME_SIDE_GLOBAL_LIMIT:SELL", "SAME_SIDE_GLOBAL_LIMIT:SELL:4>=4"},
      {"total exposure", R"({"max_position_size": 0.05})", Json::array({position(1, "SELL", "wyckoff", 0.04)}),
       Json{{"1", "wyckoff"}}, "BUY", 0.02, "TOTAL_EXPOSURE_CAP:0.04+0.02>0.05",
       "TOTAL_EXPOSURE_CAP:existing=0.04+new=0.02>0.05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchFixture f;
    f.settings(c.settings);
    f.set_guard(Json{{"positions_all", c.positions}, {"_position_strategy_map", c.map}});
    const Json report = f.dispatch(f.signal("sig-1", c.side, 2345.5, c.lots));
    // Only the opposite side gets through: the same-side limit of one strategy counts BUY and SELL
    // apart, and the limit of two positions leaves room for one more.
    if (*c.report_reason == '\0') {
      EXPECT_EQ(f.orders.size(), 1u);
      continue;
    }
    EXPECT_EQ(report["status"], "REJECTED");
    EXPECT_EQ(report["reason"], c.report_reason);
    EXPECT_EQ(f.ctx.signal["reject_reason"], c.signal_reason);
    EXPECT_EQ(f.ctx.signal["side"], "NONE");
    // A signal stopped by a cap never reaches VALIDATED. Refusals by the later steps do show that
    // state first.
    EXPECT_EQ(f.states("sig-1"), (std::vector<std::string>{"REJECTED"}));
    EXPECT_TRUE(f.orders.empty());
  }
}

// The checks' marks (the fingerprint, the in-flight sides) reach the disk in
// one save before the order's intent exists (the position tier saves once
// more before the order); a signal refused before that save keeps its
// fingerprint all the same.
TEST(OrderDispatch, TheChecksMarksGoOutInOneSaveBeforeTheOrder) {
  DispatchFixture f;
  const std::filesystem::path guard_file = core::runtime_open_guard_path(f.ctx.project_root);
  int guard_saves = 0;
  // The rename hook is global and captures locals of this test by reference. The destructor
  // removes it on every way out, including the early return of a failed ASSERT, and runs before
  // those locals are gone.
  struct HookGuard {
    ~HookGuard() { base::set_atomic_rename_hook(nullptr); }
  } restore_hook;
  // The hook takes the place of the rename, so it has to carry it out itself and return 0 or
  // errno, or nothing would be saved. Only renames onto the guard file are counted.
  base::set_atomic_rename_hook([&](const std::filesystem::path& from, const std::filesystem::path& to) {
    if (to == guard_file) ++guard_saves;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  Json on_disk_at_order;
  // Stays at -1 if the order layer is never called, which cannot be mistaken for a count of saves.
  int saves_at_order = -1;
  // A copy of the fixture's service is kept, so that the wrapper can note the state on disk at the
  // moment of the order and then answer as before.
  const auto send = f.services.dispatch_execution;
  f.services.dispatch_execution = [&](Json& signal, const std::string& mode, const std::string& symbol,
                                      const std::optional<std::filesystem::path>& bridge, const std::string& intent) {
    on_disk_at_order = base::read_json(guard_file).value_or(Json::object());
    saves_at_order = guard_saves;
    return send(signal, mode, symbol, bridge, intent);
  };
  ASSERT_EQ(f.dispatch(f.signal("sig-1"))["status"], "FILLED");
  // One save for all marks of the checks and one for the position tier. A higher count means that
  // a check has begun to save on its own.
  EXPECT_EQ(saves_at_order, 2);
  const Json d = on_disk_at_order["dispatch_state"];
  EXPECT_EQ(d["dedup"].size(), 1u) << d.dump();
  EXPECT_TRUE(d["pending_sides"].contains("ema_macd:BUY")) << d.dump();

  // Refused by the open throttle (the fill just now): its fingerprint stays.
  EXPECT_EQ(f.dispatch(f.signal("sig-2", "BUY", 2350.0))["status"], "REJECTED");
  // The price of 2350 makes a new fingerprint, so the signal passes the duplicate check and meets
  // the throttle. Its mark must be on disk beside the first one, although the dispatch ended
  // before the common save.
  EXPECT_EQ(base::read_json(guard_file).value_or(Json::object())["dispatch_state"]["dedup"].size(), 2u);
}

// A signal without a strategy id is counted under "unknown" in every key:
// the fingerprint, the throttle, the caps and the in-flight marks.
TEST(OrderDispatch, StrategyWithoutIdCountsAsUnknown) {
  // The id is present but empty, which must be treated like a missing one.
  auto unnamed = [](DispatchFixture& f, const char* side = "BUY") {
    Json s = f.signal("sig-1", side);
    s["strategy_id"] = "";
    return s;
  };
  {
    DispatchFixture f;
    f.risk_payload = Json{{"risk_checks", Json::array({Json{{"check", "spread_filter"}, {"result", "BLOCK"}}})}};
    // The in-flight marks as they stand while the risk manager judges.
    Json marks;
    // The marks exist only while the dispatch is running and are released by the block that
    // follows. They have to be read from inside the risk manager's call.
    const auto judge = f.services.evaluate_risk;
    f.services.evaluate_risk = [&](const Json& s, const Json& rctx) {
      marks = f.guard()["dispatch_state"]["pending_sides"];
      return judge(s, rctx);
    };
    // The payload blocks without naming a drop reason, so the general reason is reported. A drop
    // reason in the payload would be used in its place.
    EXPECT_EQ(f.dispatch(unnamed(f))["reason"], "RISK_MANAGER_BLOCK");
    const Json d = f.guard()["dispatch_state"];
    EXPECT_TRUE(d["dedup"].contains("OPEN_BUY_2345.5_unknown")) << d.dump();
    EXPECT_TRUE(marks.contains("unknown:BUY")) << marks.dump();
  }
  struct Case {
    const char* name;
    const char* settings;
    // The times in these guards are written against 1'800'000'000, the second at which the
    // fixture's clock stands. An open 10 seconds before it leaves 110 of the 120 seconds, and a
    // mark 5 seconds old still counts as in flight. In the strategy case the ticket map holds an
    // empty name, which must count as unknown too.
    Json guard;
    const char* reason;
  } cases[] = {
      {"throttle", "{}", Json{{"dispatch_state", {{"last_open_time_by_strategy", {{"unknown", 1'800'000'000 - 10.0}}}}}},
       "OPEN_THROTTLE:110s_remaining"},
      {"per strategy", R"({"max_positions_per_strategy": 1})",
       Json{{"positions_all", Json::array({Json{{"ticket", 1}, {"side", "SELL"}, {"strategy_id", "unknown"}}})},
            {"_position_strategy_map", {{"1", ""}}}},
       "STRATEGY_POSITION_LIMIT:unknown"},
      {"same side", R"({"max_positions_per_strategy": 2})",
       Json{{"positions_all", Json::array({Json{{"ticket", 1}, {"side", "BUY"}, {"strategy_id", "unknown"}}})},
            {"_position_strategy_map", {{"1", "unknown"}}}},
       "SAME_SIDE_PER_STRATEGY_LIMIT:unknown:BUY"},
      {"in flight", "{}",
       Json{{"dispatch_state", {{"pending_sides", {{"unknown:BUY", 1'800'000'000 - 5.0}}}}}},
       "PENDING_DISPATCH_GUARD:unknown:BUY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchFixture f;
    f.settings(c.settings);
    f.set_guard(c.guard);
    EXPECT_EQ(f.dispatch(unnamed(f))["reason"], c.reason);
    EXPECT_TRUE(f.orders.empty());
  }
}

// The optional steps carry on past their own failures, each logged once as a
// warning in the daemon log with the step's name.
TEST(OrderDispatch, SwallowedStepFailuresAreLoggedWithTheStepsName) {
  DispatchFixture f;
  f.services.evaluate_position_tier = [](const risk::PositionTierContext&) -> risk::PositionTierDecision {
    throw std::runtime_error("tier table unreadable");
  };
  f.services.read_breaker_bars = [](int, const std::string&) -> Json { throw std::runtime_error("bar feed down"); };
  // Both steps throw, yet the order is filled. An exception in the tier or the breaker means that
  // the step is skipped, while one in the risk manager refuses the signal.
  EXPECT_EQ(f.dispatch(f.signal("sig-1"))["status"], "FILLED");
  const std::string log = base::read_text(f.app.app_dir() / "logs" / "gold_trader.daemon.log").value_or("");
  EXPECT_NE(log.find("[WARN] [dispatch] position tier failed: tier table unreadable"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] [dispatch] extreme-market breaker failed: bar feed down"), std::string::npos) << log;
}

TEST(OrderDispatch, StaleTicketMapIsClearedBeforeThePerStrategyCap) {
  DispatchFixture f;
  // Ticket 9 is mapped to the strategy but no position is open. If the leftover entry were
  // counted, it would take up room under the strategy's cap for a position that no longer exists.
  f.set_guard(Json{{"positions_all", Json::array()}, {"_position_strategy_map", {{"9", "ema_macd"}}}});
  EXPECT_EQ(f.dispatch(f.signal("sig-1"))["status"], "FILLED");
  EXPECT_FALSE(f.guard()["_position_strategy_map"].contains("9"));
}

// A refusal by a step after the in-flight marks (the risk manager, its lots,
// the position tier, the extreme-market breaker) sends no order: the marks it
// made go with it and the lifecycle is put back, so the next entry on that
// side is judged at once instead of refused as pending.
TEST(OrderDispatch, ARefusalAfterTheInFlightMarksReleasesTheSideAndPutsTheLifecycleBack) {
  struct Case {
    const char* name;
    // Changes the fixture's fields so that exactly one of the later steps refuses. The signal
    // itself is the same in each case.
    std::function<void(DispatchFixture&)> refuse;
    const char* reason;  // the start of the refusal's reason
  } cases[] = {
      {"risk manager block",
       [](DispatchFixture& f) {
         f.risk_payload =
             Json{{"drop_reason", "SPREAD_TOO_WIDE"},
                  {"risk_checks", Json::array({Json{{"check", "spread_filter"}, {"result", "BLOCK"}}})}};
       },
       "SPREAD_TOO_WIDE"},
      {"risk manager lots below the minimum",
       [](DispatchFixture& f) { f.risk_payload = Json{{"lots", 0.004}, {"risk_checks", Json::array()}}; },
       "VOLUME_BELOW_MIN_LOT:risk_manager:"},
      {"blocked tier",
       [](DispatchFixture& f) {
         f.tier.tier = "BLOCKED";
         f.tier.reason_code = "TIER_BLOCKED_LOSS_STREAK";
       },
       "TIER_BLOCKED_LOSS_STREAK"},
      {"extreme market",
       [](DispatchFixture& f) {
         // Forty bars, five minutes apart, each 8 higher than the last: the closes climb from 2000
         // to 2312, which the breaker judges as extreme.
         for (int i = 0; i < 40; ++i)
           f.breaker_bars.push_back(Json{{"time", 1'800'000'000 + i * 300}, {"open", 2000.0 + i * 8},
                                         {"high", 2001.0 + i * 8}, {"low", 1999.0 + i * 8}, {"close", 2000.0 + i * 8}});
       },
       "CIRCUIT_BREAKER:EXTREME:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchFixture f;
    // The passing answers are saved before the case spoils them, because the second half of the
    // loop puts them back on the same fixture.
    const Json passing = f.risk_payload;
    const risk::PositionTierDecision normal = f.tier;
    c.refuse(f);
    Json marks;
    const auto judge = f.services.evaluate_risk;
    f.services.evaluate_risk = [&](const Json& s, const Json& rctx) {
      marks = f.guard()["dispatch_state"]["pending_sides"];
      return judge(s, rctx);
    };
    const Json report = f.dispatch(f.signal("sig-1"));
    EXPECT_EQ(report["status"], "REJECTED");
    EXPECT_TRUE(report["reason"].get<std::string>().starts_with(c.reason)) << report.dump();
    EXPECT_EQ(report["materialized_action"], "OPEN_MARKET");
    // The signal had passed the checks before the marks, so VALIDATED comes first. The closing
    // REJECTED is needed as well, or the state file would show the signal as still on its way.
    EXPECT_EQ(f.states("sig-1"), (std::vector<std::string>{"VALIDATED", "REJECTED"}));
    EXPECT_TRUE(f.orders.empty());
    EXPECT_NE(f.lifecycle_status(), "opening");
    EXPECT_TRUE(f.ledger().empty());
    // The side was marked in flight while the steps judged, and is no more.
    EXPECT_TRUE(marks.contains("ema_macd:BUY") && marks.contains("BUY")) << marks.dump();
    EXPECT_TRUE(f.guard()["dispatch_state"]["pending_sides"].empty()) << f.guard().dump();

    f.risk_payload = passing;
    f.tier = normal;
    f.breaker_bars = Json::array();
    // The clock has not moved, so the new price of 2346 is needed to get past the fingerprint of
    // the refused signal. The fill then shows that no mark, throttle time or lifecycle state was
    // left behind on the side.
    EXPECT_EQ(f.dispatch(f.signal("sig-2", "BUY", 2346.0))["status"], "FILLED");
  }
}

TEST(OrderDispatch, FailingRiskManagerRejectsWithoutAnOrder) {
  DispatchFixture f;
  // A risk manager that fails must not be taken for one that agrees: the signal is refused and the
  // lifecycle does not stay in opening.
  f.risk_throws = true;
  const Json report = f.dispatch(f.signal("sig-1"));
  EXPECT_EQ(report["status"], "REJECTED");
  EXPECT_EQ(report["reason"], "RISK_MANAGER_ERROR");
  EXPECT_TRUE(f.orders.empty());
  EXPECT_NE(f.lifecycle_status(), "opening");
}

TEST(OrderDispatch, RiskManagerLotsAndPricesAndTierTarget) {
  DispatchFixture f;
  // The signal asks for 0.05 lots, the risk manager allows 0.034 and the tier 0.02, so 0.02 is
  // sent. A stop price above zero is copied to the order, while the target price of 0 means none
  // and must not appear there.
  f.risk_payload = Json{{"lots", 0.034}, {"sl_price", 2340.0}, {"tp_price", 0}, {"risk_checks", Json::array()}};
  f.tier.target_lots = 0.02;
  f.tier.tier = "DEFENSIVE";
  const Json report = f.dispatch(f.signal("sig-1", "BUY", 2345.5, 0.05));
  ASSERT_EQ(f.orders.size(), 1u);
  EXPECT_DOUBLE_EQ(f.orders[0]["volume_lots"].get<double>(), 0.02);
  // The fill's record and the SENT step say the size sent, not the size the
  // signal asked for before the cuts.
  EXPECT_DOUBLE_EQ(report["volume_lots"].get<double>(), 0.02) << report.dump();
  const Json history = bridge::get_signal_state(*f.ctx.state_path, "sig-1")->at("history");
  // Without this flag a history that has no SENT step would pass, since the check inside the loop
  // would never run.
  bool sent_seen = false;
  for (const Json& step : history) {
    if (step["state"] != "SENT") continue;
    sent_seen = true;
    EXPECT_DOUBLE_EQ(step["metadata"]["volume_lots"].get<double>(), 0.02) << step.dump();
  }
  EXPECT_TRUE(sent_seen) << history.dump();
  EXPECT_DOUBLE_EQ(f.orders[0]["sl_price"].get<double>(), 2340.0);
  EXPECT_FALSE(f.orders[0].contains("tp_price"));
  EXPECT_EQ(f.orders[0]["position_tier"], "DEFENSIVE");
  EXPECT_EQ(f.guard()["position_tier"], "DEFENSIVE");
}

// A size the limits cut below the minimum lot (0.01 here) is refused with its
// reason, in the report, the signal and the execution state, and no order
// goes out; a size is never rounded up to the lot step or the minimum.
TEST(OrderDispatch, ASizeTheLimitsCutBelowTheMinimumLotIsRefusedNeverRoundedUp) {
  struct Case {
    const char* name;
    // The size before any cut. In the first case it is already too small, so the refusal names the
    // volume plan and not one of the later steps.
    double signal_lots;
    double risk_lots;   // 0: the manager names none
    double tier_lots;   // 0: no tier target
    const char* reason;  // empty: an order goes out
    // The size expected at the order layer, cut down to the step of 0.01: 0.0499 becomes 0.04,
    // where normal rounding would give 0.05. A manager's 0.08 leaves a signal of 0.03 as it is,
    // because its figure is only an upper bound.
    double order_lots;
  } cases[] = {
      {"per-trade risk clamped to 0.0033 lots", 0.0033, 0, 0, "VOLUME_BELOW_MIN_LOT:volume_plan:0.0033 < 0.01", 0},
      {"the risk manager's cut", 0.05, 0.006, 0, "VOLUME_BELOW_MIN_LOT:risk_manager:0.006 < 0.01", 0},
      {"a tier target below the minimum", 0.05, 0, 0.005, "VOLUME_BELOW_MIN_LOT:position_tier:0.005 < 0.01", 0},
      {"rounded down to the step", 0.0499, 0, 0, "", 0.04},
      {"the manager never raises the size", 0.03, 0.08, 0, "", 0.03},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchFixture f;
    // The payload is replaced only when the case names a size. Otherwise the default payload
    // stays, which has no lots and so makes no cut.
    if (c.risk_lots > 0) f.risk_payload = Json{{"lots", c.risk_lots}, {"risk_checks", Json::array()}};
    if (c.tier_lots > 0) f.tier.target_lots = c.tier_lots;
    const Json report = f.dispatch(f.signal("sig-1", "BUY", 2345.5, c.signal_lots));
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(report["status"], "FILLED") << report.dump();
      ASSERT_EQ(f.orders.size(), 1u);
      EXPECT_DOUBLE_EQ(f.orders[0]["volume_lots"].get<double>(), c.order_lots);
      continue;
    }
    EXPECT_EQ(report["status"], "REJECTED");
    EXPECT_EQ(report["reason"], c.reason);
    EXPECT_EQ(f.ctx.signal["reject_reason"], c.reason);
    EXPECT_TRUE(f.orders.empty());
    EXPECT_EQ(f.states("sig-1").back(), "REJECTED");
    EXPECT_NE(f.lifecycle_status(), "opening");
    // The refusal says whose order it was and which way it went (the signal
    // itself is a HOLD of side NONE by now), so a reader of the state file
    // shows the strategy beside the reason.
    const Json refused = bridge::get_signal_state(*f.ctx.state_path, "sig-1")->at("history").back();
    EXPECT_EQ(refused["reason"], c.reason);
    // The whole object is compared, so an added key fails here as well as a missing one. The
    // values must be taken before the signal is turned into a HOLD.
    EXPECT_EQ(refused["metadata"], (Json{{"side", "BUY"}, {"strategy_id", "ema_macd"}, {"instance_id", "i-1"}}))
        << refused.dump();
  }
}

TEST(OrderDispatch, BlockedTierAndExtremeMarketReject) {
  {
    DispatchFixture f;
    f.tier.tier = "BLOCKED";
    f.tier.reason_code = "TIER_BLOCKED_LOSS_STREAK";
    const Json report = f.dispatch(f.signal("sig-1"));
    EXPECT_EQ(report["reason"], "TIER_BLOCKED_LOSS_STREAK");
    // The tier is saved to the guard even though it refuses the signal, so a reader of the guard
    // sees BLOCKED and not the tier of an earlier dispatch.
    EXPECT_EQ(f.guard()["position_tier"], "BLOCKED");
    EXPECT_TRUE(f.orders.empty());
    EXPECT_NE(f.lifecycle_status(), "opening");
  }
  {
    DispatchFixture f;
    // The same steady climb of 8 per bar as in the refusal cases, but here the final state and the
    // lifecycle are what matters.
    for (int i = 0; i < 40; ++i)
      f.breaker_bars.push_back(Json{{"time", 1'800'000'000 + i * 300}, {"open", 2000.0 + i * 8},
                                    {"high", 2001.0 + i * 8}, {"low", 1999.0 + i * 8}, {"close", 2000.0 + i * 8}});
    const Json report = f.dispatch(f.signal("sig-1"));
    EXPECT_EQ(report["status"], "REJECTED");
    EXPECT_TRUE(base::starts_with_ci(report["reason"].get<std::string>(), "CIRCUIT_BREAKER:EXTREME:"));
    EXPECT_TRUE(f.orders.empty());
    // The state is settled, so the retry gate cannot send the signal again.
    EXPECT_EQ(f.states("sig-1").back(), "REJECTED");
    EXPECT_NE(f.lifecycle_status(), "opening");
  }
}

// A learning store that hands out a fixed list of avoidance rules, so a test decides which rules
// are active without any trade history. It records nothing: a regime transition is answered with
// no id.
class AvoidanceStore final : public core::LearningStore {
 public:
  explicit AvoidanceStore(Json rules) : rules_(std::move(rules)) {}
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  Json get_active_avoidance_rules() override { return rules_; }

 private:
  Json rules_;
};

TEST(OrderDispatch, AvoidanceRules) {
  DispatchFixture f;
  // The rule names london in lower case while the session is LONDON, so the match must ignore
  // case. Its action only makes the order smaller.
  const Json soft = Json{{"lesson_type", "ASIA_CHOP"}, {"action", "reduce_size"},
                         {"conditions", R"([{"feature": "session", "op": "eq", "value": "london"}])"}};
  const Json other_regime = Json{{"lesson_type", "RANGE_FADE"}, {"action", "require_cooldown_or_min_size"},
                                 {"conditions", R"([{"feature": "regime", "op": "eq", "value": "RANGING"}])"}};
  // The conditions are cut off and cannot be parsed. Such a rule must be passed over: applied
  // without its conditions, this action would refuse the signal.
  const Json broken = Json{{"lesson_type", "BROKEN"}, {"action", "require_cooldown_or_min_size"}, {"conditions", "[{"}};
  {
    core::LearningStoreGuard store(std::make_shared<AvoidanceStore>(Json::array({soft, other_regime, broken})));
    f.dispatch(f.signal("sig-1"));
    ASSERT_EQ(f.orders.size(), 1u);
    EXPECT_EQ(f.orders[0]["_avoidance_rule"], "ASIA_CHOP");
    // A signal without a weight starts from 0.1 and one matching rule halves it. The order still
    // goes out and carries the name of the rule.
    EXPECT_DOUBLE_EQ(f.orders[0]["instance_weight"].get<double>(), 0.05);
  }
  const Json overtrade = Json{{"lesson_type", "LOSS_STREAK_OVERTRADE"}, {"action", "require_cooldown_or_min_size"},
                              {"conditions", R"([{"feature": "loss_streak", "op": "gte", "value": 3}])"}};
  core::LearningStoreGuard store(std::make_shared<AvoidanceStore>(Json::array({overtrade})));
  for (const char* side : {"BUY", "SELL"}) {
    DispatchFixture g;
    // This action refuses the signal outright where reduce_size lets it pass. A new fixture for
    // each side keeps the marks of the first refusal away from the second.
    const Json report = g.dispatch(g.signal(std::string("sig-") + side, side));
    EXPECT_EQ(report["reason"], "AVOIDANCE_RULE:LOSS_STREAK_OVERTRADE") << side;
  }
}

// The learning store's own rules: after the 20th new trade ring 2 stores
// and applies the lesson of a losing regime and session pair, and an
// opening signal in that pair meets it here.
TEST(OrderDispatch, ALessonRingTwoAppliedMeetsAnOpeningSignal) {
  DispatchFixture f;
  // One object plays both parts: the learning cycles write their rules into it, and the dispatcher
  // reads them back as the installed store.
  auto brain = std::make_shared<learning::TradingBrain>();
  core::LearningStoreGuard store(brain);
  learning::testing::TradeSeeder seed(*brain);
  seed.add(13, 1, "STRONG_TREND", "LONDON");
  seed.add(6, 6, "RANGING", "ASIA");
  // The first argument of the seeder is the number of trades, so 13 + 6 = 19 are stored, one short
  // of the 20 that ring 2 waits for.
  EXPECT_FALSE(learning::run_learning_cycles(*brain)["ring2_triggered"]);
  f.dispatch(f.signal("sig-before"));
  ASSERT_EQ(f.orders.size(), 1u);
  EXPECT_FALSE(f.orders[0].contains("_avoidance_rule"));
  seed.add(1, 1, "RANGING", "ASIA");
  const Json run = learning::run_learning_cycles(*brain);
  ASSERT_TRUE(run["ring2_triggered"]);
  EXPECT_EQ(run["ring2_result"]["auto_applied"], Json::array({"LOW_WR_STRONG_TREND_LONDON"}));
  EXPECT_EQ(run["ring2_result"]["drift_rules_created"], Json::array({"EXECUTION_DRIFT_STRONG_TREND_LONDON"}));
  // The first fixture has just filled an order, so its throttle and fingerprint would refuse this
  // signal. Only the learning store is carried over.
  DispatchFixture g;
  g.dispatch(g.signal("sig-after"));
  ASSERT_EQ(g.orders.size(), 1u);
  const std::string rule = g.orders[0].value("_avoidance_rule", "");
  // Both rules match but the order keeps one name, so either is accepted. That both took effect is
  // seen from the weight below.
  EXPECT_TRUE(rule == "LOW_WR_STRONG_TREND_LONDON" || rule == "EXECUTION_DRIFT_STRONG_TREND_LONDON") << rule;
  EXPECT_DOUBLE_EQ(g.orders[0]["instance_weight"].get<double>(), 0.025);  // halved by each of the two rules
}

TEST(OrderDispatch, PullbackLimitBecomesAPendingEntry) {
  DispatchFixture f;
  Json s = f.signal("sig-1");
  // This style alone turns the market order into a wait. The signal is entered in the registry and
  // acknowledged, and nothing is handed to the order layer.
  s["entry_style"] = "PULLBACK_LIMIT";
  const Json report = f.dispatch(s);
  EXPECT_EQ(report["status"], "ACKED");
  EXPECT_EQ(report["reason"], "SOFT_LIMIT_REGISTERED");
  EXPECT_TRUE(f.orders.empty());
  EXPECT_EQ(f.ctx.signal["materialized_action"], "OPEN_LIMIT");
  EXPECT_EQ(f.ctx.signal["materialized_reason"], "LIMIT_FORCED_BY_GUARD");
  EXPECT_EQ(_load_pending_entry_registry(f.ctx.project_root)["entries"].size(), 1u);
  EXPECT_EQ(f.states("sig-1"), (std::vector<std::string>{"VALIDATED", "ACKED"}));
  const auto ledger = f.ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["status"], "ACKED");
  // No order is under way, so the side must not stay marked. Otherwise the wait for a better price
  // would block other entries on that side.
  EXPECT_TRUE(f.guard()["dispatch_state"]["pending_sides"].empty());
  // The lifecycle file need not exist after a registration. It is read only if it does, and it
  // must not say opening then.
  EXPECT_FALSE(std::filesystem::exists(f.ctx.project_root / "data" / "position_lifecycle.json") &&
               f.lifecycle_status() == "opening");
}

// A pullback entry registered every cycle replaces the one before it, and
// the fill of the instance's market order on that side ends the wait: the
// registry (the dashboard's soft limits) holds no entry after it, on disk,
// so a restart finds none either. The registration's state says how the
// signal waits.
TEST(OrderDispatch, AFilledOrReplacedSoftLimitLeavesTheRegistry) {
  DispatchFixture f;
  // Reads the registry from disk on each call, so the counts below show what a restart would find
  // and not a list held in memory.
  const auto entries = [&] { return _load_pending_entry_registry(f.ctx.project_root)["entries"]; };
  // Every cycle (2 s) the same wish, at the quote of the moment.
  double entry = 2345.5;
  for (const char* id : {"sig-1", "sig-2"}) {
    SCOPED_TRACE(id);
    f.clock.clock().advance(2);
    // The price moves by 0.3 each cycle, to 2345.8 and then 2346.1. With an unchanged price the
    // second signal would be refused as a duplicate after two seconds and would never replace the
    // first.
    Json s = f.signal(id, "BUY", entry += 0.3);
    s["entry_style"] = "PULLBACK_LIMIT";
    EXPECT_EQ(f.dispatch(s)["reason"], "SOFT_LIMIT_REGISTERED");
    ASSERT_EQ(entries().size(), 1u) << "the newer registration replaces the older";
    EXPECT_EQ(entries()[0]["pending_entry_id"], id);
    EXPECT_EQ(f.states(id), (std::vector<std::string>{"VALIDATED", "ACKED"}));
    EXPECT_EQ(bridge::get_signal_state(*f.ctx.state_path, id)->at("history")[1]["metadata"]["materialized_action"],
              "OPEN_LIMIT")
        << "the state tells the registration from an order";
  }
  // Another instance's entry and the other side's stay.
  Json other = f.signal("sig-other", "SELL");
  other["entry_style"] = "PULLBACK_LIMIT";
  f.dispatch(other);
  Json elsewhere = f.signal("sig-elsewhere");
  elsewhere["instance_id"] = "i-2";
  elsewhere["entry_style"] = "PULLBACK_LIMIT";
  f.dispatch(elsewhere);
  // One entry each for the first instance's BUY, its SELL and the second instance's BUY. This
  // shows that a registration replaces only an entry with the same instance and side.
  ASSERT_EQ(entries().size(), 3u);

  f.clock.clock().advance(2);
  // The market order comes seconds after several registrations and is not throttled, so a
  // registration does not count as an open.
  const Json filled = f.dispatch(f.signal("sig-3", "BUY", entry += 0.3));
  ASSERT_EQ(filled["status"], "FILLED") << filled.dump();
  std::vector<std::string> left;
  for (const Json& e : entries()) left.push_back(e["pending_entry_id"].get<std::string>());
  // Only the BUY of the first instance is gone. The other two keep their order in the registry.
  EXPECT_EQ(left, (std::vector<std::string>{"sig-other", "sig-elsewhere"}));

  // A refused or unfilled order ends no wait.
  f.set_guard(Json::object());
  // The guard was emptied above because the fill just before it would hold this strategy back for
  // 120 seconds. The registry is a separate file and keeps its entries.
  f.clock.clock().advance(2);
  Json again = f.signal("sig-4", "BUY", entry += 0.3);
  again["entry_style"] = "PULLBACK_LIMIT";
  EXPECT_EQ(f.dispatch(again)["reason"], "SOFT_LIMIT_REGISTERED");
  f.order_report = Json{{"status", "REJECTED"}, {"reason", "MARKET_CLOSED"}};
  f.clock.clock().advance(2);
  EXPECT_EQ(f.dispatch(f.signal("sig-5", "BUY", entry += 0.3))["status"], "REJECTED");
  // The two entries left from before and sig-4. The rejected market order has the same instance
  // and side as sig-4 but must not remove it, because the wish is still unfilled.
  EXPECT_EQ(entries().size(), 3u);
}

TEST(OrderDispatch, ShadowOnlyInstancePlacesNoOrderAndWritesNoLedger) {
  DispatchFixture f;
  // A suggested scale of 0 for the instance means that it may only shadow trade. The instance is
  // looked up by the signal's _instance_id, so both the health table and that field have to be
  // set.
  f.ctx.aggregated = routing::AggregatedDecision::of(Json{{"per_instance_health", {{"i-1", {{"suggested_scale", 0}}}}}});
  f.order_report = Json{{"status", "RECONCILED"}, {"reason", "HOLD_NO_ORDER"}};
  Json s = f.signal("sig-1");
  s["_instance_id"] = "i-1";
  const Json report = f.dispatch(s);
  EXPECT_EQ(report["reason"], "HOLD_NO_ORDER");
  // The order layer is still called, but with a HOLD, and it answers that there is nothing to
  // place. The count of 1 is therefore no order sent to the market.
  EXPECT_EQ(f.orders.size(), 1u);
  EXPECT_EQ(f.orders[0]["action"], "HOLD");
  EXPECT_TRUE(f.ledger().empty());
  // A shadow signal must leave no fingerprint, or it would block a real signal at the same price
  // for the next minute.
  EXPECT_TRUE(f.guard()["dispatch_state"]["dedup"].empty());
}

TEST(OrderDispatch, NeedsTheExecutionStatePathAndSavesTheHandedOverRegistry) {
  DispatchFixture f;
  // Without a path the states of a signal could not be kept, so the dispatch throws and does not
  // go on without them.
  f.ctx.state_path.reset();
  EXPECT_THROW(f.dispatch(f.signal("sig-1")), std::runtime_error);

  DispatchFixture g;
  // A registry changed earlier in the run is handed over in the context. The dispatch has to save
  // it and clear the field, whatever becomes of the signal itself, so that it is not written a
  // second time.
  g.ctx.pending_registry_update =
      PendingEntryRegistry::from_json(Json{{"entries", Json::array({Json{{"pending_entry_id", "p-1"}}})}});
  g.dispatch(g.signal("sig-1"));
  EXPECT_FALSE(g.ctx.pending_registry_update.has_value());
  // The order of this dispatch is filled, yet p-1 stays: a fill ends only the wait of its own
  // instance and side, and this entry names neither.
  EXPECT_EQ(_load_pending_entry_registry(g.ctx.project_root)["entries"].size(), 1u);
}

TEST(OrderDispatch, MinOpenIntervalFollowsTheSettingAndTheThreshold) {
  AppDirFixture app;
  // Without the setting the interval is 120 seconds, the figure behind the throttle times in the
  // tests above.
  EXPECT_DOUBLE_EQ(_get_min_open_interval_sec(), 120.0);
  write_file(app.app_dir() / "config" / "risk_governor_rules.json", R"({"min_open_interval_sec": 45})");
  EXPECT_DOUBLE_EQ(_get_min_open_interval_sec(), 45.0);
  // A setting of 0 does not switch the throttle off but falls back to 120. The file is read again
  // on each call, so a changed value takes effect without a restart.
  write_file(app.app_dir() / "config" / "risk_governor_rules.json", R"({"min_open_interval_sec": 0})");
  EXPECT_DOUBLE_EQ(_get_min_open_interval_sec(), 120.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
