#pragma once

// Packing staff checks of scanned staff cards: organisation members from the
// order-management service, kept 30 minutes per organisation, and the
// packing staff of the Kivandor cloud.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "externalapi/externalapi.h"

namespace orchestrator {

// The members of the organisation (its id as decimal text): the list fetched
// less than 30 minutes ago when it was not empty, else a fresh one. "invalid
// organization ID" for "" and "0".
base::Result<std::vector<externalapi::OrganizationMember>> GetStaffMembers(const std::string& organizationID);

// Whether a member's id (in decimal) or userId equals the staff id exactly,
// with the member's name (displayName, else userName). A failed fetch is
// logged and answers (false, "").
std::pair<bool, std::string> ValidateStaff(const std::string& organizationID, const std::string& staffID);

// Whether the cloud knows the packing staff id; the cloud's error otherwise.
base::Status CheckPackingStaff(const std::string& staffID);

}  // namespace orchestrator
