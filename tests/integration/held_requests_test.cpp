// The real binary against requests a local program holds open by the
// hundred: refusals that go out without waiting for the body, stream checks
// that share a bounded set of workers, fairly, and stream checks whose host
// names a name server never answers. What they hold is read off the
// service's thread count.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/rtsp_source.h"
#include "net/socket.h"
#include "support/full_listener.h"
#include "support/held_connections.h"
#include "support/http_client.h"
#include "support/open_request.h"
#include "support/process_status.h"
#include "support/service_process.h"
#include "support/silent_name_server.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::OpenRequest;
using testsupport::Request;
using testsupport::ServiceProcess;

constexpr int kPort = ServiceProcess::kPort;

class HeldRequests : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Start()) << service_.console(); }
  void TearDown() override {
    if (service_.running()) service_.Stop(SIGKILL);
  }

  size_t threads() const {
    return static_cast<size_t>(testsupport::ProcessStatusField(service_.pid(), "Threads").value_or(0));
  }
  // The thread count once it has stopped moving: what was on its way (a
  // connection's lingering close, a task ending) has landed.
  size_t settledThreads() const {
    return testsupport::SettledCount([this] { return threads(); }, 1500ms, 60s);
  }

  ServiceProcess service_;
};

std::string intercomHead(const std::string& device, const std::string& extraHeaders = "") {
  return "POST /api/sound/intercom?device=" + device +
         " HTTP/1.1\r\nHost: 127.0.0.1:1984\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n" +
         extraHeaders + "\r\n";
}

std::string checkRequest(const std::string& sources) {
  return "GET /api/stream/check?src=" + sources + " HTTP/1.1\r\nHost: 127.0.0.1:1984\r\nConnection: close\r\n\r\n";
}

std::string messageOf(const testsupport::HttpResponse& reply) {
  const auto json = nlohmann::json::parse(reply.body, nullptr, false);
  return json.is_object() && json["message"].is_string() ? json["message"].get<std::string>() : reply.body;
}

// An intercom whose handler runs and waits for the audio ("100 Continue"
// came): its device is taken.
std::unique_ptr<OpenRequest> holdDevice(const std::string& device) {
  auto request = std::make_unique<OpenRequest>(kPort, intercomHead(device, "Expect: 100-continue\r\n"));
  const bool asked = testsupport::Eventually(
      [&] {
        (void)request->ReadReply(50ms);
        return request->received().starts_with("HTTP/1.1 100 Continue\r\n");
      },
      20s);
  return asked ? std::move(request) : nullptr;
}

TEST_F(HeldRequests, IntercomRefusalsGoOutAtOnceWhileTheBodyIsHeldAndHoldNoThread) {
  // Every intercom the service allows at once, each waiting for its audio.
  std::vector<std::unique_ptr<OpenRequest>> holders;
  for (int i = 0; i < 16; ++i) {
    holders.push_back(holdDevice("desk-" + std::to_string(i)));
    ASSERT_NE(holders.back(), nullptr) << i;
  }
  const size_t baseline = settledThreads();

  struct Case {
    std::string device;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"desk-0", 409, "Thiết bị đang phát một intercom khác: desk-0"},
      {"spare", 503, "Đang có quá nhiều intercom cùng lúc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    // A live intercom: its audio keeps coming, and its end is nowhere near.
    OpenRequest refused(kPort, intercomHead(c.device));
    ASSERT_TRUE(refused.SendChunk("RIFF and the first words"));
    const testsupport::HttpResponse reply = refused.ReadReply(20s);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(messageOf(reply), c.message);
    EXPECT_EQ(reply.header("Connection"), "close");
    // Told, and no longer listened to: the service closes its side.
    EXPECT_TRUE(testsupport::Eventually([&] { return !refused.SendChunk("more words"); }, 20s));
  }

  // Three hundred more refusals whose clients never end their bodies.
  testsupport::HeldConnections held(kPort);
  ASSERT_EQ(held.Open(300, intercomHead("desk-0") + "4\r\nRIFF\r\n"), 300u);
  const std::vector<int> statuses = held.Statuses(60s);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 300);
  const size_t after = settledThreads();
  EXPECT_LE(after, baseline + 8) << "baseline " << baseline;
  EXPECT_EQ(Request(kPort, "GET", "/api/config/get", {}, "", 60s).status, 200);
}

// `count` cameras at one address, as a comma-separated list.
std::string cameraSources(int port, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    list += (i == 0 ? "" : ",") + std::string("rtsp://127.0.0.1:") + std::to_string(port) + "/cam" + std::to_string(i);
  }
  return list;
}

// A camera address that takes every connection and never says a word: the
// kernel completes each handshake in the listen queue, and nothing ever
// reads or answers.
class DeadCamera {
 public:
  DeadCamera() {
    auto listener = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().message());
    if (listener) socket_ = std::move(*listener);
  }
  std::string sources(int count) const { return cameraSources(socket_.LocalPort(), count); }

 private:
  net::Socket socket_;
};

