#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace fakes {

// Terminates TLS on a loopback port and relays the plain bytes, both ways,
// to a plain server on another loopback port: a stand-in written against
// net::Server thereby speaks HTTPS. Serves until the object goes away.
class TlsFront {
 public:
  // port 0 takes a free one. Throws when the certificate, the key or the
  // port cannot be used.
  TlsFront(const std::string& certFile, const std::string& keyFile, uint16_t backendPort, uint16_t port = 0);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t port() const;
  // Connections accepted so far (each is one TLS handshake, or an attempt).
  size_t accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
