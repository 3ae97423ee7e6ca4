#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// One resolved neighbour of the IPv4 ARP cache.
struct ArpEntry {
  std::string ip;
  std::string mac;  // as the kernel writes it: "aa:bb:cc:dd:ee:ff"
};

// The kernel's ARP cache (/proc/net/arp). Incomplete entries (no hardware
// address yet) are skipped.
base::Result<std::vector<ArpEntry>> ReadArpTable(const std::string& path = "/proc/net/arp");

}  // namespace platform
