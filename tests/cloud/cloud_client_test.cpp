// The cloud client against the cloud stand-in: base addresses, the headers
// and paths it sends, redirects, the reply size limit and the texts of its
// errors.

#include <gtest/gtest.h>

#include "cloud/client.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_oauth.h"
#include "fakes/cloud_world.h"
#include "support/program_world.h"

namespace {

using namespace std::chrono_literals;
using fakes::CloudReply;

[[maybe_unused]] const auto* registered =
    ::testing::AddGlobalTestEnvironment(new testsupport::ProgramWorld<fakes::CloudWorld>);

class CloudClientTest : public ::testing::Test {
 protected:
  void SetUp() override { cloud().ClearRequests(); }

  fakes::FakeCloud& cloud() { return testsupport::ProgramWorld<fakes::CloudWorld>::get().cloud(); }
  std::string token() { return cloud().oauth().IssueAccessToken("device-test-1"); }
  cloud::Client client(const std::string& base = "") {
    auto made = cloud::NewClient(base.empty() ? cloud().apiURL() : base, token(), 10s);
    EXPECT_TRUE(made) << made.error().message();
    return *made;
  }
  base::Context ctx() { return base::Context::WithTimeout(10s); }
};

cloud::RecordedMetadata recorded(double duration, int64_t size) {
  cloud::RecordedMetadata metadata;
  metadata.duration = duration;
  metadata.fileSize = size;
  return metadata;
}

std::string errorText(const base::Status& status) { return status ? "" : status.error().message(); }
template <class T>
std::string errorText(const base::Result<T>& result) {
  return result ? "" : result.error().message();
}

TEST_F(CloudClientTest, BaseAddressesAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string base;
    std::string token;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"https://api.kivandor.com", "t", ""},
      {"https://api.kivandor.com:8443/some/path", "t", ""},
      {"https://api.kivandor.com/?", "t", ""},
      {"http://localhost:8080", "t", ""},
      {"HTTP://LOCALHOST", "t", ""},
      {"http://127.0.0.1:9", "t", ""},
      {"http://[::1]:9", "t", ""},
      {"http://192.168.1.10", "t", cloud::kInvalidBaseURL},
      {"http://localhost.example.com", "t", cloud::kInvalidBaseURL},
      {"ftp://api.kivandor.com", "t", cloud::kInvalidBaseURL},
      {"https://user:pw@api.kivandor.com", "t", cloud::kInvalidBaseURL},
      {"https://api.kivandor.com/?a=1", "t", cloud::kInvalidBaseURL},
      {"https://api.kivandor.com/#top", "t", cloud::kInvalidBaseURL},
      {"https:///nohost", "t", cloud::kInvalidBaseURL},
      {"not a url", "t", cloud::kInvalidBaseURL},
      {"", "t", cloud::kNotConfigured},
      {"https://api.kivandor.com", "", cloud::kNotConfigured},
      {"https://api.kivandor.com", " \t", cloud::kNotConfigured},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(cloud::NewClient(c.base, c.token)), c.error) << c.base << " / " << c.token;
  }
}

TEST_F(CloudClientTest, RequestsCarryTheTokenAndGoToTheOriginOfTheBase) {
  for (const std::string& base : {cloud().apiURL() + "/ignored/prefix", cloud().url() + "/v2"}) {
    cloud().ClearRequests();
    const std::string bearer = token();
    auto c = cloud::NewClient(base, bearer, 10s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ListPackingStaff(ctx())) << base;
    auto created = c->CreatePackingStaff(ctx(), " Lan ");
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->data.name, " Lan ");

    const auto requests = cloud().Requests("/api/packing-staff");
    ASSERT_EQ(requests.size(), 2u) << base;
    for (const auto& request : requests) {
      EXPECT_EQ(request.header("Authorization"), "Bearer " + bearer);
      EXPECT_EQ(request.header("Accept"), "application/json");
    }
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Content-Type"), "");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].body, R"({"name":" Lan "})");
  }
}

