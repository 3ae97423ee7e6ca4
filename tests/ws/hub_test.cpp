// The real hub: a server on 127.0.0.1 with the "/ws" route, and WebSocket
// clients talking to it.

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/json.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "ws/ws.h"

namespace {

using namespace std::chrono_literals;
using Kind = net::WebSocket::Kind;

// ---------------------------------------------------------------------------
// What the test handlers see.

struct HandlerProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ws::Message> echoed;
  std::map<std::string, std::shared_ptr<ws::Transport>> transports;  // by the "test/hello" value
  // "test/block"
  bool gateOpen = false;
  int running = 0;
  int peak = 0;
  int done = 0;

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
};

HandlerProbe& probe() {
  static HandlerProbe p;
  return p;
}

void registerTestHandlers() {
  ws::HandleFunc("test/echo", [](const std::shared_ptr<ws::Transport>& t, const ws::Message& m) -> base::Status {
    {
      std::lock_guard lock(probe().mu);
      probe().echoed.push_back(m);
    }
    t->Write(m);
    return base::Ok();
  });
  ws::HandleFunc("test/sink", [](const std::shared_ptr<ws::Transport>&, const ws::Message&) -> base::Status {
    return base::Ok();
  });
  ws::HandleFunc("test/fail", [](const std::shared_ptr<ws::Transport>&, const ws::Message& m) -> base::Status {
    return base::Fail(m.String());
  });
  ws::HandleFunc("test/hello", [](const std::shared_ptr<ws::Transport>& t, const ws::Message& m) -> base::Status {
    std::lock_guard lock(probe().mu);
    probe().transports[m.String()] = t;
    probe().cv.notify_all();
    return base::Ok();
  });
  ws::HandleFunc("test/block", [](const std::shared_ptr<ws::Transport>&, const ws::Message&) -> base::Status {
    std::unique_lock lock(probe().mu);
    probe().running++;
    probe().peak = std::max(probe().peak, probe().running);
    probe().cv.notify_all();
    probe().cv.wait(lock, [] { return probe().gateOpen; });
    probe().running--;
    probe().done++;
    probe().cv.notify_all();
    return base::Ok();
  });
}

// ---------------------------------------------------------------------------
// A client that reads in the background so tests can wait with a deadline.

class Client {
 public:
  explicit Client(std::unique_ptr<net::WebSocket> socket) : socket_(std::move(socket)) {
    reader_ = std::thread([this] { readAll(); });
  }
  ~Client() {
    socket_->Close();
    reader_.join();
  }

  void Send(std::string_view text, Kind kind = Kind::Text) {
    ASSERT_TRUE(socket_->Write(kind, text, 5s));
  }
  void Send(const ws::Message& m) { Send(api::EncodeJSON(m)); }

  std::optional<net::WebSocket::Message> Next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !frames_.empty(); })) return std::nullopt;
    auto frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }
  std::string NextText(std::chrono::milliseconds timeout = 5s) {
    auto frame = Next(timeout);
    if (!frame) return "<nothing>";
    return frame->data;
  }
  bool WaitEnded(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

 private:
  void readAll() {
    while (true) {
      auto frame = socket_->Read();
      std::lock_guard lock(mu_);
      if (!frame) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      frames_.push_back(std::move(*frame));
      cv_.notify_all();
    }
  }

  std::unique_ptr<net::WebSocket> socket_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<net::WebSocket::Message> frames_;
  bool ended_ = false;
  std::thread reader_;
};

// A client that writes WebSocket frames by hand, for what a well-behaved
// client library never sends.
class FrameClient {
 public:
  explicit FrameClient(const std::string& port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval fiveSeconds{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &fiveSeconds, sizeof fiveSeconds);
    sendAll("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string reply;
    char c;
    while (!reply.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) reply += c;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 101")) << reply;
  }
  ~FrameClient() { ::close(fd_); }

  // One masked frame (with a zero key, so the payload goes as it is).
  bool SendFrame(int opcode, bool fin, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      EXPECT_LT(payload.size(), 65536u);
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    }
    frame += std::string(4, '\0');
    frame += payload;
    return sendAll(frame);
  }

