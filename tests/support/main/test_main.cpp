// The main of every test program.
//
// It gives the program a temporary folder of its own (TMPDIR, which the
// programs it starts inherit): what the service and the tests leave there
// (spooled uploads, update folders and archives, which the service's start
// removes) never meets another test program's.
//
// It ends the way the service does (the exit routine in src/main.cpp): tasks
// that a module started may still run when the tests are over, and the
// static destructors would tear down the state they read. So the program
// ends without running them, once its output is written.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

std::string makeOwnTempFolder() {
  const char* inherited = std::getenv("TMPDIR");
  const std::string parent = inherited != nullptr && *inherited != '\0' ? inherited : "/tmp";
  std::string pattern = parent + "/kvtest-program-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  ::setenv("TMPDIR", pattern.c_str(), 1);
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the environment is changed only here.
  const std::string tempFolder = makeOwnTempFolder();
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  if (!tempFolder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tempFolder, ignored);
  }
  std::_Exit(result);
}
