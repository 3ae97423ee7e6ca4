// The packing staff, sales-platform, marketplace, order-source and comment
// routes over the real router, passing requests to the cloud stand-in with
// this device signed in.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "camera/staff_routes.h"
#include "fakes/cloud_answers.h"
#include "fakes/cloud_api.h"
#include "station_world.h"

namespace {

using namespace std::chrono_literals;
using cameratest::Reply;
using fakes::CloudAnswer;

// Base classes are built in the order they are declared, so CloudFirst is set up before
// CameraRoutesTest.
class StaffRoutes : public cameratest::CloudFirst, public cameratest::CameraRoutesTest {
 protected:
  // Puts the default (empty) timeouts back so that the shortened ones set by a test do not carry
  // over into later tests.
  ~StaffRoutes() override { camera::SetCloudRouteTimeouts({}); }

  fakes::FakeCloud& cloud() { return cloudWorld.cloud(); }

  // One request of the table: the route's answer and how many requests the
  // cloud endpoint behind it received meanwhile.
  struct Case {
    std::string method{};
    std::string target{};
    std::string body{};
    std::string cloudPath{};
    // The answer is scripted before the call, so it only affects this row's request.
    std::optional<CloudAnswer> answer{};  // scripted on cloudPath, else the stand-in answers itself
    fakes::CloudAnswerOptions answerOptions{};
    int status = 200;
    std::string code = "SUCCESS";
    std::optional<std::string> message{};  // none: null
    std::string data{};                    // the data as JSON text; empty: not compared here
    // Rows that the route rejects locally (bad body, wrong method, missing field) set this to 0.
    size_t cloudCalls = 1;
  };

  // For each row: script the answer if there is one, count the cloud requests already on
  // cloudPath, make the call, and compare status, code, message and data. The count is taken as a
  // difference because earlier rows hit the same paths.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Labels every failed expectation with the row's method, target and body.
      SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
      if (c.answer) fakes::ScriptAnswer(cloud(), c.cloudPath, *c.answer, c.answerOptions);
      const size_t before = cloud().Requests(c.cloudPath).size();
      const Reply reply = call(c.method, c.target, c.body);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.code(), c.code);
      // When a row gives no message, the reply must carry a JSON null and not an empty string.
      if (c.message) {
        EXPECT_EQ(reply.json["message"], *c.message);
      } else {
        EXPECT_TRUE(reply.json["message"].is_null()) << reply.body;
      }
      // The data is compared as compact dump text, so the expected text must match the key order
      // and formatting that dump writes.
      if (!c.data.empty()) {
        EXPECT_EQ(reply.data().dump(), c.data);
      }
      // Every reply that is not a 200 must carry null data, whatever the row says about data.
      if (c.status != 200) {
        EXPECT_TRUE(reply.data().is_null()) << reply.body;
      }
      EXPECT_EQ(cloud().Requests(c.cloudPath).size() - before, c.cloudCalls);
    }
  }

  std::string nonJSONError(const std::string& method, const std::string& path) {
    return "Kivandor Cloud returned non-JSON response: " + method + " " + cloud().apiURL() + path +
           " returned HTTP 200 \"text/html; charset=utf-8\", body \"<html><body>Maintenance</body></html>\": "
           "invalid character '<' looking for beginning of value";
  }
};