  // The next frame from the server: opcode and payload; opcode -1 when the
  // connection ended first.
  std::pair<int, std::string> ReadFrame() {
    unsigned char head[2];
    if (!recvAll(head, 2)) return {-1, ""};
    size_t length = head[1] & 0x7f;
    if (length == 126) {
      unsigned char ext[2];
      if (!recvAll(ext, 2)) return {-1, ""};
      length = (size_t{ext[0]} << 8) | ext[1];
    }
    std::string payload(length, '\0');
    if (!recvAll(payload.data(), length)) return {-1, ""};
    return {head[0] & 0x0f, payload};
  }

  // Whether the server ended the connection (within the receive timeout).
  bool Ended() {
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool recvAll(void* out, size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      const ssize_t n = ::recv(fd_, p, size, 0);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

// Heap bytes in use by the whole process (see the allocation functions at
// the end of this file).
#if defined(__SANITIZE_ADDRESS__)
}  // namespace
// GCC ships no header for the allocator's interface; its runtime has the
// function all the same.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
namespace {
// The sanitizer's allocator replaces operator new and counts for itself.
int64_t heapBytes() { return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes()); }
#else
std::atomic<int64_t> heapInUse = 0;

int64_t heapBytes() { return heapInUse.load(); }
#endif

class HubTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerTestHandlers();
    ws::Init();
    server_ = std::make_unique<net::Server>(
        "127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) { net::DefaultRouter().ServeHTTP(w, r); });
    auto listening = server_->Listen();
    ASSERT_TRUE(listening) << listening.error().message();
    port_ = std::to_string(server_->Port());
    serving_ = std::thread([server = server_.get()] { (void)server->Serve(); });
  }

  static void TearDownTestSuite() {
    {
      std::lock_guard lock(probe().mu);
      probe().gateOpen = true;
      probe().cv.notify_all();
    }
    if (!server_) return;
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  static std::unique_ptr<Client> Connect() {
    auto socket = net::DialWebSocket("127.0.0.1", port_, "/ws");
    EXPECT_TRUE(socket) << (socket ? "" : socket.error().message());
    if (!socket) return nullptr;
    return std::make_unique<Client>(std::move(*socket));
  }

  // Connects and waits until the hub has taken the client in (its first
  // message has been handled), returning the client's transport.
  static std::pair<std::unique_ptr<Client>, std::shared_ptr<ws::Transport>> ConnectNamed(std::string name) {
    static std::atomic<int> connections = 0;
    name += "#" + std::to_string(++connections);  // unique also when tests repeat
    auto client = Connect();
    if (!client) return {};
    client->Send(ws::Message{"test/hello", name});
    std::shared_ptr<ws::Transport> transport;
    probe().waitFor([&] { return probe().transports.count(name) > 0; });
    std::lock_guard lock(probe().mu);
    transport = probe().transports[name];
    return {std::move(client), transport};
  }

  static inline std::string port_;
  static inline std::unique_ptr<net::Server> server_;
  static inline std::thread serving_;
};

TEST_F(HubTest, DispatchesByTypeAndWritesTheReplyAsOneJsonLine) {
  struct Case {
    std::string sent;
    Kind kind;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"type":"test/echo","value":"COM3"})", Kind::Text, "{\"type\":\"test/echo\",\"value\":\"COM3\"}\n"},
      {R"({"type":"test/echo"})", Kind::Text, "{\"type\":\"test/echo\"}\n"},
      {R"({"type":"test/echo","value":null})", Kind::Text, "{\"type\":\"test/echo\"}\n"},
      // Keys match without regard to case; unknown keys are skipped; what the
      // reply carries is escaped for HTML.
      {R"({"TYPE":"test/echo","value":{"b":"<i>","a":[1,2.5]},"extra":1})", Kind::Text,
       "{\"type\":\"test/echo\",\"value\":{\"b\":\"\\u003ci\\u003e\",\"a\":[1,2.5]}}\n"},
      {R"({"type":"test/echo","value":7})", Kind::Binary, "{\"type\":\"test/echo\",\"value\":7}\n"},
  };
  {
    std::lock_guard lock(probe().mu);
    probe().echoed.clear();
  }
  auto client = Connect();
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    client->Send(c.sent, c.kind);
    auto frame = client->Next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, Kind::Text);
    EXPECT_EQ(frame->data, c.reply);
  }
  std::lock_guard lock(probe().mu);
  ASSERT_EQ(probe().echoed.size(), std::size(cases));
  EXPECT_EQ(probe().echoed[0].String(), "COM3");
  EXPECT_TRUE(probe().echoed[1].value.is_null());
}

