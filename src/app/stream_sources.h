#pragma once

// Which sources the service hands to FFmpeg, ffprobe and the streaming
// server when a request or a camera record names them.
//
// FFmpeg opens far more than cameras: plain paths and "file:", "concat:",
// "subfile:", "pipe:", "data:" and the playlists or redirects that lead to
// them. A source that comes from outside is a network camera stream and
// nothing else, or a request could read the first frame of any local video
// or learn whether a file exists.

#include <string>
#include <string_view>
#include <vector>

namespace app {

// A stream address is one token: the streaming server and FFmpeg read a
// blank, a line break or a fragment ("#...") as the start of options of
// their own. True when the text holds none of them (nor another control
// character); a blank is taken only inside the user information, where it
// can only be part of a password.
bool IsPlainStreamAddress(std::string_view url);

// rtsp:// or rtsps:// in any letter case: every camera that is not a webcam
// is captured and registered as an RTSP camera.
bool HasRTSPScheme(std::string_view url);
// An RTSP address that is one plain address: what a route may probe as a
// camera's stream.
bool IsRTSPStreamSource(std::string_view url);
// A network camera source a check may open: an RTSP address or an http://
// or https:// one (cameras that serve MJPEG or a playlist), one plain
// address.
bool IsNetworkStreamSource(std::string_view url);

// FFmpeg's input option that keeps it on the protocols a network camera
// source needs, also when the source's own reply (a playlist, a redirect)
// names a file or another protocol: "-protocol_whitelist" and its list.
std::vector<std::string> NetworkProtocolWhitelist();

}  // namespace app
