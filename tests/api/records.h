/*
 * Declares two records that the codec tests encode and decode. Each one describes its JSON form
 * through a static constexpr jsonFields() tuple of api::field entries, and the tuple order is the
 * order in which keys are written.
 */
#pragma once

// Small records shared by the codec tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/json.h"
#include "base/time.h"

namespace apitest {

// Nested record, used by Camera both as a plain member and inside an optional.
struct Inner {
  int64_t count = 0;
  std::vector<std::string> tags;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("count", &Inner::count), api::field("tags", &Inner::tags)};
  }
};

// Holds one member of each kind the codec handles: strings, an integer, a double, a bool, a time,
// a nested record, optionals, a vector, a map and a raw api::Json document.
struct Camera {
  std::string id;
  std::string name;
  int64_t fps = 0;
  double scale = 0;
  bool audio = false;
  base::Time createdAt;
  Inner inner;
  std::optional<Inner> extra;
  std::vector<int> ports;
  std::map<std::string, int> limits;
  std::optional<std::string> note;
  api::Json raw;
  std::string thumbnail;  // filled for replies only

  static constexpr auto jsonFields() {
    using api::field;
    // thumbnail carries api::kWriteOnly, and the encoder still writes it, as the encode tests
    // expect.
    return std::tuple{field("id", &Camera::id),
                      field("name", &Camera::name),
                      field("fps", &Camera::fps),
                      field("scale", &Camera::scale),
                      field("audio", &Camera::audio),
                      field("createdAt", &Camera::createdAt),
                      field("inner", &Camera::inner),
                      field("extra", &Camera::extra),
                      field("ports", &Camera::ports),
                      field("limits", &Camera::limits),
                      field("note", &Camera::note),
                      field("raw", &Camera::raw),
                      field("thumbnail", &Camera::thumbnail, api::kWriteOnly)};
  }
};

}  // namespace apitest
