#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "support/time_zone.h"

namespace {

using testsupport::ScopedTimeZone;

base::Time utc(std::string_view text) {
  auto parsed = base::ParseRFC3339(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message());
  return parsed.value_or(base::Time{});
}

TEST(Time, TimesOfTheLocalZoneFormatWithTheLocalOffsetAndTrimmedFraction) {
  struct Case {
    std::string zone;
    std::string instant;
    std::string local;
    std::string utc;
  };
  const std::vector<Case> cases = {
      {"<+07>-7", "2025-03-01T03:04:05.123Z", "2025-03-01T10:04:05.123+07:00", "2025-03-01T03:04:05.123Z"},
      {"<+07>-7", "2025-03-01T03:04:05.120000000Z", "2025-03-01T10:04:05.12+07:00", "2025-03-01T03:04:05.12Z"},
      {"<+07>-7", "2025-03-01T03:04:05Z", "2025-03-01T10:04:05+07:00", "2025-03-01T03:04:05Z"},
      {"UTC0", "2025-03-01T03:04:05.000000001Z", "2025-03-01T03:04:05.000000001Z", "2025-03-01T03:04:05.000000001Z"},
      {"<+0545>-5:45", "2024-02-29T23:59:59.999Z", "2024-03-01T05:44:59.999+05:45", "2024-02-29T23:59:59.999Z"},
      {"<-03>3", "2025-01-01T01:00:00Z", "2024-12-31T22:00:00-03:00", "2025-01-01T01:00:00Z"},
      {"<+07>-7", "1969-12-31T23:59:59.25Z", "1970-01-01T06:59:59.25+07:00", "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    const base::Time t = utc(c.instant).Local();
    EXPECT_EQ(base::FormatRFC3339Nano(t), c.local) << c.zone << " " << c.instant;
    EXPECT_EQ(base::FormatRFC3339NanoUTC(t), c.utc) << c.instant;
    // What is written reads back as the same instant.
    EXPECT_EQ(utc(base::FormatRFC3339Nano(t)), t) << c.local;
  }
}

TEST(Time, TheZeroTimeIsNotTheEpoch) {
  ScopedTimeZone zone("<+07>-7");
  EXPECT_TRUE(base::IsZero(base::Time{}));
  EXPECT_EQ(base::FormatRFC3339Nano(base::Time{}), "0001-01-01T00:00:00Z");
  const base::Time epoch = utc("1970-01-01T00:00:00Z");
  EXPECT_FALSE(base::IsZero(epoch));
  EXPECT_EQ(epoch.time_since_epoch().count(), 0);
  EXPECT_EQ(base::FormatRFC3339Nano(epoch), "1970-01-01T00:00:00Z");
  EXPECT_EQ(base::Time(std::chrono::seconds(0)), epoch);
  EXPECT_EQ(base::FormatRFC3339Nano(base::Time(std::chrono::seconds(0))), "1970-01-01T07:00:00+07:00");
}

TEST(Time, ParsedTimesKeepTheirZoneAndAnyYear) {
  ScopedTimeZone zone("<+07>-7");
  struct Case {
    std::string text;
    std::string written;
    std::string utc;
  };
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05+07:00", "2024-01-02T03:04:05+07:00", "2024-01-01T20:04:05Z"},
      {"2024-01-02T03:04:05-02:30", "2024-01-02T03:04:05-02:30", "2024-01-02T05:34:05Z"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05.5Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"1600-02-29T12:00:00.000000001Z", "1600-02-29T12:00:00.000000001Z", "1600-02-29T12:00:00.000000001Z"},
      {"2300-01-01T00:00:00+01:00", "2300-01-01T00:00:00+01:00", "2299-12-31T23:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0001-01-01T07:00:00+07:00", "0001-01-01T07:00:00+07:00", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const base::Time t = utc(c.text);
    EXPECT_EQ(base::FormatRFC3339Nano(t), c.written) << c.text;
    EXPECT_EQ(base::FormatRFC3339NanoUTC(t), c.utc) << c.text;
  }
  // Instants far apart still order and subtract; the span is held at the
  // limits of the count.
  EXPECT_LT(utc("1600-01-01T00:00:00Z"), utc("9999-01-01T00:00:00Z"));
  EXPECT_EQ(utc("9999-01-01T00:00:00Z") - utc("1600-01-01T00:00:00Z"), std::chrono::nanoseconds::max());
  EXPECT_EQ(utc("2024-01-01T00:00:01Z") - utc("2024-01-01T00:00:00.5+00:00"), std::chrono::milliseconds(500));
  EXPECT_EQ(utc("2024-01-01T00:00:00Z") + std::chrono::hours(-1), utc("2023-12-31T23:00:00Z"));
}

TEST(Time, ParsesOffsetsAndFractions) {
  const base::Time expected = utc("2025-03-01T03:04:05.5Z");
  for (const char* text : {"2025-03-01T10:04:05.5+07:00", "2025-02-28T23:34:05.500-03:30", "2025-03-01T03:04:05,5Z",
                           "2025-03-01T3:04:05.5Z", "2025-03-01T03:04:05.5000000009Z"}) {
    EXPECT_EQ(utc(text), expected) << text;
  }
  EXPECT_TRUE(base::IsZero(utc("0001-01-01T00:00:00Z")));
  EXPECT_TRUE(base::IsZero(utc("0001-01-01T07:00:00+07:00")));
  EXPECT_EQ(utc("2025-03-01T03:04:05.123456789Z").time_since_epoch().count() % 1000000000, 123456789);
}

TEST(Time, RejectsMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2025-03-01", R"(parsing time "2025-03-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2025-03-01 03:04:05Z", R"(parsing time "2025-03-01 03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:04:05Z" as "T")"},
      {"2025-03-01T03:04:05", R"(parsing time "2025-03-01T03:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2025-03-01T03:04:05+0700", R"(parsing time "2025-03-01T03:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2025-03-01T03:04:05Zjunk", R"(parsing time "2025-03-01T03:04:05Zjunk": extra text: "junk")"},
      {"2025-02-29T00:00:00Z", R"(parsing time "2025-02-29T00:00:00Z": day out of range)"},
      {"2025-03-01T24:00:00Z", R"(parsing time "2025-03-01T24:00:00Z": hour out of range)"},
      {"2025-03-01T03:60:00Z", R"(parsing time "2025-03-01T03:60:00Z": minute out of range)"},
      {"2025-03-01T03:04:60Z", R"(parsing time "2025-03-01T03:04:60Z": second out of range)"},
      {"2025-03-01T03:04:05+25:00", R"(parsing time "2025-03-01T03:04:05+25:00": time zone offset hour out of range)"},
      {"2025-03-01T03:04:05+23:61", R"(parsing time "2025-03-01T03:04:05+23:61": time zone offset minute out of range)"},
      // A value out of range is reported before any text after it.
      {"2025-13-01T00:00:00Zjunk", R"(parsing time "2025-13-01T00:00:00Zjunk": month out of range)"},
      {"2025-02-30T00:00:00Zjunk", R"(parsing time "2025-02-30T00:00:00Zjunk": extra text: "junk")"},
      // The text is quoted byte by byte past ASCII, and as written.
      {R"(2025-03-01T03:04:0\u0035Z)",
       R"(parsing time "2025-03-01T03:04:0\\u0035Z" as "2006-01-02T15:04:05Z07:00": cannot parse "0\\u0035Z" as "05")"},
      {"２０２５-03-01T03:04:05Z",
       R"(parsing time "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x95-03-01T03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x95-03-01T03:04:05Z" as "2006")"},
  };
  for (const auto& c : cases) {
    auto parsed = base::ParseRFC3339(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

// JSON times: what the element reader lets through but RFC 3339 refuses.
TEST(Time, StrictFormRefusesWhatRFC3339DoesNot) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted by both readers
  };
  const std::vector<Case> cases = {
      {"2025-03-01T3:04:05Z",
       R"(parsing time "2025-03-01T3:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3" as "15")"},
      {"2025-03-01T03:04:05,5Z",
       R"(parsing time "2025-03-01T03:04:05,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")"},
      {"2025-03-01T03:04:05+24:00", R"(parsing time "2025-03-01T03:04:05+24:00": timezone hour out of range)"},
      {"2025-03-01T03:04:05-23:60", R"(parsing time "2025-03-01T03:04:05-23:60": timezone minute out of range)"},
      {"2025-03-01T03:04:05.5-23:59", ""},
      {"2025-03-01T03:04:05.5Z", ""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::ParseRFC3339(c.text)) << c.text;
    auto strict = base::ParseRFC3339Strict(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(strict) << c.text;
    } else {
      ASSERT_FALSE(strict) << c.text;
      EXPECT_EQ(strict.error().message(), c.message);
    }
  }
}

TEST(Time, LocalCalendarFields) {
  ScopedTimeZone zone("<+07>-7");
  const base::LocalTime local = base::ToLocal(utc("2025-03-01T20:04:05.678Z"));
  EXPECT_EQ(local.year, 2025);
  EXPECT_EQ(local.month, 3);
  EXPECT_EQ(local.day, 2);
  EXPECT_EQ(local.hour, 3);
  EXPECT_EQ(local.minute, 4);
  EXPECT_EQ(local.second, 5);
  EXPECT_EQ(local.millisecond, 678);
  EXPECT_EQ(local.gmtOffsetSeconds, 7 * 3600);

  EXPECT_EQ(base::FromLocal(2025, 3, 2, 3, 4, 5), utc("2025-03-01T20:04:05Z"));
  // Out-of-range fields roll over the way a calendar does.
  EXPECT_EQ(base::FromLocal(2025, 2, 29), utc("2025-02-28T17:00:00Z"));
  EXPECT_EQ(base::FromLocal(2025, 13, 1, 25), utc("2026-01-01T18:00:00Z"));
}

TEST(Time, DaylightSavingZones) {
  // Central European rules: summer time from the last Sunday of March.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(base::FormatRFC3339Nano(utc("2025-01-15T12:00:00Z").Local()), "2025-01-15T13:00:00+01:00");
  EXPECT_EQ(base::FormatRFC3339Nano(utc("2025-07-15T12:00:00Z").Local()), "2025-07-15T14:00:00+02:00");
  // A parsed offset that is the local zone's at that instant follows the
  // local zone's rules from then on.
  const base::Time winter = utc("2025-01-15T13:00:00+01:00");
  EXPECT_EQ(base::FormatRFC3339Nano(winter + std::chrono::hours(24 * 181)), "2025-07-15T14:00:00+02:00");
  const base::Time fixed = utc("2025-01-15T13:00:00+03:00");
  EXPECT_EQ(base::FormatRFC3339Nano(fixed + std::chrono::hours(24 * 181)), "2025-07-15T13:00:00+03:00");
  EXPECT_EQ(base::ToLocal(utc("2025-07-15T12:00:00Z")).gmtOffsetSeconds, 7200);
  EXPECT_EQ(base::FromLocal(2025, 7, 15, 14), utc("2025-07-15T12:00:00Z"));
}

}  // namespace
