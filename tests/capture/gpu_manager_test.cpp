/*
 * Drives the manager that picks an FFmpeg build, an H.264 encoder and a hardware decoder, using
 * shell scripts written per build into a temporary folder that answer FFmpeg's listing and test
 * calls. Machine supplies every dependency: settings behind a mutex, adapter names, build lookup
 * in the folder, publish and language callbacks, a task queue for go, and the stored probe result.
 * Each script call is logged, and tests() turns the log into ordered encoder and decoder tests.
 * From that the cases tell what was probed, in what order, and whether a probe ran at all.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include <thread>

#include <gtest/gtest.h>

#include "app/hardware.h"
#include "base/strings.h"
#include "capture/gpu_manager.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// A stand-in FFmpeg build: canned -encoders and -hwaccels lists, and encoder
// and decoder tests that pass only for the names listed as working. Every
// call is appended to calls.log as "<build> <arguments>".
constexpr const char* kFakeFFmpeg = R"(#!/bin/sh
dir=$(dirname "$0")
build=$(basename "$0")
echo "$build $*" >> "$dir/calls.log"
case "$1" in
  -encoders) cat "$dir/$build.encoders" 2>/dev/null; exit 0 ;;
  -hwaccels) [ -f "$dir/$build.hwaccels" ] || exit 1; cat "$dir/$build.hwaccels"; exit 0 ;;
esac
prev=""; enc=""; hw=""; last=""
for a in "$@"; do
  [ "$prev" = "-c:v" ] && enc="$a"
  [ "$prev" = "-hwaccel" ] && hw="$a"
  prev="$a"; last="$a"
done
if [ -n "$enc" ]; then
  grep -qx "$enc" "$dir/$build.working" 2>/dev/null && exit 0
  echo "[$enc @ 0x1] Cannot load the driver" >&2
  echo "Error initializing output stream 0:0 -- Error while opening encoder" >&2
  exit 1
fi
if [ -n "$hw" ]; then
  grep -qx "$hw" "$dir/$build.working" 2>/dev/null && exit 0
  if grep -qx "$hw" "$dir/$build.fallback" 2>/dev/null; then
    echo "[h264 @ 0x1] Failed setup for format vaapi: hwaccel initialisation returned error." >&2
    exit 0
  fi
  echo "Device creation failed: -1." >&2
  echo "[h264 @ 0x1] No device available for decoder: device type $hw needed for codec h264." >&2
  exit 1
fi
: > "$last"
exit 0
)";

// Four encoders in the -encoders layout. libx264 never appears in the expected test lists, so only
// the hardware encoders are ever tried.
constexpr const char* kAllEncoders =
    "Encoders:\n"
    " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)\n"
    " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\n"
    " V..... h264_qsv             H.264 (Intel Quick Sync Video acceleration) (codec h264)\n"
    " V..... h264_amf             AMD AMF H.264 Encoder (codec h264)\n";

// One machine's state per test. deps() captures this pointer, so the Machine must outlive every
// manager built from it.
struct Machine {
  TempDir dir;
  std::vector<std::string> gpuNames;
  models::AppSettings settings;
  // Counts settings updates whose change function reported a change, which tells a no-op probe
  // apart from one that writes settings.
  int saves = 0;
  std::vector<std::string> published;
  std::vector<std::string> languages;
  // Work handed to go. Nothing runs until a test takes a task and calls it, so tests can see that
  // a probe was queued but has not run yet.
  std::vector<std::function<void()>> tasks;
  std::string storedProbe;  // what the settings keep of the last probe
  // Guards settings and storedProbe, which a probe may touch from another thread in the
  // shared-probe test.
  std::mutex mu;

  void addBuild(const std::string& build, const std::string& encoders, const std::string& hwaccels,
                const std::vector<std::string>& working, const std::vector<std::string>& fallback = {}) {
    // The script gets owner read, write and execute rights so it can be run. The .hwaccels file is
    // written only when given, so a build without it fails its -hwaccels call. .working lists the
    // names that pass; .fallback lists decoders that print a set-up failure yet exit 0.
    const fs::path script = dir / build;
    WriteFile(script, kFakeFFmpeg);
    fs::permissions(script, fs::perms::owner_all);
    WriteFile(dir / (build + ".encoders"), encoders);
    if (!hwaccels.empty()) WriteFile(dir / (build + ".hwaccels"), hwaccels);
    WriteFile(dir / (build + ".working"), base::Join(working, "\n") + "\n");
    WriteFile(dir / (build + ".fallback"), base::Join(fallback, "\n") + "\n");
  }

  // The builds' tests: "<build> enc|dec <name>", in order.
  std::vector<std::string> tests() const {
    std::vector<std::string> out;
    if (!fs::exists(dir / "calls.log")) return out;
    for (const auto& line : base::Split(ReadFile(dir / "calls.log"), "\n")) {
      const auto words = base::Split(line, " ");
      // Each log line starts with the build's file name, followed by its arguments, so words[0]
      // names the build. A -c:v or -hwaccel as the last word has no name after it and is skipped
      // by i + 1 < size.
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "-c:v") out.push_back(words[0] + " enc " + words[i + 1]);
        if (words[i] == "-hwaccel") out.push_back(words[0] + " dec " + words[i + 1]);
      }
    }
    return out;
  }

  capture::GPUManagerDeps deps() {
    capture::GPUManagerDeps d;
    // Returns a copy taken under the lock, so the caller never holds a reference into shared
    // state.
    d.settings.read = [this] {
      std::lock_guard lock(mu);
      return settings;
    };
    // A change that returns false leaves the save count unchanged.
    d.settings.update = [this](const std::function<bool(models::AppSettings&)>& change) {
      std::lock_guard lock(mu);
      if (change(settings)) ++saves;
    };
    d.listGPUNames = [this] { return gpuNames; };
    // A build exists only once addBuild has written it. An empty string tells the manager that the
    // build is absent.
    d.findFFmpeg = [this](const std::string& build) {
      const fs::path path = dir / build;
      return fs::exists(path) ? path.string() : std::string();
    };
    d.publishFFmpegBinary = [this](const std::string& b) { published.push_back(b); };
    d.setDefaultLanguage = [this](const std::string& l) { languages.push_back(l); };
    // Queued, not run; the test decides when the task runs.
    d.go = [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    d.loadProbeResult = [this] {
      std::lock_guard lock(mu);
      return storedProbe;
    };
    d.saveProbeResult = [this](const std::string& result) {
      std::lock_guard lock(mu);
      storedProbe = result;
    };
    return d;
  }
};

TEST(GPUManager, NvidiaMachineSkipsOtherVendorsAndTakesCuda) {
  Machine m;
  // The same adapter listed twice must be reported once in detectedGpus.
  m.gpuNames = {"NVIDIA Corporation GA106 [GeForce RTX 3060]", "NVIDIA Corporation GA106 [GeForce RTX 3060]"};
  m.addBuild("ffmpeg", kAllEncoders, "Hardware acceleration methods:\ncuda\nqsv\n", {"h264_nvenc", "cuda"});
  capture::GPUManager gpu(m.deps());
  gpu.EnsureHWCapabilities();

  // Knowing one vendor's adapters, the manager skips the other vendors' encoders h264_qsv and
  // h264_amf. It still tries each decoder the build lists, cuda and then qsv, and cuda is the one
  // that works.
  EXPECT_EQ(m.tests(), (std::vector<std::string>{"ffmpeg enc h264_nvenc", "ffmpeg dec cuda", "ffmpeg dec qsv"}));
  EXPECT_EQ(gpu.ActiveH264Encoder(), "h264_nvenc");
  EXPECT_EQ(gpu.GetBestHWAccel(), "cuda");
  const capture::GPUInfo info = gpu.GetGPUInfo();
  EXPECT_EQ(info.detectedGpus, std::vector<std::string>{"NVIDIA Corporation GA106 [GeForce RTX 3060]"});
  EXPECT_EQ(info.activeConfig.selectedGpu, "NVIDIA Corporation GA106 [GeForce RTX 3060]");
  EXPECT_EQ(info.activeConfig.ffmpeg, "ffmpeg");
  EXPECT_EQ(info.activeConfig.hwAccel, "cuda");
  EXPECT_FALSE(info.activeConfig.isManualHW);
  EXPECT_EQ(m.published.back(), "ffmpeg");

  // The detection is stored as the suggestions and fills the empty manual fields.
  EXPECT_EQ(m.settings.suggestedFFmpegBinary, "ffmpeg");
  EXPECT_EQ(m.settings.suggestedH264Encoder, "h264_nvenc");
  EXPECT_EQ(m.settings.suggestedHWAccel, "cuda");
  EXPECT_EQ(m.settings.h264Encoder, "h264_nvenc");
  EXPECT_EQ(m.settings.hwAccel, "cuda");
  EXPECT_GE(m.saves, 1);

  // A second probe with nothing changed saves nothing.
  const int saves = m.saves;
  // A forced probe that finds the same results writes no settings.
  gpu.ForceEnsureHWCapabilities();
  EXPECT_EQ(m.saves, saves);
}

TEST(GPUManager, UnreadableAdaptersTryEveryCandidateInOrder) {
  Machine m;
  // With no adapter names, no vendor is known, so no encoder is skipped. ffmpeg_legacy has no
  // .hwaccels file, so it lists no decoders.
  m.addBuild("ffmpeg", kAllEncoders, "Hardware acceleration methods:\nvdpau\ncuda\nvaapi\nqsv\n", {});
  m.addBuild("ffmpeg_legacy", kAllEncoders, "", {});
  capture::GPUManager gpu(m.deps());
  gpu.EnsureHWCapabilities();

  // Each candidate on each build; of the decoders listed by the build in use
  // only qsv is one to choose (cuda goes with the NVIDIA encoder), and it
  // does not decode.
  EXPECT_EQ(m.tests(), (std::vector<std::string>{"ffmpeg enc h264_nvenc", "ffmpeg_legacy enc h264_nvenc",
                                                 "ffmpeg enc h264_qsv", "ffmpeg_legacy enc h264_qsv",
                                                 "ffmpeg enc h264_amf", "ffmpeg_legacy enc h264_amf",
                                                 "ffmpeg dec qsv"}));
  // Nothing verified, so the manager uses libx264 with no decoder, and every detected field stays
  // empty.
  EXPECT_EQ(gpu.ActiveH264Encoder(), "libx264");
  EXPECT_EQ(gpu.GetBestHWAccel(), "");
  const auto detected = gpu.Detected();
  EXPECT_EQ(detected.h264Encoder, "");
  EXPECT_EQ(detected.ffmpegBinary, "");
  EXPECT_EQ(detected.hwAccel, "");
  EXPECT_EQ(m.settings.suggestedH264Encoder, "");
  EXPECT_EQ(m.published.back(), "");  // the build is then chosen by processor
  const auto info = gpu.GetGPUInfo();
  EXPECT_EQ(info.activeConfig.selectedGpu, "None (CPU)");
  EXPECT_TRUE(info.detectedGpus.empty());
}

TEST(GPUManager, DecoderChoiceNeedsASuccessfulDecode) {
  struct Case {
    std::string name;
    std::vector<std::string> gpus;
    std::string hwaccels;
    std::vector<std::string> working;
    std::vector<std::string> fallback;  // set-up fails, decoding goes on in software
    std::string wantEncoder;
    std::string wantDecoder;
  };
  // A decoder is chosen only if the build lists it and a test decode succeeds. A listing alone is
  // not enough, and neither is a zero exit that follows a printed set-up failure.
  const Case cases[] = {
      {"nvenc without cuda listed takes d3d11va", {"NVIDIA GeForce GTX 1650"}, "d3d11va\ndxva2\n",
       {"h264_nvenc", "d3d11va", "dxva2"}, {}, "h264_nvenc", "d3d11va"},
      {"qsv listed alone", {"Intel(R) UHD Graphics 630"}, "qsv\n", {"h264_qsv", "qsv"}, {}, "h264_qsv", "qsv"},
      {"none of the four listed", {"Intel(R) UHD Graphics 630"}, "vaapi\nvdpau\n", {"h264_qsv", "vaapi"}, {},
       "h264_qsv", ""},
      {"listed but no device (distribution build)", {}, "vdpau\ncuda\nvaapi\nqsv\n", {}, {}, "libx264", ""},
      {"listed, set-up fails, exit clean", {"Intel(R) UHD Graphics 630"}, "qsv\n", {"h264_qsv"}, {"qsv"},
       "h264_qsv", ""},
      {"the first that decodes", {"NVIDIA GeForce GTX 1650"}, "cuda\nd3d11va\n", {"h264_nvenc", "d3d11va"}, {},
       "h264_nvenc", "d3d11va"},
  };
  for (const auto& c : cases) {
    Machine m;
    m.gpuNames = c.gpus;
    m.addBuild("ffmpeg", kAllEncoders, c.hwaccels, c.working, c.fallback);
    capture::GPUManager gpu(m.deps());
    // No EnsureHWCapabilities call is made: the first query already returns probed results.
    EXPECT_EQ(gpu.GetBestHWAccel(), c.wantDecoder) << c.name;
    EXPECT_EQ(gpu.ActiveH264Encoder(), c.wantEncoder) << c.name;
    EXPECT_EQ(m.settings.suggestedHWAccel, c.wantDecoder) << c.name;
  }
}

TEST(GPUManager, FailoverStepsAroundFailedDecoders) {
  {
    Machine m;
    m.gpuNames = {"Intel(R) UHD Graphics 630"};
    m.addBuild("ffmpeg", kAllEncoders, "d3d11va\ndxva2\nqsv\n", {"h264_qsv", "d3d11va", "dxva2", "qsv"});
    capture::GPUManager gpu(m.deps());
    // Among verified decoders the steps go d3d11va, dxva2, qsv. Repeated marks, or an empty one,
    // change nothing further.
    EXPECT_EQ(gpu.GetBestHWAccel(), "d3d11va");
    gpu.MarkHWAccelFailed("d3d11va");
    EXPECT_EQ(gpu.GetBestHWAccel(), "dxva2");
    gpu.MarkHWAccelFailed("dxva2");
    EXPECT_EQ(gpu.GetBestHWAccel(), "qsv");
    gpu.MarkHWAccelFailed("qsv");
    gpu.MarkHWAccelFailed("qsv");
    gpu.MarkHWAccelFailed("");
    EXPECT_EQ(gpu.GetBestHWAccel(), "");
    EXPECT_EQ(gpu.GetGPUInfo().activeConfig.hwAccel, "d3d11va");  // the active choice itself stays
  }
  {
    Machine m;
    m.gpuNames = {"NVIDIA GeForce GTX 1650"};
    // The build lists dxva2 before d3d11va, yet failover picks d3d11va, so failover follows the
    // manager's own order and not the build's listing.
    m.addBuild("ffmpeg", kAllEncoders, "cuda\ndxva2\nd3d11va\n", {"h264_nvenc", "cuda", "d3d11va", "dxva2"});
    capture::GPUManager gpu(m.deps());
    EXPECT_EQ(gpu.GetBestHWAccel(), "cuda");
    gpu.MarkHWAccelFailed("cuda");
    EXPECT_EQ(gpu.GetBestHWAccel(), "d3d11va");  // even though dxva2 comes first otherwise
  }
  {
    // A decoder listed but never verified is not stepped to.
    Machine m;
    m.gpuNames = {"NVIDIA GeForce GTX 1650"};
    m.addBuild("ffmpeg", kAllEncoders, "cuda\nqsv\n", {"h264_nvenc", "cuda"});
    capture::GPUManager gpu(m.deps());
    EXPECT_EQ(gpu.GetBestHWAccel(), "cuda");
    gpu.MarkHWAccelFailed("cuda");
    EXPECT_EQ(gpu.GetBestHWAccel(), "");
  }
  {
    Machine m;
    capture::GPUManager gpu(m.deps());  // no build at all
    gpu.MarkHWAccelFailed("");
    EXPECT_EQ(gpu.GetBestHWAccel(), "");
  }
}

TEST(GPUManager, NoFFmpegBuildMeansSoftware) {
  Machine m;
  m.settings.suggestedH264Encoder = "h264_qsv";  // an earlier detection stays
  capture::GPUManager gpu(m.deps());
  gpu.EnsureHWCapabilities();
  EXPECT_EQ(gpu.ActiveH264Encoder(), "libx264");
  EXPECT_EQ(gpu.GetBestHWAccel(), "");
  // Without any build, the defaults are published and saved: 'ffmpeg', libx264 and no decoder. The
  // earlier suggestion stays.
  EXPECT_EQ(m.published.back(), "ffmpeg");
  EXPECT_EQ(m.settings.ffmpegBinary, "ffmpeg");
  EXPECT_EQ(m.settings.h264Encoder, "libx264");
  EXPECT_EQ(m.settings.hwAccel, "");
  EXPECT_EQ(m.settings.suggestedH264Encoder, "h264_qsv");
  EXPECT_GE(m.saves, 1);
}

TEST(GPUManager, ManualModeNeverProbes) {
  Machine m;
  m.gpuNames = {"Intel(R) UHD Graphics 630"};
  m.addBuild("ffmpeg", kAllEncoders, "qsv\n", {"h264_qsv", "qsv"});
  m.settings.isManualHW = true;
  m.settings.language = "en";
  capture::GPUManager gpu(m.deps());
  gpu.EnsureHWCapabilities();
  gpu.ForceEnsureHWCapabilities();
  // No script call was logged and no task was queued, so manual mode runs no test at all.
  EXPECT_FALSE(fs::exists(m.dir / "calls.log"));
  EXPECT_TRUE(m.tasks.empty());
  EXPECT_EQ(gpu.ActiveH264Encoder(), "libx264");  // empty manual encoder
  EXPECT_EQ(m.published.back(), "ffmpeg");        // empty manual build
  EXPECT_EQ(m.languages.back(), "en");
  const auto info = gpu.GetGPUInfo();
  EXPECT_TRUE(info.activeConfig.isManualHW);
  // Adapter names are still listed in manual mode, without probing.
  EXPECT_EQ(info.detectedGpus, std::vector<std::string>{"Intel(R) UHD Graphics 630"});

  // Manual values are applied as given; the selected adapter follows the encoder.
  m.settings.h264Encoder = "h264_qsv";
  m.settings.hwAccel = "qsv";
  m.settings.ffmpegBinary = "ffmpeg_legacy";
  // Syncing applies the manual values directly and publishes the manual build again.
  gpu.SyncConfigToInternal(m.settings);
  EXPECT_EQ(gpu.ActiveH264Encoder(), "h264_qsv");
  EXPECT_EQ(gpu.GetBestHWAccel(), "qsv");
  EXPECT_EQ(m.published.back(), "ffmpeg_legacy");
  EXPECT_EQ(gpu.GetGPUInfo().activeConfig.selectedGpu, "Intel(R) UHD Graphics 630");
}

TEST(GPUManager, AutomaticSyncAsksForAProbeUntilSomethingIsDetected) {
  Machine m;
  m.gpuNames = {"Intel(R) UHD Graphics 630"};
  m.addBuild("ffmpeg", kAllEncoders, "qsv\n", {"h264_qsv", "qsv"});
  capture::GPUManager gpu(m.deps());
  // In automatic mode with nothing detected yet, a sync publishes the default build and queues
  // exactly one probe.
  gpu.SyncConfigToInternal(m.settings);
  EXPECT_EQ(gpu.ActiveH264Encoder(), "libx264");
  EXPECT_EQ(m.published.back(), "ffmpeg");
  ASSERT_EQ(m.tasks.size(), 1u);
  EXPECT_TRUE(m.tests().empty());  // the probe runs in its own task
  auto task = std::move(m.tasks.front());
  m.tasks.clear();
  task();
  EXPECT_EQ(gpu.ActiveH264Encoder(), "h264_qsv");

  // Switching to manual with other values, and back to automatic.
  m.settings.isManualHW = true;
  m.settings.h264Encoder = "h264_nvenc";
  gpu.SyncConfigToInternal(m.settings);
  EXPECT_EQ(gpu.ActiveH264Encoder(), "h264_nvenc");
  EXPECT_EQ(gpu.GetGPUInfo().activeConfig.selectedGpu, "None (CPU)");  // no NVIDIA adapter
  m.settings.isManualHW = false;
  gpu.SyncConfigToInternal(m.settings);
  // Back in automatic mode, the earlier detection is used again.
  EXPECT_EQ(gpu.ActiveH264Encoder(), "h264_qsv");
  EXPECT_EQ(gpu.GetGPUInfo().activeConfig.selectedGpu, "Intel(R) UHD Graphics 630");
}

TEST(GPUManager, OneProbeAtATimeSharedByEveryoneWhoAsksMeanwhile) {
  Machine m;
  m.gpuNames = {"Intel(R) UHD Graphics 630"};
  m.addBuild("ffmpeg", kAllEncoders, "qsv\n", {"h264_qsv", "qsv"});
  capture::GPUManager gpu(m.deps());
  // Settings written in a row before the probe ran ask for one probe task.
  for (int write = 0; write < 200; ++write) gpu.SyncConfigToInternal(m.settings);
  ASSERT_EQ(m.tasks.size(), 1u);

  // A probe asked for meanwhile waits for that one and shares its result.
  std::atomic<bool> asked{false};
  // The thread may reach the forced request before or after the queued task starts. Either way,
  // only one probe's tests are expected in the log.
  std::thread force([&] {
    gpu.ForceEnsureHWCapabilities();
    asked = true;
  });
  auto task = std::move(m.tasks.front());
  m.tasks.clear();
  task();
  force.join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(gpu.ActiveH264Encoder(), "h264_qsv");
  const auto once = m.tests();
  EXPECT_FALSE(once.empty());

  // One asked for afterwards probes anew.
  gpu.ForceEnsureHWCapabilities();
  // A request made after the probe ends runs a full new probe, which doubles the number of logged
  // tests.
  EXPECT_EQ(m.tests().size(), 2 * once.size());
}

// A start of the process on the same machine: a manager of its own.
TEST(GPUManager, AStartTakesTheLastProbesResultWhileTheBuildsAndTheHardwareAreUnchanged) {
  struct Case {
    std::string name;
    std::function<void(Machine&)> change;
    bool probes;
  };
  const Case cases[] = {
      {"nothing changed", [](Machine&) {}, false},
      {"the build was replaced",
       [](Machine& m) { WriteFile(m.dir / "ffmpeg", std::string(kFakeFFmpeg) + "# another release\n"); }, true},
      {"a second build came", [](Machine& m) { m.addBuild("ffmpeg_legacy", kAllEncoders, "", {}); }, true},
      {"another adapter", [](Machine& m) { m.gpuNames.push_back("NVIDIA GeForce GTX 1650"); }, true},
      {"the stored result is unreadable", [](Machine& m) { m.storedProbe = "{"; }, true},
  };
  // Each case lets a first manager store its result, applies one change, then checks whether a
  // second manager probes again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.gpuNames = {"Intel(R) UHD Graphics 630"};
    m.addBuild("ffmpeg", kAllEncoders, "d3d11va\nqsv\n", {"h264_qsv", "qsv", "d3d11va"});
    {
      // The scope ends the first manager before the second one starts, as a new process start
      // would.
      capture::GPUManager first(m.deps());
      first.EnsureHWCapabilities();
    }
    const size_t probed = m.tests().size();
    ASSERT_GT(probed, 0u);
    // Changes are applied to the machine after the first probe. Rewriting a script's content
    // counts as a changed build, just as adding a build does.
    c.change(m);

    capture::GPUManager next(m.deps());
    next.EnsureHWCapabilities();
    EXPECT_EQ(m.tests().size() > probed, c.probes);
    if (c.probes) continue;
    EXPECT_EQ(next.ActiveH264Encoder(), "h264_qsv");
    EXPECT_EQ(next.GetBestHWAccel(), "d3d11va");
    EXPECT_EQ(next.Detected().ffmpegBinary, "ffmpeg");
    EXPECT_EQ(next.GetGPUInfo().activeConfig.selectedGpu, "Intel(R) UHD Graphics 630");
    // The fail-over still knows which decoders passed their test.
    next.MarkHWAccelFailed("d3d11va");
    EXPECT_EQ(next.GetBestHWAccel(), "qsv");
  }
}

// A machine where nothing verifies (the software encoder): once probed, the
// settings writes that follow start no probe of their own.
TEST(GPUManager, SettingsWritesAfterAProbeStartNoOtherProbe) {
  Machine m;
  // No adapters and no working names, so the probe picks libx264.
  m.addBuild("ffmpeg", kAllEncoders, "vdpau\ncuda\n", {});
  capture::GPUManager gpu(m.deps());
  gpu.SyncConfigToInternal(m.settings);
  ASSERT_EQ(m.tasks.size(), 1u);
  auto setup = std::move(m.tasks.front());
  m.tasks.clear();
  setup();
  const size_t probed = m.tests().size();
  EXPECT_EQ(gpu.ActiveH264Encoder(), "libx264");

  // Even after a probe that found nothing, further syncs queue no new probe.
  for (int write = 0; write < 200; ++write) gpu.SyncConfigToInternal(m.settings);
  EXPECT_TRUE(m.tasks.empty());
  EXPECT_EQ(m.tests().size(), probed);
}

// The media tools check (LibsReadyHook) after the start-up setup.
TEST(GPUManager, TheToolsCheckProbesAgainOnlyWhenTheBuildsOrTheHardwareChanged) {
  Machine m;
  m.gpuNames = {"Intel(R) UHD Graphics 630"};
  m.addBuild("ffmpeg", kAllEncoders, "qsv\n", {"h264_qsv", "qsv"});
  capture::GPUManager gpu(m.deps());
  gpu.RecheckHWCapabilities();  // before the setup ran: the setup is the probe
  const size_t once = m.tests().size();
  ASSERT_GT(once, 0u);
  // With builds and adapters unchanged, a recheck runs no new tests.
  gpu.RecheckHWCapabilities();
  EXPECT_EQ(m.tests().size(), once);

  // The tools check installed a build of its own.
  m.addBuild("ffmpeg_legacy", kAllEncoders, "", {});
  gpu.RecheckHWCapabilities();
  EXPECT_GT(m.tests().size(), once);
  const size_t twice = m.tests().size();
  gpu.RecheckHWCapabilities();
  EXPECT_EQ(m.tests().size(), twice);

  // Never in manual mode.
  m.addBuild("ffmpeg_legacy", kAllEncoders + std::string(" V..... h264_mf              MediaFoundation\n"), "", {});
  m.settings.isManualHW = true;
  gpu.RecheckHWCapabilities();
  EXPECT_EQ(m.tests().size(), twice);
}

TEST(GPUManager, EncoderSkipRule) {
  using S = std::set<std::string>;
  struct Case {
    std::string encoder;
    S vendors;
    bool skip;
  };
  // A vendor encoder is skipped when vendors are known and its vendor is not among them. An empty
  // set skips nothing, and h264_mf and h264_videotoolbox are never skipped.
  const Case cases[] = {
      {"h264_nvenc", {}, false},
      {"h264_qsv", {}, false},
      {"h264_nvenc", {"intel"}, true},
      {"h264_qsv", {"nvidia"}, true},
      {"h264_amf", {"nvidia", "intel"}, true},
      {"h264_amf", {"amd"}, false},
      {"h264_mf", {"nvidia"}, false},
      {"h264_videotoolbox", {"amd"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture::GPUManager::shouldSkipEncoder(c.encoder, c.vendors), c.skip) << c.encoder;
  }

  Machine m;
  // Blank and unrelated names add no vendor. Two different names map to amd, and the set holds one
  // lower-case entry per vendor.
  m.gpuNames = {"  ", "Name", "AMD Radeon RX 6600", "Intel Corporation HD Graphics 530", "Radeon Pro"};
  capture::GPUManager gpu(m.deps());
  EXPECT_EQ(gpu.getGPUVendors(), (S{"amd", "intel"}));
}

TEST(GPUManager, DecoderFailuresInErrorOutput) {
  // The result is the decoder named in the error text, with the d3d11 format name mapped to
  // d3d11va. Generic device failures are blamed on the chosen decoder, and text without a known
  // pattern gives empty. Matching is case-sensitive, and 'Using d3d11va' counts even with no
  // chosen decoder.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"[h264 @ 0x1] Failed setup for format d3d11: hwaccel initialisation returned error.", "qsv", "d3d11va"},
      {"Using d3d11va", "", "d3d11va"},
      {"[dxva2 @ 0x1] failed to create device", "cuda", "dxva2"},
      {"[dxva2 @ 0x1] Failed to create device", "cuda", ""},  // the words are matched as written
      {"dxva2 selected", "cuda", ""},
      {"Failed setup for format cuda: hwaccel initialisation returned error.", "cuda", "cuda"},
      {"Device creation failed: -542398533.", "qsv", "qsv"},
      {"Device setup failed for decoder on input stream #0:0 : Operation not permitted", "cuda", "cuda"},
      {"[h264 @ 0x1] No device available for decoder: device type vaapi needed for codec h264.", "vaapi", "vaapi"},
      {"Connection refused", "cuda", ""},
  };
  for (const auto& [text, chosen, want] : cases) EXPECT_EQ(capture::HWAccelFailureIn(text, chosen), want) << text;
}

TEST(GPUManager, DefaultBuildLookupUsesTheToolsFolderThenPath) {
  TempDir libs;
  // Points the libs-folder variable at a temporary folder for the length of this test.
  ScopedEnv env("KIVANDOR_LIBS_DIR", libs.path().string());
  // The deps are created before the build file exists, so the lookup must happen at call time.
  const auto deps = capture::DefaultGPUManagerDeps();
  WriteFile(libs / "ffmpeg_legacy", kFakeFFmpeg);
  fs::permissions(libs / "ffmpeg_legacy", fs::perms::owner_all);
  EXPECT_EQ(deps.findFFmpeg("ffmpeg_legacy"), (libs / "ffmpeg_legacy").string());
  // A name not found in the folder falls back to the PATH search, and an empty string means
  // neither place has it.
  EXPECT_EQ(deps.findFFmpeg("ffmpeg"), platform::LookPath("ffmpeg"));
  EXPECT_EQ(deps.findFFmpeg("ffmpeg_nonexistent"), "");
}

// The distribution's FFmpeg on a machine without a usable GPU: software
// encoding and no hardware decoder, although its build lists cuda and qsv.
TEST(GPUManager, RealFFmpegOnThisMachine) {
  if (platform::LookPath("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir libs;
  ScopedEnv env("KIVANDOR_LIBS_DIR", libs.path().string());
  Machine m;
  // Only the settings, task, publish, language and storage hooks come from Machine. Real adapter
  // listing and build lookup run without touching any stored settings.
  capture::GPUManagerDeps deps = capture::DefaultGPUManagerDeps();
  const capture::GPUManagerDeps fakes = m.deps();
  deps.settings = fakes.settings;
  deps.go = fakes.go;
  deps.publishFFmpegBinary = fakes.publishFFmpegBinary;
  deps.setDefaultLanguage = fakes.setDefaultLanguage;
  deps.loadProbeResult = fakes.loadProbeResult;
  deps.saveProbeResult = fakes.saveProbeResult;
  capture::GPUManager gpu(deps);
  gpu.EnsureHWCapabilities();

  const std::string decoder = gpu.GetBestHWAccel();
  // Without adapters the outcome is fixed. With them, only the decoder check below applies.
  if (app::ListGPUNames().empty()) {
    EXPECT_EQ(gpu.ActiveH264Encoder(), "libx264");
    EXPECT_EQ(decoder, "");
    EXPECT_EQ(gpu.GetGPUInfo().activeConfig.selectedGpu, "None (CPU)");
  }
  if (!decoder.empty()) {
    // Whatever was chosen must really decode here.
    TempDir work;
    const std::string clip = (work / "c.h264").string();
    // Encodes a 0.2 s test pattern to a raw H.264 file, giving a clip to decode.
    ASSERT_TRUE(platform::Run({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=d=0.2", "-f", "h264",
                               clip},
                              std::chrono::seconds(20))
                    ->status.ok());
    // Decodes the clip with the chosen decoder to null output. The run must exit cleanly, or its
    // error output is shown.
    const auto ran = platform::Run(
        {"ffmpeg", "-loglevel", "error", "-hwaccel", decoder, "-i", clip, "-f", "null", "-"}, std::chrono::seconds(20));
    EXPECT_TRUE(ran->status.ok()) << ran->err;
  }
}

}  // namespace
