#include "fakes/sound_player.h"

#include <ostream>

#include "app/app.h"
#include "base/strings.h"
#include "fakes/stand_ins.h"
#include "support/wait.h"

namespace fakes {

namespace fs = std::filesystem;

FakeSoundPlayer::FakeSoundPlayer(const fs::path& tools, const fs::path& logFile,
                                 const std::vector<std::string>& sounds)
    : log_(logFile), logEnv_("FAKE_FFPLAY_LOG", logFile.string()) {
  InstallStandIn("ffplay", tools);
  const fs::path folder = app::CustomAssetsDir();
  for (const std::string& sound : sounds) testsupport::WriteFile(folder / (sound + ".wav"), "RIFF");
}

std::vector<FakeSoundPlayer::Play> FakeSoundPlayer::Plays() const {
  std::error_code ec;
  // No log yet means nothing has played: an empty list rather than a read of a missing file.
  if (!fs::exists(log_, ec)) return {};
  std::vector<Play> plays;
  for (const std::string& line : base::Split(testsupport::ReadFile(log_), "\n")) {
    // <pid>|<device or "<unset>">|<arguments>, the sound file last.
    const std::vector<std::string> fields = base::Split(line, "|");
    // Lines that do not split into exactly three fields are skipped rather than guessed at.
    if (fields.size() != 3) continue;
    const std::vector<std::string> args = base::Split(fields[2], " ");
    // The last space-separated argument is the sound file and only its stem is kept, so
    // ".../system_error.wav" gives "system_error". "<unset>" becomes "" for the default output.
    plays.push_back({fs::path(args.back()).stem().string(), fields[1] == "<unset>" ? "" : fields[1]});
  }
  return plays;
}

bool FakeSoundPlayer::WaitForPlays(size_t count, std::chrono::milliseconds timeout) const {
  // Each poll re-reads and re-parses the whole log, until count is reached or timeout passes.
  return testsupport::Eventually([&] { return Plays().size() >= count; }, timeout);
}

void FakeSoundPlayer::Clear() {
  std::error_code ec;
  // The error_code overload makes removing a log that does not exist a no-op.
  fs::remove(log_, ec);
}

// gtest's printer for Play in failure messages, as "sound@device", e.g. "system_error@" for the
// default output.
void PrintTo(const FakeSoundPlayer::Play& play, std::ostream* out) { *out << play.sound << "@" << play.device; }

}  // namespace fakes
