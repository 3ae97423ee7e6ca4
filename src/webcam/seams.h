#pragma once

// What the webcam module reaches below it, as one replaceable set: tests
// stand in for the capture of a device's picture.

#include <functional>
#include <string>

namespace webcam {

struct Seams {
  // Captures one frame of a capture device as its thumbnail (capture's
  // captureWebcamThumbnail); true when the device was busy and gave no
  // picture.
  std::function<bool(const std::string& deviceValue)> captureWebcamThumbnail;
};

Seams DefaultSeams();
void SetSeams(Seams seams);
Seams currentSeams();

}  // namespace webcam
