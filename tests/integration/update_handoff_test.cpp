// The self-update as the real service performs it: the manifest and the
// archive on an HTTPS stand-in of the download server, a stand-in launcher
// in the program-files folder, and the service ending itself.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "fakes/release_server.h"
#include "support/http_client.h"
#include "support/service_process.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ServiceProcess;

TEST(UpdateHandOff, TheServiceDownloadsHandsOverAndEnds) {
  ServiceProcess service;
  const fs::path root = service.root();
  const testsupport::TestCA ca = testsupport::MakeTestCA(root / "ca");
  fakes::ReleaseServer releases(ca);
  const std::string archive(128 * 1024, 'k');
  releases.Add("/releases/Kivandor.zip", {.body = archive});
  releases.SetManifest(
      fakes::ReleaseManifest("2.0.0", "linux", releases.httpsURL("/releases/Kivandor.zip"), base::SHA256Hex(archive)));

  // The launcher notes the archive it was handed and keeps a copy.
  const fs::path launcher = root / "pf86" / "Kivandor" / "Launcher";
  const fs::path note = root / "launcher-ran.txt";
  fs::create_directories(launcher.parent_path());
  testsupport::WriteFile(launcher, "#!/bin/sh\ncp \"$KIVANDOR_UPDATE_ARCHIVE\" '" + (root / "handed.zip").string() +
                                       "'\necho \"$KIVANDOR_UPDATE_ARCHIVE\" > '" + note.string() +
                                       ".part' && mv '" + note.string() + ".part' '" + note.string() + "'\n");
  fs::permissions(launcher, fs::perms(0755));
  fs::create_directories(root / "tmp");
  testsupport::WriteFile(service.workDir() / "version.txt", "1.0.0\n");
  service.setEnv("TMPDIR", (root / "tmp").string());
  service.setEnv("ProgramFiles(x86)", (root / "pf86").string());
  service.setEnv("KIVANDOR_CA_FILE", ca.caFile.string());
  service.setEnv("KIVANDOR_RELEASE_MANIFEST_URL", releases.httpsURL(fakes::ReleaseServer::kManifestPath));
  ASSERT_TRUE(service.Start()) << service.console();

  EXPECT_EQ(testsupport::Request(ServiceProcess::kPort, "GET", "/api/version").body,
            R"({"code":"SUCCESS","data":{"local":"1.0.0","remote":"2.0.0","update":true},"message":null})"
            "\n");
  const auto reply = testsupport::Request(ServiceProcess::kPort, "POST", "/api/app/update", {}, "", 60s);
  EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(reply.body.ends_with(
      R"({"status": "success", "next_step": "do_nothing", "message": "Bản cập nhật đã sẵn sàng. Ứng dụng sẽ khởi động lại sau 2 giây..."})"
      "\n"))
      << reply.body;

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

}  // namespace
