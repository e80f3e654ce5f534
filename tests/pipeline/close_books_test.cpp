// The daemon's position book over the stores that book a close, polled as
// the daemon polls it (run_position_book_poll with the engine's services)
// against the advisor stand-in in-process, with the real trader state, the
// trading ledger, the closures journal and a learning store on the real
// trading brain. A "start" is a poll after everything the process kept in
// memory is forgotten.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "advisor_sim.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "core/learning_store.hpp"
#include "core/trading_memory.hpp"
#include "learning/trading_brain.hpp"
#include "pipeline/daemon/exit_monitor.hpp"
#include "pipeline/daemon/pipeline_daemon.hpp"
#include "positions/close_completion.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/positions_fixture.hpp"
#include "positions/report_consumer.hpp"
#include "positions/terminal_deals.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::write_file;

// The trading brain, which refuses to write while `full` (a full disk).
class FullableStore final : public core::LearningStore {
 public:
  std::optional<long long> record_regime_transition(std::string_view from, std::string_view to,
                                                    double confidence) override {
    return brain.record_regime_transition(from, to, confidence);
  }
  std::optional<long long> record_trade(const Json& entry, const Json& outcome) override {
    if (full) return std::nullopt;
    return brain.record_trade(entry, outcome);
  }
  bool correct_trade_outcome(long long ticket, double exit_price, double pnl) override {
    return !full && brain.correct_trade_outcome(ticket, exit_price, pnl);
  }
  Json query_win_rate(const Json& conditions) override { return brain.query_win_rate(conditions); }
  Json extract_trade_features(const Json& feedback, const Json& state, const Json& contract) override {
    return brain.extract_trade_features(feedback, state, contract);
  }
  // The learning rings run on no worker here.
  void request_learning_cycles() override {}

  learning::TradingBrain brain;
  bool full = false;
};

class ClosedBooks : public positions::testing_world::PositionsTest {
 protected:
  void SetUp() override {
    PositionsTest::SetUp();
    forget_the_process();
    opt.bridge_dir = bridge_dir;
    opt.start_price = 2691.08;
    opt.volatility = 0.0;
    sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
    sim->step();  // the terminal publishes: no position open
    run.project_root = app_root();
  }
  void TearDown() override {
    forget_the_process();
    PositionsTest::TearDown();
  }
  // What a daemon process keeps in memory, forgotten: the next poll is a start.
  void forget_the_process() {
    reset_exit_monitor_state();
    positions::reset_closed_ticket_cache_for_tests();
    positions::reset_close_completion_for_tests();
    positions::reset_known_deals_for_tests();
    positions::close_kept_state_db();
    forget_caches();
  }
  // One poll of the daemon's position book.
  void poll(int n = 1) {
    for (int i = 0; i < n; ++i) {
      sim->step();
      run_position_book_poll(default_daemon_services(), run, nullptr);
    }
  }
  // The stored position the terminal no longer lists (it closed while the
  // daemon was down).
  static Json position(long long ticket, double entry, double volume) {
    return Json{{"position_open", true},         {"position_ticket", ticket},     {"position_side", "BUY"},
                {"position_entry", entry},        {"position_price", entry},       {"position_vol", volume},
                {"position_sl", 0.0},             {"position_tp", 0.0},            {"position_time", base::now_epoch() - 600},
                {"position_strategy_id", "key_level"}, {"position_signal_id", "sig-" + std::to_string(ticket)},
                {"position_attribution", {{"strategy_id", "key_level"}, {"instance_id", "inst-key_level"}}}};
  }
  // The daemon's own position: a 0.01 BUY the stand-in opens for signal
  // "own", attributed to key_level in the trader state with `extra` laid
  // over it before the save; its ticket.
  long long open_own_position(const Json& extra = Json::object()) {
    write_file(bridge_dir / "to_ea/own.request.json",
               Json{{"signal_id", "own"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.01}}.dump());
    sim->step();
    const long long ticket = sim->positions().at(0).ticket;
    Json state = positions::load_state();
    state["position_signal_id"] = "own";
    state["position_strategy_id"] = "key_level";
    state["position_attribution"] = Json{{"writer_owner", "pipeline"}, {"strategy_id", "key_level"}};
    for (const auto& [key, value] : extra.items()) state[key] = value;
    positions::save_state(state);
    return ticket;
  }
  fs::path ledger_path() const { return logs() / "trading_ledger.ndjson"; }
  fs::path journal_path() const { return data() / "learning/events/closures.jsonl"; }
  // The ledger's close rows (every ticket).
  std::vector<Json> ledger_closes() const {
    std::vector<Json> out;
    for (const auto& row : base::read_ndjson(ledger_path()))
      if (row.value("action", "") == "CLOSE") out.push_back(row);
    return out;
  }
  // The closure events of a ticket in the closures journal.
  std::vector<Json> journal_closes(long long ticket) const {
    std::vector<Json> out;
    for (const auto& line : base::read_ndjson(journal_path()))
      if (line["payload"].value("ticket", 0LL) == ticket) out.push_back(line["payload"]);
    return out;
  }
  static std::vector<Json> closures_of(const Json& state, long long ticket) {
    std::vector<Json> out;
    for (const auto& row : state.value("recent_closures", Json::array()))
      if (row.value("ticket", 0LL) == ticket) out.push_back(row);
    return out;
  }

