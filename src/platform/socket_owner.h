#pragma once

// Who is at the other end of a TCP connection between two sockets of this
// machine, found through the kernel's socket diagnostics (netlink) by the
// connection's four addresses: one exact look-up, no table scanned.

#include <cstdint>

#include "base/error.h"

namespace platform {

struct PeerOwner {
  uint32_t uid = 0;
  // A process still holds the peer's socket. A socket whose process has let
  // it go (closed, or kept only by the kernel while it closes) reports the
  // user id 0 whoever made it, so its user id says nothing.
  bool held = false;
};

// The owner of the peer socket of a connected TCP socket (an accepted
// loopback connection). Fails with kPeerSocketGone when the kernel knows no
// such socket (it is gone, or not on this machine), otherwise when the
// kernel cannot answer within a second.
base::Result<PeerOwner> LocalPeerOwner(int connectedFd);
inline constexpr const char* kPeerSocketGone = "peer socket not found";

// The peer is held by this process's own user, or by the administrator.
bool IsOwnUserOrAdmin(const PeerOwner& owner);

}  // namespace platform
