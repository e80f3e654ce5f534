// The built executable's exit-monitoring pass against a running advisor
// stand-in on a temporary folder: the application folder and the terminal's
// files folder beside it (`<root>/app`, `<root>/bridge/Files`), found from
// PELMORA_APP_DIR alone. Both are separate processes, so these tests wait in
// real time for the files they exchange; the stand-in is restarted (it keeps
// its positions) to move the market or close a position by hand once the
// daemon watches it, instead of waiting out a fixed delay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "oscillation_bars.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "base/write_failure.hpp"
#include "bridge/ea_files.hpp"
#include "core/app_paths.hpp"
#include "core/entry_pause.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/timeline.hpp"
#include "dashboard/status/today_stats.hpp"
#include "dashboard/strategies/strategy_survival.hpp"
#include "learning/brain_fixture.hpp"
#include "learning/trading_brain.hpp"
#include "market/session_clock.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_state.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The trader state is a database the daemon writes: look at it every 100 ms.
bool exit_wait_until(const std::function<bool()>& done, double seconds = 30.0) {
  return testing::wait_until(done, seconds, 100);
}


class ExitPassProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(files());
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", dirs.home().string()},
           {"PELMORA_APP_DIR", app().string()},
           {"PMR_RUNTIME_GATE_PASSED", "1"},
           // Every cycle leaves its line in the runtime log: the tests count cycles by it.
           {"PELMORA_WRITE_HEARTBEAT_SECONDS", "0"}};
    // A run pinned to an hour by faketime pins the daemon to the same hour
    // (the CTest case ExitPassAtAnAsianHour).
    for (const auto& [name, value] : base::current_environment())
      if (name == "LD_PRELOAD" || name == "NO_FAKE_STAT" || name.starts_with("FAKETIME")) env[name] = value;
  }
  void TearDown() override {
    for (auto* child : {daemon ? &*daemon : nullptr, advisor ? &*advisor : nullptr}) {
      if (child && !child->poll()) {
        child->terminate();
        child->wait();
      }
    }
  }
  void stop_advisor() {
    advisor->terminate();
    advisor->wait();
    advisor.reset();
  }
  void start_advisor(std::vector<std::string> extra) {
    std::vector<std::string> argv{ADVISOR_SIM_PATH, "--files", files().string(), "--interval", "0.2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    base::SpawnOptions so;
    so.out = base::Stdio::null();
    so.err = base::Stdio::null();
    advisor.emplace(base::popen(argv, so));
    ASSERT_TRUE(exit_wait_until([&] { return fs::exists(bridge() / "market_snapshot.json"); }));
  }
  void start_daemon() {
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::null();
    o.err = base::Stdio::null();
    daemon.emplace(base::popen({PELMORA_ENGINE_PATH, "--auto", "--daemon-pipeline"}, o));
  }
  // The daemon's loop as `--daemon-pipeline` runs it, polling every half
  // second; `extra` options go after the others.
  void start_fast_daemon(const std::vector<std::string>& extra = {}) {
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::null();
    o.err = base::Stdio::to_file(tmp_path() / "daemon.err");
    std::vector<std::string> argv{PELMORA_ENGINE_PATH, "pipeline.tool", "--source", "ea_feed", "--runtime-intent",
                                  "live_trade", "--tenant-id", "default", "--execution-mode", "ea_bridge", "--symbol",
                                  "XAUUSD", "--timeframe", "M5", "--input-path",
                                  (app() / "data/inbox/request.json").string(), "--output-path",
                                  (app() / "data/outbox/signal.json").string(), "--poll-seconds", "0.5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // A full disk is the file-size limit set on the running daemon from
    // here: its writes then fail as on a full disk instead of ending it.
    if (writes_may_fail) argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' XFSZ; exec \"$0\" \"$@\""});
    daemon.emplace(base::popen(argv, o));
  }
  // The daemon's files stop growing (every write past `bytes` fails), or
  // grow again without limit.
  void fill_disk(bool full) {
    rlimit limit{};
    limit.rlim_cur = full ? 0 : RLIM_INFINITY;
    limit.rlim_max = RLIM_INFINITY;
    ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
  }
  // The same daemon waiting `wait_s` seconds for an order's report (the
  // wait's override file beside the inbox report).
  void start_fast_daemon_waiting(double wait_s) {
    testing::write_file(app() / "data/inbox/report.timeout", base::py_str(Json(wait_s)));
    start_fast_daemon({"--execution-report-path", (app() / "data/inbox/report.json").string()});
  }
  // The shipped rules and a strategy state that trades at any hour: session
  // policies that allow new entries at full size in all four sessions, where
  // the daemon's decision contract takes its policy from. Without them the
  // built-in Asian policy (risk scale 0.3) cuts the fixture's size below the
  // minimum lot after 22:00 UTC and the daemon never opens.
  // The Asian reading of the session analysis is pinned too: at some Asian
  // hours this oscillation (a TRANSITION regime, so no direction) reads as
  // noise and the daemon refuses its entry below the minimum lot.
  void write_trading_folder() {
    const fs::path shipped = core::detect_run_environment().source_dir / "resources/config";
    for (const char* f : {"data_quality_rules.json", "risk_governor_rules.json", "agent_orchestration_rules.json"})
      testing::write_file(app() / "config" / f, testing::read_file(shipped / f));
    // The decision policy in the strategy state is the dashboard's copy; the
    // daemon reads the one in the strategy-market state.
    testing::write_file(app() / "config/unified_strategy_state.json", key_level_strategy_state().dump());
    testing::write_file(app() / "config/strategy_market_state.json",
                        Json{{"decision_policy", testing::permissive_session_policy({"key_level"})}}.dump());
    testing::pin_asian_session_reading(app());
  }
  std::vector<Json> cycle_records() const { return base::read_ndjson(app() / "logs/runtime.log"); }
  // What the daemon said and did, for a failure's message: the last cycles'
  // outcomes, a pause of entries, the room left and the end of its standard error.
  std::string daemon_story() {
    std::string out = "daemon alive: " + std::string(daemon && !daemon->poll() ? "yes" : "no") + "\n";
    const auto records = cycle_records();
    out += "cycles: " + std::to_string(records.size()) + "\n";
    for (std::size_t i = records.size() > 5 ? records.size() - 5 : 0; i < records.size(); ++i) {
      const Json* report = base::json_find(records[i], "execution_report");
      if (report && report->is_object())
        out += "  " + report->value("status", "") + " " + report->value("reason", "") + "\n";
    }
    if (const auto pause = base::read_text_capped(app() / "data/entry_pause.json", 4096))
      out += "entry pause: " + *pause + "\n";
    out += "room left: " + std::string(base::no_room_left(app()) ? "none" : "some") + "\n";
    if (const auto err = base::read_text(tmp_path() / "daemon.err"))
      out += "daemon stderr (end): " + err->substr(err->size() > 3000 ? err->size() - 3000 : 0) + "\n";
    if (const auto log = base::read_text(app() / "logs/gold_trader.daemon.log"))
      out += "daemon log (end): " + log->substr(log->size() > 3000 ? log->size() - 3000 : 0) + "\n";
    return out;
  }
  // The stand-in's deals that opened a position.
  std::size_t advisor_opening_deals() const {
    auto state = base::read_json(bridge() / "advisor_sim_state.json");
    std::size_t n = 0;
    if (state && (*state)["deals"].is_array())
      for (const auto& d : (*state)["deals"]) n += d.value("entry_type", 0) == 0;
    return n;
  }
  std::size_t advisor_deals() const {
    auto state = base::read_json(bridge() / "advisor_sim_state.json");
    return state && (*state)["deals"].is_array() ? (*state)["deals"].size() : 0;
  }
  // Opens a position in the stand-in directly, as an order by hand would.
  void open_by_hand(const std::string& side, double sl) {
    testing::write_file(bridge() / "to_ea" / "hand.request.json",
                        Json{{"signal_id", "hand"}, {"action", "OPEN"}, {"side", side}, {"volume", 0.02},
                             {"sl_price", sl}}
                            .dump());
    ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 1; }));
  }
  fs::path app() const { return dirs.app_dir(); }
  fs::path files() const { return app().parent_path() / "bridge" / "Files"; }
  fs::path tmp_path() const { return app().parent_path(); }
  fs::path bridge() const { return files() / "pelmora" / "bridge"; }
  std::size_t advisor_positions() const {
    auto status = base::read_json(bridge() / "terminal_status.json");
    if (!status) return 99;
    const Json* list = base::json_find(*status, "positions");
    return list && list->is_array() ? list->size() : 99;
  }
  long long advisor_ticket() const {
    auto status = base::read_json(bridge() / "terminal_status.json");
    if (!status || !(*status)["positions"].is_array() || (*status)["positions"].empty()) return 0;
    return (*status)["positions"][0].value("ticket", 0LL);
  }
  Json trader_state() const {
    return base::read_json(app() / "data/bridge/state/agent_state.json").value_or(Json::object());
  }

  // The daemon opens a key-level BUY itself on the oscillation bars; the
  // ticket, with the bars' last close and the position's stop.
  struct OwnPosition {
    long long ticket = 0;
    double last_close = 0.0;
    double stop = 0.0;
    double target = 0.0;
  };
  OwnPosition open_own_position(const std::vector<std::string>& market) {
    OwnPosition p;
    write_trading_folder();
    testing::write_file(tmp_path() / "bars.json", key_level_oscillation_bars(&p.last_close).dump());
    std::vector<std::string> argv = market;
    argv.insert(argv.end(), {"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string()});
    start_advisor(argv);
    start_fast_daemon();
    EXPECT_TRUE(exit_wait_until([&] { return advisor_positions() == 1; }, 60.0)) << daemon_story();
    p.ticket = advisor_ticket();
    EXPECT_TRUE(exit_wait_until([&] { return !open_signal_id(p.ticket).empty(); }));
    const Json opened = (*base::read_json(bridge() / "terminal_status.json"))["positions"][0];
    p.stop = opened.value("sl", 0.0);
    p.target = opened.value("tp", 0.0);
    // The pass has seen the position (and found its owner) before anything closes it.
    EXPECT_TRUE(exit_wait_until([&] { return trader_state().value("position_ticket", 0LL) == p.ticket; }));
    return p;
  }
  // The signal whose order filled `ticket` (its cycle record).
  std::string open_signal_id(long long ticket) const {
    for (const auto& r : cycle_records())
      if (r["execution_report"].value("status", "") == "FILLED" && r["execution_report"].value("ticket", 0LL) == ticket)
        return r["execution_report"].value("signal_id", "");
    return "";
  }
  // The realised profit of the position's closing deal in the stand-in.
  std::optional<double> closing_deal_profit(long long ticket) const {
    auto state = base::read_json(bridge() / "advisor_sim_state.json");
    if (!state || !(*state)["deals"].is_array()) return std::nullopt;
    for (const auto& d : (*state)["deals"])
      if (d.value("position_id", 0LL) == ticket && d.value("entry_type", 0) == 1) return d.value("profit", 0.0);
    return std::nullopt;
  }
  std::vector<Json> ledger_closes(long long ticket) const {
    std::vector<Json> out;
    for (const auto& row : base::read_ndjson(app() / "logs/trading_ledger.ndjson"))
      if (row.value("ticket", 0LL) == ticket && row.value("action", "") != "OPEN") out.push_back(row);
    return out;
  }
  // One booking of the close of the daemon's own position, everywhere the
  // risk limits read it. `exact`: the ledger's profit is the deal's.
  void expect_one_booking(long long ticket, const std::string& action, bool exact, std::string signal_id = "") {
    ASSERT_TRUE(exit_wait_until([&] { return !ledger_closes(ticket).empty(); }, 30.0));
    // The booking is saved last (a report's consumer saves its part first).
    ASSERT_TRUE(exit_wait_until([&] {
      const Json s = positions::load_state();
      return s.value("last_closed_ticket", 0LL) == ticket && s.value("last_close_action", "") == action;
    }));
    if (signal_id.empty()) signal_id = open_signal_id(ticket);
    const auto rows = ledger_closes(ticket);
    ASSERT_EQ(rows.size(), 1u);
    const Json& row = rows[0];
    EXPECT_EQ(row["strategy_id"], "key_level");
    EXPECT_EQ(row["instance_id"], "inst-key_level");
    EXPECT_EQ(row["signal_id"], signal_id);
    EXPECT_EQ(row["decision_id"], signal_id);
    const double pnl = row.value("pnl", 0.0);
    if (exact) {
      const auto deal = closing_deal_profit(ticket);
      ASSERT_TRUE(deal);
      EXPECT_DOUBLE_EQ(pnl, *deal);
    }
    const Json stored = positions::load_state();
    EXPECT_EQ(stored["last_close_action"], action);
    ASSERT_FALSE(stored["recent_closures"].empty());
    const Json& closure = stored["recent_closures"].back();
    EXPECT_EQ(closure["strategy_id"], "key_level");
    EXPECT_EQ(closure["instance_id"], "inst-key_level");
    EXPECT_DOUBLE_EQ(closure.value("pnl", 0.0), pnl);
    // The guard counts the loss and names the strategy's close.
    ASSERT_TRUE(exit_wait_until([&] {
      const Json guard = testing::read_json_file(app() / "data/runtime_open_guard.json");
      return guard["_strategy_close_times"].contains("key_level") && guard["last_closed_ticket"] == ticket &&
             (pnl >= 0 || guard.value("consecutive_losses", 0) >= 1);
    }));
    const Json guard = testing::read_json_file(app() / "data/runtime_open_guard.json");
    EXPECT_EQ(guard["last_close_action"], action);
    // The mirror is written after the store in the same save: a read between
    // the two sees the store's booking and the mirror's last one.
    EXPECT_TRUE(exit_wait_until([&] { return trader_state()["last_close_action"] == action; }))
        << trader_state()["last_close_action"];
    // The open's execution state ends in its final state.
    const Json exec = testing::read_json_file(app() / "data/execution_state.json");
    const Json& entry = exec["signals"][signal_id];
    EXPECT_EQ(entry["state"], "FILLED");
    EXPECT_EQ(entry["history"].back()["state"], "FILLED");
  }
  // The booking's own name for the last close, once the pass sealed it (the
  // report consumer saves its part first, under the report's action).
  std::string sealed_close_action() {
    std::string action;
    EXPECT_TRUE(exit_wait_until([&] {
      action = positions::load_state().value("last_close_action", "");
      return action.ends_with("_DETECTED");
    })) << action;
    return action;
  }
  // The stand-in comes back with the bid where the position was opened, so
  // the strategy wants to buy again (after a stop-out the fallen price may
  // not be a setup at every hour).
  void restore_market(const OwnPosition& p, std::vector<std::string> market) {
    stop_advisor();
    testing::write_file(tmp_path() / "back.json", Json::array({Json{{"after", 0}, {"bid", p.last_close}}}).dump());
    market.insert(market.end(), {"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(),
                                 "--price-path", (tmp_path() / "back.json").string()});
    start_advisor(market);
  }
  // The strategy still wants to buy: the next orders are held for the
  // strategy's post-close cooldown, not the short rule for a strategy
  // without a recorded close.
  void expect_cooldown_holds() {
    const std::size_t from = cycle_records().size();
    const std::size_t opens = advisor_opening_deals();
    std::optional<long long> remaining;
    std::string seen;
    ASSERT_TRUE(exit_wait_until([&] {
      const auto records = cycle_records();
      seen.clear();
      for (std::size_t i = from; i < records.size(); ++i) {
        const Json& report = records[i]["execution_report"];
        seen += report.value("status", "") + "/" + report.value("reason", "") + " ";
        if (report.value("reason", "") == "POST_CLOSE_COOLDOWN")
          remaining = report["open_guard"].value("cooldown_remaining_sec", 0LL);
      }
      return remaining && records.size() >= from + 4;
    })) << seen;
    EXPECT_GT(*remaining, 60) << seen;
    EXPECT_EQ(advisor_positions(), 0u) << seen;
    EXPECT_EQ(advisor_opening_deals(), opens) << seen;  // no new order
  }

  // The learning store's rows of `ticket`: their profits.
  std::vector<double> learning_rows(long long ticket) {
    learning::TradingBrain brain(app() / "data/learning/trading_brain.db");
    std::vector<double> out;
    auto stmt = brain.connection().prepare("SELECT pnl FROM trade_events WHERE ticket = ?");
    stmt.bind_int64(1, ticket);
    while (stmt.step()) out.push_back(stmt.column_double(0));
    brain.close();
    return out;
  }
  // After a close that met a full disk or a kill: a few polls more book
  // nothing again and leave no request or report behind, and the close is
  // in every store once, at the deal's profit (the ledger, the learning
  // store, the trader state's closures), its realised total the sum of the
  // closures and of the ledger's closes. `story` is printed on a failure.
  void expect_booked_once_everywhere(long long ticket, const std::function<std::string()>& story) {
    const std::size_t cycles = cycle_records().size();
    ASSERT_TRUE(exit_wait_until([&] { return cycle_records().size() >= cycles + 6 && bridge_leftovers().empty(); }, 60.0))
        << leftovers_story() << story();
    const auto deal = closing_deal_profit(ticket);
    ASSERT_TRUE(deal) << story();
    const auto rows = ledger_closes(ticket);
    ASSERT_EQ(rows.size(), 1u) << story();
    EXPECT_DOUBLE_EQ(rows[0].value("pnl", 0.0), *deal) << rows[0].dump();
    const auto learned = learning_rows(ticket);
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_NEAR(learned[0], *deal, 0.005);
    const Json stored = positions::load_state();
    std::size_t closures = 0;
    double booked = 0.0;
    for (const auto& c : stored["recent_closures"]) {
      closures += c.value("ticket", 0LL) == ticket;
      booked += c.value("pnl", 0.0);
    }
    EXPECT_EQ(closures, 1u) << stored["recent_closures"].dump();
    double ledgered = 0.0;
    for (const auto& row : base::read_ndjson(app() / "logs/trading_ledger.ndjson"))
      if (row.value("action", "") != "OPEN") ledgered += row.value("pnl", 0.0);
    EXPECT_NEAR(stored.value("total_pnl", 0.0), booked, 0.005) << stored["recent_closures"].dump();
    EXPECT_NEAR(stored.value("total_pnl", 0.0), ledgered, 0.005);
  }
  // Each leftover with its content and what the daemon's log says of it.
  std::string leftovers_story() const {
    std::string out;
    const auto log = base::read_text(app() / "logs/gold_trader.daemon.log").value_or("");
    for (const std::string& name : bridge_leftovers()) {
      out += "left: " + name + ": " + base::read_text_capped(bridge() / name, 4096).value_or("(gone)") + "\n";
      const std::string stem = fs::path(name).filename().string().substr(0, fs::path(name).filename().string().find('.'));
      for (const std::string& line : base::split(log, '\n'))
        if (line.find(stem) != std::string::npos) out += "  log: " + line + "\n";
    }
    return out;
  }
  // Request and report files left in the bridge's exchange folders.
  std::vector<std::string> bridge_leftovers() const {
    std::vector<std::string> out;
    for (const char* dir : {"to_ea", "from_ea"}) {
      std::error_code ec;
      for (fs::directory_iterator it(bridge() / dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".request.json") || name.ends_with(".report.json")) out.push_back(std::string(dir) + "/" + name);
      }
    }
    return out;
  }
  // The stand-in comes back with the bid through the position's stop.
  void cross_the_stop(const OwnPosition& p) {
    stop_advisor();
    testing::write_file(tmp_path() / "path.json",
                        Json::array({Json{{"after", 0}, {"bid", p.last_close}}, Json{{"after", 1}, {"bid", p.stop - 2.0}}})
                            .dump());
    start_advisor({"--engine-stops", "--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(),
                   "--price-path", (tmp_path() / "path.json").string()});
  }

  testing::AppDirFixture dirs;  // this process reads the daemon's trader state there too
  base::EnvMap env;
  bool writes_may_fail = false;
  std::optional<base::Child> advisor;
  std::optional<base::Child> daemon;
};

