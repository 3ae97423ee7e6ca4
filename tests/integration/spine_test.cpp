// The service as a user meets it: the real binary on 127.0.0.1:1984.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "net/server.h"
#include "net/websocket.h"
#include "support/http_client.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Request;
using testsupport::ServiceProcess;
using ::testing::HasSubstr;

constexpr int kPort = ServiceProcess::kPort;

// A stand-in streaming server on 127.0.0.1:1986 that echoes what it got, and
// echoes WebSocket messages on /api/ws.
class FakeStreamingServer {
 public:
  // The handler answers in two ways. On /api/ws it upgrades and writes each message back prefixed
  // with "echo:", until a read fails or a write misses its 5 s limit. Any other request gets the
  // plain-text body "METHOD target body" and two marker headers. One marker is an
  // Access-Control-Allow-Origin of "*", which the forwarding test expects to see replaced.
  FakeStreamingServer()
      : server_("127.0.0.1:1986", [](net::ResponseWriter& w, net::Request& r) {
          if (r.path == "/api/ws") {
            auto ws = net::UpgradeWebSocket(w, r);
            if (!ws) return;
            while (auto message = (*ws)->Read()) {
              if (!(*ws)->Write(message->kind, "echo:" + message->data, 5s)) break;
            }
            return;
          }
          w.Header().Set("Access-Control-Allow-Origin", "*");
          w.Header().Set("X-Upstream", "yes");
          w.Header().Set("Content-Type", "text/plain");
          w.Write(r.method + " " + r.target + " " + r.body());
        }) {
    // ListenAndServe blocks, so it runs on its own thread. The constructor then polls up to 200
    // times, 10 ms apart (about 2 s), for port 1986 to open.
    thread_ = std::thread([this] { (void)server_.ListenAndServe(); });
    for (int i = 0; i < 200 && !testsupport::PortOpen(1986); ++i) std::this_thread::sleep_for(10ms);
  }
  // Shutdown gets a deadline one second ahead. The join follows because the serving thread ends
  // only when ListenAndServe returns.
  ~FakeStreamingServer() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 1s);
    thread_.join();
  }

 private:
  net::Server server_;
  std::thread thread_;
};

class Service : public ::testing::Test {
 protected:
  void start() { ASSERT_TRUE(service_.Start()) << service_.console(); }
  // Any binary a test left running is killed with SIGKILL and its exit code ignored, so the next
  // test finds port 1984 free.
  void TearDown() override {
    if (service_.running()) service_.Stop(SIGKILL);
  }
  ServiceProcess service_;
};

