/*
 * Measures how far the local clock is from a web server's clock by sending a HEAD request and
 * reading the reply's Date header. claimCheck lets one check run at a time: the first caller runs
 * it and later callers get a shared future that finish completes. finish also stores the snapshot
 * under checkMu and caches it briefly. CheckSystemTime skips while a check runs,
 * RunSystemTimeCheck waits for it, and EnsureSystemTime first reuses a cached snapshot.
 */
#include "app/system_time.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "app/log.h"
#include "app/task.h"
#include "base/env.h"
#include "base/strings.h"
#include "cache/cache.h"
#include "net/http_client.h"
#include "web/http_time.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// An offset of at most four minutes either way is healthy; beyond that the clock is skewed.
constexpr auto kHealthyLimit = 240s;
constexpr auto kRequestLimit = 5s;
constexpr auto kCheckPeriod = 300s;
// EnsureSystemTime reuses a snapshot for this long before it starts or joins a new check.
constexpr auto kSnapshotTTL = 3s;
constexpr const char* kSnapshotCacheKey = "system_time_snapshot";
constexpr const char* kDefaultEndpoint = "https://kivandor.com/";

// The check lock guards the snapshot and the running check's done signal.
std::shared_mutex checkMu;
SystemTimeSnapshot current;
bool checkRunning = false;
std::shared_ptr<std::promise<void>> checkDone;
std::shared_future<void> checkDoneFuture;

// An environment variable can replace the default address.
std::string endpoint() {
  return base::GetenvOr("KIVANDOR_TIME_CHECK_URL", kDefaultEndpoint);
}

double minutesOf(std::chrono::nanoseconds offset) {
  return std::chrono::duration<double, std::ratio<60>>(offset).count();
}

std::string wholeSecondsRFC3339(base::Time t) {
  return base::FormatRFC3339Nano(base::Time::FromUnix(t.UnixSeconds()));
}

// Either the caller may run a check now (true), or one runs and done tells
// when it finishes.
bool claimCheck(std::shared_future<void>& done) {
  std::unique_lock lock(checkMu);
  if (checkRunning) {
    done = checkDoneFuture;
    return false;
  }
  checkRunning = true;
  checkDone = std::make_shared<std::promise<void>>();
  checkDoneFuture = checkDone->get_future().share();
  return true;
}

// The promise is fulfilled while checkMu is still held, so a waiter it wakes cannot read the
// snapshot through GetSystemTimeSnapshot until the new one is in place. The cached copy is
// refreshed on failure too.
void finish(const base::Result<SystemTimeSnapshot>& outcome) {
  std::unique_lock lock(checkMu);
  checkRunning = false;
  checkDone->set_value();
  checkDone.reset();
  if (outcome) {
    current = *outcome;
  } else {
    // A skewed clock stays skewed until a check proves otherwise; the last
    // measured offset and times are kept.
    current.lastError = outcome.error().message();
    if (current.status != kSystemTimeSkewed) current.status = kSystemTimeUnknown;
  }
  cache::AppCache().Set(kSnapshotCacheKey, std::make_shared<SystemTimeSnapshot>(current), kSnapshotTTL);
}

void logVerdict(const SystemTimeSnapshot& snapshot) {
  if (snapshot.status == kSystemTimeSkewed) {
    Log().Error()
        .Str("server", wholeSecondsRFC3339(snapshot.serverTime))
        .Str("local", wholeSecondsRFC3339(snapshot.localTime))
        .Int("diff_minutes", std::llround(minutesOf(snapshot.offset)))
        .Msg("SYSTEM TIME ERROR DETECTED");
  } else {
    Log().Info().Msg("System clock is synchronized with server");
  }
}

