#pragma once

#include <cstddef>
#include <optional>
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

// Where the parts of an address's authority lie
// ("scheme://user:password@host:port/path"): its start after the first
// "://", the start of its host past the last "@" before its end (the start
// itself without user information), and its end at the first of `ends` or
// the end of the text.
struct AddressAuthority {
  size_t start = 0;
  size_t host = 0;
  size_t end = 0;
  bool hasUserInfo() const { return host != start; }
};
// Nothing for a text without "://".
std::optional<AddressAuthority> FindAuthority(std::string_view address, std::string_view ends);

}  // namespace base
