#pragma once

// Runs the cloud stand-in program (programs/fake_cloud.cpp) for a test and
// talks to its control port.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace fakes {

class CloudProcess {
 public:
  // Starts the program with its certificates in tlsDir and waits until it
  // serves; throws when it does not.
  explicit CloudProcess(const std::string& tlsDir);
  ~CloudProcess();  // stops the program
  CloudProcess(const CloudProcess&) = delete;
  CloudProcess& operator=(const CloudProcess&) = delete;

  const std::string& url() const { return url_; }
  const std::string& apiURL() const { return apiURL_; }
  const std::string& storeURL() const { return storeURL_; }
  const std::string& caFile() const { return caFile_; }
  // The KIVANDOR_* variables for the real binary, KIVANDOR_CA_FILE included.
  std::vector<std::pair<std::string, std::string>> Environment() const;

  // A control request (see fakes/cloud.h); the reply body as JSON.
  nlohmann::json Control(const std::string& method, const std::string& target, const std::string& body = "") const;
  // The requests received on one path.
  nlohmann::json Requests(const std::string& path) const;
  bool WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const;

  // Leaves the real binary's data folder as a pairing with this stand-in
  // does: the device id in the settings and a refresh token the stand-in
  // knows in the credential store. The database must not be open.
  testing::AssertionResult PairDevice(const std::filesystem::path& dataDir, const std::string& deviceId) const;

 private:
  std::unique_ptr<platform::Process> process_;
  std::string url_;
  std::string apiURL_;
  std::string storeURL_;
  std::string controlURL_;
  std::string caFile_;
};

}  // namespace fakes
