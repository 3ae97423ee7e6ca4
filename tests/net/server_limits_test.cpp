// The server's time limits and connection limit, against clients that send
// slowly, say nothing, or hold connections open.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"
#include "net_test_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nettest::Gate;
using nettest::RawClient;

// A server with the given limits on a free loopback port.
class LimitedServer {
 public:
  LimitedServer(net::ServerOptions options, net::Handler handler)
      : server_("127.0.0.1:0", std::move(handler), options) {
    EXPECT_TRUE(server_.Listen());
    served_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~LimitedServer() {
    (void)server_.Shutdown(Clock::now() + 2s);
    served_.wait();
  }
  uint16_t port() const { return server_.Port(); }
  net::Server& server() { return server_; }

 private:
  net::Server server_;
  std::future<base::Status> served_;
};

// A complete GET request for the path, with the Host header the server requires.
std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// Sends one byte at a time, every 50 ms, until the server closes the connection.
void trickle(RawClient& client, std::string_view bytes) {
  // Stops at the first failed write, which is how the loop ends once the server has closed; a
  // sender thread can then be joined.
  for (char c : bytes) {
    boost::system::error_code ec;
    boost::asio::write(client.socket(), boost::asio::buffer(&c, 1), ec);
    if (ec) return;
    std::this_thread::sleep_for(50ms);
  }
}

// Each case opens a connection that breaks a limit in its own way and expects it to be closed
// between 350 ms and 3 s after it opened, bracketing the 400 ms limits. Meanwhile a second
// connection must be served, so a stalled client holds up no one else.
TEST(ServerLimitsTest, SilentSlowAndIdleConnectionsAreClosedAtTheirLimits) {
  net::ServerOptions options;
  options.headerTimeout = 400ms;
  options.idleTimeout = 400ms;
  LimitedServer server(options, [](net::ResponseWriter& w, net::Request&) { w.Write("ok"); });

  struct Case {
    std::string name;
    std::string sentAtOnce;   // then nothing
    std::string trickled;     // sent a byte every 50 ms, for far longer than the limit
    std::string replyBefore;  // what comes back before the close
  };
  // The trickled header is 33 bytes of request line and headers plus 200 more: 233 bytes at 50 ms
  // each, over 11 seconds. Its 408 at about 400 ms shows the header limit is not restarted by each
  // byte. The kept-alive case gets its 200 first and is then closed by the idle limit.
  const Case cases[] = {
      {"connection that says nothing", "", "", ""},
      {"header sent a byte at a time", "", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a'),
       "HTTP/1.1 408 Request Timeout"},
      {"header that stops half-way", "GET / HTTP/1.1\r\nHost: x\r\n", "", "HTTP/1.1 408 Request Timeout"},
      {"kept alive after a request", get("/"), "", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    const auto start = Clock::now();
    if (!c.sentAtOnce.empty()) client.Send(c.sentAtOnce);
    std::thread sender([&] { trickle(client, c.trickled); });
    // Others are served meanwhile.
    RawClient other(server.port());
    other.Send(get("/"));
    EXPECT_EQ(other.Read().body, "ok");

    // Returns what arrived before the close; the 5 s bound keeps a missed limit from hanging the
    // test.
    const std::string received = client.ReadToCloseWithin(5s);
    const auto took = Clock::now() - start;
    // Joined only after the close, which makes the trickle's next write fail.
    sender.join();
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
    if (c.replyBefore.empty()) {
      EXPECT_EQ(received, "");
    } else {
      EXPECT_TRUE(received.starts_with(c.replyBefore)) << received.substr(0, 100);
    }
  }
}

// The limits are 200 ms, and three kinds of connection outlast them: a streamed reply of 8 ticks
// 100 ms apart, 800 ms in all; a 12-byte body sent one byte per 50 ms, 600 ms after its header;
// and a hijacked connection that then stays silent for 400 ms. Each must still complete.
TEST(ServerLimitsTest, LimitsDoNotCutSlowBodiesStreamedRepliesOrTakenOverConnections) {
  net::ServerOptions options;
  options.headerTimeout = 200ms;
  options.idleTimeout = 200ms;
  LimitedServer server(options, [](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/stream") {
      for (int i = 0; i < 8; ++i) {
        w.Write("tick\n");
        w.Flush();
        std::this_thread::sleep_for(100ms);
      }
      return;
    }
    if (r.path == "/upload") {
      w.Write("got " + r.body());
      return;
    }
    // Any other path takes the connection over and echoes whatever it reads, until a read fails,
    // returns 0 bytes, or a write fails.
    auto conn = w.Hijack();
    if (!conn) return;
    char buf[64];
    while (auto n = (*conn)->Read(buf, sizeof buf)) {
      if (*n == 0 || !(*conn)->Write(std::string_view(buf, *n))) break;
    }
  });

  RawClient streamed(server.port());
  streamed.Send(get("/stream"));
  RawClient upload(server.port());
  // Content-Length 12 matches "slow payload" exactly, so the body ends with the last trickled
  // byte.
  upload.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n");
  std::thread uploader([&] { trickle(upload, "slow payload"); });
  RawClient hijacked(server.port());
  hijacked.Send(get("/hijack"));

  std::string ticks;
  for (int i = 0; i < 8; ++i) ticks += "tick\n";
  EXPECT_EQ(streamed.Read().body, ticks);
  uploader.join();
  EXPECT_EQ(upload.Read().body, "got slow payload");
  std::this_thread::sleep_for(400ms);  // twice the idle limit, in silence
  hijacked.Send("ping");
  char buf[4];
  boost::asio::read(hijacked.socket(), boost::asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "ping");
}

// With a limit of 3, two handlers blocked on /block plus one idle keep-alive fill it, and a fourth
// connection is served once the idle one is closed to make room. Then, with three busy again, a
// newcomer gets nothing for 300 ms and is served only after the gate opens. The first logged error
// must name the limit.
TEST(ServerLimitsTest, AtTheConnectionLimitNewcomersWaitAndIdleConnectionsMakeRoom) {
  net::ServerOptions options;
  options.maxConnections = 3;
  std::atomic<int> blocked = 0;
  Gate release;
  std::vector<std::string> errors;
  std::mutex errorsMu;
  LimitedServer server(options, [&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/block") {
      ++blocked;
      release.Wait();
    }
    w.Write("ok " + r.path);
  });
  server.server().SetErrorLog([&](std::string_view e) {
    std::lock_guard lock(errorsMu);
    errors.emplace_back(e);
  });
  auto waitBlocked = [&](int n) {
    // Polls up to 500 × 5 ms, 2.5 s, for the handlers to reach the gate.
    for (int i = 0; i < 500 && blocked < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(blocked.load(), n);
  };

  RawClient busy1(server.port()), busy2(server.port());
  busy1.Send(get("/block"));
  busy2.Send(get("/block"));
  waitBlocked(2);
  RawClient idle(server.port());
  idle.Send(get("/first"));
  EXPECT_EQ(idle.Read().body, "ok /first");

  // The limit is reached: the newcomer is served once the idle connection
  // has been closed to make room.
  RawClient newcomer(server.port());
  newcomer.Send(get("/new"));
  EXPECT_EQ(newcomer.ReadWithin(5s).body, "ok /new");
  EXPECT_TRUE(idle.ClosedWithin(5s));
  // Closing the newcomer frees its place, so busy3 brings the open count back to 3.
  newcomer.Close();

  // With every connection busy, a newcomer waits...
  RawClient busy3(server.port());
  busy3.Send(get("/block"));
  waitBlocked(3);
  RawClient waiting(server.port());
  waiting.Send(get("/waited"));
  auto waited = std::async(std::launch::async, [&] { return waiting.Read().body; });
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
  // ...while the requests in progress are answered, and then it is served.
  release.Open();
  EXPECT_EQ(busy1.Read().body, "ok /block");
  EXPECT_EQ(busy2.Read().body, "ok /block");
  EXPECT_EQ(busy3.Read().body, "ok /block");
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), "ok /waited");

  std::lock_guard lock(errorsMu);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "http: 3 connections open, the limit; new connections wait");
}

}  // namespace

