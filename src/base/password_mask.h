#pragma once

#include <string>
#include <string_view>

namespace base {

// The text with the password of every address in it replaced by "***": the
// part between the colon after the user name and the last "@" before the
// host, whatever it holds ("rtsp://admin:p@ss w@cam/live" ->
// "rtsp://admin:***@cam/live"). Every command line, FFmpeg error text and
// stream address that is logged or sent to clients goes through it.
std::string MaskPasswords(std::string_view text);

inline constexpr std::string_view kPasswordMask = "***";

}  // namespace base
