/*
 * Exercises tenant workspaces and the system bus on real files in temporary folders. A tenant id
 * is first turned into a folder, either the root itself for an empty id or one under tenants/, and
 * the bus then keeps two files in its logs folder: a state document and a journal with one event
 * per line. A section update changes the document, appends an event and stores that event's id in
 * the document, so the two can be matched. Tests that check times hold the clock still, and the
 * last ones grow the journal past its limit before appending.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/file_io.hpp"
#include "core/system_bus.hpp"
#include "core/tenant_manager.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;

// Counts folders as well as files, at any depth, so a result of 0 shows that not even an empty
// folder was made.
std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

// A file that cannot be opened gives an empty list, so tests check the size before they index.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

TEST(TenantWorkspace, NoTenantNamesRootFilesAndCreatesNothing) {
  TempDir tmp;
  auto paths = tenant_paths(tmp.path(), "");
  EXPECT_EQ(paths["risk"], tmp / "config/risk_governor_rules.json");
  EXPECT_EQ(paths["release"], tmp / "ops/release_gates.json");
  EXPECT_EQ(paths["runtime"], tmp / "ops/runtime_state.json");
  EXPECT_EQ(paths["audit"], tmp / "logs/chat_tuning_audit.ndjson");
  EXPECT_EQ(count_entries(tmp.path()), 0u);
}

TEST(TenantWorkspace, NewTenantCopiesRootFilesOrSeedsTemplates) {
  TempDir tmp;
  // The non-ASCII text and the compact one-line layout are deliberate: the copy is compared as raw
  // text, so parsing the file and writing it out in another layout would show.
  write_file(tmp / "ops/release_gates.json", "{\"version\": \"9.9\", \"note\": \"根\"}");
  auto paths = tenant_paths(tmp.path(), "acme");
  fs::path ws = tmp / "tenants/acme";
  EXPECT_EQ(paths["runtime"], ws / "ops/runtime_state.json");
  EXPECT_EQ(read_file(ws / "ops/release_gates.json"), "{\"version\": \"9.9\", \"note\": \"根\"}");
  EXPECT_EQ(read_file(ws / "ops/runtime_state.json"),
            "{\n  \"pending_auto_actions\": [],\n  \"last_auto_actions_emitted_at\": \"\"\n}");
  EXPECT_EQ(read_file(ws / "config/risk_governor_rules.json"), "{}");
  // The logs folder is not part of a new workspace, although the tenant paths already name an
  // audit file.
  EXPECT_FALSE(fs::exists(ws / "logs"));

  // Without a root copy the tenant gets the minimal gates; existing files stay.
  TempDir bare;
  auto other = tenant_paths(bare.path(), "default");
  Json gates = read_json_file(other["release"]);
  EXPECT_EQ(gates["promotion_flow"], Json({"shadow", "paper", "canary_10pct", "full"}));
  EXPECT_EQ(gates["promotion_gates"]["canary_10pct_to_full"]["max_p95_e2e_latency_ms"], 1800);
  EXPECT_EQ(gates["rollback_triggers"], Json::array());
  write_file(ws / "ops/runtime_state.json", "{\"kill_switch\": true}");
  // Ensuring a workspace may only fill gaps. If it wrote the template again, the kill_switch set
  // just above would be lost.
  ensure_tenant_workspace(tmp.path(), "acme");
  EXPECT_EQ(read_json_file(ws / "ops/runtime_state.json")["kill_switch"], true);
  EXPECT_EQ(load_runtime_state(tmp.path(), "acme")["kill_switch"], true);
  tenant_paths(tmp.path(), "default");
  EXPECT_EQ(list_tenants(tmp.path()), (std::vector<std::string>{"acme", "default"}));
}

TEST(TenantWorkspace, RuntimeStatePathIsTheRuntimeOfTheTenantPaths) {
  TempDir one, two;
  struct Case {
    const TempDir* root;
    const char* tenant;
  };
  // Roots and tenants in turn: a path named for one never answers another.
  const Case cases[] = {{&one, ""}, {&one, "acme"}, {&two, "acme"}, {&two, ""}, {&one, "acme"}, {&one, ""}};
  for (const Case& c : cases) {
    const fs::path path = runtime_state_path(c.root->path(), c.tenant);
    EXPECT_EQ(path, tenant_paths(c.root->path(), c.tenant)["runtime"]) << c.root->path() << " " << c.tenant;
  }
  // The workspace is ensured on each call, as by the tenant paths: a file
  // removed since is made again.
  fs::remove(one / "tenants/acme/ops/runtime_state.json");
  EXPECT_EQ(runtime_state_path(one.path(), "acme"), one / "tenants/acme/ops/runtime_state.json");
  EXPECT_TRUE(fs::exists(one / "tenants/acme/ops/runtime_state.json"));
  EXPECT_THROW(runtime_state_path(one.path(), "../x"), std::invalid_argument);
}

// The id becomes a folder name, so "../x" would turn tenants/../x into a folder beside tenants.
// The check has to come before any folder is made, which the final count of 0 shows, and listing
// tenants where no tenants folder exists gives an empty list.
TEST(TenantWorkspace, UnsafeTenantIdsAreRefusedBeforeTouchingFiles) {
  TempDir tmp;
  for (const char* bad : {"../x", "a/b", "a\\b", ".", ".."}) {
    EXPECT_THROW(tenant_paths(tmp.path(), bad), std::invalid_argument) << bad;
    EXPECT_THROW(load_system_state(tmp.path(), bad), std::invalid_argument) << bad;
    EXPECT_THROW(append_system_event(tmp.path(), bad, "s", "e", Json::object()), std::invalid_argument) << bad;
  }
  EXPECT_EQ(count_entries(tmp.path()), 0u);
  EXPECT_TRUE(list_tenants(tmp.path()).empty());
}

// A missing file, a list and broken text all read as an empty map, so a caller cannot tell damage
// from absence by the result.
TEST(TenantWorkspace, RuntimeStateReadsDamagedOrMissingAsEmpty) {
  TempDir tmp;
  EXPECT_EQ(load_runtime_state(tmp.path(), ""), Json::object());
  write_file(tmp / "ops/runtime_state.json", "[1, 2]");
  EXPECT_EQ(load_runtime_state(tmp.path(), ""), Json::object());
  write_file(tmp / "ops/runtime_state.json", "{broken");
  EXPECT_EQ(load_runtime_state(tmp.path(), ""), Json::object());
}

TEST(SystemBus, FirstLoadWritesDefaultDocument) {
  TempDir tmp;
  ClockGuard clock;
  // With an empty id the file lies under the root's own logs folder, yet the document gives its
  // tenant_id as "default".
  Json doc = load_system_state(tmp.path(), "");
  Json expected = {{"contract_version", "1.0.0"},
                   {"state_schema_version", "system.state.v1"},
                   {"event_schema_version", "system.event.v1"},
                   {"tenant_id", "default"},
                   {"generated_at", "2027-01-15T08:00:00Z"},
                   {"updated_at", "2027-01-15T08:00:00Z"},
                   {"last_event_id", ""},
                   {"sections",
                    {{"runtime", Json::object()},
                     {"governance", Json::object()},
                     {"goals", Json::object()},
                     {"evolution_evidence", Json::object()},
                     {"autonomy_loop", Json::object()}}}};
  EXPECT_EQ(base::dump_line(doc), base::dump_line(expected));
  EXPECT_EQ(base::dump_line(read_json_file(tmp / "logs/system_state.json")), base::dump_line(expected));
  // The default tenant lives in its own workspace folder.
  load_system_state(tmp.path());
  EXPECT_TRUE(fs::exists(tmp / "tenants/default/logs/system_state.json"));
}

TEST(SystemBus, DocumentWithoutSectionsGetsFreshOnesInMemoryOnly) {
  TempDir tmp;
  write_file(tmp / "logs/system_state.json", "{\"tenant_id\": \"x\", \"sections\": 5}");
  Json doc = load_system_state(tmp.path(), "");
  // This 5 is the number of default sections, not the 5 stored in the file. The stored value is
  // not a map, so it is replaced as a whole in the returned document.
  EXPECT_EQ(doc["sections"].size(), 5u);
  EXPECT_EQ(read_file(tmp / "logs/system_state.json"), "{\"tenant_id\": \"x\", \"sections\": 5}");
}

// The name of the file moved aside carries the clock's Unix seconds: 1800000000 is
// 2027-01-15T08:00:00Z, the time ClockGuard holds. Without a fixed clock the name could not be
// predicted.
TEST(SystemBus, DamagedDocumentIsMovedAsideBeforeTheDefaultReplacesIt) {
  TempDir tmp;
  ClockGuard clock;
  write_file(tmp / "logs/system_state.json", "{\"sections\": {\"runtime\": {\"kill");
  Json doc = load_system_state(tmp.path(), "");
  EXPECT_EQ(doc["last_event_id"], "");
  EXPECT_EQ(read_file(tmp / "logs/system_state.corrupt.1800000000.json"), "{\"sections\": {\"runtime\": {\"kill");
}

// Top-level keys of the patch replace those of the section, and keys it leaves out stay. Nested
// maps are not merged: limits {"a": 1, "b": 2} patched with {"a": 5} becomes {"a": 5}, so b is
// gone while mode survives. A caller who wants to keep b has to send the whole limits map.
TEST(SystemBus, PatchMergesOneLevelAndRecordsTheEvent) {
  TempDir tmp;
  ClockGuard clock;
  update_system_section(tmp.path(), "acme", "runtime", Json{{"mode", "live"}, {"limits", {{"a", 1}, {"b", 2}}}},
                        "control_api", "runtime_set");
  // The minute between the updates separates the two times: updated_at moves to 08:01 while
  // generated_at stays at 08:00.
  clock.clock().advance(60);
  Json doc = update_system_section(tmp.path(), "acme", "runtime",
                                   Json{{"kill_switch", true}, {"limits", {{"a", 5}}}}, "control_api",
                                   "kill_switch_enabled", "dec_1");
  EXPECT_EQ(doc["sections"]["runtime"], (Json{{"mode", "live"}, {"limits", {{"a", 5}}}, {"kill_switch", true}}));
  EXPECT_EQ(doc["updated_at"], "2027-01-15T08:01:00Z");
  EXPECT_EQ(doc["generated_at"], "2027-01-15T08:00:00Z");

  auto lines = lines_of(tmp / "tenants/acme/logs/system_events.ndjson");
  ASSERT_EQ(lines.size(), 2u);
  Json event = *base::parse_json(lines[1]);
  // The same id must appear in the returned document, in the document on disk and in the journal's
  // last line, since it is the link between state and event.
  EXPECT_EQ(doc["last_event_id"], event["event_id"]);
  EXPECT_EQ(read_json_file(tmp / "tenants/acme/logs/system_state.json")["last_event_id"], event["event_id"]);
  std::string id = event["event_id"];
  // The id is "evt_" and 16 more characters. Index 16 is thus the 13th character after the prefix,
  // where a UUID written without dashes has its version.
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 4), "evt_");
  EXPECT_EQ(id[16], '4');  // the UUID's version digit
  Json rest = event;
  // The id differs on each run, so it is taken out before the rest is compared exactly.
  rest.erase("event_id");
  EXPECT_EQ(base::dump_line(rest),
            base::dump_line(Json{{"ts", "2027-01-15T08:01:00Z"},
                           {"tenant_id", "acme"},
                           {"source", "control_api"},
                           {"event_type", "kill_switch_enabled"},
                           {"contract_version", "1.0.0"},
                           {"event_schema_version", "system.event.v1"},
                           {"decision_id", "dec_1"},
                           {"payload",
                            {{"section", "runtime"}, {"patch", {{"kill_switch", true}, {"limits", {{"a", 5}}}}}}}}));

  // A patch that is not a map changes nothing but is still recorded.
  Json again = update_system_section(tmp.path(), "acme", "runtime", Json(7), "x", "noop");
  EXPECT_EQ(again["sections"]["runtime"], doc["sections"]["runtime"]);
  EXPECT_EQ(base::parse_json(lines_of(tmp / "tenants/acme/logs/system_events.ndjson").back())
                ->at("payload")["patch"],
            Json::object());
}

TEST(SystemBus, EventPayloadsAndTradeFeedbackCorrelation) {
  TempDir tmp;
  Json e = append_system_event(tmp.path(), "", "autonomy_loop", "tick", Json(3.5));
  // A payload that is not a map is wrapped under "value", so readers of the journal find a map
  // here too.
  EXPECT_EQ(e["payload"], (Json{{"value", 3.5}}));
  EXPECT_EQ(e["tenant_id"], "default");

  // The decision id is the first usable value among decision_id, trace_id and signal_id, in that
  // order. Empty text and null are passed over, outer spaces are trimmed and a number becomes
  // text: with a null decision_id and no trace_id, signal_id 42 gives "42". A list has no such
  // keys and gives an empty id.
  struct Case {
    Json payload;
    std::string decision;
  } cases[] = {
      {{{"decision_id", " d1 "}, {"trace_id", "t1"}}, "d1"},
      {{{"decision_id", ""}, {"trace_id", "t1"}, {"signal_id", "s1"}}, "t1"},
      {{{"decision_id", nullptr}, {"signal_id", 42}}, "42"},
      {Json::array({1}), ""},
  };
  for (const auto& c : cases) {
    Json ev = append_trade_event(tmp.path(), "", c.payload);
    EXPECT_EQ(ev["decision_id"], c.decision) << c.payload;
    EXPECT_EQ(ev["event_type"], "trade_feedback");
    EXPECT_EQ(ev["source"], "bridge.trade_feedback");
  }
}

TEST(SystemBus, OversizedLogKeepsItsLastLines) {
  TempDir tmp;
  fs::path log = tmp / "logs/system_events.ndjson";
  fs::create_directories(log.parent_path());
  int written = 0;
  {
    // The stream lives in its own block so that it is flushed and closed before the size is
    // checked and the journal is appended to.
    std::ofstream out(log);
    std::string pad(330, 'x');
    for (; written < 25000; ++written) out << "{\"n\": " << written << ", \"pad\": \"" << pad << "\"}\n";
  }
  ASSERT_GT(fs::file_size(log), SYSTEM_EVENT_LOG_MAX_BYTES);
  append_system_event(tmp.path(), "", "s", "e", Json::object());
  auto lines = lines_of(log);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_LE(lines.size(), SYSTEM_EVENT_LOG_MAX_LINES);
  EXPECT_LE(fs::file_size(log), SYSTEM_EVENT_LOG_KEEP_BYTES);
  // The newest lines, in order, the event last.
  EXPECT_EQ((*base::parse_json(lines.front()))["n"].get<long long>() + static_cast<long long>(lines.size()) - 1, written);
  EXPECT_EQ((*base::parse_json(lines.back()))["event_type"], "e");
}

TEST(SystemBus, AnOversizedLogOfLongLinesKeepsTheWholeLinesItsTailHolds) {
  TempDir tmp;
  fs::path log = tmp / "logs/system_events.ndjson";
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log);
    std::string pad(1'000'000, 'y');
    for (int i = 0; i < 9; ++i) out << "{\"pad\": \"" << pad << "\", \"n\": " << i << "}\n";
  }
  append_system_event(tmp.path(), "", "s", "e", Json::object());
  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 4u);  // three whole lines fit the kept 4 MB, then the event
  EXPECT_EQ((*base::parse_json(lines.front()))["n"], 6);
  EXPECT_EQ((*base::parse_json(lines.back()))["event_type"], "e");
}

// The kill switch records its event in the tenant's journal on the thread
// that answers it. A journal grown (or planted) to 512 MiB is cut by
// reading its tail alone: the append answers at once and leaves the journal
// within its bound.
TEST(SystemBus, AnEventOnAHugeJournalReadsItsTailAloneAndLeavesItBounded) {
  TempDir tmp;
  const fs::path log = system_events_path(tmp.path(), "alpha");
  fs::create_directories(log.parent_path());
  constexpr std::uintmax_t kPlanted = std::uintmax_t{512} << 20;
  {
    // Mostly a hole (no disk is used), ending in whole lines.
    std::ofstream out(log);
    out.close();
    // Growing the empty file leaves a hole that reads as zeros and ends 6 MiB short of the target.
    // The loop below fills the rest with real lines, more than the tail that is kept, so the cut
    // never has to work on the hole.
    fs::resize_file(log, kPlanted - (6 << 20));
    std::ofstream tail(log, std::ios::app);
    const std::string pad(300, 'z');
    for (int i = 0; tail.tellp() < static_cast<std::streamoff>(kPlanted); ++i)
      tail << "{\"n\": " << i << ", \"pad\": \"" << pad << "\"}\n";
  }
  ASSERT_GE(fs::file_size(log), kPlanted);
  // On Linux, rchar counts the bytes this process has obtained through read calls, even those
  // served from memory. The offset 6 skips the label itself. If the file cannot be read, both
  // readings are 0 and the bound below measures nothing.
  const auto read_so_far = [] {
    const std::string io = base::read_text("/proc/self/io").value_or("");
    const auto at = io.find("rchar:");
    return at == std::string::npos ? 0LL : std::stoll(io.substr(at + 6));
  };
  const long long before = read_so_far();
  update_system_section(tmp.path(), "alpha", "runtime", Json{{"kill_switch", true}}, "control_api",
                        "kill_switch_enabled");
  const long long read = read_so_far() - before;
  // The counter covers the whole process, so it includes the state document and the counter file
  // as well as the journal. Twice the size limit leaves room for those, yet stays far below the
  // 512 MiB a full read would add.
  EXPECT_LT(read, static_cast<long long>(2 * SYSTEM_EVENT_LOG_MAX_BYTES)) << "bytes read: " << read;
  EXPECT_LE(fs::file_size(log), SYSTEM_EVENT_LOG_KEEP_BYTES);
  // The journal is read back only after the measurement, so this read does not count towards it.
  const auto lines = lines_of(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ((*base::parse_json(lines.back()))["event_type"], "kill_switch_enabled");
}
}  // namespace PELMORA_UNITY_ID
