#pragma once

// A hub client whose writes are kept for the test: a real ws::Transport whose
// writer records each JSON message (or, when held, waits like a client that
// stopped reading).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/json.h"
#include "ws/ws.h"

namespace qrtest {

class RecordingClient {
 public:
  RecordingClient() : transport_(std::make_shared<ws::Transport>(net::Request{})), state_(std::make_shared<State>()) {
    transport_->OnWrite([state = state_](const ws::Value& value) -> base::Status {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return !state->held; });
      state->texts.push_back(api::EncodeJSON(std::get<api::Json>(value)));
      state->cv.notify_all();
      return base::Ok();
    });
  }
  ~RecordingClient() {
    Release();
    transport_->Close();
  }

  const std::shared_ptr<ws::Transport>& transport() const { return transport_; }

  // Writes wait until Release, like those to a client that stopped reading.
  void Hold() {
    std::lock_guard lock(state_->mu);
    state_->held = true;
  }
  void Release() {
    std::lock_guard lock(state_->mu);
    state_->held = false;
    state_->cv.notify_all();
  }

  // Waits until at least count messages were written; all of them.
  std::vector<std::string> WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&] { return state_->texts.size() >= count; });
    return state_->texts;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(state_->mu);
    return state_->texts;
  }
  // The value of the last "camera/qr/data" message written, after waiting for count messages.
  api::Json LastValue(size_t count) {
    auto texts = WaitFor(count);
    if (texts.size() < count) return nullptr;
    auto parsed = api::ParseJSON(texts.back());
    return parsed ? (*parsed)["value"] : api::Json(nullptr);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    std::vector<std::string> texts;
  };
  std::shared_ptr<ws::Transport> transport_;
  std::shared_ptr<State> state_;
};

}  // namespace qrtest
