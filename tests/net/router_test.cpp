/*
 * Tests net::Router's choice of pattern, its redirects to the slash-terminated or cleaned path,
 * its 404, and re-registration. It also covers net::CleanPath, net::StripPrefix and the query
 * accessors of Request. Requests are made with MakeRequest and replies captured by Recorder, so no
 * sockets are involved.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include "net_test_util.h"

namespace {

using nettest::MakeRequest;
using nettest::Recorder;

net::Handler tagging(std::string tag) {
  // The body names the pattern that served the request.
  return [tag](net::ResponseWriter& w, net::Request&) { w.Write(tag); };
}

struct RouteCase {
  std::string method;
  std::string path;
  std::string rawQuery;
  int status;
  std::string bodyOrLocation;  // the serving pattern, or the redirect target
};

TEST(RouterTest, MatchesAndRedirectsLikeTheRulesSay) {
  net::Router router;
  // Patterns ending in "/" serve their whole subtree; the others serve only their exact path, as
  // the cases below show.
  for (const char* pattern : {"/", "/api/", "/api/x", "/api/x/", "/ui/", "/exact", "/dir y/"}) {
    router.Handle(pattern, tagging(pattern));
  }
  // A redirect keeps the query; "/api/../exact" with "q=1" goes to "/exact?q=1". "/exact/" falls
  // to "/" because "/exact" has no subtree.
  const std::vector<RouteCase> cases = {
      {"GET", "/api/x", "", 200, "/api/x"},            // exact pattern
      {"GET", "/api/x/", "", 200, "/api/x/"},          // subtree root
      {"GET", "/api/x/y/z", "", 200, "/api/x/"},       // longest subtree wins
      {"GET", "/api/y", "", 200, "/api/"},             // shorter subtree
      {"GET", "/other", "", 200, "/"},                 // catch-all
      {"GET", "/exact/", "", 200, "/"},                // an exact pattern has no subtree
      {"GET", "/ui", "", 301, "/ui/"},                 // subtree root without its slash
      {"GET", "/ui", "tab=2&x=%20", 301, "/ui/?tab=2&x=%20"},
      {"POST", "/ui", "", 301, "/ui/"},
      {"GET", "/api", "", 301, "/api/"},
      {"GET", "/dir y", "", 301, "/dir%20y/"},         // the target is escaped
      {"GET", "//api/x", "", 301, "/api/x"},           // unclean paths go to their clean form
      {"GET", "/api/../exact", "q=1", 301, "/exact?q=1"},
      {"GET", "/a/./b/", "", 301, "/a/b/"},
      {"CONNECT", "//api/x", "", 200, "/"},            // CONNECT paths are not cleaned
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.rawQuery);
    Recorder w;
    net::Request r = MakeRequest(c.method, c.path, c.rawQuery);
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status);
    // A redirect is checked by its Location header, anything else by the tag in its body.
    if (c.status == 301) {
      EXPECT_EQ(w.sent.Get("Location"), c.bodyOrLocation);
    } else {
      EXPECT_EQ(w.body, c.bodyOrLocation);
    }
  }
}

TEST(RouterTest, RedirectBodyOnlyForGet) {
  net::Router router;
  router.Handle("/ui/", tagging("ui"));
  Recorder get;
  net::Request getReq = MakeRequest("GET", "/ui");
  router.ServeHTTP(get, getReq);
  // GET gets a short HTML link to the target.
  EXPECT_EQ(get.body, "<a href=\"/ui/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.sent.Get("Content-Type"), "text/html; charset=utf-8");

  Recorder head;
  net::Request headReq = MakeRequest("HEAD", "/ui");
  router.ServeHTTP(head, headReq);
  // HEAD gets no body but the same Content-Type.
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.sent.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(RouterTest, NoMatchIs404AndLaterRegistrationReplaces) {
  net::Router router;
  router.Handle("/a", tagging("first"));
  // Registering "/a" again replaces the first handler, so "second" serves.
  router.Handle("/a", tagging("second"));
  Recorder missing;
  net::Request r = MakeRequest("GET", "/b");
  router.ServeHTTP(missing, r);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.sent.Get("X-Content-Type-Options"), "nosniff");

  Recorder found;
  net::Request a = MakeRequest("GET", "/a");
  router.ServeHTTP(found, a);
  EXPECT_EQ(found.body, "second");
  // Match returns the pattern that would serve a path, or "" when none does.
  EXPECT_EQ(router.Match("/a"), "/a");
  EXPECT_EQ(router.Match("/b"), "");
}

TEST(RouterTest, CleanPath) {
  // Worked cases: "/a/./b/../c//" drops ".", resolves "b/.." and the double slash to give "/a/c/".
  // ".." never climbs above "/". "..." is a plain name. A trailing slash is kept, and "" becomes
  // "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"/", "/"},           {"a", "/a"},          {"/a/./b/../c//", "/a/c/"},
      {"/../..", "/"},    {"/a/..", "/"},       {"//a//b", "/a/b"},   {"/a/b/", "/a/b/"},
      {"/a/b/..//", "/a/"}, {"/./", "/"},       {"/.../", "/.../"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(net::CleanPath(in), want) << in;
}

TEST(RouterTest, StripPrefixHandsOnTheRest) {
  std::string seenPath, seenRaw;
  net::Handler inner = [&](net::ResponseWriter& w, net::Request& r) {
    seenPath = r.path;
    seenRaw = r.rawPath;
    w.WriteHeader(204);
  };
  // The prefix comes off both forms: "/ui/a b" becomes "a b" and "/ui/a%20b" becomes "a%20b".
  net::Handler strip = net::StripPrefix("/ui/", inner);
  Recorder w;
  net::Request r = MakeRequest("GET", "/ui/a b");
  r.rawPath = "/ui/a%20b";
  strip(w, r);
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(seenPath, "a b");
  EXPECT_EQ(seenRaw, "a%20b");
  EXPECT_EQ(r.path, "/ui/a b");  // the request is given back unchanged

  Recorder other;
  net::Request outside = MakeRequest("GET", "/elsewhere");
  strip(other, outside);
  // A path outside the prefix gets 404 instead of the inner handler's 204.
  EXPECT_EQ(other.status, 404);
}

TEST(RouterTest, QueryAccessorsDecode) {
  // "a" is repeated, "+" decodes to a space and "%21" to "!". "%zz" cannot be decoded, so the
  // "bad" pair counts as absent, while "flag", with no "=", counts as present.
  net::Request r = MakeRequest("GET", "/", "a=1&b=x+y%21&a=2&bad=%zz&flag");
  EXPECT_EQ(r.query("a"), "1");
  EXPECT_EQ(r.queryValues("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.query("b"), "x y!");
  EXPECT_FALSE(r.hasQuery("bad"));
  EXPECT_TRUE(r.hasQuery("flag"));
  EXPECT_EQ(r.query("missing"), "");
}

}  // namespace
