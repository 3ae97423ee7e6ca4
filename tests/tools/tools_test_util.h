#pragma once

// Shared pieces of the tools and media tests: a private set of user folders, the
// lines of a progress stream, and bytes for archives built here.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace toolstest {

// Home, data, local data, tools and temporary folders inside one temporary folder, set
// through the environment for the life of the object.
class UserFolders {
 public:
  UserFolders();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path tools() const { return root() / "tools"; }
  std::filesystem::path customSounds() const { return root() / "local" / "Kivandor" / "assets" / "sounds"; }

 private:
  testsupport::TempDir dir_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

std::vector<std::string> Lines(const std::string& body);

// Bytes that do not compress, so that an archive is as large as its content.
std::string RandomBytes(size_t size, unsigned seed);

// Polls until the condition holds or the timeout passes.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace toolstest
