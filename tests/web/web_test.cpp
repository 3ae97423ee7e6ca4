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

TEST(WebInterface, EmbedsTheBuiltInterface) {
  std::set<std::string> paths;
  for (const base::EmbeddedFile& file : webDistFiles()) paths.insert(std::string(file.path));
  EXPECT_TRUE(paths.contains("index.html"));
  EXPECT_TRUE(paths.contains("favicon.ico"));
  EXPECT_TRUE(paths.contains("assets/app.css"));
}

TEST(WebInterface, ServesTheInterfaceUnderItsPrefix) {
  const net::Handler ui = net::StripPrefix("/ui/", web::Handler());

  const Reply index = Serve(ui, "GET", "/ui/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Kivandor Recorder</title>"), std::string::npos);

  const Reply icon = Serve(ui, "GET", "/ui/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header.Get("Content-Type"), "image/vnd.microsoft.icon");
  EXPECT_EQ(icon.body.substr(0, 4), std::string("\x00\x00\x01\x00", 4));

  const Reply style = Serve(ui, "GET", "/ui/assets/app.css");
  EXPECT_EQ(style.status, 200);
  EXPECT_EQ(style.header.Get("Content-Type"), "text/css; charset=utf-8");

  const Reply assets = Serve(ui, "GET", "/ui/assets/");
  EXPECT_EQ(assets.status, 200);
  EXPECT_NE(assets.body.find("<a href=\"app.css\">app.css</a>"), std::string::npos) << assets.body;

  // Redirects are relative, so they land inside the prefix.
  EXPECT_EQ(Serve(ui, "GET", "/ui/assets").header.Get("Location"), "assets/");
  EXPECT_EQ(Serve(ui, "GET", "/ui/index.html", "tab=2").header.Get("Location"), "./?tab=2");

  const Reply missing = Serve(ui, "GET", "/ui/app.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

}  // namespace
