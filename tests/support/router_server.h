#pragma once

#include <memory>
#include <thread>

namespace net {
class Server;
}

namespace testsupport {

// The process-wide router (the routes the modules under test registered)
// served on a free loopback port until the object goes away.
class RouterServer {
 public:
  RouterServer();
  ~RouterServer();
  RouterServer(const RouterServer&) = delete;
  RouterServer& operator=(const RouterServer&) = delete;

  int port() const;

 private:
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

}  // namespace testsupport