TEST_F(HubTest, HandlerErrorGoesBackToThatClientOnlyWithUserinfoStripped) {
  auto [sender, senderTransport] = ConnectNamed("err-sender");
  auto [other, otherTransport] = ConnectNamed("err-other");
  ASSERT_TRUE(sender && other);

  sender->Send(ws::Message{"test/fail", "open rtsp://admin:s3cr%21t@10.0.0.5:554/live: connection refused"});
  EXPECT_EQ(sender->NextText(),
            "{\"type\":\"error\",\"value\":\"test/fail: open rtsp://***@10.0.0.5:554/live: connection refused\"}\n");

  // The other client got nothing before this broadcast.
  ws::Broadcast(ws::Message{"test/marker", nullptr});
  EXPECT_EQ(other->NextText(), "{\"type\":\"test/marker\"}\n");
  EXPECT_EQ(sender->NextText(), "{\"type\":\"test/marker\"}\n");
}

TEST_F(HubTest, UnknownTypeGetsNoReplyAndIsLoggedAsAWarning) {
  auto client = Connect();
  ASSERT_TRUE(client);
  testing::internal::CaptureStderr();
  client->Send(R"({"type":"nobody/listens","value":1})");
  client->Send(R"({"type":"test/echo","value":"after"})");
  const std::string first = client->NextText();
  const std::string more = client->NextText(300ms);
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(first, "{\"type\":\"test/echo\",\"value\":\"after\"}\n");
  EXPECT_EQ(more, "<nothing>");
  EXPECT_NE(log.find("[api] no handler for ws msg type"), std::string::npos) << log;
  EXPECT_NE(log.find("type=nobody/listens"), std::string::npos) << log;
}

TEST_F(HubTest, LoggedValueHidesUserinfoAndIsCutShort) {
  auto client = Connect();
  ASSERT_TRUE(client);
  const std::string padding(5000, 'p');
  testing::internal::CaptureStderr();
  client->Send(ws::Message{"test/echo", api::Json{{"camera", "rtsp://admin:s3cret@cam.local/stream"}, {"pad", padding}}});
  const std::string reply = client->NextText();
  const std::string log = testing::internal::GetCapturedStderr();

  // The handler still gets the whole value.
  EXPECT_NE(reply.find("rtsp://admin:s3cret@cam.local/stream"), std::string::npos);
  EXPECT_NE(reply.find(padding), std::string::npos);

  const size_t at = log.find("[api] ws msg received");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_NE(line.find("rtsp://***@cam.local/stream"), std::string::npos) << line;
  EXPECT_NE(line.find("...(truncated)"), std::string::npos) << line;
  EXPECT_LT(line.size(), ws::kMaxLoggedValueBytes + 200) << line;
}

TEST_F(HubTest, ARequestThatIsNotAnUpgradeIsRefusedAndLogged) {
  testing::internal::CaptureStderr();
  auto reply = testsupport::Request(std::stoi(port_), "GET", "/ws", {"Origin: http://page.test"});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Bad Request\n");
  EXPECT_NE(log.find("ERR host=127.0.0.1:" + port_ + " origin=http://page.test error="), std::string::npos) << log;
}

TEST_F(HubTest, LoggedValueIsTextForTextsAndJsonWithSortedKeysOtherwise) {
  struct Case {
    std::string sent;
    std::string logged;
  };
  const Case cases[] = {
      {R"({"type":"test/echo","value":"COM3"})", "type=test/echo value=COM3"},
      {R"({"type":"test/echo","value":"two words"})", "type=test/echo value=\"two words\""},
      {R"({"type":"test/echo","value":{"z":1,"a":[true,null],"m":"<x>"}})",
       R"(type=test/echo value={"a":[true,null],"m":"\u003cx\u003e","z":1})"},
      {R"({"type":"test/echo","value":7.5})", "type=test/echo value=7.5"},
      {R"({"type":"test/echo"})", "type=test/echo value=null"},
  };
  auto client = Connect();
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    client->Send(c.sent);
    client->NextText();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("INF [api] ws msg received mod=api " + c.logged + "\n"), std::string::npos) << log;
  }
}

