#include "pipeline/dispatch/pending_entries.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "strategy/strategy_contracts.hpp"
#include "base/file_io.hpp"
#include "pipeline/dispatch/pending_registry.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::write_file;

struct PendingFixture {
  AppDirFixture app;
  ClockGuard clock;
  PipelineRunContext ctx;
  DispatchServices services = default_dispatch_services();
  Json market_context = Json{{"regime", "STRONG_TREND"}, {"momentum", {{"atr", 4.0}}},
                             {"route_family", "trend"}, {"effective_regime_confidence", 0.9},
                             {"session_bucket", "LONDON"}};
  Json knife = Json{{"should_reject_open", false}, {"reason", ""}};

  PendingFixture() {
    ctx.project_root = app.app_dir();
    ctx.state_path = app.app_dir() / "data" / "execution_state.json";
    quote(2350.0, 2350.3);
    services.resolve_market_context = [this](const Json&, const Json&, const Json&) { return market_context; };
    services.detect_falling_knife_risk = [this](const PipelineRunContext&, const std::string&) { return knife; };
  }
  void quote(double bid, double ask) { ctx.market.doc = Json{{"market", {{"bid", bid}, {"ask", ask}}}}; }
  Json registry() { return _load_pending_entry_registry(ctx.project_root); }
  // Registers a signal as the cycle's signal.
  Json enter(const std::string& id, const std::string& kind, const std::string& side, double price,
             const std::string& instance = "i-1", Json flags = Json::array()) {
    ctx.signal = Json{{"signal_id", id},          {"action", "OPEN"},          {"side", side},
                      {"entry_price", price},     {"materialized_action", kind}, {"strategy_id", "ema_macd"},
                      {"instance_id", instance},  {"risk_flags", flags},        {"trace", {{"confidence", 0.72}}}};
    ctx.signal_id = id;
    return _register_pending_entry(ctx, services);
  }
};

