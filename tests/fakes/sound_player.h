#pragma once

// The sounds a test hears: the ffplay stand-in installed as the tools
// folder's player, and the named sounds as custom sound files, so that
// media::PlaySoundByID plays them for real and each start is logged.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fakes {

class FakeSoundPlayer {
 public:
  struct Play {
    std::string sound;   // the file's stem ("system_error")
    std::string device;  // "" for the default output
    bool operator==(const Play&) const = default;
  };

  // tools: the folder KIVANDOR_LIBS_DIR names; logFile: where the starts go
  // (set as FAKE_FFPLAY_LOG for the life of the object). The sounds go into
  // the custom sounds folder of the environment in force.
  FakeSoundPlayer(const std::filesystem::path& tools, const std::filesystem::path& logFile,
                  const std::vector<std::string>& sounds);

  std::vector<Play> Plays() const;
  // Waits until at least count plays were logged.
  bool WaitForPlays(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void Clear();

 private:
  std::filesystem::path log_;
  testsupport::ScopedEnv logEnv_;
};

void PrintTo(const FakeSoundPlayer::Play& play, std::ostream* out);

}  // namespace fakes
