/*
 * Holds the one configuration record behind a shared mutex. Reads take it shared and changes take
 * it exclusively, while WithExclusiveSaved writes the whole record to the database before
 * releasing it. Every take goes through SharedTake or ExclusiveTake, whose HeldMark is built
 * before the lock, so a guarded build aborts on a nested take on the same thread. loadConfig
 * clears the record, reads cameras, stations and settings, applies start-up repairs and defaults,
 * and sets the webcam engine. FindCamera and FindStation return pointers into the record, meant
 * for use inside a take.
 */
#include "store/store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "app/log.h"
#include "base/env.h"
#include "db/db.h"
#include "db/settings.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "store/webcam_engine.h"

namespace store {

namespace {

std::shared_mutex configMu;
Config config;

// The store lock is not re-entrant (a shared take behind a waiting writer
// blocks too), so a nested take is a deadlock that may only show under load.
// Debug builds, and builds that ask for it, stop at the nested take instead.
#if !defined(NDEBUG) || defined(KIVANDOR_STORE_GUARD)
constexpr bool kGuardNestedTakes = true;
#else
constexpr bool kGuardNestedTakes = false;
#endif

// Counts this thread's current takes; with the guard off it is never changed and stays 0.
thread_local int takesHeld = 0;

// Marks this thread as holding the store lock; made before the lock is taken
// so that a nested take stops here rather than blocking.
class HeldMark {
 public:
  HeldMark() {
    if constexpr (kGuardNestedTakes) {
      // The count rises only after the check, so the first take on a thread passes at 0 and any
      // second one, shared or exclusive, stops here before it can block.
      if (takesHeld > 0) {
        std::fputs("store: nested take of the configuration store lock on one thread (it is not re-entrant)\n",
                   stderr);
        std::abort();
      }
      ++takesHeld;
    }
  }
  ~HeldMark() {
    if constexpr (kGuardNestedTakes) --takesHeld;
  }
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;
};

// Writes the whole record (settings, every camera, every station; no row is
// deleted) and returns the first failed write. Called with the lock held
// exclusively.
base::Status saveToDB(const Config& c) {
  // An empty language leaves the current default unchanged.
  if (!c.Settings.language.empty()) i18n::SetDefaultLanguage(c.Settings.language);
  base::Status first;
  // first starts as success and is replaced only while it is still success, so later writes still
  // run after a failure and the earliest failure is returned.
  auto keepFirst = [&](base::Status status) {
    if (!status && first) first = std::move(status);
  };
  keepFirst(db::SetSetting(models::kAppSettingsKey, c.Settings));
  for (const auto& camera : c.Cameras) keepFirst(db::SaveCamera(camera));
  for (const auto& location : c.Locations) keepFirst(db::SaveLocation(location));
  return first;
}

struct SharedTake {
  // mark is declared before lock, so it is built first and destroyed last: the check runs before
  // any blocking, and the count drops only after the lock is released.
  HeldMark mark;
  std::shared_lock<std::shared_mutex> lock{configMu};
};

struct ExclusiveTake {
  HeldMark mark;
  std::unique_lock<std::shared_mutex> lock{configMu};
};

template <class List>
auto findByID(List& list, std::string_view id) -> decltype(&*list.begin()) {
  // A linear search for an exact id; when ids repeat the first match wins. The pointer has the
  // list's own constness.
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.id == id; });
  return found == list.end() ? nullptr : &*found;
}

struct LoadedRows {
  base::Result<std::vector<models::Camera>> cameras;
  base::Result<std::vector<models::Location>> locations;
};

