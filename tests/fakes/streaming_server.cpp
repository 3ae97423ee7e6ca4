/*
 * Fakes the streaming server's stream API on a background serving thread. The request handler and
 * the test's calls share State through a shared_ptr, always under its mutex. A request first
 * passes otherRoutes, then any reply delay, then is routed: GET answers from the stream map, while
 * PUT and DELETE change the map, append a StreamRequest and notify the condition variable that
 * WaitForRequests waits on.
 */
#include "fakes/streaming_server.h"

#include <algorithm>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/server.h"
#include "net/url.h"

namespace fakes {

// Held by shared_ptr so the handler lambda keeps its own reference to it; mu guards the three
// containers and cv wakes WaitForRequests.
struct FakeStreamingServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<StreamRequest> requests;
  std::map<std::string, std::string> streams;
  std::map<std::string, std::chrono::milliseconds> delays;  // by method; "" for every request
};

namespace {

// Returns the first value for key in query order, or "" when the key is absent, so a DELETE
// records an empty src.
std::string valueOf(const net::QueryValues& values, const std::string& key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return "";
}

std::string streamsJSON(const std::map<std::string, std::string>& streams) {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [name, src] : streams) all[name] = {{"producers", nlohmann::json::array({{{"url", src}}})}};
  return all.dump();
}

}  // namespace

FakeStreamingServer::FakeStreamingServer(int port, Routes otherRoutes) : state_(std::make_shared<State>()) {
  auto state = state_;
  server_ = std::make_unique<net::Server>("127.0.0.1:" + std::to_string(port), [state, otherRoutes](
                                                                                      net::ResponseWriter& w,
                                                                                      net::Request& r) {
    // otherRoutes runs before the delay, so requests it answers are never delayed or recorded.
    if (otherRoutes && otherRoutes(w, r)) return;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(state->mu);
      // Looks up the catch-all "" entry and the request's own method and keeps the larger: with ""
      // at 100 ms and "DELETE" at 500 ms, a DELETE waits 500 ms and a PUT 100 ms.
      for (const std::string& key : {std::string(), r.method}) {
        if (auto it = state->delays.find(key); it != state->delays.end()) delay = std::max(delay, it->second);
      }
    }
    // Sleeps outside the lock, so requests(), streams() and SetReplyDelay stay usable while a
    // reply hangs.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (r.path == "/api/streams" && r.method == "GET") {
      std::string body;
      {
        std::lock_guard lock(state->mu);
        body = streamsJSON(state->streams);
      }
      w.Header().Set("Content-Type", "application/json");
      w.Write(body);
      return;
    }
    // Other paths, and methods other than GET, PUT and DELETE on /api/streams, get 404 and are not
    // recorded.
    if (r.path != "/api/streams" || (r.method != "PUT" && r.method != "DELETE")) {
      w.WriteHeader(404);
      return;
    }
    const net::QueryValues query = net::ParseQuery(r.rawQuery);
    StreamRequest request{r.method, valueOf(query, "name"), valueOf(query, "src"), r.rawQuery};
    {
      std::lock_guard lock(state->mu);
      if (request.method == "PUT") {
        // A PUT of a known name replaces its source; a DELETE of an unknown name is still recorded
        // and answered 200.
        state->streams[request.name] = request.src;
      } else {
        state->streams.erase(request.name);
      }
      state->requests.push_back(std::move(request));
    }
    // Notified after the lock is released, so woken waiters can take the mutex at once.
    state->cv.notify_all();
    w.WriteHeader(200);
  });
  // A failed Listen is reported only through listening(); the serving thread is started either
  // way.
  listening_ = server_->Listen().has_value();
  serving_ = std::thread([server = server_.get()] { (void)server->Serve(); });
}

FakeStreamingServer::~FakeStreamingServer() {
  (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  serving_.join();
  server_.reset();
}

int FakeStreamingServer::port() const { return server_->Port(); }

std::string FakeStreamingServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<StreamRequest> FakeStreamingServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

bool FakeStreamingServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate is checked under the lock before and after each wake, so requests that came
  // before the wait count; false when count is not reached in time.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

void FakeStreamingServer::SetReplyDelay(std::chrono::milliseconds delay, const std::string& method) {
  std::lock_guard lock(state_->mu);
  // Replaces any earlier delay for that method; a zero delay switches it off.
  state_->delays[method] = delay;
}

std::vector<std::pair<std::string, std::string>> FakeStreamingServer::streams() const {
  std::lock_guard lock(state_->mu);
  // In name order, as the map keeps them.
  return {state_->streams.begin(), state_->streams.end()};
}

}  // namespace fakes
