#pragma once

// What every barcode test shares: the module started once in a folder of its
// own (configuration file with baud rate 19200 and alias file "aliases.json",
// extra serial ports from KIVANDOR_SERIAL_PORTS under ports/), a real hub and
// HTTP server on a free port, and pseudo-terminals standing in for scanners.

#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "barcode/barcode.h"
#include "support/http_client.h"

namespace barcodetest {

using namespace std::chrono_literals;

// The folder the module runs in; port names are paths under portsDir().
const std::filesystem::path& rootDir();
std::filesystem::path portPath(std::string_view name);
int serverPort();

// A code handed to ScanHook.
struct Scan {
  std::string port;
  std::string deviceKey;
  std::string code;
};
std::optional<Scan> NextScan(std::chrono::milliseconds timeout = 5s);

// The requesters whose port is reopened after its scanner went away
// (ReopenWantedHook); none unless a test names them. Reopen attempts come
// every 50 ms.
void SetReopenWanted(std::set<std::string> requesters);

// What ScannerConnectionHook reported (changes of other ports are dropped).
struct ConnectionChange {
  std::string port;
  std::vector<std::string> requesters;
  bool connected = false;
  std::string error;
};
std::optional<ConnectionChange> NextConnectionChange(const std::string& port, std::chrono::milliseconds timeout = 5s);

// A scanner: a pseudo-terminal whose terminal side is reachable under a port
// name (a link in ports/); the test writes to the other side.
class FakeScanner {
 public:
  explicit FakeScanner(std::string_view name);
  ~FakeScanner();
  FakeScanner(const FakeScanner&) = delete;
  FakeScanner& operator=(const FakeScanner&) = delete;

  const std::string& port() const { return port_; }
  // Writes the bytes and waits until the reader has taken all of them.
  void Type(std::string_view bytes);
  // Writes the bytes while no reader has the port open and waits until the
  // terminal holds them in its input queue, as a serial port keeps what a
  // scanner sent until someone reads it (at most 1024 bytes).
  void TypeUnread(std::string_view bytes);
  // Descriptors of this process open on the terminal, other than the test's own.
  int ReaderDescriptors() const;
  bool WaitReaderDescriptors(int count, std::chrono::milliseconds timeout = 5s) const;
  // Closes the test's side: the reader sees the device go away.
  void Unplug();
  termios LineSettings() const;

 private:
  void typePiece(std::string_view bytes);
  // Waits (5 s at most) until the count of bytes in the terminal's input
  // queue satisfies settled.
  bool waitInputQueue(const std::function<bool(int)>& settled) const;

  std::string port_;
  std::string terminal_;
  int master_ = -1;
  int slave_ = -1;
};

// HTTP against the module's routes; the reply's JSON body.
testsupport::HttpResponse Call(const std::string& method, const std::string& target, const std::string& body = "");
api::Json StatusOf(const std::string& port);
// Waits until /api/barcode/status shows the port connected.
bool WaitConnected(const std::string& port, std::chrono::milliseconds timeout = 5s);

}  // namespace barcodetest
