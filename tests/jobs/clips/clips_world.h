#pragma once

// What the clip tests share: the signed-in cloud world with the upload and
// compression queues running (one per program), and per test a fresh
// capture history, storage folder and temporary folder (whose name holds a
// quote) in a fixed time zone, with the job manager's waits shortened.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "fakes/cloud.h"
#include "models/active_event.h"
#include "models/app_settings.h"
#include "models/camera.h"
#include "models/location.h"
#include "support/history_media.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace clips {

fakes::FakeCloud& Cloud();

class ClipsTest : public testing::Test {
 public:
  ClipsTest();
  ~ClipsTest() override;

  // The store's cameras, stations and settings (defaults: local mode).
  void configure(std::vector<models::Camera> cameras, std::vector<models::Location> stations,
                 const std::function<void(models::AppSettings&)>& settings = {});
  // A proof video the cloud knows.
  void knownProof(const std::string& proofId);

  // A one-minute segment of the camera that began at start, last written at
  // modified (start + 60 s when not given), of the shape given.
  std::filesystem::path putSegment(const std::string& cameraId, base::Time start,
                                   std::optional<base::Time> modified = std::nullopt,
                                   const testsupport::MediaShape& shape = {});

  // Enters the job of an ended event of one camera.
  std::shared_ptr<models::ActiveEvent> endedEvent(const std::string& proofId, const std::string& cameraId,
                                                  base::Time start, const std::string& target);

  // The job once its status is one of the wanted ones (a copy; the last one
  // seen, with a test failure, when it does not get there in time).
  models::ActiveEvent waitForStatus(const std::string& proofId, std::vector<std::string> wanted);

  // What cuts left: a parts' folder or partial clip anywhere in the storage
  // folder, cut folders in the scratch folder, and whatever the temporary
  // folder holds.
  std::vector<std::string> cutLeftovers() const;

  std::filesystem::path storage() const { return dir_ / "videos"; }
  std::filesystem::path temporary() const { return dir_ / "o'clock tmp"; }

  testsupport::TempDir dir_;
  testsupport::ScopedTimeZone zone_{"<+07>-7"};
  testsupport::ScopedEnv roaming_{"APPDATA", (dir_ / "roaming").string()};
  testsupport::ScopedEnv tmp_{"TMPDIR", (dir_ / "o'clock tmp").string()};
};

models::Camera Camera(const std::string& id, double gopSeconds = 0);
models::Location Station(const std::string& id, std::vector<std::string> cameras);

}  // namespace clips
