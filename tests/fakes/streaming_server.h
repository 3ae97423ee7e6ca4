#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {
class Server;
class ResponseWriter;
class Request;
}

namespace fakes {

// One request the stand-in received on /api/streams.
struct StreamRequest {
  std::string method;  // "PUT" or "DELETE"
  std::string name;
  std::string src;     // decoded; empty for a deletion
  std::string rawQuery;
};

// The streaming server's stream API as the capture code uses it: PUT
// /api/streams?name=..&src=.. registers a stream, DELETE /api/streams?name=..
// removes one (also one it does not know); both answer 200 with an empty
// body. GET /api/streams answers the registered streams as a JSON object
// {"<name>": {"producers": [{"url": "<src>"}]}}. Every PUT and DELETE is
// recorded. Serves on 127.0.0.1, by default on the real server's port 1986;
// port 0 takes a free one. otherRoutes, when given, sees every request first
// and returns true for those it answered.
class FakeStreamingServer {
 public:
  using Routes = std::function<bool(net::ResponseWriter&, net::Request&)>;
  explicit FakeStreamingServer(int port = 1986, Routes otherRoutes = nullptr);
  ~FakeStreamingServer();
  FakeStreamingServer(const FakeStreamingServer&) = delete;
  FakeStreamingServer& operator=(const FakeStreamingServer&) = delete;

  bool listening() const { return listening_; }
  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  std::vector<StreamRequest> requests() const;
  // Waits until at least count requests were received.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Handles requests only after this delay (a server that hangs); with a
  // method ("PUT", "DELETE"), only requests of that method (a server that
  // takes its time to tear a stream down).
  void SetReplyDelay(std::chrono::milliseconds delay, const std::string& method = "");
  // The streams registered now (name -> source).
  std::vector<std::pair<std::string, std::string>> streams() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::Server> server_;
  bool listening_ = false;
  std::thread serving_;
};

}  // namespace fakes
