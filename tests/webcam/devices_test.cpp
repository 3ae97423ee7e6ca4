// Device listings: the DirectShow output readers, the choice of a capture
// mode, the V4L2 listing over a device tree of the test's own, sound-server
// sources, and the webcam list's marks.

#include <gtest/gtest.h>

#include "platform/capture_devices.h"
#include "webcam/devices.h"
#include "webcam/hooks.h"
#include "webcam/runtime.h"
#include "webcam/seams.h"
#include "webcam_test_util.h"

namespace {

using namespace webcamtest;
namespace fs = std::filesystem;

using Devices = std::vector<std::pair<std::string, std::string>>;  // name, value

// Flattens the listing to name and value pairs, in listing order, so a whole list compares in one
// EXPECT_EQ.
Devices namesAndValues(const std::vector<models::WebcamInfo>& list) {
  Devices out;
  for (const auto& d : list) out.emplace_back(d.name, d.value);
  return out;
}

// The older DirectShow form: section headers split video devices from audio devices, and a
// device's "Alternative name" line follows it.
constexpr const char* kOlderListing = R"x([dshow @ 0000021f] DirectShow video devices (some may be both video and audio devices)
[dshow @ 0000021f]  "Integrated Camera"
[dshow @ 0000021f]     Alternative name "@device_pnp_\\?\usb#vid_04f2&pid_b6d9&mi_00#6&2c&0&0000#{65e8773d}\global"
[dshow @ 0000021f]  "USB Cam"
[dshow @ 0000021f] DirectShow audio devices
[dshow @ 0000021f]  "Microphone (Realtek(R) Audio)"
[dshow @ 0000021f]     Alternative name "@device_cm_{33D9A762}\wave_{5B3A}"
dummy: Immediate exit requested
)x";

// The newer form tags each device line with "(video)" or "(audio)" instead of using section
// headers; it lists the same devices plus "Line In".
constexpr const char* kNewerListing = R"x([dshow @ 000001c4] "Integrated Camera" (video)
[dshow @ 000001c4]   Alternative name "@device_pnp_\\?\usb#vid_04f2&pid_b6d9&mi_00#6&2c&0&0000#{65e8773d}\global"
[dshow @ 000001c4] "USB Cam" (video)
[dshow @ 000001c4] "Microphone (Realtek(R) Audio)" (audio)
[dshow @ 000001c4]   Alternative name "@device_cm_{33D9A762}\wave_{5B3A}"
[dshow @ 000001c4] "Line In" (audio)
dummy: Immediate exit requested
)x";

TEST(DeviceListing, BothDirectShowFormsGiveTheSameDevices) {
  // A device with an alternative name takes that name as its value; one without gets "video=" and
  // its display name, as "USB Cam" shows.
  const Devices video = {
      {"Integrated Camera", R"x(@device_pnp_\\?\usb#vid_04f2&pid_b6d9&mi_00#6&2c&0&0000#{65e8773d}\global)x"},
      {"USB Cam", "video=USB Cam"},
  };
  // Both forms must parse to the same video list and the same first audio device.
  for (const char* output : {kOlderListing, kNewerListing}) {
    EXPECT_EQ(namesAndValues(webcam::ParseDShowVideoDevices(output)), video);
    const webcam::DeviceLists lists = webcam::ParseDShowDevices(output);
    EXPECT_EQ(namesAndValues(lists.video), video);
    ASSERT_GE(lists.audio.size(), 1u);
    EXPECT_EQ(lists.audio[0].name, "Microphone (Realtek(R) Audio)");
    EXPECT_EQ(lists.audio[0].value, R"x(@device_cm_{33D9A762}\wave_{5B3A})x");
  }
  // An audio device without an alternative name gets the "audio=" prefix in the same way.
  EXPECT_EQ(namesAndValues(webcam::ParseDShowDevices(kNewerListing).audio).back(),
            std::make_pair(std::string("Line In"), std::string("audio=Line In")));
  // Only the newer form yields a default audio device, which is its first audio entry; the older
  // form gives an empty string.
  EXPECT_EQ(webcam::ParseDShowDefaultAudio(kNewerListing), "Microphone (Realtek(R) Audio)");
  EXPECT_EQ(webcam::ParseDShowDefaultAudio(kOlderListing), "");
  // Output with no device lines gives an empty list, not an error.
  EXPECT_TRUE(webcam::ParseDShowVideoDevices("ffmpeg: no such device\n").empty());

  // A bare name gains "video=". A value that already starts with "video=" is kept, with or without
  // an ":audio=" part. A name that holds a colon but no prefix passes through unchanged.
  const std::pair<std::string, std::string> inputs[] = {
      {"Integrated Camera", "video=Integrated Camera"},
      {"video=USB Cam", "video=USB Cam"},
      {"video=USB Cam:audio=Line In", "video=USB Cam:audio=Line In"},
      {"HD Webcam: Front", "HD Webcam: Front"},
  };
  for (const auto& [value, want] : inputs) EXPECT_EQ(webcam::webcamInputName(value), want) << value;
}