TEST(PendingEntries, PullbackPrice) {
  PendingFixture f;
  f.quote(2350.0, 2350.0);
  Json ranging = Json{{"regime", "RANGING"}, {"momentum", {{"atr", 4.0}}}};
  struct Case {
    const char* name;
    const char* side;
    double requested;
    const char* flag;
    double expected;
  } cases[] = {
      {"buy, fallback wins", "BUY", 2350.0, "", 2348.2},
      {"buy, lower request wins", "BUY", 2347.0, "", 2347.0},
      {"buy, hard knife", "BUY", 2350.0, "FALLING_KNIFE_HARD", 2347.0},
      {"sell, hard knife", "SELL", 2340.0, "FALLING_KNIFE_HARD", 2353.0},
      {"no side", "NONE", 2341.0, "", 2341.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json signal = Json{{"side", c.side}, {"entry_price", c.requested}, {"risk_flags", Json::array()}};
    if (*c.flag) signal["risk_flags"].push_back(c.flag);
    EXPECT_DOUBLE_EQ(_resolve_pullback_entry_price(signal, f.ctx.market.doc, ranging), c.expected);
  }
  // Without a quote the requested price stands; without ATR too.
  EXPECT_DOUBLE_EQ(_resolve_pullback_entry_price(Json{{"side", "BUY"}, {"price", 2351.0}}, Json::object(), ranging),
                   2351.0);
  EXPECT_DOUBLE_EQ(
      _resolve_pullback_entry_price(Json{{"side", "BUY"}, {"entry_price", 0}}, f.ctx.market.doc, Json::object()),
      2350.0);
}

TEST(PendingEntries, RegistrationReplacesTheSameKindStrategySideAndInstance) {
  PendingFixture f;
  Json report = f.enter("sig-1", "OPEN_LIMIT", "BUY", 2351.0);
  EXPECT_EQ(report["status"], "ACKED");
  EXPECT_EQ(report["reason"], "SOFT_LIMIT_REGISTERED");
  EXPECT_EQ(report["pending_entry_id"], "sig-1");
  EXPECT_EQ(report["pending_entry_kind"], "OPEN_LIMIT");
  Json reg = f.registry();
  ASSERT_EQ(reg["entries"].size(), 1u);
  const Json& e = reg["entries"][0];
  EXPECT_DOUBLE_EQ(e["entry_price"].get<double>(), 2347.9);  // 2350.3 - 4 x 0.6
  EXPECT_DOUBLE_EQ(e["confidence"].get<double>(), 0.72);
  EXPECT_DOUBLE_EQ(e["expire_ts"].get<double>() - e["created_ts"].get<double>(), 1800.0);
  EXPECT_EQ(e["signal"]["signal_id"], "sig-1");
  EXPECT_FALSE(reg["updated_at"].get<std::string>().empty());

  f.enter("sig-2", "OPEN_LIMIT", "BUY", 2351.0);
  reg = f.registry();
  ASSERT_EQ(reg["entries"].size(), 1u);
  EXPECT_EQ(reg["entries"][0]["pending_entry_id"], "sig-2");

  Json armed = f.enter("sig-3", "ARM_WAIT_CONFIRMATION", "BUY", 2351.0, "i-2");
  EXPECT_EQ(armed["reason"], "WAIT_CONFIRMATION_ARMED");
  reg = f.registry();
  ASSERT_EQ(reg["entries"].size(), 2u);
  EXPECT_DOUBLE_EQ(reg["entries"][1]["expire_ts"].get<double>() - reg["entries"][1]["created_ts"].get<double>(),
                   1200.0);

  Json none = f.enter("sig-4", "ARM_WAIT_CONFIRMATION", "SELL", 0.0);
  EXPECT_EQ(none["status"], "REJECTED");
  EXPECT_EQ(none["reason"], "PENDING_ENTRY_NO_PRICE");
  EXPECT_EQ(f.registry()["entries"].size(), 2u);
}

TEST(PendingEntries, DamagedRegistryReadsEmptyAndOtherKeysSurvive) {
  PendingFixture f;
  write_file(_pending_entry_registry_path(f.ctx.project_root), "{\"entries\": [");
  EXPECT_TRUE(f.registry()["entries"].empty());
  write_file(_pending_entry_registry_path(f.ctx.project_root), R"({"entries": 5, "owner": "dashboard"})");
  f.enter("sig-1", "OPEN_LIMIT", "BUY", 2351.0);
  Json reg = f.registry();
  EXPECT_EQ(reg["owner"], "dashboard");
  EXPECT_EQ(reg["entries"].size(), 1u);
}

// The registry the promotions hand to dispatch is written back as it was
// read: its keys in their order, the ones it does not model, an
// `updated_at` that is not a text.
TEST(PendingEntries, HandedOverRegistryKeepsItsKeysAndTheirOrder) {
  for (const char* text :
       {R"({"owner": "dashboard", "entries": [{"pending_entry_id": "p-1"}], "updated_at": "t", "n": 2})",
        R"({"updated_at": 17, "entries": [], "owner": null})", R"({"owner": "dashboard"})"}) {
    SCOPED_TRACE(text);
    const Json in = Json::parse(text);
    const PendingEntryRegistry registry = PendingEntryRegistry::from_json(in);
    Json expected = in;
    if (!expected.contains("entries")) expected["entries"] = Json::array();
    EXPECT_EQ(base::dump_line(registry.to_json()), base::dump_line(expected));
    EXPECT_EQ(base::dump_line(PendingEntryRegistry::from_json(in).to_json()), base::dump_line(expected));
  }
}

// The registry is replaced whole (a new file renamed into place), never
// rewritten in place: a second name for the old file keeps the old text,
// and no half-written registry can be left behind.
TEST(PendingEntries, RegistryIsReplacedNeverRewrittenInPlace) {
  PendingFixture f;
  f.enter("sig-1", "OPEN_LIMIT", "BUY", 2351.0);
  const auto path = _pending_entry_registry_path(f.ctx.project_root);
  const auto before = pelmora::testing::read_file(path);
  const auto old_copy = path.parent_path() / "registry_before.json";
  std::filesystem::create_hard_link(path, old_copy);
  f.enter("sig-2", "OPEN_LIMIT", "SELL", 2349.0, "i-2");
  EXPECT_EQ(pelmora::testing::read_file(old_copy), before);
  EXPECT_EQ(f.registry()["entries"].size(), 2u);
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Every cycle's signal re-registers its limit: the registry is written when
// an entry comes or goes (or changes its kind, side, strategy), not when one
// is only refreshed (its ids, times and prices); then once a minute. This
// process reads the refreshed entry at once.
TEST(PendingEntries, ARefreshedEntryIsWrittenOnceAMinuteANewOneAtOnce) {
  PendingFixture f;
  const auto path = _pending_entry_registry_path(f.ctx.project_root);
  struct Step {
    const char* name;
    std::string id, kind, side, instance;
    double advance;
    bool written;
  } steps[] = {
      {"the first registration", "sig-1", "OPEN_LIMIT", "BUY", "i-1", 0.0, true},
      {"refreshed by the next cycle", "sig-2", "OPEN_LIMIT", "BUY", "i-1", 2.0, false},
      {"and the next", "sig-3", "OPEN_LIMIT", "BUY", "i-1", 2.0, false},
      {"another instance's entry", "sig-4", "OPEN_LIMIT", "SELL", "i-2", 2.0, true},
      {"refreshed again", "sig-5", "OPEN_LIMIT", "SELL", "i-2", 2.0, false},
      {"a minute on", "sig-6", "OPEN_LIMIT", "SELL", "i-2", 60.0, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    f.clock.clock().advance(step.advance);
    f.quote(2350.0 + step.advance, 2350.3 + step.advance);
    const auto replaced = base::file_replacement_count();
    f.enter(step.id, step.kind, step.side, 2351.0, step.instance);
    EXPECT_EQ(base::file_replacement_count() - replaced, step.written ? 1u : 0u);
    // This process sees the entry it registered last.
    bool seen = false;
    const Json reg = f.registry();
    for (const auto& e : reg["entries"]) seen = seen || e["pending_entry_id"] == step.id;
    EXPECT_TRUE(seen);
  }
  EXPECT_EQ(pelmora::testing::read_json_file(path)["entries"].size(), 2u);
  // Another writer's file is read as it stands.
  write_file(path, R"({"entries": []})");
  EXPECT_TRUE(f.registry()["entries"].empty());
}

TEST(PendingEntries, ConfirmationPromotedOnPriceOnlyAfter120s) {
  PendingFixture f;
  f.enter("conf-1", "ARM_WAIT_CONFIRMATION", "BUY", 2351.0);
  f.ctx.signal = Json{{"action", "HOLD"}, {"side", "NONE"}, {"signal_id", "cycle"}};
  f.ctx.signal_id = "cycle";
  f.clock.clock().advance(60);
  EXPECT_FALSE(_apply_pending_entry_promotions(f.ctx, f.services));
  EXPECT_EQ(f.registry()["entries"].size(), 1u);
  ASSERT_TRUE(f.ctx.pending_registry_update.has_value());

  f.clock.clock().advance(61);
  EXPECT_TRUE(_apply_pending_entry_promotions(f.ctx, f.services));
  EXPECT_EQ(f.ctx.signal_id, "conf-1__price_triggered");
  EXPECT_EQ(f.ctx.signal["origin_signal_id"], "conf-1");
  EXPECT_EQ(f.ctx.signal["materialized_action"], "OPEN_MARKET");
  EXPECT_EQ(f.ctx.signal["materialized_reason"], "CONFIRMATION_PRICE_TRIGGERED");
  EXPECT_DOUBLE_EQ(f.ctx.signal["entry_price"].get<double>(), 2350.3);
  EXPECT_EQ(f.ctx.aggregated.doc["pending_entry_resolution"]["pending_entry_id"], "conf-1");
  EXPECT_EQ(f.ctx.signal_attribution.action_value(), Action::open);
  EXPECT_TRUE(f.registry()["entries"].empty());
}

TEST(PendingEntries, OnePromotionPerCycle) {
  PendingFixture f;
  f.enter("lim-1", "OPEN_LIMIT", "BUY", 2351.0, "i-1");
  f.enter("lim-2", "OPEN_LIMIT", "BUY", 2351.0, "i-2");
  f.enter("conf-3", "ARM_WAIT_CONFIRMATION", "BUY", 2351.0, "i-3");
  f.quote(2347.0, 2347.3);  // both limits (2347.9) triggered
  f.ctx.signal = Json{{"action", "OPEN"}, {"side", "BUY"}, {"materialized_action", "OPEN_MARKET"},
                      {"signal_id", "cycle"}};
  EXPECT_TRUE(_apply_pending_entry_promotions(f.ctx, f.services));
  EXPECT_EQ(f.ctx.signal_id, "lim-1__soft_limit_trigger");
  // The second limit stays for the next cycle; the confirmation the cycle's
  // signal resolved behind an earlier promotion is dropped.
  const Json reg = f.registry();
  ASSERT_EQ(reg["entries"].size(), 1u);
  EXPECT_EQ(reg["entries"][0]["pending_entry_id"], "lim-2");
}

TEST(PendingEntries, SoftKnifeFlagUnderRangeLoosening) {
  PendingFixture f;
  f.market_context["route_family"] = "range_loosening";
  const Json soft = Json::array({"FALLING_KNIFE_SOFT"});
  f.enter("conf-1", "ARM_WAIT_CONFIRMATION", "BUY", 2351.0, "i-1", soft);
  f.enter("lim-2", "OPEN_LIMIT", "BUY", 2351.0, "i-2", soft);
  f.clock.clock().advance(130);
  f.quote(2340.0, 2340.3);
  f.ctx.signal = Json{{"action", "HOLD"}, {"signal_id", "cycle"}};
  EXPECT_TRUE(_apply_pending_entry_promotions(f.ctx, f.services));
  EXPECT_EQ(f.ctx.signal_id, "lim-2__soft_limit_trigger");
  const Json reg = f.registry();
  ASSERT_EQ(reg["entries"].size(), 1u);
  EXPECT_EQ(reg["entries"][0]["pending_entry_id"], "conf-1");
}

TEST(PendingEntries, ExpiredEntryDisappears) {
  PendingFixture f;
  f.enter("lim-1", "OPEN_LIMIT", "BUY", 2351.0);
  f.clock.clock().advance(1801);
  f.ctx.signal = Json{{"action", "HOLD"}};
  EXPECT_FALSE(_apply_pending_entry_promotions(f.ctx, f.services));
  EXPECT_TRUE(f.registry()["entries"].empty());
}

TEST(PendingEntries, RefusedPromotionsHoldTheCyclesFirstSignal) {
  // Regime re-check.
  {
    PendingFixture f;
    f.market_context["regime"] = "RANGING";
    f.market_context["effective_regime_confidence"] = 0.9;
    const auto verdict = strategy::is_strategy_regime_compatible("ema_macd", "RANGING", 0.9, "LONDON");
    ASSERT_FALSE(verdict.ok);
    f.enter("lim-1", "OPEN_LIMIT", "BUY", 2351.0);
    f.quote(2340.0, 2340.3);
    f.ctx.signal = Json{{"action", "OPEN"}, {"side", "SELL"}, {"signal_id", "first"}};
    f.ctx.signals = routing::SignalBook::of(Json::array({f.ctx.signal}));
    EXPECT_FALSE(_apply_pending_entry_promotions(f.ctx, f.services));
    EXPECT_EQ(f.ctx.signal["action"], "HOLD");
    EXPECT_EQ(f.ctx.signal["reject_reason"], "PENDING_PROMOTION_RECHECK:" + verdict.reason);
    EXPECT_EQ(f.ctx.signals.doc[0]["reject_reason"], f.ctx.signal["reject_reason"]);
    EXPECT_TRUE(f.registry()["entries"].empty());
  }
  // The live falling-knife detector on the promoted side.
  {
    PendingFixture f;
    f.enter("lim-1", "OPEN_LIMIT", "BUY", 2351.0);
    f.quote(2340.0, 2340.3);
    f.ctx.signal = Json{{"action", "HOLD"}, {"signal_id", "first"}};
    f.knife = Json{{"should_reject_open", true}, {"reason", "HIGH"}};
    // The detector holds the triggered limit back first.
    EXPECT_FALSE(_apply_pending_entry_promotions(f.ctx, f.services));
    EXPECT_EQ(f.registry()["entries"].size(), 1u);
    EXPECT_FALSE(f.ctx.signal.contains("reject_reason"));

    // A confirmation the cycle's signal resolves is re-checked once promoted.
    f.enter("conf-2", "ARM_WAIT_CONFIRMATION", "BUY", 2351.0, "i-2");
    f.ctx.signal = Json{{"action", "OPEN"}, {"side", "BUY"}, {"materialized_action", "OPEN_PROBE"},
                        {"signal_id", "first"}};
    EXPECT_FALSE(_apply_pending_entry_promotions(f.ctx, f.services));
    EXPECT_EQ(f.ctx.signal["action"], "HOLD");
    EXPECT_EQ(f.ctx.signal["reject_reason"], "PENDING_PROMOTION_FALLING_KNIFE:HIGH");
    EXPECT_EQ(f.registry()["entries"].size(), 1u);  // the limit stays, the confirmation is gone
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
