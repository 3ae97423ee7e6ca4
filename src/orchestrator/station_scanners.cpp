/*
 * Connects scanner reports to packing stations. A requester of the form "loc:<id>" names a
 * station, and only a station that exists and is active counts. The reopen hook answers from that
 * check alone. The connection hook logs and broadcasts for each such station, and when a scanner
 * is lost it also sends an error and plays the error sound.
 */
#include "orchestrator/station_scanners.h"

#include <optional>

#include "capture/mode_status.h"
#include "orchestrator/module_log.h"
#include "orchestrator/station_notices.h"
#include "store/store.h"

namespace orchestrator {

namespace {

constexpr std::string_view kStationRequester = "loc:";

// The station of a requester, when it is a station's and that station is
// active.
std::optional<models::Location> activeStationOf(const std::string& requester) {
  if (!requester.starts_with(kStationRequester)) return std::nullopt;
  // The id is everything after the prefix, so "loc:abc" looks up station "abc".
  const std::string locationID = requester.substr(kStationRequester.size());
  return store::Read([&](const store::Config& config) -> std::optional<models::Location> {
    const models::Location* station = store::FindStation(config, locationID);
    if (station == nullptr || !station->isActive) return std::nullopt;
    // The station is copied, so callers can use it after the store lock is released.
    return *station;
  });
}

}  // namespace

bool stationKeepsScanner(const std::string& requester) { return activeStationOf(requester).has_value(); }

void handleScannerConnection(const std::string& portName, const std::vector<std::string>& requesters, bool connected,
                             const std::string& error) {
  // Each requester is checked on its own; a requester without the prefix, or one whose station is
  // unknown or inactive, is skipped without a log entry.
  for (const std::string& requester : requesters) {
    const std::optional<models::Location> station = activeStationOf(requester);
    if (!station) continue;
    if (connected) {
      log().Info().Str("locID", station->id).Str("device", portName).Msg(
          "[orchestrator] Scanner of the location is back");
      // The status stays active (true) both when the scanner is lost and when it comes back.
      capture::broadcastLocationStatus(station->id, true, "scanner_reconnected", "", "");
      continue;
    }
    log().Warn().Str("locID", station->id).Str("device", portName).Str("error", error).Msg(
        "[orchestrator] Scanner of the location went away, reopening it while the location is active");
    capture::broadcastLocationStatus(station->id, true, "scanner_disconnected", "", "");
    broadcastInTask("orchestrator/error", api::Json{{"locationId", station->id}, {"error", error}});
    playSound("system_error", station->audioDevice);
  }
}

}  // namespace orchestrator