TEST(DeviceListing, CaptureModesOfADirectShowProbe) {
  // The probe lists the mjpeg mode twice, a fractional 7.5 minimum, and an nv12 line whose minimum
  // and maximum sizes differ.
  const char* output = R"x([dshow @ 0000] DirectShow video device options (from video devices)
[dshow @ 0000]  Pin "Capture" (alternative pin name "0")
[dshow @ 0000]   vcodec=mjpeg  min s=1280x720 fps=5 max s=1280x720 fps=30
[dshow @ 0000]   vcodec=mjpeg  min s=1280x720 fps=5 max s=1280x720 fps=30
[dshow @ 0000]   pixel_format=yuyv422  min s=640x480 fps=7.5 max s=640x480 fps=30
[dshow @ 0000]   pixel_format=nv12  min s=320x240 fps=15 max s=1920x1080 fps=15
video=Integrated Camera: Immediate exit requested
)x";
  struct Case {
    int target;
    std::vector<std::tuple<std::string, int, int, int, int, int>> modes;  // format, w, h, min, max, fps
  };
  // Each mode's fps is the target clamped into its range, with 0 taken as 15. For target 2, mjpeg
  // gives 5 and yuyv422 gives 7, because 7.5 is kept as 7. The nv12 range is 15..15, so it gives
  // 15 for every target. The duplicate mjpeg line appears once, first-appearance order is kept,
  // and nv12 takes its minimum size of 320x240.
  const Case cases[] = {
      {0, {{"mjpeg", 1280, 720, 5, 30, 15}, {"yuyv422", 640, 480, 7, 30, 15}, {"nv12", 320, 240, 15, 15, 15}}},
      {60, {{"mjpeg", 1280, 720, 5, 30, 30}, {"yuyv422", 640, 480, 7, 30, 30}, {"nv12", 320, 240, 15, 15, 15}}},
      {2, {{"mjpeg", 1280, 720, 5, 30, 5}, {"yuyv422", 640, 480, 7, 30, 7}, {"nv12", 320, 240, 15, 15, 15}}},
  };
  for (const Case& c : cases) {
    std::vector<std::tuple<std::string, int, int, int, int, int>> got;
    for (const auto& m : webcam::ParseDShowCapabilities(output, c.target)) {
      got.emplace_back(m.format, m.width, m.height, m.minFps, m.maxFps, m.fps);
      // Parsing marks no mode as the default; only the selection does that.
      EXPECT_FALSE(m.isDefault);
    }
    EXPECT_EQ(got, c.modes) << "target " << c.target;
  }
}

// Builds a mode with fps 15 through the same constructor the parser uses, so cases differ only in
// format, size and range.
models::CameraCapability mode(std::string format, int width, int height, int minFps, int maxFps) {
  return webcam::capabilityOf(std::move(format), width, height, minFps, maxFps, 15);
}

TEST(DeviceListing, TheModeToRecordWith) {
  struct Case {
    std::string name;
    std::vector<models::CameraCapability> modes;
    int target;
    size_t chosen;
    int fps;
  };
  // Ranking, in order: a range holding the target; then the larger area; then h264 before mjpeg,
  // matched without regard to case; then list order. When every mode exceeds 1080p, the smallest
  // wins. The chosen fps is the target clamped into the range, so 60 becomes 30 and 2 becomes 5.
  const Case cases[] = {
      {"a range holding the target wins", {mode("raw", 1920, 1080, 5, 5), mode("mjpeg", 1920, 1080, 5, 30)}, 15, 1, 15},
      {"then the larger area", {mode("h264", 640, 480, 5, 30), mode("raw", 1280, 720, 5, 30)}, 15, 1, 15},
      {"then h264 before mjpeg", {mode("MJPEG", 1280, 720, 5, 30), mode("H264", 1280, 720, 5, 30)}, 15, 1, 15},
      {"a full tie keeps the first", {mode("mjpeg", 1280, 720, 5, 30), mode("mjpeg", 1280, 720, 5, 30)}, 15, 0, 15},
      {"beyond 1080p only: the smallest", {mode("mjpeg", 3840, 2160, 5, 30), mode("mjpeg", 2560, 1440, 5, 30)}, 15, 1, 15},
      {"the target is kept in range (high)", {mode("mjpeg", 1280, 720, 5, 30)}, 60, 0, 30},
      {"the target is kept in range (low)", {mode("mjpeg", 1280, 720, 5, 30)}, 2, 0, 5},
      {"no target means 15", {mode("mjpeg", 1280, 720, 5, 30)}, 0, 0, 15},
  };
  for (const Case& c : cases) {
    const models::CameraCapability best = webcam::SelectBestWebcamMode(c.modes, c.target);
    const models::CameraCapability& want = c.modes[c.chosen];
    // Modes are compared by format and size only, because the selection sets fps and isDefault.
    EXPECT_EQ(std::tie(best.format, best.width, best.height), std::tie(want.format, want.width, want.height)) << c.name;
    EXPECT_EQ(best.fps, c.fps) << c.name;
    EXPECT_TRUE(best.isDefault) << c.name;
  }
  // An empty mode list yields a zero-sized mode that is not marked as the default.
  const models::CameraCapability none = webcam::SelectBestWebcamMode({}, 15);
  EXPECT_EQ(none.width, 0);
  EXPECT_FALSE(none.isDefault);
}

