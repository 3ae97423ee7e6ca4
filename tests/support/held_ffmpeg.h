#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace testsupport {

// An "ffmpeg" for a tools folder that runs the real FFmpeg and then, for
// the runs whose output (their last argument) has a file name holding a
// given text, waits to be let go before it ends: the output FFmpeg wrote is
// whole, and the test looks at the folders while the producer waits for
// FFmpeg. The wrapper (a shell script) is the
// process the producer started, so ending it ends the run.
class HeldFFmpeg {
 public:
  // Puts the wrapper into the folder as "ffmpeg" (and "ffmpeg_legacy").
  HeldFFmpeg(const std::filesystem::path& toolsFolder, const std::string& holdWhenOutputNameHolds);
  // Lets every run go and takes the wrapper away.
  ~HeldFFmpeg();
  HeldFFmpeg(const HeldFFmpeg&) = delete;
  HeldFFmpeg& operator=(const HeldFFmpeg&) = delete;

  // How many runs have reached the hold so far.
  int held() const;
  // Waits until that many runs have reached the hold.
  bool WaitHeld(int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  // Lets the held runs (and every later one) go.
  void Release();

 private:
  std::filesystem::path tools_;
  std::filesystem::path state_;
};

}  // namespace testsupport
