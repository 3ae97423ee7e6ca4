// The system sounds the program ships in assets/: every sound the program
// and the web board ask for by name, and every other one that lies there, is
// a 16-bit PCM WAV that ffprobe decodes, lasts under 3 s (a station plays
// them between scans) and has a label in Vietnamese and in English.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kAssets = fs::path(KIVANDOR_REPOSITORY_DIR) / "assets";
const fs::path kSystemSounds = kAssets / "sounds" / "audios" / "system";

// The names the scan road, the item check, the order notices, the command
// codes, the start-up and the board's station drafts play.
std::set<std::string> soundsAskedFor() {
  std::set<std::string> ids = {"system_error",        "system_success",      "system_start",
                               "ok",                  "video_type_packing",  "video_type_unboxing",
                               "video_type_other",    "noti_order_packed",   "noti_order_rerecord",
                               "noti_order_cancelled"};
  for (int n = 1; n <= 10; ++n) {
    ids.insert("loc_start_" + std::to_string(n));
    ids.insert("loc_end_" + std::to_string(n));
  }
  return ids;
}

std::set<std::string> soundsShipped() {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kSystemSounds, ec)) ids.insert(entry.path().stem().string());
  return ids;
}

json labels(const std::string& language) {
  const fs::path file = kAssets / "sounds" / "labels" / (language + ".json");
  return json::parse(testsupport::ReadFile(file), nullptr, false);
}

struct Probed {
  std::string codec;
  double seconds = -1;
};

Probed probe(const fs::path& file) {
  auto ran = platform::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of",
                            "json", file.string()},
                           30s);
  if (!ran || !ran->status.ok()) return {};
  const json probed = json::parse(ran->out, nullptr, false);
  if (!probed.is_object() || probed["streams"].size() != 1) return {};
  const std::string duration = probed["format"].value("duration", "");
  return {probed["streams"][0].value("codec_name", ""), duration.empty() ? -1 : std::stod(duration)};
}

TEST(ShippedSounds, EverySoundIsAShortPcmWavWithALabelInBothLanguages) {
  const json vi = labels("vi");
  const json en = labels("en");
  ASSERT_TRUE(vi.is_object());
  ASSERT_TRUE(en.is_object());
  std::set<std::string> ids = soundsAskedFor();
  ids.merge(soundsShipped());
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const fs::path file = kSystemSounds / (id + ".wav");
    ASSERT_TRUE(fs::is_regular_file(file));
    const Probed probed = probe(file);
    EXPECT_EQ(probed.codec, "pcm_s16le");
    EXPECT_GT(probed.seconds, 0);
    EXPECT_LT(probed.seconds, 3);
    for (const json* language : {&vi, &en}) {
      ASSERT_TRUE(language->contains(id));
      const json& label = (*language)[id];
      EXPECT_NE(label.value("label", ""), "");
      EXPECT_NE(label.value("content", ""), "");
      EXPECT_NE(label.value("type", ""), "");
      EXPECT_GT(label.value("maxDuration", 0), 0);
    }
  }
}

}  // namespace
