#include "devtools_pipe.h"

#include <unistd.h>

#include <cerrno>

namespace worker {

int DevToolsPipe::Send(const std::string& method, const nlohmann::json& params, const std::string& sessionId) {
  const int id = nextId_++;
  nlohmann::json command{{"id", id}, {"method", method}, {"params", params}};
  if (!sessionId.empty()) command["sessionId"] = sessionId;
  std::string text = command.dump();
  text.push_back('\0');
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return id;
}

bool DevToolsPipe::Read(std::vector<nlohmann::json>& messages) {
  char buf[65536];
  ssize_t n = 0;
  do {
    n = ::read(from_, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n < 0 && errno == EAGAIN;
  pending_.append(buf, static_cast<size_t>(n));
  // A browser that never ends a message must not fill our memory.
  if (pending_.size() > 64 * 1024 * 1024) pending_.clear();
  for (auto& message : TakeMessages(pending_)) messages.push_back(std::move(message));
  return true;
}

std::vector<nlohmann::json> TakeMessages(std::string& buffer) {
  std::vector<nlohmann::json> messages;
  size_t start = 0;
  for (size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1) {
    auto message = nlohmann::json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                         buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (!message.is_discarded()) messages.push_back(std::move(message));
  }
  buffer.erase(0, start);
  return messages;
}

}  // namespace worker
