// The device session of the real binary against the cloud stand-in program:
// pairing through the browser callback, restore after a restart, logout.

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/cloud_oauth.h"
#include "fakes/cloud_process.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/credentials.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using fakes::OAuthService;
using testsupport::ServiceProcess;

std::string queryValue(const std::string& url, const std::string& key) {
  const size_t question = url.find('?');
  for (const auto& [k, v] : net::ParseQuery(question == std::string::npos ? "" : url.substr(question + 1))) {
    if (k == key) return v;
  }
  return "";
}

// Sends no headers and no body to the service's fixed port with a 30s limit, and parses without
// exceptions, so a body that is not JSON gives a discarded value instead of throwing.
nlohmann::json call(const std::string& method, const std::string& target) {
  const auto reply = testsupport::Request(ServiceProcess::kPort, method, target, {}, "", 30s);
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// Falls back to "?" when data.status is absent, so a malformed reply fails the comparison instead
// of matching a real status.
std::string status() { return call("GET", "/api/auth/status")["data"].value("status", "?"); }

// Polls every 50ms for up to 15s and returns on the first match; it is used only after a restart,
// where the status is polled rather than read once.
bool waitForStatus(const std::string& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (status() == wanted) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Reads the credential file in the service's data directory under a fixed prefix joined with the
// device id; "" when nothing is stored, which is how the logout step checks removal.
std::string storedToken(const ServiceProcess& service, const std::string& deviceId) {
  auto credential =
      platform::ReadCredential((service.dataDir() / "credentials").string(), "Kivandor Recorder:" + deviceId);
  return credential ? credential->secret : "";
}

TEST(AuthRestart, PairedSessionIsRestoredAfterARestartUntilLogout) {
  testsupport::TempDir temp;
  fakes::CloudProcess cloud((temp / "tls").string());
  testsupport::ScopedEnv trustCloud("KIVANDOR_CA_FILE", cloud.caFile());
  ServiceProcess service;
  for (const auto& [name, value] : cloud.Environment()) service.setEnv(name, value);

  // First start: nothing stored, nothing to restore, nothing logged by auth.
  ASSERT_TRUE(service.Start()) << service.console();
  EXPECT_EQ(status(), "anonymous");

  // The operator pairs: the connect page sends the browser back to the
  // station's callback, a navigation that comes from the cloud's site.
  const std::string connect = call("POST", "/api/auth/pairing/start")["data"].value("authorizationUrl", "");
  const std::string deviceId = queryValue(connect, "device_id");
  net::ClientRequest open;
  open.url = connect;
  // Redirects are not followed, so the connect page's Location header can be read; it carries the
  // code and state that the callback needs.
  open.followRedirects = false;
  auto signedIn = net::Do(open);
  ASSERT_TRUE(signedIn) << signedIn.error().message();
  const std::string back = signedIn->headers.Get("Location");
  // The callback carries the headers of a user's top-level cross-site navigation, the only shape
  // of cross-site request that this route accepts without an allowed Origin.
  const auto page = testsupport::Request(ServiceProcess::kPort, "GET",
                                         "/auth/callback?" + net::EncodeQuery({{"code", queryValue(back, "code")},
                                                                               {"state", queryValue(back, "state")}}),
                                         {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate",
                                          "Sec-Fetch-Dest: document", "Sec-Fetch-User: ?1"});
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(status(), "authenticated");
  const std::string paired = storedToken(service, deviceId);
  ASSERT_FALSE(paired.empty());
  EXPECT_EQ(service.Stop(SIGTERM), 0);

  // Second start: the stored token restores the session.
  ASSERT_TRUE(service.Start()) << service.console();
  ASSERT_TRUE(waitForStatus("authenticated")) << service.logFileText();
  // The body is compared as exact text, so key order and spacing matter: deviceId first, then the
  // refresh token stored at pairing.
  const auto refreshes = cloud.Requests(OAuthService::kRefreshPath);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["body"], R"({"deviceId":")" + deviceId + R"(","refreshToken":")" + paired + "\"}");
  // The cloud's active list holds only this re-read token, so after the refresh the token stored
  // at pairing is no longer active.
  const std::string restored = storedToken(service, deviceId);
  const auto tokens = cloud.Control("GET", "/_fake/oauth/tokens");
  EXPECT_EQ(tokens["active"], nlohmann::json::array({restored}));
  EXPECT_EQ(call("GET", "/api/auth/session")["data"]["email"], "packer@example.com");

  // Logout revokes what is stored and removes it.
  EXPECT_EQ(call("POST", "/api/auth/logout")["data"]["message"], "Logged out");
  const auto revokes = cloud.Requests(OAuthService::kRevokePath);
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0]["body"], R"({"deviceId":")" + deviceId + R"(","refreshToken":")" + restored + "\"}");
  EXPECT_EQ(storedToken(service, deviceId), "");
  EXPECT_EQ(cloud.Control("GET", "/_fake/oauth/tokens")["active"], nlohmann::json::array());
  EXPECT_EQ(service.Stop(SIGTERM), 0);

  // Third start: signed out stays signed out.
  ASSERT_TRUE(service.Start()) << service.console();
  EXPECT_EQ(status(), "anonymous");
  EXPECT_EQ(service.Stop(SIGTERM), 0);
  // The count stays at one, so the third start, with nothing stored, sent no refresh.
  EXPECT_EQ(cloud.Requests(OAuthService::kRefreshPath).size(), 1u);

  // File log and console are searched together: both expected lines appear, no line tagged
  // "[auth]" appears, and neither token's text appears anywhere.
  const std::string logged = service.logFileText() + service.console();
  EXPECT_NE(logged.find("Auth module initialized (device pairing)"), std::string::npos);
  EXPECT_NE(logged.find("User logged out"), std::string::npos);
  EXPECT_EQ(logged.find("[auth]"), std::string::npos) << logged;
  for (const std::string& token : {paired, restored}) EXPECT_EQ(logged.find(token), std::string::npos);
}

}  // namespace