// A router with one ordinary upload route and one whose body is live: both
// answer what they read, or the read's error.
net::Handler echoRoutes() {
  auto router = std::make_shared<net::Router>();
  auto echo = [](net::ResponseWriter& w, net::Request& r) {
    // Reads up to 1 << 20 bytes, 1 MiB. A failed read is answered with its error text instead of
    // the body, so tests can compare reply bodies against error messages.
    auto body = r.readBody(1 << 20);
    w.Write(body ? "got " + *body : "error: " + body.error().message());
  };
  router->Handle("/upload", echo);
  router->Handle("/live", echo, {.liveBody = true});
  return [router](net::ResponseWriter& w, net::Request& r) { router->ServeHTTP(w, r); };
}

// Sends the pieces with the pauses before them, until the server closes.
void sendPaced(RawClient& client, const std::vector<std::pair<std::chrono::milliseconds, std::string>>& pieces) {
  // Each pause comes before its piece; a failed write, once the server has closed, ends the loop.
  for (const auto& [pause, bytes] : pieces) {
    std::this_thread::sleep_for(pause);
    boost::system::error_code ec;
    boost::asio::write(client.socket(), boost::asio::buffer(bytes), ec);
    if (ec) return;
  }
}

// The minimum rate is 100 with 300 ms of grace. Trickled bytes come at 20 a second for 1.5 s, so
// the ordinary upload fails as too slow while the live route reads all 30; sent at once, the 30
// bytes pass. A live body is held to a 500 ms silence limit instead, so 3 bytes followed by 1500
// ms of nothing fail it. Each error reply also closes the connection.
TEST(ServerLimitsTest, BodiesKeepAMinimumRateUnlessTheRouteTakesThemLive) {
  net::ServerOptions options;
  options.minBodyRate = 100;
  options.bodyRateGrace = 300ms;
  options.liveBodyIdleTimeout = 500ms;
  LimitedServer server(options, echoRoutes());

  // 30 bytes, one every 50 ms: 20 bytes a second, for 1.5 seconds.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> trickled;
  for (int i = 0; i < 30; ++i) trickled.emplace_back(50ms, "x");
  const std::string thirty(30, 'x');
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"trickled upload", "/upload", trickled, "error: http: request body too slow"},
      {"trickled live body", "/live", trickled, "got " + thirty},
      {"upload at once", "/upload", {{0ms, thirty}}, "got " + thirty},
      {"live body that falls silent", "/live", {{0ms, "abc"}, {1500ms, std::string(27, 'x')}},
       "error: http: request body stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.Send("POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n");
    std::thread sender([&] { sendPaced(client, c.pieces); });
    EXPECT_EQ(client.ReadWithin(5s).body, c.reply);
    if (c.reply.starts_with("error")) {
      EXPECT_TRUE(client.ClosedWithin(5s));
    }
    sender.join();
  }
}

