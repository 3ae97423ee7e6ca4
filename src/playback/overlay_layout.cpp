/*
 * Turns a request's position and size values into the inset's corner and width percent, and builds
 * the FFmpeg filter graph that lays input 1 over input 0.
 */
#include "playback/overlay_layout.h"

#include <charconv>

#include "base/strings.h"

namespace playback {

namespace {

constexpr int kDefaultPercent = 30;

std::optional<int> wholeNumber(std::string_view text) {
  // from_chars takes no leading plus, so one is dropped: "+25" gives 25, while "+-5" and a lone
  // "+" are left to fail.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Corner insetCorner(std::string_view position) {
  const std::string value = base::ToLower(position);
  const bool right = value == "tr" || value == "topright" || value == "top-right" || value == "br" ||
                     value == "bottomright" || value == "bottom-right";
  const bool bottom = value == "bl" || value == "bottomleft" || value == "bottom-left" || value == "br" ||
                      value == "bottomright" || value == "bottom-right";
  return Corner{right ? "W-w-10" : "10", bottom ? "H-h-10" : "10"};
}

int insetPercent(const std::optional<std::string>& size, const std::string& width) {
  if (size) {
    const auto parts = wholeNumber(*size);
    // A given size wins even when invalid: "3" gives 100/3 = 33, "1" gives 100, "0" or "x" gives
    // 30, and width is never consulted.
    return parts && *parts >= 1 ? 100 / *parts : kDefaultPercent;
  }
  return insetWidthPercent(width);
}

int insetWidthPercent(const std::string& width) {
  const auto percent = wholeNumber(width);
  // "50" gives 50; "100" or "0" gives 30.
  return percent && *percent >= 1 && *percent <= 99 ? *percent : kDefaultPercent;
}

std::string pictureInPictureGraph(int percent, const Corner& corner) {
  return "[0:v]tpad=stop_mode=clone:stop=-1[bg];[1:v][bg]scale2ref=w=iw*" + std::to_string(percent) +
         "/100:h=-2[pip][main];[main][pip]overlay=x=" + corner.x + ":y=" + corner.y + ":eof_action=repeat";
}

}  // namespace playback
