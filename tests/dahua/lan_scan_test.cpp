#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dahua/discovery.h"
#include "fakes/dahua_camera.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using dahua::DahuaDevice;
using fakes::FakeDahuaCamera;
using testsupport::ScopedEnv;

// Two camera stand-ins on 127.0.0.2 and 127.0.0.3 sharing one discovery and
// one service port, and the scan pointed at them (and at 127.0.0.4, where
// nothing answers).
class LanScanTest : public testing::Test {
 protected:
  void start(FakeDahuaCamera::Options first, FakeDahuaCamera::Options second) {
    first.address = "127.0.0.2";
    // A closed service port still needs a number the other camera can share.
    if (!first.openServicePort) first.servicePort = freePort();
    cameras_.push_back(std::make_unique<FakeDahuaCamera>(first));
    second.address = "127.0.0.3";
    second.discoveryPort = cameras_[0]->discoveryPort();
    second.servicePort = cameras_[0]->servicePort();
    cameras_.push_back(std::make_unique<FakeDahuaCamera>(second));
    env_ = cameras_[0]->PointScanHere(" 127.0.0.4, 127.0.0.3,127.0.0.2,bogus");
  }

  static uint16_t freePort() {
    FakeDahuaCamera::Options elsewhere;
    elsewhere.address = "127.0.0.5";
    FakeDahuaCamera probe(elsewhere);
    return probe.servicePort();
  }

  FakeDahuaCamera& camera(size_t i) { return *cameras_.at(i); }

  std::vector<std::unique_ptr<FakeDahuaCamera>> cameras_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

FakeDahuaCamera::Options silent(bool servicePortOpen) {
  FakeDahuaCamera::Options options;
  options.answerDiscovery = false;
  options.openServicePort = servicePortOpen;
  return options;
}

TEST_F(LanScanTest, UdpAnswersAndOpenServicePortsAreListedOnceEach) {
  start(FakeDahuaCamera::Options{}, silent(true));

  auto devices = dahua::DiscoverDahuaDevices(true);
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 2u);
  const DahuaDevice& answered = (*devices)[0];
  EXPECT_EQ(answered.IP, "127.0.0.2");
  EXPECT_EQ(answered.Service, "Dahua-U");  // its open port did not add a second entry
  EXPECT_EQ(answered.SerialNumber, "7K0ABCD1234");
  EXPECT_EQ(answered.MAC, "a0-bd-1d-12-34-56");
  const DahuaDevice& probed = (*devices)[1];
  EXPECT_EQ(probed.IP, "127.0.0.3");
  EXPECT_EQ(probed.Service, "Dahua-T");
  EXPECT_EQ(probed.SerialNumber, "");
  // Two passes of one search each; every port probed.
  EXPECT_EQ(camera(0).searchesReceived(), 2);
  EXPECT_EQ(camera(1).searchesReceived(), 2);
  EXPECT_GE(camera(0).serviceConnections(), 1);
  EXPECT_GE(camera(1).serviceConnections(), 1);
}

TEST_F(LanScanTest, PaddedRepliesCountAndMalformedOnesAreDropped) {
  FakeDahuaCamera::Options padded;
  padded.openServicePort = false;
  start(padded, silent(false));
  const std::string body = camera(0).ReplyBody().dump();
  std::string otherMagic = FakeDahuaCamera::DiscoveryReply(body);
  otherMagic.replace(4, 4, "DHIX");
  camera(0).SetDiscoveryReplies(
      {FakeDahuaCamera::DiscoveryReply(body, std::string("\0\r\n", 3), std::string(8, '\0'))});
  // The second camera sends only what must be dropped, and its port is closed.
  camera(1).SetDiscoveryReplies({FakeDahuaCamera::DiscoveryReply(body).substr(0, 32), otherMagic,
                                 FakeDahuaCamera::DiscoveryReply("{\"mac\":"), "DHIP"});

  auto devices = dahua::DiscoverDahuaDevices(true);
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].IP, "127.0.0.2");
  EXPECT_EQ((*devices)[0].Service, "Dahua-U");
  EXPECT_EQ((*devices)[0].SerialNumber, "7K0ABCD1234");
}

TEST_F(LanScanTest, AReplyClaimingAnotherHostsAddressMovesNothing) {
  // 127.0.0.3 claims to be the camera at 127.0.0.2, which stays silent.
  FakeDahuaCamera::Options liar;
  liar.claimedAddress = "127.0.0.2";
  liar.openServicePort = false;
  start(silent(false), liar);

  auto devices = dahua::DiscoverDahuaDevices(true);
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->empty());
}

TEST_F(LanScanTest, RecentScanIsSharedAndARunningScanIsJoined) {
  start(FakeDahuaCamera::Options{}, silent(true));

  // Two callers at once, one of them forced: one sweep for both.
  auto first = std::async(std::launch::async, [] { return dahua::DiscoverDahuaDevices(true); });
  ASSERT_TRUE(testsupport::Eventually([&] { return camera(0).searchesReceived() >= 1; }, std::chrono::seconds(10)));
  auto second = dahua::DiscoverDahuaDevices(true);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first.get().value(), *second);
  EXPECT_EQ(camera(0).searchesReceived(), 2);

  // Within the cache life, callers without force get the same list.
  auto cached = dahua::DiscoverDahuaDevices(false);
  EXPECT_EQ(cached.value(), *second);
  EXPECT_EQ(camera(0).searchesReceived(), 2);

  // Forced, or once the cache life has passed, a new sweep runs.
  EXPECT_EQ(dahua::DiscoverDahuaDevices(true).value(), *second);
  EXPECT_EQ(camera(0).searchesReceived(), 4);
  dahua::SetDiscoveryTimings({.cacheLife = std::chrono::milliseconds(0)});
  EXPECT_EQ(dahua::DiscoverDahuaDevices(false).value(), *second);
  EXPECT_EQ(camera(0).searchesReceived(), 6);
  dahua::SetDiscoveryTimings({});
}

}  // namespace