// A route that gives its body a time limit cuts a body that comes steadily,
// above the minimum rate, but takes longer than that; without the limit the
// same body is read whole.
TEST(ServerLimitsTest, ABodyGivenATimeLimitMustComeWithinIt) {
  net::ServerOptions options;
  options.minBodyRate = 100;
  options.bodyRateGrace = 300ms;
  auto router = std::make_shared<net::Router>();
  router->Handle("/upload", [](net::ResponseWriter& w, net::Request& r) {
    auto body = r.readBody(1 << 20);
    w.Write(body ? "got " + std::to_string(body->size()) : "error: " + body.error().message());
  });
  router->Handle("/timed", [](net::ResponseWriter& w, net::Request& r) {
    // Set before reading. The 1.5-second body passes the rate check at 200 bytes a second but
    // outlasts 400 ms, and the error it gets reads as "too slow".
    r.limitBodyTime(400ms);
    auto body = r.readBody(1 << 20);
    w.Write(body ? "got " + std::to_string(body->size()) : "error: " + body.error().message());
  });
  LimitedServer server(options, [router](net::ResponseWriter& w, net::Request& r) { router->ServeHTTP(w, r); });

  // 300 bytes, 10 every 50 ms: 200 bytes a second, for 1.5 seconds.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> steady;
  for (int i = 0; i < 30; ++i) steady.emplace_back(50ms, std::string(10, 'x'));
  const std::pair<std::string, std::string> cases[] = {
      {"/upload", "got 300"},
      {"/timed", "error: http: request body too slow"},
  };
  for (const auto& [path, reply] : cases) {
    SCOPED_TRACE(path);
    RawClient client(server.port());
    client.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n");
    std::thread sender([&] { sendPaced(client, steady); });
    EXPECT_EQ(client.ReadWithin(5s).body, reply);
    sender.join();
  }
}

// Whether the server has closed the connection by now (nothing was sent back).
bool closedNow(RawClient& client) {
  // Polls without waiting; no event means the connection is open with nothing pending. Otherwise,
  // a peek, which consumes nothing, that returns 0 marks an orderly end of stream, and the hang-up
  // and error flags cover the other ways of closing. Pending data alone counts as open.
  pollfd p{client.socket().native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Four connections each send a header announcing 1000 bytes but only 1 byte of body, filling the
// limit of 4 with handlers waiting for their bodies; 200 ms between them orders their waiting
// times. A newcomer must be served within 1 s by closing the holder that has waited longest, the
// first, while the other three stay open.
TEST(ServerLimitsTest, AtTheConnectionLimitRequestsWaitingForTheirClientsMakeRoom) {
  net::ServerOptions options;
  options.maxConnections = 4;
  LimitedServer server(options, echoRoutes());

  // Every connection holds a request whose body does not come.
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<RawClient>(server.port()));
    holders.back()->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx");
    std::this_thread::sleep_for(200ms);
  }

  RawClient newcomer(server.port());
  const auto start = Clock::now();
  newcomer.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(newcomer.ReadWithin(5s).body, "got ok");
  EXPECT_LT(Clock::now() - start, 1s);
  // One of them, the one that waited longest, made room; the others wait on.
  EXPECT_TRUE(closedNow(*holders.front()));
  for (size_t i = 1; i < holders.size(); ++i) EXPECT_FALSE(closedNow(*holders[i])) << i;
}

