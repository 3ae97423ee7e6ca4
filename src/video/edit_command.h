#pragma once

// The FFmpeg command of a video edit: two proof videos side by side
// ("hstack"), one above the other ("vstack") or one inside the other (any
// other layout, "pip"), or one video alone, with the record time, the order
// code, the proof's page link and the operator's lines burnt in.
//
//   -hide_banner -y -i IN0 [-i IN1] -filter_complex GRAPH [-t D] -c:v ENC
//   <options> -c:a aac -pix_fmt yuv420p -movflags +faststart -progress pipe:1 -f mp4 OUT
//
// OUT is where FFmpeg writes: the output's partial name, which tells it no
// container.
//
// D, the output's length, is the longer input's whole seconds ("%.3f");
// without a length no "-t" is passed.
//
//   encoder            options
//   h264_videotoolbox  -b:v <input 0's bits per second, 1M..5M>, "2M" unknown
//   h264_qsv           -global_quality 28 -preset veryfast
//   libx264            -preset veryfast -crf 28
//   any other          none

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace video {

// One input as the command needs it.
struct EditInput {
  std::string path;
  int width = 0;
  double duration = 0;    // whole seconds
  int64_t fileSize = -1;  // bytes; below 0 when unknown
  int64_t recordAt = 0;   // seconds since 1970, milliseconds above 10,000,000,000
  std::string code;       // the order code
};

struct EditCommand {
  std::string layout;  // any letter case
  std::string overlayPosition;
  int widthPct = 0;
  std::vector<std::string> texts;  // the operator's lines
  std::string proofLink;           // the proof's public page
  std::string encoder;
  std::string output;               // where FFmpeg writes
  EditInput first;                  // the background, or the left or upper picture
  std::optional<EditInput> second;  // absent: the video alone is stamped
};

// A text made safe inside a quoted drawtext value: single quotes are
// dropped, and ':', '\' and '%' are escaped through the filter graph's,
// the option parser's and drawtext's own escaping, so the text is drawn as
// it was given.
std::string EscapeDrawtext(std::string_view text);

// The inner picture's width: the background's width times the percent
// (at most 100), made even, 320 when that leaves nothing.
int pipWidth(int backgroundWidth, int widthPct);
// The inner picture's x and y for a corner ("tl", "top-left", "tr", ...,
// any letter case); any other text is the top left.
std::pair<std::string, std::string> pipPosition(std::string_view corner);

std::string filterGraph(const EditCommand& command);
double outputDuration(const EditCommand& command);
// True for a picture in picture whose length is unknown: its background is
// prolonged without end, so without "-t" FFmpeg would never stop writing.
bool runsWithoutEnd(const EditCommand& command);
std::vector<std::string> encoderOptions(const std::string& encoder, int64_t firstFileSize, double firstDuration);
// The arguments after the program.
std::vector<std::string> editArgs(const EditCommand& command);

}  // namespace video
