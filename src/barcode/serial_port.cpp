/*
 * Lists the machine's serial ports and reads one scanner port. ListSerialPorts copies the
 * library's port list into PortDetails with each port's USB identity, then appends extra paths
 * named in an environment variable. SerialPort::Open opens the device non-blocking, makes it raw
 * at the requested speed, drops input already buffered and creates an eventfd. Read waits in poll
 * on both descriptors, so Close, called from another thread, ends a waiting Read by signalling the
 * eventfd. Both descriptors are closed only when the last shared pointer to the port is released.
 */
#include "barcode/serial_port.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/env.h"
#include "base/strings.h"

namespace barcode {

namespace {

// error is an errno value turned into text with strerror, giving messages like "open /dev/ttyACM0:
// No such file or directory".
base::Error systemError(std::string_view operation, const std::string& name, int error) {
  return base::Error(fmt::format("{} {}: {}", operation, name, std::strerror(error)));
}

// Four upper-case hex digits, zero-padded: 0x0C2E gives "0C2E" and 255 gives "00FF".
std::string hex4(int value) { return fmt::format("{:04X}", value); }

// The message is copied before it is freed; a null message reads "unknown error".
std::string lastErrorText() {
  char* message = sp_last_error_message();
  std::string copy = message ? message : "unknown error";
  sp_free_error_message(message);
  return copy;
}

// Only USB ports get vid, pid and serial number, and each of those stays empty when the library
// cannot report it.
PortDetails detailsOf(const sp_port* port) {
  PortDetails details;
  details.name = sp_get_port_name(port);
  details.isUsb = sp_get_port_transport(port) == SP_TRANSPORT_USB;
  if (!details.isUsb) return details;
  int vid = 0;
  int pid = 0;
  if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
    details.vid = hex4(vid);
    details.pid = hex4(pid);
  }
  if (const char* serial = sp_get_port_usb_serial(port)) details.serialNumber = serial;
  return details;
}

// Entries are trimmed and kept only when the path exists and is not listed yet; added entries join
// the list, so " /dev/pts/3, /dev/pts/3" adds one port.
void addExtraPorts(std::vector<PortDetails>& ports) {
  const std::string extra = base::Getenv("KIVANDOR_SERIAL_PORTS");
  if (extra.empty()) return;
  for (const auto& entry : base::Split(extra, ",")) {
    const std::string path(base::TrimSpace(entry));
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) continue;
    const bool listed = std::any_of(ports.begin(), ports.end(), [&](const PortDetails& p) { return p.name == path; });
    if (listed) continue;
    PortDetails details;
    details.name = path;
    ports.push_back(std::move(details));
  }
}

// Only these rates are supported; any other maps to B0, which configureLine rejects as
// unsupported.
speed_t speedOf(int baudRate) {
  switch (baudRate) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return B0;
  }
}

base::Status configureLine(int fd, const std::string& name, int baudRate) {
  const speed_t speed = speedOf(baudRate);
  if (speed == B0) return base::Failf("open {}: unsupported baud rate {}", name, baudRate);
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return std::unexpected(systemError("open", name, errno));
  ::cfmakeraw(&settings);
  // Eight data bits, no parity, one stop bit, no RTS/CTS or XON/XOFF flow control; CLOCAL ignores
  // the modem control lines and CREAD enables the receiver.
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  // A read asks for at least one byte with no inter-byte timer; the descriptor is non-blocking, so
  // the actual waiting happens in Read's poll.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  ::cfsetispeed(&settings, speed);
  ::cfsetospeed(&settings, speed);
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) return std::unexpected(systemError("open", name, errno));
  return base::Ok();
}

}  // namespace

// The library's list is freed once every entry is copied, and the extra ports come after the
// system's ones.
base::Result<std::vector<PortDetails>> ListSerialPorts() {
  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) return base::Failf("list serial ports: {}", lastErrorText());
  std::vector<PortDetails> ports;
  for (sp_port** port = list; *port != nullptr; ++port) ports.push_back(detailsOf(*port));
  sp_free_port_list(list);
  addExtraPorts(ports);
  return ports;
}

base::Result<std::shared_ptr<SerialPort>> SerialPort::Open(const std::string& name, int baudRate) {
  // O_NONBLOCK keeps open and read from waiting, since Read does its waiting in poll; O_NOCTTY
  // stops the port from becoming the process's controlling terminal.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", name, errno));
  if (auto configured = configureLine(fd, name, baudRate); !configured) {
    ::close(fd);
    return std::unexpected(configured.error());
  }
  // Bytes the port took in before it was opened are codes scanned while no
  // station listened (one left inactive by a restart, say): read later, they
  // would start a recording of an order packed long ago. Only codes scanned
  // from now on count.
  if (::tcflush(fd, TCIFLUSH) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(systemError("open", name, error));
  }
  // The descriptor Close writes to; Read polls it next to the port.
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(systemError("open", name, error));
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<SerialPort>(new SerialPort(name, fd, wakeFd));
}

// Runs only when the last shared pointer goes away, so a Read on another holder never has its
// descriptor closed underneath it.
SerialPort::~SerialPort() {
  ::close(fd_);
  ::close(wakeFd_);
}

base::Status SerialPort::RaiseDTR() {
  // TIOCMBIS sets only the DTR bit and leaves the port's other modem lines as they are.
  int lines = TIOCM_DTR;
  if (::ioctl(fd_, TIOCMBIS, &lines) != 0) return std::unexpected(systemError("set DTR on", name_, errno));
  return base::Ok();
}

base::Result<size_t> SerialPort::Read(char* buffer, size_t size) {
  while (true) {
    // Waits with no time-out on both the port and the wake-up eventfd.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", name_, errno));
    }
    // The eventfd is never read back, so after Close every later Read fails here at once.
    if (fds[1].revents != 0) return base::Failf("read {}: port closed", name_);
    if (fds[0].revents & POLLNVAL) return base::Failf("read {}: port closed", name_);
    const ssize_t n = ::read(fd_, buffer, size);
    if (n > 0) return static_cast<size_t>(n);
    // EAGAIN means readiness vanished before the read, and EINTR means a signal; both go back to
    // waiting.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::unexpected(systemError("read", name_, errno));
    // End of input on a terminal that hung up would repeat at once forever.
    if (fds[0].revents & (POLLHUP | POLLERR)) return base::Failf("read {}: device disconnected", name_);
    // No bytes and no hang-up: the caller gets 0.
    return 0;
  }
}

void SerialPort::Close() {
  // Set before the wake-up, so a caller whose Read was woken already sees closed() true.
  closed_ = true;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

}  // namespace barcode
