#pragma once

// The real binary in a folder of its own beside the cloud stand-in program,
// both in a fixed time zone, the binary with its own temporary folder and
// every cloud address pointing at the stand-in: the world of the tests that
// start the binary over files a previous run left.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/settings.h"
#include "fakes/cloud_process.h"
#include "support/service_process.h"
#include "support/store_seed.h"
#include "support/stored_jobs.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace integrationtest {

class ServiceWithCloud : public testing::Test {
 public:
  static constexpr const char* kZone = "<+07>-7";

  ServiceWithCloud() {
    service_.setEnv("TZ", kZone);
    std::filesystem::create_directories(service_.root() / "tmp");
    service_.setEnv("TMPDIR", (service_.root() / "tmp").string());
    for (const auto& [name, value] : cloud_.Environment()) service_.setEnv(name, value);
  }

  std::filesystem::path storage() const { return service_.root() / "videos"; }
  // A job file of the data folder ("jobs.json", "transcode_jobs.json") as
  // the next start would read it: with its journal laid over it.
  nlohmann::json storedFile(const std::string& name) const {
    return testsupport::StoredJobs(service_.dataDir(), std::filesystem::path(name).stem().string());
  }

  // A station paired as deviceId, storing in storage(), with the settings
  // given and one camera "cam_1" whose source never answers.
  void storePairedStation(const nlohmann::json& settings, const std::string& deviceId) {
    ASSERT_TRUE(db::InitAt(service_.dataDir()));
    ASSERT_TRUE(db::SetSettingText("recorder_storage_path", storage().string()));
    ASSERT_TRUE(db::SetSettingText("app_settings", settings.dump()));
    ASSERT_TRUE(db::SaveCamera(testsupport::MakeCamera("cam_1", "rtsp://127.0.0.1:9/cam_1")));
    db::Close();
    ASSERT_TRUE(cloud_.PairDevice(service_.dataDir(), deviceId));
  }

  testsupport::ScopedTimeZone zone_{kZone};
  testsupport::TempDir temp_;
  fakes::CloudProcess cloud_{(temp_ / "tls").string()};
  testsupport::ServiceProcess service_;
};

}  // namespace integrationtest
