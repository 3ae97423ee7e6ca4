/*
 * Tests net::ReverseProxy and net::ProxyWebSocket by putting a front TestServer, whose handler
 * forwards each request, before an upstream that records what reached it. Upstream echoes the
 * forwarded method, target, host and headers and streams a reply whose second part waits for the
 * test. ScriptedUpstream is a socket server written by hand that answers every request header with
 * fixed bytes (or never) and counts the connections the proxy closes. descriptorsAndThreads and
 * backTo compare the process's open descriptors and threads with a baseline, so a test can check
 * that a forward released everything. Clients are net::Do, net::Get, RawClient and
 * net::DialWebSocket.
 */
#include "net/proxy.h"

#include <dirent.h>

#include <atomic>
#include <optional>
#include <set>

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
  // The /stream reply holds back its second line until the test opens this gate, so the test can
  // see the first line reach the client before the upstream has finished.
  Gate secondTick;
  // Declared after secondTick, so the gate already exists when the server first calls serve.
  TestServer server{[this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }};

  void serve(net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/stream") {
      w.Write("tick 1\n");
      w.Flush();
      // Blocks this handler thread. The Flush just before it pushes "tick 1" out, so the proxy has
      // something to relay while the handler waits.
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
      // The header declares 1000 bytes but only the 9 bytes of "only this" follow before the
      // abort, so the body breaks off short.
      w.Header().Set("Content-Length", "1000");
      w.Write("only this");
      w.Flush();
      w.Abort();
      return;
    }
    if (r.path == "/hop") {
      // The Connection header names X-Private as hop-by-hop; the test expects X-Private,
      // Keep-Alive and Connection all to be gone from the relayed reply.
      w.Header().Set("Connection", "X-Private");
      w.Header().Set("X-Private", "secret");
      w.Header().Set("Keep-Alive", "timeout=5");
      w.Write("hop");
      return;
    }
    // Everything else: echo what arrived.
    w.Header().Set("X-Echo-Method", r.method);
    // Each echo header reports one thing the proxy forwarded, so the test can check the request
    // from the client's side alone.
    w.Header().Set("X-Echo-Target", r.target);
    w.Header().Set("X-Echo-Host", r.host);
    w.Header().Set("X-Echo-Forwarded-For", r.header("X-Forwarded-For"));
    w.Header().Set("X-Echo-Drop", r.header("X-Drop"));
    w.Header().Set("X-Echo-Connection", r.header("Connection"));
    w.Header().Set("X-Echo-Custom", r.header("X-Custom"));
    // Paths under /created answer 201, so the test can tell a relayed status from a default 200.
    w.WriteHeader(r.path.starts_with("/created") ? 201 : 200);
    w.Write(r.body());
  }
};

