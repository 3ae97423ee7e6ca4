#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_world.h"
#include "fakes/rtsp_source.h"

namespace {

using namespace std::chrono_literals;
using cameratest::CameraRoutesTest;
using cameratest::MakeCamera;

// Nothing listens here: a stream on it is offline at once.
const std::string kClosed = "rtsp://127.0.0.1:1";

class BulkSave : public CameraRoutesTest {
 protected:
  static void SetUpTestSuite() {
    fakes::RtspSource::Options options;
    options.audio = false;
    source_ = new fakes::RtspSource(options);
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(source_->ok()) << source_->error(); }

  static std::string item(const std::string& name, const std::string& rtsp) {
    return api::EncodeJSON(api::Json{{"name", name}, {"rtsp", rtsp}});
  }

  static fakes::RtspSource* source_;
};

fakes::RtspSource* BulkSave::source_ = nullptr;

TEST_F(BulkSave, EachItemIsCheckedAndStoredOnItsOwn) {
  const std::string main = source_->url("/main");
  const std::string sub = source_->url("/sub");
  const std::string body = R"({"items":[)" + item("A", main) + "," + item("B", main) + "," +
                           item("C", "RTSP://127.0.0.1/x") + "," + item("D", "http://127.0.0.1/x") + "," +
                           item("E", "") + "," + item("F", kClosed + "/ch1/main") + "," + item("G", sub) + "]}";
  auto reply = post("/api/camera/bulk-save", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.code(), "SUCCESS");
  const api::Json& results = reply.data();
  ASSERT_EQ(results.size(), 7u);
  const std::vector<std::string> names{"A", "B", "C", "D", "E", "F", "G"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(results[i]["name"], names[i]);
  EXPECT_EQ(results[2]["rtsp"], "RTSP://127.0.0.1/x");

  // Two items of one address: one is added, the other refused as existing.
  std::multiset<std::string> sameAddress{results[0]["status"], results[1]["status"]};
  EXPECT_EQ(sameAddress, (std::multiset<std::string>{"error", "success"}));
  const api::Json& refused = results[0]["status"] == "error" ? results[0] : results[1];
  EXPECT_EQ(refused["message"], "RTSP stream (Main or Sub) already exists in system");
  EXPECT_FALSE(refused.contains("id"));
  for (size_t i : {2, 3, 4}) {
    EXPECT_EQ(results[i]["status"], "error");
    EXPECT_EQ(results[i]["message"], "Invalid RTSP URL format");
  }
  EXPECT_EQ(results[5]["status"], "error");
  EXPECT_EQ(results[5]["message"], "Camera is offline or connection failed");
  EXPECT_EQ(results[6]["status"], "success");
  EXPECT_FALSE(results[6].contains("message"));

  const api::Json& added = results[0]["status"] == "success" ? results[0] : results[1];
  const size_t addedIndex = results[0]["status"] == "success" ? 0 : 1;
  const std::string addedID = added["id"];
  EXPECT_TRUE(addedID.starts_with("cam_") && addedID.ends_with("_" + std::to_string(addedIndex))) << addedID;

  // In the store and in the database, with the bulk defaults.
  std::map<std::string, models::Camera> byID;
  for (const auto& camera : storedCameras()) byID[camera.id] = camera;
  ASSERT_EQ(byID.size(), 2u);
  ASSERT_EQ(snapshot().Cameras.size(), 2u);
  const models::Camera& first = byID[addedID];
  EXPECT_EQ(first.type, "rtsp");
  EXPECT_EQ(first.mainstream, main);
  EXPECT_EQ(first.substream, main);
  EXPECT_EQ(first.scanMode, "");
  EXPECT_EQ(first.createdAt, first.updatedAt);
  EXPECT_EQ(byID[results[6]["id"]].mainstream, sub);

  ASSERT_TRUE(streams_->WaitForRequests(4, 5s));
  auto registered = streams_->streams();
  std::map<std::string, std::string> streams(registered.begin(), registered.end());
  EXPECT_EQ(streams[addedID + "_mainstream"], main);
  EXPECT_EQ(streams[results[6]["id"].get<std::string>()], sub);

  // A later request meets the stored streams.
  auto again = post("/api/camera/bulk-save", R"({"items":[)" + item("H", sub) + "]}");
  EXPECT_EQ(again.data()[0]["message"], "RTSP stream (Main or Sub) already exists in system");
}

TEST_F(BulkSave, NewIdsNeverTakeAStoredOne) {
  // Whatever second the request runs in, its first id is taken already.
  const int64_t now = base::Now().UnixSeconds();
  std::vector<models::Camera> taken;
  for (int64_t second = now - 2; second < now + 60; ++second) {
    taken.push_back(MakeCamera("cam_" + std::to_string(second) + "_0", kClosed + "/taken" + std::to_string(second)));
  }
  seed(taken);

  auto reply = post("/api/camera/bulk-save", R"({"items":[)" + item("A", source_->url("/main")) + "]}");
  ASSERT_EQ(reply.data()[0]["status"], "success") << reply.body;
  const std::string id = reply.data()[0]["id"];
  EXPECT_TRUE(id.ends_with("_0_2")) << id;
  EXPECT_EQ(storedCameras().size(), taken.size() + 1);
}

TEST_F(BulkSave, RequestRefusalsAndADatabaseThatRefusesTheRow) {
  struct Case {
    std::string body;
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {R"({"items":[]})", 200, R"({"code":"SUCCESS","data":[],"message":null})"},
      {R"({})", 200, R"({"code":"SUCCESS","data":[],"message":null})"},
      {R"({"items":[{"name":"A","rtsp":"rtsp://x/1","bogus":1}]})", 400,
       R"({"code":"ERROR","data":null,"message":"json: unknown field \"bogus\""})"},
      {"", 400, R"({"code":"ERROR","data":null,"message":"EOF"})"},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/camera/bulk-save", c.body);
    EXPECT_EQ(reply.status, c.wantStatus) << c.body;
    EXPECT_EQ(reply.body, c.wantBody + "\n") << c.body;
  }

  failWrites("cameras", "database is locked");
  auto reply = post("/api/camera/bulk-save", R"({"items":[)" + item("A", source_->url("/main")) + "]}");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.data()[0]["status"], "error");
  EXPECT_NE(reply.data()[0]["message"].get<std::string>().find("database is locked"), std::string::npos);
  EXPECT_TRUE(snapshot().Cameras.empty());
}

}  // namespace