TEST_F(HubTest, InvalidJsonEndsOnlyThatClientAndRunsItsCloseCallbacks) {
  auto [bad, badTransport] = ConnectNamed("bad");
  auto [good, goodTransport] = ConnectNamed("good");
  ASSERT_TRUE(bad && good);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> calls;
  auto record = [&](int n) {
    std::lock_guard lock(mu);
    calls.push_back(n);
    cv.notify_all();
  };
  badTransport->OnClose([&] { record(1); });
  badTransport->OnClose([&] { record(2); });

  bad->Send("this is not json");
  EXPECT_TRUE(bad->WaitEnded());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  }
  EXPECT_TRUE(badTransport->closed());
  EXPECT_FALSE(goodTransport->closed());
  badTransport->OnClose([&] { record(3); });
  EXPECT_EQ(calls.back(), 3);

  // The closed client has left the set: a broadcast no longer writes to it.
  std::atomic<int> writesToClosed = 0;
  badTransport->OnWrite([&](const ws::Value&) -> base::Status {
    ++writesToClosed;
    return base::Ok();
  });
  ws::Broadcast(ws::Message{"test/after-close", 1});
  EXPECT_EQ(good->NextText(), "{\"type\":\"test/after-close\",\"value\":1}\n");
  EXPECT_EQ(writesToClosed.load(), 0);

  good->Send(R"({"type":"test/echo","value":"still here"})");
  EXPECT_EQ(good->NextText(), "{\"type\":\"test/echo\",\"value\":\"still here\"}\n");
}

TEST_F(HubTest, BroadcastReachesEveryClient) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    auto [client, transport] = ConnectNamed("bc-" + std::to_string(i));
    ASSERT_TRUE(client);
    clients.push_back(std::move(client));
  }
  ws::Broadcast(ws::Message{"location/status", api::Json{{"locationId", "loc_1"}, {"isActive", true}}});
  ws::Broadcast(ws::Message{"ping", nullptr});
  for (auto& client : clients) {
    EXPECT_EQ(client->NextText(), "{\"type\":\"location/status\",\"value\":{\"locationId\":\"loc_1\",\"isActive\":true}}\n");
    EXPECT_EQ(client->NextText(), "{\"type\":\"ping\"}\n");
  }
}

TEST_F(HubTest, ClientsComeAndGoWhileABroadcastWaitsForASlowOne) {
  auto [slow, slowTransport] = ConnectNamed("slow");
  auto [leaving, leavingTransport] = ConnectNamed("leaving");
  ASSERT_TRUE(slow && leaving);
  // The slow client's writes wait until the test lets them go.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool writing = false;
  bool gateOpen = false;
  slowTransport->OnWrite([&](const ws::Value&) -> base::Status {
    std::unique_lock lock(gateMu);
    writing = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return gateOpen; });
    return base::Ok();
  });
  auto broadcast = std::async(std::launch::async, [] { ws::Broadcast(ws::Message{"test/slow", 1}); });
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 10s, [&] { return writing; }));
  }

  // While the broadcast waits: a client connects and is served...
  auto [arriving, arrivingTransport] = ConnectNamed("arriving");
  ASSERT_TRUE(arriving);
  arriving->Send(R"({"type":"test/echo","value":"served"})");
  EXPECT_EQ(arriving->NextText(), "{\"type\":\"test/echo\",\"value\":\"served\"}\n");
  // ...and a client leaves, its close callbacks run.
  std::atomic<bool> closed = false;
  leavingTransport->OnClose([&] { closed = true; });
  leaving.reset();
  EXPECT_TRUE(testsupport::Eventually([&] { return closed.load(); }, 10s));
  EXPECT_EQ(broadcast.wait_for(0s), std::future_status::timeout);

  {
    std::lock_guard lock(gateMu);
    gateOpen = true;
    gateCv.notify_all();
  }
  broadcast.get();
  slowTransport->OnWrite([](const ws::Value&) { return base::Ok(); });
}

