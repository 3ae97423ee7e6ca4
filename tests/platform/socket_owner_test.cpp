// The owner of the other end of a loopback connection, from the kernel's
// socket diagnostics: our own sockets, another user's, and one already gone.

#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 at a port of the system's choice.
class Listener {
 public:
  // The address is zero-initialised, so sin_port is 0 and bind lets the system pick a free port,
  // which getsockname then reads back.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog of 8, a connect to this listener completes before Accept is called, so tests
    // may Connect first and Accept after.
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  // The next connection, waited for at most 10 seconds.
  int Accept() {
    pollfd p{fd_.get(), POLLIN, 0};
    // Returns -1 if no connection arrives within 10,000 ms or poll fails; callers pass that on to
    // UniqueFd.
    if (::poll(&p, 1, 10'000) <= 0) return -1;
    return ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Returns a connected client socket that the caller owns; a failed connect is only reported by
  // EXPECT_EQ, and the descriptor is still returned.
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

 private:
  // Owns the listening socket and closes it when the Listener is destroyed.
  platform::UniqueFd fd_;
  int port_ = 0;
};

TEST(SocketOwner, OurOwnConnectionIsOurs) {
  Listener listener;
  platform::UniqueFd client(listener.Connect());
  platform::UniqueFd accepted(listener.Accept());
  // The other end of the accepted socket is the client, still open in this process, so the owner
  // is this user and the socket is still held.
  auto owner = platform::LocalPeerOwner(accepted.get());
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(owner->uid, ::geteuid());
  EXPECT_TRUE(owner->held);
  EXPECT_TRUE(platform::IsOwnUserOrAdmin(*owner));
  // Asked the other way round: the accepted socket is ours too.
  auto server = platform::LocalPeerOwner(client.get());
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(server->uid, ::geteuid());
}

TEST(SocketOwner, APeerThatHasGoneIsNobodysToServe) {
  Listener listener;
  platform::UniqueFd client(listener.Connect());
  platform::UniqueFd accepted(listener.Accept());
  // Closing the client leaves the accepted socket with no one at the other end.
  client.reset();
  auto owner = platform::LocalPeerOwner(accepted.get());
  // Depending on how far the kernel has torn the connection down, the lookup either finds a record
  // that nobody holds or fails with kPeerSocketGone; both count as not ours.
  if (owner) {
    EXPECT_FALSE(owner->held);
    EXPECT_FALSE(platform::IsOwnUserOrAdmin(*owner));
  } else {
    EXPECT_TRUE(owner.error().Is(platform::kPeerSocketGone)) << owner.error().message();
  }
}

TEST(SocketOwner, AnotherUsersConnectionIsTheirs) {
  // Running a process under another user id needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  Listener listener;
  platform::ProcessOptions options;
  // setpriv runs bash under uid and gid 65534 with no supplementary groups; bash opens the
  // connection on descriptor 3 through /dev/tcp and keeps it open for up to 10 seconds while it
  // waits to read.
  options.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c",
                  "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + " && read -t 10 -u 3 line"};
  options.workDir = "/";
  auto child = platform::Process::Start(options);
  ASSERT_TRUE(child) << child.error().message();
  platform::UniqueFd accepted(listener.Accept());
  ASSERT_GE(accepted.get(), 0);
  auto owner = platform::LocalPeerOwner(accepted.get());
  ASSERT_TRUE(owner) << owner.error().message();
  // The owner is the user the client runs as, not the root user running the test, so
  // IsOwnUserOrAdmin is false.
  EXPECT_EQ(owner->uid, 65534u);
  EXPECT_TRUE(owner->held);
  EXPECT_FALSE(platform::IsOwnUserOrAdmin(*owner));
  // Closing the accepted socket ends bash's read at end of file, so bash exits and Wait returns.
  accepted.reset();
  (*child)->Wait();
}

TEST(SocketOwner, OnlyTCPConnectionsHaveOne) {
  int pair[2];
  // A Unix socket pair is not a TCP connection, so the lookup fails, and so does an invalid
  // descriptor.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_FALSE(platform::LocalPeerOwner(a.get()));
  EXPECT_FALSE(platform::LocalPeerOwner(-1));
}

}  // namespace