  advisor_sim::Options opt;
  std::unique_ptr<advisor_sim::AdvisorSim> sim;
  DaemonRun run;
};

// The daemon's own position, closed by its close request: the advisor's
// report waits in from_ea, which the report consumer takes (sealing the close
// guard with the ticket) before the pass books the close. The ledger cannot
// take the close (a full disk): the close is kept for the next pass, and the
// daemon ends. The next start finds the terminal flat, which clears the
// loaded state's position fields: the close it books is that position's, with
// its own ticket and the report's figure, never one of ticket 0 at the quote.
TEST_F(ClosedBooks, ACloseTheLedgerRefusedIsBookedAtTheNextStartAsItsOwnTicketNeverAsTicketZero) {
  write_file(bridge_dir / "to_ea/own.request.json",
             Json{{"signal_id", "own"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.01}}.dump());
  sim->step();
  ASSERT_EQ(sim->positions().size(), 1u);
  const long long ticket = sim->positions()[0].ticket;
  Json state = positions::load_state();
  ASSERT_EQ(state["position_ticket"], ticket);
  const Json own = position(ticket, 0.0, 0.0);
  for (const char* key : {"position_signal_id", "position_strategy_id", "position_time"}) state[key] = own[key];
  state["position_attribution"] = Json{{"writer_owner", "pipeline"}, {"strategy_id", "key_level"},
                                       {"instance_id", "inst-key_level"}};
  positions::save_state(state);
  poll();  // the pass watches the open position

  fs::create_directories(ledger_path());  // a folder in its place: no line can be written there
  write_file(bridge_dir / "to_ea/own_close.request.json",
             Json{{"signal_id", "own_close"}, {"action", "CLOSE"}, {"ticket", ticket}, {"volume", 0.01}}.dump());
  sim->step();
  ASSERT_TRUE(sim->positions().empty());
  double deal = 0.0;
  for (const auto& d : sim->deals())
    if (d.position_id == ticket && d.entry_type == 1) deal = d.profit;
  poll(4);
  EXPECT_TRUE(base::read_ndjson(ledger_path()).empty());
  const Json kept = positions::load_state();
  EXPECT_EQ(kept["position_open"], false);
  EXPECT_EQ(kept["_vanished_position"].value("position_ticket", 0LL), ticket);

  // The daemon ends; the next one starts with space.
  forget_the_process();
  fs::remove(ledger_path());
  poll(4);
  const auto rows = ledger_closes();
  std::string seen;
  for (const auto& r : rows) seen += base::dump_line(r) + "\n";
  ASSERT_EQ(rows.size(), 1u) << seen;
  EXPECT_EQ(rows[0]["ticket"], ticket);
  EXPECT_GT(rows[0].value("entry", 0.0), 2600.0);
  EXPECT_EQ(rows[0]["strategy_id"], "key_level");
  EXPECT_NEAR(rows[0].value("pnl", 0.0), deal, 0.005) << seen;
  const Json after = positions::load_state();
  ASSERT_EQ(after["recent_closures"].size(), 1u) << after["recent_closures"].dump();
  EXPECT_EQ(after["recent_closures"][0]["ticket"], ticket);
  EXPECT_NEAR(after.value("total_pnl", 0.0), deal, 0.005);
  EXPECT_EQ(after["last_closed_ticket"], ticket);
  // Nothing more at later polls.
  poll(3);
  EXPECT_EQ(ledger_closes().size(), 1u);
}

