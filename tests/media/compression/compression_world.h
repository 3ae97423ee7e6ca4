#pragma once

// What the compression and recording-file tests share: the signed-in cloud
// stand-in, a storage folder, the upload queue and the recorder's routes on
// a loopback port, and clips made by the real FFmpeg.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/cloud_world.h"
#include "support/http_client.h"
#include "support/router_server.h"
#include "support/temp_dir.h"

namespace compressiontest {

struct World {
  World();

  testsupport::TempDir own;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  fakes::CloudWorld cloud;
  std::filesystem::path storage;
  std::filesystem::path outside;  // a folder beside the storage folder
  std::unique_ptr<testsupport::RouterServer> server;
};

World& world();

// Registers a proof video with the cloud stand-in and returns its id.
std::string knownProof();

// A clip of the given length made by FFmpeg: MPEG-4 Visual video (not
// H.264, so a re-encode shows) and AAC sound, in an MP4 file.
void MakeClip(const std::filesystem::path& path, int seconds);

testsupport::HttpResponse Get(const std::string& target);
std::string Query(const std::string& value);  // percent-encoded
std::vector<nlohmann::json> JsonLines(const std::string& body);

// Polls the file's compression state until it is one of the states given.
std::string WaitForStatus(const std::string& path, const std::vector<std::string>& states,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace compressiontest
