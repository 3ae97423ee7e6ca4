/*
 * Serves the process-wide router on a loopback port the system picks, in a background thread, from
 * construction until destruction.
 */
#include "support/router_server.h"

#include <chrono>
#include <stdexcept>

#include "net/router.h"
#include "net/server.h"

namespace testsupport {

RouterServer::RouterServer()
    : server_(std::make_unique<net::Server>(
          "127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) { net::DefaultRouter().ServeHTTP(w, r); })) {
  // The throw comes before the thread exists, so nothing is left to join.
  if (auto bound = server_->Listen(); !bound) throw std::runtime_error(bound.error().message());
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

RouterServer::~RouterServer() {
  (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  serving_.join();
}

int RouterServer::port() const { return server_->Port(); }

}  // namespace testsupport