TEST_F(ExitPassProcess, TheScriptedBidCrossesTheStopAndThePassClosesThePosition) {
  // The stand-in leaves the stop to the engine; the bid stays at 2650.
  testing::write_file(tmp_path() / "flat.json", R"([{"after": 0, "bid": 2650}])");
  start_advisor({"--engine-stops", "--price-path", (tmp_path() / "flat.json").string()});
  open_by_hand("BUY", 2640.0);
  const long long ticket = advisor_ticket();
  ASSERT_GT(ticket, 0);
  start_daemon();
  ASSERT_TRUE(exit_wait_until([&] { return trader_state().value("position_ticket", 0LL) == ticket; }));
  // Once the daemon watches the position, the stand-in comes back (keeping
  // its positions) with a bid that falls to 2600 a second later.
  stop_advisor();
  testing::write_file(tmp_path() / "path.json", R"([{"after": 0, "bid": 2650}, {"after": 1, "bid": 2600}])");
  start_advisor({"--engine-stops", "--price-path", (tmp_path() / "path.json").string()});

  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 60.0));
  // The close request named the ticket and came from the stop test.
  bool linked = false;
  ASSERT_TRUE(exit_wait_until([&] {
    for (const auto& link : base::read_ndjson(app() / "logs/decision_signal_links.ndjson"))
      if (link.value("ticket", 0LL) == ticket && link.value("request_origin", "") == "pipeline_sltp" &&
          link.value("action", "") == "CLOSE")
        linked = true;
    return linked;
  }));
  ASSERT_TRUE(exit_wait_until([&] {
    const Json s = trader_state();
    return s.value("last_closed_side", "") == "BUY" && s.value("position_open", true) == false;
  }));
  // The guard file takes the close from the trader state at the next
  // refresh, a cycle after the booking.
  Json guard;
  ASSERT_TRUE(exit_wait_until([&] {
    const auto read = base::read_json(app() / "data/runtime_open_guard.json");
    guard = read && read->is_object() ? *read : Json::object();
    return guard.value("last_closed_side", "") == "BUY";
  }));
  EXPECT_TRUE(guard["last_close_time"].is_number());
  EXPECT_FALSE(daemon->poll());
}

