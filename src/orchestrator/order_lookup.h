#pragma once

// The cloud lookup of an order code that started a recording: the result
// goes to the clients as "location/order/sub", an order packed before plays
// the already-packed sound, a packing recording may mark the order packed,
// and with item checking on the order's items become the station's
// checklist. The recording never waits for any of it.

#include <string>

#include "base/error.h"
#include "cloud/records.h"
#include "models/location.h"
#include "models/order.h"

namespace orchestrator {

// Looks the code up and acts on the answer. Takes a copy of the station, so
// a later change of the station does not reach it; runs for up to the
// lookup's deadline (10 s). Run in a task of its own.
void processOrderLifecycle(const models::Location& station, const std::string& code, bool autoMarkOrderPacked);

// Marks the order of the code packed on the cloud; only logged. Run in a
// task of its own.
void markOrderPacked(const std::string& locationID, const std::string& code);

// Tells the clients that the lookup of the code gave nothing ("location/
// order/sub" with success false and the reason), from a task.
void broadcastOrderLookupFailure(const std::string& locationID, const std::string& code, const std::string& reason);

// The station's copy of a cloud order: its id, status, packages and, of each
// item, the id, the fields scans are matched against (sku, barcode, serial),
// the name and the quantity. Fails when an id is not a whole number.
base::Result<models::Order> checklistOrderOf(const cloud::Order& order);

}  // namespace orchestrator
