#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fakes {

// The stand-in streaming-server program (programs/streaming_server.cpp).

// Copies the program into folder under the real program's name ("go2rtc")
// and returns its path.
std::filesystem::path InstallStreamingServerProgram(const std::filesystem::path& folder);

// One start of an installed copy, as the copy recorded it.
struct StreamingServerStart {
  int pid = 0;
  std::vector<std::string> argv;
  std::string cwd;
  int port = 0;
};
// Every start of the copy installed in folder, oldest first.
std::vector<StreamingServerStart> StreamingServerStarts(const std::filesystem::path& folder);

}  // namespace fakes
