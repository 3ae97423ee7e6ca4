#pragma once

// Serial ports: the list of the machine's ports with their USB identity
// (libserialport), and reading one port (termios). Ports named in
// KIVANDOR_SERIAL_PORTS (comma-separated paths) are listed too, so that a
// pseudo-terminal can stand in for a scanner.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace barcode {

struct PortDetails {
  std::string name;  // the device path ("/dev/ttyACM0")
  bool isUsb = false;
  std::string vid;  // four upper-case hex digits ("0C2E"); empty when not USB
  std::string pid;
  std::string serialNumber;
};

// The ports in the system's order, then the extra ones that exist.
base::Result<std::vector<PortDetails>> ListSerialPorts();

// An open serial port. Close may be called from any thread and wakes a
// blocked Read, which on Linux closing the descriptor would not do; the
// descriptor itself is released with the object.
class SerialPort {
 public:
  // Opens the port with the baud rate, 8 data bits, no parity, 1 stop bit,
  // raw input; what the port received before the open is discarded.
  static base::Result<std::shared_ptr<SerialPort>> Open(const std::string& name, int baudRate);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  base::Status RaiseDTR();
  // Waits for bytes; 0 only when a wake-up brought none. Fails when the port
  // was closed, hung up (unplugged) or broke.
  base::Result<size_t> Read(char* buffer, size_t size);
  void Close();
  // Whether Close was called (a read that failed then did so on purpose).
  bool closed() const { return closed_; }

 private:
  SerialPort(std::string name, int fd, int wakeFd) : name_(std::move(name)), fd_(fd), wakeFd_(wakeFd) {}

  std::string name_;
  int fd_;
  int wakeFd_;
  std::atomic<bool> closed_ = false;
};

}  // namespace barcode
