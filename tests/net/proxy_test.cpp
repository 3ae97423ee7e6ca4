#include "net/proxy.h"

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/router.h"
#include "net/websocket.h"
#include "net_test_util.h"

namespace {

using namespace std::chrono_literals;
using nettest::Gate;
using nettest::RawClient;
using nettest::TestServer;

// The upstream of the proxy tests: reports what reached it and serves a
// reply streamed in steps the test controls.
struct Upstream {
  Gate secondTick;
  TestServer server{[this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }};

  void serve(net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/stream") {
      w.Write("tick 1\n");
      w.Flush();
      secondTick.Wait();
      w.Write("tick 2\n");
      return;
    }
    if (r.path == "/cors") {
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.Header().Set("Vary", "Accept-Encoding");
      w.Header().Set("X-Upstream", "kept");
      w.Write("cors");
      return;
    }
    if (r.path == "/broken") {
      w.Header().Set("Content-Length", "1000");
      w.Write("only this");
      w.Flush();
      w.Abort();
      return;
    }
    if (r.path == "/hop") {
      w.Header().Set("Connection", "X-Private");
      w.Header().Set("X-Private", "secret");
      w.Header().Set("Keep-Alive", "timeout=5");
      w.Write("hop");
      return;
    }
    // Everything else: echo what arrived.
    w.Header().Set("X-Echo-Method", r.method);
    w.Header().Set("X-Echo-Target", r.target);
    w.Header().Set("X-Echo-Host", r.host);
    w.Header().Set("X-Echo-Forwarded-For", r.header("X-Forwarded-For"));
    w.Header().Set("X-Echo-Drop", r.header("X-Drop"));
    w.Header().Set("X-Echo-Connection", r.header("Connection"));
    w.Header().Set("X-Echo-Custom", r.header("X-Custom"));
    w.WriteHeader(r.path.starts_with("/created") ? 201 : 200);
    w.Write(r.body());
  }
};

// The front server: sets the CORS headers the way the origin check does, then
// proxies.
net::Handler frontFor(const std::string& upstream) {
  return [proxy = net::ReverseProxy(upstream)](net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Access-Control-Allow-Origin", "http://localhost:1984");
    w.Header().Set("Vary", "Origin");
    proxy.ServeHTTP(w, r);
  };
}

TEST(ReverseProxyTest, ForwardsRequestAndRelaysReply) {
  Upstream upstream;
  TestServer front(frontFor(upstream.server.address()));

  net::ClientRequest req;
  req.method = "POST";
  req.url = front.url("/created/a%20b?x=1&y=%2F");
  req.body = "payload";
  req.headers.Set("X-Custom", "yes");
  req.headers.Set("X-Forwarded-For", "10.0.0.1");
  req.headers.Set("Connection", "X-Drop");
  req.headers.Set("X-Drop", "must not pass");
  auto res = net::Do(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "payload");
  EXPECT_EQ(res->headers.Get("X-Echo-Method"), "POST");
  EXPECT_EQ(res->headers.Get("X-Echo-Target"), "/created/a%20b?x=1&y=%2F");
  EXPECT_EQ(res->headers.Get("X-Echo-Host"), front.address());  // the client's Host is kept
  EXPECT_EQ(res->headers.Get("X-Echo-Forwarded-For"), "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(res->headers.Get("X-Echo-Drop"), "");
  EXPECT_EQ(res->headers.Get("X-Echo-Connection"), "");
  EXPECT_EQ(res->headers.Get("X-Echo-Custom"), "yes");
}

TEST(ReverseProxyTest, ChunkedRequestBodyAndHeadRequests) {
  Upstream upstream;
  TestServer front(frontFor(upstream.server.address()));
  RawClient client(front.port());
  client.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  nettest::RawResponse put = client.Read();
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "abcde");
  client.Send("HEAD /cors HTTP/1.1\r\nHost: x\r\n\r\n");
  nettest::RawResponse head = client.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "4");
  client.Send("GET /cors HTTP/1.1\r\nHost: x\r\n\r\n");  // the connection is still in step
  EXPECT_EQ(client.Read().body, "cors");
}

TEST(ReverseProxyTest, HeadersSetBeforeTheProxyReplaceTheUpstreams) {
  Upstream upstream;
  TestServer front(frontFor(upstream.server.address()));
  RawClient client(front.port());
  client.Send("GET /cors HTTP/1.1\r\nHost: x\r\n\r\n");
  nettest::RawResponse res = client.Read();
  EXPECT_EQ(res.headers.Values("Access-Control-Allow-Origin"), std::vector<std::string>{"http://localhost:1984"});
  EXPECT_EQ(res.headers.Values("Vary"), std::vector<std::string>{"Origin"});
  EXPECT_EQ(res.headers.Get("X-Upstream"), "kept");
  EXPECT_EQ(res.body, "cors");

  client.Send("GET /hop HTTP/1.1\r\nHost: x\r\n\r\n");
  nettest::RawResponse hop = client.Read();
  EXPECT_FALSE(hop.headers.Has("X-Private"));
  EXPECT_FALSE(hop.headers.Has("Keep-Alive"));
  EXPECT_FALSE(hop.headers.Has("Connection"));
  EXPECT_EQ(hop.body, "hop");
}

