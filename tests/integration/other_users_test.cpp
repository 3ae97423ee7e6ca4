// The service has no login: on a shared machine every local user can reach
// 127.0.0.1:1984. The real binary serves its own user (and root) and closes
// the connections of any other user unread, naming that user in the log once.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ServiceProcess;

constexpr const char* kNobody = "65534";

// What a GET of /ui/ gets back, sent through bash's /dev/tcp by the given
// command prefix (empty: as ourselves).
std::string requestAs(const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"bash", "-c",
                           "exec 3<>/dev/tcp/127.0.0.1/1984 || exit 2; "
                           "printf 'GET /ui/ HTTP/1.1\\r\\nHost: 127.0.0.1:1984\\r\\nConnection: close\\r\\n\\r\\n' >&3; "
                           "cat <&3"});
  platform::ProcessOptions options;
  options.workDir = "/";
  auto ran = platform::Run(argv, 10s, options);
  return ran ? ran->out : "";
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(OtherUsers, OnlyTheServicesOwnUserIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  ServiceProcess service;
  ASSERT_TRUE(service.Start()) << service.console();

  EXPECT_TRUE(requestAs({}).starts_with("HTTP/1.1 200 OK\r\n"));
  const std::vector<std::string> asNobody = {"setpriv", std::string("--reuid=") + kNobody,
                                             std::string("--regid=") + kNobody, "--clear-groups"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(requestAs(asNobody), "") << i;
  EXPECT_TRUE(requestAs({}).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(testsupport::Request(ServiceProcess::kPort, "GET", "/ui/").status, 200);

  // One line for the refused user, however often it came.
  const std::string log = service.logFileText();
  EXPECT_EQ(occurrences(log, "refused a connection of another local user"), 1u) << log;
  EXPECT_NE(log.find(std::string("user=") + kNobody), std::string::npos) << log;
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

}  // namespace
