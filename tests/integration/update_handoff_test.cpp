// The self-update as the real service performs it: the manifest and the
// archive on an HTTPS stand-in of the download server, a stand-in launcher
// in the program-files folder, and the service ending itself.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/time.h"
#include "fakes/release_server.h"
#include "fakes/rtsp_source.h"
#include "service_world.h"
#include "support/http_client.h"
#include "support/process_status.h"
#include "support/service_calls.h"
#include "support/service_process.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServiceProcess;
using testsupport::TextOf;

// A launcher in the program-files folder below root that, once run, notes
// the archive it was handed in the note file and keeps a copy of it.
void placeLauncher(const fs::path& root, const fs::path& note, const fs::path& copy) {
  const fs::path launcher = root / "pf86" / "Kivandor" / "Launcher";
  fs::create_directories(launcher.parent_path());
  testsupport::WriteFile(launcher, "#!/bin/sh\ncp \"$KIVANDOR_UPDATE_ARCHIVE\" '" + copy.string() +
                                       "'\necho \"$KIVANDOR_UPDATE_ARCHIVE\" > '" + note.string() +
                                       ".part' && mv '" + note.string() + ".part' '" + note.string() + "'\n");
  fs::permissions(launcher, fs::perms(0755));
}

// The service of root, on the release server's manifest of version 2.0.0
// (from version 1.0.0), with the launcher of placeLauncher.
void offerUpdate(ServiceProcess& service, fakes::ReleaseServer& releases, const std::string& archive) {
  const fs::path root = service.root();
  releases.Add("/releases/Kivandor.zip", {.body = archive});
  releases.SetManifest(
      fakes::ReleaseManifest("2.0.0", "linux", releases.httpsURL("/releases/Kivandor.zip"), base::SHA256Hex(archive)));
  fs::create_directories(root / "tmp");
  testsupport::WriteFile(service.workDir() / "version.txt", "1.0.0\n");
  service.setEnv("TMPDIR", (root / "tmp").string());
  service.setEnv("ProgramFiles(x86)", (root / "pf86").string());
  service.setEnv("KIVANDOR_RELEASE_MANIFEST_URL", releases.httpsURL(fakes::ReleaseServer::kManifestPath));
}

testsupport::HttpResponse runUpdate() {
  return testsupport::Request(ServiceProcess::kPort, "POST", "/api/app/update", {}, "", 60s);
}

constexpr const char* kUpdateSucceeded =
    R"({"status": "success", "next_step": "do_nothing", "message": "Bản cập nhật đã sẵn sàng. Ứng dụng sẽ khởi động lại sau 2 giây..."})"
    "\n";

TEST(UpdateHandOff, TheServiceDownloadsHandsOverAndEnds) {
  ServiceProcess service;
  const fs::path root = service.root();
  const testsupport::TestCA ca = testsupport::MakeTestCA(root / "ca");
  fakes::ReleaseServer releases(ca);
  const std::string archive(128 * 1024, 'k');
  const fs::path note = root / "launcher-ran.txt";
  placeLauncher(root, note, root / "handed.zip");
  offerUpdate(service, releases, archive);
  service.setEnv("KIVANDOR_CA_FILE", ca.caFile.string());
  ASSERT_TRUE(service.Start()) << service.console();

  EXPECT_EQ(testsupport::Request(ServiceProcess::kPort, "GET", "/api/version").body,
            R"({"code":"SUCCESS","data":{"local":"1.0.0","remote":"2.0.0","update":true},"message":null})"
            "\n");
  const auto reply = runUpdate();
  EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(reply.body.ends_with(kUpdateSucceeded)) << reply.body;

  // The service ends by itself, without its exit routine; the launcher runs
  // after it, on the checked archive.
  EXPECT_EQ(service.Stop(0, 10s), 0);
  EXPECT_EQ(service.console().find("Đang dừng ứng dụng..."), std::string::npos);
  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(note); }, 15s)) << service.console();
  EXPECT_EQ(testsupport::ReadFile(root / "handed.zip"), archive);
  EXPECT_TRUE(testsupport::ReadFile(note).starts_with((root / "tmp" / "kivandor-update-").string()));
  EXPECT_NE(service.console().find("found system launcher"), std::string::npos);
  // The tray ran its menu: the account entry shows the signed-out state.
  EXPECT_NE(service.console().find("No user session, setting tray to not logged in"), std::string::npos);
}

// An update while a station records: the hand-off ends the order at that
// moment, with its end in the job file before the process goes, and stops
// the capture; the next start cuts the clip up to the hand-off, not up to
// itself.
class UpdateDuringRecording : public integrationtest::ServiceWithCloud {
 public:
  static json call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return testsupport::CallService(method, target, body);
  }
  // Whether the camera's capture history holds a segment with data.
  bool captured(const std::string& cameraId) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(service_.dataDir() / "history" / cameraId, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sizeError;
      if (it->is_regular_file(sizeError) && it->file_size(sizeError) > 0) return true;
    }
    return false;
  }
  static base::Time timeOf(const json& job, const char* key) {
    auto parsed = base::ParseRFC3339(TextOf(job, key));
    return parsed ? *parsed : base::Time{};
  }
};