// The daemon ends (a kill, a full disk) after the report consumer took the
// close report of its own position, cleared the position and sealed the
// close guard with the ticket, and before the pass wrote the ledger's row:
// the next start books that close, once, with the report's figure.
TEST_F(ClosedBooks, AReportTakenJustBeforeTheDaemonEndedIsBookedAtTheNextStart) {
  write_file(bridge_dir / "to_ea/own.request.json",
             Json{{"signal_id", "own"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.01}}.dump());
  sim->step();
  const long long ticket = sim->positions().at(0).ticket;
  Json state = positions::load_state();
  state["position_signal_id"] = "own";
  state["position_strategy_id"] = "key_level";
  state["position_attribution"] = Json{{"writer_owner", "pipeline"}, {"strategy_id", "key_level"}};
  positions::save_state(state);
  write_file(bridge_dir / "to_ea/own_close.request.json",
             Json{{"signal_id", "own_close"}, {"action", "CLOSE"}, {"ticket", ticket}, {"volume", 0.01}}.dump());
  sim->step();
  double deal = 0.0;
  for (const auto& d : sim->deals())
    if (d.position_id == ticket && d.entry_type == 1) deal = d.profit;
  // The pass's first step, the report consumer, as the pass runs it on the
  // position it watches; then the process is gone.
  positions::process_ea_reports(state);
  ASSERT_EQ(positions::load_state()["last_closed_ticket"], ticket);
  EXPECT_TRUE(base::read_ndjson(ledger_path()).empty());

  forget_the_process();
  poll(4);
  const auto rows = ledger_closes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ticket"], ticket);
  EXPECT_NEAR(rows[0].value("pnl", 0.0), deal, 0.005);
  EXPECT_EQ(rows[0]["pnl_source"], "ADVISOR_REPORT");
  const Json after = positions::load_state();
  ASSERT_EQ(closures_of(after, ticket).size(), 1u);
  EXPECT_NEAR(after.value("total_pnl", 0.0), deal, 0.005);
  EXPECT_TRUE(after["_vanished_position"].empty());
  poll(2);
  EXPECT_EQ(ledger_closes().size(), 1u);
}

