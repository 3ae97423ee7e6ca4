/*
 * Checks how camera, station (Location) and settings records are encoded to JSON and read back
 * through api::EncodeJSON, DecodeStrict and DecodeLenient. fullCamera builds a camera with every
 * optional field set, and an empty camera is encoded next to it, so the pair shows both the key
 * order and which keys are left out when empty. Expected texts write ZERO for each unset time, and
 * withZeroTimes expands it before comparing. Other tests cover lenient loading of stored settings,
 * which keeps built-in values wherever the input cannot be read, and ClearReplyOnlyFields, which
 * removes reply-only data while keeping stored fields.
 */
#include <string>

#include <gtest/gtest.h>

#include "api/json.h"
#include "models/app_settings.h"
#include "models/camera.h"
#include "models/location.h"

namespace {

// Unset time fields are not omitted; the encoder writes them as this year-one UTC instant, which
// is what every expected "createdAt" and "updatedAt" holds.
constexpr const char* kZero = "0001-01-01T00:00:00Z";

// Swaps each ZERO marker for kZero, so the expected texts stay short and readable; for example
// "createdAt":"ZERO" becomes "createdAt":"0001-01-01T00:00:00Z".
std::string withZeroTimes(std::string text) {
  // Each search restarts at the beginning of the text, and the loop still ends because kZero
  // itself contains no ZERO for a later pass to find.
  for (size_t at = text.find("ZERO"); at != std::string::npos; at = text.find("ZERO")) text.replace(at, 4, kZero);
  return text;
}

// Sets every field that the empty-camera case omits, so the full case shows each key in its field
// position. substream and audio are left unset on purpose: they appear in both expected texts, so
// they are written even when empty.
models::Camera fullCamera() {
  models::Camera c;
  c.id = "cam_1";
  c.name = "Bàn 1";
  c.type = "webcam";
  c.mainstream = "video=USB Cam";
  c.thumbnailUrl = "/thumb";
  c.webrtcUrl = "/live";
  c.webrtcMainUrl = "/live-main";
  c.rois = {models::ROI{"r1", "zone", "rect", {{0.1, 0.2}, {1, 0.5}}}};
  c.inUse = true;
  c.usedInLocations = {"loc_1"};
  c.gopSeconds = 2.5;
  c.qrWidth = 640;
  c.scanMode = "qr";
  // The positional values map in order onto format, width, height, minFps, maxFps, fps and
  // isDefault in the expected JSON.
  c.capabilities = {models::CameraCapability{"mjpeg", 1280, 720, 5, 30, 30, true}};
  // Copies the single capability, so the expected text repeats the same object as a plain value
  // after the array.
  c.selectedCapability = c.capabilities[0];
  c.targetFps = 15;
  c.mac = "aa-bb";
  c.serialNumber = "SN1";
  c.customInputArgs = "-rtbufsize 100M";
  c.customOutputArgs = "-g 30";
  return c;
}

TEST(RecordsJSONTest, KeysOrderOmissionsAndDefaults) {
  models::Location station;
  station.id = "loc_1";
  station.cameraIds = {"cam_1", "cam_2"};
  station.qrcodeRoiId = "r1";
  station.fePipWidth = 1;
  // The fifth preview string is empty, and its key is missing between "webrtc" and "thumbnailUrl"
  // in the expected output, so empty preview strings are omitted.
  station.previews = {models::CameraPreview{"cam_1", "rtsp", "qr", "/w", "", "/t", true}};
  station.runtimeActiveModes = {{"cam_1", {"record", "view"}}};

  // The suggested* fields do not appear in the built-in settings case, so this record is checked
  // by substring after the table.
  models::AppSettings suggested;
  suggested.suggestedFFmpegBinary = "ffmpeg";
  suggested.suggestedH264Encoder = "h264_nvenc";
  suggested.suggestedHWAccel = "cuda";
  suggested.itemMatchFields = {"sku"};
  // The value is above 2^32, so the substring check shows that it is written out in full.
  suggested.organizationId = 4102444800123;

  // Each case's encoded text is produced when the table is built, so a failure is reported against
  // the case name, not the point where the encoding ran.
  struct Case {
    const char* name;
    std::string encoded;
    std::string expected;
  };
  // In the empty station, cameraIds is written as null rather than omitted, while qrcodeRoiId,
  // previews and runtimeActiveModes are left out. Settings have no time fields, so their expected
  // text needs no withZeroTimes. Default-built settings turn on only getOrderInfo and
  // deleteFileAfterUpload.
  const Case cases[] = {
      {"empty camera leaves out every omit-when-empty key, writes zero times",
       api::EncodeJSON(models::Camera{}),
       withZeroTimes(R"({"id":"","name":"","type":"","mainstream":"","substream":"","audio":false,)"
                     R"("createdAt":"ZERO","updatedAt":"ZERO","inUse":false,"qrWidth":0,"scanMode":"",)"
                     R"("targetFps":0,"mac":"","serialNumber":"","customInputArgs":"","customOutputArgs":""})")},
      {"full camera writes every key in field order",
       api::EncodeJSON(fullCamera()),
       withZeroTimes(
           R"({"id":"cam_1","name":"Bàn 1","type":"webcam","mainstream":"video=USB Cam","substream":"",)"
           R"("audio":false,"thumbnailUrl":"/thumb","webrtcUrl":"/live","webrtcMainUrl":"/live-main",)"
           R"("rois":[{"id":"r1","name":"zone","type":"rect","points":[{"x":0.1,"y":0.2},{"x":1,"y":0.5}]}],)"
           R"("createdAt":"ZERO","updatedAt":"ZERO","inUse":true,"usedInLocations":["loc_1"],"gopSeconds":2.5,)"
           R"("qrWidth":640,"scanMode":"qr","capabilities":[{"format":"mjpeg","width":1280,"height":720,)"
           R"("minFps":5,"maxFps":30,"fps":30,"isDefault":true}],"selectedCapability":{"format":"mjpeg",)"
           R"("width":1280,"height":720,"minFps":5,"maxFps":30,"fps":30,"isDefault":true},"targetFps":15,)"
           R"("mac":"aa-bb","serialNumber":"SN1","customInputArgs":"-rtbufsize 100M","customOutputArgs":"-g 30"})")},
      {"empty station writes a null camera list and no reply-only keys",
       api::EncodeJSON(models::Location{}),
       withZeroTimes(R"({"id":"","name":"","isActive":false,"cameraIds":null,"primaryCameraId":"",)"
                     R"("barcodeDeviceId":"","startSound":"","endSound":"","audioDevice":"","audioSourceId":"",)"
                     R"("employee":"","videoType":"","qrcodeCameraId":"","isHidden":false,"feAutoStart":false,)"
                     R"("fePipX":0,"fePipY":0,"fePipWidth":0,"sortOrder":0,"createdAt":"ZERO"})")},
      {"station with region, previews and modes",
       api::EncodeJSON(station),
       withZeroTimes(R"({"id":"loc_1","name":"","isActive":false,"cameraIds":["cam_1","cam_2"],)"
                     R"("primaryCameraId":"","barcodeDeviceId":"","startSound":"","endSound":"","audioDevice":"",)"
                     R"("audioSourceId":"","employee":"","videoType":"","qrcodeCameraId":"","qrcodeRoiId":"r1",)"
                     R"("isHidden":false,"feAutoStart":false,"fePipX":0,"fePipY":0,"fePipWidth":1,"sortOrder":0,)"
                     R"("previews":[{"cameraId":"cam_1","type":"rtsp","scanMode":"qr","webrtc":"/w",)"
                     R"("thumbnailUrl":"/t","isPrimary":true}],"runtimeActiveModes":{"cam_1":["record","view"]},)"
                     R"("createdAt":"ZERO"})")},
      {"built-in settings: the two switches that default to on",
       api::EncodeJSON(models::AppSettings{}),
       R"({"webcamEngine":"","maxEventDuration":0,"maxCameraUptime":0,"currentTab":"","devicesListTab":"",)"
       R"("deviceModeView":"","maxColSpanView":0,"saveMode":"","getOrderInfo":true,"autoMarkOrderPacked":false,)"
       R"("enableItemChecking":false,"itemMatchFields":null,"itemCheckErrorSound":"","itemCheckSuccessSound":"",)"
       R"("alreadyPackagedSound":"","cancelledOrderSound":"","rerecordOrderSound":"","version":"",)"
       R"("deleteFileAfterUpload":true,"verticalSplitter":0,"horizontalSplitter":0,"preRecord":0,"postRecord":0,)"
       R"("stopPostRecord":0,"organizationId":0,"localVideoRetentionDays":0,"rawVideoRetentionHours":0,)"
       R"("defaultQRROI":"","isManualHW":false,"ffmpegBinary":"","h264Encoder":"","hwAccel":"","language":"",)"
       R"("saveQRDebugImage":false})"},
  };
  for (const Case& c : cases) {
    // Labels every failure inside the loop with the case name, because all cases share the single
    // EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, c.expected);
  }

  std::string withSuggestions = api::EncodeJSON(suggested);
  EXPECT_NE(withSuggestions.find(R"("itemMatchFields":["sku"])"), std::string::npos);
  EXPECT_NE(withSuggestions.find(R"("organizationId":4102444800123)"), std::string::npos);
  // Matching one contiguous run checks the position too: the three suggested keys must sit between
  // "hwAccel" and "language". On failure the whole encoded text is printed.
  EXPECT_NE(withSuggestions.find(R"("hwAccel":"","suggestedFFmpegBinary":"ffmpeg","suggestedH264Encoder":)"
                                 R"("h264_nvenc","suggestedHWAccel":"cuda","language":"")"),
            std::string::npos)
      << withSuggestions;
}

// Compares the re-encoded text instead of individual fields, so any field that DecodeStrict drops,
// or any change in order, shows up as a text difference.
TEST(RecordsJSONTest, CameraSurvivesRoundTrip) {
  models::Camera decoded;
  ASSERT_TRUE(api::DecodeStrict(api::EncodeJSON(fullCamera()), decoded));
  EXPECT_EQ(api::EncodeJSON(decoded), api::EncodeJSON(fullCamera()));

  models::Camera withoutMode;
  // Strict decoding accepts an object that has only these two keys. An explicit null for the
  // optional leaves it empty instead of failing.
  ASSERT_TRUE(api::DecodeStrict(R"({"id":"cam_2","selectedCapability":null})", withoutMode));
  EXPECT_FALSE(withoutMode.selectedCapability.has_value());
  // An empty optional encodes as the bare literal null.
  EXPECT_EQ(api::EncodeJSON(withoutMode.selectedCapability), "null");
}

// Each case starts from a default-built AppSettings, so every value that the input does not supply
// must stay at its built-in value. getOrderInfo and deleteFileAfterUpload default to true. An
// unknown key, a null, or a value of the wrong type (the string "long" for maxEventDuration)
// leaves that field alone, while the other keys in the same object still load.
TEST(StoredSettingsTest, LenientLoadKeepsBuiltInValues) {
  struct Case {
    const char* name;
    const char* stored;
    bool getOrderInfo;
    bool deleteFileAfterUpload;
    int maxEventDuration;
    const char* language;
  };
  const Case cases[] = {
      {"switches absent stay on", R"({"language":"en"})", true, true, 0, "en"},
      {"switches stored off read off", R"({"getOrderInfo":false,"deleteFileAfterUpload":false})", false, false, 0, ""},
      {"unknown key ignored", R"({"retiredSetting":1,"maxEventDuration":45})", true, true, 45, ""},
      {"wrongly typed field keeps its built-in value, the others load",
       R"({"maxEventDuration":"long","getOrderInfo":false,"language":"en","itemMatchFields":["sku"]})", false, true,
       0, "en"},
      {"null leaves the built-in value", R"({"getOrderInfo":null,"language":"vi"})", true, true, 0, "vi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::AppSettings settings;
    (void)api::DecodeLenient(c.stored, settings);  // the settings load keeps whatever could be read
    EXPECT_EQ(settings.getOrderInfo, c.getOrderInfo);
    EXPECT_EQ(settings.deleteFileAfterUpload, c.deleteFileAfterUpload);
    EXPECT_EQ(settings.maxEventDuration, c.maxEventDuration);
    EXPECT_EQ(settings.language, c.language);
  }
}

// After clearing, the four reply-only keys vanish from the JSON because they are omitted when
// empty. inUse goes back to false but is still written, and the stored ROI list is kept.
TEST(ReplyOnlyFieldsTest, AreClearedBeforeKeeping) {
  models::Camera camera = fullCamera();
  models::ClearReplyOnlyFields(camera);
  std::string json = api::EncodeJSON(camera);
  for (const char* key : {"thumbnailUrl", "webrtcUrl", "webrtcMainUrl", "usedInLocations"}) {
    EXPECT_EQ(json.find(key), std::string::npos) << key;
  }
  EXPECT_NE(json.find(R"("inUse":false)"), std::string::npos);
  EXPECT_EQ(camera.rois.size(), 1u) << "stored fields stay";

  models::Location station;
  models::CameraPreview preview;
  preview.cameraId = "cam_1";
  station.previews = {preview};
  station.runtimeActiveModes = {{"cam_1", {"record"}}};
  station.cameraIds = {"cam_1"};
  // For a station, previews and runtime modes are emptied while cameraIds, a stored field, is
  // kept.
  models::ClearReplyOnlyFields(station);
  EXPECT_TRUE(station.previews.empty());
  EXPECT_TRUE(station.runtimeActiveModes.empty());
  EXPECT_EQ(station.cameraIds.size(), 1u);
}

}  // namespace