// Every staff failure, whether local validation or a cloud refusal, timeout or malformed answer,
// comes back as 400 "ERROR". Methods are the exception and answer 405.
TEST_F(StaffRoutes, StaffRoutesAnswerEveryFailureWith400Error) {
  const std::string staffPath = "/api/packing-staff";
  check({
      // The cloud has nobody yet: an empty list, not null.
      {"GET", "/api/packing-staff/list", "", staffPath, {}, {}, 200, "SUCCESS", {}, "[]"},
      // Names are sent trimmed; a blank one never reaches the cloud.
      {"POST", "/api/packing-staff/create", R"({"name":"  Lan Anh \t"})", staffPath},
      {"POST", "/api/packing-staff/create", R"({"name":" \t "})", staffPath, {}, {}, 400, "ERROR",
       "name is required", "", 0},
      {"POST", "/api/packing-staff/create", "{}", staffPath, {}, {}, 400, "ERROR", "name is required", "", 0},
      {"POST", "/api/packing-staff/create", "", staffPath, {}, {}, 400, "ERROR", "EOF", "", 0},
      {"POST", "/api/packing-staff/create", R"({"name":"Minh","role":"lead"})", staffPath, {}, {}, 400, "ERROR",
       R"(json: unknown field "role")", "", 0},
      {"GET", "/api/packing-staff/create", "", staffPath, {}, {}, 405, "ERROR", "only POST method is supported", "",
       0},
      {"PUT", "/api/packing-staff/delete", R"({"id":"staff_1"})", "/api/packing-staff/staff_1", {}, {}, 405,
       "ERROR", "only POST or DELETE method is supported", "", 0},
      {"POST", "/api/packing-staff/delete", R"({"id":"   "})", "/api/packing-staff/   ", {}, {}, 400, "ERROR",
       "id is required", "", 0},
      // The id goes out as sent, so the stand-in knows nobody by it.
      {"POST", "/api/packing-staff/delete", R"({"id":" staff_1 "})", "/api/packing-staff/ staff_1 ", {}, {}, 400,
       "ERROR", "Kivandor Cloud returned HTTP 404 (NOT_FOUND): packing staff not found"},
      // Refusals, replies that are no JSON or not a success: all 400 "ERROR".
      {"GET", "/api/packing-staff/list", "", staffPath, CloudAnswer::Refused, {"", "organisation suspended"}, 400,
       "ERROR", "Kivandor Cloud returned HTTP 400 (VALIDATION_ERROR): organisation suspended"},
      {"POST", "/api/packing-staff/list", "", staffPath, CloudAnswer::NotJSON, {}, 400, "ERROR",
       nonJSONError("GET", staffPath)},
      {"GET", "/api/packing-staff/list", "", staffPath, CloudAnswer::NotSuccess, {}, 400, "ERROR",
       "invalid Kivandor Cloud packing staff response"},
      {"POST", "/api/packing-staff/create", R"({"name":"Minh"})", staffPath, CloudAnswer::NotSuccess, {}, 400,
       "ERROR", "invalid Kivandor Cloud packing staff create response"},
  });
  // Index 1 is the create, because the first row's list request came earlier on the same path.
  const auto created = cloud().Requests(staffPath);
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created[1].json(), nlohmann::json({{"name", "Lan Anh"}}));
  // Requests are looked up by the decoded path, while rawPath shows that the spaces went out
  // percent-encoded.
  EXPECT_EQ(cloud().Requests("/api/packing-staff/ staff_1 ").at(0).rawPath, "/api/packing-staff/%20staff_1%20");

  const Reply listed = get("/api/packing-staff/list");
  // Only one person is listed: the "Minh" create was answered by the scripted NotSuccess.
  ASSERT_EQ(listed.data().size(), 1u);
  const std::string id = listed.data()[0]["id"];
  EXPECT_EQ(listed.data()[0]["name"], "Lan Anh");
  EXPECT_TRUE(listed.data()[0]["deletedAt"].is_null());
  // The delete is sent with DELETE, and on success the data echoes the id back.
  check({{"DELETE", "/api/packing-staff/delete", R"({"id":")" + id + R"("})", "/api/packing-staff/" + id, {}, {},
          200, "SUCCESS", {}, R"({"id":")" + id + R"("})"}});
  // Once deleted, the person no longer appears in the list.
  EXPECT_EQ(get("/api/packing-staff/list").data().dump(), "[]");
}

