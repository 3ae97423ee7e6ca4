#include "fakes/pty_scanner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace fakes {

namespace fs = std::filesystem;

PtyScanner::PtyScanner(fs::path portLink) : link_(std::move(portLink)) { (void)Plug(); }

PtyScanner::~PtyScanner() { Unplug(); }

bool PtyScanner::Plug() {
  Unplug();
  termios raw{};
  cfmakeraw(&raw);
  char terminal[256] = {};
  if (::openpty(&master_, &slave_, terminal, &raw, nullptr) != 0) {
    master_ = slave_ = -1;
    return false;
  }
  // A program the test starts must not hold the terminal open: the scanner
  // would never hang up under its readers.
  for (int fd : {master_, slave_}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::error_code ec;
  fs::create_directories(link_.parent_path(), ec);
  fs::remove(link_, ec);
  fs::create_symlink(terminal, link_, ec);
  return !ec;
}

void PtyScanner::Unplug() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
  std::error_code ec;
  fs::remove(link_, ec);
}

bool PtyScanner::Type(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int PtyScanner::Queued() const {
  // Typed bytes reach the terminal's input queue through a kernel task;
  // polling the terminal side first waits for that hand-over.
  pollfd probe{slave_, POLLIN, 0};
  (void)::poll(&probe, 1, 0);
  int queued = 0;
  return ::ioctl(slave_, TIOCINQ, &queued) == 0 ? queued : -1;
}

}  // namespace fakes
