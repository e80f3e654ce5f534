/*
 * Checks how a UTC time and a symbol map to a trading session, and how the weekend guard classes a
 * time. The fixture holds an app directory and a settable clock; its helpers set the clock first
 * and then call code that reads the time from it. Guard settings arrive through a config file, and
 * each write governs the calls that follow it.
 */
#include "market/session_clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

// A text that does not parse records a failure but does not stop the test: the default-constructed
// time is used instead, so later mismatches may merely follow from it.
base::SysTime at(const std::string& iso) {
  auto t = base::parse_iso(iso);
  EXPECT_TRUE(t) << iso;
  return t.value_or(base::SysTime{});
}

class SessionClock : public ::testing::Test {
 protected:
  // The clock must be set before the call, because get_current_session takes only the symbol. It
  // stays at that time afterwards.
  SessionKey session_at(const std::string& iso, std::string_view symbol = "") {
    clock.clock().set(at(iso));
    return get_current_session(symbol);
  }
  // The document is built from this section alone, so no key from an earlier call carries over
  // into the next case.
  void write_guard(const Json& section) {
    testing::write_file(app.app_dir() / "app_config.json", Json{{"weekend_guard", section}}.dump());
  }

  testing::AppDirFixture app;
  testing::ClockGuard clock;
};

TEST_F(SessionClock, TableKeepsItsOrderAndWindows) {
  const std::vector<std::string> keys = {"ASIA",           "LONDON",          "NEW_YORK",       "ASIA_LONDON_OVERLAP",
                                         "LONDON_NY_OVERLAP", "FRIDAY_PRE_CLOSE", "WEEKEND_CLOSED", "CRYPTO_24_7"};
  ASSERT_EQ(session_table().size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(session_table()[i].key, keys[i]);
    // The cast ties enum values to table rows: row 3 must be SessionKey 3, ASIA_LONDON_OVERLAP.
    // Reordering only one of the two breaks this.
    EXPECT_EQ(to_text(static_cast<SessionKey>(i)), keys[i]);
    EXPECT_EQ(session_key_from_text(base::to_lower(keys[i])), static_cast<SessionKey>(i));
  }
  EXPECT_EQ(session_key_from_text("ASIAN"), std::nullopt);
  EXPECT_EQ(session_info(SessionKey::asia).to_json(),
            (Json{{"name", "亚洲时段"}, {"start_hour", 22}, {"end_hour", 8}, {"timezone", "UTC+8"},
                  {"typical_range_pct", 0.4}, {"trend_bias", 0}}));
  EXPECT_EQ(session_info(SessionKey::weekend_closed).to_json()["name_en"], "WEEKEND_CLOSED");

  // Windows: ASIA wraps midnight; the two closing keys hold no hour; the
  // crypto window stops before 23.
  EXPECT_TRUE(session_contains_hour(SessionKey::asia, 23));
  // The end hour is exclusive: with start 22 and end 8, hours 22, 23 and 0 to 7 are ASIA, while 8
  // is not.
  EXPECT_TRUE(session_contains_hour(SessionKey::asia, 7));
  EXPECT_FALSE(session_contains_hour(SessionKey::asia, 8));
  EXPECT_TRUE(session_contains_hour(SessionKey::london, 16));
  EXPECT_FALSE(session_contains_hour(SessionKey::london, 17));
  for (int h = 0; h < 24; ++h) {
    EXPECT_FALSE(session_contains_hour(SessionKey::friday_pre_close, h));
    EXPECT_FALSE(session_contains_hour(SessionKey::weekend_closed, h));
    EXPECT_EQ(session_contains_hour(SessionKey::crypto_24_7, h), h <= 22);
  }
}

