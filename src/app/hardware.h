#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.h"

namespace app {

// The processor as the system describes it; cores and threads are decimal
// numbers in text form. Empty texts when unknown.
struct CPUInfo {
  std::string name;
  std::string cores;
  std::string threads;

  static constexpr auto jsonFields() {
    return std::tuple{base::field("name", &CPUInfo::name), base::field("cores", &CPUInfo::cores),
                      base::field("threads", &CPUInfo::threads)};
  }
};

// One graphics adapter of the inventory (the encoder selection of camera has
// its own record of the same name).
struct GPUInfo {
  std::string name;
  std::string vram;  // base::FormatBytes text; empty when the adapter does not say
  std::string driverVersion;

  static constexpr auto jsonFields() {
    return std::tuple{base::field("name", &GPUInfo::name), base::field("vram", &GPUInfo::vram),
                      base::field("driverVersion", &GPUInfo::driverVersion, base::kOmitEmpty)};
  }
};

// One physical disk. The "drives" of a disk are the mount points of the file
// systems on it; free is their free space added up (one count per file
// system).
struct DiskInfo {
  std::string model;
  std::string size;
  std::string free;
  std::string type;  // "SSD", "HDD" or "Unspecified"
  bool isOs = false;
  bool isStorage = false;
  std::vector<std::string> drives;

  static constexpr auto jsonFields() {
    return std::tuple{base::field("model", &DiskInfo::model),
                      base::field("size", &DiskInfo::size),
                      base::field("free", &DiskInfo::free),
                      base::field("type", &DiskInfo::type),
                      base::field("isOs", &DiskInfo::isOs),
                      base::field("isStorage", &DiskInfo::isStorage),
                      base::field("drives", &DiskInfo::drives, base::kOmitEmpty)};
  }
};

struct HardwareInfo {
  CPUInfo cpu;
  std::optional<std::vector<GPUInfo>> gpu;     // null when no adapter was found
  std::string ram;                             // base::FormatBytes text, or "Unknown"
  std::optional<std::vector<DiskInfo>> disks;  // null when the listing failed or found none
  std::string os;
  std::string arch;

  static constexpr auto jsonFields() {
    return std::tuple{base::field("cpu", &HardwareInfo::cpu), base::field("gpu", &HardwareInfo::gpu),
                      base::field("ram", &HardwareInfo::ram), base::field("disks", &HardwareInfo::disks),
                      base::field("os", &HardwareInfo::os),   base::field("arch", &HardwareInfo::arch)};
  }
};

// The station's hardware; storagePath marks the disk that holds the video
// storage folder. Never fails: what cannot be read stays empty. Every outside
// command runs under a deadline.
HardwareInfo GetHardwareInfo(const std::string& storagePath);

// The processor's model name with runs of blanks reduced to one
// ("Intel(R) Core(TM) i5-2500 CPU @ 3.30GHz"); empty when the system does not
// say.
std::string GetCPUName();

// The names of the display adapters ("NVIDIA Corporation GA106 [GeForce RTX
// 3060]"), in bus order; empty when they cannot be read.
std::vector<std::string> ListGPUNames();

// ---- The pure parts over the raw system texts (fixtures in tests). ----

CPUInfo cpuInfoFromProcCpuinfo(std::string_view cpuinfo);
std::string cpuNameFromProcCpuinfo(std::string_view cpuinfo);
// "Unknown" when MemTotal is missing.
std::string ramFromProcMeminfo(std::string_view meminfo);

// One device of `lspci -mm -D`.
struct PCIDevice {
  std::string slot;  // "0000:01:00.0"
  std::string deviceClass;
  std::string vendor;
  std::string device;
};
std::vector<PCIDevice> parseLspciMM(std::string_view text);
// Display adapters only, with memory size and driver version read from the
// sysfs tree under sysRoot ("/sys").
std::vector<GPUInfo> gpusFromPCI(const std::vector<PCIDevice>& devices, const std::string& sysRoot);

// What the disk join needs to know of a mount point.
struct MountState {
  uint64_t device = 0;  // st_dev of the mounted file system
  uint64_t freeBytes = 0;
};
using MountLookup = std::function<std::optional<MountState>(const std::string& mountPoint)>;

// Joins `lsblk -J -b -o NAME,TYPE,SIZE,MODEL,ROTA,MOUNTPOINTS` output with the
// mount points' states. storageDevice is the st_dev of the storage folder
// (none for a folder on no local disk). nullopt when the text is not a listing.
std::optional<std::vector<DiskInfo>> disksFromLsblk(std::string_view lsblkJson, const MountLookup& lookup,
                                                    std::optional<uint64_t> storageDevice);

}  // namespace app
