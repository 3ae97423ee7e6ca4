#include "test_util.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "capture/history.h"
#include "platform/process.h"

namespace capturetest {

namespace fs = std::filesystem;

void Events::addFailure(Failure failure) {
  {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(failure));
  }
  cv_.notify_all();
}

void Events::addTimeout(const std::string& cameraID) {
  {
    std::lock_guard lock(mu_);
    timeouts_.push_back(cameraID);
  }
  cv_.notify_all();
}

void Events::addMessage(const std::string& type, const api::Json& value) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back({type, value});
  }
  cv_.notify_all();
}

std::vector<Failure> Events::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::vector<std::string> Events::timeouts() const {
  std::lock_guard lock(mu_);
  return timeouts_;
}

std::vector<Message> Events::messages(const std::string& type) const {
  std::lock_guard lock(mu_);
  std::vector<Message> out;
  for (const auto& m : messages_) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

bool Events::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    lock.unlock();
    const bool holds = condition();
    lock.lock();
    return holds;
  });
}

models::Camera RTSPCamera(const std::string& id, const std::string& mainstream) {
  models::Camera camera;
  camera.id = id;
  camera.name = "Camera " + id;
  camera.type = "rtsp";
  camera.mainstream = mainstream;
  return camera;
}

void SetCameras(std::vector<models::Camera> cameras) {
  store::Update([&](store::Config& config) {
    config.Cameras = std::move(cameras);
  });
}

void SetCameraMainstream(const std::string& id, const std::string& mainstream) {
  store::Update([&](store::Config& config) {
    for (auto& camera : config.Cameras) {
      if (camera.id == id) camera.mainstream = mainstream;
    }
  });
}

std::vector<SegmentFile> Segments(const std::string& cameraID) {
  std::vector<SegmentFile> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(capture::CameraHistoryDir(cameraID), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".ts") continue;
    files.push_back({it->path(), fs::file_size(it->path(), ec)});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

namespace {

// (state, parent pid) from /proc/<pid>/stat.
bool readStat(int pid, char& state, int& parent) {
  const std::string stat = platform::ReadSmallFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  return static_cast<bool>(fields >> state >> parent);
}

}  // namespace

bool Running(int pid) {
  char state = 0;
  int parent = 0;
  return readStat(pid, state, parent) && state != 'Z' && state != 'X';
}

std::vector<int> RunningChildren(const std::string& program) {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int pid = std::stoi(name);
    char state = 0;
    int parent = 0;
    if (!readStat(pid, state, parent) || parent != ::getpid() || state == 'Z') continue;
    std::error_code linkError;
    if (fs::read_symlink(it->path() / "exe", linkError) == fs::path(program)) pids.push_back(pid);
  }
  return pids;
}

}  // namespace capturetest
