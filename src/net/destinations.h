#pragma once

// Where an outbound request may connect, by who gave its address. The
// service answers on 127.0.0.1:1984 to requests without an Origin, so an
// address that somebody else chose must never lead back to this computer:
// a download of "http://127.0.0.1:1984/api/camera/delete?id=..." would be the
// service deleting a camera for whoever named it.
//
// The network an IP address lies on, by the first rule that applies
// (IPv4-mapped ::ffff:a.b.c.d, IPv4-compatible ::a.b.c.d, NAT64 64:ff9b::/96
// and 6to4 2002::/16 addresses count as the IPv4 address they carry):
//   0.0.0.0/8, ::                                        Unspecified (this computer)
//   127.0.0.0/8, ::1                                     Loopback
//   169.254.0.0/16, fe80::/10                            LinkLocal
//   224.0.0.0/4, ff00::/8                                Multicast
//   255.255.255.255                                      Broadcast
//   10/8, 172.16/12, 192.168/16, 100.64/10 (carrier
//   NAT), fc00::/7, fec0::/10, 64:ff9b:1::/48            Private
//   192.0.0/24, 192.0.2/24, 198.18/15, 198.51.100/24,
//   203.0.113/24, 240/4, 100::/64, 2001::/23,
//   2001:db8::/32                                        Reserved (never on the public internet)
//   anything else                                        Public
//
// What each rule admits:
//   Any         everything: the service's own configured peers, wherever
//               they were configured to be
//   NotLocal    an address a local caller gave (it could reach the local
//               network itself, but must not reach this computer through
//               us): everything but Unspecified, Loopback, LinkLocal,
//               Multicast and Broadcast
//   PublicOnly  an address a peer gave (the cloud, the order service):
//               Public only
// A hop whose origin is one of the configured peers' origins
// (ConfiguredPeerOrigins) is admitted whatever its address: the stand-ins of
// tests and a peer run on this computer by its owner.

#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace net {

enum class Destinations { Any, NotLocal, PublicOnly };

enum class AddressScope { Public, Unspecified, Loopback, LinkLocal, Multicast, Broadcast, Private, Reserved };

// The scope of an IPv4 or IPv6 socket address; Reserved for other families.
AddressScope ClassifyAddress(const sockaddr& address);
// The scope of an IP address in text ("10.0.0.1", "::1"); Reserved when the
// text is no IP address.
AddressScope ClassifyAddress(std::string_view ip);

bool Admits(Destinations rule, AddressScope scope);

// "is this computer (loopback)", "is on a private network": the end of a
// refusal's sentence.
std::string_view DescribeScope(AddressScope scope);

// The address as text, "127.0.0.1" or "::ffff:127.0.0.1".
std::string AddressText(const sockaddr& address);

// Carried by the error of a request its rule refused (Error::As).
struct DestinationRefused {
  std::string address;
  AddressScope scope = AddressScope::Reserved;
  // "download refused: 127.0.0.1 is this computer (loopback)": the error's
  // own text, without the request named before it.
  std::string reason;
};

// "scheme://host:port" of a web address, lower-cased, the port always
// written; empty for anything that is no http or https address with a host.
std::string OriginOf(std::string_view url);

// The origins of the peers whose addresses are configured through
// KIVANDOR_* variables (the cloud, the order service, the watermark pages,
// the web application, the release manifest, the tool archives, the pairing
// endpoints, the clock check, the proof pages, the video storage). Only the
// variables that are set count: the built-in addresses are public hosts,
// which every rule admits anyway. Read at each call, as the owners read them.
std::vector<std::string> ConfiguredPeerOrigins();
bool IsConfiguredPeerOrigin(std::string_view url);

}  // namespace net
