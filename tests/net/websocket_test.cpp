/*
 * Tests net::WebSocket from both ends: a Beast client that reads, writes and pings at once against
 * many server writers, then closing, the errors for each way a peer leaves, write timeouts, and
 * refusal of requests that are not handshakes. HeldSocket runs a server whose handler upgrades the
 * connection and hands the socket to the test, keeping the handler waiting until the test ends.
 * Raw Beast streams serve as peers where a test must control what the client sends or withholds.
 */
#include "net/websocket.h"

#include <atomic>
#include <map>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "net_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nettest::Gate;
using nettest::RawClient;
using nettest::TestServer;

constexpr int kWriters = 8;
constexpr int kMessagesPerWriter = 150;
constexpr int kClientMessages = 200;

std::string messageFor(int writer, int seq) {
  // A deterministic message for each writer and sequence number, so the receiver can rebuild it
  // and compare. Sizes spread over 0 to 19999 bytes; writer 1, seq 2 gives (74 + 1013) % 20000 =
  // 1087 bytes of 'b' after "1:2:".
  const size_t size = (static_cast<size_t>(seq) * 37 + static_cast<size_t>(writer) * 1013) % 20000;
  return fmt::format("{}:{}:", writer, seq) + std::string(size, static_cast<char>('a' + writer));
}

// A client on Beast's asynchronous interface that reads, writes and pings
// all at once, so that the server's reader answers pings while its writers
// write.
class BusyClient {
 public:
  explicit BusyClient(uint16_t port) : ws_(ioc_), pingTimer_(ioc_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1", "/busy");
    // Zero removes Beast's limit on the size of an incoming message.
    ws_.read_message_max(0);
  }

  // Runs until the server says "done"; returns the messages in arrival order.
  std::vector<std::string> Run() {
    // Starts three chains on one io_context, and run returns once all of them have stopped.
    // Reading stops at "done" or an error, pinging once finished_ is set or a ping fails, and
    // writing after 200 messages.
    readNext();
    pingNext();
    writeNext();
    ioc_.run();
    return received_;
  }

 private:
  void readNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) return;
      std::string msg = beast::buffers_to_string(buffer_.data());
      // Empties the buffer so the next read starts a fresh message.
      buffer_.consume(buffer_.size());
      if (msg == "done") {
        finished_ = true;
        // Cancelling the timer ends the ping chain, whose pending wait then completes with an
        // error; async_close lets the server's reader see the close and finish.
        pingTimer_.cancel();
        ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
        return;
      }
      received_.push_back(std::move(msg));
      readNext();
    });
  }
  void pingNext() {
    if (finished_) return;
    ws_.async_ping({}, [this](beast::error_code ec) {
      if (ec || finished_) return;
      pingTimer_.expires_after(200us);
      pingTimer_.async_wait([this](beast::error_code ec2) {
        if (!ec2) pingNext();
      });
    });
  }
  void writeNext() {
    if (finished_ || sent_ == kClientMessages) return;
    // outgoing_ is a member because asio::buffer only refers to it; the next message replaces it
    // only after the previous write has completed.
    outgoing_ = "client " + std::to_string(sent_++);
    ws_.async_write(asio::buffer(outgoing_), [this](beast::error_code ec, size_t) {
      if (!ec) writeNext();
    });
  }

  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  asio::steady_timer pingTimer_;
  beast::flat_buffer buffer_;
  std::string outgoing_;
  std::vector<std::string> received_;
  int sent_ = 0;
  bool finished_ = false;
};

TEST(WebSocketTest, ManyWritersAndAReaderNeverTearFrames) {
  // Three rounds. In each, the handler runs a reader thread and 8 writer threads of 150 messages
  // each, text and binary alternating, then sends "done". The client must receive 1200 messages,
  // each intact and in its writer's order, and the reader must have seen client messages.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<int> clientMessagesSeen{0};
    TestServer server([&](net::ResponseWriter& w, net::Request& r) {
      auto upgraded = net::UpgradeWebSocket(w, r);
      ASSERT_TRUE(upgraded) << upgraded.error().message();
      net::WebSocket& ws = **upgraded;
      std::thread reader([&] {
        while (true) {
          auto msg = ws.Read();
          if (!msg) break;
          if (msg->data.starts_with("client ")) ++clientMessagesSeen;
        }
      });
      std::vector<std::thread> writers;
      for (int wr = 0; wr < kWriters; ++wr) {
        writers.emplace_back([&ws, wr] {
          for (int seq = 0; seq < kMessagesPerWriter; ++seq) {
            const auto kind = seq % 2 == 0 ? net::WebSocket::Kind::Text : net::WebSocket::Kind::Binary;
            ASSERT_TRUE(ws.Write(kind, messageFor(wr, seq), 10s));
          }
        });
      }
      for (auto& t : writers) t.join();
      EXPECT_TRUE(ws.Write(net::WebSocket::Kind::Text, "done", 10s));
      reader.join();  // ends when the client closes
    });
    BusyClient client(server.port());
    const std::vector<std::string> received = client.Run();

    ASSERT_EQ(received.size(), static_cast<size_t>(kWriters * kMessagesPerWriter));
    std::map<int, int> nextSeq;
    for (const std::string& msg : received) {
      int writer = -1, seq = -1;
      ASSERT_EQ(std::sscanf(msg.c_str(), "%d:%d:", &writer, &seq), 2) << msg.substr(0, 40);
      ASSERT_EQ(msg, messageFor(writer, seq));
      EXPECT_EQ(seq, nextSeq[writer]++) << "writer " << writer;  // each writer's order is kept
    }
    EXPECT_GT(clientMessagesSeen.load(), 0);
  }
}

