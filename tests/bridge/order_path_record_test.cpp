// One recorded run of the order paths against advisor-sim (and the scripted
// terminal), compared byte for byte with the files the same run wrote when it
// was recorded: the requests in `to_ea`, the archive, the execution
// statistics day file, the execution state file, and every report returned
// (with the signal as dispatch left it).
//
// The expected files live in tests/bridge/order_path_record/. To record them
// again after a deliberate change of a written form, run the bridge suite
// with PELMORA_RECORD_ORDER_RUN=1 and review the difference before committing.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "bridge/direct_order_path.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/execution_state.hpp"
#include "bridge/intent.hpp"
#include "support/fake_terminal.hpp"
#include "support/test_support.hpp"
#include "advisor_bridge_fixture.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;
using pelmora::testing::write_file;

class OrderPathRecord : public pelmora::testing::AdvisorBridgeFixture<pelmora::testing::SteppingClock> {
 protected:
  OrderPathRecord() : AdvisorBridgeFixture(1'800'000'000) { reset_mt5_conn(); }
  ~OrderPathRecord() override {
    clock_->on_sleep = nullptr;
    reset_mt5_conn();
  }

  void advisor(advisor_sim::Faults faults = {}) {
    advisor_sim::Options opt;
    opt.bridge_dir = bridge_;
    opt.faults = faults;
    opt.terminal_zone = "UTC";  // the recorded run's terminal stamps UTC wall times
    sim_ = std::make_unique<advisor_sim::AdvisorSim>(opt);  // a restarted advisor: new account
    clock_->on_sleep = [this] { sim_->step(); };
  }

  // A scripted advisor: on the first pause, writes `text` as the report of `id`.
  // An advisor that takes the request and answers with `text`.
  void scripted_report(const std::string& id, const std::string& text) {
    auto done = std::make_shared<bool>(false);
    clock_->on_sleep = [this, id, text, done] {
      if (*done) return;
      *done = true;
      std::error_code ec;
      fs::remove(bridge_ / "to_ea" / (id + ".request.json"), ec);
      write_file(bridge_ / "from_ea" / (id + ".report.json"), text);
    };
  }
  void silence() {
    clock_->on_sleep = nullptr;
  }

  // The daemon's order per signal: created, validated, sent, the report.
  Json run(Json signal, const std::string& mode, const std::optional<fs::path>& inbox = std::nullopt) {
    const fs::path state = app.app_dir() / "data/execution_state.json";
    std::string sid = signal.contains("signal_id") && signal["signal_id"].is_string()
                          ? signal["signal_id"].get<std::string>()
                          : std::string("no_id");
    if (base::is_safe_name(sid)) {
      create_or_get_signal_state(state, sid);
      transition_state(state, sid, "VALIDATED", "", Json{{"mode", mode}});
    }
    Json report = dispatch_execution(signal, mode, "XAUUSD", inbox);
    if (base::is_safe_name(sid)) {
      transition_state(state, sid, "SENT");
      apply_execution_report(state, sid, report);
    }
    returned_ += base::dump_line(Json{{"mode", mode}, {"signal", signal}, {"report", report}}) + "\n";
    clock_->advance(1.0);
    return report;
  }

  // Every file the run left that the engine wrote or passed on, by path
  // under the application folder, plus the returned reports.
  std::map<std::string, std::string> observed() const {
    std::map<std::string, std::string> out;
    const fs::path root = app.app_dir();
    auto take = [&](const fs::path& dir, bool skip_status) {
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) return;
      for (auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::string name = e.path().filename().string();
        if (skip_status && (name == "terminal_status.json" || name == "market_snapshot.json" ||
                            name == "quote_snapshot.json"))
          continue;
        out[fs::relative(e.path(), root).generic_string()] = pelmora::testing::read_file(e.path());
      }
    };
    take(bridge_ / "to_ea", false);
    take(bridge_ / "from_ea", true);
    take(root / "data/bridge/archive", false);
    for (auto& e : fs::directory_iterator(root / "logs"))
      if (e.path().filename().string().rfind("mt5_exec_stats.", 0) == 0)
        out[fs::relative(e.path(), root).generic_string()] = pelmora::testing::read_file(e.path());
    out["data/execution_state.json"] = pelmora::testing::read_file(root / "data/execution_state.json");
    out["returned_reports.ndjson"] = returned_;
    return out;
  }

  std::string returned_;
};

platform::TradeResult trade_result(int retcode, long long deal = 0, long long order = 0) {
  platform::TradeResult r;
  r.retcode = retcode;
  r.deal = deal;
  r.order = order;
  r.volume = 0.1;
  r.price = 2650.5;
  return r;
}

