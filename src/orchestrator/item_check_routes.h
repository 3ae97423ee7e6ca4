#pragma once

// The operator's item-checking actions for one station, rows of the module's
// route table (/api/location/item-check/reset, .../skip and .../manual-update;
// any method).

#include "net/http.h"

namespace orchestrator {

// Body {"locationId"}; answers "OK" whatever the station's checklist.
void resetItemCheckingHandler(net::ResponseWriter& w, net::Request& r);
void skipItemCheckingHandler(net::ResponseWriter& w, net::Request& r);
// Body {"locationId", "itemId", "quantity"}; a refused count answers 500
// with its reason.
void manualUpdateItemQtyHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace orchestrator
