#include "fakes/streaming_server_program.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace fakes {

namespace fs = std::filesystem;

fs::path InstallStreamingServerProgram(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path target = folder / "go2rtc";
  fs::copy_file(KIVANDOR_FAKE_STREAMING_SERVER, target, fs::copy_options::overwrite_existing);
  // 0755: read, write and execute for the owner; read and execute for group and others.
  fs::permissions(target, fs::perms(0755));
  return target;
}

std::vector<StreamingServerStart> StreamingServerStarts(const fs::path& folder) {
  std::vector<StreamingServerStart> starts;
  std::ifstream in(folder / "starts.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Parsed without exceptions: a line that is not JSON is skipped, and absent fields take 0 or
    // empty defaults.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) continue;
    starts.push_back({record.value("pid", 0), record.value("argv", std::vector<std::string>{}),
                      record.value("cwd", std::string()), record.value("port", 0)});
  }
  return starts;
}

}  // namespace fakes
