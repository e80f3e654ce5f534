// A recorded stretch of the paper run, kept byte for byte: the daemon's loop
// as `--auto --daemon-pipeline` runs it (its command line, order path and the
// engine's services) against the advisor stand-in, in-process on the manual
// clock, so every cycle sees the same market at the same instant. The
// stand-in takes its turn at every pause the daemon makes (between polls and
// while the order path waits for a report), as a terminal running beside it
// would. In the stretch the daemon opens a key-level BUY, the scripted bid
// then falls through the stop (the stand-in leaves stops to the engine), the
// exit pass closes the position and books the close, and the daemon polls on.
//
// Every file the run wrote under the application folder and the terminal's
// files folder (new or changed against the folder as seeded) is compared,
// normalised (kNormalised below), with the recorded copy under
// tests/golden/paper_day/. PELMORA_UPDATE_GOLDEN=1 records the copy anew
// (docs/developer.md); a mismatch leaves this run's copy under
// golden_actual/paper_day beside the test program for a diff.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "oscillation_bars.hpp"
#include "advisor_sim.hpp"
#include "app/entry.hpp"
#include "app/services.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "bridge/advisor_bridge_fixture.hpp"
#include "bridge/bar_feed.hpp"
#include "bridge/data_hub.hpp"
#include "bridge/price_digits.hpp"
#include "bridge/intent.hpp"
#include "core/active_symbol.hpp"
#include "core/advisor_presence.hpp"
#include "core/data_layer.hpp"
#include "core/app_paths.hpp"
#include "core/app_seed.hpp"
#include "core/learning_store.hpp"
#include "learning/trading_brain.hpp"
#include "pipeline/daemon/exit_monitor.hpp"
#include "pipeline/daemon/housekeeping.hpp"
#include "pipeline/daemon/pipeline_daemon.hpp"
#include "pipeline/daemon/run_context.hpp"
#include "pipeline/outputs/runtime_blackboard.hpp"
#include "pipeline/pipeline_main.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/direction_readers.hpp"
#include "positions/exit_action_writer.hpp"
#include "positions/exit_optimizer.hpp"
#include "positions/position_owner.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_adapters.hpp"
#include "routing/routing_log.hpp"
#include "support/daemon_memory.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Tuesday 2027-01-12 09:00 UTC: the London session, the market open.
constexpr double kStartEpoch = 1'799'744'400;
// Polls of the stretch (2 s apart): the open comes in the first poll, the
// bid falls through the stop at kDropAfter seconds, the close follows at the
// next exit pass, and the daemon goes on polling with no position.
constexpr int kPolls = 24;
constexpr double kDropAfter = 16.0;

// What is normalised before the comparison, and why. Each rule names the
// fields (or the text) it touches; everything else is compared as written.
// Times taken from the engine's clock are not listed: the manual clock makes
// them the same in every run, so they are compared as they stand.
struct Normalisation {
  const char* what;     // the fields or text
  const char* pattern;  // ECMAScript regex; the first group (or the match) is replaced
  const char* replacement;
  const char* why;
};
const std::vector<Normalisation>& normalisations() {
  static const std::vector<Normalisation> kNormalised = {
      {"the temporary root of the run", "@ROOT@", "<ROOT>", "a new temporary folder every run"},
      {"the running program's path (`module_file` of the selection trace)", "@EXE@", "<PROGRAM>",
       "the test program here, PelmoraEngine in the daemon; its folder is the build's"},
      {"process ids in generated signal ids (sig_<time>_<pid>), `pid` and `*_pid` fields, pid= owner lines",
       "@PID@", "<PID>", "the test process's id"},
      {"the machine's boot id, wherever it is written (`boot_id` of an order intent)", "@BOOT@", "<BOOT_ID>",
       "the kernel draws a new one at every boot of every machine; an intent keeps it to tell a restart from a reboot"},
      {"columns of a database whose default is SQLite's own clock (DEFAULT CURRENT_TIMESTAMP, datetime('now'))",
       "@DBNOW@", "<SQLITE_NOW>", "SQLite stamps them with the machine's real clock, not the engine's"},
      {"times taken from file modification times (`reports_from` of an order intent: the file time before which no report answers it)",
       R"re(("reports_from"\s*:\s*)-?[0-9][0-9.eE+-]*)re", "$1<FILE_TIME>",
       "the file system stamps files with the machine's real clock, not the engine's"},
      {"latencies measured on the machine's steady clock (`latency_total_ms` of the verifier's verdict, any `*latency*_ms`)",
       R"re(("[a-z_]*latency[a-z_]*_ms"\s*:\s*)-?[0-9][0-9.eE+-]*)re", "$1<DURATION>",
       "real CPU and wall time of the run, different on every machine and load"},
      {"system bus event ids (`event_id` of a tenant's system events, `evt_` and 16 random hex digits)",
       R"re(("event_id"\s*:\s*")evt_[0-9a-f]{16}")re", "$1evt_<RANDOM>\"",
       "drawn from the machine's random source for every event"},
      {"local wall-time renderings (the stamps of the routing log and the daemon log, `ts` of the decision links, the "
       "day in the names of the daily trader log, the macro direction's day file and the trade notes)",
       "@LOCAL@", "the recorded zone's rendering",
       "written in the machine's time zone by design; on another machine they are shifted back to the recorded zone "
       "(UTC), so a field that is not local still has to match as written"},
  };
  return kNormalised;
}

