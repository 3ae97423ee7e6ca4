// The worker page's routes over real HTTP: the page, its status, media chunk
// uploads into the capture history and QR frames.

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/hand_clock.h"
#include "support/time_zone.h"
#include "web/fake_writer.h"
#include "webcam/hooks.h"
#include "webcam/qr_frame.h"
#include "webcam/supervisor.h"
#include "webcam/worker_routes.h"
#include "webcam_test_util.h"

namespace {

using namespace webcamtest;
namespace fs = std::filesystem;

// The worker token as a query pair; the routes read it from the query string.
std::string tokenQuery() { return "token=" + webcam::WorkerToken(); }

// Returns an empty Json when the reply body is not JSON, so replies with plain-text bodies still
// yield a value to query.
api::Json bodyOf(const testsupport::HttpResponse& reply) {
  auto parsed = api::ParseJSON(reply.body);
  return parsed ? *parsed : api::Json();
}

// The error_code overloads keep a missing root or an unreadable entry from throwing; iteration
// stops at the first error and returns what it found so far.
std::vector<fs::path> filesUnder(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}

// A grey JPEG of the size, as the page's canvas makes them.
std::string jpeg(int width, int height) {
  // One byte per pixel, grey 128, with every seventh byte varied so the picture is not flat. The
  // writer is given one channel and quality 82, and the callback appends each piece to the string.
  std::string pixels(static_cast<size_t>(width) * height, static_cast<char>(128));
  for (size_t i = 0; i < pixels.size(); i += 7) pixels[i] = static_cast<char>(i);
  std::string out;
  stbi_write_jpg_to_func(
      [](void* context, void* data, int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), size); },
      &out, width, height, 1, pixels.data(), 82);
  return out;
}

// The JPEG with the size its frame header declares replaced.
std::string withDeclaredSize(std::string data, int width, int height) {
  // Finds the first baseline (0xFFC0) or progressive (0xFFC2) frame header. After the marker come
  // a two-byte length and a one-byte precision, so the big-endian height sits at i+5..i+6 and the
  // width at i+7..i+8. The loop bound keeps i+8 inside the data; with no header found, the data
  // comes back unchanged.
  for (size_t i = 0; i + 8 < data.size(); ++i) {
    const auto marker = static_cast<unsigned char>(data[i + 1]);
    if (static_cast<unsigned char>(data[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      data[i + 5] = static_cast<char>(height >> 8);
      data[i + 6] = static_cast<char>(height & 0xFF);
      data[i + 7] = static_cast<char>(width >> 8);
      data[i + 8] = static_cast<char>(width & 0xFF);
      break;
    }
  }
  return data;
}

TEST(WorkerPage, ThePageCarriesItsTokenAndIsOnlyForLoopbackClientsWithIt) {
  Service service;
  // The right token from loopback gets the page, marked no-store, with the token written into its
  // script.
  const auto page = service.Get("/internal/webcam-worker?" + tokenQuery());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'unsafe-inline'; connect-src 'self' ws://127.0.0.1:1984 "
            "ws://localhost:1984; img-src 'self' blob: data:; media-src blob:");
  EXPECT_NE(page.body.find("const TOKEN = \"" + webcam::WorkerToken() + "\";"), std::string::npos);
  EXPECT_EQ(page.body.find('%'), std::string::npos);
  EXPECT_NE(page.body.find("<title>Kivandor Webcam Worker</title>"), std::string::npos);

  // No token, or a wrong one, gets 401 with a plain-text reason.
  for (const std::string target : {"/internal/webcam-worker", "/internal/webcam-worker?token=abc"}) {
    const auto refused = service.Get(target);
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_EQ(refused.body, "invalid webcam worker token\n");
  }

  // From another machine even the right token is refused; the status route
  // needs no token but the same loopback client.
  struct Case {
    std::function<void(net::ResponseWriter&, net::Request&)> handler;
    std::string remote;
    int status;
    std::string body;
  };
  // The handlers are called directly with a made-up remote address, which a real loopback
  // connection could not supply. An empty expected body means the body is not checked.
  const Case cases[] = {
      {webcam::webcamWorkerPageHandler, "192.168.1.20:50000", 403, "webcam worker is only available on localhost\n"},
      {webcam::webcamWorkerStatusHandler, "[fe80::1]:50000", 403, "localhost only\n"},
      {webcam::webcamWorkerStatusHandler, "[::1]:50000", 200, ""},
  };
  for (const Case& c : cases) {
    net::Request r;
    r.method = "GET";
    r.rawQuery = tokenQuery();
    r.remoteAddr = c.remote;
    webtest::RecordingWriter w;
    c.handler(w, r);
    EXPECT_EQ(w.Status(), c.status) << c.remote;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body);
    }
  }
}