TEST_F(HeldRequests, AFloodOfStreamChecksHoldsBoundedThreadsAndOtherRequestsAreServed) {
  // The checks of all requests share this many workers.
  constexpr size_t kCheckWorkers = 32;
  constexpr size_t kRequests = 120;
  DeadCamera camera;
  const size_t baseline = settledThreads();
  std::atomic<size_t> peak{0};
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), threads());
      std::this_thread::sleep_for(5ms);
    }
  });

  // Each request asks for 32 checks and waits for its reply; a refused one
  // is closed, so that only the checks' threads are left to count.
  const std::string request = checkRequest(camera.sources(32));
  std::vector<std::unique_ptr<OpenRequest>> checks;
  for (size_t i = 0; i < kRequests; ++i) checks.push_back(std::make_unique<OpenRequest>(kPort, request));
  std::vector<testsupport::HttpResponse> replies(kRequests);
  const auto answered = [&] {
    size_t count = 0;
    for (size_t i = 0; i < kRequests; ++i) {
      if (replies[i].status == 0) replies[i] = checks[i]->ReadReply(2ms);
      count += replies[i].status != 0;
    }
    return count;
  };
  // The requests beyond what may wait are refused at once; the others wait
  // for their checks, which take seconds each against a camera that never
  // answers.
  const size_t refused = testsupport::SettledCount(answered, 3s, 120s);
  const size_t waiting = kRequests - refused;
  EXPECT_GE(refused, kRequests / 2);
  EXPECT_GE(waiting, 1u);
  for (const auto& reply : replies) {
    if (reply.status == 0) continue;
    EXPECT_EQ(reply.status, 503);
    EXPECT_TRUE(messageOf(reply).starts_with("too many stream checks at once")) << reply.body;
  }
  // The waiting requests hold their connections and client watches, the
  // checks no more than their workers.
  const size_t during = settledThreads();
  EXPECT_LE(during, baseline + kCheckWorkers + 2 * waiting + 8) << "baseline " << baseline;
  // A plain request is served meanwhile.
  EXPECT_EQ(Request(kPort, "GET", "/api/config/get", {}, "", 60s).status, 200);
  EXPECT_GT(kRequests - answered(), 0u) << "served only after every check had ended";
  flooding = false;
  sampler.join();
  // Each request held at most its connection and its watch while it lasted.
  EXPECT_LE(peak.load(), baseline + kCheckWorkers + 2 * kRequests + 16) << "baseline " << baseline;

  // Once their clients have gone, the checks end and their workers with them.
  checks.clear();
  EXPECT_LE(settledThreads(), baseline + 4) << "baseline " << baseline;
}

TEST_F(HeldRequests, ALiveCameraIsCheckedWhileAnotherCallersDeadCamerasAreStillBeingDialled) {
  testsupport::FullListener dead;
  ASSERT_TRUE(dead.full());
  fakes::RtspSource live;
  ASSERT_TRUE(live.ok()) << live.error();

  // Another caller: four requests of 32 cameras whose connects hang, each
  // source answered only when its dial times out (10 s).
  std::vector<std::unique_ptr<OpenRequest>> hanging;
  for (int i = 0; i < 4; ++i) {
    hanging.push_back(std::make_unique<OpenRequest>(kPort, checkRequest(cameraSources(dead.port(), 32))));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return dead.HangingConnects() >= 32; }, 30s)) << dead.HangingConnects();

  const auto check = Request(kPort, "GET", "/api/stream/check?src=" + live.url("/main"), {}, "", 120s);
  // Answered before any of the dead cameras' dials has timed out: the check
  // waited behind none of them.
  std::vector<testsupport::HttpResponse> replies(hanging.size());
  for (size_t i = 0; i < hanging.size(); ++i) {
    replies[i] = hanging[i]->ReadReply(100ms);
    EXPECT_EQ(replies[i].status, 0) << "request " << i << " of dead cameras was answered first";
  }
  ASSERT_EQ(check.status, 200) << check.body;
  const auto result = nlohmann::json::parse(check.body)["data"];
  ASSERT_EQ(result.size(), 1u) << check.body;
  EXPECT_EQ(result[0]["status"], "online") << check.body;

  // The dead cameras' checks end as they always did.
  const std::string timeout = "dial tcp 127.0.0.1:" + std::to_string(dead.port()) + ": i/o timeout";
  for (size_t i = 0; i < hanging.size(); ++i) {
    const testsupport::HttpResponse reply = replies[i].status != 0 ? replies[i] : hanging[i]->ReadReply(120s);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto results = nlohmann::json::parse(reply.body)["data"];
    ASSERT_EQ(results.size(), 32u) << reply.body;
    for (const auto& source : results) {
      EXPECT_EQ(source["message"], "unreachable: port is closed or IP is down") << source.dump();
      EXPECT_EQ(source["messageError"], timeout) << source.dump();
    }
  }
}