TEST_F(SessionClock, SummerTimeStartsAndEndsAtMidnightUtc) {
  // 2027: the second Sunday of March is the 14th, the first Sunday of
  // November the 7th.
  EXPECT_EQ(dst_offset_utc(at("2027-03-13T23:59:59Z")), 0);
  // The switch goes by the UTC date, not by a local 02:00, so the offset is already 1 at the first
  // second of the day.
  EXPECT_EQ(dst_offset_utc(at("2027-03-14T00:00:00Z")), 1);
  EXPECT_EQ(dst_offset_utc(at("2027-11-06T23:59:59Z")), 1);
  EXPECT_EQ(dst_offset_utc(at("2027-11-07T00:00:00Z")), 0);
  EXPECT_EQ(dst_offset_utc(at("2027-01-13T12:00:00Z")), 0);
  EXPECT_EQ(dst_offset_utc(at("2027-07-14T12:00:00Z")), 1);
  // The Monday after each edge at 07:30 shows the shift in the sessions.
  EXPECT_EQ(session_at("2027-03-08T07:30:00Z"), SessionKey::asia);
  // Summer time acts as one hour added before the window lookup: 07:30 counts as hour 8, the first
  // of the overlap, while in winter it stays hour 7, ASIA.
  EXPECT_EQ(session_at("2027-03-15T07:30:00Z"), SessionKey::asia_london_overlap);
  EXPECT_EQ(session_at("2027-11-01T07:30:00Z"), SessionKey::asia_london_overlap);
  EXPECT_EQ(session_at("2027-11-08T07:30:00Z"), SessionKey::asia);
}

TEST_F(SessionClock, EveryHourOfAWinterAndASummerWednesday) {
  using K = SessionKey;
  const K A = K::asia, AL = K::asia_london_overlap, LN = K::london_ny_overlap, NY = K::new_york;
  // Hours 0..23. In summer 21:00-21:59 is ASIA (never LONDON).
  const std::vector<K> winter = {A, A, A, A, A, A, A, A, AL, AL, AL, AL, AL, LN, LN, LN, LN, NY, NY, NY, NY, NY, A, A};
  // The winter row moved one place left: entry h is winter's entry h + 1, wrapping at 24. Neither
  // row holds LONDON, because an overlap wins over it, as at winter hour 16, which LONDON's own
  // window also contains.
  const std::vector<K> summer = {A, A, A, A, A, A, A, AL, AL, AL, AL, AL, LN, LN, LN, LN, NY, NY, NY, NY, NY, A, A, A};
  for (int h = 0; h < 24; ++h) {
    const std::string hh = (h < 10 ? "0" : "") + std::to_string(h);
    SCOPED_TRACE(hh);
    EXPECT_EQ(session_at("2027-01-13T" + hh + ":30:00Z"), winter[static_cast<std::size_t>(h)]);
    EXPECT_EQ(session_at("2027-07-14T" + hh + ":30:00Z"), summer[static_cast<std::size_t>(h)]);
  }
}

TEST_F(SessionClock, NamedCasesAndTheWeekend) {
  // An empty symbol follows the market week. A crypto symbol is recognised despite spaces and
  // lower case, and it wins over both the weekday session and the weekend closure.
  struct Case {
    const char* iso;
    const char* symbol;
    SessionKey want;
  } cases[] = {
      {"2027-01-13T14:30:00Z", "", SessionKey::london_ny_overlap},
      {"2027-07-14T14:30:00Z", "", SessionKey::london_ny_overlap},
      {"2027-07-14T16:30:00Z", "", SessionKey::new_york},
      {"2027-07-14T07:30:00Z", "", SessionKey::asia_london_overlap},
      {"2027-01-13T07:30:00Z", "", SessionKey::asia},
      {"2027-07-14T21:30:00Z", "", SessionKey::asia},
      {"2027-01-13T21:30:00Z", "", SessionKey::new_york},
      {"2027-01-15T21:59:59Z", "", SessionKey::new_york},
      {"2027-01-15T22:00:00Z", "", SessionKey::weekend_closed},
      {"2027-07-16T22:00:00Z", "", SessionKey::weekend_closed},  // not shifted in summer
      {"2027-01-16T12:00:00Z", "", SessionKey::weekend_closed},
      {"2027-01-17T21:59:00Z", "", SessionKey::weekend_closed},
      {"2027-01-17T22:00:00Z", "", SessionKey::asia},
      {"2027-01-16T12:00:00Z", "BTCUSD", SessionKey::crypto_24_7},
      {"2027-01-13T14:30:00Z", " ethusd ", SessionKey::crypto_24_7},
      {"2027-01-16T12:00:00Z", "XAUUSD", SessionKey::weekend_closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.iso) + " " + c.symbol);
    EXPECT_EQ(session_at(c.iso, c.symbol), c.want);
  }
}