// The machine's boot id as the engine reads it (empty where there is none).
std::string machine_boot_id() { return base::trim(base::read_text("/proc/sys/kernel/random/boot_id").value_or("")); }

// The other machine of the second case: what it changes, and why each trait
// is one a written file could pick up. Nothing written may depend on any of
// them but the zone, which the rule above shifts back.
struct OtherMachineTrait {
  const char* trait;
  const char* value;
  const char* why;
};
constexpr OtherMachineTrait kOtherMachine[] = {
    {"host name", "pelmora-other-host", "a host name in a file ties it to the machine that wrote it"},
    {"boot id", "0b7e1d2c-5a4f-4c3b-9e8d-7f6a5b4c3d2e", "order intents keep it; normalised above"},
    {"machine id", "5f0c6e1a2b3d4c5e6f708192a3b4c5d6", "the installation's identity must not come from the host"},
    {"user (USER, LOGNAME)", "haendler", "the user's name belongs to no recorded file"},
    {"time zone (TZ)", "HST10",
     "ten hours behind UTC without summer time: the recorded 09:00 is 23:00 of the day before, so a local day "
     "in a file or file name shows"},
    {"locale (LANG, LC_ALL, LANGUAGE), adopted by the process", "de_DE.UTF-8",
     "a decimal comma and German day names: a number or date written through the C library's locale shows"},
};
std::string other(std::string_view trait) {
  for (const auto& t : kOtherMachine)
    if (trait == t.trait) return t.value;
  throw std::logic_error("no such trait");
}
// Set in the child that plays the other machine.
constexpr const char* kOnOtherMachine = "PELMORA_GOLDEN_OTHER_MACHINE";

// Maps the other zone's renderings of the stretch's instants back to the
// recorded zone's. The stretch lies within the hour that starts at
// kStartEpoch, so in both zones its day and hour are fixed: the local day
// (in each form the engine writes one), the local hour of a clock time and
// the local offset become the recorded ones.
class ZoneShift {
 public:
  ZoneShift() {
    const auto at = base::from_epoch(kStartEpoch);
    const auto last = base::from_epoch(kStartEpoch + 3599);
    for (const char* form : {"%Y-%m-%d", "%Y%m%d", "%Y.%m.%d"}) {
      const std::string local = base::fmt_local(at, form), recorded = base::fmt_utc(at, form);
      EXPECT_EQ(local, base::fmt_local(last, form)) << "the stretch's hour spans two local days";
      if (local != recorded) literal_.emplace_back(local, recorded);
    }
    const std::string hour = base::fmt_local(at, "%H"), recorded_hour = base::fmt_utc(at, "%H");
    EXPECT_EQ(hour, base::fmt_local(last, "%H"));
    if (hour != recorded_hour)
      // Two-digit group numbers: the hour's digits follow the first group.
      rules_.emplace_back(std::regex("(^|[^0-9])" + hour + ":([0-5][0-9])(?![0-9])"), "$01" + recorded_hour + ":$02");
    const std::string offset = base::fmt_local(at, "%z");  // -1000
    if (offset != "+0000") {
      const std::string sign = offset[0] == '+' ? "\\+" : "-";
      const std::string colon = sign + offset.substr(1, 2) + ":" + offset.substr(3);
      rules_.emplace_back(std::regex("([0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?)" + colon), "$1+00:00");
    }
  }
  // Whether the text holds a rendering the shift would change: the recorded
  // copy must hold none, or the shift could hide a difference.
  bool touches(const std::string& text) const {
    for (const auto& [local, recorded] : literal_)
      if (text.find(local) != std::string::npos) return true;
    for (const auto& [re, with] : rules_)
      if (std::regex_search(text, re)) return true;
    return false;
  }
  std::string operator()(std::string text) const {
    for (const auto& [local, recorded] : literal_)
      for (std::size_t at; (at = text.find(local)) != std::string::npos;) text.replace(at, local.size(), recorded);
    for (const auto& [re, with] : rules_) text = std::regex_replace(text, re, with);
    return text;
  }