// The front server: sets the CORS headers the way the origin check does, then
// proxies.
net::Handler frontFor(const std::string& upstream) {
  // The ReverseProxy is built once, when the handler is made, and is captured by value rather than
  // built for each request.
  return [proxy = net::ReverseProxy(upstream)](net::ResponseWriter& w, net::Request& r) {
    // Set before ServeHTTP. HeadersSetBeforeTheProxyReplaceTheUpstreams expects these values to
    // win over the upstream's "*" and "Accept-Encoding".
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
  // The escaped space and the %2F in the query must reach the upstream exactly as sent, which the
  // X-Echo-Target check confirms.
  req.url = front.url("/created/a%20b?x=1&y=%2F");
  req.body = "payload";
  req.headers.Set("X-Custom", "yes");
  req.headers.Set("X-Forwarded-For", "10.0.0.1");
  // Naming X-Drop in Connection makes it hop-by-hop, so neither X-Drop nor Connection may reach
  // the upstream. The checks that both echo back empty confirm this.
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
  // Two chunks, "abc" (size 3) and "de" (size 2), then the zero-size terminator; the upstream
  // echoes the joined body "abcde".
  client.Send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  nettest::RawResponse put = client.Read();
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "abcde");
  client.Send("HEAD /cors HTTP/1.1\r\nHost: x\r\n\r\n");
  // The HEAD reply keeps the 4-byte Content-Length of the GET body "cors" but carries no body. The
  // next exchange on the same connection only parses if no body bytes were sent.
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
  // Values must hold exactly one entry, so the upstream's "*" was replaced rather than added
  // beside the front's origin.
  EXPECT_EQ(res.headers.Values("Access-Control-Allow-Origin"), std::vector<std::string>{"http://localhost:1984"});
  EXPECT_EQ(res.headers.Values("Vary"), std::vector<std::string>{"Origin"});
  // Upstream headers that the front did not set pass through unchanged.
  EXPECT_EQ(res.headers.Get("X-Upstream"), "kept");
  EXPECT_EQ(res.body, "cors");

  client.Send("GET /hop HTTP/1.1\r\nHost: x\r\n\r\n");
  nettest::RawResponse hop = client.Read();
  // The upstream's hop-by-hop headers, and the X-Private header its Connection named, are stripped
  // from the reply.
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
  // The sink runs on the thread of net::Do, while the test thread reads received at the end, hence
  // the mutex. firstTick opens only when exactly the first line has arrived.
  req.sink = [&](std::string_view data) -> base::Status {
    std::lock_guard lock(mu);
    received.append(data);
    if (received == "tick 1\n") firstTick.Open();
    return base::Ok();
  };
  // net::Do blocks until the whole reply is in, and that needs the gate opened by this thread, so
  // it runs on its own thread.
  auto result = std::async(std::launch::async, [&] { return net::Do(req); });
  // The first piece reaches the client while the upstream is still writing.
  ASSERT_TRUE(firstTick.Wait(5s));
  upstream.secondTick.Open();
  auto res = result.get();
  ASSERT_TRUE(res) << res.error().message();
  // The streamed reply reaches the client chunk-encoded.
  EXPECT_EQ(res->headers.Get("Transfer-Encoding"), "chunked");
  std::lock_guard lock(mu);
  EXPECT_EQ(received, "tick 1\ntick 2\n");
}

TEST(ReverseProxyTest, UnreachableOrBrokenUpstream) {
  // Nothing listens on a closed port, so the connect fails and the client gets a 502 with an empty
  // body.
  TestServer front(frontFor("127.0.0.1:" + nettest::ClosedPort()));
  RawClient client(front.port());
  client.Send("GET /anything HTTP/1.1\r\nHost: x\r\n\r\n");
  nettest::RawResponse res = client.Read();
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "");

  // A body that breaks off upstream must not look complete to the client.
  Upstream upstream;
  TestServer front2(frontFor(upstream.server.address()));
  // Only 9 of the 1000 declared bytes arrive, so the client's Get must report an error instead of
  // a short body as success.
  auto broken = net::Get(front2.url("/broken"), 5s);
  ASSERT_FALSE(broken);
}

TEST(ReverseProxyTest, ReusesUpstreamConnectionsAndDropsClosedOnes) {
  std::vector<std::string> peers;
  std::mutex mu;
  auto recordPeer = [&](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(mu);
    // The checks below expect the same peer for all three requests, that is, one upstream
    // connection kept and reused.
    peers.push_back(r.remoteAddr);
    w.Write("seen");
  };
  // Held by pointer so it can be stopped and destroyed, and a new server started on the same
  // address.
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
  // The new server listens on the old address, while the proxy still holds the idle connection
  // that the old server's shutdown closed.
  net::Server again(address, recordPeer);
  ASSERT_TRUE(again.Listen());
  // Serve blocks, so it runs on its own thread. The Shutdown and join below end it.
  std::thread serving([&] { (void)again.Serve(); });
  auto res = net::Get(front.url("/p"), 5s);
  (void)again.Shutdown(std::chrono::steady_clock::now() + 1s);
  serving.join();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "seen");
}