// A server whose handler hands the upgraded connection to the test.
struct HeldSocket {
  // upgraded and release are declared before server, so they are built before its handler can run
  // and destroyed after it. The destructor opens release first, so a handler still waiting out its
  // 30 s returns before the server is destroyed.
  std::promise<std::shared_ptr<net::WebSocket>> upgraded;
  Gate release;
  TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    auto ws = net::UpgradeWebSocket(w, r);
    if (!ws) return;
    std::shared_ptr<net::WebSocket> shared = std::move(*ws);
    upgraded.set_value(shared);
    release.Wait(30s);
  }};
  ~HeldSocket() { release.Open(); }

  // get_future may be called only once per promise, so Get can be called at most once for each
  // HeldSocket.
  std::shared_ptr<net::WebSocket> Get() {
    auto f = upgraded.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    return f.get();
  }
};

TEST(WebSocketTest, CloseIsIdempotentAndEndsABlockedRead) {
  HeldSocket held;
  auto client = net::DialWebSocket("127.0.0.1", held.server.portText(), "/");
  ASSERT_TRUE(client) << client.error().message();
  std::shared_ptr<net::WebSocket> ws = held.Get();
  EXPECT_EQ(ws->RemoteAddr().substr(0, 10), "127.0.0.1:");
  // Still pending after 100 ms, since no message has come.
  auto blockedRead = std::async(std::launch::async, [&] { return ws->Read(); });
  EXPECT_EQ(blockedRead.wait_for(100ms), std::future_status::timeout);
  // The client reads meanwhile, so it answers the close handshake.
  auto clientRead = std::async(std::launch::async, [&] { return (*client)->Read(); });
  // Two Close calls at once, from two threads, must both return and end the blocked read.
  std::thread other([&] { ws->Close(); });
  ws->Close();
  other.join();
  ASSERT_EQ(blockedRead.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blockedRead.get());
  auto seen = clientRead.get();
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().message(), "websocket: close 1000 (normal)");
  EXPECT_FALSE(ws->Write(net::WebSocket::Kind::Text, "after close", 1s));
}

TEST(WebSocketTest, ReadReportsHowThePeerLeft) {
  {
    HeldSocket held;
    auto client = net::DialWebSocket("127.0.0.1", held.server.portText(), "/");
    ASSERT_TRUE(client);
    std::shared_ptr<net::WebSocket> ws = held.Get();
    (*client)->Close();
    auto msg = ws->Read();
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().message(), "websocket: close 1000 (normal)");
  }
  {
    HeldSocket held;
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> raw(ioc);
    raw.next_layer().connect({asio::ip::make_address("127.0.0.1"), held.server.port()});
    raw.handshake("127.0.0.1", "/");
    std::shared_ptr<net::WebSocket> ws = held.Get();
    // The TCP socket closes with no close frame, which Read reports as 1006.
    raw.next_layer().close();  // gone without a close frame
    auto msg = ws->Read();
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
}

TEST(WebSocketTest, WriteTimeoutClosesTheConnection) {
  HeldSocket held;
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> lazy(ioc);  // never reads
  lazy.next_layer().connect({asio::ip::make_address("127.0.0.1"), held.server.port()});
  lazy.handshake("127.0.0.1", "/");
  std::shared_ptr<net::WebSocket> ws = held.Get();
  const std::string big(1 << 20, 'x');
  base::Status st;
  // The lazy peer never reads, so buffers fill and some 1 MiB write, within at most 500 attempts,
  // must miss its 200 ms deadline. The timeout closes the connection, so the next write fails well
  // inside 1 s despite its 5 s deadline.
  for (int i = 0; i < 500 && st; ++i) st = ws->Write(net::WebSocket::Kind::Binary, big, 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "websocket: write: i/o timeout");
  const auto before = std::chrono::steady_clock::now();
  auto again = ws->Write(net::WebSocket::Kind::Text, "small", 5s);
  EXPECT_FALSE(again);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(WebSocketTest, RequestsThatAreNotHandshakesAreRefused) {
  std::string lastError;
  std::mutex mu;
  // UpgradeWebSocket answers a refused request itself, with a body of the status text and a
  // newline; the handler only records the error.
  TestServer server([&](net::ResponseWriter& w, net::Request& r) {
    auto ws = net::UpgradeWebSocket(w, r);
    std::lock_guard lock(mu);
    lastError = ws ? "" : ws.error().message();
  });
  const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string request;
    int status;
    std::string error;
  };
  // The cases lack the upgrade token, use POST (405 rather than 400), offer only version 8, or
  // send a key that is too short.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + good + key + "\r\n", 405,
       "websocket: the client is not using the websocket protocol: request method is not GET"},
      {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n" + key +
           "\r\n",
       400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + good + "Sec-WebSocket-Key: short\r\n\r\n", 400,
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
       "length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RawClient client(server.port());
    client.Send(c.request);
    nettest::RawResponse res = client.Read();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, std::string(net::StatusText(c.status)) + "\n");
    std::lock_guard lock(mu);
    EXPECT_EQ(lastError, c.error);
  }
}

}  // namespace
