/*
 * Stands up a name server that reads queries and never answers, then makes it the one this
 * thread's lookups use. It does this inside a mount namespace of the thread's own, by
 * bind-mounting new resolv.conf and hosts files over the system's. The constructor goes through
 * listen, unshare, a private remount of / and the two replace calls in that order. It stops at the
 * first failure with why_ set and ok_ still false. Queries wait in the socket's buffer until
 * NamesAsked drains it, and the destructor undoes the mounts.
 */
#include "support/silent_name_server.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace testsupport {

namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The name a query asks for: the labels after the 12-byte header.
std::string queriedName(const unsigned char* message, size_t size) {
  std::string name;
  for (size_t at = 12; at < size && message[at] != 0;) {
    const size_t length = message[at];
    if (length > 63 || at + 1 + length > size) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(message + at + 1), length);
    at += 1 + length;
  }
  return name;
}

}  // namespace

SilentNameServer::SilentNameServer(const std::string& hosts) {
  if (!listen()) return;
  // The new namespace starts as a copy of the current mounts. Only mounts made after this call
  // stay in it.
  if (::unshare(CLONE_NEWNS) != 0) {
    why_ = systemError("cannot have a mount namespace of its own (needs the administrator)");
    return;
  }
  // Private, so that nothing mounted here reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why_ = systemError("cannot make the mounts private");
    return;
  }
  char server[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address_, server, sizeof server);
  // resolv.conf names the address listen bound. The hosts file keeps the system's own lines and
  // adds the caller's after a newline.
  ok_ = replace("/etc/resolv.conf", std::string("nameserver ") + server + "\noptions timeout:30 attempts:2\n") &&
        replace("/etc/hosts", ReadFile("/etc/hosts") + "\n" + hosts);
}

SilentNameServer::~SilentNameServer() {
  // MNT_DETACH lets each mount go even while a file under it is still open.
  for (const std::string& file : replaced_) (void)::umount2(file.c_str(), MNT_DETACH);
  if (fd_ >= 0) ::close(fd_);
}

// On port 53 (resolv.conf names no port) of a loopback address of its own,
// so that servers of other tests on this machine do not meet it.
bool SilentNameServer::listen() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    why_ = systemError("socket");
    return false;
  }
  // Room for every query of the tests' lookups, read only when asked for.
  const int bytes = 8 << 20;
  // SO_RCVBUFFORCE may go past the system's limit but needs privilege. The plain option then asks
  // for the same size, which the kernel may cap.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  for (uint32_t attempt = 0; attempt < 64; ++attempt) {
    // host stays within 1..0xfffe, so the address is 127.53.x.y and never ends in 0.0. Each
    // attempt moves 7919 on from the pid. Example: pid 1000, attempt 0 gives host 1001, which is
    // 127.53.3.233.
    const uint32_t host = (static_cast<uint32_t>(::getpid()) + attempt * 7919) % 0xfffe + 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl((127u << 24) | (53u << 16) | host);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
      address_ = at.sin_addr;
      return true;
    }
  }
  why_ = systemError("cannot listen on port 53 of a loopback address");
  return false;
}

bool SilentNameServer::replace(const char* systemFile, const std::string& content) {
  // The copy lives in dir_ under the system file's last name part, so it outlives the mount that
  // shows it.
  const std::filesystem::path file = dir_.path() / std::filesystem::path(systemFile).filename();
  WriteFile(file, content);
  if (::mount(file.c_str(), systemFile, nullptr, MS_BIND, nullptr) != 0) {
    why_ = systemError(std::string("cannot put a file of its own at ") + systemFile);
    return false;
  }
  replaced_.push_back(systemFile);
  return true;
}

std::set<std::string> SilentNameServer::NamesAsked() {
  unsigned char message[512];
  // The socket is non-blocking: once the buffer is empty, recv fails with EAGAIN and the loop
  // ends. Names found on earlier calls stay in asked_.
  while (fd_ >= 0) {
    const ssize_t size = ::recv(fd_, message, sizeof message, 0);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) break;
    if (const std::string name = queriedName(message, static_cast<size_t>(size)); !name.empty()) asked_.insert(name);
  }
  return asked_;
}

}  // namespace testsupport
