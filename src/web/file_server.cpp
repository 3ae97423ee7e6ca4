/*
 * Serves files over HTTP GET and HEAD from a FileSource, which is either the embedded web build or
 * a folder on disk. serveFile maps the request path to a cleaned name. It redirects index.html and
 * any mismatch between a trailing slash and the kind of entry. For a folder it serves the folder's
 * index.html, or else an HTML listing. serveContent then answers the conditional headers, settles
 * the content type, parses the Range header and writes either the whole body, one range or a
 * multipart/byteranges body. FolderServer asks its root function again on every request, while
 * FileServer builds its embedded tree once.
 */
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/router.h"
#include "net/sniff.h"
#include "web/byte_ranges.h"
#include "web/content_type.h"
#include "web/file_source.h"
#include "web/http_time.h"
#include "web/web.h"

namespace web {

namespace {

constexpr std::string_view kIndexPage = "/index.html";
// Files go out in pieces of this size: sounds and videos can be far larger
// than what a request should hold in memory.
constexpr size_t kCopyChunk = 32 * 1024;
// The number of bytes read to guess a file's type when its name gives none.
constexpr size_t kSniffLength = 512;

// Go-style path.Base: the last element, "/" for the root, "." for nothing.
std::string_view pathBase(std::string_view path) {
  // Examples: "" gives ".", "/a/b/" gives "b", and "///" gives "/".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Lexically clean, rooted, without a trailing slash ("/" for the root).
std::string cleanName(std::string_view urlPath) {
  std::string name = net::CleanPath(urlPath);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

// Redirects relative to the request's own path, so the handler works under
// whatever prefix it is mounted.
void localRedirect(net::ResponseWriter& w, const net::Request& r, std::string target) {
  // The query is kept, so the redirected request still carries its parameters.
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.Header().Set("Location", std::move(target));
  w.WriteHeader(301);
}

void writeBody(net::ResponseWriter& w, const net::Request& r, int status, std::string_view body) {
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  // HEAD gets the same status and Content-Length as GET, but no body.
  if (r.method != "HEAD") w.Write(body);
}

void writeOpenError(net::ResponseWriter& w, const base::Error& error) {
  // Errors from the source are told apart by their kind: missing gives 404, denied gives 403, and
  // anything else gives 500 with no detail.
  if (error.Is(kFileNotExist)) {
    net::WriteError(w, "404 page not found", 404);
  } else if (error.Is(kFilePermission)) {
    net::WriteError(w, "403 Forbidden", 403);
  } else {
    net::WriteError(w, "500 Internal Server Error", 500);
  }
}

bool isGetOrHead(const net::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// A relative URL for a listing entry: '?', '#', '%', spaces and the like
// escaped so the name stays one path; "./" in front when a ':' in the first
// segment would read as a scheme.
std::string escapeUrlPath(std::string_view name) {
  std::string out;
  const std::string_view firstSegment = name.substr(0, name.find('/'));
  // Example: "a:b.txt" is written as "./a:b.txt", and "my file#1" becomes "my%20file%231".
  if (firstSegment.find(':') != std::string_view::npos) out += "./";
  for (char c : name) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (unreserved) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// ---- conditional requests ----
//
// No entity tags are sent, so a listed tag never matches and only "*" does;
// dates compare with the file's time cut to whole seconds, as the header
// carries no more.

enum class Condition { kNone, kTrue, kFalse };

bool listsAnyTag(const std::string& header) {
  for (const std::string& tag : base::Split(header, ",")) {
    if (base::TrimSpace(tag) == "*") return true;
  }
  return false;
}

// Example: a file time of 10:00:00.7 compares as 10:00:00, so an If-Modified-Since of 10:00:00
// still yields a 304.
base::Time wholeSeconds(base::Time t) { return base::Time::FromUnix(t.UnixSeconds()); }

Condition checkIfMatch(const net::Request& r) {
  const std::string header = r.header("If-Match");
  if (header.empty()) return Condition::kNone;
  return listsAnyTag(header) ? Condition::kTrue : Condition::kFalse;
}

Condition checkIfNoneMatch(const net::Request& r) {
  const std::string header = r.header("If-None-Match");
  if (header.empty()) return Condition::kNone;
  // "*" fails If-None-Match for any existing file; a list of tags always passes, since no tag is
  // ever sent.
  return listsAnyTag(header) ? Condition::kFalse : Condition::kTrue;
}

Condition checkIfUnmodifiedSince(const net::Request& r, base::Time modified) {
  const std::string header = r.header("If-Unmodified-Since");
  // A file with no known time, or a date that fails to parse, leaves the condition unused.
  if (header.empty() || base::IsZero(modified)) return Condition::kNone;
  const auto since = ParseHTTPTime(header);
  if (!since) return Condition::kNone;
  return wholeSeconds(modified) <= *since ? Condition::kTrue : Condition::kFalse;
}

Condition checkIfModifiedSince(const net::Request& r, base::Time modified) {
  // For any method other than GET or HEAD, the header is ignored.
  if (!isGetOrHead(r)) return Condition::kNone;
  const std::string header = r.header("If-Modified-Since");
  if (header.empty() || base::IsZero(modified)) return Condition::kNone;
  const auto since = ParseHTTPTime(header);
  if (!since) return Condition::kNone;
  return wholeSeconds(modified) <= *since ? Condition::kFalse : Condition::kTrue;
}

Condition checkIfRange(const net::Request& r, base::Time modified) {
  if (!isGetOrHead(r)) return Condition::kNone;
  const std::string header = r.header("If-Range");
  if (header.empty()) return Condition::kNone;
  const std::string_view value = base::TrimSpace(header);
  // An entity tag can never match, and a date must equal the file's time to the second; otherwise
  // the Range is dropped and the whole file goes out.
  if (value.starts_with('"') || value.starts_with("W/")) return Condition::kFalse;
  if (base::IsZero(modified)) return Condition::kFalse;
  const auto date = ParseHTTPTime(value);
  return date && wholeSeconds(modified) == *date ? Condition::kTrue : Condition::kFalse;
}

void setLastModified(net::ResponseWriter& w, base::Time modified) {
  if (!base::IsZero(modified)) w.Header().Set("Last-Modified", FormatHTTPTime(modified));
}

void writeNotModified(net::ResponseWriter& w) {
  // A 304 carries no body, so any body headers set earlier are removed.
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.WriteHeader(304);
}

// The Range header still to honour, or none when the reply is already sent
// (304 or 412).
std::optional<std::string> checkPreconditions(net::ResponseWriter& w, const net::Request& r, base::Time modified) {
  // If-Match takes precedence, and If-Unmodified-Since counts only when If-Match is absent; a
  // false result ends the request with a 412.
  Condition condition = checkIfMatch(r);
  if (condition == Condition::kNone) condition = checkIfUnmodifiedSince(r, modified);
  if (condition == Condition::kFalse) {
    w.WriteHeader(412);
    return std::nullopt;
  }
  // If-None-Match likewise overrides If-Modified-Since; a failed If-None-Match gives a 304 for GET
  // and HEAD and a 412 otherwise.
  switch (checkIfNoneMatch(r)) {
    case Condition::kFalse:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return std::nullopt;
    case Condition::kNone:
      if (checkIfModifiedSince(r, modified) == Condition::kFalse) {
        writeNotModified(w);
        return std::nullopt;
      }
      break;
    case Condition::kTrue:
      break;
  }
  std::string range = r.header("Range");
  // A failed If-Range turns the reply into a full 200 by dropping the Range.
  if (!range.empty() && checkIfRange(r, modified) == Condition::kFalse) range.clear();
  return range;
}

// ---- content ----

// Sends `length` bytes of the file from `start`; stops early when the file
// ends sooner or the client is gone (the connection then closes short).
void copyRange(net::ResponseWriter& w, OpenFile& file, uint64_t start, uint64_t length) {
  // The descriptor path is tried first when the file has one; if SendFile reports failure, the
  // bytes are read and written in chunks instead.
  if (file.fd() >= 0) {
    if (w.SendFile(file.fd(), start, length)) return;
  }
  // The buffer is never larger than the range, and at most 32 KiB, so a small range allocates
  // little.
  std::string buffer(static_cast<size_t>(std::min<uint64_t>(length, kCopyChunk)), '\0');
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    const auto got = file.ReadAt(start, buffer.data(), want);
    if (!got || *got == 0) return;
    if (!w.Write(std::string_view(buffer.data(), *got))) return;
    start += *got;
    length -= *got;
  }
}

std::string randomBoundary() {
  std::random_device random;
  std::string boundary;
  // Fifteen random 16-bit values, each written as four hex digits, make a 60-character boundary.
  for (int i = 0; i < 15; ++i) boundary += fmt::format("{:04x}", random() & 0xffff);
  return boundary;
}

std::string sniffContentType(OpenFile& file) {
  std::string head(static_cast<size_t>(std::min<uint64_t>(file.Info().size, kSniffLength)), '\0');
  const auto got = file.ReadAt(0, head.data(), head.size());
  head.resize(got ? *got : 0);
  return net::DetectContentType(head);
}

void serveContent(net::ResponseWriter& w, const net::Request& r, std::string_view name, OpenFile& file) {
  const FileInfo& info = file.Info();
  // Set before the conditions are checked, so a 304 or 412 still carries Last-Modified.
  setLastModified(w, info.modified);
  const std::optional<std::string> rangeHeader = checkPreconditions(w, r, info.modified);
  if (!rangeHeader) return;

  // A Content-Type the caller set before this call is kept; otherwise the type comes from the
  // name, and failing that from the first 512 bytes.
  std::string contentType = w.Header().Get("Content-Type");
  if (!w.Header().Has("Content-Type")) {
    contentType = ContentTypeByName(name);
    if (contentType.empty()) contentType = sniffContentType(file);
    w.Header().Set("Content-Type", contentType);
  }

  const uint64_t size = info.size;
  auto ranges = ParseRange(*rangeHeader, size);
  // Example: "bytes=0-" on an empty file has no overlapping range and would give a 416; here it
  // becomes a plain 200 with no body.
  if (!ranges && ranges.error().Is(kRangeNoOverlap) && size == 0) {
    // Some clients put a Range on every request; an empty file is simply sent.
    ranges = std::vector<ByteRange>{};
  }
  if (!ranges) {
    if (ranges.error().Is(kRangeNoOverlap)) w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    net::WriteError(w, ranges.error().message(), 416);
    return;
  }
  uint64_t asked = 0;
  for (const ByteRange& range : *ranges) asked += range.length;
  // More bytes than the file holds: a broken or hostile client; send it once.
  if (asked > size) ranges->clear();

  int status = 200;
  uint64_t sendSize = size;
  std::string boundary;
  std::vector<std::string> partHeaders;
  if (ranges->size() == 1) {
    status = 206;
    sendSize = ranges->front().length;
    w.Header().Set("Content-Range", ranges->front().ContentRange(size));
  } else if (ranges->size() > 1) {
    status = 206;
    boundary = randomBoundary();
    // The multipart length is counted in advance: each part header plus its range's bytes, then
    // the closing boundary.
    sendSize = MultipartEnd(boundary).size();
    for (size_t i = 0; i < ranges->size(); ++i) {
      partHeaders.push_back(MultipartPartHeader(i, (*ranges)[i], size, contentType, boundary));
      sendSize += partHeaders.back().size() + (*ranges)[i].length;
    }
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;

  if (ranges->size() == 1) {
    copyRange(w, file, ranges->front().start, ranges->front().length);
  } else if (ranges->size() > 1) {
    for (size_t i = 0; i < ranges->size(); ++i) {
      // A failed header write abandons the rest of the body; a short copyRange does not stop the
      // loop.
      if (!w.Write(partHeaders[i])) return;
      copyRange(w, file, (*ranges)[i].start, (*ranges)[i].length);
    }
    w.Write(MultipartEnd(boundary));
  } else {
    copyRange(w, file, 0, size);
  }
}

void serveListing(net::ResponseWriter& w, const net::Request& r, const FileSource& source, std::string_view name,
                  base::Time modified) {
  // Only If-Modified-Since is checked for a listing.
  if (checkIfModifiedSince(r, modified) == Condition::kFalse) {
    writeNotModified(w);
    return;
  }
  setLastModified(w, modified);
  const auto entries = source.List(name);
  if (!entries) {
    net::WriteError(w, "Error reading directory", 500);
    return;
  }
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FolderEntry& entry : *entries) {
    const std::string shown = entry.isFolder ? entry.name + "/" : entry.name;
    // The href is the percent-escaped name and the link text is the HTML-escaped name; folders end
    // in a slash, so their links resolve inside them.
    page += fmt::format("<a href=\"{}\">{}</a>\n", escapeUrlPath(shown), base::EscapeHTML(shown));
  }
  page += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  writeBody(w, r, 200, page);
}

// The request path is already stripped of the prefix the server is mounted
// under. A ".." can never climb above the served root: the name is cleaned
// as a rooted path first.
void serveFile(const FileSource& source, net::ResponseWriter& w, net::Request& r) {
  if (!isGetOrHead(r)) {
    w.Header().Set("Allow", "GET, HEAD");
    net::WriteError(w, "405 method not allowed", 405);
    return;
  }
  std::string urlPath = r.path;
  // A path without a leading slash is treated as rooted, so cleaning cannot leave it relative.
  if (!urlPath.starts_with('/')) urlPath.insert(0, "/");

  // Example: "/docs/index.html" redirects to "./", which is "/docs/", and that serves the same
  // index; the page is reachable only through its folder.
  if (urlPath.ends_with(kIndexPage)) {
    localRedirect(w, r, "./");
    return;
  }

  const std::string name = cleanName(urlPath);
  auto file = source.Open(name);
  if (!file) {
    writeOpenError(w, file.error());
    return;
  }
  const FileInfo info = (*file)->Info();

  if (!info.isFolder) {
    // Example: "/app.js/" on a file redirects to "../app.js", which resolves to "/app.js".
    if (urlPath.ends_with('/')) {
      std::string_view base = pathBase(urlPath);
      if (base == "/" || base == ".") base = "";
      localRedirect(w, r, "../" + std::string(base));
      return;
    }
    serveContent(w, r, name, **file);
    return;
  }

  if (!urlPath.ends_with('/')) {
    // Example: "/docs" on a folder redirects to "docs/", which resolves to "/docs/".
    localRedirect(w, r, std::string(pathBase(urlPath)) + "/");
    return;
  }
  // The root's name is "/", so it is dropped before the index name is added, giving "/index.html"
  // rather than "//index.html".
  const std::string indexName = (name == "/" ? "" : name) + std::string(kIndexPage);
  // An index.html that is itself a folder does not count, and the folder is listed instead.
  if (auto index = source.Open(indexName); index && !(*index)->Info().isFolder) {
    serveContent(w, r, indexName, **index);
    return;
  }
  serveListing(w, r, source, name, info.modified);
}

}  // namespace

net::Handler FileServer(std::span<const base::EmbeddedFile> files) {
  // The embedded tree is built once, when the handler is made, and shared by every request.
  return [source = EmbeddedFileSource(files)](net::ResponseWriter& w, net::Request& r) { serveFile(*source, w, r); };
}

net::Handler FolderServer(std::function<std::string()> root) {
  return [root = std::move(root)](net::ResponseWriter& w, net::Request& r) {
    // The root is asked again on every request, so a changed folder takes effect without a new
    // handler.
    const auto source = FolderFileSource(root());
    serveFile(*source, w, r);
  };
}

// Lets other handlers serve an already open file with the same conditional, range and type
// handling.
void ServeContent(net::ResponseWriter& w, const net::Request& r, std::string_view name, OpenFile& file) {
  serveContent(w, r, name, file);
}

void ServeFile(net::ResponseWriter& w, const net::Request& r, const std::string& path) {
  auto opened = OpenDiskFile(path, true);
  if (!opened) {
    writeOpenError(w, opened.error());
    return;
  }
  // A folder on disk is answered with a 404 and is not listed.
  if ((*opened)->Info().isFolder) {
    net::WriteError(w, "404 page not found", 404);
    return;
  }
  // The content type comes from the extension of the full path, or else from sniffing.
  serveContent(w, r, path, **opened);
}

}  // namespace web