TEST_F(CloudClientTest, ArgumentsAreEscapedAsOnePathSegment) {
  auto c = client();
  struct Case {
    std::function<void()> call;
    std::string rawPath;
    std::string rawQuery;
  };
  const std::vector<Case> cases = {
      {[&] { (void)c.GetPackingStaff(ctx(), "a/b"); }, "/api/packing-staff/a%2Fb", ""},
      {[&] { (void)c.DeletePackingStaff(ctx(), "a/b"); }, "/api/packing-staff/a%2Fb", ""},
      {[&] { (void)c.GetPackingStaff(ctx(), "a b"); }, "/api/packing-staff/a%20b", ""},
      {[&] { (void)c.DeletePackingStaff(ctx(), "50%?x#y"); }, "/api/packing-staff/50%25%3Fx%23y", ""},
      {[&] { (void)c.GetPackingStaff(ctx(), ".."); }, "/api/packing-staff/%2E%2E", ""},
      {[&] { (void)c.CreateUploadURL(ctx(), "."); }, "/api/proof-videos/%2E/upload-url", ""},
      {[&] { (void)c.SaveSalesPlatformConnection(ctx(), "a/b", {{"k", "v"}}); },
       "/api/sales-platforms/a%2Fb/connection", ""},
      {[&] { (void)c.GetDownloadURL(ctx(), "p 1", ""); }, "/api/proof-videos/p%201/download-url", ""},
      {[&] { (void)c.GetDownloadURL(ctx(), "p1", "sub"); }, "/api/proof-videos/p1/download-url", "cameraRole=sub"},
      {[&] { (void)c.GetDownloadURL(ctx(), "p1", "a&b"); }, "/api/proof-videos/p1/download-url", "cameraRole=a%26b"},
  };
  for (const auto& test : cases) {
    cloud().ClearRequests();
    test.call();
    const auto requests = cloud().Requests();
    ASSERT_EQ(requests.size(), 1u) << test.rawPath;
    EXPECT_EQ(requests[0].rawPath, test.rawPath);
    EXPECT_EQ(requests[0].rawQuery, test.rawQuery) << test.rawPath;
  }
}