// The service asks a name server that never answers; its hosts file names
// one camera.
class HeldLookups : public HeldRequests {
 protected:
  // Made before SetUp starts the service, which so sees it.
  testsupport::SilentNameServer names_{"127.0.0.1 desk-camera\n"};
};

// `count` cameras whose host names are never answered, each its own.
std::vector<std::string> unansweredHosts(const std::string& caller, int count) {
  std::vector<std::string> hosts;
  for (int i = 0; i < count; ++i) hosts.push_back("nosuch-" + caller + "-" + std::to_string(i) + ".invalid");
  return hosts;
}

std::string sourcesAt(const std::vector<std::string>& hosts) {
  std::string list;
  for (const std::string& host : hosts) list += (list.empty() ? "" : ",") + ("rtsp://" + host + "/x");
  return list;
}

// Every source of the reply ended as unreachable when its request's ten
// seconds ran out in the lookup of its host.
void expectLookupsTimedOut(const testsupport::HttpResponse& reply, const std::vector<std::string>& hosts) {
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto results = nlohmann::json::parse(reply.body)["data"];
  ASSERT_EQ(results.size(), hosts.size()) << reply.body;
  for (const std::string& host : hosts) {
    const auto result = std::find_if(results.begin(), results.end(),
                                     [&](const auto& r) { return r["src"] == "rtsp://" + host + "/x"; });
    ASSERT_NE(result, results.end()) << host;
    EXPECT_EQ((*result)["status"], "offline") << result->dump();
    EXPECT_EQ((*result)["message"], "unreachable: port is closed or IP is down") << result->dump();
    EXPECT_EQ((*result)["messageError"], "dial tcp: lookup " + host + ": i/o timeout") << result->dump();
    EXPECT_EQ((*result)["details"], (*result)["messageError"]) << result->dump();
  }
}

TEST_F(HeldLookups, ARequestsHostNamesAreAllLookedUpAtOnceAndEndWithinItsTenSeconds) {
  ASSERT_TRUE(names_.ok()) << names_.why();
  const std::vector<std::string> hosts = unansweredHosts("a", 32);
  OpenRequest check(kPort, checkRequest(sourcesAt(hosts)));
  // Every name is asked for long before the first lookup could have ended
  // (a minute): none waits for another's.
  ASSERT_TRUE(testsupport::Eventually([&] { return names_.NamesAsked().size() >= hosts.size(); }, 30s))
      << names_.NamesAsked().size();
  for (const std::string& host : hosts) EXPECT_EQ(names_.NamesAsked().count(host), 1u) << host;
  // The lookups end at the request's ten seconds, not the name server's.
  expectLookupsTimedOut(check.ReadReply(60s), hosts);
}

TEST_F(HeldLookups, ALiveCameraByAddressOrHostsFileNameIsCheckedWhileAnotherCallersLookupsHang) {
  ASSERT_TRUE(names_.ok()) << names_.why();
  fakes::RtspSource live;
  ASSERT_TRUE(live.ok()) << live.error();

  // Another caller: four requests of 32 cameras whose names are never
  // answered.
  std::vector<std::vector<std::string>> hosts;
  std::vector<std::unique_ptr<OpenRequest>> hanging;
  for (int i = 0; i < 4; ++i) {
    hosts.push_back(unansweredHosts(std::to_string(i), 32));
    hanging.push_back(std::make_unique<OpenRequest>(kPort, checkRequest(sourcesAt(hosts.back()))));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return names_.NamesAsked().size() >= 16; }, 30s))
      << names_.NamesAsked().size();

  const std::string byAddress = live.url("/main");
  const std::string byName = "rtsp://desk-camera:" + std::to_string(live.port()) + "/main";
  const auto check = Request(kPort, "GET", "/api/stream/check?src=" + byAddress + "," + byName, {}, "", 30s);
  // Answered before any of the other caller's lookups has run out: the
  // check waited behind none of them.
  std::vector<testsupport::HttpResponse> replies(hanging.size());
  for (size_t i = 0; i < hanging.size(); ++i) {
    replies[i] = hanging[i]->ReadReply(100ms);
    EXPECT_EQ(replies[i].status, 0) << "request " << i << " of unanswered names was answered first";
  }
  ASSERT_EQ(check.status, 200) << check.body;
  const auto results = nlohmann::json::parse(check.body)["data"];
  ASSERT_EQ(results.size(), 2u) << check.body;
  for (const auto& result : results) EXPECT_EQ(result["status"], "online") << check.body;

  // Every name of the other caller went out at once, and each source ended
  // at its request's ten seconds.
  EXPECT_GE(names_.NamesAsked().size(), 4u * 32);
  for (size_t i = 0; i < hanging.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    expectLookupsTimedOut(replies[i].status != 0 ? replies[i] : hanging[i]->ReadReply(60s), hosts[i]);
  }
}

}  // namespace