TEST_F(SessionClock, WeekendGuard) {
  using W = WeekendGuardStatus;
  auto guard_at = [&](const std::string& iso, std::optional<double> age = std::nullopt) {
    clock.clock().set(at(iso));
    return detect_weekend_guard_status(nullptr, age);
  };
  // Defaults: close 22, pre-close 21.
  EXPECT_EQ(guard_at("2027-01-13T12:00:00Z"), W::normal);
  EXPECT_EQ(guard_at("2027-01-15T20:59:00Z"), W::normal);
  EXPECT_EQ(guard_at("2027-01-15T21:00:00Z"), W::friday_pre_close);
  EXPECT_EQ(guard_at("2027-01-15T22:00:00Z"), W::weekend_closed);
  EXPECT_EQ(guard_at("2027-01-16T03:00:00Z"), W::weekend_closed);
  EXPECT_EQ(guard_at("2027-01-17T21:59:00Z"), W::weekend_closed);
  EXPECT_EQ(guard_at("2027-01-17T22:00:00Z"), W::normal);
  // A silent price from 19:00 on Friday counts as pre-close; the clock is
  // replaced by the terminal's bar time.
  clock.clock().set(at("2027-01-13T12:00:00Z"));
  // The first bar is Friday 08:00 UTC and the last 19:30, so only the last one can give pre-close;
  // the clock itself stands at Wednesday noon.
  const Json bars = Json::array({Json{{"time", 1'800'000'000}}, Json{{"time", base::to_epoch(at("2027-01-15T19:30:00Z"))}}});
  EXPECT_EQ(detect_weekend_guard_status(bars, 1000.0), W::friday_pre_close);
  EXPECT_EQ(detect_weekend_guard_status(bars, 800.0), W::normal);
  EXPECT_EQ(detect_weekend_guard_status(bars), W::normal);
  // A bar time that is no epoch leaves the clock's time.
  EXPECT_EQ(detect_weekend_guard_status(Json::array({Json{{"time", 1000}}}), 5000.0), W::normal);

  // Pre-close minutes below an hour still mean one hour; 150 mean two.
  write_guard(Json{{"pre_close_minutes", 30}});
  // 30 minutes hold no whole hour and are raised to one, so pre-close starts at 22 - 1 = 21; 150
  // minutes give two, so it starts at 20.
  EXPECT_EQ(guard_at("2027-01-15T20:59:00Z"), W::normal);
  EXPECT_EQ(guard_at("2027-01-15T21:00:00Z"), W::friday_pre_close);
  write_guard(Json{{"pre_close_minutes", 150}});
  EXPECT_EQ(guard_at("2027-01-15T19:59:00Z"), W::normal);
  EXPECT_EQ(guard_at("2027-01-15T20:00:00Z"), W::friday_pre_close);
  // Another close hour; an unreadable value falls back to every default.
  write_guard(Json{{"friday_close_utc", 20}, {"tick_silence_seconds", "600"}});
  // The text "600" does not spoil the section: close hour 20 holds, where the default 22 would
  // give NORMAL. The Sunday reopening moves to 20 with it.
  EXPECT_EQ(guard_at("2027-01-15T20:00:00Z"), W::weekend_closed);
  EXPECT_EQ(guard_at("2027-01-17T20:30:00Z"), W::normal);
  write_guard(Json{{"friday_close_utc", "late"}, {"pre_close_minutes", 150}});
  // Had the 150 minutes survived, 20:30 would be pre-close, since 22 - 2 = 20. One bad value
  // discards the good ones beside it.
  EXPECT_EQ(guard_at("2027-01-15T20:30:00Z"), W::normal);
  EXPECT_EQ(load_weekend_guard_settings().pre_close_minutes, 60);
  // Disabled: always NORMAL.
  write_guard(Json{{"enabled", false}});
  EXPECT_EQ(guard_at("2027-01-16T12:00:00Z"), W::normal);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