TEST_F(ExitPassProcess, APositionClosedByHandIsBookedAtTheThirdAbsentPass) {
  start_advisor({});
  open_by_hand("SELL", 0.0);
  const long long ticket = advisor_ticket();
  ASSERT_GT(ticket, 0);
  start_daemon();
  // The pass watches the position while the stand-in still shows it...
  ASSERT_TRUE(exit_wait_until([&] { return trader_state().value("position_ticket", 0LL) == ticket; }));
  // ...then the stand-in comes back (keeping its positions) and closes it as
  // if by hand, without a report...
  stop_advisor();
  start_advisor({"--external-close-after", "1"});
  // ...and books it three passes after it vanished.
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
  ASSERT_TRUE(exit_wait_until([&] { return trader_state().value("last_closed_ticket", 0LL) == ticket; }, 30.0));
  const Json s = trader_state();
  EXPECT_EQ(s["last_closed_side"], "SELL");
  EXPECT_EQ(s["position_open"], false);
  // The stored state holds the pass's own booking (the mirror's guard keys
  // follow the runtime open guard).
  const Json stored = positions::load_state();
  EXPECT_EQ(stored["last_close_action"], "EXTERNAL_CLOSE_DETECTED");
  EXPECT_EQ(stored["last_closed_ticket"], ticket);
  EXPECT_EQ(stored["_mt5_absent_count"], 0);
  EXPECT_FALSE(daemon->poll());
}

// The stand-in comes back (keeping its positions) with a bid that falls
// through the stop a second later.
TEST_F(ExitPassProcess, TheDaemonsOwnPositionClosedByTheExitPassIsBookedWithItsStrategy) {
  const std::vector<std::string> market{"--engine-stops"};
  const OwnPosition p = open_own_position(market);
  ASSERT_GT(p.ticket, 0);
  ASSERT_GT(p.stop, 0.0);
  ASSERT_LT(p.stop, p.last_close);
  stop_advisor();
  testing::write_file(tmp_path() / "path.json",
                      Json::array({Json{{"after", 0}, {"bid", p.last_close}}, Json{{"after", 1}, {"bid", p.stop - 2.0}}})
                          .dump());
  auto with_path = market;
  with_path.insert(with_path.end(), {"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(),
                                     "--price-path", (tmp_path() / "path.json").string()});
  start_advisor(with_path);

  // The exit pass writes the close request for that ticket; the stand-in
  // closes the position and reports its result.
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
  bool linked = false;
  ASSERT_TRUE(exit_wait_until([&] {
    for (const auto& link : base::read_ndjson(app() / "logs/decision_signal_links.ndjson"))
      linked = linked || (link.value("ticket", 0LL) == p.ticket && link.value("action", "") == "CLOSE" &&
                          link.value("request_origin", "") == "pipeline_sltp");
    return linked;
  }));
  expect_one_booking(p.ticket, "SLTP_CLOSE_DETECTED", /*exact=*/true);
  ASSERT_LT(ledger_closes(p.ticket)[0].value("pnl", 0.0), 0.0);
  EXPECT_GE(positions::load_state().value("consecutive_losses", 0), 1);
  EXPECT_EQ(base::read_text(app() / "logs/gold_trader.daemon.log").value_or("").find("Stale CLOSE ignored"),
            std::string::npos);
  restore_market(p, market);
  expect_cooldown_holds();
  EXPECT_FALSE(daemon->poll());
}

// The close reports the daemon kept (archived or still waiting), of every
// whole close: one per close request the advisor answered.
std::vector<Json> archived_close_reports(const fs::path& app, const fs::path& bridge) {
  std::vector<Json> out;
  for (const fs::path& folder : {app / "data/bridge/archive", bridge / "from_ea"}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().ends_with(".report.json")) continue;
      const auto report = base::read_json(it->path());
      if (!report || !report->is_object()) continue;
      const std::string action = report->value("action", "");
      if (action == "CLOSE" || action == "CLOSE_TICKET" || action == "CLOSE_ALL") out.push_back(*report);
    }
  }
  return out;
}

// The stand-in answers 3 s late: the stop watch's close of the daemon's own
// position waits for its report, the next passes write no second one, and a
// panic pressed meanwhile finds it pending and waits for it too. The one
// result reaches the ledger, the closures and the trader state alike.
TEST_F(ExitPassProcess, AStopOutWaitingForItsReportIsThePositionsOnlyCloseRequest) {
  const std::vector<std::string> market{"--engine-stops"};
  const OwnPosition p = open_own_position(market);
  ASSERT_GT(p.stop, 0.0);
  stop_advisor();
  testing::write_file(tmp_path() / "path.json",
                      Json::array({Json{{"after", 0}, {"bid", p.last_close}}, Json{{"after", 1}, {"bid", p.stop - 2.0}}})
                          .dump());
  auto slow = market;
  slow.insert(slow.end(), {"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(), "--price-path",
                           (tmp_path() / "path.json").string(), "--report-delay", "3"});
  start_advisor(slow);
  ASSERT_TRUE(exit_wait_until([&] {
    for (const auto& link : base::read_ndjson(app() / "logs/decision_signal_links.ndjson"))
      if (link.value("ticket", 0LL) == p.ticket && link.value("request_origin", "") == "pipeline_sltp") return true;
    return false;
  }));
  const Json panic = positions::trigger_panic_close_and_block("MANUAL_PANIC_GUI", "gui");
  EXPECT_EQ(panic["close_requested"], true) << panic.dump();
  EXPECT_EQ(panic["positions_closed"], true) << panic.dump();
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
  ASSERT_TRUE(exit_wait_until([&] { return positions::load_state().value("last_closed_ticket", 0LL) == p.ticket; }));
  const std::string action = sealed_close_action();
  EXPECT_TRUE(action == "SLTP_CLOSE_DETECTED" || action == "EA_REPORT_CLOSE_DETECTED") << action;
  expect_one_booking(p.ticket, action, /*exact=*/true);
  // A second request would be answered within the delay: wait it out.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto closes = archived_close_reports(app(), bridge());
  std::string seen;
  for (const auto& r : closes) seen += r.dump() + "\n";
  EXPECT_EQ(closes.size(), 1u) << seen;
  std::size_t close_deals = 0;
  const auto state = base::read_json(bridge() / "advisor_sim_state.json");
  for (const auto& d : (*state)["deals"]) close_deals += d.value("entry_type", 0) == 1;
  EXPECT_EQ(close_deals, 1u);
}

// The dashboard's panic claims the daemon's position; the stand-in answers
// it 6 s late, and meanwhile the bid falls through the stop: the stop watch
// and the exit optimizer find the panic's close pending and write none, and
// the close that comes is the panic's, booked as its report's close, never a
// stop-out, with the account's figure. (Should the stop watch claim first
// under a heavy load, the close is the stop watch's and keeps its label.)
TEST_F(ExitPassProcess, APanicCloseWhoseReportComesLateIsLabelledByThePanicNotAsAStopOut) {
  const std::vector<std::string> market{"--engine-stops"};
  const OwnPosition p = open_own_position(market);
  ASSERT_GT(p.stop, 0.0);
  stop_advisor();
  testing::write_file(tmp_path() / "path.json",
                      Json::array({Json{{"after", 0}, {"bid", p.last_close}}, Json{{"after", 3}, {"bid", p.stop - 2.0}}})
                          .dump());
  auto slow = market;
  slow.insert(slow.end(), {"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(), "--price-path",
                           (tmp_path() / "path.json").string(), "--report-delay", "6"});
  start_advisor(slow);
  const Json panic = positions::trigger_panic_close_and_block("MANUAL_PANIC_GUI", "gui");
  EXPECT_EQ(panic["close_requested"], true) << panic.dump();
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
  bool panic_first = false;
  for (const auto& link : base::read_ndjson(app() / "logs/decision_signal_links.ndjson"))
    panic_first |= link.value("request_origin", "") == "manual_panic";
  const std::string label = panic_first ? "EA_REPORT_CLOSE_DETECTED" : "SLTP_CLOSE_DETECTED";
  ASSERT_TRUE(exit_wait_until([&] { return positions::load_state().value("last_closed_ticket", 0LL) == p.ticket; }));
  ASSERT_EQ(sealed_close_action(), label) << base::read_text(app() / "logs/gold_trader.daemon.log").value_or("");
  expect_one_booking(p.ticket, label, /*exact=*/true);
  if (panic_first) {
    // The stop watch did see the stop while the panic's close was pending.
    const std::string log = base::read_text(app() / "logs/gold_trader.daemon.log").value_or("");
    EXPECT_NE(log.find("[CLOSE_PENDING] CLOSE for ticket " + std::to_string(p.ticket) + " (pipeline_sltp)"),
              std::string::npos)
        << log;
  }
  // One close request reached the stand-in, and one close deal came of it.
  const auto closes = archived_close_reports(app(), bridge());
  std::string seen;
  for (const auto& r : closes) seen += r.dump() + "\n";
  EXPECT_EQ(closes.size(), 1u) << seen;
  std::size_t close_deals = 0;
  const auto state = base::read_json(bridge() / "advisor_sim_state.json");
  for (const auto& d : (*state)["deals"]) close_deals += d.value("entry_type", 0) == 1;
  EXPECT_EQ(close_deals, 1u);
  EXPECT_FALSE(daemon->poll());
}

// A close the terminal executed while the daemon could not write (the
// application folder full), or after the daemon was killed right after its
// close request, is booked once, with the deal's own result and its own
// position's identity, at the latest by the first start with space.
class LostCloseProcess : public ExitPassProcess {
 protected:
  enum class Road { stop_watch, panic, exit_optimizer };
  enum class Fault { full_disk, kill };

