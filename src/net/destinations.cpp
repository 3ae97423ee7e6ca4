/*
 * Sorts IP addresses into scopes by matching them against fixed prefix tables, the first match
 * deciding, and turns web addresses into lower-cased origins to compare with the peers set through
 * environment variables. Both forms of ClassifyAddress reduce IPv4 to a host-order 32-bit number
 * and IPv6 to 16 bytes. IPv6 forms that carry an IPv4 address are unwrapped and judged by the IPv4
 * table. Admits checks a scope against a rule, and DescribeScope and AddressText supply the
 * wording of a refusal. ConfiguredPeerOrigins rereads the variables at every call.
 */
#include "net/destinations.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/url/parse.hpp>

#include "base/env.h"
#include "base/strings.h"

namespace net {

namespace {

using Bytes16 = std::array<uint8_t, 16>;

// The variables that name a peer's address, each read by the module that
// talks to that peer.
constexpr const char* kPeerAddressVariables[] = {
    "KIVANDOR_CLOUD_BASE_URL",          // cloud
    "KIVANDOR_OMS_BASE_URL",            // externalapi, printer
    "KIVANDOR_WATERMARK_ORIGIN",        // printer
    "KIVANDOR_WEBAPP_ORIGIN",           // printer
    "KIVANDOR_RELEASE_MANIFEST_URL",    // update
    "KIVANDOR_FFMPEG_ARCHIVE_URL",      // media
    "KIVANDOR_GO2RTC_ARCHIVE_URL",      // media
    "KIVANDOR_PRINT_TOOLS_ARCHIVE_URL", // printer
    "KIVANDOR_CONNECT_URL",             // auth
    "KIVANDOR_OAUTH_REDIRECT_URI",      // auth
    "KIVANDOR_OAUTH_TOKEN_URL",         // auth
    "KIVANDOR_OAUTH_REFRESH_URL",       // auth
    "KIVANDOR_OAUTH_REVOKE_URL",        // auth
    "KIVANDOR_TIME_CHECK_URL",          // app
    "KIVANDOR_PROOF_PAGE_BASE_URL",     // video
    "KIVANDOR_STORAGE_ORIGIN",          // the proof-video storage, only here
};

// a.b.c.d as one number.
constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Each byte is widened to 32 bits before shifting, so a shift by 24 never goes through a signed
  // int; v4(10, 0, 0, 1) is 0x0A000001.
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// base must have every bit past `bits` zero, since classifyV4 compares the masked address with it
// exactly.
struct V4Range {
  uint32_t base;
  int bits;
  AddressScope scope;
};

constexpr V4Range kV4Ranges[] = {
    {v4(0, 0, 0, 0), 8, AddressScope::Unspecified},
    {v4(127, 0, 0, 0), 8, AddressScope::Loopback},
    {v4(169, 254, 0, 0), 16, AddressScope::LinkLocal},
    {v4(224, 0, 0, 0), 4, AddressScope::Multicast},
    {v4(255, 255, 255, 255), 32, AddressScope::Broadcast},
    {v4(10, 0, 0, 0), 8, AddressScope::Private},
    {v4(172, 16, 0, 0), 12, AddressScope::Private},
    {v4(192, 168, 0, 0), 16, AddressScope::Private},
    {v4(100, 64, 0, 0), 10, AddressScope::Private},
    {v4(192, 0, 0, 0), 24, AddressScope::Reserved},
    {v4(192, 0, 2, 0), 24, AddressScope::Reserved},
    {v4(198, 18, 0, 0), 15, AddressScope::Reserved},
    {v4(198, 51, 100, 0), 24, AddressScope::Reserved},
    {v4(203, 0, 113, 0), 24, AddressScope::Reserved},
    {v4(240, 0, 0, 0), 4, AddressScope::Reserved},
};

AddressScope classifyV4(uint32_t address) {
  for (const V4Range& range : kV4Ranges) {
    const uint32_t mask = range.bits == 0 ? 0 : ~uint32_t{0} << (32 - range.bits);
    if ((address & mask) == range.base) return range.scope;
  }
  return AddressScope::Public;
}

// Reads the bytes at at through at + 3 in address order; callers pass at most 12.
uint32_t v4At(const Bytes16& b, size_t at) {
  return v4(b[at], b[at + 1], b[at + 2], b[at + 3]);
}

// Compares only as many leading bytes as the prefix has.
bool startsWith(const Bytes16& b, std::initializer_list<uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), b.begin());
}

// Whether the first `bits` bits of the address are those of the prefix.
bool inPrefix(const Bytes16& b, const Bytes16& prefix, int bits) {
  // Bit i is taken most significant first within byte i / 8. For fe80::/10, 0xfe then the top two
  // bits of the next byte must match, so fe80:: through febf:: count.
  for (int i = 0; i < bits; ++i) {
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((b[i / 8] & bit) != (prefix[i / 8] & bit)) return false;
  }
  return true;
}

