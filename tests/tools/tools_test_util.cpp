/*
 * Provides helpers for tool tests: a fixture that points environment variables at freshly created
 * folders, a splitter for response bodies, and seeded random bytes.
 */
#include "tools_test_util.h"

#include <random>

namespace toolstest {

namespace fs = std::filesystem;

UserFolders::UserFolders() {
  for (const auto& [name, folder] : std::vector<std::pair<std::string, fs::path>>{
           {"HOME", home()},
           {"KIVANDOR_DATA_DIR", data()},
           {"LOCALAPPDATA", root() / "local"},
           {"APPDATA", root() / "roaming"},
           {"KIVANDOR_LIBS_DIR", tools()},
           // The start-up removes a leftover update archive from here.
           {"TMPDIR", root() / "tmp"}}) {
    fs::create_directories(folder);
    // Each ScopedEnv is held in env_, so it lives exactly as long as the UserFolders object.
    env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, folder.string()));
  }
}

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on '\n' without an empty entry for a trailing newline: "a\nb\n" gives {"a", "b"}, while
  // "a\n\nb" keeps the empty middle line.
  while (start < body.size()) {
    const size_t end = body.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(body.substr(start));
      break;
    }
    lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // Only the low byte of each 32-bit draw is kept, so the same seed and size always give the same
  // bytes.
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

}  // namespace toolstest
