/*
 * Lists the machine's playback devices by running the sound server's client first, and the ALSA
 * player's listing only when that yields no names. Both outputs are parsed by functions that take
 * plain text, so they can be fed text directly without running any program.
 */
#include "platform/audio_outputs.h"

#include "base/strings.h"
#include "platform/process.h"

namespace platform {

namespace {

// The standard output of a program that ended well; empty otherwise.
std::string outputOf(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  auto ran = Run(std::move(argv), timeout);
  // A failed start, a timeout and a nonzero exit all give empty text, which both parsers turn into
  // an empty list.
  if (!ran || ran->timedOut || !ran->status.ok()) return "";
  return ran->out;
}

}  // namespace

std::vector<std::string> ParsePulseSinksShort(std::string_view text) {
  std::vector<std::string> names;
  for (const std::string& line : base::Split(text, "\n")) {
    const std::vector<std::string> fields = base::Split(line, "\t");
    // Lines with no tab, including a trailing empty line, are skipped.
    if (fields.size() < 2) continue;
    const std::string name(base::TrimSpace(fields[1]));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> ParseAlsaPlaybackList(std::string_view text) {
  std::vector<std::string> names;
  for (const std::string& line : base::Split(text, "\n")) {
    // Indented lines describe the device above them, so only lines that start in the first column
    // are names.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    const std::string name(base::TrimSpace(line));
    // "null" takes every sample and plays none.
    if (!name.empty() && name != "null") names.push_back(name);
  }
  return names;
}

std::vector<std::string> ListPlaybackDevices(std::chrono::milliseconds timeout) {
  std::vector<std::string> names = ParsePulseSinksShort(outputOf({"pactl", "list", "short", "sinks"}, timeout));
  if (!names.empty()) return names;
  return ParseAlsaPlaybackList(outputOf({"aplay", "-L"}, timeout));
}

}  // namespace platform