// Stations without cameras must not survive a restart. When the deletion
// fails they stay (in memory too) and the next start tries again.
void dropStationsWithoutCameras(std::vector<models::Location>& locations) {
  std::vector<std::string> emptyIds;
  for (const auto& location : locations) {
    // Example: stations s1 with two cameras and s2 with none give emptyIds = {s2}.
    if (location.cameraIds.empty()) emptyIds.push_back(location.id);
  }
  if (emptyIds.empty()) return;
  if (auto deleted = db::DeleteLocations(emptyIds); !deleted) {
    app::Log().Error().Err(deleted.error()).Strs("locationIDs", emptyIds).Msg("[camera] Failed to clean empty locations");
    return;
  }
  app::Log().Warn().Strs("locationIDs", emptyIds).Msg("[camera] Removed invalid empty locations");
  // Stations leave memory only after the database deletion succeeded, so memory and rows agree.
  std::erase_if(locations, [](const models::Location& l) { return l.cameraIds.empty(); });
}

// Fills only fields left at zero or empty, and maxEventDuration also when negative; a stored 0
// therefore cannot be kept, e.g. localVideoRetentionDays 0 becomes 45.
void fillSettingDefaults(models::AppSettings& s) {
  auto orText = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  if (s.maxEventDuration <= 0) s.maxEventDuration = 30;
  if (s.maxCameraUptime == 0) s.maxCameraUptime = 120;
  orText(s.saveMode, "cloud");
  orText(s.deviceModeView, "card");
  if (s.maxColSpanView == 0) s.maxColSpanView = 24;
  if (s.localVideoRetentionDays == 0) s.localVideoRetentionDays = 45;
  if (s.rawVideoRetentionHours == 0) s.rawVideoRetentionHours = 1;
  orText(s.defaultQRROI, "0.1,0.1,0.8,0.8");
  orText(s.language, "vi");
  orText(s.cancelledOrderSound, "noti_order_cancelled");
  orText(s.alreadyPackagedSound, "noti_order_packed");
  orText(s.rerecordOrderSound, "noti_order_rerecord");
  orText(s.itemCheckErrorSound, "system_error");
  orText(s.itemCheckSuccessSound, "system_success");
  if (s.itemMatchFields.empty()) s.itemMatchFields = {"sku", "barcode", "serial"};
}

void chooseWebcamEngine(models::AppSettings& s) {
  // The stored value is normalised first; a non-empty environment value then replaces it in the
  // record in memory, normalised the same way.
  s.webcamEngine = normalizeWebcamEngineForOS(s.webcamEngine, platform::kPlatformName);
  if (const std::string override = base::Getenv("KIVANDOR_WEBCAM_ENGINE"); !override.empty()) {
    s.webcamEngine = normalizeWebcamEngineForOS(override, platform::kPlatformName);
    app::Log().Info().Str("engine", s.webcamEngine).Msg("[webcam-engine] Using process environment override");
  }
  setConfiguredWebcamEngine(s.webcamEngine);
}

void takeOver(Config& c, LoadedRows rows) {
  // Any load failure, or zero cameras, leaves both lists empty as loadConfig cleared them, so
  // stations loaded alongside zero cameras are dropped too.
  if (!rows.cameras) {
    app::Log().Error().Err(rows.cameras.error()).Msg("[camera] Failed to load cameras from database");
    return;
  }
  if (!rows.locations) {
    app::Log().Error().Err(rows.locations.error()).Msg("[camera] Failed to load locations from database");
    return;
  }
  if (rows.cameras->empty()) {
    app::Log().Info().Msg("[camera] database empty (0 cameras), starting fresh");
    return;
  }
  app::Log()
      .Info()
      .Int("cameras", static_cast<int64_t>(rows.cameras->size()))
      .Int("locations", static_cast<int64_t>(rows.locations->size()))
      .Msg("[camera] loaded configuration from database");
  c.Cameras = std::move(*rows.cameras);
  c.Locations = std::move(*rows.locations);
}

