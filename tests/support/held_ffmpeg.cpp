/*
 * Writes a shell wrapper under both names in kWrapped into the tools folder. The wrapper runs the
 * real ffmpeg found on the path. When the file name of its last argument contains the match text,
 * it drops a marker into a private state folder and polls for a release file. held counts the
 * markers, WaitHeld polls that count, and Release creates the release file.
 */
#include "support/held_ffmpeg.h"

#include <fmt/format.h>

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWrapped[] = {"ffmpeg", "ffmpeg_legacy"};

// Each held run leaves a file "held-<pid>" in the state folder; "release"
// lets them go.
std::string script(const std::string& ffmpeg, const fs::path& state, const std::string& match) {
  return fmt::format(
      "#!/bin/sh\n"
      "'{0}' \"$@\"; rc=$?\n"
      "for output; do :; done\n"
      "case \"${{output##*/}}\" in\n"
      "  *'{2}'*) touch '{1}/held-'$$\n"
      "    while [ ! -e '{1}/release' ]; do sleep 0.05; done ;;\n"
      "esac\n"
      "exit $rc\n",
      ffmpeg, state.string(), match);
}

}  // namespace

HeldFFmpeg::HeldFFmpeg(const fs::path& toolsFolder, const std::string& holdWhenOutputNameHolds)
    : tools_(toolsFolder) {
  // A folder of this wrapper's own: runs of an earlier one wait on theirs.
  fs::create_directories(tools_);
  // mkdtemp replaces the X's in place, giving each instance its own state folder.
  std::string state = (tools_ / ".held-ffmpeg-XXXXXX").string();
  if (::mkdtemp(state.data()) == nullptr) throw std::runtime_error("mkdtemp " + state);
  state_ = state;
  // The real ffmpeg's path is written into the script as a literal.
  const std::string ffmpeg = platform::LookPath("ffmpeg");
  for (const char* name : kWrapped) {
    WriteFile(tools_ / name, script(ffmpeg, state_, holdWhenOutputNameHolds));
    // owner_all makes the script executable for its owner.
    fs::permissions(tools_ / name, fs::perms::owner_all);
  }
}

HeldFFmpeg::~HeldFFmpeg() {
  // Releasing first means no held run is left waiting once the wrappers are removed. Removal
  // errors are swallowed through ec.
  Release();
  std::error_code ec;
  for (const char* name : kWrapped) fs::remove(tools_ / name, ec);
}

int HeldFFmpeg::held() const {
  int count = 0;
  std::error_code ec;
  // The error-code overloads make a missing or unreadable folder count as 0 instead of throwing.
  for (fs::directory_iterator it(state_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("held-")) ++count;
  }
  return count;
}

bool HeldFFmpeg::WaitHeld(int count, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return held() >= count; }, timeout);
}

// The release file stays in place, so every later run passes the hold at once.
void HeldFFmpeg::Release() { WriteFile(state_ / "release", ""); }

}  // namespace testsupport
