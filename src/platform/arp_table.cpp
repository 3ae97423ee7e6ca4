/*
 * Reads the kernel's ARP table text, skips its header line, and keeps the IP and hardware address
 * of each row that has resolved.
 */
#include "platform/arp_table.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

constexpr const char* kIncompleteFlags = "0x0";
constexpr const char* kNoAddress = "00:00:00:00:00:00";

}  // namespace

base::Result<std::vector<ArpEntry>> ReadArpTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Failf("open {}: {}", path, std::strerror(errno));
  std::vector<ArpEntry> entries;
  std::string line;
  std::getline(in, line);  // "IP address  HW type  Flags  HW address  Mask  Device"
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string ip, hwType, flags, mac;
    // Rows with fewer than four fields are skipped rather than failing the whole read.
    if (!(fields >> ip >> hwType >> flags >> mac)) continue;
    // Flags 0x0 or an all-zero hardware address mark an entry that has not resolved.
    if (flags == kIncompleteFlags || mac == kNoAddress) continue;
    entries.push_back({ip, mac});
  }
  return entries;
}

}  // namespace platform
