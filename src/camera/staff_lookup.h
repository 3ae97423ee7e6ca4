#pragma once

#include <expected>
#include <string>

#include "camera/refusal.h"
#include "cloud/records.h"

namespace camera {

// The packing staff member as the Kivandor cloud knows it, asked through a
// device client with a 30-second time-out. Refused with HTTP 400 and the
// client's error when no client can be made (no device session), else with
// STAFF_INVALID for the id when the cloud does not confirm it. Takes no lock;
// callers hold none.
std::expected<cloud::PackingStaff, Refusal> confirmPackingStaff(const std::string& staffID);

}  // namespace camera