TEST_F(CloudClientTest, RefusedArgumentsSendNothing) {
  auto c = client();
  cloud::CreateProofVideosRequest good{"SPX123", "packing", "cloud", "", {{"single"}}};
  auto with = [&](auto change) {
    auto request = good;
    change(request);
    return request;
  };
  auto roles = [&](std::vector<std::string> list) {
    return with([&](auto& r) {
      r.videos.clear();
      for (auto& role : list) r.videos.push_back({role});
    });
  };
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"staff name", [&] { return errorText(c.CreatePackingStaff(ctx(), " \t")); }, "name is required"},
      {"staff get", [&] { return errorText(c.GetPackingStaff(ctx(), "")); }, "id is required"},
      {"staff delete", [&] { return errorText(c.DeletePackingStaff(ctx(), "")); }, "id is required"},
      {"mode", [&] { return errorText(c.SaveOrderSourceMode(ctx(), "OMS")); }, "invalid order source mode"},
      {"sales slug", [&] { return errorText(c.SaveSalesPlatformConnection(ctx(), "", {{"k", "v"}})); },
       "invalid sales platform connection"},
      {"sales credentials", [&] { return errorText(c.SaveSalesPlatformConnection(ctx(), "haravan", {})); },
       "invalid sales platform connection"},
      {"marketplace", [&] { return errorText(c.SaveMarketplaceConnection(ctx(), "shopee", {})); },
       "invalid marketplace connection"},
      {"disconnect", [&] { return errorText(c.DisconnectMarketplaceConnection(ctx(), "")); },
       "connectionId is required"},
      {"lookup", [&] { return errorText(c.LookupOrder(ctx(), "")); }, "identity is required"},
      {"comments", [&] { return errorText(c.UpdateOrderComments(ctx(), {"", "b", "s"})); }, "identity is required"},
      {"pack state 2", [&] { return errorText(c.UpdateOrderPackState(ctx(), {"SPX1", 2})); },
       "invalid order pack state update"},
      {"pack state no id", [&] { return errorText(c.UpdateOrderPackState(ctx(), {"", 1})); },
       "invalid order pack state update"},
      {"recorded size 0", [&] { return errorText(c.MarkRecorded(ctx(), "p1", recorded(1.5, 0))); },
       "invalid recorded video metadata"},
      {"recorded negative", [&] { return errorText(c.MarkRecorded(ctx(), "p1", recorded(-1, 10))); },
       "invalid recorded video metadata"},
      {"recorded no id", [&] { return errorText(c.MarkRecorded(ctx(), "", recorded(1, 10))); },
       "invalid recorded video metadata"},
      // Every operation that puts an id into its path refuses an empty one.
      {"upload url", [&] { return errorText(c.CreateUploadURL(ctx(), "")); }, "proofId is required"},
      {"complete", [&] { return errorText(c.CompleteUpload(ctx(), "")); }, "proofId is required"},
      {"download", [&] { return errorText(c.GetDownloadURL(ctx(), "", "main")); }, "proofId is required"},
      {"blank ref", [&] { return errorText(c.CreateProofVideos(ctx(), with([](auto& r) { r.refCode = "  "; }))); },
       "refCode must contain 1 to 255 characters"},
      {"long ref",
       [&] { return errorText(c.CreateProofVideos(ctx(), with([](auto& r) { r.refCode = std::string(256, 'x'); }))); },
       "refCode must contain 1 to 255 characters"},
      {"type", [&] { return errorText(c.CreateProofVideos(ctx(), with([](auto& r) { r.videoType = "Packing"; }))); },
       "unsupported videoType"},
      {"target", [&] { return errorText(c.CreateProofVideos(ctx(), with([](auto& r) { r.saveTarget = "r2"; }))); },
       "unsupported saveTarget"},
      {"none", [&] { return errorText(c.CreateProofVideos(ctx(), roles({}))); }, "videos must contain 1 to 8 cameras"},
      {"nine",
       [&] { return errorText(c.CreateProofVideos(ctx(), roles({"main", "sub", "sub", "sub", "sub", "sub", "sub", "sub", "sub"}))); },
       "videos must contain 1 to 8 cameras"},
      {"bad role", [&] { return errorText(c.CreateProofVideos(ctx(), roles({"main", "side"}))); },
       "unsupported cameraRole"},
      {"main alone", [&] { return errorText(c.CreateProofVideos(ctx(), roles({"main"}))); },
       "videos must include one single camera or exactly one main camera"},
      {"two mains", [&] { return errorText(c.CreateProofVideos(ctx(), roles({"main", "main"}))); },
       "videos must include one single camera or exactly one main camera"},
      {"single and sub", [&] { return errorText(c.CreateProofVideos(ctx(), roles({"single", "sub"}))); },
       "videos must include one single camera or exactly one main camera"},
      {"subs only", [&] { return errorText(c.CreateProofVideos(ctx(), roles({"sub", "sub"}))); },
       "videos must include one single camera or exactly one main camera"},
  };
  for (const auto& test : cases) EXPECT_EQ(test.call(), test.error) << test.name;
  EXPECT_TRUE(cloud().Requests().empty());

  // The accepted shapes are sent, the staff id only when given.
  EXPECT_TRUE(c.CreateProofVideos(ctx(), good));
  EXPECT_TRUE(c.CreateProofVideos(ctx(), roles({"sub", "main", "sub", "sub", "sub", "sub", "sub", "sub"})));
  EXPECT_TRUE(c.CreateProofVideos(ctx(), with([](auto& r) { r.refCode = std::string(255, 'x'); })));
  const auto sent = cloud().Requests("/api/proof-videos");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, R"({"refCode":"SPX123","videoType":"packing","saveTarget":"cloud","videos":[{"cameraRole":"single"}]})");
}

