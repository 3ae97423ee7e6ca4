#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace worker {

// The browser's DevTools protocol over the two pipes of
// "--remote-debugging-pipe": JSON messages, each ended by a NUL byte.
class DevToolsPipe {
 public:
  DevToolsPipe(int toBrowser, int fromBrowser) : to_(toBrowser), from_(fromBrowser) {}

  // Sends a command (to the browser, or to an attached target's session);
  // its id, or -1 when the browser is gone.
  int Send(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
           const std::string& sessionId = "");
  // Reads what the browser has written; false once it closed its end.
  bool Read(std::vector<nlohmann::json>& messages);
  int readFd() const { return from_; }

 private:
  int to_;
  int from_;
  int nextId_ = 1;
  std::string pending_;
};

// Takes the complete messages off the front of buffer; unparsable ones are
// dropped.
std::vector<nlohmann::json> TakeMessages(std::string& buffer);

}  // namespace worker
