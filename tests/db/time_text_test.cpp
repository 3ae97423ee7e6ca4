/*
 * Checks the database's text form of times in both directions. FormatTimeText writes an instant in
 * the process's local zone as date, time, a trimmed fraction, a numeric offset and a zone name.
 * ParseTimeText reads that form and several ISO-style forms. Each case sets the zone with
 * ScopedTimeZone first, because the written text depends on it. The later tests check that writing
 * then reading gives back the same instant, and that a read time keeps the offset it was stored
 * with.
 */
#include "db/time_text.h"

#include <gtest/gtest.h>

#include "api/json.h"
#include "db_fixture.h"

namespace {

using dbtest::ScopedTimeZone;
using dbtest::UTC;

TEST(TimeTextTest, WrittenInLocalTimeWithOffsetAndZoneName) {
  struct Case {
    const char* zone;
    base::Time time;
    const char* expected;
  };
  // The fraction loses trailing zeros: 250'000'000 ns is written .25, a zero fraction is left out,
  // and 1 ns keeps all nine digits. 20:00 UTC becomes 03:00 the next day at +07. St_Johns checks a
  // half-hour offset. The zero base::Time is written as year 1 in UTC whatever the zone.
  const Case cases[] = {
      {"Asia/Ho_Chi_Minh", UTC(2025, 3, 1, 3, 20, 30, 250'000'000), "2025-03-01 10:20:30.25 +0700 +07"},
      {"Asia/Ho_Chi_Minh", UTC(2025, 3, 1, 3, 20, 30), "2025-03-01 10:20:30 +0700 +07"},
      {"Asia/Ho_Chi_Minh", UTC(2025, 3, 1, 20, 0, 0, 1), "2025-03-02 03:00:00.000000001 +0700 +07"},
      {"UTC", UTC(2025, 3, 1, 3, 20, 30, 123'456'000), "2025-03-01 03:20:30.123456 +0000 UTC"},
      {"America/St_Johns", UTC(2025, 1, 15, 12, 0, 0), "2025-01-15 08:30:00 -0330 NST"},
      {"Asia/Ho_Chi_Minh", base::Time{}, "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the expected text, so the failing row can be found.
    SCOPED_TRACE(c.expected);
    // The zone is set for one case only and is restored when the iteration ends.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(db::FormatTimeText(c.time), c.expected);
  }
}

TEST(TimeTextTest, ReadsEveryStoredForm) {
  ScopedTimeZone zone("Asia/Ho_Chi_Minh");  // forms without an offset are UTC whatever the local zone
  struct Case {
    const char* text;
    std::optional<base::Time> expected;
  };
  // Date-only text reads as midnight, and seconds may be left out. Rejected forms include month
  // 13, hour 25, a numeric offset with no zone name after it, and a dot with no digits.
  const Case cases[] = {
      {"2025-03-01 10:20:30.25 +0700 +07", UTC(2025, 3, 1, 3, 20, 30, 250'000'000)},
      {"2025-01-15 08:30:00 -0330 NST", UTC(2025, 1, 15, 12, 0, 0)},
      {"2025-03-01 10:20:30", UTC(2025, 3, 1, 10, 20, 30)},
      {"2025-03-01T10:20:30Z", UTC(2025, 3, 1, 10, 20, 30)},
      {"2025-03-01T10:20:30.123456789+07:00", UTC(2025, 3, 1, 3, 20, 30, 123'456'789)},
      {"2025-03-01 10:20:30.5-02:00", UTC(2025, 3, 1, 12, 20, 30, 500'000'000)},
      {"2025-03-01 10:20", UTC(2025, 3, 1, 10, 20)},
      {"2025-03-01T10:20Z", UTC(2025, 3, 1, 10, 20)},
      {"2025-03-01", UTC(2025, 3, 1)},
      {"0001-01-01 00:00:00 +0000 UTC", base::Time{}},
      {"0001-01-01T00:00:00Z", base::Time{}},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-03-01 25:00", std::nullopt},
      {"2025-03-01 10:20:30 +0700", std::nullopt},
      {"2025-03-01 10:20:30.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(db::ParseTimeText(c.text), c.expected);
  }
}

TEST(TimeTextTest, WrittenFormReadsBackToTheSameInstant) {
  for (const char* zone : {"Asia/Ho_Chi_Minh", "UTC", "America/St_Johns", "Europe/Berlin"}) {
    ScopedTimeZone scoped(zone);
    // Nanosecond precision and the current time must survive the round trip, including in
    // Europe/Berlin, whose offset changes with daylight saving.
    for (base::Time t : {UTC(2025, 3, 1, 3, 20, 30, 987'654'321), UTC(2024, 7, 1, 23, 59, 59, 1), base::Now()}) {
      EXPECT_EQ(db::ParseTimeText(db::FormatTimeText(t)), t) << zone << " " << db::FormatTimeText(t);
    }
  }
}

// A +09:00 input is rewritten with "+0900" standing as its zone name, and text without an offset
// comes back as UTC. The JSON form carries the same offset, or Z for UTC.
TEST(TimeTextTest, ReadTimesKeepTheZoneTheyWereStoredIn) {
  dbtest::ScopedTimeZone zone("Asia/Ho_Chi_Minh");
  struct Case {
    const char* stored;
    const char* rewritten;
    const char* json;
  };
  const Case cases[] = {
      {"2025-03-01 10:20:30.25 +0700 +07", "2025-03-01 10:20:30.25 +0700 +07", R"("2025-03-01T10:20:30.25+07:00")"},
      {"2025-03-01T10:20:30+09:00", "2025-03-01 10:20:30 +0900 +0900", R"("2025-03-01T10:20:30+09:00")"},
      {"2025-03-01 10:20:30", "2025-03-01 10:20:30 +0000 UTC", R"("2025-03-01T10:20:30Z")"},
      {"0001-01-01 00:00:00 +0000 UTC", "0001-01-01 00:00:00 +0000 UTC", R"("0001-01-01T00:00:00Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto time = db::ParseTimeText(c.stored);
    // Stops the case before an empty optional is dereferenced.
    ASSERT_TRUE(time);
    EXPECT_EQ(db::FormatTimeText(*time), c.rewritten);
    EXPECT_EQ(api::EncodeJSON(*time), c.json);
  }
}

}  // namespace
