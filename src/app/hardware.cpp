/*
 * Gathers the hardware summary by reading /proc and sysfs files and running lspci and lsblk under
 * a deadline. The parsers take text or a JSON listing plus injected lookups, and GetHardwareInfo
 * feeds them live data. CPU fields come from /proc/cpuinfo and RAM from /proc/meminfo. Display
 * adapters come from lspci, joined with their sysfs driver and memory files. Physical disks come
 * from lsblk, joined with the stat and volume space of each mount point. A failed tool or
 * unreadable file leaves the matching part empty or at its default.
 */
#include "app/hardware.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/disk.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Each external tool gets ten seconds; a run that times out counts as failed in runTool.
constexpr std::chrono::seconds kToolDeadline{10};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file reads as empty text, which the callers treat as missing data.
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string firstLine(const fs::path& path) {
  std::string text = readFile(path);
  // Text without a newline is taken whole, since find returns npos and substr then keeps
  // everything.
  return std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
}

// "key<TAB>: value" lines of /proc/cpuinfo and /proc/meminfo.
bool splitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  // Splits at the first colon, so a value that itself holds colons is kept intact; lines without
  // one are skipped.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = base::TrimSpace(line.substr(0, colon));
  value = base::TrimSpace(line.substr(colon + 1));
  return true;
}

// Runs of spaces and tabs become one space after trimming: "  A \t  B " gives "A B".
std::string collapseBlanks(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : base::TrimSpace(text)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::optional<std::string> runTool(std::vector<std::string> argv) {
  auto ran = platform::Run(std::move(argv), kToolDeadline);
  // A launch failure, an unsuccessful status or a timeout all give nullopt, discarding any output.
  if (!ran || !ran->status.ok() || ran->timedOut) return std::nullopt;
  return ran->out;
}

// The quoted fields and bare words of one `lspci -mm` line.
std::vector<std::string> lspciWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    // Quoted fields keep their inner spaces and may be empty: `slot "Display controller" "" "X"`
    // yields four words, the empty third still holding its position.
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') word += line[i++];
      // Steps past the closing quote.
      ++i;
      words.push_back(word);
      continue;
    }
    while (i < line.size() && line[i] != ' ') word += line[i++];
    // Revision and programming-interface words ("-r01", "-p00") are not
    // positional fields.
    if (!word.starts_with("-")) words.push_back(word);
  }
  return words;
}

bool isDisplayClass(const std::string& deviceClass) {
  return deviceClass.starts_with("VGA compatible controller") || deviceClass.starts_with("3D controller") ||
         deviceClass.starts_with("Display controller");
}

std::string gpuName(const PCIDevice& device) {
  // With one part missing the other is returned alone; with both missing the name is empty.
  if (device.vendor.empty()) return device.device;
  if (device.device.empty()) return device.vendor;
  return device.vendor + " " + device.device;
}

std::string driverVersion(const fs::path& deviceDir, const std::string& sysRoot) {
  std::error_code ec;
  // The driver link's last component names the kernel module, whose version file is read; no link
  // or no file yields an empty version.
  const fs::path driver = fs::read_symlink(deviceDir / "driver", ec);
  if (ec) return "";
  return firstLine(fs::path(sysRoot) / "module" / driver.filename() / "version");
}

