#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// A TCP connection owned by the caller: one taken over from the HTTP server
// (Hijack) or dialled out (Dial). Read and Write may run on two threads at
// once; Close may be called from any thread and ends both.
class Conn {
 public:
  virtual ~Conn() = default;
  // Bytes read (0 = the peer closed), or an error.
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  // Writes all of data, or fails.
  virtual base::Status Write(std::string_view data) = 0;
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Opens a TCP connection to host:port within the timeout.
base::Result<std::unique_ptr<Conn>> Dial(std::string_view host, std::string_view port,
                                         std::chrono::milliseconds timeout);

}  // namespace net
