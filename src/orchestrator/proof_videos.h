#pragma once

// The cloud registration of one order's proof videos, one per camera.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/records.h"

namespace orchestrator {

struct ProofVideoGroup {
  std::vector<std::string> proofIds;  // one per role, in the roles' order
  // The clip path of each video: the cloud's file name in the storage
  // folder's day folder of the cloud's creation time; or why the file name
  // was refused (it would name a file outside that folder).
  std::vector<base::Result<std::string>> filePaths;
};

// Registers the proof videos of one reference code on the cloud (a device
// client with a 30-second time-out; ctx bounds the call). Fails with the
// client's error (no device session, a refused request or reply, the
// deadline) or when the reply's creation time does not parse.
base::Result<ProofVideoGroup> createProofVideoGroup(const base::Context& ctx, const std::string& refCode,
                                                    const std::string& videoType, const std::string& saveTarget,
                                                    const std::string& packingStaffId,
                                                    const std::vector<cloud::CameraRole>& roles);

// The cloud's file name joined to the day folder, or the refusal of a name
// that is no plain file name or would lead out of the folder.
base::Result<std::string> clipPathIn(const std::string& folder, const std::string& fileName);

}  // namespace orchestrator