  // The daemon's own position; the stand-in then answers 2 s late with the
  // bid through the stop a second after it comes back.
  // For the exit optimizer the bid stays where it was and the spread widens
  // to 6.00: a liquidity vacuum, which the optimizer answers with a close
  // whatever its exit family (the stop watch does not close into a spread
  // that wide).
  OwnPosition open_and_fall(Road road = Road::stop_watch) {
    writes_may_fail = true;
    const std::vector<std::string> market{"--engine-stops"};
    OwnPosition p = open_own_position(market);
    stop_advisor();
    Json path = Json::array({Json{{"after", 0}, {"bid", p.last_close}}});
    if (road != Road::exit_optimizer) path.push_back(Json{{"after", 1}, {"bid", p.stop - 2.0}});
    testing::write_file(tmp_path() / "path.json", path.dump());
    std::vector<std::string> argv{"--engine-stops", "--volatility",  "0", "--bars-file", (tmp_path() / "bars.json").string(),
                                  "--price-path",   (tmp_path() / "path.json").string(), "--report-delay", "2"};
    if (road == Road::exit_optimizer) argv.insert(argv.end(), {"--spread-points", "600"});
    start_advisor(argv);
    return p;
  }
  // The optimizer's close claimed the position's ticket and its request
  // waits in `to_ea` (the stand-in takes it 2 s late).
  bool optimizer_close_requested(long long ticket) const {
    const auto claims = base::read_json(app() / "data/bridge/state/pending_close.json");
    if (!claims || !claims->is_object()) return false;
    const Json* entry = base::json_find(*claims, std::to_string(ticket));
    if (!entry || !entry->is_object() || entry->value("origin", "") != "exit_optimizer") return false;
    std::error_code ec;
    for (fs::directory_iterator it(bridge() / "to_ea", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("exit_") && name.ends_with("_CLOSE.request.json")) return true;
    }
    return false;
  }
  bool close_requested(long long ticket, const std::string& origin) const {
    for (const auto& link : base::read_ndjson(app() / "logs/decision_signal_links.ndjson"))
      if (link.value("ticket", 0LL) == ticket && link.value("action", "") == "CLOSE" &&
          link.value("request_origin", "") == origin)
        return true;
    return false;
  }
  void run(Road road, Fault fault) {
    const OwnPosition p = open_and_fall(road);
    ASSERT_GT(p.ticket, 0);
    if (road == Road::panic) {
      if (fault == Fault::full_disk) fill_disk(true);
      positions::trigger_panic_close_and_block("MANUAL_PANIC_GUI", "gui");
    } else if (road == Road::exit_optimizer) {
      ASSERT_TRUE(exit_wait_until([&] { return optimizer_close_requested(p.ticket); }, 60.0))
          << testing::read_file(tmp_path() / "daemon.err");
      if (fault == Fault::full_disk) fill_disk(true);
    } else {
      ASSERT_TRUE(exit_wait_until([&] { return close_requested(p.ticket, "pipeline_sltp"); }));
      if (fault == Fault::full_disk) fill_disk(true);
    }
    if (fault == Fault::kill) {
      daemon->kill();
      daemon->wait();
    }
    ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
    ASSERT_TRUE(exit_wait_until([&] { return closing_deal_profit(p.ticket).has_value(); }));
    // The report is written; the full disk lasts a few passes more.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (fault == Fault::full_disk && !daemon->poll()) fill_disk(false);
    if (daemon->poll()) {
      // The daemon ended (a kill, or a save the full disk refused): the
      // next start has space.
      daemon.reset();
      start_fast_daemon();
    }
    ASSERT_TRUE(exit_wait_until([&] { return positions::load_state().value("last_closed_ticket", 0LL) == p.ticket; },
                                60.0))
        << testing::read_file(tmp_path() / "daemon.err");
    const std::string action = sealed_close_action();
    expect_one_booking(p.ticket, action, /*exact=*/true);
    const Json row = ledger_closes(p.ticket)[0];
    EXPECT_DOUBLE_EQ(row.value("pnl", 0.0), *closing_deal_profit(p.ticket));
    // Once: still one row a few passes later, after every report was taken.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(ledger_closes(p.ticket).size(), 1u);
    // One close request reached the stand-in, and one close deal came of it.
    std::size_t close_deals = 0;
    const auto sim_state = base::read_json(bridge() / "advisor_sim_state.json");
    for (const auto& d : (*sim_state)["deals"]) close_deals += d.value("entry_type", 0) == 1;
    EXPECT_EQ(close_deals, 1u);
    std::string seen;
    const auto closes = archived_close_reports(app(), bridge());
    for (const auto& r : closes) seen += r.dump() + "\n";
    EXPECT_EQ(closes.size(), 1u) << seen;
    // The optimizer's own request was the one answered (it names no origin).
    if (road == Road::exit_optimizer && !closes.empty()) {
      EXPECT_TRUE(closes[0].value("signal_id", "").starts_with("exit_")) << seen;
      EXPECT_EQ(closes[0].value("request_origin", ""), "") << seen;
    }
    learning::TradingBrain brain(app() / "data/learning/trading_brain.db");
    EXPECT_EQ(brain.query_win_rate(Json{{"ticket", p.ticket}})["n"].get<long long>(), 1);
  }
};

TEST_F(LostCloseProcess, AStopOutTakenWhileTheDiskIsFullIsBookedOnce) { run(Road::stop_watch, Fault::full_disk); }
TEST_F(LostCloseProcess, APanicCloseTakenWhileTheDiskIsFullIsBookedOnce) { run(Road::panic, Fault::full_disk); }
TEST_F(LostCloseProcess, AnExitOptimizerCloseTakenWhileTheDiskIsFullIsBookedOnce) {
  run(Road::exit_optimizer, Fault::full_disk);
}
TEST_F(LostCloseProcess, AStopOutFilledAfterTheDaemonWasKilledIsBookedAtTheRestart) {
  run(Road::stop_watch, Fault::kill);
}
TEST_F(LostCloseProcess, APanicCloseFilledAfterTheDaemonWasKilledIsBookedAtTheRestart) {
  run(Road::panic, Fault::kill);
}

// The application folder on a small tmpfs of its own (this test process and
// the daemon it starts in a mount namespace of their own), filled right after
// the stop watch's close request: appends that fit the last page of a journal
// still land, every new file and a database that must grow are refused. The
// daemon, killed while the disk is full, starts again once there is space.
// Whatever the full disk let through, every store holds one row of the close,
// with the account's figure.
class FullTmpfsCloseProcess : public ExitPassProcess {
 protected:
  void SetUp() override {
    ExitPassProcess::SetUp();
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mounts here: " << std::strerror(errno);
    fs::create_directories(app());
    if (::mount("tmpfs", app().c_str(), "tmpfs", 0, "size=32m") != 0)
      GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    ExitPassProcess::TearDown();
    if (mounted_) ::umount2(app().c_str(), MNT_DETACH);
  }
  // Fills the tmpfs to its last page, or frees it again.
  void fill(bool full) {
    const fs::path filler = app() / "filler";
    if (!full) {
      fs::remove(filler);
      return;
    }
    const std::string block(4096, 'x');
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  bool mounted_ = false;
};

TEST_F(FullTmpfsCloseProcess, AStopOutBookedOnAFullDiskIsBookedOnceWithTheAccountsFigureAfterTheRestart) {
  // The second close of the day: the ledger holds the first one already.
  testing::write_file(app() / "logs/trading_ledger.ndjson",
                      base::dump_line(Json{{"ticket", 99990}, {"order_id", 99990}, {"side", "SELL"}, {"entry", 2401.5},
                                           {"exit", 2400.2}, {"pnl", 1.3}, {"volume", 0.01}, {"action", "CLOSE"},
                                           {"action_type", "CLOSE"}, {"status", "FILLED"},
                                           {"ts", "2027-01-12T08:10:00Z"}}) +
                          "\n");
  const std::vector<std::string> market{"--engine-stops"};
  const OwnPosition p = open_own_position(market);
  ASSERT_GT(p.ticket, 0);
  ASSERT_GT(p.stop, 0.0);
  cross_the_stop(p);
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& link : base::read_ndjson(app() / "logs/decision_signal_links.ndjson"))
      if (link.value("ticket", 0LL) == p.ticket && link.value("request_origin", "") == "pipeline_sltp") return true;
    return false;
  }, 30.0, 10));
  fill(true);
  ASSERT_TRUE(exit_wait_until([&] { return closing_deal_profit(p.ticket).has_value(); }, 30.0));
  // The stop watch books what the full disk lets it (or nothing) and cannot
  // save the trader state; the daemon then ends as a crash would.
  exit_wait_until([&] { return !ledger_closes(p.ticket).empty(); }, 10.0);
  daemon->kill();
  daemon->wait();
  daemon.reset();
  fill(false);
  start_fast_daemon();

  const double deal = *closing_deal_profit(p.ticket);
  ASSERT_TRUE(exit_wait_until([&] { return positions::load_state().value("last_closed_ticket", 0LL) == p.ticket; },
                              60.0))
      << testing::read_file(tmp_path() / "daemon.err");
  // Settled: the ledger row carries the deal's figure (a first booking from
  // the engine's quote is corrected from the terminal's own deal).
  exit_wait_until([&] {
    const auto rows = ledger_closes(p.ticket);
    return !rows.empty() && std::fabs(rows.back().value("pnl", 0.0) - deal) < 0.005;
  }, 60.0);
  // A few passes more book nothing again.
  const std::size_t cycles = cycle_records().size();
  ASSERT_TRUE(exit_wait_until([&] { return cycle_records().size() >= cycles + 6; }, 60.0));

  const auto rows = ledger_closes(p.ticket);
  std::string seen;
  for (const auto& r : rows) seen += base::dump_line(r) + "\n";
  ASSERT_EQ(rows.size(), 1u) << seen;
  EXPECT_NEAR(rows[0].value("pnl", 0.0), deal, 0.005) << seen;
  const auto learned = learning_rows(p.ticket);
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_NEAR(learned[0], deal, 0.005);
  const Json stored = positions::load_state();
  std::size_t closures = 0;
  for (const auto& c : stored["recent_closures"]) closures += c.value("ticket", 0LL) == p.ticket;
  EXPECT_EQ(closures, 1u) << stored["recent_closures"].dump();
  ASSERT_FALSE(stored["recent_closures"].empty());
  EXPECT_NEAR(stored["recent_closures"].back().value("pnl", 0.0), deal, 0.005);
  EXPECT_FALSE(daemon->poll());
}

// A minute of full disk with the daemon's own position open (run by the
// CTest case FullDiskMinute, tests/app/extra.cmake, which gives it its time):
// the daemon lives through it, polling, and refuses new entries with the
// reason the status and the timeline show; once there is space again entries
// resume by themselves, and the position's stop-out is sent and booked once
// in every store, the realised total the sum of the booked closes, nothing
// left in the bridge's folders.
class FullDiskMinuteProcess : public FullTmpfsCloseProcess {
 protected:
  static constexpr auto kFullFor = std::chrono::seconds(60);

