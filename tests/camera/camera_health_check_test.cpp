/*
 * Exercises the camera health route end to end through the fixture's get() and seed() helpers,
 * checking refusals, RTSP addresses, stored cameras by ids, webcams and the language of the
 * messages. Two fake RTSP sources without audio are built once per suite and shared by every test;
 * one sends H.264 and one sends H.265. The tests that seed stored cameras show that a duplicate
 * address or device is reported before any stream is opened. They also show that the main stream
 * alone decides whether a camera is compatible, and that a sub stream which does not answer is
 * only named in the message.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_world.h"
#include "fakes/rtsp_source.h"

namespace {

using cameratest::CameraRoutesTest;
using cameratest::MakeCamera;

// A loopback address on port 1. The "closed port" case treats it as offline. Tests append a path
// to it, or put it inside queries that must be refused before anything is opened.
const std::string kClosed = "rtsp://127.0.0.1:1";
// The encoding of a stream status that was never filled in. The duplicate test expects it for both
// main and sub, which shows that the route does not probe a duplicate.
const std::string kEmptyStatus =
    R"({"isOnline":false,"isBusy":false,"thumbnailUrl":"","thumbnailTime":"0001-01-01T00:00:00Z","source":""})";

// Shares the two fake sources across the suite; each test seeds its own cameras through the base
// fixture.
class HealthCheck : public CameraRoutesTest {
 protected:
  // Built once for the whole suite rather than per test. The same Options object is reused, so the
  // second source differs from the first only in its codec.
  static void SetUpTestSuite() {
    fakes::RtspSource::Options options;
    options.audio = false;
    h264_ = new fakes::RtspSource(options);
    // This is set after h264_ is built, so h264_ keeps the default codec, which the tests expect
    // to be reported as "h264".
    options.codec = "h265";
    h265_ = new fakes::RtspSource(options);
  }
  // Deletes the sources built in SetUpTestSuite; both pointers start as nullptr.
  static void TearDownTestSuite() {
    delete h264_;
    delete h265_;
  }
  // A source that failed to start stops each test here with its own error, rather than later as a
  // misleading "offline" result.
  void SetUp() override {
    ASSERT_TRUE(h264_->ok()) << h264_->error();
    ASSERT_TRUE(h265_->ok()) << h265_->error();
  }

  // The source's mounts ignore the query, so both sides of a subtype pair
  // reach the stream.
  static std::string pairURL(const fakes::RtspSource& source) { return source.url("/main") + "?channel=1&subtype=0"; }

  static fakes::RtspSource* h264_;
  static fakes::RtspSource* h265_;
};

// Static members need a definition outside the class.
fakes::RtspSource* HealthCheck::h264_ = nullptr;
fakes::RtspSource* HealthCheck::h265_ = nullptr;

// Every case must end in 400 with a code and a message, before any camera is checked or any
// address is opened.
TEST_F(HealthCheck, RefusalsComeBeforeAnyCheck) {
  std::string manyIDs = "c0";
  // Builds "c0,c1,...,c32", which is 33 ids and one more than the limit of 32.
  for (int i = 1; i <= 32; ++i) manyIDs += ",c" + std::to_string(i);
  struct Case {
    std::string query;
    std::string wantCode;
    std::string wantMessage;
  };
  // The addresses ending in "/0" or "subtype=0" match a known main/sub pattern, so they reach the
  // scheme check. The "/live" ones match no pattern and are refused as an unsupported format
  // first, even with an http scheme.
  const Case cases[] = {
      {"ids=cam_1&id=cam_2", "ERROR", "ids cannot be mixed with id, rtsp, or webcam"},
      {"ids=cam_1&rtsp=" + kClosed + "/0", "ERROR", "ids cannot be mixed with id, rtsp, or webcam"},
      {"ids=cam_1&webcam=Desk", "ERROR", "ids cannot be mixed with id, rtsp, or webcam"},
      {"rtsp=" + kClosed + "/0&webcam=Desk", "ERROR", "only one of rtsp or webcam should be provided"},
      {"lang=en", "ERROR", "missing id, ids, rtsp, or webcam"},
      {"ids=" + manyIDs, "ERROR", "ids may name at most 32 cameras"},
      {"rtsp=" + kClosed + "/live", "RTSP_FORMAT_NOT_SUPPORTED",
       "định dạng URL không hỗ trợ, vui lòng liên hệ chúng tôi để được hỗ trợ"},
      // An address that no main/sub rule knows is unsupported whatever its scheme.
      {"rtsp=http://127.0.0.1:1/live", "RTSP_FORMAT_NOT_SUPPORTED",
       "định dạng URL không hỗ trợ, vui lòng liên hệ chúng tôi để được hỗ trợ"},
      // Only RTSP addresses reach FFmpeg.
      {"rtsp=/etc/passwd/0", "ERROR", "rtsp must be an rtsp:// or rtsps:// address"},
      {"rtsp=file:///etc/passwd?subtype=0", "ERROR", "rtsp must be an rtsp:// or rtsps:// address"},
      {"rtsp=http://127.0.0.1:1/0", "ERROR", "rtsp must be an rtsp:// or rtsps:// address"},
  };
  for (const auto& c : cases) {
    // The query is concatenated as is, so any "&" inside a value splits it like a real browser
    // request would.
    auto reply = get("/api/camera/health?" + c.query);
    EXPECT_EQ(reply.status, 400) << c.query;
    EXPECT_EQ(reply.code(), c.wantCode) << c.query;
    EXPECT_EQ(reply.message(), c.wantMessage) << c.query;
  }
}

// The sub address is derived from the main one by swapping subtype=0 for subtype=1. Only the main
// stream's codec decides compatibility.
TEST_F(HealthCheck, AnRTSPAddressIsJudgedByItsMainStream) {
  struct Case {
    std::string what;
    std::string url;
    bool wantOnline;
    bool wantCompatible;
    std::string wantCodec;
    std::string wantMessage;
  };
  // The three outcomes are compatible H.264, online but incompatible H.265 with the codec named in
  // the message, and offline.
  const Case cases[] = {
      {"H.264", pairURL(*h264_), true, true, "h264", "Camera is fully compatible."},
      {"H.265", pairURL(*h265_), true, false, "h265",
       "Mainstream is not H.264 (Current is h265). Gợi ý: Please go to the camera admin page to change Mainstream to "
       "H.264."},
      {"closed port", kClosed + "/cam/realmonitor?channel=1&subtype=0", false, false, "",
       "Camera is offline. Please check its power or network connection."},
  };
  for (const auto& c : cases) {
    // The address is sent unescaped: its own "&" splits it, and the route
    // puts it together again ("lang" stays the route's).
    auto reply = get("/api/camera/health?rtsp=" + c.url + "&lang=en");
    // The status is 200 even when the camera is offline; the verdict is carried in the body.
    ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    ASSERT_EQ(reply.data().size(), 1u);
    // One address yields exactly one result.
    const api::Json& result = reply.data()[0];
    // The id echoes the whole address, including its "&subtype=0", which shows that the route put
    // the split query back together.
    EXPECT_EQ(result["id"], c.url) << c.what;
    EXPECT_EQ(result["type"], "rtsp");
    EXPECT_EQ(result["isCompatible"], c.wantCompatible) << c.what;
    EXPECT_EQ(result["message"], c.wantMessage) << c.what;
    EXPECT_TRUE(result["activeModes"].is_null());
    EXPECT_EQ(result["main"]["isOnline"], c.wantOnline) << c.what;
    // value() with a default reads a missing codec (offline case) as an empty string.
    EXPECT_EQ(result["main"].value("videoCodec", ""), c.wantCodec) << c.what;
    EXPECT_EQ(result["main"]["rtsp"], c.url);
    // Builds the expected sub address by replacing the 9 characters of "subtype=0". For example,
    // "...channel=1&subtype=0" becomes "...channel=1&subtype=1". Every case contains that text, so
    // find() never returns npos here.
    std::string sub = c.url;
    sub.replace(sub.find("subtype=0"), 9, "subtype=1");
    EXPECT_EQ(result["sub"]["rtsp"], sub);
    // The fake mounts ignore the query, so the sub stream is online exactly when the main one is.
    EXPECT_EQ(result["sub"]["isOnline"], c.wantOnline) << c.what;
    if (c.wantOnline) {
      // The fake source's default picture is 640 wide.
      EXPECT_EQ(result["main"]["width"], 640);
      EXPECT_EQ(result["main"]["source"], "live");
    } else {
      EXPECT_EQ(result["main"]["error"], "Camera is offline or connection failed");
    }
  }
}

// An ad-hoc source serves only its main path, so a derived sub stream finds nothing to answer it.
TEST_F(HealthCheck, ASubStreamThatDoesNotAnswerKeepsTheCameraUsableButIsNamed) {
  fakes::RtspSource::Options options;
  options.audio = false;
  options.mainPath = "/stream1";  // its derived sub stream, "/stream2", is not served
  // Lives only for this test and is stopped when it goes out of scope.
  fakes::RtspSource deadSub(options);
  ASSERT_TRUE(deadSub.ok()) << deadSub.error();

  auto checked = get("/api/camera/health?rtsp=" + deadSub.url("/stream1") + "&lang=en");
  ASSERT_EQ(checked.status, 200) << checked.body;
  const api::Json& address = checked.data()[0];
  EXPECT_EQ(address["isCompatible"], true);
  EXPECT_EQ(address["message"], "The main stream works; the sub stream does not answer and will not be used.");
  EXPECT_EQ(address["main"]["isOnline"], true);
  EXPECT_EQ(address["sub"]["isOnline"], false);
  // The sub address is still reported, as derived from "/stream1", even though nothing answered
  // it.
  EXPECT_EQ(address["sub"]["rtsp"], deadSub.url("/stream2"));

  // A stored sub address "/gone" that the shared source does not serve.
  models::Camera deadStoredSub = MakeCamera("cam_1", h264_->url("/main"));
  deadStoredSub.substream = h264_->url("/gone");
  // Without a sub stream of its own nothing is proposed, so nothing is missing.
  models::Camera mainOnly = MakeCamera("cam_2", h264_->url("/sub"));
  seed({deadStoredSub, mainOnly});
  // Results come back in the order of the ids; lang=vi selects the Vietnamese messages.
  auto stored = get("/api/camera/health?ids=cam_1,cam_2&lang=vi");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.data()[0]["isCompatible"], true);
  EXPECT_EQ(stored.data()[0]["message"], "Luồng chính hoạt động; luồng phụ không phản hồi và sẽ không được dùng.");
  EXPECT_EQ(stored.data()[0]["sub"]["isOnline"], false);
  EXPECT_EQ(stored.data()[1]["isCompatible"], true);
  EXPECT_EQ(stored.data()[1]["message"], "Camera tương thích tốt.");
}

// An incoming address that matches a stored camera is a duplicate, unless the request names that
// camera with id.
TEST_F(HealthCheck, AStoredMainStreamIsADuplicateExceptForItsOwnCamera) {
  const std::string url = pairURL(*h264_);
  std::string sameStream = url;
  sameStream.replace(sameStream.find("127.0.0.1"), 9, "admin:pw@127.0.0.1");
  seed({MakeCamera("cam_1", sameStream)});

  // Without an id the route finds the stored twin and reports a duplicate without probing
  // anything.
  auto duplicate = get("/api/camera/health?rtsp=" + url + "&lang=en");
  ASSERT_EQ(duplicate.status, 200);
  const api::Json& result = duplicate.data()[0];
  EXPECT_EQ(result["isCompatible"], false);
  EXPECT_EQ(result["message"],
            "This camera already exists in the system (URL or Device already in use). Gợi ý: Please check your "
            "existing camera list.");
  EXPECT_EQ(api::EncodeJSON(result["main"]), kEmptyStatus);
  EXPECT_EQ(api::EncodeJSON(result["sub"]), kEmptyStatus);

  // Naming the camera being edited leaves its own stored address out of the comparison, so the
  // stream is checked normally.
  auto own = get("/api/camera/health?rtsp=" + url + "&id=cam_1&lang=en");
  EXPECT_EQ(own.data()[0]["isCompatible"], true) << own.body;
  EXPECT_EQ(own.data()[0]["main"]["isOnline"], true);
}

// Stored cameras are checked one by one, and each entry of the ids list gets a result in request
// order.
TEST_F(HealthCheck, StoredCamerasOneAfterTheOther) {
  models::Camera online = MakeCamera("cam_1", h264_->url("/main"));
  online.substream = h264_->url("/sub");
  models::Camera offline = MakeCamera("cam_2", kClosed + "/a");
  models::Camera twin = MakeCamera("cam_3", kClosed + "/b");
  models::Camera twin2 = MakeCamera("cam_4", "RTSP://127.0.0.1:1/B");  // the same stream, written otherwise
  models::Camera local = MakeCamera("cam_5", "/etc/passwd");  // stored before addresses were checked
  models::Camera desk = MakeCamera("cam_6", "video=Desk", "webcam");
  models::Camera shelf = MakeCamera("cam_7", "video=Shelf", "webcam");
  models::Camera shelfTwin = MakeCamera("cam_8", "video=Shelf", "webcam");
  // cam_4 is never asked for, but being stored is enough to make cam_3 a duplicate.
  seed({online, offline, twin, twin2, local, desk, shelf, shelfTwin});

  // The list has eight entries, including an empty one and cam_1 twice. The count of eight results
  // shows that neither is dropped or merged.
  auto reply = get("/api/camera/health?ids=cam_1,,cam_2,cam_3,cam_5,cam_6,cam_1,cam_7&lang=en");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const api::Json& results = reply.data();
  ASSERT_EQ(results.size(), 8u);

  EXPECT_EQ(results[0]["id"], "cam_1");
  EXPECT_EQ(results[0]["isCompatible"], true);
  EXPECT_EQ(results[0]["message"], "Camera is fully compatible.");
  EXPECT_EQ(results[0]["main"]["width"], 640);
  // The h264 source's "/sub" mount is 320 wide, read from the stored sub address.
  EXPECT_EQ(results[0]["sub"]["width"], 320);
  EXPECT_TRUE(results[0]["activeModes"].is_null());
  // The repeated id is checked again and gets the same verdict.
  EXPECT_EQ(results[6]["id"], "cam_1");
  EXPECT_EQ(results[6]["isCompatible"], true);

  // The empty entry gives a result with an empty id and type and no message or main. Its error
  // sits under "sub".
  EXPECT_EQ(api::EncodeJSON(results[1]),
            R"({"id":"","type":"","isCompatible":false,"activeModes":null,"sub":{"isOnline":false,)"
            R"("isBusy":false,"thumbnailUrl":"","thumbnailTime":"0001-01-01T00:00:00Z","source":"",)"
            R"("error":"camera not found in config"}})");

  EXPECT_EQ(results[2]["isCompatible"], false);
  EXPECT_EQ(results[2]["message"], "Camera is offline. Please check its power or network connection.");
  // cam_3 and cam_4 differ only in letter case, and that still counts as the same stream.
  EXPECT_EQ(results[3]["message"],
            "This camera already exists in the system (URL or Device already in use). Gợi ý: Please check your "
            "existing camera list.");

  // The old stored path is never opened; the refusal is reported under main with the stored text
  // kept.
  EXPECT_EQ(results[4]["isCompatible"], false);
  EXPECT_EQ(results[4]["main"]["error"], "stream address is not an rtsp:// or rtsps:// address");
  EXPECT_EQ(results[4]["main"]["rtsp"], "/etc/passwd");

  // A webcam stays usable whatever its stream says; it has no sub stream.
  EXPECT_EQ(results[5]["type"], "webcam");
  // Compatible despite having no message and no sub.
  EXPECT_EQ(results[5]["isCompatible"], true);
  EXPECT_FALSE(results[5].contains("message"));
  EXPECT_FALSE(results[5].contains("sub"));
  EXPECT_TRUE(results[5].contains("main"));
  // ... unless another stored camera has the same device.
  EXPECT_EQ(results[7]["isCompatible"], false);
  EXPECT_EQ(results[7]["message"],
            "This camera already exists in the system (URL or Device already in use). Gợi ý: Please check your "
            "existing camera list.");
}

// A webcam device is judged only on whether another stored camera holds it; its stream state does
// not matter.
TEST_F(HealthCheck, AWebcamDeviceIsUsableUnlessAnotherCameraHasIt) {
  seed({MakeCamera("cam_1", "video=Desk", "webcam")});
  // A taken device gets no main status, so nothing was opened.
  auto taken = get("/api/camera/health?webcam=Desk&lang=en");
  ASSERT_EQ(taken.status, 200);
  EXPECT_EQ(taken.data()[0]["isCompatible"], false);
  EXPECT_FALSE(taken.data()[0].contains("main"));

  // The camera being edited is left out; an offline device is still usable.
  auto own = get("/api/camera/health?webcam=Desk&id=cam_1&lang=en");
  const api::Json& result = own.data()[0];
  // The id is the device name as sent ("Desk"), although the stored value carries the "video="
  // prefix, and the two still match.
  EXPECT_EQ(result["id"], "Desk");
  EXPECT_EQ(result["type"], "webcam");
  EXPECT_EQ(result["isCompatible"], true);
  EXPECT_EQ(result["message"], "Camera is fully compatible.");
  // Offline, yet compatible.
  EXPECT_EQ(result["main"]["isOnline"], false);
  EXPECT_FALSE(result.contains("sub"));
}

// Precedence is the lang parameter first, then the settings' language, then the browser's
// Accept-Language header.
TEST_F(HealthCheck, MessagesFollowLangThenTheSettingsThenTheBrowser) {
  seed({MakeCamera("cam_1", kClosed + "/a")});
  const std::string viOffline = "Camera đang ngoại tuyến. Vui lòng kiểm tra lại nguồn điện hoặc kết nối mạng.";
  const std::string enOffline = "Camera is offline. Please check its power or network connection.";
  // With the fixture's settings language in place, the browser's en-US request is ignored and the
  // message stays Vietnamese.
  EXPECT_EQ(get("/api/camera/health?id=cam_1", {"Accept-Language: en-US"}).data()[0]["message"], viOffline);
  // lang=en overrides the settings.
  EXPECT_EQ(get("/api/camera/health?id=cam_1&lang=en").data()[0]["message"], enOffline);
  // Once the settings language is cleared, the Accept-Language header decides.
  store::Update([&](store::Config& config) {
    config.Settings.language = "";
  });
  EXPECT_EQ(get("/api/camera/health?id=cam_1", {"Accept-Language: en-US,en;q=0.9"}).data()[0]["message"], enOffline);
}

}  // namespace
