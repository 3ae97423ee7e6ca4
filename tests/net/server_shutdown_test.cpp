/*
 * Stops a running server through TestServer::Stop, which returns the shutdown status and the
 * status Serve ended with, and checks what each kind of connection sees. Idle keep-alives are
 * closed at once, a request in progress holds the shutdown until its handler returns or the
 * deadline passes, and hijacked connections are left alone. Refusal of new connections afterwards,
 * the bind error text and what a throwing handler leaves behind are checked too.
 */
#include <gtest/gtest.h>

#include "net/server.h"
#include "net_test_util.h"

namespace {

using namespace std::chrono_literals;
using nettest::Gate;
using nettest::RawClient;
using nettest::TestServer;

TEST(ServerShutdownTest, WaitsForARequestInProgressAndClosesIdleConnections) {
  Gate handlerStarted, release;
  TestServer server([&](net::ResponseWriter& w, net::Request& r) {
    // Only /slow blocks, so /fast leaves the idle connection kept alive between requests.
    if (r.path == "/slow") {
      handlerStarted.Open();
      release.Wait();
    }
    w.Write("done");
  });
  RawClient idle(server.port());
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.Read().body, "done");

  RawClient busy(server.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(handlerStarted.Wait());

  // Stop runs on its own thread because it must block until the slow handler is released.
  auto stopped = std::async(std::launch::async, [&] { return server.Stop(10s); });
  // The idle keep-alive connection is closed at once...
  EXPECT_TRUE(idle.Closed());
  // ...while the request in progress holds the shutdown up.
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  release.Open();
  auto [shutdown, served] = stopped.get();
  EXPECT_TRUE(shutdown) << shutdown.error().message();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), net::Server::kServerClosed);
  // The request that was in flight got its whole reply, marked as the last.
  nettest::RawResponse res = busy.Read();
  EXPECT_EQ(res.body, "done");
  EXPECT_EQ(res.headers.Get("Connection"), "close");
  EXPECT_TRUE(busy.Closed());
}

TEST(ServerShutdownTest, DeadlinePassesWhileAHandlerRuns) {
  Gate handlerStarted, release;
  TestServer server([&](net::ResponseWriter& w, net::Request&) {
    handlerStarted.Open();
    release.Wait();
    w.Write("late");
  });
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(handlerStarted.Wait());
  const auto before = std::chrono::steady_clock::now();
  // Stop returns once the 200 ms deadline passes, with the deadline error, although the handler
  // still runs; released afterwards, the handler still delivers its reply.
  auto [shutdown, served] = server.Stop(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ASSERT_FALSE(shutdown);
  EXPECT_EQ(shutdown.error().message(), "context deadline exceeded");
  EXPECT_EQ(served.error().message(), net::Server::kServerClosed);
  release.Open();
  EXPECT_EQ(client.Read().body, "late");
}

TEST(ServerShutdownTest, HijackedConnectionsAreNeitherWaitedForNorClosed) {
  Gate hijacked;
  TestServer server([&](net::ResponseWriter& w, net::Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn);
    hijacked.Open();
    // The handler keeps the connection for as long as the client talks.
    char buf[64];
    while (true) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      (void)(*conn)->Write(std::string_view(buf, *n));
    }
  });
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(hijacked.Wait());
  // Succeeds without waiting for the hijacked handler, which keeps echoing afterwards.
  auto [shutdown, served] = server.Stop(5s);
  EXPECT_TRUE(shutdown);
  // Still open after the shutdown.
  client.Send("ping");
  char buf[4];
  boost::asio::read(client.socket(), boost::asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST(ServerShutdownTest, NewConnectionsAreRefusedAfterShutdown) {
  TestServer server([](net::ResponseWriter& w, net::Request&) { w.Write("x"); });
  const uint16_t port = server.port();
  auto [shutdown, served] = server.Stop(1s);
  EXPECT_TRUE(shutdown);
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  // A connect error shows the listener has been closed.
  EXPECT_TRUE(ec);
  // Serving again after a shutdown reports the same closed state.
  EXPECT_EQ(server.server().ListenAndServe().error().message(), net::Server::kServerClosed);
}

TEST(ServerShutdownTest, BindErrorIsReturned) {
  TestServer first([](net::ResponseWriter&, net::Request&) {});
  // Binds the address the first server already holds, so ListenAndServe fails and returns the bind
  // error.
  net::Server second(first.address(), [](net::ResponseWriter&, net::Request&) {});
  auto st = second.ListenAndServe();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + first.address() + ": bind: address already in use");
}

TEST(ServerShutdownTest, HandlerExceptionDropsTheConnectionAndIsReported) {
  std::vector<std::string> errors;
  std::mutex mu;
  net::Server server("127.0.0.1:0", [](net::ResponseWriter&, net::Request&) { throw std::runtime_error("boom"); });
  server.SetErrorLog([&](std::string_view e) {
    std::lock_guard lock(mu);
    errors.emplace_back(e);
  });
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  {
    RawClient client(server.Port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The exception drops the connection with nothing written, and the error log gets exactly one
    // entry, which ends in the exception's text.
    EXPECT_EQ(client.ReadToClose(), "");
  }
  (void)server.Shutdown(std::chrono::steady_clock::now() + 1s);
  serving.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with(": boom")) << errors[0];
}

}  // namespace
