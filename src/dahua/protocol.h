#pragma once

// The pure rules of the Dahua LAN scan: the discovery datagrams, the merge of
// what the UDP and TCP sides found, the candidate addresses and the test
// whether a device is already configured. No sockets here.
//
// Discovery reply (a datagram answering the DHIP search request):
//   - more than 32 bytes, bytes 4 to 7 "DHIP" (the length fields are not
//     trusted); otherwise dropped
//   - body = bytes 32.., NUL, CR, LF, blank and tab trimmed at both ends;
//     one JSON object, keys matched without regard to case; a wrongly typed
//     key drops the reply
//   - "mac" -> MAC (normalised), "params.deviceInfo.SerialNo" -> serial
//     (trimmed), "params.deviceInfo.IPv4Address.IPAddress" -> address
//   - address: empty or not IPv4 -> the sender's; an IPv4 address other
//     than the sender's -> dropped (a host on the LAN must not claim another
//     host's camera and have its address moved)
//
// Merge of one found device into the table keyed by IP:
//   no entry                         stored
//   entry found by UDP ("Dahua-U")   kept as it is
//   new one found by UDP             replaces the entry, keeps its MAC if it has none
//   both found by TCP ("Dahua-T")    entry kept, takes the new MAC if it has none
//
// A TCP-side target is a Dahua device when port 37777 opened, or when its
// MAC begins with one of the maker's prefixes.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/fields.h"
#include "models/camera.h"

namespace dahua {

inline constexpr uint16_t kDiscoveryPort = 37810;
inline constexpr uint16_t kServicePort = 37777;
inline constexpr const char* kMulticastGroup = "239.255.255.251";
inline constexpr std::string_view kFoundByUDP = "Dahua-U";
inline constexpr std::string_view kFoundByTCP = "Dahua-T";

// One Dahua camera found on the network.
struct DahuaDevice {
  std::string IP;            // dotted IPv4 address; the key devices merge under
  std::string MAC;           // normalised (normalizeDahuaMAC), or empty
  std::string SerialNumber;  // trimmed; empty when only the TCP side saw it
  std::string Service;       // kFoundByUDP or kFoundByTCP
  std::string Mainstream;    // no step of the scan fills the stream fields
  std::string Substream;
  bool Exists = false;  // already one of the configured cameras (scan route only)

  bool operator==(const DahuaDevice&) const = default;

  static constexpr auto jsonFields() {
    using D = DahuaDevice;
    return std::tuple{api::field("ip", &D::IP),
                      api::field("mac", &D::MAC),
                      api::field("serialNumber", &D::SerialNumber),
                      api::field("service", &D::Service),
                      api::field("mainstream", &D::Mainstream),
                      api::field("substream", &D::Substream),
                      api::field("exists", &D::Exists)};
  }
};

// One candidate address of the scan; MAC empty unless the ARP table knew it.
struct dahuaScanTarget {
  std::string IP;
  std::string MAC;

  bool operator==(const dahuaScanTarget&) const = default;
};

// The 90-byte DHIP search request sent to the multicast group and to every
// target.
std::string discoveryRequest();

std::optional<DahuaDevice> parseDahuaDiscoveryResponse(std::string_view datagram, std::string_view source);

// Trimmed, ":" made "-", lower case; six groups get one-digit groups padded
// ("A0:BD:1D:5:6:7" -> "a0-bd-1d-05-06-07"); other text otherwise unchanged.
std::string normalizeDahuaMAC(std::string_view text);
bool hasDahuaMACPrefix(std::string_view normalizedMAC);

// The dotted IPv4 address as a number; none for anything else ("1.2.3",
// "1.2.3.256", "01.2.3.4" and the like).
std::optional<uint32_t> parseIPv4(std::string_view text);

void mergeDahuaDevice(std::map<std::string, DahuaDevice>& table, const DahuaDevice& device);
// The table's devices by the last number of their address, then by address
// text.
std::vector<DahuaDevice> orderedDevices(const std::map<std::string, DahuaDevice>& table);

// The scan's candidates: every ARP neighbour (with its MAC), then for each
// interface address (IPv4, not loopback) a.b.c.1 to a.b.c.254 without the
// interface's own address and without addresses already present, ordered by
// address.
struct ArpNeighbour {
  std::string ip;
  std::string mac;  // any form; normalised here
};
std::vector<dahuaScanTarget> buildScanTargets(const std::vector<ArpNeighbour>& arp,
                                              const std::vector<std::string>& interfaceAddresses);

// Whether a device is one of the configured cameras: by serial number when
// the device has one (or by MAC among the cameras without serial), else by
// MAC among all cameras.
struct ConfiguredIdentities {
  std::set<std::string> macs;               // normalised, of every camera with a MAC
  std::set<std::string> macsWithoutSerial;  // of the cameras whose serial is blank
  std::set<std::string> serials;            // trimmed, upper case
};
ConfiguredIdentities configuredIdentities(const std::vector<models::Camera>& cameras);
bool dahuaDeviceExists(const ConfiguredIdentities& configured, const DahuaDevice& device);

}  // namespace dahua