TEST_F(CloudClientTest, RedirectsAreFollowedFourTimesWithinTheOrigin) {
  const std::string list = R"({"code":"SUCCESS","data":{"items":[]}})";
  auto hops = [&](int count, const std::string& finalURL) {
    for (int i = 1; i <= count; ++i) {
      const std::string next = i == count ? finalURL : "/hop/" + std::to_string(i + 1);
      cloud().Script("/hop/" + std::to_string(i), CloudReply(i % 2 ? 302 : 307, "", {{"Location", next}}));
    }
  };
  auto c = client();

  // The call itself is the first request; four hops follow it.
  cloud().Script("/api/packing-staff", CloudReply(301, "", {{"Location", "/hop/1"}}));
  hops(3, cloud().apiURL() + "/final");
  cloud().Script("/final", CloudReply(200, list));
  EXPECT_TRUE(c.ListPackingStaff(ctx()));
  EXPECT_EQ(cloud().Requests("/final").size(), 1u);

  // A fifth is refused.
  cloud().ClearRequests();
  cloud().Script("/api/packing-staff", CloudReply(302, "", {{"Location", "/hop/1"}}));
  hops(4, "/final");
  auto tooMany = c.ListPackingStaff(ctx());
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(tooMany.error().message().starts_with("call Kivandor Cloud: ")) << tooMany.error().message();
  EXPECT_TRUE(tooMany.error().Is(cloud::kTooManyRedirects)) << tooMany.error().message();
  EXPECT_TRUE(cloud().Requests("/final").empty());

  // A 307 sends the POST and its body again.
  cloud().ClearRequests();
  cloud().Script("/api/packing-staff", CloudReply(307, "", {{"Location", "/moved/staff"}}));
  cloud().Script("/moved/staff", CloudReply(200, R"({"code":"SUCCESS","data":{"id":"s9","name":"Lan"}})"));
  ASSERT_TRUE(c.CreatePackingStaff(ctx(), "Lan"));
  const auto moved = cloud().Requests("/moved/staff");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].method, "POST");
  EXPECT_EQ(moved[0].body, R"({"name":"Lan"})");
}

TEST_F(CloudClientTest, RedirectsToAnotherOriginAreRefusedAtOnce) {
  const std::string httpsPort = cloud().url().substr(cloud().url().rfind(':') + 1);
  struct Case {
    std::string base;
    std::string location;
  };
  const std::vector<Case> cases = {
      {cloud().apiURL(), cloud().url() + "/elsewhere"},                        // http -> https
      {cloud().url(), "http://127.0.0.1:" + httpsPort + "/elsewhere"},         // https -> http, same host and port
      {cloud().apiURL(), "http://localhost:" + cloud().apiURL().substr(cloud().apiURL().rfind(':') + 1) + "/elsewhere"},
      {cloud().apiURL(), cloud().storeURL() + "/elsewhere"},
  };
  for (const auto& test : cases) {
    cloud().ClearRequests();
    cloud().Script("/api/packing-staff", CloudReply(302, "", {{"Location", test.location}}));
    auto refused = client(test.base).ListPackingStaff(ctx());
    ASSERT_FALSE(refused) << test.location;
    EXPECT_TRUE(refused.error().Is(cloud::kRedirectChangedOrigin)) << refused.error().message();
    EXPECT_TRUE(refused.error().message().starts_with("call Kivandor Cloud: "));
    EXPECT_TRUE(cloud().Requests("/elsewhere").empty()) << test.location;
  }
}

TEST_F(CloudClientTest, RepliesOverOneMebibyteAreRefused) {
  // A valid reply padded to an exact size.
  auto sized = [](size_t size) {
    const std::string head = R"({"code":"SUCCESS","data":{"items":[]},"pad":")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  auto c = client();
  cloud().Script("/api/packing-staff", CloudReply(200, sized(cloud::kMaxResponseBytes)));
  EXPECT_TRUE(c.ListPackingStaff(ctx()));
  cloud().Script("/api/packing-staff", CloudReply(200, sized(cloud::kMaxResponseBytes + 1)));
  EXPECT_EQ(errorText(c.ListPackingStaff(ctx())), cloud::kResponseTooLarge);
  cloud().Script("/api/packing-staff", CloudReply(500, sized(4 * cloud::kMaxResponseBytes)));
  EXPECT_EQ(errorText(c.ListPackingStaff(ctx())), cloud::kResponseTooLarge);
}

