// Every file the real binary produces appears under its name only when
// whole. Each producer is held once its output is written (FFmpeg's runs by
// a wrapper in the tools folder, the cloud copy by a download that stalls),
// then the binary is killed (-9) and started again: the names hold what
// they held before (or nothing), what the killed run left half-written is
// swept at the start, and the work the next start takes up again ends in a
// whole file.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/partial_file.h"
#include "base/time.h"
#include "db/db.h"
#include "db/settings.h"
#include "models/camera.h"
#include "net/url.h"
#include "platform/process.h"
#include "service_world.h"
#include "support/held_ffmpeg.h"
#include "support/history_media.h"
#include "support/open_request.h"
#include "support/service_calls.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServiceProcess;

constexpr const char* kDeviceId = "device-outputs-1";
constexpr const char* kCreatedAt = "2025-03-01T09:59:58+07:00";

std::string rfc3339(base::Time t) { return base::FormatRFC3339Nano(t); }

std::string dayFolder(base::Time t) {
  const base::LocalTime local = base::ToLocal(t);
  return fmt::format("{:04d}/{:02d}/{:02d}", local.year, local.month, local.day);
}

std::string randomBytes(size_t size) {
  std::mt19937 generator(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// The partial entries of an output: what is being written for that name
// (its partial file, and a cut's parts' folder beside it).
std::vector<fs::path> partialsOf(const fs::path& output) {
  std::vector<fs::path> found;
  const std::string prefix = "." + output.filename().string() + ".partial-";
  std::error_code ec;
  for (fs::directory_iterator it(output.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && base::IsPartialFileName(name)) found.push_back(it->path());
  }
  return found;
}

// What a file holds, none when it is not there.
std::optional<std::string> contentOf(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return testsupport::ReadFile(path);
}

std::string makeMedia(const fs::path& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-y", path.string()});
  fs::create_directories(path.parent_path());
  auto made = platform::Run(argv, 300s);
  EXPECT_TRUE(made && made->status.ok()) << (made ? made->err : made.error().message());
  return testsupport::ReadFile(path);
}

std::string makeClip(const fs::path& path, const std::string& codec, const std::string& size, int seconds) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   fmt::format("testsrc=size={}:rate=25:duration={}", size, seconds),
                                   "-c:v", codec, "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  if (codec == "libx265") args.insert(args.end(), {"-x265-params", "log-level=error"});
  return makeMedia(path, args);
}

// A request kept open while its producer works: the caller is still there.
std::unique_ptr<testsupport::OpenRequest> openRequest(const std::string& method, const std::string& target,
                                                      const std::string& headers = "", const std::string& body = "") {
  auto request = std::make_unique<testsupport::OpenRequest>(
      ServiceProcess::kPort, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:1984\r\n{}Content-Length: {}\r\n\r\n",
                                         method, target, headers, body.size()));
  EXPECT_TRUE(request->connected());
  if (!body.empty()) EXPECT_TRUE(request->Send(body));
  return request;
}

// One output of the table: its name, what lay there before, how it is asked
// for, whether the next start makes it again (a job it takes up), and how
// many partial entries its work has beside it.
struct Output {
  std::string name;
  fs::path path;
  std::optional<std::string> earlier;
  std::function<void()> ask;
  bool madeAgain = false;
  size_t partials = 1;
};

class OutputsRestart : public integrationtest::ServiceWithCloud {
 public:
  OutputsRestart() {
    storeSettings();
    // The wrapper takes the place of FFmpeg in the service's tools folder.
    fs::create_directories(tools());
  }

  fs::path tools() const { return service_.root() / "local" / "KivandorLibs"; }
  fs::path customSounds() const { return service_.root() / "local" / "Kivandor" / "assets" / "sounds"; }
  fs::path day() const { return storage() / "2025" / "03" / "01"; }
  // Read once: the cut's clip has one day folder, also when the test runs
  // across midnight.
  fs::path today() const { return storage() / today_; }
  fs::path history() const { return service_.dataDir() / "history" / "cam_1"; }

