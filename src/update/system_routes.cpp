/*
 * Serves the clock status route and the reboot route. The status handler takes the system-time
 * snapshot, checks it again only when it reports a skew, and turns it into a ClockReport whose
 * text fields are formatted here with the local zone's offset; a skew becomes a 503 carrying the
 * same report. The reboot handler answers first and restarts from a background task that reads the
 * replaceable settings once.
 */
#include <chrono>
#include <cstdlib>
#include <string>

#include "api/api.h"
#include "app/log.h"
#include "app/system_time.h"
#include "app/task.h"
#include "base/time.h"
#include "i18n/i18n.h"
#include "platform/process.h"
#include "update/routes.h"
#include "update/update.h"

namespace update {

namespace {

// The longest the reboot command is waited for; whatever it returns, the task then ends the
// process.
constexpr auto kRebootCommandDeadline = std::chrono::seconds(30);

struct ClockReport {
  bool ok = false;
  bool verified = false;
  std::string status;
  std::string message;
  std::string time;
  int64_t offsetSeconds = 0;
  base::Time localTime;
  base::Time serverTime;
  std::string localTimezone;
  base::Time lastChecked;
  std::string lastError;

  static constexpr auto jsonFields() {
    using R = ClockReport;
    return std::tuple{api::field("ok", &R::ok),
                      api::field("verified", &R::verified),
                      api::field("status", &R::status),
                      api::field("message", &R::message),
                      api::field("time", &R::time),
                      api::field("offsetSeconds", &R::offsetSeconds),
                      api::field("localTime", &R::localTime),
                      api::field("serverTime", &R::serverTime),
                      api::field("localTimezone", &R::localTimezone),
                      api::field("lastChecked", &R::lastChecked),
                      api::field("lastError", &R::lastError)};
  }
};

// Formats an offset as ±HH:MM from whole minutes: -25200 gives "-07:00", 19800 gives "+05:30";
// with zuluForZero a zero offset becomes "Z", without it "+00:00".
std::string offsetText(int offsetSeconds, bool zuluForZero) {
  if (zuluForZero && offsetSeconds == 0) return "Z";
  const int minutes = std::abs(offsetSeconds) / 60;
  return fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// "2025-03-01T10:04:05+07:00": seconds, no fraction.
std::string rfc3339Seconds(base::Time t) {
  const base::ZonedFields f = base::FieldsOf(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", f.year, f.month, f.day, f.hour, f.minute, f.second,
                     offsetText(f.offsetSeconds, true));
}

// "+07 UTC+07:00": the zone's abbreviation and its offset.
std::string timezoneText(base::Time t) {
  const base::ZonedFields f = base::FieldsOf(t);
  return f.zone + " UTC" + offsetText(f.offsetSeconds, false);
}

// The translated SYSTEM_TIME_ERROR text, filled from the snapshot's parameters, with the
// suggestion appended after a space when there is one.
std::string skewMessage(const std::string& language, const app::SystemTimeSnapshot& snapshot) {
  i18n::Params params;
  for (auto& [key, value] : app::SystemTimeErrorParams(snapshot)) params.emplace(key, value);
  const i18n::Translation text = i18n::T(language, "SYSTEM_TIME_ERROR", params);
  return text.Suggestion.empty() ? text.Message : text.Message + " " + text.Suggestion;
}

}  // namespace

void systemStatusHandler(net::ResponseWriter& w, net::Request& r) {
  std::string language = r.query("lang");
  if (language.empty()) language = i18n::GetDefaultLanguage();
  app::SystemTimeSnapshot snapshot = app::GetSystemTimeSnapshot();
  // Only a skewed snapshot triggers EnsureSystemTime, and its result replaces the snapshot, so the
  // reply reflects that new check rather than the stored skew.
  if (snapshot.status == app::kSystemTimeSkewed) snapshot = app::EnsureSystemTime();
  const bool skewed = snapshot.status == app::kSystemTimeSkewed;

  ClockReport report;
  report.ok = !skewed;
  // verified is false only for the unknown status; a skewed clock is verified but not ok.
  report.verified = snapshot.status != app::kSystemTimeUnknown;
  report.status = snapshot.status;
  if (skewed) report.message = skewMessage(language, snapshot);
  report.time = rfc3339Seconds(base::Now());
  // duration_cast truncates toward zero, so an offset of -2.7 s reports -2.
  report.offsetSeconds = std::chrono::duration_cast<std::chrono::seconds>(snapshot.offset).count();
  report.localTime = snapshot.localTime;
  report.serverTime = snapshot.serverTime;
  // The zone text comes from the snapshot's local time, while time above is read from the clock
  // now.
  report.localTimezone = timezoneText(snapshot.localTime);
  report.lastChecked = snapshot.lastChecked;
  report.lastError = snapshot.lastError;
  if (skewed) {
    api::ErrorWithData(w, 503, "SYSTEM_TIME_ERROR", api::ToJSON(report), report.message);
    return;
  }
  api::Success(w, report);
}

void appRebootHandler(net::ResponseWriter& w, net::Request&) {
  api::Success(w, api::Json{{"message", "Hệ thống sẽ khởi động lại sau 5 giây. Vui lòng đợi..."}});
  app::Go([] {
    const Seams seams = currentSeams();
    std::this_thread::sleep_for(seams.rebootDelay);
    // A failed command or one with a bad status is only logged; the process still exits with code
    // 0 through the copy of exitProcess taken when the task began.
    if (auto ran = platform::Run(seams.rebootCommand, kRebootCommandDeadline); !ran || !ran->status.ok()) {
      app::GetLogger("recorder").Warn().Msg("[recorder] reboot command failed");
    }
    seams.exitProcess(0);
  });
}

}  // namespace update
