// The live-view relay between viewers and the worker page over the real hub.

#include <gtest/gtest.h>

#include "webcam/supervisor.h"
#include "webcam_test_util.h"

namespace {

using namespace webcamtest;

// Builds the payload every live signal in these tests carries: cam_1 and the viewer id, plus one
// extra field only when key is non-empty. For example, signal("v1") gives
// {"cameraId":"cam_1","viewerId":"v1"}, which is exactly what a close carries. Tests compare whole
// relayed payloads against it, so a relay that adds or drops a field fails the EXPECT_EQ.
api::Json signal(const std::string& viewerID, const std::string& key = "", const std::string& value = "") {
  api::Json s{{"cameraId", "cam_1"}, {"viewerId", viewerID}};
  if (!key.empty()) s[key] = value;
  return s;
}

// Reads a hub "error" message whose value is a bare string. A missing message gives a placeholder,
// so the EXPECT_EQ shows a readable mismatch instead of dereferencing an empty optional.
std::string errorOf(const std::optional<Message>& message) {
  return message ? message->value.get<std::string>() : "<no error message>";
}

// A registered page that reports cam_1 running.
class LiveView : public testing::Test {
 protected:
  // The page must be registered and its heartbeat seen before any offer. Otherwise an offer for
  // cam_1 is echoed back as webcam-live/error, like the unreported camera below. Eventually polls
  // because the heartbeat is handled asynchronously.
  void SetUp() override {
    ASSERT_TRUE(page_.Register());
    page_.Heartbeat(api::Json::array({FakePage::LiveCamera("cam_1")}));
    ASSERT_TRUE(Eventually([] { return webcam::WorkerCameraState("cam_1").has_value(); }, 2s));
  }

  // Sends a viewer's offer and checks that the page gets it unchanged. The ASSERT only returns
  // from this helper, so a test goes on after a failed relay.
  void offer(Client& viewer, const std::string& viewerID) {
    viewer.Send("webcam-live/offer", signal(viewerID, "sdp", "offer-" + viewerID));
    auto relayed = page_.Next("webcam-live/offer");
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->value, signal(viewerID, "sdp", "offer-" + viewerID));
  }

  // Declared before page_, so it is constructed before the page dials its port and destroyed after
  // the page's connection has closed.
  Service service_;
  FakePage page_{service_.port()};
};