  // A paired station in local mode that encodes with libx264, with one camera.
  void storeSettings() {
    storePairedStation(json{{"saveMode", "local"},
                            {"language", "en"},
                            {"isManualHW", true},
                            {"ffmpegBinary", "ffmpeg"},
                            {"h264Encoder", "libx264"}},
                       kDeviceId);
  }

  // A proof video the cloud knows, with its file in the store when given.
  void cloudProof(const std::string& proofId, const std::string& codec, const fs::path& file = {},
                  const std::string& createdAt = kCreatedAt) {
    json record = {{"proofId", proofId},        {"cameraRole", "single"}, {"fileName", proofId + ".mp4"},
                   {"createdAt", createdAt},    {"status", "recorded"},   {"isCloud", !file.empty()},
                   {"recorded", {{"videoCodec", codec}, {"duration", 2}}}};
    json body = {{"record", record}};
    if (!file.empty()) body["file"] = file.string();
    cloud_.Control("POST", "/_fake/video/proofs", body.dump());
  }

  // An event cut off while its clip was cut, with the history it is cut from.
  void interruptedCut(const std::string& proofId) {
    const base::Time now = base::Now();
    const base::Time start = now - 150s;
    const base::Time end = now - 120s;
    const base::LocalTime first = base::ToLocal(start - 60s);
    for (base::Time minute = base::FromLocal(first.year, first.month, first.day, first.hour, first.minute, 0);
         minute <= now; minute += 60s) {
      const base::LocalTime local = base::ToLocal(minute);
      testsupport::PutMedia(history() / fmt::format("{}/{:02d}/rec_{:02d}-00.ts", dayFolder(minute), local.hour,
                                                    local.minute),
                            testsupport::MediaKind::Segment, {}, std::min(minute + 60s, now));
    }
    cloud_.Control("POST", "/_fake/api/proof-videos",
                   json{{"proofId", proofId}, {"cameraRole", "single"}, {"fileName", proofId + ".mp4"},
                        {"createdAt", rfc3339(start)}, {"status", "recording"}, {"isCloud", false}}
                       .dump());
    const json job = {{"proofId", proofId},    {"locationId", "loc_1"},     {"cameraId", "cam_1"},
                      {"code", "SPX-CUT"},     {"startTime", rfc3339(start)}, {"endTime", rfc3339(end)},
                      {"videoType", "packing"}, {"unixNano", start.time_since_epoch().count()},
                      {"maxMinutes", 30},      {"status", "EXTRACTING"},     {"progress", 0},
                      {"filePath", (today() / (proofId + ".mp4")).string()},
                      {"isCloud", false},      {"isTransferLocalToCloud", false},
                      {"xxHashAt", "0001-01-01T00:00:00Z"}, {"videoCodec", "h264"}, {"sourceType", "rtsp"}};
    testsupport::WriteFile(service_.dataDir() / "jobs.json", json{{proofId, job}}.dump(2));
  }

  bool startSignedIn() {
    if (!service_.Start()) return false;
    // The device session is restored in the background.
    return testsupport::Eventually(
        [] {
          const auto reply = testsupport::Request(ServiceProcess::kPort, "GET", "/api/auth/status");
          return json::parse(reply.body, nullptr, false).value("/data/status"_json_pointer, "") == "authenticated";
        },
        30s);
  }

  json transcodeJob(const std::string& proofId) {
    return testsupport::CallService("GET", "/api/video/transcode/status?proofId=" + proofId)["data"];
  }

  const std::string today_ = dayFolder(base::Now());

  // Each output's name holds what it held before the work began.
  static void expectUntouched(const std::vector<Output>& outputs, const char* when) {
    for (const Output& output : outputs) {
      EXPECT_EQ(contentOf(output.path), output.earlier) << output.name << " " << when;
    }
  }
};

