#pragma once

// The outside addresses of printing: the order-management service's API
// (the origin of the order-management client's address, so that one
// variable points both at a stand-in), its web application, and the public
// origin of the watermark pages. Each is read at every use.

#include <string>

#include "base/error.h"

namespace printer {

inline constexpr const char* kDefaultWebAppOrigin = "https://app.marlowen.com";
inline constexpr const char* kWebAppOriginVariable = "KIVANDOR_WEBAPP_ORIGIN";
inline constexpr const char* kDefaultWatermarkOrigin = "https://kivandor.com";
inline constexpr const char* kWatermarkOriginVariable = "KIVANDOR_WATERMARK_ORIGIN";

// "https://api.example.com": the order-management address without its
// "/inventory".
std::string omsAPIBase();
// The web application's origin (sent as Origin and, with "/", as Referer).
std::string webAppOrigin();
// The watermark pages' origin, without a trailing "/". The loopback server
// admits it as an origin too.
std::string WatermarkOrigin();

// A watermark page address must lie on the watermark origin, over https, or
// over http only when the origin itself is a loopback address.
base::Status checkWatermarkURL(const std::string& url);

// Whether the address is an http or https address with a host.
bool isWebURL(const std::string& url);

}  // namespace printer