AddressScope classifyV6(const Bytes16& b) {
  const bool firstTwelveZero = std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });
  if (firstTwelveZero) {
    const uint32_t tail = v4At(b, 12);
    if (tail == 0) return AddressScope::Unspecified;
    if (tail == 1) return AddressScope::Loopback;
    return classifyV4(tail);  // IPv4-compatible, long deprecated
  }
  if (startsWith(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return classifyV4(v4At(b, 12));
  if (startsWith(b, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return classifyV4(v4At(b, 12));
  // Only six bytes are compared, which is the /48 prefix.
  if (startsWith(b, {0, 0x64, 0xff, 0x9b, 0, 1})) return AddressScope::Private;
  // In 6to4 the IPv4 address sits in bytes 2 to 5, right after 2002.
  if (startsWith(b, {0x20, 0x02})) return classifyV4(v4At(b, 2));
  if (b[0] == 0xff) return AddressScope::Multicast;
  if (inPrefix(b, {0xfe, 0x80}, 10)) return AddressScope::LinkLocal;
  if (inPrefix(b, {0xfe, 0xc0}, 10) || inPrefix(b, {0xfc}, 7)) return AddressScope::Private;
  if (startsWith(b, {0x01, 0, 0, 0, 0, 0, 0, 0})) return AddressScope::Reserved;
  // 2001:db8:: lies outside 2001::/23, because the top seven bits of 0x0d are not zero, so it
  // needs its own test.
  if (startsWith(b, {0x20, 0x01, 0x0d, 0xb8}) || inPrefix(b, {0x20, 0x01}, 23)) return AddressScope::Reserved;
  return AddressScope::Public;
}

std::string lower(boost::urls::string_view s) { return base::ToLower(std::string_view(s.data(), s.size())); }

}  // namespace

AddressScope ClassifyAddress(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    // ntohl puts the address in the same byte order that v4() builds.
    return classifyV4(ntohl(in.sin_addr.s_addr));
  }
  if (address.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    Bytes16 bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return classifyV6(bytes);
  }
  return AddressScope::Reserved;
}

AddressScope ClassifyAddress(std::string_view ip) {
  // inet_pton needs a NUL-terminated string, which a string_view need not end in. IPv4 is tried
  // first; text with a zone, such as "fe80::1%eth0", fails both parses and is Reserved.
  const std::string text(ip);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return classifyV4(ntohl(a4.s_addr));
  Bytes16 a6{};
  if (inet_pton(AF_INET6, text.c_str(), a6.data()) == 1) return classifyV6(a6);
  return AddressScope::Reserved;
}

bool Admits(Destinations rule, AddressScope scope) {
  switch (rule) {
    case Destinations::Any: return true;
    case Destinations::PublicOnly: return scope == AddressScope::Public;
    case Destinations::NotLocal:
      return scope == AddressScope::Public || scope == AddressScope::Private || scope == AddressScope::Reserved;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

std::string_view DescribeScope(AddressScope scope) {
  switch (scope) {
    case AddressScope::Public: return "is a public address";
    case AddressScope::Unspecified: return "is this computer (unspecified address)";
    case AddressScope::Loopback: return "is this computer (loopback)";
    case AddressScope::LinkLocal: return "is a link-local address";
    case AddressScope::Multicast: return "is a multicast address";
    case AddressScope::Broadcast: return "is the broadcast address";
    case AddressScope::Private: return "is on a private network";
    case AddressScope::Reserved: return "is a reserved address, not on the internet";
  }
  return "";
}

std::string AddressText(const sockaddr& address) {
  // Zeroed first, so an unknown family gives "".
  char text[INET6_ADDRSTRLEN] = {};
  if (address.sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

std::string OriginOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(url.data(), url.size()));
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "";
  // "http://127.0.0.1.example.com/" parses as the host 127.0.0.1 followed by
  // a path that does not begin with "/": no origin, rather than a wrong one.
  const auto path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') return "";
  const std::string scheme = lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return "";
  const std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                           : scheme == "https"                            ? "443"
                                                                          : "80";
  return scheme + "://" + lower(parsed->encoded_host()) + ":" + port;
}

// Unset or unparsable variables give an empty origin and are skipped, and two variables with the
// same origin give one entry, in table order.
std::vector<std::string> ConfiguredPeerOrigins() {
  std::vector<std::string> origins;
  for (const char* variable : kPeerAddressVariables) {
    const std::string origin = OriginOf(base::TrimSpace(base::Getenv(variable)));
    if (!origin.empty() && std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      origins.push_back(origin);
    }
  }
  return origins;
}

bool IsConfiguredPeerOrigin(std::string_view url) {
  const std::string origin = OriginOf(url);
  // An address with no origin never matches, even when no peer is configured.
  if (origin.empty()) return false;
  const std::vector<std::string> origins = ConfiguredPeerOrigins();
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

}  // namespace net
