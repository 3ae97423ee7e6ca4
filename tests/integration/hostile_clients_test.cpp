// The real binary against what a hostile or careless local program sends, and
// its shutdown with clients still connected.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/server.h"
#include "net/websocket.h"
#include "support/held_connections.h"
#include "support/http_client.h"
#include "support/process_status.h"
#include "support/wait.h"
#include "support/service_process.h"
#include "ws/ws.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Request;
using testsupport::SendRaw;
using testsupport::ServiceProcess;
using ::testing::HasSubstr;

constexpr int kPort = ServiceProcess::kPort;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Room for a thousand connections on each side: the test's, and the
// service's, which inherits the limit.
void raiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(files.rlim_max, 8192);
  if (files.rlim_cur < wanted) {
    files.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    raiseOpenFileLimit();
    ASSERT_TRUE(service_.Start()) << service_.console();
  }
  // A plain request is answered while the hostile clients still hold on:
  // a server that only served it once it had cut off every one of them
  // would leave the station unusable for as long as the flood lasts.
  void expectServedWhileHeld(testsupport::HeldConnections& held) {
    EXPECT_EQ(Request(kPort, "GET", "/api/config/get", {}, "", 60s).status, 200);
    EXPECT_LT(held.Closed(), held.size()) << "served only after the whole flood was cut off";
  }
  void TearDown() override {
    if (service_.running()) service_.Stop(SIGKILL);
  }
  ServiceProcess service_;
};

TEST_F(HostileClients, OversizedOrAmbiguousHeadersAreRefusedAndTheServiceGoesOn) {
  const std::string head = "GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1:1984\r\n";
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {head + "X-A: " + std::string(70'000, 'a') + "\r\nConnection: close\r\n\r\n", 431},
      {head + "Host: attacker.example\r\nConnection: close\r\n\r\n", 400},
      {"POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:1984\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(SendRaw(kPort, c.request).status, c.status);
    EXPECT_EQ(Request(kPort, "GET", "/ui/").status, 200);
  }
  EXPECT_TRUE(service_.running());
}

// A streaming-server stand-in on its real port whose replies wait until the
// test lets them go.
class HeldStreamingServer {
 public:
  HeldStreamingServer()
      : server_("127.0.0.1:1986", [this](net::ResponseWriter& w, net::Request&) {
          reached_.set_value();
          (void)release_.wait_for(30s);
          w.Write("late");
        }) {
    thread_ = std::thread([this] { (void)server_.ListenAndServe(); });
    for (int i = 0; i < 200 && !testsupport::PortOpen(1986); ++i) std::this_thread::sleep_for(10ms);
  }
  ~HeldStreamingServer() {
    releaser_.set_value();
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 1s);
    thread_.join();
  }
  bool WaitReached() { return reached_.get_future().wait_for(5s) == std::future_status::ready; }

 private:
  std::promise<void> reached_;
  std::promise<void> releaser_;
  std::shared_future<void> release_ = releaser_.get_future().share();
  net::Server server_;
  std::thread thread_;
};

TEST_F(HostileClients, ShutdownSendsHubClientsAwayAndASecondSignalEndsTheWait) {
  HeldStreamingServer streaming;
  auto hub = net::DialWebSocket("127.0.0.1", "1984", "/ws");
  ASSERT_TRUE(hub) << hub.error().message();
  // A forwarded request in progress holds the shutdown up to its deadline...
  auto held = std::async(std::launch::async, [] { return Request(kPort, "GET", "/api/frame.jpeg?src=cam"); });
  ASSERT_TRUE(streaming.WaitReached());

  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(service_.pid(), SIGTERM), 0);
  // ...the hub's clients are told the service is going away...
  auto read = (*hub)->Read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "websocket: close 1001 (going away)");
  // ...and a second signal stops the wait at once.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service_.Stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  const std::string log = service_.logFileText();
  EXPECT_THAT(log, HasSubstr("ERR Lỗi khi đóng server error=\"context canceled\" mod=manager"));
  EXPECT_THAT(log, HasSubstr("INF Đã thoát an toàn mod=manager"));
}

TEST_F(HostileClients, AThousandHeldWebSocketsLeaveRoomForOtherRequests) {
  testsupport::HeldConnections sockets(kPort);
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:1984\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(sockets.Open(1024, upgrade), 1024u);
  const std::vector<int> statuses = sockets.Statuses(60s);
  const auto upgraded = std::count(statuses.begin(), statuses.end(), 101);
  const auto refused = std::count(statuses.begin(), statuses.end(), 503);
  // Taken-over connections have a cap of their own, below the connection cap.
  EXPECT_GT(upgraded, 0);
  EXPECT_LE(upgraded, 256);
  EXPECT_EQ(upgraded + refused, 1024);
  expectServedWhileHeld(sockets);
  // The refusals cost no log line each: the cap is reported once (and a
  // few upgrades that raced past the check are logged by the hub, at its
  // bounded rate).
  const std::string log = service_.logFileText();
  EXPECT_LE(occurrences(log, "connections taken over"), 1 + ws::kLogLinesPerInterval) << log.substr(0, 4000);
  // Right after the client lets a thousand connections go, others are served.
  sockets.Release();
  EXPECT_EQ(Request(kPort, "GET", "/api/config/get", {}, "", 60s).status, 200);
  EXPECT_TRUE(service_.running());
}

