// Requests that a page of another web site makes (an image tag, a link, a
// form) carry Sec-Fetch-Site: cross-site; without an allowed Origin they
// reach no route.

#include <signal.h>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using testsupport::Request;
using testsupport::ServiceProcess;

TEST(CrossSite, RequestsFromOtherSitesNeedAnAllowedOrigin) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start()) << service.console();
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{"Sec-Fetch-Site: cross-site"}, 403},
      {{"Sec-Fetch-Site: Cross-Site"}, 403},
      {{"Sec-Fetch-Site: cross-site", "Origin: http://evil.test"}, 403},
      {{"Sec-Fetch-Site: cross-site", "Origin: http://localhost:1984"}, 200},
      {{"Sec-Fetch-Site: same-origin"}, 200},
      {{"Sec-Fetch-Site: same-site"}, 200},
      {{"Sec-Fetch-Site: none"}, 200},
      {{}, 200},
  };
  for (const auto& c : cases) {
    const std::string name = c.headers.empty() ? "no headers" : c.headers[0];
    auto reply = Request(ServiceProcess::kPort, "GET", "/ui/", c.headers);
    EXPECT_EQ(reply.status, c.status) << name;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "origin is not allowed\n") << name;
    }
  }
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

}  // namespace