TEST_F(CloudClientTest, ErrorRepliesKeepTheCloudsStatusCodeAndMessage) {
  auto c = client();
  const std::string page = "  <html><body>" + std::string(300, 'g') + "</body></html>\n";
  const std::string listURL = cloud().apiURL() + "/api/packing-staff";
  struct Case {
    std::string name;
    CloudReply reply;
    std::string error;
    int apiStatus;  // 0: no APIError
    std::string apiCode;
  };
  const std::vector<Case> cases = {
      {"404", CloudReply(404, R"({"code":"NOT_FOUND","error":{"message":"missing"},"extra":1})"),
       "Kivandor Cloud returned HTTP 404 (NOT_FOUND): missing", 404, "NOT_FOUND"},
      {"403 empty object", CloudReply(403, "{}"), "Kivandor Cloud returned HTTP 403 (): ", 403, ""},
      {"502 html", CloudReply(502, page, {{"Content-Type", "text/html; charset=utf-8"}}),
       "Kivandor Cloud returned non-JSON response: GET " + listURL +
           R"( returned HTTP 502 "text/html; charset=utf-8", body ")" + page.substr(2, 240) + R"(...": )",
       0, ""},
      {"200 not json", CloudReply(200, "ok", {{"Content-Type", "text/plain"}}),
       "Kivandor Cloud returned non-JSON response: GET " + listURL + R"( returned HTTP 200 "text/plain", body "ok": )",
       0, ""},
      // The body is decoded whole: running out of it, or anything after the
      // value, is a syntax error of the body.
      {"200 empty", CloudReply(200, ""),
       "Kivandor Cloud returned non-JSON response: GET " + listURL +
           R"( returned HTTP 200 "", body "": unexpected end of JSON input)",
       0, ""},
      {"200 cut short", CloudReply(200, R"({"code":"SUC)", {{"Content-Type", "application/json"}}),
       "Kivandor Cloud returned non-JSON response: GET " + listURL +
           R"( returned HTTP 200 "application/json", body "{\"code\":\"SUC": unexpected end of JSON input)",
       0, ""},
      {"200 two values", CloudReply(200, "{} \n{}", {{"Content-Type", "application/json"}}),
       "Kivandor Cloud returned non-JSON response: GET " + listURL +
           R"( returned HTTP 200 "application/json", body "{} \n{}": invalid character '{' after top-level value)",
       0, ""},
      {"200 wrong type", CloudReply(200, R"({"code":7})"),
       "Kivandor Cloud returned non-JSON response: GET " + listURL + R"( returned HTTP 200 "application/json", body "{\"code\":7}": )",
       0, ""},
      {"200 refused", CloudReply(200, R"({"code":"ERROR","data":{"items":[]}})"),
       "invalid Kivandor Cloud packing staff response", 0, ""},
  };
  for (const auto& test : cases) {
    cloud().Script("/api/packing-staff", test.reply);
    auto result = c.ListPackingStaff(ctx());
    ASSERT_FALSE(result) << test.name;
    EXPECT_TRUE(result.error().message().starts_with(test.error)) << test.name << ": " << result.error().message();
    const auto* apiError = result.error().As<cloud::APIError>();
    EXPECT_EQ(apiError != nullptr, test.apiStatus != 0) << test.name;
    if (apiError != nullptr) {
      EXPECT_EQ(result.error().message(), test.error);
      EXPECT_EQ(apiError->StatusCode, test.apiStatus);
      EXPECT_EQ(apiError->Code, test.apiCode);
    }
  }

  // A 2xx reply without a body is not JSON, even where the reply is not
  // checked otherwise; any decodable 2xx reply is.
  cloud().Script("/api/proof-videos/p1/complete-upload", CloudReply(204));
  EXPECT_TRUE(errorText(c.CompleteUpload(ctx(), "p1"))
                  .starts_with("Kivandor Cloud returned non-JSON response: POST " + cloud().apiURL() +
                               R"(/api/proof-videos/p1/complete-upload returned HTTP 204 "", body "": )"));
  cloud().Script("/api/proof-videos/p1/complete-upload", CloudReply(202, R"({"code":"PENDING"})"));
  EXPECT_TRUE(c.CompleteUpload(ctx(), "p1"));
  cloud().Script("/api/proof-videos/p1/recorded", CloudReply(200, R"({"code":"WHATEVER"})"));
  EXPECT_TRUE(c.MarkRecorded(ctx(), "p1", recorded(0, 10)));
  EXPECT_EQ(cloud().Requests("/api/proof-videos/p1/recorded").back().body, R"({"duration":0,"fileSize":10})");
}

