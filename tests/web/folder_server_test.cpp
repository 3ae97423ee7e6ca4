/*
 * Exercises web::FolderServer on a temporary folder that holds a served "site" subfolder next to
 * files and symlinks that must stay out of reach. The fixture builds that tree for each test, and
 * handler() wraps a FolderServer whose root callback returns the site path. Each test sends
 * requests through webtest::Serve and checks the status, headers and body. The cases cover path
 * resolution and redirects, folder listings, escapes through .. and symlinks, conditional headers
 * keyed to modification time, byte ranges, reading the root at each request, and streaming a large
 * file both in-process and over a real socket.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/fake_writer.h"
#include "web/web.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;
using webtest::Reply;
using webtest::Serve;

// Written into every file outside site, so each escape case can check that the reply body never
// contains it.
const std::string kSecret = "outside the served folder";
// 2024-05-06 07:08:09.5 UTC: the half second must not spoil date comparisons.
constexpr time_t kModifiedSeconds = 1714979289;
// The HTTP date form of kModifiedSeconds with whole seconds only; clip.bin and docs both get that
// time, so both must report this string as Last-Modified.
const std::string kModified = "Mon, 06 May 2024 07:08:09 GMT";

// Returns the 100 bytes 0, 1, ..., 99 in order, so a range's body shows its own offsets: bytes
// 95-99 hold the values 95 to 99.
std::string bytes0To99() {
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>(i);
  return data;
}
const std::string kClip = bytes0To99();

// Sets both entries of utimensat's array, access time then modification time, to the same value;
// flags 0 follows a final symlink; a failure records a fatal assertion naming the path.
void setModified(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A served folder "site" inside a temporary folder that also holds files
// the server must never hand out.
class FolderServerTest : public ::testing::Test {
 protected:
  // Builds outside.txt and private/key.txt beside site. Inside site it builds folders of plain,
  // binary, oddly named and empty files, a folder with index.html, and four symlinks: one to a
  // file inside, a relative and an absolute one that lead outside, and one that leads nowhere.
  void SetUp() override {
    WriteFile(outside_ / "outside.txt", kSecret);
    fs::create_directories(outside_ / "private");
    WriteFile(outside_ / "private" / "key.txt", kSecret);

    WriteFile(site_ / "docs" / "readme.txt", "plain words\n");
    // A space, ? and # must be percent-encoded in listing links, yet the file must still be
    // reached when the name is sent raw as the path.
    WriteFile(site_ / "docs" / "a b?#.txt", "odd name");
    WriteFile(site_ / "docs" / "blob", std::string("\x00\x01\x02", 3));
    fs::create_directories(site_ / "docs" / "sub");
    WriteFile(site_ / "media" / "clip.bin", kClip);
    WriteFile(site_ / "media" / "empty.txt", "");
    WriteFile(site_ / "withindex" / "index.html", "<p>home");
    fs::create_symlink("docs/readme.txt", site_ / "alias.txt");
    // escape and escapedir resolve outside site and dangling resolves to nothing; the escape test
    // expects 403 for each of them.
    fs::create_symlink("../outside.txt", site_ / "escape");
    fs::create_symlink(outside_ / "private", site_ / "escapedir");
    fs::create_symlink("../nowhere", site_ / "dangling");
    // The stored time is 1714979289.5, and a request dated 1714979289 must still count as
    // unchanged (304).
    setModified(site_ / "media" / "clip.bin", kModifiedSeconds, 500'000'000);
    // Runs after every write into docs, because creating entries there updates the folder's own
    // modification time and would overwrite this value.
    setModified(site_ / "docs", kModifiedSeconds, 0);
  }

  // Builds a fresh FolderServer on each call; the lambda holds its own copy of the root string, so
  // later changes to site_ do not reach it.
  net::Handler handler() const {
    return web::FolderServer([root = site_.string()] { return root; });
  }

  testsupport::TempDir outside_;
  // Declared after outside_, so outside_ is already built when this initializer runs, since
  // members initialize in declaration order.
  fs::path site_ = outside_ / "site";
};

// One expected reply; an empty location or contentType means that header must read as empty.
struct Case {
  std::string path;
  int status;
  std::string location;
  std::string contentType;
  std::string body;
};

TEST_F(FolderServerTest, AnswersPathsLikeTheEmbeddedServer) {
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  // The 301 redirects give relative Locations: /docs goes to docs/, /docs/readme.txt/ goes to
  // ../readme.txt, and an explicit index.html goes to ./, its folder.
  const std::vector<Case> cases = {
      {"/docs/readme.txt", 200, "", text, "plain words\n"},
      {"docs/readme.txt", 200, "", text, "plain words\n"},
      {"/docs/../docs/readme.txt", 200, "", text, "plain words\n"},
      {"/docs/blob", 200, "", "application/octet-stream", std::string("\x00\x01\x02", 3)},
      {"/docs/a b?#.txt", 200, "", text, "odd name"},
      {"/media/empty.txt", 200, "", text, ""},
      {"/withindex/", 200, "", html, "<p>home"},
      {"/alias.txt", 200, "", text, "plain words\n"},
      {"/docs", 301, "docs/", "", ""},
      {"/docs/readme.txt/", 301, "../readme.txt", "", ""},
      {"/withindex/index.html", 301, "./", "", ""},
      {"/nope", 404, "", text, "404 page not found\n"},
      {"/docs/readme.txt/more", 404, "", text, "404 page not found\n"},
      // A name longer than any file's name can be.
      {"/docs/" + std::string(70'000, 'n') + ".txt", 404, "", text, "404 page not found\n"},
  };
  // One handler serves every case, so any state carried between requests would break a later case.
  const net::Handler serve = handler();
  for (const Case& c : cases) {
    // The path is quoted so that leading or trailing spaces show up in a failure message.
    SCOPED_TRACE("\"" + c.path + "\"");
    const Reply reply = Serve(serve, "GET", c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header.Get("Location"), c.location);
    EXPECT_EQ(reply.header.Get("Content-Type"), c.contentType);
    EXPECT_EQ(reply.body, c.body);
    // Content-Length and Accept-Ranges are checked only on 200 replies; redirects and 404s carry
    // no expectation for them here.
    if (c.status == 200) {
      EXPECT_EQ(reply.header.Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(reply.header.Get("Accept-Ranges"), "bytes");
    }
  }
}

TEST_F(FolderServerTest, ListsAFolderWithoutIndexPage) {
  const Reply docs = Serve(handler(), "GET", "/docs/");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(docs.header.Get("Last-Modified"), kModified);
  // Entries are sorted by name, and folders end in / in both link and text. The href
  // percent-encodes space, ? and # while the link text shows the raw name.
  EXPECT_EQ(docs.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"a%20b%3F%23.txt\">a b?#.txt</a>\n"
            "<a href=\"blob\">blob</a>\n"
            "<a href=\"readme.txt\">readme.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");

  // The root listing is searched only for the media and withindex lines, in that order, since it
  // also lists the symlinks.
  const Reply root = Serve(handler(), "GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<a href=\"media/\">media/</a>\n<a href=\"withindex/\">withindex/</a>\n"),
            std::string::npos)
      << root.body;

  // Sends the same date as the listing's Last-Modified, so the folder itself answers 304 with no
  // body.
  const Reply unchanged = Serve(handler(), "GET", "/docs/", "", {{"If-Modified-Since", kModified}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
}

TEST_F(FolderServerTest, NeverServesAFileOutsideTheFolder) {
  // A .. escape and the path holding a NUL byte (the explicit length 7 keeps it in the string)
  // expect 404. Every symlink that leads outside site or nowhere expects 403.
  const std::vector<std::pair<std::string, int>> cases = {
      {"/../outside.txt", 404},          {"/docs/../../outside.txt", 404}, {"/../private/key.txt", 404},
      {"/escape", 403},                  {"/escapedir/key.txt", 403},      {"/escapedir/", 403},
      {"/escapedir", 403},               {"/dangling", 403},               {std::string("/docs\0x", 7), 404},
  };
  const net::Handler serve = handler();
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE("\"" + path + "\"");
    // Both methods are tried with a whole-file Range header, so neither a HEAD reply nor the range
    // path may carry the secret.
    for (const std::string method : {"GET", "HEAD"}) {
      const Reply reply = Serve(serve, method, path, "", {{"Range", "bytes=0-"}});
      EXPECT_EQ(reply.status, status);
      EXPECT_EQ(reply.body.find(kSecret), std::string::npos);
    }
  }
}

// name labels the trace, and headers are sent in the order listed.
struct ConditionalCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;
};

TEST_F(FolderServerTest, AnswersConditionalRequestsByModificationTime) {
  const std::string earlier = "Mon, 06 May 2024 07:08:08 GMT";
  // earlier is one second before kModified. If-None-Match decides over the date: * matches, while
  // "v1" fails and overrides a matching If-Modified-Since. An If-Range that holds a tag or a
  // different date drops the Range and sends the whole file.
  const std::vector<ConditionalCase> cases = {
      {"no condition", {}, 200, kClip},
      {"unchanged since", {{"If-Modified-Since", kModified}}, 304, ""},
      {"unchanged since, obsolete date form", {{"If-Modified-Since", "Monday, 06-May-24 07:08:09 GMT"}}, 304, ""},
      {"unchanged since, asctime form", {{"If-Modified-Since", "Mon May  6 07:08:09 2024"}}, 304, ""},
      {"changed since", {{"If-Modified-Since", earlier}}, 200, kClip},
      {"unreadable date", {{"If-Modified-Since", "yesterday"}}, 200, kClip},
      {"any tag", {{"If-None-Match", "*"}}, 304, ""},
      {"tag decides over date", {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kModified}}, 200, kClip},
      {"changed after", {{"If-Unmodified-Since", earlier}}, 412, ""},
      {"not changed after", {{"If-Unmodified-Since", kModified}}, 200, kClip},
      {"tag must match", {{"If-Match", "\"v1\""}}, 412, ""},
      {"range if same date", {{"Range", "bytes=0-3"}, {"If-Range", kModified}}, 206, kClip.substr(0, 4)},
      {"range if other date", {{"Range", "bytes=0-3"}, {"If-Range", earlier}}, 200, kClip},
      {"range if tag", {{"Range", "bytes=0-3"}, {"If-Range", "\"v1\""}}, 200, kClip},
  };
  const net::Handler serve = handler();
  for (const ConditionalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Serve(serve, "GET", "/media/clip.bin", "", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Every reply, 304 and 412 included, must carry Last-Modified.
    EXPECT_EQ(reply.header.Get("Last-Modified"), kModified);
    // A 304 must not describe a body: it has neither a type nor a length.
    if (c.status == 304) {
      EXPECT_FALSE(reply.header.Has("Content-Type"));
      EXPECT_FALSE(reply.header.Has("Content-Length"));
    }
  }
}

TEST_F(FolderServerTest, HonoursByteRanges) {
  const net::Handler serve = handler();
  // A suffix range: the last 5 of 100 bytes are offsets 95 to 99.
  const Reply single = Serve(serve, "GET", "/media/clip.bin", "", {{"Range", "bytes=-5"}});
  EXPECT_EQ(single.status, 206);
  EXPECT_EQ(single.header.Get("Content-Range"), "bytes 95-99/100");
  EXPECT_EQ(single.header.Get("Content-Length"), "5");
  EXPECT_EQ(single.body, kClip.substr(95));

  // HEAD reports the range length, 10 for bytes 10-19, but sends no body.
  const Reply head = Serve(serve, "HEAD", "/media/clip.bin", "", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header.Get("Content-Length"), "10");
  EXPECT_EQ(head.body, "");

  const Reply beyond = Serve(serve, "GET", "/media/clip.bin", "", {{"Range", "bytes=100-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header.Get("Content-Range"), "bytes */100");

  // The ranges 0-1 and 98- (open end, so 98-99) make a multipart reply, and the boundary is read
  // back from its Content-Type.
  const Reply multi = Serve(serve, "GET", "/media/clip.bin", "", {{"Range", "bytes=0-1, 98-"}});
  EXPECT_EQ(multi.status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  const std::string contentType = multi.header.Get("Content-Type");
  ASSERT_TRUE(contentType.starts_with(prefix)) << contentType;
  const std::string boundary = contentType.substr(prefix.size());
  // Each part has a delimiter, Content-Range and Content-Type lines, a blank line, the bytes and a
  // CRLF; the body closes with the delimiter followed by --.
  EXPECT_EQ(multi.body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            kClip.substr(0, 2) + "\r\n--" + boundary +
                            "\r\nContent-Range: bytes 98-99/100\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            kClip.substr(98) + "\r\n--" + boundary + "--\r\n");
  // Content-Length must count the whole multipart body, delimiters and part headers included.
  EXPECT_EQ(multi.header.Get("Content-Length"), std::to_string(multi.body.size()));
}

// The callback reads root by reference, so changing it between requests moves the served folder. A
// symlinked root is served, a missing root gives 404 on /, and creating that folder afterwards
// gives 200.
TEST_F(FolderServerTest, TakesTheFolderAtEachRequest) {
  testsupport::TempDir other;
  WriteFile(other / "readme.txt", "other folder");
  fs::create_symlink(other.path(), outside_ / "linked");
  std::string root = site_.string();
  const net::Handler serve = web::FolderServer([&root] { return root; });

  EXPECT_EQ(Serve(serve, "GET", "/docs/readme.txt").body, "plain words\n");
  root = (outside_ / "linked").string();
  EXPECT_EQ(Serve(serve, "GET", "/readme.txt").body, "other folder");
  root = (outside_ / "missing").string();
  EXPECT_EQ(Serve(serve, "GET", "/").status, 404);
  fs::create_directories(outside_ / "missing");
  EXPECT_EQ(Serve(serve, "GET", "/").status, 200);
}

// Keeps the size of every write, to show that a file goes out in pieces.
class PieceWriter : public webtest::RecordingWriter {
 public:
  // Records the largest chunk seen, then passes the data on so body still collects the whole
  // reply.
  bool Write(std::string_view data) override {
    largestWrite = std::max(largestWrite, data.size());
    return RecordingWriter::Write(data);
  }
  size_t largestWrite = 0;
};

TEST_F(FolderServerTest, StreamsLargeFilesInPieces) {
  // The 7 extra bytes keep the size from being a multiple of any power-of-two chunk, so the last
  // piece is a short one.
  std::string big(8 * 1024 * 1024 + 7, '\0');
  // Fills the buffer with bytes that vary by position, so a misplaced or repeated chunk changes
  // the body.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 8);
  WriteFile(site_ / "big.bin", big);
  const net::Handler serve = handler();

  net::Request request;
  request.method = "GET";
  // The request is built by hand, with path, rawPath and target set to the same value, so that a
  // PieceWriter can be passed in place of the Serve helper's writer.
  request.path = request.rawPath = request.target = "/big.bin";
  PieceWriter writer;
  serve(writer, request);
  EXPECT_EQ(writer.Status(), 200);
  EXPECT_EQ(writer.sent.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(writer.body == big);
  // No single write may exceed 64 KiB, so the 8 MiB file cannot have gone out in one write.
  EXPECT_LE(writer.largestWrite, 64u * 1024);

  // The same over a real connection, whole and as a range deep inside.
  net::Server server("127.0.0.1:0", serve);
  // Listen binds before Serve starts on its own thread, so the requests below find the port open.
  ASSERT_TRUE(server.Listen());
  auto served = std::async(std::launch::async, [&server] { return server.Serve(); });
  const auto whole = testsupport::Request(server.Port(), "GET", "/big.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big) << whole.body.size();
  // The 100 bytes from 5000000 lie deep inside the file, past many pieces.
  const auto range = testsupport::Request(server.Port(), "GET", "/big.bin", {"Range: bytes=5000000-5000099"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, big.substr(5000000, 100));
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // Waits for Serve to return after the shutdown, so the server outlives the thread that uses it.
  served.wait();
}

}  // namespace
