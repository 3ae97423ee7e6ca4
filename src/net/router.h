#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "net/http.h"

namespace net {

// What a route asks of the server besides its handler.
struct RouteOptions {
  // The request body is a live stream that goes at its sender's pace (media
  // chunks as they are recorded, a microphone): it is not held to the
  // server's minimum body rate.
  bool liveBody = false;
};

// Routes requests by path: a pattern without a trailing "/" matches that path
// only; a pattern ending in "/" matches its whole subtree; the longest
// matching pattern wins; "/" catches everything nothing else claims. A request
// for a subtree's root without its slash is redirected (301) to it, and a
// path that is not in clean form is redirected to its clean form. Without a
// match the reply is 404 "404 page not found".
class Router {
 public:
  // A pattern given again replaces the earlier handler.
  void Handle(std::string pattern, Handler handler, RouteOptions options = {});
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The pattern that would serve the path ("" when none).
  std::string Match(std::string_view path) const;

 private:
  struct Route {
    Handler handler;
    RouteOptions options;
  };
  const Route* find(std::string_view path, std::string* pattern) const;

  mutable std::mutex mu_;
  std::map<std::string, Route, std::less<>> routes_;
};

// The process-wide router that every module registers its routes on.
Router& DefaultRouter();

// A handler that removes prefix from the request's path (and raw path) and
// hands the request on; a path without the prefix is answered 404.
Handler StripPrefix(std::string prefix, Handler handler);

// Answers 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// Lexically cleaned URL path ("/a/./b/../c//" -> "/a/c/"), always rooted.
std::string CleanPath(std::string_view path);

}  // namespace net
