// Requests that a page of another web site, or of another port of this
// machine, makes (an image tag, a link, a form) carry Sec-Fetch-Site
// cross-site or same-site; without an allowed Origin they reach no route,
// except the browser's own navigations to the sign-in's way back and to the
// web interface. Refusals are answered before any body is read.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Request;
using testsupport::ServiceProcess;

const std::vector<std::string> kNavigation = {"Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"};

std::vector<std::string> with(std::vector<std::string> headers, const std::vector<std::string>& more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

TEST(CrossSite, RequestsFromOtherPagesNeedAnAllowedOriginButNavigationsToTheInterfacePass) {
  ServiceProcess service;
  // A development server on another port of this machine, allowed by name.
  service.setEnv("KIVANDOR_ALLOWED_ORIGINS", "http://localhost:5184");
  ASSERT_TRUE(service.Start()) << service.console();
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/ui/", {"Sec-Fetch-Site: cross-site"}, 403},
      {"GET", "/ui/", {"Sec-Fetch-Site: Cross-Site"}, 403},
      {"GET", "/ui/", {"Sec-Fetch-Site: cross-site", "Origin: http://evil.test"}, 403},
      {"GET", "/ui/", {"Sec-Fetch-Site: cross-site", "Origin: http://localhost:1984"}, 200},
      {"GET", "/ui/", {"Sec-Fetch-Site: same-origin"}, 200},
      {"GET", "/ui/", {"Sec-Fetch-Site: none"}, 200},
      {"GET", "/ui/", {}, 200},
      // A page on another port of this machine is of the same site.
      {"GET", "/ui/", {"Sec-Fetch-Site: same-site"}, 403},
      {"GET", "/api/config/get", {"Sec-Fetch-Site: same-site"}, 403},
      {"GET", "/ui/", {"Sec-Fetch-Site: same-site", "Origin: http://localhost:5184"}, 200},
      // The browser's own navigations to the interface and the sign-in's way back.
      {"GET", "/ui/?embedded=1", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: iframe"}, 200},
      {"GET", "/ui/", with({"Sec-Fetch-Site: same-site"}, kNavigation), 200},
      {"GET", "/ui", with({"Sec-Fetch-Site: cross-site"}, kNavigation), 308},
      {"GET", "/auth/callback?code=c&state=s", with({"Sec-Fetch-Site: cross-site"}, kNavigation), 400},
      // Nothing else: not other paths, other methods, or other destinations.
      {"GET", "/api/config/get", with({"Sec-Fetch-Site: cross-site"}, kNavigation), 403},
      {"POST", "/ui/", with({"Sec-Fetch-Site: cross-site"}, kNavigation), 403},
      {"GET", "/ui/", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: image"}, 403},
      {"GET", "/ui/", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: image"}, 403},
  };
  for (const auto& c : cases) {
    std::string name = c.method + " " + c.target;
    for (const auto& header : c.headers) name += " | " + header;
    auto reply = Request(ServiceProcess::kPort, c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << name;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "origin is not allowed\n") << name;
    }
  }
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

TEST(CrossSite, RefusalsAreAnsweredBeforeTheBodyIsSent) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start()) << service.console();
  struct Case {
    std::string headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:1984\r\nOrigin: http://evil.test\r\n", "origin is not allowed\n"},
      {"Host: 127.0.0.1:1984\r\nSec-Fetch-Site: cross-site\r\n", "origin is not allowed\n"},
      {"Host: attacker.test:1984\r\n", "host is not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    // The body is announced and never sent.
    const auto start = std::chrono::steady_clock::now();
    const auto reply = testsupport::SendRaw(
        ServiceProcess::kPort,
        "POST /api/camera/save HTTP/1.1\r\n" + c.headers + "Content-Length: 1000000\r\nContent-Type: application/json\r\n\r\n",
        5s);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

}  // namespace
