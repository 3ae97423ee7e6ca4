#pragma once

// A name server that takes every query and never answers, made the one the
// system asks: what a station sees when its DNS server is down or a firewall
// drops its queries. The system's resolv.conf and hosts file are replaced in
// a mount namespace of the calling thread's own, so that its lookups, the
// threads it starts from then on and the programs it runs (the real binary)
// see them, and the rest of the machine does not. The replaced resolv.conf
// lets the system's own lookup give up a name only after a minute: whatever
// ends sooner was ended by the program. Needs the administrator; without it
// ok() is false and why() says so.

#include <netinet/in.h>

#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

class SilentNameServer {
 public:
  // `hosts`: lines added to the system's hosts file ("127.0.0.1 desk-camera").
  explicit SilentNameServer(const std::string& hosts = "");
  // Puts the system's files back in this thread's view; the server goes.
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // The names asked for so far.
  std::set<std::string> NamesAsked();

 private:
  bool listen();
  bool replace(const char* systemFile, const std::string& content);

  TempDir dir_;
  int fd_ = -1;
  in_addr address_{};
  std::set<std::string> asked_;
  std::vector<std::string> replaced_;  // the system files mounted over
  bool ok_ = false;
  std::string why_;
};

}  // namespace testsupport
