// The streaming multipart reader: parts, their names and data, whatever the
// sizes in which the body arrives, and the bodies it refuses.

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/body_reader.h"
#include "net/multipart.h"

namespace {

// Hands the body out at most `drip` bytes per read, so that delimiters and
// header lines arrive split at every place.
class DripBody : public net::BodyReader {
 public:
  DripBody(std::string data, size_t drip) : data_(std::move(data)), drip_(drip) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    // n is the smallest of the caller's room, the drip size and the bytes left, so Read returns 0
    // once all the data is handed out.
    const size_t n = std::min({size, drip_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t drip_;
  size_t pos_ = 0;
};

struct ReadEntry {
  std::string name, fileName, data;
  // The defaulted == lets EXPECT_EQ compare whole vectors of parts field by field.
  bool operator==(const ReadEntry&) const = default;
};

// gtest calls this to print a value, and it prints the data's size instead of its bytes, so a
// failure on the 200 KiB binary part stays readable.
void PrintTo(const ReadEntry& p, std::ostream* os) { *os << "{" << p.name << ", " << p.fileName << ", " << p.data.size() << " bytes}"; }

// Every part, or the error's text.
base::Result<std::vector<ReadEntry>> readAll(net::BodyReader& body, const std::string& boundary, size_t readSize) {
  net::MultipartReader reader(body, boundary);
  std::vector<ReadEntry> parts;
  std::vector<char> buf(readSize);
  for (;;) {
    // NextEntry yields an error, an empty value once no parts are left, or the next part, which is
    // then drained through Read in readSize pieces until Read returns 0.
    auto part = reader.NextEntry();
    // Any error ends the read at once, and the parts read so far are dropped.
    if (!part) return std::unexpected(part.error());
    if (!*part) return parts;
    ReadEntry read{(*part)->name, (*part)->fileName, ""};
    for (;;) {
      auto n = reader.Read(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      read.data.append(buf.data(), *n);
    }
    parts.push_back(read);
  }
}

std::string randomBytes(size_t size) {
  // The fixed seed gives the same bytes on every run, so a failure repeats.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(MultipartReader, EntriesArriveWholeWhateverTheReadSizes) {
  // Data that nearly holds the delimiter: CR LF and dashes just short of it.
  const std::string tricky = "a\r\n--bound\r\n-\r\n--boundar\r\n\r\n--";
  const std::string binary = randomBytes(200 * 1024);
  const std::string body =
      "preamble to ignore\r\n"
      "--boundary\r\n"
      "Content-Disposition: form-data; name=\"proofId\"\r\n\r\n"
      "P-1\r\n"
      "--boundary  \r\n"  // blanks after a delimiter are allowed
      "Content-Disposition: form-data; name=\"file\"; filename=\"clip \\\"1\\\";x.webm\"\r\n"
      "Content-Type: video/webm\r\n\r\n" +
      binary +
      "\r\n--boundary\r\n"
      "content-disposition: FORM-DATA; name=tricky\r\n\r\n" +
      tricky +
      "\r\n--boundary\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n--boundary--\r\nepilogue";
  const std::vector<ReadEntry> expected = {{"proofId", "", "P-1"},
                                          {"file", "clip \"1\";x.webm", binary},
                                          {"tricky", "", tricky},
                                          {"empty", "", ""}};
  // Drips run from 1 byte up to 1 MiB, which is more than the whole body so it arrives in one
  // read, and reads from 1 byte to 64 KiB; every pairing must give the same parts.
  for (const size_t drip : {size_t{1}, size_t{7}, size_t{13}, size_t{4096}, size_t{1} << 20}) {
    for (const size_t readSize : {size_t{1}, size_t{5}, size_t{65536}}) {
      if (drip == 1 && readSize == 1) continue;  // slow and shows nothing the others do not
      DripBody source(body, drip);
      auto parts = readAll(source, "boundary", readSize);
      ASSERT_TRUE(parts) << parts.error().message() << " drip " << drip << " read " << readSize;
      EXPECT_EQ(*parts, expected) << "drip " << drip << " read " << readSize;
    }
  }
}

TEST(MultipartReader, UnreadEntriesAreSkipped) {
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"skip\"\r\n\r\n" + randomBytes(100000) +
                           "\r\n--b\r\nContent-Disposition: form-data; name=\"keep\"\r\n\r\nyes\r\n--b--";
  // With 3000-byte drips the skipped part's 100000 bytes span many reads, all of which NextEntry
  // must pass over.
  DripBody source(body, 3000);
  net::MultipartReader reader(source, "b");
  auto first = reader.NextEntry();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "skip");
  auto second = reader.NextEntry();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->name, "keep");
  char buf[16];
  // The test expects the whole 3-byte "yes" from this one read.
  auto n = reader.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "yes");
  auto end = reader.NextEntry();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(MultipartReader, BrokenBodiesFail) {
  const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n";
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  // A body that stops before a closing "--b--" always ends in unexpected end of body. Text right
  // after a delimiter is refused, while blanks after it are allowed, and a 20000-byte header line
  // is too large.
  const std::vector<Case> cases = {
      {"empty body", "", "multipart: unexpected end of body"},
      {"no delimiter at all", "just text", "multipart: unexpected end of body"},
      {"ends inside a part", "--b\r\n" + disposition + "\r\ndata that never ends", "multipart: unexpected end of body"},
      {"ends inside the headers", "--b\r\n" + disposition, "multipart: unexpected end of body"},
      {"no closing delimiter", "--b\r\n" + disposition + "\r\nx\r\n--b\r\n", "multipart: unexpected end of body"},
      {"header without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--", "multipart: malformed part header"},
      {"text after the delimiter", "--bX\r\n" + disposition + "\r\nx\r\n--b--", "multipart: malformed delimiter line"},
      {"endless header", "--b\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\nx\r\n--b--",
       "multipart: part header too large"},
  };
  for (const auto& c : cases) {
    DripBody source(c.body, 1000);
    auto parts = readAll(source, "b", 4096);
    ASSERT_FALSE(parts) << c.what;
    EXPECT_EQ(parts.error().message(), c.error) << c.what;
  }

  // The body's own limit shows through unchanged.
  auto limited = net::LimitBody(net::StringBody("--b\r\n" + disposition + "\r\n" + std::string(5000, 'x') + "\r\n--b--"), 1000);
  auto parts = readAll(*limited, "b", 4096);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().message(), net::kBodyTooLarge);
}

TEST(MultipartReader, BoundaryFromContentType) {
  struct Case {
    const char* contentType;
    const char* boundary;  // nullptr: refused
  };
  // The media type and parameter names match without regard to case, and a quoted value may hold a
  // blank and a semicolon. A missing or empty boundary, or a type that is not multipart, is
  // refused.
  for (const Case& c : std::vector<Case>{
           {"multipart/form-data; boundary=abc", "abc"},
           {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
           {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
           {"multipart/form-data", nullptr},
           {"multipart/form-data; boundary=", nullptr},
           {"application/x-www-form-urlencoded", nullptr},
           {"", nullptr},
       }) {
    auto boundary = net::MultipartReader::Boundary(c.contentType);
    if (c.boundary == nullptr) {
      EXPECT_FALSE(boundary) << c.contentType;
    } else {
      ASSERT_TRUE(boundary) << c.contentType;
      EXPECT_EQ(*boundary, c.boundary);
    }
  }
}

}  // namespace
