// The order-management client against the stand-in service: the members
// call and route, the notes relay, the one retry after a refused token.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "externalapi/externalapi.h"
#include "fakes/cloud_oms.h"
#include "fakes/cloud_world.h"
#include "net/url.h"
#include "support/http_client.h"
#include "support/program_world.h"
#include "support/router_server.h"

namespace {

using namespace std::chrono_literals;
using fakes::CloudReply;
using nlohmann::json;

// Set by tests between calls and read through the provider installed in World, possibly from the
// server's threads; atomic so those reads and writes do not race.
std::atomic<int64_t> organization{42};

// Built once for the whole program through ProgramWorld: the organization provider is installed,
// externalapi::Init runs, and then the router server starts.
struct World {
  fakes::CloudWorld cloud;
  std::unique_ptr<testsupport::RouterServer> server;

  World() {
    externalapi::OrganizationIDProvider = [] { return organization.load(); };
    externalapi::Init();
    server = std::make_unique<testsupport::RouterServer>();
  }
};

// The environment is registered during static initialisation, and gtest owns the pointer. The
// variable exists only for that side effect.
[[maybe_unused]] const auto* registered =
    ::testing::AddGlobalTestEnvironment(new testsupport::ProgramWorld<World>);
World& world() { return testsupport::ProgramWorld<World>::get(); }

// The 42 in the path matches the organization that SetUp restores. Scripted members replies only
// match while the organization is 42.
constexpr const char* kMembersPath = "/inventory/organizations/42/members";

class ExternalAPITest : public ::testing::Test {
 protected:
  // Restores the organization because one table test changes it. Clears the record so request
  // counts start at zero for each test. Scripted replies that were not used are not cleared.
  void SetUp() override {
    organization = 42;
    cloud().ClearRequests();
  }

  fakes::FakeCloud& cloud() { return world().cloud.cloud(); }

  // Sends a real HTTP request to the router server's port and waits up to 30 seconds.
  testsupport::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                                 const std::vector<std::string>& headers = {}) {
    return testsupport::Request(world().server->port(), method, target, headers, body, 30s);
  }
  // Parses without exceptions, so a body that is not JSON gives a discarded value instead of
  // throwing.
  static json envelope(const testsupport::HttpResponse& reply) { return json::parse(reply.body, nullptr, false); }
};