// An upstream written by hand: it reads each request's header and answers
// with the given bytes, or never ("" as reply), keeping every connection open
// until the proxy closes it; it counts the connections and those the proxy
// has closed.
class ScriptedUpstream {
 public:
  // Binds port 0 on loopback, so the OS picks a free port; address() reads it back from the
  // acceptor.
  explicit ScriptedUpstream(std::string reply)
      : reply_(std::move(reply)), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the constructor body, after every member is initialised, because the thread uses
    // the acceptor, the socket list and the counters.
    accepting_ = std::thread([this] { acceptAll(); });
  }
  ~ScriptedUpstream() {
    // Set first, so the accept loop and every serve loop leave on their next check.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    // Closed once the accepting thread is done with it: the acceptor is not
    // safe to close from one thread while another accepts on it.
    accepting_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    {
      std::lock_guard lock(socketsMu_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);  // wakes a reply's blocked write
    }
    // Joined only after every socket is shut down, because a serve thread may be blocked writing a
    // reply nobody reads.
    for (auto& t : connections_) t.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int accepted() const { return accepted_; }
  int closedByProxy() const { return closedByProxy_; }
  // Polls every 5ms until the counter reaches value or the timeout passes. It returns whether the
  // value was reached.
  bool WaitFor(const std::atomic<int>& counter, int value, std::chrono::milliseconds timeout = 3s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (counter < value && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return counter >= value;
  }
  bool WaitAccepted(int n) const { return WaitFor(accepted_, n); }
  bool WaitClosedByProxy(int n, std::chrono::milliseconds timeout = 3s) const {
    return WaitFor(closedByProxy_, n, timeout);
  }

 private:
  // Each accepted connection gets its own serving thread. Its descriptor is recorded so the
  // destructor can shut it down.
  void acceptAll() {
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      // An accept error ends the loop; the destructor's shutdown of the acceptor causes one.
      if (ec) return;
      ++accepted_;
      {
        std::lock_guard lock(socketsMu_);
        sockets_.push_back(socket.native_handle());
      }
      // The socket moves into the lambda, so it lives as long as its thread. The lambda is mutable
      // because serve takes a non-const reference.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(s); });
    }
  }
  void serve(boost::asio::ip::tcp::socket& socket) {
    std::string received;
    char buf[4096];
    boost::system::error_code ec;
    while (!stopping_) {
      // Polled, so that the destructor's stop is seen.
      pollfd p{socket.native_handle(), POLLIN, 0};
      // The 100ms poll bounds how long a serve loop takes to notice stopping_; a timeout or poll
      // error just loops again.
      if (::poll(&p, 1, 100) <= 0) continue;
      const size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      // read_some reports an orderly close as an error (eof), so the proxy closing or resetting
      // the connection ends the loop here.
      if (ec) break;
      received.append(buf, n);
      // Each complete header, up to its blank line, is dropped from the buffer and answered with
      // the whole reply. An empty reply_ means the request is never answered.
      if (const size_t end = received.find("\r\n\r\n"); end != std::string::npos) {
        received.erase(0, end + 4);
        if (!reply_.empty()) boost::asio::write(socket, boost::asio::buffer(reply_), ec);
      }
    }
    // Only exits not caused by the destructor count, so the counter measures connections the proxy
    // closed itself.
    if (!stopping_) ++closedByProxy_;
  }

  const std::string reply_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread accepting_;
  std::vector<std::thread> connections_;  // only touched by the accepting thread and the destructor
  std::mutex socketsMu_;
  std::vector<int> sockets_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> accepted_ = 0;
  std::atomic<int> closedByProxy_ = 0;
};

// Open descriptors and threads of this process.
size_t countEntries(const char* folder) {
  // Entries starting with '.' are skipped, which leaves out "." and "..". A folder that cannot be
  // opened counts as 0. The descriptor opendir holds is itself listed in /proc/self/fd, but it is
  // counted alike in the baseline and in later counts.
  size_t count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}