// The query carries the start time's tick count, so each request has a distinct address. finish
// runs before any logging, so waiters are released without waiting for log output.
void runClaimedCheck() {
  const base::Time start = base::Now();
  net::ClientRequest request;
  request.method = "HEAD";
  request.url = fmt::format("{}?t={}", endpoint(), start.time_since_epoch().count());
  request.timeout = kRequestLimit;
  request.connectTimeout = kRequestLimit;
  // Redirects are not followed, so the Date comes from the first server that answers.
  request.followRedirects = false;
  // Our clock may be the one that is wrong: a certificate must not look
  // expired (or not yet valid) because of it.
  request.ignoreCertificateDates = true;
  auto reply = net::Do(request);
  if (!reply) {
    finish(std::unexpected(reply.error()));
    Log().Warn().Err(reply.error()).Msg("Failed to check system time via Kivandor server (network error?)");
    return;
  }
  const base::Time end = base::Now();
  auto judged = JudgeServerTime(start, end, reply->headers.Get("Date"));
  finish(judged);
  if (judged) logVerdict(*judged);
}

std::string calendarText(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::tm brokenDown(base::Time t, bool local) {
  const std::time_t seconds = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  if (local) {
    localtime_r(&seconds, &tm);
  } else {
    gmtime_r(&seconds, &tm);
  }
  return tm;
}

}  // namespace

// The server time is compared with the midpoint between sending and receiving. For start 10:00:00
// and end 10:00:02 the midpoint is 10:00:01. A Date of 10:05:00 gives an offset of 239 s, which is
// healthy, and 10:05:02 gives 241 s, which is skewed.
base::Result<SystemTimeSnapshot> JudgeServerTime(base::Time start, base::Time end, std::string_view dateHeader) {
  if (dateHeader.empty()) return base::Fail("server response is missing Date header");
  const auto serverTime = web::ParseHTTPTime(dateHeader);
  if (!serverTime) {
    return base::Failf("invalid server Date header: parsing time {}: not an HTTP date", base::Quote(dateHeader));
  }
  SystemTimeSnapshot snapshot;
  const base::Time middle = start + (end - start) / 2;
  snapshot.offset = *serverTime - middle;
  snapshot.status = std::chrono::abs(snapshot.offset) <= kHealthyLimit ? kSystemTimeHealthy : kSystemTimeSkewed;
  snapshot.localTime = middle;
  snapshot.serverTime = *serverTime;
  snapshot.lastChecked = end;
  return snapshot;
}

void CheckSystemTime() {
  std::shared_future<void> running;
  if (claimCheck(running)) runClaimedCheck();
}

SystemTimeSnapshot RunSystemTimeCheck() {
  std::shared_future<void> running;
  if (claimCheck(running)) {
    runClaimedCheck();
  } else {
    running.wait();
  }
  return GetSystemTimeSnapshot();
}

SystemTimeSnapshot EnsureSystemTime() {
  if (auto recent = cache::AppCache().Get<SystemTimeSnapshot>(kSnapshotCacheKey)) return *recent;
  return RunSystemTimeCheck();
}

SystemTimeSnapshot GetSystemTimeSnapshot() {
  std::shared_lock lock(checkMu);
  return current;
}

// call_once starts a single loop however often this is called. The loop checks at once and then
// every five minutes, and skips a round while another check is running.
void StartSystemTimeCheck() {
  static std::once_flag started;
  std::call_once(started, [] {
    Go([] {
      while (true) {
        CheckSystemTime();
        std::this_thread::sleep_for(kCheckPeriod);
      }
    });
  });
}

// diff is the rounded absolute offset in minutes, so -90 s gives 2. The zone text comes from
// tm_gmtoff: 25200 s is 420 minutes, written +07:00, and -12600 s is written -03:30.
std::map<std::string, std::string> SystemTimeErrorParams(const SystemTimeSnapshot& snapshot) {
  const std::tm local = brokenDown(snapshot.localTime, true);
  const long zoneOffset = local.tm_gmtoff;
  const long zoneMinutes = std::labs(zoneOffset) / 60;
  char abbreviation[64] = {};
  std::strftime(abbreviation, sizeof abbreviation, "%Z", &local);
  return {
      {"diff", std::to_string(std::llround(std::fabs(minutesOf(snapshot.offset))))},
      {"localTime", calendarText(local)},
      {"timezone", fmt::format("{} UTC{}{:02}:{:02}", abbreviation, zoneOffset < 0 ? '-' : '+', zoneMinutes / 60,
                               zoneMinutes % 60)},
      {"serverTime", calendarText(brokenDown(snapshot.serverTime, false)) + " UTC"},
  };
}

}  // namespace app
