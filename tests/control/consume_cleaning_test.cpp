// The consumer's cleaning of raw trade events: drops, normalised fields,
// default fills, outlier flags, and the month file and report it writes.
#include "control/consume/data_cleaner.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "control/consume/consumer_files.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::consume {
namespace PELMORA_UNITY_ID {

// Checks how raw trade events become cleaned ones, first in memory through a cleaner's batch call
// and then through the call that reads an input file and appends to a month file. A batch returns
// the surviving events in input order together with a report that accounts for the ones left out.
// A cleaner also learns value bounds from what it has seen, so tests that depend on them start
// with a new one. The last two tests cover the salted tenant hash that names the output file, with
// the salt taken from the environment or from a private file.
Json raw(const std::string& ts, double volume, Json extra = Json::object()) {
  Json e{{"tenant_id", "t1"}, {"symbol", "XAUUSD"}, {"side", "BUY"}, {"ts", ts}, {"volume", volume}};
  for (const auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

TEST(ConsumerCleaning, DropsDuplicatesAndIncompleteEventsAndNormalisesTheRest) {
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  const Json first = raw("2026-03-05 14:37:59", 0.01, {{"symbol", " gold "}, {"side", "long"}, {"pnl", "12.3456"}});
  Json no_volume = raw("2026-03-05T15:00:00", 0.01);
  no_volume.erase("volume");
  // Seven go in: the repeated first event and the one without volume are dropped, which leaves
  // five. The indexes of `out` below therefore skip those two entries.
  const std::vector<Json> batch = {
      first,
      first,  // equal tenant, symbol, side and ts
      no_volume,
      raw("yesterday", 0.02, {{"side", "short"}, {"pnl", "n/a"}}),
      raw("2026-03-05T16:00:00", 0.02, {{"side", "HOLD"}, {"regime", "trend"}}),
      raw("2026-03-05T18:15:00+08:00", 0.02, {{"tenant_id_hash", "h"}, {"seq_id", 1}}),
      raw("2026-03-05T18:15:00+08:00", 0.02, {{"tenant_id_hash", "h"}, {"seq_id", 2}}),
  };
  DataCleaner cleaner;
  const auto [out, report] = cleaner.clean_batch(batch);
  EXPECT_EQ(report.input_count, 7);
  EXPECT_EQ(report.duplicates_removed, 1);
  EXPECT_EQ(report.invalid_schema, 1);
  EXPECT_TRUE(report.errors.empty());
  ASSERT_EQ(out.size(), 5u);
  // Two uploaded trades of one minute are two events; a zoned time is made UTC.
  EXPECT_EQ(out[3]["ts"], "2026-03-05T10:15:00Z");
  // Both events share tenant, symbol, side and time and differ only in seq_id, yet neither is
  // dropped as a duplicate.
  EXPECT_EQ(out[4]["seq_id"], 2);
  EXPECT_EQ(out[0]["symbol"], "XAUUSD");
  // A time without a zone is taken as UTC, so only the format changes.
  EXPECT_EQ(out[0]["ts"], "2026-03-05T14:37:59Z");
  EXPECT_EQ(out[0]["pnl"], 12.346);
  EXPECT_EQ(out[0]["tenant_id"], "t1");  // other fields stay as they came
  // A time that cannot be parsed is replaced by the current time; the event is not dropped.
  EXPECT_EQ(out[1]["ts"], base::fmt_utc_z(base::now()));
  // Text that is not a number stays as it came, whereas "12.3456" above became the number 12.346.
  EXPECT_EQ(out[1]["pnl"], "n/a");
  EXPECT_EQ(out[2]["regime"], "WEAK_TREND");
  const std::vector<std::string> sides = {out[0]["side"], out[1]["side"], out[2]["side"]};
  EXPECT_EQ(sides, (std::vector<std::string>{"BUY", "SELL", "SELL"}));
}

TEST(ConsumerCleaning, FillsMissingExecutionFieldsWithDefaults) {
  testing::AppDirFixture app;
  DataCleaner cleaner;
  const auto [out, report] =
      cleaner.clean_batch({raw("2026-03-05T14:37:59", 0.01, {{"spread_pips", nullptr}, {"confidence", 0.9}}),
                           raw("2026-03-05T14:38:59", 0.01)});
  ASSERT_EQ(out.size(), 2u);
  // A null counts as missing and gets the default, while the confidence that was supplied is kept.
  EXPECT_EQ(out[0]["spread_pips"], 15.0);
  EXPECT_EQ(out[0]["confidence"], 0.9);
  EXPECT_EQ(out[1]["confidence"], 0.5);
  EXPECT_EQ(out[1]["execution_latency_ms"], 500);
  EXPECT_EQ(out[1]["spread_pips"], 15.0);
}

TEST(ConsumerCleaning, FlagsExtremeOutliersOnlyOnceBoundsAreLearnt) {
  testing::AppDirFixture app;
  const std::vector<double> volumes = {0.01, 0.01, 0.02, 0.02, 0.02, 0.03, 0.03, 5.0};
  std::vector<Json> batch;
  // The index becomes the last digit of the minute, 14:30 to 14:37, so events of equal volume are
  // not taken for duplicates. This works for at most ten volumes.
  for (std::size_t i = 0; i < volumes.size(); ++i)
    batch.push_back(raw("2026-03-05T14:3" + std::to_string(i) + ":00", volumes[i]));
  DataCleaner cleaner;
  const auto [out, report] = cleaner.clean_batch(batch);
  ASSERT_EQ(out.size(), volumes.size());
  // With 0.0 the bounds are the plain quartiles: of the eight sorted volumes, entries 2 and 6 are
  // 0.02 and 0.03.
  const auto quartiles = cleaner.detector().bounds("volume", 0.0);
  ASSERT_TRUE(quartiles);
  EXPECT_DOUBLE_EQ(quartiles->lower, 0.02);
  EXPECT_DOUBLE_EQ(quartiles->upper, 0.03);
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the last volume, 5.0, is flagged. Lying outside the quartiles is not enough: 0.01 is
    // below 0.02 and stays unflagged.
    EXPECT_EQ(out[i].value("_flagged", ""), i + 1 == out.size() ? "extreme_outlier" : "");
  }

  // A new cleaner, because the first has already learnt its bounds. Three events are too few to
  // learn any, so even 5.0 passes unflagged.
  DataCleaner small;
  const auto [three, r3] = small.clean_batch({batch[0], batch[1], batch[7]});
  EXPECT_FALSE(small.detector().bounds("volume", 3.0));
  for (const auto& e : three) EXPECT_FALSE(e.contains("_flagged"));
}

TEST(ConsumerCleaning, AnEventThatCannotBeCleanedIsNamedAndTheBatchGoesOn) {
  testing::AppDirFixture app;
  DataCleaner cleaner;
  const auto [out, report] = cleaner.clean_batch({raw("2026-03-05T14:37:59", 0.01, {{"side", 7}}),
                                                  raw("2026-03-05T14:38:59", 0.01)});
  EXPECT_EQ(out.size(), 1u);
  ASSERT_EQ(report.errors.size(), 1u);
  // The error text has to name the field that failed, here a side given as a number.
  EXPECT_NE(report.errors[0].find("side"), std::string::npos);
}

TEST(ConsumerCleaning, CleanTradesAppendsTheMonthFileOfTheTenantHashAndWritesItsReport) {
  testing::AppDirFixture app;
  testing::EnvGuard env;
  env.set("ANON_SALT", "pepper");
  const fs::path input = app.app_dir() / "in.ndjson";
  testing::write_file(input, raw("2026-03-05T14:37:59", 0.01).dump() + "\nnot json\n" +
                                 raw("2026-03-05T14:38:59", 0.02).dump() + "\n");
  const auto report = clean_trades(input, "alice");
  EXPECT_EQ(report.output_count, 2);
  // The folder follows the current month, not the March 2026 of the events. The file name is the
  // first ten hex digits of the SHA-256 of salt and tenant joined, so the tenant's name does not
  // appear in it.
  const fs::path month = cleaned_dir() / month_name(base::now()) / (base::sha256_hex("pepperalice").substr(0, 10) + ".ndjson");
  const auto lines = read_event_lines(month);
  ASSERT_EQ(lines.events.size(), 2u);
  EXPECT_EQ(lines.events[0]["_cleaned"], true);
  EXPECT_EQ(testing::read_json_file(consumer_logs_dir() / "cleaning_report_alice.json")["tenant_id"], "alice");
  EXPECT_THROW(clean_trades(app.app_dir() / "missing.ndjson", "alice"), std::runtime_error);
  // The tenant becomes part of the report's file name, so one containing a path is refused, with a
  // different exception type than a missing input file.
  EXPECT_THROW(clean_trades(input, "../alice"), std::invalid_argument);
}

TEST(ConsumerCleaning, WithoutASaltSettingTheConsumerKeepsItsOwnPrivateSalt) {
  testing::AppDirFixture app;
  testing::EnvGuard env;
  env.unset("ANON_SALT");
  const std::string a = hash_tenant("alice");
  // A second call must use the saved salt again; a newly drawn one would give the same tenant
  // another hash, and so another file.
  EXPECT_EQ(a, hash_tenant("alice"));
  EXPECT_NE(a, base::sha256_hex("CopperNimbus4817alice").substr(0, 10));
  const fs::path salt = consumed_dir() / ".anon_salt";
  ASSERT_TRUE(fs::exists(salt));
  // The mask limits the comparison to the permission bits, which must be exactly read and write
  // for the owner.
  EXPECT_EQ(fs::status(salt).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::consume
