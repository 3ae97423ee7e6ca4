#pragma once

// Packing staff, sales-platform and marketplace connections, the order
// source and order comments: kept on the Kivandor cloud and managed through
// these routes on the device's behalf (staff_routes.cpp). Nothing is kept
// here; every request makes its own cloud client with the route's time-out.
//
// The two families answer failures differently, and each keeps its own way:
//   - staff routes decode bodies strictly and answer every failure with 400
//     "ERROR" and the error's text;
//   - platform, order-source and comment routes decode bodies leniently and
//     answer 400 "INVALID_REQUEST" for a body they cannot read, 401
//     "UNAUTHORIZED" without a cloud client, 400 with the route's own code
//     when the cloud refuses with HTTP 400 (where the route has one), and
//     502 "ERROR" for anything else.
// Request bodies carry credentials: they are never logged.

#include <chrono>

#include "net/http.h"

namespace camera {

// The HTTP time-out of each route's cloud client. Tests shorten them.
struct CloudRouteTimeouts {
  std::chrono::milliseconds staff{30'000};
  // The platform lists, the order source and both disconnections.
  std::chrono::milliseconds platforms{10'000};
  std::chrono::milliseconds salesConnection{15'000};
  std::chrono::milliseconds marketplaceConnection{20'000};
  std::chrono::milliseconds comments{15'000};
};
void SetCloudRouteTimeouts(CloudRouteTimeouts timeouts);

void listPackingStaffHandler(net::ResponseWriter& w, net::Request& r);
void createPackingStaffHandler(net::ResponseWriter& w, net::Request& r);
void deletePackingStaffHandler(net::ResponseWriter& w, net::Request& r);

void listSalesPlatformsHandler(net::ResponseWriter& w, net::Request& r);
void saveSalesPlatformConnectionHandler(net::ResponseWriter& w, net::Request& r);
void saveOrderSourceModeHandler(net::ResponseWriter& w, net::Request& r);
void disconnectSalesPlatformConnectionHandler(net::ResponseWriter& w, net::Request& r);

void listMarketplacePlatformsHandler(net::ResponseWriter& w, net::Request& r);
void listMarketplaceConnectionsHandler(net::ResponseWriter& w, net::Request& r);
void saveMarketplaceConnectionHandler(net::ResponseWriter& w, net::Request& r);
void disconnectMarketplaceConnectionHandler(net::ResponseWriter& w, net::Request& r);

void updateOrderCommentsHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace camera
