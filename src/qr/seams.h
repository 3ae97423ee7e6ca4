#pragma once

// What code reading reaches below it, as one replaceable set: tests stand in
// for the capture's cached pictures.

#include <functional>
#include <string>
#include <string_view>

namespace qr {

struct Seams {
  // Makes a raw yuv420p frame the camera's cached picture (capture's
  // UpdateThumbnailFromYUV).
  std::function<void(const std::string& cameraID, int width, int height, std::string_view frame)> updateThumbnail;
};

Seams DefaultSeams();
void SetSeams(Seams seams);
Seams currentSeams();

}  // namespace qr