TEST_F(HubTest, AClientsFloodOfMessagesWritesABoundedLog) {
  auto client = Connect();
  ASSERT_TRUE(client);
  const std::string padding(1000, 'p');
  constexpr int kMessages = 300;
  testing::internal::CaptureStderr();
  for (int i = 0; i < kMessages; ++i) {
    client->Send(api::EncodeJSON(ws::Message{"test/sink", padding + std::to_string(i)}));
    client->Send(api::EncodeJSON(ws::Message{"nobody/listens/" + padding, i}));
  }
  // Messages are logged in the order they are read: once this one is
  // answered, every one before it has been.
  client->Send(R"({"type":"test/echo","value":"last"})");
  const std::string reply = client->NextText(30s);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, "{\"type\":\"test/echo\",\"value\":\"last\"}\n");

  const auto lines = [&](const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  EXPECT_GT(lines("[api] ws msg received"), 0u);
  EXPECT_LE(lines("[api] ws msg received"), ws::kLogLinesPerInterval);
  EXPECT_GT(lines("[api] no handler for ws msg type"), 0u);
  EXPECT_LE(lines("[api] no handler for ws msg type"), ws::kLogLinesPerInterval);
  // Each line quotes a bounded part of what the client sent.
  EXPECT_LT(log.size(), 2 * ws::kLogLinesPerInterval * (ws::kMaxLoggedValueBytes + 300)) << log.substr(0, 2000);
}

TEST_F(HubTest, ConcurrentWritesAndBroadcastsArriveWhole) {
  auto [client, transport] = ConnectNamed("many-writers");
  ASSERT_TRUE(client);

  constexpr int kWriters = 6;
  constexpr int kBroadcasters = 3;
  constexpr int kBinaryWriters = 2;
  constexpr int kPerThread = 40;
  // Large enough that one frame takes many socket writes.
  const std::string body(48 * 1024, 'x');

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters + kBroadcasters; ++w) {
    threads.emplace_back([&, w, t = transport] {
      for (int i = 0; i < kPerThread; ++i) {
        ws::Message m{"test/load", api::Json{{"sender", w}, {"seq", i}, {"body", body}}};
        if (w < kWriters) {
          t->Write(m);
        } else {
          ws::Broadcast(m);
        }
      }
    });
  }
  for (int b = 0; b < kBinaryWriters; ++b) {
    threads.emplace_back([&, b, t = transport] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string bytes(32 * 1024, static_cast<char>('a' + b));
        bytes += std::to_string(i);
        auto written = t->Writer().Write(bytes);
        EXPECT_TRUE(written);
      }
    });
  }

  std::map<int, int> nextSeq;  // per sender; each sender's messages keep their order
  int textFrames = 0;
  int binaryFrames = 0;
  std::map<int, int> nextBinary;
  const int expected = (kWriters + kBroadcasters + kBinaryWriters) * kPerThread;
  for (int n = 0; n < expected; ++n) {
    auto frame = client->Next(10s);
    ASSERT_TRUE(frame) << "after " << n << " frames";
    if (frame->kind == Kind::Binary) {
      const int b = frame->data[0] - 'a';
      ASSERT_TRUE(b >= 0 && b < kBinaryWriters);
      std::string want(32 * 1024, static_cast<char>('a' + b));
      want += std::to_string(nextBinary[b]++);
      ASSERT_EQ(frame->data, want);
      ++binaryFrames;
      continue;
    }
    ASSERT_EQ(frame->data.back(), '\n');
    auto json = api::ParseJSON(frame->data);
    ASSERT_TRUE(json) << frame->data.substr(0, 200);
    ASSERT_EQ((*json)["type"], "test/load");
    const auto& value = (*json)["value"];
    ASSERT_EQ(value["body"], body);
    const int sender = value["sender"].get<int>();
    ASSERT_EQ(value["seq"].get<int>(), nextSeq[sender]++) << "sender " << sender;
    ++textFrames;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(textFrames, (kWriters + kBroadcasters) * kPerThread);
  EXPECT_EQ(binaryFrames, kBinaryWriters * kPerThread);
}

TEST_F(HubTest, AFloodingClientRunsABoundedNumberOfHandlers) {
  {
    std::lock_guard lock(probe().mu);
    probe().gateOpen = false;
    probe().running = probe().peak = probe().done = 0;
  }
  auto flooder = Connect();
  auto bystander = Connect();
  ASSERT_TRUE(flooder && bystander);

  constexpr int kMessages = 100;
  for (int i = 0; i < kMessages; ++i) flooder->Send(R"({"type":"test/block"})");

  const int limit = static_cast<int>(ws::kMaxConcurrentHandlersPerClient);
  ASSERT_TRUE(probe().waitFor([&] { return probe().running == limit; }));
  // Give the hub time to (wrongly) start more.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(probe().mu);
    EXPECT_EQ(probe().running, limit);
    EXPECT_EQ(probe().done, 0);
  }

  // Other clients are served meanwhile.
  bystander->Send(R"({"type":"test/echo","value":"served"})");
  EXPECT_EQ(bystander->NextText(), "{\"type\":\"test/echo\",\"value\":\"served\"}\n");

  {
    std::lock_guard lock(probe().mu);
    probe().gateOpen = true;
    probe().cv.notify_all();
  }
  ASSERT_TRUE(probe().waitFor([&] { return probe().done == kMessages; }, 10s));
  std::lock_guard lock(probe().mu);
  EXPECT_EQ(probe().peak, limit);
}

}  // namespace

