// The main road: a code typed into a scanner (a pseudo-terminal) reaches
// every active station bound to that scanner, registers its proof videos on
// the cloud stand-in and shows up on a hub client as "RECORDING" jobs, kept
// in "jobs.json"; the stop code ends them.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/json.h"
#include "app/app.h"
#include "barcode/barcode.h"
#include "fakes/pty_scanner.h"
#include "jobs/event_jobs.h"
#include "jobs/recording_events.h"
#include "orchestrator/item_checking.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/seams.h"
#include "orchestrator_world.h"
#include "support/stored_jobs.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "webcam/hooks.h"

namespace orchestratortest {
namespace {

class ScannerToRecording : public OrchestratorTest {
 protected:
  // The "RECORDING" (or other) updates of the code's jobs, by proof id, until
  // count different proofs were seen.
  std::map<std::string, api::Json> updatesOf(const std::string& code, const std::string& status, size_t count) {
    std::map<std::string, api::Json> seen;
    const auto deadline = Clock::now() + 5s;
    while (seen.size() < count && Clock::now() < deadline) {
      ws::Message message = hub_->NextOfType("location/event/job/update", 1s);
      if (message.value.value("code", "") == code && message.value.value("status", "") == status) {
        seen[message.value["proofId"]] = message.value;
      }
    }
    return seen;
  }
};

TEST_F(ScannerToRecording, ACodeFromTheScannerRecordsAtEveryActiveStationBoundToIt) {
  fakes::PtyScanner scanner(w.portsDir() / "scanner-1");
  ASSERT_TRUE(scanner.ok());
  const std::string port = scanner.port();
  models::Location byPort = makeStation("loc_pty_1", {"cam_p1", "cam_p2"});
  byPort.barcodeDeviceId = port;
  models::Location byKey = makeStation("loc_pty_2", {"cam_p3"});
  byKey.barcodeDeviceId = "::" + port;  // no USB identity: the device key names the port
  models::Location inactive = makeStation("loc_pty_3", {"cam_p4"}, false);
  inactive.barcodeDeviceId = port;
  add({makeCamera("cam_p1"), makeCamera("cam_p2"), makeCamera("cam_p3"), makeCamera("cam_p4")},
      {byPort, byKey, inactive});
  // Both bound stations check the articles of an earlier order.
  changeSettings([](models::AppSettings& s) {
    s.enableItemChecking = true;
    s.itemMatchFields = std::vector<std::string>{"sku"};
  });
  models::Order earlier;
  earlier.id = 31;
  earlier.itemList = {{1, "ITEM-1", "", "", "Hộp", 1, 0}};
  for (const char* station : {"loc_pty_1", "loc_pty_2", "loc_pty_3"}) orchestrator::startItemChecking(station, earlier);

  barcode::StartListening("loc:loc_pty_1", port);
  // The port opens in the background: a web address that is no tracking
  // link does nothing, so it is typed until the reader passes it on.
  bool reading = false;
  for (int attempt = 0; attempt < 100 && !reading; ++attempt) {
    ASSERT_TRUE(scanner.Type("http://warm.up/\r\n"));
    reading = hub_->NextOfType("barcode/data", 50ms).type == "barcode/data";
  }
  ASSERT_TRUE(reading);

  ASSERT_TRUE(scanner.Type("ITEM-1\nORD-PTY-1\r\n"));
  const auto recording = updatesOf("ORD-PTY-1", "RECORDING", 3);
  ASSERT_EQ(recording.size(), 3u);
  std::map<std::string, std::set<std::string>> camerasByStation;
  for (const auto& [proofId, job] : recording) {
    camerasByStation[job["locationId"]].insert(job["cameraId"]);
  }
  EXPECT_EQ(camerasByStation, (std::map<std::string, std::set<std::string>>{
                                  {"loc_pty_1", {"cam_p1", "cam_p2"}}, {"loc_pty_2", {"cam_p3"}}}));
  // The item was counted once per bound active station, and went no further.
  for (const char* station : {"loc_pty_1", "loc_pty_2"}) {
    auto checklist = orchestrator::itemCheckingStatusOf(station);
    ASSERT_TRUE(checklist && checklist->order) << station;
    EXPECT_EQ(checklist->order->itemList[0].scannedQty, 1) << station;
    EXPECT_TRUE(checklist->isComplete) << station;
  }
  EXPECT_EQ(orchestrator::itemCheckingStatusOf("loc_pty_3")->order->itemList[0].scannedQty, 0);
  for (const auto& request : w.cloud().Requests("/api/proof-videos")) {
    EXPECT_EQ(request.json()["refCode"], "ORD-PTY-1");
  }

  // The disk holds the running jobs by the time they are sent.
  const nlohmann::json stored = testsupport::StoredJobs(app::UserConfigDir());
  for (const auto& [proofId, job] : recording) {
    ASSERT_TRUE(stored.is_object() && stored.contains(proofId)) << proofId;
    EXPECT_EQ(stored[proofId]["status"], "RECORDING") << proofId;
  }

  ASSERT_TRUE(scanner.Type("MWSTOP\n"));
  EXPECT_EQ(updatesOf("ORD-PTY-1", "EXTRACTING", 3).size(), 3u);
  barcode::StopListening("loc:loc_pty_1", port);

  // A code a camera read takes the same road from the station on.
  ASSERT_TRUE(webcam::OrchestrateLocationEventHook);
  ASSERT_TRUE(webcam::OrchestrateLocationEventHook("loc_pty_2", "ORD-PTY-QR"));
  EXPECT_EQ(updatesOf("ORD-PTY-QR", "RECORDING", 1).size(), 1u);
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_pty_2", 0));
}

}  // namespace
}  // namespace orchestratortest