  void SetUp() override {
    if (!std::getenv("PELMORA_FULL_DISK_MINUTE")) GTEST_SKIP() << "run by the test FullDiskMinute";
    FullTmpfsCloseProcess::SetUp();
  }
  // The filler grows into whatever room the daemon gave back (the reserve it
  // frees to say why it pauses): the disk stays full for the whole minute.
  void top_up() {
    const std::string block(4096, 'x');
    const int fd = ::open((app() / "filler").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  static Json entry_pause_events() {
    dashboard::reset_timeline_cache();
    const Json payload = dashboard::_build_timeline_payload();
    Json out = Json::array();
    for (const Json& e : payload["events"])
      if (e["source"] == "entry_pause") out.push_back(e);
    return out;
  }
  // `stop_while_full`: the bid crosses the position's stop during the full
  // minute (the close goes to the terminal's folder, which has room), else
  // once there is space again.
  void run(bool stop_while_full) {
    const std::vector<std::string> market{"--engine-stops"};
    const OwnPosition p = open_own_position(market);
    ASSERT_GT(p.ticket, 0);
    ASSERT_GT(p.stop, 0.0);
    const std::size_t opens = advisor_opening_deals();
    const std::string err = (tmp_path() / "daemon.err").string();

    // The disk fills: a write the daemon needs fails and new entries pause.
    fill(true);
    ASSERT_TRUE(exit_wait_until([&] {
      top_up();
      const auto pause = core::read_entry_pause();
      return pause && pause->value("paused", false);
    }, 120.0)) << testing::read_file(err);
    const auto full_since = std::chrono::steady_clock::now();
    if (stop_while_full) cross_the_stop(p);
    while (std::chrono::steady_clock::now() - full_since < kFullFor) {
      ASSERT_FALSE(daemon->poll()) << "the daemon ended on the full disk: " << testing::read_file(err);
      top_up();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Still paused at the minute's end, with the reason on the status and the timeline.
    const Json status = dashboard::_build_status_payload();
    const Json& pause = status["entryPause"];
    ASSERT_TRUE(pause.is_object()) << status.dump();
    EXPECT_EQ(pause["paused"], true) << pause.dump();
    EXPECT_TRUE(pause.value("reason", "").starts_with("the disk is full: ")) << pause.dump();
    EXPECT_FALSE(pause.value("path", "").empty()) << pause.dump();
    Json events = entry_pause_events();
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["type"], "warning");
    EXPECT_EQ(events[0]["title"], "新开仓暂停: " + pause.value("reason", "")) << events.dump();
    EXPECT_EQ(advisor_opening_deals(), opens) << "an entry while the disk was full";
    // The position was managed: the stop crossed in the minute was sent then.
    // (Otherwise the exit optimizer may have taken the position meanwhile, in
    // one part or whole: booked as below all the same.)
    if (stop_while_full) {
      EXPECT_TRUE(closing_deal_profit(p.ticket).has_value())
          << "the stop-out was not sent while the disk was full: " << testing::read_file(err);
      EXPECT_EQ(advisor_positions(), 0u);
    }
    ASSERT_FALSE(daemon->poll()) << testing::read_file(err);

    // Space again: entries resume by themselves (and the position's stop is
    // crossed now when it was not before).
    fill(false);
    ASSERT_TRUE(exit_wait_until([&] {
      const auto resumed = core::read_entry_pause();
      return resumed && !resumed->value("paused", true);
    }, 60.0)) << testing::read_file(err);
    EXPECT_EQ(dashboard::_build_status_payload()["entryPause"]["paused"], false);
    events = entry_pause_events();
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_TRUE(events[0].value("title", "").starts_with("新开仓已恢复")) << events.dump();
    if (!stop_while_full && advisor_positions() == 1) cross_the_stop(p);
    ASSERT_TRUE(exit_wait_until([&] { return closing_deal_profit(p.ticket).has_value(); }, 60.0))
        << testing::read_file(err);
    ASSERT_TRUE(exit_wait_until([&] { return positions::load_state().value("last_closed_ticket", 0LL) == p.ticket; },
                                60.0))
        << testing::read_file(err);
    expect_one_booking(p.ticket, sealed_close_action(), /*exact=*/true);
    expect_booked_once_everywhere(p.ticket, [&] { return testing::read_file(err); });
    if (HasFatalFailure()) return;
    std::size_t journaled = 0;
    std::string journal;
    for (const auto& e : base::read_ndjson(app() / "data/learning/events/closures.jsonl")) {
      // A correction of the close's figure is no second close.
      journaled += e["payload"].value("ticket", 0LL) == p.ticket && !e["payload"].contains("corrected_from");
      journal += base::dump_line(e) + "\n";
    }
    EXPECT_EQ(journaled, 1u) << journal;
    EXPECT_FALSE(daemon->poll()) << testing::read_file(err);
  }
};

TEST_F(FullDiskMinuteProcess, TheDaemonLivesThroughAMinuteOfFullDiskAndBooksTheExitOnceWhenSpaceIsBack) {
  run(/*stop_while_full=*/false);
}
TEST_F(FullDiskMinuteProcess, AStopCrossedWhileTheDiskIsFullIsSentThenAndBookedOnceWhenSpaceIsBack) {
  run(/*stop_while_full=*/true);
}

// The daemon's own position stopped out, with the daemon killed (kill -9) at
// one file operation of the close's booking, counted from the opening of the
// trading ledger for the close's row (PELMORA_DAEMON_KILL_POINT; 0: not
// killed, the operations traced to PELMORA_DAEMON_KILL_TRACE), then started
// again: the close is in every store once, the realised total its deal's
// profit, nothing left in the bridge's folders. Run in a child process by
// the test below.
class DaemonKilledAtAPoint : public ExitPassProcess {
 protected:
  void SetUp() override {
    if (!std::getenv("PELMORA_DAEMON_KILL_POINT")) GTEST_SKIP() << "run by the test DaemonKillPoints";
    ExitPassProcess::SetUp();
  }
};

TEST_F(DaemonKilledAtAPoint, TheCloseIsBookedOnceAfterTheRestart) {
  const long k = std::atol(std::getenv("PELMORA_DAEMON_KILL_POINT"));
  const OwnPosition p = open_own_position({"--engine-stops"});
  ASSERT_GT(p.ticket, 0);
  ASSERT_GT(p.stop, 0.0);
  const std::string err = (tmp_path() / "daemon.err").string();
  // The daemon starts again with the file-operation library, which counts
  // from the ledger's opening for the close (the open's row is written).
  daemon->terminate();
  daemon->wait();
  daemon.reset();
  const std::vector<std::string> shim_vars{"LD_PRELOAD", "PELMORA_KILL_ROOT", "PELMORA_KILL_OPENS", "PELMORA_KILL_AFTER",
                                           "PELMORA_KILL_AT", "PELMORA_KILL_TRACE"};
  env["LD_PRELOAD"] = PELMORA_FILEOP_KILL_SHIM;
  env["PELMORA_KILL_ROOT"] = app().string();
  env["PELMORA_KILL_OPENS"] = "1";
  env["PELMORA_KILL_AFTER"] = "trading_ledger.ndjson";
  if (k > 0)
    env["PELMORA_KILL_AT"] = std::to_string(k);
  else
    env["PELMORA_KILL_TRACE"] = base::get_env("PELMORA_DAEMON_KILL_TRACE").value_or("");
  const std::size_t before = cycle_records().size();
  start_fast_daemon();
  ASSERT_TRUE(exit_wait_until([&] { return cycle_records().size() >= before + 2; }, 60.0)) << daemon_story();
  cross_the_stop(p);
  ASSERT_TRUE(exit_wait_until([&] { return closing_deal_profit(p.ticket).has_value(); }, 60.0)) << daemon_story();
  if (k > 0) {
    // Killed at operation k (a later one when this run's booking made fewer).
    ASSERT_TRUE(exit_wait_until([&] { return daemon->poll().has_value(); }, 90.0))
        << "not killed at operation " << k << "\n" << daemon_story();
    EXPECT_EQ(*daemon->returncode(), -SIGKILL) << daemon_story();
    daemon.reset();
    for (const auto& name : shim_vars) env.erase(name);
    start_fast_daemon();
  }
  ASSERT_TRUE(exit_wait_until([&] { return positions::load_state().value("last_closed_ticket", 0LL) == p.ticket; },
                              60.0))
      << daemon_story();
  expect_one_booking(p.ticket, sealed_close_action(), /*exact=*/true);
  expect_booked_once_everywhere(p.ticket, [&] { return daemon_story(); });
  if (HasFatalFailure()) return;
  // The only close of the run: the realised total is its deal.
  EXPECT_NEAR(positions::load_state().value("total_pnl", 0.0), *closing_deal_profit(p.ticket), 0.005);
  EXPECT_FALSE(daemon->poll()) << daemon_story();
  // The traced run stops counting here.
  if (k == 0) {
    daemon->terminate();
    daemon->wait();
  }
}

// Every kill point of the close's booking (run by the CTest case
// DaemonKillPoints, tests/app/extra.cmake, which gives it its time): a run
// without a kill counts the operations from the ledger's row to the last
// store of the close, then each point runs in a child of its own, two at a
// time.
class DaemonKillPoints : public ::testing::Test {
 protected:
  static constexpr int kWorkers = 2;
  static constexpr long kMostPoints = 25;

  void SetUp() override {
    if (!std::getenv("PELMORA_DAEMON_KILL_POINTS")) GTEST_SKIP() << "run by the test DaemonKillPoints";
  }
  // One point in a child process of this program; its output when it failed.
  std::optional<std::string> point(long k, const std::string& trace = "") const {
    const fs::path log = tmp / ("point_" + std::to_string(k) + ".log");
    base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                     {"HOME", base::get_env("HOME").value_or("/tmp")},
                     {"PELMORA_DAEMON_KILL_POINT", std::to_string(k)},
                     {"PELMORA_DAEMON_KILL_TRACE", trace}};
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::to_file(log);
    o.err = base::Stdio::to_file(log, true);
    o.timeout = 400;
    const auto done =
        base::run({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=DaemonKilledAtAPoint.*"}, o);
    const std::string out = testing::read_file(log);
    if (done.returncode == 0 && out.find("[       OK ]") != std::string::npos) return std::nullopt;
    return out;
  }
  testing::TempDir tmp;
};

TEST_F(DaemonKillPoints, EachCloseIsOnceInTheRealisedTotalWhateverOperationTheDaemonWasKilledAt) {
  const fs::path trace = tmp / "trace.txt";
  const auto plain = point(0, trace.string());
  ASSERT_FALSE(plain) << *plain;
  // The booking's operations end with the cycle's line in the runtime log;
  // the last one before it on a store of the close (the trader state, its
  // mirror, the learning store, the closures journal) is the last point.
  // Every operation on those stores is a point; of the others every fourth,
  // about 25 points in all.
  const auto on_a_store = [](const std::string& line) {
    for (const char* store : {"trading_ledger", "agent_state", "trading_brain", "closures.jsonl"})
      if (line.find(store) != std::string::npos) return true;
    return false;
  };
  const std::string traced = testing::read_file(trace);
  std::vector<long> stores;
  long cycle_end = 0;
  for (const auto& line : base::split(traced, '\n')) {
    const auto parts = base::split(line, ' ');
    if (parts.size() < 3) continue;
    const long n = std::atol(parts[0].c_str());
    if (line.ends_with("logs/runtime.log")) {
      cycle_end = n;
      break;
    }
    if (n > 0 && on_a_store(line)) stores.push_back(n);
  }
  ASSERT_GT(cycle_end, 0) << traced;
  ASSERT_GE(stores.size(), 4u) << traced;
  const long last = stores.back();
  std::set<long> points(stores.begin(), stores.end());
  for (long k = 1; k <= last; k += 4) points.insert(k);
  std::cerr << "[ points   ] " << points.size() << " of the " << last << " operations from the ledger's row to the "
            << "last store of the close\n";

  std::vector<long> order(points.begin(), points.end());
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::vector<std::pair<long, std::string>> failed;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < order.size(); i = next++) {
        auto out = point(order[i]);
        if (!out) continue;
        const std::lock_guard lock(failed_mutex);
        failed.emplace_back(order[i], std::move(*out));
      }
    });
  for (auto& t : workers) t.join();
  for (const auto& [k, out] : failed)
    ADD_FAILURE() << "killed at operation " << k << " of " << last << ":\n"
                  << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
}

