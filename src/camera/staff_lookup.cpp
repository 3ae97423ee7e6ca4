#include "camera/staff_lookup.h"

#include <chrono>

#include "app/log.h"
#include "base/context.h"
#include "cloud/client.h"

namespace camera {

namespace {

constexpr auto kCloudTimeout = std::chrono::seconds(30);

}  // namespace

std::expected<cloud::PackingStaff, Refusal> confirmPackingStaff(const std::string& staffID) {
  auto client = cloud::NewDeviceClient(kCloudTimeout);
  if (!client) return std::unexpected(plainRefusal(400, client.error().message()));
  auto staff = client->GetPackingStaff(base::Context::Background(), staffID);
  if (!staff) {
    app::Log().Warn().Err(staff.error()).Str("staffID", staffID).Msg("[api] Invalid staff ID");
    return std::unexpected(translatedRefusal("STAFF_INVALID", {{"staffID", staffID}}));
  }
  return staff->data;
}

}  // namespace camera