// Unlike the staff routes, these routes return 400 with a code of their own (or INVALID_REQUEST)
// for a cloud refusal or an undecodable body, and 502 for other failures and for several local
// checks.
TEST_F(StaffRoutes, PlatformRoutesKeepRefusalsApartFromOtherFailures) {
  // Seeds an order whose buyer comment already exists, so the comment row can show that it is kept
  // while the seller comment is set.
  cloud().api().SeedOrder({{"orderSn", "SO-1"}, {"buyerComment", "old"}});
  const std::string sales = "/api/sales-platforms";
  // The local connection routes take the slug from the body and put it into the cloud path. For
  // example, slug "nope" goes to /api/sales-platforms/nope/connection.
  const std::string haravan = "/api/sales-platforms/haravan/connection";
  const std::string orderSource = "/api/sales-platforms/order-source";
  const std::string marketplaces = "/api/marketplace-platforms";
  const std::string connections = "/api/marketplace-platforms/connections";
  const std::string shopee = "/api/marketplace-platforms/shopee/connection";
  const std::string disconnect = "/api/marketplace-platforms/connections/disconnect";
  const std::string comments = "/api/orders/comment-fields";
  // Note the cases where a local check answers 502 without any request: empty credentials, an
  // unknown mode, a missing connectionId and a missing identity. A wrongly typed credential or a
  // broken body gives 400 INVALID_REQUEST instead.
  check({
      // Methods: 405 "METHOD_NOT_ALLOWED" with a null message, HEAD included.
      {"GET", "/api/sales-platforms/connection", "", haravan, {}, {}, 405, "METHOD_NOT_ALLOWED", {}, "", 0},
      {"POST", "/api/sales-platforms", "", sales, {}, {}, 405, "METHOD_NOT_ALLOWED", {}, "", 0},
      {"GET", "/api/orders/comment-fields", "", comments, {}, {}, 405, "METHOD_NOT_ALLOWED", {}, "", 0},
      {"DELETE", "/api/marketplace-platforms/disconnect", "", disconnect, {}, {}, 405, "METHOD_NOT_ALLOWED", {}, "",
       0},

      // Bodies are read leniently: unknown keys pass, a missing body does not.
      {"POST", "/api/sales-platforms/order-source", "", orderSource, {}, {}, 400, "INVALID_REQUEST", "EOF", "", 0},
      {"POST", "/api/sales-platforms/order-source", R"({"mode":"oms","note":"x"})", orderSource, {}, {}, 200,
       "SUCCESS", {}, R"({"mode":"oms"})"},
      // The client refuses an unknown mode itself: no request, 502.
      {"POST", "/api/sales-platforms/order-source", R"({"mode":"weekly"})", orderSource, {}, {}, 502, "ERROR",
       "invalid order source mode", "", 0},
      {"POST", "/api/sales-platforms/order-source", R"({"mode":"off"})", orderSource, CloudAnswer::Refused, {}, 502,
       "ERROR", "Kivandor Cloud returned HTTP 400 (VALIDATION_ERROR): request refused"},

      // Connections: a refusal with HTTP 400 is the route's own code with the
      // cloud's message; every other failure is 502.
      {"POST", "/api/sales-platforms/connection", R"({"slug":"haravan","credentials":{"apiKey":"k-1"}})", haravan,
       CloudAnswer::Refused, {"INVALID_CREDENTIALS", "API key rejected"}, 400,
       "INVALID_SALES_PLATFORM_CREDENTIALS", "API key rejected"},
      {"POST", "/api/sales-platforms/connection", R"({"slug":"haravan","credentials":{}})", haravan, {}, {}, 502,
       "ERROR", "invalid sales platform connection", "", 0},
      {"POST", "/api/sales-platforms/connection", R"({"slug":"haravan","credentials":{"apiKey":7}})", haravan, {},
       {}, 400, "INVALID_REQUEST",
       "json: cannot unmarshal number into Go struct field SaveConnectionRequest.credentials of type string", "", 0},
      {"POST", "/api/sales-platforms/connection", R"({"slug":"nope","credentials":{"apiKey":"k"}})",
       "/api/sales-platforms/nope/connection", {}, {}, 502, "ERROR",
       "Kivandor Cloud returned HTTP 404 (PLATFORM_NOT_FOUND): unknown sales platform"},
      {"POST", "/api/sales-platforms/connection", R"({"slug":"haravan","credentials":{"apiKey":"k-1"}})", haravan, {},
       {}, 200, "SUCCESS", {}, R"({"connectionId":"conn_1","status":"connected","message":null})"},
      {"POST", "/api/marketplace-platforms/connection", R"({"slug":"shopee","credentials":{"code":"c"}})", shopee,
       CloudAnswer::Refused, {"", "authorization expired"}, 400, "INVALID_MARKETPLACE_CREDENTIALS",
       "authorization expired"},
      {"POST", "/api/marketplace-platforms/connection", R"({"slug":"shopee","credentials":{"code":"c"}})", shopee,
       CloudAnswer::NotSuccess, {}, 502, "ERROR", "invalid Kivandor Cloud marketplace connection response"},
      {"POST", "/api/marketplace-platforms/disconnect", R"({"connectionId":"mconn_9"})", disconnect,
       CloudAnswer::Refused, {"", "connection already closed"}, 400, "INVALID_MARKETPLACE_CONNECTION",
       "connection already closed"},
      {"POST", "/api/marketplace-platforms/disconnect", R"({"connectionId":"mconn_9"})", disconnect, {}, {}, 502,
       "ERROR", "Kivandor Cloud returned HTTP 404 (NOT_FOUND): connection not found"},
      {"POST", "/api/marketplace-platforms/disconnect", "{}", disconnect, {}, {}, 502, "ERROR",
       "connectionId is required", "", 0},

      // Lists: never null; failures are 502.
      {"GET", "/api/marketplace-platforms/connections", "", connections, {}, {}, 200, "SUCCESS", {}, R"({"items":[]})"},
      {"GET", "/api/marketplace-platforms", "", marketplaces, CloudAnswer::NotJSON, {}, 502, "ERROR",
       nonJSONError("GET", marketplaces)},
      {"GET", "/api/marketplace-platforms/connections", "", connections, CloudAnswer::NotSuccess, {}, 502, "ERROR",
       "invalid Kivandor Cloud marketplace connections response"},
      {"GET", "/api/sales-platforms", "", sales, CloudAnswer::NotFound, {}, 502, "ERROR",
       "Kivandor Cloud returned HTTP 404 (NOT_FOUND): resource not found"},

      // Comments: a refusal keeps the whole error text.
      {"POST", "/api/orders/comment-fields", R"({"identity":"SO-1","sellerComment":"fragile"})", comments, {}, {},
       200, "SUCCESS", {}, R"({"buyerComment":"old","sellerComment":"fragile"})"},
      {"POST", "/api/orders/comment-fields", R"({"identity":"SO-1","buyerComment":"x"})", comments,
       CloudAnswer::Refused, {"COMMENT_TOO_LONG", "comment too long"}, 400, "INVALID_REQUEST",
       "Kivandor Cloud returned HTTP 400 (COMMENT_TOO_LONG): comment too long"},
      {"POST", "/api/orders/comment-fields", R"({"identity":"SO-404"})", comments, {}, {}, 502, "ERROR",
       "Kivandor Cloud returned HTTP 404 (ORDER_NOT_FOUND): order not found"},
      {"POST", "/api/orders/comment-fields", R"({"buyerComment":"x"})", comments, {}, {}, 502, "ERROR",
       "identity is required", "", 0},
      {"POST", "/api/orders/comment-fields", "[1,", comments, {}, {}, 400, "INVALID_REQUEST", "unexpected EOF", "",
       0},
  });
  // The last haravan request is the successful connect. Its body holds only the credentials,
  // because the slug went into the path.
  EXPECT_EQ(cloud().Requests(haravan).back().json(), nlohmann::json::parse(R"({"credentials":{"apiKey":"k-1"}})"));
  // The first comment request carries only the fields that were sent; no buyerComment key is
  // added.
  EXPECT_EQ(cloud().Requests(comments).front().json(),
            nlohmann::json::parse(R"({"identity":"SO-1","sellerComment":"fragile"})"));

  // The connection made above shows in the catalogue; disconnecting answers
  // the mode the cloud falls back to, whatever the body.
  const Reply listed = get("/api/sales-platforms");
  EXPECT_EQ(listed.status, 200);
  ASSERT_EQ(listed.data()["items"].size(), 2u);
  EXPECT_EQ(listed.data()["items"][0]["slug"], "haravan");
  EXPECT_EQ(listed.data()["items"][0]["primaryCountry"], "VN");
  // conn_1 is the connection made by the successful haravan row above.
  EXPECT_EQ(listed.data()["currentConnection"]["connectionId"], "conn_1");
  EXPECT_EQ(listed.data()["orderSourceMode"], "direct");
  // The body is not JSON and the call still succeeds, so the disconnect route does not read its
  // body.
  check({{"POST", "/api/sales-platforms/disconnect", "not json at all", "/api/sales-platforms/connection/disconnect",
          {}, {}, 200, "SUCCESS", {}, R"({"mode":"off"})"}});
  // After the disconnect the catalogue has no current connection.
  EXPECT_TRUE(get("/api/sales-platforms").data()["currentConnection"].is_null());

  // A second marketplace connect succeeds and is disconnected by its returned id. The extra "why"
  // key shows that unknown keys are accepted.
  check({{"POST", "/api/marketplace-platforms/connection", R"({"slug":"shopee","credentials":{"code":"c"}})", shopee,
          {}, {}, 200, "SUCCESS", {}, R"({"connectionId":"mconn_2","status":"connected","message":null})"},
         {"POST", "/api/marketplace-platforms/disconnect", R"({"connectionId":"mconn_2","why":"test"})", disconnect,
          {}, {}, 200, "SUCCESS", {}, R"({"connectionId":"mconn_2","status":"disconnected"})"}});
}

