/*
 * Finds the user that owns the other end of a loopback TCP connection by asking the kernel's
 * socket diagnostics over netlink. peerSocketID turns the connected socket's own and peer
 * addresses into the kernel's look-up key with the two ends swapped. LocalPeerOwner sends that key
 * in one SOCK_DIAG_BY_FAMILY request and walks the reply, where answersFor keeps only a
 * non-listening socket whose ports and addresses match the key. IsOwnUserOrAdmin then judges the
 * result, using the user id only when a process still holds the socket.
 */
#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace platform {

namespace {

// One second and zero microseconds, set as the receive timeout so a silent kernel makes recv fail
// instead of blocking.
constexpr timeval kReplyWait{1, 0};

// The header followed by the request body, so nlmsg_len is the size of this struct.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The address points into the caller's sockaddr and must stay valid until setEnds returns.
struct End {
  uint16_t port;  // in network order
  const void* address;
};

// Copies addressSize bytes (4 for IPv4, 16 for IPv6) into the front of each address array; the
// rest keeps the zeros the caller's value-initialised key holds.
void setEnds(inet_diag_sockid& id, End source, End destination, size_t addressSize) {
  id.idiag_sport = source.port;
  id.idiag_dport = destination.port;
  std::memcpy(id.idiag_src, source.address, addressSize);
  std::memcpy(id.idiag_dst, destination.address, addressSize);
}

// The kernel's look-up key of the peer socket: its own address is our peer
// address, its peer address is our own.
base::Result<inet_diag_sockid> peerSocketID(int connectedFd, uint8_t& family) {
  // sockaddr_storage holds either family, so one buffer serves IPv4 and IPv6.
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(connectedFd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return base::Failf("socket addresses: {}", std::strerror(errno));
  }
  if (local.ss_family != peer.ss_family) return base::Fail("socket addresses of two families");
  inet_diag_sockid id{};
  // Both cookie words set to no-cookie, so the kernel matches by addresses and ports alone.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    // Swapped: a server socket at port 8080 accepted from port 51000 gives source port 51000 and
    // destination port 8080, which is how the client's own socket sees the connection.
    setEnds(id, {p.sin_port, &p.sin_addr}, {l.sin_port, &l.sin_addr}, sizeof l.sin_addr);
  } else if (local.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    setEnds(id, {p.sin6_port, &p.sin6_addr}, {l.sin6_port, &l.sin6_addr}, sizeof l.sin6_addr);
  } else {
    return base::Fail("not a TCP/IP socket");
  }
  // Written only on success, and used as the request's family.
  family = static_cast<uint8_t>(local.ss_family);
  return id;
}

// The answer must be the socket asked for, connected to us: never a
// listening socket that happens to hold the peer's port.
bool answersFor(const inet_diag_msg& answer, const inet_diag_sockid& id) {
  // All 16 bytes of each address array are compared, so for IPv4 the zero tail must match as well.
  return answer.idiag_state != TCP_LISTEN && answer.id.idiag_sport == id.idiag_sport &&
         answer.id.idiag_dport == id.idiag_dport &&
         std::memcmp(answer.id.idiag_src, id.idiag_src, sizeof id.idiag_src) == 0 &&
         std::memcmp(answer.id.idiag_dst, id.idiag_dst, sizeof id.idiag_dst) == 0;
}

}  // namespace

base::Result<PeerOwner> LocalPeerOwner(int connectedFd) {
  uint8_t family = 0;
  auto id = peerSocketID(connectedFd, family);
  if (!id) return std::unexpected(id.error());

  // A new netlink socket for each call; UniqueFd closes it on every return path, and SOCK_CLOEXEC
  // keeps it out of started programs.
  UniqueFd link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (link.get() < 0) return base::Failf("socket diagnostics: {}", std::strerror(errno));
  ::setsockopt(link.get(), SOL_SOCKET, SO_RCVTIMEO, &kReplyWait, sizeof kReplyWait);

  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_REQUEST without NLM_F_DUMP: an exact look-up, answered by one socket or an error.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // Every state bit set, so the peer is found in any state; listeners are dropped afterwards by
  // answersFor.
  request.body.idiag_states = ~0u;
  request.body.id = *id;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(link.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Failf("socket diagnostics: {}", std::strerror(errno));
  }

  // Aligned for nlmsghdr so the header casts are valid; one recv takes the reply.
  alignas(nlmsghdr) char reply[8192];
  const ssize_t n = ::recv(link.get(), reply, sizeof reply, 0);
  if (n < 0) return base::Failf("socket diagnostics: {}", std::strerror(errno));
  // NLMSG_NEXT lowers length as it advances, and NLMSG_OK stops the loop once the bytes left
  // cannot hold a message.
  int length = static_cast<int>(n);
  for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, length);
       message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      // ENOENT means the kernel knows no such socket and maps to kPeerSocketGone; any other kernel
      // error keeps its own text.
      if (error->error == -ENOENT) return base::Fail(kPeerSocketGone);
      return base::Failf("socket diagnostics: {}", std::strerror(-error->error));
    }
    // Messages of other types, or too short to hold an inet_diag_msg, are skipped rather than
    // read.
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (!answersFor(*answer, *id)) continue;
    // A zero inode marks a socket no process holds, whose user id is not meaningful.
    return PeerOwner{answer->idiag_uid, answer->idiag_inode != 0};
  }
  // No message in the reply answered for the key.
  return base::Fail(kPeerSocketGone);
}

// held is checked first, since an unheld socket reports user id 0 and would otherwise pass as the
// administrator.
bool IsOwnUserOrAdmin(const PeerOwner& owner) {
  return owner.held && (owner.uid == ::geteuid() || owner.uid == 0);
}

}  // namespace platform
