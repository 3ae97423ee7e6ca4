#pragma once

// What the tests of the cloud clients run against, in-process: a data
// folder with its database, the test CA trusted (KIVANDOR_CA_FILE), the
// cloud stand-in with every KIVANDOR_* address pointing at it, and the
// device signed in (a session restored from a stored credential, the way a
// paired station starts).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/cloud.h"
#include "support/temp_dir.h"

namespace fakes {

class CloudWorld {
 public:
  CloudWorld();  // throws when the device cannot be signed in
  ~CloudWorld();
  CloudWorld(const CloudWorld&) = delete;
  CloudWorld& operator=(const CloudWorld&) = delete;

  FakeCloud& cloud() { return *cloud_; }
  const std::filesystem::path& dir() const { return temp_.path(); }
  static constexpr const char* kDeviceId = "device-test-1";

  // Restores the session again from a fresh refresh token and waits until
  // it is installed (its access token differs from the one before).
  void SignIn();

 private:
  testsupport::TempDir temp_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  std::unique_ptr<FakeCloud> cloud_;
};

}  // namespace fakes
