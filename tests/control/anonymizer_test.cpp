// The record that leaves the machine: fields, rounding, minute times, the
// tenant hash and its salt, and the personal-data audit.
#include "control/upload/anonymizer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "control/upload/upload_files.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::upload {
namespace PELMORA_UNITY_ID {

// Each row sends a single field. Prices given as text are read as numbers, and 2345.678 loses its
// fraction while 0.012345 keeps three decimals. Latency halves go to the even neighbour: 2.5 gives
// 2 and 3.5 gives 4. The pnl -3.005 gives -3.0 because the nearest double lies just short of the
// half. Blank text and an unreadable volume or confidence drop the field.
TEST(Anonymizer, RoundsAndCutsAsTheRecordPrescribes) {
  testing::AppDirFixture dirs;
  struct Case {
    const char* field;
    Json in;
    Json want;  // null: absent
  } cases[] = {
      {"entry", 2345.678, 2346.0},
      {"entry", 123.456, 123.0},
      {"entry", 99.95, 100.0},
      {"exit", "2345.678", 2346.0},
      {"entry", 0.012345, 0.012},
      {"volume", 0.01, 0.01},
      {"volume", 0.0123, 0.012},
      {"volume", 0, 0.0},
      {"volume", "n/a", nullptr},
      {"pnl", 12.345, 12.35},
      {"pnl", -3.005, -3.0},
      {"confidence", 0.12345, 0.123},
      {"confidence", "high", nullptr},
      {"execution_latency_ms", 2.5, 2},
      {"execution_latency_ms", 3.5, 4},
      {"side", "  BUY ", "BUY"},
      {"regime", "   ", nullptr},
      {"close_reason", 12, "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.in.dump());
    const Json rec = anonymize_event(Json{{c.field, c.in}}, "default");
    if (c.want.is_null()) {
      EXPECT_FALSE(rec.contains(c.field));
    } else {
      ASSERT_TRUE(rec.contains(c.field));
      // Compared as dumped text, since JSON numbers of equal value compare equal whether integer
      // or floating. This way 2 and 2.0 count as different.
      EXPECT_EQ(base::dump_line(rec[c.field]), base::dump_line(c.want));
    }
  }
}

// The row is deliberately out of order and mixed with fields that must not leave, such as the
// ticket and account. The tenant id appears only as its hash, and the keys come out in the
// record's own order, not the row's.
TEST(Anonymizer, KeepsOnlyTheTradeFieldsInTheirOrder) {
  testing::AppDirFixture dirs;
  const Json row{{"ticket", 555},
                 {"order_id", 9},
                 {"account_id", "ACC99999999"},
                 {"tenant_id", "default"},
                 {"strategy", "key_level"},
                 {"sl_price", 1.0},
                 {"symbol", "XAUUSD"},
                 {"side", "SELL"},
                 {"pnl", 1},
                 {"ts", "2026-03-05T14:37:59.123+00:00"},
                 {"volume", 0.02},
                 {"action", "CLOSE"}};
  const Json rec = anonymize_event(row, "default");
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"tenant_id_hash", "seq_id", "ts", "volume", "pnl", "side", "symbol", "action"}));
  EXPECT_EQ(rec["ts"], "2026-03-05T14:37:00+00:00");
  EXPECT_EQ(rec["seq_id"], 1);
  // The sequence number is counted per tenant: the second record of "default" gets 2, while the
  // first of "other" starts again at 1.
  EXPECT_EQ(anonymize_event(row, "default")["seq_id"], 2);
  EXPECT_EQ(anonymize_event(row, "other")["seq_id"], 1);
  // An unreadable pnl or an infinite entry rejects the whole event, where an unreadable volume
  // above merely loses its field.
  EXPECT_THROW(anonymize_event(Json{{"pnl", "lots"}}, "default"), AnonymizeError);
  EXPECT_THROW(anonymize_event(Json{{"entry", "inf"}}, "default"), AnonymizeError);
}

// Seconds are cut, not rounded, so 14:37:59 stays in minute 37. Z is written as +00:00, and a time
// without a zone gets none. The two epoch rows are one instant, 22:13:20, given in milliseconds
// and in seconds. Text that is no time passes through unchanged, and null gives an empty string.
TEST(Anonymizer, CutsTimesToTheMinuteKeepingTheirZone) {
  struct Case {
    Json in;
    const char* want;
  } cases[] = {
      {"2026-03-05T14:37:59.123+00:00", "2026-03-05T14:37:00+00:00"},
      {"2026-03-05T14:37:59Z", "2026-03-05T14:37:00+00:00"},
      {"2026-03-05T14:37:59+08:00", "2026-03-05T14:37:00+08:00"},
      {"2026-03-05T14:37:59-05:30", "2026-03-05T14:37:00-05:30"},
      {"2026-03-05T14:37:59", "2026-03-05T14:37:00"},
      {1700000000000LL, "2023-11-14T22:13:00+00:00"},
      {"1700000000", "2023-11-14T22:13:00+00:00"},
      {"yesterday", "yesterday"},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(quantize_ts(c.in), c.want);
  }
}

TEST(Anonymizer, TheTenantHashIsSaltedPerInstallationUnlessASaltIsSet) {
  testing::EnvGuard env;
  // A salt inherited from the environment would make both installations hash alike and break the
  // inequality below.
  env.unset("ANON_SALT");
  std::string first, again, second;
  {
    testing::AppDirFixture one;
    first = hash_tenant_id("default");
    again = hash_tenant_id("default");
    struct stat st {};
    // Hashing has created the salt file by now, and only its owner may read or write it.
    ASSERT_EQ(::stat(salt_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    testing::AppDirFixture two;
    second = hash_tenant_id("default");
  }
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, second);
  env.set("ANON_SALT", "pepper");
  testing::AppDirFixture three;
  // A set salt goes in front of the tenant id, and the hash is the first ten hex digits of the
  // digest.
  EXPECT_EQ(hash_tenant_id("default"), base::sha256_hex("pepperdefault").substr(0, 10));
}

// The flagged accounts have ACC, in either case, followed by exactly eight characters and standing
// as a word of their own. Seven characters, or a letter in front as in XACC12345678, do not match,
// nor do ordinary words that begin with acc.
TEST(Anonymizer, TheAuditFindsAccountsMacsAndMailButNotRegimeWords) {
  struct Case {
    const char* text;
    const char* label;  // nullptr: clean
  } cases[] = {
      {"accumulation", nullptr},     {"ACCUMULATION_PHASE", nullptr},           {"accountability", nullptr},
      {"ACC12345678", "account_id"}, {"client acc1234abcd here", "account_id"}, {"XACC12345678", nullptr},
      {"ACC1234567", nullptr},       {"aa:bb:cc:dd:ee:ff", "mac_address"},      {"me@example.com", "email"},
      {"trend_up", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 3 is the event's index, which only serves to name the event in the warning.
    const auto w = audit_event_for_pii(Json{{"regime", c.text}}, 3);
    if (!c.label) {
      EXPECT_TRUE(w.empty());
    } else {
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0], std::string("Event 3: '") + c.label + "' pattern found in 'regime'");
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::upload
