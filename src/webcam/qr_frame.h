#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "webcam/hooks.h"

namespace webcam {

// The largest QR frame body read.
inline constexpr size_t kMaxQRFrameBytes = 8 * 1024 * 1024;
// A frame never declares more pixels than this (8K), nor more than this many
// per byte of its JPEG: a small file declaring a huge picture would make the
// decoder allocate for the declared size.
inline constexpr uint64_t kMaxQRFramePixels = 7680ull * 4320ull;
inline constexpr uint64_t kMaxQRPixelsPerByte = 512;

// The picture size the JPEG header declares, checked against the body.
base::Status checkDeclaredPictureSize(std::string_view jpeg);
// Decodes a JPEG frame into luminance, after the size check.
base::Result<GrayPicture> decodeQRFrame(std::string_view jpeg);

// The camera's code counts unless the same code was accepted within the
// debounce time; an accepted code becomes the camera's last one.
bool acceptWebviewQRCode(const std::string& cameraID, const std::string& code);

}  // namespace webcam
