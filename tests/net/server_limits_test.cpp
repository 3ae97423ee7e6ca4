// The server's time limits and connection limit, against clients that send
// slowly, say nothing, or hold connections open.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/server.h"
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

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// Sends one byte at a time, every 50 ms, until the server closes the connection.
void trickle(RawClient& client, std::string_view bytes) {
  for (char c : bytes) {
    boost::system::error_code ec;
    boost::asio::write(client.socket(), boost::asio::buffer(&c, 1), ec);
    if (ec) return;
    std::this_thread::sleep_for(50ms);
  }
}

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

    const std::string received = client.ReadToCloseWithin(5s);
    const auto took = Clock::now() - start;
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