int64_t jsonInt(const nlohmann::json& value) {
  // Accepts lsblk sizes as numbers or numeric strings; anything else, or a string that fails to
  // parse, counts as 0.
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) {
    try {
      return std::stoll(value.get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::string jsonText(const nlohmann::json& node, const char* key) {
  const auto it = node.find(key);
  // A missing or non-string field reads as empty; strings are trimmed.
  if (it == node.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

std::string mediaType(const nlohmann::json& disk) {
  const auto it = disk.find("rota");
  // ROTA may come as a boolean or as the text "1" or "0"; any other form is reported as
  // Unspecified.
  if (it == disk.end()) return "Unspecified";
  if (it->is_boolean()) return it->get<bool>() ? "HDD" : "SSD";
  if (it->is_string()) {
    const std::string rota = it->get<std::string>();
    if (rota == "1") return "HDD";
    if (rota == "0") return "SSD";
  }
  return "Unspecified";
}

// Mount points of one block device node (older lsblk versions name a single
// "mountpoint").
std::vector<std::string> mountPointsOf(const nlohmann::json& node) {
  std::vector<std::string> points;
  auto add = [&](const nlohmann::json& value) {
    if (!value.is_string()) return;
    const std::string point = value.get<std::string>();
    if (point.starts_with("/")) points.push_back(point);  // "[SWAP]" holds no files
  };
  // The array form wins when present; the single field is read only without it.
  if (const auto it = node.find("mountpoints"); it != node.end() && it->is_array()) {
    for (const auto& value : *it) add(value);
  } else if (const auto single = node.find("mountpoint"); single != node.end()) {
    add(*single);
  }
  return points;
}

// Memory-backed block devices are not disks of the station.
bool isPhysicalDisk(const nlohmann::json& node) {
  // Only whole disks qualify: partitions and other types are excluded, as are zram, ram and loop
  // devices and zero-size entries.
  if (jsonText(node, "type") != "disk") return false;
  const std::string name = jsonText(node, "name");
  if (name.starts_with("zram") || name.starts_with("ram") || name.starts_with("loop")) return false;
  return jsonInt(node.value("size", nlohmann::json())) > 0;
}

void joinFileSystems(const nlohmann::json& node, const MountLookup& lookup, std::optional<uint64_t> storageDevice,
                     DiskInfo& disk, int64_t& freeBytes) {
  const std::vector<std::string> points = mountPointsOf(node);
  // The flag is per node, so each partition adds its free space once even when it is mounted at
  // several points.
  bool counted = false;
  for (const auto& point : points) {
    disk.drives.push_back(point);
    if (point == "/") disk.isOs = true;
    // Without a lookup, mount points are still listed but no free space or storage match is
    // recorded.
    const std::optional<MountState> state = lookup ? lookup(point) : std::nullopt;
    if (!state) continue;
    // The storage folder belongs to this disk when its device number equals the mount's st_dev, as
    // for a folder under a partition mounted at /srv.
    if (storageDevice && state->device == *storageDevice) disk.isStorage = true;
    // A file system mounted at several points (bind mounts, subvolumes) has
    // one free space.
    if (!counted) {
      freeBytes += static_cast<int64_t>(state->freeBytes);
      counted = true;
    }
  }
  if (const auto children = node.find("children"); children != node.end() && children->is_array()) {
    // Recursion into partitions adds their mounts and free space to the same disk.
    for (const auto& child : *children) joinFileSystems(child, lookup, storageDevice, disk, freeBytes);
  }
}

std::optional<uint64_t> deviceOfPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path existing = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // Walks up to the nearest existing ancestor, so a storage folder not yet created is attributed
  // to the volume it would be made on: /data/new/sub stats /data when only that exists. The parent
  // check stops at the root.
  while (!fs::exists(existing, ec) && existing.has_parent_path() && existing.parent_path() != existing) {
    existing = existing.parent_path();
  }
  struct stat st {};
  if (::stat(existing.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_dev);
}

std::optional<MountState> mountState(const std::string& mountPoint) {
  struct stat st {};
  if (::stat(mountPoint.c_str(), &st) != 0) return std::nullopt;
  auto space = platform::VolumeSpace(mountPoint);
  // A failed space query still reports the device, with 0 free bytes.
  return MountState{static_cast<uint64_t>(st.st_dev), space ? space->free : 0};
}

std::vector<PCIDevice> listPCIDevices() {
  const auto out = runTool({"lspci", "-mm", "-D"});
  return out ? parseLspciMM(*out) : std::vector<PCIDevice>{};
}

}  // namespace

CPUInfo cpuInfoFromProcCpuinfo(std::string_view cpuinfo) {
  CPUInfo info;
  int processors = 0;
  for (const auto& line : base::Split(cpuinfo, "\n")) {
    std::string_view key, value;
    if (!splitKeyValue(line, key, value)) continue;
    // Several processors list the same keys; the last one wins.
    if (key == "model name") info.name = std::string(value);
    if (key == "cpu cores") info.cores = std::string(value);
    if (key == "siblings") info.threads = std::string(value);
    if (key == "processor") ++processors;
  }
  // Processors without topology lines (most ARM boards) have one thread per
  // core.
  if (processors > 0 && info.threads.empty()) info.threads = std::to_string(processors);
  if (processors > 0 && info.cores.empty()) info.cores = std::to_string(processors);
  return info;
}

std::string cpuNameFromProcCpuinfo(std::string_view cpuinfo) {
  for (const auto& line : base::Split(cpuinfo, "\n")) {
    std::string_view key, value;
    // Only the first model name counts, with blanks collapsed.
    if (splitKeyValue(line, key, value) && key == "model name") return collapseBlanks(value);
  }
  return "";
}

std::string ramFromProcMeminfo(std::string_view meminfo) {
  for (const auto& line : base::Split(meminfo, "\n")) {
    std::string_view key, value;
    if (!splitKeyValue(line, key, value) || key != "MemTotal") continue;
    int64_t kib = 0;
    try {
      kib = std::stoll(std::string(value));  // "24682084 kB"
    } catch (const std::exception&) {
      kib = 0;
    }
    // The value is in KiB, so it is multiplied by 1024: 24682084 kB becomes 25274454016 bytes
    // before formatting. A value that fails to parse formats as 0.
    return base::FormatBytes(kib * 1024);
  }
  // Reached only when no MemTotal line exists.
  return "Unknown";
}

std::vector<PCIDevice> parseLspciMM(std::string_view text) {
  std::vector<PCIDevice> devices;
  for (const auto& line : base::Split(text, "\n")) {
    const std::vector<std::string> words = lspciWords(base::TrimSpace(line));
    // Lines with fewer than four positional words, such as blank lines, are dropped; the first
    // four words fill PCIDevice in its declaration order.
    if (words.size() < 4) continue;
    devices.push_back(PCIDevice{words[0], words[1], words[2], words[3]});
  }
  return devices;
}

std::vector<GPUInfo> gpusFromPCI(const std::vector<PCIDevice>& devices, const std::string& sysRoot) {
  std::vector<GPUInfo> gpus;
  for (const auto& device : devices) {
    if (!isDisplayClass(device.deviceClass)) continue;
    // The slot names the device's directory under sysRoot, which is "/sys" in GetHardwareInfo.
    const fs::path dir = fs::path(sysRoot) / "bus" / "pci" / "devices" / device.slot;
    GPUInfo gpu{gpuName(device), "", driverVersion(dir, sysRoot)};
    // Only some drivers (amdgpu) publish the adapter's memory size.
    const std::string vram = firstLine(dir / "mem_info_vram_total");
    if (!vram.empty()) {
      try {
        const int64_t bytes = std::stoll(vram);
        // Zero, negative or unparsable values leave vram empty.
        if (bytes > 0) gpu.vram = base::FormatBytes(bytes);
      } catch (const std::exception&) {
      }
    }
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::optional<std::vector<DiskInfo>> disksFromLsblk(std::string_view lsblkJson, const MountLookup& lookup,
                                                    std::optional<uint64_t> storageDevice) {
  // Parsed with exceptions off. Malformed JSON gives a discarded value, and the whole listing
  // returns nullopt; a valid listing with no qualifying disks returns an empty vector instead.
  const nlohmann::json doc = nlohmann::json::parse(lsblkJson, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto devices = doc.find("blockdevices");
  if (devices == doc.end() || !devices->is_array()) return std::nullopt;
  std::vector<DiskInfo> disks;
  for (const auto& node : *devices) {
    if (!node.is_object() || !isPhysicalDisk(node)) continue;
    DiskInfo disk;
    disk.model = jsonText(node, "model");
    // A disk without a model is shown by its kernel name.
    if (disk.model.empty()) disk.model = jsonText(node, "name");
    disk.size = base::FormatBytes(jsonInt(node.value("size", nlohmann::json())));
    disk.type = mediaType(node);
    int64_t freeBytes = 0;
    joinFileSystems(node, lookup, storageDevice, disk, freeBytes);
    disk.free = base::FormatBytes(freeBytes);
    disks.push_back(std::move(disk));
  }
  return disks;
}

std::string GetCPUName() {
  static std::once_flag once;
  static std::string name;
  // Read once per process; later calls return the cached name, even when it is empty.
  std::call_once(once, [] { name = cpuNameFromProcCpuinfo(readFile("/proc/cpuinfo")); });
  return name;
}

std::vector<std::string> ListGPUNames() {
  std::vector<std::string> names;
  for (const auto& device : listPCIDevices()) {
    // Only lspci is consulted here, with no sysfs reads, unlike gpusFromPCI.
    if (isDisplayClass(device.deviceClass)) names.push_back(gpuName(device));
  }
  return names;
}

HardwareInfo GetHardwareInfo(const std::string& storagePath) {
  HardwareInfo info;
  info.cpu = cpuInfoFromProcCpuinfo(readFile("/proc/cpuinfo"));
  // The gpu and disk parts stay at their defaults when nothing is found or the tool fails.
  if (auto gpus = gpusFromPCI(listPCIDevices(), "/sys"); !gpus.empty()) info.gpu = std::move(gpus);
  info.ram = ramFromProcMeminfo(readFile("/proc/meminfo"));
  if (const auto listing = runTool({"lsblk", "-J", "-b", "-o", "NAME,TYPE,SIZE,MODEL,ROTA,MOUNTPOINTS"})) {
    // deviceOfPath gives the storage folder's device number, which joinFileSystems matches against
    // each mount to set isStorage.
    auto disks = disksFromLsblk(*listing, mountState, deviceOfPath(storagePath));
    if (disks && !disks->empty()) info.disks = std::move(disks);
  }
  info.os = platform::kPlatformName;
  info.arch = platform::Arch();
  return info;
}

}  // namespace app
