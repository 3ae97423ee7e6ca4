// The worker program's process: how it is started (the token on standard
// input, never on the command line), restarted after it ends, and not
// restarted under the "ffmpeg" engine or once the module stops.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/webcam_engine.h"
#include "webcam/engine.h"
#include "webcam/supervisor.h"
#include "webcam/webcam.h"
#include "webcam/worker_process.h"
#include "webcam_test_util.h"

namespace {

using namespace webcamtest;
namespace fs = std::filesystem;

// A stand-in program that notes what it was given and ends after a moment.
fs::path fakeWorker(const fs::path& dir, const std::string& lifetime) {
  const fs::path program = dir / "KivandorWebcamWorker";
  // Each note is written aside and renamed, so a reader never sees it half-written.
  testsupport::WriteFile(program, "#!/bin/sh\nread token\n"
                                  "echo \"$token\" > \"$RUNS_DIR/.token.$$\" && mv \"$RUNS_DIR/.token.$$\" \"$RUNS_DIR/token.$$\"\n"
                                  "echo \"$@\" > \"$RUNS_DIR/.args.$$\" && mv \"$RUNS_DIR/.args.$$\" \"$RUNS_DIR/args.$$\"\n"
                                  "sleep " + lifetime + "\nexit 3\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

std::vector<std::string> runs(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> contents;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) contents.push_back(testsupport::ReadFile(entry.path()));
  }
  return contents;
}

TEST(WorkerProcess, TheProgramGetsItsTokenOnStandardInputAndIsStartedAgainAfterItEnds) {
  Service service;
  const fs::path dir = service.home() / "runs";
  fs::create_directories(dir);
  testsupport::ScopedEnv runsDir("RUNS_DIR", dir.string());
  webcam::SetWorkerProcessSettings({service.origin(), {(dir / "missing").string(), fakeWorker(dir, "0.2").string()}});
  store::setConfiguredWebcamEngine("webview2");

  webcam::ensureWebcamWorkerProcess();
  const int first = webcam::webcamWorkerPid();
  EXPECT_GT(first, 0);
  webcam::ensureWebcamWorkerProcess();  // it runs: nothing more is started
  EXPECT_EQ(webcam::webcamWorkerPid(), first);
  ASSERT_TRUE(Eventually([&] { return runs(dir, "token.").size() >= 2; }, 3s));
  for (const auto& token : runs(dir, "token.")) EXPECT_EQ(token, webcam::WorkerToken() + "\n");
  for (const auto& args : runs(dir, "args.")) {
    EXPECT_EQ(args, "--url " + service.origin() + "/internal/webcam-worker --data-dir " +
                        (service.home() / "data" / "webview2-webcam-worker").string() + "\n");
  }

  // Under "ffmpeg" an ended program stays ended.
  store::setConfiguredWebcamEngine("ffmpeg");
  ASSERT_TRUE(Eventually([] { return webcam::webcamWorkerPid() == -1; }, 2s));
  const size_t started = runs(dir, "token.").size();
  std::this_thread::sleep_for(Service::FastTimings().restartDelay + 400ms);
  EXPECT_EQ(runs(dir, "token.").size(), started);
}

TEST(WorkerProcess, TheModulesStopEndsTheProgramForGood) {
  Service service;
  const fs::path dir = service.home() / "runs";
  fs::create_directories(dir);
  testsupport::ScopedEnv runsDir("RUNS_DIR", dir.string());
  webcam::SetWorkerProcessSettings({service.origin(), {fakeWorker(dir, "30").string()}});
  store::setConfiguredWebcamEngine("webview2");
  webcam::ensureWebcamWorkerProcess();
  const int pid = webcam::webcamWorkerPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] { return runs(dir, "token.").size() == 1; }, 2s));

  webcam::Stop();
  EXPECT_TRUE(Eventually([] { return webcam::webcamWorkerPid() == -1; }, 2s));
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }, 2s));
  std::this_thread::sleep_for(Service::FastTimings().restartDelay + 300ms);
  EXPECT_EQ(runs(dir, "token.").size(), 1u);
  webcam::ensureWebcamWorkerProcess();
  EXPECT_EQ(webcam::webcamWorkerPid(), -1);
}

}  // namespace
