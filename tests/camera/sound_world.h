#pragma once

// What the sound route tests run against: the camera routes' world in a
// working folder of its own that holds the system sounds and their labels
// (they are found relative to it), with temporary and tools folders of its
// own, and SIGPIPE ignored as the service ignores it from its start (a
// player that stops reading must not end the test).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camera_world.h"
#include "support/temp_dir.h"

namespace cameratest {

class SoundRoutesTest : public CameraRoutesTest {
 protected:
  SoundRoutesTest();
  ~SoundRoutesTest() override;

  std::filesystem::path workFolder() const { return root_.path() / "work"; }
  std::filesystem::path systemSounds() const { return workFolder() / "assets" / "sounds" / "audios" / "system"; }
  std::filesystem::path customSounds() const { return root_.path() / "local" / "Kivandor" / "assets" / "sounds"; }
  std::filesystem::path tempFolder() const { return root_.path() / "tmp"; }
  std::filesystem::path toolsFolder() const { return root_.path() / "tools"; }

  // Stations by id, each with its audio device (and a camera of its own).
  void seedStations(const std::vector<std::pair<std::string, std::string>>& devices);

  // One start of the ffplay stand-in (installed by useFakePlayer): its pid,
  // the device it was given ("<unset>" for none) and its arguments.
  struct PlayerStart {
    int pid = 0;
    std::string device;
    std::string args;
  };
  void useFakePlayer();
  std::vector<PlayerStart> playerStarts() const;
  bool waitForStarts(size_t count) const;
  // The names of the files under the folder, sorted.
  static std::vector<std::string> filesIn(const std::filesystem::path& folder);

 private:
  std::filesystem::path previousWorkFolder_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> soundEnv_;
};

// Audio made by the real FFmpeg: a sine tone as a WAVE file.
void makeTone(const std::filesystem::path& path, double seconds, int rate, int channels);

// What ffprobe reads of an audio file's first stream.
struct AudioFacts {
  double seconds = -1;
  int rate = 0;
  int channels = 0;
  std::string codec;
};
AudioFacts probeAudio(const std::filesystem::path& path);

// Whether the file grows to hold at least minBytes of which some are not
// silence (what SDL's disk driver writes while ffplay plays into it).
bool playedInto(const std::filesystem::path& file, size_t minBytes = 8192,
                std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace cameratest