// The daemon ended (a full disk at the close) after the ledger's row of its
// own close and before the trader state took it: with the report consumer's
// save (the closed position kept as one to book) or with no save at all (the
// state still shows the position open). The next start's completion books
// the close from the ledger, and the pass that finds the position gone from
// the terminal sees it booked: the realised total gains the close once, and
// the daemon log says "booking it now" only for a booking that happens.
TEST_F(ClosedBooks, ACloseTheLedgerHeldWhenTheDaemonEndedAddsToTheTotalOnceAtTheNextStart) {
  struct Case {
    const char* name;
    bool consumer_saved;
  };
  for (const Case c : {Case{"the report consumer's save made", true}, Case{"no save after the close", false}}) {
    SCOPED_TRACE(c.name);
    forget_the_process();
    std::error_code ec;
    fs::remove_all(data() / "bridge/state", ec);
    fs::remove(ledger_path(), ec);
    fs::remove(journal_path(), ec);
    fs::remove(logs() / "gold_trader.daemon.log", ec);
    write_file(bridge_dir / "to_ea/own.request.json",
               Json{{"signal_id", "own"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.01}}.dump());
    sim->step();
    ASSERT_EQ(sim->positions().size(), 1u);
    const long long ticket = sim->positions().at(0).ticket;
    Json state = positions::load_state();
    state["position_signal_id"] = "own";
    state["position_strategy_id"] = "key_level";
    state["position_time"] = base::now_epoch() - 600;
    state["position_attribution"] = Json{{"writer_owner", "pipeline"}, {"strategy_id", "key_level"}};
    state["total_pnl"] = 0.0;
    positions::save_state(state);
    const Json open = positions::load_state();
    write_file(bridge_dir / "to_ea/own_close.request.json",
               Json{{"signal_id", "own_close"}, {"action", "CLOSE"}, {"ticket", ticket}, {"volume", 0.01}}.dump());
    sim->step();
    double deal = 0.0;
    for (const auto& d : sim->deals())
      if (d.position_id == ticket && d.entry_type == 1) deal = d.profit;
    ASSERT_NE(deal, 0.0);
    if (c.consumer_saved) {
      positions::process_ea_reports(state);
    } else {
      // The report was taken (archived, gone from from_ea) and nothing saved.
      Json untouched = open;
      positions::process_ea_reports(untouched);
      Json reopened = open;
      positions::save_state(reopened);
    }
    // The pass's booking wrote the ledger's row; then the daemon ended.
    Json closing = open;
    ASSERT_TRUE(positions::_book_close_row(
                    closing, positions::CloseFigure{2691.0, deal, CloseFigureSource::advisor_report}, 10)
                    .booked());

    forget_the_process();
    poll(4);
    ASSERT_EQ(ledger_closes().size(), 1u);
    const Json after = positions::load_state();
    ASSERT_EQ(closures_of(after, ticket).size(), 1u) << after["recent_closures"].dump();
    EXPECT_NEAR(after.value("total_pnl", 0.0), deal, 0.005) << after["recent_closures"].dump();
    EXPECT_EQ(after["last_closed_ticket"], ticket);
    EXPECT_EQ(daemon_log().find("is gone from the terminal and not booked; booking it now"), std::string::npos)
        << daemon_log();
    forget_the_process();
    poll(2);
    EXPECT_NEAR(positions::load_state().value("total_pnl", 0.0), deal, 0.005);
    EXPECT_EQ(ledger_closes().size(), 1u);
  }
}

