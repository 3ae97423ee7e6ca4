/*
 * Checks that the store's accessors refuse a nested take of the store lock on one thread. Each
 * pairing in the table runs inside a death test and must abort with the store's message. A second
 * test shows that takes made one after another work and hand their values back.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "store/store.h"

namespace {

// A take of the store lock from inside another one on the same thread.
struct NestedTake {
  std::string name;
  std::function<void()> run;
};

// Maps a kind name to one store call that takes the lock. An unknown name does nothing, so a case
// with a misspelled kind would not abort and its death expectation would fail.
void Inner(const std::string& kind) {
  if (kind == "Read") store::Read([](const store::Config&) {});
  if (kind == "Update") store::Update([](store::Config&) {});
  if (kind == "UpdateAndSave") (void)store::UpdateAndSave([](store::Config&) { return false; });
  if (kind == "Settings") (void)store::Settings();
  if (kind == "Camera") (void)store::Camera("cam_1");
}

TEST(StoreGuard, NestedTakeAbortsAtOnce) {
  // The threadsafe style re-runs the test binary for each death test, so the child does not
  // inherit this process's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<NestedTake> cases = {
      {"Read in Read", [] { store::Read([](const store::Config&) { Inner("Read"); }); }},
      {"Update in Read", [] { store::Read([](const store::Config&) { Inner("Update"); }); }},
      {"Read in Update", [] { store::Update([](store::Config&) { Inner("Read"); }); }},
      {"Update in Update", [] { store::Update([](store::Config&) { Inner("Update"); }); }},
      {"UpdateAndSave in Read", [] { store::Read([](const store::Config&) { Inner("UpdateAndSave"); }); }},
      {"Settings in Update", [] { store::Update([](store::Config&) { Inner("Settings"); }); }},
      {"Camera in UpdateAndSave",
       [] { (void)store::UpdateAndSave([](store::Config&) { Inner("Camera"); return false; }); }},
  };
  for (const auto& nested : cases) {
    // Names the failing pairing in the report, since all pairings share one EXPECT_DEATH line.
    SCOPED_TRACE(nested.name);
    EXPECT_DEATH(nested.run(), "nested take of the configuration store lock");
  }
}

TEST(StoreGuard, TakesOneAfterAnotherAndValuesComeBack) {
  store::Update([](store::Config& config) { config.Settings.language = "en"; });
  EXPECT_EQ(store::Read([](const store::Config& config) { return config.Settings.language; }), "en");
  EXPECT_EQ(store::Settings().language, "en");
  // A camera id the store does not hold gives an empty optional.
  EXPECT_FALSE(store::Camera("missing").has_value());
  // A callback that returns false still gives true from UpdateAndSave here.
  EXPECT_TRUE(store::UpdateAndSave([](store::Config&) { return false; }));
}

}  // namespace
