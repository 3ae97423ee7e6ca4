#include "net/destinations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/router.h"
#include "net_test_util.h"
#include "support/counting_listener.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using net::AddressScope;
using net::Destinations;
using nettest::TestServer;
using testsupport::CountingListener;
using namespace std::chrono_literals;

TEST(AddressScopes, EachRangeAndItsEdgesAndWhatEachRuleAdmits) {
  struct Case {
    const char* ip;
    AddressScope scope;
  };
  using S = AddressScope;
  const Case cases[] = {
      // this computer
      {"0.0.0.0", S::Unspecified},
      {"0.255.255.255", S::Unspecified},
      {"::", S::Unspecified},
      {"127.0.0.1", S::Loopback},
      {"127.255.255.254", S::Loopback},
      {"::1", S::Loopback},
      {"::ffff:127.0.0.1", S::Loopback},
      {"::ffff:0.0.0.0", S::Unspecified},
      {"::127.0.0.1", S::Loopback},
      {"64:ff9b::7f00:1", S::Loopback},
      {"2002:7f00:1::1", S::Loopback},
      // links and groups
      {"169.254.169.254", S::LinkLocal},
      {"169.254.0.0", S::LinkLocal},
      {"169.255.0.1", S::Public},
      {"::ffff:169.254.169.254", S::LinkLocal},
      {"fe80::1", S::LinkLocal},
      {"febf:ffff::1", S::LinkLocal},
      {"224.0.0.1", S::Multicast},
      {"239.255.255.255", S::Multicast},
      {"ff02::1", S::Multicast},
      {"255.255.255.255", S::Broadcast},
      // private networks
      {"10.0.0.0", S::Private},
      {"10.255.255.1", S::Private},
      {"11.0.0.1", S::Public},
      {"172.15.255.255", S::Public},
      {"172.16.0.1", S::Private},
      {"172.31.255.255", S::Private},
      {"172.32.0.0", S::Public},
      {"192.168.1.1", S::Private},
      {"192.169.0.1", S::Public},
      {"100.63.255.255", S::Public},
      {"100.64.0.1", S::Private},
      {"100.127.255.255", S::Private},
      {"100.128.0.0", S::Public},
      {"::ffff:10.1.2.3", S::Private},
      {"fc00::1", S::Private},
      {"fdff:ffff::1", S::Private},
      {"fec0::1", S::Private},
      {"64:ff9b:1::a", S::Private},
      {"2002:c0a8:101::1", S::Private},
      // never on the internet
      {"192.0.2.1", S::Reserved},
      {"198.51.100.7", S::Reserved},
      {"203.0.113.255", S::Reserved},
      {"198.19.255.255", S::Reserved},
      {"192.0.0.8", S::Reserved},
      {"240.0.0.1", S::Reserved},
      {"2001:db8::1", S::Reserved},
      {"2001::1", S::Reserved},
      {"100::1", S::Reserved},
      {"not an address", S::Reserved},
      // the internet
      {"8.8.8.8", S::Public},
      {"1.1.1.1", S::Public},
      {"223.255.255.255", S::Public},
      {"::ffff:8.8.8.8", S::Public},
      {"64:ff9b::808:808", S::Public},
      {"2606:4700::1111", S::Public},
      {"2001:200::1", S::Public},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(net::ClassifyAddress(c.ip), c.scope);
  }

  // Expected admission per rule. Any admits every scope. NotLocal refuses only loopback,
  // unspecified, link-local, multicast and broadcast, so Private and Reserved, including
  // unparseable text, still pass. PublicOnly admits Public alone.
  struct Admitted {
    AddressScope scope;
    bool notLocal;
    bool publicOnly;
  };
  const Admitted rules[] = {
      {S::Public, true, true},       {S::Private, true, false},    {S::Reserved, true, false},
      {S::Loopback, false, false},   {S::Unspecified, false, false}, {S::LinkLocal, false, false},
      {S::Multicast, false, false},  {S::Broadcast, false, false},
  };
  for (const Admitted& rule : rules) {
    // DescribeScope's text labels each failure, and it is the same wording that appears in
    // parentheses in the refusal messages below.
    SCOPED_TRACE(std::string(net::DescribeScope(rule.scope)));
    EXPECT_TRUE(net::Admits(Destinations::Any, rule.scope));
    EXPECT_EQ(net::Admits(Destinations::NotLocal, rule.scope), rule.notLocal);
    EXPECT_EQ(net::Admits(Destinations::PublicOnly, rule.scope), rule.publicOnly);
  }
}

