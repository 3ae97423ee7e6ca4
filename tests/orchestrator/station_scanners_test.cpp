// A station's scanner that goes away (unplugged, read error) while the
// station is active: the station is told and heard, and it records again
// once the scanner is back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "barcode/barcode.h"
#include "fakes/pty_scanner.h"
#include "jobs/recording_events.h"
#include "orchestrator/station_scanners.h"
#include "orchestrator_world.h"

namespace orchestratortest {
namespace {

using Play = fakes::FakeSoundPlayer::Play;

// Each test uses 50ms barcode timings, and TearDown restores the defaults so later tests keep the
// normal ones.
class StationScanners : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    barcode::SetTimings(barcode::Timings{50ms});
  }
  void TearDown() override {
    barcode::SetTimings(barcode::Timings{});
    OrchestratorTest::TearDown();
  }

  // Types a code that means nothing until the port's reader passes it on.
  void waitUntilRead(fakes::PtyScanner& scanner) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      ASSERT_TRUE(scanner.Type("http://warm.up/\r\n"));
      if (hub_->NextOfType("barcode/data", 50ms).type == "barcode/data") return;
    }
    FAIL() << "the scanner was never read";
  }
};

// An active and an inactive station share one port. Unplugging tells and sounds only the active
// one, which stays active, and after plugging back in, a typed code starts a recording there.
TEST_F(StationScanners, AnActiveStationHearsOfItsScannerGoingAwayAndRecordsAgainOnceItIsBack) {
  fakes::PtyScanner scanner(w.portsDir() / "scanner-gone");
  ASSERT_TRUE(scanner.ok());
  const std::string port = scanner.port();
  models::Location active = makeStation("loc_gone_1", {"cam_gone_1"});
  active.barcodeDeviceId = port;
  active.audioDevice = "Loa 2";
  // Deactivated by a camera failure: its requester stays, it hears nothing.
  models::Location inactive = makeStation("loc_gone_2", {"cam_gone_2"}, false);
  inactive.barcodeDeviceId = port;
  add({makeCamera("cam_gone_1"), makeCamera("cam_gone_2")}, {active, inactive});
  // Requesters are "loc:" followed by the station id, the only form stationKeepsScanner accepts.
  barcode::StartListening("loc:loc_gone_1", port);
  barcode::StartListening("loc:loc_gone_2", port);
  waitUntilRead(scanner);
  // Drops sounds from the warm-up so that only the disconnect's play is compared.
  w.sounds().Clear();

  scanner.Unplug();
  const ws::Message gone = messageWith("location/status", "reason", "scanner_disconnected");
  EXPECT_EQ(api::EncodeJSON(gone.value),
            R"({"locationId":"loc_gone_1","isActive":true,"reason":"scanner_disconnected","ffmpegCmd":"",)"
            R"("ffmpegErr":""})");
  const ws::Message notice = messageWith("orchestrator/error", "locationId", "loc_gone_1");
  EXPECT_EQ(notice.value.value("error", ""), "read " + port + ": device disconnected") << notice.value;
  ASSERT_TRUE(w.sounds().WaitForPlays(1));
  EXPECT_EQ(w.sounds().Plays(), (std::vector<Play>{{"system_error", "Loa 2"}}));
  // The inactive station must get no status within 200ms.
  EXPECT_EQ(messageWith("location/status", "locationId", "loc_gone_2", 200ms).type, "<nothing>");
  // Losing the scanner does not deactivate the station.
  EXPECT_EQ(stationNow("loc_gone_1")->isActive, true);

  ASSERT_TRUE(scanner.Plug());
  const ws::Message back = messageWith("location/status", "reason", "scanner_reconnected");
  EXPECT_EQ(back.value.value("locationId", ""), "loc_gone_1");
  EXPECT_EQ(back.value.value("isActive", false), true);
  ASSERT_TRUE(scanner.Type("ORD-BACK-1\r\n"));
  const ws::Message recording = messageWith("location/event/job/update", "code", "ORD-BACK-1");
  EXPECT_EQ(recording.value.value("status", ""), "RECORDING") << recording.value;
  EXPECT_EQ(recording.value.value("locationId", ""), "loc_gone_1");

  // Ends the recording and both listeners so nothing carries over into later tests.
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_gone_1", 0));
  barcode::StopListening("loc:loc_gone_1", port);
  barcode::StopListening("loc:loc_gone_2", port);
}

// Only a "loc:" requester naming an existing, active station keeps its scanner; a bare id, a hub
// client's "ws:" requester and an unknown station do not.
TEST_F(StationScanners, OnlyAStationThatIsStillActiveWantsItsScannerBack) {
  add({makeCamera("cam_keep_1")},
      {makeStation("loc_keep_1", {"cam_keep_1"}), makeStation("loc_keep_2", {"cam_keep_1"}, false)});
  const struct {
    std::string requester;
    bool wanted;
  } cases[] = {
      {"loc:loc_keep_1", true},
      {"loc:loc_keep_2", false},  // inactive
      {"loc:loc_missing", false},
      {"ws:0x7f00", false},  // a hub client's subscription
      {"loc_keep_1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orchestrator::stationKeepsScanner(c.requester), c.wanted) << c.requester;
}

}  // namespace
}  // namespace orchestratortest