// Runs on the taken-over stations; the whole record is written once, only when some station was
// active. A failed write is logged and the stations stay inactive in memory.
void deactivateAllStations(Config& c) {
  bool changed = false;
  for (auto& location : c.Locations) {
    if (location.isActive) {
      location.isActive = false;
      changed = true;
    }
  }
  if (!changed) return;
  app::Log().Info().Msg("[camera] Safety Reset: All locations set to Inactive on startup");
  if (auto saved = saveToDB(c); !saved) {
    app::Log().Error().Err(saved.error()).Msg("[camera] Failed to save configuration");
  }
}

}  // namespace

namespace detail {

void WithShared(const std::function<void(const Config&)>& fn) {
  SharedTake take;
  // The take lives until fn returns, so all of fn runs under the lock.
  fn(config);
}

void WithExclusive(const std::function<void(Config&)>& fn) {
  ExclusiveTake take;
  fn(config);
}

base::Status WithExclusiveSaved(const std::function<bool(Config&)>& fn) {
  ExclusiveTake take;
  // A false from fn releases the lock without a write and reports success.
  if (!fn(config)) return base::Ok();
  return saveToDB(config);
}

}  // namespace detail

models::AppSettings Settings() {
  SharedTake take;
  return config.Settings;
}

std::optional<models::Camera> Camera(std::string_view id) {
  SharedTake take;
  // A copy is returned, so the result stays usable after the lock is released.
  if (const models::Camera* camera = FindCamera(std::as_const(config), id)) return *camera;
  return std::nullopt;
}

std::optional<models::Location> Station(std::string_view id) {
  SharedTake take;
  if (const models::Location* station = FindStation(std::as_const(config), id)) return *station;
  return std::nullopt;
}

void loadConfig() {
  ExclusiveTake take;
  config.Cameras.clear();
  config.Locations.clear();
  config.Settings = models::AppSettings{};

  // A failed read is carried in rows and reported only by takeOver.
  LoadedRows rows{db::GetAllCameras(), db::GetAllLocations()};
  // Empty stations are cleaned only when the stations were read.
  if (rows.locations) dropStationsWithoutCameras(*rows.locations);

  // A stored object lacking keys keeps the built-in values; a value that
  // does not decode at all leaves the built-in record.
  (void)db::GetSetting(models::kAppSettingsKey, config.Settings);

  // The diagnostic picture setting never survives a restart; it is written back at once, and a
  // failed write is ignored.
  if (config.Settings.saveQRDebugImage) {
    config.Settings.saveQRDebugImage = false;
    (void)db::SetSetting(models::kAppSettingsKey, config.Settings);
    app::Log().Info().Msg("[camera] Safety Reset: Disable SaveQRDebugImage on startup");
  }

  takeOver(config, std::move(rows));
  // Defaults are filled after the stored settings were read, so stored values win; the language is
  // then set from the filled value, "vi" when none was stored.
  fillSettingDefaults(config.Settings);
  i18n::SetDefaultLanguage(config.Settings.language);
  chooseWebcamEngine(config.Settings);
  // Kept last, so a write it makes carries the defaults and the chosen engine.
  deactivateAllStations(config);
}


std::optional<models::Camera> GetCameraByID(std::string_view id) { return Camera(id); }

models::Camera* FindCamera(Config& record, std::string_view id) { return findByID(record.Cameras, id); }

const models::Camera* FindCamera(const Config& record, std::string_view id) { return findByID(record.Cameras, id); }

models::Location* FindStation(Config& record, std::string_view id) { return findByID(record.Locations, id); }

const models::Location* FindStation(const Config& record, std::string_view id) {
  return findByID(record.Locations, id);
}

int64_t GetOrganizationID() {
  SharedTake take;
  return config.Settings.organizationId;
}

// organization_id is written as its own row and again inside the settings object; both writes
// ignore failure.
void UpdateOrganizationID(int64_t organizationId) {
  ExclusiveTake take;
  config.Settings.organizationId = organizationId;
  (void)db::SetSetting("organization_id", organizationId);
  (void)db::SetSetting(models::kAppSettingsKey, config.Settings);
}

}  // namespace store
