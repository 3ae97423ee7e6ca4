#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/hardware.h"
#include "base/strings.h"
#include "platform/folders.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr const char* kTwoXeons =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t: Intel(R) Xeon(R) CPU           E5430  @ 2.66GHz\n"
    "physical id\t: 0\n"
    "siblings\t: 4\n"
    "cpu cores\t: 4\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t: Intel(R) Xeon(R) CPU           E5430  @ 2.66GHz\n"
    "physical id\t: 1\n"
    "siblings\t: 8\n"
    "cpu cores\t: 4\n";

constexpr const char* kArmBoard =
    "processor\t: 0\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\n\n"
    "processor\t: 1\nBogoMIPS\t: 108.00\n\n"
    "processor\t: 2\nBogoMIPS\t: 108.00\n\n"
    "processor\t: 3\nBogoMIPS\t: 108.00\n";

TEST(CPUInfo, FromProcCpuinfoLastProcessorWins) {
  const app::CPUInfo xeon = app::cpuInfoFromProcCpuinfo(kTwoXeons);
  EXPECT_EQ(xeon.name, "Intel(R) Xeon(R) CPU           E5430  @ 2.66GHz");
  EXPECT_EQ(xeon.cores, "4");
  EXPECT_EQ(xeon.threads, "8");
  // The processor name used for choices has its runs of blanks reduced.
  EXPECT_EQ(app::cpuNameFromProcCpuinfo(kTwoXeons), "Intel(R) Xeon(R) CPU E5430 @ 2.66GHz");

  const app::CPUInfo arm = app::cpuInfoFromProcCpuinfo(kArmBoard);
  EXPECT_EQ(arm.name, "");
  EXPECT_EQ(arm.cores, "4");
  EXPECT_EQ(arm.threads, "4");
  EXPECT_EQ(app::cpuNameFromProcCpuinfo(kArmBoard), "");
  EXPECT_EQ(app::cpuInfoFromProcCpuinfo("").threads, "");
}

TEST(CPUInfo, IntelGenerationFromProcCpuinfo) {
  const std::pair<std::string, int> cases[] = {
      {"model name\t: Intel(R) Core(TM) i5-2500 CPU @ 3.30GHz\n", 2},
      {"model name\t: Intel(R) Core(TM)  i7-4770  CPU @ 3.40GHz\n", 4},
      {"model name\t: 12th Gen Intel(R) Core(TM) i5-12400\n", 12},
      {"model name\t: AMD Ryzen 7 5800X 8-Core Processor\n", 0},
      {kArmBoard, 0},
  };
  for (const auto& [cpuinfo, want] : cases) {
    EXPECT_EQ(app::GetIntelGeneration(app::cpuNameFromProcCpuinfo(cpuinfo)), want) << cpuinfo;
  }
}

TEST(RAMInfo, FromProcMeminfo) {
  EXPECT_EQ(app::ramFromProcMeminfo("MemTotal:       16303412 kB\nMemFree:         1000 kB\n"), "15.55 GB");
  EXPECT_EQ(app::ramFromProcMeminfo("MemFree:         1000 kB\n"), "Unknown");
  EXPECT_EQ(app::ramFromProcMeminfo("MemTotal:       lots kB\n"), "0 B");
}

