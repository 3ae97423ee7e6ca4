#include <limits>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "net/server.h"
#include "net_test_util.h"
#include "support/open_request.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nettest::TestServer;

// Replies at once, then reads the request body to its end, the way a live
// stream is relayed; notes how much body each request had.
class RelayingHandler {
 public:
  void operator()(net::ResponseWriter& w, net::Request& r) {
    w.EnableFullDuplex();
    w.Header().Set("Content-Length", "3");
    w.Write("ok\n");
    w.Flush();
    net::BodyReader& body = r.bodyStream(std::numeric_limits<size_t>::max());
    size_t total = 0;
    char buf[4];
    for (auto n = body.Read(buf, sizeof buf); n && *n > 0; n = body.Read(buf, sizeof buf)) total += *n;
    std::lock_guard lock(mu_);
    totals_.push_back(total);
  }
  std::vector<size_t> totals() {
    std::lock_guard lock(mu_);
    return totals_;
  }

 private:
  std::mutex mu_;
  std::vector<size_t> totals_;
};

TEST(ServerFullDuplexTest, TheBodyStaysReadableAfterTheReplyStarted) {
  auto handler = std::make_shared<RelayingHandler>();
  TestServer server([handler](net::ResponseWriter& w, net::Request& r) { (*handler)(w, r); });
  testsupport::OpenRequest client(server.port(),
                                  "POST /live HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(client.SendChunk("hello"));
  // The reply comes while the body is still open, and none of it was lost.
  const auto first = client.ReadReply(5s);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "ok\n");
  ASSERT_TRUE(client.SendChunk(" world"));
  ASSERT_TRUE(client.SendChunk(""));
  // The connection carries the next request once the body has ended.
  ASSERT_TRUE(client.Send("POST /live HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext"));
  EXPECT_EQ(client.ReadReply(5s).body, "ok\n");
  EXPECT_TRUE(testsupport::Eventually([&] { return handler->totals().size() == 2; }, 5s));
  EXPECT_EQ(handler->totals(), (std::vector<size_t>{11, 4}));
}

}  // namespace