namespace orchestratortest {
namespace {

// The jobs of the code, any station.
std::vector<models::ActiveEvent> jobsWithCode(const std::string& code) {
  std::vector<models::ActiveEvent> found;
  for (const auto& job : jobs::CopyAllJobs()) {
    if (job.code == code) found.push_back(job);
  }
  return found;
}

TEST_F(ScannerToRecording, CodesOfOneStationRecordInScanOrderWhateverTheirRegistrationTakes) {
  models::Location slow = makeStation("loc_turn_1", {"cam_turn_1"});
  slow.barcodeDeviceId = "turn-port-1";
  models::Location other = makeStation("loc_turn_2", {"cam_turn_2"});
  other.barcodeDeviceId = "turn-port-2";
  add({makeCamera("cam_turn_1"), makeCamera("cam_turn_2")}, {slow, other});
  // The first registration is slow but succeeds: its deadline is far off, so
  // that a busy machine cannot turn the slowness into a failure.
  const orchestrator::Seams before = orchestrator::currentSeams();
  orchestrator::Seams patient = before;
  patient.registrationDeadline = 10s;
  orchestrator::SetSeams(patient);
  struct Restore {
    orchestrator::Seams seams;
    ~Restore() { orchestrator::SetSeams(seams); }
  } restore{before};
  fakes::CloudReply late;
  late.passThrough = true;
  late.delay = 300ms;
  w.cloud().Script("/api/proof-videos", late);

  orchestrator::HandleScannedCode("turn-port-1", "", "ORD-TURN-A");
  ASSERT_TRUE(w.cloud().WaitForRequests("/api/proof-videos", 1, 5s));
  orchestrator::HandleScannedCode("turn-port-1", "", "ORD-TURN-B");
  orchestrator::HandleScannedCode("turn-port-2", "", "ORD-TURN-C");

  // Another station is not held up by the slow registration.
  ASSERT_TRUE(testsupport::Eventually([] { return jobs::IsCodeRecording("loc_turn_2", "ORD-TURN-C"); }, 5s));
  EXPECT_TRUE(jobsWithCode("ORD-TURN-A").empty());
  // The second order starts after the first and is the one left recording.
  ASSERT_TRUE(testsupport::Eventually([] { return jobs::IsCodeRecording("loc_turn_1", "ORD-TURN-B"); }, 5s));
  const auto first = jobsWithCode("ORD-TURN-A");
  const auto second = jobsWithCode("ORD-TURN-B");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_LE(first[0].startTime, second[0].startTime);
  EXPECT_FALSE(jobs::IsCodeRecording("loc_turn_1", "ORD-TURN-A"));
  ASSERT_TRUE(w.cuts().waitFor(first[0].proofId));
  (void)jobs::StopLocationEventWithBuffer("loc_turn_1", 0);
  (void)jobs::StopLocationEventWithBuffer("loc_turn_2", 0);
}

}  // namespace
}  // namespace orchestratortest