TEST(AddressScopes, ConfiguredPeerOriginsComeFromTheSetVariablesOnly) {
  testsupport::ScopedEnv cloud("KIVANDOR_CLOUD_BASE_URL", " HTTP://127.0.0.1:8080/api \n");
  testsupport::ScopedEnv oms("KIVANDOR_OMS_BASE_URL", "https://oms.test/inventory");
  testsupport::ScopedEnv watermark("KIVANDOR_WATERMARK_ORIGIN", "");
  EXPECT_TRUE(net::IsConfiguredPeerOrigin("http://127.0.0.1:8080/other?x=1"));
  EXPECT_TRUE(net::IsConfiguredPeerOrigin("https://OMS.test:443/files/a.pdf"));
  EXPECT_FALSE(net::IsConfiguredPeerOrigin("http://127.0.0.1:8081/"));
  EXPECT_FALSE(net::IsConfiguredPeerOrigin("https://127.0.0.1:8080/"));
  EXPECT_FALSE(net::IsConfiguredPeerOrigin("http://localhost:8080/"));
  EXPECT_FALSE(net::IsConfiguredPeerOrigin("http://127.0.0.1.evil.test:8080/"));
  EXPECT_FALSE(net::IsConfiguredPeerOrigin("http://oms.test/"));
}

// A stand-in server whose origin the configuration names, and listeners on
// this computer that only count who reaches them.
class DestinationRuleTest : public testing::Test {
 protected:
  // Routes: /here redirects within the same origin, /away redirects to the counting listener (a
  // different loopback origin), /see-other sends a 303 to /method, which echoes the request
  // method, and /loop redirects to itself forever.
  DestinationRuleTest() {
    router.Handle("/label", [](net::ResponseWriter& w, net::Request&) { w.Write("label"); });
    router.Handle("/here", [](net::ResponseWriter& w, net::Request& r) { net::Redirect(w, r, "/label", 302); });
    router.Handle("/away", [this](net::ResponseWriter& w, net::Request& r) {
      net::Redirect(w, r, target.url("/secret"), 302);
    });
    router.Handle("/see-other", [](net::ResponseWriter& w, net::Request& r) { net::Redirect(w, r, "/method", 303); });
    router.Handle("/method", [](net::ResponseWriter& w, net::Request& r) { w.Write(r.method); });
    router.Handle("/loop", [](net::ResponseWriter& w, net::Request& r) { net::Redirect(w, r, "/loop", 302); });
  }

  // Sends one request under the given rule. The Result holds either the final response after
  // redirects or an error.
  base::Result<net::ClientResponse> fetch(const std::string& url, Destinations rule, std::string method = "GET") {
    net::ClientRequest request;
    request.url = url;
    request.method = std::move(method);
    request.destinations = rule;
    return net::Do(request);
  }

  net::Router router;
  // Members are built in declaration order. router must exist before standIn can route to it, and
  // configured needs standIn's URL, so its port is known before the origin is configured.
  TestServer standIn{[this](net::ResponseWriter& w, net::Request& r) { router.ServeHTTP(w, r); }};
  testsupport::ScopedEnv configured{"KIVANDOR_OMS_BASE_URL", standIn.url("/inventory")};
  CountingListener target;
  // A second listener on ::1 may fail to listen on a host without IPv6, so tests check listening()
  // before using it.
  CountingListener target6{"::1"};
};