// The learning store remembers a stopped-out trade: one row with its entry
// features and outcome, one closure event, the thresholds' outcomes; a
// restarted daemon's next close adds a second row, not a duplicate.
TEST_F(ExitPassProcess, AStoppedOutTradeIsRememberedByTheLearningStoreAcrossARestart) {
  const std::vector<std::string> market{"--engine-stops"};
  const OwnPosition p = open_own_position(market);
  ASSERT_GT(p.stop, 0.0);
  stop_advisor();
  testing::write_file(tmp_path() / "path.json",
                      Json::array({Json{{"after", 0}, {"bid", p.last_close}}, Json{{"after", 1}, {"bid", p.stop - 2.0}}})
                          .dump());
  auto with_path = market;
  with_path.insert(with_path.end(), {"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(),
                                     "--price-path", (tmp_path() / "path.json").string()});
  start_advisor(with_path);
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));

  learning::TradingBrain brain(app() / "data/learning/trading_brain.db");
  auto count = [&](long long ticket) { return brain.query_win_rate(Json{{"ticket", ticket}})["n"].get<long long>(); };
  auto closures_of = [&](long long ticket) {
    std::size_t n = 0;
    for (const auto& line : base::read_ndjson(app() / "data/learning/events/closures.jsonl"))
      n += line["payload"].value("ticket", 0LL) == ticket;
    return n;
  };
  // The thresholds file is there from the start (the fixture's pinned noise
  // threshold): the daemon's outcomes are the names it gave a history.
  const fs::path thresholds = app() / "data/learning/meta_decision_thresholds.json";
  auto recorded_names = [&] {
    std::set<std::string> names;
    const Json kept = base::read_json(thresholds).value_or(Json::object());
    for (const auto& [name, entry] : kept.items())
      if (entry.is_object() && entry.contains("history") && !entry["history"].empty()) names.insert(name);
    return names;
  };
  ASSERT_TRUE(exit_wait_until(
      [&] { return count(p.ticket) == 1 && closures_of(p.ticket) == 1 && !recorded_names().empty(); }));
  // Every writer of the close has had its turn (the booking is saved last).
  ASSERT_TRUE(exit_wait_until([&] { return positions::load_state().value("last_closed_ticket", 0LL) == p.ticket; }));
  EXPECT_EQ(count(p.ticket), 1);
  const Json row = brain.query_recent_trades(1)[0];
  EXPECT_EQ(row["strategy_id"], "key_level");
  EXPECT_EQ(row["side"], "BUY");
  EXPECT_GT(row.value("entry_price", 0.0), 0.0);
  EXPECT_LT(row.value("pnl", 0.0), 0.0);
  EXPECT_EQ(row["is_win"], 0);
  EXPECT_EQ(row["exit_reason"], "SLTP_CLOSE_DETECTED");
  // The daemon's outcomes of its decisions are in the file (the position
  // book's replay of the veto, penalty and boost decision needs a macro
  // direction and five trades of the setup; this trade had neither).
  const std::set<std::string> recorded = recorded_names();
  EXPECT_FALSE(recorded.empty());
  EXPECT_TRUE(recorded.count("macro_event_cooldown_sec"));

  // A restarted daemon watches a position opened by hand and closes it at
  // its stop: a second row.
  daemon->terminate();
  daemon->wait();
  daemon.reset();
  stop_advisor();
  testing::write_file(tmp_path() / "flat.json", Json::array({Json{{"after", 0}, {"bid", p.last_close}}}).dump());
  start_advisor({"--engine-stops", "--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(),
                 "--price-path", (tmp_path() / "flat.json").string()});
  open_by_hand("BUY", p.last_close - 10.0);
  const long long second = advisor_ticket();
  ASSERT_GT(second, 0);
  start_fast_daemon();
  ASSERT_TRUE(exit_wait_until([&] { return trader_state().value("position_ticket", 0LL) == second; }));
  stop_advisor();
  testing::write_file(tmp_path() / "down.json", Json::array({Json{{"after", 0}, {"bid", p.last_close}},
                                                             Json{{"after", 1}, {"bid", p.last_close - 20.0}}})
                                                    .dump());
  start_advisor({"--engine-stops", "--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(),
                 "--price-path", (tmp_path() / "down.json").string()});
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
  ASSERT_TRUE(exit_wait_until([&] { return count(second) == 1; }));
  ASSERT_TRUE(exit_wait_until([&] { return positions::load_state().value("last_closed_ticket", 0LL) == second; }));
  EXPECT_EQ(count(second), 1);
  EXPECT_EQ(count(p.ticket), 1);
  EXPECT_EQ(brain.table_sizes()["trade_events"], 2);
  EXPECT_FALSE(daemon->poll());
}

// The 20th trade of the store, closed by the daemon: its note lands in
// memory/trades/ with front matter and links, ring 2 runs on the learning
// worker, advances its mark and rebuilds the index.
TEST_F(ExitPassProcess, AClosedTradeLeavesItsNoteAndRunsRingTwo) {
  {
    learning::TradingBrain seeded(app() / "data/learning/trading_brain.db");
    learning::testing::TradeSeeder seed(seeded);
    seed.add(19, 10, "TRENDING", "LONDON");
  }
  const std::vector<std::string> market{"--engine-stops"};
  const OwnPosition p = open_own_position(market);
  ASSERT_GT(p.stop, 0.0);
  stop_advisor();
  testing::write_file(tmp_path() / "path.json",
                      Json::array({Json{{"after", 0}, {"bid", p.last_close}}, Json{{"after", 1}, {"bid", p.stop - 2.0}}})
                          .dump());
  auto with_path = market;
  with_path.insert(with_path.end(), {"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(),
                                     "--price-path", (tmp_path() / "path.json").string()});
  start_advisor(with_path);
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
  const fs::path state_file = app() / "data/learning/brain_scheduler_state.json";
  ASSERT_TRUE(exit_wait_until([&] {
    const auto state = base::read_json(state_file);
    return state && state->value("last_ring2_trade_count", 0) == 20;
  }));
  fs::path note;
  for (const auto& entry : fs::directory_iterator(app() / "memory/trades"))
    if (entry.path().filename().string().ends_with("-BUY-" + std::to_string(p.ticket) + ".md")) note = entry.path();
  ASSERT_FALSE(note.empty());
  const std::string text = base::read_text(note).value_or("");
  EXPECT_EQ(text.rfind("---\nticket: " + std::to_string(p.ticket) + "\n", 0), 0u);
  EXPECT_NE(text.find("strategy: \"[[strategies/key_level]]\""), std::string::npos);
  EXPECT_NE(text.find("- **LOSS**: $-"), std::string::npos);
  const std::string index = base::read_text(app() / "memory/INDEX.md").value_or("");
  EXPECT_NE(index.find("[[trades/" + note.stem().string() + "]]"), std::string::npos);
  EXPECT_TRUE(fs::exists(app() / "memory/factors/LEADERBOARD.md"));
  EXPECT_FALSE(daemon->poll());
}

TEST_F(ExitPassProcess, TheDaemonsOwnPositionStoppedOutInTheTerminalIsBookedWithItsStrategy) {
  const OwnPosition p = open_own_position({});
  ASSERT_GT(p.stop, 0.0);
  // The stand-in keeps the stop itself: the falling bid closes the position
  // there, without a report; the pass books it at its third absent look.
  stop_advisor();
  testing::write_file(tmp_path() / "path.json",
                      Json::array({Json{{"after", 0}, {"bid", p.last_close}}, Json{{"after", 1}, {"bid", p.stop - 2.0}}})
                          .dump());
  start_advisor({"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(), "--price-path",
                 (tmp_path() / "path.json").string()});
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
  expect_one_booking(p.ticket, "EXTERNAL_CLOSE_DETECTED", /*exact=*/false);
  restore_market(p, {});
  expect_cooldown_holds();
  EXPECT_FALSE(daemon->poll());
}

