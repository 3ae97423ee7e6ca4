/*
 * Runs the HTTP client (net::Do and net::Get) against a TestServer on loopback. The server hands
 * every request to a router, and the fixture fills that router with one route per behaviour under
 * test: /hello echoes the method and a header, /slow blocks on the releaseSlow gate, /redirect and
 * /loop redirect, /big streams a body of known size, /peer records each caller's address, and
 * /count reports the uploaded length. Each failed request is checked against an error text of the
 * form Get "url": cause. The destructor opens the gate before the server member is destroyed, so a
 * /slow handler still waiting returns and shutdown does not sit out its ten-second wait.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/router.h"
#include "net_test_util.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nettest::Gate;
using nettest::TestServer;

// 3 MiB is 48 whole pieces of the 64 KiB that /big writes, so the loop sends exactly the kBigSize
// bytes its Content-Length declares.
constexpr size_t kBigSize = 3 * 1024 * 1024;

struct HttpClientTest : ::testing::Test {
  Gate releaseSlow;
  net::Router router;
  // Declared after releaseSlow and router, so both exist before the server starts serving on its
  // own thread and still exist while the server is torn down.
  TestServer server{[this](net::ResponseWriter& w, net::Request& r) { router.ServeHTTP(w, r); }};

  HttpClientTest() {
    router.Handle("/hello", [](net::ResponseWriter& w, net::Request& r) {
      w.Header().Set("X-Method", r.method);
      w.Header().Set("X-Asked", r.header("X-Ask"));
      w.Write("hi");
    });
    router.Handle("/slow", [this](net::ResponseWriter& w, net::Request&) {
      // The wait of up to 10 s is longer than any time-out the tests set, so a client that returns
      // earlier was stopped by its own deadline or cancellation.
      releaseSlow.Wait(10s);
      w.Write("slow");
    });
    // The Location is the relative "/hello", which the client must resolve against the server's
    // address when it follows the redirect.
    router.Handle("/redirect", [](net::ResponseWriter& w, net::Request& r) { net::Redirect(w, r, "/hello", 302); });
    // Redirects to itself, so following never ends; the client gives up, and the test checks that
    // it stops after 10 redirects.
    router.Handle("/loop", [](net::ResponseWriter& w, net::Request& r) { net::Redirect(w, r, "/loop", 302); });
    router.Handle("/big", [](net::ResponseWriter& w, net::Request&) {
      w.Header().Set("Content-Length", std::to_string(kBigSize));
      const std::string piece(64 * 1024, 'b');
      for (size_t sent = 0; sent < kBigSize; sent += piece.size()) w.Write(piece);
    });
    router.Handle("/peer", [this](net::ResponseWriter& w, net::Request& r) {
      {
        // Guarded by peersMu because the handler writes peers on the server's side while the test
        // thread reads it through connections().
        std::lock_guard lock(peersMu);
        peers.insert(r.remoteAddr);
      }
      // With ?close=1 the reply asks to close its connection, so a pool cannot hand that
      // connection to the next request.
      if (r.query("close") == "1") w.Header().Set("Connection", "close");
      w.Write(r.remoteAddr);
    });
    router.Handle("/count", [](net::ResponseWriter& w, net::Request& r) {
      // Reads the whole body with no limit and replies with its length or the read error's text;
      // X-Chunked echoes Transfer-Encoding so an upload can show which framing it used.
      auto body = r.readBody(SIZE_MAX);
      w.Header().Set("X-Chunked", r.header("Transfer-Encoding"));
      w.Write(body ? std::to_string(body->size()) : body.error().message());
    });
  }
  ~HttpClientTest() override { releaseSlow.Open(); }

  // The client addresses (one per connection) that asked for /peer.
  std::mutex peersMu;
  std::set<std::string> peers;
  // Each connection comes from its own client port, so the number of distinct addresses on /peer
  // since the last clear is the number of connections the client opened.
  size_t connections() {
    std::lock_guard lock(peersMu);
    return peers.size();
  }
};

TEST_F(HttpClientTest, PlainRequestAndMethods) {
  for (const char* method : {"GET", "DELETE", "POST", "PUT"}) {
    net::ClientRequest req;
    req.method = method;
    req.url = server.url("/hello");
    req.headers.Set("X-Ask", "question");
    auto res = net::Do(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hi");
    EXPECT_EQ(res->headers.Get("X-Method"), method);
    EXPECT_EQ(res->headers.Get("X-Asked"), "question");
  }
  net::ClientRequest head;
  head.method = "HEAD";
  head.url = server.url("/hello");
  auto res = net::Do(head);
  ASSERT_TRUE(res);
  // HEAD gets the length that GET would get ("hi" is 2 bytes) but no body.
  EXPECT_EQ(res->headers.Get("Content-Length"), "2");
  EXPECT_EQ(res->body, "");
}

TEST_F(HttpClientTest, TimeoutAndCancellation) {
  const auto before = std::chrono::steady_clock::now();
  // A 200 ms time-out against a handler that waits up to 10 s must fail; the error both matches
  // through Is and reads with the Get "url" prefix.
  auto timedOut = net::Get(server.url("/slow"), 200ms);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is("context deadline exceeded")) << timedOut.error().message();
  EXPECT_TRUE(timedOut.error().message().starts_with("Get \"" + server.url("/slow") + "\": context deadline exceeded"));

  std::stop_source stop;
  net::ClientRequest req;
  req.url = server.url("/slow");
  req.stop = stop.get_token();
  // Do runs on another thread so that this thread can cancel it through the stop token.
  auto pending = std::async(std::launch::async, [&] { return net::Do(req); });
  // Still pending after 100 ms shows the request is really blocked on /slow before the stop is
  // requested.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(500ms), std::future_status::ready);  // no waiting for a progress tick
  auto canceled = pending.get();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "Get \"" + server.url("/slow") + "\": context canceled");
  // Both slow requests together must finish far inside the handler's 10 s wait, so neither of them
  // waited on the server.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_F(HttpClientTest, RedirectsFollowedOrReturned) {
  auto followed = net::Get(server.url("/redirect"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hi");
  // url reports the final address after the redirect, not the one that was asked for.
  EXPECT_EQ(followed->url, server.url("/hello"));

  net::ClientRequest req;
  req.url = server.url("/redirect");
  req.followRedirects = false;
  auto kept = net::Do(req);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  // With following off, the 302 comes back as it is, its Location unresolved.
  EXPECT_EQ(kept->headers.Get("Location"), "/hello");

  auto looping = net::Get(server.url("/loop"));
  ASSERT_FALSE(looping);
  EXPECT_TRUE(looping.error().message().ends_with("stopped after 10 redirects")) << looping.error().message();
}

TEST_F(HttpClientTest, StreamedDownloadWithProgress) {
  net::ClientRequest req;
  req.url = server.url("/big");
  size_t received = 0;
  int64_t lastDone = -1, lastTotal = 0;
  // With a sink set, the data goes to the sink instead of res->body, which stays empty.
  req.sink = [&](std::string_view data) -> base::Status {
    received += data.size();
    return base::Ok();
  };
  req.onDownloadProgress = [&](int64_t done, int64_t total) {
    // done must never go down between calls; the last call must report done and total both equal
    // to the size /big declares.
    EXPECT_GE(done, lastDone);
    lastDone = done;
    lastTotal = total;
  };
  auto res = net::Do(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(received, kBigSize);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(lastDone, static_cast<int64_t>(kBigSize));
  EXPECT_EQ(lastTotal, static_cast<int64_t>(kBigSize));

  // A sink that fails stops the download with its error.
  req.onDownloadProgress = nullptr;
  // A sink error ends the request and is reported under the usual Get "url" prefix.
  req.sink = [](std::string_view) -> base::Status { return base::Fail("disk full"); };
  auto stopped = net::Do(req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Get \"" + server.url("/big") + "\": disk full");
}

TEST_F(HttpClientTest, BodyLimitCutsTheReplyAndKeepsItsStatus) {
  struct Case {
    const char* path;
    size_t limit;
    size_t kept;
    bool cut;
  };
  // A limit below the body's size keeps exactly limit bytes and sets bodyCut, while a limit equal
  // to the size keeps all of it uncut: /hello's 2-byte "hi" is whole with limit 2 and cut to "h"
  // with limit 1. The status stays 200 in every case.
  const Case cases[] = {
      {"/big", 1000, 1000, true},
      {"/big", kBigSize, kBigSize, false},
      {"/hello", 2, 2, false},
      {"/hello", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
    net::ClientRequest req;
    req.url = server.url(c.path);
    req.maxBodyBytes = c.limit;
    auto res = net::Do(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), c.kept);
    EXPECT_EQ(res->bodyCut, c.cut);
  }
}

TEST_F(HttpClientTest, StreamedUploadWithProgress) {
  const size_t size = 2 * 1024 * 1024 + 17;
  for (const bool sizeKnown : {true, false}) {
    SCOPED_TRACE(sizeKnown ? "size known" : "chunked");
    net::ClientRequest req;
    req.method = "POST";
    req.url = server.url("/count");
    size_t produced = 0;
    req.bodySource = [&](char* buf, size_t room) -> base::Result<size_t> {
      // Fills up to room bytes with 'u' on each call until size bytes are out, then returns 0 on
      // every later call.
      const size_t n = std::min(room, size - produced);
      std::memset(buf, 'u', n);
      produced += n;
      return n;
    };
    // -1 marks an unknown size: the server must then see Transfer-Encoding chunked, and with a
    // known size it must see none.
    req.bodySize = sizeKnown ? static_cast<int64_t>(size) : -1;
    int64_t lastUp = 0;
    req.onUploadProgress = [&](int64_t done, int64_t) { lastUp = done; };
    auto res = net::Do(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, std::to_string(size));
    EXPECT_EQ(res->headers.Get("X-Chunked"), sizeKnown ? "" : "chunked");
    EXPECT_EQ(lastUp, static_cast<int64_t>(size));
  }

  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "upload.bin", std::string(100000, 'f'));
  net::ClientRequest fromFile;
  fromFile.method = "PUT";
  fromFile.url = server.url("/count");
  // The file's 100000 bytes must reach /count whole; a missing file makes SetBodyFromFile itself
  // return false.
  ASSERT_TRUE(net::SetBodyFromFile(fromFile, dir / "upload.bin"));
  auto res = net::Do(fromFile);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "100000");
  EXPECT_FALSE(net::SetBodyFromFile(fromFile, dir / "missing.bin"));
}

// Requests through a pool go over the connection an earlier one left open;
// each without a pool opens its own. Whatever the pool, a request keeps
// its own time-out and redirect rule.
TEST_F(HttpClientTest, RequestsThroughAPoolReuseTheirConnection) {
  struct Case {
    std::string name;
    bool pooled;
    std::vector<std::string> paths;
    size_t connections;
  };
  // Three pooled requests share one connection, and two unpooled requests open two. After a reply
  // that closes its connection, the second request opens a new one and the third reuses it, which
  // gives 2.
  const Case cases[] = {
      {"pooled requests in a row", true, {"/peer", "/peer", "/peer"}, 1},
      {"requests without a pool", false, {"/peer", "/peer"}, 2},
      {"a reply that closes its connection", true, {"/peer?close=1", "/peer", "/peer"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pool for each case, so no open connection carries over from one case to the next.
    net::ConnectionPool pool;
    {
      std::lock_guard lock(peersMu);
      // Cleared so that connections() counts only this case's requests.
      peers.clear();
    }
    for (const std::string& path : c.paths) {
      net::ClientRequest req;
      req.url = server.url(path);
      if (c.pooled) req.pool = &pool;
      auto res = net::Do(req);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
    }
    EXPECT_EQ(connections(), c.connections);
  }

  net::ConnectionPool pool;
  net::ClientRequest slow;
  slow.url = server.url("/slow");
  slow.timeout = 200ms;
  slow.pool = &pool;
  // The pool must not replace this request's own 200 ms time-out.
  auto timedOut = net::Do(slow);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is("context deadline exceeded")) << timedOut.error().message();
  net::ClientRequest redirected;
  redirected.url = server.url("/redirect");
  redirected.followRedirects = false;
  redirected.pool = &pool;
  auto returned = net::Do(redirected);
  ASSERT_TRUE(returned) << returned.error().message();
  EXPECT_EQ(returned->status, 302);
  // The same request, now following redirects, goes through the same pool and ends at /hello's
  // body.
  redirected.followRedirects = true;
  auto followed = net::Do(redirected);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->body, "hi");
}

TEST_F(HttpClientTest, RefusedSchemesAndUnreachableHosts) {
  for (const std::string url : {"ftp://127.0.0.1/file", "file:///etc/passwd", "gopher://x/"}) {
    auto res = net::Get(url);
    ASSERT_FALSE(res);
    const std::string scheme = url.substr(0, url.find(':'));
    EXPECT_EQ(res.error().message(), "Get \"" + url + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
  // Nothing listens on this port, so the dial is refused and the error carries the dial text.
  const std::string port = nettest::ClosedPort();
  auto refused = net::Get("http://127.0.0.1:" + port + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Get \"http://127.0.0.1:" + port + "/\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");

  // With the CA file missing, the failure reported for this https request is the unreadable bundle
  // rather than the refused connection on the same closed port.
  testsupport::ScopedEnv badCa("KIVANDOR_CA_FILE", "/nonexistent/ca.pem");
  auto noCa = net::Get("https://127.0.0.1:" + port + "/");
  ASSERT_FALSE(noCa);
  EXPECT_TRUE(noCa.error().message().ends_with("read CA file /nonexistent/ca.pem: cannot be read"));
}

}  // namespace