// The router does not serve HEAD as a GET: the reply is 405 and no request reaches the cloud.
TEST_F(StaffRoutes, HeadOfAPlatformListIsNotAGet) {
  const auto reply = testsupport::Request(port(), "HEAD", "/api/sales-platforms");
  EXPECT_EQ(reply.status, 405);
  EXPECT_TRUE(cloud().Requests("/api/sales-platforms").empty());
}

TEST_F(StaffRoutes, EachRouteWaitsForTheCloudWithinItsOwnTimeout) {
  // Every group except the marketplace connection gets 300ms, which is shorter than the 1500ms
  // delay scripted below, while 5s is longer.
  camera::SetCloudRouteTimeouts({.staff = 300ms,
                                 .platforms = 300ms,
                                 .salesConnection = 300ms,
                                 .marketplaceConnection = 5s,
                                 .comments = 300ms});
  // The same slow answer is scripted on three cloud paths, so only the timeouts differ between
  // them.
  for (const char* path : {"/api/packing-staff", "/api/marketplace-platforms/shopee/connection",
                           "/api/marketplace-platforms"}) {
    fakes::ScriptAnswer(cloud(), path, CloudAnswer::Slow, {.delay = 1500ms});
  }
  // The tail of the client's timeout error. The full message reads: call Kivandor Cloud: Get
  // "<url>" followed by this tail.
  const std::string timedOut = "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  const Reply staff = get("/api/packing-staff/list");
  // A staff timeout is 400 while a platform list timeout is 502, matching how each group maps its
  // other failures.
  EXPECT_EQ(staff.status, 400);
  EXPECT_EQ(staff.code(), "ERROR");
  EXPECT_EQ(staff.message(), "call Kivandor Cloud: Get \"" + cloud().apiURL() + "/api/packing-staff" + timedOut);

  const Reply list = get("/api/marketplace-platforms");
  EXPECT_EQ(list.status, 502);
  EXPECT_EQ(list.code(), "ERROR");
  EXPECT_EQ(list.message(), "call Kivandor Cloud: Get \"" + cloud().apiURL() + "/api/marketplace-platforms" + timedOut);

  // The connection route's own, longer time-out outlasts the same delay.
  const Reply connected = post("/api/marketplace-platforms/connection", R"({"slug":"shopee","credentials":{"c":"1"}})");
  // The body is printed on failure to show which error came back.
  EXPECT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(connected.data()["status"], "connected");
}