TEST(ReverseProxyTest, StreamsTheReplyAsItArrives) {
  Upstream upstream;
  TestServer front(frontFor(upstream.server.address()));
  std::string received;
  std::mutex mu;
  Gate firstTick;
  net::ClientRequest req;
  req.url = front.url("/stream");
  req.timeout = 10s;
  req.sink = [&](std::string_view data) -> base::Status {
    std::lock_guard lock(mu);
    received.append(data);
    if (received == "tick 1\n") firstTick.Open();
    return base::Ok();
  };
  auto result = std::async(std::launch::async, [&] { return net::Do(req); });
  // The first piece reaches the client while the upstream is still writing.
  ASSERT_TRUE(firstTick.Wait(5s));
  upstream.secondTick.Open();
  auto res = result.get();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->headers.Get("Transfer-Encoding"), "chunked");
  std::lock_guard lock(mu);
  EXPECT_EQ(received, "tick 1\ntick 2\n");
}

TEST(ReverseProxyTest, UnreachableOrBrokenUpstream) {
  TestServer front(frontFor("127.0.0.1:" + nettest::ClosedPort()));
  RawClient client(front.port());
  client.Send("GET /anything HTTP/1.1\r\nHost: x\r\n\r\n");
  nettest::RawResponse res = client.Read();
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "");

  // A body that breaks off upstream must not look complete to the client.
  Upstream upstream;
  TestServer front2(frontFor(upstream.server.address()));
  auto broken = net::Get(front2.url("/broken"), 5s);
  ASSERT_FALSE(broken);
}

TEST(ReverseProxyTest, ReusesUpstreamConnectionsAndDropsClosedOnes) {
  std::vector<std::string> peers;
  std::mutex mu;
  auto recordPeer = [&](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(mu);
    peers.push_back(r.remoteAddr);
    w.Write("seen");
  };
  auto upstream = std::make_unique<TestServer>(recordPeer);
  const std::string address = upstream->address();
  TestServer front(frontFor(address));
  for (int i = 0; i < 3; ++i) {
    auto res = net::Get(front.url("/p"), 5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "seen");
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[1], peers[0]);
    EXPECT_EQ(peers[2], peers[0]);
  }
  // The upstream restarts: its shutdown closed the idle connection the proxy
  // kept, and the next request must not fail on it.
  upstream->Stop(1s);
  upstream.reset();
  net::Server again(address, recordPeer);
  ASSERT_TRUE(again.Listen());
  std::thread serving([&] { (void)again.Serve(); });
  auto res = net::Get(front.url("/p"), 5s);
  (void)again.Shutdown(std::chrono::steady_clock::now() + 1s);
  serving.join();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "seen");
}

net::Handler wsEchoHandler() {
  return [](net::ResponseWriter& w, net::Request& r) {
    auto ws = net::UpgradeWebSocket(w, r);
    if (!ws) return;
    while (true) {
      auto msg = (*ws)->Read();
      if (!msg) break;
      if (!(*ws)->Write(msg->kind, "echo:" + msg->data, 5s)) break;
    }
  };
}

TEST(ProxyWebSocketTest, TunnelsToTheUpstreamWebSocket) {
  TestServer upstream(wsEchoHandler());
  const std::string upstreamAddress = upstream.address();
  TestServer front([&](net::ResponseWriter& w, net::Request& r) { net::ProxyWebSocket(w, r, upstreamAddress); });
  auto ws = net::DialWebSocket("127.0.0.1", front.portText(), "/ws?x=1");
  ASSERT_TRUE(ws) << ws.error().message();
  for (int i = 0; i < 20; ++i) {
    const std::string text = "message " + std::to_string(i);
    ASSERT_TRUE((*ws)->Write(net::WebSocket::Kind::Text, text, 5s));
    auto echo = (*ws)->Read();
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(echo->data, "echo:" + text);
  }
  const std::string binary("\x00\xFF\x10", 3);
  ASSERT_TRUE((*ws)->Write(net::WebSocket::Kind::Binary, binary, 5s));
  auto echo = (*ws)->Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->kind, net::WebSocket::Kind::Binary);
  EXPECT_EQ(echo->data, "echo:" + binary);
  (*ws)->Close();
}

TEST(ProxyWebSocketTest, UpstreamDownAndWritersThatCannotHandOver) {
  TestServer front([port = nettest::ClosedPort()](net::ResponseWriter& w, net::Request& r) {
    net::ProxyWebSocket(w, r, "127.0.0.1:" + port);
  });
  RawClient client(front.port());
  client.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  nettest::RawResponse res = client.Read();
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "Could not connect to worker\n");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");

  TestServer upstream([](net::ResponseWriter&, net::Request&) {});
  nettest::Recorder recorder;
  net::Request r = nettest::MakeRequest("GET", "/ws");
  net::ProxyWebSocket(recorder, r, upstream.address());
  EXPECT_EQ(recorder.status, 500);
  EXPECT_EQ(recorder.body, "Webserver doesn't support hijacking\n");
}

}  // namespace
