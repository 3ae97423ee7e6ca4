/*
 * Looks up a recorded order code in the cloud and acts on the answer. processOrderLifecycle makes
 * a device client and asks for the order under the seams' deadline. For a found order it plays the
 * already-packed sound, may start marking the order packed in a task, sets up item checking and
 * broadcasts success. Any other outcome broadcasts a failure with a reason. Settings are read one
 * at a time, each under a brief store read lock, so no store lock is held across the cloud calls
 * or the item-checking calls, which must not be made with it held.
 */
#include "orchestrator/order_lookup.h"

#include <chrono>

#include "api/json.h"
#include "app/task.h"
#include "cloud/client.h"
#include "orchestrator/item_checking.h"
#include "orchestrator/module_log.h"
#include "orchestrator/seams.h"
#include "orchestrator/station_notices.h"
#include "store/store.h"

namespace orchestrator {

namespace {

// Timeout given to the client; each call is also bounded by the context from orderCallContext.
constexpr auto kCloudClientTimeout = std::chrono::seconds(30);

// One setting, read under the store's read lock at the moment it is needed.
template <class Read>
auto setting(Read read) {
  // The read lock is held only while the lambda runs, and the setting is returned by value.
  return store::Read([&](const store::Config& config) { return read(config.Settings); });
}

base::Context orderCallContext() {
  // A fresh deadline for each call, converted from the seams' duration to the context clock's
  // duration; duration_cast truncates any finer part.
  return base::Context::WithTimeout(
      std::chrono::duration_cast<base::Context::Clock::duration>(currentSeams().orderCallDeadline));
}

void sendLookupSuccess(const std::string& locationID, const std::string& code, const cloud::OrderLookup& found) {
  broadcastInTask("location/order/sub", api::Json{{"locationId", locationID},
                                                  {"code", code},
                                                  {"originalData", api::ToJSON(*found.order)},
                                                  {"isAlreadyPacked", found.isAlreadyPacked},
                                                  {"success", true}});
}

// With item checking on, the found order becomes the station's checklist,
// when it can be counted locally.
void setUpItemChecking(const std::string& locationID, const cloud::Order& order) {
  // With item checking off, no new checklist is made, so the station's previous one stays in
  // place.
  if (!setting([](const models::AppSettings& s) { return s.enableItemChecking; })) return;
  auto checklist = checklistOrderOf(order);
  // An id of 0 is turned into a failure so it takes the same warning path as an order that cannot
  // be converted.
  if (checklist && checklist->id == 0) checklist = base::Fail("order id is 0");
  if (!checklist) {
    log().Warn().Err(checklist.error()).Str("locID", locationID).Msg(
        "[item-check] Order payload is not compatible with local item checking");
    return;
  }
  startItemChecking(locationID, std::move(*checklist));
}

void actOnFoundOrder(const models::Location& station, const std::string& code, bool autoMarkOrderPacked,
                     const cloud::OrderLookup& found) {
  if (found.isAlreadyPacked) {
    const std::string sound = setting([](const models::AppSettings& s) { return s.alreadyPackagedSound; });
    if (!sound.empty()) playSound(sound, station.audioDevice);
  }
  // Marking runs in its own task so the lookup does not wait for the second cloud call. The
  // station id and code are captured by value, and this only happens for stations recording
  // packing videos.
  if (autoMarkOrderPacked && station.videoType == models::kVideoTypePacking) {
    app::Go([locationID = station.id, code] { markOrderPacked(locationID, code); });
  }
  // The checklist is in place before the success message is sent.
  setUpItemChecking(station.id, *found.order);
  sendLookupSuccess(station.id, code, found);
}

}  // namespace

void processOrderLifecycle(const models::Location& station, const std::string& code, bool autoMarkOrderPacked) {
  auto client = cloud::NewDeviceClient(kCloudClientTimeout);
  // If no client can be made, the failure is broadcast as "api_error" without a sound; a failed
  // lookup below also plays the error sound.
  if (!client) {
    log().Warn().Err(client.error()).Str("locID", station.id).Msg(
        "[order-process] Kivandor Cloud client is not available");
    broadcastOrderLookupFailure(station.id, code, "api_error");
    return;
  }
  auto reply = client->LookupOrder(orderCallContext(), code);
  if (!reply) {
    log().Error().Err(reply.error()).Str("locID", station.id).Msg("[order-process] Kivandor Cloud order lookup failed");
    broadcastOrderLookupFailure(station.id, code, "api_error");
    playSound("system_error", station.audioDevice);
    return;
  }
  const cloud::OrderLookup& found = reply->data;
  // "found" counts only with an order attached. A "found" reply without an order is broadcast as a
  // failure with the reason "found".
  if (found.status == "found" && found.order) {
    actOnFoundOrder(station, code, autoMarkOrderPacked, found);
    return;
  }
  broadcastOrderLookupFailure(station.id, code, found.status);
  // Only "not_found" plays the error sound; any other status is broadcast silently.
  if (found.status == "not_found") playSound("system_error", station.audioDevice);
}

void markOrderPacked(const std::string& locationID, const std::string& code) {
  auto client = cloud::NewDeviceClient(kCloudClientTimeout);
  if (!client) {
    log().Warn().Err(client.error()).Str("locID", locationID).Msg(
        "[order-process] Kivandor Cloud client is not available for pack state update");
    return;
  }
  // Sends the code with a pack state of 1; a failure is only logged.
  auto marked = client->UpdateOrderPackState(orderCallContext(), cloud::UpdateOrderPackStateRequest{code, 1});
  if (!marked) {
    log().Warn().Err(marked.error()).Str("locID", locationID).Str("identity", code).Msg(
        "[order-process] Failed to mark order packed");
    return;
  }
  log().Info().Str("locID", locationID).Str("identity", code).Msg("[order-process] Marked order packed");
}

void broadcastOrderLookupFailure(const std::string& locationID, const std::string& code, const std::string& reason) {
  broadcastInTask("location/order/sub",
                  api::Json{{"locationId", locationID}, {"code", code}, {"reason", reason}, {"success", false}});
}

base::Result<models::Order> checklistOrderOf(const cloud::Order& order) {
  models::Order checklist;
  // Converts by round-tripping through JSON: the cloud order is serialised and then decoded into
  // the local model, and a decode error becomes the failure returned.
  if (auto copied = api::FromJSON(api::ToJSON(order), checklist, false); !copied) {
    return std::unexpected(copied.error());
  }
  return checklist;
}

}  // namespace orchestrator