// A start during a full disk: the database cannot be read, and the mirror
// saved on the full disk is read back. A position it names without a ticket,
// an entry price or a volume is nobody's close: nothing is booked from it,
// in any store, however many polls follow.
TEST_F(ClosedBooks, AStateReadBackFromTheMirrorAfterAFailedSaveBooksNothing) {
  FullableStore store;
  core::LearningStoreGuard installed(std::shared_ptr<core::LearningStore>(&store, [](core::LearningStore*) {}));
  const Json counting{{"position_open", false},
                      {"position_ticket", 0},
                      {"position_side", "BUY"},
                      {"position_entry", 0.0},
                      {"position_vol", 0.01},
                      {"position_strategy_id", "key_level"},
                      {"_mt5_absent_count", 2},
                      {"_unbooked_close_reason", "SLTP_CLOSE_DETECTED"}};
  Json open_without_entry = position(100003, 0.0, 0.01);
  Json open_without_ticket = position(0, 0.0, 0.01);
  Json open_without_volume = position(100004, 2688.5, 0.0);
  Json vanished_without_entry = Json{{"position_open", false}, {"position_ticket", 0}, {"position_entry", 0.0}};
  vanished_without_entry["_vanished_position"] = position(100005, 0.0, 0.01);
  struct Case {
    const char* name;
    Json mirror;
  } cases[] = {
      {"a close being counted, its position cleared by a load", counting},
      {"an open position without its ticket", open_without_ticket},
      {"an open position without its entry price", open_without_entry},
      {"an open position without its volume", open_without_volume},
      {"a vanished position without its entry price", vanished_without_entry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_the_process();
    std::error_code ec;
    fs::remove_all(data() / "bridge/state", ec);
    fs::remove(ledger_path(), ec);
    // What the full disk left: a database that cannot be read, and the mirror.
    write_file(data() / "bridge/state/agent_state.db", "the full disk's leftover, not a database");
    write_file(data() / "bridge/state/agent_state.json", c.mirror.dump(2));
    poll(5);
    std::string seen;
    for (const auto& r : ledger_closes()) seen += base::dump_line(r) + "\n";
    EXPECT_TRUE(ledger_closes().empty()) << seen;
    const Json state = positions::load_state();
    EXPECT_TRUE(state["recent_closures"].empty()) << state["recent_closures"].dump();
    EXPECT_EQ(state.value("total_pnl", 0.0), 0.0);
    EXPECT_EQ(core::query_win_rate(Json::object())["n"], 0);
    EXPECT_TRUE(base::read_ndjson(journal_path()).empty());
  }
  EXPECT_NE(daemon_log().find("[LOAD_STATE] the mirror's position (ticket=0, entry=0.0, volume=0.01) is incomplete"),
            std::string::npos)
      << daemon_log();
}

// The booking wrote the ledger's row; the full disk then refused the trader
// state, its mirror, the learning store and the closures journal. Every poll
// completes what a store lacks, the first start and every pass after it, until
// the store takes it; then nothing more is written.
TEST_F(ClosedBooks, ACloseTheLedgerHoldsReachesEveryStoreAtThePollsOnceTheyCanTakeIt) {
  FullableStore store;
  core::LearningStoreGuard installed(std::shared_ptr<core::LearningStore>(&store, [](core::LearningStore*) {}));
  // The trader state and its mirror as the last save before the close left them.
  Json before = position(100003, 2689.58, 0.01);
  before["position_open"] = false;
  before["total_pnl"] = 0.0;
  positions::save_state(before);
  // The ledger's row, with the advisor's figure.
  Json closing = position(100003, 2689.58, 0.01);
  const auto row = positions::_book_close_row(
      closing, positions::CloseFigure{2691.08, 1.5, CloseFigureSource::advisor_report}, 12);
  ASSERT_TRUE(row.booked());
  store.full = true;
  fs::create_directories(journal_path());  // the journal cannot be appended to

  poll(3);
  Json state = positions::load_state();
  ASSERT_EQ(closures_of(state, 100003).size(), 1u) << state["recent_closures"].dump();
  EXPECT_EQ(closures_of(state, 100003)[0]["pnl"], 1.5);
  EXPECT_EQ(closures_of(state, 100003)[0]["strategy_id"], "key_level");
  EXPECT_EQ(closures_of(state, 100003)[0]["instance_id"], "inst-key_level");
  EXPECT_NEAR(state.value("total_pnl", 0.0), 1.5, 1e-9);
  ASSERT_EQ(closures_of(mirror(), 100003).size(), 1u);
  EXPECT_EQ(closures_of(mirror(), 100003)[0]["pnl"], 1.5);
  EXPECT_EQ(store.query_win_rate(Json{{"ticket", 100003}})["n"], 0);
  // The store's refusal names the ticket.
  EXPECT_NE(daemon_log().find("trade_events insert returned no row (ticket=100003)"), std::string::npos)
      << daemon_log();
  EXPECT_EQ(daemon_log().find("(ticket=)"), std::string::npos) << daemon_log();

  // A start while the disk is still full, then space again.
  forget_the_process();
  poll(2);
  EXPECT_EQ(store.query_win_rate(Json{{"ticket", 100003}})["n"], 0);
  store.full = false;
  fs::remove(journal_path());
  poll();
  const Json learned = store.query_win_rate(Json{{"ticket", 100003}});
  EXPECT_EQ(learned["n"], 1);
  EXPECT_EQ(learned["avg_pnl"], 1.5);
  ASSERT_EQ(journal_closes(100003).size(), 1u);
  EXPECT_EQ(journal_closes(100003)[0]["realized_pnl"], 1.5);

  // Whole: later polls and starts write nothing more.
  poll(2);
  forget_the_process();
  poll(2);
  state = positions::load_state();
  EXPECT_EQ(closures_of(state, 100003).size(), 1u);
  EXPECT_NEAR(state.value("total_pnl", 0.0), 1.5, 1e-9);
  EXPECT_EQ(store.query_win_rate(Json{{"ticket", 100003}})["n"], 1);
  EXPECT_EQ(journal_closes(100003).size(), 1u);
  EXPECT_EQ(ledger_closes().size(), 1u);
}

// The learning store's first opening meets a full disk (here: its database
// cannot be made): the store answers as the unavailable one, and the close
// the ledger holds waits. Once there is room the store is opened again (after
// its wait, without a restart) and the close it missed is completed there.
TEST_F(ClosedBooks, ALearningStoreFirstOpenedOnAFullDiskOpensAgainAndTakesTheClosesItMissed) {
  const fs::path brain = data() / "learning/trading_brain.db";
  write_file(brain / "no-room", "");  // a folder in its place: the database cannot be opened
  FullableStore store;
  core::LearningStoreGuard installed(std::shared_ptr<core::LearningStore>(&store, [](core::LearningStore*) {}));
  Json before = position(100006, 2689.58, 0.01);
  before["position_open"] = false;
  before["total_pnl"] = 0.0;
  positions::save_state(before);
  Json closing = position(100006, 2689.58, 0.01);
  ASSERT_TRUE(positions::_book_close_row(closing, positions::CloseFigure{2691.08, 1.5, CloseFigureSource::advisor_report},
                                         12)
                  .booked());
  poll(2);
  EXPECT_EQ(store.query_win_rate(Json{{"ticket", 100006}})["n"], 0);
  EXPECT_FALSE(fs::is_regular_file(brain));

  // Room again: within the wait nothing is tried, after it the store opens.
  fs::remove_all(brain);
  poll();
  EXPECT_FALSE(fs::exists(brain));
  clock.clock().advance(learning::kBrainReopenSeconds + 1.0);
  poll();
  const Json learned = store.query_win_rate(Json{{"ticket", 100006}});
  EXPECT_EQ(learned["n"], 1) << learned.dump();
  EXPECT_EQ(learned["avg_pnl"], 1.5);
  EXPECT_TRUE(fs::is_regular_file(brain));
  poll(2);
  EXPECT_EQ(store.query_win_rate(Json{{"ticket", 100006}})["n"], 1);
}

// A position the pipeline does not own, closed by its report while the
// trading ledger cannot be written: the report road books nothing at all (no
// closure row, no realised total, no learning row, no journal event) and
// keeps the close to book; once the ledger can be written the close is
// booked in every store, once, with the report's figure.
TEST_F(ClosedBooks, TheReportRoadBooksNothingWhileTheLedgerCannotBeWrittenAndEverythingOnceAfter) {
  FullableStore store;
  core::LearningStoreGuard installed(std::shared_ptr<core::LearningStore>(&store, [](core::LearningStore*) {}));
  write_file(bridge_dir / "to_ea/manual.request.json",
             Json{{"signal_id", "manual"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.01}}.dump());
  sim->step();
  ASSERT_EQ(sim->positions().size(), 1u);
  const long long ticket = sim->positions()[0].ticket;
  Json state = positions::load_state();
  ASSERT_EQ(state["position_ticket"], ticket);
  state["position_signal_id"] = "manual";
  state["position_strategy_id"] = "key_level";
  state["position_time"] = base::now_epoch() - 600;
  state["total_pnl"] = 0.0;
  positions::save_state(state);
  poll();  // the pass watches the open position

  // A folder in the ledger's place: no line can be written there.
  const fs::path kept_ledger = ledger_path().string() + ".kept";
  fs::rename(ledger_path(), kept_ledger);
  fs::create_directories(ledger_path());
  write_file(bridge_dir / "to_ea/manual_close.request.json",
             Json{{"signal_id", "manual_close"}, {"action", "CLOSE"}, {"ticket", ticket}, {"volume", 0.01}}.dump());
  sim->step();
  ASSERT_TRUE(sim->positions().empty());
  double deal = 0.0;
  for (const auto& d : sim->deals())
    if (d.position_id == ticket && d.entry_type == 1) deal = d.profit;
  ASSERT_NE(deal, 0.0);
  poll(3);
  Json held = positions::load_state();
  EXPECT_TRUE(closures_of(held, ticket).empty()) << held["recent_closures"].dump();
  EXPECT_EQ(held.value("total_pnl", 0.0), 0.0);
  EXPECT_EQ(store.query_win_rate(Json{{"ticket", ticket}})["n"], 0);
  EXPECT_TRUE(journal_closes(ticket).empty());
  EXPECT_EQ(held["_vanished_position"].value("position_ticket", 0LL), ticket) << held.dump();

  fs::remove(ledger_path());
  fs::rename(kept_ledger, ledger_path());
  poll(3);
  const auto rows = ledger_closes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ticket"], ticket);
  EXPECT_NEAR(rows[0].value("pnl", 0.0), deal, 0.005);
  held = positions::load_state();
  ASSERT_EQ(closures_of(held, ticket).size(), 1u) << held["recent_closures"].dump();
  EXPECT_NEAR(held.value("total_pnl", 0.0), deal, 0.005);
  EXPECT_EQ(store.query_win_rate(Json{{"ticket", ticket}})["n"], 1);
  EXPECT_EQ(journal_closes(ticket).size(), 1u);
  forget_the_process();
  poll(2);
  EXPECT_EQ(ledger_closes().size(), 1u);
  EXPECT_NEAR(positions::load_state().value("total_pnl", 0.0), deal, 0.005);
  EXPECT_EQ(journal_closes(ticket).size(), 1u);
}

// A close report the archive keeps and the books hold, found again in
// from_ea (a sweep that ended between its archive copy and its removal): the
// next poll removes it, with no second copy in the archive and nothing booked
// again.
TEST_F(ClosedBooks, AnArchivedAndBookedReportLeftInFromEaIsRemovedAtTheNextPoll) {
  const long long ticket = open_own_position(Json{{"total_pnl", 0.0}});
  poll();
  write_file(bridge_dir / "to_ea/own_close.request.json",
             Json{{"signal_id", "own_close"}, {"action", "CLOSE"}, {"ticket", ticket}, {"volume", 0.01}}.dump());
  poll(3);
  ASSERT_EQ(ledger_closes().size(), 1u);
  const double total = positions::load_state().value("total_pnl", 0.0);
  ASSERT_NE(total, 0.0);
  const auto archived = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data() / "bridge/archive"))
      if (const auto r = base::read_json(e.path()); r && r->value("action", "") == "CLOSE") out.push_back(e.path());
    return out;
  };
  ASSERT_EQ(archived().size(), 1u);
  const fs::path left = bridge_dir / "from_ea" / archived()[0].filename();
  fs::copy_file(archived()[0], left);

  poll();
  EXPECT_FALSE(fs::exists(left)) << left << "\n" << daemon_log();
  EXPECT_EQ(archived().size(), 1u);
  EXPECT_EQ(ledger_closes().size(), 1u);
  EXPECT_DOUBLE_EQ(positions::load_state().value("total_pnl", 0.0), total);
}

