#pragma once

// The public web origin of the watermark pages, on 127.0.0.1 with a port of
// the system's choice (tests make it the watermark origin).
//
//   GET  /raw-watermark/<task>   the watermark page: it reads the label at its "localPdfUrl",
//                                tries each probe (SetProbes), reports what it found
//                                (POST /_report), and then shows its container
//                                ".raw-watermark-container", a black band across the page with
//                                "WM-OK" and the label's first bytes and size in white, and
//                                below them, when its local storage holds an access token,
//                                that value in brackets ("[<value>]")
//   GET  /no-container           a page without the container: "FULL-PAGE" and its own report
//   GET  /redirect?to=<address>  302 to the address
//   POST /_report                {"path","token","jobId","localPdfUrls","pdf","reads":{addr: "read"|"blocked"},
//                                 "sockets":{addr: "open"|"failed"}}
//                                as the page found them ("token" is the local storage's
//                                "kivandor:accessToken", null when absent)

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace net {
class Server;
}

namespace fakes {

// What the watermark page tries to reach before it reports.
struct PageProbes {
  std::vector<std::string> fetches{};     // read with fetch(): "read" or "blocked"
  std::vector<std::string> embeds{};      // loaded as an <img> and as an <iframe>, waited for
  std::vector<std::string> sockets{};     // opened as WebSockets: "open" or "failed"
};

class WatermarkOriginServer {
 public:
  WatermarkOriginServer();
  ~WatermarkOriginServer();
  WatermarkOriginServer(const WatermarkOriginServer&) = delete;
  WatermarkOriginServer& operator=(const WatermarkOriginServer&) = delete;

  std::string origin() const;  // "http://127.0.0.1:<port>"
  void SetProbes(PageProbes probes);
  // How often a path was asked for (the query not counted).
  int Loads(const std::string& path) const;
  std::vector<nlohmann::json> Reports() const;
  bool WaitForReports(size_t count, std::chrono::milliseconds timeout) const;
  void Clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

}  // namespace fakes
