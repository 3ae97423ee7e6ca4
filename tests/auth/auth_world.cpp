/*
 * Builds the one world that every AuthTest runs in and implements the fixture's helpers against
 * it. A gtest global environment creates World before the first test: it points the data folder
 * and CA file at a temp folder, exports the fake cloud's endpoints, opens the database, installs a
 * hand-moved clock and recording login/logout hooks, calls auth::Init, and serves the default
 * router on a loopback port from a thread. Tests reach the routes through call, move time with
 * advance, and read the hook records under the hooks mutex. SetUp resets the session, the fake
 * cloud and the records before each test.
 */
#include "auth_world.h"

#include <thread>

#include "app/clock.h"
#include "auth/auth.h"
#include "db/db.h"
#include "db/settings.h"
#include "fakes/cloud_oauth.h"
#include "net/http_client.h"
#include "net/router.h"
#include "net/server.h"
#include "net/url.h"
#include "platform/credentials.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace authtest {

namespace {

using namespace std::chrono_literals;

// What the hooks and the clock touch is shared with them: tasks of the auth
// module may still call them while the world is taken down.
struct Hooks {
  std::mutex mu;
  std::condition_variable cv;
  // Each account given to LoginHook, reparsed from its dump so that the record is a plain json
  // value.
  std::vector<nlohmann::json> logins;
  int logouts = 0;
};

// Starts at the real time when it is built and then changes only through AuthTest::advance; the
// mutex is needed because server threads read it while tests move it.
struct HandClock {
  std::mutex mu;
  base::Time now = base::Now();
};

// Members are built in declaration order, so the data-dir and CA-file variables exist before the
// CA, the cloud and the database use them; they are restored only after the destructor body has
// shut the server down.
struct World {
  testsupport::TempDir temp;
  testsupport::ScopedEnv dataDir{"KIVANDOR_DATA_DIR", (temp / "data").string()};
  testsupport::TestCA ca = testsupport::MakeTestCA(temp / "tls");
  testsupport::ScopedEnv caFile{"KIVANDOR_CA_FILE", ca.caFile.string()};
  // The fake cloud serves HTTPS with the key and certificate issued by the test CA, whose file is
  // the one named in KIVANDOR_CA_FILE above.
  fakes::FakeCloud cloud{{ca.certFile.string(), ca.keyFile.string()}};
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> endpoints;
  std::unique_ptr<net::Server> server;
  std::thread serving;

  std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();

  World() {
    // Each name and value the fake cloud reports is set for the world's whole life, so the code
    // under test reads the fake's addresses.
    for (const auto& [name, value] : cloud.Environment()) {
      endpoints.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
    }
    EXPECT_TRUE(db::InitAt(temp / "data"));
    app::Clock movedByHand;
    // The lambda copies the shared_ptr, so the clock outlives World for any task still calling it.
    movedByHand.now = [clock = clock] {
      std::lock_guard lock(clock->mu);
      return clock->now;
    };
    // The clock and both hooks are installed before auth::Init runs and before the server accepts
    // requests.
    app::SetClock(movedByHand);
    auth::LoginHook = [hooks = hooks](const auth::AccountData& account) {
      std::lock_guard lock(hooks->mu);
      // Logins are appended and waiters woken under the same mutex, so waitForLogins cannot miss a
      // notification.
      hooks->logins.push_back(nlohmann::json::parse(account.dump()));
      hooks->cv.notify_all();
    };
    auth::LogoutHook = [hooks = hooks] {
      std::lock_guard lock(hooks->mu);
      ++hooks->logouts;
    };
    auth::Init();
    // Port 0 lets the system choose a free port, which port() reads back; every request goes to
    // the default router.
    server = std::make_unique<net::Server>(
        "127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) { net::DefaultRouter().ServeHTTP(w, r); });
    EXPECT_TRUE(server->Listen());
    serving = std::thread([this] { (void)server->Serve(); });
  }

  ~World() {
    (void)server->Shutdown(std::chrono::steady_clock::now() + 2s);
    serving.join();
    db::Close();
  }
};

// Set before the first test and cleared after the last; every AuthTest helper dereferences it.
World* world = nullptr;

class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { world = new World; }
  void TearDown() override {
    delete world;
    world = nullptr;
  }
};

// Registration happens during static initialisation, before main runs the tests, and gtest owns
// the environment from then on.
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

// Gives the value of the first matching key in the URL's query; a URL without '?' and a missing
// key both give "", the same as an empty value.
std::string queryValue(const std::string& url, const std::string& key) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return "";
  for (const auto& [k, v] : net::ParseQuery(url.substr(question + 1))) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

void AuthTest::SetUp() {
  // A fresh hour: the pairing rate limit's window and any attempt from
  // before are over.
  advance(1h);
  // Logging out drops any session the previous test left; the fake account and an expiry of 3600
  // seconds are the defaults the tests compute against.
  post("/api/auth/logout");
  cloud().ClearRequests();
  cloud().oauth().SetAccount({{"displayName", "Kho Hà Nội"}, {"email", "packer@example.com"}});
  cloud().oauth().SetExpiresIn(3600);
  // Cleared under the mutex because a notification task from the previous test may still be
  // writing.
  std::lock_guard lock(world->hooks->mu);
  world->hooks->logins.clear();
  world->hooks->logouts = 0;
}

void AuthTest::TearDown() {
  // Login notifications run in tasks of their own; let them land before the
  // next test clears the record.
  std::this_thread::sleep_for(20ms);
}

fakes::FakeCloud& AuthTest::cloud() { return world->cloud; }

int AuthTest::port() { return world->server->Port(); }

Reply AuthTest::call(const std::string& method, const std::string& target, const std::string& body) {
  Reply reply;
  // A 30-second timeout; parsing with exceptions off turns a body that is not JSON into a
  // discarded value instead of throwing.
  reply.raw = testsupport::Request(port(), method, target, {}, body, 30s);
  reply.status = reply.raw.status;
  reply.json = nlohmann::json::parse(reply.raw.body, nullptr, false);
  return reply;
}

base::Time AuthTest::now() {
  std::lock_guard lock(world->clock->mu);
  return world->clock->now;
}

void AuthTest::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(world->clock->mu);
  world->clock->now += by;
}

