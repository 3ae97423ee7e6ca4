/*
 * Tests how the server handles request bodies. It covers streamed reads against a size limit,
 * whole reads, bodies the handler leaves unread, replies sent while a live body is still open,
 * Expect: 100-continue, noticing a departed client, Write failing once the client leaves, and
 * hijacking. Most tests speak raw HTTP through RawClient, so framing and Connection headers can be
 * checked byte for byte.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/server.h"
#include "net_test_util.h"
#include "support/open_request.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nettest::RawClient;
using nettest::TestServer;

constexpr size_t kLimit = 1000;

// Reads the body through a stream with a small limit and answers with the
// byte count, or 413 and the error.
void countingHandler(net::ResponseWriter& w, net::Request& r) {
  // Read errors once the body passes kLimit (1000) bytes; the handler turns that error into a 413.
  net::BodyReader& body = r.bodyStream(kLimit);
  size_t total = 0;
  char buf[300];
  while (true) {
    // Returns the bytes read, 0 at the end of the body, or an error past the limit.
    auto n = body.Read(buf, sizeof buf);
    if (!n) {
      // The reply body is the error message plus a newline, as the 413 cases expect.
      net::WriteError(w, n.error().message(), 413);
      return;
    }
    if (*n == 0) break;
    total += *n;
  }
  w.Write(std::to_string(total));
}

// Splits data into pieces with a hex size line each. For example, 999 bytes in pieces of 100 give
// nine "64" chunks and one "63", then the "0" terminator.
std::string chunked(const std::string& data, size_t piece) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += piece) {
    const std::string part = data.substr(i, piece);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  return out + "0\r\n\r\n";
}

TEST(ServerBodyTest, StreamedBodyHonoursTheLimit) {
  TestServer server(countingHandler);
  struct Case {
    std::string name;
    std::string framingHeader;
    std::string body;
    int status;
    std::string reply;
  };
  // 1000 bytes is still within the limit and 1001 is not. In the chunked cases the limit applies
  // to the sum of the chunks, not to one chunk.
  const std::vector<Case> cases = {
      {"empty", "Content-Length: 0\r\n", "", 200, "0"},
      {"under", "Content-Length: 500\r\n", std::string(500, 'x'), 200, "500"},
      {"exactly", "Content-Length: 1000\r\n", std::string(1000, 'x'), 200, "1000"},
      {"over", "Content-Length: 1001\r\n", std::string(1001, 'x'), 413, "http: request body too large\n"},
      {"chunked under", "Transfer-Encoding: chunked\r\n", chunked(std::string(999, 'c'), 100), 200, "999"},
      {"chunked over", "Transfer-Encoding: chunked\r\n", chunked(std::string(3000, 'c'), 700), 413,
       "http: request body too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.Send("POST /count HTTP/1.1\r\nHost: x\r\n" + c.framingHeader + "\r\n" + c.body);
    nettest::RawResponse res = client.Read();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
    // After a 413 the server must close instead of reading the rest of the body.
    if (c.status == 413) {
      // The rest of an oversized body is never read: the connection ends.
      EXPECT_EQ(res.headers.Get("Connection"), "close");
      EXPECT_TRUE(client.Closed());
    } else {
      // A second request on the same connection answering "3" shows the first body was consumed
      // exactly and framing stayed in step.
      client.Send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
      EXPECT_EQ(client.Read().body, "3");
    }
  }
}

TEST(ServerBodyTest, WholeBodyAndUnreadBodies) {
  TestServer server([](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/whole") {
      w.Write(r.body());
      return;
    }
    w.Write("ignored the body");  // never reads it
  });
  RawClient client(server.port());
  client.Send("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world");
  EXPECT_EQ(client.Read().body, "hello world");
  // A small unread body that has come whole is dropped; the connection
  // carries on.
  client.Send("POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'z'));
  nettest::RawResponse skipped = client.Read();
  EXPECT_FALSE(skipped.headers.Has("Connection"));
  client.Send("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(client.Read().body, "ok");

  // A large unread body is not drained: the reply says close, and it closes.
  RawClient large(server.port());
  // Declares 10,000,000 bytes but sends only 300,000. The server replies without draining the rest
  // and closes.
  large.Send("POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(300000, 'z'));
  nettest::RawResponse res = large.Read();
  EXPECT_EQ(res.body, "ignored the body");
  EXPECT_EQ(res.headers.Get("Connection"), "close");
}

// A reply never waits for a body its handler leaves unread: a refusal goes
// out at once, and the connection closes while the client still holds its
// body open (a live stream here, which no minimum rate would ever cut off).
TEST(ServerBodyTest, AReplyThatLeavesTheBodyOnItsWayGoesOutAtOnceAndCloses) {
  TestServer server([](net::ResponseWriter& w, net::Request& r) {
    r.markLiveBody();
    if (r.path == "/duplex") {
      // Reads some of the body while it replies, and leaves the rest.
      w.EnableFullDuplex();
      w.Write("reading as it replies");
      w.Flush();
      char first[4];
      (void)r.bodyStream(1 << 20).Read(first, sizeof first);
      return;
    }
    w.WriteHeader(409);
    w.Write("busy");
  });
  for (const std::string path : {"/refuse", "/duplex"}) {
    SCOPED_TRACE(path);
    // Opens a chunked POST whose body the test keeps open, sending chunks one at a time.
    testsupport::OpenRequest request(server.port(),
                                     "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(request.SendChunk("RIFF"));
    const testsupport::HttpResponse reply = request.ReadReply(20s);
    if (path == "/refuse") {
      EXPECT_EQ(reply.status, 409);
      EXPECT_EQ(reply.header("Connection"), "close");
    } else {
      EXPECT_EQ(reply.status, 200);
    }
    // Retries until a chunk cannot be sent, which shows the server closed the connection while the
    // body was still open.
    EXPECT_TRUE(testsupport::Eventually([&] { return !request.SendChunk("more audio"); }, 20s))
        << "the connection stayed open for the rest of the body";
  }
}

TEST(ServerBodyTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer server([](net::ResponseWriter& w, net::Request& r) { w.Write(r.body()); });
  RawClient client(server.port());
  // With Expect: 100-continue the client sends only the header and waits for the interim 100,
  // which the server sends once the handler reads the body.
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  nettest::RawResponse interim = client.Read();
  EXPECT_EQ(interim.status, 100);
  client.Send("data");
  EXPECT_EQ(client.Read().body, "data");
}

TEST(ServerBodyTest, ClientGoneIsSeenWhileTheHandlerRuns) {
  std::promise<bool> sawGone;
  nettest::Gate requestArrived;
  TestServer server([&](net::ResponseWriter&, net::Request& r) {
    requestArrived.Open();
    // The 10s bound lets the handler return even if it never sees the client leave.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!r.clientGone() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sawGone.set_value(r.clientGone());
  });
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(requestArrived.Wait());
  // Closed while the handler is still polling clientGone.
  client.Close();
  auto gone = sawGone.get_future();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(gone.get());
}

TEST(ServerBodyTest, WriteReportsAClientThatLeft) {
  std::promise<int> writesUntilFalse;
  TestServer server([&](net::ResponseWriter& w, net::Request&) {
    const std::string piece(64 * 1024, 'p');
    // Each piece is 64 KiB and up to 100000 are written, far more than socket buffers hold, so a
    // Write must fail soon after the client leaves. -1 means none failed.
    for (int i = 1; i <= 100000; ++i) {
      if (!w.Write(piece)) {
        writesUntilFalse.set_value(i);
        return;
      }
      w.Flush();
    }
    writesUntilFalse.set_value(-1);
  });
  {
    RawClient client(server.port());
    client.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[1024];
    (void)client.socket().read_some(boost::asio::buffer(buf));
  }  // leaves mid-stream
  auto result = writesUntilFalse.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // A positive count is the number of the first Write that returned false.
  EXPECT_GT(result.get(), 0);
}

TEST(ServerBodyTest, HijackHandsOverTheSocketWithBufferedBytes) {
  TestServer server([](net::ResponseWriter& w, net::Request&) {
    // After Hijack the writer refuses further writes and a second Hijack; the handler talks on the
    // raw connection.
    auto conn = w.Hijack();
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_FALSE(w.Write("too late"));
    EXPECT_FALSE(w.Hijack());
    (void)(*conn)->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    // Echo what arrives (the bytes sent along with the request first) until
    // the client closes.
    char buf[256];
    while (true) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      (void)(*conn)->Write(std::string_view(buf, *n));
    }
  });
  RawClient client(server.port());
  // "early bytes;" follows the request in the same send, so the server has already buffered it;
  // the hijacked connection's first Read must return it.
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nearly bytes;");
  std::string got;
  char buf[256];
  // Reads until the echo of the early bytes appears after the 101 status line.
  while (got.find("early bytes;") == std::string::npos) {
    const size_t n = client.socket().read_some(boost::asio::buffer(buf));
    got.append(buf, n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n\r\n")) << got;
  client.Send("later");
  std::string echo;
  // Reads until all 5 bytes of "later" are back.
  while (echo.size() < 5) {
    const size_t n = client.socket().read_some(boost::asio::buffer(buf));
    echo.append(buf, n);
  }
  EXPECT_EQ(echo, "later");
}

}  // namespace
