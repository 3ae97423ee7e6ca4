#include <string>

#include <gtest/gtest.h>

#include "api/api.h"
#include "camera/route_table.h"
#include "camera_world.h"

namespace {

using cameratest::CameraRoutesTest;

class RouteTable : public CameraRoutesTest {
 protected:
  RouteTable() {
    // A refusal route of the test's own: the code and the camera id from the
    // query, the language rules of the real reply.
    api::HandleFunc("test/refuse", [](net::ResponseWriter& w, net::Request& r) {
      camera::ResponseJSONError(w, r, r.query("code"), {{"camID", r.query("cam")}});
    });
  }
};

TEST_F(RouteTable, TranslatedRefusalsAnswer400InTheLanguageOfTheQueryOnly) {
  const std::string viLocation =
      "Không tìm thấy vị trí yêu cầu. Gợi ý: Vui lòng kiểm tra lại ID của vị trí hoặc tạo mới nếu cần.";
  struct Case {
    std::string query;
    std::string header;
    std::string defaultLanguage;
    std::string wantCode;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"code=CAMERA_NOT_FOUND&cam=cam_7&lang=en", "", "vi", "CAMERA_NOT_FOUND",
       "Camera cam_7 does not exist in the system. Gợi ý: Please check the camera list or add a new one."},
      // No lang: the default language, whatever Accept-Language says.
      {"code=LOCATION_NOT_FOUND", "Accept-Language: en-US", "vi", "LOCATION_NOT_FOUND", viLocation},
      {"code=LOCATION_NOT_FOUND&lang=", "", "vi", "LOCATION_NOT_FOUND", viLocation},
      {"code=LOCATION_NOT_FOUND", "", "en", "LOCATION_NOT_FOUND",
       "Request location not found. Gợi ý: Please check the location ID or create a new one if needed."},
      // An unknown language falls back to the default one.
      {"code=LOCATION_NOT_FOUND&lang=fr", "", "vi", "LOCATION_NOT_FOUND", viLocation},
      // A code without a suggestion has no separator; an unknown code is its own message.
      {"code=QR_RES_480P&lang=en", "", "vi", "QR_RES_480P", "480p - Fastest, best for large and clear QR codes"},
      {"code=NO_SUCH_CODE", "", "vi", "NO_SUCH_CODE", "NO_SUCH_CODE"},
      // A placeholder without its parameter stays.
      {"code=CAMERA_NOT_FOUND&lang=en", "", "vi", "CAMERA_NOT_FOUND",
       "Camera  does not exist in the system. Gợi ý: Please check the camera list or add a new one."},
  };
  for (const auto& c : cases) {
    i18n::SetDefaultLanguage(c.defaultLanguage);
    auto reply = get("/test/refuse?" + c.query, c.header.empty() ? std::vector<std::string>{}
                                                                   : std::vector<std::string>{c.header});
    EXPECT_EQ(reply.status, 400) << c.query;
    EXPECT_EQ(reply.code(), c.wantCode) << c.query;
    EXPECT_EQ(reply.message(), c.wantMessage) << c.query;
    EXPECT_TRUE(reply.data().is_null()) << c.query;
  }
}

TEST_F(RouteTable, RoutesThatServeOneMethodAnswer405InTheirOwnWords) {
  struct Case {
    std::string method;
    std::string path;
    std::string wantCode;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"GET", "/api/camera/bulk-save", "ERROR", "Only POST method is supported"},
      {"PUT", "/api/camera/bulk-save", "ERROR", "Only POST method is supported"},
      {"POST", "/api/location/order", "ERROR", "only PUT method is supported"},
      {"GET", "/api/camera/start", "ERROR", "Only POST method is supported"},
      {"PUT", "/api/camera/stop", "ERROR", "Only POST method is supported"},
      {"GET", "/api/record/start", "ERROR", "Only POST method is supported"},
      {"GET", "/api/location/active", "ERROR", "Only POST method is supported"},
      {"GET", "/api/location/inactive", "ERROR", "Only POST method is supported"},
      {"GET", "/api/system/gpu/probe", "METHOD_NOT_ALLOWED", "use POST"},
      {"DELETE", "/api/system/gpu/probe", "METHOD_NOT_ALLOWED", "use POST"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.path);
    EXPECT_EQ(reply.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, R"({"code":")" + c.wantCode + R"(","data":null,"message":")" + c.wantMessage + "\"}\n");
  }
  // Routes of any method answer whatever the method.
  for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
    EXPECT_EQ(call(method, "/api/camera/list").status, 200) << method;
    EXPECT_EQ(call(method, "/api/location/list").status, 200) << method;
    EXPECT_EQ(call(method, "/api/camera/list-active").status, 200) << method;
  }
}

}  // namespace