// Writes a sysfs-style node directory under the test's own tree, holding "name" and "index" files
// that each end in a newline.
void addNode(const fs::path& sys, const std::string& node, const std::string& name, int index) {
  const fs::path dir = sys / "class/video4linux" / node;
  fs::create_directories(dir);
  testsupport::WriteFile(dir / "name", name + "\n");
  testsupport::WriteFile(dir / "index", std::to_string(index) + "\n");
}

TEST(DeviceListing, WebcamsAreTheCaptureNodesMarkedWithWhatUsesThem) {
  Service service(webcam::Timings{});
  const fs::path sys = service.home() / "sys";
  // The expected listing puts video0 before video2, even though video2 is created first.
  addNode(sys, "video2", "Other Cam", 0);
  addNode(sys, "video1", "Test Cam", 1);  // the metadata node of the same device
  addNode(sys, "video0", "Test Cam", 0);
  // A node whose name does not start with video is left out of the listing.
  addNode(sys, "vbi0", "Teletext", 0);
  // Points the lister at the test's tree and its dev folder instead of the machine's.
  webcam::SetDeviceRoots({sys.string(), (service.home() / "dev").string()});

  // Only index-0 video nodes count, so video1 is dropped and each device appears once, valued
  // "video=" plus its name.
  EXPECT_EQ(namesAndValues(webcam::listVideoDevices()),
            (Devices{{"Test Cam", "video=Test Cam"}, {"Other Cam", "video=Other Cam"}}));

  // cam_1's value matches a listed device; cam_2's value matches none of them.
  SetCameras({Webcam("cam_1", "video=Test Cam"), Webcam("cam_2", "Idle Cam")});
  // A running record mode for cam_1 is what marks it busy.
  webcam::upsertWebviewRuntime("cam_1", {{"record", 5, false}}, false);
  auto captured = std::make_shared<std::vector<std::string>>();
  auto capturedMu = std::make_shared<std::mutex>();
  webcam::Seams seams;
  // The seam stands in for the thumbnail probe; returning true means the device is held by
  // something else. The probe is called from other threads, which is why the record is guarded by
  // a shared mutex.
  seams.captureWebcamThumbnail = [captured, capturedMu](const std::string& value) {
    std::lock_guard lock(*capturedMu);
    captured->push_back(value);
    return true;  // something else holds it
  };
  webcam::SetSeams(seams);
  // cam_1 exists and is busy because of its runtime. Its thumbnail URL carries the value
  // query-escaped, with "=" as %3D and the space as "+".
  const auto list = webcam::listWebcams();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].exists);
  EXPECT_TRUE(list[0].isBusy);
  EXPECT_EQ(list[0].thumbnailUrl, "/api/camera/thumbnail?webcam=video%3DTest+Cam");
  EXPECT_FALSE(list[1].exists);
  EXPECT_TRUE(list[1].isBusy);  // as the capture found it
  std::lock_guard lock(*capturedMu);
  // The probe ran once, for "video=Other Cam". cam_1, held by its own runtime, was not probed.
  EXPECT_EQ(*captured, std::vector<std::string>{"video=Other Cam"});
}

TEST(DeviceListing, SoundServerSourcesWithoutMonitors) {
  // Entries 1 and 4 carry device.class "monitor" and are dropped; entry 3 has an empty description
  // and no properties.
  const char* json = R"([
    {"index":1,"name":"alsa_output.pci-0000_00_1f.3.analog-stereo.monitor","description":"Monitor of Built-in Audio",
     "properties":{"device.class":"monitor"}},
    {"index":2,"name":"alsa_input.usb-046d_C920-02.analog-stereo","description":"HD Pro Webcam C920 Analog Stereo",
     "properties":{"device.class":"sound"}},
    {"index":3,"name":"echo-cancel-source","description":"","properties":{}},
    {"index":4,"name":"virtual_sink_watch","description":"Watch","properties":{"device.class":"monitor"}}
  ])";
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : platform::ParsePulseSourcesJSON(json)) got.emplace_back(s.name, s.description);
  // A source with an empty description takes its name as its description.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"alsa_input.usb-046d_C920-02.analog-stereo", "HD Pro Webcam C920 Analog Stereo"},
                     {"echo-cancel-source", "echo-cancel-source"}}));
  // Text that is not JSON, such as a connection failure message, gives an empty list.
  EXPECT_TRUE(platform::ParsePulseSourcesJSON("Connection failure: Connection refused").empty());

  // The short form is tab-separated, with the name in the second column; the ".monitor" source is
  // dropped here too.
  const char* shortListing =
      "0\talsa_output.pci.analog-stereo.monitor\tPipeWire\ts32le 2ch 48000Hz\tSUSPENDED\n"
      "1\talsa_input.pci.analog-stereo\tPipeWire\ts32le 2ch 48000Hz\tRUNNING\n";
  const auto sources = platform::ParsePulseSourcesShort(shortListing);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].name, "alsa_input.pci.analog-stereo");
}

}  // namespace