TEST(GPUInfo, DisplayAdaptersFromLspciAndSysfs) {
  const std::string lspci =
      "0000:00:00.0 \"Host bridge\" \"Intel Corporation\" \"Device 0d57\" -p00 \"\" \"\"\n"
      "0000:00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"HD Graphics 530\" -r06 \"Dell\" "
      "\"Device 06b9\"\n"
      "0000:01:00.0 \"3D controller\" \"NVIDIA Corporation\" \"GA106 [GeForce RTX 3060]\" -ra1 \"\" \"\"\n"
      "0000:03:00.0 \"Display controller\" \"Advanced Micro Devices, Inc. [AMD/ATI]\" \"Navi 23\" -rc1 \"\" \"\"\n"
      "garbage\n";
  const auto devices = app::parseLspciMM(lspci);
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[1].slot, "0000:00:02.0");
  EXPECT_EQ(devices[1].deviceClass, "VGA compatible controller");
  EXPECT_EQ(devices[2].device, "GA106 [GeForce RTX 3060]");

  TempDir sys;
  const fs::path pci = sys / "bus/pci/devices";
  fs::create_directories(pci / "0000:00:02.0");
  fs::create_directories(pci / "0000:01:00.0");
  fs::create_directories(pci / "0000:03:00.0");
  fs::create_directories(sys / "bus/pci/drivers/nvidia");
  fs::create_directories(sys / "bus/pci/drivers/amdgpu");
  fs::create_directory_symlink("../../../bus/pci/drivers/nvidia", pci / "0000:01:00.0/driver");
  fs::create_directory_symlink("../../../bus/pci/drivers/amdgpu", pci / "0000:03:00.0/driver");
  WriteFile(sys / "module/nvidia/version", "535.104.05\n");
  WriteFile(pci / "0000:03:00.0/mem_info_vram_total", "8589934592\n");

  const auto gpus = app::gpusFromPCI(devices, sys.path().string());
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].name, "Intel Corporation HD Graphics 530");
  EXPECT_EQ(gpus[0].vram, "");
  EXPECT_EQ(gpus[0].driverVersion, "");
  EXPECT_EQ(gpus[1].name, "NVIDIA Corporation GA106 [GeForce RTX 3060]");
  EXPECT_EQ(gpus[1].driverVersion, "535.104.05");
  EXPECT_EQ(gpus[2].name, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 23");
  EXPECT_EQ(gpus[2].vram, "8.00 GB");
  EXPECT_EQ(gpus[2].driverVersion, "");
}

constexpr const char* kLsblk = R"({
   "blockdevices": [
      {"name": "zram0", "type": "disk", "size": 8589934592, "model": null, "rota": false, "mountpoints": ["[SWAP]"]},
      {"name": "loop0", "type": "loop", "size": 4096, "model": null, "rota": false, "mountpoints": ["/snap/x"]},
      {"name": "sda", "type": "disk", "size": 500107862016, "model": "Samsung SSD 860 EVO 500GB", "rota": false,
       "mountpoints": [null],
       "children": [
          {"name": "sda1", "type": "part", "size": 536870912, "rota": false, "mountpoints": ["/boot/efi"]},
          {"name": "sda2", "type": "part", "size": 499570991104, "rota": false, "mountpoints": ["/home", "/"]},
          {"name": "sda3", "type": "part", "size": 1024, "rota": false, "mountpoints": ["[SWAP]"]}
       ]},
      {"name": "sdb", "type": "disk", "size": 2000398934016, "model": "WDC WD20EZRZ-00Z5HB0", "rota": true,
       "mountpoints": [null],
       "children": [
          {"name": "sdb1", "type": "part", "size": 2000397868544, "rota": true, "mountpoints": ["/srv/videos"]}
       ]},
      {"name": "sr0", "type": "rom", "size": 1073741312, "model": "DVD-RAM", "rota": true, "mountpoints": [null]},
      {"name": "vda", "type": "disk", "size": 274877906944, "model": null, "rota": true, "mountpoints": [null]}
   ]
})";

