// Subscriptions to a camera's readings through the real hub: WebSocket
// clients on 127.0.0.1 subscribe, unsubscribe and go away.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/json.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"
#include "qr/qr.h"
#include "qr/recording_client.h"
#include "qr/subscriptions.h"
#include "ws/ws.h"

namespace {

using namespace std::chrono_literals;

// A hub client that reads in the background.
class Client {
 public:
  // Starts a reader thread at once. It queues the text of each frame the hub sends and wakes any
  // waiting Next. It stops only when Read returns nothing, which happens after the socket is
  // closed.
  explicit Client(std::unique_ptr<net::WebSocket> socket) : socket_(std::move(socket)) {
    reader_ = std::thread([this] {
      while (auto frame = socket_->Read()) {
        std::lock_guard lock(mu_);
        texts_.push_back(frame->data);
        cv_.notify_all();
      }
    });
  }
  // The socket is closed before the join because the reader thread sits in a blocking Read.
  // Closing makes that Read return empty, so the loop ends; joining first would wait forever.
  ~Client() {
    socket_->Close();
    reader_.join();
  }
  // The message is encoded as the hub's JSON envelope and sent as one text frame. An ASSERT inside
  // this void helper records the failure and returns from Send only, so the calling test goes on.
  void Send(const std::string& type, const api::Json& value) {
    ASSERT_TRUE(socket_->Write(net::WebSocket::Kind::Text, api::EncodeJSON(ws::Message{type, value}), 5s));
  }
  // Waits up to the timeout for the oldest queued frame. On timeout it returns the string
  // "<nothing>", which tests compare against to show that no message came.
  std::string Next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !texts_.empty(); })) return "<nothing>";
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return text;
  }

 private:
  std::unique_ptr<net::WebSocket> socket_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> texts_;
  std::thread reader_;
};

// Polls every 10ms for up to 5s by the steady clock, then checks once more after the deadline. The
// hub handles subscribe and unsubscribe messages on its own connection threads, so counts change
// only some time after Send returns.
bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Builds the exact frame text the hub sends for a reading, including the trailing newline. The
// camera name is fixed to "Desk" to match every BroadcastQR call here. Points default to an empty
// array and roi to JSON null.
std::string dataMessage(const std::string& camera, const std::string& code, const std::string& points = "[]",
                        const std::string& roi = "null") {
  return R"({"type":"camera/qr/data","value":{"cameraId":")" + camera + R"(","cameraName":"Desk","code":")" + code +
         R"(","points":)" + points + R"(,"roi":)" + roi + "}}\n";
}

class Subscriptions : public testing::Test {
 protected:
  // One server serves the whole suite. Binding to port 0 lets the system pick a free port, which
  // is read only after Listen succeeds. The hub and QR handlers are initialised before any
  // connection is made.
  static void SetUpTestSuite() {
    ws::Init();
    qr::Init();
    server_ = std::make_unique<net::Server>(
        "127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) { net::DefaultRouter().ServeHTTP(w, r); });
    ASSERT_TRUE(server_->Listen());
    port_ = std::to_string(server_->Port());
    serving_ = std::thread([] { (void)server_->Serve(); });
  }
  // Shutdown is given a 5s deadline. Serve then returns, so the serving thread can be joined
  // before the server is destroyed.
  static void TearDownTestSuite() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    serving_.join();
    server_.reset();
  }

  // When the dial fails, the failure is recorded and a null client is returned.
  static std::unique_ptr<Client> Connect() {
    auto socket = net::DialWebSocket("127.0.0.1", port_, "/ws");
    EXPECT_TRUE(socket);
    return socket ? std::make_unique<Client>(std::move(*socket)) : nullptr;
  }

  static inline std::string port_;
  static inline std::unique_ptr<net::Server> server_;
  static inline std::thread serving_;
};

