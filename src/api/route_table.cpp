/*
 * Turns route rows into router registrations. When a route's rule names allowed methods, its
 * handler is wrapped in a check that answers any other method with a 405 refusal before the
 * handler runs. HandleRoutes puts the wrapped handlers on the default router in row order.
 */
#include "api/route_table.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "api/api.h"
#include "net/router.h"

namespace api {

namespace {

// Joins the allowed methods for the Allow header in rule order: {"GET", "POST"} gives "GET, POST".
std::string allowedList(const MethodRule& rule) {
  std::string list;
  for (std::string_view method : rule.allowed) {
    if (!list.empty()) list += ", ";
    list += method;
  }
  return list;
}

net::Handler withMethodRule(net::Handler handler, MethodRule rule) {
  // An empty list means every method is served, so the handler is registered without a wrapper.
  if (rule.allowed.empty()) return handler;
  // The rule is captured by value, but its texts are string_views, so whatever they point at must
  // outlive the router.
  return [handler = std::move(handler), rule = std::move(rule)](net::ResponseWriter& w, net::Request& r) {
    // Methods are compared exactly as written, so "get" does not match "GET".
    if (std::find(rule.allowed.begin(), rule.allowed.end(), r.method) == rule.allowed.end()) {
      if (rule.namesAllowed) w.Header().Set("Allow", allowedList(rule));
      ErrorWithData(w, 405, rule.code, nullptr,
                    rule.message.empty() ? std::nullopt : std::optional<std::string>(rule.message));
      return;
    }
    handler(w, r);
  };
}

}  // namespace

MethodRule anyMethod() { return {}; }
MethodRule only(std::initializer_list<std::string_view> methods, std::string_view code, std::string_view message) {
  return {methods, code, message};
}
MethodRule onlyNamingAllowed(std::initializer_list<std::string_view> methods, std::string_view code,
                             std::string_view message) {
  return {methods, code, message, true};
}

void HandleRoutes(std::vector<Route> routes) {
  for (Route& route : routes) {
    net::DefaultRouter().Handle(std::string(route.path),
                                withMethodRule(std::move(route.handler), std::move(route.methods)), route.options);
  }
}

}  // namespace api