TEST_F(OutputsRestart, NoOutputIsSeenBeforeItIsWholeAndAKillLeavesNothingOfItsWork) {
  // The producers' inputs.
  const fs::path hevc = temp_ / "pv_t.mp4";
  makeClip(hevc, "libx265", "320x240", 2);
  cloudProof("pv_t", "hevc", hevc);
  const fs::path stalled = temp_ / "pv_p.mp4";
  testsupport::WriteFile(stalled, randomBytes(512 * 1024));
  cloudProof("pv_p", "h264", stalled);
  cloud_.Control("POST", "/_fake/video/stall?proofId=pv_p&bytes=65536");
  makeClip(day() / "pv_c.mp4", "libx264", "320x240", 2);
  const std::string combinedBefore = makeClip(day() / "pv_c_combined.mp4", "libx264", "160x120", 1);
  const std::string compressed = makeClip(day() / "pv_z.mp4", "mpeg4", "320x240", 2);
  const std::string soundBefore = makeMedia(customSounds() / "loc_start_1.wav",
                                            {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
  const std::string upload = makeMedia(temp_ / "upload.wav", {"-f", "lavfi", "-i", "sine=frequency=880:duration=1"});
  interruptedCut("pv_cut");
  // What an earlier killed run left: half-written outputs and a run folder.
  const std::vector<fs::path> leftovers = {day() / ".pv_old.mp4.partial-Ab12Cd",
                                           customSounds() / ".loc_end_1.wav.partial-Ab12Cd",
                                           service_.dataDir() / "scratch" / "run-K1ll3d" / "transcode_Ab12Cd" / "x.mp4"};
  for (const fs::path& leftover : leftovers) testsupport::WriteFile(leftover, "half");

  std::vector<std::unique_ptr<testsupport::OpenRequest>> callers;
  const std::string boundary = "kivandor-outputs-boundary";
  const std::vector<Output> outputs = {
      {"transcode", day() / "pv_t_transcode.mp4", std::nullopt,
       [] {
         const json reply =
             testsupport::CallService("POST", "/api/video/transcode", {{"proofId", "pv_t"}, {"targetStage", "local"}});
         EXPECT_EQ(reply.value("/data/status"_json_pointer, ""), "queued") << reply;
       },
       true},
      // Joined beside its parts' folder, which the kill leaves too.
      {"cut of an interrupted event", today() / "pv_cut.mp4", std::nullopt, [] {}, true, 2},
      {"combine", day() / "pv_c_combined.mp4", combinedBefore,
       [&] {
         callers.push_back(openRequest("GET", "/api/video/combine?main=" +
                                                  net::QueryEscape((day() / "pv_c.mp4").string())));
       }},
      {"compression", day() / "pv_z.mp4", compressed,
       [&] {
         callers.push_back(openRequest(
             "GET", "/api/video/compress?compress=true&path=" + net::QueryEscape((day() / "pv_z.mp4").string())));
       }},
      {"custom sound", customSounds() / "loc_start_1.wav", soundBefore,
       [&] {
         const std::string body = fmt::format(
             "--{0}\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\nloc_start_1\r\n"
             "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"mine.wav\"\r\n"
             "Content-Type: audio/wav\r\n\r\n{1}\r\n--{0}--\r\n",
             boundary, upload);
         callers.push_back(openRequest("POST", "/api/sound/save",
                                       "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n", body));
       }},
      {"cloud copy", day() / "pv_p.mp4", std::nullopt,
       [&] { callers.push_back(openRequest("GET", "/api/video/play?proofId=pv_p")); }},
  };
  constexpr int kFFmpegOutputs = 5;  // all but the cloud copy

  auto ffmpeg = std::make_unique<testsupport::HeldFFmpeg>(tools(), ".partial-");
  ASSERT_TRUE(startSignedIn()) << service_.console();
  for (const fs::path& leftover : leftovers) {
    EXPECT_TRUE(testsupport::Eventually([&] { return !fs::exists(leftover); }, 20s)) << leftover;
  }
  for (const Output& output : outputs) output.ask();

  // Every FFmpeg has written its output whole, and the copy its first part:
  // under their partial names only.
  ASSERT_TRUE(ffmpeg->WaitHeld(kFFmpegOutputs)) << ffmpeg->held() << " held\n" << service_.logFileText();
  ASSERT_TRUE(testsupport::Eventually([&] { return !partialsOf(day() / "pv_p.mp4").empty(); }, 30s));
  size_t partials = 0;
  for (const Output& output : outputs) {
    EXPECT_EQ(partialsOf(output.path).size(), output.partials) << output.name;
    partials += output.partials;
  }
  expectUntouched(outputs, "while its work runs");

  EXPECT_EQ(service_.Stop(SIGKILL), 128 + SIGKILL);
  expectUntouched(outputs, "after the kill");
  EXPECT_FALSE(fs::exists(day() / "pv_z.mp4.raw.mp4"));
  std::vector<fs::path> left;
  for (const Output& output : outputs) {
    for (const fs::path& partial : partialsOf(output.path)) left.push_back(partial);
  }
  EXPECT_EQ(left.size(), partials);

  // The next start sweeps what the killed run left and makes the jobs it
  // takes up again, whole.
  callers.clear();
  ffmpeg.reset();
  ASSERT_TRUE(startSignedIn()) << service_.console();
  for (const fs::path& partial : left) {
    EXPECT_TRUE(testsupport::Eventually([&] { return !fs::exists(partial); }, 20s)) << partial;
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return transcodeJob("pv_t").value("transcodeStatus", "") == "SUCCESS"; },
                                      120s))
      << transcodeJob("pv_t");
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return storedFile("jobs.json").value("/pv_cut/status"_json_pointer, "") == "SUCCESS"; }, 120s))
      << storedFile("jobs.json");
  for (const Output& output : outputs) {
    if (output.madeAgain) {
      EXPECT_GT(testsupport::ProbeSeconds(output.path), 0.5) << output.name;
    } else {
      EXPECT_EQ(contentOf(output.path), output.earlier) << output.name << " after the next start";
    }
    EXPECT_TRUE(partialsOf(output.path).empty()) << output.name;
  }
  EXPECT_EQ(service_.Stop(SIGTERM), 0);
}

