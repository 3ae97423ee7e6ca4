/*
 * Confirms a packing staff identifier through the cloud device client and turns every failure into
 * a Refusal. A client that cannot be created gives a plain 400. A lookup that fails during
 * shutdown gives the stopping refusal. Any other failure is logged and refused as STAFF_INVALID,
 * carrying the identifier.
 */
#include "camera/staff_lookup.h"

#include <chrono>

#include "app/log.h"
#include "app/stopping.h"
#include "base/context.h"
#include "cloud/client.h"

namespace camera {

namespace {

constexpr auto kCloudTimeout = std::chrono::seconds(30);

}  // namespace

std::expected<cloud::PackingStaff, Refusal> confirmPackingStaff(const std::string& staffID) {
  auto client = cloud::NewDeviceClient(kCloudTimeout);
  if (!client) return std::unexpected(plainRefusal(400, client.error().message()));
  // A cloud that keeps the lookup waiting does not hold the exit up.
  auto staff = client->GetPackingStaff(base::Context{.stop = app::StoppingToken()}, staffID);
  if (!staff) {
    if (app::Stopping()) return std::unexpected(stoppingRefusal());
    app::Log().Warn().Err(staff.error()).Str("staffID", staffID).Msg("[api] Invalid staff ID");
    return std::unexpected(translatedRefusal("STAFF_INVALID", {{"staffID", staffID}}));
  }
  return staff->data;
}

}  // namespace camera
