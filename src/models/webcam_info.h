#pragma once

#include <string>
#include <tuple>

#include "api/fields.h"

namespace models {

// One capture device of this computer (a webcam or a microphone).
struct WebcamInfo {
  std::string name;          // the device's name as the system reports it
  std::string value;         // what a capture opens: "video=<name>", "audio=<source>" or a browser device id
  std::string thumbnailUrl;  // webcam list only
  bool isBusy = false;       // webcam list only: the device is in use
  bool exists = false;       // webcam list only: a configured webcam uses it

  static constexpr auto jsonFields() {
    return std::tuple{api::field("name", &WebcamInfo::name), api::field("value", &WebcamInfo::value),
                      api::field("thumbnailUrl", &WebcamInfo::thumbnailUrl), api::field("isBusy", &WebcamInfo::isBusy),
                      api::field("exists", &WebcamInfo::exists)};
  }
};

}  // namespace models