TEST_F(UpdateDuringRecording, TheOrderEndsAtTheHandOffAndTheNextStartCutsItThere) {
  fakes::RtspSource camera;
  ASSERT_TRUE(camera.ok()) << camera.error();
  // The cloud stand-in's certificates are the release server's too.
  fakes::ReleaseServer releases(testsupport::MakeTestCA(temp_ / "tls"));
  const fs::path note = service_.root() / "launcher-ran.txt";
  placeLauncher(service_.root(), note, service_.root() / "handed.zip");
  offerUpdate(service_, releases, std::string(64 * 1024, 'u'));
  ASSERT_TRUE(cloud_.PairDevice(service_.dataDir(), "device-update-1"));
  ASSERT_TRUE(service_.Start()) << service_.console();
  ASSERT_TRUE(testsupport::Eventually(
      [] { return TextOf(call("GET", "/api/auth/status")["data"], "status") == "authenticated"; }, 15s))
      << service_.logFileText();

  ASSERT_EQ(TextOf(call("POST", "/api/config/settings", {{"saveMode", "local"}}), "code"), "SUCCESS");
  const json savedCamera = call("POST", "/api/camera/save",
                                {{"name", "Bench"}, {"type", "rtsp"}, {"mainstream", camera.url("/main")},
                                 {"substream", camera.url("/sub")}});
  ASSERT_EQ(TextOf(savedCamera, "code"), "SUCCESS") << savedCamera.dump();
  const std::string cameraId = savedCamera["data"]["id"];
  const json savedStation = call("POST", "/api/location/save", {{"name", "Bàn 1"}, {"cameraIds", {cameraId}}});
  ASSERT_EQ(TextOf(savedStation, "code"), "SUCCESS") << savedStation.dump();
  const std::string stationId = savedStation["data"]["id"];
  const json activated = call("POST", "/api/location/active", {{"id", stationId}});
  ASSERT_EQ(TextOf(activated, "code"), "SUCCESS") << activated.dump() << service_.logFileText();
  ASSERT_TRUE(testsupport::Eventually([&] { return captured(cameraId); }, 30s)) << service_.logFileText();

  json started;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        started = call("POST", "/api/record/start",
                       {{"locationId", stationId}, {"cameraIds", {cameraId}}, {"id", "ORD-UPDATE-1"}});
        return TextOf(started, "code") == "SUCCESS" && TextOf(started["data"][0], "status") == "success";
      },
      30s, 500ms))
      << started.dump() << service_.logFileText();
  const std::string proofId = started["data"][0]["proofId"];
  const base::Time recordingSince = timeOf(testsupport::EventJob(proofId), "startTime");
  // The order runs a few seconds, as packing one does.
  ASSERT_TRUE(testsupport::Eventually([&] { return base::Now() - recordingSince >= 4s; }, 30s));

  const base::Time updateAsked = base::Now();
  const auto reply = runUpdate();
  ASSERT_TRUE(reply.body.ends_with(kUpdateSucceeded)) << reply.body;
  ASSERT_EQ(service_.Stop(0, 30s), 0) << service_.console();
  const base::Time serviceGone = base::Now();

  // The order's end is the hand-off, in the job file; no capture writes on.
  const json handedOver = storedFile("jobs.json")[proofId];
  EXPECT_EQ(TextOf(handedOver, "status"), "EXTRACTING") << handedOver.dump();
  const base::Time end = timeOf(handedOver, "endTime");
  EXPECT_GT(end, updateAsked) << handedOver.dump();
  EXPECT_LT(end, serviceGone) << handedOver.dump();
  EXPECT_TRUE(testsupport::FFmpegRunsNaming(service_.root().string()).empty());
  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(note); }, 15s));

  // The next start cuts the order up to the hand-off.
  ASSERT_TRUE(service_.Start()) << service_.console();
  json job;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        job = testsupport::EventJob(proofId);
        const std::string status = TextOf(job, "status");
        return status == "SUCCESS" || status == "ERROR";
      },
      120s, 250ms))
      << job.dump() << service_.logFileText();
  EXPECT_EQ(TextOf(job, "status"), "SUCCESS") << job.dump() << service_.logFileText();
  EXPECT_EQ(TextOf(job, "endTime"), TextOf(handedOver, "endTime"));
  const double window = std::chrono::duration<double>(end - recordingSince).count();
  // The clip reaches back one second and one key-frame interval before the
  // start, and no further than the capture ran: the hand-off.
  EXPECT_LE(job.value("duration", 0.0), window + 2.5) << job.dump();
  EXPECT_NE(service_.logFileText().find("[job] Resuming interrupted video extraction"), std::string::npos);
  EXPECT_EQ(service_.logFileText().find("[job] Power loss detected"), std::string::npos);
  EXPECT_EQ(service_.Stop(SIGTERM), 0);
}

}  // namespace