 private:
  std::vector<std::pair<std::string, std::string>> literal_;
  std::vector<std::pair<std::regex, std::string>> rules_;
};

// Files left out of the comparison, and why.
struct Exclusion {
  const char* pattern;  // ECMAScript regex over the path relative to the run's root
  const char* why;
};
const std::vector<Exclusion>& exclusions() {
  static const std::vector<Exclusion> kExcluded = {
      {R"(.*\.db-(wal|shm)$)", "SQLite's write-ahead log and shared memory: the database's rows are compared through the database"},
      {R"(.*\.db-journal$)", "SQLite's rollback journal, a transient of the database"},
      {R"(app/data/entry_pause\.reserve)", "room the daemon keeps to say why entries pause on a full disk: zeros, no file form"},
      {R"(.*\.lock$)", "flock files, opened and never written: which files a step locks is no file form (the pipeline lock's owner record is compared)"},
      {R"(bridge/Files/pelmora/bridge/(terminal_status|market_snapshot|from_ea/quote_snapshot)\.json)",
       "the stand-in's published market, not the daemon's output (the daemon's requests are compared as archived)"},
  };
  return kExcluded;
}


// A database as text: each table's and index's schema, then the table's rows
// (one JSON list a row, sorted: the comparison is of what is stored, not of
// its pages or the order SQLite returns rows in).
std::string dump_database(const fs::path& file) {
  sqlite3* db = nullptr;
  std::ostringstream out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "<unreadable database>\n";
  }
  auto query = [&](const std::string& sql) {
    std::vector<Json> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      Json row = Json::array();
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL: row.push_back(nullptr); break;
          case SQLITE_INTEGER: row.push_back(static_cast<long long>(sqlite3_column_int64(st, c))); break;
          case SQLITE_FLOAT: row.push_back(sqlite3_column_double(st, c)); break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            row.push_back(std::string(text ? text : ""));
          }
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  };
  for (const Json& t : query("SELECT name, sql FROM sqlite_master WHERE type IN ('table','index') ORDER BY name")) {
    const std::string name = t[0].get<std::string>();
    out << "-- " << name << "\n" << (t[1].is_string() ? t[1].get<std::string>() : "") << "\n";
    if (name.rfind("sqlite_", 0) == 0 || !t[1].is_string() || t[1].get<std::string>().rfind("CREATE TABLE", 0) != 0)
      continue;
    // Columns the database stamps with its own clock.
    std::set<std::size_t> db_clock;
    std::size_t index = 0;
    for (const Json& col : query("PRAGMA table_info(\"" + name + "\")")) {
      const std::string dflt = col.size() > 4 && col[4].is_string() ? base::to_lower(col[4].get<std::string>()) : "";
      if (dflt.find("current_") != std::string::npos || dflt.find("'now'") != std::string::npos) db_clock.insert(index);
      ++index;
    }
    std::vector<std::string> lines;
    for (Json row : query("SELECT * FROM \"" + name + "\"")) {
      for (std::size_t c : db_clock)
        if (c < row.size() && !row[c].is_null()) row[c] = "<SQLITE_NOW>";
      lines.push_back(row.dump());
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) out << l << "\n";
  }
  sqlite3_close(db);
  return out.str();
}

bool is_database(const fs::path& p) {
  const auto head = base::read_text(p).value_or("").substr(0, 16);
  return head == std::string("SQLite format 3\0", 16);
}