TEST_F(OutputsRestart, AnEditKilledMidWayKeepsTheEarlierEditAndIsMadeAgain) {
  cloudProof("pv_e", "h264");
  makeClip(day() / "pv_e.mp4", "libx264", "320x240", 2);
  const fs::path output = day() / "pv_e_stamped.mp4";
  const std::string earlier = makeClip(output, "libx264", "160x120", 1);

  auto ffmpeg = std::make_unique<testsupport::HeldFFmpeg>(tools(), "_stamped.mp4.partial-");
  ASSERT_TRUE(startSignedIn()) << service_.console();
  const json reply = testsupport::CallService(
      "POST", "/api/video/edit",
      {{"proofId", "pv_e"}, {"layout", "pip"}, {"widthPct", 0}, {"texts", {"again"}}, {"overwrite", true}});
  ASSERT_EQ(reply.value("/data/status"_json_pointer, ""), "queued") << reply;
  ASSERT_TRUE(ffmpeg->WaitHeld()) << service_.logFileText();
  EXPECT_EQ(contentOf(output), earlier);
  ASSERT_EQ(partialsOf(output).size(), 1u);
  const fs::path partial = partialsOf(output)[0];

  EXPECT_EQ(service_.Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(contentOf(output), earlier);
  ffmpeg.reset();
  ASSERT_TRUE(startSignedIn()) << service_.console();
  EXPECT_TRUE(testsupport::Eventually([&] { return !fs::exists(partial); }, 20s));
  EXPECT_TRUE(testsupport::Eventually([&] { return transcodeJob("pv_e").value("transcodeStatus", "") == "SUCCESS"; },
                                      120s))
      << transcodeJob("pv_e");
  EXPECT_NE(contentOf(output), earlier);
  EXPECT_NEAR(testsupport::ProbeSeconds(output), 2, 0.5);
  EXPECT_TRUE(partialsOf(output).empty());
  EXPECT_EQ(service_.Stop(SIGTERM), 0);
}

}  // namespace
