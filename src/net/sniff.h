#pragma once

#include <string>
#include <string_view>

namespace net {

// The media type of content judged from its first 512 bytes, the way browsers
// sniff it: HTML and XML markers, common image, audio, video, font and archive
// signatures, text ("text/plain; charset=utf-8") and otherwise
// "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace net
