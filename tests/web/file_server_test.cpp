/*
 * Tests web::FileServer over a fixed set of embedded files by calling it through webtest::Serve
 * and checking status codes, redirect targets, content types, lengths and bodies. The cases cover
 * plain files, folders with and without an index page, folder listings, HEAD requests and byte
 * ranges (single, unsatisfiable, malformed and multipart). Each table-driven test builds a new
 * handler from the same file list and traces every case by its request.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/fake_writer.h"
#include "web/web.h"

namespace {

using webtest::Reply;
using webtest::Serve;

// Byte i of the clip is i, so the expected body of any range is simply a substring of kClip.
std::string bytes0To99() {
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>(i);
  return data;
}

const std::string kClip = bytes0To99();

// The names include HTML and URL special characters, a colon, a space and an upper-case extension.
// There are also binary, empty and extension-less files. The root and site folders have an
// index.html, while docs and media do not, so those two get listings.
const std::vector<base::EmbeddedFile> kFiles = {
    {"index.html", "<h1>root</h1>"},
    {"docs/<tag>&.css", "b{}"},
    {"docs/Upper.JS", "let x;"},
    {"docs/a b?#.txt", "odd name"},
    {"docs/blob", std::string_view("\x00\x01\x02", 3)},
    {"docs/page", "<!DOCTYPE html><p>hi"},
    {"docs/readme", "plain words\n"},
    {"docs/sub/deep.json", "{}"},
    {"docs/sub-file.svg", "<svg/>"},
    {"docs/x:y.txt", "colon"},
    {"media/clip.bin", kClip},
    {"media/empty.txt", ""},
    {"site/index.html", "site home"},
};

// An empty location or content type expects that header to read as empty.
struct Case {
  std::string method;
  std::string path;
  std::string query;
  int status;
  std::string location;
  std::string contentType;
  std::string body;
};

TEST(FileServer, AnswersPathsLikeAStaticFileServer) {
  const net::Handler handler = web::FileServer(kFiles);
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  // Redirects are relative to the request. "/docs" goes to "docs/", "/docs/readme/" goes to
  // "../readme" and "/site/index.html?a=1" goes to "./?a=1". "/nope/index.html" is redirected even
  // though that folder does not exist, and "/Index.html" is a 404, so names are matched case by
  // case.
  const std::vector<Case> cases = {
      {"GET", "/", "", 200, "", html, "<h1>root</h1>"},
      {"GET", "", "", 200, "", html, "<h1>root</h1>"},
      {"GET", "/site/", "", 200, "", html, "site home"},
      {"GET", "/docs/readme", "", 200, "", text, "plain words\n"},
      {"GET", "/docs/../docs/readme", "", 200, "", text, "plain words\n"},
      // Files are only read.
      {"POST", "/docs/readme", "", 405, "", text, "405 method not allowed\n"},
      {"DELETE", "/docs/", "", 405, "", text, "405 method not allowed\n"},
      {"GET", "/docs/blob", "", 200, "", "application/octet-stream", std::string("\x00\x01\x02", 3)},
      {"GET", "/docs/page", "", 200, "", html, "<!DOCTYPE html><p>hi"},
      {"GET", "/docs/Upper.JS", "", 200, "", "text/javascript; charset=utf-8", "let x;"},
      {"GET", "/docs/sub/deep.json", "", 200, "", "application/json", "{}"},
      {"GET", "/docs/sub-file.svg", "", 200, "", "image/svg+xml", "<svg/>"},
      {"GET", "/docs/<tag>&.css", "", 200, "", "text/css; charset=utf-8", "b{}"},
      {"GET", "/docs/a b?#.txt", "", 200, "", text, "odd name"},
      {"GET", "/media/empty.txt", "", 200, "", text, ""},
      // Folders get their slash, files lose it, an index page stands for its folder.
      {"GET", "/docs", "", 301, "docs/", "", ""},
      {"GET", "/docs/sub", "tab=2&x=%20", 301, "sub/?tab=2&x=%20", "", ""},
      {"GET", "docs", "", 301, "docs/", "", ""},
      {"GET", "/docs/readme/", "", 301, "../readme", "", ""},
      {"GET", "/index.html", "", 301, "./", "", ""},
      {"GET", "/site/index.html", "a=1", 301, "./?a=1", "", ""},
      {"GET", "/nope/index.html", "", 301, "./", "", ""},
      {"GET", "/nope", "", 404, "", text, "404 page not found\n"},
      {"GET", "/docs/nope/", "", 404, "", text, "404 page not found\n"},
      {"GET", "/../../etc/passwd", "", 404, "", text, "404 page not found\n"},
      {"GET", "/Index.html", "", 404, "", text, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " \"" + c.path + "\" ?" + c.query);
    const Reply reply = Serve(handler, c.method, c.path, c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header.Get("Location"), c.location);
    EXPECT_EQ(reply.header.Get("Content-Type"), c.contentType);
    EXPECT_EQ(reply.body, c.body);
    // Content-Length and Accept-Ranges are checked only for whole-file answers.
    if (c.status == 200) {
      EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(reply.header.Get("Accept-Ranges"), "bytes");
    }
  }
}

TEST(FileServer, ListsAFolderWithoutIndexPage) {
  const net::Handler handler = web::FileServer(kFiles);
  const Reply reply = Serve(handler, "GET", "/docs/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.Get("Content-Type"), "text/html; charset=utf-8");
  // Entries are sorted by name, so "sub/" comes before "sub-file.svg" because "sub" is a prefix of
  // it. Hrefs are percent-escaped while the text is HTML-escaped. "x:y.txt" gets "./", so the part
  // before the colon is not read as a URL scheme.
  EXPECT_EQ(reply.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"%3Ctag%3E&.css\">&lt;tag&gt;&amp;.css</a>\n"
            "<a href=\"Upper.JS\">Upper.JS</a>\n"
            "<a href=\"a%20b%3F%23.txt\">a b?#.txt</a>\n"
            "<a href=\"blob\">blob</a>\n"
            "<a href=\"page\">page</a>\n"
            "<a href=\"readme\">readme</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"sub-file.svg\">sub-file.svg</a>\n"
            "<a href=\"./x:y.txt\">x:y.txt</a>\n"
            "</pre>\n");

  const Reply head = Serve(handler, "HEAD", "/media/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  const std::string listing = Serve(handler, "GET", "/media/").body;
  EXPECT_NE(listing.find("<a href=\"clip.bin\">clip.bin</a>\n<a href=\"empty.txt\">empty.txt</a>\n"),
            std::string::npos)
      << listing;
  // HEAD on a listing sends the Content-Length of the GET listing, with no body.
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(listing.size()));
}

TEST(FileServer, HeadSendsTheHeadersOfGetWithoutBody) {
  const net::Handler handler = web::FileServer(kFiles);
  const Reply reply = Serve(handler, "HEAD", "/docs/readme");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // "plain words\n" is 12 bytes.
  EXPECT_EQ(reply.header.Get("Content-Length"), "12");
  EXPECT_EQ(reply.body, "");
}

// start and length pick the expected body out of kClip, and length is also the expected
// Content-Length.
struct RangeCase {
  std::string range;
  int status;
  std::string contentRange;
  size_t start;
  size_t length;
};

TEST(FileServer, HonoursSingleByteRanges) {
  const net::Handler handler = web::FileServer(kFiles);
  // For example, "-5" asks for the last 5 bytes, giving 95-99. "-500" and "95-200" are clipped to
  // the file. "200-300,10-11" drops the part that misses and answers the rest as a single range.
  // Two ranges that together exceed the 100 bytes get the whole file with 200.
  const std::vector<RangeCase> cases = {
      {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
      {"bytes=90-", 206, "bytes 90-99/100", 90, 10},
      {"bytes=-5", 206, "bytes 95-99/100", 95, 5},
      {"bytes=-500", 206, "bytes 0-99/100", 0, 100},
      {"bytes=95-200", 206, "bytes 95-99/100", 95, 5},
      {"bytes= 3 - 4 ", 206, "bytes 3-4/100", 3, 2},
      {"bytes=99-99", 206, "bytes 99-99/100", 99, 1},
      {"bytes=200-300,10-11", 206, "bytes 10-11/100", 10, 2},
      {"", 200, "", 0, 100},
      // Asking for more than the whole file is answered with the whole file once.
      {"bytes=0-99,0-99", 200, "", 0, 100},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE("Range: " + c.range);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    const Reply reply = Serve(handler, "GET", "/media/clip.bin", "", headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header.Get("Content-Range"), c.contentRange);
    EXPECT_EQ(reply.header.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(reply.body, kClip.substr(c.start, c.length));
  }

  // HEAD with a range sends the partial headers without a body.
  const Reply head = Serve(handler, "HEAD", "/media/clip.bin", "", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header.Get("Content-Range"), "bytes 10-19/100");
  EXPECT_EQ(head.header.Get("Content-Length"), "10");
  EXPECT_EQ(head.body, "");

  // Embedded files have no validators, so a conditional range gets the whole file.
  const Reply ifRange = Serve(handler, "GET", "/media/clip.bin", "", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(ifRange.status, 200);
  EXPECT_EQ(ifRange.body, kClip);
}

TEST(FileServer, RefusesRangesItCannotSatisfy) {
  const net::Handler handler = web::FileServer(kFiles);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bytes=100-", "bytes */100"},      {"bytes=100-200,300-", "bytes */100"},
      {"bytes=-0", "bytes */100"},        {"bytes=5-1", ""},
      {"bytes=x-5", ""},                  {"items=0-1", ""},
      {"bytes=0-1,junk", ""},             {"bytes=99999999999999999999-", ""},
  };
  for (const auto& [range, contentRange] : cases) {
    SCOPED_TRACE("Range: " + range);
    const Reply reply = Serve(handler, "GET", "/media/clip.bin", "", {{"Range", range}});
    EXPECT_EQ(reply.status, 416);
    EXPECT_EQ(reply.header.Get("Content-Range"), contentRange);
    EXPECT_EQ(reply.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, contentRange.empty() ? "invalid range\n" : "invalid range: failed to overlap\n");
  }

  // An empty file is sent whole whatever range is asked.
  const Reply empty = Serve(handler, "GET", "/media/empty.txt", "", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header.Get("Content-Length"), "0");
}

TEST(FileServer, SendsSeveralRangesAsMultipart) {
  const net::Handler handler = web::FileServer(kFiles);
  // Two ranges that fit inside the file are sent as one multipart body.
  const Reply reply = Serve(handler, "GET", "/media/clip.bin", "", {{"Range", "bytes=0-1, 10-12"}});
  EXPECT_EQ(reply.status, 206);
  const std::string contentType = reply.header.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(contentType.starts_with(prefix)) << contentType;
  // The boundary is chosen by the server, so it is read from the Content-Type header before the
  // body is compared.
  const std::string boundary = contentType.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  EXPECT_EQ(reply.body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            kClip.substr(0, 2) + "\r\n--" + boundary +
                            "\r\nContent-Range: bytes 10-12/100\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            kClip.substr(10, 3) + "\r\n--" + boundary + "--\r\n");
  // The overall Content-Length covers the whole multipart body, and the range of each part is
  // given only inside that part.
  EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_EQ(reply.header.Get("Content-Range"), "");
}

}  // namespace