TEST_F(CloudClientTest, RepliesThatFailTheirOperationsCheckAreErrors) {
  auto c = client();
  struct Case {
    std::string name;
    std::string path;
    std::string reply;
    std::function<std::string()> call;
    std::string error;
  };
  const cloud::CreateProofVideosRequest twoCameras{"SPX1", "packing", "cloud", "", {{"main"}, {"sub"}}};
  const std::vector<Case> cases = {
      {"connection pending", "/api/sales-platforms/haravan/connection",
       R"({"code":"SUCCESS","data":{"connectionId":"c1","status":"pending","message":null}})",
       [&] { return errorText(c.SaveSalesPlatformConnection(ctx(), "haravan", {{"apiKey", "k"}})); },
       "invalid Kivandor Cloud sales platform connection response"},
      {"pack state 0", "/api/orders/pack-state", R"({"code":"SUCCESS","data":{"packState":0}})",
       [&] { return errorText(c.UpdateOrderPackState(ctx(), {"SPX1", 1})); },
       "invalid Kivandor Cloud order pack state response"},
      {"staff without id", "/api/packing-staff/s1", R"({"code":"SUCCESS","data":{"id":""}})",
       [&] { return errorText(c.GetPackingStaff(ctx(), "s1")); }, "invalid Kivandor Cloud packing staff get response"},
      {"disconnect", "/api/marketplace-platforms/connections/disconnect",
       R"({"code":"SUCCESS","data":{"connectionId":"c1","status":"connected"}})",
       [&] { return errorText(c.DisconnectMarketplaceConnection(ctx(), "c1")); },
       "invalid Kivandor Cloud marketplace disconnect response"},
      {"download without name", "/api/proof-videos/p1/download-url",
       R"({"code":"SUCCESS","data":{"fileName":"","createdAt":"2024-01-01T00:00:00Z"}})",
       [&] { return errorText(c.GetDownloadURL(ctx(), "p1", "")); }, "invalid Kivandor Cloud download URL response"},
      {"create not success", "/api/proof-videos", R"({"code":"OK","data":{"mainProofId":"m","createdAt":"t"}})",
       [&] { return errorText(c.CreateProofVideos(ctx(), twoCameras)); }, "invalid Kivandor Cloud success response"},
      {"create count", "/api/proof-videos",
       R"({"code":"SUCCESS","data":{"mainProofId":"m","createdAt":"t","videos":[{"proofId":"a","fileName":"a","cameraRole":"main"}]}})",
       [&] { return errorText(c.CreateProofVideos(ctx(), twoCameras)); },
       "Kivandor Cloud returned an unexpected video count"},
      {"create order", "/api/proof-videos",
       R"({"code":"SUCCESS","data":{"mainProofId":"m","createdAt":"t","videos":[{"proofId":"a","fileName":"a","cameraRole":"main"},{"proofId":"b","fileName":"b","cameraRole":"main"}]}})",
       [&] { return errorText(c.CreateProofVideos(ctx(), twoCameras)); }, "invalid Kivandor Cloud video at index 1"},
  };
  for (const auto& test : cases) {
    cloud().Script(test.path, CloudReply(200, test.reply));
    EXPECT_EQ(test.call(), test.error) << test.name;
  }
}

