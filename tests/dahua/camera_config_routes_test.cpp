#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/json.h"
#include "dahua/camera_config.h"
#include "db/db.h"
#include "db/settings.h"
#include "fakes/dahua_camera.h"
#include "models/camera.h"
#include "net/url.h"
#include "support/http_client.h"
#include "support/router_server.h"
#include "support/temp_dir.h"

namespace {

using fakes::FakeDahuaCamera;
using testsupport::ScopedEnv;

const std::string kSetupPrefix = "/cgi-bin/configManager.cgi?action=setConfig";

// The Dahua routes over real HTTP against a camera stand-in with digest
// authentication, with the settings in a real database.
class CameraConfigRoutesTest : public testing::Test {
 protected:
  CameraConfigRoutesTest() : noPassword_("KIVANDOR_DAHUA_PASSWORD", "") {
    EXPECT_TRUE(db::InitAt(temp_.path() / "data"));
    dahua::seedDefaultPasswordSetting();
    api::HandleFunc("api/dahua/scan", dahua::scanDahuaHandler);
    api::HandleFunc("api/dahua/setup", dahua::dahuaSetupHandler);
    api::HandleFunc("api/dahua/alarm", dahua::dahuaAlarmHandler);
    api::HandleFunc("api/dahua/get-config", dahua::dahuaGetConfigHandler);
  }
  ~CameraConfigRoutesTest() override { db::Close(); }

  testsupport::HttpResponse call(const std::string& route, const std::string& query,
                                 const std::string& method = "GET") {
    return testsupport::Request(server_.port(), method, "/api/dahua/" + route + "?" + query);
  }
  static api::Json json(const testsupport::HttpResponse& reply) { return api::ParseJSON(reply.body).value(); }
  std::string ip() const { return "ip=" + net::QueryEscape(camera_.httpHost()); }

  testsupport::TempDir temp_;
  ScopedEnv noPassword_;
  FakeDahuaCamera camera_{FakeDahuaCamera::Options{}};
  testsupport::RouterServer server_;
};

TEST_F(CameraConfigRoutesTest, SetupTunesTheMainStreamAndSwitchesTheOverlaysOnlyForExactlyTrue) {
  struct Case {
    std::string osd;
    std::string overlay;
  };
  for (const Case& c : std::vector<Case>{{"osd=true", "true"}, {"osd=TRUE", "false"}, {"", "false"}}) {
    SCOPED_TRACE(c.osd);
    const auto reply = call("setup", ip() + "&" + c.osd);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"code":"SUCCESS","data":{"message":"Dahua camera optimized: Watermark=)" + c.overlay +
                              R"(, Codec=H.264, Bitrate=4096"},"message":null})"
                              "\n");
    // The camera receives the setting names as it spells them, brackets and all.
    EXPECT_EQ(camera_.configCalls().back(),
              kSetupPrefix + "&VideoWidget[0].TimeTitle.EncodeBlend=" + c.overlay +
                  "&VideoWidget[0].ChannelTitle.EncodeBlend=" + c.overlay +
                  "&Encode[0].MainFormat[0].Video.Compression=H.264&Encode[0].MainFormat[0].Video.BitRate=4096"
                  "&Encode[0].MainFormat[0].Video.FPS=25&Encode[0].MainFormat[0].Video.SmartCodec=false");
  }
}

TEST_F(CameraConfigRoutesTest, AlarmSwitchesTheSirenOnOnlyForExactlyOn) {
  struct Case {
    std::string mode;
    std::string enable;
  };
  for (const Case& c : std::vector<Case>{{"on", "true"}, {"ON", "false"}, {"off", "false"}}) {
    SCOPED_TRACE(c.mode);
    const auto reply = call("alarm", ip() + "&mode=" + c.mode);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json(reply)["data"]["message"], "Dahua alarm " + c.mode);
    EXPECT_EQ(camera_.configCalls().back(), kSetupPrefix + "&Siren[0].Enable=" + c.enable);
  }
}

TEST_F(CameraConfigRoutesTest, GetConfigAnswersTheCamerasTextAndItsRefusalsAsErrors) {
  auto reply = call("get-config", ip());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain");
  EXPECT_EQ(reply.body, "table.Siren[0].Enable=false\r\n");
  EXPECT_EQ(camera_.configCalls().back(), "/cgi-bin/configManager.cgi?action=getConfig&name=Siren");

  reply = call("get-config", ip() + "&name=" + net::QueryEscape("Video Widget&x=1"));
  EXPECT_EQ(camera_.configCalls().back(), "/cgi-bin/configManager.cgi?action=getConfig&name=Video+Widget%26x%3D1");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(json(reply)["message"], "camera response: Error\r\nBad Request!\r\n");

  camera_.ScriptConfigReply(200, "Error\r\nNo Authority!\r\n");
  reply = call("get-config", ip() + "&name=Encode");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(json(reply)["code"], "ERROR");
}

TEST_F(CameraConfigRoutesTest, OnlyALineThatIsExactlyOkCountsAsDone) {
  struct Case {
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"OK\r\n", 200}, {"  OK  ", 200}, {"NOT OK\r\n", 502}, {"Error\r\nTOKEN invalid\r\n", 502}, {"", 502}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    camera_.ScriptConfigReply(200, c.body);
    const auto reply = call("alarm", ip() + "&mode=on");
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 502) {
      EXPECT_EQ(json(reply)["message"], "camera response: " + c.body);
    }
  }
  // An acknowledgement under an error status is no success either.
  camera_.ScriptConfigReply(500, "OK\r\n");
  EXPECT_EQ(call("setup", ip()).status, 502);
}

