/*
 * Runs a local HTTP server for clock tests. It logs each request as method and target, waits a set
 * delay, then answers with a Date header equal to now plus a set shift, and a set status. A 301
 * reply also gets a Location header. answer() changes the reply under the mutex that the handler
 * copies it under, and targets() returns a copy of the log.
 */
#include "fakes/clock_site.h"

#include "base/time.h"
#include "net/http.h"
#include "web/http_time.h"

namespace fakes {

ClockServer::ClockServer()
    : server_("127.0.0.1:0", [this](net::ResponseWriter& w, net::Request& r) {
        std::chrono::milliseconds delay;
        std::chrono::seconds shift;
        int status;
        {
          std::lock_guard lock(mu_);
          targets_.push_back(r.method + " " + r.target);
          delay = delay_;
          shift = shift_;
          status = status_;
        }
        // Sleeps after the lock is released, so a slow reply does not block answer() or targets().
        std::this_thread::sleep_for(delay);
        w.Header().Set("Date", web::FormatHTTPTime(base::Now() + shift));
        if (status == 301) w.Header().Set("Location", "https://www.example.test/");
        w.WriteHeader(status);
      }) {
  (void)server_.Listen();
  thread_ = std::thread([this] { (void)server_.Serve(); });
}

ClockServer::~ClockServer() {
  (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  thread_.join();
}

void ClockServer::answer(std::chrono::seconds shift, int status, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  shift_ = shift;
  status_ = status;
  delay_ = delay;
}

std::vector<std::string> ClockServer::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

}  // namespace fakes
