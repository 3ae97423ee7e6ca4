#pragma once

// What the camera routes read from a request beyond plain query values.

#include <initializer_list>
#include <string>
#include <string_view>

#include "net/http.h"

namespace camera {

// The language of a route's messages: "lang", else the settings' language,
// else the best match of the Accept-Language header.
std::string messageLanguage(const net::Request& r);
// The same without looking at Accept-Language: "lang", else the settings'
// language, else the default language.
std::string messageLanguageOrDefault(const net::Request& r);

// A client may send an RTSP address with a query of its own unescaped, so
// that its "&" splits it into several parameters of the route. For an
// rtsp:// or rtsps:// address, every other parameter (first value of each
// key) whose key is not one of the route's own and does not already occur in
// the address as "key=" is appended again, after "?" or "&". Any other
// address comes back unchanged.
std::string reassembleRTSPAddress(std::string url, const net::Request& r,
                                  std::initializer_list<std::string_view> ownKeys);

}  // namespace camera
