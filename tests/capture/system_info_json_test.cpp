#include <gtest/gtest.h>

#include "api/json.h"
#include "app/hardware.h"
#include "capture/gpu_manager.h"

namespace {

TEST(SystemInfoJSON, GPUReplyKeepsAnEmptyAdapterList) {
  capture::GPUInfo info;
  info.activeConfig = {"None (CPU)", "libx264", "", "ffmpeg", false};
  EXPECT_EQ(api::EncodeJSON(info),
            R"j({"detectedGpus":[],"activeConfig":{"selectedGpu":"None (CPU)","h264":"libx264","hwAccel":"",)j"
            R"j("ffmpeg":"ffmpeg","isManualHW":false}})j");
}

TEST(SystemInfoJSON, HardwareReport) {
  app::HardwareInfo info;
  info.cpu = {"AMD EPYC", "8", "8"};
  info.ram = "23.54 GB";
  info.os = "linux";
  info.arch = "amd64";
  EXPECT_EQ(api::EncodeJSON(info),
            R"j({"cpu":{"name":"AMD EPYC","cores":"8","threads":"8"},"gpu":null,"ram":"23.54 GB","disks":null,)j"
            R"j("os":"linux","arch":"amd64"})j");

  info.gpu = std::vector<app::GPUInfo>{{"Intel Corporation HD Graphics 530", "", ""},
                                       {"NVIDIA Corporation GA106", "", "535.104.05"}};
  info.disks = std::vector<app::DiskInfo>{{"vda", "256.00 GB", "0 B", "HDD", false, true, {}},
                                          {"Samsung SSD", "465.76 GB", "9.00 GB", "SSD", true, false, {"/", "/home"}}};
  EXPECT_EQ(api::EncodeJSON(info),
            R"j({"cpu":{"name":"AMD EPYC","cores":"8","threads":"8"},)j"
            R"j("gpu":[{"name":"Intel Corporation HD Graphics 530","vram":""},)j"
            R"j({"name":"NVIDIA Corporation GA106","vram":"","driverVersion":"535.104.05"}],"ram":"23.54 GB",)j"
            R"j("disks":[{"model":"vda","size":"256.00 GB","free":"0 B","type":"HDD","isOs":false,)j"
            R"j("isStorage":true},{"model":"Samsung SSD","size":"465.76 GB","free":"9.00 GB","type":"SSD",)j"
            R"j("isOs":true,"isStorage":false,"drives":["/","/home"]}],"os":"linux","arch":"amd64"})j");
}

}  // namespace