TEST_F(ExternalAPITest, MembersComeFromTheServiceWithTheSessionAndOrganisation) {
  const auto reply = call("GET", "/api/external/organization/members");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = envelope(reply);
  EXPECT_EQ(body["code"], "SUCCESS");
  EXPECT_EQ(body["data"]["total"], 2);
  // Members as the service sent them, empty members left out.
  EXPECT_NE(reply.body.find(R"({"id":2,"userId":"u_packer","userName":"packer","displayName":"Nhân viên đóng gói",)"
                            R"("isOwner":false,"role":{"name":"packer"},"status":"active"})"),
            std::string::npos)
      << reply.body;

  // Exactly one upstream request per call: no retry when the first reply succeeds.
  const auto sent = cloud().Requests(kMembersPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Accept-Language"), "vi");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + *auth::GetDeviceAccessToken());
  EXPECT_EQ(sent[0].header("Organization"), "42");
  // A GET without a body carries no Content-Type upstream.
  EXPECT_EQ(sent[0].header("Content-Type"), "");
}

TEST_F(ExternalAPITest, RoutesRefuseWithoutAnOrganisationOrWithTheWrongMethod) {
  struct Case {
    int64_t organization;
    std::string method;
    std::string target;
    int status;
    std::string code;
    std::string message;
  };
  // The members route checks the method before the organization: POST with a valid organization
  // gives 405. An organization of 0 or below gives 401. The notes route checks the method first,
  // then orderId, then the organization: PUT with organization 0 still gives 405, and GET without
  // orderId gives 400.
  const std::vector<Case> cases = {
      {42, "POST", "/api/external/organization/members", 405, "METHOD_NOT_ALLOWED", "method not allowed"},
      {0, "GET", "/api/external/organization/members", 401, "ORGANIZATION_NOT_FOUND", "organization ID is not available"},
      {-3, "GET", "/api/external/organization/members", 401, "ORGANIZATION_NOT_FOUND", "organization ID is not available"},
      {42, "PUT", "/api/external/order/notes?orderId=1", 405, "METHOD_NOT_ALLOWED", "method not allowed"},
      {0, "PUT", "/api/external/order/notes", 405, "METHOD_NOT_ALLOWED", "method not allowed"},
      {0, "GET", "/api/external/order/notes", 400, "BAD_REQUEST", "missing orderId parameter"},
      {0, "GET", "/api/external/order/notes?orderId=7", 401, "ORGANIZATION_NOT_FOUND",
       "organization ID is not available"},
  };
  for (const auto& test : cases) {
    organization = test.organization;
    const auto reply = call(test.method, test.target);
    EXPECT_EQ(reply.status, test.status) << test.method << " " << test.target;
    const json body = envelope(reply);
    EXPECT_EQ(body["code"], test.code);
    EXPECT_EQ(body["message"], test.message);
    EXPECT_TRUE(body["data"].is_null());
  }
  // None of these refusals reached the service.
  EXPECT_TRUE(cloud().Requests().empty());

  // Called directly, an empty or "0" organization id fails with its own message.
  for (const char* id : {"", "0"}) {
    auto refused = externalapi::GetOrganizationMembers(base::Context::Background(), id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid organization ID");
  }
}

TEST_F(ExternalAPITest, MembersReplyCodes) {
  struct Case {
    CloudReply reply;
    std::string error;  // "" when the members come back
  };
  // A reply with no code field still counts as success. ERROR with a null or empty message falls
  // back to a generic text. A non-JSON body gives a decode error. The 500 body is trimmed of
  // surrounding spaces and cut to 8190 characters. An empty body leaves the colon out.
  const std::vector<Case> cases = {
      {CloudReply(200, R"({"code":"SUCCESS","data":{"total":1,"items":[{"id":5,"userId":"u"}]}})"), ""},
      {CloudReply(200, R"({"data":{"total":1,"items":[{"id":5,"userId":"u"}]}})"), ""},
      {CloudReply(200, R"({"code":"ERROR","message":null})"), "External API request failed"},
      {CloudReply(200, R"({"code":"ERROR","message":""})"), "External API request failed"},
      {CloudReply(200, R"({"code":"FORBIDDEN","message":"không có quyền"})"), "không có quyền"},
      {CloudReply(200, "not json"), "decode external API response: "},
      {CloudReply(500, "  " + std::string(20000, 'e') + "  "),
       "External API returned status 500: " + std::string(8190, 'e')},
      {CloudReply(503, ""), "External API returned status 503"},
  };
  for (const auto& test : cases) {
    // Each Script queues one reply, which is used by the next request to that path.
    cloud().Script(kMembersPath, test.reply);
    auto members = externalapi::GetOrganizationMembers(base::Context::Background(), "42");
    if (test.error.empty()) {
      ASSERT_TRUE(members) << members.error().message();
      EXPECT_EQ(members->total, 1);
      EXPECT_EQ(members->items.at(0).id, 5);
    } else {
      ASSERT_FALSE(members) << test.reply.body;
      EXPECT_TRUE(members.error().message().starts_with(test.error)) << members.error().message().substr(0, 200);
      // Only the 500 case compares the whole message, to pin the cut length. The other cases check
      // the prefix, since detail such as a decode error's text follows it.
      if (test.reply.status == 500) {
        EXPECT_EQ(members.error().message(), test.error);
      }
    }
  }
}

// The scripted 401 is used by the first request. After the token is renewed, the second request
// falls through to the fake's normal members route and succeeds.
TEST_F(ExternalAPITest, ARefusedTokenIsRenewedAndTheCallMadeOnceMore) {
  const std::string before = *auth::GetDeviceAccessToken();
  cloud().Script(kMembersPath, CloudReply(401, R"({"code":"UNAUTHORIZED","message":"expired"})"));
  auto members = externalapi::GetOrganizationMembers(base::Context::Background(), "42");
  ASSERT_TRUE(members) << members.error().message();
  const auto sent = cloud().Requests(kMembersPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + before);
  EXPECT_NE(sent[1].header("Authorization"), sent[0].header("Authorization"));
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + *auth::GetDeviceAccessToken());

  // When the renewal fails, the first refusal is the answer; nothing is
  // sent again.
  for (const std::string& body : {std::string(""), std::string(R"({"code":"FORBIDDEN"})")}) {
    cloud().ClearRequests();
    cloud().Script("/api/kivandor/oauth/refresh", CloudReply(500, "{}"));
    cloud().Script(kMembersPath, CloudReply(403, body));
    const auto reply = call("GET", "/api/external/organization/members");
    // A 403 is also treated as a refusal. The renewal is tried, and when it fails the router
    // answers 502 with the first reply's status, plus its body when the body is not empty.
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(envelope(reply)["code"], "EXTERNAL_API_ERROR");
    EXPECT_EQ(envelope(reply)["message"],
              body.empty() ? "External API returned status 403" : "External API returned status 403: " + body);
    EXPECT_EQ(cloud().Requests(kMembersPath).size(), 1u);
  }
}

// The router decodes orderId, and the client sends it upstream escaped again as one path segment.
// The request body and Content-Type pass through unchanged.
TEST_F(ExternalAPITest, NotesAreRelayedAsTheServiceSendsThem) {
  const std::string notesPath = "/inventory/orders/a/b/notes";  // decoded
  const auto posted = call("POST", "/api/external/order/notes?orderId=a%2Fb", R"({"note":"Gói kỹ"})",
                           {"Content-Type: application/json"});
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.header("Content-Type"), "application/json");
  EXPECT_EQ(envelope(posted)["data"]["note"], "Gói kỹ");

  const auto read = call("GET", "/api/external/order/notes?orderId=a%2Fb");
  ASSERT_EQ(read.status, 200);
  const json items = envelope(read)["data"]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["note"], "Gói kỹ");
  // The fake service stored the note under organization "42" and the decoded id "a/b".
  EXPECT_EQ(cloud().oms().Notes("42", "a/b"), items);

  const auto sent = cloud().Requests(notesPath);
  ASSERT_EQ(sent.size(), 2u);
  // The slash inside the id is sent as %2F, so the service sees the order segment as one segment.
  EXPECT_EQ(sent[0].rawPath, "/inventory/orders/a%2Fb/notes");
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"note":"Gói kỹ"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Organization"), "42");
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].body, "");

  // Ids that could change the path stay one segment.
  for (const auto& [id, rawPath] : std::vector<std::pair<std::string, std::string>>{
           {"..", "/inventory/orders/%2E%2E/notes"}, {"7?x=1#y", "/inventory/orders/7%3Fx=1%23y/notes"},
           {"50%", "/inventory/orders/50%25/notes"}}) {
    cloud().ClearRequests();
    // EncodeQuery escapes the id, so the router receives it decoded. The upstream path must escape
    // ".." as %2E%2E, "?" and "#", and the literal "%".
    EXPECT_EQ(call("GET", "/api/external/order/notes?" + net::EncodeQuery({{"orderId", id}})).status, 200);
    ASSERT_EQ(cloud().Requests().size(), 1u) << id;
    EXPECT_EQ(cloud().Requests()[0].rawPath, rawPath);
  }

  // Errors of the service reach the client as they are, not as envelopes.
  cloud().Script("/inventory/orders/9/notes",
                 CloudReply(404, R"({"code":"NOT_FOUND","message":"order 9"})", {{"Content-Type", "text/plain"}}));
  const auto missing = call("GET", "/api/external/order/notes?orderId=9");
  EXPECT_EQ(missing.status, 404);
  // The service's text/plain Content-Type is replaced by application/json, while the status and
  // body pass through unchanged.
  EXPECT_EQ(missing.header("Content-Type"), "application/json");
  EXPECT_EQ(missing.body, R"({"code":"NOT_FOUND","message":"order 9"})");
}

