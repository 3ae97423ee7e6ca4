/*
 * Tests of two system routes served by UpdateWorld. GET /api/system/status reports the last clock
 * check as unknown, healthy or skewed, with 503 and a localized message once the clock is off.
 * POST /api/app/restart replies first, then runs the reboot command and records an exit through
 * the seams.
 */
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/system_time.h"
#include "fakes/clock_site.h"
#include "support/http_client.h"
#include "support/time_zone.h"
#include "support/wait.h"
#include "update/update.h"
#include "update_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updatetest::UpdateWorld;

// The helper checks the HTTP status and returns the body parsed with key order kept, so the order
// of the fields can be compared.
nlohmann::ordered_json status(const UpdateWorld& world, const std::string& query, int expectedStatus) {
  const auto reply = testsupport::Request(world.port(), "GET", "/api/system/status" + query);
  EXPECT_EQ(reply.status, expectedStatus);
  return nlohmann::ordered_json::parse(reply.body);
}

// The clock checks of one process go from unknown to healthy to skewed, so
// the three states are taken in this order.
TEST(SystemStatus, UnknownHealthyAndSkewedClocks) {
  UpdateWorld world;
  // In POSIX TZ notation the offset sign is inverted, so -7 means seven hours ahead of UTC, shown
  // here as +07:00.
  testsupport::ScopedTimeZone zone("<+07>-7");
  fakes::ClockServer site;
  // Port 1 on loopback refuses connections, so the first check fails: status unknown, lastError
  // set, and serverTime left at the zero time.
  testsupport::ScopedEnv endpoint("KIVANDOR_TIME_CHECK_URL", "http://127.0.0.1:1/");
  app::RunSystemTimeCheck();

  const nlohmann::ordered_json unknown = status(world, "", 200);
  EXPECT_EQ(unknown["code"], "SUCCESS");
  EXPECT_EQ(unknown["data"]["ok"], true);
  EXPECT_EQ(unknown["data"]["verified"], false);
  EXPECT_EQ(unknown["data"]["status"], "unknown");
  EXPECT_EQ(unknown["data"]["message"], "");
  EXPECT_NE(unknown["data"]["lastError"], "");
  EXPECT_EQ(unknown["data"]["serverTime"], "0001-01-01T00:00:00Z");

  testsupport::ScopedEnv reachable("KIVANDOR_TIME_CHECK_URL", site.url());
  // The clock site answers with no offset from the local clock.
  site.answer(0s);
  app::RunSystemTimeCheck();
  const nlohmann::ordered_json healthy = status(world, "", 200);
  const nlohmann::ordered_json& data = healthy["data"];
  EXPECT_EQ(data["ok"], true);
  EXPECT_EQ(data["verified"], true);
  EXPECT_EQ(data["status"], "healthy");
  EXPECT_EQ(data["lastError"], "");
  // Two seconds of slack absorb the time taken by the request itself.
  EXPECT_LE(std::abs(data["offsetSeconds"].get<int>()), 2);
  EXPECT_TRUE(std::regex_match(data["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+07:00)")))
      << data["time"];
  EXPECT_EQ(data["localTimezone"], "+07 UTC+07:00");
  // The data fields must appear in exactly this order.
  const std::vector<std::string> keys = {
      "ok",        "verified",   "status",        "message",     "time",     "offsetSeconds",
      "localTime", "serverTime", "localTimezone", "lastChecked", "lastError"};
  std::vector<std::string> seen;
  for (const auto& item : data.items()) seen.push_back(item.key());
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(healthy["message"], nullptr);

  site.answer(3600s);
  app::RunSystemTimeCheck();
  // A 3600 s offset turns the reply into 503 with SYSTEM_TIME_ERROR, and the message reads 60
  // minutes.
  const nlohmann::ordered_json skewed = status(world, "?lang=en", 503);
  EXPECT_EQ(skewed["code"], "SYSTEM_TIME_ERROR");
  EXPECT_EQ(skewed["data"]["ok"], false);
  EXPECT_EQ(skewed["data"]["verified"], true);
  EXPECT_EQ(skewed["data"]["status"], "skewed");
  EXPECT_NEAR(skewed["data"]["offsetSeconds"].get<int>(), 3600, 2);
  const std::string message = skewed["message"];
  EXPECT_EQ(skewed["data"]["message"], message);
  EXPECT_TRUE(message.starts_with("System time is off by 60 minutes compared to the server.")) << message;
  EXPECT_TRUE(message.ends_with(" make sure your timezone is set correctly for your country.")) << message;
  // The default language when none is asked for.
  const nlohmann::ordered_json vietnamese = status(world, "", 503);
  EXPECT_TRUE(vietnamese["message"].get<std::string>().starts_with("Thời gian hệ thống đang lệch 60 phút"));
}

TEST(AppRestart, PostRepliesThenRunsTheRebootCommandAndEnds) {
  UpdateWorld world;
  update::Seams seams = update::currentSeams();
  const fs::path ran = world.root() / "rebooted";
  // touch stands in for the reboot command, so the command having run shows as a file.
  seams.rebootCommand = {"touch", ran.string()};
  update::SetSeams(seams);

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const auto refused = testsupport::Request(world.port(), method, "/api/app/restart");
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.header("Allow"), "POST");
  }
  // The pause gives a wrongly scheduled reboot time to create the file before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(ran));

  const auto reply = testsupport::Request(world.port(), "POST", "/api/app/restart");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      R"({"code":"SUCCESS","data":{"message":"Hệ thống sẽ khởi động lại sau 5 giây. Vui lòng đợi..."},"message":null})"
      "\n");
  // The reply comes first; the command and the exit with code 0 follow after rebootDelay.
  EXPECT_TRUE(testsupport::Eventually([&] { return world.exits() == std::vector<int>{0}; }, 5s));
  EXPECT_TRUE(fs::exists(ran));
}

}  // namespace
