#include "uploader/uploader.h"

#include <mutex>
#include <thread>
#include <vector>

#include "api/api.h"
#include "app/log.h"
#include "app/task.h"
#include "base/blocking_queue.h"
#include "base/guarded.h"
#include "base/strings.h"
#include "uploader/routes.h"
#include "uploader/status_lines.h"

namespace uploader {

namespace {

using namespace std::chrono_literals;

constexpr int kWorkers = 2;
constexpr int kAttempts = 3;

struct UploadJob {
  std::string FilePath;
  std::string ProofID;
};

// Never destroyed: the workers wait on it for as long as the process runs.
base::BlockingQueue<UploadJob>& queue = *new base::BlockingQueue<UploadJob>(kQueueCapacity);

// Lock order: the state lock, then the subscriber lock. An upload's outcome
// is stored and sent under the state lock, so that a new upload of the file
// cannot start (nor its followers join) between the two.
std::mutex stateMu;
std::map<std::string, UploadState> states;
base::LineSubscribers subscribers(kStatusQueueCapacity);

base::Guarded<std::chrono::milliseconds> retryDelay{5s};

const app::Logger& logger() {
  static const app::Logger log = app::GetLogger("uploader");
  return log;
}

void setState(const std::string& path, UploadState state) {
  std::lock_guard lock(stateMu);
  states[path] = std::move(state);
}

void broadcastStatus(const std::string& path, const std::string& line) { subscribers.Send(path, line); }

// Stores the outcome and lets the followers go with its line.
void finish(const std::string& path, UploadState state, const std::string& line) {
  std::lock_guard lock(stateMu);
  states[path] = std::move(state);
  subscribers.SendLastAndClose(path, line);
}

void finishWithError(const std::string& path, const std::string& error) {
  const std::string message = base::ReplaceAll(error, "\"", "'");
  finish(path, {"error", 0, message, ""}, errorLine(message));
}

void runJob(const UploadJob& job) {
  const std::string& path = job.FilePath;
  setState(path, {"uploading", 0, "", ""});
  broadcastStatus(path, kStartLine);

  base::Result<std::string> result = base::Fail("upload not attempted");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(retryDelay.Get());
    result = UploadProofVideo(job.ProofID, path, [&path](double percent) {
      setState(path, {"uploading", percent, "", ""});
      broadcastStatus(path, progressLine(percent));
    });
    if (result) break;
  }

  if (!result) return finishWithError(path, result.error().message());
  finish(path, {"success", 0, "", *result}, successLine(*result));
}

// A job that throws fails with the exception's text; the worker goes on.
void worker() {
  for (;;) {
    const UploadJob job = queue.Pop();
    if (auto failure = app::RunCatching([&job] { runJob(job); })) finishWithError(job.FilePath, *failure);
  }
}

}  // namespace

void Init() {
  (void)logger();
  api::HandleFunc("api/upload", uploadHandler);
  api::HandleFunc("api/get-md5", getMD5Handler);
  for (int i = 0; i < kWorkers; ++i) std::thread(worker).detach();
}

void EnqueueProofUpload(const std::string& proofID, const std::string& filePath) {
  if (proofID.empty()) {
    logger().Error().Str("file", filePath).Msg("[uploader] rejected upload without proofId");
    return;
  }
  {
    std::lock_guard lock(stateMu);
    auto it = states.find(filePath);
    if (it != states.end() && it->second.Status != "error") return;
    states[filePath] = UploadState{"queued", 0, "", ""};
  }
  queue.Push(UploadJob{filePath, proofID});
}

std::shared_ptr<base::LineQueue> SubscribeStatus(const std::string& filePath) {
  auto subscriber = subscribers.Add(filePath);
  // Looked at after joining: an upload that ends from now on closes the
  // queue itself; one that has ended already never will, so it is closed
  // here and no caller waits for lines that cannot come.
  bool ended = false;
  {
    std::lock_guard lock(stateMu);
    auto it = states.find(filePath);
    ended = it != states.end() && (it->second.Status == "success" || it->second.Status == "error");
  }
  if (ended) {
    subscriber->Close();
    subscribers.Remove(filePath, subscriber);
  }
  return subscriber;
}

std::optional<UploadState> GetUploadState(const std::string& filePath) {
  std::lock_guard lock(stateMu);
  auto it = states.find(filePath);
  if (it == states.end()) return std::nullopt;
  return it->second;
}

void SetRetryDelayForTest(std::chrono::milliseconds delay) { retryDelay.Set(delay); }

}  // namespace uploader