namespace {

TEST_F(HubTest, AnEndlessFragmentedMessageClosesOnlyThatClientAndItsMemoryGoesBack) {
  auto [bystander, bystanderTransport] = ConnectNamed("bystander");
  ASSERT_TRUE(bystander);
  const int64_t before = heapBytes();

  FrameClient flooder(port_);
  // Named first, so that the hub's side of the connection can be watched.
  static int floods = 0;
  const std::string name = "flooder#" + std::to_string(++floods);  // unique also when the test repeats
  ASSERT_TRUE(flooder.SendFrame(0x1, true, api::EncodeJSON(ws::Message{"test/hello", name})));
  ASSERT_TRUE(probe().waitFor([&] { return probe().transports.count(name) > 0; }));
  std::shared_ptr<ws::Transport> flooderTransport;
  {
    std::lock_guard lock(probe().mu);
    flooderTransport = probe().transports[name];
  }
  testing::internal::CaptureStderr();
  // A text message that never ends: the sender goes on until the server has
  // closed the connection and its writes fail.
  std::atomic<size_t> sent = 0;
  std::atomic<bool> writeFailed = false;
  std::thread sender([&] {
    const std::string piece(60'000, 'a');
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    bool ok = flooder.SendFrame(0x1, false, piece);
    while (ok && std::chrono::steady_clock::now() < giveUp) {
      sent += piece.size();
      ok = flooder.SendFrame(0x0, false, piece);
    }
    writeFailed = !ok;
  });
  auto [opcode, payload] = flooder.ReadFrame();
  EXPECT_EQ(opcode, 0x8) << "after " << sent << " bytes";
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]), 1009);
  sender.join();
  EXPECT_TRUE(writeFailed) << "the server still read after " << sent << " bytes";
  // The hub closes its side once the read loop has ended and logged.
  EXPECT_TRUE(testsupport::Eventually([&] { return flooderTransport->closed(); }, 10s));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WRN [api] ws message too large, connection closed limit=" + std::to_string(ws::kMaxMessageBytes) + " mod=api remote=127.0.0.1:"),
            std::string::npos)
      << log;

  // The other client goes on, and what the flood took is given back.
  bystander->Send(R"({"type":"test/echo","value":"still here"})");
  EXPECT_EQ(bystander->NextText(), "{\"type\":\"test/echo\",\"value\":\"still here\"}\n");
  EXPECT_FALSE(bystanderTransport->closed());
  EXPECT_TRUE(testsupport::Eventually([&] { return heapBytes() - before < (256 << 10); }, 10s))
      << heapBytes() - before << " bytes still held";
}

TEST_F(HubTest, ALargeMessageIsTakenAndItsBufferGivenBackAfterwards) {
  auto client = Connect();
  ASSERT_TRUE(client);
  client->Send(R"({"type":"test/echo","value":"warm up"})");
  ASSERT_EQ(client->NextText(), "{\"type\":\"test/echo\",\"value\":\"warm up\"}\n");
  const int64_t before = heapBytes();
  {
    const std::string big = R"({"type":"test/sink","value":")" + std::string(900'000, 'b') + R"("})";
    ASSERT_LT(big.size(), ws::kMaxMessageBytes);
    client->Send(big);
  }
  client->Send(R"({"type":"test/echo","value":"after"})");
  EXPECT_EQ(client->NextText(), "{\"type\":\"test/echo\",\"value\":\"after\"}\n");
  // The sink's task ends on its own time.
  EXPECT_TRUE(testsupport::Eventually([&] { return heapBytes() - before < (256 << 10); }, 10s))
      << heapBytes() - before << " bytes still held";
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// Every C++ allocation of the process, counted, so that tests can see memory
// being held or given back.
namespace {

void* countedAlloc(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  heapInUse += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}

void countedFree(void* p) noexcept {
  if (p == nullptr) return;
  heapInUse -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return countedAlloc(size); }
void* operator new[](size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
#endif
