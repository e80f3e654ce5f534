#pragma once
// Shared set-up of the authoring suites: a temporary application folder,
// the built plug-in host, no model key, and helpers for generated plug-ins.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "strategy/plugin_host_client.hpp"
#include "support/build_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::testing {

class AuthoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(PELMORA_PLUGIN_HOST_PATH).empty()) GTEST_SKIP() << "plug-in host not built";
    fx.env().set("PELMORA_PLUGIN_HOST", PELMORA_PLUGIN_HOST_PATH).unset("DEEPSEEK_API_KEY");
    strategy::install_plugin_host_loader();
  }

  // Skips the test, with the host's own reason, when this kernel refuses the
  // host's walls.
  void require_walls() {
    try {
      strategy::PluginHostClient::outline_source("x = 1\n");
    } catch (const strategy::PluginHostFailure& e) {
      const std::string why = e.what();
      if (why.find("lock-down failed") != std::string::npos) GTEST_SKIP() << why;
      throw;
    }
  }

  std::filesystem::path strategies() const { return fx.app_dir() / "strategies"; }

  AppDirFixture fx;
};

// A signal body as a model might write it: moving averages over ATR exits,
// both directions.
inline constexpr const char* kTradingModelBody = R"PY(# MODEL-WRITTEN
bars = snapshot.bars or []
sid = self.manifest().strategy_id
if len(bars) < 30:
    return StrategyIntent(strategy_id=sid, strategy_version="1.0.0", config_revision="sandbox",
                          instance_id="model", action="HOLD", side="BUY", confidence=0.0, reason="warming up")
closes = [float(b.get("close", 0)) for b in bars[-30:]]
ranges = [float(b.get("high", 0)) - float(b.get("low", 0)) for b in bars[-14:]]
atr = sum(ranges) / len(ranges)
fast = sum(closes[-5:]) / 5.0
slow = sum(closes) / 30.0
side = "BUY" if fast > slow else "SELL"
sign = 1.0 if side == "BUY" else -1.0
entry = closes[-1]
return StrategyIntent(strategy_id=sid, strategy_version="1.0.0", config_revision="sandbox", instance_id="model",
                      action=side, side=side, confidence=0.6, reason="model crossover",
                      entry_plan={"entry": entry},
                      exit_plan={"sl": entry - sign * 1.5 * atr, "tp": entry + sign * 2.0 * atr}))PY";

// `n` M5 bars (times in epoch milliseconds) swinging around 2400 on a slow
// wave with faster ripples, so moving averages cross often and stops and
// targets are both met; every 37th bar is a wide rising bar (a range spike).
inline Json swinging_bars(int n) {
  Json bars = Json::array();
  double prev = 2400.0;
  for (int i = 0; i < n; ++i) {
    const bool spike = i > 0 && i % 37 == 0;
    const double close = spike ? prev + 3.0 : 2400.0 + 12.0 * std::sin(i / 9.0) + 4.0 * std::sin(i / 2.3) + 0.002 * i;
    bars.push_back(Json{{"time", 1'700'000'000'000LL + 300'000LL * i},
                        {"open", prev},
                        {"high", std::max(prev, close) + (spike ? 12.0 : 1.5)},
                        {"low", std::min(prev, close) - 1.5},
                        {"close", close}});
    prev = close;
  }
  return bars;
}

}  // namespace pelmora::testing