TEST_F(StaffRoutes, WithoutADeviceSessionStaffAnswers400AndPlatforms401) {
  auth::Init();
  // After logging out there is no device session, so each route below refuses before making any
  // cloud request.
  ASSERT_EQ(post("/api/auth/logout").status, 200);
  // Staff routes answer 400 "ERROR" and platform and comment routes answer 401 "UNAUTHORIZED", all
  // with the same message. The empty order-source body fails as EOF first, because the body is
  // read before the session is checked.
  check({
      {"GET", "/api/packing-staff/list", "", "/api/packing-staff", {}, {}, 400, "ERROR",
       "no active Kivandor device session", "", 0},
      {"POST", "/api/packing-staff/create", R"({"name":"Lan"})", "/api/packing-staff", {}, {}, 400, "ERROR",
       "no active Kivandor device session", "", 0},
      {"GET", "/api/sales-platforms", "", "/api/sales-platforms", {}, {}, 401, "UNAUTHORIZED",
       "no active Kivandor device session", "", 0},
      {"POST", "/api/orders/comment-fields", R"({"identity":"SO-1"})", "/api/orders/comment-fields", {}, {}, 401,
       "UNAUTHORIZED", "no active Kivandor device session", "", 0},
      // The body is read before the client is made.
      {"POST", "/api/sales-platforms/order-source", "", "/api/sales-platforms/order-source", {}, {}, 400,
       "INVALID_REQUEST", "EOF", "", 0},
  });
}

}  // namespace
