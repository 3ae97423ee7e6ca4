#include "net/host_lookup.h"

#include <ares.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <utility>

namespace net {

namespace {

int initLibrary() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

// Worded as the system's lookup words the same outcome (LookupHost), so that
// a dial's error reads the same whichever lookup it took.
std::string failureText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_EBADNAME: return "no such host";
    case ARES_ENODATA: return gai_strerror(EAI_NODATA);
    case ARES_ENOMEM: return gai_strerror(EAI_MEMORY);
    case ARES_ESERVICE: return gai_strerror(EAI_SERVICE);
    default:
      // The servers failed, refused or did not answer in their time.
      return gai_strerror(EAI_AGAIN);
  }
}

std::vector<HostAddress> addressesOf(const ares_addrinfo* found) {
  std::vector<HostAddress> addresses;
  for (const ares_addrinfo_node* node = found != nullptr ? found->nodes : nullptr; node != nullptr;
       node = node->ai_next) {
    HostAddress address;
    if (node->ai_addr == nullptr || node->ai_addrlen > sizeof address.address) continue;
    std::memcpy(&address.address, node->ai_addr, node->ai_addrlen);
    address.length = node->ai_addrlen;
    addresses.push_back(address);
  }
  return addresses;
}

}  // namespace

// Apart from the lookup object, so that the library's callback keeps its
// address while the object moves.
struct HostLookup::State {
  explicit State(std::string_view name) : host(name) {}
  ~State() {
    if (channel != nullptr) ares_destroy(channel);
  }

  static void Ended(void* arg, int status, int /*timeouts*/, ares_addrinfo* found) {
    auto* state = static_cast<State*>(arg);
    state->end(status, found);
    if (found != nullptr) ares_freeaddrinfo(found);
  }

  void end(int status, const ares_addrinfo* found) {
    // A lookup given up (ARES_EDESTRUCTION) or already ended: nobody waits.
    if (done) return;
    done = true;
    std::vector<HostAddress> addresses = status == ARES_SUCCESS ? addressesOf(found) : std::vector<HostAddress>{};
    if (addresses.empty()) {
      result = base::Failf("lookup {}: {}", host, failureText(status == ARES_SUCCESS ? ARES_ENODATA : status));
      return;
    }
    result = std::move(addresses);
  }

  const std::string host;
  ares_channel channel = nullptr;
  bool done = false;
  base::Result<std::vector<HostAddress>> result;
};

HostLookup::HostLookup(std::string_view host, std::string_view port) : state_(std::make_unique<State>(host)) {
  if (const int status = initLibrary(); status != ARES_SUCCESS) {
    state_->end(status, nullptr);
    return;
  }
  if (const int status = ares_init(&state_->channel); status != ARES_SUCCESS) {
    state_->channel = nullptr;
    state_->end(status, nullptr);
    return;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string name(host);
  const std::string service(port);
  // No service is port 0, as for the system's lookup.
  ares_getaddrinfo(state_->channel, name.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &State::Ended,
                   state_.get());
}

HostLookup::~HostLookup() = default;
HostLookup::HostLookup(HostLookup&&) noexcept = default;
HostLookup& HostLookup::operator=(HostLookup&&) noexcept = default;

bool HostLookup::done() const { return state_->done; }

size_t HostLookup::AddPolled(std::vector<pollfd>& polled) const {
  if (state_->done) return 0;
  ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
  const int wanted = ares_getsock(state_->channel, sockets, ARES_GETSOCK_MAXNUM);
  size_t added = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(wanted, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(wanted, i)) events |= POLLOUT;
    if (events == 0) continue;
    polled.push_back(pollfd{sockets[i], events, 0});
    ++added;
  }
  return added;
}

HostLookup::Clock::time_point HostLookup::wakeAt() const {
  if (state_->done) return Clock::time_point::max();
  timeval left{};
  if (ares_timeout(state_->channel, nullptr, &left) == nullptr) return Clock::time_point::max();
  return Clock::now() + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

void HostLookup::Continue(std::span<const pollfd> polled) {
  for (const pollfd& p : polled) {
    if (state_->done) return;
    // An error or a hang-up is read or written to be seen.
    const short ready = p.revents | ((p.revents & (POLLERR | POLLHUP)) != 0 ? p.events : 0);
    const ares_socket_t readable = (ready & p.events & POLLIN) != 0 ? p.fd : ARES_SOCKET_BAD;
    const ares_socket_t writable = (ready & p.events & POLLOUT) != 0 ? p.fd : ARES_SOCKET_BAD;
    if (readable != ARES_SOCKET_BAD || writable != ARES_SOCKET_BAD) {
      ares_process_fd(state_->channel, readable, writable);
    }
  }
  // The time-outs: a query sent again, a server given up.
  if (!state_->done) ares_process_fd(state_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

base::Result<std::vector<HostAddress>> HostLookup::TakeResult() { return std::move(state_->result); }

}  // namespace net
