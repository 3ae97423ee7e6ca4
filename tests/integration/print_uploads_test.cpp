// The real binary's memory under many large print uploads at once: what the
// print bodies hold together is bounded, whatever number of clients send
// them, and given back once they are done.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/open_request.h"
#include "support/process_status.h"
#include "support/service_process.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ServiceProcess;

constexpr int64_t kMiB = 1024;  // in the KiB of /proc/<pid>/status

// One print request of the body, sent the way curl sends large bodies: the
// body only once the server has asked for it (Expect: 100-continue). The
// reply's status.
int uploadPrint(const std::string& body) {
  testsupport::OpenRequest request(ServiceProcess::kPort,
                                   "POST /api/printer/print HTTP/1.1\r\nHost: 127.0.0.1:1984\r\n"
                                   "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n");
  for (auto waited = 0ms; waited < 120s; waited += 100ms) {
    const testsupport::HttpResponse reply = request.ReadReply(100ms);
    if (reply.status != 0) return reply.status;
    if (request.received().starts_with("HTTP/1.1 100")) break;
  }
  if (!request.Send(body)) return 0;
  return request.ReadReply(120s).status;
}

TEST(PrintUploads, ManyLargeBodiesAtOnceKeepTheResidentMemoryBounded) {
  if (!testsupport::kResidentSizeTells) GTEST_SKIP() << "the resident size tells nothing under this build";
  ServiceProcess service;
  std::filesystem::create_directories(service.root() / "tmp");
  service.setEnv("TMPDIR", (service.root() / "tmp").string());
  ASSERT_TRUE(service.Start()) << service.console();
  const int64_t baseline = testsupport::ProcessStatusField(service.pid(), "VmRSS").value_or(0);
  ASSERT_GT(baseline, 0);

  // 30 MB of base64 each (22 MB decoded), for a printer that is not there:
  // the jobs fail in the worker without printing.
  const std::string body = R"({"printer":"nowhere","base64":")" + std::string(30'000'000, 'A') + R"("})";
  constexpr int kUploads = 32;
  std::vector<std::future<int>> uploads;
  for (int i = 0; i < kUploads; ++i) uploads.push_back(std::async(std::launch::async, uploadPrint, std::cref(body)));
  int taken = 0;
  for (auto& upload : uploads) {
    const int status = upload.get();
    EXPECT_TRUE(status == 200 || status == 503) << status;
    taken += status == 200 ? 1 : 0;
  }
  EXPECT_GE(taken, 1);

  // Each body taken is held whole with the text decoded from it for a
  // moment, a few of them at once: about 110 MB more at the peak here, where
  // taking every one of them at once took 1.9 to 2.5 GB. What is left after
  // them is what the allocator keeps for its threads (some 45 MB here).
  const int64_t peak = testsupport::ProcessStatusField(service.pid(), "VmHWM").value_or(0);
  EXPECT_LT(peak - baseline, 400 * kMiB) << "baseline " << baseline << " KiB, peak " << peak << " KiB";
  int64_t after = 0;
  const bool givenBack = testsupport::Eventually(
      [&] {
        after = testsupport::ProcessStatusField(service.pid(), "VmRSS").value_or(0);
        return after - baseline < 160 * kMiB;
      },
      30s, 200ms);
  EXPECT_TRUE(givenBack) << "baseline " << baseline << " KiB, after " << after << " KiB";
}

}  // namespace
