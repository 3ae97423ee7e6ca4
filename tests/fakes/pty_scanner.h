#pragma once

// A serial barcode scanner stood in for by a pseudo-terminal: its terminal
// side is reachable under a port name (a link the caller names, which
// KIVANDOR_SERIAL_PORTS must list); what the test types arrives there.

#include <filesystem>
#include <string>
#include <string_view>

namespace fakes {

class PtyScanner {
 public:
  explicit PtyScanner(std::filesystem::path portLink);
  ~PtyScanner();
  PtyScanner(const PtyScanner&) = delete;
  PtyScanner& operator=(const PtyScanner&) = delete;

  std::string port() const { return link_.string(); }
  bool ok() const { return master_ >= 0; }
  // Writes the bytes as a scanner sends them (false when the write failed).
  bool Type(std::string_view bytes);
  // The bytes the terminal holds for a reader: what was typed while the
  // port was not open waits there, as in a serial port (-1 on failure).
  int Queued() const;
  // The scanner is pulled out: the terminal hangs up under its readers and
  // the port name goes away.
  void Unplug();
  // Plugged in again: a new terminal under the same port name (false when
  // none could be made).
  bool Plug();

 private:
  std::filesystem::path link_;
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace fakes