TEST_F(Subscriptions, EachReadingReachesTheSubscribersOfItsCameraOnly) {
  auto first = Connect();
  auto second = Connect();
  auto other = Connect();
  first->Send("camera/qr/sub", "cam_1");
  second->Send("camera/qr/sub", "cam_1");
  // Subscribing twice to the same camera leaves the count at two, so membership behaves as a set.
  second->Send("camera/qr/sub", "cam_1");  // still one member
  other->Send("camera/qr/sub", "cam_2");
  ASSERT_TRUE(eventually([] { return qr::qrSubscriberCount("cam_1") == 2 && qr::qrSubscriberCount("cam_2") == 1; }));

  qr::BroadcastQR("cam_1", "Desk", "A<1>&", {{320, 180}, {0, 360}, {640, 0}}, std::nullopt, 640, 360);
  const std::string expected =
      dataMessage("cam_1", "A\\u003c1\\u003e\\u0026", R"([{"x":0.5,"y":0.5},{"x":0,"y":1},{"x":1,"y":0}])");
  EXPECT_EQ(first->Next(), expected);
  EXPECT_EQ(second->Next(), expected);

  const models::ROI roi{"roi_1", "Tray", "rect", {{0.25, 0.5}}};
  qr::BroadcastQR("cam_2", "Desk", "B-2", {}, roi, 640, 360);
  // The other client's first message is its own camera's.
  EXPECT_EQ(other->Next(),
            dataMessage("cam_2", "B-2", "[]", R"({"id":"roi_1","name":"Tray","type":"rect","points":[{"x":0.25,"y":0.5}]})"));
  // A 300ms wait with nothing arriving shows that the cam_2 reading did not reach a cam_1
  // subscriber.
  EXPECT_EQ(first->Next(300ms), "<nothing>");

  // Nobody watches: nothing is built or sent.
  qr::BroadcastQR("cam_3", "Desk", "C-3", {}, std::nullopt, 640, 360);
  EXPECT_EQ(qr::qrSubscriberCount("cam_3"), 0u);

  // Destroying the clients closes their sockets. The hub drops their subscriptions asynchronously,
  // which is why the check polls.
  first.reset();
  second.reset();
  other.reset();
  EXPECT_TRUE(eventually([] { return qr::qrSubscriberCount("cam_1") == 0 && qr::qrSubscriberCount("cam_2") == 0; }));
}

TEST_F(Subscriptions, UnsubscribeAndClosedConnectionsEndTheSubscription) {
  auto staying = Connect();
  auto leaving = Connect();
  staying->Send("camera/qr/sub", "cam_5");
  staying->Send("camera/qr/sub", "cam_6");
  leaving->Send("camera/qr/sub", "cam_5");
  ASSERT_TRUE(eventually([] { return qr::qrSubscriberCount("cam_5") == 2 && qr::qrSubscriberCount("cam_6") == 1; }));

  // Unsubscribing from cam_5 leaves this client's cam_6 subscription in place.
  staying->Send("camera/qr/unsub", "cam_5");
  ASSERT_TRUE(eventually([] { return qr::qrSubscriberCount("cam_5") == 1; }));
  leaving.reset();  // the connection drops
  ASSERT_TRUE(eventually([] { return qr::qrSubscriberCount("cam_5") == 0; }));

  qr::BroadcastQR("cam_5", "Desk", "GONE-5", {}, std::nullopt, 640, 360);
  qr::BroadcastQR("cam_6", "Desk", "HERE-6", {}, std::nullopt, 640, 360);
  // Next returns the oldest queued frame. A match here therefore shows that the cam_5 reading,
  // broadcast with no subscribers left, produced no frame ahead of it.
  EXPECT_EQ(staying->Next(), dataMessage("cam_6", "HERE-6"));
}

TEST_F(Subscriptions, ValuesOtherThanACameraIdAreIgnoredWithoutAnError) {
  auto client = Connect();
  // The values tried are a number, an object, an empty string, null and an array. Each one is sent
  // both as a subscribe and as an unsubscribe.
  for (const api::Json& value : {api::Json(7), api::Json{{"id", "cam_7"}}, api::Json(""), api::Json(nullptr),
                                 api::Json::array({"cam_7"})}) {
    client->Send("camera/qr/sub", value);
    client->Send("camera/qr/unsub", value);
  }
  client->Send("camera/qr/sub", "cam_7");
  ASSERT_TRUE(eventually([] { return qr::qrSubscriberCount("cam_7") == 1; }));
  // A silent 300ms shows that none of the bad values drew an error reply.
  EXPECT_EQ(client->Next(300ms), "<nothing>");  // no "error" came back
  EXPECT_EQ(qr::qrSubscriberCount(""), 0u);
}

