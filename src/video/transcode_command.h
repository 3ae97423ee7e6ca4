#pragma once

// The FFmpeg command that turns one proof video into an H.264 MP4:
//
//   -loglevel error -progress pipe:1 [-hwaccel D] -i IN -c:v ENC <options>
//   -pix_fmt F [-vf scale=... (legacy build)] -c:a aac -movflags +faststart -y -f mp4 OUT
//
// OUT is the output's partial name, which tells FFmpeg no container.
//
//   encoder        options                      pixel format
//   libx264        -preset veryfast -crf 23     yuv420p
//   h264_mf        -b:v 2500k                   yuv420p
//   any other      none                         nv12

#include <string>
#include <vector>

namespace video {

// The hardware decoder to pass with "-hwaccel", or "" for none. D3D11VA and
// DXVA2 exist only on Windows (where the QSV encoder cannot map their frames
// either), so they are never passed here.
std::string usableDecoder(const std::string& hwAccel);

// The arguments after the program. The legacy FFmpeg build (its path holds
// "ffmpeg_legacy") also gets the picture capped at 1920x1080.
std::vector<std::string> transcodeArgs(const std::string& ffmpegPath, const std::string& encoder,
                                       const std::string& hwAccel, const std::string& input, const std::string& output);

}  // namespace video