StartedPairing AuthTest::startPairing() {
  const Reply started = post("/api/auth/pairing/start");
  EXPECT_EQ(started.status, 200) << started.raw.body;
  StartedPairing pairing;
  // If the route fails, every member is "" and the status expectation above reports why.
  pairing.authorizationUrl = started.json["data"].value("authorizationUrl", "");
  pairing.state = queryValue(pairing.authorizationUrl, "state");
  pairing.challenge = queryValue(pairing.authorizationUrl, "code_challenge");
  pairing.deviceId = queryValue(pairing.authorizationUrl, "device_id");
  pairing.redirectUri = queryValue(pairing.authorizationUrl, "redirect_uri");
  return pairing;
}

std::pair<std::string, std::string> AuthTest::authorize(const std::string& authorizationUrl) {
  net::ClientRequest request;
  request.url = authorizationUrl;
  // The fake connect page answers with a 302; the code and state are read from its Location query,
  // so the redirect address is never requested.
  request.followRedirects = false;
  request.timeout = 10s;
  auto reply = net::Do(request);
  EXPECT_TRUE(reply) << reply.error().message();
  if (!reply) return {};
  EXPECT_EQ(reply->status, 302) << reply->body;
  const std::string location = reply->headers.Get("Location");
  return {queryValue(location, "code"), queryValue(location, "state")};
}

base::Time AuthTest::pair() {
  advance(61s);  // never held back by the pairing rate limit
  const auto [code, state] = authorize(startPairing().authorizationUrl);
  // The time is read after authorization and before completion; since the clock moves only through
  // advance, it is also the time the complete route sees.
  const base::Time at = now();
  const Reply completed = post("/api/auth/pairing/complete", nlohmann::json{{"code", code}, {"state", state}}.dump());
  EXPECT_EQ(completed.status, 200) << completed.raw.body;
  return at;
}

std::string AuthTest::deviceId() { return db::GetSettingText("kivandor_device_id").value_or(""); }

std::string AuthTest::credentialFolder() { return (world->temp / "data" / "credentials").string(); }

std::string AuthTest::storedRefreshToken() {
  // The credential's name is "Kivandor Recorder:" plus the device id, and its user name must be
  // that same device id.
  auto credential = platform::ReadCredential(credentialFolder(), "Kivandor Recorder:" + deviceId());
  if (!credential) return "";
  EXPECT_EQ(credential->userName, deviceId());
  return credential->secret;
}

std::vector<nlohmann::json> AuthTest::logins() {
  std::lock_guard lock(world->hooks->mu);
  return world->hooks->logins;
}

bool AuthTest::waitForLogins(size_t count) {
  std::unique_lock lock(world->hooks->mu);
  // Wakes on each login notification and gives up after five seconds, returning false if fewer
  // than count logins have arrived.
  return world->hooks->cv.wait_for(lock, 5s, [&] { return world->hooks->logins.size() >= count; });
}

int AuthTest::logouts() {
  std::lock_guard lock(world->hooks->mu);
  return world->hooks->logouts;
}

}  // namespace authtest
