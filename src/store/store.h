#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "models/app_settings.h"
#include "models/camera.h"
#include "models/location.h"

namespace store {

// Everything configured on this computer: cameras, stations and settings.
// One instance for the life of the process, changed in place.
struct Config {
  std::vector<models::Camera> Cameras;      // database order: newest first
  std::vector<models::Location> Locations;  // by sort order, then newest first
  models::AppSettings Settings;
};

// The store lock lives in store.cpp and is taken only by the functions
// below. It is not re-entrant: code holding it never reaches the store
// again, and nothing slow (processes, HTTP, sounds, broadcasts) runs under it.

namespace detail {
// Run fn with the store lock held shared / exclusively. In guarded builds a
// take while this thread already holds the lock aborts at once instead of
// deadlocking later.
void WithShared(const std::function<void(const Config&)>& fn);
void WithExclusive(const std::function<void(Config&)>& fn);
// Runs fn under the exclusive lock and, unless fn returned false, writes the
// whole record (settings, every camera, every station; no row is deleted)
// before the lock is released; the first failed write.
base::Status WithExclusiveSaved(const std::function<bool(Config&)>& fn);

// fn's result carried out of the locked call.
template <class C, class F>
auto Run(void (*locked)(const std::function<void(C&)>&), F& fn) {
  using R = std::invoke_result_t<F&, C&>;
  if constexpr (std::is_void_v<R>) {
    locked([&](C& config) { fn(config); });
  } else {
    std::optional<R> result;
    locked([&](C& config) { result.emplace(fn(config)); });
    return std::move(*result);
  }
}
}  // namespace detail

// Calls fn(const Config&) with the store lock held shared and returns what
// it returns. fn must not reach the store again, nor run anything slow
// (processes, HTTP, sounds, broadcasts); pointers into the record stay inside.
template <class F>
auto Read(F&& fn) {
  return detail::Run(&detail::WithShared, fn);
}

// Calls fn(Config&) with the store lock held exclusively; nothing is saved.
template <class F>
auto Update(F&& fn) {
  return detail::Run(&detail::WithExclusive, fn);
}

// Calls fn(Config&) with the store lock held exclusively, then saves the
// whole record before releasing it and returns the first failed write. When
// fn returns bool, false means nothing changed and nothing is saved.
template <class F>
base::Status UpdateAndSave(F&& fn) {
  return detail::WithExclusiveSaved([&](Config& config) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, Config&>, bool>) {
      return fn(config);
    } else {
      fn(config);
      return true;
    }
  });
}

// Copies taken under the shared lock.
models::AppSettings Settings();
std::optional<models::Camera> Camera(std::string_view id);
std::optional<models::Location> Station(std::string_view id);

// The same as Camera(id).
std::optional<models::Camera> GetCameraByID(std::string_view id);

// The camera or station with exactly this id in the record, or null; for use
// inside Read/Update, where the pointer stays.
models::Camera* FindCamera(Config& config, std::string_view id);
const models::Camera* FindCamera(const Config& config, std::string_view id);
models::Location* FindStation(Config& config, std::string_view id);
const models::Location* FindStation(const Config& config, std::string_view id);

// The settings' organisation id (0 for none); takes the lock itself.
int64_t GetOrganizationID();
// Sets the organisation id (0 clears it) and stores it; takes the lock
// itself. A failed write is not reported; the value in memory stays.
void UpdateOrganizationID(int64_t organizationId);

// Loads the store from the database with its start-up repairs and defaults
// (the webcam engine chosen, every station inactive). Run by camera's Init.
void loadConfig();

}  // namespace store
