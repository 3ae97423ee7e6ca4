/*
 * Checks, over raw sockets, how the server frames replies: Content-Length or chunked, a set or
 * sniffed Content-Type, the status, and what HEAD and 204 replies leave out. framingRoutes gives
 * each route a different way of writing, and one keep-alive connection walks a table of expected
 * replies through it. Other tests cover keep-alive and pipelining, when connections are closed,
 * malformed requests refused before any handler runs, and DetectContentType on its own.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "net/router.h"
#include "net/server.h"
#include "net/sniff.h"
#include "net_test_util.h"

namespace {

using nettest::RawClient;
using nettest::TestServer;

net::Handler framingRoutes() {
  auto router = std::make_shared<net::Router>();
  router->Handle("/small", [](net::ResponseWriter& w, net::Request&) { w.Write("hello"); });
  router->Handle("/html", [](net::ResponseWriter& w, net::Request&) { w.Write("<!DOCTYPE html><html></html>"); });
  // The explicit length 3 keeps the leading zero byte; built from the literal alone, the string
  // would stop at that byte and be empty.
  router->Handle("/binary", [](net::ResponseWriter& w, net::Request&) { w.Write(std::string("\x00\x01\x02", 3)); });
  router->Handle("/typed", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{}");
  });
  // 100 writes of 10 bytes, 1000 in all, are expected back with Content-Length 1000, while the
  // single 10000-byte write of /big comes back chunked.
  router->Handle("/many-small", [](net::ResponseWriter& w, net::Request&) {
    for (int i = 0; i < 100; ++i) w.Write("0123456789");
  });
  router->Handle("/big", [](net::ResponseWriter& w, net::Request&) { w.Write(std::string(10000, 'a')); });
  // Flush sends the headers when only "a" has been written, so the total is not known yet and the
  // reply must be chunked.
  router->Handle("/flushed", [](net::ResponseWriter& w, net::Request&) {
    w.Write("a");
    w.Flush();
    w.Write("b");
  });
  // The declared length is kept and the reply is not chunked, because the ten writes add up to
  // exactly the 10000 bytes declared.
  router->Handle("/declared", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Length", "10000");
    for (int i = 0; i < 10; ++i) w.Write(std::string(1000, 'd'));
  });
  // A 204 has no body: the "dropped" bytes are expected to be discarded, with neither
  // Content-Length nor Content-Type sent.
  router->Handle("/no-content", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(204);
    w.Write("dropped");
  });
  // Writing nothing still yields Content-Length 0 on GET, but no Content-Type, although
  // DetectContentType of empty input gives text/plain.
  router->Handle("/empty", [](net::ResponseWriter&, net::Request&) {});
  router->Handle("/status", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(418);
    w.Header().Set("X-Late", "ignored");  // too late: the header was committed
    w.Write("teapot");
  });
  return [router](net::ResponseWriter& w, net::Request& r) { router->ServeHTTP(w, r); };
}

// An empty contentType likewise means the header must be absent, and HEAD rows expect an empty
// body.
struct FramingCase {
  std::string method;
  std::string path;
  int status;
  std::string contentLength;  // "" = no Content-Length header
  bool chunked;
  std::string contentType;
  std::string body;
};

TEST(ServerFramingTest, ReplyFramingFollowsWhatTheHandlerDid) {
  TestServer server(framingRoutes());
  // HEAD rows keep the GET headers but carry no body, except that HEAD /empty loses the
  // Content-Length 0 of GET /empty, and HEAD /big has neither a length nor chunking.
  const std::vector<FramingCase> cases = {
      {"GET", "/small", 200, "5", false, "text/plain; charset=utf-8", "hello"},
      {"GET", "/html", 200, "28", false, "text/html; charset=utf-8", "<!DOCTYPE html><html></html>"},
      {"GET", "/binary", 200, "3", false, "application/octet-stream", std::string("\x00\x01\x02", 3)},
      {"GET", "/typed", 200, "2", false, "application/json", "{}"},
      {"GET", "/many-small", 200, "1000", false, "text/plain; charset=utf-8", std::string(100, 'x')},
      {"GET", "/big", 200, "", true, "text/plain; charset=utf-8", std::string(10000, 'a')},
      {"GET", "/flushed", 200, "", true, "text/plain; charset=utf-8", "ab"},
      {"GET", "/declared", 200, "10000", false, "text/plain; charset=utf-8", std::string(10000, 'd')},
      {"GET", "/no-content", 204, "", false, "", ""},
      {"GET", "/empty", 200, "0", false, "", ""},
      {"GET", "/status", 418, "6", false, "text/plain; charset=utf-8", "teapot"},
      {"HEAD", "/small", 200, "5", false, "text/plain; charset=utf-8", ""},
      {"HEAD", "/big", 200, "", false, "text/plain; charset=utf-8", ""},
      {"HEAD", "/empty", 200, "", false, "", ""},
  };
  RawClient client(server.port());  // one keep-alive connection for all
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    client.Send(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The flag is true for HEAD, whose reply may announce a body, such as Content-Length 5, that
    // never follows, so the reader must not wait for it.
    nettest::RawResponse res = client.Read(c.method == "HEAD");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Content-Length"), c.contentLength);
    EXPECT_EQ(res.chunked, c.chunked);
    EXPECT_EQ(res.headers.Get("Content-Type"), c.contentType);
    EXPECT_FALSE(res.headers.Get("Date").empty());
    EXPECT_FALSE(res.headers.Has("X-Late"));
    // Only the size is compared here: 100 writes × 10 bytes = 1000.
    if (c.path == "/many-small") {
      EXPECT_EQ(res.body.size(), 1000u);
    } else {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

TEST(ServerFramingTest, KeepAliveServesManyRequestsIncludingPipelined) {
  std::vector<std::string> peers;
  std::mutex mu;
  TestServer server([&](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lock(mu);
      peers.push_back(r.remoteAddr);
    }
    w.Write(r.path + "?" + r.rawQuery);
  });
  RawClient client(server.port());
  for (int i = 0; i < 5; ++i) {
    // The raw query keeps its escape: the expected body ends in "?q=%41", undecoded.
    client.Send("GET /n/" + std::to_string(i) + "?q=%41 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.Read().body, "/n/" + std::to_string(i) + "?q=%41");
  }
  // Two requests go in one write, so the second must be parsed from the bytes left after the first
  // and answered in order. "%20" is decoded in the path, and an empty query still leaves the "?".
  client.Send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p%202 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().body, "/p1?");
  EXPECT_EQ(client.Read().body, "/p 2?");
  std::lock_guard lock(mu);
  // 5 sequential plus 2 pipelined requests make 7; a single peer address for all of them shows
  // that one connection carried them.
  ASSERT_EQ(peers.size(), 7u);
  for (const std::string& p : peers) EXPECT_EQ(p, peers.front());
}

TEST(ServerFramingTest, ConnectionCloseAndHttp10EndTheConnection) {
  TestServer server([](net::ResponseWriter& w, net::Request&) { w.Write("x"); });
  {
    RawClient client(server.port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    nettest::RawResponse res = client.Read();
    EXPECT_EQ(res.headers.Get("Connection"), "close");
    EXPECT_TRUE(client.Closed());
  }
  {
    RawClient client(server.port());
    client.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.Read().body, "x");
    EXPECT_TRUE(client.Closed());
  }
  {
    RawClient client(server.port());
    client.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    nettest::RawResponse res = client.Read();
    EXPECT_EQ(res.headers.Get("Connection"), "keep-alive");
    client.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.Read().body, "x");
  }
}

TEST(ServerFramingTest, MalformedOrAmbiguousRequestsAreRejectedAndServiceGoesOn) {
  std::atomic<int> handled = 0;
  TestServer server([&](net::ResponseWriter& w, net::Request&) {
    ++handled;
    w.Write("x");
  });
  const std::string bad = "HTTP/1.1 400 Bad Request";
  const std::string badCoding = "HTTP/1.1 400 Bad Request: unsupported transfer encoding";
  const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  // Transfer-Encoding other than a lone chunked, whether in one list or spread over two headers,
  // gets the unsupported-coding reason. Chunked together with Content-Length gets a bare 400, and
  // a second Host header is refused as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NOT HTTP\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\n\r\n", bad + ": missing required Host header"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", bad + ": invalid URL escape \"%zz\""},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", tooLarge},
      // One field longer than the parser can hold, the whole header well
      // within its limit.
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(70'000, 'a') + "\r\n\r\n", tooLarge},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-" + std::string(70'000, 'n') + ": 1\r\n\r\n", tooLarge},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1984\r\nHost: evil.test\r\n\r\n", bad + ": too many Host headers"},
      // A body whose end the server could not know would carry the next
      // request inside it.
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", badCoding},
      {post + "Transfer-Encoding: identity\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", badCoding},
      {post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", badCoding},
      {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", badCoding},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", bad},
  };
  for (const auto& [request, statusLine] : cases) {
    SCOPED_TRACE(request.substr(0, 80));
    RawClient client(server.port());
    boost::system::error_code ec;
    // The error-code overload of write does not throw, so a write cut short by the server closing
    // early still lets the reply be read.
    boost::asio::write(client.socket(), boost::asio::buffer(request), ec);
    const std::string reply = client.ReadToClose();
    // The prefix includes the CRLF, so a row such as bad demands exactly that reason text, with no
    // suffix.
    EXPECT_TRUE(reply.starts_with(statusLine + "\r\n")) << reply.substr(0, 200);
  }
  EXPECT_EQ(handled.load(), 0);

  // The server still serves after all the rejections. "Chunked" in mixed case is accepted, and the
  // body is one 1-byte chunk followed by the zero-size last chunk.
  RawClient client(server.port());
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\n\r\n");
  EXPECT_EQ(client.Read().body, "x");
  EXPECT_EQ(handled.load(), 1);
}

// Spaces before a tag are skipped and tag names match in any case, but "<htmlx>" is not HTML. A
// zero byte among printable ones gives application/octet-stream, and JSON text is only text/plain.
TEST(SniffTest, DetectsCommonTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "text/plain; charset=utf-8"},
      {"plain text", "text/plain; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
      {std::string("\x1A\x45\xDF\xA3", 4), "video/webm"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string("ab\x00", 3), "application/octet-stream"},
      {"{\"json\":true}", "text/plain; charset=utf-8"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(net::DetectContentType(data), want) << data;
}

}  // namespace
