#pragma once

// What every auth test runs against: the real routes on a loopback server,
// a data folder with its database, the cloud stand-in over HTTPS with a test
// CA, a clock the tests move, and the hooks recording what they are given.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "fakes/cloud.h"
#include "support/http_client.h"

namespace authtest {

struct Reply {
  int status = 0;
  nlohmann::json json;  // the body as JSON (discarded when it is not)
  testsupport::HttpResponse raw;
};

// A pairing started through the route, with the members of its connect
// address.
struct StartedPairing {
  std::string authorizationUrl;
  std::string state;
  std::string challenge;
  std::string deviceId;
  std::string redirectUri;
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fakes::FakeCloud& cloud();
  int port();

  Reply call(const std::string& method, const std::string& target, const std::string& body = "");
  Reply post(const std::string& target, const std::string& body = "") { return call("POST", target, body); }
  Reply get(const std::string& target) { return call("GET", target); }
  std::string status() { return get("/api/auth/status").json["data"]["status"]; }

  // The test clock: it stands still until moved.
  base::Time now();
  void advance(std::chrono::nanoseconds by);

  StartedPairing startPairing();
  // The connect page as the browser would open it: the code and state that
  // the cloud sends back to the redirect address.
  std::pair<std::string, std::string> authorize(const std::string& authorizationUrl);
  // A whole pairing through /api/auth/pairing/complete; returns the time it
  // happened (the session's tokens expire "expiresIn" seconds later).
  base::Time pair();

  std::string deviceId();
  std::string credentialFolder();
  std::string storedRefreshToken();  // "" when no credential is stored

  // What the hooks were given so far.
  std::vector<nlohmann::json> logins();
  bool waitForLogins(size_t count);
  int logouts();
};

}  // namespace authtest
