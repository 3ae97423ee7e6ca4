// The save of one station: created, or changed under the rules that keep a
// station consistent and an active station's recording set fixed.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "barcode/barcode.h"
#include "base/strings.h"
#include "camera/refusal.h"
#include "camera/route_seams.h"
#include "camera/routes.h"
#include "camera/sound_files.h"
#include "camera/staff_lookup.h"
#include "camera/station_previews.h"
#include "db/db.h"
#include "store/store.h"

namespace camera {

namespace {

// A save re-plans after each staff lookup, since the store may change while
// it is unlocked; a staff member changed by others in every round gives up.
constexpr int kSaveRounds = 4;

struct BodyID {
  std::string id;
  static constexpr auto jsonFields() { return std::tuple{api::field("id", &BodyID::id)}; }
};

// A staff id as text: a whole number without decimals (42 and 42.0 are
// "42"), other values in their JSON form.
std::string employeeText(const api::Json& value) {
  if (value.is_number()) return fmt::format("{:.0f}", value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return api::EncodeJSON(value);
}

bool isEmployeeKey(std::string_view key) {
  return key.size() == 8 && std::equal(key.begin(), key.end(), "employee",
                                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Clients send the staff member as a text or as a number; the record holds
// text. The body to decode: unchanged unless an "employee" key holds
// something else, which is then written as text (null: the key is dropped,
// so the stored staff member stays).
std::string withEmployeeAsText(const std::string& body) {
  auto parsed = api::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return body;
  bool changed = false;
  api::Json rewritten = api::Json::object();
  for (auto& item : parsed->items()) {
    if (!isEmployeeKey(item.key()) || item.value().is_string()) {
      rewritten[item.key()] = std::move(item.value());
      continue;
    }
    changed = true;
    if (!item.value().is_null()) rewritten[item.key()] = employeeText(item.value());
  }
  return changed ? api::EncodeJSON(rewritten) : body;
}

bool hasCamera(const store::Config& config, const std::string& id) {
  return std::any_of(config.Cameras.begin(), config.Cameras.end(), [&](const models::Camera& c) { return c.id == id; });
}

template <class List>
bool contains(const List& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// "loc_" and the current second; a second already taken (another station
// made in the same second) moves on to the next free one.
std::string freeStationID(store::Config& config) {
  for (int64_t seconds = base::Now().UnixSeconds();; ++seconds) {
    std::string id = fmt::format("loc_{}", seconds);
    if (store::FindStation(config, id) == nullptr) return id;
  }
}

// The station as the save would store it.
struct SavePlan {
  models::Location station;
  bool isNew = false;
};

std::optional<Refusal> activeChangeRefusal(const models::Location& stored, const models::Location& next) {
  const bool camerasChanged = !std::ranges::equal(stored.cameraIds, next.cameraIds);
  if (camerasChanged || stored.qrcodeCameraId != next.qrcodeCameraId) {
    return translatedRefusal("LOCATION_ACTIVE_CHANGE_DENIED");
  }
  if (stored.audioSourceId != next.audioSourceId) return translatedRefusal("LOCATION_ACTIVE_CHANGE_DENIED");
  return std::nullopt;
}

// A camera that captures keeps the sound it was started with.
std::optional<Refusal> audioSourceChangeRefusal(const models::Location& next) {
  std::vector<std::string> cameras(next.cameraIds.begin(), next.cameraIds.end());
  if (!next.qrcodeCameraId.empty()) cameras.push_back(next.qrcodeCameraId);
  if (!next.primaryCameraId.empty()) cameras.push_back(next.primaryCameraId);
  const auto captureState = currentRouteSeams().captureState;
  for (const std::string& id : cameras) {
    if (captureState(id).first) {
      return plainRefusal(400, fmt::format("Không thể thay đổi nguồn âm thanh khi camera {} đang hoạt động", id));
    }
  }
  return std::nullopt;
}

std::optional<Refusal> contentRefusal(const models::Location& next) {
  if (next.name.empty()) return translatedRefusal("LOCATION_NAME_REQUIRED");
  if (next.cameraIds.empty()) return translatedRefusal("LOCATION_CAMERAS_REQUIRED");
  std::set<std::string> seen;
  for (const std::string& id : next.cameraIds) {
    if (!id.empty() && !seen.insert(id).second) return translatedRefusal("LOCATION_CAMERAS_DUPLICATE");
  }
  return std::nullopt;
}

// The primary camera is one of the station's cameras and, with several, not
// the one read for codes; the QR camera is one of the station's cameras.
void normalizeCameras(models::Location& station) {
  const auto& ids = station.cameraIds;
  const std::string& qr = station.qrcodeCameraId;
  const bool keepPrimary = contains(ids, station.primaryCameraId) && (ids.size() < 2 || station.primaryCameraId != qr);
  if (!keepPrimary) {
    auto other = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) { return id != qr; });
    station.primaryCameraId = other != ids.end() ? *other : ids.front();
  }
  if (!contains(ids, qr)) station.qrcodeCameraId.clear();
}

std::optional<Refusal> missingCamerasRefusal(const store::Config& config, const models::Location& station) {
  std::vector<std::string> missing;
  std::vector<std::string> named(station.cameraIds.begin(), station.cameraIds.end());
  named.push_back(station.qrcodeCameraId);
  for (const std::string& id : named) {
    if (!id.empty() && !hasCamera(config, id) && !contains(missing, id)) missing.push_back(id);
  }
  if (missing.empty()) return std::nullopt;
  return translatedRefusal("CAMERA_NOT_FOUND", {{"camID", base::Join(missing, ", ")}});
}

// Every check of the save up to the staff lookup, in their order. The caller
// holds the store lock for writing.
std::expected<SavePlan, Refusal> planSave(store::Config& config, const std::string& givenID, const std::string& body) {
  SavePlan plan;
  const models::Location* stored = nullptr;
  if (!givenID.empty()) {
    stored = store::FindStation(config, givenID);
    if (stored == nullptr) return std::unexpected(translatedRefusal("LOCATION_NOT_FOUND"));
    plan.station = *stored;
  } else {
    plan.isNew = true;
    plan.station.id = freeStationID(config);
    plan.station.createdAt = base::Now();
    plan.station.sortOrder = static_cast<int64_t>(config.Locations.size());
  }
  const models::Location base = plan.station;
  models::Location& next = plan.station;
  if (auto decoded = api::DecodeStrict(body, next); !decoded) {
    return std::unexpected(plainRefusal(400, decoded.error().message()));
  }
  models::ClearReplyOnlyFields(next);
  next.id = base.id;
  next.isActive = base.isActive;
  next.sortOrder = base.sortOrder;

  if (stored != nullptr && stored->isActive) {
    if (auto refusal = activeChangeRefusal(*stored, next)) return std::unexpected(*refusal);
  }
  if (stored != nullptr && stored->audioSourceId != next.audioSourceId) {
    if (auto refusal = audioSourceChangeRefusal(next)) return std::unexpected(*refusal);
  }
  if (auto refusal = contentRefusal(next)) return std::unexpected(*refusal);
  if (next.videoType.empty()) next.videoType = std::string(models::kVideoTypePacking);
  normalizeCameras(next);
  if (auto refusal = missingCamerasRefusal(config, next)) return std::unexpected(*refusal);
  return plan;
}

std::optional<Refusal> soundRefusal(const models::Location& station) {
  if (!isSoundExist(station.startSound)) {
    return plainRefusal(400, "Âm thanh bắt đầu không tồn tại trong hệ thống: " +
                                 base::Shorten(station.startSound, kMaxQuotedSoundID));
  }
  if (!isSoundExist(station.endSound)) {
    return plainRefusal(400, "Âm thanh kết thúc không tồn tại trong hệ thống: " +
                                 base::Shorten(station.endSound, kMaxQuotedSoundID));
  }
  return std::nullopt;
}

// What a stored save hands on once the store is unlocked.
struct SavedStation {
  models::Location station;
  PreviewFactsByID cameras;
  std::string previousScanner;  // the replaced record's scanner
  base::Status written;
};

// Appends or replaces the station, then writes its row. A failed write
// leaves the change in memory; the next write of the whole configuration
// stores it. The caller holds the store lock for writing.
SavedStation storeStation(store::Config& config, const SavePlan& plan) {
  SavedStation saved;
  if (plan.isNew) {
    config.Locations.push_back(plan.station);
  } else {
    models::Location* stored = store::FindStation(config, plan.station.id);
    saved.previousScanner = stored->barcodeDeviceId;
    *stored = plan.station;
  }
  saved.written = db::SaveLocation(plan.station);
  saved.station = plan.station;
  saved.cameras = previewFactsFor(config, {plan.station});
  return saved;
}

// Runs the checks and the store under the store lock. The staff lookup on
// the cloud (up to 30 seconds) runs with the store unlocked; the checks are
// then made again against the store as it is by then.
std::expected<SavedStation, Refusal> saveStation(const std::string& givenID, const std::string& body) {
  std::set<std::string> confirmedStaff;
  using Saved = std::expected<SavedStation, Refusal>;
  for (int round = 0; round < kSaveRounds; ++round) {
    std::string unconfirmedStaff;
    std::optional<Saved> done = store::Update([&](store::Config& config) -> std::optional<Saved> {
      auto plan = planSave(config, givenID, body);
      if (!plan) return Saved(std::unexpected(plan.error()));
      const std::string& staff = plan->station.employee;
      if (!staff.empty() && !confirmedStaff.contains(staff)) {
        unconfirmedStaff = staff;
        return std::nullopt;
      }
      if (auto refusal = soundRefusal(plan->station)) return Saved(std::unexpected(*refusal));
      return storeStation(config, *plan);
    });
    if (done) return std::move(*done);
    if (auto confirmed = confirmPackingStaff(unconfirmedStaff); !confirmed) return std::unexpected(confirmed.error());
    confirmedStaff.insert(unconfirmedStaff);
  }
  return std::unexpected(plainRefusal(409, "location changed while it was being saved, please try again"));
}

// An active station's scanner follows its new port at once.
void moveScanner(const models::Location& station, const std::string& previousPort) {
  if (!station.isActive || station.barcodeDeviceId == previousPort) return;
  const std::string requester = "loc:" + station.id;
  if (!previousPort.empty()) barcode::StopListening(requester, previousPort);
  if (!station.barcodeDeviceId.empty()) barcode::StartListening(requester, station.barcodeDeviceId);
}

}  // namespace

void saveLocationHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string& body = r.body();
  if (const base::Status& read = r.bodyError(); !read) return api::Error(w, 400, read.error());
  BodyID given;
  (void)api::DecodeLenient(body, given);

  auto saved = saveStation(given.id, withEmployeeAsText(body));
  if (!saved) return answer(w, r, saved.error());
  moveScanner(saved->station, saved->previousScanner);
  if (!saved->written) return api::Error(w, 500, saved->written.error());
  populateLocationPreviews(saved->station, saved->cameras);
  api::Success(w, saved->station);
}

}  // namespace camera
