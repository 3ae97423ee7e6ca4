#include "app/stream_sources.h"

#include <algorithm>

#include "base/password_mask.h"
#include "base/strings.h"

namespace app {

namespace {

constexpr std::string_view kRTSPSchemes[] = {"rtsp://", "rtsps://"};
constexpr std::string_view kHTTPSchemes[] = {"http://", "https://"};
// RTSP runs its session over TCP or TLS (or tunnelled through HTTP) and its
// media over RTP on UDP or the same connection; HTTP(S) cameras need HTTP,
// TLS, TCP and a proxy.
constexpr const char* kNetworkProtocols = "rtsp,rtsps,rtp,srtp,udp,tcp,tls,http,https,httpproxy";

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

template <size_t N>
bool hasSchemeOf(std::string_view url, const std::string_view (&schemes)[N]) {
  return std::any_of(std::begin(schemes), std::end(schemes), [&](std::string_view scheme) {
    return url.size() >= scheme.size() && base::EqualFold(url.substr(0, scheme.size()), scheme);
  });
}

}  // namespace

bool IsPlainStreamAddress(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return c == '#' || isControl(c); })) return false;
  // A password may hold a blank: it cannot end the address there.
  size_t blanksFrom = 0;
  if (const auto authority = base::FindAuthority(url, "/?"); authority && authority->hasUserInfo()) {
    blanksFrom = authority->host - 1;  // its "@"
  }
  return url.find(' ', blanksFrom) == std::string_view::npos;
}

bool HasRTSPScheme(std::string_view url) { return hasSchemeOf(url, kRTSPSchemes); }

bool IsRTSPStreamSource(std::string_view url) { return HasRTSPScheme(url) && IsPlainStreamAddress(url); }

bool IsNetworkStreamSource(std::string_view url) {
  return (HasRTSPScheme(url) || hasSchemeOf(url, kHTTPSchemes)) && IsPlainStreamAddress(url);
}

std::vector<std::string> NetworkProtocolWhitelist() { return {"-protocol_whitelist", kNetworkProtocols}; }

}  // namespace app