// After a 401, the same body and Content-Type are sent again with a renewed token, and the second
// reply is the answer.
TEST_F(ExternalAPITest, ARefusedNotesCallIsSentOnceMoreWithTheSameBody) {
  cloud().Script("/inventory/orders/5/notes", CloudReply(401, R"({"code":"UNAUTHORIZED"})"));
  const auto posted = call("POST", "/api/external/order/notes?orderId=5", R"({"note":"lần hai"})",
                           {"Content-Type: application/json; charset=utf-8"});
  EXPECT_EQ(posted.status, 200) << posted.body;
  const auto sent = cloud().Requests("/inventory/orders/5/notes");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(sent[1].header("Authorization"), sent[0].header("Authorization"));

  // The second reply is relayed whatever it is.
  cloud().ClearRequests();
  // Two replies are queued. The first 403 triggers renewal and one retry, and the retry's 403 is
  // relayed with no further attempt.
  cloud().Script("/inventory/orders/5/notes", CloudReply(403, "{}"));
  cloud().Script("/inventory/orders/5/notes", CloudReply(403, R"({"code":"FORBIDDEN"})"));
  const auto twice = call("GET", "/api/external/order/notes?orderId=5");
  EXPECT_EQ(twice.status, 403);
  EXPECT_EQ(twice.body, R"({"code":"FORBIDDEN"})");

  // A failed renewal ends it with 502.
  cloud().ClearRequests();
  // The renewal fails, so the router answers 502 with a message naming the upstream status. The
  // notes path sees only the first request.
  cloud().Script("/api/kivandor/oauth/refresh", CloudReply(500, "{}"));
  cloud().Script("/inventory/orders/5/notes", CloudReply(401, "{}"));
  const auto failed = call("GET", "/api/external/order/notes?orderId=5");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(envelope(failed)["message"].get<std::string>().starts_with(
      "failed to refresh token after upstream status 401: "))
      << failed.body;
  EXPECT_EQ(cloud().Requests("/inventory/orders/5/notes").size(), 1u);
}

TEST_F(ExternalAPITest, TheRelayedBodyIsCappedAndAnUnreachableServiceIs502) {
  // A 2 MiB note is refused with 413 before anything is sent upstream.
  const auto tooLarge = call("POST", "/api/external/order/notes?orderId=5",
                             R"({"note":")" + std::string(2 * 1024 * 1024, 'x') + R"("})",
                             {"Content-Type: application/json"});
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(envelope(tooLarge)["message"], "http: request body too large");
  EXPECT_TRUE(cloud().Requests().empty());

  // Points the service base URL at a loopback port the test expects to refuse connections. The
  // same running server then reaches that address, so the base URL is read when each request is
  // made. The message starts with the method and full upstream URL.
  testsupport::ScopedEnv nowhere("KIVANDOR_OMS_BASE_URL", "http://127.0.0.1:9/inventory/");
  const auto unreachable = call("GET", "/api/external/order/notes?orderId=5");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(envelope(unreachable)["code"], "EXTERNAL_API_ERROR");
  EXPECT_TRUE(envelope(unreachable)["message"].get<std::string>().starts_with(
      R"(Get "http://127.0.0.1:9/inventory/orders/5/notes": )"))
      << unreachable.body;
}

}  // namespace