// The terminal's deal corrected the ledger's row, and the full disk kept the
// correction from the other stores: each takes the deal's figure at the next
// poll, and the realised total moves by the difference.
TEST_F(ClosedBooks, ADealTheLedgerTookReachesEveryStoreThatHoldsTheEstimate) {
  FullableStore store;
  core::LearningStoreGuard installed(std::shared_ptr<core::LearningStore>(&store, [](core::LearningStore*) {}));
  Json state = position(100004, 2690.92, 0.02);
  state["total_pnl"] = 0.0;
  const positions::ClosureBooking booked = positions::book_position_closure(
      state, positions::CloseFigure{2688.23, -5.38, CloseFigureSource::engine_estimate}, 3, "EXTERNAL_CLOSE_DETECTED");
  ASSERT_EQ(booked.status, positions::ClosureBooking::Status::booked);
  positions::_apply_realized_closure_stats(state, booked.total_pnl_change, false);
  _reset_position_state(state);
  positions::save_state(state);
  // Only the ledger took the deal.
  core::TradingMemory::from_environment().correct_close(100004, 2688.37, -5.10, CloseFigureSource::terminal_deal);

  poll();
  state = positions::load_state();
  ASSERT_EQ(closures_of(state, 100004).size(), 1u);
  EXPECT_EQ(closures_of(state, 100004)[0]["pnl"], -5.1);
  EXPECT_NEAR(state.value("total_pnl", 0.0), -5.10, 1e-9);
  EXPECT_EQ(closures_of(mirror(), 100004)[0]["pnl"], -5.1);
  EXPECT_EQ(store.query_win_rate(Json{{"ticket", 100004}})["avg_pnl"], -5.1);
  for (const auto& event : journal_closes(100004)) EXPECT_EQ(event["realized_pnl"], -5.1) << event.dump();
  ASSERT_FALSE(journal_closes(100004).empty());
  EXPECT_EQ(journal_closes(100004).back()["done_reason"], "close_figure_corrected");
  poll(2);
  EXPECT_NEAR(positions::load_state().value("total_pnl", 0.0), -5.10, 1e-9);
}

