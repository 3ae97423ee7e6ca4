#pragma once

// The route record every module registers its routes with: one row per
// route with the path it serves, the methods it answers and the reply to any
// other method, so that one search lists every route with its method rule.

#include <initializer_list>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/router.h"

namespace api {

// The reply of a route to a method it does not serve: 405 with the route's
// own code and wording (they differ from route to route).
struct MethodRule {
  std::vector<std::string_view> allowed;  // empty: every method is served
  std::string_view code;
  std::string_view message;  // empty: the reply's message is null
  bool namesAllowed = false;  // the refusal's "Allow" header lists the allowed methods
};

MethodRule anyMethod();
MethodRule only(std::initializer_list<std::string_view> methods, std::string_view code, std::string_view message);
// only, with the allowed methods named in the refusal's "Allow" header.
MethodRule onlyNamingAllowed(std::initializer_list<std::string_view> methods, std::string_view code,
                             std::string_view message);

struct Route {
  std::string_view path;  // with the leading "/": "/api/auth/session"
  MethodRule methods;
  net::Handler handler;
  net::RouteOptions options = {};
};

// Puts the routes on the process-wide router, in their order.
void HandleRoutes(std::vector<Route> routes);

}  // namespace api
