/*
 * Builds an in-process environment for the cloud client tests. It points the data and config
 * folders into a temporary directory, trusts a freshly made test CA, starts FakeCloud and exports
 * its addresses, stores the device id in the database, and then signs the device in. The variables
 * are held by ScopedEnv objects in env_, so they stay set for the object's lifetime. SignIn can be
 * called again later to restore a new session.
 */
#include "fakes/cloud_world.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/app.h"
#include "auth/auth.h"
#include "auth/hooks.h"
#include "db/db.h"
#include "db/settings.h"
#include "fakes/cloud_oauth.h"
#include "platform/credentials.h"
#include "support/test_ca.h"

namespace fakes {

CloudWorld::CloudWorld() {
  // These variables are set before the FakeCloud and the database start, so that both, and the
  // config directory that SignIn writes to, use the temporary folders.
  env_.push_back(std::make_unique<testsupport::ScopedEnv>("KIVANDOR_DATA_DIR", (temp_ / "data").string()));
  env_.push_back(std::make_unique<testsupport::ScopedEnv>("APPDATA", (temp_ / "roaming").string()));
  const testsupport::TestCA ca = testsupport::MakeTestCA(temp_ / "tls");
  env_.push_back(std::make_unique<testsupport::ScopedEnv>("KIVANDOR_CA_FILE", ca.caFile.string()));
  cloud_ = std::make_unique<FakeCloud>(FakeCloud::Options{ca.certFile.string(), ca.keyFile.string()});
  for (const auto& [name, value] : cloud_->Environment()) {
    env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
  }
  if (auto opened = db::InitAt(temp_ / "data"); !opened) throw std::runtime_error(opened.error().message());
  if (auto stored = db::SetSettingText("kivandor_device_id", kDeviceId); !stored) {
    throw std::runtime_error(stored.error().message());
  }
  SignIn();
}

// Closes the database opened in the constructor. Members are then destroyed in reverse order: the
// cloud stops first, then the variables are restored, then the temporary folder goes.
CloudWorld::~CloudWorld() { db::Close(); }

void CloudWorld::SignIn() {
  using namespace std::chrono_literals;
  // The access token from before the restore is kept so that the wait below accepts only a token
  // that has changed.
  auto before = auth::GetDeviceAccessToken();
  const std::string refresh = cloud_->oauth().SeedRefreshToken(kDeviceId);
  if (auto written = platform::WriteCredential(app::UserConfigDir() + "/credentials",
                                               std::string("Kivandor Recorder:") + kDeviceId, {kDeviceId, refresh});
      !written) {
    throw std::runtime_error(written.error().message());
  }
  // The restore reads LoginHook after it installs the token, to tell of the
  // login in a task of its own: waiting for that call as well keeps a hook
  // installed after the sign-in from racing with the restore's read.
  auto told = std::make_shared<std::atomic<bool>>(false);
  // The new hook calls the previous one first, so earlier hooks keep running. It stays installed
  // after SignIn returns.
  auth::LoginHook = [previous = auth::LoginHook, told](const auth::AccountData& account) {
    if (previous) previous(account);
    *told = true;
  };
  auth::StartSessionRestore();
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Polls every 10 ms for up to 15 s. Success needs both a token that differs from the earlier one
  // and a LoginHook call.
  while (std::chrono::steady_clock::now() < deadline) {
    auto token = auth::GetDeviceAccessToken();
    if (token && (!before || *token != *before) && *told) return;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("the device session was not restored");
}

}  // namespace fakes