// With two connections taken over by WebSocket upgrades, a third upgrade gets 503 while plain
// requests are still served. Closing one upgraded connection lets a new upgrade succeed, retried
// for up to 100 × 20 ms, 2 s, since the place may not be free at once.
TEST(ServerLimitsTest, TakenOverConnectionsHaveACapOfTheirOwn) {
  net::ServerOptions options;
  options.maxTakenOver = 2;
  LimitedServer server(options, [](net::ResponseWriter& w, net::Request& r) {
    if (r.path != "/ws") return (void)w.Write("plain");
    auto socket = net::UpgradeWebSocket(w, r);
    if (!socket) return;
    while ((*socket)->Read()) {
    }
  });
  const std::string port = std::to_string(server.port());
  auto first = net::DialWebSocket("127.0.0.1", port, "/ws");
  auto second = net::DialWebSocket("127.0.0.1", port, "/ws");
  ASSERT_TRUE(first && second);

  RawClient third(server.port());
  third.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(third.ReadWithin(5s).status, 503);
  RawClient plain(server.port());
  plain.Send(get("/"));
  EXPECT_EQ(plain.ReadWithin(5s).body, "plain");

  // A taken-over connection that ends gives its place back.
  (*first)->Close();
  bool upgraded = false;
  for (int i = 0; i < 100 && !upgraded; ++i) {
    upgraded = net::DialWebSocket("127.0.0.1", port, "/ws").has_value();
    if (!upgraded) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(upgraded);
}

namespace {

// The refusal must come before the handler runs: upgradesHandled stays 2 across three refused
// requests, whether the header comes whole, names websocket in mixed case after another protocol,
// or has its first 20 bytes trickled over a second. A plain request is still served, and the error
// log gets one report however many refusals follow.
TEST(ServerLimitsTest, UpgradesBeyondTheCapAreRefusedBeforeAnyHandlerRuns) {
  net::ServerOptions options;
  options.maxTakenOver = 2;
  std::atomic<int> upgradesHandled = 0;
  LimitedServer server(options, [&](net::ResponseWriter& w, net::Request& r) {
    if (r.path != "/ws") return (void)w.Write("plain");
    ++upgradesHandled;
    auto socket = net::UpgradeWebSocket(w, r);
    if (!socket) return;
    while ((*socket)->Read()) {
    }
  });
  std::mutex reportsMu;
  std::vector<std::string> reports;
  server.server().SetErrorLog([&](std::string_view text) {
    std::lock_guard lock(reportsMu);
    reports.emplace_back(text);
  });
  const std::string port = std::to_string(server.port());
  auto first = net::DialWebSocket("127.0.0.1", port, "/ws");
  auto second = net::DialWebSocket("127.0.0.1", port, "/ws");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(upgradesHandled.load(), 2);

  const std::string handshake =
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nConnection: Upgrade\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool trickled;  // the header still on its way when the connection is taken in
  };
  const Case cases[] = {
      {"whole header at once", "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n" + handshake + "\r\n", false},
      {"any letter case, among other protocols",
       "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: h2c, WebSocket\r\n" + handshake + "\r\n", false},
      {"header in pieces", "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n" + handshake + "\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient refused(server.port());
    if (c.trickled) {
      // 20 bytes at 50 ms each, 1 s, before the rest goes in one write.
      trickle(refused, c.request.substr(0, 20));
      refused.Send(c.request.substr(20));
    } else {
      refused.Send(c.request);
    }
    EXPECT_EQ(refused.ReadWithin(5s).status, 503);
  }
  EXPECT_EQ(upgradesHandled.load(), 2);
  RawClient plain(server.port());
  plain.Send(get("/"));
  EXPECT_EQ(plain.ReadWithin(5s).body, "plain");
  // The cap is reported once while it holds, not for every refusal.
  std::lock_guard lock(reportsMu);
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