// Every regular file under `root` (relative path -> content).
std::map<std::string, std::string> read_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    files[fs::relative(e.path(), root).generic_string()] = base::read_text(e.path()).value_or("");
  }
  return files;
}

// What of the running process and machine the normalisation replaces.
struct RunIdentity {
  std::string root, pid, exe, boot_id;
};

std::string normalise(std::string text, const RunIdentity& run) {
  const std::string& root = run.root;
  const std::string& pid = run.pid;
  const std::string& exe = run.exe;
  for (const auto& n : normalisations()) {
    const std::string p = n.pattern;
    if (p == "@DBNOW@") continue;  // applied by dump_database
    if (p == "@EXE@") {
      for (std::size_t at; !exe.empty() && (at = text.find(exe)) != std::string::npos;)
        text.replace(at, exe.size(), n.replacement);
    } else if (p == "@ROOT@") {
      for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), n.replacement);
    } else if (p == "@PID@") {
      // The pid where the engine writes it: after `_` in an id, as a `pid`
      // field's value, after `pid=`; never inside a longer number.
      const std::regex re("(_|\"[a-z_]*pid\"\\s*:\\s*|pid=)" + pid + "(?![0-9])");
      text = std::regex_replace(text, re, std::string("$1") + n.replacement);
    } else if (p == "@BOOT@") {
      for (std::size_t at; !run.boot_id.empty() && (at = text.find(run.boot_id)) != std::string::npos;)
        text.replace(at, run.boot_id.size(), n.replacement);
    } else if (p == "@LOCAL@") {
      continue;  // applied by the other-machine case, where the zone differs
    } else {
      text = std::regex_replace(text, std::regex(p), n.replacement);
    }
  }
  return text;
}

fs::path golden_root() { return core::detect_run_environment().source_dir / "tests/golden/paper_day"; }

// The recorded copy: every file under the golden folder but the manifest.
std::map<std::string, std::string> read_golden() {
  auto files = read_tree(golden_root());
  files.erase("MANIFEST.txt");
  return files;
}

void write_tree(const fs::path& root, const std::map<std::string, std::string>& files, const std::string& manifest) {
  std::error_code ec;
  fs::remove_all(root, ec);
  for (const auto& [rel, text] : files) {
    fs::create_directories((root / rel).parent_path());
    ASSERT_TRUE(base::write_text(root / rel, text)) << rel;
  }
  ASSERT_TRUE(base::write_text(root / "MANIFEST.txt", manifest));
}

// What one run of the stretch wrote under the application folder and the
// terminal's files folder, normalised, and what it left out or deleted.
struct StretchRun {
  std::map<std::string, std::string> written;
  std::string manifest;
  std::string exe;
};

class PaperDayGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone and locale the copy was recorded under; the other-machine
    // case changes both.
    env.set("TZ", "UTC");
    ::tzset();
    env.set("LC_ALL", "C").unset("LANG").unset("LANGUAGE").unset("LOCPATH");
    env.set("CASKELT_APP_DIR", app().string());
    env.unset("EA_BRIDGE_FILES_DIR").unset("PMR_RUNTIME_GATE_PASSED");
    clock = std::make_shared<testing::SteppingClock>(base::from_epoch(kStartEpoch));
    previous_clock = base::set_clock(clock);
    forget_process_memory();
  }
  void TearDown() override {
    clock->on_sleep = nullptr;
    base::set_clock(previous_clock);
    forget_process_memory();
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
    ::tzset();
  }
  // A daemon started on this folder remembers nothing of an earlier one.
  static void forget_process_memory() {
    testing::forget_daemon_process_memory();
  }
  fs::path root() const { return dirs.app_dir().parent_path(); }
  fs::path app() const { return dirs.app_dir(); }
  fs::path files() const { return root() / "bridge" / "Files"; }
  fs::path bridge() const { return files() / "pelmora" / "bridge"; }

  // The application folder as an installed build's first start leaves it,
  // with one running key-level instance that every session allows.
  void seed_folder() {
    core::seed_first_run(core::code_root() / "resources", app());
    core::create_runtime_tree(app());
    fs::create_directories(app() / "data/inbox");
    fs::create_directories(app() / "data/outbox");
    fs::create_directories(bridge() / "to_ea");
    fs::create_directories(bridge() / "from_ea");
    ASSERT_TRUE(base::write_text(app() / "config/unified_strategy_state.json", key_level_strategy_state().dump()));
  }

  // The stretch as the daemon runs it; false (with the failures reported)
  // when it did not do what it is recorded for.
  bool run_stretch(StretchRun& run) {
    seed_folder();
    if (::testing::Test::HasFatalFailure()) return false;
    // The stand-in: the oscillation, a still market (no random walk), stops
    // left to the engine, and a bid that falls 40 below the last close at
    // kDropAfter seconds. Its inputs lie outside the compared folders.
    double last_close = 0.0;
    const fs::path inputs = root() / "inputs";
    fs::create_directories(inputs);
    EXPECT_TRUE(base::write_text(inputs / "bars.json", key_level_oscillation_bars(&last_close).dump()));
    advisor_sim::Options opt;
    opt.bridge_dir = bridge();
    opt.bars_file = inputs / "bars.json";
    opt.volatility = 0.0;
    opt.terminal_zone = "UTC";
    opt.engine_stops = true;
    opt.price_path = {{0.0, last_close}, {kDropAfter, last_close - 40.0}};
    advisor_sim::AdvisorSim sim(opt);
    sim.step();
    clock->on_sleep = [&] { sim.step(); };

    // The folder as the daemon finds it: what it writes is what differs.
    const std::map<std::string, std::string> before = read_tree(root());

    // The daemon as `--auto --daemon-pipeline` starts it.
    install_services();
    // The services are installed once per process; the learning store is the
    // one a daemon started on this folder opens.
    const auto brain = std::make_shared<learning::TradingBrain>();
    core::LearningStoreGuard store(brain);
    const pipeline::PipelineOptions options = pipeline::parse_pipeline_args(pipeline_argument_set(app()));
    const auto orders = build_order_path(options);
    if (!orders) {
      ADD_FAILURE() << "no order path";
      return false;
    }
    pipeline::DaemonServices services = pipeline::default_daemon_services();
    int polls = 0;
    services.keep_polling = [&] { return polls++ < kPolls; };
    // A macro refresh runs on its worker thread as in the daemon, but the loop
    // waits for it after the step that started it: left to the threads' timing,
    // the cycle in which the new direction shows would vary from run to run.
    const auto scan = services.macro_event_scan;
    services.macro_event_scan = [&](const fs::path& project_root, const std::string& symbol) {
      scan(project_root, symbol);
      EXPECT_TRUE(pipeline::macro_refresh_worker().wait_idle(60.0));
    };
    const auto refresh = services.macro_refresh;
    services.macro_refresh = [&](const fs::path& project_root) {
      refresh(project_root);
      EXPECT_TRUE(pipeline::macro_refresh_worker().wait_idle(60.0));
    };
    EXPECT_EQ(pipeline::run_pipeline_daemon(options, *orders, services), 0);
    clock->on_sleep = nullptr;
    // The close handed the learning store's worker its rings: what they
    // write is the run's, however late a busy machine runs that worker.
    EXPECT_TRUE(brain->wait_learning_idle(60.0));

    // The stretch did what it is recorded for: one order opened and closed.
    std::size_t opens = 0, closes = 0;
    for (const auto& d : sim.deals()) (d.entry_type == 0 ? opens : closes) += 1;
    EXPECT_EQ(opens, 1u);
    EXPECT_EQ(closes, 1u);
    EXPECT_TRUE(sim.positions().empty());

    // What the run wrote, normalised.
    RunIdentity id;
    id.root = root().string();
    id.pid = std::to_string(::getpid());
    std::error_code ec;
    id.exe = fs::read_symlink("/proc/self/exe", ec).string();
    id.boot_id = machine_boot_id();
    run.exe = id.exe;
    std::vector<std::string> deleted, excluded;
    const auto after = read_tree(root());
    for (const auto& [rel, text] : before)
      if (!after.contains(rel) && (rel.rfind("app/", 0) == 0 || rel.rfind("bridge/", 0) == 0)) deleted.push_back(rel);
    for (const auto& [rel, text] : after) {
      // The application folder and the terminal's files folder: the test's own
      // inputs and the home folder are not the daemon's output.
      if (rel.rfind("app/", 0) != 0 && rel.rfind("bridge/", 0) != 0) continue;
      const auto was = before.find(rel);
      if (was != before.end() && was->second == text) continue;
      if (std::any_of(exclusions().begin(), exclusions().end(),
                      [&](const Exclusion& x) { return std::regex_match(rel, std::regex(x.pattern)); })) {
        excluded.push_back(rel);
        continue;
      }
      const std::string content = is_database(root() / rel) ? dump_database(root() / rel) : text;
      run.written[rel] = normalise(content, id);
    }
    EXPECT_FALSE(run.written.empty());

    std::ostringstream manifest;
    manifest << "# Files the recorded paper-run stretch writes (tests/app/paper_day_golden_test.cpp)\n";
    for (const auto& [rel, text] : run.written) manifest << "compared " << rel << "\n";
    for (const auto& rel : excluded) manifest << "excluded " << rel << "\n";
    for (const auto& rel : deleted) manifest << "deleted " << rel << "\n";
    run.manifest = manifest.str();
    return !::testing::Test::HasFailure();
  }

  // Compares a run with the recorded copy, file by file, naming the first
  // line that differs; leaves the run's copy for a diff when they differ.
  static void expect_recorded(const StretchRun& run) {
    const auto golden = read_golden();
    const std::string recorded_manifest = base::read_text(golden_root() / "MANIFEST.txt").value_or("");
    bool same = true;
    for (const auto& [rel, text] : golden) {
      SCOPED_TRACE(rel);
      const auto it = run.written.find(rel);
      if (it == run.written.end()) {
        ADD_FAILURE() << "the recorded file was not written this time";
        same = false;
        continue;
      }
      if (it->second == text) continue;
      same = false;
      // The first line that differs.
      std::istringstream want(text), got(it->second);
      std::string a, b;
      int line = 1;
      while (true) {
        const bool more_a = static_cast<bool>(std::getline(want, a));
        const bool more_b = static_cast<bool>(std::getline(got, b));
        if (!more_a && !more_b) break;
        if (a != b || more_a != more_b) {
          ADD_FAILURE() << "line " << line << " differs\nrecorded: " << (more_a ? a : "<end>")
                        << "\nwritten:  " << (more_b ? b : "<end>");
          break;
        }
        ++line;
      }
    }
    for (const auto& [rel, text] : run.written)
      if (!golden.contains(rel)) {
        ADD_FAILURE() << rel << ": written, but not in the recorded copy";
        same = false;
      }
    EXPECT_EQ(run.manifest, recorded_manifest);
    if (!same || run.manifest != recorded_manifest) {
      const fs::path actual = fs::path(run.exe).parent_path() / "golden_actual" / "paper_day";
      write_tree(actual, run.written, run.manifest);
      ADD_FAILURE() << "this run's copy: " << actual << " (compare with " << golden_root()
                    << "; PELMORA_UPDATE_GOLDEN=1 records it)";
    }
  }

  // The daemon is a process of its own: caches of the market and the bars
  // that an earlier test (or an earlier repeat) left in this process would
  // change what the stretch writes. CTest runs every test in a process of
  // its own.
  static bool first_stretch_of_this_process() {
    static bool ran_in_this_process = false;
    if (ran_in_this_process || ::testing::UnitTest::GetInstance()->test_to_run_count() > 1) return false;
    ran_in_this_process = true;
    return true;
  }

  testing::AppDirFixture dirs;
  testing::EnvGuard env;
  std::shared_ptr<testing::SteppingClock> clock;
  std::shared_ptr<base::Clock> previous_clock;
};