TEST_F(CameraConfigRoutesTest, PasswordComesFromTheRequestTheEnvironmentOrTheStoredSetting) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> setting;
    std::string queryPass;
    std::string cameraPassword;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"factory password seeded as the setting", std::nullopt, std::nullopt, "", "kqzvmtr7", true},
      {"stored setting", std::nullopt, "s3cret", "", "s3cret", true},
      {"environment wins over the setting", " envpass ", "s3cret", "", "envpass", true},
      {"blank environment is ignored", "   ", "s3cret", "", "s3cret", true},
      {"request's own password", "envpass", std::nullopt, "p@ss:word", "p@ss:word", true},
      {"wrong password", std::nullopt, std::nullopt, "nope", "kqzvmtr7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDahuaCamera::Options options;
    options.address = "127.0.0.3";
    options.password = c.cameraPassword;
    FakeDahuaCamera camera(options);
    std::optional<ScopedEnv> env;
    if (c.env) env.emplace("KIVANDOR_DAHUA_PASSWORD", *c.env);
    ASSERT_TRUE(db::SetSetting(dahua::kDefaultPasswordSetting, c.setting.value_or("kqzvmtr7")));
    std::string query = "ip=" + camera.httpHost() + "&mode=on";
    if (!c.queryPass.empty()) query += "&user=admin&pass=" + net::QueryEscape(c.queryPass);

    const auto reply = call("alarm", query);
    EXPECT_EQ(reply.status, c.accepted ? 200 : 502) << reply.body;
    EXPECT_EQ(camera.configCalls().size(), c.accepted ? 1u : 0u);
    if (!c.accepted) {
      EXPECT_EQ(json(reply)["message"], "camera response: Unauthorized\r\n");
      EXPECT_GE(camera.refusedLogins(), 1);
    }
  }
}

TEST_F(CameraConfigRoutesTest, CameraAddressesOtherThanAHostAndPortAreRefusedBeforeAnyCall) {
  EXPECT_EQ(json(call("setup", "")).value("message", ""), "missing ip param");
  EXPECT_EQ(call("setup", "ip=").status, 400);
  for (const std::string bad : {"10.0.0.5/x?y", "127.0.0.2 -k", "127.0.0.2:99999", "127.0.0.2:", "cam:abc", "[::1]",
                                "user@127.0.0.2", "127.0.0.2#x", "http://127.0.0.2"}) {
    SCOPED_TRACE(bad);
    for (const char* route : {"setup", "alarm", "get-config"}) {
      const auto reply = call(route, "ip=" + net::QueryEscape(bad));
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(json(reply)["code"], "ERROR");
    }
  }
  EXPECT_TRUE(camera_.configCalls().empty());
  EXPECT_TRUE(dahua::validCameraHost("cam-7.local:8080"));
  EXPECT_TRUE(dahua::validCameraHost("192.168.1.108"));
}

TEST_F(CameraConfigRoutesTest, UnreachableCameraIsAServerErrorWithTheCause) {
  struct Case {
    std::string route;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{"setup", "failed to send setup command: "},
                                         {"alarm", "failed to send alarm command: "},
                                         {"get-config", "failed to send request: "}}) {
    const auto reply = call(c.route, "ip=127.0.0.3:1");
    EXPECT_EQ(reply.status, 500);
    const std::string message = json(reply)["message"];
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    EXPECT_NE(message.find("connection refused"), std::string::npos) << message;
  }
}

TEST_F(CameraConfigRoutesTest, OptionsRequestsAreAnsweredEmptyWithoutCallingTheCamera) {
  for (const char* route : {"setup", "alarm", "get-config", "scan"}) {
    const auto reply = call(route, ip(), "OPTIONS");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_TRUE(camera_.configCalls().empty());
  EXPECT_EQ(camera_.searchesReceived(), 0);
}

TEST_F(CameraConfigRoutesTest, ScanListsTheDevicesAndMarksThoseAlreadyConfigured) {
  FakeDahuaCamera::Options second = camera_.Beside("127.0.0.3");
  second.serial = "9Z0OTHER";
  second.mac = "38:af:29:0:0:1";
  FakeDahuaCamera other(second);
  const auto scan = camera_.PointScanHere("127.0.0.2,127.0.0.3");
  models::Camera configured;
  configured.id = "cam_1";
  configured.type = "rtsp";
  configured.serialNumber = "7k0abcd1234 ";
  ASSERT_TRUE(db::SaveCamera(configured));

  const auto reply = call("scan", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"code":"SUCCESS","data":[)"
            R"({"ip":"127.0.0.2","mac":"a0-bd-1d-12-34-56","serialNumber":"7K0ABCD1234","service":"Dahua-U",)"
            R"("mainstream":"","substream":"","exists":true},)"
            R"({"ip":"127.0.0.3","mac":"38-af-29-00-00-01","serialNumber":"9Z0OTHER","service":"Dahua-U",)"
            R"("mainstream":"","substream":"","exists":false}],"message":null})"
            "\n");
}

}  // namespace
