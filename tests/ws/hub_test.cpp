// The real hub: a server on 127.0.0.1 with the "/ws" route, and WebSocket
// clients talking to it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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