// The daemon's own position closed by a partial close that took all of it,
// while the archive could not take reports (a full disk): the report waits
// in from_ea, the pass that finds the position gone books the close once,
// at the terminal's own figure. Once the archive takes files again, the
// flat poll archives the part's report and takes it out of from_ea (no pass
// sweeps it now), booking nothing again.
TEST_F(ClosedBooks, APartThatClosedThePositionOnAFullArchiveLeavesFromEaOnceTheArchiveTakesIt) {
  const long long ticket = open_own_position(Json{{"position_time", base::now_epoch() - 600}, {"total_pnl", 0.0}});
  poll();  // the pass watches the open position

  const fs::path archive = data() / "bridge/archive";
  base::set_atomic_rename_hook([archive](const fs::path& from, const fs::path& to) {
    if (to.parent_path() == archive) return ENOSPC;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  write_file(bridge_dir / "to_ea/own_part.request.json",
             Json{{"signal_id", "own_part"}, {"action", "CLOSE_PARTIAL"}, {"ticket", ticket}, {"volume", 0.01}}.dump());
  poll(5);
  ASSERT_TRUE(sim->positions().empty());
  std::optional<double> deal;
  for (const auto& d : sim->deals())
    if (d.position_id == ticket && d.entry_type == 1) deal = d.profit;
  ASSERT_TRUE(deal);
  const auto reports_left = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(bridge_dir / "from_ea"))
      if (e.path().filename().string().ends_with(".report.json")) out.push_back(e.path());
    return out;
  };
  ASSERT_EQ(reports_left().size(), 1u) << "the report waits while the archive is full";
  const auto rows = [&] {
    std::vector<Json> out;
    for (const auto& row : ledger_closes())
      if (row.value("ticket", 0LL) == ticket) out.push_back(row);
    return out;
  };
  ASSERT_EQ(rows().size(), 1u) << daemon_log();
  EXPECT_NEAR(rows()[0].value("pnl", 0.0), *deal, 1e-9);
  EXPECT_NEAR(positions::load_state().value("total_pnl", 0.0), *deal, 1e-9);

  base::set_atomic_rename_hook(nullptr);
  poll(2);
  EXPECT_TRUE(reports_left().empty()) << daemon_log();
  bool archived = false;
  for (const auto& e : fs::directory_iterator(archive))
    if (const auto r = base::read_json(e.path()); r && r->value("action", "") == "CLOSE_PARTIAL") archived = true;
  EXPECT_TRUE(archived);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_NEAR(positions::load_state().value("total_pnl", 0.0), *deal, 1e-9);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
