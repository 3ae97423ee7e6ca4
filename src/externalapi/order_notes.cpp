// The relay of an order's notes between the web interface and the service.

#include "api/api.h"
#include "externalapi/client.h"
#include "externalapi/routes.h"
#include "net/body_reader.h"
#include "net/url.h"

namespace externalapi {

namespace {

// The writer fails with this text when a write to the client fails, so that a lost client can be
// told apart from a failed service call.
constexpr const char* kClientGone = "client went away";

}  // namespace

// Any method is relayed as it came in; only a POST carries a body, so other methods send an empty
// body with no content type.
void orderNotesHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string orderID = r.query("orderId");
  if (orderID.empty()) return api::ErrorWithData(w, 400, "BAD_REQUEST", nullptr, "missing orderId parameter");
  auto organizationID = currentOrganizationID();
  if (!organizationID) return api::ErrorWithData(w, 401, "ORGANIZATION_NOT_FOUND", nullptr, organizationID.error());

  std::string body;
  std::string contentType;
  if (r.method == "POST") {
    auto read = r.readBody(kMaxRelayedBody);
    if (!read) {
      // A body over kMaxRelayedBody is the caller's fault (413); any other read failure is
      // answered with 502.
      const bool tooLarge = read.error().Is(net::kBodyTooLarge);
      return api::ErrorWithData(w, tooLarge ? 413 : 502, tooLarge ? "BAD_REQUEST" : "EXTERNAL_API_ERROR", nullptr,
                                read.error());
    }
    body = std::move(*read);
    contentType = r.header("Content-Type");
  }

  // Set once the status has gone out; from then on a JSON error can no longer replace the reply.
  bool started = false;
  RelayTarget toClient{
      [&](int status, const net::Header&) {
        started = true;
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(status);
        return base::Ok();
      },
      [&](std::string_view piece) { return w.Write(piece) ? base::Ok() : base::Fail(kClientGone); }};
  // The order ID is escaped as one path segment, so a '/' inside it cannot reach another route of
  // the service.
  auto relayed = doAuthenticatedRequest(base::Context::Background(), r.method,
                                        "orders/" + net::PathSegmentEscape(orderID) + "/notes", *organizationID, body,
                                        contentType, toClient);
  if (relayed) return;
  // The client is gone, so nothing more can be written to it.
  if (relayed.error().Is(kClientGone)) return;
  // A reply that broke off half-way must not reach the client as complete.
  if (started) return w.Abort();
  // Reached only when the call failed before any header went out, so a clean 502 can still be
  // sent.
  api::ErrorWithData(w, 502, "EXTERNAL_API_ERROR", nullptr, relayed.error());
}

}  // namespace externalapi