// A close the terminal made itself (its stop, its target, a close by hand):
// the pass finds the position gone and books it; within a minute every
// store and page carries the account's figure, to the cent, and the
// timeline says when a first figure was corrected.
class TerminalCloseProcess : public ExitPassProcess {
 protected:
  enum class Road { stop, target, by_hand };
  // `slow_answers`: the stand-in answers every request (the deal history
  // among them) 8 s late, after the pass has booked the close from its quote.
  void run(Road road, bool slow_answers = false) {
    const OwnPosition p = open_own_position({});
    ASSERT_GT(p.ticket, 0);
    ASSERT_GT(p.stop, 0.0);
    ASSERT_GT(p.target, 0.0);
    stop_advisor();
    std::vector<std::string> market{"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string()};
    if (road == Road::by_hand) {
      market.insert(market.end(), {"--external-close-after", "1"});
    } else {
      const double beyond = road == Road::stop ? p.stop - 2.0 : p.target + 2.0;
      testing::write_file(tmp_path() / "path.json", Json::array({Json{{"after", 0}, {"bid", p.last_close}},
                                                                 Json{{"after", 1}, {"bid", beyond}}})
                                                        .dump());
      market.insert(market.end(), {"--price-path", (tmp_path() / "path.json").string()});
    }
    if (slow_answers) market.insert(market.end(), {"--report-delay", "8"});
    const double balance_before = account_balance();
    start_advisor(market);
    ASSERT_TRUE(exit_wait_until([&] { return closing_deal_profit(p.ticket).has_value(); }, 30.0));
    const double deal = *closing_deal_profit(p.ticket);
    ASSERT_TRUE(exit_wait_until([&] { return account_balance() != balance_before; }));
    const double account_change = base::round_half_even(account_balance() - balance_before, 2);
    EXPECT_NEAR(account_change, deal, 0.005);

    // Within a minute of the close the ledger carries the account's figure.
    ASSERT_TRUE(exit_wait_until([&] {
      const auto rows = ledger_closes(p.ticket);
      return rows.size() == 1 && std::fabs(rows[0].value("pnl", 0.0) - account_change) < 0.005;
    }, 60.0)) << (ledger_closes(p.ticket).empty() ? std::string("no row") : ledger_closes(p.ticket)[0].dump());
    const Json row = ledger_closes(p.ticket)[0];
    EXPECT_NE(row.value("pnl_source", ""), "ENGINE_ESTIMATE");
    EXPECT_EQ(row["strategy_id"], "key_level");
    // The trader state, the learning store and today's figures alike.
    ASSERT_TRUE(exit_wait_until([&] {
      const Json s = positions::load_state();
      return s.value("last_closed_ticket", 0LL) == p.ticket && !s["recent_closures"].empty() &&
             std::fabs(s["recent_closures"].back().value("pnl", 0.0) - account_change) < 0.005;
    }));
    learning::TradingBrain brain(app() / "data/learning/trading_brain.db");
    const Json won = brain.query_win_rate(Json{{"ticket", p.ticket}});
    EXPECT_EQ(won["n"].get<long long>(), 1);
    EXPECT_NEAR(won.value("avg_pnl", 0.0), account_change, 0.005) << won.dump();
    const Json today = dashboard::_read_today_stats_from_trading_ledger(app() / "logs/trading_ledger.ndjson");
    EXPECT_EQ(today["trades"], 1);
    EXPECT_NEAR(today.value("pnl", 0.0), account_change, 0.005);
    // A figure first booked from the quote is corrected, and the timeline
    // shows the close with the account's figure.
    // (Whether the first figure came from the quote depends on how soon the
    // stand-in answered; with slow answers it nearly always did.)
    if (row.contains("corrected_from")) {
      const Json timeline = dashboard::_build_timeline_payload(40);
      bool corrected = false;
      for (const auto& e : timeline["events"]) {
        const std::string content = e.value("content", "");
        if (e.value("title", "").find("close_figure_corrected") != std::string::npos &&
            content.find("ticket=" + std::to_string(p.ticket)) != std::string::npos)
          corrected = true;
      }
      EXPECT_TRUE(corrected) << timeline.dump();
    }
    EXPECT_FALSE(daemon->poll());
  }
  double account_balance() const {
    auto status = base::read_json(bridge() / "terminal_status.json");
    if (!status) return 0.0;
    const Json* account = base::json_find(*status, "account");
    return account ? account->value("balance", 0.0) : 0.0;
  }
};

TEST_F(TerminalCloseProcess, AStopTheTerminalTookIsBookedAtTheAccountsFigure) { run(Road::stop); }
TEST_F(TerminalCloseProcess, ATargetTheTerminalTookIsBookedAtTheAccountsFigure) { run(Road::target); }
TEST_F(TerminalCloseProcess, ACloseByHandIsBookedAtTheAccountsFigure) { run(Road::by_hand); }
TEST_F(TerminalCloseProcess, ADealThatComesAfterTheBookingCorrectsItEverywhere) { run(Road::stop, true); }

// The value of a report tile by its label.
std::string report_tile(const std::string& html, const std::string& label) {
  const auto at = html.find("<div class=\"label\">" + label + "</div>");
  if (at == std::string::npos) return "missing";
  const auto open = html.rfind("<div class=\"value", at);
  const auto gt = html.find('>', open);
  return html.substr(gt + 1, html.find('<', gt) - gt - 1);
}

// A strategy in the paper stage closes a trade: the daily report, the
// strategy's paper feedback and the live status count the same closed trade
// with the same profit.
TEST_F(ExitPassProcess, AClosedPaperTradeIsCountedAlikeByTheReportThePaperFeedbackAndTheStatus) {
  const std::vector<std::string> market{"--engine-stops"};
  OwnPosition p;
  {
    write_trading_folder();
    Json state = key_level_strategy_state();
    state["strategies"] = Json{{"key_level", {{"enabled", true}, {"lifecycle_stage", "paper"},
                                              {"display_name", "Key level"}}}};
    testing::write_file(app() / "config/unified_strategy_state.json", state.dump());
    testing::write_file(tmp_path() / "bars.json", key_level_oscillation_bars(&p.last_close).dump());
    start_advisor({"--engine-stops", "--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string()});
    start_fast_daemon();
    ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 1; }, 60.0));
    p.ticket = advisor_ticket();
    p.stop = (*base::read_json(bridge() / "terminal_status.json"))["positions"][0].value("sl", 0.0);
    ASSERT_TRUE(exit_wait_until([&] { return trader_state().value("position_ticket", 0LL) == p.ticket; }));
  }
  ASSERT_GT(p.stop, 0.0);
  cross_the_stop(p);
  ASSERT_TRUE(exit_wait_until([&] { return !ledger_closes(p.ticket).empty(); }, 60.0));
  ASSERT_TRUE(exit_wait_until([&] { return positions::load_state().value("last_closed_ticket", 0LL) == p.ticket; }));
  const Json row = ledger_closes(p.ticket)[0];
  const double pnl = row.value("pnl", 0.0);
  ASSERT_NE(pnl, 0.0);
  const std::string signed_pnl = (pnl > 0 ? "+" : "") + base::format_fixed(pnl, 2);

  // The daily report of the close's day.
  base::EnvMap tool_env = env;
  tool_env["PMR_SUBPROCESS"] = "1";
  base::SpawnOptions o;
  o.env = &tool_env;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 60;
  const auto report = base::run(
      {PELMORA_ENGINE_PATH, "html_report.tool", "--daily", row.value("ts", "").substr(0, 10)}, o);
  ASSERT_EQ(report.returncode, 0) << report.err;
  EXPECT_EQ(report_tile(report.out, "Trades"), "1");
  EXPECT_EQ(report_tile(report.out, "Net P&amp;L"), signed_pnl);

  // The strategy's paper feedback.
  const Json feedback = dashboard::_build_strategy_paper_feedback("key_level");
  EXPECT_EQ(feedback["stats"]["totalTrades"], 1) << feedback.dump();
  EXPECT_NEAR(feedback["stats"].value("totalPnl", 0.0), pnl, 0.005) << feedback.dump();
  const auto paper = base::read_ndjson(app() / "logs/paper_trading_ledger.ndjson");
  ASSERT_EQ(paper.size(), 1u);
  EXPECT_EQ(paper[0]["ticket"], p.ticket);
  EXPECT_EQ(paper[0]["mode"], "paper");

  // The live status.
  const Json status = dashboard::_build_status_payload();
  EXPECT_EQ(status["todayTrades"], 1);
  EXPECT_NEAR(status.value("todayPnl", 0.0), pnl, 0.005);
  EXPECT_FALSE(daemon->poll());
}

TEST_F(ExitPassProcess, TheDaemonsOwnPositionClosedByHandIsBookedWithItsStrategy) {
  const OwnPosition p = open_own_position({});
  stop_advisor();
  start_advisor({"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(), "--external-close-after",
                 "1"});
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
  expect_one_booking(p.ticket, "EXTERNAL_CLOSE_DETECTED", /*exact=*/false);
  expect_cooldown_holds();
  EXPECT_FALSE(daemon->poll());
}

// A per-trade risk limit set by hand far below the clamp rule's threshold
// (0.02 % against 0.8 %) is the limit the daemon holds its plans to: each
// plan, scaled to it, falls below the minimum lot and is refused, and no
// order goes out. Back at the shipped limit the daemon trades; the close of
// its position is booked under a named session (its entry's, where nothing
// else names one), so the live performance factors are written after it.
TEST_F(ExitPassProcess, APerTradeLimitSetByHandIsEnforcedAndTheOwnCloseCarriesItsSession) {
  write_trading_folder();
  Json rules = testing::read_json_file(app() / "config/risk_governor_rules.json");
  rules["global_limits"]["max_risk_per_trade_pct"] = 0.02;
  testing::write_file(app() / "config/risk_governor_rules.json", rules.dump(2));
  double last_close = 0.0;
  testing::write_file(tmp_path() / "bars.json", key_level_oscillation_bars(&last_close).dump());
  const std::vector<std::string> market{"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string()};
  start_advisor(market);
  start_fast_daemon();

  // Cycles that want to open, each refused naming the minimum lot.
  std::size_t refusals = 0;
  std::string seen;
  ASSERT_TRUE(exit_wait_until([&] {
    refusals = 0;
    seen.clear();
    for (const Json& r : cycle_records()) {
      const Json& report = r["execution_report"];
      const std::string status = report.value("status", ""), reason = report.value("reason", "");
      if (status.empty() || reason == "HOLD_NO_ORDER") continue;
      seen += status + "/" + reason + " ";
      if (status == "REJECTED" && reason.starts_with("VOLUME_BELOW_MIN_LOT:") && reason.ends_with("< 0.01")) ++refusals;
    }
    return refusals >= 4;
  }, 90.0)) << seen;
  EXPECT_EQ(advisor_opening_deals(), 0u) << seen;
  EXPECT_EQ(advisor_positions(), 0u) << seen;
  for (const Json& r : cycle_records()) {
    const Json& report = r["execution_report"];
    if (report.value("status", "") == "REJECTED")
      EXPECT_TRUE(report.value("reason", "").starts_with("VOLUME_BELOW_MIN_LOT:")) << report.dump();
    EXPECT_NE(report.value("status", ""), "FILLED") << report.dump();
  }
  EXPECT_FALSE(fs::exists(app() / "logs/performance_factors.json"));

  // The shipped limit: the daemon opens, and the position closed by hand is
  // booked under its session.
  testing::write_file(app() / "config/risk_governor_rules.json",
                      testing::read_file(core::detect_run_environment().source_dir /
                                         "resources/config/risk_governor_rules.json"));
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 1; }, 60.0)) << seen;
  const long long ticket = advisor_ticket();
  ASSERT_TRUE(exit_wait_until([&] { return trader_state().value("position_ticket", 0LL) == ticket; }));
  stop_advisor();
  std::vector<std::string> by_hand = market;
  by_hand.insert(by_hand.end(), {"--external-close-after", "1"});
  start_advisor(by_hand);
  ASSERT_TRUE(exit_wait_until([&] { return !ledger_closes(ticket).empty(); }, 60.0));
  const Json row = ledger_closes(ticket)[0];
  const std::string session = row.value("session", "");
  EXPECT_TRUE(market::session_key_from_text(session).has_value()) << row.dump();
  EXPECT_EQ(row["strategy_id"], "key_level");
  // Under a pinned clock the session is the one of that hour.
  if (base::get_env("FAKETIME").has_value())
    EXPECT_EQ(session, std::string(market::to_text(market::get_current_session()))) << row.dump();
  ASSERT_TRUE(exit_wait_until([&] { return fs::exists(app() / "logs/performance_factors.json"); }, 30.0));
  const Json factors = testing::read_json_file(app() / "logs/performance_factors.json");
  EXPECT_EQ(factors["available"], true) << factors.dump();
  EXPECT_GE(factors["quality"].value("usable_trade_count", 0), 1) << factors.dump();
  EXPECT_FALSE(daemon->poll());
}