TEST_F(OrderPathRecord, FilesAndReportsMatchTheRecordedRun) {
  const fs::path inbox = app.app_dir() / "data/inbox/execution_report.json";
  const Json attribution = {{"writer_owner", "pipeline"},
                            {"strategy_id", "ema_macd"},
                            {"instance_id", "ema_macd#1"},
                            {"contributors", {"ema_macd#1"}}};

  // The advisor path against a healthy advisor.
  advisor();
  Json open_buy = {{"signal_id", "sig_open_buy"}, {"strategy_id", "ema_macd"}, {"action", "OPEN"},
                   {"side", "buy"},               {"entry_price", 2650.123},   {"volume_lots", 0.1},
                   {"sl_price", 2600.0},          {"tp_price", 2700.0},        {"created_ts", 1800000000.5},
                   {"confidence", 0.72},          {"attribution", attribution}, {"reason", "金叉"}};
  run(open_buy, "ea_bridge");
  run(open_buy, "ea_bridge");  // the same intent: the cached fill
  run({{"signal_id", "sig_open_sell"},
       {"_selected_strategy", "rsi_extreme"},
       {"action", "open"},
       {"side", "SELL"},
       {"price", "2651.5"},
       {"volume", "0.05"},
       {"sl_price", "2700.5"},
       {"tp_price", ""},
       {"ticket", ""},
       {"count", 3},
       {"timeframe", "M5"},
       {"effective_param_snapshot", {{"config_revision", "r7"}, {"x", 1}}}},
      "ea_bridge");
  run({{"signal_id", "sig_modify"}, {"strategy_id", "ema_macd"}, {"action", "MODIFY"}, {"side", "BUY"},
       {"ticket", 100001}, {"sl_price", 2610}, {"tp_price", 0}},
      "ea_bridge");
  run({{"signal_id", "sig_close"}, {"strategy_id", "ema_macd"}, {"action", "CLOSE"}, {"side", "buy"},
       {"ticket", 100001.9}, {"volume_lots", 0.1}},
      "ea_bridge");
  run({{"signal_id", "sig_hold"}, {"action", "HOLD"}}, "ea_bridge");
  run({{"signal_id", "sig_none"}, {"action", "OPEN"}, {"side", "NONE"}, {"volume_lots", 0.1}}, "ea_bridge");
  run({{"signal_id", "sig_panic"}, {"action", "panic"}}, "ea_bridge");
  run({{"signal_id", "sig_vol0"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume_lots", 0}}, "ea_bridge");
  run({{"signal_id", "sig_badsl"}, {"action", "CLOSE"}, {"side", "SELL"}, {"sl_price", -1}}, "ea_bridge");
  run({{"signal_id", "sig_badticket"}, {"action", "CLOSE"}, {"ticket", "12.5"}}, "ea_bridge");
  run({{"signal_id", ""}, {"action", "OPEN"}, {"side", "BUY"}, {"volume_lots", 0.1}}, "ea_bridge");
  run({{"signal_id", "../escape"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume_lots", 0.1}}, "ea_bridge");

  // Ticket 0 in the report: the deal id stands in.
  advisor_sim::Faults zero;
  zero.ticket_zero = true;
  advisor(zero);
  run({{"signal_id", "sig_ticket_zero"}, {"strategy_id", "ema_macd"}, {"action", "OPEN"}, {"side", "SELL"},
       {"volume_lots", 0.02}, {"writer_owner", "pipeline"}},
      "ea_bridge");

  // A rejecting advisor.
  advisor_sim::Faults reject;
  reject.reject_code = "TRADE_DISABLED";
  advisor(reject);
  run({{"signal_id", "sig_rejected"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume_lots", 0.01}}, "ea_bridge");

  // A silent advisor: the wait from the override file; the request it never
  // took is taken back, and the retry sends it afresh and takes the fill.
  write_file(app.app_dir() / "data/inbox/execution_report.timeout", " 2 ");
  advisor_sim::Faults quiet;
  quiet.silent = true;
  advisor(quiet);
  Json slow = {{"signal_id", "sig_slow"}, {"strategy_id", "ema_macd"}, {"action", "OPEN"}, {"side", "BUY"},
               {"entry_price", 2650.0}, {"volume_lots", 0.03}};
  run(slow, "ea_bridge", inbox);
  advisor();
  run(slow, "ea_bridge", inbox);

  // Reports in the forms a real advisor writes them.
  scripted_report("sig_hand_1",
                  R"({"status": "filled", "signal_id": "sig_hand_1", "ticket": "0", "order_id": 88, )"
                  R"("latency_ms": 12.5, "reason": null, "intent_id": 5, "effective_param_snapshot": null, )"
                  R"("note": {"a": [1, 2.0, "x"]}, "fill_price": 2650.10})");
  run({{"signal_id", "sig_hand_1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume_lots", 0.1}}, "ea_bridge");
  scripted_report("sig_hand_2", R"({"signal_id": "sig_hand_2", "deal_id": "4242", "status": "FILLED", )"
                                R"("retcode": "DONE", "profit": -1.5e-3})");
  run({{"signal_id", "sig_hand_2"}, {"action", "CLOSE"}, {"side", "SELL"}, {"volume", 0.1}}, "ea_bridge");
  scripted_report("sig_hand_3", R"({"signal_id": "sig_hand_3", "status": "TP_MODIFIED", "ticket": 100002, )"
                                R"("tp_price": 2700.0, "comment": "tp=2700.00"})");
  run({{"signal_id", "sig_hand_3"}, {"action", "MODIFY"}, {"tp_price", 2700}}, "ea_bridge");
  // A report the advisor never finishes: the order is in doubt at the
  // deadline and the cut file stays in from_ea for the position book.
  scripted_report("sig_bad_json", "{\"signal_id\": \"sig_bad_json\", \"status\": ");
  run({{"signal_id", "sig_bad_json"}, {"action", "OPEN"}, {"side", "SELL"}, {"volume_lots", 0.1}}, "ea_bridge");

  // The inbox answers when the advisor does not.
  silence();
  write_file(inbox, R"({"signal_id": "sig_inbox", "status": "ACKED", "ticket": 5.0, "x": true})");
  run({{"signal_id", "sig_inbox"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume_lots", 0.1}}, "ea_bridge", inbox);

  // File, mock and unknown modes.
  write_file(inbox, R"({"signal_id": "sig_file", "status": "FILLED", "ticket": 7, "z": [1]})");
  run({{"signal_id", "sig_file"}, {"action", "OPEN"}}, "file", inbox);
  run({{"signal_id", "sig_file_missing"}, {"action", "OPEN"}}, "FILE", inbox);
  run({{"signal_id", "sig_mock_open"}, {"action", "OPEN"}}, "mock");
  run({{"signal_id", "sig_mock_lower"}, {"action", "open"}}, "mock");
  run({{"signal_id", "sig_paper"}, {"action", "OPEN"}}, "paper");

  // The direct path on the scripted terminal.
  platform::FakeTerminalGuard fake;
  fake->ticks["XAUUSD"] = platform::Tick{2650.0, 2650.5, 0, 1'800'000'000, 1'800'000'000'000};
  platform::Deal d;
  d.ticket = 555;
  fake->deals = std::vector<platform::Deal>{d};
  auto direct = [&](const std::string& id, std::vector<std::optional<platform::TradeResult>> answers,
                    const std::string& side = "BUY") {
    fake->send_results.assign(answers.begin(), answers.end());
    return run({{"signal_id", id}, {"strategy_id", "ema_macd"}, {"action", "OPEN"}, {"side", side},
                {"entry_price", 2650.0}, {"volume_lots", 0.1}, {"sl_price", 2640.0}, {"tp_price", -1}},
               "direct");
  };
  direct("sig_direct_fill", {trade_result(10009, 555, 444)});
  direct("sig_direct_retry", {trade_result(10031), trade_result(10031), trade_result(10031)});
  direct("sig_direct_reject", {trade_result(10016)});
  direct("sig_direct_none", {std::nullopt});
  direct("sig_direct_side", {}, "NONE");
  direct("sig_direct_refill", {trade_result(10030), trade_result(10009, 0, 777)});
  fake->throw_on["order_send"] = "link down";
  direct("sig_direct_error", {});
  fake->throw_on.clear();
  run({{"signal_id", "sig_direct_close"}, {"action", "CLOSE"}, {"side", "SELL"}, {"volume_lots", 0.1}}, "DIRECT");
  run({{"signal_id", "sig_direct_hold"}}, "direct");
  reset_mt5_conn();
  fake->init_ok = false;
  direct("sig_direct_init", {});

  // The state file's own operations.
  const fs::path state = app.app_dir() / "data/execution_state.json";
  transition_states(state, "sig_batch",
                    Json::array({Json{{"state", "validated"}, {"reason", "gate ok"}, {"metadata", {{"k", 1.0}}}},
                                 Json{{"state", "filled"}, {"reason", 7}}, Json{{"state", ""}}, 5}));
  transition_state(state, "sig_open_buy", "VALIDATED", "again");

  const auto got = observed();
  const fs::path expected_dir = fs::path(PELMORA_TEST_DATA_DIR) / "order_path_record";
  if (base::get_env("PELMORA_RECORD_ORDER_RUN").value_or("") == "1") {
    fs::remove_all(expected_dir);
    for (const auto& [rel, bytes] : got) write_file(expected_dir / rel, bytes);
    GTEST_SKIP() << "recorded " << got.size() << " files into " << expected_dir;
  }

  std::map<std::string, std::string> want;
  for (auto& e : fs::recursive_directory_iterator(expected_dir))
    if (e.is_regular_file())
      want[fs::relative(e.path(), expected_dir).generic_string()] = pelmora::testing::read_file(e.path());
  std::vector<std::string> got_names, want_names;
  for (const auto& kv : got) got_names.push_back(kv.first);
  for (const auto& kv : want) want_names.push_back(kv.first);
  EXPECT_EQ(got_names, want_names);
  for (const auto& [rel, bytes] : want) {
    SCOPED_TRACE(rel);
    auto it = got.find(rel);
    if (it == got.end()) continue;
    EXPECT_EQ(it->second, bytes);
  }
}

}  // namespace PELMORA_UNITY_ID