TEST_F(HostileClients, AHubClientsFloodOfMessagesWritesABoundedLog) {
  auto hub = net::DialWebSocket("127.0.0.1", "1984", "/ws");
  ASSERT_TRUE(hub) << hub.error().message();
  const size_t before = service_.logFileText().size();
  const std::string padding(1000, 'p');
  for (int i = 0; i < 20'000; ++i) {
    const std::string type = i % 2 == 0 ? "barcode/sub" : "nobody/listens/" + padding;
    const std::string message = nlohmann::json{{"type", type}, {"value", "/dev/made-up-" + padding}}.dump();
    ASSERT_TRUE((*hub)->Write(net::WebSocket::Kind::Text, message, 10s));
  }
  (*hub)->Close();
  EXPECT_EQ(Request(kPort, "GET", "/api/config/get", {}, "", 60s).status, 200);
  // Whatever the flood made the service write is in the file once it has
  // stopped.
  EXPECT_EQ(service_.Stop(SIGTERM), 0);
  const std::string log = service_.logFileText();
  EXPECT_LT(log.size() - before, 256u * 1024) << log.substr(before, 4000);
}

TEST_F(HostileClients, AThousandTrickledUploadsLeaveRoomForOtherRequests) {
  testsupport::HeldConnections uploads(kPort);
  const std::string head =
      "POST /api/record/upload HTTP/1.1\r\nHost: 127.0.0.1:1984\r\n"
      "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n\r\n-";
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_EQ(uploads.Open(1024, head), 1024u);
  expectServedWhileHeld(uploads);

  // One more byte each, five seconds on; others are still served...
  std::this_thread::sleep_until(opened + 5s);
  uploads.SendToAll("-");
  EXPECT_EQ(Request(kPort, "GET", "/api/config/get", {}, "", 60s).status, 200);
  // ...and so slow a body is cut off by the server.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (uploads.Closed() < uploads.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(uploads.Closed(), uploads.size());
  EXPECT_TRUE(service_.running());
}

TEST_F(HostileClients, FailedPrintJobsWithLargeContentLeaveTheMemoryFlatAndTheListingSmall) {
  const int64_t baseline = testsupport::ProcessStatusField(service_.pid(), "VmRSS").value_or(0);
  ASSERT_GT(baseline, 0);
  // Jobs for a printer that is not there fail in the worker.
  const std::string job = nlohmann::json{{"content", std::string(16 << 20, 'c')}, {"printer", "nope"}}.dump();
  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(Request(kPort, "POST", "/api/printer/print", {}, job, 60s).status, 200);
  std::string listing;
  const auto allFailed = [&] {
    listing = Request(kPort, "GET", "/api/printer/queue", {}, "", 60s).body;
    const auto jobs = nlohmann::json::parse(listing, nullptr, false).value("data", nlohmann::json()).value(
        "jobs", nlohmann::json::array());
    return jobs.size() == kJobs &&
           std::all_of(jobs.begin(), jobs.end(), [](const auto& j) { return j.value("status", "") == "error"; });
  };
  ASSERT_TRUE(testsupport::Eventually(allFailed, 400s)) << listing.substr(0, 2000);
  EXPECT_LT(listing.size(), 64u * 1024);
  if (testsupport::kResidentSizeTells) {
    // 320 MB of content went through; what is left comes back near the
    // baseline (the last requests' buffers may still be held by the
    // allocator), once the last failed job has let its content go.
    int64_t after = 0;
    const bool settled = testsupport::Eventually(
        [&] {
          after = testsupport::ProcessStatusField(service_.pid(), "VmRSS").value_or(0);
          return after - baseline < 128 * 1024;
        },
        60s);
    EXPECT_TRUE(settled) << "baseline " << baseline << " KiB, after " << after << " KiB";
  }
}

TEST_F(HostileClients, AnUnreadableStreamingServerReplyIsA502AndLogged) {
  net::Server streaming("127.0.0.1:1986", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("X-Huge", std::string(70'000, 'h'));
    w.Write("never relayed");
  });
  std::thread serving([&] { (void)streaming.ListenAndServe(); });
  for (int i = 0; i < 200 && !testsupport::PortOpen(1986); ++i) std::this_thread::sleep_for(10ms);
  const auto reply = Request(kPort, "GET", "/api/streams");
  (void)streaming.Shutdown(std::chrono::steady_clock::now() + 1s);
  serving.join();
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "");
  EXPECT_THAT(service_.logFileText(),
              HasSubstr("ERR http: proxy error: GET 127.0.0.1:1986: reply header too large mod=manager"));
}

}  // namespace