TEST_F(PaperDayGolden, EveryFileTheDaemonWritesIsTheRecordedOne) {
  if (!first_stretch_of_this_process())
    GTEST_SKIP() << "runs alone in a process of its own (as CTest runs it): "
                    "--gtest_filter=PaperDayGolden.EveryFileTheDaemonWritesIsTheRecordedOne without --gtest_repeat";
  StretchRun run;
  if (!run_stretch(run)) return;
  if (base::env_is_one("PELMORA_UPDATE_GOLDEN")) {
    write_tree(golden_root(), run.written, run.manifest);
    GTEST_SKIP() << "recorded " << run.written.size() << " files under " << golden_root();
  }
  expect_recorded(run);
}

// The same stretch on another machine (kOtherMachine) writes the recorded
// copy, its local wall times shifted back to the recorded zone. The test
// program runs itself again as that machine: in a mount and host-name
// namespace of its own, with another host name, boot id and machine id
// where the system allows one (else only the zone, locale and user differ,
// and the run says so), then in that child with the other zone and locale.
TEST_F(PaperDayGolden, TheSameDayOnAnotherMachineIsTheRecordedOne) {
  const char* const kSelf = "PaperDayGolden.TheSameDayOnAnotherMachineIsTheRecordedOne";
  if (!base::env_is_one(kOnOtherMachine)) {
    const fs::path ids = root() / "machine";
    fs::create_directories(ids);
    ASSERT_TRUE(base::write_text(ids / "boot_id", other("boot id") + "\n"));
    ASSERT_TRUE(base::write_text(ids / "machine-id", other("machine id") + "\n"));
    base::SpawnOptions quiet;
    quiet.out = base::Stdio::null();
    quiet.err = base::Stdio::null();
    quiet.timeout = 30;
    bool namespaces = false;
    try {
      namespaces = base::run({"unshare", "--mount", "--uts", "/bin/sh", "-c",
                              "mount --bind /proc/sys/kernel/random/boot_id /proc/sys/kernel/random/boot_id"},
                             quiet)
                       .returncode == 0;
    } catch (const std::exception&) {
      namespaces = false;  // no unshare here: the child runs without namespaces
    }
    const std::string machine =
        "echo \"$1\" >/proc/sys/kernel/hostname && mount --bind \"$2/boot_id\" /proc/sys/kernel/random/boot_id && "
        "{ [ ! -e /etc/machine-id ] || mount --bind \"$2/machine-id\" /etc/machine-id; } && ";
    const std::string script = (namespaces ? machine : std::string()) + "exec \"$3\" --gtest_filter=\"$4\"";
    std::vector<std::string> argv;
    if (namespaces) argv = {"unshare", "--mount", "--uts", "--"};
    std::error_code ec;
    const std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    argv.insert(argv.end(), {"/bin/sh", "-c", script, "other-machine", other("host name"), ids.string(), exe, kSelf});
    base::EnvMap child_env = base::current_environment();
    child_env[kOnOtherMachine] = "1";
    base::SpawnOptions o;
    o.env = &child_env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 240;
    const auto r = base::run(argv, o);
    EXPECT_EQ(r.returncode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    if (namespaces)
      EXPECT_NE(r.out.find("other machine: host " + other("host name") + ", boot id " + other("boot id")),
                std::string::npos)
          << r.out;
    else
      std::cout << "no mount and host-name namespace here: the other machine kept this host name and boot id\n";
    return;
  }

  // The child: this process is the other machine.
  if (!first_stretch_of_this_process()) GTEST_SKIP() << "runs alone in a process of its own";
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::cout << "other machine: host " << host << ", boot id " << machine_boot_id() << std::endl;
  env.set("TZ", other("time zone (TZ)"));
  ::tzset();
  const std::string user = other("user (USER, LOGNAME)");
  env.set("USER", user).set("LOGNAME", user);
  // The locale, built from the system's locale sources into the test's
  // folder and adopted by the process, as a program that calls
  // setlocale(LC_ALL, "") would.
  const std::string locale = other("locale (LANG, LC_ALL, LANGUAGE), adopted by the process");
  const fs::path locales = root() / "locales";
  fs::create_directories(locales);
  base::SpawnOptions o;
  o.timeout = 120;
  const auto built = base::run({"localedef", "-i", "de_DE", "-f", "UTF-8", (locales / locale).string()}, o);
  ASSERT_EQ(built.returncode, 0) << "localedef could not build " << locale
                                 << " (scripts/install-deps installs the locales package): " << built.out << built.err;
  env.set("LOCPATH", locales.string()).set("LANG", locale).set("LC_ALL", locale).set("LANGUAGE", "de");
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "the C library does not take " << locale;
  std::locale::global(std::locale(""));
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");

  const ZoneShift shift;
  for (const auto& [rel, text] : read_golden()) {
    SCOPED_TRACE(rel);
    ASSERT_FALSE(shift.touches(rel) || shift.touches(text))
        << "the recorded copy holds a rendering of the other zone's day or hour; choose another zone";
  }
  StretchRun run;
  if (!run_stretch(run)) return;
  StretchRun shifted{{}, shift(run.manifest), run.exe};
  for (const auto& [rel, text] : run.written) shifted.written[shift(rel)] = shift(text);
  expect_recorded(shifted);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