TEST_F(CloudClientTest, TheCallersDeadlineEndsTheCall) {
  auto c = client();
  cloud().Script("/api/packing-staff", CloudReply(200, R"({"code":"SUCCESS","data":{"items":[]}})", {}, 1s));
  const auto started = std::chrono::steady_clock::now();
  auto late = c.ListPackingStaff(base::Context::WithTimeout(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().starts_with("call Kivandor Cloud: Get ")) << late.error().message();
  EXPECT_TRUE(late.error().Is("context deadline exceeded")) << late.error().message();
}

TEST_F(CloudClientTest, EveryOperationAgainstTheStandIn) {
  auto device = cloud::NewDeviceClient(10s);
  ASSERT_TRUE(device) << device.error().message();
  const cloud::Client& c = *device;

  auto platforms = c.ListSalesPlatforms(ctx());
  ASSERT_TRUE(platforms) << platforms.error().message();
  ASSERT_FALSE(platforms->data.items.empty());
  EXPECT_FALSE(platforms->data.currentConnection.has_value());
  const std::string slug = platforms->data.items[0].slug;
  auto saved = c.SaveSalesPlatformConnection(ctx(), slug, {{"apiKey", "k"}});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->data.status, "connected");
  platforms = c.ListSalesPlatforms(ctx());
  ASSERT_TRUE(platforms && platforms->data.currentConnection);
  EXPECT_EQ(platforms->data.currentConnection->platformSlug, slug);
  EXPECT_EQ(c.SaveOrderSourceMode(ctx(), "oms")->data.mode, "oms");
  EXPECT_EQ(c.DisconnectSalesPlatformConnection(ctx())->data.mode, "off");

  auto markets = c.ListMarketplacePlatforms(ctx());
  ASSERT_TRUE(markets && !markets->data.items.empty());
  auto market = c.SaveMarketplaceConnection(ctx(), markets->data.items[0].slug, {{"shopId", "1"}});
  ASSERT_TRUE(market) << market.error().message();
  auto connections = c.ListMarketplaceConnections(ctx());
  ASSERT_TRUE(connections && connections->data.items.size() == 1);
  EXPECT_TRUE(c.DisconnectMarketplaceConnection(ctx(), market->data.connectionId));
  EXPECT_TRUE(c.ListMarketplaceConnections(ctx())->data.items.empty());

  auto staff = c.CreatePackingStaff(ctx(), "Minh");
  ASSERT_TRUE(staff);
  EXPECT_EQ(c.GetPackingStaff(ctx(), staff->data.id)->data.name, "Minh");
  EXPECT_TRUE(c.DeletePackingStaff(ctx(), staff->data.id));
  auto gone = c.GetPackingStaff(ctx(), staff->data.id);
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().As<cloud::APIError>(), nullptr);
  EXPECT_EQ(gone.error().As<cloud::APIError>()->StatusCode, 404);

  cloud().api().SeedOrder({{"id", 77},
                           {"orderSn", "SO-1"},
                           {"packageList", {{{"trackingNumber", "SPX-77"}}}},
                           {"itemList", {{{"itemName", "Áo thun"}, {"quantity", 2}}}}});
  auto order = c.LookupOrder(ctx(), "SPX-77");
  ASSERT_TRUE(order) << order.error().message();
  ASSERT_TRUE(order->data.order);
  EXPECT_EQ(order->data.order->orderSn, "SO-1");
  EXPECT_EQ(order->data.order->id, 77);
  EXPECT_EQ(order->data.order->itemList.at(0).itemName, "Áo thun");
  EXPECT_FALSE(order->data.isAlreadyPacked);
  EXPECT_EQ(c.UpdateOrderComments(ctx(), {"SO-1", "", "dễ vỡ"})->data.sellerComment, "dễ vỡ");
  EXPECT_TRUE(c.UpdateOrderPackState(ctx(), {"SO-1", 1}));
  EXPECT_TRUE(c.LookupOrder(ctx(), "SO-1")->data.isAlreadyPacked);
  EXPECT_EQ(c.LookupOrder(ctx(), "nothing")->data.status, "not_found");

  auto proofs = c.CreateProofVideos(ctx(), {"SO-1", "packing", "cloud", "", {{"main"}, {"sub"}}});
  ASSERT_TRUE(proofs) << proofs.error().message();
  const std::string mainId = proofs->data.mainProofId;
  EXPECT_TRUE(c.MarkRecorded(ctx(), mainId, {12.5, 4096, "0123456789abcdef", "h264", "camera", 1280, 720}));
  auto upload = c.CreateUploadURL(ctx(), mainId);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->data.uploadUrl.starts_with(cloud().storeURL()));
  auto notYet = c.CompleteUpload(ctx(), mainId);
  ASSERT_FALSE(notYet);
  EXPECT_EQ(notYet.error().As<cloud::APIError>()->StatusCode, 409);
  auto download = c.GetDownloadURL(ctx(), mainId, "");
  ASSERT_TRUE(download) << download.error().message();
  EXPECT_EQ(download->data.xxhash, "0123456789abcdef");
  EXPECT_EQ(download->data.width, 1280);
  ASSERT_EQ(download->data.subProofIds.size(), 1u);
  EXPECT_EQ(c.GetDownloadURL(ctx(), mainId, "sub")->data.proofId, download->data.subProofIds[0]);
}

}  // namespace
