#pragma once

// Shared pieces of the capture tests: a fast recorder set-up whose hooks and
// broadcasts are collected, cameras in the store, and views of the capture
// history and of our child processes.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/fields.h"
#include "store/store.h"
#include "support/wait.h"

namespace capturetest {

struct Failure {
  std::string cameraID;
  std::string reason;
  std::string cmd;
  std::string err;
};

struct Message {
  std::string type;
  api::Json value;
};

// Everything capture reported through its hooks and broadcasts.
class Events {
 public:
  void addFailure(Failure failure);
  void addTimeout(const std::string& cameraID);
  void addMessage(const std::string& type, const api::Json& value);

  std::vector<Failure> failures() const;
  std::vector<std::string> timeouts() const;
  std::vector<Message> messages(const std::string& type) const;

  // Waits until the condition (checked under the events' lock) holds.
  bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Failure> failures_;
  std::vector<std::string> timeouts_;
  std::vector<Message> messages_;
};

using testsupport::Eventually;

models::Camera RTSPCamera(const std::string& id, const std::string& mainstream);

void SetCameras(std::vector<models::Camera> cameras);
void SetCameraMainstream(const std::string& id, const std::string& mainstream);

struct SegmentFile {
  std::filesystem::path path;
  uintmax_t size = 0;
};
// The segment files of the camera's capture history, oldest name first.
std::vector<SegmentFile> Segments(const std::string& cameraID);

// Whether the process runs (exists and is not a zombie).
bool Running(int pid);
// Our children that run the given program file.
std::vector<int> RunningChildren(const std::string& program);

}  // namespace capturetest