TEST_F(LiveView, SignalsPassBetweenAViewerAndThePage) {
  Client viewer(service_.port());
  offer(viewer, "v1");
  page_.Send("webcam-live/answer", signal("v1", "sdp", "answer"));
  auto answer = viewer.Next("webcam-live/answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, signal("v1", "sdp", "answer"));

  page_.Send("webcam-live/candidate", signal("v1", "candidate", "candidate:1 1 udp 1 192.0.2.2 5000 typ host"));
  EXPECT_EQ(viewer.Next("webcam-live/candidate")->value.value("candidate", ""), "candidate:1 1 udp 1 192.0.2.2 5000 typ host");
  viewer.Send("webcam-live/candidate", signal("v1", "candidate", "candidate:2"));
  EXPECT_EQ(page_.Next("webcam-live/candidate")->value, signal("v1", "candidate", "candidate:2"));
  page_.Send("webcam-live/error", signal("v1", "error", "webcam is not active: cam_1"));
  EXPECT_EQ(viewer.Next("webcam-live/error")->value.value("error", ""), "webcam is not active: cam_1");

  // The close reaches the page as the bare two-field signal and drops v1 from the viewer table.
  viewer.Send("webcam-live/close", signal("v1"));
  EXPECT_EQ(page_.Next("webcam-live/close")->value, signal("v1"));
  // Gone from the table: a late answer is refused to the page.
  page_.Send("webcam-live/answer", signal("v1", "sdp", "late"));
  EXPECT_EQ(errorOf(page_.Next("error")), "webcam-live/answer: webcam live viewer disconnected");
}

TEST_F(LiveView, RefusedOffersAndSignalsFromStrangers) {
  Client viewer(service_.port());
  // No sdp field, so the offer is refused to the sender with a plain error.
  viewer.Send("webcam-live/offer", api::Json{{"cameraId", "cam_1"}, {"viewerId", "v1"}});
  EXPECT_EQ(errorOf(viewer.Next("error")), "webcam-live/offer: invalid webcam live offer");

  // A camera the page does not report: the offer comes straight back.
  viewer.Send("webcam-live/offer", api::Json{{"cameraId", "cam_9"}, {"viewerId", "v1"}, {"sdp", "x"}});
  auto echoed = viewer.Next("webcam-live/error");
  ASSERT_TRUE(echoed);
  // The echo is the viewer's own offer payload, sdp included.
  EXPECT_EQ(echoed->value, api::Json::parse(R"({"cameraId":"cam_9","viewerId":"v1","sdp":"x"})"));
  // Receives waits its default 300 ms, so this checks that nothing reached the page in that
  // window.
  EXPECT_FALSE(page_.Receives("webcam-live/offer"));

  // Answers and errors flow from the page to the viewer. A viewer connection sending them is
  // refused as an unknown transport.
  viewer.Send("webcam-live/answer", signal("v1", "sdp", "x"));
  EXPECT_EQ(errorOf(viewer.Next("error")), "webcam-live/answer: webcam live answer from unknown transport");
  viewer.Send("webcam-live/error", signal("v1", "error", "x"));
  EXPECT_EQ(errorOf(viewer.Next("error")), "webcam-live/error: webcam live error from unknown transport");
}

TEST_F(LiveView, OnlyTheConnectionThatOfferedMaySignalForItsViewer) {
  Client owner(service_.port());
  Client stranger(service_.port());
  offer(owner, "v1");

  // stranger never offered v1, so its candidate is refused even though v1 exists for owner.
  stranger.Send("webcam-live/candidate", signal("v1", "candidate", "candidate:evil"));
  EXPECT_EQ(errorOf(stranger.Next("error")), "webcam-live/candidate: unknown webcam live viewer");
  // Only the absence of any relay is checked for this close; the answer below proves that owner's
  // viewer survived it.
  stranger.Send("webcam-live/close", signal("v1"));
  EXPECT_FALSE(page_.Receives("webcam-live/candidate"));
  EXPECT_FALSE(page_.Receives("webcam-live/close"));

  // The owner's viewer is still there.
  page_.Send("webcam-live/answer", signal("v1", "sdp", "answer"));
  EXPECT_TRUE(owner.Receives("webcam-live/answer", 2s));
  EXPECT_FALSE(stranger.Receives("webcam-live/answer"));
}

TEST_F(LiveView, CandidatesThatOvertakeTheirOfferFollowIt) {
  Client viewer(service_.port());
  // An early candidate is held back rather than refused: the page sees nothing until the offer,
  // then gets the candidate after it.
  viewer.Send("webcam-live/candidate", signal("v1", "candidate", "candidate:early"));
  EXPECT_FALSE(page_.Receives("webcam-live/candidate"));
  offer(viewer, "v1");
  auto candidate = page_.Next("webcam-live/candidate");
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->value.value("candidate", ""), "candidate:early");
}

TEST_F(LiveView, AnotherConnectionsOfferTakesTheViewerIdOver) {
  Client first(service_.port());
  Client second(service_.port());
  offer(first, "v1");
  // The same viewer id offered from a second connection makes that connection its owner. The
  // page's answer then goes only to second.
  offer(second, "v1");
  page_.Send("webcam-live/answer", signal("v1", "sdp", "answer"));
  EXPECT_TRUE(second.Receives("webcam-live/answer", 2s));
  EXPECT_FALSE(first.Receives("webcam-live/answer"));
}

TEST_F(LiveView, AClosingViewerConnectionClosesEachOfItsViewers) {
  Client viewer(service_.port());
  offer(viewer, "v1");
  offer(viewer, "v2");
  // Dropping the socket makes the hub send one close per viewer the connection owned. Their order
  // is not fixed, hence the sort below.
  viewer.Close();
  std::vector<std::string> closed;
  for (int i = 0; i < 2; ++i) {
    auto close = page_.Next("webcam-live/close");
    ASSERT_TRUE(close);
    closed.push_back(close->value.value("viewerId", ""));
  }
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_FALSE(page_.Receives("webcam-live/close"));
  // v2 was removed by the connection close as well, so a late answer for it gets the disconnected
  // error.
  page_.Send("webcam-live/answer", signal("v2", "sdp", "late"));
  EXPECT_EQ(errorOf(page_.Next("error")), "webcam-live/answer: webcam live viewer disconnected");
}

}  // namespace
