// The clock check: the verdict on a server's Date header, the message
// parameters, and whole checks against a local stand-in of the maker's site.

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/system_time.h"
#include "base/strings.h"
#include "fakes/clock_site.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "support/wait.h"
#include "web/http_time.h"

namespace {

using namespace std::chrono_literals;
using fakes::ClockServer;
using testsupport::ScopedEnv;

const base::Time kNoon = base::Time(std::chrono::seconds(1740830400));  // 2025-03-01 12:00:00 UTC

TEST(SystemTimeVerdict, DateHeaderAgainstTheMiddleOfTheRequest) {
  struct Case {
    std::string name;
    base::Time end;
    std::string date;
    std::string status;  // empty: a failure
    std::chrono::nanoseconds offset;
    std::string error;  // the failure's text, or its beginning
  };
  const Case cases[] = {
      {"239 s ahead", kNoon, web::FormatHTTPTime(kNoon + 239s), "healthy", 239s, ""},
      {"240 s behind", kNoon, web::FormatHTTPTime(kNoon - 240s), "healthy", -240s, ""},
      {"241 s behind", kNoon, web::FormatHTTPTime(kNoon - 241s), "skewed", -241s, ""},
      {"middle of a 4 s request", kNoon + 4s, web::FormatHTTPTime(kNoon + 2s), "healthy", 0s, ""},
      {"RFC 850 form", kNoon, "Saturday, 01-Mar-25 12:10:00 GMT", "skewed", 600s, ""},
      {"asctime form", kNoon, "Sat Mar  1 11:59:00 2025", "healthy", -60s, ""},
      {"missing", kNoon, "", "", 0s, "server response is missing Date header"},
      {"invalid", kNoon, "yesterday at noon", "", 0s, "invalid server Date header: "},
  };
  for (const auto& c : cases) {
    auto verdict = app::JudgeServerTime(kNoon, c.end, c.date);
    if (c.status.empty()) {
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_TRUE(verdict.error().message().starts_with(c.error)) << c.name << ": " << verdict.error().message();
      continue;
    }
    ASSERT_TRUE(verdict) << c.name << ": " << verdict.error().message();
    EXPECT_EQ(verdict->status, c.status) << c.name;
    EXPECT_EQ(verdict->offset, c.offset) << c.name;
    EXPECT_EQ(verdict->localTime, kNoon + (c.end - kNoon) / 2) << c.name;
    EXPECT_EQ(verdict->lastChecked, c.end) << c.name;
    EXPECT_EQ(verdict->lastError, "") << c.name;
  }
}

TEST(SystemTimeVerdict, MessageParameters) {
  testsupport::ScopedTimeZone zone("<+07>-7");
  app::SystemTimeSnapshot snapshot;
  snapshot.localTime = kNoon;
  snapshot.offset = -(150min + 29s);
  snapshot.serverTime = kNoon + snapshot.offset;
  EXPECT_EQ(app::SystemTimeErrorParams(snapshot), (std::map<std::string, std::string>{
                                                      {"diff", "150"},
                                                      {"localTime", "2025-03-01 19:00:00"},
                                                      {"timezone", "+07 UTC+07:00"},
                                                      {"serverTime", "2025-03-01 09:29:31 UTC"},
                                                  }));
  snapshot.offset = 89min + 30s;  // halves round away from zero
  EXPECT_EQ(app::SystemTimeErrorParams(snapshot)["diff"], "90");
}

bool near(std::chrono::nanoseconds offset, std::chrono::seconds expected) {
  return std::chrono::abs(offset - expected) < 2s;
}

TEST(SystemTimeCheck, ASkewedClockStaysSkewedThroughFailuresAHealthyOneBecomesUnknown) {
  ClockServer site;
  ScopedEnv endpoint("KIVANDOR_TIME_CHECK_URL", site.url());
  EXPECT_EQ(app::GetSystemTimeSnapshot().status, "unknown");

  // A redirect is itself the reply whose Date counts.
  site.answer(600s, 301);
  auto skewed = app::RunSystemTimeCheck();
  EXPECT_EQ(skewed.status, "skewed");
  EXPECT_TRUE(near(skewed.offset, 600s));
  ASSERT_EQ(site.targets().size(), 1u);
  EXPECT_TRUE(site.targets()[0].starts_with("HEAD /?t=")) << site.targets()[0];

  {
    ScopedEnv down("KIVANDOR_TIME_CHECK_URL", "http://127.0.0.1:1/");
    auto failed = app::RunSystemTimeCheck();
    EXPECT_EQ(failed.status, "skewed");
    EXPECT_TRUE(base::Contains(failed.lastError, "connection refused")) << failed.lastError;
    EXPECT_EQ(failed.offset, skewed.offset);
    EXPECT_EQ(failed.lastChecked, skewed.lastChecked);
  }

  site.answer(0s);
  auto healthy = app::RunSystemTimeCheck();
  EXPECT_EQ(healthy.status, "healthy");
  EXPECT_EQ(healthy.lastError, "");
  {
    ScopedEnv down("KIVANDOR_TIME_CHECK_URL", "http://127.0.0.1:1/");
    auto failed = app::RunSystemTimeCheck();
    EXPECT_EQ(failed.status, "unknown");
    EXPECT_NE(failed.lastError, "");
    EXPECT_EQ(failed.offset, healthy.offset);
  }
}

TEST(SystemTimeCheck, CallersShareOneRunningCheckAndItsResultForThreeSeconds) {
  ClockServer site;
  ScopedEnv endpoint("KIVANDOR_TIME_CHECK_URL", site.url());
  site.answer(-300s, 200, 300ms);
  app::SystemTimeSnapshot first, second;
  std::thread a([&] { first = app::EnsureSystemTime(); });
  EXPECT_TRUE(testsupport::Eventually([&] { return site.targets().size() == 1; }, 10s));
  app::CheckSystemTime();  // returns at once: a check runs
  std::thread b([&] { second = app::EnsureSystemTime(); });
  a.join();
  b.join();
  EXPECT_EQ(site.targets().size(), 1u);
  EXPECT_EQ(first.status, "skewed");
  EXPECT_EQ(second.lastChecked, first.lastChecked);

  EXPECT_EQ(app::EnsureSystemTime().lastChecked, first.lastChecked);
  EXPECT_EQ(site.targets().size(), 1u);
}

}  // namespace