TEST_F(DestinationRuleTest, AddressesOnThisComputerAreNeverConnectedTo) {
  ASSERT_TRUE(target.listening());
  const std::string port = std::to_string(target.port());
  struct Case {
    std::string url;
    Destinations rule;
    std::string refusal;  // "" when the request reaches the listener
  };
  std::vector<Case> cases = {
      {target.url("/"), Destinations::NotLocal, "download refused: 127.0.0.1 is this computer (loopback)"},
      {target.url("/"), Destinations::PublicOnly, "download refused: 127.0.0.1 is this computer (loopback)"},
      // Checked on the address the name leads to.
      {"http://localhost:" + port + "/", Destinations::NotLocal, "is this computer (loopback)"},
      {"http://0.0.0.0:" + port + "/", Destinations::NotLocal,
       "download refused: 0.0.0.0 is this computer (unspecified address)"},
      {"http://[::ffff:127.0.0.1]:" + port + "/", Destinations::PublicOnly,
       "download refused: ::ffff:127.0.0.1 is this computer (loopback)"},
      {target.url("/"), Destinations::Any, ""},
  };
  if (target6.listening()) {
    cases.push_back({target6.url("/"), Destinations::NotLocal, "download refused: ::1 is this computer (loopback)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The count before each request is taken per case, so each case is judged only by the
    // connections it caused.
    const size_t before = target.accepted() + target6.accepted();
    auto reply = fetch(c.url, c.rule);
    if (c.refusal.empty()) {
      // Under Any, the reply itself is not examined. The listener seeing exactly one more accept,
      // within 10 seconds, is the evidence that the request went out.
      EXPECT_TRUE(testsupport::Eventually([&] { return target.accepted() + target6.accepted() == before + 1; }, 10s));
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().message().find(c.refusal), std::string::npos) << reply.error().message();
    // Errors are prefixed with Get "<url>": using the URL as given, and are typed
    // DestinationRefused rather than TransferFault, so callers can tell a refusal from a failed
    // transfer.
    EXPECT_TRUE(reply.error().message().starts_with("Get \"" + c.url + "\": ")) << reply.error().message();
    EXPECT_NE(reply.error().As<net::DestinationRefused>(), nullptr);
    EXPECT_EQ(reply.error().As<net::TransferFault>(), nullptr);
    EXPECT_EQ(target.accepted() + target6.accepted(), before);
  }
}

TEST_F(DestinationRuleTest, AConfiguredPeersOriginIsReachedAndEachRedirectHopIsChecked) {
  // The stand-in on 127.0.0.1 is admitted by its configured origin; its
  // redirects on the same origin are followed, and a redirect's own body
  // never reaches the caller.
  auto same = fetch(standIn.url("/here"), Destinations::PublicOnly);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(same->body, "label");
  EXPECT_EQ(same->url, standIn.url("/label"));
  auto seeOther = fetch(standIn.url("/see-other"), Destinations::NotLocal, "POST");
  ASSERT_TRUE(seeOther) << seeOther.error().message();
  EXPECT_EQ(seeOther->body, "GET");
  auto looping = fetch(standIn.url("/loop"), Destinations::NotLocal);
  ASSERT_FALSE(looping);
  EXPECT_TRUE(looping.error().message().ends_with("stopped after 10 redirects")) << looping.error().message();

  // A hop off that origin to this computer is refused before it connects.
  for (const Destinations rule : {Destinations::NotLocal, Destinations::PublicOnly}) {
    // The hop to the listener is refused with exactly the message a direct request would get,
    // apart from the original URL, and the listener stays at zero accepts, so the check runs
    // before connecting.
    auto away = fetch(standIn.url("/away"), rule);
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().message(),
              "Get \"" + standIn.url("/away") + "\": download refused: 127.0.0.1 is this computer (loopback)");
    EXPECT_EQ(target.accepted(), 0u);
  }

  // The same listener, once its own origin is configured, is reached.
  testsupport::ScopedEnv listenerConfigured("KIVANDOR_WATERMARK_ORIGIN", target.url(""));
  (void)fetch(standIn.url("/away"), Destinations::PublicOnly);
  EXPECT_TRUE(testsupport::Eventually([&] { return target.accepted() == 1; }, 10s));
}

}  // namespace
