/*
 * Checks the interface that web::Handler serves from embedded files, mounted under /ui/ with
 * net::StripPrefix as every test here does. The page's script and style tags name hashed bundle
 * files, and bundlesOf pulls those names out. The tests check that the embedded set is exactly the
 * page, the icon and those two bundles, and that content types and headers are right. They also
 * check that the icon is one 120-pixel PNG and that unknown paths give 404.
 */
#include <cstdint>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "net/router.h"
#include "web/dist_files.h"
#include "web/fake_writer.h"
#include "web/web.h"

namespace {

using webtest::Reply;
using webtest::Serve;

// The two bundles the page names: "/ui/assets/index-<hash>.js" and ".css".
struct Bundles {
  std::string script;
  std::string style;
};

// Takes the first match of each tag and captures the path after /ui/; a missing tag leaves its
// field empty, which the tests assert against.
Bundles bundlesOf(const std::string& page) {
  std::smatch script, style;
  const std::regex scriptTag(R"re(<script type="module" crossorigin src="/ui/(assets/index-[A-Z0-9]+\.js)"></script>)re");
  const std::regex styleTag(R"re(<link rel="stylesheet" crossorigin href="/ui/(assets/index-[A-Z0-9]+\.css)">)re");
  Bundles bundles;
  if (std::regex_search(page, script, scriptTag)) bundles.script = script[1];
  if (std::regex_search(page, style, styleTag)) bundles.style = style[1];
  return bundles;
}

// Reads four bytes at the given offset as an unsigned big-endian number: bytes 00 00 00 78 give
// 120. The unsigned char cast stops bytes above 127 from sign-extending.
uint32_t bigEndian32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(WebInterface, EmbedsThePageTheIconAndExactlyTheBundlesThePageNames) {
  std::set<std::string> paths;
  for (const base::EmbeddedFile& file : webDistFiles()) paths.insert(std::string(file.path));
  const net::Handler ui = net::StripPrefix("/ui/", web::Handler());
  const Bundles bundles = bundlesOf(Serve(ui, "GET", "/ui/").body);
  ASSERT_FALSE(bundles.script.empty());
  ASSERT_FALSE(bundles.style.empty());
  // Exact set equality, so both an extra embedded file and a missing bundle fail.
  EXPECT_EQ(paths, (std::set<std::string>{"index.html", "favicon.ico", bundles.script, bundles.style}));
}

TEST(WebInterface, ServesThePageAsTheInterfaceExpectsIt) {
  const net::Handler ui = net::StripPrefix("/ui/", web::Handler());

  const Reply index = Serve(ui, "GET", "/ui/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header.Get("Content-Type"), "text/html; charset=utf-8");
  for (const char* part : {"<html lang=\"vi\">", "<title>Kivandor Recorder</title>",
                           "<meta name=\"theme-color\" content=\"#f8fafc\" />", "href=\"/ui/favicon.ico\"",
                           "<div id=\"root\"></div>"}) {
    EXPECT_NE(index.body.find(part), std::string::npos) << part;
  }
  // Nothing that would keep an old bundle in a browser.
  for (const char* header : {"Cache-Control", "Expires", "ETag", "Last-Modified"}) {
    EXPECT_EQ(index.header.Get(header), "") << header;
  }

  const Bundles bundles = bundlesOf(index.body);
  const Reply script = Serve(ui, "GET", "/ui/" + bundles.script);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  const Reply style = Serve(ui, "GET", "/ui/" + bundles.style);
  EXPECT_EQ(style.status, 200);
  EXPECT_EQ(style.header.Get("Content-Type"), "text/css; charset=utf-8");
}

TEST(WebInterface, IconIsOneSquarePngOf120Pixels) {
  const Reply icon = Serve(net::StripPrefix("/ui/", web::Handler()), "GET", "/ui/favicon.ico");
  ASSERT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header.Get("Content-Type"), "image/vnd.microsoft.icon");
  const std::string& ico = icon.body;
  // 22 is the 6-byte icon header plus one 16-byte directory entry; 24 more bytes cover the PNG
  // signature and the IHDR width and height.
  ASSERT_GT(ico.size(), 22u + 24u);
  EXPECT_EQ(ico.substr(0, 6), std::string("\x00\x00\x01\x00\x01\x00", 6));  // an icon file with one image
  // Bytes 6 and 7 are the single entry's width and height.
  EXPECT_EQ(static_cast<unsigned char>(ico[6]), 120);
  EXPECT_EQ(static_cast<unsigned char>(ico[7]), 120);
  const std::string png = ico.substr(22);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // IHDR data begins at 16 (8-byte signature, 4-byte length, 4-byte type), with the width there
  // and the height at 20.
  EXPECT_EQ(bigEndian32(png, 16), 120u);
  EXPECT_EQ(bigEndian32(png, 20), 120u);
}

TEST(WebInterface, EveryReplyMayBeFramedOnlyByTheInterfaceAndTheDashboard) {
  const net::Handler ui = net::StripPrefix("/ui/", web::Handler());
  const std::string policy = "frame-ancestors 'self' https://app.kivandor.com";
  for (const char* path : {"/ui/", "/ui/favicon.ico", "/ui/missing.js"}) {
    EXPECT_EQ(Serve(ui, "GET", path).header.Get("Content-Security-Policy"), policy) << path;
  }
}

TEST(WebInterface, UnknownPathsAreNotFoundRatherThanThePage) {
  const net::Handler ui = net::StripPrefix("/ui/", web::Handler());
  // Covers a route-like path and an assets name without a hash; none of them may fall back to the
  // page.
  for (const char* path : {"/ui/app.js", "/ui/stations/1", "/ui/assets/index.js"}) {
    const Reply missing = Serve(ui, "GET", path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "404 page not found\n") << path;
  }
}

}  // namespace