std::pair<size_t, size_t> descriptorsAndThreads() {
  // The first count is open descriptors, the second threads.
  return {countEntries("/proc/self/fd"), countEntries("/proc/self/task")};
}
// Waits until the counts are back to what they were.
bool backTo(std::pair<size_t, size_t> baseline) {
  // Up to 300 tries 10ms apart, about 3s, to let closing connections and exiting threads finish.
  for (int i = 0; i < 300; ++i) {
    if (descriptorsAndThreads() == baseline) return true;
    std::this_thread::sleep_for(10ms);
  }
  // ADD_FAILURE records the mismatch with the current and baseline counts but lets the test go on.
  ADD_FAILURE() << "descriptors/threads " << descriptorsAndThreads().first << "/" << descriptorsAndThreads().second
                << ", were " << baseline.first << "/" << baseline.second;
  return false;
}

// Collects the lines the proxy sends to its errorLog. The mutex guards them, since logging happens
// on server threads while the test reads.
struct ErrorLog {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    // Each line ends in "\n", so a test can compare the whole log with one string.
    for (const auto& line : lines) out += line + "\n";
    return out;
  }
};

// Like frontFor, but passes options to the proxy and sets no headers of its own.
net::Handler proxyWith(const std::string& upstream, net::ProxyOptions options) {
  return [proxy = net::ReverseProxy(upstream, std::move(options))](net::ResponseWriter& w, net::Request& r) {
    proxy.ServeHTTP(w, r);
  };
}

TEST(ReverseProxyTest, AnUpstreamThatNeverAnswersGets502InTimeAndEverythingIsReleased) {
  // Goes before the front server, so that a forward still waiting on it
  // cannot hold the front's end up.
  std::optional<ScriptedUpstream> silent(std::in_place, "");
  ErrorLog errors;
  net::ProxyOptions options;
  // With a 300ms bound on the reply header, the checks expect the 502 after at least 250ms and
  // well before 3s.
  options.replyHeaderTimeout = 300ms;
  options.errorLog = errors.sink();
  TestServer front(proxyWith(silent->address(), options));
  // Taken once the front server and the upstream are running, so later counts measure only what
  // the one forward used.
  const auto baseline = descriptorsAndThreads();
  {
    RawClient client(front.port());
    const auto start = std::chrono::steady_clock::now();
    client.Send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    nettest::RawResponse res = client.ReadWithin(5s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body, "");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    // The upstream connection the request waited on is closed, not kept.
    EXPECT_TRUE(silent->WaitClosedByProxy(1));
  }
  // The log line names the method, the upstream address and the reason.
  EXPECT_EQ(errors.all(), "http: proxy error: GET " + silent->address() + ": timeout awaiting reply header\n");
  // Once the forward has ended, descriptors and threads must come back to the baseline.
  backTo(baseline);
  silent.reset();
}

TEST(ReverseProxyTest, AClientThatLeavesEndsItsForwardAtOnce) {
  std::optional<ScriptedUpstream> silent(std::in_place, "");
  // Default options: no header timeout ends this forward within the test, so only the client
  // leaving can.
  TestServer front(proxyWith(silent->address(), {}));  // a reply-header bound far beyond the test
  const auto baseline = descriptorsAndThreads();
  {
    RawClient client(front.port());
    client.Send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    // The proxy has opened its upstream connection.
    ASSERT_TRUE(silent->WaitAccepted(1));
    std::this_thread::sleep_for(50ms);  // the request is on its way up
  }
  // The client's connection closed at the end of the block above; the proxy must then close its
  // upstream connection within 2s.
  EXPECT_TRUE(silent->WaitClosedByProxy(1, 2s));
  backTo(baseline);
  silent.reset();
}

