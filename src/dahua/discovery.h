#pragma once

// The LAN scan for Dahua cameras: the DHIP search over UDP (multicast and
// one datagram per candidate address), a TCP probe of the service port of
// every candidate, and a match of the maker's MAC prefixes.
//
// Candidates are the ARP neighbours and every other address of the /24 of
// each interface address. KIVANDOR_DAHUA_SCAN_TARGETS (comma-separated IPv4
// addresses) replaces them, and then no multicast datagram is sent either,
// so that a test never reaches past its own addresses;
// KIVANDOR_DAHUA_DISCOVERY_PORT and KIVANDOR_DAHUA_PROBE_PORT replace the
// ports 37810 and 37777.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "dahua/protocol.h"

namespace dahua {

// The devices of one scan, shared by every caller: a scan running now is
// joined (also by a forced call), and without force a scan that ended less
// than the cache life ago is answered again. The scan reports no error (a
// failing ARP read or interface listing only narrows the candidates), so the
// result always holds a list; callers still test it.
base::Result<std::vector<DahuaDevice>> DiscoverDahuaDevices(bool force);

// One full scan, about 3 s for a /24: ARP, targets, UDP and TCP at once,
// merged and ordered.
std::vector<DahuaDevice> scanDahuaDevices();

// The candidates of a scan, ordered by address.
std::vector<dahuaScanTarget> scanTargets();

// The UDP side: the search sent twice to every target with its pacing, the
// replies gathered by address.
std::map<std::string, DahuaDevice> discoverDahuaUDP(const std::vector<dahuaScanTarget>& targets);

struct DiscoveryTimings {
  std::chrono::milliseconds cacheLife{10'000};
};
void SetDiscoveryTimings(DiscoveryTimings timings);

}  // namespace dahua
