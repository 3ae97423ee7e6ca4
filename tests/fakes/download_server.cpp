/*
 * Serves added files over HTTP on a loopback port chosen by the system: the constructor listens at
 * once and serves on its own thread. Every request goes through serve, which under the shared
 * mutex counts it per path, records its User-Agent and copies the matching ServedFile, then
 * answers 404, a 302 or the body in pieces. The condition variable wakes WaitForRequests after
 * each count and wakes stalled responses once the destructor sets closing, which it must do before
 * Shutdown.
 */
#include "fakes/download_server.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "net/http.h"
#include "net/server.h"

namespace fakes {

// Held by shared_ptr, and the handler lambda keeps its own copy, so serve's reference stays valid
// while the server runs handlers.
struct FakeDownloadServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, ServedFile> files;
  std::map<std::string, int> requests;
  std::string lastUserAgent;
  bool closing = false;
};

namespace {

void serve(FakeDownloadServer::State& state, net::ResponseWriter& w, net::Request& r);

}  // namespace

FakeDownloadServer::FakeDownloadServer() : state_(std::make_shared<State>()) {
  auto state = state_;
  server_ = std::make_unique<net::Server>("127.0.0.1:0",
                                          [state](net::ResponseWriter& w, net::Request& r) { serve(*state, w, r); });
  (void)server_->Listen();
  serving_ = std::thread([server = server_.get()] { (void)server->Serve(); });
}

FakeDownloadServer::~FakeDownloadServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  state_->cv.notify_all();
  (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  serving_.join();
  server_.reset();
}

void FakeDownloadServer::Add(const std::string& path, ServedFile file) {
  std::lock_guard lock(state_->mu);
  state_->files[path] = std::move(file);
}

std::string FakeDownloadServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
}

int FakeDownloadServer::port() const { return server_->Port(); }

int FakeDownloadServer::requests(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->requests.find(path);
  return it == state_->requests.end() ? 0 : it->second;
}

std::string FakeDownloadServer::lastUserAgent() const {
  std::lock_guard lock(state_->mu);
  return state_->lastUserAgent;
}

bool FakeDownloadServer::WaitForRequests(const std::string& path, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate reads with operator[], so waiting on a path inserts a zero count for it;
  // requests(path) still reports 0 then.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests[path] >= count; });
}

namespace {

void serve(FakeDownloadServer::State& state, net::ResponseWriter& w, net::Request& r) {
  ServedFile file;
  bool found = false;
  {
    std::lock_guard lock(state.mu);
    // Counted before the lookup, so requests for paths never added (answered 404) are counted too.
    ++state.requests[r.path];
    state.lastUserAgent = r.header("User-Agent");
    auto it = state.files.find(r.path);
    if (it != state.files.end()) {
      // Copied so the body is written after the lock is released, without holding up other
      // requests or Add.
      file = it->second;
      found = true;
    }
  }
  state.cv.notify_all();
  if (!found) {
    net::WriteError(w, "Not Found", 404);
    return;
  }
  if (!file.redirectTo.empty()) {
    w.Header().Set("Location", file.redirectTo);
    w.WriteHeader(302);
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  // With contentLength false no length is set here, so the client cannot know the size in advance.
  if (file.contentLength) w.Header().Set("Content-Length", std::to_string(file.body.size()));
  w.WriteHeader(200);
  // Bytes to send: a 10-byte body with stallAfter 4 gives 4, with stallAfter 20 or -1 gives 10.
  const size_t limit = file.stallAfter >= 0 ? std::min(file.body.size(), static_cast<size_t>(file.stallAfter))
                                            : file.body.size();
  // A 150000-byte limit with pieceSize 65536 goes out as 65536, 65536 and 18928 bytes; a failed
  // write ends the response early.
  for (size_t at = 0; at < limit; at += file.pieceSize) {
    if (!w.Write(std::string_view(file.body).substr(at, std::min(file.pieceSize, limit - at)))) return;
    w.Flush();
    if (file.pause.count() > 0) std::this_thread::sleep_for(file.pause);
  }
  // The connection stays open with nothing more sent until closing is set or 60 seconds pass;
  // Abort then drops it, so the client sees a truncated download.
  if (file.stallAfter >= 0) {
    std::unique_lock lock(state.mu);
    state.cv.wait_for(lock, std::chrono::seconds(60), [&] { return state.closing; });
    w.Abort();
  }
}

}  // namespace

}  // namespace fakes