TEST_F(Subscriptions, AStuckClientDelaysNeitherTheReadingNorOtherClients) {
  qrtest::RecordingClient stuck;
  // After Hold the recording client takes no messages until Release, so everything sent to it
  // waits.
  stuck.Hold();
  auto reading = Connect();
  // The stuck client is subscribed straight through the handler with its own transport, not over
  // the network.
  ASSERT_TRUE(qr::handlerQRSub(stuck.transport(), ws::Message{"camera/qr/sub", "cam_8"}));
  reading->Send("camera/qr/sub", "cam_8");
  ASSERT_TRUE(eventually([] { return qr::qrSubscriberCount("cam_8") == 2; }));

  // Every reading arrives while the stuck client has not taken the first,
  // and the readings are not held up: they come from a task that would
  // block if a write to the stuck client stood in its way.
  const int readings = static_cast<int>(qr::kMaxPendingPerClient) + 10;
  auto codeOf = [](int i) { return "CODE-" + std::to_string(i); };
  constexpr int kBurst = 20;
  // The burst is broadcast on its own thread while this thread reads, so a broadcast that blocks
  // on the stuck client shows up as a missing reading here instead of a hung test.
  std::thread broadcaster([&] {
    for (int i = 1; i <= kBurst; ++i) qr::BroadcastQR("cam_8", "Desk", codeOf(i), {}, std::nullopt, 640, 360);
  });
  bool burstArrived = true;
  for (int i = 1; i <= kBurst && burstArrived; ++i) burstArrived = reading->Next() == dataMessage("cam_8", codeOf(i));
  // If the burst did not arrive, releasing the stuck client lets a blocked broadcaster finish, so
  // the join below cannot hang.
  if (!burstArrived) stuck.Release();
  broadcaster.join();
  ASSERT_TRUE(burstArrived);
  // The remaining readings go one at a time, and each must reach the reading client before the
  // next one is sent.
  for (int i = kBurst + 1; i <= readings; ++i) {
    qr::BroadcastQR("cam_8", "Desk", codeOf(i), {}, std::nullopt, 640, 360);
    ASSERT_EQ(reading->Next(), dataMessage("cam_8", codeOf(i)));
  }
  EXPECT_TRUE(stuck.Texts().empty());

  // Once it reads again it gets the newest readings in order, and perhaps
  // the one that was already on its way; the older ones were dropped.
  stuck.Release();
  // Waits until at least kMaxPendingPerClient texts have arrived. The 100ms sleep gives any extra
  // text time to come in before the count is bounded.
  ASSERT_TRUE(eventually([&] { return stuck.Texts().size() >= qr::kMaxPendingPerClient; }));
  std::this_thread::sleep_for(100ms);
  const auto texts = stuck.Texts();
  ASSERT_LE(texts.size(), qr::kMaxPendingPerClient + 1);
  for (size_t i = 0; i < qr::kMaxPendingPerClient; ++i) {
    // These are the newest kMaxPendingPerClient readings. With a limit N, readings is N+10, so i=0
    // gives CODE-11 and i=N-1 gives CODE-(N+10). Recorded texts lack the trailing newline, so one
    // is added before comparing.
    const size_t number = readings - qr::kMaxPendingPerClient + 1 + i;
    EXPECT_EQ(texts[texts.size() - qr::kMaxPendingPerClient + i] + "\n",
              dataMessage("cam_8", codeOf(static_cast<int>(number))));
  }
  // A single extra text can only be CODE-1, the reading already on its way before the queue for
  // this client filled.
  if (texts.size() > qr::kMaxPendingPerClient) {
    EXPECT_EQ(texts.front() + "\n", dataMessage("cam_8", codeOf(1)));
  }
}

TEST_F(Subscriptions, OneClientWatchesABoundedNumberOfCamerasAndAClosedOneNone) {
  qrtest::RecordingClient greedy;
  // The handler returns true even past the limit, but only cameras many_0 through many_(limit-1)
  // are recorded.
  for (size_t i = 0; i < qr::kMaxCamerasPerClient + 5; ++i) {
    ASSERT_TRUE(qr::handlerQRSub(greedy.transport(), ws::Message{"camera/qr/sub", "many_" + std::to_string(i)}));
  }
  EXPECT_EQ(qr::qrSubscriberCount("many_0"), 1u);
  EXPECT_EQ(qr::qrSubscriberCount("many_" + std::to_string(qr::kMaxCamerasPerClient - 1)), 1u);
  EXPECT_EQ(qr::qrSubscriberCount("many_" + std::to_string(qr::kMaxCamerasPerClient)), 0u);
  // Unsubscribing one camera frees a slot, so the next subscribe fits under the limit.
  ASSERT_TRUE(qr::handlerQRUnsub(greedy.transport(), ws::Message{"camera/qr/unsub", "many_0"}));
  ASSERT_TRUE(qr::handlerQRSub(greedy.transport(), ws::Message{"camera/qr/sub", "many_extra"}));
  EXPECT_EQ(qr::qrSubscriberCount("many_extra"), 1u);

  // Closing ends every subscription of the client.
  greedy.transport()->Close();
  // Close removes every subscription at once, so these counts are checked without polling.
  EXPECT_EQ(qr::qrSubscriberCount("many_1"), 0u);
  EXPECT_EQ(qr::qrSubscriberCount("many_extra"), 0u);
  // A subscription made on a closed connection is taken back at once.
  ASSERT_TRUE(qr::handlerQRSub(greedy.transport(), ws::Message{"camera/qr/sub", "late"}));
  EXPECT_EQ(qr::qrSubscriberCount("late"), 0u);
  // A client closed before its first subscribe behaves the same way.
  qrtest::RecordingClient closedFirst;
  closedFirst.transport()->Close();
  ASSERT_TRUE(qr::handlerQRSub(closedFirst.transport(), ws::Message{"camera/qr/sub", "late"}));
  EXPECT_EQ(qr::qrSubscriberCount("late"), 0u);
}

}  // namespace
