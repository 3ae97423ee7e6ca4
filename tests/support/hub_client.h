#pragma once

// A real hub for module tests: the "/ws" route of ws::Init on a server at a
// free 127.0.0.1 port (the process-wide router, so a module's routes answer
// there too), and WebSocket clients that read in the background.
// Header-only: a test program that uses it links kv_ws.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/json.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"
#include "ws/ws.h"

namespace testsupport {

class HubServer {
 public:
  HubServer() {
    ws::HandleFunc("test/ping", [](const std::shared_ptr<ws::Transport>& t, const ws::Message& m) -> base::Status {
      t->Write(ws::Message{"test/pong", m.value});
      return base::Ok();
    });
    ws::Init();
    server_ = std::make_unique<net::Server>(
        "127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) { net::DefaultRouter().ServeHTTP(w, r); });
    auto listening = server_->Listen();
    EXPECT_TRUE(listening) << (listening ? "" : listening.error().message());
    serving_ = std::thread([server = server_.get()] { (void)server->Serve(); });
  }
  ~HubServer() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    serving_.join();
  }
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  int port() const { return server_->Port(); }

 private:
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

class HubClient {
 public:
  // Connects and, with confirm, waits until the hub counts the client among
  // those that receive broadcasts (through the HubServer's "test/ping"; the
  // real binary's hub has no such message).
  explicit HubClient(int port, bool confirm = true) {
    auto socket = net::DialWebSocket("127.0.0.1", std::to_string(port), "/ws");
    EXPECT_TRUE(socket) << (socket ? "" : socket.error().message());
    if (!socket) return;
    socket_ = std::move(*socket);
    reader_ = std::thread([this] { readAll(); });
    if (!confirm) return;
    Send(ws::Message{"test/ping", "ready"});
    EXPECT_EQ(Next().type, "test/pong");
  }
  ~HubClient() { Close(); }
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  void Send(const ws::Message& message) {
    ASSERT_TRUE(socket_);
    ASSERT_TRUE(socket_->Write(net::WebSocket::Kind::Text, api::EncodeJSON(message), std::chrono::seconds(5)));
  }

  // The next message; type "<nothing>" when none came within the timeout.
  ws::Message Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return ws::Message{"<nothing>", nullptr};
    ws::Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

  // The next message of the type, skipping others.
  ws::Message NextOfType(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ws::Message{"<nothing>", nullptr};
      ws::Message message = Next(left);
      if (message.type == type || message.type == "<nothing>") return message;
    }
  }

  // The first message (received or still to come) of the type whose value
  // has the key with the text; type "<nothing>" when none came in time.
  // Broadcasts are sent from tasks of their own and arrive in any order, so
  // messages passed over stay for later calls.
  ws::Message NextWith(const std::string& type, const std::string& key, const std::string& value,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto matches = [&](const ws::Message& message) {
      return message.type == type && message.value.is_object() && message.value.contains(key) &&
             message.value[key] == value;
    };
    std::unique_lock lock(mu_);
    std::optional<ws::Message> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (!matches(*it)) continue;
        found = std::move(*it);
        messages_.erase(it);
        return true;
      }
      return false;
    });
    return found ? std::move(*found) : ws::Message{"<nothing>", nullptr};
  }

  void Close() {
    if (!socket_) return;
    socket_->Close();
    if (reader_.joinable()) reader_.join();
    socket_.reset();
  }

 private:
  void readAll() {
    while (true) {
      auto frame = socket_->Read();
      std::lock_guard lock(mu_);
      if (!frame) return;
      ws::Message message;
      if (api::DecodeLenient(frame->data, message)) messages_.push_back(std::move(message));
      cv_.notify_all();
    }
  }

  std::unique_ptr<net::WebSocket> socket_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ws::Message> messages_;
  std::thread reader_;
};

}  // namespace testsupport
