#include "net/router.h"

#include <vector>

#include "net/url.h"

namespace net {

namespace {

// Lexical cleaning of a rooted path: no empty or "." segments, ".." removes
// the segment before it (never going above the root).
std::string cleanRooted(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

std::string withQuery(std::string path, const std::string& rawQuery) {
  std::string url = EscapePathKeepSlashes(path);
  if (!rawQuery.empty()) url += "?" + rawQuery;
  return url;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = cleanRooted(rooted);
  // A trailing slash is kept: it decides between a file and a subtree.
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Router::Handle(std::string pattern, Handler handler, RouteOptions options) {
  if (pattern.empty() || !handler) return;
  std::lock_guard lock(mu_);
  routes_.insert_or_assign(std::move(pattern), Route{std::move(handler), options});
}

const Router::Route* Router::find(std::string_view path, std::string* pattern) const {
  if (auto it = routes_.find(path); it != routes_.end()) {
    if (pattern != nullptr) *pattern = it->first;
    return &it->second;
  }
  // Subtree patterns end in '/', so the longest one that matches is the
  // longest prefix of the path that ends at a slash and is registered.
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
    if (auto it = routes_.find(path.substr(0, slash + 1)); it != routes_.end()) {
      if (pattern != nullptr) *pattern = it->first;
      return &it->second;
    }
  }
  return nullptr;
}

std::string Router::Match(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::string pattern;
  find(path, &pattern);
  return pattern;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const bool isConnect = r.method == "CONNECT";
  const std::string path = isConnect ? r.path : CleanPath(r.path);
  Handler handler;
  RouteOptions options;
  bool toSubtree = false;
  {
    std::lock_guard lock(mu_);
    // "/tree" when only "/tree/" is registered: the client is sent into the tree.
    toSubtree = !path.empty() && !routes_.contains(path) && routes_.contains(path + "/");
    if (const Route* found = find(path, nullptr)) {
      handler = found->handler;
      options = found->options;
    }
  }
  // Replies are written outside the lock: a slow client must not hold up
  // every other request.
  if (toSubtree) {
    Redirect(w, r, withQuery(path + "/", r.rawQuery), 301);
    return;
  }
  if (!isConnect && path != r.path) {
    Redirect(w, r, withQuery(path, r.rawQuery), 301);
    return;
  }
  if (!handler) {
    NotFound(w, r);
    return;
  }
  if (options.liveBody) r.markLiveBody();
  handler(w, r);
}

Router& DefaultRouter() {
  static Router router;
  return router;
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); }

Handler StripPrefix(std::string prefix, Handler handler) {
  return [prefix = std::move(prefix), handler = std::move(handler)](ResponseWriter& w, Request& r) {
    const bool pathHas = r.path.starts_with(prefix) && !prefix.empty();
    const bool rawHas = r.rawPath.empty() || r.rawPath.starts_with(prefix);
    if (!pathHas || !rawHas) {
      NotFound(w, r);
      return;
    }
    std::string path = r.path.substr(prefix.size());
    std::string rawPath = r.rawPath.empty() ? "" : r.rawPath.substr(prefix.size());
    std::swap(r.path, path);
    std::swap(r.rawPath, rawPath);
    handler(w, r);
    std::swap(r.path, path);
    std::swap(r.rawPath, rawPath);
  };
}

}  // namespace net