TEST(WorkerPage, LoopbackAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:5000", true},  {"127.8.9.10:1", true},     {"[::1]:443", true},     {"::1", true},
      {"127.0.0.1", true},       {"[::ffff:127.0.0.1]:80", true}, {"10.0.0.1:5000", false}, {"[::2]:80", false},
      {"localhost:80", false},   {"", false},               {"128.0.0.1:1", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(webcam::isLoopbackAddress(address), loopback) << address;
}

TEST(ChunkUpload, RefusedUploadsStoreNothing) {
  Service service;
  models::Camera rtsp = Webcam("cam_rtsp");
  rtsp.type = "rtsp";
  SetCameras({Webcam("cam_1"), rtsp});
  // A valid sequence and start time, so each case fails only on the part it changes.
  const std::string good = "&sequence=1&startedAt=2025-03-01T10:04:05.123Z";
  struct Case {
    std::string method;
    std::string query;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // Each case breaks one part: the method, the token, the camera id's syntax ("/", empty, "." or
  // ".."), the camera being a configured webcam (an rtsp camera is not), the sequence, the start
  // time or the body. The sequence is an unsigned 64-bit number, so 2^64 overflows and "-1" is a
  // syntax error.
  const Case cases[] = {
      {"GET", tokenQuery() + "&cameraId=cam_1" + good, "x", 405, "METHOD_NOT_ALLOWED", "use POST"},
      {"POST", "cameraId=cam_1" + good, "x", 401, "UNAUTHORIZED", "invalid webcam worker token"},
      {"POST", tokenQuery() + "&cameraId=cam%2F1" + good, "x", 400, "INVALID_CAMERA_ID", "invalid camera id"},
      {"POST", tokenQuery() + "&cameraId=" + good, "x", 400, "INVALID_CAMERA_ID", "invalid camera id"},
      {"POST", tokenQuery() + "&cameraId=.." + good, "x", 400, "INVALID_CAMERA_ID", "invalid camera id"},
      {"POST", tokenQuery() + "&cameraId=." + good, "x", 400, "INVALID_CAMERA_ID", "invalid camera id"},
      {"POST", tokenQuery() + "&cameraId=cam_9" + good, "x", 404, "CAMERA_NOT_FOUND", "camera is not a configured webcam"},
      {"POST", tokenQuery() + "&cameraId=cam_rtsp" + good, "x", 404, "CAMERA_NOT_FOUND", "camera is not a configured webcam"},
      {"POST", tokenQuery() + "&cameraId=cam_1&sequence=7x&startedAt=2025-03-01T10:04:05Z", "x", 400, "INVALID_SEQUENCE",
       "strconv.ParseUint: parsing \"7x\": invalid syntax"},
      {"POST", tokenQuery() + "&cameraId=cam_1&sequence=18446744073709551616&startedAt=2025-03-01T10:04:05Z", "x", 400,
       "INVALID_SEQUENCE", "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"POST", tokenQuery() + "&cameraId=cam_1&sequence=-1&startedAt=2025-03-01T10:04:05Z", "x", 400, "INVALID_SEQUENCE",
       "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"POST", tokenQuery() + "&cameraId=cam_1&sequence=1&startedAt=yesterday", "x", 400, "INVALID_STARTED_AT", ""},
      {"POST", tokenQuery() + "&cameraId=cam_1" + good, "", 400, "EMPTY_CHUNK", "empty media chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = testsupport::Request(service.port(), c.method, "/api/internal/webcam-worker/chunk?" + c.query,
                                            {"Content-Type: video/webm"}, c.body);
    EXPECT_EQ(reply.status, c.status);
    const api::Json body = bodyOf(reply);
    EXPECT_EQ(body.value("code", ""), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(body.value("message", ""), c.message);
    }
  }
  // No refused upload leaves any file under home.
  EXPECT_EQ(filesUnder(service.home()).size(), 0u);
}

TEST(ChunkUpload, ChunksAreNamedByStartAndSequenceInTheHourFolderOfTheirStart) {
  // A POSIX zone seven hours east of UTC: the start's UTC hour 10 becomes local hour 17, which
  // names the folder.
  testsupport::ScopedTimeZone zone("<+07>-7");
  Service service;
  SetCameras({Webcam("cam_1")});
  const fs::path hour = service.home() / "Kivandor/history/cam_1/2025/03/01/17";
  struct Case {
    uint64_t sequence;
    std::string contentType;
    std::string file;
  };
  // The file name is chunk_, then the start in Unix milliseconds, then the sequence padded to
  // eight digits (7 gives 00000007, while 123456789 stays whole). The extension comes from the
  // trimmed type without its parameters: webm or mp4, otherwise bin.
  const Case cases[] = {
      {7, " video/webm;codecs=vp8 ", "chunk_1740823445123_00000007.webm"},
      {123456789, "video/mp4;codecs=avc1", "chunk_1740823445123_123456789.mp4"},
      {8, "video/x-matroska;codecs=avc1", "chunk_1740823445123_00000008.bin"},
      {7, "video/webm", "chunk_1740823445123_00000007.webm"},  // replaces the first
  };
  // The fourth case reuses sequence 7 with the same start, so it overwrites the first file and
  // three files remain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string content = "media " + std::to_string(c.sequence) + c.contentType;
    // The camera id is sent with spaces around it, which the route trims.
    const auto reply = service.Post("/api/internal/webcam-worker/chunk?" + tokenQuery() +
                                         "&cameraId=%20cam_1%20&sequence=" + std::to_string(c.sequence) +
                                         "&startedAt=2025-03-01T10:04:05.123Z",
                                     content, c.contentType);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const api::Json body = bodyOf(reply);
    EXPECT_EQ(body.at("code"), "SUCCESS");
    const api::Json& data = body.at("data");
    EXPECT_EQ(data.at("cameraId"), "cam_1");
    EXPECT_EQ(data.at("sequence"), c.sequence);
    EXPECT_EQ(data.at("startedAt"), "2025-03-01T10:04:05.123Z");  // the zone it was given in
    // mimeType is the trimmed content type, with its parameters kept.
    EXPECT_EQ(data.at("mimeType"), std::string(base::TrimSpace(c.contentType)));
    EXPECT_EQ(data.at("path"), (hour / c.file).string());
    EXPECT_EQ(data.at("size"), content.size());
    EXPECT_EQ(testsupport::ReadFile(hour / c.file), content);
  }
  // Whole files only: no temporary file is left beside them.
  EXPECT_EQ(filesUnder(service.home()).size(), 3u);
}

TEST(ChunkUpload, SixtyFourMebibytesAreStoredAndOneByteMoreIsRefused) {
  Service service;
  SetCameras({Webcam("cam_1")});
  const std::string query = "/api/internal/webcam-worker/chunk?" + tokenQuery() +
                            "&cameraId=cam_1&sequence=0&startedAt=2025-03-01T10:04:05Z";
  // Exactly 64 MiB, the largest body the route accepts.
  std::string body(64 * 1024 * 1024, 'x');
  const auto stored = service.Post(query, body, "video/webm");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(bodyOf(stored).at("data").at("size"), body.size());
  const std::string path = bodyOf(stored).at("data").at("path");
  // Removed so the final file count shows that the refused upload wrote nothing.
  fs::remove(path);

  body.push_back('x');
  const auto refused = service.Post(query, body, "video/webm");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(bodyOf(refused).value("code", ""), "CHUNK_TOO_LARGE");
  EXPECT_EQ(bodyOf(refused).value("message", ""), "http: request body too large");
  EXPECT_EQ(filesUnder(service.home()).size(), 0u);
}

// State shared by the three hooks, which the service may call from its own threads, so every
// access takes mu.
struct CodeReader {
  std::mutex mu;
  // The code the fake decoder returns for the next frame; an empty string means no code is found.
  std::string next = "ORDER-1";
  int reads = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> broadcasts;  // code, region id
  std::vector<std::pair<std::string, std::string>> orchestrated;            // station, code
};

std::shared_ptr<CodeReader> installReader() {
  auto reader = std::make_shared<CodeReader>();
  // The decoder must receive a grey picture of width times height bytes. It returns the code
  // padded with spaces and a newline, so replies showing the bare code prove the route trims it,
  // along with two corner points.
  webcam::ReadFrameCodeHook = [reader](const webcam::GrayPicture& picture, const std::string& scanMode) {
    EXPECT_EQ(scanMode, "qr");
    EXPECT_EQ(picture.pixels.size(), static_cast<size_t>(picture.width) * picture.height);
    std::lock_guard lock(reader->mu);
    ++reader->reads;
    if (reader->next.empty()) return std::optional<webcam::FrameCode>();
    return std::optional(webcam::FrameCode{"  " + reader->next + "\n", {{1, 2}, {3, 4}}});
  };
  // Records each broadcast with the region id it carried, or none. The 64x48 check confirms the
  // frame's own size is passed on.
  webcam::BroadcastQRHook = [reader](const std::string& cameraID, const std::string& name, const std::string& code,
                                 const std::vector<models::Point>& corners, const std::optional<models::ROI>& roi,
                                 int width, int height) {
    EXPECT_EQ(cameraID, "cam_1");
    EXPECT_EQ(name, "Webcam cam_1");
    EXPECT_EQ(corners.size(), 2u);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    std::lock_guard lock(reader->mu);
    reader->broadcasts.emplace_back(code, roi ? std::optional(roi->id) : std::nullopt);
  };
  // Records which station each code is sent to, and always reports success.
  webcam::OrchestrateLocationEventHook = [reader](const std::string& location, const std::string& code) {
    std::lock_guard lock(reader->mu);
    reader->orchestrated.emplace_back(location, code);
    return base::Status();
  };
  return reader;
}

TEST(QRFrame, FramesThatNeedNoDecodingOrCannotBeDecoded) {
  Service service;
  auto reader = installReader();
  models::Camera silent = Webcam("cam_2");
  silent.scanMode = "none";
  SetCameras({Webcam("cam_1"), silent});
  const std::string frame = jpeg(64, 48);
  struct Case {
    std::string method;
    std::string query;
    std::string body;
    int status;
    std::string reply;  // the whole envelope, or the code of a refusal
  };
  // A wrong token is 403 here, not the chunk route's 401. An unknown camera, or one whose scan
  // mode is "none", gets a not-detected success without any decoding.
  const Case cases[] = {
      {"GET", tokenQuery() + "&cameraId=cam_1", frame, 405, "METHOD_NOT_ALLOWED"},
      {"POST", "token=abc&cameraId=cam_1", frame, 403, "FORBIDDEN"},
      {"POST", tokenQuery() + "&cameraId=cam/1", frame, 400, "INVALID_CAMERA_ID"},
      {"POST", tokenQuery() + "&cameraId=cam_9", frame, 200, R"({"code":"SUCCESS","data":{"detected":false},"message":null})"},
      {"POST", tokenQuery() + "&cameraId=cam_2", frame, 200, R"({"code":"SUCCESS","data":{"detected":false},"message":null})"},
      {"POST", tokenQuery() + "&cameraId=cam_1", "not a picture", 400, "INVALID_QR_FRAME"},
      // A small file that declares a huge picture is refused before decoding.
      {"POST", tokenQuery() + "&cameraId=cam_1", withDeclaredSize(frame, 60000, 60000), 400, "INVALID_QR_FRAME"},
      {"POST", tokenQuery() + "&cameraId=cam_1", withDeclaredSize(frame, 4000, 3000), 400, "INVALID_QR_FRAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.body.size()));
    const auto reply = testsupport::Request(service.port(), c.method, "/api/internal/webcam-worker/qr-frame?" + c.query,
                                            {"Content-Type: image/jpeg"}, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.reply + "\n");
    } else {
      EXPECT_EQ(bodyOf(reply).value("code", ""), c.reply);
    }
  }
  // The check compares the declared pixel count with the file's byte count; a real 1920x1080
  // picture passes it.
  EXPECT_EQ(webcam::checkDeclaredPictureSize(withDeclaredSize(frame, 60000, 60000)).error().message(),
            "picture of 60000x60000 does not fit its " + std::to_string(frame.size()) + " bytes");
  EXPECT_TRUE(webcam::checkDeclaredPictureSize(jpeg(1920, 1080)));
  std::lock_guard lock(reader->mu);
  // No case reached the decoder; each was answered or refused first.
  EXPECT_EQ(reader->reads, 0);
}

TEST(QRFrame, ACodeCountsOncePerDebounceAndGoesToTheStationThatReadsTheCamera) {
  webcam::Timings timings = Service::FastTimings();
  timings.qrDebounce = 400ms;
  // A hand clock drives the debounce window, so the test moves time forward instead of sleeping.
  testsupport::HandClock clock;
  Service service(timings);
  auto reader = installReader();
  models::Camera camera = Webcam("cam_1");
  camera.rois = {models::ROI{"roi_1", "desk", "rect", {}}};
  SetCameras({camera});
  const std::string frame = jpeg(64, 48);
  // Sets what the fake decoder will find, then posts the same frame and returns the reply's data.
  auto post = [&](const std::string& code) {
    {
      std::lock_guard lock(reader->mu);
      reader->next = code;
    }
    const auto reply = service.Post("/api/internal/webcam-worker/qr-frame?" + tokenQuery() + "&cameraId=cam_1", frame,
                                    "image/jpeg");
    EXPECT_EQ(reply.status, 200);
    return bodyOf(reply).at("data");
  };

  // No station reads this camera yet: broadcast only.
  EXPECT_EQ(post("ORDER-1"), api::Json::parse(R"({"detected":true,"code":"ORDER-1"})"));
  // The same code within the window is reported as debounced and is not broadcast again. A
  // different code is not debounced, and a frame with no code gets detected false.
  EXPECT_EQ(post("ORDER-1"), api::Json::parse(R"({"detected":true,"code":"ORDER-1","debounced":true})"));
  EXPECT_EQ(post("ORDER-2"), api::Json::parse(R"({"detected":true,"code":"ORDER-2"})"));
  EXPECT_EQ(post(""), api::Json::parse(R"({"detected":false})"));

  models::Location inactive;
  inactive.id = "loc_0";
  inactive.qrcodeCameraId = "cam_1";
  models::Location station;
  station.id = "loc_1";
  station.isActive = true;
  station.qrcodeCameraId = "cam_1";
  station.qrcodeRoiId = "roi_1";
  // Only an active station reading cam_1 should receive the code; loc_0 is inactive.
  SetLocations({inactive, station});
  // The clock has not moved, so ORDER-2 is still inside its window; the code-less frame in between
  // did not reset it.
  EXPECT_EQ(post("ORDER-2").value("debounced", false), true);
  // Once past the window the code counts again, and now goes to loc_1 with that station's region.
  clock.Advance(timings.qrDebounce + 1ms);
  EXPECT_EQ(post("ORDER-2"), api::Json::parse(R"({"detected":true,"code":"ORDER-2"})"));

  // Orchestration runs asynchronously, so the test waits up to two seconds for it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(reader->mu);
    return !reader->orchestrated.empty();
  }, 2s));
  std::lock_guard lock(reader->mu);
  EXPECT_EQ(reader->orchestrated, (std::vector<std::pair<std::string, std::string>>{{"loc_1", "ORDER-2"}}));
  using Broadcast = std::pair<std::string, std::optional<std::string>>;
  // Debounced posts were never broadcast; the last broadcast carries roi_1, the station's region
  // id.
  EXPECT_EQ(reader->broadcasts,
            (std::vector<Broadcast>{{"ORDER-1", std::nullopt}, {"ORDER-2", std::nullopt}, {"ORDER-2", "roi_1"}}));
}

}  // namespace