TEST(ReverseProxyTest, UnreadableRepliesGet502AndAreLogged) {
  struct Case {
    std::string reply;
    std::string logged;
  };
  std::string manyFields;
  // 1100 fields of about 1000 bytes each, so no single line is long but the header totals over a
  // megabyte.
  for (int i = 0; i < 1100; ++i) manyFields += "X-" + std::to_string(i) + ": " + std::string(1000, 'm') + "\r\n";
  // Three oversized headers (one 70,000-byte line, many fields, one line of 1100 KiB) and a status
  // line that is not HTTP; each must give a 502 and the logged reason.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nX-A: " + std::string(70'000, 'a') + "\r\nContent-Length: 2\r\n\r\nok",
       "reply header too large"},
      {"HTTP/1.1 200 OK\r\n" + manyFields + "\r\n", "reply header too large"},
      {"HTTP/1.1 200 OK\r\nX-B: " + std::string(1100 * 1024, 'b') + "\r\n\r\n", "reply header too large"},
      {"NOT HTTP AT ALL\r\n\r\n", "bad version"},
  };
  for (const Case& c : cases) {
    // The first 40 bytes of the reply tell the cases apart in a failure message.
    SCOPED_TRACE(c.reply.substr(0, 40));
    ScriptedUpstream upstream(c.reply);
    ErrorLog errors;
    net::ProxyOptions options;
    options.errorLog = errors.sink();
    TestServer front(proxyWith(upstream.address(), options));
    RawClient client(front.port());
    client.Send("GET /odd HTTP/1.1\r\nHost: x\r\n\r\n");
    nettest::RawResponse res = client.ReadWithin(5s);
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body, "");
    // Only the start of the log is compared, so text after the reason does not matter.
    EXPECT_TRUE(errors.all().starts_with("http: proxy error: GET " + upstream.address() + ": " + c.logged))
        << errors.all();
  }
}

TEST(ReverseProxyTest, ConcurrentClientsEachReuseOneUpstreamConnection) {
  std::mutex mu;
  std::set<std::string> peers;
  TestServer upstream([&](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lock(mu);
      // A set, so repeated requests over one upstream connection count once.
      peers.insert(r.remoteAddr);
    }
    w.Write("ok");
  });
  TestServer front(proxyWith(upstream.address(), {}));
  constexpr int kClients = 20;
  constexpr int kRequests = 25;
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawClient client(front.port());
      // Each client sends its 25 requests one after another over one connection, so at most 20
      // requests are in flight at any time.
      for (int n = 0; n < kRequests; ++n) {
        client.Send("GET /p HTTP/1.1\r\nHost: x\r\n\r\n");
        answered += client.Read().body == "ok";
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  std::lock_guard lock(mu);
  // With at most 20 requests in flight, a proxy that reuses idle connections never needs more than
  // 20 upstream connections.
  EXPECT_LE(peers.size(), static_cast<size_t>(kClients));
}

// Upgrades the request, then echoes each message with its kind and an "echo:" prefix until a read
// or a write fails.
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
  // Captures upstreamAddress by reference; it is declared before front, so it outlives the server.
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
  // The length is given explicitly, so the leading NUL byte is kept in the string.
  const std::string binary("\x00\xFF\x10", 3);
  ASSERT_TRUE((*ws)->Write(net::WebSocket::Kind::Binary, binary, 5s));
  auto echo = (*ws)->Read();
  ASSERT_TRUE(echo);
  // The Binary kind survives the tunnel in both directions.
  EXPECT_EQ(echo->kind, net::WebSocket::Kind::Binary);
  EXPECT_EQ(echo->data, "echo:" + binary);
  (*ws)->Close();
}

TEST(ProxyWebSocketTest, UpstreamDownAndWritersThatCannotHandOver) {
  TestServer front([port = nettest::ClosedPort()](net::ResponseWriter& w, net::Request& r) {
    // Nothing listens on the closed port, so the handler answers 503 with a plain-text error.
    net::ProxyWebSocket(w, r, "127.0.0.1:" + port);
  });
  RawClient client(front.port());
  client.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  nettest::RawResponse res = client.Read();
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "Could not connect to worker\n");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");

  // This upstream listens, so the 500 below comes from the Recorder, which cannot hand over a
  // connection.
  TestServer upstream([](net::ResponseWriter&, net::Request&) {});
  nettest::Recorder recorder;
  net::Request r = nettest::MakeRequest("GET", "/ws");
  net::ProxyWebSocket(recorder, r, upstream.address());
  EXPECT_EQ(recorder.status, 500);
  EXPECT_EQ(recorder.body, "Webserver doesn't support hijacking\n");
}

}  // namespace
