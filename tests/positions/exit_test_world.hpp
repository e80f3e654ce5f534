#pragma once
// A test world for the exit engine: the position book's world plus a
// volatility reading the test sets, a fresh volatility-scale cache and no
// installed exit logger.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "market/context_services.hpp"
#include "positions/exit_action_writer.hpp"
#include "positions/exit_optimizer.hpp"
#include "positions/positions_fixture.hpp"

namespace pelmora::positions::exit_world {

struct ScriptedVolatility : market::MarketContextServices {
  Json reading = {{"status", "ok"}, {"regime", "NORMAL"}, {"multiplier", 1.0}, {"vol_ratio", 1.0}};
  int calls = 0;
  Json get_vol_multiplier(bool) override {
    ++calls;
    return reading;
  }
};

class ExitWorld : public testing_world::PositionsTest {
 protected:
  void SetUp() override {
    PositionsTest::SetUp();
    previous_services = market::set_context_services(vol);
    reset_exit_optimizer_caches();
    reset_exit_request_names();
    set_logger(nullptr);
  }
  void TearDown() override {
    set_logger(nullptr);
    reset_exit_optimizer_caches();
    market::set_context_services(previous_services);
    PositionsTest::TearDown();
  }
  // An open position held for `hold_s` seconds (ticket 777, 0.1 lot).
  Json position(const std::string& side, double entry, double sl, double tp, double hold_s = 600) const {
    return Json{{"position_open", true},   {"position_side", side},
                {"position_entry", entry}, {"position_sl", sl},
                {"position_tp", tp},       {"position_vol", 0.1},
                {"position_ticket", 777},  {"position_time", base::now_epoch() - hold_s}};
  }
  void rules(const Json& override_rules) {
    pelmora::testing::write_file(app.app_dir() / "config/risk_governor_rules.json", override_rules.dump());
  }
  fs::path peak_file() const { return app_root() / "logs/exit_tp_peak.json"; }
  static std::vector<std::string> kinds(const ExitDecision& d) {
    std::vector<std::string> out;
    if (d.detail)
      for (const auto& a : (*d.detail)["actions"])
        out.push_back(a["action"].get<std::string>() + ":" + a["reason"].get<std::string>());
    return out;
  }

  std::shared_ptr<ScriptedVolatility> vol = std::make_shared<ScriptedVolatility>();
  std::shared_ptr<market::MarketContextServices> previous_services;
};

// A valid context with nothing unusual: intact structure, normal volatility.
inline MarketContext calm_context() {
  MarketContext c;
  c.data_valid = true;
  c.phase = "CHOP";
  return c;
}

}  // namespace pelmora::positions::exit_world