TEST_F(ExitPassProcess, AFillAfterAnInDoubtTimeoutIsOwnedAndBookedWithItsStrategy) {
  write_trading_folder();
  double last_close = 0.0;
  testing::write_file(tmp_path() / "bars.json", key_level_oscillation_bars(&last_close).dump());
  // The stand-in takes each order at once but reports it 4 s later; the
  // daemon waits 2 s, so its first order is in doubt and fills late.
  start_advisor({"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(), "--report-lag", "4"});
  start_fast_daemon_waiting(2.0);
  std::string signal_id;
  ASSERT_TRUE(exit_wait_until([&] {
    for (const auto& r : cycle_records())
      if (r["execution_report"].value("status", "") == "TIMEOUT") signal_id = r["execution_report"].value("signal_id", "");
    return !signal_id.empty();
  }, 60.0));
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 1; }, 30.0));
  const long long ticket = advisor_ticket();
  // The late report is the position's fill: the trader state and the guard
  // name its strategy, so the per-strategy limits count it.
  ASSERT_TRUE(exit_wait_until([&] {
    const Json s = trader_state();
    return s.value("position_ticket", 0LL) == ticket && s.value("position_strategy_id", "") == "key_level";
  }, 30.0));
  ASSERT_TRUE(exit_wait_until([&] {
    const Json guard = testing::read_json_file(app() / "data/runtime_open_guard.json");
    return guard["_position_strategy_map"].value(std::to_string(ticket), "") == "key_level";
  }));
  EXPECT_EQ(trader_state()["position_signal_id"], signal_id);
  EXPECT_EQ(advisor_positions(), 1u);  // one order, in doubt, filled once

  // Closed by hand: booked once, with the strategy.
  stop_advisor();
  start_advisor({"--volatility", "0", "--bars-file", (tmp_path() / "bars.json").string(), "--external-close-after",
                 "1", "--report-lag", "4"});
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
  expect_one_booking(ticket, "EXTERNAL_CLOSE_DETECTED", /*exact=*/false, signal_id);
  expect_cooldown_holds();
  // No state after the late fill goes back before it.
  const Json exec = testing::read_json_file(app() / "data/execution_state.json");
  const Json& history = exec["signals"][signal_id]["history"];
  std::string states;
  for (const auto& h : history) states += h.value("state", "") + " " + h.value("reason", "") + ";";
  bool final_seen = false;
  for (const auto& h : history) {
    const std::string st = h.value("state", "");
    if (final_seen) EXPECT_TRUE(st == "FILLED" || st == "REJECTED" || st == "RECONCILED") << states;
    final_seen = final_seen || st == "FILLED" || st == "REJECTED" || st == "RECONCILED";
  }
  EXPECT_TRUE(final_seen) << states;
  EXPECT_FALSE(daemon->poll());
}

TEST_F(ExitPassProcess, MirrorWritersInTwoProcessesKeepEachOthersKeysAndAFlatCycleRewritesNothing) {
  write_trading_folder();
  // No running instance: the daemon cycles flat and never trades.
  testing::write_file(app() / "config/unified_strategy_state.json",
                      Json{{"schema_version", 1}, {"instances", Json::object()}, {"scheduler", Json::object()}}.dump());
  start_advisor({"--volatility", "0"});
  start_fast_daemon();
  const fs::path mirror = app() / "data/bridge/state/agent_state.json";
  ASSERT_TRUE(exit_wait_until([&] { return cycle_records().size() >= 3 && fs::exists(mirror); }, 60.0));
  // This process writes its own key under the mirror's lock...
  bridge::set_state(Json{{"test_writer_key", "kept"}});
  ASSERT_TRUE(exit_wait_until([&] { return cycle_records().size() >= 6; }));
  // ...the daemon's writers keep it, and it keeps theirs.
  const Json held = testing::read_json_file(mirror);
  EXPECT_EQ(held["test_writer_key"], "kept");
  EXPECT_TRUE(held.contains("position_open"));
  EXPECT_TRUE(held["position_side"].is_null());
  // Cycles with nothing new leave the mirror as it is.
  const auto past = fs::last_write_time(mirror) - std::chrono::hours(1);
  fs::last_write_time(mirror, past);
  const std::size_t from = cycle_records().size();
  ASSERT_TRUE(exit_wait_until([&] { return cycle_records().size() >= from + 4; }));
  EXPECT_EQ(fs::last_write_time(mirror), past);
  EXPECT_EQ(testing::read_json_file(mirror), held);
  EXPECT_FALSE(daemon->poll());
}

TEST_F(ExitPassProcess, APanicCloseOfTheDaemonsOwnPositionIsBookedWithItsStrategy) {
  const OwnPosition p = open_own_position({});
  // The dashboard's panic action, from another process over the same folders.
  const Json panic = positions::trigger_panic_close_and_block("MANUAL_PANIC_GUI", "gui");
  EXPECT_EQ(panic["close_requested"], true);
  // The panic answered once the stand-in's list was empty.
  EXPECT_EQ(panic["success"], true) << panic.dump();
  EXPECT_EQ(panic["positions_closed"], true);
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
  expect_one_booking(p.ticket, "EA_REPORT_CLOSE_DETECTED", /*exact=*/true);
  EXPECT_FALSE(daemon->poll());
}


// Everything the engine exchanges with the advisor moves with
// EA_BRIDGE_FILES_DIR: with the settings naming an empty terminal folder and
// the stand-in on the variable's folder, the daemon trades, sees its position
// and closes it by kill switch, and the stand-in's list is empty after.
TEST_F(ExitPassProcess, TheBridgeVariableMovesEveryExchangeAndTheKillSwitchClosesThere) {
  const fs::path configured = tmp_path() / "configured/Files";
  fs::create_directories(configured);
  testing::write_file(app() / "app_config.json", Json{{"mt5_data_dir", configured.string()}}.dump());
  env["EA_BRIDGE_FILES_DIR"] = files().string();
  const OwnPosition p = open_own_position({});
  ASSERT_GT(p.ticket, 0);
  testing::write_file(app() / "data/kill_switch", "");
  ASSERT_TRUE(exit_wait_until([&] { return daemon->poll().has_value(); }, 60.0));
  EXPECT_EQ(*daemon->poll(), 1);
  const std::string err = testing::read_file(tmp_path() / "daemon.err");
  EXPECT_NE(err.find("Kill-switch activated — all positions closed, pipeline halted"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(app() / "data/kill_switch"));
  EXPECT_EQ(advisor_positions(), 0u);
  // Nothing went to the folder the settings name.
  EXPECT_FALSE(fs::exists(configured / "pelmora"));
}

// A kill switch whose closes nobody takes: the marker stays and the daemon
// names the position that is still open.
TEST_F(ExitPassProcess, AKillSwitchWithTheAdvisorGoneKeepsItsMarkerAndNamesThePosition) {
  const OwnPosition p = open_own_position({});
  ASSERT_GT(p.ticket, 0);
  stop_advisor();
  // The stand-in stopped three minutes ago: its files stay behind.
  for (const char* f : {"terminal_status.json", "market_snapshot.json"})
    base::set_file_mtime(bridge() / f, base::now() - std::chrono::minutes(3));
  testing::write_file(app() / "data/kill_switch", "");
  ASSERT_TRUE(exit_wait_until([&] { return daemon->poll().has_value(); }, 60.0));
  EXPECT_EQ(*daemon->poll(), 1);
  const std::string err = testing::read_file(tmp_path() / "daemon.err");
  EXPECT_TRUE(fs::exists(app() / "data/kill_switch"));
  EXPECT_EQ(err.find("all positions closed"), std::string::npos) << err;
  EXPECT_NE(err.find("close request(s) written, but "), std::string::npos) << err;
  EXPECT_NE(err.find("the advisor does not answer ("), std::string::npos) << err;
  EXPECT_NE(err.find("kept for the next start"), std::string::npos) << err;
  // The stand-in still holds it.
  EXPECT_EQ(advisor_positions(), 1u);
}

// A new application folder named by PELMORA_APP_DIR is seeded like the
// installed build's first run: the daemon's cycles find the shipped strategy
// state and rules instead of holding on an empty scheduler.
TEST(FreshAppFolder, TheDaemonRunsOnTheSeededStrategiesAndRules) {
  testing::TempDir tmp;
  const fs::path app = tmp / "app";
  const fs::path files = tmp / "bridge/Files";
  fs::create_directories(files);
  fs::create_directories(tmp / "home");
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", app.string()},
                   {"PMR_RUNTIME_GATE_PASSED", "1"},
                   // Every cycle leaves its line in the runtime log: the test counts cycles by it.
                   {"PELMORA_WRITE_HEARTBEAT_SECONDS", "0"}};
  base::SpawnOptions so;
  so.out = base::Stdio::null();
  so.err = base::Stdio::null();
  base::Child advisor = base::popen({ADVISOR_SIM_PATH, "--files", files.string(), "--interval", "0.2"}, so);
  base::SpawnOptions o = so;
  o.env = &env;
  base::Child daemon = base::popen({PELMORA_ENGINE_PATH, "--auto", "--daemon-pipeline"}, o);
  const auto records = [&] { return base::read_ndjson(app / "logs/runtime.log"); };
  const bool cycled = exit_wait_until([&] { return records().size() >= 2; }, 60.0);
  for (auto* child : {&daemon, &advisor}) {
    child->terminate();
    child->wait();
  }
  ASSERT_TRUE(cycled);
  EXPECT_TRUE(fs::exists(app / "config/unified_strategy_state.json"));
  EXPECT_TRUE(fs::exists(app / "config/risk_governor_rules.json"));
  for (const auto& r : records()) EXPECT_EQ(r.dump().find("EMPTY_SCHEDULER_SNAPSHOT"), std::string::npos) << r.dump();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
