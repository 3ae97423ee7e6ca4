#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace capture {

// Cameras are usually added with one RTSP address; the main and sub stream
// addresses follow the path and query conventions of the common makers.

struct RTSPStreamPair {
  std::string mainstream;
  std::string substream;
};

// The address given stays on its own side; the other side is the same address
// with one change (subtype=0/1, /Streaming/Channels/N01/N02, /chN/0/1,
// /videomain/videosub, /chN/main/sub, /stream1/2, a last "/0" or "/1").
// Anything else is refused.
base::Result<RTSPStreamPair> DetectRTSPStreams(const std::string& url);

// Whether two stream values name the same stream: equal texts, or the same
// URL apart from letter case of scheme and host, user and password, and the
// order of query keys. A browser-engine webcam ("webview2:<id>") only equals
// its exact text.
bool AreURLsEqual(std::string_view a, std::string_view b);

// A URL split the lenient way camera addresses need (a password may hold
// "@" or ":"); fails on control characters, a bad port or a bad escape.
struct StreamURL {
  std::string scheme;
  std::string host;  // with its port
  std::string path;  // unescaped
  std::string rawQuery;
  std::string fragment;
};
base::Result<StreamURL> ParseStreamURL(std::string_view text);
// The host without its port ("[::1]:554" gives "::1").
std::string HostWithoutPort(std::string_view host);

// A webcam's stream is a device as the device list gives it: "video=<name>"
// or the name alone, or "webview2:<id>" for the browser engine. The name
// holds no control character, does not start with "-" (an option) and has no
// scheme (another FFmpeg protocol).
bool IsWebcamDeviceName(std::string_view value);

// A MAC address as an identity: surrounding blanks removed, every ":", "-"
// and "." removed, lower case ("00:1A-2b.3C:4d:5E" -> "001a2b3c4d5e").
std::string cameraMACIdentity(std::string_view mac);

// The URL with its host name replaced by newHost (its own port kept; an IPv6
// host written in brackets), or nothing when it stays as it is: an empty URL
// or host, a URL that does not parse, a scheme other than rtsp, no host name,
// or the same host name already.
std::optional<std::string> replaceRTSPHostname(const std::string& url, const std::string& newHost);

}  // namespace capture
