#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "net/router.h"
#include "net/sniff.h"
#include "web/byte_ranges.h"
#include "web/content_type.h"
#include "web/web.h"

namespace web {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

// The embedded files as a tree: files by path, and every folder (the root is
// "") with its entries by name, each marked whether it is a folder.
using FolderEntries = std::map<std::string, bool>;
struct FileTree {
  std::map<std::string, std::string_view, std::less<>> files;
  std::map<std::string, FolderEntries, std::less<>> folders;
};

std::shared_ptr<const FileTree> buildTree(std::span<const base::EmbeddedFile> embedded) {
  auto tree = std::make_shared<FileTree>();
  tree->folders[""];
  for (const base::EmbeddedFile& file : embedded) {
    std::string path(file.path);
    tree->files[path] = file.data;
    // Enter the file in its folder, and each folder on the way in its parent.
    bool isFolder = false;
    while (true) {
      const size_t slash = path.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      tree->folders[parent][path.substr(slash == std::string::npos ? 0 : slash + 1)] = isFolder;
      if (parent.empty()) break;
      path = parent;
      isFolder = true;
    }
  }
  return tree;
}

// Go-style path.Base: the last element, "/" for the root, "." for nothing.
std::string_view pathBase(std::string_view path) {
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
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.Header().Set("Location", std::move(target));
  w.WriteHeader(301);
}

void writeBody(net::ResponseWriter& w, const net::Request& r, int status, std::string_view body) {
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") w.Write(body);
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A relative URL for a listing entry: '?', '#', '%', spaces and the like
// escaped so the name stays one path; "./" in front when a ':' in the first
// segment would read as a scheme.
std::string escapeUrlPath(std::string_view name) {
  std::string out;
  const std::string_view firstSegment = name.substr(0, name.find('/'));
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

void serveListing(net::ResponseWriter& w, const net::Request& r, const FolderEntries& entries) {
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& [entryName, isFolder] : entries) {
    const std::string shown = isFolder ? entryName + "/" : entryName;
    page += fmt::format("<a href=\"{}\">{}</a>\n", escapeUrlPath(shown), escapeHtml(shown));
  }
  page += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  writeBody(w, r, 200, page);
}

std::string randomBoundary() {
  std::random_device random;
  std::string boundary;
  for (int i = 0; i < 15; ++i) boundary += fmt::format("{:04x}", random() & 0xffff);
  return boundary;
}

void serveContent(net::ResponseWriter& w, const net::Request& r, std::string_view name, std::string_view content) {
  std::string contentType = w.Header().Get("Content-Type");
  if (!w.Header().Has("Content-Type")) {
    contentType = ContentTypeByName(name);
    if (contentType.empty()) contentType = net::DetectContentType(content);
    w.Header().Set("Content-Type", contentType);
  }

  // Embedded files carry no validators, so an If-Range never matches and
  // the whole file is sent.
  const std::string rangeHeader = r.header("If-Range").empty() ? r.header("Range") : "";
  auto ranges = ParseRange(rangeHeader, content.size());
  if (!ranges && ranges.error().Is(kRangeNoOverlap) && content.empty()) {
    // Some clients put a Range on every request; an empty file is simply sent.
    ranges = std::vector<ByteRange>{};
  }
  if (!ranges) {
    if (ranges.error().Is(kRangeNoOverlap)) w.Header().Set("Content-Range", fmt::format("bytes */{}", content.size()));
    net::WriteError(w, ranges.error().message(), 416);
    return;
  }
  uint64_t asked = 0;
  for (const ByteRange& range : *ranges) asked += range.length;
  // More bytes than the file holds: a broken or hostile client; send it once.
  if (asked > content.size()) ranges->clear();

  int status = 200;
  std::string multipart;
  std::string_view body = content;
  if (ranges->size() == 1) {
    const ByteRange& range = ranges->front();
    status = 206;
    body = content.substr(range.start, range.length);
    w.Header().Set("Content-Range", range.ContentRange(content.size()));
  } else if (ranges->size() > 1) {
    status = 206;
    const std::string boundary = randomBoundary();
    multipart = MultipartByteRanges(content, *ranges, contentType, boundary);
    body = multipart;
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty()) {
    w.Header().Set("Content-Length", std::to_string(body.size()));
  }
  w.WriteHeader(status);
  if (r.method != "HEAD") w.Write(body);
}

void serveFile(const FileTree& tree, net::ResponseWriter& w, net::Request& r) {
  std::string urlPath = r.path;
  if (!urlPath.starts_with('/')) urlPath.insert(0, "/");

  if (urlPath.ends_with(kIndexPage)) {
    localRedirect(w, r, "./");
    return;
  }

  const std::string name = cleanName(urlPath);
  const std::string key = name.substr(1);
  const auto file = tree.files.find(key);
  const auto folder = tree.folders.find(key);
  if (file == tree.files.end() && folder == tree.folders.end()) {
    net::NotFound(w, r);
    return;
  }

  if (file != tree.files.end()) {
    if (urlPath.ends_with('/')) {
      std::string_view base = pathBase(urlPath);
      if (base == "/" || base == ".") base = "";
      localRedirect(w, r, "../" + std::string(base));
      return;
    }
    serveContent(w, r, name, file->second);
    return;
  }

  if (!urlPath.ends_with('/')) {
    localRedirect(w, r, std::string(pathBase(urlPath)) + "/");
    return;
  }
  const std::string indexKey = key.empty() ? std::string(kIndexPage.substr(1)) : key + std::string(kIndexPage);
  if (const auto index = tree.files.find(indexKey); index != tree.files.end()) {
    serveContent(w, r, indexKey, index->second);
    return;
  }
  serveListing(w, r, folder->second);
}

}  // namespace

net::Handler FileServer(std::span<const base::EmbeddedFile> files) {
  return [tree = buildTree(files)](net::ResponseWriter& w, net::Request& r) { serveFile(*tree, w, r); };
}

}  // namespace web
