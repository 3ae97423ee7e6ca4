#pragma once

// Which sources the service hands to FFmpeg, ffprobe and the streaming
// server when a request or a camera record names them.

#include <string_view>

namespace app {

// A stream address is one token: the streaming server and FFmpeg read a
// blank, a line break or a fragment ("#...") as the start of options of
// their own. True when the text holds none of them (nor another control
// character); a blank is taken only inside the user information, where it
// can only be part of a password.
bool IsPlainStreamAddress(std::string_view url);

}  // namespace app
