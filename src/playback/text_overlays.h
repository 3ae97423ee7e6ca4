#pragma once

// The text entries of a combine request, each turned into one FFmpeg
// drawtext filter appended to the filter graph.
//
// An entry, in this order:
//   1. "@time(N)" anywhere (N a Unix time, 0 when not a number): the first
//      such tag becomes a running local clock starting at N
//   2. "@tl(…)", "@tr(…)", "@br(…)", "@bl(…)" around the whole entry: the
//      text between, in that corner, drawn as it is written (also when it
//      reads like a filter)
//   3. otherwise, without "x=" or "y=" in it: the next automatic place (top
//      left, top right, bottom right, bottom left, then down the left edge);
//      with one: no place of its own (a plain text goes top left)
//   4. an entry that begins with "drawtext=": a filter of the caller's own,
//      used as written and completed with the place, font size, white colour
//      and black border it does not set itself; refused (left out, and told
//      as refused) unless it is one drawtext whose options are all among the
//      harmless ones (no file is read, no filter or option can be added)
//   5. anything else: a plain text, escaped so that nothing in it reads as
//      a filter, an option or a quote
//
// Escaping follows FFmpeg's two readings of a graph: the option list of a
// filter (":" separates, "\" escapes, "'" quotes) inside the graph (",",
// ";", "[", "]" separate; the option list sits in single quotes).

#include <string>
#include <string_view>
#include <vector>

namespace playback {

// Font size from the reference video's width (width / 50; 25 when unknown),
// and the step between stacked lines (1.4 times the font size, at least 20).
int overlayFontSize(int referenceWidth);
int overlayLineStep(int fontSize);

struct TextOverlays {
  std::vector<std::string> filters;  // in the entries' order
  std::vector<std::string> refused;  // the filter entries left out as unsafe
};
TextOverlays textOverlayFilters(const std::vector<std::string>& entries, int fontSize, int lineStep);

// Whether a "drawtext=…" entry is one drawtext filter with harmless options
// only, every quote closed and no escape left dangling.
bool safeDrawtextEntry(std::string_view entry);

// A text as the value of a filter option (":", "'" and "\" escaped). With
// keepEscapes, the text's own backslash escapes stay (texts that use
// drawtext's %{…} expansions write "\:" themselves).
std::string escapeOptionValue(std::string_view text, bool keepEscapes);

}  // namespace playback