TEST_F(Service, OriginCheckAndCorsHeaders) {
  // The allowed origins carry spaces around their commas, and the watermark origin ends in a
  // slash. The cases below expect both to match, so entries are trimmed and the trailing slash
  // does not count.
  service_.setEnv("KIVANDOR_ALLOWED_ORIGINS", " http://extra.test:8080 ,  http://other.test ");
  service_.setEnv("KIVANDOR_WATERMARK_ORIGIN", "https://wm.example.test/");
  start();
  struct Case {
    std::string origin;
    bool allowed;
  };
  // Matching is exact. The same origin is refused with a trailing slash, an upper-case scheme or
  // upper-case host letters, as is a longer host that begins with an allowed one. Both
  // browser-extension schemes are allowed whatever id follows.
  const Case cases[] = {
      {"http://localhost:1984", true},
      {"http://127.0.0.1:1984", true},
      {"http://localhost:1984/", false},
      {"HTTP://localhost:1984", false},
      {"chrome-extension://abcdefghijklmnop", true},
      {"moz-extension://1234", true},
      {"http://evil.test", false},
      {"http://extra.test:8080", true},
      {"http://other.test", true},
      {"http://OTHER.test", false},
      // The origin of the watermark pages (whose page reads a job's file).
      {"https://wm.example.test", true},
      {"https://wm.example.test.evil", false},
  };
  for (const auto& c : cases) {
    // An allowed origin is echoed back with Vary: Origin. A refused one gets 403, a plain-text
    // body and nosniff.
    auto reply = Request(kPort, "GET", "/ui/", {"Origin: " + c.origin});
    if (c.allowed) {
      EXPECT_EQ(reply.status, 200) << c.origin;
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(reply.header("Vary"), "Origin");
    } else {
      EXPECT_EQ(reply.status, 403) << c.origin;
      EXPECT_EQ(reply.body, "origin is not allowed\n");
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    }
  }

  // Without an Origin header the request passes and carries neither Access-Control-Allow-Origin
  // nor Vary, yet the fixed method, header and expose lists are still sent.
  auto plain = Request(kPort, "GET", "/ui/");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headerCount("Access-Control-Allow-Origin"), 0u);
  EXPECT_EQ(plain.headerCount("Vary"), 0u);
  EXPECT_EQ(plain.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS, PATCH");
  EXPECT_EQ(plain.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With");
  EXPECT_EQ(plain.header("Access-Control-Expose-Headers"), "X-Thumbnail-Source, X-Camera-Type, X-Camera-Ip");
  EXPECT_THAT(plain.body, HasSubstr("<title>Kivandor Recorder</title>"));

  // A preflight on any /api path is answered by the origin check itself: 200 with an empty body,
  // or 403 for a refused origin.
  auto preflight = Request(kPort, "OPTIONS", "/api/anything", {"Origin: http://extra.test:8080"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://extra.test:8080");
  auto refusedPreflight = Request(kPort, "OPTIONS", "/api/anything", {"Origin: http://evil.test"});
  EXPECT_EQ(refusedPreflight.status, 403);
}

// The web interface's development servers listen on ports any local user
// can take: their origins are allowed only when asked for.
TEST_F(Service, DevelopmentOriginsAreAllowedOnlyWhenAskedFor) {
#ifdef KIVANDOR_DEV_ORIGINS
  // The default case expects 200 only in builds made with KIVANDOR_DEV_ORIGINS defined.
  constexpr bool kBuildAllowsThem = true;
#else
  constexpr bool kBuildAllowsThem = false;
#endif
  const std::vector<std::string> development = {"http://localhost:3000", "http://localhost:5184",
                                                "http://127.0.0.1:5184", "http://app.kivandor.localhost:3000"};
  struct Case {
    std::string rule;
    std::string allowedOrigins;  // KIVANDOR_ALLOWED_ORIGINS
    bool allowed;
  };
  // Each case restarts the binary with its own KIVANDOR_ALLOWED_ORIGINS. The second case names all
  // four development origins, joined by commas.
  const Case cases[] = {
      {"by default", "", kBuildAllowsThem},
      {"named by KIVANDOR_ALLOWED_ORIGINS", base::Join(development, ","), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    service_.setEnv("KIVANDOR_ALLOWED_ORIGINS", c.allowedOrigins);
    start();
    for (const std::string& origin : development) {
      EXPECT_EQ(Request(kPort, "GET", "/api/config/get", {"Origin: " + origin}).status, c.allowed ? 200 : 403)
          << origin;
      EXPECT_EQ(Request(kPort, "OPTIONS", "/api/config/get", {"Origin: " + origin}).status, c.allowed ? 200 : 403)
          << origin;
    }
    // Each case ends with a stop, so the next case can start the binary on the same port.
    EXPECT_EQ(service_.Stop(SIGTERM), 0);
  }
}

TEST_F(Service, RefusesForeignHostNames) {
  start();
  EXPECT_EQ(Request(kPort, "GET", "/ui/", {"Host: localhost:1984"}).status, 200);
  auto rebound = Request(kPort, "GET", "/ui/", {"Host: attacker.example:1984"});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(Request(kPort, "GET", "/ui/", {"Host: 127.0.0.1"}).status, 403);
}

TEST_F(Service, UiRedirectsAndStreamingServerAbsent) {
  start();
  // "/ui" redirects with 308 to "/ui/", keeping any query, e.g. "/ui?tab=2" becomes "/ui/?tab=2",
  // with an HTML anchor body.
  auto withQuery = Request(kPort, "GET", "/ui?tab=2");
  EXPECT_EQ(withQuery.status, 308);
  EXPECT_EQ(withQuery.header("Location"), "/ui/?tab=2");
  EXPECT_EQ(withQuery.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(withQuery.body, "<a href=\"/ui/?tab=2\">Permanent Redirect</a>.\n\n");
  auto bare = Request(kPort, "GET", "/ui");
  EXPECT_EQ(bare.status, 308);
  EXPECT_EQ(bare.header("Location"), "/ui/");

  // Nothing listens on 1986 here, so a forwarded plain request gets 502 with an empty body. A full
  // version-13 upgrade to /api/ws gets 503 with its fixed text.
  auto proxied = Request(kPort, "GET", "/api/streams?src=x");
  EXPECT_EQ(proxied.status, 502);
  EXPECT_EQ(proxied.body, "");

  auto upgrade = Request(kPort, "GET", "/api/ws",
                         {"Upgrade: WebSocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  EXPECT_EQ(upgrade.status, 503);
  EXPECT_EQ(upgrade.body, "Could not connect to worker\n");
}

TEST_F(Service, HubIsServedHereNeverForwarded) {
  start();
  // No streaming server runs: a forwarded upgrade would fail with 503.
  auto hub = net::DialWebSocket("127.0.0.1", "1984", "/ws");
  ASSERT_TRUE(hub) << hub.error().message();
  (*hub)->Close();
}

TEST_F(Service, ForwardsPlainRequestsAndWebSocketsToTheStreamingServer) {
  // The fake is built before start, and its constructor waits until port 1986 is open.
  FakeStreamingServer upstream;
  start();
  // The echoed body shows the method, the percent-encoded query and the request body reached
  // upstream unchanged.
  auto reply = Request(kPort, "POST", "/api/streams?name=cam_1&src=rtsp%3A%2F%2Fx", {"Origin: http://localhost:1984"}, "hello");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "POST /api/streams?name=cam_1&src=rtsp%3A%2F%2Fx hello");
  EXPECT_EQ(reply.header("X-Upstream"), "yes");
  // The origin check's value replaces the upstream's, never doubles it.
  EXPECT_EQ(reply.headerCount("Access-Control-Allow-Origin"), 1u);
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "http://localhost:1984");

  // The tunnel is checked end to end: the text sent comes back with the fake's "echo:" prefix.
  auto ws = net::DialWebSocket("127.0.0.1", "1984", "/api/ws");
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->Write(net::WebSocket::Kind::Text, "ping", 5s));
  auto echoed = (*ws)->Read();
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->data, "echo:ping");

  // An open tunnel does not hold the shutdown up.
  const auto before = std::chrono::steady_clock::now();
  // SIGTERM arrives while the tunnel is still open. The stop must return 0 in under 4 s, and the
  // client side is closed only afterwards.
  EXPECT_EQ(service_.Stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  (*ws)->Close();
}

// The start and exit lines of the log, in their order.
void expectStartAndExitLines(const std::string& log) {
  // The server task logs its line concurrently with the tray's.
  EXPECT_THAT(log, HasSubstr("INF Cổng chính 1984 đã sẵn sàng mod=manager port=1984"));
  // Each line is searched from where the previous one was found, so a line that is missing or
  // comes before its predecessor fails.
  const std::string lines[] = {
      "INF Bắt đầu khởi chạy Kivandor Recorder mod=manager",
      "INF Khởi chạy System Tray (Menu Bar)... mod=manager",
      "INF Nhận tín hiệu dừng từ Terminal... mod=manager",
      "INF Đang dừng ứng dụng... mod=manager",
      "INF Đã thoát an toàn mod=manager",
  };
  size_t at = 0;
  for (const auto& line : lines) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
}

TEST_F(Service, TerminationSignalEndsWithCodeZeroAndItsLogLines) {
  start();
  EXPECT_EQ(service_.Stop(SIGTERM), 0);
  expectStartAndExitLines(service_.logFileText());
  EXPECT_THAT(service_.console(), HasSubstr("Đã thoát an toàn"));
}

// Closing the terminal that runs the service.
TEST_F(Service, HangUpEndsLikeTermination) {
  start();
  EXPECT_EQ(service_.Stop(SIGHUP), 0);
  expectStartAndExitLines(service_.logFileText());
}

TEST_F(Service, InterruptWorksLikeTerminationAndASecondOneChangesNothing) {
  start();
  // The first SIGINT is sent directly and Stop sends a second one. The stopping line is then
  // searched again just past its first hit and must not appear twice.
  ASSERT_EQ(::kill(service_.pid(), SIGINT), 0);
  EXPECT_EQ(service_.Stop(SIGINT), 0);
  const std::string log = service_.logFileText();
  const std::string exitLine = "INF Đang dừng ứng dụng... mod=manager";
  const size_t first = log.find(exitLine);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(exitLine, first + 1), std::string::npos) << log;
}

TEST_F(Service, PortInUseIsFatalWithExitCodeOne) {
  // The blocker takes port 1984 and answers 204, and it is polled for up to about 2 s before the
  // binary is launched. Stop(0, 10s) must then report exit code 1, and the log must hold the fatal
  // line for port 1984.
  net::Server blocker("127.0.0.1:1984", [](net::ResponseWriter& w, net::Request&) { w.WriteHeader(204); });
  std::thread serving([&] { (void)blocker.ListenAndServe(); });
  for (int i = 0; i < 200 && !testsupport::PortOpen(kPort); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(service_.Launch());
  EXPECT_EQ(service_.Stop(0, 10s), 1);
  EXPECT_THAT(service_.logFileText(), HasSubstr("FTL Không thể mở cổng 1984"));
  (void)blocker.Shutdown(std::chrono::steady_clock::now() + 1s);
  serving.join();
}

}  // namespace
