/*
 * Checks two parsers of audio output listings. Pulse short sink lines give their second
 * tab-separated field, and lines without tabs, empty lines and blank names are dropped. ALSA
 * playback lists give their unindented lines, leaving out "null".
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio_outputs.h"

namespace {

using Names = std::vector<std::string>;

// Empty input gives an empty list.
TEST(AudioOutputs, SinkNamesComeFromTheShortListing) {
  const std::string listing =
      "0\talsa_output.pci-0000_00_1f.3.analog-stereo\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED\n"
      "47\tbluez_output.00_1B_66_A1_B2_C3.1\tmodule-bluez5-device.c\ts16le 2ch 48000Hz\tRUNNING\n"
      "\n"
      "garbage without tabs\n"
      "3\t \tmodule-null-sink.c\n";
  EXPECT_EQ(platform::ParsePulseSinksShort(listing),
            (Names{"alsa_output.pci-0000_00_1f.3.analog-stereo", "bluez_output.00_1B_66_A1_B2_C3.1"}));
  EXPECT_EQ(platform::ParsePulseSinksShort(""), Names{});
}

// Lines indented by spaces or a tab are descriptions; blank and whitespace-only lines give
// nothing.
TEST(AudioOutputs, AlsaDevicesAreTheLinesThatAreNotIndented) {
  const std::string listing =
      "null\n"
      "    Discard all samples (playback) or generate zero samples (capture)\n"
      "default\n"
      "    Playback/recording through the PulseAudio sound server\n"
      "hw:CARD=PCH,DEV=0\n"
      "    HDA Intel PCH, ALC3246 Analog\n"
      "\tDirect hardware device without any conversions\n"
      "plughw:CARD=PCH,DEV=3\n";
  EXPECT_EQ(platform::ParseAlsaPlaybackList(listing),
            (Names{"default", "hw:CARD=PCH,DEV=0", "plughw:CARD=PCH,DEV=3"}));
  EXPECT_EQ(platform::ParseAlsaPlaybackList("null\n    Discard all samples\n\n   \n"), Names{});
}

}  // namespace
