#pragma once

// Where the second video of a picture-in-picture goes and how the two are
// laid over each other (the live playback and the combine job share it).
//
// Corner of the inset, by the position value (letter case ignored), 10
// pixels from the edges:
//   "tr", "topright", "top-right"        x "W-w-10"  y "10"
//   "bl", "bottomleft", "bottom-left"    x "10"      y "H-h-10"
//   "br", "bottomright", "bottom-right"  x "W-w-10"  y "H-h-10"
//   anything else, or none               x "10"      y "10"

#include <optional>
#include <string>
#include <string_view>

namespace playback {

struct Corner {
  std::string x;
  std::string y;
  bool operator==(const Corner&) const = default;
};
Corner insetCorner(std::string_view position);

// The inset's width in percent of the main picture's width: 100 / size when
// size is given (a whole number of at least 1, else 30); otherwise width when
// it is a whole number from 1 to 99, else 30.
int insetPercent(const std::optional<std::string>& size, const std::string& width);
// The width value alone (combine): 1 to 99, else 30.
int insetWidthPercent(const std::string& width);

// The main picture's last frame is held, the inset scaled to percent of the
// main width with an even height that keeps its shape, and its last frame
// held too when it ends first.
std::string pictureInPictureGraph(int percent, const Corner& corner);

}  // namespace playback
