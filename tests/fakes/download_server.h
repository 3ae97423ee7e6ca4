#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace net {
class Server;
}

namespace fakes {

// How one file is served.
struct ServedFile {
  std::string body;
  bool contentLength = true;  // false: chunked, no length announced
  // Sent in pieces of this size with this pause after each (a slow link).
  size_t pieceSize = 64 * 1024;
  std::chrono::milliseconds pause{0};
  // After this many bytes nothing more is sent until the server goes away
  // (a stalled download); -1 sends everything.
  long long stallAfter = -1;
  // Not empty: answered 302 with this Location instead (a release page that
  // hands the download to another host).
  std::string redirectTo{};
};

// A file server on 127.0.0.1 (port of the system's choice) standing in for
// the download servers of the tool archives. Paths that were not added are
// answered 404 "Not Found". Requests are counted.
class FakeDownloadServer {
 public:
  FakeDownloadServer();
  ~FakeDownloadServer();
  FakeDownloadServer(const FakeDownloadServer&) = delete;
  FakeDownloadServer& operator=(const FakeDownloadServer&) = delete;

  void Add(const std::string& path, ServedFile file);
  std::string url(const std::string& path) const;  // "http://127.0.0.1:<port><path>"
  int port() const;
  int requests(const std::string& path) const;
  std::string lastUserAgent() const;
  // Waits until the path was requested at least count times.
  bool WaitForRequests(const std::string& path, int count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

}  // namespace fakes