TEST(DiskInfo, JoinsDisksWithTheirFileSystems) {
  const std::map<std::string, app::MountState> mounts = {
      {"/boot/efi", {1, 100 * 1024 * 1024}},
      {"/", {2, 10ull * 1024 * 1024 * 1024}},
      {"/home", {3, 10ull * 1024 * 1024 * 1024}},  // a subvolume of the same file system as "/"
      {"/srv/videos", {4, 500ull * 1024 * 1024 * 1024}},
  };
  const app::MountLookup lookup = [&](const std::string& point) -> std::optional<app::MountState> {
    const auto it = mounts.find(point);
    if (it == mounts.end()) return std::nullopt;
    return it->second;
  };

  const auto disks = app::disksFromLsblk(kLsblk, lookup, uint64_t{4});
  ASSERT_TRUE(disks.has_value());
  ASSERT_EQ(disks->size(), 3u);
  const app::DiskInfo& ssd = (*disks)[0];
  EXPECT_EQ(ssd.model, "Samsung SSD 860 EVO 500GB");
  EXPECT_EQ(ssd.size, "465.76 GB");
  EXPECT_EQ(ssd.type, "SSD");
  EXPECT_EQ(ssd.drives, (std::vector<std::string>{"/boot/efi", "/home", "/"}));
  EXPECT_EQ(ssd.free, base::FormatBytes(100 * 1024 * 1024 + 10ll * 1024 * 1024 * 1024));
  EXPECT_TRUE(ssd.isOs);
  EXPECT_FALSE(ssd.isStorage);

  const app::DiskInfo& hdd = (*disks)[1];
  EXPECT_EQ(hdd.type, "HDD");
  EXPECT_FALSE(hdd.isOs);
  EXPECT_TRUE(hdd.isStorage);
  EXPECT_EQ(hdd.free, "500.00 GB");

  const app::DiskInfo& bare = (*disks)[2];
  EXPECT_EQ(bare.model, "vda");  // no model: the kernel's name
  EXPECT_TRUE(bare.drives.empty());
  EXPECT_EQ(bare.free, "0 B");

  // The storage folder on the root file system's other mount point.
  const auto onHome = app::disksFromLsblk(kLsblk, lookup, uint64_t{3});
  EXPECT_TRUE((*onHome)[0].isStorage);
  EXPECT_FALSE((*onHome)[1].isStorage);

  // A storage folder on no local disk (a network share) marks none.
  for (const auto& storage : {std::optional<uint64_t>{}, std::optional<uint64_t>{99}}) {
    const auto none = app::disksFromLsblk(kLsblk, lookup, storage);
    for (const auto& disk : *none) EXPECT_FALSE(disk.isStorage) << disk.model;
  }
}

TEST(DiskInfo, OlderListingFormsAndFailures) {
  // Older lsblk versions print numbers and flags as texts and one mount point.
  const std::string old = R"({"blockdevices": [
      {"name": "sda", "type": "disk", "size": "1073741824", "model": "QEMU HARDDISK   ", "rota": "1",
       "mountpoint": null,
       "children": [{"name": "sda1", "type": "part", "size": "1073741824", "rota": "1", "mountpoint": "/"}]}]})";
  const auto disks = app::disksFromLsblk(old, nullptr, std::nullopt);
  ASSERT_TRUE(disks.has_value());
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ((*disks)[0].model, "QEMU HARDDISK");
  EXPECT_EQ((*disks)[0].size, "1.00 GB");
  EXPECT_EQ((*disks)[0].type, "HDD");
  EXPECT_TRUE((*disks)[0].isOs);
  EXPECT_EQ((*disks)[0].drives, std::vector<std::string>{"/"});

  EXPECT_FALSE(app::disksFromLsblk("lsblk: unknown column", nullptr, std::nullopt).has_value());
  EXPECT_FALSE(app::disksFromLsblk("[]", nullptr, std::nullopt).has_value());
  EXPECT_TRUE(app::disksFromLsblk(R"({"blockdevices": []})", nullptr, std::nullopt)->empty());
}

TEST(HardwareInfo, ThisMachine) {
  const app::HardwareInfo info = app::GetHardwareInfo("/");
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.arch, platform::Arch());
  EXPECT_NE(info.ram, "Unknown");
  EXPECT_FALSE(info.cpu.threads.empty());
  if (info.gpu) {
    for (const auto& gpu : *info.gpu) EXPECT_FALSE(gpu.name.empty());
  }
  if (info.disks) {
    for (const auto& disk : *info.disks) EXPECT_FALSE(disk.model.empty());
  }
  EXPECT_EQ(app::GetCPUName().find("  "), std::string::npos);
}

}  // namespace
